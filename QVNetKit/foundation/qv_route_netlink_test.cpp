#include "qv_route_netlink.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "QVRouteRecord.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A hand-made RTM_NEWROUTE message.
class NetlinkRoute {
public:
    NetlinkRoute(uint8_t family, uint8_t dstLen) {
        rtm_.rtm_family = family;
        rtm_.rtm_dst_len = dstLen;
        rtm_.rtm_table = RT_TABLE_MAIN;
        rtm_.rtm_protocol = RTPROT_KERNEL;
        rtm_.rtm_type = RTN_UNICAST;
    }
    NetlinkRoute& protocol(uint8_t p) {
        rtm_.rtm_protocol = p;
        return *this;
    }
    NetlinkRoute& type(uint8_t t) {
        rtm_.rtm_type = t;
        return *this;
    }
    NetlinkRoute& attr(uint16_t type, const void* data, size_t len) {
        appendAttr(attrs_, type, data, len);
        return *this;
    }
    NetlinkRoute& attr(uint16_t type, Bytes data) { return attr(type, data.data(), data.size()); }
    NetlinkRoute& u32(uint16_t type, uint32_t v) { return attr(type, &v, sizeof v); }
    NetlinkRoute& addr(uint16_t type, const char* text) {
        uint8_t buf[16];
        int fam = rtm_.rtm_family;
        EXPECT_EQ(inet_pton(fam, text, buf), 1) << text;
        return attr(type, buf, fam == AF_INET ? 4 : 16);
    }
    Bytes bytes(uint16_t nlType = RTM_NEWROUTE) const {
        Bytes out(NLMSG_HDRLEN);
        const auto* r = reinterpret_cast<const uint8_t*>(&rtm_);
        out.insert(out.end(), r, r + sizeof rtm_);
        out.resize(NLMSG_HDRLEN + NLMSG_ALIGN(sizeof rtm_), 0);
        out.insert(out.end(), attrs_.begin(), attrs_.end());
        nlmsghdr h{};
        h.nlmsg_len = static_cast<uint32_t>(out.size());
        h.nlmsg_type = nlType;
        std::memcpy(out.data(), &h, sizeof h);
        return out;
    }
    std::shared_ptr<QVRouteRecord> record() const {
        auto msg = qv_route_netlink_convert(bytes());
        EXPECT_TRUE(msg);
        return msg ? QVRouteRecord::createWithRtm(*msg) : nullptr;
    }

    static void appendAttr(Bytes& out, uint16_t type, const void* data, size_t len) {
        rtattr a{};
        a.rta_len = static_cast<unsigned short>(RTA_LENGTH(len));
        a.rta_type = type;
        const auto* p = reinterpret_cast<const uint8_t*>(&a);
        out.insert(out.end(), p, p + sizeof a);
        const auto* d = static_cast<const uint8_t*>(data);
        out.insert(out.end(), d, d + len);
        out.resize(RTA_ALIGN(out.size()), 0);
    }

private:
    rtmsg rtm_{};
    Bytes attrs_;
};

uint32_t lo() { return if_nametoindex("lo"); }

TEST(QVRouteNetlinkTest, ConvertsIPv4Routes) {
    auto def = NetlinkRoute(AF_INET, 0)
                   .protocol(RTPROT_BOOT)
                   .addr(RTA_GATEWAY, "192.168.1.1")
                   .u32(RTA_OIF, lo())
                   .record();
    ASSERT_TRUE(def);
    EXPECT_EQ(def->destination(), "default");
    EXPECT_EQ(def->gateway(), "192.168.1.1");
    EXPECT_EQ(def->flags(), "UGS");
    EXPECT_EQ(def->netif(), "lo");

    auto connected = NetlinkRoute(AF_INET, 16)
                         .addr(RTA_DST, "10.1.0.0")
                         .addr(RTA_PREFSRC, "10.1.0.5")
                         .u32(RTA_OIF, lo())
                         .record();
    EXPECT_EQ(connected->destination(), "10.1/16");
    EXPECT_EQ(connected->gateway(), "link#" + std::to_string(lo()));
    EXPECT_EQ(connected->flags(), "U");
    EXPECT_TRUE(connected->m_rtm().rtm_addrs & QV_RTA_IFA);

    auto hostRoute =
        NetlinkRoute(AF_INET, 32).addr(RTA_DST, "10.0.0.5").u32(RTA_OIF, lo()).record();
    EXPECT_EQ(hostRoute->destination(), "10.0.0.5");
    EXPECT_EQ(hostRoute->flags(), "UH");

    auto unreachable =
        NetlinkRoute(AF_INET, 8).type(RTN_UNREACHABLE).addr(RTA_DST, "10.0.0.0").record();
    EXPECT_EQ(unreachable->destination(), "10");
    EXPECT_EQ(unreachable->gateway(), "(0)");
    EXPECT_EQ(unreachable->flags(), "UR");

    auto blackhole =
        NetlinkRoute(AF_INET, 24).type(RTN_BLACKHOLE).addr(RTA_DST, "10.9.8.0").record();
    EXPECT_EQ(blackhole->flags(), "UB");
}

