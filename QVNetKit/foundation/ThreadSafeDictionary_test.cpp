#include "ThreadSafeDictionary.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace {

using StringMap = ThreadSafeDictionary<std::string, std::string>;

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

class ThreadSafeDictionaryKindTest : public ::testing::TestWithParam<uint64_t> {};

TEST_P(ThreadSafeDictionaryKindTest, MapOperations) {
    StringMap map(GetParam());
    EXPECT_EQ(map.type(), GetParam());
    EXPECT_EQ(map.count(), 0u);

    // Reads right after writes from the same thread see them, also where
    // writes are submitted without waiting.
    map.setObject("1", "one");
    EXPECT_EQ(map.objectForKey("one"), "1");
    map.setObject("2", "two");
    map.setObject("uno", "one");
    EXPECT_EQ(map.objectForKey("one"), "uno");
    EXPECT_EQ(map.count(), 2u);
    EXPECT_EQ(sorted(map.allKeys()), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(map.objectForKey("three"), std::nullopt);

    auto snapshot = map.copy();
    map.removeObjectForKey("one");
    map.removeObjectForKey("absent");
    EXPECT_EQ(map.objectForKey("one"), std::nullopt);
    EXPECT_EQ(map.count(), 1u);
    EXPECT_EQ(snapshot.size(), 2u);
    EXPECT_EQ(snapshot.at("one"), "uno");

    map.removeAllObjects();
    EXPECT_EQ(map.count(), 0u);
    EXPECT_TRUE(map.allKeys().empty());
}

TEST_P(ThreadSafeDictionaryKindTest, StressFromSeveralThreads) {
    ThreadSafeDictionary<int, std::shared_ptr<int>> map(GetParam());
    constexpr int kThreads = 4;
    constexpr int kPerThread = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&map, t] {
            for (int i = 0; i < kPerThread; ++i) {
                int key = t * kPerThread + i;
                map.setObject(std::make_shared<int>(key), key);
                auto got = map.objectForKey(key);
                // Same-thread read after write sees the write.
                ASSERT_TRUE(got.has_value());
                ASSERT_EQ(**got, key);
                (void)map.objectForKey((key * 7) % (kThreads * kPerThread));
                if (i % 2 == 0) map.removeObjectForKey(key);
                if (i % 60 == 0) {
                    (void)map.allKeys();
                    (void)map.copy();
                    (void)map.count();
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(map.count(), static_cast<uint64_t>(kThreads * kPerThread / 2));
    auto snapshot = map.copy();
    for (const auto& [key, value] : snapshot) {
        EXPECT_EQ(key % 2, 1);
        EXPECT_EQ(*value, key);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ThreadSafeDictionaryKindTest, ::testing::Range<uint64_t>(0, 7));

TEST(ThreadSafeDictionaryTest, NilKeysAndValuesAreIgnored) {
    ThreadSafeDictionary<std::string, std::shared_ptr<int>> map(6);
    map.setObject(std::make_shared<int>(5), "k");
    map.setObject(nullptr, "k");
    ASSERT_TRUE(map.objectForKey("k").has_value());
    EXPECT_EQ(**map.objectForKey("k"), 5);

    ThreadSafeDictionary<std::shared_ptr<std::string>, int> byPointer(1);
    byPointer.setObject(1, nullptr);
    EXPECT_EQ(byPointer.count(), 0u);
    EXPECT_EQ(byPointer.objectForKey(nullptr), std::nullopt);
    byPointer.removeObjectForKey(nullptr);
}

TEST(ThreadSafeDictionaryTest, UnknownKindIsInert) {
    StringMap map(7);
    map.setObject("v", "k");
    EXPECT_EQ(map.count(), 0u);
    EXPECT_EQ(map.objectForKey("k"), std::nullopt);
    EXPECT_TRUE(map.allKeys().empty());
    EXPECT_TRUE(map.copy().empty());
    map.removeObjectForKey("k");
    map.removeAllObjects();
}

TEST(ThreadSafeDictionaryTest, DestroyedWithWritesStillQueued) {
    for (uint64_t kind : {uint64_t{4}, uint64_t{6}}) {
        auto value = std::make_shared<int>(1);
        {
            ThreadSafeDictionary<int, std::shared_ptr<int>> map(kind);
            for (int i = 0; i < 200; ++i) map.setObject(value, i);
            map.removeAllObjects();
        }
        // Every queued write ran and released its copy before destruction ended.
        EXPECT_EQ(value.use_count(), 1);
    }
}

class ThreadSafeDictionaryFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tsdict-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string write(const std::string& name, const std::string& text) {
        auto path = (dir_ / name).string();
        std::ofstream(path) << text;
        return path;
    }
    std::filesystem::path dir_;
};

TEST_F(ThreadSafeDictionaryFileTest, FilledFromPropertyListFile) {
    auto path = write("certs.plist", R"({"a.example": "PEM-A", "b.example": "PEM-B", "n": 3})");
    StringMap map(path, 6);
    EXPECT_EQ(map.type(), 6u);
    EXPECT_EQ(map.objectForKey("a.example"), "PEM-A");
    EXPECT_EQ(map.objectForKey("b.example"), "PEM-B");
    // A value of a type the map cannot hold is left out.
    EXPECT_EQ(map.objectForKey("n"), std::nullopt);
    EXPECT_EQ(map.count(), 2u);
    map.setObject("PEM-C", "c.example");
    EXPECT_EQ(map.count(), 3u);
}

TEST_F(ThreadSafeDictionaryFileTest, UnusableFilesGiveAnEmptyMap) {
    struct Case {
        const char* name;
        std::string path;
    };
    const Case cases[] = {
        {"missing", (dir_ / "missing.plist").string()},
        {"array", write("array.plist", "[1, 2]")},
        {"garbage", write("garbage.plist", "{\"a\": ")},
        {"empty", write("empty.plist", "")},
        {"directory", dir_.string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StringMap map(c.path, 4);
        EXPECT_EQ(map.type(), 4u);
        EXPECT_EQ(map.count(), 0u);
        map.setObject("v", "k");
        EXPECT_EQ(map.objectForKey("k"), "v");
    }
}

}  // namespace
