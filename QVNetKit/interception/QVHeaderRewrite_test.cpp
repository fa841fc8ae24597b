#include "QVHeaderRewrite.h"

#include <gtest/gtest.h>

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
