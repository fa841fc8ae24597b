// The policies and rules views and the rule-match dry run of the control
// API, against the running engine: what the dry run answers for a described
// connection is what a real connection to the same place then gets through
// the engine's listeners, as its record tells.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ControlAPITestSupport.h"
#include "NotificationCenter.h"
#include "QVRuleManager.h"
#include "QVTunnelRecord.h"
#include "QVTunnelRecordPushQueue.h"

using namespace std::chrono_literals;
using nlohmann::json;
using sockettest::TCPServer;

namespace {

enum class Via { SOCKS5, HTTP };

// One described connection and where it goes.
struct Destination {
    Via via;
    std::string host;
    uint16_t port;
    std::string address;  // what the profile's [Host] maps the name to; empty for an address
};

// A tunnel request with the destination as a name (SOCKS5 address type 3,
// or "CONNECT name:port"); answers whether the engine reported success. The
// connection is closed either way.
bool connectThrough(uint16_t listener, const Destination& d) {
    int fd = relaytest::connectLoopback(listener);
    if (fd < 0) return false;
    bool ok = false;
    if (d.via == Via::SOCKS5) {
        std::string request{'\x05', '\x01', '\x00', '\x03', char(d.host.size())};
        request += d.host;
        request += char(d.port >> 8);
        request += char(d.port & 0xff);
        ok = relaytest::sendAll(fd, std::string("\x05\x01\x00", 3)) &&
             relaytest::receive(fd, 2) == std::string("\x05\x00", 2) &&
             relaytest::sendAll(fd, request);
        const std::string reply = ok ? relaytest::receive(fd, 4) : std::string();
        ok = reply.size() == 4 && reply[1] == 0;
    } else {
        const std::string target = d.host + ":" + std::to_string(d.port);
        ok = relaytest::sendAll(fd,
                                "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
        const std::string head = ok ? relaytest::receive(fd, 12) : std::string();
        ok = head.rfind("HTTP/1.1 200", 0) == 0;
    }
    ::close(fd);
    return ok;
}

// Listeners on ports the system picks, and a resolver that is asked nothing.
const char* const kQuietGeneral =
    "loglevel = warning\n"
    "interface = 127.0.0.1\nport = 0\n"
    "socks-interface = 127.0.0.1\nsocks-port = 0\n"
    "dns-server = 127.0.0.1\n";

class ControlAPIRulesTest : public controltest::ControlAPIEngineTest {
protected:
    void SetUp() override {
        controltest::ControlAPIEngineTest::SetUp();
        observer_ = qv::NotificationCenter::defaultCenter().addObserver(
            QVTunnelRecordUpdateNotification, nullptr, [this](const qv::Notification& n) {
                const auto* record = std::any_cast<std::shared_ptr<QVTunnelRecord>>(&n.object);
                if (!record || !*record || (*record)->endId_() == 0) return;
                std::lock_guard lock(recordsLock_);
                finals_.push_back(*record);
            });
    }
    void TearDown() override {
        controltest::ControlAPIEngineTest::TearDown();
        QVTunnelRecordPushQueue::sharedInstance().drainForTesting();
        qv::NotificationCenter::defaultCenter().removeObserver(observer_);
    }

    // The closed record of the one connection to host:port made since the
    // last call; none when it does not come.
    std::shared_ptr<QVTunnelRecord> finalRecordOf(const std::string& host, int64_t port) {
        std::shared_ptr<QVTunnelRecord> found;
        sockettest::waitUntil(
            [&] {
                std::lock_guard lock(recordsLock_);
                for (const auto& record : finals_)
                    if (record->host() == host && record->port() == port) found = record;
                return bool(found);
            },
            20000ms);
        std::lock_guard lock(recordsLock_);
        finals_.clear();
        return found;
    }

    std::mutex recordsLock_;
    std::vector<std::shared_ptr<QVTunnelRecord>> finals_;
    qv::NotificationCenter::Token observer_ = 0;
};

}  // namespace

TEST_F(ControlAPIRulesTest, TheDryRunAnswersThePolicyThatRealConnectionsGet) {
    TCPServer echo(TCPServer::echo);
    TCPServer other(TCPServer::echo);
    const uint16_t httpPort = sockettest::freePort();
    const uint16_t socksPort = sockettest::freePort();
    const uint16_t dead = sockettest::freePort();
    const std::string echoPort = std::to_string(echo.port());

    struct Case {
        Destination destination;
        std::string rule;  // the rule the connection should meet
    };
    std::vector<Case> cases;
    auto add = [&](Via via, const std::string& host, uint16_t port, const std::string& address,
                   const std::string& rule) {
        cases.push_back({{via, host, port, address}, rule});
    };
    const std::string otherPort = std::to_string(other.port());
    const std::string direct = "IP-CIDR,127.0.0.0/8,DIRECT";
    for (Via via : {Via::SOCKS5, Via::HTTP}) {
        const uint16_t port = echo.port();
        // Matched on the name before anything is resolved.
        add(via, "exact.veyra.test", port, "127.0.0.1", "DOMAIN,exact.veyra.test,REJECT");
        for (const char* host :
             {"suffix.veyra.test", "a.suffix.veyra.test", "b.c.suffix.veyra.test"})
            add(via, host, port, "127.0.0.1", "DOMAIN-SUFFIX,suffix.veyra.test,ProxyA");
        for (const char* host : {"keyword.veyra.test", "my-keyword-1.veyra.test", "keyworded.test"})
            add(via, host, port, "127.0.0.1", "DOMAIN-KEYWORD,keyword,ProxyB");
        for (const char* host : {"wild.veyra.test", "wold.veyra.test"})
            add(via, host, port, "127.0.0.1", "DOMAIN-WILDCARD,w?ld.veyra.test,ProxyA");
        add(via, "group.veyra.test", port, "127.0.0.1", "DOMAIN,group.veyra.test,Choice");
        add(via, "pick.veyra.test", port, "127.0.0.1", "DOMAIN,pick.veyra.test,Pick");
        // Near misses of the name rules fall through to the listener's or
        // the address's rule.
        for (const char* host :
             {"wiild.veyra.test", "suffix.veyra.test.example", "exact.veyra.tests"})
            add(via, host, port, "127.0.0.1",
                via == Via::SOCKS5 ? direct : "IN-PORT," + std::to_string(httpPort) + ",ProxyA");
        // Matched on the destination port.
        for (const char* host : {"port-1.veyra.test", "port-2.veyra.test", "127.0.0.1"})
            add(via, host, other.port(), std::string(host).front() == '1' ? "" : "127.0.0.1",
                "DEST-PORT," + otherPort + ",ProxyB");
    }
    // The HTTP listener's own rule comes before the address rules.
    for (const char* host :
         {"plain-1.veyra.test", "plain-2.veyra.test", "far.veyra.test", "127.0.0.1", "127.0.0.2"})
        add(Via::HTTP, host, echo.port(),
            std::string(host).front() == '1'        ? ""
            : std::string(host) == "far.veyra.test" ? "192.0.2.1"
                                                    : "127.0.0.1",
            "IN-PORT," + std::to_string(httpPort) + ",ProxyA");
    // Matched on the address the name resolves to, or that it is.
    for (const char* host :
         {"plain-1.veyra.test", "plain-2.veyra.test", "plain-3.veyra.test", "127.0.0.1"})
        add(Via::SOCKS5, host, echo.port(), std::string(host).front() == '1' ? "" : "127.0.0.1",
            direct);
    for (const char* host : {"two-1.veyra.test", "two-2.veyra.test", "127.0.0.2"})
        add(Via::SOCKS5, host, echo.port(), std::string(host).front() == '1' ? "" : "127.0.0.2",
            "IP-CIDR,127.0.0.2/32,REJECT");
    // Nothing but the final rule.
    for (const char* host :
         {"far-1.veyra.test", "far-2.veyra.test", "far-3.veyra.test", "192.0.2.7"})
        add(Via::SOCKS5, host, echo.port(), std::string(host).front() == '1' ? "" : "192.0.2.1",
            "FINAL,REJECT");

    std::string hosts = "[Host]\n";
    std::map<std::string, std::string> mapped;
    for (const auto& c : cases)
        if (!c.destination.address.empty()) mapped[c.destination.host] = c.destination.address;
    for (const auto& [host, address] : mapped) hosts += host + " = " + address + "\n";
    const std::string profile =
        "[General]\n"
        "loglevel = warning\n"
        "interface = 127.0.0.1\nport = " +
        std::to_string(httpPort) + "\n" +
        "socks-interface = 127.0.0.1\nsocks-port = " + std::to_string(socksPort) + "\n" +
        "dns-server = 127.0.0.1\n" + controllerLine() +
        "[Proxy]\n"
        "ProxyA = socks5, 127.0.0.1, " +
        std::to_string(dead) + "\n" + "ProxyB = socks5, 127.0.0.1, " + std::to_string(dead) + "\n" +
        "[Proxy Group]\n"
        "Choice = select, ProxyB, ProxyA\n"
        "Pick = select, DIRECT, ProxyA\n"
        "[Rule]\n"
        "DOMAIN,exact.veyra.test,REJECT\n"
        "DOMAIN-SUFFIX,suffix.veyra.test,ProxyA\n"
        "DOMAIN-KEYWORD,keyword,ProxyB\n"
        "DOMAIN-WILDCARD,w?ld.veyra.test,ProxyA\n"
        "DOMAIN,group.veyra.test,Choice\n"
        "DOMAIN,pick.veyra.test,Pick\n"
        "DEST-PORT," +
        otherPort + ",ProxyB\n" + "IN-PORT," + std::to_string(httpPort) + ",ProxyA\n" +
        "IP-CIDR,127.0.0.2/32,REJECT\n" + direct + "\n" + "FINAL,REJECT\n" + hosts;
    ASSERT_TRUE(startEngine(profile));
    ASSERT_EQ(cases.size(), 50u);

    for (const auto& c : cases) {
        const auto& d = c.destination;
        const uint16_t listener = d.via == Via::SOCKS5 ? socksPort : httpPort;
        const std::string what = std::string(d.via == Via::SOCKS5 ? "socks5 " : "http ") + d.host +
                                 ":" + std::to_string(d.port);
        json query = {{"host", d.host},
                      {"port", d.port},
                      {"in_port", listener},
                      {"in_type", d.via == Via::SOCKS5 ? "SOCKS5" : "HTTP"}};
        if (!d.address.empty()) query["ip"] = d.address;
        const json answer = apiData("POST", "/api/rules/match", query.dump());
        ASSERT_TRUE(answer.is_object()) << what;
        EXPECT_EQ(answer["matched"]["rule"], c.rule) << what;

        const bool connected = connectThrough(listener, d);
        const auto record = finalRecordOf(d.host, d.port);
        ASSERT_TRUE(record) << what << " left no record";
        EXPECT_EQ(record->matchedRuleString(), answer["matched"]["rule"]) << what;
        // A connection that got through names the policy that carried it,
        // one that did not the policy its rule named.
        EXPECT_EQ(record->selectedPolicyName(),
                  connected ? answer["matched"]["resolved_policy"] : answer["policy"])
            << what;
        // Only DIRECT reaches the echo: the proxies' port is closed.
        EXPECT_EQ(connected, answer["matched"]["resolved_policy"] == "DIRECT") << what;
    }

    // A described connection carries what a real one cannot: a group's
    // chosen member, and the candidates of the explanation.
    const json group =
        apiData("POST", "/api/rules/match", R"({"host": "group.veyra.test", "explain": true})");
    EXPECT_EQ(group["policy"], "Choice");
    EXPECT_EQ(group["matched"]["resolved_policy"], "ProxyB");
    EXPECT_EQ(group["passes"][0]["candidates"].size(), 1u);
    EXPECT_EQ(group["rule_count"], QVRuleManager::sharedInstance().currentRules().size());
}

TEST_F(ControlAPIRulesTest, QueriesComeFromTheBodyOrElseFromTheAddressAndBadOnesAre400) {
    const std::string profile = std::string("[General]\n") + kQuietGeneral + controllerLine() +
                                "[Rule]\nDOMAIN-SUFFIX,veyra.test,REJECT\nFINAL,DIRECT\n";
    ASSERT_TRUE(startEngine(profile));

    json answer = apiData("POST", "/api/rules/match?host=a.veyra.test&port=80", "");
    EXPECT_EQ(answer["policy"], "REJECT");
    EXPECT_EQ(answer["session"]["port"], 80);
    // The body wins as a whole when it has anything.
    answer = apiData("POST", "/api/rules/match?host=a.veyra.test", R"({"host": "other.test"})");
    EXPECT_EQ(answer["policy"], "DIRECT");
    // An empty object leaves the query to the address.
    answer = apiData("POST", "/api/rules/match?url=https://b.veyra.test/", "{}");
    EXPECT_EQ(answer["session"]["host"], "b.veyra.test");

    auto refused = api("POST", "/api/rules/match", R"({"hostname": "a.veyra.test"})");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.envelope["error"]["code"], "bad_request");
    EXPECT_EQ(refused.envelope["error"]["message"].get<std::string>().rfind(
                  "unknown field(s): hostname; accepted: bssid, explain,", 0),
              0u)
        << refused.body;
    refused = api("POST", "/api/rules/match", "[1, 2]");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.envelope["error"]["message"], "host is required (or a URL to take it from)");
    EXPECT_EQ(api("GET", "/api/rules/match").status, 404);
    EXPECT_EQ(api("POST", "/api/rules/match?host=a.test", "", std::nullopt).status, 401);
}

