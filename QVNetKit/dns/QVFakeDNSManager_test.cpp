#include "QVFakeDNSManager.h"

#include <gtest/gtest.h>

#include <set>

#include "QVDNSObject.h"
#include "QVEngineState.h"
#include "QVNetworkUtils.h"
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

namespace {

// Stands in for the engine's policy registry while it lives.
class PolicyServers : public QVPolicyDirectory {
public:
    explicit PolicyServers(std::set<std::string> hosts)
        : hosts_(std::move(hosts)),
          previous_(QVEngineState::shared().installPolicyDirectory(this)) {}
    ~PolicyServers() { QVEngineState::shared().installPolicyDirectory(previous_); }
    std::shared_ptr<QVAdapterFactoryProtocol> policyFactoryNamed(
        std::string_view, std::optional<std::string_view>) override {
        return nullptr;
    }
    std::shared_ptr<QVAdapterFactoryProtocol> selectedPolicyFactory() const override {
        return nullptr;
    }
    bool isPolicyServerHost(std::string_view host) const override {
        return hosts_.count(std::string(host)) != 0;
    }

private:
    std::set<std::string> hosts_;
    QVPolicyDirectory* previous_;
};

std::vector<uint8_t> fakeQuery(const std::string& name, int64_t qtype, uint16_t id = 0x1234) {
    std::vector<uint8_t> q{uint8_t(id >> 8), uint8_t(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    qv_dns_encode_name(name, QVDNSNameEncoding::Plain, q);
    q.insert(q.end(), {uint8_t(qtype >> 8), uint8_t(qtype), 0, 1});
    return q;
}

std::string answerOf(const std::optional<std::vector<uint8_t>>& reply) {
    if (!reply) return "";
    auto m = QVDNSObject::initWithData(*reply);
    if (!m || m->answers.size() != 1) return "?";
    return m->answers[0].data.value_or("?");
}

}  // namespace

TEST(QVFakeDNSManager, FakeAnswers) {
    auto& m = QVFakeDNSManager::sharedInstance();
    auto first = m.fakeDNSRecordForDNSRequest(fakeQuery("Fake-One.example.test", 1, 0x4321));
    ASSERT_TRUE(first);
    auto parsed = QVDNSObject::initWithData(*first);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->id_num(), 0x4321);
    EXPECT_EQ(parsed->flag, (std::array<uint8_t, 2>{0x81, 0x80}));
    EXPECT_EQ(parsed->questions[0].qname, "Fake-One.example.test");  // echoed as asked
    ASSERT_EQ(parsed->answers.size(), 1u);
    EXPECT_EQ(parsed->answers[0].ttl, 60);
    const std::string address = *parsed->answers[0].data;
    EXPECT_EQ(address.rfind("198.18.", 0), 0u);
    EXPECT_EQ(m.domainOfFakeIP(address), "fake-one.example.test");
    // The same name in any case keeps its address; a new name gets the next.
    EXPECT_EQ(answerOf(m.fakeDNSRecordForDNSRequest(fakeQuery("FAKE-ONE.example.test", 1))),
              address);
    const auto next = answerOf(m.fakeDNSRecordForDNSRequest(fakeQuery("fake-two.example.test", 1)));
    EXPECT_EQ(QVNetworkUtils::valueOfIPv4(next), QVNetworkUtils::valueOfIPv4(address) + 1);

    // AAAA gets an address of its own; ANY answers the existing A record.
    const auto v6 = answerOf(m.fakeDNSRecordForDNSRequest(fakeQuery("fake-one.example.test", 28)));
    EXPECT_EQ(v6.rfind("fd12:1:1:1:898:", 0), 0u);
    EXPECT_EQ(answerOf(m.fakeDNSRecordForDNSRequest(fakeQuery("fake-one.example.test", 255))),
              address);
    // ANY for a name with only an AAAA record answers that.
    const auto onlyV6 = answerOf(m.fakeDNSRecordForDNSRequest(fakeQuery("six.example.test", 28)));
    EXPECT_EQ(answerOf(m.fakeDNSRecordForDNSRequest(fakeQuery("six.example.test", 255))), onlyV6);

    // Left to real DNS: service bindings, other types, policy servers, junk.
    EXPECT_FALSE(m.fakeDNSRecordForDNSRequest(fakeQuery("svc.example.test", 65)));
    EXPECT_TRUE(QVFakeDNSManager::isServiceBindingQuery(fakeQuery("svc.example.test", 65)));
    EXPECT_FALSE(QVFakeDNSManager::isServiceBindingQuery(fakeQuery("svc.example.test", 1)));
    EXPECT_FALSE(m.fakeDNSRecordForDNSRequest(fakeQuery("txt.example.test", 16)));
    EXPECT_FALSE(m.fakeDNSRecordForDNSRequest(std::vector<uint8_t>(5, 0)));
    // A policy's server keeps its real address while the policy directory
    // knows it.
    {
        PolicyServers servers({"proxy.example.test"});
        EXPECT_FALSE(m.fakeDNSRecordForDNSRequest(fakeQuery("proxy.example.test", 1)));
    }
    EXPECT_TRUE(m.fakeDNSRecordForDNSRequest(fakeQuery("proxy.example.test", 1)));

    // The TUN path takes queries only and applies the always-real patterns.
    m.setAlwaysRealIPs({"*.real.test"});
    EXPECT_FALSE(m.fakeDNSQueryData(fakeQuery("a.real.test", 1), nullptr));
    std::vector<uint8_t> answered;
    EXPECT_TRUE(m.fakeDNSQueryData(fakeQuery("a.fake.test", 1),
                                   [&](std::vector<uint8_t> reply) { answered = reply; }));
    EXPECT_FALSE(answered.empty());
    auto response = fakeQuery("a.fake.test", 1);
    response[2] |= 0x80;
    EXPECT_FALSE(m.fakeDNSQueryData(response, nullptr));
    EXPECT_TRUE(m.fakeDNSRecordForDNSRequest(response));  // the resolver's path takes either
    m.cleanAll();
}

TEST(QVFakeDNSManager, RecordsAreTrimmed) {
    auto& m = QVFakeDNSManager::sharedInstance();
    auto oldest = answerOf(m.fakeDNSRecordForDNSRequest(fakeQuery("trim-0.example.test", 1)));
    for (int i = 1; i <= 5000; ++i)
        m.fakeDNSRecordForDNSRequest(fakeQuery("trim-" + std::to_string(i) + ".example.test", 1));
    EXPECT_LE(m.records().size(), QVFakeDNSManager::kMaxRecords);
    EXPECT_FALSE(m.domainOfFakeIP(oldest));
    EXPECT_EQ(m.records().size(), m.reverse().size());
}

TEST(QVFakeDNSManager, RealAddressesMapBackToTheirFakeOnes) {
    auto& m = QVFakeDNSManager::sharedInstance();
    const auto fake = answerOf(m.fakeDNSRecordForDNSRequest(fakeQuery("real.example.test", 1)));
    m.setRealIP("192.0.2.10", fake);
    m.setRealIP("", fake);
    m.setRealIP("192.0.2.11", "");
    EXPECT_EQ(m.getFakeIPForRealIP("192.0.2.10"), fake);
    EXPECT_EQ(m.getFakeIPForRealIP("192.0.2.11"), "");
    m.setRealIP("192.0.2.10", "198.18.9.9");  // the newest fake address wins
    EXPECT_EQ(m.getFakeIPForRealIP("192.0.2.10"), "198.18.9.9");
    // Bounded: past the record limit, entries whose fake address is gone go first.
    for (int i = 0; i < int(QVFakeDNSManager::kMaxRecords); ++i) {
        m.setRealIP("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256),
                    "198.18.200." + std::to_string(i % 256));
    }
    m.setRealIP("192.0.2.12", fake);
    EXPECT_EQ(m.getFakeIPForRealIP("192.0.2.12"), fake);
    EXPECT_EQ(m.getFakeIPForRealIP("10.1.0.1"), "");
}
