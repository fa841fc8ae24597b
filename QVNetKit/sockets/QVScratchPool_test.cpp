#include "QVScratchPool.h"

#include <gtest/gtest.h>

#include <barrier>
#include <functional>
#include <set>
#include <thread>
#include <vector>

// A buffer given back is the one the next borrower gets: steady reads on a
// few threads cost no allocation.
TEST(QVScratchPoolTest, AGivenBackBufferIsLentAgain) {
    QVScratchPool pool(4096, 2);
    uint8_t* first = nullptr;
    {
        auto lease = pool.lease();
        first = lease.get();
        lease.get()[4095] = 1;  // the whole size is usable
        EXPECT_EQ(pool.idleCount(), 0u);
    }
    EXPECT_EQ(pool.idleCount(), 1u);
    auto again = pool.lease();
    EXPECT_EQ(again.get(), first);
    EXPECT_EQ(pool.idleCount(), 0u);
}

// Many borrowers at once (a burst of worker threads) each get a buffer of
// their own; once they are done at most `kept` stay idle, and releasing the
// idle ones leaves none.
TEST(QVScratchPoolTest, ABurstLeavesAtMostTheKeptBuffersAndReleaseFreesThem) {
    constexpr size_t kThreads = 12;
    QVScratchPool pool(65536, 3);
    std::barrier allHolding(kThreads);
    std::vector<uint8_t*> seen(kThreads);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            auto lease = pool.lease();
            seen[i] = lease.get();
            lease.get()[0] = static_cast<uint8_t>(i);
            // Every thread holds its buffer at the same time.
            allHolding.arrive_and_wait();
            EXPECT_EQ(lease.get()[0], static_cast<uint8_t>(i));
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(std::set<uint8_t*>(seen.begin(), seen.end()).size(), kThreads);
    EXPECT_EQ(pool.idleCount(), 3u);
    EXPECT_EQ(pool.releaseIdle(), 3u);
    EXPECT_EQ(pool.idleCount(), 0u);
    // Still lends after a release.
    auto lease = pool.lease();
    EXPECT_NE(lease.get(), nullptr);
}

// The kept count is capped by the slots the pool has.
TEST(QVScratchPoolTest, KeptCountIsCapped) {
    QVScratchPool pool(64, 1000);
    // Every lease held at once, given back as the calls return.
    std::function<void(size_t)> hold = [&](size_t left) {
        if (left == 0) return;
        auto lease = pool.lease();
        hold(left - 1);
    };
    hold(QVScratchPool::kMaxKept + 4);
    EXPECT_EQ(pool.idleCount(), QVScratchPool::kMaxKept);
}
