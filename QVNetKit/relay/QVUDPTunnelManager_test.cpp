// The UDP relay's routing (mode, flow memo, rules, resolution, QUIC blocking,
// UDP capability, refusals and their notices), its records within their
// limits, send results, replies and internal endpoints.

#include "QVUDPTunnelManager.h"

#include <nlohmann/json.hpp>
#include <set>

#include "QUICTestSupport.h"
#include "InterceptionTestSupport.h"
#include "QVDirectAdapterFactory.h"
#include "QVDirectUDPAdapter.h"
#include "QVFakeDNSManager.h"
#include "QVProtocolSniffer.h"
#include "ResolverGuard.h"
#include "UDPRelayTestFixture.h"

namespace {

using namespace udprelaytest;
using qv::test::LogCapture;

// A QUIC-looking datagram: a long header of version 1.
std::vector<uint8_t> quicDatagram() {
    std::vector<uint8_t> data(1200, 0);
    data[0] = 0xC0;
    data[4] = 0x01;
    return data;
}

TEST_F(UDPRelayTest, RuleToAProxySendsWithTheDomainAndNoLookup) {
    auto proxy = policy("Proxy");
    useRules({"DOMAIN-SUFFIX,example.test,Proxy", "FINAL,REJECT"});
    relay_->writeDataToDomain(payload("ping"), "10.0.0.2", 5000, "udp.example.test", 53);
    settle();
    auto writes = proxy->adapter->writes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].toHost, "udp.example.test");
    EXPECT_EQ(writes[0].toPort, 53);
    EXPECT_EQ(writes[0].fromHost, "10.0.0.2");
    EXPECT_EQ(writes[0].fromPort, 5000);
    EXPECT_EQ(writes[0].data, payload("ping"));
    EXPECT_TRUE(resolver_.questions().empty());
    auto sent = record(writes[0].tag);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->status, QVUDPTunnelRecord::StatusSent);
    EXPECT_EQ(sent->policyName, "Proxy");
    EXPECT_EQ(sent->host, "udp.example.test");
    EXPECT_EQ(sent->outboundMode, "");
    EXPECT_EQ(sent->t_rule_found, 100);
    EXPECT_EQ(sent->t_end, 100);
    EXPECT_EQ(relay_->recordCountForTesting(), 0u);
}

TEST_F(UDPRelayTest, ModesAndTheFinalRuleDecideWhetherTheNameIsResolved) {
    auto proxy = policy("Proxy");
    resolver_.answer("final.example.test", {"192.0.2.7"});
    useRules({"IP-CIDR,10.0.0.0/8,REJECT", "FINAL,Proxy"});
    // Only FINAL matches, after an address rule: resolve (primary role),
    // then send to the address.
    relay_->writeDataToDomain(payload("a"), "10.0.0.2", 5000, "final.example.test", 443);
    settle();
    ASSERT_EQ(proxy->adapter->writes().size(), 1u);
    EXPECT_EQ(proxy->adapter->writes()[0].toHost, "192.0.2.7");
    ASSERT_EQ(resolver_.questions().size(), 1u);
    EXPECT_EQ(resolver_.questions()[0].role, 0);
    EXPECT_EQ(resolver_.used(), std::vector<std::string>{"192.0.2.7"});

    // Global mode with a proxy selected: no lookup, the log says why.
    LogCapture log;
    auto& policies = QVEngineState::shared();
    policies.setOutboundMode(2);
    registry_->setSelection(proxy);
    relay_->writeDataToDomain(payload("b"), "10.0.0.2", 5001, "global.example.test", 443);
    settle();
    ASSERT_EQ(proxy->adapter->writes().size(), 2u);
    EXPECT_EQ(proxy->adapter->writes()[1].toHost, "global.example.test");
    EXPECT_EQ(resolver_.questions().size(), 1u);
    EXPECT_TRUE(log.contains("[RESOLVE] Not resolve due to all proxy mode"));
    EXPECT_EQ(record(proxy->adapter->writes()[1].tag)->outboundMode, "PROXY MODE");

    // Direct mode: resolved with the direct role, and a fake destination
    // learns the real address behind it.
    policies.setOutboundMode(1);
    resolver_.answer("direct.example.test", {"127.0.0.1"});
    relay_->writeDataToDomain(payload("c"), "10.0.0.2", 5002, "direct.example.test", 9,
                              "198.18.0.77");
    settle();
    ASSERT_EQ(resolver_.questions().size(), 2u);
    EXPECT_EQ(resolver_.questions()[1].role, 1);
    EXPECT_EQ(QVFakeDNSManager::sharedInstance().getFakeIPForRealIP("127.0.0.1"), "198.18.0.77");
    bool directMode = false;
    for (const auto& [id, r] : records()) directMode |= r.outboundMode == "DIRECT MODE";
    EXPECT_TRUE(directMode);
}

