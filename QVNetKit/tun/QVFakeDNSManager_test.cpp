#include "QVFakeDNSManager.h"

#include <gtest/gtest.h>

#include "QVRegularExpression.h"

TEST(QVFakeDNSManager, PatternsAndExpressions) {
    auto& m = QVFakeDNSManager::sharedInstance();
    m.cleanAll();
    EXPECT_FALSE(m.alwaysRealIPPatterns());

    m.setAlwaysRealIPs({"*.LAN", "printer.example.test", "bad[", "*.lan"});
    EXPECT_EQ(m.alwaysRealIPPatterns(),
              (std::vector<std::string>{"*.LAN", "printer.example.test", "bad[", "*.lan"}));
    auto expressions = m.alwaysRealIPExpressions();
    ASSERT_EQ(expressions.size(), 3u);  // the text that does not compile gets none
    EXPECT_EQ(expressions[0]->numberOfMatches("nas.lan"), 1u);
    EXPECT_EQ(expressions[0]->numberOfMatches("nas.lan.example.test"), 0u);
    EXPECT_EQ(expressions[1]->numberOfMatches("PRINTER.example.test"), 1u);
    EXPECT_EQ(expressions[1]->numberOfMatches("printerXexample.test"), 0u);

    m.setAlwaysRealIPs({});
    EXPECT_EQ(m.alwaysRealIPPatterns(), std::vector<std::string>{});
    EXPECT_TRUE(m.alwaysRealIPExpressions().empty());
    m.cleanAll();
}
