#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "QVConfigImporter.h"
#include "QVConfiguration.h"
#include "QVHost.h"
#include "QVLineText.h"

namespace {

using Lines = std::vector<std::string>;
using Json = nlohmann::json;

// The names the driver's passes would have given: "relay" and "my proxy" are
// proxies, "direct-out" a direct outbound.
QVSingBoxImportState freshState() {
    QVSingBoxImportState state;
    state.names.set("relay", "Relay");
    state.names.set("my proxy", "My Proxy");
    state.names.set("direct-out", "DIRECT");
    return state;
}

// The DNS step over a profile whose "dns" block is `dns` (JSON text).
QVSingBoxImportState convertedDNS(const std::string& dns) {
    QVSingBoxImportState state = freshState();
    const Json root = Json::parse("{\"dns\": " + dns + "}");
    QVConfigImporter::convertSingBoxDNS(root, state);
    return state;
}

void expectPathsRecorded(const QVSingBoxImportState& state, const std::string& dns) {
    ASSERT_EQ(state.unsupportedFields.size(), state.warnings.size()) << dns;
    for (size_t i = 0; i < state.warnings.size(); ++i)
        EXPECT_TRUE(state.warnings[i].starts_with(state.unsupportedFields[i] + ": "))
            << state.warnings[i];
}

struct Case {
    std::string dns;
    Lines general;
    Lines hosts;
    Lines warnings;
};

void runCases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        const QVSingBoxImportState state = convertedDNS(c.dns);
        EXPECT_EQ(state.generalLines, c.general) << c.dns;
        EXPECT_EQ(state.hostLines(), c.hosts) << c.dns;
        EXPECT_EQ(state.warnings, c.warnings) << c.dns;
        expectPathsRecorded(state, c.dns);
    }
}

const std::string kDropped = ": resolver is not a kind QVNetKit can dial and was dropped";
const std::string kFirstNotDialable =
    "dns.final: the first DNS server is not a resolver QVNetKit can dial; names no DNS rule "
    "covers use Veyra's default resolver";
const std::string kDoTDetour =
    ": a [Host] entry can carry a detour only for plain, DoH, DoQ and DoH3 resolvers; DNS rules "
    "naming this resolver use it without the detour";

TEST(SingBoxDNSImportTest, CurrentServerForms) {
    runCases({
        {R"({"servers": [{"type": "https", "tag": "g", "server": "dns.google",
             "server_port": 443}],
             "rules": [{"domain": "a.example", "server": "g"}]})",
         {"doh = https://dns.google:443/dns-query"},
         {"a.example = server:https://dns.google:443/dns-query"},
         {}},
        {R"({"servers": [{"type": "h3", "tag": "h", "server": "dns.example", "path": "/q",
             "detour": "relay"}],
             "rules": [{"domain": "a.example", "server": "h"}]})",
         {"doh3 = https://dns.example/q#proxy=Relay"},
         {"a.example = doh3:dns.example/q#proxy=Relay"},
         {}},
        {R"({"servers": [{"type": "tls", "tag": "t", "server": "1.1.1.1", "server_port": 853}],
             "rules": [{"domain": "a.example", "server": "t"}]})",
         {"dot = 1.1.1.1:853"},
         {"a.example = dot:1.1.1.1:853"},
         {}},
        {R"({"servers": [{"type": "quic", "tag": "q", "server": "dns.adguard.example",
             "detour": "relay"}],
             "rules": [{"domain": "a.example", "server": "q"}]})",
         {"doq = dns.adguard.example#proxy=Relay"},
         {"a.example = doq:dns.adguard.example#proxy=Relay"},
         {}},
        {R"({"servers": [{"type": "udp", "tag": "u", "server": "8.8.8.8", "server_port": "53"}],
             "rules": [{"domain": "a.example", "server": "u"}]})",
         {"dns-server = 8.8.8.8:53"},
         {"a.example = server:8.8.8.8:53"},
         {}},
        // TCP has no key of its own; a port of 0 is no port.
        {R"({"servers": [{"type": "TCP", "server": "9.9.9.9", "server_port": 0}]})",
         {"dns-server = 9.9.9.9"},
         {},
         {}},
        {R"({"servers": [{"type": "local", "tag": "l"}],
             "rules": [{"domain": "a.example", "server": "l"}]})",
         {"dns-server = system"},
         {"a.example = server:system"},
         {}},
        // A typed kind without a row is not read as an address.
        {R"({"servers": [{"type": "dhcp", "server": "auto", "address": "1.1.1.1"}]})",
         {},
         {},
         {"dns.servers[0]" + kDropped, kFirstNotDialable}},
        {R"({"servers": [{"type": "fakeip", "tag": "f", "inet4_range": "198.18.0.0/15"}]})",
         {},
         {},
         {"dns.servers[0]" + kDropped, kFirstNotDialable}},
        // A typed entry without "server" is read in the address form.
        {R"({"servers": [{"type": "https", "address": "tls://1.0.0.1"}]})",
         {"dot = 1.0.0.1"},
         {},
         {}},
        // An IPv6 literal takes brackets before a port and inside a URL.
        {R"({"servers": [{"type": "udp", "server": "2001:db8::1", "server_port": 53}]})",
         {"dns-server = [2001:db8::1]:53"},
         {},
         {}},
        {R"({"servers": [{"type": "https", "server": "2001:db8::2"}]})",
         {"doh = https://[2001:db8::2]/dns-query"},
         {},
         {}},
    });
}

