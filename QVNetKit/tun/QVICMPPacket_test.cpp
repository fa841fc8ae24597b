#include "QVICMPPacket.h"

#include <gtest/gtest.h>

#include "ICMPTestPackets.h"

namespace {

using namespace icmptest;

struct Expected {
    bool IPv6;
    int64_t type, code;
    uint16_t id, seq;
    std::string source, destination;
    int64_t ttl;
    int64_t unreachable, timeout;
    size_t payload;
};

struct ParseCase {
    const char* name;
    Bytes packet;
    bool parses;
    Expected expected{};
};

// An ICMPv6 echo request behind a hop-by-hop header (8 bytes of padding).
Bytes behindHopByHop() {
    Bytes p = icmp6(128, 0, 1, 1, pattern(8));
    Bytes hop = {58, 0, 1, 4, 0, 0, 0, 0};
    p.insert(p.begin() + 40, hop.begin(), hop.end());
    p[6] = 0;
    put16(&p[4], uint16_t(p.size() - 40));
    return p;
}

TEST(QVICMPPacket, ParsesOnlyWholeICMPPacketsOfEitherFamily) {
    const Bytes bigPayload = pattern(65535 - 28);
    const ParseCase cases[] = {
        {"IPv4 echo request",
         icmp4(8, 0, 0x0102, 0x0304, pattern(56)),
         true,
         {false, 8, 0, 0x0102, 0x0304, "10.9.0.2", "8.8.8.8", 63, -1, -1, 56}},
        {"IPv4 echo reply",
         icmp4(0, 0, 7, 9, pattern(3)),
         true,
         {false, 0, 0, 7, 9, "10.9.0.2", "8.8.8.8", 63, -1, -1, 3}},
        {"IPv4 with options",
         icmp4(8, 0, 1, 2, pattern(16), withOptions({1, 1, 1, 0, 1, 1, 1, 0})),
         true,
         {false, 8, 0, 1, 2, "10.9.0.2", "8.8.8.8", 63, -1, -1, 16}},
        {"IPv4 unreachable keeps its code",
         icmp4(3, 3, 0, 0, pattern(28)),
         true,
         {false, 3, 3, 0, 0, "10.9.0.2", "8.8.8.8", 63, 3, -1, 28}},
        {"IPv4 time exceeded keeps its code",
         icmp4(11, 1, 0, 0, pattern(28)),
         true,
         {false, 11, 1, 0, 0, "10.9.0.2", "8.8.8.8", 63, -1, 1, 28}},
        {"IPv4 timestamp request",
         icmp4(13, 0, 5, 6, pattern(12)),
         true,
         {false, 13, 0, 5, 6, "10.9.0.2", "8.8.8.8", 63, -1, -1, 12}},
        {"IPv4 bare header",
         icmp4(8, 0, 1, 1, {}),
         true,
         {false, 8, 0, 1, 1, "10.9.0.2", "8.8.8.8", 63, -1, -1, 0}},
        {"IPv4 at the 65535-byte maximum",
         icmp4(8, 0, 1, 1, bigPayload),
         true,
         {false, 8, 0, 1, 1, "10.9.0.2", "8.8.8.8", 63, -1, -1, bigPayload.size()}},
        // The checksum is not the parser's to judge: what is re-sent or
        // answered gets a fresh one.
        {"IPv4 bad ICMP checksum",
         spoiledChecksumFor(icmp4(8, 0, 1, 1, pattern(8)), 20),
         true,
         {false, 8, 0, 1, 1, "10.9.0.2", "8.8.8.8", 63, -1, -1, 8}},
        {"IPv6 echo request",
         icmp6(128, 0, 0xBEEF, 0x0001, pattern(56)),
         true,
         {true, 128, 0, 0xBEEF, 1, "fd00:5e::1", "2001:db8::7", 0, -1, -1, 56}},
        {"IPv6 echo reply",
         icmp6(129, 0, 3, 4, pattern(1)),
         true,
         {true, 129, 0, 3, 4, "fd00:5e::1", "2001:db8::7", 0, -1, -1, 1}},
        // The ICMPv4 numbers apply to both versions: ICMPv6 type 3 is time
        // exceeded, yet lands in the unreachable field.
        {"IPv6 type 3 read with the ICMPv4 numbers",
         icmp6(3, 0, 0, 0, pattern(4)),
         true,
         {true, 3, 0, 0, 0, "fd00:5e::1", "2001:db8::7", 0, 0, -1, 4}},
        {"IPv6 bad checksum",
         spoiledChecksumFor(icmp6(128, 0, 1, 1, pattern(8)), 40),
         true,
         {true, 128, 0, 1, 1, "fd00:5e::1", "2001:db8::7", 0, -1, -1, 8}},

        {"empty", {}, false},
        {"19 bytes", Bytes(19, 0x45), false},
        {"version 5", withByte(icmp4(8, 0, 1, 1, pattern(8)), 0, 0x55), false},
        {"IPv4 header length below 20", withByte(icmp4(8, 0, 1, 1, pattern(8)), 0, 0x44), false},
        {"IPv4 header longer than the packet", withByte(icmp4(8, 0, 1, 1, {}), 0, 0x4F), false},
        {"IPv4 truncated", truncatedBy(icmp4(8, 0, 1, 1, pattern(56)), 1), false},
        {"IPv4 padded", paddedBy(icmp4(8, 0, 1, 1, pattern(56)), 1), false},
        {"IPv4 TCP", withByte(icmp4(8, 0, 1, 1, pattern(8)), 9, 6), false},
        {"IPv4 UDP", withByte(icmp4(8, 0, 1, 1, pattern(8)), 9, 17), false},
        {"IPv4 naming ICMPv6", withByte(icmp4(8, 0, 1, 1, pattern(8)), 9, 58), false},
        {"IPv4 ICMP header cut short", truncatedBy(withByte(icmp4(8, 0, 1, 1, {}), 3, 27), 1),
         false},
        {"IPv4 oversize", paddedBy(icmp4(8, 0, 1, 1, bigPayload), 70001 - 65535), false},
        {"IPv6 below 40 bytes", truncatedBy(icmp6(128, 0, 1, 1, {}), 9), false},
        {"IPv6 truncated", truncatedBy(icmp6(128, 0, 1, 1, pattern(56)), 1), false},
        {"IPv6 padded", paddedBy(icmp6(128, 0, 1, 1, pattern(56)), 1), false},
        {"IPv6 UDP", withByte(icmp6(128, 0, 1, 1, pattern(8)), 6, 17), false},
        {"IPv6 ICMP header cut short", withByte(truncatedBy(icmp6(128, 0, 1, 1, {}), 1), 5, 7),
         false},
        {"IPv6 behind a hop-by-hop header", behindHopByHop(), false},
        {"IPv6 jumbogram length", withByte(withByte(icmp6(128, 0, 1, 1, pattern(8)), 4, 0), 5, 0),
         false},
        {"IPv6 oversize", paddedBy(icmp6(128, 0, 1, 1, bigPayload), 40), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto p = QVICMPPacket::initWithData(c.packet);
        ASSERT_EQ(p.has_value(), c.parses);
        if (!p) continue;
        const auto& e = c.expected;
        EXPECT_EQ(p->data, c.packet);
        EXPECT_EQ(p->IPv6, e.IPv6);
        EXPECT_EQ(p->type, e.type);
        EXPECT_EQ(p->code, e.code);
        EXPECT_EQ(p->icmpId, e.id);
        EXPECT_EQ(p->icmpSeq, e.seq);
        EXPECT_EQ(p->source, e.source);
        EXPECT_EQ(p->destination, e.destination);
        EXPECT_EQ(p->ttl, e.ttl);
        EXPECT_EQ(p->uncreachableType, e.unreachable);
        EXPECT_EQ(p->timeoutType, e.timeout);
        EXPECT_EQ(p->length, c.packet.size());
        EXPECT_EQ(p->icmpData.size(), e.payload);
        EXPECT_EQ(p->srcIPData, address(e.source));
        EXPECT_EQ(p->getDestIPdata(), address(e.destination));
        const size_t icmpOffset = e.IPv6 ? 40 : size_t(c.packet[0] & 0x0F) * 4;
        EXPECT_EQ(p->icmpCheckSum,
                  uint16_t(c.packet[icmpOffset + 2] << 8 | c.packet[icmpOffset + 3]));
        EXPECT_TRUE(std::equal(p->icmpData.begin(), p->icmpData.end(),
                               c.packet.begin() + ptrdiff_t(icmpOffset) + 8));
        if (!e.IPv6) {
            EXPECT_EQ(p->ipId, 0x1234);
            EXPECT_EQ(p->ipCheckSum, uint16_t(c.packet[10] << 8 | c.packet[11]));
        }
    }
}

// The re-sent message: a fresh header with the identifier and sequence as
// they came, the code only where it means something, and a checksum over the
// message that holds whatever the packet carried.
TEST(QVICMPPacket, ICMPDataIsAFreshMessageWithItsOwnChecksum) {
    struct Case {
        const char* name;
        Bytes packet;
        uint8_t type, code;
    };
    const Case cases[] = {
        {"IPv4 echo", icmp4(8, 0, 0xABCD, 0x0102, pattern(56)), 8, 0},
        {"IPv4 echo with a stray code", icmp4(8, 9, 1, 2, pattern(5)), 8, 0},
        {"IPv4 unreachable", icmp4(3, 13, 0, 0, pattern(28)), 3, 13},
        {"IPv4 time exceeded", icmp4(11, 1, 0, 0, pattern(28)), 11, 1},
        {"IPv4 bad checksum", spoiledChecksumFor(icmp4(13, 0, 4, 4, pattern(12)), 20), 13, 0},
        {"IPv6 echo", icmp6(128, 0, 0xBEEF, 7, pattern(33)), 128, 0},
        {"IPv6 with a code", icmp6(1, 4, 0, 0, pattern(48)), 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto p = QVICMPPacket::initWithData(c.packet);
        ASSERT_TRUE(p);
        const Bytes m = p->ICMPData();
        ASSERT_EQ(m.size(), 8 + p->icmpData.size());
        EXPECT_EQ(m[0], c.type);
        EXPECT_EQ(m[1], c.code);
        EXPECT_EQ(uint16_t(m[4] << 8 | m[5]), p->icmpId);
        EXPECT_EQ(uint16_t(m[6] << 8 | m[7]), p->icmpSeq);
        EXPECT_TRUE(std::equal(p->icmpData.begin(), p->icmpData.end(), m.begin() + 8));
        EXPECT_EQ(qv::icmp::checksum(m), 0) << "the message must sum to zero";
    }
}

TEST(QVICMPPacket, AddressTextFollowsThePacketsVersion) {
    const auto v4 = QVICMPPacket::initWithData(icmp4(8, 0, 1, 1, {}));
    const auto v6 = QVICMPPacket::initWithData(icmp6(128, 0, 1, 1, {}));
    ASSERT_TRUE(v4 && v6);
    EXPECT_EQ(v4->ipStringFromData(address("192.0.2.9")), "192.0.2.9");
    EXPECT_EQ(v4->ipStringFromData(address("2001:db8::1")), std::nullopt);
    EXPECT_EQ(v6->ipStringFromData(address("2001:db8::1")), "2001:db8::1");
    EXPECT_EQ(v6->ipStringFromData(address("192.0.2.9")), std::nullopt);
    EXPECT_EQ(v6->ipStringFromData({}), std::nullopt);
}

}  // namespace
