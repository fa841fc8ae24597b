#include "QVHysteria2UDPDefragmenter.h"

#include <gtest/gtest.h>

namespace {
using Bytes = std::vector<uint8_t>;
Bytes filled(size_t n, uint8_t v) { return Bytes(n, v); }
}  // namespace

TEST(QVHysteria2UDPDefragmenter, JoinsInAnyOrderAndDropsDuplicates) {
    QVHysteria2UDPDefragmenter d;
    EXPECT_FALSE(d.feedPayload(filled(3, 2), 7, 1, 2, 3, 0.0));
    EXPECT_FALSE(d.feedPayload(filled(3, 2), 7, 1, 2, 3, 0.1));  // duplicate
    EXPECT_FALSE(d.feedPayload(filled(2, 0), 7, 1, 0, 3, 0.2));
    auto whole = d.feedPayload(filled(1, 1), 7, 1, 1, 3, 0.3);
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, (Bytes{0, 0, 1, 2, 2, 2}));
    EXPECT_EQ(d.partialCount(), 0u);
    // Single fragments pass through; an ID at or past the count is refused.
    EXPECT_EQ(*d.feedPayload(filled(4, 9), 1, 1, 0, 1, 0), filled(4, 9));
    EXPECT_EQ(*d.feedPayload(filled(4, 9), 1, 1, 0, 0, 0), filled(4, 9));
    EXPECT_FALSE(d.feedPayload(filled(4, 9), 1, 1, 2, 2, 0));
}

TEST(QVHysteria2UDPDefragmenter, SizeAgeAndReplacement) {
    QVHysteria2UDPDefragmenter d;
    // Exactly 65,536 bytes in all discards the partial.
    EXPECT_FALSE(d.feedPayload(filled(32768, 1), 1, 1, 0, 2, 0));
    EXPECT_FALSE(d.feedPayload(filled(32768, 1), 1, 1, 1, 2, 0));
    EXPECT_EQ(d.partialCount(), 0u);
    // 5.0 seconds later still joins; later than that starts over.
    EXPECT_FALSE(d.feedPayload(filled(1, 1), 2, 5, 0, 2, 10.0));
    EXPECT_TRUE(d.feedPayload(filled(1, 2), 2, 5, 1, 2, 15.0));
    EXPECT_FALSE(d.feedPayload(filled(1, 1), 3, 5, 0, 2, 10.0));
    EXPECT_FALSE(d.feedPayload(filled(1, 2), 3, 5, 1, 2, 15.5));
    EXPECT_EQ(d.partialCount(), 1u);
    EXPECT_TRUE(d.feedPayload(filled(1, 1), 3, 5, 0, 2, 15.6));
    // A new packet ID replaces the partial of the session.
    EXPECT_FALSE(d.feedPayload(filled(1, 1), 4, 1, 0, 2, 0));
    EXPECT_FALSE(d.feedPayload(filled(1, 1), 4, 2, 0, 2, 0));
    EXPECT_FALSE(d.feedPayload(filled(1, 1), 4, 1, 1, 2, 0));
    EXPECT_EQ(d.partialCount(), 1u);
    d.removeSessionID(4);
    EXPECT_EQ(d.partialCount(), 0u);
}

TEST(QVHysteria2UDPDefragmenter, SixtyFifthSessionEvictsTheOldest) {
    QVHysteria2UDPDefragmenter d;
    for (uint32_t s = 1; s <= 64; ++s) d.feedPayload(filled(1, 1), s, 1, 0, 2, s * 0.01);
    EXPECT_EQ(d.partialCount(), 64u);
    d.feedPayload(filled(1, 1), 65, 1, 0, 2, 1.0);
    EXPECT_EQ(d.partialCount(), 64u);
    // Session 2 still completes; session 1, the oldest, is gone, so its
    // second fragment starts over.
    EXPECT_TRUE(d.feedPayload(filled(1, 2), 2, 1, 1, 2, 1.0));
    EXPECT_FALSE(d.feedPayload(filled(1, 2), 1, 1, 1, 2, 1.0));
}
