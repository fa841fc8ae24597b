#include "qv_route_netlink.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "QVRouteRecord.h"
#include "qv_netlink.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Address {
    uint8_t family = 0;  // AF_INET or AF_INET6, 0 for none
    uint8_t bytes[16] = {};
};

struct ParsedRoute {
    rtmsg rtm{};
    uint32_t table = 0;
    Address dst, gateway, prefsrc;
    uint32_t oif = 0;
    uint32_t priority = 0;
    uint32_t mtu = 0;
    bool hopDead = false;
    bool haveCacheInfo = false;
    rta_cacheinfo cache{};
};

size_t addressLength(uint8_t family) { return family == AF_INET ? 4 : family == AF_INET6 ? 16 : 0; }

// An attribute walk that never reads past `len` bytes of `p`.
template <class Fn>
bool forEachAttribute(const uint8_t* p, size_t len, Fn&& fn) {
    while (len >= sizeof(rtattr)) {
        rtattr a;
        std::memcpy(&a, p, sizeof a);
        if (a.rta_len < sizeof(rtattr) || a.rta_len > len) return false;
        if (!fn(a.rta_type, p + RTA_LENGTH(0), a.rta_len - RTA_LENGTH(0))) return false;
        size_t step = RTA_ALIGN(a.rta_len);
        if (step >= len) return true;
        p += step;
        len -= step;
    }
    return true;
}

bool readAddress(Address& out, uint8_t family, const uint8_t* p, size_t len) {
    size_t need = addressLength(family);
    if (need == 0 || len != need) return false;
    out.family = family;
    std::memcpy(out.bytes, p, need);
    return true;
}

bool readU32(uint32_t& out, const uint8_t* p, size_t len) {
    if (len < 4) return false;
    std::memcpy(&out, p, 4);
    return true;
}

// Gateway forms shared by the route itself and a multipath hop.
bool readGatewayAttribute(ParsedRoute& r, uint16_t type, const uint8_t* p, size_t len) {
    if (type == RTA_GATEWAY) return readAddress(r.gateway, r.rtm.rtm_family, p, len);
    if (type == RTA_VIA) {
        if (len < sizeof(__kernel_sa_family_t)) return false;
        __kernel_sa_family_t fam;
        std::memcpy(&fam, p, sizeof fam);
        if (fam > 255) return false;
        return readAddress(r.gateway, static_cast<uint8_t>(fam), p + sizeof fam, len - sizeof fam);
    }
    return true;
}

bool readMultipath(ParsedRoute& r, const uint8_t* p, size_t len) {
    if (len < sizeof(rtnexthop)) return len == 0;
    rtnexthop hop;
    std::memcpy(&hop, p, sizeof hop);
    if (hop.rtnh_len < sizeof(rtnexthop) || hop.rtnh_len > len) return false;
    if (r.oif == 0) r.oif = static_cast<uint32_t>(hop.rtnh_ifindex);
    r.hopDead = r.hopDead || (hop.rtnh_flags & (RTNH_F_DEAD | RTNH_F_LINKDOWN));
    if (r.gateway.family != 0) return true;
    return forEachAttribute(p + RTNH_LENGTH(0), hop.rtnh_len - RTNH_LENGTH(0),
                            [&](uint16_t type, const uint8_t* v, size_t n) {
                                return readGatewayAttribute(r, type, v, n);
                            });
}

