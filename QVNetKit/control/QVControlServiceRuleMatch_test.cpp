#include "QVControlServiceRuleMatch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QVConnectSession.h"
#include "QVHTTPHeader.h"
#include "QVRuleManager.h"
#include "QVRuleManagerTestSupport.h"

using nlohmann::json;
namespace M = QVControlServiceRuleMatch;

namespace {

const char* const kNote =
    "domain matched before resolution only; pass an ip to see the post-resolution match";

class ControlRuleMatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto group = std::make_shared<qv::test::StandInGroupFactory>();
        group->selected = qv::test::registerStandIn("ProxyA");
        qv::test::registerStandIn("ProxyB");
        qv::test::registerStandIn("ProxyC");
        policytest::directory().registerFactory("Choice", group);
        QVRuleManager::sharedInstance().reloadWithRules(qv::test::rules({
            "DOMAIN-SUFFIX,example.test,ProxyA",
            "DOMAIN,exact.test,REJECT",
            "DOMAIN,group.test,Choice",
            "USER-AGENT,curl*,ProxyC",
            "PROCESS-NAME,firefox,ProxyC",
            "DEST-PORT,8443,ProxyB",
            "IP-CIDR,10.0.0.0/8,ProxyB",
            "SRC-IP,192.168.7.7,ProxyC",
            "FINAL,DIRECT",
        }));
    }
    void TearDown() override { QVRuleManager::sharedInstance().cleanAll(); }

    static json match(const json& query) {
        QVError error;
        auto answer = M::matchRuleWithQuery(query, &error);
        if (!answer) return json{{"error", error.message}, {"code", error.code}};
        return *answer;
    }

    qv::test::StandInRegistry<> registry_;
};

std::string joinedAccepted() {
    return "bssid, explain, from_tun, host, in_name, in_port, in_type, in_user, ip, network, port, "
           "process, process_path, protocol, src_ip, src_port, ssid, url, user_agent";
}

}  // namespace

// Refusals: each names what is wrong, with code 400.
TEST_F(ControlRuleMatchTest, BadQueriesAreRefusedWithTheirReason) {
    const std::string longName = std::string(70, 'k');
    struct Case {
        json query;
        std::string message;
    };
    const Case cases[] = {
        {{{"hostname", "a.test"}}, "unknown field(s): hostname; accepted: " + joinedAccepted()},
        {{{"zeta", 1}, {"alpha", 2}, {"host", "a.test"}},
         "unknown field(s): alpha, zeta; accepted: " + joinedAccepted()},
        {{{longName, 1}},
         "unknown field(s): " + std::string(64, 'k') +
             "… (70 chars); accepted: " + joinedAccepted()},
        {json::object(), "host is required (or a URL to take it from)"},
        {{{"host", "   \n"}}, "host is required (or a URL to take it from)"},
        {{{"host", json::array()}}, "host is required (or a URL to take it from)"},
        {{{"url", "not a url at all"}}, "host is required (or a URL to take it from)"},
        {{{"url", "mailto:someone"}}, "host is required (or a URL to take it from)"},
        {{{"host", std::string(254, 'a')}}, "host is too long to be a hostname"},
        {{{"host", "a.test"}, {"port", 0}}, "port must be between 1 and 65535"},
        {{{"host", "a.test"}, {"port", 65536}}, "port must be between 1 and 65535"},
        {{{"host", "a.test"}, {"port", "-1"}}, "port must be between 1 and 65535"},
        {{{"url", "http://a.test:0/"}}, "port must be between 1 and 65535"},
        {{{"host", "a.test"}, {"ip", "a.test"}}, "ip must be an address"},
        {{{"host", "a.test"}, {"ip", "10.0.0.256"}}, "ip must be an address"},
    };
    for (const auto& c : cases) {
        const json answer = match(c.query);
        EXPECT_EQ(answer.value("error", ""), c.message) << c.query.dump();
        EXPECT_EQ(answer.value("code", 0), 400) << c.query.dump();
    }
    // Anything but an object is an empty query.
    EXPECT_EQ(match(json::array({"host"})).value("error", ""),
              "host is required (or a URL to take it from)");
}

