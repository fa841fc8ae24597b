#include "QVQUICSocketDatagram.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

struct DatagramCase {
    const char* name;
    Bytes datagram;
    std::optional<int64_t> streamID;  // none: dropped
    Bytes payload;
};

TEST(QVQUICSocketDatagram, QuarterStreamIDsInEveryLength) {
    const std::vector<DatagramCase> cases = {
        {"one byte, no payload", {0x00}, 0, {}},
        {"one byte", {0x01, 0xAA}, 4, {0xAA}},
        {"largest one byte", {0x3F, 1, 2}, 252, {1, 2}},
        {"two bytes", {0x41, 0x00}, 1024, {}},
        {"two bytes with payload", {0x7F, 0xFF, 9}, 16383 * 4, {9}},
        {"two bytes, non-shortest form", {0x40, 0x01, 7}, 4, {7}},
        {"four bytes", {0x80, 0x01, 0x00, 0x00, 5, 6}, 65536 * 4, {5, 6}},
        {"eight bytes below 2^61",
         {0xDF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 1},
         ((int64_t{1} << 61) - 1) * 4,
         {1}},
        {"eight bytes, small", {0xC0, 0, 0, 0, 0, 0, 0, 0x02}, 8, {}},
        {"empty", {}, std::nullopt, {}},
        {"two bytes truncated", {0x40}, std::nullopt, {}},
        {"four bytes truncated", {0x80, 0, 0}, std::nullopt, {}},
        {"eight bytes truncated", {0xC0, 0, 0, 0, 0, 0, 0}, std::nullopt, {}},
        {"eight bytes at 2^61", {0xE0, 0, 0, 0, 0, 0, 0, 0}, std::nullopt, {}},
        {"eight bytes, largest",
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 3},
         std::nullopt,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = qv::detail::parseQUICSocketHTTPDatagram(c.datagram);
        ASSERT_EQ(parsed.has_value(), c.streamID.has_value());
        if (!parsed) continue;
        EXPECT_EQ(parsed->streamID, *c.streamID);
        EXPECT_EQ(Bytes(parsed->payload.begin(), parsed->payload.end()), c.payload);
    }
}

}  // namespace
