// One datagram of a netlink dump's answer, of any content: the walk hands
// out only whole messages of the dump's sequence, each of which reads as a
// link, a route and a route record or as nothing. Nothing is read past a
// message's own length; a link read has a name.
#include <linux/netlink.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "qv_netlink.h"
#include "qv_route_netlink.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 256 * 1024) return 0;
    // A copy of the exact size, so that a read past it is caught.
    const std::vector<uint8_t> datagram(data, data + size);
    size_t delivered = 0;
    (void)qv_netlink_walk(datagram, 1, delivered, [&](std::span<const uint8_t> message) {
        if (message.size() < NLMSG_HDRLEN) std::abort();
        nlmsghdr h;
        std::memcpy(&h, message.data(), sizeof h);
        if (h.nlmsg_len != message.size()) std::abort();
        // Each message on its own, in a buffer of its own length.
        const std::vector<uint8_t> one(message.begin(), message.end());
        if (auto link = qv_netlink_parse_link(one); link && link->name.empty()) std::abort();
        (void)qv_netlink_parse_route(one);
        (void)qv_route_netlink_convert(one);
    });
    return 0;
}
