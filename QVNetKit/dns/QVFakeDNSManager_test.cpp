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
    EXPECT_EQ(parsed->questions[0].qname, "fake-one.example.test");  // lower-cased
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
    // Bounded: past 5,000 entries one batch goes, down to 4,500; what stays
    // still answers what it was set to.
    for (int i = 0; i < int(QVFakeDNSManager::kMaxRecords); ++i) {
        m.setRealIP("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256),
                    "198.18.200." + std::to_string(i % 256));
    }
    const auto kept = m.realIP();
    EXPECT_EQ(kept.size(), QVFakeDNSManager::kTrimmedRecords);
    for (const auto& [real, fakeIP] : kept) {
        if (real.rfind("10.1.", 0) != 0) continue;
        const int i = std::stoi(real.substr(5, real.find('.', 5) - 5)) * 256 +
                      std::stoi(real.substr(real.rfind('.') + 1));
        EXPECT_EQ(fakeIP, "198.18.200." + std::to_string(i % 256)) << real;
    }
}

TEST(QVFakeDNSManager, FirstAddressesAndAnswerLayout) {
    auto m = QVFakeDNSManager::makeForTesting();
    auto reply = m->fakeDNSRecordForDNSRequest(fakeQuery("first.example.test", 1, 0xBEEF));
    ASSERT_TRUE(reply);
    // The wire bytes themselves: ID, flags 0x8180, counts 1/1/0/0, the
    // question, then the answer pointing at offset 12 with TTL 60.
    const std::vector<uint8_t> head{0xBE, 0xEF, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0};
    ASSERT_GT(reply->size(), head.size());
    EXPECT_TRUE(std::equal(head.begin(), head.end(), reply->begin()));
    const std::vector<uint8_t> answer{0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 198, 18, 0, 11};
    ASSERT_GE(reply->size(), answer.size());
    EXPECT_TRUE(std::equal(answer.begin(), answer.end(), reply->end() - answer.size()));

    auto v6 = m->fakeDNSRecordForDNSRequest(fakeQuery("first.example.test", 28));
    ASSERT_TRUE(v6);
    auto parsed = QVDNSObject::initWithData(*v6);
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->answers.size(), 1u);
    EXPECT_EQ(parsed->answers[0].atype, 28);
    EXPECT_EQ(parsed->answers[0].ttl, 60);
    EXPECT_EQ(QVNetworkUtils::dataOfIPv6(*parsed->answers[0].data),
              QVNetworkUtils::dataOfIPv6("fd12:1:1:1:898:0:1:f"));
    EXPECT_EQ(answerOf(m->fakeDNSRecordForDNSRequest(fakeQuery("second.example.test", 28))),
              "fd12:1:1:1:898:0:2:f");
    EXPECT_EQ(m->domainOfFakeIP("198.18.0.11"), "first.example.test");
}

TEST(QVFakeDNSManager, PoolWrapsAndForgetsEveryName) {
    auto m = QVFakeDNSManager::makeForTesting();
    EXPECT_EQ(answerOf(m->fakeDNSRecordForDNSRequest(fakeQuery("wrap-first.example.test", 1))),
              "198.18.0.11");
    m->setRealIP("192.0.2.77", "198.18.0.11");
    // 198.18.0.11 ... 198.18.255.254 is 65,524 addresses; the next new name
    // takes the pool's restart address.
    std::string previous, address;
    int asked = 1;
    for (; asked < 70000; ++asked) {
        previous = address;
        address = answerOf(
            m->fakeDNSRecordForDNSRequest(fakeQuery("wrap-" + std::to_string(asked) + ".test", 1)));
        if (address == "198.18.0.5") break;
    }
    EXPECT_EQ(asked, 65524);
    EXPECT_EQ(previous, "198.18.255.254");
    EXPECT_EQ(m->records().size(), 1u);
    EXPECT_EQ(m->domainOfFakeIP("198.18.255.254"), std::nullopt);
    EXPECT_EQ(m->domainOfFakeIP("198.18.0.5"), "wrap-65524.test");
    EXPECT_EQ(m->getFakeIPForRealIP("192.0.2.77"), "198.18.0.11");  // survives the wrap
    EXPECT_EQ(answerOf(m->fakeDNSRecordForDNSRequest(fakeQuery("wrap-after.test", 1))),
              "198.18.0.6");
}

