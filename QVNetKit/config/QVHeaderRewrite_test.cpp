#include "QVHeaderRewrite.h"

#include <gtest/gtest.h>

#include "QVHTTPHeader.h"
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

TEST(QVHeaderRewrite, ApplyingToAHead) {
    const char* kHead =
        "GET /p HTTP/1.1\r\nHost: a\r\nX-A: one\r\nAccept: */*\r\nx-a: two\r\nX-B: keep\r\n\r\n";
    struct Case {
        const char* line;
        const char* fields;  // the head's fields after the line, as written back
    } cases[] = {
        // add leaves one field of the name, whatever case it was written in.
        {"^/p header-add x-A new value",
         "Host: a\r\nX-A: new value\r\nAccept: */*\r\nX-B: keep\r\n"},
        {"^/p header-add X-New \"a b\"",
         "Host: a\r\nX-A: one\r\nX-A: two\r\nAccept: */*\r\nX-B: keep\r\nX-New: \"a b\"\r\n"},
        {"^/p header-del X-A", "Host: a\r\nAccept: */*\r\nX-B: keep\r\n"},
        {"^/p header-del X-None",
         "Host: a\r\nX-A: one\r\nX-A: two\r\nAccept: */*\r\nX-B: keep\r\n"},
        {"^/p header-replace X-B changed",
         "Host: a\r\nX-A: one\r\nX-A: two\r\nAccept: */*\r\nX-B: changed\r\n"},
        {"^/p header-replace X-None changed",
         "Host: a\r\nX-A: one\r\nX-A: two\r\nAccept: */*\r\nX-B: keep\r\n"},
        // Every value is rewritten and the field stays two fields.
        {"^/p header-replace-regex X-A \"^(.)\" \"[$1]\"",
         "Host: a\r\nAccept: */*\r\nX-B: keep\r\nX-A: [o]ne\r\nX-A: [t]wo\r\n"},
        // The value pattern is case-sensitive.
        {"^/p header-replace-regex X-A \"ONE\" \"1\"",
         "Host: a\r\nAccept: */*\r\nX-B: keep\r\nX-A: one\r\nX-A: two\r\n"},
        {"^/p header-replace-regex X-A \"o\" \"\"",
         "Host: a\r\nAccept: */*\r\nX-B: keep\r\nX-A: ne\r\nX-A: tw\r\n"},
        {"^/p header-replace-regex X-None \"o\" \"0\"",
         "Host: a\r\nX-A: one\r\nX-A: two\r\nAccept: */*\r\nX-B: keep\r\n"},
    };
    for (const auto& k : cases) {
        auto line = QVLine::createWithString<QVHeaderRewrite>(k.line);
        ASSERT_TRUE(line) << k.line;
        auto head = QVHTTPHeader::initWithHeaderString(kHead, false);
        ASSERT_TRUE(head);
        QVHTTPHeader& same = line->applyToMatchedHTTPHeader(*head);
        EXPECT_EQ(&same, head.get());
        EXPECT_EQ(head->toString(), std::string("GET /p HTTP/1.1\r\n") + k.fields + "\r\n")
            << k.line;
    }
}

TEST(QVHeaderRewrite, ReplaceRegexStaysBounded) {
    // A value pattern that matches empty text everywhere would multiply a
    // long value by its template; the value stays as it was instead.
    auto line = QVLine::createWithString<QVHeaderRewrite>("^/p header-replace-regex X-A \"a?\" \"" +
                                                          std::string(200, 'z') + "\"");
    ASSERT_TRUE(line);
    auto head = QVHTTPHeader::initWithHeaderString(
        "GET /p HTTP/1.1\r\nHost: a\r\nX-A: " + std::string(4000, 'a') + "\r\n\r\n", false);
    ASSERT_TRUE(head);
    line->applyToMatchedHTTPHeader(*head);
    EXPECT_EQ(head->headerForKey("X-A"), std::string(4000, 'a'));
    // A pattern that runs out of time leaves the value too.
    auto slow = QVLine::createWithString<QVHeaderRewrite>(
        "^/p header-replace-regex X-A \"(a|aa)*c\" \"x\"");
    ASSERT_TRUE(slow);
    auto second = QVHTTPHeader::initWithHeaderString(
        "GET /p HTTP/1.1\r\nHost: a\r\nX-A: " + std::string(60, 'a') + "\r\n\r\n", false);
    ASSERT_TRUE(second);
    slow->applyToMatchedHTTPHeader(*second);
    EXPECT_EQ(second->headerForKey("X-A"), std::string(60, 'a'));
}

TEST(QVHeaderRewrite, ActionNames) {
    EXPECT_EQ(QVHeaderRewrite::actionForType(QVHeaderRewriteTypeAdd), "add");
    EXPECT_EQ(QVHeaderRewrite::actionForType(QVHeaderRewriteTypeDel), "del");
    EXPECT_EQ(QVHeaderRewrite::actionForType(QVHeaderRewriteTypeReplace), "replace");
    EXPECT_EQ(QVHeaderRewrite::actionForType(QVHeaderRewriteTypeReplaceRegex), "replace-regex");
    EXPECT_EQ(QVHeaderRewrite::actionForType(4), "unknown");
}
