// The upstream configuration: lists split by transport, pools, the
// per-network override, the pool of each role and the "system" expansion.
// The operating system's servers are a test list, never the machine's.

#include <gtest/gtest.h>

#include "QVDNSManager.h"
#include "QVEngineState.h"
#include "QVRegularExpression.h"
#include "QVSystemNetwork.h"
#include "QVUtils.h"

namespace {

using List = std::vector<std::string>;

class DNSConfiguration : public ::testing::Test {
protected:
    void SetUp() override {
        QVSystemNetwork::overrideDNSServersForTesting(
            List{"192.0.2.53", "2001:db8::53", "198.18.0.2", "fd12::2"});
        QVDNSManager::sharedInstance().cleanAll();
    }
    void TearDown() override {
        QVDNSManager::sharedInstance().cleanAll();
        QVSystemNetwork::overrideDNSServersForTesting(std::nullopt);
    }
    QVDNSManager& m = QVDNSManager::sharedInstance();

    // Waits for what was queued on the redirect queue.
    void flush() {
        m.redirectQueue()->sync([] {});
    }
};

}  // namespace

TEST_F(DNSConfiguration, PlainEntriesSplitByTransport) {
    m.setDNSServer({"192.0.2.1", "192.0.2.1:53", "192.0.2.2:5353", "2001:db8::1",
                    "[2001:db8::2]:5353", "192.0.2.8:0", "dns.example.test",
                    "SYSTEM#disable-ipv6=1", "198.18.0.1", "0.0.0.0", "SYSLIB", "syslib#proxy=Home",
                    "tcp://192.0.2.9#proxy=Home", "tcp://192.0.2.9:5353", "tcp://bad"});
    auto base = m.upstreamConfiguration();
    EXPECT_EQ(base->dnsServers,
              (List{"192.0.2.1", "192.0.2.2:5353", "192.0.2.53#disable-ipv6=1", "198.18.0.1"}));
    EXPECT_EQ(base->dns6Servers,
              (List{"2001:db8::1", "[2001:db8::2]:5353", "2001:db8::53#disable-ipv6=1"}));
    EXPECT_EQ(base->proxiedDNSServers, (List{"syslib#proxy=Home", "192.0.2.9#proxy=Home"}));
    EXPECT_EQ(base->tcpServices, List{"tcp://192.0.2.9:5353"});
    EXPECT_TRUE(base->useSysLib);
    EXPECT_TRUE(m.useSysLib());
    EXPECT_EQ(m.oriDNSServers().size(), 15u);
    EXPECT_EQ(m.effectiveUpstreamConfiguration(), base);
}

TEST_F(DNSConfiguration, PoolsAndRoles) {
    m.setDNSServer({"192.0.2.1"});
    m.setDirectDNSServers({"H3://dns.example.test/q#proxy=A", "TLS://192.0.2.1#skip-cert-verify",
                           "quic://192.0.2.3:8853", "https://doh.example.test/dns-query",
                           "192.0.2.4"});
    m.setProxyDNSServers({"dns.example.test", "192.0.2.8:0"});  // nothing usable
    m.setFallbackDNSServers({"syslib"});
    auto base = m.upstreamConfiguration();
    ASSERT_TRUE(base->directPool);
    EXPECT_EQ(base->directPool->doH3Services, List{"https://dns.example.test/q#proxy=A"});
    EXPECT_EQ(base->directPool->doTServices, List{"192.0.2.1#skip-cert-verify"});
    EXPECT_EQ(base->directPool->doQServices, List{"192.0.2.3:8853"});
    EXPECT_EQ(base->directPool->doHServices, List{"https://doh.example.test/dns-query"});
    EXPECT_EQ(base->directPool->dnsServers, List{"192.0.2.4"});
    EXPECT_FALSE(base->proxyPool);
    EXPECT_EQ(base->proxyPoolEntries, (List{"dns.example.test", "192.0.2.8:0"}));
    ASSERT_TRUE(base->fallbackPool);  // "syslib" alone is usable
    EXPECT_TRUE(base->fallbackPool->useSysLib);

    EXPECT_EQ(m._poolForRole(QVDNSRoleDirect), base->directPool);
    EXPECT_EQ(m._poolForRole(QVDNSRoleProxyServer), base);  // falls back to the primary
    EXPECT_EQ(m._poolForRole(QVDNSRoleFallback), base->fallbackPool);
    EXPECT_EQ(m._poolForRole(QVDNSRolePrimary), base);
    EXPECT_TRUE(m._roleHasDedicatedPool(QVDNSRoleDirect));
    EXPECT_FALSE(m._roleHasDedicatedPool(QVDNSRoleProxyServer));
    EXPECT_FALSE(m._roleHasDedicatedPool(QVDNSRoleFallback));

    m.setDirectDNSServers({});
    EXPECT_FALSE(m.upstreamConfiguration()->directPool);
    EXPECT_FALSE(m.upstreamConfiguration()->directPoolEntries);

    auto& policies = QVEngineState::shared();
    policies.setOutboundMode(1);
    EXPECT_TRUE(m._domainIsDirectBound("any.example.test"));
    policies.setOutboundMode(2);
    EXPECT_FALSE(m._domainIsDirectBound("any.example.test"));
    policies.setOutboundMode(0);
}

