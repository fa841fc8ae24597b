#pragma once
// The machine's physical egress, per address family: the real interface
// through which outbound sockets leave while the engine captures the
// machine's traffic through its own TUN device, never a virtual one (the
// engine's TUN, another VPN, a bridge). Raw sockets, the SSH session and the
// resolver ask for its interface indexes and bind to them.
//
// These are the physical-egress operations of the system network monitor
// (QVSystemNetwork); they keep their own state behind their own lock, and
// answer QVSystemNetwork's family questions while an egress is captured.
//
// Resolution: candidates are the links that carry a default route (best
// metric first), then every other physical link with a qualifying address;
// virtual links are never candidates. The first candidate whose route probe
// (a UDP socket bound to it and connected toward the internet; nothing is
// sent) succeeds becomes the egress of its family; a unique-local IPv6
// address is taken only when no global one passes. The answer is cached for
// 3 s (0.5 s when nothing was found).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

// QVPhysicalEgressChangedNotification is posted when the egress changed, on
// the thread that found the change.
#include "QVEngineFacts.h"

class QVPhysicalEgress {
public:
    QVPhysicalEgress() = delete;

    // TUN start: capture on, and resolve at once (after the egress path
    // monitor's first update, waited for at most 2 s).
    static void capturePhysicalInterface();
    // TUN stop: capture off, names, indexes and resolution time forgotten.
    static void clearPhysicalInterface();
    // Resolves at once; a change is logged and posted while capture is on.
    static void refreshPhysicalEgress();
    static bool physicalEgressActive();

    // Writes the current physical egress interface index for IPv4 and IPv6
    // (0 when unknown); either pointer may be null. Answers from the cache,
    // resolving when it is older than 3 seconds. Thread-safe.
    static void physicalEgressIndexes(uint32_t* ipv4, uint32_t* ipv6);
    static uint32_t physicalInterfaceIndexForIPv6(bool ipv6);
    // The IPv4 index, else the IPv6 one.
    static uint32_t physicalInterfaceIndex();
    // The stored names, without resolving.
    static std::optional<std::string> physicalInterfaceNameForIPv6(bool ipv6);
    static std::optional<std::string> physicalInterfaceName();
    // "v4=eth0(idx 2) v6=-(idx 0)".
    static std::string egressDescription();

    static void overridePhysicalEgressForTesting(uint32_t v4Index, uint32_t v6Index);
    static void clearPhysicalEgressOverrideForTesting();
    // IPv4 outside 169.254.0.0/16; IPv6 outside ::, ::1, ff00::/8,
    // fe80::/10 and fc00::/7. Unparsable text is not usable.
    static bool egressAddressUsableForTesting(std::string_view address, bool isIPv6);

    // Replaces the candidate walk (tests; nullptr restores it): the resolver
    // answers the IPv4 and IPv6 indexes. The cache is dropped.
    using Resolver = std::function<std::pair<uint32_t, uint32_t>()>;
    static void setResolverForTesting(Resolver resolver);
};
