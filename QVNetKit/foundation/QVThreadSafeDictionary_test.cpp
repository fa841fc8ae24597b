#include "QVThreadSafeDictionary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using Ordered = QVThreadSafeDictionary<std::string, int>;
using Keys = std::vector<std::string>;

TEST(QVThreadSafeDictionaryTest, KeysKeepFirstInsertionOrder) {
    Ordered map;
    EXPECT_EQ(map.type(), 0u);
    map.setObject(1, "b");
    map.setObject(2, "a");
    map.setObject(3, "b");
    EXPECT_EQ(map.allKeys(), (Keys{"b", "a"}));
    EXPECT_EQ(map.count(), 2u);
    EXPECT_EQ(map.objectForKey("b"), 3);
    EXPECT_EQ(map.copy().size(), 2u);

    map.removeObjectForKey("b");
    EXPECT_EQ(map.allKeys(), (Keys{"a"}));
    EXPECT_EQ(map.count(), 1u);
    EXPECT_EQ(map.objectForKey("b"), std::nullopt);

    map.setObject(4, "b");
    EXPECT_EQ(map.allKeys(), (Keys{"a", "b"}));

    map.removeAllObjects();
    EXPECT_EQ(map.count(), 0u);
    EXPECT_TRUE(map.allKeys().empty());
    EXPECT_TRUE(map.copy().empty());
}

TEST(QVThreadSafeDictionaryTest, UsableThroughTheBaseClass) {
    QVThreadSafeDictionary<std::string, std::shared_ptr<int>> map;
    ThreadSafeDictionary<std::string, std::shared_ptr<int>>& base = map;
    base.setObject(nullptr, "nil");
    base.setObject(std::make_shared<int>(1), "z");
    base.setObject(std::make_shared<int>(2), "y");
    EXPECT_EQ(base.allKeys(), (Keys{"z", "y"}));
    EXPECT_EQ(base.count(), 2u);
    base.removeObjectForKey("z");
    EXPECT_EQ(base.allKeys(), (Keys{"y"}));
}

TEST(QVThreadSafeDictionaryTest, ListMatchesMapAfterConcurrentWriters) {
    Ordered map;
    constexpr int kThreads = 4;
    constexpr int kRounds = 400;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&map, t] {
            // All threads work on the same few keys, so updates collide.
            for (int i = 0; i < kRounds; ++i) {
                std::string key = "k" + std::to_string((i + t) % 8);
                if ((i + t) % 3 == 0) {
                    map.removeObjectForKey(key);
                } else {
                    map.setObject(i, key);
                }
                (void)map.allKeys();
                (void)map.count();
            }
        });
    }
    for (auto& th : threads) th.join();
    auto keys = map.allKeys();
    std::set<std::string> unique(keys.begin(), keys.end());
    EXPECT_EQ(unique.size(), keys.size()) << "a key is listed twice";
    std::set<std::string> mapped;
    for (const auto& [key, value] : map.copy()) mapped.insert(key);
    EXPECT_EQ(unique, mapped);
    EXPECT_EQ(map.count(), mapped.size());
}

}  // namespace