// The outcome of one described connection: the passes run, the rule and
// policy of the last pass, and the session the answer reports.
TEST_F(ControlRuleMatchTest, DescribedConnectionsGetTheRuleALiveOneWould) {
    struct Case {
        json query;
        std::vector<std::string> passes;
        std::string host;
        int64_t port;
        std::string rule;  // of the last pass
        std::string policy;
        bool matchedARule;
    };
    const std::string host253 = std::string(240, 'a') + ".example.test";
    const Case cases[] = {
        {{{"host", "www.example.test"}},
         {"pre-resolve"},
         "www.example.test",
         443,
         "DOMAIN-SUFFIX,example.test,ProxyA",
         "ProxyA",
         true},
        {{{"host", host253}},
         {"pre-resolve"},
         host253,
         443,
         "DOMAIN-SUFFIX,example.test,ProxyA",
         "ProxyA",
         true},
        {{{"host", "exact.test"}},
         {"pre-resolve"},
         "exact.test",
         443,
         "DOMAIN,exact.test,REJECT",
         "REJECT",
         true},
        {{{"host", "other.test"}},
         {"pre-resolve"},
         "other.test",
         443,
         "FINAL,DIRECT",
         "DIRECT",
         false},
        {{{"url", "https://www.example.test/path"}},
         {"pre-resolve"},
         "www.example.test",
         443,
         "DOMAIN-SUFFIX,example.test,ProxyA",
         "ProxyA",
         true},
        {{{"url", "HTTP://other.test/"}},
         {"pre-resolve"},
         "other.test",
         80,
         "FINAL,DIRECT",
         "DIRECT",
         false},
        {{{"url", "https://other.test:8443/"}},
         {"pre-resolve"},
         "other.test",
         8443,
         "DEST-PORT,8443,ProxyB",
         "ProxyB",
         true},
        {{{"url", "https://other.test:8443/"}, {"port", 80}},
         {"pre-resolve"},
         "other.test",
         80,
         "FINAL,DIRECT",
         "DIRECT",
         false},
        {{{"url", "ftp://other.test/"}},
         {"pre-resolve"},
         "other.test",
         443,
         "FINAL,DIRECT",
         "DIRECT",
         false},
        {{{"host", "other.test"}, {"url", "https://www.example.test:8443/"}},
         {"pre-resolve"},
         "other.test",
         443,
         "FINAL,DIRECT",
         "DIRECT",
         false},
        {{{"host", "other.test"}, {"port", "abc"}},
         {"pre-resolve"},
         "other.test",
         443,
         "FINAL,DIRECT",
         "DIRECT",
         false},
        {{{"host", "other.test"}, {"port", " 8443"}},
         {"pre-resolve"},
         "other.test",
         8443,
         "DEST-PORT,8443,ProxyB",
         "ProxyB",
         true},
        {{{"host", "other.test"}, {"port", 8443.0}},
         {"pre-resolve"},
         "other.test",
         8443,
         "DEST-PORT,8443,ProxyB",
         "ProxyB",
         true},
        {{{"host", "10.1.2.3"}},
         {"only"},
         "10.1.2.3",
         443,
         "IP-CIDR,10.0.0.0/8,ProxyB",
         "ProxyB",
         true},
        {{{"host", "10.1.2.3"}, {"ip", "192.0.2.1"}},
         {"only"},
         "10.1.2.3",
         443,
         "IP-CIDR,10.0.0.0/8,ProxyB",
         "ProxyB",
         true},
        {{{"host", "other.test"}, {"ip", "10.9.9.9"}},
         {"pre-resolve", "post-resolve"},
         "other.test",
         443,
         "IP-CIDR,10.0.0.0/8,ProxyB",
         "ProxyB",
         true},
        {{{"host", "other.test"}, {"ip", "192.0.2.1"}},
         {"pre-resolve", "post-resolve"},
         "other.test",
         443,
         "FINAL,DIRECT",
         "DIRECT",
         false},
        {{{"host", "other.test"}, {"user_agent", "curl/8.0"}},
         {"pre-resolve"},
         "other.test",
         443,
         "USER-AGENT,curl*,ProxyC",
         "ProxyC",
         true},
        {{{"host", "other.test"}, {"process", " firefox\n"}},
         {"pre-resolve"},
         "other.test",
         443,
         "PROCESS-NAME,firefox,ProxyC",
         "ProxyC",
         true},
        {{{"host", "other.test"}, {"src_ip", "192.168.7.7"}},
         {"pre-resolve"},
         "other.test",
         443,
         "SRC-IP,192.168.7.7,ProxyC",
         "ProxyC",
         true},
        {{{"host", "group.test"}},
         {"pre-resolve"},
         "group.test",
         443,
         "DOMAIN,group.test,Choice",
         "Choice",
         true},
    };
    for (const auto& c : cases) {
        const json answer = match(c.query);
        const std::string what = c.query.dump();
        ASSERT_FALSE(answer.contains("error")) << what << ": " << answer.dump();
        std::vector<std::string> passes;
        for (const auto& pass : answer["passes"]) passes.push_back(pass["pass"]);
        EXPECT_EQ(passes, c.passes) << what;
        EXPECT_EQ(answer["session"]["host"], c.host) << what;
        EXPECT_EQ(answer["session"]["port"], c.port) << what;
        EXPECT_EQ(answer["matched"]["rule"], c.rule) << what;
        EXPECT_EQ(answer["policy"], c.policy) << what;
        EXPECT_EQ(answer["matched"], answer["passes"].back()["matched"]) << what;
        EXPECT_EQ(answer["need_resolve"], answer["passes"].back()["need_resolve"]) << what;
        EXPECT_EQ(answer["passes"].back()["matched_a_rule"], c.matchedARule) << what;
        EXPECT_EQ(answer["matched"]["is_final"], !c.matchedARule) << what;
        const bool address = c.passes == std::vector<std::string>{"only"};
        EXPECT_EQ(answer["session"]["host_is_address"], address) << what;
        EXPECT_EQ(answer.contains("note"), !address && !c.query.contains("ip")) << what;
        if (answer.contains("note")) {
            EXPECT_EQ(answer["note"], kNote) << what;
        }
        EXPECT_EQ(answer["rule_count"], QVRuleManager::sharedInstance().currentRules().size());
    }
}

