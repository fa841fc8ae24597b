#include "QVRewriteManagers.h"

#include <gtest/gtest.h>

TEST(QVRewriteManagers, NumbersLinesAndStartsAgainAfterCleaning) {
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