TEST_F(UDPRelayTest, ANameIsLookedUpOnlyWhenARuleOrThePolicyNeedsItsAddress) {
    auto proxy = policy("Proxy");
    struct Case {
        const char* name;
        std::vector<std::string> rules;
        std::string host;
        bool lookedUp;
        const char* sentTo;  // none: refused
    };
    const std::vector<Case> cases = {
        {"only FINAL, a proxy", {"FINAL,Proxy"}, "final.example.test", false, "final.example.test"},
        {"only FINAL, REJECT", {"FINAL,REJECT"}, "rejected.example.test", false, nullptr},
        {"a domain rule before FINAL",
         {"DOMAIN,other.test,REJECT", "FINAL,Proxy,dns-failed"},
         "plain.example.test",
         false,
         "plain.example.test"},
        {"an address rule marked no-resolve",
         {"IP-CIDR,10.0.0.0/8,REJECT,no-resolve", "FINAL,Proxy"},
         "quiet.example.test",
         false,
         "quiet.example.test"},
        {"an address rule",
         {"IP-CIDR,10.0.0.0/8,REJECT", "FINAL,Proxy"},
         "cidr.example.test",
         true,
         "192.0.2.7"},
    };
    int64_t port = 6000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        resolver_.answer(c.host, {"192.0.2.7"});
        useRules(c.rules);
        const size_t questions = resolver_.questions().size();
        const size_t writes = proxy->adapter->writes().size();
        relay_->writeDataToDomain(payload("q"), "10.0.0.2", ++port, c.host, 443);
        settle();
        EXPECT_EQ(resolver_.questions().size() - questions, c.lookedUp ? 1u : 0u);
        auto sent = proxy->adapter->writes();
        if (!c.sentTo) {
            EXPECT_EQ(sent.size(), writes);
            continue;
        }
        ASSERT_EQ(sent.size(), writes + 1);
        EXPECT_EQ(sent.back().toHost, c.sentTo);
    }
}

TEST_F(UDPRelayTest, FailedResolutionFallsToFinalDnsFailedOrDropsTheDatagram) {
    auto proxy = policy("Proxy");
    LogCapture log;
    // The address rule is why the name is looked up at all.
    useRules({"IP-CIDR,10.0.0.0/8,REJECT", "FINAL,Proxy,dns-failed"});
    relay_->writeDataToDomain(payload("a"), "10.0.0.2", 5000, "nx.example.test", 443);
    settle();
    ASSERT_EQ(proxy->adapter->writes().size(), 1u);
    EXPECT_EQ(proxy->adapter->writes()[0].toHost, "nx.example.test");
    EXPECT_TRUE(
        log.contains("DNS failed for nx.example.test; FINAL,Proxy,dns-failed takes the flow"));

    useRules({"IP-CIDR,10.0.0.0/8,REJECT", "FINAL,Proxy"});
    relay_->writeDataToDomain(payload("b"), "10.0.0.2", 5001, "nx.example.test", 443);
    settle();
    EXPECT_EQ(proxy->adapter->writes().size(), 1u);
    EXPECT_TRUE(
        log.contains("UDP(2) from 10.0.0.2:5001 to nx.example.test:443 not sent: DNS "
                     "resolution failed."));
    EXPECT_TRUE(log.contains("UDP(2) resolution failed destination=nx.example.test:443"));
    EXPECT_EQ(record(2)->status, QVUDPTunnelRecord::StatusFailed);
    EXPECT_EQ(record(2)->t_end, 100);
}