TEST_F(ControlRuleMatchTest, PassesReportTheAddressTheyMatchedWith) {
    json answer = match({{"host", "other.test"}, {"ip", "10.9.9.9"}});
    EXPECT_EQ(answer["session"]["resolved_ip"], "10.9.9.9");
    EXPECT_EQ(answer["passes"][0]["resolved_ip"], nullptr);
    EXPECT_EQ(answer["passes"][0]["matched"]["rule"], "FINAL,DIRECT");
    EXPECT_EQ(answer["passes"][1]["resolved_ip"], "10.9.9.9");

    answer = match({{"host", "10.1.2.3"}});
    EXPECT_EQ(answer["session"]["resolved_ip"], nullptr);
    EXPECT_EQ(answer["passes"][0]["resolved_ip"], "10.1.2.3");
    EXPECT_FALSE(answer["passes"][0].contains("candidates"));
}

TEST_F(ControlRuleMatchTest, TheMatchedRuleRecordDescribesTheRuleAndWhereItsPolicyLeads) {
    json answer = match({{"host", "group.test"}});
    const json& matched = answer["matched"];
    EXPECT_EQ(matched["type"], "DOMAIN");
    EXPECT_EQ(matched["policy"], "Choice");
    EXPECT_EQ(matched["resolved_policy"], "ProxyA");
    EXPECT_EQ(matched["match_source"], "normal");
    EXPECT_EQ(matched["script_result"], "none");
    EXPECT_FALSE(matched.contains("rule_set_source"));
    for (const char* flag : {"is_final", "dns_failed", "synthetic", "no_resolve",
                             "force_remote_dns", "pre_matching", "extended_matching"})
        EXPECT_EQ(matched[flag], false) << flag;
    EXPECT_EQ(matched.size(), 14u);

    answer = match({{"host", "exact.test"}});
    EXPECT_EQ(answer["matched"]["resolved_policy"], "REJECT");
    answer = match({{"host", "other.test"}});
    EXPECT_EQ(answer["matched"]["type"], "FINAL");
    EXPECT_EQ(answer["matched"]["match_source"], "final");
    EXPECT_EQ(answer["matched"]["resolved_policy"], "DIRECT");
}

TEST_F(ControlRuleMatchTest, ExplainListsEveryRuleThatMatchesOnItsOwn) {
    const json answer = match({{"host", "www.example.test"}, {"port", 8443}, {"explain", "YES"}});
    const json& pass = answer["passes"][0];
    EXPECT_EQ(
        pass["candidates"],
        json::array(
            {{{"rule", "DOMAIN-SUFFIX,example.test,ProxyA"},
              {"type", "DOMAIN-SUFFIX"},
              {"policy", "ProxyA"}},
             {{"rule", "DEST-PORT,8443,ProxyB"}, {"type", "DEST-PORT"}, {"policy", "ProxyB"}}}));
    EXPECT_EQ(pass["candidates_truncated"], false);
    EXPECT_EQ(pass["candidates_unexpanded_sets"], 0);
    EXPECT_FALSE(
        match({{"host", "a.test"}, {"explain", "on"}})["passes"][0].contains("candidates"));
}

