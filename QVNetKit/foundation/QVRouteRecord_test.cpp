#include "QVRouteRecord.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netdb.h>

#include <cstring>
#include <ctime>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes sin4(const char* text) {
    Bytes sa(16, 0);
    sa[0] = 16;
    sa[1] = AF_INET;
    EXPECT_EQ(inet_pton(AF_INET, text, sa.data() + 4), 1) << text;
    return sa;
}

Bytes sin6(const char* text) {
    Bytes sa(28, 0);
    sa[0] = 28;
    sa[1] = AF_INET6;
    EXPECT_EQ(inet_pton(AF_INET6, text, sa.data() + 8), 1) << text;
    return sa;
}

Bytes linkAddress(uint16_t index, std::string_view name, Bytes mac) {
    qv_sockaddr_dl dl{};
    dl.sdl_family = QV_AF_LINK;
    dl.sdl_index = index;
    dl.sdl_nlen = static_cast<uint8_t>(name.size());
    dl.sdl_alen = static_cast<uint8_t>(mac.size());
    Bytes sa(reinterpret_cast<uint8_t*>(&dl), reinterpret_cast<uint8_t*>(&dl) + 8);
    sa.insert(sa.end(), name.begin(), name.end());
    sa.insert(sa.end(), mac.begin(), mac.end());
    if (sa.size() < sizeof dl) sa.resize(sizeof dl, 0);
    sa[0] = static_cast<uint8_t>(sa.size());
    return sa;
}

// A routing message: header plus addresses in slot order, each padded to 4.
struct Message {
    rt_msghdr2 h{};
    std::vector<std::pair<int, Bytes>> addresses;

    Message& add(int slot, Bytes sa) {
        addresses.emplace_back(slot, std::move(sa));
        h.rtm_addrs |= 1 << slot;
        return *this;
    }
    Bytes bytes() const {
        Bytes out(sizeof h);
        for (const auto& [slot, sa] : addresses) {
            out.insert(out.end(), sa.begin(), sa.end());
            out.resize((out.size() + 3) & ~size_t{3}, 0);
            if (sa.empty()) out.resize(out.size() + 4, 0);
        }
        rt_msghdr2 copy = h;
        copy.rtm_msglen = static_cast<uint16_t>(out.size());
        std::memcpy(out.data(), &copy, sizeof copy);
        return out;
    }
    std::shared_ptr<QVRouteRecord> record() const { return QVRouteRecord::createWithRtm(bytes()); }
};

Message route(int32_t flags) {
    Message m;
    m.h.rtm_flags = flags;
    return m;
}

constexpr int32_t kUGSc = QV_RTF_UP | QV_RTF_GATEWAY | QV_RTF_STATIC | QV_RTF_PRCLONING;

TEST(QVRouteRecordTest, DefaultIPv4Route) {
    Bytes emptyMask = {0, 0, 0, 0};
    Bytes zeroMask = sin4("0.0.0.0");
    const Bytes* masks[] = {nullptr, &emptyMask, &zeroMask};
    for (const Bytes* mask : masks) {
        Message m = route(kUGSc);
        m.add(0, sin4("0.0.0.0")).add(1, sin4("192.168.1.1"));
        if (mask) m.add(2, *mask);
        auto r = m.record();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->destination(), "default");
        EXPECT_EQ(r->gateway(), "192.168.1.1");
        EXPECT_EQ(r->flags(), "UGSc");
    }
}

TEST(QVRouteRecordTest, IPv4Destinations) {
    struct {
        const char* dst;
        const char* mask;  // nullptr: no netmask slot
        int32_t flags;
        const char* expected;
    } cases[] = {
        {"10.0.0.5", nullptr, QV_RTF_UP | QV_RTF_HOST, "10.0.0.5"},
        {"10.0.0.0", "255.0.0.0", QV_RTF_UP, "10"},
        {"192.168.1.0", "255.255.255.0", QV_RTF_UP, "192.168.1"},
        {"10.0.0.0", "255.255.0.0", QV_RTF_UP, "10/16"},
        {"172.16.0.0", "255.240.0.0", QV_RTF_UP, "172.16/12"},
        {"10.1.2.0", "255.255.255.0", QV_RTF_UP, "10.1.2/24"},
        {"10.1.2.3", "255.255.255.255", QV_RTF_UP, "10.1.2.3/32"},
        {"172.16.5.0", "255.255.0.0", QV_RTF_UP, "172.16.5"},
        {"10.0.0.0", "255.0.255.0", QV_RTF_UP, "10&0xff00ff00"},
        {"224.0.0.0", "240.0.0.0", QV_RTF_UP, "224.0.0.0/4"},
        {"192.168.7.9", nullptr, QV_RTF_UP, "192.168.7.9"},
        {"0.0.0.0", nullptr, QV_RTF_UP | QV_RTF_HOST, "default"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dst);
        Message m = route(c.flags);
        m.add(0, sin4(c.dst));
        if (c.mask) m.add(2, sin4(c.mask));
        auto r = m.record();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->destination(), c.expected);
    }
}