TEST(SingBoxDNSImportTest, LegacyAddressForms) {
    runCases({
        {R"({"servers": [{"tag": "t", "address": "tls://1.1.1.1", "detour": "relay"}],
             "rules": [{"domain": "a.example", "server": "t"}]})",
         {"dot = 1.1.1.1#proxy=Relay"},
         {"a.example = dot:1.1.1.1"},
         {"dns.servers[0]" + kDoTDetour}},
        {R"({"servers": ["8.8.8.8"]})", {"dns-server = 8.8.8.8"}, {}, {}},
        {R"({"servers": [{"address": "udp://1.1.1.1:53"}]})", {"dns-server = 1.1.1.1:53"}, {}, {}},
        {R"({"servers": [{"address": "tcp://9.9.9.9"}]})", {"dns-server = 9.9.9.9"}, {}, {}},
        {R"({"servers": [{"address": "https://1.1.1.1/dns-query"}]})",
         {"doh = https://1.1.1.1/dns-query"},
         {},
         {}},
        {R"({"servers": [{"address": "h3://dns.example/dns-query"}]})",
         {"doh3 = https://dns.example/dns-query"},
         {},
         {}},
        {R"({"servers": [{"address": "quic://dns.adguard.example"}]})",
         {"doq = dns.adguard.example"},
         {},
         {}},
        {R"({"servers": [{"address": "local", "tag": "sys"}, "LOCAL"],
             "rules": [{"domain": "a.example", "server": "sys"}]})",
         {"dns-server = system"},
         {"a.example = server:system"},
         {}},
        // Prefixes are matched as written: "TLS://" is an address of its own.
        {R"({"servers": ["TLS://1.1.1.1"]})", {"dns-server = TLS://1.1.1.1"}, {}, {}},
        {R"({"servers": ["dhcp://auto", "rcode://success", "fakeip", "", {"address": "tls://"}]})",
         {},
         {},
         {"dns.servers[0]" + kDropped, "dns.servers[1]" + kDropped, "dns.servers[2]" + kDropped,
          "dns.servers[3]" + kDropped, "dns.servers[4]" + kDropped, kFirstNotDialable}},
    });
}