TEST_F(UDPRelayTest, FlowMemoSparesTheRulesUntilTheyChange) {
    auto proxy = policy("Proxy");
    useRules({"DOMAIN,memo.example.test,Proxy", "FINAL,REJECT"});
    for (int i = 0; i < 3; ++i) {
        relay_->writeDataToDomain(payload("x"), "10.0.0.2", 5000, "memo.example.test", 443);
    }
    EXPECT_EQ(relay_->flowMemoHitCountForTesting(), 2u);
    EXPECT_EQ(relay_->flowMemoCountForTesting(), 1u);
    // The same four values as QUIC are another flow.
    relay_->writeDataToDomain(quicDatagram(), "10.0.0.2", 5000, "memo.example.test", 443);
    EXPECT_EQ(relay_->flowMemoCountForTesting(), 2u);
    EXPECT_EQ(relay_->flowMemoHitCountForTesting(), 2u);
    // 61 s later the memo has expired.
    relay_->setTimeForTesting(161);
    relay_->writeDataToDomain(payload("x"), "10.0.0.2", 5000, "memo.example.test", 443);
    EXPECT_EQ(relay_->flowMemoHitCountForTesting(), 2u);
    // New rules: the memo is dropped and the new rule decides.
    auto other = policy("Other");
    useRules({"DOMAIN,memo.example.test,Other", "FINAL,REJECT"});
    relay_->writeDataToDomain(payload("x"), "10.0.0.2", 5000, "memo.example.test", 443);
    settle();
    EXPECT_EQ(relay_->flowMemoHitCountForTesting(), 2u);
    EXPECT_EQ(other->adapter->writes().size(), 1u);
    EXPECT_EQ(proxy->adapter->writes().size(), 5u);
}

TEST_F(UDPRelayTest, FlowMemosAreBoundedByIdleTimeThenByAge) {
    auto proxy = policy("Proxy");
    useRules({"DOMAIN,many.example.test,Proxy", "FINAL,REJECT"});
    const auto fill = [&](int64_t fromPort, int64_t count) {
        for (int64_t i = 0; i < count; ++i) {
            relay_->writeDataToDomain(payload("m"), "10.0.0.3", fromPort + i, "many.example.test",
                                      53);
        }
    };
    relay_->setTimeForTesting(10);
    fill(1, 100);
    relay_->setTimeForTesting(100);
    fill(101, 1948);
    ASSERT_EQ(relay_->flowMemoCountForTesting(), 2048u);
    // A new key at t=130: the 100 memos idle for 120 s go, nothing else.
    relay_->setTimeForTesting(130);
    fill(3000, 1);
    EXPECT_EQ(relay_->flowMemoCountForTesting(), 1949u);
    fill(4000, 99);
    ASSERT_EQ(relay_->flowMemoCountForTesting(), 2048u);
    // All fresh: the 512 least recently used go.
    fill(5000, 1);
    EXPECT_EQ(relay_->flowMemoCountForTesting(), 2048u - 512u + 1u);
    relay_->resetFlowMemosForTesting();
    EXPECT_EQ(relay_->flowMemoCountForTesting(), 0u);
}

