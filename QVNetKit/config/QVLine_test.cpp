#include "QVLine.h"

#include <gtest/gtest.h>

#include "QVLineText.h"

namespace {

struct LineCase {
    const char* text;
    const char* clean;
    const char* comment;  // nullptr: no comment
};

class QVLineParse : public ::testing::TestWithParam<LineCase> {};

TEST_P(QVLineParse, SplitsCleanTextAndComment) {
    const auto& c = GetParam();
    auto line = QVLine::createWithString(c.text);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->oriString, c.text);
    EXPECT_EQ(line->string, c.clean);
    if (c.comment) {
        ASSERT_TRUE(line->comment.has_value());
        EXPECT_EQ(*line->comment, c.comment);
    } else {
        EXPECT_FALSE(line->comment.has_value());
    }
    EXPECT_FALSE(line->error.has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QVLineParse,
    ::testing::Values(
        LineCase{"name = value # note", "name=value", "note"},
        LineCase{"name = a#b", "name=a#b", nullptr}, LineCase{"# whole line", "", "whole line"},
        LineCase{"; whole line", "", "whole line"}, LineCase{"// whole line", "", "whole line"},
        LineCase{"k = \"a # b\" // c", "k=\"a # b\"", "c"},
        LineCase{"k = '\"it\"is' # c", "k='\"it\"is'", "c"}, LineCase{"a\\ b # c", "a\\ b", "c"},
        LineCase{"u = a://b/c", "u=a://b/c", nullptr}, LineCase{"k=v;w", "k=v;w", nullptr},
        LineCase{"a\t# c", "a\t", "c"}, LineCase{"a\tb", "a\tb", nullptr},
        LineCase{"a\xC2\xA0# nbsp", "a\xC2\xA0", "nbsp"},
        LineCase{"a\xC3\xA9# none", "a\xC3\xA9#none", nullptr}, LineCase{"x = 1 #", "x=1", ""},
        LineCase{"", "", nullptr}));

TEST(QVLine, MarkerRange) {
    EXPECT_EQ(QVLine::commentMarkerRangeInString("a // b"), (QVRange{2, 2}));
    EXPECT_EQ(QVLine::commentMarkerRangeInString("a#b"), (QVRange{QVNotFound, 0}));
    EXPECT_EQ(QVLine::commentMarkerRangeInString("'#' ;"), (QVRange{4, 1}));
    EXPECT_EQ(QVLine::contentStringOfString("x ; y"), "x ");
    EXPECT_EQ(QVLine::contentStringOfString(""), "");
}

// The writers quote by the same grammar the reader uses: whatever value they
// write after "k=" never turns into a comment, and a value left bare reads
// back whole.
TEST(QVLine, WrittenValuesReadBackWithoutComments) {
    const char* const values[] = {"a#b",   "a #b",    "x;y",   "x ;y",    "'#'",      "\"; \"",
                                  "a\\#",  "a \\# b", "it's",  "a'b'c #", "\\",       "a//b",
                                  "a //b", "#lead",   ";lead", "//lead",  "\"a\"'b'", "p q"};
    for (const char* v : values) {
        std::string written = qv::detail::lineValue(v);
        auto line = QVLine::createWithString("k=" + written);
        ASSERT_TRUE(line);
        EXPECT_FALSE(line->comment.has_value()) << v << " written as " << written;
        if (written == v) {
            EXPECT_EQ(line->string, "k=" + written) << v;
        }
        std::string name = qv::detail::lineName(v);
        auto named = QVLine::createWithString(name + " = x");
        EXPECT_FALSE(named->comment.has_value()) << v << " written as " << name;
    }
    std::string commaOrSpace = qv::detail::lineValue("a, b");
    EXPECT_EQ(commaOrSpace, "\"a, b\"");
}

TEST(QVLine, SpaceSeparatedContent) {
    std::string comment = "untouched";
    EXPECT_EQ(QVLine::contentOfSpaceSeparatedLine("^a://b c 302 # x", true, &comment),
              "^a://b c 302 ");
    EXPECT_EQ(comment, "x");
    comment = "untouched";
    EXPECT_EQ(QVLine::contentOfSpaceSeparatedLine("^a://b c 302 # x", false, &comment),
              "^a://b c 302 # x");
    EXPECT_EQ(comment, "untouched");
    EXPECT_EQ(QVLine::contentOfSpaceSeparatedLine("a \"b // c\" \\// d // e", true, &comment),
              "a \"b // c\" \\// d ");
    EXPECT_EQ(comment, "e");
}

TEST(QVLine, LineNumberCopyAndFree) {
    auto line = QVLine::createWithString("a = b # c", 7);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->lineNum, 7);
    line->error = "warn";
    line->errorIsAdvisory = true;
    line->id_ = 3;
    auto copy = line->copy();
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->lineNum, 0);
    EXPECT_EQ(copy->id_, 0);
    EXPECT_FALSE(copy->error.has_value());
    EXPECT_EQ(copy->toString(), "a = b # c");

    auto fromLine = QVLine::createWithLine(line);
    ASSERT_TRUE(fromLine);
    EXPECT_EQ(fromLine->lineNum, 7);
    EXPECT_EQ(fromLine->string, "a=b");
    EXPECT_FALSE(QVLine::createWithLine(std::shared_ptr<QVLine>()));

    line->freeLineStrings();
    EXPECT_EQ(line->toString(), "");
    EXPECT_EQ(line->comment.value_or(""), "c");
    EXPECT_EQ(line->logSection(), QVLogSectionConfiguration);
}

TEST(QVLine, NoCommentString) {
    QVLine line;
    line.initWithNoCommentString("a b # c");
    EXPECT_EQ(line.string, "ab#c");
    EXPECT_FALSE(line.comment.has_value());
}

}  // namespace
