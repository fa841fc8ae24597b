#include "QVSSLManager.h"

#include <gtest/gtest.h>

TEST(QVSSLManager, HostList) {
    auto& m = QVSSLManager::sharedInstance();
    m.cleanAll();
    m.removeMitMHosts({"a"});
    EXPECT_FALSE(m.applyHosts());
    m.setMitMHosts({"a", "b", "a", "c"});
    m.removeMitMHosts({"a", "x"});
    EXPECT_EQ(m.applyHosts(), (std::vector<std::string>{"b", "c"}));
    m.cleanAll();
    EXPECT_FALSE(m.applyHosts());
}
