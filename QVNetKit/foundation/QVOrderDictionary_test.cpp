#include "QVOrderDictionary.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Dict = QVOrderDictionary<std::string, int>;
using Keys = std::vector<std::string>;

Dict abc() {
    Dict d;
    d.setObject(1, "a");
    d.setObject(2, "b");
    d.setObject(3, "c");
    return d;
}

TEST(QVOrderDictionaryTest, OrderMovesAndRemovalFromTheFront) {
    Dict d = abc();
    EXPECT_EQ(d.allKeys(), (Keys{"a", "b", "c"}));
    EXPECT_EQ(d.objectForKey("b"), 2);
    d.moveToLast("a");
    EXPECT_EQ(d.allKeys(), (Keys{"b", "c", "a"}));
    d.moveToFirst("c");
    EXPECT_EQ(d.allKeys(), (Keys{"c", "b", "a"}));
    d.moveToFirst("b");
    d.moveToLast("c");
    EXPECT_EQ(d.allKeys(), (Keys{"b", "a", "c"}));

    d.removeFirstCount(2);
    EXPECT_EQ(d.allKeys(), (Keys{"c"}));
    EXPECT_EQ(d.objectForKey("b"), std::nullopt);
    EXPECT_EQ(d.objectForKey("a"), std::nullopt);
    EXPECT_EQ(d.dictionary().size(), 1u);
    EXPECT_EQ(d.keyCount(), 1);
}

TEST(QVOrderDictionaryTest, RemovalCountsAtTheEnds) {
    struct Case {
        const char* name;
        void (*apply)(Dict&);
        Keys expected;
    };
    const Case cases[] = {
        {"first 1", [](Dict& d) { d.removeFirst(); }, {"b", "c"}},
        {"last 1", [](Dict& d) { d.removeLast(); }, {"a", "b"}},
        {"last 2", [](Dict& d) { d.removeLastCount(2); }, {"a"}},
        {"first too many", [](Dict& d) { d.removeFirstCount(9); }, {}},
        {"last too many", [](Dict& d) { d.removeLastCount(4); }, {}},
        {"first zero", [](Dict& d) { d.removeFirstCount(0); }, {"a", "b", "c"}},
        {"last negative", [](Dict& d) { d.removeLastCount(-1); }, {"a", "b", "c"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Dict d = abc();
        c.apply(d);
        EXPECT_EQ(d.allKeys(), c.expected);
        EXPECT_EQ(d.dictionary().size(), c.expected.size());
        for (const auto& key : c.expected) EXPECT_TRUE(d.objectForKey(key).has_value());
    }
}

TEST(QVOrderDictionaryTest, ListingIsNotComparedWithTheMap) {
    Dict d = abc();
    // A second set lists the key again; removal drops every listing.
    d.setObject(4, "a");
    EXPECT_EQ(d.allKeys(), (Keys{"a", "b", "c", "a"}));
    EXPECT_EQ(d.objectForKey("a"), 4);
    d.removeObjectForKey("a");
    EXPECT_EQ(d.allKeys(), (Keys{"b", "c"}));

    // Moving a key without a value lists it.
    d.moveToLast("ghost");
    EXPECT_EQ(d.allKeys(), (Keys{"b", "c", "ghost"}));
    EXPECT_EQ(d.keyCount(), 3);
    EXPECT_EQ(d.dictionary().size(), 2u);
    d.removeLast();
    EXPECT_EQ(d.allKeys(), (Keys{"b", "c"}));

    // With duplicates the front removal still stops at the end of the list.
    d.setObject(5, "b");
    d.removeFirstCount(3);
    EXPECT_TRUE(d.allKeys().empty());
    EXPECT_TRUE(d.dictionary().empty());

    d = abc();
    d.removeAllObjects();
    EXPECT_EQ(d.keyCount(), 0);
    EXPECT_TRUE(d.dic().empty());
}

TEST(QVOrderDictionaryTest, RemovingWhileWalkingACopy) {
    Dict d = abc();
    const Keys keys = d.allKeys();
    for (const auto& key : keys) {
        if (key != "b") d.removeObjectForKey(key);
    }
    EXPECT_EQ(d.allKeys(), (Keys{"b"}));
}

}  // namespace
