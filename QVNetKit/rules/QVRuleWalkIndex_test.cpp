#include "QVRuleWalkIndex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "QVRuleManagerTestSupport.h"

using namespace qv::test;

// Sessions are written with designated initializers naming only the fields
// a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

std::vector<uint32_t> visited(const qv::detail::RuleWalkIndex& index, const SessionSpec& spec) {
    std::vector<uint32_t> positions;
    auto session = spec.make();
    index.walk(session, [&](uint32_t position) {
        positions.push_back(position);
        return false;
    });
    return positions;
}

TEST(RuleWalkIndexTest, OnlyRulesWithoutKeysAreVisitedForEverySession) {
    auto list = rules({
        "DOMAIN,a.example.com,P",                             // 0
        "DOMAIN-SUFFIX,example.com,P",                        // 1
        "DOMAIN-KEYWORD,shop,P",                              // 2
        "IP-CIDR,10.0.0.0/8,P",                               // 3
        "IP-CIDR,2001:db8::/32,P",                            // 4
        "SRC-IP,192.168.0.0/16,P",                            // 5
        "DEST-PORT,80/443,P",                                 // 6
        "DEST-PORT,>=8000,P",                                 // 7 residual: too many ports
        "PROCESS-NAME,Safari,P",                              // 8
        "PROCESS-NAME,*chrome*,P",                            // 9 residual: wildcard
        "AND,((DOMAIN-SUFFIX,shop.test),(DEST-PORT,443)),P",  // 10
        "OR,((DOMAIN,x.test),(USER-AGENT,curl*)),P",          // 11 residual: one side has no key
        "NOT,((DOMAIN,x.test)),P",                            // 12 residual
        "DOMAIN-REGEX,^api\\.,P",                             // 13 residual
        "SCRIPT,s,P",                                         // 14 residual
    });
    ASSERT_EQ(list.size(), 15u);
    qv::detail::RuleWalkIndex index(list);
    EXPECT_EQ(index.residualCount(), 6u);
    // The residual process rule (9) is passed over for sessions without a
    // process name.
    auto with = [&](std::vector<uint32_t> candidates, bool process = false) {
        std::vector<uint32_t> residual = {7, 11, 12, 13, 14};
        if (process) residual.push_back(9);
        candidates.insert(candidates.end(), residual.begin(), residual.end());
        std::sort(candidates.begin(), candidates.end());
        return candidates;
    };
    EXPECT_EQ(visited(index, {.host = "a.example.com", .port = 5, .srcIP = ""}), with({0, 1}));
    EXPECT_EQ(visited(index, {.host = "my.shop.test", .port = 443, .srcIP = ""}), with({2, 6, 10}));
    EXPECT_EQ(
        visited(index, {.host = "n.test", .ip = "10.1.1.1", .port = 5, .srcIP = "192.168.3.3"}),
        with({3, 5}));
    EXPECT_EQ(visited(index, {.host = "n.test", .ip = "2001:db8::9", .port = 5, .srcIP = ""}),
              with({4}));
    // Process names compare without regard to case; names with other
    // characters visit every process rule, since folding may reach ASCII.
    EXPECT_EQ(visited(index, {.host = "n.test", .port = 5, .srcIP = "", .process = "SAFARI"}),
              with({8}, true));
    EXPECT_EQ(visited(index, {.host = "n.test",
                              .port = 5,
                              .srcIP = "",
                              .process = "\xC5\xBF"
                                         "afari"}),
              with({8}, true));
    // An address destination is not looked up by name.
    EXPECT_EQ(visited(index, {.host = "a.example.com", .port = 5, .oriIsIP = true, .srcIP = ""}),
              with({}));
    // Stopping ends the walk.
    auto session = SessionSpec{.host = "a.example.com"}.make();
    int calls = 0;
    index.walk(session, [&](uint32_t) { return ++calls == 2; });
    EXPECT_EQ(calls, 2);
    EXPECT_GT(index.bytes(), 0u);
}