std::optional<ParsedRoute> parseRoute(std::span<const uint8_t> msg) {
    if (msg.size() < NLMSG_HDRLEN + sizeof(rtmsg)) return std::nullopt;
    nlmsghdr h;
    std::memcpy(&h, msg.data(), sizeof h);
    if (h.nlmsg_type != RTM_NEWROUTE) return std::nullopt;
    if (h.nlmsg_len < NLMSG_HDRLEN + sizeof(rtmsg) || h.nlmsg_len > msg.size()) return std::nullopt;

    ParsedRoute r;
    std::memcpy(&r.rtm, msg.data() + NLMSG_HDRLEN, sizeof(rtmsg));
    if (r.rtm.rtm_family != AF_INET && r.rtm.rtm_family != AF_INET6) return std::nullopt;
    if (r.rtm.rtm_dst_len > 8 * addressLength(r.rtm.rtm_family)) return std::nullopt;
    r.table = r.rtm.rtm_table;
    r.hopDead = r.rtm.rtm_flags & (RTNH_F_DEAD | RTNH_F_LINKDOWN);

    size_t attrOffset = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(rtmsg));
    if (attrOffset > h.nlmsg_len) attrOffset = h.nlmsg_len;
    bool ok = forEachAttribute(msg.data() + attrOffset, h.nlmsg_len - attrOffset,
                               [&](uint16_t type, const uint8_t* p, size_t len) {
                                   switch (type) {
                                       case RTA_DST:
                                           return readAddress(r.dst, r.rtm.rtm_family, p, len);
                                       case RTA_PREFSRC:
                                           return readAddress(r.prefsrc, r.rtm.rtm_family, p, len);
                                       case RTA_GATEWAY:
                                       case RTA_VIA:
                                           return readGatewayAttribute(r, type, p, len);
                                       case RTA_OIF:
                                           return readU32(r.oif, p, len);
                                       case RTA_PRIORITY:
                                           return readU32(r.priority, p, len);
                                       case RTA_TABLE:
                                           return readU32(r.table, p, len);
                                       case RTA_MULTIPATH:
                                           return readMultipath(r, p, len);
                                       case RTA_CACHEINFO:
                                           if (len < sizeof(rta_cacheinfo)) return false;
                                           std::memcpy(&r.cache, p, sizeof(rta_cacheinfo));
                                           r.haveCacheInfo = true;
                                           return true;
                                       case RTA_METRICS:
                                           return forEachAttribute(
                                               p, len, [&](uint16_t t, const uint8_t* v, size_t n) {
                                                   return t != RTAX_MTU || readU32(r.mtu, v, n);
                                               });
                                       default:
                                           return true;
                                   }
                               });
    if (!ok) return std::nullopt;
    return r;
}

bool needsEmbeddedScope(const uint8_t* a) {
    bool linkLocal = a[0] == 0xfe && (a[1] & 0xc0) == 0x80;
    bool ifaceLocalMc = a[0] == 0xff && (a[1] & 0x0f) == 0x01;
    bool linkLocalMc = a[0] == 0xff && (a[1] & 0x0f) == 0x02 && (a[1] & 0xf0) != 0x30;
    return linkLocal || ifaceLocalMc || linkLocalMc;
}

void appendSocketAddress(Bytes& out, const Address& addr, uint32_t scopeIndex) {
    if (addr.family == AF_INET) {
        uint8_t sa[16] = {16, AF_INET};
        std::memcpy(sa + 4, addr.bytes, 4);
        out.insert(out.end(), sa, sa + sizeof sa);
    } else {
        uint8_t sa[28] = {28, AF_INET6};
        std::memcpy(sa + 8, addr.bytes, 16);
        if (needsEmbeddedScope(sa + 8) && sa[10] == 0 && sa[11] == 0 && scopeIndex <= 0xffff) {
            sa[10] = static_cast<uint8_t>(scopeIndex >> 8);
            sa[11] = static_cast<uint8_t>(scopeIndex);
        }
        out.insert(out.end(), sa, sa + sizeof sa);
    }
}

void appendNetmask(Bytes& out, uint8_t family, unsigned prefix) {
    Address mask;
    mask.family = family;
    for (unsigned i = 0; i < prefix / 8; ++i) mask.bytes[i] = 0xff;
    if (prefix % 8) mask.bytes[prefix / 8] = static_cast<uint8_t>(0xff00 >> (prefix % 8));
    appendSocketAddress(out, mask, 0);
}

void appendLinkAddress(Bytes& out, uint16_t index) {
    qv_sockaddr_dl dl{};
    dl.sdl_len = sizeof dl;
    dl.sdl_family = QV_AF_LINK;
    dl.sdl_index = index;
    const auto* p = reinterpret_cast<const uint8_t*>(&dl);
    out.insert(out.end(), p, p + sizeof dl);
}

