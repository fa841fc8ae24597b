#pragma once
// The engine's one place for questions about the machine's own network:
// interfaces and local addresses, which address families the physical
// network offers, the network type (with a monitor that posts its changes),
// the default router, the Wi-Fi network, the system's DNS servers and proxy
// settings. No instances; process-wide state in groups, each behind its own
// lock, none held while another is taken.
//
// Linux stand-ins: rtnetlink and getifaddrs for interfaces, addresses and
// routes (qv_netlink.h), /etc/resolv.conf for the name servers, the proxy
// environment variables for the system proxy, NetworkManager for the Wi-Fi
// network where it runs (none otherwise, as on a wired machine).
//
// Linux names its links freely (eth0, enp3s0, wlan0, wwan0 ...), so where
// the design speaks of "physical interface names" a link counts as physical
// when it is not one of the virtual kinds (isPhysicalInterface).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QVNetworkManagerWiFi.h"

// Network type codes.
enum : int64_t {
    QVSystemNetworkTypeNone = 0,
    QVSystemNetworkTypeLoopback = 1,
    QVSystemNetworkTypeWired = 2,
    QVSystemNetworkTypeCellular = 3,
    QVSystemNetworkTypeWiFi = 4,
};
using QVSystemNetworkType = int64_t;

// Posted on "QV.SystemNetwork.MonitorCallback" with no object and the user
// information nlohmann::json {"status": type} when the monitored type changes.
inline constexpr const char* QVSystemNetworkTypeChangedNotification =
    "QVSystemNetworkTypeChangedNotification";

// One address of one interface.
class QVSystemNetworkInterface {
public:
    QVSystemNetworkInterface(std::string interface, std::string ip, int64_t mtu, bool isIPv6,
                             bool isUP)
        : interface_(std::move(interface)),
          ip_(std::move(ip)),
          mtu_(mtu),
          isIPv6_(isIPv6),
          isUP_(isUP) {}
    bool isIPv6() const { return isIPv6_; }
    bool isUP() const { return isUP_; }
    const std::string& interface() const { return interface_; }
    const std::string& ip() const { return ip_; }
    int64_t mtu() const { return mtu_; }
    bool isLinkLocal() const;

private:
    std::string interface_;
    std::string ip_;
    int64_t mtu_;
    bool isIPv6_;
    bool isUP_;
};

// One set of system proxy settings.
struct QVSystemNetworkProxy {
    bool HTTPEnable = false;
    bool HTTPSEnable = false;
    bool SOCKSEnable = false;
    bool excludeSimpleHostnames = false;
    bool proxyAutoConfigEnable = false;
    std::string HTTPProxy;
    int64_t HTTPPort = 0;
    std::string HTTPSProxy;
    int64_t HTTPSPort = 0;
    std::string SOCKSProxy;
    int64_t SOCKSPort = 0;
    std::vector<std::string> exceptionsList;
    std::string proxyAutoConfigURLString;

    // Reads the keys "HTTPEnable", "HTTPProxy", "HTTPPort", ... of a system
    // proxy dictionary; a missing or mistyped key gives false, 0 or none.
    static QVSystemNetworkProxy initWithDictionary(const nlohmann::json& dictionary);
};

// One IPv4 or IPv6 address of the interface address list.
struct QVSystemNetworkAddress {
    std::string name;
    unsigned flags = 0;  // IFF_*
    bool isIPv6 = false;
    std::string text;
    bool usableIPv4 = false;   // IPv4 outside 169.254.0.0/16
    bool globalIPv6 = false;   // not ::, ::1, ff00::/8 or fe80::/10 (unique local included)
    bool uniqueLocal = false;  // fc00::/7

    // Its interface is up, running and not loopback.
    bool live() const;
    // A qualifying address of the family: usable IPv4, or global IPv6.
    bool qualifies(bool ipv6) const {
        return ipv6 ? (isIPv6 && globalIPv6) : (!isIPv6 && usableIPv4);
    }
};

class QVSystemNetwork {
public:
    // Every IPv4 and IPv6 address of the interface list, in the system's
    // order; nullopt when the list cannot be read.
    static std::optional<std::vector<QVSystemNetworkAddress>> interfaceAddresses();

    QVSystemNetwork() = delete;

    // ---- Network-type monitor
    static void monitorNetwork();
    // Starts a new monitor that replaces any running one; `block` (may be
    // empty) runs once, with the first type the new monitor reports, on
    // "QV.SystemNetwork.MonitorCallback".
    static void monitorNetworkBlock(std::function<void(QVSystemNetworkType)> block);
    // Cancels the running monitor; the type reads 0 until the next start.
    static void monitorNetworkStop();
    static QVSystemNetworkType networkType();
    // The type the path of the moment reports: 0 without a default route or
    // when a virtual link carries one, else Wi-Fi, cellular, wired, loopback.
    static QVSystemNetworkType currentPathType();

