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

TEST(QVSSLManager, ShouldMitMMatchesHostPatternsAndPortsOnlyWhenEnabled) {
    auto& m = QVSSLManager::sharedInstance();
    m.cleanAll();
    m.setMitMHosts({"*.example.test", "exact.test:8443"});
    EXPECT_FALSE(m.shouldMitM("www.example.test", 443));
    m.setEnable(true);
    struct Case {
        const char* host;
        int64_t port;
        bool intercepted;
    } cases[] = {
        {"www.example.test", 443, true}, {"WWW.Example.TEST", 443, true},
        {"example.test", 443, false},    {"exact.test", 8443, true},
        {"exact.test", 443, false},      {"", 443, false},
        {"other.test", 443, false},
    };
    for (const auto& c : cases) EXPECT_EQ(m.shouldMitM(c.host, c.port), c.intercepted) << c.host;
    m.cleanAll();
    EXPECT_FALSE(m.enable());
    EXPECT_FALSE(m.autoQUICBlock());
}