TEST_F(UDPRelayTest, QUICBlockingRefusesProxiedQUICWithAnICMPNotice) {
    auto proxy = policy("Proxy");
    std::vector<std::string> notices;
    relay_->setUdpRejectHandler(
        [&](const std::string& src, int64_t sport, const std::string& dst, int64_t dport) {
            notices.push_back(src + ":" + std::to_string(sport) + ">" + dst + ":" +
                              std::to_string(dport));
        });
    LogCapture log;
    QVEngineState::shared().setBlockQUIC(2);
    useRules({"IP-CIDR,192.0.2.0/24,Proxy", "IP-CIDR,127.0.0.0/8,DIRECT", "FINAL,REJECT"});
    relay_->writeData(quicDatagram(), "10.0.0.2", 5000, "192.0.2.1", 443);
    relay_->writeData(quicDatagram(), "10.0.0.2", 5001, "127.0.0.1", 9);
    relay_->writeData(payload("not quic"), "10.0.0.2", 5002, "192.0.2.1", 443);
    settle();
    EXPECT_TRUE(log.contains("UDP(1) to 192.0.2.1:443 not sent: QUIC blocked by policy."));
    EXPECT_FALSE(log.contains("UDP(2) to 127.0.0.1:9 not sent: QUIC blocked"));
    EXPECT_EQ(notices, std::vector<std::string>{"10.0.0.2:5000>192.0.2.1:443"});
    EXPECT_EQ(record(1)->policyName, "REJECT");
    EXPECT_EQ(record(1)->status, QVUDPTunnelRecord::StatusFailed);
    EXPECT_EQ(proxy->adapter->writes().size(), 1u);  // the datagram that is no QUIC

    // Mode 1 blocks even DIRECT; interception's automatic block takes
    // intercepted hosts whatever the mode.
    QVEngineState::shared().setBlockQUIC(1);
    relay_->writeData(quicDatagram(), "10.0.0.2", 5003, "127.0.0.1", 9);
    QVEngineState::shared().setBlockQUIC(0);
    auto& ssl = QVSSLManager::sharedInstance();
    // Interception decides for a host only with an authority to issue leaves.
    ssl.setCertificateStore(std::make_shared<QVIssuingStoreForTests>());
    ssl.setEnable(true);
    ssl.setAutoQUICBlock(true);
    ssl.setMitMHosts({"*.mitm.example.test"});
    useRules({"DOMAIN-SUFFIX,example.test,Proxy", "FINAL,REJECT"});
    relay_->writeDataToDomain(quicDatagram(), "10.0.0.2", 5004, "www.mitm.example.test", 443);
    relay_->writeDataToDomain(quicDatagram(), "10.0.0.2", 5005, "www.plain.example.test", 443);
    settle();
    EXPECT_TRUE(log.contains("UDP(4) to 127.0.0.1:9 not sent: QUIC blocked by policy."));
    EXPECT_TRUE(
        log.contains("UDP(5) to www.mitm.example.test:443 not sent: QUIC blocked by policy."));
    EXPECT_FALSE(log.contains("UDP(6) to www.plain.example.test:443 not sent"));
}

TEST_F(UDPRelayTest, PoliciesWithoutUDPAreRefusedOrFallBackToDirect) {
    auto noUDP = policy("NoUDP");
    noUDP->udp = false;
    auto disabled = policy("Disabled");
    disabled->udpRelayDisabled = true;
    auto empty = policy("Empty");
    empty->givesAdapter = false;
    LogCapture log;
    useRules(
        {"DOMAIN,a.test,NoUDP", "DOMAIN,b.test,Disabled", "DOMAIN,c.test,Empty", "FINAL,REJECT"});
    relay_->writeDataToDomain(payload("1"), "10.0.0.2", 1, "a.test", 53);
    relay_->writeDataToDomain(payload("2"), "10.0.0.2", 2, "b.test", 53);
    relay_->writeDataToDomain(payload("3"), "10.0.0.2", 3, "c.test", 53);
    settle();
    EXPECT_TRUE(
        log.contains("UDP(1) from 10.0.0.2:1 to a.test:53 not sent: policy NoUDP does not "
                     "support UDP."));
    EXPECT_TRUE(log.contains("UDP(1) send skipped policy=NoUDP"));
    EXPECT_TRUE(
        log.contains("UDP(2) from 10.0.0.2:2 to b.test:53 not sent: policy Disabled has UDP "
                     "relay disabled by configuration."));
    EXPECT_TRUE(log.contains("UDP(3) from 10.0.0.2:3 to c.test:53 rejected: no adapter."));
    EXPECT_TRUE(log.contains("UDP(3) rejected policy=REJECT"));
    for (int64_t id : {1, 2, 3}) {
        ASSERT_TRUE(record(id)) << id;
        EXPECT_EQ(record(id)->status, QVUDPTunnelRecord::StatusFailed) << id;
    }
    EXPECT_EQ(record(3)->policyName, "REJECT");
    EXPECT_TRUE(noUDP->adapter->writes().empty());

    // With "udp-policy-not-supported-behaviour" = DIRECT the flow goes direct.
    QVEngineState::shared().setUdpUnsupportedPolicyFallsBackToDirect(true);
    resolver_.answer("a.test", {"127.0.0.1"});
    // The direct send gets the name as routed and has the system library
    // resolve it: a hosts line answers, never the machine's resolver.
    veyra::test::ResolverHosts hosts{{"a.test", {"127.0.0.1"}}};
    relay_->writeDataToDomain(payload("4"), "10.0.0.2", 4, "a.test", 9);
    settle();
    EXPECT_TRUE(
        log.contains("UDP(4) to a.test:9: policy NoUDP has no UDP relay, sending direct "
                     "per udp-policy-not-supported-behaviour."));
    EXPECT_FALSE(log.contains("UDP(4) from 10.0.0.2:4 to a.test:9 not sent"));
    // The direct socket looks the name up on its own queue.
    EXPECT_TRUE(sockettest::waitUntil([&] { return hosts.returned() >= 1; }));
}