Bytes buildMessage(const ParsedRoute& r) {
    const uint8_t family = r.rtm.rtm_family;
    const unsigned fullLength = 8 * static_cast<unsigned>(addressLength(family));
    const bool host = r.rtm.rtm_dst_len == fullLength;

    rt_msghdr2 h{};
    h.rtm_version = 5;
    h.rtm_type = 0x14;  // the dump record type of the BSD table dump
    h.rtm_index = r.oif <= 0xffff ? static_cast<uint16_t>(r.oif) : 0;

    int32_t flags = 0;
    if (!r.hopDead) flags |= QV_RTF_UP;
    if (r.gateway.family != 0) flags |= QV_RTF_GATEWAY;
    if (host) flags |= QV_RTF_HOST;
    switch (r.rtm.rtm_protocol) {
        case RTPROT_BOOT:
        case RTPROT_STATIC:
            flags |= QV_RTF_STATIC;
            break;
        case RTPROT_REDIRECT:
            flags |= QV_RTF_DYNAMIC;
            break;
        default:
            break;
    }
    switch (r.rtm.rtm_type) {
        case RTN_UNREACHABLE:
        case RTN_PROHIBIT:
        case RTN_THROW:
            flags |= QV_RTF_REJECT;
            break;
        case RTN_BLACKHOLE:
            flags |= QV_RTF_BLACKHOLE;
            break;
        case RTN_BROADCAST:
            flags |= QV_RTF_BROADCAST;
            break;
        case RTN_MULTICAST:
            flags |= QV_RTF_MULTICAST;
            break;
        default:
            break;
    }
    h.rtm_flags = flags;
    h.rtm_rmx.rmx_mtu = r.mtu;
    if (r.haveCacheInfo) {
        h.rtm_refcnt = static_cast<int32_t>(r.cache.rta_clntref);
        h.rtm_use = static_cast<int32_t>(r.cache.rta_used);
        if (r.cache.rta_expires > 0) {
            long hz = sysconf(_SC_CLK_TCK);
            if (hz <= 0) hz = 100;
            int64_t seconds = (int64_t{r.cache.rta_expires} + hz - 1) / hz;
            h.rtm_rmx.rmx_expire = static_cast<int32_t>(std::time(nullptr) + seconds);
        }
    }

    Bytes out(sizeof h);
    Address dst = r.dst;
    if (dst.family == 0) dst.family = family;
    appendSocketAddress(out, dst, r.oif);
    h.rtm_addrs |= QV_RTA_DST;
    if (r.gateway.family != 0) {
        appendSocketAddress(out, r.gateway, r.oif);
        h.rtm_addrs |= QV_RTA_GATEWAY;
    } else if (r.oif != 0) {
        appendLinkAddress(out, h.rtm_index);
        h.rtm_addrs |= QV_RTA_GATEWAY;
    }
    if (!host) {
        appendNetmask(out, family, r.rtm.rtm_dst_len);
        h.rtm_addrs |= QV_RTA_NETMASK;
    }
    if (r.prefsrc.family != 0) {
        appendSocketAddress(out, r.prefsrc, r.oif);
        h.rtm_addrs |= QV_RTA_IFA;
    }
    h.rtm_msglen = static_cast<uint16_t>(out.size());
    std::memcpy(out.data(), &h, sizeof h);
    return out;
}

}  // namespace

std::optional<std::vector<uint8_t>> qv_route_netlink_convert(std::span<const uint8_t> nlmsg) {
    auto route = parseRoute(nlmsg);
    if (!route) return std::nullopt;
    return buildMessage(*route);
}

std::optional<std::vector<std::vector<uint8_t>>> qv_route_netlink_dump(int family) {
    if (family != AF_INET && family != AF_INET6 && family != AF_UNSPEC) {
        errno = EAFNOSUPPORT;
        return std::nullopt;
    }
    std::vector<std::vector<uint8_t>> messages;
    const bool ok = qv_netlink_dump(
        RTM_GETROUTE, static_cast<uint8_t>(family), [&](std::span<const uint8_t> one) {
            auto route = parseRoute(one);
            if (route && route->table == RT_TABLE_MAIN && !(route->rtm.rtm_flags & RTM_F_CLONED))
                messages.push_back(buildMessage(*route));
        });
    if (!ok) return std::nullopt;
    return messages;
}

std::optional<QVNetlinkRoute> qv_netlink_parse_route(std::span<const uint8_t> nlmsg) {
    auto r = parseRoute(nlmsg);
    if (!r || r->table != RT_TABLE_MAIN || r->rtm.rtm_type != RTN_UNICAST ||
        (r->rtm.rtm_flags & RTM_F_CLONED))
        return std::nullopt;
    auto text = [](const Address& a, uint8_t family) {
        char buf[INET6_ADDRSTRLEN] = {};
        inet_ntop(family, a.bytes, buf, sizeof buf);
        return std::string(buf);
    };
    QVNetlinkRoute route;
    route.family = r->rtm.rtm_family;
    route.destination = text(r->dst, r->rtm.rtm_family);
    route.prefixLength = r->rtm.rtm_dst_len;
    if (r->gateway.family != 0) route.gateway = text(r->gateway, r->gateway.family);
    route.oif = r->oif;
    route.priority = r->priority;
    return route;
}
