#include "QVRegularExpression.h"

#include <gtest/gtest.h>

namespace {

TEST(QVRegularExpression, CompileErrors) {
    QVError error;
    EXPECT_EQ(QVRegularExpression::create("(", QVRegularExpression::None, &error), nullptr);
    EXPECT_FALSE(error.message.empty());
    EXPECT_EQ(QVRegularExpression::create("[a-"), nullptr);
    const auto ok = QVRegularExpression::create("a+", QVRegularExpression::CaseInsensitive);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->pattern(), "a+");
    EXPECT_EQ(ok->options(), QVRegularExpression::CaseInsensitive);
}

TEST(QVRegularExpression, MatchRanges) {
    const auto re = QVRegularExpression::create("a+");
    ASSERT_TRUE(re);
    EXPECT_EQ(re->matchRanges("baaxa"), (std::vector<QVRange>{{1, 2}, {4, 1}}));
    EXPECT_EQ(re->matchRanges("baaxa", 1), (std::vector<QVRange>{{1, 2}}));
    EXPECT_EQ(re->matchRanges("AAA").size(), 0u);  // case-sensitive by default
    EXPECT_EQ(re->numberOfMatches("bbb"), 0u);

    const auto ci = QVRegularExpression::create("a+", QVRegularExpression::CaseInsensitive);
    EXPECT_EQ(ci->matchRanges("AAA"), (std::vector<QVRange>{{0, 3}}));

    // Ranges count UTF-16 code units: the emoji takes two.
    const auto x = QVRegularExpression::create("x");
    EXPECT_EQ(x->matchRanges("\xF0\x9F\x98\x80x\xC3\xA9x"), (std::vector<QVRange>{{2, 1}, {4, 1}}));

    // An expression that can match empty text also matches at the end.
    const auto star = QVRegularExpression::create(".*");
    EXPECT_EQ(star->matchRanges("ab"), (std::vector<QVRange>{{0, 2}, {2, 0}}));
    EXPECT_EQ(star->matchRanges(""), (std::vector<QVRange>{{0, 0}}));

    // Invalid UTF-8 in the text is read as replacement characters, not a crash.
    EXPECT_EQ(x->numberOfMatches("\xFFx\xC3"), 1u);
}

TEST(QVRegularExpression, TimeLimitedSearchesStop) {
    const auto re = QVRegularExpression::create("(a|aa)*c", QVRegularExpression::kUserPattern);
    ASSERT_TRUE(re);
    bool stopped = false;
    EXPECT_TRUE(re->matchRanges(std::string(60, 'a'), SIZE_MAX, &stopped).empty());
    EXPECT_TRUE(stopped);
    EXPECT_TRUE(re->takeFirstStop());
    EXPECT_FALSE(re->takeFirstStop());
    // Matches found before the stop are kept; a search that ends in time is no stop.
    EXPECT_EQ(re->matchRanges("aac", SIZE_MAX, &stopped), (std::vector<QVRange>{{0, 3}}));
    EXPECT_FALSE(stopped);
}

TEST(QVRegularExpression, ReplacingMatchesWithATemplate) {
    struct Case {
        const char* pattern;
        const char* text;
        const char* replacement;
        const char* expected;  // nullptr: no result
        size_t replaced;
    } cases[] = {
        {"^http://a/(.*)", "http://a/x?y", "https://b/$1", "https://b/x?y", 1},
        {"b", "abcb", "[$0]", "a[b]c[b]", 2},
        {"(x)|(y)", "xy", "<$1$2>", "<x><y>", 2},       // a group that took no part is empty
        {"(x)", "x", "$2$9", "", 1},                    // a group that does not exist too
        {"x", "x", "\\$1\\\\", "$1\\", 1},              // backslash escapes
        {"x", "x", "$a$", "$a$", 1},                    // other dollars stay
        {"x", "x", "tail\\", "tail\\", 1},              // a final backslash stays
        {"z", "abc", "Q", "abc", 0},                    // no match: text as it was
        {".*", "ab", "X", "XX", 2},                     // the empty match at the end counts
        {"\xC3\xA9", "caf\xC3\xA9!", "e", "cafe!", 1},  // UTF-8 around the match
        {"(a+)", "baac", "$1$1", "baaaac", 1},
    };
    for (const auto& k : cases) {
        const auto re = QVRegularExpression::create(k.pattern);
        ASSERT_TRUE(re) << k.pattern;
        size_t replaced = 99;
        auto out = re->replacingMatches(k.text, k.replacement, SIZE_MAX, &replaced);
        ASSERT_TRUE(out.has_value()) << k.pattern;
        EXPECT_EQ(*out, k.expected) << k.pattern;
        EXPECT_EQ(replaced, k.replaced) << k.pattern;
    }
}