TEST_F(UDPRelayTest, RejectPoliciesNoticeTheClientByTheirMode) {
    std::vector<int64_t> noticed;
    relay_->setUdpRejectHandler([&](const std::string&, int64_t sport, const std::string&,
                                    int64_t) { noticed.push_back(sport); });
    useRules({"IP-CIDR,192.0.2.0/24,REJECT-DROP", "FINAL,REJECT"});
    relay_->writeData(payload("drop"), "10.0.0.2", 1, "192.0.2.1", 53);
    relay_->writeData(payload("reject"), "10.0.0.2", 2, "198.51.100.1", 53);
    settle();
    EXPECT_EQ(noticed, std::vector<int64_t>{2});
    // A host rejected more than 50 times within 30 s is escalated to a drop.
    for (int64_t port = 3; port < 60; ++port) {
        relay_->writeData(payload("reject"), "10.0.0.2", port, "198.51.100.1", 53);
    }
    ASSERT_GE(noticed.size(), 49u);
    EXPECT_LE(noticed.size(), 52u);
    EXPECT_LT(noticed.back(), 55);
}

TEST_F(UDPRelayTest, AnAddressOnlyAdapterGetsTheNameResolvedOnce) {
    auto wireguard = policy("WG");
    wireguard->adapter->addressOnly = true;
    resolver_.answer("wg.example.test", {"192.0.2.44"});
    useRules({"DOMAIN,wg.example.test,WG", "FINAL,REJECT"});
    relay_->writeDataToDomain(payload("w"), "10.0.0.2", 1, "wg.example.test", 51820);
    settle();
    ASSERT_EQ(resolver_.questions().size(), 1u);
    ASSERT_EQ(wireguard->adapter->writes().size(), 1u);
    EXPECT_EQ(wireguard->adapter->writes()[0].toHost, "192.0.2.44");
    EXPECT_EQ(record(1)->status, QVUDPTunnelRecord::StatusSent);

    // A name nobody resolves under FINAL's dns-failed: the address-only
    // adapter cannot take the name, so the datagram is dropped once instead
    // of going round between resolution and the adapter.
    LogCapture log;
    useRules({"IP-CIDR,10.0.0.0/8,REJECT", "FINAL,WG,dns-failed"});
    relay_->writeDataToDomain(payload("w"), "10.0.0.2", 2, "nx.example.test", 51820);
    settle();
    EXPECT_EQ(resolver_.questions().size(), 3u);
    EXPECT_EQ(wireguard->adapter->writes().size(), 1u);
    EXPECT_EQ(record(2)->status, QVUDPTunnelRecord::StatusFailed);
    EXPECT_TRUE(
        log.contains("UDP(2) from 10.0.0.2:2 to nx.example.test:51820 not sent: DNS "
                     "resolution failed."));
}

// ---- Records -----------------------------------------------------------------------------

