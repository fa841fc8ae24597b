#pragma once
// The routing table from rtnetlink, as the BSD-shaped routing messages that
// QVRouteRecord decodes (see QVRouteRecord.h for the layout).
//
// Mapping from a Linux route to the message:
// - destination always present (0.0.0.0 or :: when the route has none);
//   netmask from the prefix length unless it is a host route (full length),
//   which sets the host flag instead;
// - gateway from RTA_GATEWAY, RTA_VIA or the first multipath hop; a route
//   without one that leaves through an interface gets a link-level gateway
//   naming only the interface index (printed "link#N");
// - IPv6 link-local addresses carry the interface index in bytes 2-3, the
//   embedded-scope form the record reads the scope from;
// - interface address from RTA_PREFSRC;
// - flags: U unless the hop is dead or its link is down, G with a gateway,
//   H for host routes, S for routes added at boot or by an administrator,
//   D for redirects, R for unreachable/prohibit/throw, B for blackhole,
//   b for broadcast and m for multicast routes;
// - MTU from the route metrics; refs, use and expiry from the route's cache
//   information (expiry as an absolute wall-clock time in seconds).

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// One netlink message (nlmsghdr included) of type RTM_NEWROUTE for IPv4 or
// IPv6, converted; nullopt for any other or malformed message.
std::optional<std::vector<uint8_t>> qv_route_netlink_convert(std::span<const uint8_t> nlmsg);

// Dumps the main routing table of `family` (AF_INET, AF_INET6 or AF_UNSPEC
// for both) and converts every route. nullopt with errno set when the
// netlink exchange fails.
std::optional<std::vector<std::vector<uint8_t>>> qv_route_netlink_dump(int family);