// Names from the network database win over digits; the expectation comes
// from the same database so the test holds whatever this machine lists.
TEST(QVRouteRecordTest, IPv4NetworkNames) {
    Message m = route(QV_RTF_UP);
    m.add(0, sin4("169.254.0.0")).add(2, sin4("255.255.0.0"));
    netent* known = getnetbyaddr(0xa9fe0000u, AF_INET);
    std::string expected = known ? known->n_name : "169.254";
    if (auto dot = expected.find('.'); known && dot != std::string::npos) {
        GTEST_SKIP() << "host name domain handling makes this name ambiguous";
    }
    EXPECT_EQ(m.record()->destination(), expected);
}

TEST(QVRouteRecordTest, IPv6Destinations) {
    unsigned lo = if_nametoindex("lo");
    ASSERT_NE(lo, 0u);

    // Link-local with the scope in bytes 2-3.
    Bytes linkLocal = sin6("fe80::1");
    linkLocal[10] = static_cast<uint8_t>(lo >> 8);
    linkLocal[11] = static_cast<uint8_t>(lo);
    auto host = route(QV_RTF_UP | QV_RTF_HOST).add(0, linkLocal).record();
    EXPECT_EQ(host->destination(), "fe80::1%lo");

    Bytes linkNet = sin6("fe80::");
    linkNet[11] = static_cast<uint8_t>(lo);
    auto net = route(QV_RTF_UP).add(0, linkNet).add(2, sin6("ffff:ffff:ffff:ffff::")).record();
    EXPECT_EQ(net->destination(), "fe80::%lo/64");

    auto doc = route(QV_RTF_UP).add(0, sin6("2001:db8::")).add(2, sin6("ffff:ffff::")).record();
    EXPECT_EQ(doc->destination(), "2001:db8::/32");

    auto odd = route(QV_RTF_UP).add(0, sin6("2001:db8::")).add(2, sin6("ffff:fe00::")).record();
    EXPECT_EQ(odd->destination(), "2001:db8::/23");

    Bytes noLenMask = sin6("ffff::");
    noLenMask[0] = 0;
    auto def = route(QV_RTF_UP | QV_RTF_GATEWAY).add(0, sin6("::")).add(2, noLenMask).record();
    EXPECT_EQ(def->destination(), "default");
    auto def2 = route(QV_RTF_UP).add(0, sin6("::")).add(2, sin6("::")).record();
    EXPECT_EQ(def2->destination(), "default");

    // A link-local multicast group keeps its scope too.
    Bytes mc = sin6("ff02::1");
    mc[11] = static_cast<uint8_t>(lo);
    EXPECT_EQ(route(QV_RTF_UP | QV_RTF_HOST).add(0, mc).record()->destination(), "ff02::1%lo");
}

// Both IPv6 addresses of one message come back whole, read after read.
TEST(QVRouteRecordTest, IPv6DestinationAndGatewayStayApart) {
    unsigned lo = if_nametoindex("lo");
    Bytes gw = sin6("fe80::2");
    gw[11] = static_cast<uint8_t>(lo);
    auto r = route(QV_RTF_UP | QV_RTF_GATEWAY | QV_RTF_HOST)
                 .add(0, sin6("2001:db8::5"))
                 .add(1, gw)
                 .record();
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(r->destination(), "2001:db8::5");
        EXPECT_EQ(r->gateway(), "fe80::2%lo");
    }
    // The stored slot keeps the embedded scope.
    EXPECT_EQ(r->rti_info()[1][11], static_cast<uint8_t>(lo));
}