TEST(SingBoxDNSImportTest, DetoursAndTheFinalResolver) {
    runCases({
        {R"({"servers": [{"address": "1.1.1.1", "detour": "my proxy"}]})",
         {"dns-server = 1.1.1.1#proxy=My%20Proxy"},
         {},
         {}},
        {R"({"servers": [{"address": "1.1.1.1", "detour": "Direct"}]})",
         {"dns-server = 1.1.1.1"},
         {},
         {}},
        // Only the word "direct" goes without the option; other references resolve.
        {R"({"servers": [{"address": "1.1.1.1", "detour": "direct-out"},
                         {"address": "1.0.0.1", "detour": "Unknown Tag"}], "final": "x"})",
         {},
         {},
         {"dns.final: dns.final names 'x', which is not a resolver QVNetKit can dial; names no "
          "DNS rule covers use Veyra's default resolver"}},
        {R"({"servers": [{"address": "1.0.0.1", "tag": "u", "detour": "Unknown Tag"}],
             "final": "u"})",
         {"dns-server = 1.0.0.1#proxy=Unknown%20Tag"},
         {},
         {}},
        {R"({"servers": [{"address": "1.1.1.1", "detour": "direct-out"}]})",
         {"dns-server = 1.1.1.1#proxy=DIRECT"},
         {},
         {}},
        // "final" picks by tag over the first server.
        {R"({"servers": [{"tag": "a", "address": "1.1.1.1"}, {"tag": "b", "address": "tls://8.8.8.8"}],
             "final": "b"})",
         {"dot = 8.8.8.8"},
         {},
         {}},
        {R"({"servers": [{"tag": "f", "type": "fakeip"}, {"tag": "a", "address": "1.1.1.1"}],
             "final": "f"})",
         {},
         {},
         {"dns.servers[0]" + kDropped,
          "dns.final: dns.final names 'f', which is not a resolver QVNetKit can dial; names no "
          "DNS rule covers use Veyra's default resolver"}},
        // Only index 0 can be the first server.
        {R"({"servers": ["dhcp://auto", "1.1.1.1"]})",
         {},
         {},
         {"dns.servers[0]" + kDropped, kFirstNotDialable}},
        {R"({"servers": []})", {}, {}, {}},
        {R"({"servers": {"a": "1.1.1.1"}, "final": "a"})", {}, {}, {}},
        {R"([])", {}, {}, {}},
    });
}

// Servers every rule case below can name.
const std::string kServers =
    R"("servers": [{"tag": "g", "type": "udp", "server": "8.8.8.8"},
                   {"tag": "name", "type": "udp", "server": "dns.google"}])";

std::string withRules(const std::string& rules) {
    return "{" + kServers + ", \"rules\": " + rules + "}";
}