TEST(RuleWalkIndexTest, PatternsEndingInPlainTextAreFoundByThatEnding) {
    auto list = rules({
        "DOMAIN-WILDCARD,*.cdn??.example.com,P",      // 0: ending "example.com"
        "DOMAIN-REGEX,^api[0-9]+\\.video\\.test$,P",  // 1: ending "video.test"
        "DOMAIN-WILDCARD,*video*,P",                  // 2 residual: no plain ending
        "DOMAIN-REGEX,^(a|b)\\.example\\.com$,P",     // 3 residual: alternation
        "DOMAIN-REGEX,img\\.example\\.co[m],P",       // 4 residual: class at the end
        "DOMAIN-REGEX,\\w+\\.test,P",                 // 5: ending "test"
    });
    ASSERT_EQ(list.size(), 6u);
    qv::detail::RuleWalkIndex index(list);
    EXPECT_EQ(index.residualCount(), 3u);
    EXPECT_EQ(visited(index, {.host = "x.cdn42.example.com"}), (std::vector<uint32_t>{0, 2, 3, 4}));
    EXPECT_EQ(visited(index, {.host = "api7.video.test"}), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(visited(index, {.host = "other.test"}), (std::vector<uint32_t>{2, 3, 4, 5}));
    // Characters that case folding could bring onto the ending visit them all.
    EXPECT_EQ(visited(index, {.host = "x.cdn42.\xC5\xBF.example.com"}),
              (std::vector<uint32_t>{0, 1, 2, 3, 4, 5}));
}

TEST(RuleWalkIndexTest, HostFieldIsReadOnlyForExtendedMatching) {
    auto list = rules({"DOMAIN-SUFFIX,example.com,P,extended-matching", "DOMAIN,b.test,P"});
    qv::detail::RuleWalkIndex index(list);
    EXPECT_EQ(
        visited(index, {.host = "1.2.3.4", .oriIsIP = true, .hostField = "www.example.com:80"}),
        (std::vector<uint32_t>{0}));
    auto plain = rules({"DOMAIN-SUFFIX,example.com,P"});
    qv::detail::RuleWalkIndex plainIndex(plain);
    EXPECT_TRUE(
        visited(plainIndex, {.host = "1.2.3.4", .oriIsIP = true, .hostField = "www.example.com"})
            .empty());
}

// Many keys sharing beginnings, endings and whole texts, the same key given
// twice by one rule, and keywords inside keywords: every rule that accepts
// a host is visited, once, in list order.
TEST(RuleWalkIndexTest, LargeTablesVisitEveryAcceptingRuleOnceInOrder) {
    std::mt19937 random(20);
    const std::vector<std::string> parts = {"a", "ab", "abc", "b", "shop", "shopping", "x1", "cdn"};
    auto part = [&] { return parts[random() % parts.size()]; };
    std::vector<std::string> lines;
    for (int i = 0; i < 3000; ++i) {
        const std::string name = part() + "." + part() + (random() % 2 ? ".test" : ".example");
        switch (random() % 5) {
            case 0:
                lines.push_back("DOMAIN," + name + ",P");
                break;
            case 1:
                lines.push_back("DOMAIN-SUFFIX," + name.substr(name.find('.') + 1) + ",P");
                break;
            case 2:
                lines.push_back("DOMAIN-KEYWORD," + part() + part() + ",P");
                break;
            case 3:
                lines.push_back("OR,((DOMAIN-KEYWORD," + part() + "),(DOMAIN-KEYWORD," + part() +
                                ")),P");
                break;
            default:
                lines.push_back("OR,((DOMAIN-SUFFIX," + name + "),(DOMAIN," + name + ")),P");
                break;
        }
    }
    auto list = rules(lines);
    ASSERT_EQ(list.size(), lines.size());
    qv::detail::RuleWalkIndex index(list);
    EXPECT_EQ(index.residualCount(), 0u);
    for (int i = 0; i < 300; ++i) {
        const std::string host =
            part() + part() + "." + part() + "." + part() + (random() % 2 ? ".test" : ".example");
        SCOPED_TRACE(host);
        auto session = SessionSpec{.host = host}.make();
        std::vector<uint32_t> accepting;
        for (size_t r = 0; r < list.size(); ++r)
            if (list[r]->canHandleSession(session)) accepting.push_back(uint32_t(r));
        auto seen = visited(index, {.host = host});
        EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
        EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
        EXPECT_TRUE(std::includes(seen.begin(), seen.end(), accepting.begin(), accepting.end()));
    }
}

}  // namespace