TEST_F(UDPRelayTest, RecordsInFlightAreTrimmedPastTheSoftLimit) {
    auto proxy = policy("Proxy");
    proxy->adapter->reportsSent = false;
    useRules({"FINAL,Proxy"});
    uint64_t evicted = 0;
    auto trimmed = qv::NotificationCenter::defaultCenter().addObserver(
        QVUDPTunnelRecordsTrimmedNotification, relay_.get(), [&](const qv::Notification& n) {
            evicted = std::any_cast<nlohmann::json>(n.userInfo)["evicted"].get<uint64_t>();
        });
    LogCapture log;
    for (int64_t i = 0; i < 2049; ++i) {
        relay_->setTimeForTesting(100 + double(i) / 1000);
        relay_->writeData(payload("r"), "10.0.0.2", 1, "192.0.2.1", 53);
    }
    settle();
    EXPECT_EQ(relay_->recordCountForTesting(), 2049u);
    EXPECT_FALSE(log.contains("UDP records trimmed"));
    relay_->writeData(payload("r"), "10.0.0.2", 1, "192.0.2.1", 53);
    settle();
    EXPECT_EQ(relay_->recordCountForTesting(), 2033u);
    EXPECT_TRUE(log.contains("UDP records trimmed: evicted 17, count 2049 -> 2032"));
    EXPECT_EQ(evicted, 17u);
    for (int64_t id = 1; id <= 17; ++id)
        EXPECT_EQ(record(id)->status, QVUDPTunnelRecord::StatusTimedOut);
    EXPECT_EQ(record(18)->status, QVUDPTunnelRecord::StatusPending);
    EXPECT_EQ(relay_->currentUDPTunnelRecordJSONs().size(), 2033u);

    // Memory pressure halves the limits: 2033 > 1536, so down to 1024.
    relay_->_handleMemoryPressure();
    settle();
    EXPECT_EQ(relay_->recordCountForTesting(), 1024u);
    EXPECT_TRUE(log.contains("UDP records trimmed: evicted 1009, count 2033 -> 1024"));
    // 30 s after the event the normal limits hold again.
    relay_->setTimeForTesting(200);
    relay_->writeData(payload("r"), "10.0.0.2", 1, "192.0.2.1", 53);
    settle();
    EXPECT_EQ(relay_->recordCountForTesting(), 1025u);
    qv::NotificationCenter::defaultCenter().removeObserver(trimmed);
}

TEST_F(UDPRelayTest, UnreportedRecordsTimeOutAndSendReportsEndThem) {
    auto proxy = policy("Proxy");
    proxy->adapter->reportsSent = false;
    useRules({"FINAL,Proxy"});
    LogCapture log;
    relay_->writeData(payload("1"), "10.0.0.2", 1, "192.0.2.1", 53);
    relay_->writeData(payload("2"), "10.0.0.2", 2, "192.0.2.1", 53);
    relay_->writeData(payload("3"), "10.0.0.2", 3, "192.0.2.1", 53);
    settle();
    relay_->didNotSendUDPTag(2);
    relay_->didSendUDPTag(3);
    relay_->didSendUDPTag(-1);
    relay_->didSendUDPTag(99);
    relay_->didNotSendUDPTag(98);
    settle();
    EXPECT_EQ(record(2)->status, QVUDPTunnelRecord::StatusFailed);
    EXPECT_TRUE(log.contains("UDP(2) from 10.0.0.2:2 to 192.0.2.1:53 failed to send."));
    EXPECT_EQ(record(3)->status, QVUDPTunnelRecord::StatusSent);
    EXPECT_TRUE(log.contains("Unknown UDP(99) send"));
    EXPECT_TRUE(log.contains("Unknown UDP(98) not send"));
    EXPECT_FALSE(log.contains("Unknown UDP(-1)"));

    relay_->setTimeForTesting(220);
    relay_->_activeCheck();
    settle();
    EXPECT_EQ(relay_->recordCountForTesting(), 1u);
    relay_->setTimeForTesting(220.5);
    relay_->_activeCheck();
    settle();
    EXPECT_EQ(relay_->recordCountForTesting(), 0u);
    EXPECT_EQ(record(1)->status, QVUDPTunnelRecord::StatusTimedOut);
    EXPECT_TRUE(log.contains("UDP(1) from 10.0.0.2:1 to 192.0.2.1:53 timed out."));
    EXPECT_TRUE(log.contains("UDP(1) send timed out policy=Proxy"));
}

// ---- Replies and internal endpoints ------------------------------------------------------