TEST(QVRouteNetlinkTest, ConvertsIPv6Routes) {
    auto linkNet = NetlinkRoute(AF_INET6, 64).addr(RTA_DST, "fe80::").u32(RTA_OIF, lo()).record();
    EXPECT_EQ(linkNet->destination(), "fe80::%lo/64");

    auto viaLinkLocal = NetlinkRoute(AF_INET6, 128)
                            .protocol(RTPROT_STATIC)
                            .addr(RTA_DST, "2001:db8::5")
                            .addr(RTA_GATEWAY, "fe80::1")
                            .u32(RTA_OIF, lo())
                            .record();
    EXPECT_EQ(viaLinkLocal->destination(), "2001:db8::5");
    EXPECT_EQ(viaLinkLocal->gateway(), "fe80::1%lo");
    EXPECT_EQ(viaLinkLocal->flags(), "UGHS");

    auto def = NetlinkRoute(AF_INET6, 0).addr(RTA_GATEWAY, "fd00::1").u32(RTA_OIF, lo()).record();
    EXPECT_EQ(def->destination(), "default");
    EXPECT_EQ(def->gateway(), "fd00::1");

    auto doc = NetlinkRoute(AF_INET6, 32).addr(RTA_DST, "2001:db8::").record();
    EXPECT_EQ(doc->destination(), "2001:db8::/32");
}

TEST(QVRouteNetlinkTest, MetricsCacheInfoViaAndMultipath) {
    Bytes metrics;
    uint32_t mtu = 1400, hop = 5;
    NetlinkRoute::appendAttr(metrics, RTAX_HOPLIMIT, &hop, 4);
    NetlinkRoute::appendAttr(metrics, RTAX_MTU, &mtu, 4);
    rta_cacheinfo ci{};
    ci.rta_clntref = 2;
    ci.rta_used = 9;
    ci.rta_expires = static_cast<int32_t>(5 * sysconf(_SC_CLK_TCK));
    auto r = NetlinkRoute(AF_INET, 24)
                 .addr(RTA_DST, "10.2.3.0")
                 .attr(RTA_METRICS, metrics)
                 .attr(RTA_CACHEINFO, &ci, sizeof ci)
                 .record();
    EXPECT_EQ(r->mtu(), 1400);
    EXPECT_EQ(r->refs(), 2);
    EXPECT_EQ(r->use(), 9);
    EXPECT_GE(r->expire(), 3);
    EXPECT_LE(r->expire(), 5);

    // IPv4 route through an IPv6 next hop.
    Bytes via(sizeof(__kernel_sa_family_t) + 16, 0);
    __kernel_sa_family_t fam = AF_INET6;
    std::memcpy(via.data(), &fam, sizeof fam);
    inet_pton(AF_INET6, "fe80::9", via.data() + sizeof fam);
    auto v = NetlinkRoute(AF_INET, 0).attr(RTA_VIA, via).u32(RTA_OIF, lo()).record();
    EXPECT_EQ(v->gateway(), "fe80::9%lo");
    EXPECT_EQ(v->flags(), "UG");

    // Multipath: the first hop gives interface and gateway.
    Bytes hops;
    rtnexthop nh{};
    nh.rtnh_ifindex = static_cast<int>(lo());
    Bytes gwAttr;
    uint8_t gw[4] = {10, 0, 0, 254};
    NetlinkRoute::appendAttr(gwAttr, RTA_GATEWAY, gw, 4);
    nh.rtnh_len = static_cast<unsigned short>(sizeof nh + gwAttr.size());
    for (int i = 0; i < 2; ++i) {
        const auto* p = reinterpret_cast<const uint8_t*>(&nh);
        hops.insert(hops.end(), p, p + sizeof nh);
        hops.insert(hops.end(), gwAttr.begin(), gwAttr.end());
        gw[3] = 253;
        gwAttr.clear();
        NetlinkRoute::appendAttr(gwAttr, RTA_GATEWAY, gw, 4);
    }
    auto mp = NetlinkRoute(AF_INET, 0).attr(RTA_MULTIPATH, hops).record();
    EXPECT_EQ(mp->gateway(), "10.0.0.254");
    EXPECT_EQ(mp->netif(), "lo");
}

