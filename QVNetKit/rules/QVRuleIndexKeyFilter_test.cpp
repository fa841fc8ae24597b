// The key filter in front of the index databases: it must never leave out a
// key the index holds (a lookup would miss a listed name), and it must leave
// out nearly all the others (each of those costs a database probe).

#include "QVRuleIndexKeyFilter.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

#include "MMDBTestWriter.h"
#include "QVDomainSetIndex.h"
#include "QVRuleSetTestSupport.h"

using namespace qv::test;
using qv::detail::RuleIndexKeyFilter;

namespace {

std::string randomName(std::mt19937& random, size_t labels) {
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789-";
    std::string name;
    for (size_t i = 0; i < labels; ++i) {
        if (i) name += '.';
        const size_t length = 1 + random() % 10;
        for (size_t k = 0; k < length; ++k) name += kLetters[random() % (sizeof kLetters - 1)];
    }
    return name;
}

TEST(RuleIndexKeyFilterTest, HoldsEveryKeyAddedAndFewOthersAtEverySize) {
    std::mt19937 random(7);
    for (size_t count : {0u, 1u, 100u, 10000u, 300000u}) {
        SCOPED_TRACE(count);
        RuleIndexKeyFilter filter(count);
        std::set<std::pair<uint8_t, std::string>> keys;
        while (keys.size() < count) keys.emplace(uint8_t(random() % 5), randomName(random, 3));
        for (const auto& [tag, key] : keys) filter.add(tag, key);
        for (const auto& [tag, key] : keys) ASSERT_TRUE(filter.mayContain(tag, key)) << key;
        // Bounded: about 12 bits a key, one 64-byte block at least.
        EXPECT_LE(filter.byteCount(), count * 12 / 8 + 64);

        size_t asked = 0, passed = 0;
        while (asked < 200000) {
            const uint8_t tag = uint8_t(random() % 5);
            std::string key = randomName(random, 3);
            if (keys.count({tag, key})) continue;
            ++asked;
            passed += filter.mayContain(tag, key);
        }
        if (count >= 100) {
            EXPECT_LE(double(passed) / double(asked), 0.01) << passed << " of " << asked;
        }
    }
}

TEST(RuleIndexKeyFilterTest, TheSameTextUnderAnotherTagIsAnotherKey) {
    RuleIndexKeyFilter filter(1000);
    for (int i = 0; i < 1000; ++i) filter.add(1, "name" + std::to_string(i) + ".test");
    size_t passed = 0;
    for (int i = 0; i < 1000; ++i) {
        EXPECT_TRUE(filter.mayContain(1, "name" + std::to_string(i) + ".test"));
        passed += filter.mayContain(0, "name" + std::to_string(i) + ".test");
    }
    EXPECT_LE(passed, 20u);
}

// The domain-set index with its filter in place against a plain look-up of
// the same lines held in memory, over listed names, names under listed
// suffixes, near misses and unrelated names.
TEST(RuleIndexKeyFilterTest, DomainSetLookupsThroughTheFilterEqualAPlainLookup) {
    TempDir dir;
    std::mt19937 random(41);
    std::set<std::string> exact, suffixes;
    std::string text;
    for (int i = 0; i < 20000; ++i) {
        std::string name = randomName(random, 2 + random() % 3);
        switch (random() % 4) {
            case 0:
                text += "." + name + "\n";
                suffixes.insert(name);
                break;
            case 1:
                text += "+." + name + "\n";
                suffixes.insert(name);
                break;
            default:
                text += name + "\n";
                exact.insert(name);
        }
    }
    writeTextFile(dir.file("names"), text);
    const std::string indexPath = dir.file("names.domainset.sqlite");
    ASSERT_TRUE(QVDomainSetIndex::buildIndexForRuleFile(dir.file("names"), indexPath));
    auto index = QVDomainSetIndex::initWithPath(indexPath);
    ASSERT_TRUE(index);
    ASSERT_TRUE(sockettest::waitUntil([&] { return index->hasKeyFilter(); }));

    auto plain = [&](std::string_view host) -> std::string {
        if (exact.count(std::string(host))) return std::string(host);
        while (true) {
            if (suffixes.count(std::string(host))) return "." + std::string(host);
            const size_t dot = host.find('.');
            if (dot == std::string_view::npos || dot + 1 >= host.size()) return "";
            host.remove_prefix(dot + 1);
        }
    };
    const std::vector<std::string> exactList(exact.begin(), exact.end());
    const std::vector<std::string> suffixList(suffixes.begin(), suffixes.end());
    size_t hits = 0, misses = 0;
    for (int i = 0; i < 40000; ++i) {
        std::string host;
        switch (random() % 5) {
            case 0:
                host = exactList[random() % exactList.size()];
                break;
            case 1:
                host = randomName(random, 1) + "." + suffixList[random() % suffixList.size()];
                break;
            case 2:
                host = suffixList[random() % suffixList.size()];
                break;
            case 3:  // a listed name with one more letter
                host = exactList[random() % exactList.size()] + "x";
                break;
            default:
                host = randomName(random, 1 + random() % 4);
        }
        const std::string want = plain(host);
        ASSERT_EQ(index->matchedRuleLineForHost(host).value_or(""), want) << host;
        (want.empty() ? misses : hits) += 1;
    }
    EXPECT_GT(hits, 20000u);
    EXPECT_GT(misses, 10000u);
}

}  // namespace
