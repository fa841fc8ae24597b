#include "QVTUNUDPPacket.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> fromHex(const std::string& hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

uint16_t be16(const std::vector<uint8_t>& p, size_t at) { return uint16_t(p[at] << 8 | p[at + 1]); }

// Ones' complement sum of 16-bit words, folded: a region whose checksum is
// right sums to 0xFFFF.
uint16_t onesSum(const std::vector<uint8_t>& bytes, uint32_t sum = 0) {
    for (size_t i = 0; i < bytes.size(); i += 2)
        sum += uint32_t(bytes[i] << 8 | (i + 1 < bytes.size() ? bytes[i + 1] : 0));
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(sum);
}

std::vector<uint8_t> slice(const std::vector<uint8_t>& p, size_t from, size_t n) {
    return {p.begin() + long(from), p.begin() + long(from + n)};
}

// 10.0.0.2:40000 -> 192.0.2.9:5353 "hello", DF set, checksums computed
// outside this code base.
const std::string kIPv4Hello =
    "450000211234400040115c8d0a000002c00002099c4014e9000d3ecd68656c6c6f";

QVTUNBAddr v4(const std::string& host, int port) {
    return *QVTUNBAddr::make(QVTUNBAddr::kIPv4, host, port);
}
QVTUNBAddr v6(const std::string& host, int port) {
    return *QVTUNBAddr::make(QVTUNBAddr::kIPv6, host, port);
}

// Recomputes the IPv4 header checksum after an edit, so that a case tests
// the field it changed and not the header checksum.
void fixIPv4Header(std::vector<uint8_t>& p) {
    const size_t ihl = size_t(p[0] & 0x0F) * 4;
    p[10] = p[11] = 0;
    const uint16_t sum = uint16_t(~onesSum(slice(p, 0, ihl)));
    p[10] = uint8_t(sum >> 8);
    p[11] = uint8_t(sum);
}

}  // namespace

TEST(QVTUNUDPPacket, ParsesAnIPv4DatagramBuiltElsewhere) {
    const auto packet = fromHex(kIPv4Hello);
    const auto d = QVTUNUDPPacket::parse(packet);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->from.host(), "10.0.0.2");
    EXPECT_EQ(d->from.hostPort(), 40000);
    EXPECT_EQ(d->to.host(), "192.0.2.9");
    EXPECT_EQ(d->to.hostPort(), 5353);
    EXPECT_EQ(std::string(d->payload.begin(), d->payload.end()), "hello");
}

TEST(QVTUNUDPPacket, IPv4Refusals) {
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> edit;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"untouched", [](auto&) {}, true},
        {"trailing bytes past the total length",
         [](auto& p) { p.insert(p.end(), {1, 2, 3}); }, true},
        {"zero UDP checksum is taken unchecked",
         [](auto& p) { p[26] = p[27] = 0; p[28] ^= 0xFF; }, true},
        {"bad UDP checksum", [](auto& p) { p[28] ^= 0x01; }, false},
        // "he" raised by the stored checksum makes the computed one zero,
        // which a stored 0xFFFF stands for.
        {"stored 0xFFFF for a computed zero",
         [](auto& p) { p[26] = p[27] = 0xFF; p[28] = 0xA7; p[29] = 0x32; }, true},
        {"stored 0xFFFF for a computed non-zero",
         [](auto& p) { p[26] = p[27] = 0xFF; }, false},
        {"bad header checksum", [](auto& p) { p[10] ^= 0x01; }, false},
        {"not UDP", [](auto& p) { p[9] = 6; fixIPv4Header(p); }, false},
        {"header length below 20", [](auto& p) { p[0] = 0x44; }, false},
        {"header length past the packet", [](auto& p) { p[0] = 0x4F; }, false},
        {"total length past the packet",
         [](auto& p) { p[3] += 1; fixIPv4Header(p); }, false},
        {"total length below the header",
         [](auto& p) { p[2] = 0; p[3] = 19; fixIPv4Header(p); }, false},
        {"more fragments", [](auto& p) { p[6] |= 0x20; fixIPv4Header(p); }, false},
        {"fragment offset", [](auto& p) { p[7] = 1; fixIPv4Header(p); }, false},
        {"UDP length below 8", [](auto& p) { p[24] = 0; p[25] = 7; }, false},
        {"UDP length past the total length", [](auto& p) { p[25] += 1; }, false},
        {"no room for the UDP header",
         [](auto& p) { p[3] = 27; p.resize(27); fixIPv4Header(p); }, false},
        {"only the IP header", [](auto& p) { p.resize(20); }, false},
        {"truncated to 19", [](auto& p) { p.resize(19); }, false},
        {"truncated mid-payload", [](auto& p) { p.resize(p.size() - 1); }, false},
        {"version 5", [](auto& p) { p[0] = 0x55; }, false},
    };
    for (const auto& c : cases) {
        auto packet = fromHex(kIPv4Hello);
        c.edit(packet);
        EXPECT_EQ(QVTUNUDPPacket::parse(packet).has_value(), c.accepted) << c.what;
    }
    EXPECT_FALSE(QVTUNUDPPacket::parse(std::vector<uint8_t>{}));
}