class Receiver : public QVUDPTunnelManagerDelegate, public QVUDPInternalEndpoint {
public:
    void didReceiveData(std::vector<uint8_t> data, const std::string& fromHost, int64_t fromPort,
                        const std::string& toHost, int64_t toPort) override {
        got.push_back(std::string(data.begin(), data.end()) + "@" + fromHost + ":" +
                      std::to_string(fromPort) + ">" + toHost + ":" + std::to_string(toPort));
    }
    void internalEndpointDidReceiveData(std::vector<uint8_t> data, const std::string& fromHost,
                                        int64_t fromPort, QVBaseUDPAdapter*) override {
        got.push_back(std::string(data.begin(), data.end()) + "@" + fromHost + ":" +
                      std::to_string(fromPort));
    }
    std::vector<std::string> got;
};

TEST_F(UDPRelayTest, RepliesReachTheOwnerOfTheClientAddress) {
    auto tun = std::make_shared<Receiver>();
    auto socks = std::make_shared<Receiver>();
    auto internal = std::make_shared<Receiver>();
    relay_->setDelegate(tun);
    relay_->setSocks5Delegate(socks);
    const int64_t port = relay_->registerInternalEndpoint(internal);
    ASSERT_EQ(port, 1);
    auto adapter = std::make_shared<RecordingUDPAdapter>();
    adapter->setName("Proxy");
    relay_->didReceiveData(payload("t"), "192.0.2.1", 53, "10.0.0.2", 5000, adapter.get());
    relay_->didReceiveData(payload("s"), "192.0.2.1", 53, QVUDPSocks5SourceIPv4, 7, adapter.get());
    relay_->didReceiveData(payload("6"), "192.0.2.1", 53, QVUDPSocks5SourceIPv6, 8, adapter.get());
    relay_->didReceiveData(payload("i"), "192.0.2.1", 53, QVUDPInternalEndpointHost, port,
                           adapter.get());
    relay_->didReceiveData(payload("x"), "192.0.2.1", 53, QVUDPInternalEndpointHost, 9,
                           adapter.get());
    EXPECT_EQ(tun->got, std::vector<std::string>{"t@192.0.2.1:53>10.0.0.2:5000"});
    EXPECT_EQ(socks->got, (std::vector<std::string>{"s@192.0.2.1:53>198.18.0.6:7",
                                                    "6@192.0.2.1:53>fd12:1:1:1:898::1:1:e:8"}));
    EXPECT_EQ(internal->got, std::vector<std::string>{"i@192.0.2.1:53"});
    // Replies to clients are recorded (incoming, finished at once); those to
    // internal endpoints are not.
    auto all = records();
    ASSERT_EQ(all.size(), 3u);
    for (const auto& [id, r] : all) {
        EXPECT_EQ(r.direction, QVUDPTunnelRecord::DirectionIncoming);
        EXPECT_EQ(r.status, QVUDPTunnelRecord::StatusPending);
        EXPECT_EQ(r.fromHost, "192.0.2.1");
    }
    EXPECT_EQ(relay_->recordCountForTesting(), 0u);
}

TEST_F(UDPRelayTest, InternalPortsAreHandedOutInTurnAndFreedSafely) {
    std::vector<std::shared_ptr<Receiver>> kept;
    for (int64_t expected = 1; expected <= 3; ++expected) {
        kept.push_back(std::make_shared<Receiver>());
        EXPECT_EQ(relay_->registerInternalEndpoint(kept.back()), expected);
    }
    EXPECT_EQ(relay_->registerInternalEndpoint(nullptr), 0);
    // Port 2's endpoint goes away without unregistering: 2 is free again
    // once the turn comes round, 1 and 3 are skipped.
    kept[1].reset();
    std::vector<std::shared_ptr<Receiver>> filler;
    for (int64_t i = 4; i <= 65535; ++i) {
        filler.push_back(std::make_shared<Receiver>());
        ASSERT_EQ(relay_->registerInternalEndpoint(filler.back()), i);
    }
    auto again = std::make_shared<Receiver>();
    EXPECT_EQ(relay_->registerInternalEndpoint(again), 2);
    EXPECT_EQ(relay_->registerInternalEndpoint(std::make_shared<Receiver>()), 0);
    // Unregistering with another endpoint leaves the holder in place.
    relay_->unregisterInternalEndpointPort(2, kept[0].get());
    EXPECT_EQ(relay_->internalEndpointCountForTesting(), 65535u);
    relay_->unregisterInternalEndpointPort(2, again.get());
    relay_->unregisterInternalEndpointPort(0, nullptr);
    EXPECT_EQ(relay_->internalEndpointCountForTesting(), 65534u);
}

