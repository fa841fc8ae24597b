#pragma once
// The operating system's routing table in one dump, as a plain text table:
// a long form ("Destination", "Gateway", "Flags", "Refs", "Use", "Mtu",
// "Netif", "Expire") and a short one ("Destination", "Gateway", "Flags",
// "Mtu", "Netif"), optionally only IPv4 or only IPv6 destinations. A
// standalone diagnostic with no state; routes come from rtnetlink through
// qv_route_netlink.h as QVRouteRecord messages.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QVRouteRecord.h"

// Route types.
enum : uint64_t {
    QVRouteTypeAll = 0,
    QVRouteTypeIPv4 = 1,  // destinations that are not IPv6
    QVRouteTypeIPv6 = 2,  // destinations that are not IPv4
};

class QVRouteTable {
public:
    QVRouteTable() = delete;

    // Routes in kernel order; none when the table cannot be read.
    static std::optional<std::vector<std::shared_ptr<QVRouteRecord>>> allRoutesWithType(
        uint64_t type);
    // "N records\n", then the long table.
    static std::string formatRouteTableWithType(uint64_t type);
    // "Internet - " / "Internet6 - " / "" then "N records\n", then the short table.
    static std::string formatLessRouteTableWithType(uint64_t type);

    // The table text of `routes`: every column as wide as its title or its
    // longest value, whichever is longer, plus 3; every cell padded.
    static std::string formatRoutes(const std::vector<std::shared_ptr<QVRouteRecord>>& routes,
                                    bool shortForm);
};
