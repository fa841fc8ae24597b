#pragma once
// The machine's links, routes and their change events from rtnetlink: what
// the network questions of QVSystemNetwork and the path monitors are asked
// from on Linux. Addresses come from getifaddrs, which reads the same
// source.
//
// Every exchange is bounded: answers are read with a 2 s receive time-out,
// into a fixed buffer, and a dump stops at 100,000 messages.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Dispatch.h"

// Sends a dump request of `type` (RTM_GETLINK, RTM_GETROUTE, ...) for
// `family` and calls `each` with every answer message (nlmsghdr included).
// False with errno set when the exchange fails.
bool qv_netlink_dump(uint16_t type, uint8_t family,
                     const std::function<void(std::span<const uint8_t>)>& each);

struct QVNetlinkLink {
    uint32_t index = 0;
    std::string name;
    unsigned flags = 0;  // IFF_*
    uint32_t mtu = 0;
    std::string kind;  // IFLA_INFO_KIND ("veth", "tun", "bridge"...), empty for hardware
};

// Turns one RTM_NEWLINK message into a link; nullopt for another or a
// malformed message, or a link without a name.
std::optional<QVNetlinkLink> qv_netlink_parse_link(std::span<const uint8_t> nlmsg);

// How one datagram of a dump's answer ended.
enum class QVNetlinkWalk { More, Done, Failed };
// Hands every message of sequence `seq` in `datagram` to `each`, counting
// them in `delivered`: Done at the dump's end, Failed (errno set) for a
// malformed datagram, an error answer or too many messages, More otherwise.
QVNetlinkWalk qv_netlink_walk(std::span<const uint8_t> datagram, uint32_t seq, size_t& delivered,
                              const std::function<void(std::span<const uint8_t>)>& each);

// Every link of the caller's network namespace; nullopt when it cannot be read.
std::optional<std::vector<QVNetlinkLink>> qv_netlink_links();

struct QVNetlinkRoute {
    int family = 0;           // AF_INET or AF_INET6
    std::string destination;  // address text, "0.0.0.0" / "::" for a default route
    uint8_t prefixLength = 0;
    std::string gateway;  // empty when the route has none
    uint32_t oif = 0;     // 0 when the route names no interface
    uint32_t priority = 0;
    bool isDefault() const { return prefixLength == 0; }
};

// The unicast routes of the main table for `family` (AF_INET, AF_INET6 or
// AF_UNSPEC for both), in kernel order; nullopt when they cannot be read.
std::optional<std::vector<QVNetlinkRoute>> qv_netlink_routes(int family);

// Turns one RTM_NEWROUTE message into a route; nullopt for another or a
// malformed message, or a route outside the main table or not unicast.
std::optional<QVNetlinkRoute> qv_netlink_parse_route(std::span<const uint8_t> nlmsg);

// Follows links, addresses and routes of the network namespace the process
// started in. One thread reads the kernel's change events for the whole
// process; every burst of events reaches each observer once, on its queue.
class QVNetlinkWatcher {
public:
    using Token = uint64_t;
    // 0 when the event socket cannot be opened (the observer is not kept).
    static Token addObserver(qv::dispatch::QueuePtr queue, std::function<void()> block);
    // Once it returns, the block is never queued again; a delivery already
    // queued still runs.
    static void removeObserver(Token token);
};

// A path monitor over the watcher: `update` runs on `queue` once at start and
// again after every change of links, addresses or routes, until cancel.
// Updates already queued when cancel is called do not run.
class QVNetworkPathMonitor : public std::enable_shared_from_this<QVNetworkPathMonitor> {
public:
    static std::shared_ptr<QVNetworkPathMonitor> create(qv::dispatch::QueuePtr queue,
                                                        std::function<void()> update);
    ~QVNetworkPathMonitor();
    void start();
    void cancel();

private:
    QVNetworkPathMonitor() = default;
    void deliver();

    qv::dispatch::QueuePtr queue_;
    std::function<void()> update_;
    std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
    std::atomic<QVNetlinkWatcher::Token> token_{0};
};