TEST_F(ControlRuleMatchTest, ExplainStopsAtFiftyCandidates) {
    std::vector<std::string> lines;
    for (int i = 0; i < 60; ++i)
        lines.push_back("DOMAIN-KEYWORD,many" + std::to_string(i % 3) + ",DIRECT");
    lines.push_back("FINAL,REJECT");
    QVRuleManager::sharedInstance().reloadWithRules(qv::test::rules(lines));
    const json answer = match({{"host", "many0many1many2.test"}, {"explain", 1}});
    const json& pass = answer["passes"][0];
    EXPECT_EQ(pass["candidates"].size(), 50u);
    EXPECT_EQ(pass["candidates_truncated"], true);
    EXPECT_EQ(answer["rule_count"], 60);

    const json few = match({{"host", "many0.test"}, {"explain", true}});
    EXPECT_EQ(few["passes"][0]["candidates"].size(), 20u);
    EXPECT_EQ(few["passes"][0]["candidates_truncated"], false);
}

TEST(ControlRuleMatchReadingTest, ValuesAreReadLeniently) {
    const json q = {{"s", "  a b \n"},
                    {"blank", " \t"},
                    {"n", 5},
                    {"f", 7.9},
                    {"neg", " -12"},
                    {"plus", "+7"},
                    {"two", "4 2"},
                    {"exp", "1e3"},
                    {"big", "9223372036854775808"},
                    {"max", "9223372036854775807"},
                    {"yes", "YES"},
                    {"on", "on"},
                    {"zero", 0},
                    {"t", true},
                    {"arr", json::array()},
                    {"trail", "12 "},
                    {"pp", "+-1"}};
    EXPECT_EQ(M::_textValue(q, "s"), "a b");
    EXPECT_EQ(M::_textValue(q, "blank"), std::nullopt);
    EXPECT_EQ(M::_textValue(q, "n"), "5");
    EXPECT_EQ(M::_textValue(q, "f"), "7.9");
    EXPECT_EQ(M::_textValue(q, "arr"), std::nullopt);
    EXPECT_EQ(M::_textValue(q, "missing"), std::nullopt);

    EXPECT_EQ(M::_integerValue(q, "n"), 5);
    EXPECT_EQ(M::_integerValue(q, "f"), 7);
    EXPECT_EQ(M::_integerValue(q, "neg"), -12);
    EXPECT_EQ(M::_integerValue(q, "plus"), 7);
    EXPECT_EQ(M::_integerValue(q, "two"), std::nullopt);
    EXPECT_EQ(M::_integerValue(q, "exp"), std::nullopt);
    EXPECT_EQ(M::_integerValue(q, "big"), std::nullopt);
    EXPECT_EQ(M::_integerValue(q, "max"), INT64_MAX);
    EXPECT_EQ(M::_integerValue(q, "trail"), std::nullopt);
    EXPECT_EQ(M::_integerValue(q, "pp"), std::nullopt);
    EXPECT_EQ(M::_integerValue(q, "s"), std::nullopt);

    EXPECT_TRUE(M::_booleanValue(q, "yes"));
    EXPECT_FALSE(M::_booleanValue(q, "on"));
    EXPECT_TRUE(M::_booleanValue(q, "n"));
    EXPECT_FALSE(M::_booleanValue(q, "zero"));
    EXPECT_TRUE(M::_booleanValue(q, "t"));
    EXPECT_FALSE(M::_booleanValue(q, "arr"));
    EXPECT_FALSE(M::_booleanValue(q, "missing"));
}