TEST(QVRouteRecordTest, Gateways) {
    struct {
        const char* name;
        Bytes gateway;  // empty: no gateway slot
        const char* expected;
    } cases[] = {
        {"IPv4", sin4("192.168.1.1"), "192.168.1.1"},
        {"IPv4 zero", sin4("0.0.0.0"), "0.0.0.0"},
        {"link index only", linkAddress(7, "", {}), "link#7"},
        {"ethernet", linkAddress(4, "", {0x00, 0x1c, 0x42, 0x0a, 0x0b, 0x0c}), "0:1c:42:a:b:c"},
        {"named ethernet", linkAddress(4, "en0", {0x00, 0x1c, 0x42, 0x0a, 0x0b, 0x0c}),
         "en0:0:1c:42:a:b:c"},
        {"name only", linkAddress(4, "en0", {}), "en0"},
        {"none", {}, "(0)"},
        {"other family", Bytes{7, 99, 0x01, 0x02, 0x03, 0xab, 0x05}, "(99) 0102 03ab 05"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Message m = route(QV_RTF_UP | QV_RTF_GATEWAY);
        m.add(0, sin4("10.0.0.0"));
        if (!c.gateway.empty()) m.add(1, c.gateway);
        auto r = m.record();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->gateway(), c.expected);
        EXPECT_EQ(r->destination(), "10");
    }
}

TEST(QVRouteRecordTest, OtherFamilyTextIsBounded) {
    Bytes sa(255, 0xee);
    sa[0] = 255;
    sa[1] = 77;
    auto r = route(QV_RTF_UP).add(1, sa).record();
    std::string text = r->gateway();
    EXPECT_EQ(text.rfind("(77) eeee eeee", 0), 0u);
    EXPECT_LT(text.size(), 127u);
    EXPECT_GE(text.size(), 122u);
}

TEST(QVRouteRecordTest, FlagLetters) {
    EXPECT_EQ(route(0x1 | 0x4000 | 0x40000).record()->flags(), "U32");
    EXPECT_EQ(route(0).record()->flags(), "");
    EXPECT_EQ(route(0x7fffffff).record()->flags(), "UGHRDMCXLSB321cWbIimrY");
    EXPECT_EQ(route(0x800000 | 0x4000000).record()->flags(), "im");
}

TEST(QVRouteRecordTest, CountersInterfaceAndExpiry) {
    Message m = route(kUGSc);
    m.add(0, sin4("0.0.0.0")).add(1, sin4("192.168.1.1"));
    m.h.rtm_refcnt = 2;
    m.h.rtm_use = 3;
    m.h.rtm_rmx.rmx_mtu = 1500;
    auto r = m.record();
    EXPECT_EQ(r->refs(), 2);
    EXPECT_EQ(r->use(), 3);
    EXPECT_EQ(r->mtu(), 1500);
    EXPECT_EQ(r->netif(), std::nullopt);  // index 0
    EXPECT_EQ(r->expire(), 0);

    std::string text = r->description();
    EXPECT_EQ(text.rfind("<QVRouteRecord 0x", 0), 0u) << text;
    EXPECT_NE(text.find("> dst:default, gateway:192.168.1.1, flags:UGSc, refs:2, use:3, "
                        "mtu:1500, netif:(null), expire:0"),
              std::string::npos)
        << text;
    EXPECT_EQ(r->debugDescription(), text);

    m.h.rtm_index = static_cast<uint16_t>(if_nametoindex("lo"));
    m.h.rtm_rmx.rmx_expire = static_cast<int32_t>(std::time(nullptr) - 5);
    r = m.record();
    EXPECT_EQ(r->netif(), "lo");
    EXPECT_EQ(r->expire(), 0);

    m.h.rtm_rmx.rmx_expire = static_cast<int32_t>(std::time(nullptr) + 100);
    r = m.record();
    EXPECT_GE(r->expire(), 98);
    EXPECT_LE(r->expire(), 100);
}

TEST(QVRouteRecordTest, MalformedMessages) {
    EXPECT_EQ(QVRouteRecord::createWithRtm({}), nullptr);
    Bytes shortMsg(sizeof(rt_msghdr2) - 1, 0);
    EXPECT_EQ(QVRouteRecord::createWithRtm(shortMsg), nullptr);

    // An address longer than what is left of the message is not stored.
    Bytes bytes = route(QV_RTF_UP).add(0, sin4("10.1.2.3")).add(1, sin4("10.0.0.1")).bytes();
    bytes.resize(bytes.size() - 4);
    auto r = QVRouteRecord::createWithRtm(bytes);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->destination(), "10.1.2.3");
    EXPECT_EQ(r->gateway(), "(0)");

    // Address bits without addresses behind them: nothing is read.
    Message bare = route(QV_RTF_UP);
    bare.h.rtm_addrs = 0xff;
    Bytes header = bare.bytes();
    r = QVRouteRecord::createWithRtm(header);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->destination(), "(0)");

    // A zero-length address takes four bytes.
    r = route(QV_RTF_UP).add(0, Bytes{}).add(1, sin4("10.0.0.1")).record();
    EXPECT_EQ(r->gateway(), "10.0.0.1");
}

}  // namespace
