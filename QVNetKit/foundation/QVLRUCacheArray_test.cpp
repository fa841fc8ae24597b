#include "QVLRUCacheArray.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Strings = std::vector<std::string>;

TEST(QVLRUCacheArrayTest, BoundedMostRecentFirst) {
    QVLRUCacheArray<std::string> cache(2);
    EXPECT_EQ(cache.limit(), 2);
    EXPECT_EQ(cache.addObject("a"), 1);
    EXPECT_FALSE(cache.upToLimited());
    cache.addObject("b");
    EXPECT_EQ(cache.addObject("c"), 0);
    EXPECT_EQ(cache.array(), (Strings{"c", "b"}));
    EXPECT_TRUE(cache.upToLimited());

    EXPECT_EQ(cache.addAndRemoveObject("d"), "b");
    EXPECT_EQ(cache.array(), (Strings{"d", "c"}));
    EXPECT_FALSE(cache.addOrIgnoreObject("e"));
    EXPECT_EQ(cache.array(), (Strings{"d", "c"}));

    cache.removeAllObjects();
    EXPECT_EQ(cache.addAndRemoveObject("x"), std::nullopt);
    EXPECT_TRUE(cache.addOrIgnoreObject("y"));
    // Duplicates are not looked for.
    EXPECT_EQ(cache.addObject("y"), 0);
    EXPECT_EQ(cache.array(), (Strings{"y", "y"}));
}

TEST(QVLRUCacheArrayTest, EvictsDownToTheLimitAfterSetArray) {
    QVLRUCacheArray<int> cache(3);
    cache.setArray({1, 2, 3, 4, 5});
    EXPECT_EQ(cache.addAndRemoveObject(9), 3);  // 5, 4 and 3 go; 3 went last
    EXPECT_EQ(cache.array(), (std::vector<int>{9, 1, 2}));
}

TEST(QVLRUCacheArrayTest, Enumerations) {
    QVLRUCacheArray<std::string> cache(10);
    for (const char* s : {"e", "d", "c", "b", "a"}) cache.addObject(s);
    ASSERT_EQ(cache.array(), (Strings{"a", "b", "c", "d", "e"}));

    Strings visited;
    cache.enumerateObjectsUsingBlock([&](const std::string& s) {
        visited.push_back(s);
        return s == "c" || s == "e";
    });
    EXPECT_EQ(visited, (Strings{"a", "b", "c"}));
    EXPECT_EQ(cache.array(), (Strings{"c", "a", "b", "d", "e"}));

    cache.addObject("a");
    cache.enumerateAndRemoveObjectsUsingBlock(
        [](const std::string& s) { return s == "a" || s == "d"; });
    EXPECT_EQ(cache.array(), (Strings{"c", "b", "e"}));
}

TEST(QVLRUCacheArrayTest, MoveToFirstNeedsTheSameInstance) {
    QVLRUCacheArray<std::shared_ptr<std::string>> cache(4);
    auto a = std::make_shared<std::string>("a");
    auto b = std::make_shared<std::string>("b");
    cache.addObject(a);
    cache.addObject(b);
    cache.moveObjectToFirst(std::make_shared<std::string>("a"));
    EXPECT_EQ(cache.array().front(), b);
    cache.moveObjectToFirst(a);
    EXPECT_EQ(cache.array().front(), a);
    // Equal content is enough for removal by the enumeration.
    cache.enumerateAndRemoveObjectsUsingBlock([](const auto& s) { return *s == "b"; });
    EXPECT_EQ(cache.array().size(), 1u);
    EXPECT_EQ(cache.addObject(nullptr), 3);
    EXPECT_FALSE(cache.addOrIgnoreObject(nullptr));
}

TEST(QVLRUCacheArrayTest, LimitBelowOneNeverStores) {
    for (int64_t limit : {int64_t{0}, int64_t{-2}}) {
        QVLRUCacheArray<int> cache(limit);
        cache.setArray({1, 2});
        EXPECT_EQ(cache.addAndRemoveObject(3), 1);
        EXPECT_TRUE(cache.array().empty());
        EXPECT_EQ(cache.addObject(4), limit);
        EXPECT_FALSE(cache.addOrIgnoreObject(5));
        EXPECT_TRUE(cache.array().empty());
        EXPECT_TRUE(cache.upToLimited());
    }
}

TEST(QVLRUCacheArrayTest, StressFromSeveralThreads) {
    QVLRUCacheArray<int> cache(16);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&cache, t] {
            for (int i = 0; i < 500; ++i) {
                cache.addObject(t * 1000 + i);
                cache.addOrIgnoreObject(i);
                cache.enumerateObjectsUsingBlock([&](int v) { return v == i; });
                if (i % 10 == 0) {
                    cache.enumerateAndRemoveObjectsUsingBlock([](int v) { return v % 7 == 0; });
                }
                (void)cache.upToLimited();
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_LE(cache.array().size(), 16u);
}

}  // namespace
