#include "QVIPv6ExtensionHeaders.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// A fixed IPv6 header naming `next`, followed by `rest`; the payload length
// field says `rest` unless `payloadLength` is given.
std::vector<uint8_t> packet(uint8_t next, std::vector<uint8_t> rest, int payloadLength = -1) {
    std::vector<uint8_t> p(40, 0);
    p[0] = 0x60;
    const size_t length = payloadLength < 0 ? rest.size() : size_t(payloadLength);
    p[4] = uint8_t(length >> 8);
    p[5] = uint8_t(length);
    p[6] = next;
    p[7] = 64;
    p.insert(p.end(), rest.begin(), rest.end());
    return p;
}

// An 8-byte options header (hop-by-hop, routing, destination options).
std::vector<uint8_t> options(uint8_t next) { return {next, 0, 1, 4, 0, 0, 0, 0}; }

std::vector<uint8_t> fragment(uint8_t next, uint16_t offsetBytes, bool more, uint32_t id) {
    const uint16_t field = uint16_t((offsetBytes / 8) << 3) | (more ? 1 : 0);
    return {next,
            0,
            uint8_t(field >> 8),
            uint8_t(field),
            uint8_t(id >> 24),
            uint8_t(id >> 16),
            uint8_t(id >> 8),
            uint8_t(id)};
}

std::vector<uint8_t> join(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

const std::vector<uint8_t> kTCPHeader(20, 0);

}  // namespace

TEST(IPv6ExtensionHeaders, FindsTheUpperLayerThroughTheChain) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        uint8_t protocol;
        size_t offset;
    };
    // Authentication header: length field 1 → (1 + 2) × 4 = 12 bytes.
    const std::vector<uint8_t> ah = {6, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const Case cases[] = {
        {"bare TCP", packet(6, kTCPHeader), 6, 40},
        {"hop-by-hop then UDP", packet(0, join({options(17), kTCPHeader})), 17, 48},
        {"routing, destination options, ICMPv6",
         packet(43, join({options(60), options(58), kTCPHeader})), 58, 56},
        {"authentication header sized in 4-byte words", packet(51, join({ah, kTCPHeader})), 6, 52},
        {"no next header", packet(59, {}), 59, 40},
        {"upper layer exactly at the end", packet(0, options(6)), 6, 48},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ipv6_fragment_info info;
        ASSERT_TRUE(ipv6_parse_extension_headers(c.bytes.data(), c.bytes.size(), &info));
        EXPECT_EQ(info.next_header, c.protocol);
        EXPECT_EQ(info.payload_offset, c.offset);
        EXPECT_EQ(info.packet_length, c.bytes.size());
        EXPECT_FALSE(info.has_fragment_header);
        EXPECT_TRUE(ipv6_parse_extension_headers(c.bytes.data(), c.bytes.size(), nullptr));
    }
}

TEST(IPv6ExtensionHeaders, RefusesMalformedPackets) {
    std::vector<uint8_t> sixteen;
    for (int i = 0; i < 16; ++i) {
        auto h = options(60);
        sixteen.insert(sixteen.end(), h.begin(), h.end());
    }
    sixteen[15 * 8] = 6;  // the last names TCP
    std::vector<uint8_t> fifteen(sixteen.begin(), sixteen.end() - 8);
    fifteen[14 * 8] = 6;
    {
        // The limit itself: fifteen headers are walked.
        auto ok = packet(60, join({fifteen, kTCPHeader}));
        ipv6_fragment_info info;
        ASSERT_TRUE(ipv6_parse_extension_headers(ok.data(), ok.size(), &info));
        EXPECT_EQ(info.next_header, 6);
    }
    auto badFragmentReserved = fragment(6, 0, true, 1);
    badFragmentReserved[1] = 1;
    auto badFragmentBits = fragment(6, 0, true, 1);
    badFragmentBits[3] |= 0x06;
    std::vector<uint8_t> notSix = packet(6, kTCPHeader);
    notSix[0] = 0x40;
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {"shorter than the fixed header", std::vector<uint8_t>(39, 0x60)},
        {"version 4", notSix},
        {"length field beyond the buffer", packet(6, kTCPHeader, 21)},
        {"options header cut after one byte", packet(0, {6})},
        {"options header longer than the packet", packet(0, {6, 1, 0, 0, 0, 0, 0, 0})},
        {"sixteen extension headers", packet(60, join({sixteen, kTCPHeader}))},
        {"two fragment headers",
         packet(44, join({fragment(44, 0, false, 1), fragment(6, 8, false, 1), kTCPHeader}))},
        {"fragment header cut", packet(44, {6, 0, 0, 1})},
        {"fragment reserved byte set", packet(44, join({badFragmentReserved, kTCPHeader}))},
        {"fragment reserved bits set", packet(44, join({badFragmentBits, kTCPHeader}))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ipv6_fragment_info info;
        info.next_header = 99;
        EXPECT_FALSE(ipv6_parse_extension_headers(c.bytes.data(), c.bytes.size(), &info));
        EXPECT_EQ(info.next_header, 99) << "the record is filled only on success";
    }
    EXPECT_FALSE(ipv6_parse_extension_headers(nullptr, 100, nullptr));
}

TEST(IPv6ExtensionHeaders, DescribesFragments) {
    // A true fragment stops the walk: its data is not a header chain.
    auto p = packet(0, join({options(44), fragment(17, 1448, true, 0xA1B2C3D4), {0xFF, 0xFF}}));
    ipv6_fragment_info info;
    ASSERT_TRUE(ipv6_parse_extension_headers(p.data(), p.size(), &info));
    EXPECT_TRUE(info.has_fragment_header);
    EXPECT_TRUE(info.is_fragment);
    EXPECT_EQ(info.next_header, 17);
    EXPECT_EQ(info.fragment_offset, 1448u);
    EXPECT_TRUE(info.more_fragments);
    EXPECT_EQ(info.identification, 0xA1B2C3D4u);
    EXPECT_EQ(info.fragment_header_offset, 48u);
    EXPECT_EQ(info.fragment_payload_offset, 56u);
    EXPECT_EQ(info.payload_offset, 56u);
    EXPECT_EQ(info.previous_next_header_offset, 40u);

    // An atomic fragment is walked through to its upper layer.
    auto atomic = packet(44, join({fragment(6, 0, false, 7), kTCPHeader}));
    ASSERT_TRUE(ipv6_parse_extension_headers(atomic.data(), atomic.size(), &info));
    EXPECT_TRUE(info.has_fragment_header);
    EXPECT_FALSE(info.is_fragment);
    EXPECT_EQ(info.next_header, 6);
    EXPECT_EQ(info.payload_offset, 48u);
    EXPECT_EQ(info.identification, 7u);
    EXPECT_EQ(info.previous_next_header_offset, 6u);
}

TEST(IPv6ExtensionHeaders, ZeroLengthFieldTakesTheBufferLength) {
    auto p = packet(6, kTCPHeader, 0);
    ipv6_fragment_info info;
    ASSERT_TRUE(ipv6_parse_extension_headers(p.data(), p.size(), &info));
    EXPECT_EQ(info.packet_length, p.size());
    // A length field shorter than the buffer bounds the walk, not the buffer.
    auto trailer = packet(0, join({options(6), kTCPHeader}), 4);
    EXPECT_FALSE(ipv6_parse_extension_headers(trailer.data(), trailer.size(), nullptr));
}
