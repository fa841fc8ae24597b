#include "QVURLRewrite.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "QVBodyRewrite.h"
#include "QVHeaderRewrite.h"
#include "QVMock.h"
#include "QVRegularExpression.h"

TEST(QVURLRewrite, LineForms) {
    struct Case {
        const char* line;
        const char* written;  // nullptr: refused
        uint64_t type;
    } cases[] = {
        {"^http://a/(.*) https://b/$1 302", "^http://a/(.*) https://b/$1 302", 1},
        {"^http://a/ REJECT-IMG", "^http://a/ reject-img", 5},
        {"^http://a/ reject-drop", "^http://a/ reject", 3},
        {"^http://a/ reject-video", "^http://a/ reject-200", 4},
        {"^http://a/ /new/path", "^http://a/ /new/path header", 0},
        {"^http://a/ https://b/ reject-drop", nullptr, 0},
        {"^http://a/ https://b/ DIRECT", nullptr, 0},
        {"^http://a/ # comment only", nullptr, 0},
        {"^http://a/ https://b/ 307 // note extra", "^http://a/ https://b/ 307", 2},
        {"(unclosed https://b/ 302", nullptr, 0},
    };
    for (const auto& k : cases) {
        auto r = QVLine::createWithString<QVURLRewrite>(k.line, 4);
        if (!k.written) {
            EXPECT_FALSE(r) << k.line;
            continue;
        }
        ASSERT_TRUE(r) << k.line;
        EXPECT_EQ(r->type, k.type) << k.line;
        EXPECT_EQ(r->toString(), k.written) << k.line;
        EXPECT_EQ(r->lineNum, 4);
        EXPECT_FALSE(r->comment.has_value());
    }
}

TEST(QVURLRewrite, Matching) {
    auto r = QVLine::createWithString<QVURLRewrite>("example\\.test/x 302-target 302");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->matchesURLString("http://EXAMPLE.test/x?y"));
    EXPECT_FALSE(r->matchesURLString(""));
}

// Patterns come from profiles and downloaded modules. One that backtracks
// exponentially ((a|aa)*c took 7 s on 38 characters, 1.6 times longer per
// character) gives up within the time limit and counts as no match, for
// every kind of line that matches URLs.
TEST(QVURLRewrite, BacktrackingPatternEndsWithinTheTimeLimit) {
    const std::string url = "http://x/" + std::string(60, 'a');
    std::vector<std::function<bool()>> matchers;
    auto rewrite = QVLine::createWithString<QVURLRewrite>("^http://x/(a|aa)*c https://b/ 302");
    auto header = QVLine::createWithString<QVHeaderRewrite>("^http://x/(a|aa)*c header-add X-A b");
    auto mock = QVLine::createWithString<QVMock>("^http://x/(a|aa)*c data-type=text data=\"x\"");
    auto body =
        QVLine::createWithString<QVBodyRewrite>("^http://x/(a|aa)*c response regex \"a\" \"b\"");
    ASSERT_TRUE(rewrite && header && mock && body);
    matchers = {[&] { return rewrite->matchesURLString(url); },
                [&] { return header->matchesURLString(url); },
                [&] { return mock->matchesURLString(url); },
                [&] { return body->canHandleURLString(url); }};
    for (size_t i = 0; i < matchers.size(); ++i) {
        auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(matchers[i]()) << i;
        // A guard against a hang, not a speed figure (sanitizer builds are slow).
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << i;
    }
    // Logged once per pattern, however often it runs out of time.
    EXPECT_FALSE(rewrite->regex->takeFirstStop());
    EXPECT_FALSE(rewrite->matchesURLString(url));
    EXPECT_FALSE(rewrite->regex->takeFirstStop());
    // A pattern that finishes in time still matches.
    EXPECT_TRUE(rewrite->matchesURLString("http://x/aaac"));
}