TEST(SingBoxDNSImportTest, Rules) {
    const Lines general = {"dns-server = 8.8.8.8"};
    auto rule = [&](const std::string& rules, Lines hosts, Lines warnings) {
        return Case{withRules(rules), general, std::move(hosts), std::move(warnings)};
    };
    runCases({
        rule(R"([{"domain": ["A.Example", "b.example"], "server": "g"}])",
             {"a.example = server:8.8.8.8", "b.example = server:8.8.8.8"}, {}),
        rule(R"([{"domain_suffix": ["example.com", ".example.org", "."], "server": "g"}])",
             {"*.example.com = server:8.8.8.8", "example.com = server:8.8.8.8",
              "*.example.org = server:8.8.8.8"},
             {}),
        rule(R"([{"domain_keyword": "ads", "domain": "x.example", "server": "g",
                  "action": "Route", "disable_cache": true, "rewrite_ttl": 60,
                  "client_subnet": "1.2.3.0/24", "strategy": "ipv4_only"}])",
             {"x.example = server:8.8.8.8", "*ads* = server:8.8.8.8"}, {}),
        // Items holding "=" or a space, and empty ones, are passed over.
        rule(R"([{"domain": ["a=b.example", "a b.example", "", null, "c.example"],
                  "server": "g"}])",
             {"c.example = server:8.8.8.8"}, {}),
        rule(R"([{"domain": "a.example", "server": "g"}, {"domain": "A.EXAMPLE", "server": "g"}])",
             {"a.example = server:8.8.8.8"}, {}),
        rule(R"([{"domain": "a.example", "server": "Local"},
                 {"domain": "b.example", "server": "system"}])",
             {"a.example = server:system", "b.example = server:system"}, {}),
        rule(R"(["a.example", 3])", {},
             {"dns.rules[0]: DNS rule is not a mapping and was dropped",
              "dns.rules[1]: DNS rule is not a mapping and was dropped"}),
        rule(R"([{"action": "Reject", "query_type": "A", "server": "g"}])", {},
             {"dns.rules[0]: DNS rule action 'reject' has no [Host] equivalent and was skipped"}),
        rule(R"([{"rcode": "NXDOMAIN", "domain": "a.example", "server": "g"}])", {},
             {"dns.rules[0]: a DNS rule answering with an rcode has no [Host] equivalent and was "
              "skipped"}),
        // A null domain matcher is none; a null rcode passes its own check but is
        // still a key outside the list.
        rule(R"([{"domain_suffix": null, "rule_set": "ads", "server": "g"}])", {}, {}),
        rule(R"([{"rcode": null, "domain": "a.example", "server": "g"}])", {},
             {"dns.rules[0]: DNS rule matcher 'rcode' has no [Host] equivalent; the rule was "
              "skipped"}),
        rule(R"([{"rule_set": "ads", "domain": "a.example", "server": "g"}])", {},
             {"dns.rules[0]: a DNS rule that matches a rule_set AND a domain is an AND a [Host] "
              "key cannot hold; the rule was skipped"}),
        rule(R"([{"domain": "a.example", "query_type": "A", "server": "g"}])", {},
             {"dns.rules[0]: DNS rule matcher 'query_type' has no [Host] equivalent; the rule "
              "was skipped"}),
        rule(R"([{"domain": "a.example"}])", {},
             {"dns.rules[0]: DNS rule names no server and was skipped"}),
        rule(R"([{"domain": "a.example", "server": "Missing Tag"}])", {},
             {"dns.rules[0]: DNS rule names server 'Missing Tag', which was not converted; the "
              "rule was skipped"}),
        rule(R"([{"domain": ["a=b"], "domain_suffix": ".", "server": "g"}, {"server": "g"}])", {},
             {"dns.rules[0]: DNS rule has no domain matcher and was skipped",
              "dns.rules[1]: DNS rule has no domain matcher and was skipped"}),
        rule(R"([{"rule_set": ["", null], "server": "g"}])", {},
             {"dns.rules[0]: DNS rule names an empty rule_set and was skipped"}),
        // A plain resolver given by host name is no [Host] server.
        rule(R"([{"domain": "a.example", "server": "name"}])", {},
             {"dns.rules[0]: [Host] entry 'a.example = server:dns.google' is not accepted by "
              "QVNetKit and was skipped"}),
    });
}

// Rules run even when the servers are no list; only "local" and "system" resolve then.
TEST(SingBoxDNSImportTest, RulesWithoutServers) {
    runCases({
        {R"({"rules": [{"domain": "a.example", "server": "local"},
                       {"domain": "b.example", "server": "g"}]})",
         {},
         {"a.example = server:system"},
         {"dns.rules[1]: DNS rule names server 'g', which was not converted; the rule was "
          "skipped"}},
        {R"({"rules": {"domain": "a.example"}})", {}, {}, {}},
    });
}