TEST(QVTUNUDPPacket, RoundTripsAndChecksumsOfBothFamilies) {
    for (size_t size : {size_t(0), size_t(1), size_t(13), size_t(1472)}) {
        std::vector<uint8_t> payload(size);
        for (size_t i = 0; i < size; ++i) payload[i] = uint8_t(i * 7 + 3);
        const auto packets =
            QVTUNUDPPacket::build(payload, v4("10.0.0.2", 40000), v4("192.0.2.9", 53));
        ASSERT_EQ(packets.size(), 1u) << size;
        const auto& p = packets[0];
        EXPECT_EQ(p.size(), size + 28);
        EXPECT_EQ(p[0], 0x45);
        EXPECT_EQ(p[8], 64);
        EXPECT_EQ(onesSum(slice(p, 0, 20)), 0xFFFF);
        // Pseudo-header + UDP part sums to 0xFFFF when the checksum is right.
        std::vector<uint8_t> pseudo = slice(p, 12, 8);
        pseudo.insert(pseudo.end(), {0, 17, uint8_t((size + 8) >> 8), uint8_t(size + 8)});
        EXPECT_EQ(onesSum(slice(p, 20, size + 8), onesSum(pseudo)), 0xFFFF) << size;
        const auto d = QVTUNUDPPacket::parse(p);
        ASSERT_TRUE(d) << size;
        EXPECT_EQ(d->from.host(), "192.0.2.9");
        EXPECT_EQ(d->to.hostPort(), 40000);
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), d->payload.begin(),
                               d->payload.end()));
    }
    std::vector<uint8_t> payload(1452, 0x5A);
    const auto packets =
        QVTUNUDPPacket::build(payload, v6("fd99::1", 5000), v6("2001:db8::53", 53));
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].size(), 1500u);
    const auto d = QVTUNUDPPacket::parse(packets[0]);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->from.host(), "2001:db8::53");
    EXPECT_EQ(d->to.host(), "fd99::1");
    EXPECT_EQ(d->payload.size(), 1452u);
}

