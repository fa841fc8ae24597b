#include "QVRuleKeywordAutomaton.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

using qv::detail::RuleKeywordAutomaton;

namespace {

using Keywords = std::vector<std::pair<std::string, uint32_t>>;

std::string folded(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = char(c + 32);
    }
    return out;
}

// The ids of the keywords that occur in the text, without ASCII case.
std::set<uint32_t> naive(const Keywords& keywords, std::string_view text) {
    std::set<uint32_t> ids;
    const std::string haystack = folded(text);
    for (const auto& [keyword, id] : keywords) {
        if (haystack.find(folded(keyword)) != std::string::npos) ids.insert(id);
    }
    return ids;
}

std::set<uint32_t> found(const RuleKeywordAutomaton& automaton, std::string_view text) {
    std::vector<uint32_t> ids;
    automaton.collect(text, ids);
    return {ids.begin(), ids.end()};
}

TEST(RuleKeywordAutomatonTest, FindsOverlappingNestedAndRepeatedKeywords) {
    const Keywords keywords = {{"he", 0},   {"she", 1},  {"his", 2},      {"hers", 3},
                               {"e", 4},    {"shop", 5}, {"Shop", 6},     {"shop", 7},
                               {"abab", 8}, {"bab", 9},  {"\xc3\xa9", 10}};
    const RuleKeywordAutomaton automaton(keywords);
    const std::vector<std::pair<std::string, std::set<uint32_t>>> cases = {
        {"ushers", {0, 1, 3, 4}},       // "she" then "hers" through the fall-back link
        {"ahishers", {0, 1, 2, 3, 4}},  //
        {"myshop.test", {4, 5, 6, 7}},  // equal keywords, each id
        {"MYSHOP.TEST", {4, 5, 6, 7}},  // ASCII letters without case
        {"sho", {}},                    // a prefix of a keyword only
        {"ababab", {8, 9}},             //
        {"xbabx", {9}},                 //
        {"caf\xc3\xa9.test", {4, 10}},  // bytes above ASCII compare as they are
        {"CAF\xc3\x89.TEST", {4}},      // and are not folded
        {"", {}},
    };
    for (const auto& [text, want] : cases) {
        EXPECT_EQ(found(automaton, text), want) << text;
    }
}

TEST(RuleKeywordAutomatonTest, EmptyKeywordsAndEmptySets) {
    EXPECT_EQ(found(RuleKeywordAutomaton(), "anything"), std::set<uint32_t>{});
    EXPECT_EQ(found(RuleKeywordAutomaton(Keywords{}), "anything"), std::set<uint32_t>{});
    const RuleKeywordAutomaton withEmpty({{"", 3}, {"ab", 4}});
    EXPECT_EQ(found(withEmpty, "xyz"), (std::set<uint32_t>{3}));
    EXPECT_EQ(found(withEmpty, ""), (std::set<uint32_t>{3}));
    EXPECT_EQ(found(withEmpty, "cab"), (std::set<uint32_t>{3, 4}));
}

// Many random keywords over a small alphabet (so that they overlap, nest and
// share prefixes and suffixes) against a plain search for each.
TEST(RuleKeywordAutomatonTest, AgreesWithAPlainSearchOverRandomKeywordsAndTexts) {
    std::mt19937 random(41);
    auto text = [&](size_t maxLength, const char* alphabet) {
        const size_t letters = std::char_traits<char>::length(alphabet);
        std::string out(1 + random() % maxLength, ' ');
        for (char& c : out) c = alphabet[random() % letters];
        return out;
    };
    for (int round = 0; round < 200; ++round) {
        Keywords keywords;
        const size_t count = 1 + random() % 400;
        for (uint32_t id = 0; id < count; ++id) {
            keywords.emplace_back(text(round % 2 ? 4 : 9, "abcAB.-"), id);
        }
        const RuleKeywordAutomaton automaton(keywords);
        for (int n = 0; n < 50; ++n) {
            const std::string host = text(40, "abcdAB.-");
            ASSERT_EQ(found(automaton, host), naive(keywords, host))
                << "round " << round << " text " << host;
        }
    }
}

}  // namespace
