#include "LRUArray.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Strings = std::vector<std::string>;
using StringLRU = LRUArray<std::string>;

std::shared_ptr<StringLRU> filled(uint64_t capacity, const Strings& adds) {
    auto lru = StringLRU::create(capacity);
    for (const auto& s : adds) lru->addObject(s);
    return lru;
}

TEST(LRUArrayTest, ZeroCapacityIsRefused) {
    QVError error;
    EXPECT_EQ(StringLRU::create(0, &error), nullptr);
    EXPECT_EQ(error.domain, "InvalidCapacityException");
    EXPECT_EQ(error.message, "Capacity must be greater than 0");
    EXPECT_EQ(StringLRU::create(0), nullptr);
}

TEST(LRUArrayTest, EvictsTheLeastRecent) {
    auto lru = StringLRU::create(2);
    ASSERT_NE(lru, nullptr);
    EXPECT_EQ(lru->capacity(), 2u);
    EXPECT_EQ(lru->mostRecentObject(), std::nullopt);
    Strings evicted;
    lru->setOnInternalEviction([&](const std::string& s) { evicted.push_back(s); });
    for (const char* s : {"a", "b", "c"}) lru->addObject(s);
    EXPECT_EQ(lru->allObjects(), (Strings{"c", "b"}));
    EXPECT_EQ(evicted, (Strings{"a"}));
    EXPECT_EQ(lru->mostRecentObject(), "c");
    EXPECT_EQ(lru->lastRecentObject(), "b");
    EXPECT_EQ(lru->count(), 2u);
    EXPECT_FALSE(lru->containsObject("a"));
}

TEST(LRUArrayTest, AddingAPresentObjectOnlyTouchesIt) {
    auto lru = filled(3, {"a", "b", "c"});
    int evictions = 0;
    lru->setOnInternalEviction([&](const std::string&) { ++evictions; });
    lru->addObject("a");
    EXPECT_EQ(lru->allObjects(), (Strings{"a", "c", "b"}));
    EXPECT_EQ(lru->count(), 3u);
    EXPECT_EQ(evictions, 0);
}

TEST(LRUArrayTest, IndexLookupTouchesContainsDoesNot) {
    auto lru = filled(2, {"b", "c"});
    EXPECT_TRUE(lru->containsObject("b"));
    EXPECT_EQ(lru->allObjects(), (Strings{"c", "b"}));
    EXPECT_EQ(lru->objectAtIndex(1), "b");
    EXPECT_EQ(lru->allObjects(), (Strings{"b", "c"}));
    EXPECT_EQ(lru->objectAtIndex(2), std::nullopt);
    lru->removeObjectAtIndex(2);
    EXPECT_EQ(lru->count(), 2u);
}

TEST(LRUArrayTest, Removals) {
    auto lru = filled(4, {"a", "b", "c", "d"});
    lru->removeObject("b");
    lru->removeObject("zz");
    EXPECT_EQ(lru->allObjects(), (Strings{"d", "c", "a"}));
    lru->removeObjectAtIndex(0);
    EXPECT_EQ(lru->allObjects(), (Strings{"c", "a"}));
    lru->removeObjectAtIndex(1);
    EXPECT_EQ(lru->allObjects(), (Strings{"c"}));
    EXPECT_FALSE(lru->containsObject("a"));
    // Removed objects are gone from the lookup too: re-adding them is a new node.
    lru->addObject("a");
    lru->addObject("b");
    EXPECT_EQ(lru->allObjects(), (Strings{"b", "a", "c"}));
    lru->removeAllObjects();
    EXPECT_EQ(lru->count(), 0u);
    EXPECT_EQ(lru->lastRecentObject(), std::nullopt);
    lru->addObject("x");
    EXPECT_EQ(lru->allObjects(), (Strings{"x"}));
}

TEST(LRUArrayTest, Enumeration) {
    auto lru = filled(4, {"a", "b", "c", "d"});
    Strings visited;
    lru->enumerateObjectsUsingBlock([&](const std::string& s) {
        visited.push_back(s);
        return s == "b";
    });
    EXPECT_EQ(visited, (Strings{"d", "c", "b"}));
    EXPECT_EQ(lru->allObjects(), (Strings{"b", "d", "c", "a"}));
    lru->enumerateObjectsUsingBlock(nullptr);

    auto empty = StringLRU::create(1);
    bool called = false;
    empty->enumerateObjectsUsingBlock([&](const std::string&) { return called = true; });
    EXPECT_FALSE(called);
}

struct Key {
    std::string name;
    int tag;  // not part of equality: tells instances apart
    bool operator==(const Key& o) const { return name == o.name; }
};

TEST(LRUArrayTest, ObjectCheckFindsAnEqualObjectTheLookupMisses) {
    // The lookup goes by pointer, the walk by content.
    using KeyLRU = LRUArray<std::shared_ptr<Key>>;
    auto lru = KeyLRU::create(2);
    auto first = std::make_shared<Key>(Key{"k", 1});
    lru->addObject(first);
    lru->addObject(std::make_shared<Key>(Key{"other", 2}));

    auto twin = std::make_shared<Key>(Key{"k", 3});
    lru->addObject(twin, true);
    auto all = lru->allObjects();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0], twin);  // took over the node and became the most recent
    EXPECT_TRUE(lru->containsObject(twin));
    EXPECT_FALSE(lru->containsObject(first));

    // Without the walk an equal object of another identity is a new entry.
    int evictions = 0;
    lru->setOnInternalEviction([&](const std::shared_ptr<Key>&) { ++evictions; });
    lru->addObject(std::make_shared<Key>(Key{"k", 4}));
    lru->addObject(nullptr);
    EXPECT_EQ(lru->count(), 2u);  // waits for the queued additions
    EXPECT_EQ(evictions, 1);
}

TEST(LRUArrayTest, ReleasedWithChangesStillQueued) {
    auto payload = std::make_shared<int>(0);
    std::weak_ptr<LRUArray<std::shared_ptr<int>>> weak;
    {
        auto lru = LRUArray<std::shared_ptr<int>>::create(8);
        weak = lru;
        for (int i = 0; i < 500; ++i) {
            lru->addObject(payload);
            lru->removeObject(payload);
        }
    }
    // The queued changes run (or are dropped) without the set; wait for them to
    // let go of the payload. Bounded: the queue drains in far less.
    for (int i = 0; i < 500 && payload.use_count() > 1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(payload.use_count(), 1);
    EXPECT_TRUE(weak.expired());
}

TEST(LRUArrayTest, StressFromSeveralThreads) {
    auto lru = LRUArray<int>::create(32);
    std::atomic<int> evictions{0};
    lru->setOnInternalEviction([&](const int&) { evictions.fetch_add(1); });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&lru, t] {
            for (int i = 0; i < 200; ++i) {
                int v = t * 1000 + i % 50;
                lru->addObject(v, i % 5 == 0);
                (void)lru->containsObject(v);
                (void)lru->objectAtIndex(i % 40);
                if (i % 7 == 0) lru->removeObject(v);
                if (i % 11 == 0) lru->removeObjectAtIndex(3);
                if (i % 50 == 0) (void)lru->allObjects();
                lru->enumerateObjectsUsingBlock([&](const int& x) { return x == v; });
            }
        });
    }
    for (auto& th : threads) th.join();
    auto all = lru->allObjects();
    EXPECT_LE(all.size(), 32u);
    EXPECT_EQ(lru->count(), all.size());
    for (int v : all) EXPECT_TRUE(lru->containsObject(v));
    EXPECT_GT(evictions.load(), 0);
}

}  // namespace
