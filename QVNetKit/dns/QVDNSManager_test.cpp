#include "QVDNSManager.h"

#include <gtest/gtest.h>

#include "QVDNSUpstreamOptions.h"
#include "QVHost.h"
#include "QVRegularExpression.h"

TEST(QVDNSUpstreamOptions, EntryOptions) {
    auto o = QVDNSUpstreamOptions::optionsWithEntry(
        "  192.0.2.53 #proxy=Office%20HTTP & h3 & skip-cert-verify=off&disable-ipv6&"
        "disable-qtype-x=65, 0,abc,28");
    EXPECT_EQ(o.server, "192.0.2.53");
    EXPECT_EQ(o.proxyPolicy, "Office HTTP");
    EXPECT_TRUE(o.h3);
    EXPECT_FALSE(o.skipCertVerify);
    EXPECT_EQ(o.disabledQueryTypes, (std::set<int64_t>{28, 65}));

    auto bare = QVDNSUpstreamOptions::optionsWithEntry("tls://dot.example.test#proxy");
    EXPECT_EQ(bare.server, "tls://dot.example.test");
    EXPECT_EQ(bare.proxyPolicy, "");
    EXPECT_FALSE(QVDNSUpstreamOptions::optionsWithEntry("192.0.2.1").proxyPolicy);
}

TEST(QVDNSManager, ServerListIsStoredAndSplit) {
    auto& m = QVDNSManager::sharedInstance();
    m.cleanAll();
    EXPECT_TRUE(m.oriDNSServers().empty());
    std::vector<std::string> list = {"192.0.2.1",   "198.51.100.1:5353", "[2001:db8::1]:53",
                                     "2001:db8::2", "192.0.2.9#proxy=P", "tcp://192.0.2.7",
                                     "System",      "dns.example.test"};
    m.setDNSServer(list);
    EXPECT_EQ(m.oriDNSServers(), list);
    auto u = m.upstreamConfiguration();
    EXPECT_EQ(u.IPv4Servers, (std::vector<std::string>{"192.0.2.1", "198.51.100.1:5353"}));
    EXPECT_EQ(u.IPv6Servers, (std::vector<std::string>{"[2001:db8::1]:53", "2001:db8::2"}));
    EXPECT_EQ(u.proxiedServers, (std::vector<std::string>{"192.0.2.9#proxy=P"}));
    EXPECT_EQ(u.TCPServices, (std::vector<std::string>{"tcp://192.0.2.7"}));
    EXPECT_TRUE(u.useSystemResolver);
    m.cleanAll();
}

TEST(QVDNSManager, AlwaysRealIPsAndHosts) {
    auto& m = QVDNSManager::sharedInstance();
    m.cleanAll();
    m.setAlwaysRealIPs({"*.lan", "(bad"});
    auto e = m.alwaysRealIPExpressions();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0]->numberOfMatches("NAS.LAN"), 1u);

    auto a = QVLine::createWithString<QVHost>("a.example.test = 192.0.2.1");
    auto b = QVLine::createWithString<QVHost>("b.example.test = 192.0.2.2");
    auto equalToA = QVLine::createWithString<QVHost>("a.example.test = 192.0.2.1");
    ASSERT_TRUE(a && b && equalToA);
    m.addHosts({});
    m.addHosts({a, b});
    m.addHosts({equalToA});
    m.removeHosts({a});
    EXPECT_EQ(m.hosts(), (std::vector<std::shared_ptr<QVHost>>{b, equalToA}));
    m.removeHosts({});
    EXPECT_EQ(m.hosts().size(), 2u);
    m.cleanAll();
    EXPECT_TRUE(m.hosts().empty());
}
