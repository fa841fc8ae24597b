#include "QVQUICVarint.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using Bytes = std::vector<uint8_t>;

struct Case {
    uint64_t value;
    Bytes wire;
};

// RFC 9000 appendix A.1 samples and the edges of every length.
const Case kShortest[] = {
    {0, {0x00}},
    {37, {0x25}},
    {63, {0x3F}},
    {64, {0x40, 0x40}},
    {15293, {0x7B, 0xBD}},
    {16383, {0x7F, 0xFF}},
    {16384, {0x80, 0x00, 0x40, 0x00}},
    {494878333, {0x9D, 0x7F, 0x3E, 0x7D}},
    {1073741823, {0xBF, 0xFF, 0xFF, 0xFF}},
    {1073741824, {0xC0, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00}},
    {151288809941952652ULL, {0xC2, 0x19, 0x7C, 0x5E, 0xFF, 0x14, 0xE8, 0x8C}},
    {kQVQUICVarintMax, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
};

}  // namespace

TEST(QVQUICVarint, EncodesInTheShortestFormAndDecodesBack) {
    for (const auto& c : kShortest) {
        EXPECT_EQ(qv_quic_varint_encode(c.value), c.wire) << c.value;
        size_t consumed = 99;
        EXPECT_EQ(qv_quic_varint_decode(c.wire, 0, consumed), c.value);
        EXPECT_EQ(consumed, c.wire.size()) << c.value;
    }
}

TEST(QVQUICVarint, ValuesPastTheRangeHaveNoEncoding) {
    EXPECT_TRUE(qv_quic_varint_encode(kQVQUICVarintMax + 1).empty());
    EXPECT_TRUE(qv_quic_varint_encode(UINT64_MAX).empty());
}

TEST(QVQUICVarint, LongerFormsThanNeededAreRead) {
    // RFC 9000 A.1: 37 also as two bytes; and as four and eight.
    const Bytes forms[] = {{0x40, 0x25}, {0x80, 0x00, 0x00, 0x25}, {0xC0, 0, 0, 0, 0, 0, 0, 0x25}};
    for (const auto& wire : forms) {
        size_t consumed = 0;
        EXPECT_EQ(qv_quic_varint_decode(wire, 0, consumed), 37u);
        EXPECT_EQ(consumed, wire.size());
    }
}

TEST(QVQUICVarint, ReadsAtAnOffsetInsideLargerData) {
    const Bytes data = {0xAA, 0x7B, 0xBD, 0x25, 0x9D, 0x7F, 0x3E, 0x7D, 0xEE};
    size_t consumed = 0;
    EXPECT_EQ(qv_quic_varint_decode(data, 1, consumed), 15293u);
    EXPECT_EQ(consumed, 2u);
    EXPECT_EQ(qv_quic_varint_decode(data, 3, consumed), 37u);
    EXPECT_EQ(consumed, 1u);
    EXPECT_EQ(qv_quic_varint_decode(data, 4, consumed), 494878333u);
    EXPECT_EQ(consumed, 4u);
}

TEST(QVQUICVarint, CutOffOrMissingIntegersConsumeNothing) {
    for (const auto& c : kShortest) {
        // Every proper prefix is cut off, also when it is read at an offset.
        for (size_t cut = 0; cut < c.wire.size(); ++cut) {
            Bytes data = {0x11};
            data.insert(data.end(), c.wire.begin(), c.wire.begin() + cut);
            size_t consumed = 99;
            EXPECT_EQ(qv_quic_varint_decode(data, 1, consumed), 0u) << c.value << " cut " << cut;
            EXPECT_EQ(consumed, 0u);
        }
    }
    const Bytes one = {0x05};
    size_t consumed = 99;
    EXPECT_EQ(qv_quic_varint_decode(one, 1, consumed), 0u);
    EXPECT_EQ(consumed, 0u);
    consumed = 99;
    EXPECT_EQ(qv_quic_varint_decode(one, SIZE_MAX, consumed), 0u);
    EXPECT_EQ(consumed, 0u);
    consumed = 99;
    EXPECT_EQ(qv_quic_varint_decode({}, 0, consumed), 0u);
    EXPECT_EQ(consumed, 0u);
}

TEST(QVQUICVarint, RandomValuesRoundTripBackToBack) {
    std::mt19937_64 rng(20261217);
    std::vector<uint64_t> values;
    Bytes stream;
    for (int i = 0; i < 2000; ++i) {
        // Spread over every length, not only the 8-byte one most values need.
        const uint64_t v = rng() >> (2 + rng() % 62);
        values.push_back(v);
        const Bytes wire = qv_quic_varint_encode(v);
        ASSERT_FALSE(wire.empty());
        stream.insert(stream.end(), wire.begin(), wire.end());
    }
    size_t offset = 0;
    for (uint64_t v : values) {
        size_t consumed = 0;
        ASSERT_EQ(qv_quic_varint_decode(stream, offset, consumed), v);
        ASSERT_GT(consumed, 0u);
        offset += consumed;
    }
    EXPECT_EQ(offset, stream.size());
}
