#include "QVRunManager.h"

#include <gtest/gtest.h>

TEST(QVRunManager, ListsAreAbsentUntilSetAndReplacedAsAWhole) {
    auto& m = QVRunManager::sharedInstance();
    m.setSkipProxy(std::nullopt);
    m.setTunExcludedRoutesV4(std::nullopt);
    EXPECT_FALSE(m.skipProxy());
    m.setSkipProxy(std::vector<std::string>{"a", "b"});
    auto list = *m.skipProxy();
    list.push_back("c");
    EXPECT_EQ(m.skipProxy()->size(), 2u);  // a copy was edited
    m.setSkipProxy(list);
    EXPECT_EQ(m.skipProxy(), (std::vector<std::string>{"a", "b", "c"}));
    m.setTunExcludedRoutesV4(std::vector<std::string>{});
    EXPECT_TRUE(m.tunExcludedRoutesV4() && m.tunExcludedRoutesV4()->empty());
    EXPECT_FALSE(m.tunIncludedRoutesV6());
    m.setSkipProxy(std::nullopt);
    m.setTunExcludedRoutesV4(std::nullopt);
}
