#include "websocket_mask.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// The RFC 6455 formula, byte by byte.
std::vector<uint8_t> masked(std::vector<uint8_t> bytes, const uint8_t key[4]) {
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] ^= key[i % 4];
    return bytes;
}

TEST(WebSocketMaskTest, MatchesTheFormulaAtEveryLengthAndAlignment) {
    const uint8_t key[4] = {0x37, 0xfa, 0x21, 0x3d};
    alignas(16) uint8_t storage[1100];
    for (size_t length : {0, 1, 3, 31, 32, 33, 47, 100, 1000}) {
        for (size_t offset = 0; offset < 16; ++offset) {
            uint8_t* start = storage + offset;
            std::vector<uint8_t> original(length);
            for (size_t i = 0; i < length; ++i) original[i] = uint8_t(i * 7 + offset);
            std::copy(original.begin(), original.end(), start);
            websocket_mask_bytes(start, length, key);
            ASSERT_EQ(std::vector<uint8_t>(start, start + length), masked(original, key))
                << "length " << length << " offset " << offset;
            websocket_mask_bytes(start, length, key);  // masking twice restores
            ASSERT_EQ(std::vector<uint8_t>(start, start + length), original);
        }
    }
}

}  // namespace