TEST_F(ControlAPIRulesTest, ViewsDescribeTheRunningPoliciesAndRules) {
    const uint16_t dead = sockettest::freePort();
    const std::string profile = std::string("[General]\n") + kQuietGeneral + controllerLine() +
                                "[Proxy]\n"
                                "A = socks5, 127.0.0.1, " +
                                std::to_string(dead) + "\n" + "B = socks5, 127.0.0.1, " +
                                std::to_string(dead) + "\n" +
                                "[Proxy Group]\n"
                                "Pick = select, A, B, hidden=true\n"
                                "Dice = random, A, B\n"
                                "Fast = url-test, A, B, url=http://127.0.0.1:" +
                                std::to_string(dead) + "/\n" +
                                "Outer = select, Pick, A\n"
                                "[Rule]\n"
                                "DOMAIN,a.veyra.test,Pick\n"
                                "FINAL,DIRECT\n";
    ASSERT_TRUE(startEngine(profile));

    // A random group's endpoint is drawn anew at each reading.
    auto steady = [](json answer) {
        for (auto& group : answer["selectable_groups"])
            if (group.value("random", false)) group.erase("endpoint");
        return answer;
    };
    const json policies = apiData("GET", "/api/policies");
    EXPECT_EQ(steady(apiData("GET", "/proxies")), steady(policies));
    EXPECT_EQ(policies["outbound_mode"], 0);
    std::map<std::string, json> groups;
    for (const auto& entry : policies["selectable_groups"]) groups[entry["name"]] = entry;
    ASSERT_TRUE(groups.count("Pick")) << policies.dump();
    EXPECT_EQ(groups["Pick"]["hidden"], true);
    EXPECT_EQ(groups["Pick"]["selected"], "A");
    EXPECT_FALSE(groups["Pick"].contains("endpoint"));
    ASSERT_TRUE(groups.count("Outer"));
    EXPECT_EQ(groups["Outer"]["hidden"], false);
    EXPECT_EQ(groups["Outer"]["items"][0]["name"], "Pick");
    EXPECT_EQ(groups["Outer"]["items"][0]["endpoint"], "A");
    EXPECT_EQ(groups["Outer"]["items"][0]["items"].size(), 2u);
    ASSERT_TRUE(groups.count("Dice"));
    EXPECT_EQ(groups["Dice"]["random"], true);
    EXPECT_EQ(groups["Dice"]["selected_index"], -1);
    bool sawFast = false;
    for (const auto& entry : policies["selectable_policies"]) {
        if (entry["name"] != "Fast") continue;
        sawFast = true;
        EXPECT_EQ(entry["hidden"], false);
        EXPECT_FALSE(entry.contains("items"));
    }
    EXPECT_TRUE(sawFast) << policies.dump();

    const json rules = apiData("GET", "/api/rules");
    EXPECT_EQ(apiData("GET", "/rules")["rules"], rules["rules"]);
    ASSERT_FALSE(rules["rules"].empty());
    EXPECT_EQ(rules["rules"].back(), "FINAL,DIRECT");
    EXPECT_EQ(rules["rules"].size(), rules["rule_regions"].size());
    bool sawOwn = false;
    for (const auto& text : rules["rules"]) sawOwn = sawOwn || text == "DOMAIN,a.veyra.test,Pick";
    EXPECT_TRUE(sawOwn) << rules.dump();

    const json providers = apiData("GET", "/api/rules/providers");
    EXPECT_EQ(providers["count"], 0);
    EXPECT_EQ(providers["failing"], 0);
}
