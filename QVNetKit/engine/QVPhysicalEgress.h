#pragma once
// The machine's physical egress interface: the interface that carries the
// default route when the engine's own TUN device is left out. Raw sockets pin
// themselves to it while TUN mode is active so they never loop into the
// tunnel the engine reads.
//
// These are the physical-egress operations of the system network monitor;
// they live apart until QVSystemNetwork (foundation, interface-probe form)
// takes them over.

#include <cstdint>
#include <functional>
#include <utility>

// Posted (no object) when the physical egress interface changed.
inline constexpr const char* QVPhysicalEgressChangedNotification =
    "QVPhysicalEgressChangedNotification";

class QVPhysicalEgress {
public:
    QVPhysicalEgress() = delete;

    // Writes the current physical egress interface index for IPv4 and IPv6
    // (0 when unknown); either pointer may be null. The answer is cached and
    // re-resolved when older than 3 seconds. Thread-safe.
    static void physicalEgressIndexes(uint32_t* ipv4, uint32_t* ipv6);
    // Re-resolves at once.
    static void refreshPhysicalEgress();

    // Replaces the routing-table lookup (tests; nullptr restores it). The
    // cache is dropped so the next query asks the new resolver.
    using Resolver = std::function<std::pair<uint32_t, uint32_t>()>;
    static void setResolverForTesting(Resolver resolver);
};