TEST_F(DNSConfiguration, NetworkOverride) {
    m.setDNSServer({"192.0.2.1", "tcp://192.0.2.7"});
    m.setDoHService({"https://doh.example.test/dns-query"});
    const uint64_t before = m.upstreamConfiguration()->generation;
    m.clearNetworkOverride();  // none active: nothing is published
    EXPECT_EQ(m.upstreamConfiguration()->generation, before);

    m.setNetworkOverridePlainServers({"192.0.2.99"}, {}, true);
    auto effective = m.effectiveUpstreamConfiguration();
    EXPECT_TRUE(m.upstreamConfiguration()->overrideActive);
    EXPECT_EQ(effective->generation, m.upstreamConfiguration()->generation);
    EXPECT_EQ(effective->dnsServers, List{"192.0.2.99"});
    EXPECT_TRUE(effective->doHServices.empty());
    EXPECT_TRUE(effective->tcpServices.empty());  // the override's plain list has none

    m.setNetworkOverridePlainServers({}, {"tls://192.0.2.5", "tcp://192.0.2.6"}, false);
    effective = m.effectiveUpstreamConfiguration();
    EXPECT_EQ(effective->dnsServers, List{"192.0.2.1"});
    EXPECT_EQ(effective->doTServices, List{"192.0.2.5"});
    EXPECT_EQ(effective->tcpServices, List{"tcp://192.0.2.6"});
    EXPECT_TRUE(effective->doHServices.empty());

    // A later primary list changes the base but not what role 0 uses for the
    // overridden lists.
    m.setNetworkOverridePlainServers({"192.0.2.99"}, {}, false);
    m.setDNSServer({"192.0.2.2"});
    EXPECT_EQ(m.upstreamConfiguration()->dnsServers, List{"192.0.2.2"});
    EXPECT_EQ(m._poolForRole(QVDNSRolePrimary)->dnsServers, List{"192.0.2.99"});
    EXPECT_EQ(m._poolForRole(QVDNSRolePrimary)->doHServices,
              List{"https://doh.example.test/dns-query"});

    m.clearNetworkOverride();
    EXPECT_EQ(m._poolForRole(QVDNSRolePrimary)->dnsServers, List{"192.0.2.2"});

    // cleanAll ends the override and every pool.
    m.setNetworkOverridePlainServers({"192.0.2.99"}, {}, false);
    m.cleanAll();
    EXPECT_FALSE(m.upstreamConfiguration()->overrideActive);
    EXPECT_TRUE(m.oriDNSServers().empty());
    EXPECT_TRUE(m._poolForRole(QVDNSRoleDirect)->dnsServers.empty());
}

TEST_F(DNSConfiguration, SystemEntriesFollowNetworkChanges) {
    m.setDNSServer({"system"});
    m.setDirectDNSServers({"SYSTEM"});
    m.setFallbackDNSServers({"system"});
    EXPECT_EQ(m.upstreamConfiguration()->dnsServers, List{"192.0.2.53"});

    QVSystemNetwork::overrideDNSServersForTesting(List{"192.0.2.77"});
    m.networkChanged();
    flush();
    flush();  // the re-expansion queues the setters' own blocks
    auto base = m.upstreamConfiguration();
    EXPECT_EQ(base->dnsServers, List{"192.0.2.77"});
    EXPECT_EQ(base->directPool->dnsServers, List{"192.0.2.77"});
    EXPECT_EQ(base->fallbackPool->dnsServers, List{"192.0.2.53"});  // kept as it was set

    // Only the exact entry "system" of the primary list is refreshed.
    m.setDNSServer({"System"});
    QVSystemNetwork::overrideDNSServersForTesting(List{"192.0.2.88"});
    m.networkChanged();
    flush();
    flush();
    EXPECT_EQ(m.upstreamConfiguration()->dnsServers, List{"192.0.2.77"});
}

TEST_F(DNSConfiguration, AlwaysRealIPPatterns) {
    m.setAlwaysRealIPs({"*.example", "(bad"});
    auto expressions = m.alwaysRealIPExpressions();
    ASSERT_EQ(expressions.size(), 1u);
    EXPECT_TRUE(QVUtils::stringMatchExpression("a.example", expressions[0].get()));
    EXPECT_TRUE(QVUtils::stringMatchExpression("A.Example", expressions[0].get()));
    EXPECT_FALSE(QVUtils::stringMatchExpression("example", expressions[0].get()));
    m.cleanAll();  // the patterns outlive a reset
    EXPECT_EQ(m.alwaysRealIPExpressions().size(), 1u);
    m.setAlwaysRealIPs({});
}
