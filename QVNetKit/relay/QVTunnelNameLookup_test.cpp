// Which connections make the resolver ask an upstream about their name. The
// real resolver is pointed at a DNS server of the test's own on loopback that
// notes every question; a client connects through the relay to a named
// destination, and the questions that server received show whether the name
// left the machine. A name is asked about only when a rule that tests the
// address is reached or the chosen policy dials the address itself.

#include <map>
#include <mutex>

#include "DNSResolverFixture.h"
#include "QVDNSManager.h"
#include "QVSystemNetwork.h"
#include "QVTimerManager.h"
#include "RelayTestFixture.h"

namespace relaytest {
namespace {

using sockettest::TCPServer;

// A loopback DNS upstream that answers every name with 127.0.0.1 (A) and no
// address (AAAA), and counts the questions per name and type.
class CountingUpstream {
public:
    CountingUpstream()
        : server_([this](const QVDNSBytes& query) -> std::optional<QVDNSBytes> {
              auto message = QVDNSObject::initWithData(query);
              if (!message || message->questions.empty()) return std::nullopt;
              const auto& question = message->questions.front();
              {
                  std::lock_guard lock(lock_);
                  ++asked_[{qv_dns_normalized_name(question.qname), question.qtype}];
              }
              if (question.qtype == QVDNSTypeA) return dnstest::reply(query, 0, {"127.0.0.1"});
              return dnstest::reply(query, 0, {});
          }) {}

    std::string entry() const { return server_.entry(); }
    int asked(const std::string& name, int64_t type) {
        std::lock_guard lock(lock_);
        auto it = asked_.find({name, type});
        return it == asked_.end() ? 0 : it->second;
    }
    int askedAbout(const std::string& name) {
        std::lock_guard lock(lock_);
        int total = 0;
        for (const auto& [key, count] : asked_)
            if (key.first == name) total += count;
        return total;
    }

private:
    std::mutex lock_;
    std::map<std::pair<std::string, int64_t>, int> asked_;
    dnstest::ScriptedUpstream server_;
};

class NameLookupTest : public RelayTest {
protected:
    // The resolver's retries and time-outs run on the heartbeat.
    static void SetUpTestSuite() { QVTimerManager::sharedInstance().startTimer(); }
    static void TearDownTestSuite() { QVTimerManager::sharedInstance().cancelTimer(); }

    void SetUp() override {
        RelayTest::SetUp();
        // Never the machine's own resolver: only the test's upstream answers.
        dnstest::refuseSystemResolver();
        QVSystemNetwork::overrideAddressFamiliesForTesting(true, true);
        dns().cleanAll();
        dns().setFakeIPForDNSRequest(false);
        dns().setIPv6Enabled(true);
        dns().setDNSServer({upstream_.entry()});
    }

    void TearDown() override {
        RelayTest::TearDown();
        dns().cleanAll();
        dns().setFakeIPForDNSRequest(true);
        dns().setIPv6Enabled(false);
        QVSystemNetwork::clearAddressFamilyOverrideForTesting();
        QVSystemNetwork::overrideDNSServersForTesting(std::nullopt);
        QVDNSManager::_setSystemLookupForTesting(nullptr);
    }

    static QVDNSManager& dns() { return QVDNSManager::sharedInstance(); }

    // Nothing waits in the resolver any more: no retry can follow.
    bool resolverIdle() {
        return sockettest::waitUntil(
            [] {
                auto c = dns().pendingCounts();
                return c.localRequests == 0 && c.redirects == 0 && c.upstreamAttempts == 0 &&
                       c.timeoutEntries == 0;
            },
            15s);
    }