TEST(QVTUNUDPPacket, IPv6Refusals) {
    const std::vector<uint8_t> payload{'p', 'i', 'n', 'g'};
    const auto good =
        QVTUNUDPPacket::build(payload, v6("2001:db8::9", 5353), v6("fd00::2", 40000))[0];
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> edit;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"untouched", [](auto&) {}, true},
        {"zero UDP checksum", [](auto& p) { p[46] = p[47] = 0; }, false},
        {"bad UDP checksum", [](auto& p) { p[48] ^= 1; }, false},
        {"payload length past the packet", [](auto& p) { p[5] += 1; }, false},
        {"payload length below the UDP header", [](auto& p) { p[5] = 7; }, false},
        {"UDP length past the payload", [](auto& p) { p[45] += 1; }, false},
        {"UDP length below 8", [](auto& p) { p[45] = 7; }, false},
        {"truncated", [](auto& p) { p.resize(p.size() - 1); }, false},
        {"only the fixed header", [](auto& p) { p.resize(40); p[4] = p[5] = 0; }, false},
        {"not UDP", [](auto& p) { p[6] = 6; }, false},
        {"hop-by-hop header before UDP",
         [](auto& p) {
             const std::vector<uint8_t> hbh{17, 0, 1, 4, 0, 0, 0, 0};
             p.insert(p.begin() + 40, hbh.begin(), hbh.end());
             p[6] = 0;
             p[5] += 8;
         },
         true},
        {"a true fragment",
         [](auto& p) {
             const std::vector<uint8_t> frag{17, 0, 0, 1, 0, 0, 0, 9};
             p.insert(p.begin() + 40, frag.begin(), frag.end());
             p[6] = 44;
             p[5] += 8;
         },
         false},
        {"an atomic fragment",
         [](auto& p) {
             const std::vector<uint8_t> frag{17, 0, 0, 0, 0, 0, 0, 9};
             p.insert(p.begin() + 40, frag.begin(), frag.end());
             p[6] = 44;
             p[5] += 8;
         },
         true},
    };
    for (const auto& c : cases) {
        auto packet = good;
        c.edit(packet);
        const auto d = QVTUNUDPPacket::parse(packet);
        EXPECT_EQ(d.has_value(), c.accepted) << c.what;
        if (d) {
            EXPECT_EQ(std::string(d->payload.begin(), d->payload.end()), "ping") << c.what;
        }
    }
}

TEST(QVTUNUDPPacket, SizeLimitsAndIPv6Fragments) {
    const auto client4 = v4("10.0.0.2", 1000), server4 = v4("192.0.2.1", 2000);
    EXPECT_EQ(QVTUNUDPPacket::build(std::vector<uint8_t>(1472), client4, server4)[0].size(),
              1500u);
    EXPECT_TRUE(QVTUNUDPPacket::build(std::vector<uint8_t>(1473), client4, server4).empty());
    EXPECT_TRUE(QVTUNUDPPacket::build(std::vector<uint8_t>(4), client4, v6("::1", 1)).empty());

    const auto client = v6("fd99::1", 1000), server = v6("2001:db8::1", 2000);
    EXPECT_TRUE(QVTUNUDPPacket::build(std::vector<uint8_t>(65528), client, server).empty());
    std::vector<uint8_t> payload(3000);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i % 251);
    const auto fragments = QVTUNUDPPacket::build(payload, client, server);
    ASSERT_EQ(fragments.size(), 3u);
    const size_t pieces[] = {1448, 1448, 112};
    const uint16_t offsets[] = {0, 181, 362};
    std::vector<uint8_t> datagram;
    for (size_t i = 0; i < 3; ++i) {
        const auto& f = fragments[i];
        ASSERT_EQ(f.size(), 48 + pieces[i]);
        EXPECT_EQ(be16(f, 4), pieces[i] + 8);
        EXPECT_EQ(f[6], 44);
        EXPECT_EQ(f[7], 64);
        EXPECT_EQ(f[40], 17);
        EXPECT_EQ(be16(f, 42) >> 3, offsets[i]);
        EXPECT_EQ(be16(f, 42) & 1, i < 2 ? 1 : 0);
        EXPECT_EQ(slice(f, 44, 4), slice(fragments[0], 44, 4));  // one identification
        datagram.insert(datagram.end(), f.begin() + 48, f.end());
    }
    ASSERT_EQ(datagram.size(), 3008u);
    EXPECT_EQ(be16(datagram, 4), 3008);
    // The whole datagram's checksum covers every fragment's bytes.
    std::vector<uint8_t> pseudo = slice(fragments[0], 8, 32);
    pseudo.insert(pseudo.end(), {0, 0, uint8_t(3008 >> 8), uint8_t(3008 & 0xFF), 0, 0, 0, 17});
    EXPECT_EQ(onesSum(datagram, onesSum(pseudo)), 0xFFFF);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), datagram.begin() + 8));
    // The next datagram gets the next identification.
    const auto again = QVTUNUDPPacket::build(payload, client, server);
    const uint32_t first = uint32_t(be16(fragments[0], 44)) << 16 | be16(fragments[0], 46);
    const uint32_t second = uint32_t(be16(again[0], 44)) << 16 | be16(again[0], 46);
    EXPECT_GT(second, first);
}

