#include "QVLRUCacheDictionary.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using Cache = QVLRUCacheDictionary<std::string, int>;
using Keys = std::vector<std::string>;

TEST(QVLRUCacheDictionaryTest, LimitOneKeepsTheNewestKey) {
    Cache cache(1);
    EXPECT_EQ(cache.addObject(1, "k1"), 0);
    EXPECT_EQ(cache.addObject(2, "k2"), 0);
    EXPECT_EQ(cache.orderKeys(), (Keys{"k2"}));
    EXPECT_FALSE(cache.hasKey("k1"));
    EXPECT_EQ(cache.objectForKey("k2"), 2);
    EXPECT_EQ(cache.addAndRemoveObject(3, "k3"), 2);
    EXPECT_EQ(cache.dic().size(), 1u);
    EXPECT_FALSE(cache.addOrIgnoreObject(4, "k4"));
    EXPECT_EQ(cache.objectForKey("k4"), std::nullopt);
    EXPECT_TRUE(cache.upToLimited());
}

TEST(QVLRUCacheDictionaryTest, RecencyOrderAndEviction) {
    Cache cache(3);
    EXPECT_EQ(cache.addObject(1, "a"), 2);
    EXPECT_TRUE(cache.addOrIgnoreObject(2, "b"));
    EXPECT_EQ(cache.addAndRemoveObject(3, "c"), std::nullopt);
    EXPECT_EQ(cache.orderKeys(), (Keys{"c", "b", "a"}));

    cache.moveToFirst("a");
    EXPECT_EQ(cache.orderKeys(), (Keys{"a", "c", "b"}));
    EXPECT_EQ(cache.objectForKey("b"), 2);  // reading does not touch the order
    EXPECT_EQ(cache.orderKeys(), (Keys{"a", "c", "b"}));

    EXPECT_EQ(cache.addAndRemoveObject(4, "d"), 2);
    EXPECT_EQ(cache.orderKeys(), (Keys{"d", "a", "c"}));
    EXPECT_FALSE(cache.hasKey("b"));

    cache.removeAllObjects();
    EXPECT_TRUE(cache.orderKeys().empty());
    EXPECT_TRUE(cache.dic().empty());
    EXPECT_FALSE(cache.upToLimited());
}

TEST(QVLRUCacheDictionaryTest, ReaddingAPresentKeyListsItTwice) {
    Cache cache(3);
    cache.addObject(1, "a");
    cache.addObject(2, "b");
    cache.addObject(3, "a");
    EXPECT_EQ(cache.orderKeys(), (Keys{"a", "b", "a"}));
    EXPECT_EQ(cache.objectForKey("a"), 3);
    // Evicting the older listing drops the value; the newer listing stays.
    EXPECT_EQ(cache.addAndRemoveObject(4, "c"), 3);
    EXPECT_EQ(cache.orderKeys(), (Keys{"c", "a", "b"}));
    EXPECT_FALSE(cache.hasKey("a"));
    // The stale listing has no value to hand back when it goes.
    cache.moveToFirst("b");
    EXPECT_EQ(cache.addAndRemoveObject(5, "d"), std::nullopt);
    EXPECT_EQ(cache.orderKeys(), (Keys{"d", "b", "c"}));
}

TEST(QVLRUCacheDictionaryTest, EnumerationMovesTheAcceptedKeyFirst) {
    Cache cache(4);
    cache.addObject(10, "x");
    cache.addObject(20, "y");
    cache.addObject(30, "z");
    int visits = 0;
    cache.enumerateObjectsUsingBlock([&](int v) {
        ++visits;
        return v == 10;
    });
    EXPECT_GE(visits, 1);
    EXPECT_EQ(cache.orderKeys(), (Keys{"x", "z", "y"}));
    cache.enumerateObjectsUsingBlock([](int) { return false; });
    EXPECT_EQ(cache.orderKeys(), (Keys{"x", "z", "y"}));
}

TEST(QVLRUCacheDictionaryTest, LimitBelowOneNeverStores) {
    Cache cache(0);
    EXPECT_EQ(cache.addObject(1, "a"), 0);
    EXPECT_FALSE(cache.addOrIgnoreObject(1, "a"));
    EXPECT_EQ(cache.addAndRemoveObject(1, "a"), std::nullopt);
    EXPECT_TRUE(cache.dic().empty());
    EXPECT_TRUE(cache.orderKeys().empty());
}

TEST(QVLRUCacheDictionaryTest, StressFromSeveralThreads) {
    Cache cache(32);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&cache, t] {
            for (int i = 0; i < 500; ++i) {
                std::string key = std::to_string(t) + ":" + std::to_string(i);
                if (cache.hasKey(key)) {
                    cache.moveToFirst(key);
                } else {
                    cache.addAndRemoveObject(i, key);
                }
                (void)cache.objectForKey(std::to_string(t) + ":" + std::to_string(i / 2));
                cache.enumerateObjectsUsingBlock([&](int v) { return v == i; });
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(cache.orderKeys().size(), 32u);
    EXPECT_EQ(cache.dic().size(), 32u);
}

}  // namespace