TEST(QVRouteNetlinkTest, RejectsMalformedMessages) {
    Bytes good = NetlinkRoute(AF_INET, 24).addr(RTA_DST, "10.2.3.0").bytes();
    ASSERT_TRUE(qv_route_netlink_convert(good));

    EXPECT_FALSE(qv_route_netlink_convert({}));
    EXPECT_FALSE(qv_route_netlink_convert(std::span(good).first(NLMSG_HDRLEN)));
    EXPECT_FALSE(
        qv_route_netlink_convert(NetlinkRoute(AF_INET, 24).bytes(RTM_NEWLINK)));  // wrong type
    EXPECT_FALSE(qv_route_netlink_convert(NetlinkRoute(AF_PACKET, 0).bytes()));
    EXPECT_FALSE(qv_route_netlink_convert(NetlinkRoute(AF_INET, 33).bytes()));

    Bytes cut = good;
    cut.resize(cut.size() - 2);  // nlmsg_len now claims more than there is
    EXPECT_FALSE(qv_route_netlink_convert(cut));

    uint8_t sixBytes[6] = {};
    EXPECT_FALSE(
        qv_route_netlink_convert(NetlinkRoute(AF_INET, 24).attr(RTA_DST, sixBytes, 6).bytes()));

    Bytes badAttr = good;
    badAttr[NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(rtmsg))] = 0xff;  // rta_len beyond the message
    EXPECT_FALSE(qv_route_netlink_convert(badAttr));
}

// The IPv4 main table as /proc/net/route lists it.
struct ProcRoute {
    std::string iface;
    uint32_t dst, gateway, mask;
    unsigned flags;
};

std::vector<ProcRoute> procRoutes() {
    std::vector<ProcRoute> routes;
    std::ifstream in("/proc/net/route");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream s(line);
        ProcRoute r;
        s >> r.iface >> std::hex >> r.dst >> r.gateway >> r.flags;
        std::string refcnt, use, metric;
        s >> refcnt >> use >> metric >> r.mask;
        if (s) routes.push_back(r);
    }
    return routes;
}

TEST(QVRouteNetlinkTest, DumpsTheLiveRoutingTable) {
    auto messages = qv_route_netlink_dump(AF_UNSPEC);
    ASSERT_TRUE(messages) << std::strerror(errno);

    std::vector<std::shared_ptr<QVRouteRecord>> v4;
    for (const auto& m : *messages) {
        auto r = QVRouteRecord::createWithRtm(m);
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->destination().empty());
        EXPECT_NE(r->flags().find('U'), std::string::npos) << r->description();
        int family = r->rti_info()[0][1];
        ASSERT_TRUE(family == AF_INET || family == AF_INET6) << r->description();
        if (family == AF_INET) v4.push_back(r);
        const uint8_t* a = r->rti_info()[0].data() + 8;
        if (family == AF_INET6 && a[0] == 0xfe && (a[1] & 0xc0) == 0x80 && r->netif()) {
            EXPECT_NE(r->destination().find("%" + *r->netif()), std::string::npos);
        }
    }

    auto expected = procRoutes();
    EXPECT_EQ(v4.size(), expected.size());
    for (const auto& p : expected) {
        bool found = false;
        for (const auto& r : v4) {
            if (r->netif() != p.iface) continue;
            if (p.dst == 0 && p.mask == 0 && r->destination() != "default") continue;
            if (p.flags & 0x2) {
                char gw[INET_ADDRSTRLEN];
                inet_ntop(AF_INET, &p.gateway, gw, sizeof gw);
                if (r->gateway() != gw || r->flags().find('G') == std::string::npos) continue;
            }
            found = true;
        }
        EXPECT_TRUE(found) << p.iface << " " << std::hex << p.dst;
    }

    auto onlyV6 = qv_route_netlink_dump(AF_INET6);
    ASSERT_TRUE(onlyV6);
    for (const auto& m : *onlyV6)
        EXPECT_EQ(QVRouteRecord::createWithRtm(m)->rti_info()[0][1], AF_INET6);

    EXPECT_FALSE(qv_route_netlink_dump(AF_PACKET));
}

}  // namespace