TEST(QVTUNUDPPacket, ICMPErrors) {
    // Port unreachable, IPv4: from the destination to the client, quoting
    // the client's datagram header.
    const auto p = QVTUNUDPPacket::buildICMPError(v4("10.0.0.2", 40000), v4("192.0.2.9", 5353), 0);
    ASSERT_EQ(p.size(), 56u);
    EXPECT_EQ(onesSum(slice(p, 0, 20)), 0xFFFF);
    EXPECT_EQ(p[9], 1);
    EXPECT_EQ(slice(p, 12, 4), (std::vector<uint8_t>{192, 0, 2, 9}));
    EXPECT_EQ(slice(p, 16, 4), (std::vector<uint8_t>{10, 0, 0, 2}));
    EXPECT_EQ(p[20], 3);
    EXPECT_EQ(p[21], 3);
    EXPECT_EQ(onesSum(slice(p, 20, 36)), 0xFFFF);
    EXPECT_EQ(onesSum(slice(p, 28, 20)), 0xFFFF);  // the quoted header's own checksum
    EXPECT_EQ(p[37], 17);
    EXPECT_EQ(be16(p, 48), 40000);
    EXPECT_EQ(be16(p, 50), 5353);
    EXPECT_EQ(be16(p, 52), 8);

    const auto big4 = QVTUNUDPPacket::buildICMPError(v4("10.0.0.2", 1), v4("192.0.2.9", 2), 1400);
    ASSERT_EQ(big4.size(), 56u);
    EXPECT_EQ(big4[21], 4);
    EXPECT_EQ(be16(big4, 24), 0);
    EXPECT_EQ(be16(big4, 26), 1400);
    EXPECT_EQ(onesSum(slice(big4, 20, 36)), 0xFFFF);

    // Packet too big, IPv6, MTU 1280.
    const auto q = QVTUNUDPPacket::buildICMPError(v6("fd99::1", 1000), v6("2001:db8::1", 53), 1280);
    ASSERT_EQ(q.size(), 96u);
    EXPECT_EQ(q[6], 58);
    EXPECT_EQ(be16(q, 4), 56);
    EXPECT_EQ(q[40], 2);
    EXPECT_EQ(q[41], 0);
    EXPECT_EQ(slice(q, 44, 4), (std::vector<uint8_t>{0, 0, 0x05, 0x00}));
    std::vector<uint8_t> pseudo = slice(q, 8, 32);
    pseudo.insert(pseudo.end(), {0, 0, 0, 56, 0, 0, 0, 58});
    EXPECT_EQ(onesSum(slice(q, 40, 56), onesSum(pseudo)), 0xFFFF);
    EXPECT_EQ(slice(q, 56, 16), slice(q, 24, 16));  // quoted source: the client
    EXPECT_EQ(q[54], 17);

    const auto unreach6 = QVTUNUDPPacket::buildICMPError(v6("fd99::1", 1), v6("::2", 2), 0);
    ASSERT_EQ(unreach6.size(), 96u);
    EXPECT_EQ(unreach6[40], 1);
    EXPECT_EQ(unreach6[41], 4);

    EXPECT_TRUE(QVTUNUDPPacket::buildICMPError(v4("10.0.0.2", 1), v6("::2", 2), 0).empty());
}

TEST(QVTUNUDPPacket, EndpointsFromText) {
    EXPECT_FALSE(QVTUNBAddr::make(QVTUNBAddr::kIPv4, "fd00::1", 1));
    EXPECT_FALSE(QVTUNBAddr::make(QVTUNBAddr::kIPv6, "10.0.0.1", 1));
    EXPECT_FALSE(QVTUNBAddr::make(QVTUNBAddr::kIPv4, "10.0.0.1", 65536));
    EXPECT_FALSE(QVTUNBAddr::make(QVTUNBAddr::kIPv4, "name.test", 53));
    EXPECT_EQ(QVTUNBAddr::make(QVTUNBAddr::kIPv6, "FD00:0::1", 1)->host(), "fd00::1");
    EXPECT_EQ(QVTUNBAddr{}.host(), std::nullopt);
    EXPECT_EQ(QVTUNBAddr{}.hostPort(), -1);
}
