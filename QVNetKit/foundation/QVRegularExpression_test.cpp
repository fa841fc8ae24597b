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

}  // namespace