TEST(QVRegularExpression, ReplacingMatchesIsBounded) {
    // An empty pattern matches between every character: a long template
    // over a long text would multiply it.
    const auto empty = QVRegularExpression::create("");
    ASSERT_TRUE(empty);
    const std::string text(1000, 'a');
    EXPECT_FALSE(empty->replacingMatches(text, std::string(1000, 'b'), 65536).has_value());
    auto fits = empty->replacingMatches("ab", "-", 5);
    ASSERT_TRUE(fits);
    EXPECT_EQ(*fits, "-a-b-");
    EXPECT_FALSE(empty->replacingMatches("ab", "-", 4).has_value());
    // Multi-byte output is measured in bytes.
    const auto x = QVRegularExpression::create("x");
    EXPECT_FALSE(x->replacingMatches("x", "\xC3\xA9\xC3\xA9", 3).has_value());
    EXPECT_TRUE(x->replacingMatches("x", "\xC3\xA9\xC3\xA9", 4).has_value());

    const auto slow = QVRegularExpression::create("(a|aa)*c", QVRegularExpression::kUserPattern);
    bool stopped = false;
    EXPECT_FALSE(slow->replacingMatches(std::string(60, 'a'), "x", SIZE_MAX, nullptr, &stopped));
    EXPECT_TRUE(stopped);
}

TEST(QVRegularExpression, RequiredLiterals) {
    struct Case {
        const char* pattern;
        const char* literal;
    } cases[] = {
        {"^http://a\\.example\\.test/(.*)", "http://a.example.test/"},
        {"^HTTPS?://Host\\.test/x", "://host.test/x"},  // the optional "s" splits the run
        {"ab+cdef", "cdef"},
        {"abcd*ef", "abc"},
        {"x[abc]yz{2}", ""},  // intervals are not read
        {"abc|def", ""},      // alternation at the top
        {"(abc|def)ghij", "ghij"},
        {"(?i)abcdef", ""},  // inline flags
        {"\\Qa.b\\Eabcd", ""},
        {"\\x41bcdef", ""},
        {"\\dabc\\d", "abc"},
        {"abc(?:x)", ""},
        {"[)(]abcd", "abcd"},  // brackets inside a class
        {"[]a]bcd", ""},
        {"ab", ""},  // too short to be worth it
        {"caf\xC3\xA9-menu", "-menu"},
        {"a\\.b\\/c", "a.b/c"},
    };
    for (const auto& k : cases) {
        const auto re = QVRegularExpression::create(k.pattern, QVRegularExpression::kUserPattern);
        ASSERT_TRUE(re) << k.pattern;
        EXPECT_EQ(re->requiredLiteral(), k.literal) << k.pattern;
    }
    const auto ci =
        QVRegularExpression::create("^http://a\\.test/", QVRegularExpression::kUserPattern);
    EXPECT_TRUE(ci->mayMatch("HTTP://A.TEST/x"));
    EXPECT_FALSE(ci->mayMatch("http://b.test/"));
    EXPECT_FALSE(ci->mayMatch(""));
    // Non-ASCII text is always searched: the Kelvin sign folds to "k".
    const auto kelvin = QVRegularExpression::create("kelvin", QVRegularExpression::kUserPattern);
    EXPECT_TRUE(
        kelvin->mayMatch("\xE2\x84\xAA"
                         "elvin"));
    EXPECT_EQ(kelvin->numberOfMatches("\xE2\x84\xAA"
                                      "elvin"),
              1u);
    const auto cs = QVRegularExpression::create("Abcd");
    EXPECT_FALSE(cs->mayMatch("abcd"));
    EXPECT_TRUE(cs->mayMatch("xAbcd"));
}

// The quick test may only turn away texts the search would not match:
// random patterns from URL-like pieces and metacharacters against random
// texts, compared with ICU's own answer.
TEST(QVRegularExpression, MayMatchNeverTurnsAwayAMatch) {
    const char* pieces[] = {"a",    "b",    "A",    "B",   "ab",    "ba",  "/",     "\\.",
                            ".",    "?",    "*",    "+",   "^",     "$",   "(",     ")",
                            "[ab]", "[^a]", "|",    "\\d", "1",     ":",   "-",     "(a|b)",
                            "(.*)", "s?",   "http", "://", "{1,2}", "\\/", "(?:ab)"};
    const char* textPieces[] = {"a", "b", "A",    "B",   "/", ".",           "1",
                                ":", "-", "http", "://", "s", "\xE2\x84\xAA"};
    uint64_t state = 0x9E3779B97F4A7C15ull;
    auto next = [&](uint64_t bound) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state % bound;
    };
    size_t compiled = 0, filtered = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string pattern;
        for (uint64_t n = 1 + next(8); n > 0; --n)
            pattern += pieces[next(sizeof(pieces) / sizeof(*pieces))];
        const uint32_t options = next(2) ? QVRegularExpression::kUserPattern : 0u;
        const auto re = QVRegularExpression::create(pattern, options);
        if (!re) continue;
        ++compiled;
        for (int t = 0; t < 8; ++t) {
            std::string text;
            for (uint64_t n = next(10); n > 0; --n)
                text += textPieces[next(sizeof(textPieces) / sizeof(*textPieces))];
            if (re->mayMatch(text)) continue;
            ++filtered;
            EXPECT_EQ(re->numberOfMatches(text), 0u) << "pattern " << pattern << " text " << text;
        }
    }
    EXPECT_GT(compiled, 1000u);
    EXPECT_GT(filtered, 1000u);  // the test exercised the quick path
}

}  // namespace