TEST(QVFakeDNSManager, RecordLimitDropsTheOldestInOneBatch) {
    auto m = QVFakeDNSManager::makeForTesting();
    std::vector<std::string> addresses;
    for (int i = 0; i < 5001; ++i)
        addresses.push_back(answerOf(
            m->fakeDNSRecordForDNSRequest(fakeQuery("limit-" + std::to_string(i) + ".test", 1))));
    EXPECT_EQ(m->records().size(), QVFakeDNSManager::kTrimmedRecords);
    EXPECT_EQ(m->reverse().size(), QVFakeDNSManager::kTrimmedRecords);
    for (int i : {0, 250, 500}) EXPECT_EQ(m->domainOfFakeIP(addresses[i]), std::nullopt) << i;
    for (int i : {501, 5000}) {
        EXPECT_EQ(m->domainOfFakeIP(addresses[i]), "limit-" + std::to_string(i) + ".test") << i;
    }
    // A name that went gets a new address when asked again.
    EXPECT_NE(answerOf(m->fakeDNSRecordForDNSRequest(fakeQuery("limit-0.test", 1))), addresses[0]);
}

TEST(QVFakeDNSManager, HijackEntries) {
    auto m = QVFakeDNSManager::makeForTesting();
    struct Case {
        std::string host;
        int64_t port;
        bool taken;
    };
    // Nothing configured: the two built-in servers only.
    EXPECT_TRUE(m->hijackDNS().empty());
    for (const Case& c : {Case{"198.18.0.2", 53, true}, Case{"fd12:1:1:1::2", 53, true},
                          Case{"198.18.0.2", 54, false}, Case{"192.0.2.53", 53, false}}) {
        EXPECT_EQ(m->needFakeDNS(c.host, c.port), c.taken) << c.host << ":" << c.port;
    }
    EXPECT_TRUE(QVFakeDNSManager::toLocalDNS("198.18.0.2", 53));
    EXPECT_TRUE(QVFakeDNSManager::toLocalDNS("fd12:1:1:1::2", 53));
    EXPECT_FALSE(QVFakeDNSManager::toLocalDNS("192.0.2.53", 53));

    m->setHijackDNS({"192.0.2.53:53", "*:5353", "[2001:DB8:0:0::53]:53", "192.0.2.54",
                     "[2001:db8::54]:0", "[]:53", "name.test:53", "*:0", "1.2.3.4:5:6",
                     "[2001:db8::55]53"});
    EXPECT_EQ(m->hijackDNS(),
              (std::vector<std::string>{"*:5353", "192.0.2.53:53", "[2001:db8::53]:53"}));
    for (const Case& c : {
             Case{"192.0.2.53", 53, true},       // the configured server and port
             Case{"192.0.2.53", 54, false},      // not another port of it
             Case{"203.0.113.9", 5353, true},    // the star port on any address
             Case{"2001:db8::9", 5353, true},
             Case{"2001:db8:0::0:53", 53, true},  // another text of the same address
             Case{"2001:db8::53", 54, false},
             Case{"192.0.2.54", 53, false},      // given without a port: ignored
             Case{"2001:db8::54", 0, false},
             Case{"198.18.0.2", 53, true},       // the built-in ones stay
             Case{"fd12:1:1:1::2", 53, true},
         }) {
        EXPECT_EQ(m->needFakeDNS(c.host, c.port), c.taken) << c.host << ":" << c.port;
    }
    m->setHijackDNS({});
    EXPECT_TRUE(m->hijackDNS().empty());
    EXPECT_FALSE(m->needFakeDNS("192.0.2.53", 53));
    EXPECT_TRUE(m->needFakeDNS("198.18.0.2", 53));
}

TEST(QVFakeDNSManager, AlwaysRealNamesAreNotTakenFromTheTUN) {
    auto m = QVFakeDNSManager::makeForTesting();
    m->setAlwaysRealIPs({"*.corp.test"});
    for (const std::string name : {"host.corp.test", "A.B.CORP.TEST"})
        EXPECT_FALSE(m->fakeDNSQueryData(fakeQuery(name, 1), nullptr)) << name;
    EXPECT_TRUE(m->fakeDNSQueryData(fakeQuery("corp.test", 1), nullptr));
    // The resolver's path leaves the patterns to the resolver.
    EXPECT_TRUE(m->fakeDNSRecordForDNSRequest(fakeQuery("host.corp.test", 1)));
    EXPECT_FALSE(m->fakeDNSQueryData(fakeQuery("txt.test", 16), nullptr));
    EXPECT_FALSE(m->fakeDNSQueryData(fakeQuery("svc.test", 65), nullptr));
}
