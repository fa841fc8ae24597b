#include "QVHeaderRewrite.h"

#include <gtest/gtest.h>

#include "QVRegularExpression.h"

TEST(QVHeaderRewrite, LineForms) {
    struct Case {
        const char* line;
        const char* written;  // nullptr: refused
        uint64_t direction, type;
    } cases[] = {
        {"^https://a/ header-add X-A \"a b\"", "^https://a/ header-add X-A \"a b\"", 0, 0},
        {"HTTP-RESPONSE ^https://a/ header-add X-A 1", "^https://a/ header-response-add X-A 1", 1,
         0},
        {"http-request ^https://a/ header-response-del X-A", "^https://a/ header-response-del X-A",
         1, 1},
        {"^https://a/ header-del X-A extra", nullptr, 0, 0},
        {"^https://a/ HEADER-ADD X-A 1", nullptr, 0, 0},
        {"^https://a/ header-ADD X-A 1", nullptr, 0, 0},
        {"^https://a/ header-replace-regex X-A \"^a\" \"b\" // why",
         "^https://a/ header-replace-regex X-A \"^a\" \"b\" // why", 0, 3},
        {"^https://a/ header-replace-regex X-A \"(\" \"b\"", nullptr, 0, 0},
        {"^https://a/ header-add", nullptr, 0, 0},
    };
    for (const auto& k : cases) {
        auto r = QVLine::createWithString<QVHeaderRewrite>(k.line);
        if (!k.written) {
            EXPECT_FALSE(r) << k.line;
            continue;
        }
        ASSERT_TRUE(r) << k.line;
        EXPECT_EQ(r->direction, k.direction) << k.line;
        EXPECT_EQ(r->type, k.type) << k.line;
        EXPECT_EQ(r->toString(), k.written) << k.line;
    }
    auto regex = QVLine::createWithString<QVHeaderRewrite>(
        "^https://a/ header-replace-regex X-A \"^a\" \"b\"");
    EXPECT_EQ(regex->pattern, "^a");
    EXPECT_EQ(regex->value, "b");
    // "//" right after a colon belongs to the pattern.
    auto url = QVLine::createWithString<QVHeaderRewrite>("https://a/ header-del X-A");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->urlRegex, "https://a/");
}

TEST(QVHeaderRewrite, URLMatching) {
    auto line = QVLine::createWithString<QVHeaderRewrite>("example\\.test/a header-del X-A");
    ASSERT_TRUE(line);
    EXPECT_TRUE(line->matchesURLString("https://EXAMPLE.test/a/b"));  // unanchored, any case
    EXPECT_FALSE(line->matchesURLString("https://example.test/b"));
    EXPECT_FALSE(line->matchesURLString(""));

    // A line whose pattern never compiled falls back to a whole-text match.
    EXPECT_TRUE(qv_rewrite_matches_url(nullptr, "https://a\\.test/.*", "HTTPS://a.test/x"));
    EXPECT_FALSE(qv_rewrite_matches_url(nullptr, "a\\.test", "https://a.test/x"));
    EXPECT_FALSE(qv_rewrite_matches_url(nullptr, ".*", ""));
    auto compiled = QVRegularExpression::create("a\\.test", QVRegularExpression::CaseInsensitive);
    ASSERT_TRUE(compiled);
    EXPECT_TRUE(qv_rewrite_matches_url(compiled.get(), "ignored", "https://a.test/x"));
}