    CountingUpstream upstream_;
};

TEST_F(NameLookupTest, ANameIsAskedAboutOnlyWhenARuleOrThePolicyNeedsItsAddress) {
    enum class Outcome { Refused, Proxied, Echoed };
    struct Case {
        const char* name;
        std::vector<std::string> rules;
        std::string host;
        Outcome outcome;
        bool lookedUp;  // A and AAAA asked once each; else nothing at all
        const char* policy;
        const char* matchedRule;
    };
    const std::vector<Case> cases = {
        {"only the final rule, REJECT",
         {"FINAL,REJECT"},
         "final-reject.test",
         Outcome::Refused,
         false,
         "REJECT",
         "FINAL,REJECT"},
        {"only the final rule, a proxy",
         {"FINAL,Proxy"},
         "final-proxy.test",
         Outcome::Proxied,
         false,
         "Proxy",
         "FINAL,Proxy"},
        // Resolved or not, the final rule's proxy takes the connection.
        {"only the final rule, a proxy taking failed look-ups",
         {"FINAL,Proxy,dns-failed"},
         "final-dns-failed.test",
         Outcome::Proxied,
         false,
         "Proxy",
         "FINAL,Proxy,dns-failed"},
        {"a domain rule to REJECT",
         {"DOMAIN,domain-reject.test,REJECT", "FINAL,DIRECT"},
         "domain-reject.test",
         Outcome::Refused,
         false,
         "REJECT",
         "DOMAIN,domain-reject.test,REJECT"},
        {"a suffix rule to a proxy",
         {"DOMAIN-SUFFIX,proxied.test,Proxy", "FINAL,DIRECT"},
         "www.proxied.test",
         Outcome::Proxied,
         false,
         "Proxy",
         "DOMAIN-SUFFIX,proxied.test,Proxy"},
        {"a keyword rule to REJECT, an address rule after it",
         {"DOMAIN-KEYWORD,keyword-reject,REJECT", "IP-CIDR,10.0.0.0/8,DIRECT", "FINAL,DIRECT"},
         "keyword-reject.test",
         Outcome::Refused,
         false,
         "REJECT",
         "DOMAIN-KEYWORD,keyword-reject,REJECT"},
        {"a domain rule to DIRECT dials the address",
         {"DOMAIN,direct.test,DIRECT", "FINAL,REJECT"},
         "direct.test",
         Outcome::Echoed,
         true,
         "DIRECT",
         "DOMAIN,direct.test,DIRECT"},
        {"only the final rule, DIRECT",
         {"FINAL,DIRECT"},
         "final-direct.test",
         Outcome::Echoed,
         true,
         "DIRECT",
         "FINAL,DIRECT"},
        {"an address rule reached before the final rule",
         {"IP-CIDR,10.0.0.0/8,DIRECT", "FINAL,REJECT"},
         "cidr.test",
         Outcome::Refused,
         true,
         "REJECT",
         "FINAL,REJECT"},
        {"an address rule that matches after the look-up",
         {"IP-CIDR,127.0.0.0/8,DIRECT", "FINAL,REJECT"},
         "cidr-match.test",
         Outcome::Echoed,
         true,
         "DIRECT",
         "IP-CIDR,127.0.0.0/8,DIRECT"},
        {"an address rule marked no-resolve",
         {"IP-CIDR,127.0.0.0/8,DIRECT,no-resolve", "FINAL,REJECT"},
         "no-resolve.test",
         Outcome::Refused,
         false,
         "REJECT",
         "FINAL,REJECT"},
        {"a country rule inside a logical rule",
         {"AND,((GEOIP,US),(DEST-PORT,1)),DIRECT", "FINAL,REJECT"},
         "logical.test",
         Outcome::Refused,
         true,
         "REJECT",
         "FINAL,REJECT"},
    };
    TCPServer echo(TCPServer::echo);
    registerScriptedPolicy("Proxy");
    int64_t id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        useRules(c.rules);
        int fd = connectLoopback(listen(destination(c.host, echo.port())));
        ASSERT_GE(fd, 0);
        const std::string text = "hello";
        ASSERT_TRUE(sendAll(fd, text));
        switch (c.outcome) {
            case Outcome::Refused:
                EXPECT_TRUE(closedByPeer(fd));
                break;
            case Outcome::Proxied:
                EXPECT_TRUE(waitForSelectedLeg("Proxy"));
                break;
            case Outcome::Echoed:
                EXPECT_EQ(receive(fd, text.size()), text);
                break;
        }
        ::close(fd);
        auto record = finalRecord(++id);
        ASSERT_TRUE(record);
        ASSERT_TRUE(resolverIdle());
        EXPECT_EQ(record->policyName(), c.policy);
        EXPECT_EQ(record->matchedRuleString(), c.matchedRule);
        if (c.lookedUp) {
            EXPECT_EQ(upstream_.asked(c.host, QVDNSTypeA), 1);
            EXPECT_EQ(upstream_.asked(c.host, QVDNSTypeAAAA), 1);
            EXPECT_EQ(upstream_.askedAbout(c.host), 2);
        } else {
            EXPECT_EQ(upstream_.askedAbout(c.host), 0);
            EXPECT_EQ(record->dnsSource(), "skipped");
            EXPECT_TRUE(record->ips().empty());
        }
    }
}

}  // namespace
}  // namespace relaytest
