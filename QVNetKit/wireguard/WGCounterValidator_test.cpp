#include "WGCounterValidator.h"

#include <gtest/gtest.h>

#include <set>

#include "WGConstants.h"

TEST(CounterValidator, FirstCounterThenReplaysAndNeighbours) {
    WGCounterValidator w;
    EXPECT_EQ(w.nextCounter(), 0u);
    EXPECT_TRUE(w.willAccept(5));
    EXPECT_TRUE(w.markReceived(5));
    EXPECT_EQ(w.nextCounter(), 6u);
    EXPECT_FALSE(w.willAccept(5));
    EXPECT_FALSE(w.markReceived(5));
    EXPECT_TRUE(w.markReceived(4));
    EXPECT_FALSE(w.validate(4));
    EXPECT_TRUE(w.markReceived(6));
    EXPECT_EQ(w.receiveCount(), 3u);
    EXPECT_EQ(w.nextCounter(), 7u);
}

TEST(CounterValidator, WindowEdgeIs1023Behind) {
    WGCounterValidator w;
    ASSERT_TRUE(w.markReceived(2000));
    EXPECT_FALSE(w.willAccept(976));
    EXPECT_FALSE(w.markReceived(976));
    EXPECT_TRUE(w.willAccept(977));
    EXPECT_TRUE(w.markReceived(977));
    EXPECT_FALSE(w.markReceived(977));
    EXPECT_EQ(w.receiveCount(), 2u);
}

TEST(CounterValidator, ShiftsKeepHistoryAcrossWordBoundaries) {
    // Marks survive shifts of 1, 63, 64, 65 and 1023 places exactly as long
    // as they stay inside the window.
    for (uint64_t jump : {1ull, 63ull, 64ull, 65ull, 700ull, 1023ull, 1024ull, 5000ull}) {
        SCOPED_TRACE(jump);
        WGCounterValidator w;
        ASSERT_TRUE(w.markReceived(100));
        ASSERT_TRUE(w.markReceived(99));
        ASSERT_TRUE(w.markReceived(100 + jump));
        // Replays and counters fallen out of the window are both refused.
        EXPECT_FALSE(w.willAccept(100));
        EXPECT_FALSE(w.willAccept(99));
        EXPECT_EQ(w.getBit(int32_t(jump)), jump <= 1023);
        EXPECT_EQ(w.getBit(int32_t(jump + 1)), jump + 1 <= 1023);
        EXPECT_EQ(w.willAccept(98), jump + 2 <= 1023);
        EXPECT_FALSE(w.willAccept(100 + jump));
    }
}

TEST(CounterValidator, FarJumpClearsTheWindow) {
    WGCounterValidator w;
    ASSERT_TRUE(w.markReceived(10));
    ASSERT_TRUE(w.markReceived(5000));
    EXPECT_TRUE(w.markReceived(4000));
    EXPECT_FALSE(w.markReceived(10));
}

TEST(CounterValidator, RejectAfterMessagesIsTheCeiling) {
    const uint64_t limit = WGConstants::rejectAfterMessages();
    WGCounterValidator w;
    EXPECT_FALSE(w.willAccept(limit));
    EXPECT_FALSE(w.markReceived(limit));
    EXPECT_FALSE(w.markReceived(~0ull));
    EXPECT_EQ(w.receiveCount(), 0u);
    EXPECT_TRUE(w.willAccept(limit - 1));
    EXPECT_TRUE(w.markReceived(limit - 1));
    EXPECT_EQ(w.nextCounter(), limit);
}

TEST(CounterValidator, RandomOrderDeliveryMatchesASetModel) {
    // Model: a counter is taken exactly when it was never taken and lies
    // above, or at most 1,023 below, the highest taken so far.
    WGCounterValidator w;
    std::set<uint64_t> taken;
    uint64_t x = 12345;
    for (int i = 0; i < 20000; ++i) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        const uint64_t c = (x >> 33) % 3000 + uint64_t(i) / 4;
        const uint64_t highest = taken.empty() ? 0 : *taken.rbegin();
        const bool expected =
            !taken.count(c) && (taken.empty() || c > highest || highest - c <= 1023);
        ASSERT_EQ(w.willAccept(c), expected) << c;
        ASSERT_EQ(w.markReceived(c), expected) << c;
        if (expected) taken.insert(c);
    }
    EXPECT_EQ(w.receiveCount(), taken.size());
}

TEST(IndexGenerator, SeedsAndSteps) {
    WGIndexGenerator zeroRegister(0x1000000);
    EXPECT_EQ(zeroRegister.lfsr(), 0u);
    EXPECT_EQ(zeroRegister.next(), 1u);

    WGIndexGenerator seeded(0xABCDEF);
    std::set<uint32_t> values;
    for (int i = 0; i < 100000; ++i) {
        const uint32_t v = seeded.next();
        ASSERT_NE(v, 0u);
        ASSERT_LE(v, 0xFFFFFFu);
        values.insert(v);
    }
    EXPECT_GT(values.size(), 99000u);

    for (int i = 0; i < 20; ++i) {
        WGIndexGenerator random;
        EXPECT_EQ(random.lfsr() & 1, 1u);
        EXPECT_LE(random.lfsr(), 0xFFFFFFu);
        WGIndexGenerator zeroSeed(0);
        EXPECT_EQ(zeroSeed.lfsr() & 1, 1u);
    }
}

TEST(IndexGenerator, StepMatchesTheFeedbackTaps) {
    WGIndexGenerator g(0x800000);  // only bit 23 set: feedback 1
    EXPECT_EQ(g.next(), 1u);
    g.setLfsr(0x410000);  // bits 22 and 16: feedback 0
    EXPECT_EQ(g.next(), 0x820000u);
}