TEST(SingBoxDNSImportTest, RuleSetEntriesWaitForTheRouteStep) {
    QVSingBoxImportState state = convertedDNS(withRules(R"([{"rule_set": "ads", "server": "g"},
                      {"rule_set": ["cn", "ads", "missing"], "server": "local"},
                      {"rule_set": "failed", "server": "g"}])"));
    ASSERT_EQ(state.pendingRuleSetHostEntries.size(), 5u);
    EXPECT_EQ(state.pendingRuleSetHostEntries[1].tag, "cn");
    EXPECT_EQ(state.pendingRuleSetHostEntries[1].value, "server:system");
    EXPECT_EQ(state.pendingRuleSetHostEntries[1].source, "dns.rules[1]");
    EXPECT_TRUE(state.hostLines().empty());
    EXPECT_TRUE(state.warnings.empty());

    state.convertedRuleSetTags = {"ads", "cn"};
    state.failedRuleSetTags = {"failed"};
    QVConfigImporter::appendSingBoxPendingRuleSetHosts(state);
    EXPECT_EQ(state.hostLines(),
              (Lines{"RULE-SET:ads = server:8.8.8.8", "RULE-SET:cn = server:system",
                     "RULE-SET:ads = server:system"}));
    EXPECT_EQ(state.warnings,
              (Lines{"dns.rules[1]: the DNS rule naming rule_set 'missing' was dropped because "
                     "that set could not be imported",
                     "dns.rules[2]: the DNS rule naming rule_set 'failed' was dropped because "
                     "that set could not be imported"}));
    expectPathsRecorded(state, "pending");
}