TEST(ControlRuleMatchSessionTest, TheSessionCarriesWhatTheQueryDescribes) {
    struct Case {
        const char* protocol;  // nullptr: absent
        uint64_t transport;
        std::string detected;
    };
    const Case cases[] = {{nullptr, 1, ""},    {"tcp", 1, ""},      {"UDP", 2, ""},
                          {"QUIC", 2, "QUIC"}, {"doq", 2, "doq"},   {"DoH3", 2, "DoH3"},
                          {"stun", 2, "stun"}, {"http", 1, "http"}, {"tls", 1, "tls"}};
    for (const auto& c : cases) {
        json query = json::object();
        if (c.protocol) query["protocol"] = c.protocol;
        auto session = M::_dryRunSessionFromQuery(query, std::nullopt, "a.test", 443);
        EXPECT_EQ(session->transport, c.transport) << (c.protocol ? c.protocol : "none");
        EXPECT_EQ(session->detectedProtocol, c.detected) << (c.protocol ? c.protocol : "none");
    }

    const json query = {
        {"url", "https://A.test/p"}, {"process", "proc"},  {"process_path", "/bin/p"},
        {"src_ip", "FE80::1"},       {"src_port", "5000"}, {"in_port", 6152},
        {"in_type", "SOCKS5"},       {"in_user", "u"},     {"in_name", "n"},
        {"network", "wifi"},         {"ssid", "Home"},     {"bssid", "aa:bb"},
        {"from_tun", "true"}};
    auto named = M::_dryRunSessionFromQuery(query, std::string("10.0.0.1"), "Name.Test", 8443);
    EXPECT_EQ(named->host(), "name.test");
    EXPECT_EQ(named->requestedHost, "Name.Test");
    EXPECT_EQ(named->port, 8443);
    EXPECT_FALSE(named->oriIsIP);
    EXPECT_EQ(named->ipAddress, "10.0.0.1");
    EXPECT_FALSE(named->ipAddressFromDestination);
    EXPECT_EQ(named->url, "https://A.test/p");
    EXPECT_EQ(named->matchURL, "https://A.test/p");
    EXPECT_EQ(named->processName, "proc");
    EXPECT_EQ(named->processPath, "/bin/p");
    EXPECT_EQ(named->src_ip, "fe80::1");
    EXPECT_EQ(named->src_port, 5000);
    EXPECT_EQ(named->proxy_port, 6152);
    EXPECT_EQ(named->inboundType, "SOCKS5");
    EXPECT_EQ(named->inboundUser, "u");
    EXPECT_EQ(named->inboundName, "n");
    EXPECT_EQ(named->networkType, "wifi");
    EXPECT_EQ(named->wifiSSID, "Home");
    EXPECT_EQ(named->wifiBSSID, "aa:bb");
    EXPECT_TRUE(named->fromTUN);
    EXPECT_FALSE(named->HTTPheader);

    auto address = M::_dryRunSessionFromQuery({{"src_port", "x"}}, std::string("10.0.0.1"),
                                              "2001:db8::1", 443);
    EXPECT_TRUE(address->oriIsIP);
    EXPECT_EQ(address->ipAddress, "2001:db8::1");
    EXPECT_TRUE(address->ipAddressFromDestination);
    EXPECT_EQ(address->src_port, 0);
    EXPECT_FALSE(address->fromTUN);
}

// The user agent reaches the rules as the one value of its field, whatever it
// holds: a line break in it cannot add fields of its own.
TEST(ControlRuleMatchSessionTest, TheUserAgentBecomesOneFieldOfASyntheticRequest) {
    auto plain = M::_dryRunSessionFromQuery({{"user_agent", "curl/8"}, {"url", "http://a.test/x"}},
                                            std::nullopt, "a.test", 80);
    ASSERT_TRUE(plain->HTTPheader);
    EXPECT_EQ(plain->HTTPheaderField("User-Agent"), "curl/8");
    EXPECT_EQ(plain->HTTPheaderField("Host"), "a.test");
    EXPECT_EQ(plain->HTTPheader->method, "GET");

    auto noURL = M::_dryRunSessionFromQuery({{"user_agent", "x"}}, std::nullopt, "a.test", 80);
    ASSERT_TRUE(noURL->HTTPheader);
    EXPECT_EQ(noURL->HTTPheader->path, "/");

    auto injected = M::_dryRunSessionFromQuery(
        {{"user_agent", "agent\r\nHost: evil.test\r\nX-Extra: 1"}}, std::nullopt, "a.test", 80);
    ASSERT_TRUE(injected->HTTPheader);
    EXPECT_EQ(injected->HTTPheaderField("User-Agent"), "agent\r\nHost: evil.test\r\nX-Extra: 1");
    EXPECT_EQ(injected->HTTPheaderField("Host"), "a.test");
    EXPECT_EQ(injected->HTTPheaderField("X-Extra"), std::nullopt);
}
