// The resolver end to end against real peers on loopback: dnsmasq as the
// upstream, dig and kdig as clients of the local DNS server.

#include <gtest/gtest.h>

#include <future>

#include "DNSTestPeers.h"
#include "QVDNSManager.h"
#include "QVDNSRecord.h"
#include "QVSystemNetwork.h"
#include "QVTimerManager.h"

namespace {

struct Lookup {
    bool success = false;
    bool local = false;
    std::vector<std::string> addresses;
    bool hasReporter = false;
};

Lookup lookup(const std::string& name, uint64_t type = 1, int64_t role = 0) {
    auto promise = std::make_shared<std::promise<Lookup>>();
    auto future = promise->get_future();
    QVDNSManager::sharedInstance().queryIPsForDomain(
        name, type, role,
        [promise](bool ok, bool local, std::vector<std::string> ips, QVDNSUsedAddressReporter r) {
            promise->set_value({ok, local, std::move(ips), bool(r)});
        });
    if (future.wait_for(std::chrono::seconds(15)) != std::future_status::ready) return {};
    return future.get();
}

class Resolver : public ::testing::Test {
protected:
    void SetUp() override {
        QVSystemNetwork::overrideDNSServersForTesting(std::vector<std::string>{});
        QVSystemNetwork::overrideAddressFamiliesForTesting(true, false);
        QVTimerManager::sharedInstance().startTimer();
        auto& m = QVDNSManager::sharedInstance();
        m.cleanAll();
        m.setFakeIPForDNSRequest(false);
        m.setIPv6Enabled(false);
    }
    void TearDown() override {
        QVDNSManager::sharedInstance().cleanAll();
        QVSystemNetwork::clearAddressFamilyOverrideForTesting();
    }
};

}  // namespace

TEST_F(Resolver, NamesResolveThroughDnsmasqOverUDPAndTCP) {
    dnstest::Dnsmasq peer({"host-record=web.veyra.test,127.0.0.1,::1"});
    ASSERT_TRUE(peer.ready());
    auto& m = QVDNSManager::sharedInstance();
    m.setDNSServer({peer.entry()});
    auto udp = lookup("web.veyra.test");
    EXPECT_TRUE(udp.success);
    EXPECT_FALSE(udp.local);
    EXPECT_EQ(udp.addresses, std::vector<std::string>{"127.0.0.1"});
    EXPECT_TRUE(udp.hasReporter);

    m.cleanAll();
    m.setDNSServer({"tcp://" + peer.entry()});
    auto tcp = lookup("web.veyra.test");
    EXPECT_TRUE(tcp.success);
    EXPECT_EQ(tcp.addresses, std::vector<std::string>{"127.0.0.1"});
}