TEST(SingBoxDNSImportTest, Durations) {
    const struct {
        Json value;
        std::optional<std::string> seconds;
    } cases[] = {
        {"30s", "30"},
        {"1d2h", "93600"},
        {"500ms", "1"},
        // Above 0 before it is made whole.
        {"400ms", "0"},
        {"1h30m", "5400"},
        {" 1H 30 M ", "5400"},
        {"1.5h", "5400"},
        {".5m", "30"},
        {"+2s 1.", "3"},
        {"1h-30m", "1800"},
        {"90", "90"},
        {"1h later", "3600"},
        {"10x", std::nullopt},
        {"1hm", std::nullopt},
        {"later", std::nullopt},
        {"", std::nullopt},
        {"0s", std::nullopt},
        {"-5m", std::nullopt},
        {"99999999999999999999d", std::nullopt},
        {std::string(400, '9') + "s", std::nullopt},
        {300, "300"},
        {0, "0"},
        {-4, "-4"},
        {1.5, "1.5"},
        {30.0, "30"},
        {true, std::nullopt},
        {nullptr, std::nullopt},
        {Json::array({"30s"}), std::nullopt},
        {Json::object({{"s", 30}}), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(QVConfigImporter::singBoxDurationSeconds(&c.value), c.seconds) << c.value.dump();
    EXPECT_EQ(QVConfigImporter::singBoxDurationSeconds(nullptr), std::nullopt);
}

// A value from the profile cannot add a line, a resolver or a resolver option.
TEST(SingBoxDNSImportTest, ValuesCannotAddLinesResolversOrOptions) {
    QVSingBoxImportState state = convertedDNS(R"({
        "servers": [
            {"tag": "a", "address": "1.1.1.1\n[Rule]", "detour": "x&skip-cert-verify"},
            {"tag": "b", "address": "1.1.1.1, 8.8.8.8"},
            {"tag": "c", "address": "https://dns.example/q#skip-cert-verify"},
            {"tag": "d", "type": "udp", "server": "1.1.1.1", "server_port": "53,8.8.8.8"},
            {"tag": "e", "address": "9.9.9.9", "detour": "p,8.8.8.8 #c%20"}
        ],
        "rules": [
            {"domain": "a.example\n[Rule]", "domain_suffix": "b.example=1.2.3.4", "server": "e"},
            {"rule_set": ["x, REJECT", "y = 1.2.3.4 //", "z"], "server": "e"}
        ]})");
    EXPECT_EQ(state.generalLines, Lines{"dns-server = 1.1.1.1 [Rule]#proxy=x%26skip-cert-verify"});
    EXPECT_EQ(state.warnings,
              (Lines{"dns.servers[1]" + kDropped, "dns.servers[2]" + kDropped,
                     "dns.servers[3]" + kDropped,
                     "dns.rules[0]: DNS rule has no domain matcher and was skipped"}));

    // The detour arrives as the one option it is, its name whole.
    std::optional<std::string> fragment;
    ASSERT_TRUE(QVHost::parseServerEntry("9.9.9.9#proxy=p%2C8.8.8.8%20%23c%2520", nullptr, nullptr,
                                         &fragment));
    ASSERT_EQ(state.pendingRuleSetHostEntries.size(), 3u);
    EXPECT_EQ(state.pendingRuleSetHostEntries[2].value,
              "server:9.9.9.9#proxy=p%2C8.8.8.8%20%23c%2520");
    EXPECT_EQ(qv::detail::percentDecode(fragment->substr(6)), "p,8.8.8.8 #c%20");

    state.convertedRuleSetTags = {"x, REJECT", "y = 1.2.3.4 //", "z"};
    QVConfigImporter::appendSingBoxPendingRuleSetHosts(state);
    EXPECT_EQ(state.hostLines(),
              Lines{"RULE-SET:z = server:9.9.9.9#proxy=p%2C8.8.8.8%20%23c%2520"});
    ASSERT_EQ(state.warnings.size(), 6u);
    EXPECT_EQ(state.warnings[4],
              "dns.rules[1]: [Host] entry 'RULE-SET:x, REJECT = "
              "server:9.9.9.9#proxy=p%2C8.8.8.8%20%23c%2520' is not accepted by QVNetKit and was "
              "skipped");
    for (const auto& line : state.hostLines()) EXPECT_EQ(line.find('\n'), std::string::npos);
}

// What this step writes, put into a native profile, is read without an error
// line and with every [Host] entry kept.
TEST(SingBoxDNSImportTest, NativeProfileAcceptsTheLines) {
    const std::string rules =
        R"([{"domain_suffix": "a.example", "domain_keyword": "ads", "server": "s"},
            {"rule_set": "set", "server": "s"}])";
    for (const std::string server : {
             R"({"tag": "s", "type": "https", "server": "dns.google", "detour": "my proxy"})",
             R"({"tag": "s", "type": "h3", "server": "dns.example", "server_port": 8443,
                 "path": "/q", "detour": "relay"})",
             R"({"tag": "s", "type": "tls", "server": "dot.example", "server_port": 853})",
             R"({"tag": "s", "type": "quic", "server": "doq.example", "detour": "relay"})",
             R"({"tag": "s", "type": "udp", "server": "1.1.1.1", "server_port": 53,
                 "detour": "my proxy"})",
             R"({"tag": "s", "type": "udp", "server": "2001:db8::1", "server_port": 53})",
             R"({"tag": "s", "address": "h3://dns.example/dns-query", "detour": "x&y,z"})",
             R"({"tag": "s", "type": "local"})",
         }) {
        const std::string dns = R"({"servers": [)" + server + R"(], "rules": )" + rules + "}";
        QVSingBoxImportState state = convertedDNS(dns);
        state.convertedRuleSetTags = {"set"};
        QVConfigImporter::appendSingBoxPendingRuleSetHosts(state);
        ASSERT_EQ(state.generalLines.size(), 1u) << dns;
        ASSERT_EQ(state.hostLines().size(), 4u) << dns;
        std::string text = "[General]\n" + state.generalLines.front() + "\n[Host]\n";
        for (const auto& line : state.hostLines()) text += line + "\n";
        const auto configuration = QVConfiguration::createWithContent(text);
        ASSERT_NE(configuration, nullptr) << text;
        for (const auto& line : configuration->errorLines) ADD_FAILURE() << line->string;
        EXPECT_EQ(configuration->hosts.size(), 4u) << text;
    }
}

}  // namespace