    // ---- Address families
    // Whether the physical network currently has a usable IPv4 / IPv6 path.
    // A test override answers first; then the captured physical egress when
    // one is known; otherwise a probe of the interface list, cached for 3
    // seconds. When the probe finds neither family, or the list cannot be
    // read, both answer true. Thread-safe; never fails.
    static bool IPv4Available();
    static bool IPv6Available();
    static bool hasPhysicalNetwork();
    static QVSystemNetworkType physicalNetworkType();
    // Drops the cached probe so the next question probes again.
    static void invalidatePhysicalNetworkCache();
    static void overrideAddressFamiliesForTesting(bool ipv4Available, bool ipv6Available);
    static void clearAddressFamilyOverrideForTesting();

    // ---- Router, source address, physical link
    // The IPv4 default gateway of the best-ranked physical interface.
    static std::optional<std::string> physicalDefaultGatewayIPv4();
    // The best-ranked physical interface with a qualifying address of the
    // family; 0 for none.
    static uint32_t physicalLinkInterfaceIndexForIPv6(bool ipv6);
    // The local address that interface would use toward the internet (a
    // connected, bound UDP socket; nothing is sent).
    static std::optional<std::string> physicalSourceAddressForIPv6(bool ipv6);
    // Route probe: a default route of the family leaves through interface
    // `index`, and a UDP socket bound to it connects toward the internet
    // (8.8.8.8 or 2001:4860:4860::8888, port 53; nothing is sent). The
    // socket's local address goes to `sourceAddress` when given.
    static bool probeRouteThroughInterface(uint32_t index, bool ipv6,
                                           std::string* sourceAddress = nullptr);
    // Binds outgoing traffic of socket `fd` to interface `index`.
    static bool bindSocketToInterface(int fd, uint32_t index);

    // ---- Interfaces and local addresses
    static std::vector<QVSystemNetworkInterface> networkInterfaces();
    static std::string networkInterfacesLog();
    // The addresses of the physical interfaces, IPv4 ones first, link-local
    // ones left out, formatted by QVNetworkUtils::ipFormat.
    static std::vector<std::string> localIPs();
    static std::vector<std::string> localAllIPs();
    static std::vector<std::string> localIPsWithInterface(const std::vector<std::string>& names);

    // ---- Wi-Fi
    // The machine's Wi-Fi link name, read once per process; empty for none.
    static std::string wiFiInterfaceName();
    static bool isWiFiConnected();
    // Calls `block` at once with the SSID and upper-case BSSID (empty texts
    // when unknown); not at all when the machine has no Wi-Fi link.
    static void fetchWiFiInfomation(const std::function<void(std::string, std::string)>& block);
    // Replaces NetworkManager and the Wi-Fi link name (tests): nullopt
    // answers "no Wi-Fi link". An empty function restores the system.
    using WiFiSource = std::function<std::optional<QVNetworkManagerWiFiState>()>;
    static void setWiFiSourceForTesting(WiFiSource source);

    // ---- System settings
    // The name servers of the operating system's resolver configuration
    // ("nameserver" lines of /etc/resolv.conf), IPv4 and IPv6, in file order;
    // empty when it cannot be read. A test override answers first.
    static std::vector<std::string> DNSServers();
    // The name servers of resolv.conf text (the first 64 KiB of it).
    static std::vector<std::string> DNSServersFromResolvConf(std::string_view text);
    static void overrideDNSServersForTesting(std::optional<std::vector<std::string>> servers);
    // From the proxy environment variables; none when no variable is set.
    static std::optional<QVSystemNetworkProxy> globalProxy();
    // No per-interface proxy settings exist here.
    static std::optional<std::map<std::string, QVSystemNetworkProxy>> scoped();
    // A default route exists.
    static bool isNetworkReachable();
    static int64_t primaryCellularNetworkType() { return 0; }
    static int64_t secondaryCellularNetworkType() { return 0; }

    // ---- Classification
    // Whether an interface with these getifaddrs flags looks like a physical
    // link: up, running, not loopback, and not one of the virtual kinds this
    // system creates (TUN/TAP devices, veth pairs, bridges, docker and libvirt
    // interfaces).
    static bool isPhysicalInterface(std::string_view name, unsigned int flags);
    // Cellular (a name beginning "pdp_ip" or "ww"), Wi-Fi (the Wi-Fi link)
    // or wired.
    static QVSystemNetworkType interfaceTypeForName(std::string_view name);
    // Wired 3, Wi-Fi 2, cellular 1, anything else 0.
    static int interfaceRank(QVSystemNetworkType type);

    // The physical egress tracker answers the family questions while it has
    // captured an egress: the source fills the stored indexes (no
    // resolution) and returns whether capture (or its override) is on.
    using EgressSource = bool (*)(uint32_t* ipv4Index, uint32_t* ipv6Index);
    static void setPhysicalEgressSource(EgressSource source);
};
