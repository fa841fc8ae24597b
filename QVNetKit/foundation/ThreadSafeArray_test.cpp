#include "ThreadSafeArray.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

class ThreadSafeArrayKindTest : public ::testing::TestWithParam<uint64_t> {};

TEST_P(ThreadSafeArrayKindTest, ListOperations) {
    ThreadSafeArray<std::string> list(GetParam());
    EXPECT_EQ(list.type(), GetParam());
    EXPECT_EQ(list.count(), 0u);
    EXPECT_EQ(list.firstObject(), std::nullopt);

    for (const char* s : {"a", "b", "a", "c", "a"}) list.addObject(s);
    EXPECT_EQ(list.count(), 5u);
    EXPECT_EQ(list.firstObject(), "a");
    EXPECT_EQ(list.objectAtIndex(3), "c");
    EXPECT_EQ(list.objectAtIndex(-1), std::nullopt);
    EXPECT_EQ(list.objectAtIndex(5), std::nullopt);
    EXPECT_EQ(list.indexOfObject("c"), 3);
    EXPECT_EQ(list.indexOfObject("zz"), ThreadSafeArray<std::string>::NotFound);

    // Every equal element goes, not only the first.
    list.removeObject("a");
    EXPECT_EQ(list.copyArray(), (std::vector<std::string>{"b", "c"}));

    // Out-of-range indexes change nothing; the last valid one removes the last.
    list.removeObjectAtIndex(2);
    list.removeObjectAtIndex(-1);
    EXPECT_EQ(list.count(), 2u);
    list.removeObjectAtIndex(1);
    EXPECT_EQ(list.copyArray(), (std::vector<std::string>{"b"}));

    list.removeAllObjects();
    EXPECT_EQ(list.count(), 0u);
}

TEST_P(ThreadSafeArrayKindTest, StressFromSeveralThreads) {
    ThreadSafeArray<int> list(GetParam());
    constexpr int kThreads = 4;
    constexpr int kPerThread = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&list, t] {
            for (int i = 0; i < kPerThread; ++i) {
                int value = t * kPerThread + i;
                list.addObject(value);
                (void)list.objectAtIndex(i);
                (void)list.indexOfObject(value);
                (void)list.firstObject();
                if (i % 3 == 0) list.removeObject(value);
                if (i % 50 == 0) (void)list.copyArray();
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(list.count(), static_cast<uint64_t>(kThreads * (kPerThread - kPerThread / 3)));
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(list.indexOfObject(t * kPerThread), ThreadSafeArray<int>::NotFound);
        EXPECT_NE(list.indexOfObject(t * kPerThread + 1), ThreadSafeArray<int>::NotFound);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ThreadSafeArrayKindTest, ::testing::Range<uint64_t>(0, 6));

TEST(ThreadSafeArrayTest, DefaultKindIsMonitor) {
    ThreadSafeArray<int> list;
    EXPECT_EQ(list.type(), 0u);
}

TEST(ThreadSafeArrayTest, NilObjectsAndSharedElements) {
    ThreadSafeArray<std::shared_ptr<std::string>> list(2);
    list.addObject(nullptr);
    EXPECT_EQ(list.count(), 0u);
    EXPECT_EQ(list.indexOfObject(nullptr), -1);

    auto first = std::make_shared<std::string>("x");
    list.addObject(first);
    list.addObject(std::make_shared<std::string>("y"));
    // Shared elements compare by content, like values.
    auto equalCopy = std::make_shared<std::string>("x");
    EXPECT_EQ(list.indexOfObject(equalCopy), 0);
    list.removeObject(equalCopy);
    EXPECT_EQ(list.count(), 1u);
    EXPECT_EQ(*list.firstObject().value(), "y");
}

TEST(ThreadSafeArrayTest, UnknownKindsAreInert) {
    for (uint64_t kind : {uint64_t{6}, uint64_t{7}, uint64_t{1000}}) {
        SCOPED_TRACE(kind);
        ThreadSafeArray<int> list(kind);
        list.addObject(1);
        EXPECT_EQ(list.count(), 0u);
        EXPECT_EQ(list.objectAtIndex(0), std::nullopt);
        EXPECT_EQ(list.firstObject(), std::nullopt);
        EXPECT_EQ(list.indexOfObject(1), -1);
        EXPECT_TRUE(list.copyArray().empty());
        list.removeObjectAtIndex(0);
        list.removeObject(1);
        list.removeAllObjects();
    }
}

}  // namespace
