#include "QVURLRewrite.h"

#include <gtest/gtest.h>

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

TEST(QVURLRewrite, MatchingAndManager) {
    auto r = QVLine::createWithString<QVURLRewrite>("example\\.test/x 302-target 302");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->matchesURLString("http://EXAMPLE.test/x?y"));
    EXPECT_FALSE(r->matchesURLString(""));
    auto& m = QVURLRewriteManager::sharedInstance();
    m.cleanAll();
    auto a = QVLine::createWithString<QVURLRewrite>("a b 302");
    auto b = QVLine::createWithString<QVURLRewrite>("c d 307");
    m.addURLRewrite(a);
    m.addURLRewrite(nullptr);
    m.addURLRewrite(b);
    EXPECT_EQ(a->id_, 1);
    EXPECT_EQ(b->id_, 2);
    m.removeURLRewriteByID(99);
    m.removeURLRewriteByID(1);
    EXPECT_EQ(m.currentURLRewrites().size(), 1u);
    m.cleanAll();
    m.addURLRewrite(a);
    EXPECT_EQ(a->id_, 1);
    m.cleanAll();
}
