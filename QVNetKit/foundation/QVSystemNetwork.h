#pragma once
// Which address families the machine's physical network offers, for the
// callers that order server addresses or choose a resolver pool. This is the
// interface-probe form; it answers from the interface list alone.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QVSystemNetwork {
public:
    QVSystemNetwork() = delete;

    // Whether the physical network currently has a usable IPv4 / IPv6 path.
    // A test override answers first; otherwise a probe of the interface list,
    // cached for 3 seconds. When the probe finds neither family, or the list
    // cannot be read, both answer true. Thread-safe; never fails.
    static bool IPv4Available();
    static bool IPv6Available();

    // Drops the cached probe so the next question probes again.
    static void invalidatePhysicalNetworkCache();

    // The name servers of the operating system's resolver configuration
    // ("nameserver" lines of /etc/resolv.conf), IPv4 and IPv6, in file order;
    // empty when it cannot be read. A test override answers first.
    static std::vector<std::string> DNSServers();
    static void overrideDNSServersForTesting(std::optional<std::vector<std::string>> servers);
    // The machine's interface addresses as texts, interface by interface.
    static std::vector<std::string> localIPs();

    static void overrideAddressFamiliesForTesting(bool ipv4Available, bool ipv6Available);
    static void clearAddressFamilyOverrideForTesting();

    // Whether an interface with these getifaddrs flags looks like a physical
    // link: up, running, not loopback, and not one of the virtual kinds this
    // system creates (TUN/TAP devices, veth pairs, bridges, docker and libvirt
    // interfaces).
    static bool isPhysicalInterface(std::string_view name, unsigned int flags);
};