// A policy whose adapter sends from raw sockets of its own, as DIRECT does.
class LocalPolicy : public QVAdapterFactory {
public:
    std::shared_ptr<QVDirectUDPAdapter> adapter = QVDirectUDPAdapter::create();
    std::shared_ptr<QVBaseUDPAdapter> getUDPAdapter() override { return adapter; }
};

// Replies counted by client port, with their bytes summed, from any thread.
class ReplyCounter : public QVUDPTunnelManagerDelegate {
public:
    void didReceiveData(std::vector<uint8_t> data, const std::string& fromHost, int64_t,
                        const std::string& toHost, int64_t toPort) override {
        std::lock_guard lock(lock_);
        if (toHost != "10.0.0.2") return;
        ++count_[toPort];
        for (uint8_t byte : data) sum_[toPort] += byte;
        sources_.insert(fromHost);
    }
    uint64_t count(int64_t port) {
        std::lock_guard lock(lock_);
        return count_[port];
    }
    uint64_t sum(int64_t port) {
        std::lock_guard lock(lock_);
        return sum_[port];
    }
    std::set<std::string> sources() {
        std::lock_guard lock(lock_);
        return sources_;
    }

private:
    std::mutex lock_;
    std::map<int64_t, uint64_t> count_;
    std::map<int64_t, uint64_t> sum_;
    std::set<std::string> sources_;
};

TEST_F(UDPRelayTest, DatagramsOfMixedSizesReachALocalEchoAndTheRepliesComeBack) {
    sockettest::UDPEcho echo4;
    sockettest::UDPEcho echo6(true);
    auto local = std::make_shared<LocalPolicy>();
    local->name = "Local";
    local->adapter->setName("Local");
    local->adapter->setDelegate(relay_);
    registry_->registerFactory("Local", local);
    useRules({"FINAL,Local"});
    auto tun = std::make_shared<ReplyCounter>();
    relay_->setDelegate(tun);
    constexpr int kEach = 300;
    uint64_t sent = 0;
    for (int i = 0; i < kEach; ++i) {
        std::vector<uint8_t> data(size_t(1 + (i * 37) % 1400));
        for (size_t j = 0; j < data.size(); ++j) data[j] = uint8_t(i + j);
        for (uint8_t byte : data) sent += byte;
        relay_->writeData(data, "10.0.0.2", 41000, "127.0.0.1", echo4.port());
        relay_->writeData(std::move(data), "10.0.0.2", 41006, "::1", echo6.port());
        // Loopback drops nothing unless a receiver falls far behind.
        if (i % 50 == 49) {
            sockettest::waitUntil(
                [&] { return tun->count(41000) + tun->count(41006) >= uint64_t(2 * (i + 1)); },
                std::chrono::seconds(10));
        }
    }
    ASSERT_TRUE(sockettest::waitUntil(
        [&] { return tun->count(41000) == kEach && tun->count(41006) == kEach; },
        std::chrono::seconds(20)));
    EXPECT_EQ(tun->sum(41000), sent);
    EXPECT_EQ(tun->sum(41006), sent);
    EXPECT_EQ(tun->sources(), (std::set<std::string>{"127.0.0.1", "::1"}));
    settle();
    EXPECT_EQ(relay_->recordCountForTesting(), 0u);
    uint64_t sentRecords = 0;
    uint64_t replyRecords = 0;
    for (const auto& [id, r] : records()) {
        if (r.direction == QVUDPTunnelRecord::DirectionOutgoing) {
            sentRecords += r.status == QVUDPTunnelRecord::StatusSent;
            EXPECT_EQ(r.policyName, "Local");
        } else {
            ++replyRecords;
        }
    }
    EXPECT_EQ(sentRecords, 2u * kEach);
    EXPECT_EQ(replyRecords, 2u * kEach);
}

}  // namespace
