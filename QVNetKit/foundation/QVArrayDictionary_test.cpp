#include "QVArrayDictionary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

using Headers = QVArrayDictionary<std::string, std::string>;
using Values = std::vector<std::string>;

TEST(QVArrayDictionaryTest, ValuesPerKeyInInsertionOrder) {
    Headers h;
    h.addObject("x", "set-cookie");
    h.addObject("y", "set-cookie");
    h.addObject("text/html", "content-type");
    EXPECT_EQ(h.objectForKey("set-cookie"), "x");
    EXPECT_EQ(h.countOfKey("set-cookie"), 2);
    ASSERT_NE(h.arrayForKey("set-cookie"), nullptr);
    EXPECT_EQ(*h.arrayForKey("set-cookie"), (Values{"x", "y"}));
    EXPECT_EQ(h.keyCount(), 2);

    EXPECT_TRUE(h.removeObject("x", "set-cookie"));
    EXPECT_TRUE(h.removeObject("y", "set-cookie"));
    EXPECT_EQ(h.countOfKey("set-cookie"), 0);
    EXPECT_EQ(h.objectForKey("set-cookie"), std::nullopt);
    // The key stays, with no values, and takes new ones.
    EXPECT_EQ(h.keyCount(), 2);
    ASSERT_NE(h.arrayForKey("set-cookie"), nullptr);
    EXPECT_TRUE(h.arrayForKey("set-cookie")->empty());
    EXPECT_FALSE(h.removeObject("x", "set-cookie"));
    h.addObject("z", "set-cookie");
    EXPECT_EQ(h.objectForKey("set-cookie"), "z");
}

TEST(QVArrayDictionaryTest, RemovalsAndAbsentKeys) {
    Headers h;
    EXPECT_FALSE(h.removeObject("v", "absent"));
    EXPECT_EQ(h.arrayForKey("absent"), nullptr);
    EXPECT_EQ(h.countOfKey("absent"), 0);
    EXPECT_EQ(h.objectForKey("absent"), std::nullopt);

    h.addObject("v", "a");
    h.addObject("w", "a");
    h.addObject("v", "a");
    EXPECT_FALSE(h.removeObject("nope", "a"));
    // Every equal value goes.
    EXPECT_TRUE(h.removeObject("v", "a"));
    EXPECT_EQ(*h.arrayForKey("a"), (Values{"w"}));

    h.addObject("1", "b");
    auto keys = h.allKeys();
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (Values{"a", "b"}));
    h.removeKey("a");
    EXPECT_EQ(h.keyCount(), 1);
    h.removeAllKeys();
    EXPECT_EQ(h.keyCount(), 0);
}

TEST(QVArrayDictionaryTest, NilValuesAreIgnored) {
    QVArrayDictionary<std::string, std::shared_ptr<int>> d;
    d.addObject(nullptr, "k");
    EXPECT_EQ(d.keyCount(), 0);
    d.addObject(std::make_shared<int>(7), "k");
    EXPECT_TRUE(d.removeObject(std::make_shared<int>(7), "k"));
    EXPECT_EQ(d.countOfKey("k"), 0);
}

}  // namespace
