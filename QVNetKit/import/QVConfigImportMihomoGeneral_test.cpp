#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "QVConfigImporter.h"
#include "QVConfiguration.h"
#include "QVYAMLParser.h"

namespace {

using Lines = std::vector<std::string>;

struct Converted {
    Lines general, hosts, warnings, unsupported;
};

nlohmann::json parsed(const std::string& yaml) {
    QVError error;
    auto root = QVYAMLParser::parseYAMLString(yaml, &error);
    EXPECT_TRUE(root.has_value()) << yaml;
    return root.value_or(nlohmann::json());
}

// The three steps in the order the profile conversion runs them.
Converted converted(const std::string& yaml) {
    const nlohmann::json root = parsed(yaml);
    Converted out;
    QVConfigImporter::appendMihomoGeneralFrom(root, out.general, out.warnings, out.unsupported);
    QVConfigImporter::appendMihomoDNSFrom(root, out.general, out.hosts, out.warnings,
                                          out.unsupported);
    QVConfigImporter::appendMihomoTUNFrom(root, out.general, out.warnings, out.unsupported);
    return out;
}

// Every warning's source path is recorded as unsupported, in the same order.
void expectPathsRecorded(const Converted& out, const std::string& yaml) {
    ASSERT_EQ(out.unsupported.size(), out.warnings.size()) << yaml;
    for (size_t i = 0; i < out.warnings.size(); ++i)
        EXPECT_TRUE(out.warnings[i].starts_with(out.unsupported[i] + ": ")) << out.warnings[i];
}

struct Case {
    std::string yaml;
    Lines general;
    Lines hosts;
    Lines warnings;
};

void runCases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        const Converted out = converted(c.yaml);
        EXPECT_EQ(out.general, c.general) << c.yaml;
        EXPECT_EQ(out.hosts, c.hosts) << c.yaml;
        EXPECT_EQ(out.warnings, c.warnings) << c.yaml;
        expectPathsRecorded(out, c.yaml);
    }
}

const std::string kMixedPortWarning =
    "general.mixed-port: mixed-port was mapped to the HTTP listener; QVNetKit needs a separate "
    "socks-port for SOCKS5";

TEST(MihomoGeneralImportTest, GeneralKeys) {
    runCases({
        {"mixed-port: 7890\n", {"port = 7890"}, {}, {kMixedPortWarning}},
        // With a socks-port the mixed port needs no warning, and "port" gives way to it.
        {"port: 8080\nmixed-port: 7890\nsocks-port: 7891\n",
         {"port = 7890", "socks-port = 7891"},
         {},
         {}},
        {"port: 8080\nsocks-port: 0\n", {"port = 8080"}, {}, {}},
        {"mixed-port: 0\nport: '0'\nsocks-port: -1\n", {}, {}, {}},
        {"mixed-port: 0\nport: 8080\n", {"port = 8080"}, {}, {}},

        {"allow-lan: true\nbind-address: 192.168.1.2\n",
         {"allow-wifi-access = true", "interface = 192.168.1.2", "socks-interface = 192.168.1.2"},
         {},
         {"general.bind-address: bind-address '192.168.1.2' was written, but allow-lan is on and "
          "QVNetKit's allow-wifi-access binds every address; drop allow-wifi-access to keep the "
          "narrower bind"}},
        {"allow-lan: true\nbind-address: '*'\n",
         {"allow-wifi-access = true", "interface = 0.0.0.0", "socks-interface = 0.0.0.0"},
         {},
         {}},
        {"bind-address: 10.0.0.1\n",
         {"interface = 10.0.0.1", "socks-interface = 10.0.0.1"},
         {},
         {}},
        // "on" is no truth word of the switch test.
        {"allow-lan: on\nbind-address: 10.0.0.1\n",
         {"allow-wifi-access = false", "interface = 10.0.0.1", "socks-interface = 10.0.0.1"},
         {},
         {}},
        {"allow-lan: ~\n", {}, {}, {}},

        {"authentication:\n  - ' alice:secret '\n  - bob\n  - ''\n  - 'carol:p:w'\n",
         {"http-auth = alice:secret", "http-auth = carol:p:w"},
         {},
         {"general.authentication: an authentication entry has no ':' separating user from "
          "password and was dropped"}},
        {"authentication: 'dave:pw'\n", {"http-auth = dave:pw"}, {}, {}},

        {"ipv6: false\n", {"ipv6 = false"}, {}, {}},
        {"ipv6: YES\n", {"ipv6 = true"}, {}, {}},
        {"log-level: debug\n", {"loglevel = verbose"}, {}, {}},
        {"log-level: SILENT\n", {"loglevel = none"}, {}, {}},
        {"log-level: error\n", {"loglevel = fatal"}, {}, {}},
        {"log-level: trace\n", {}, {}, {}},

        {"external-controller: 127.0.0.1:9090\nsecret: s3cret\nexternal-ui: ui\n",
         {"external-http-controller = 127.0.0.1:9090", "external-http-secret = s3cret",
          "external-http-ui = true"},
         {},
         {}},
        // A secret alone has no controller to guard.
        {"secret: s3cret\nexternal-ui: ~\n", {}, {}, {}},
        {"external-controller-cors:\n  allow-origins: ['*', 'https://a.example']\n"
         "  allow-private-network: false\n",
         {"external-http-cors = true"},
         {},
         {"general.external-controller-cors: external-http-cors carries no allow-private-network "
          "switch; the header is not sent"}},
        {"external-controller-cors: {}\n", {"external-http-cors = true"}, {}, {}},
        {"external-controller-cors:\n  allow-origins: [https://a.example, https://b.example]\n",
         {},
         {},
         {"general.external-controller-cors: external-controller-cors names 2 allowed origin(s); "
          "QVNetKit's external-http-cors is all-or-nothing, so it was left off rather than opened "
          "to every origin"}},

        {"sniffer:\n  enable: true\n  sniff: {HTTP: {ports: [80]}}\n  force-domain: [a]\n"
         "  skip-domain: ~\n",
         {"sniffing-enabled = true"},
         {},
         {"sniffer.force-domain: Clash sniffer option 'force-domain' has no QVNetKit equivalent; "
          "sniffing applies to every connection it can read",
          "sniffer.sniff: Clash sniffer option 'sniff' has no QVNetKit equivalent; sniffing "
          "applies to every connection it can read"}},
        {"sniffer:\n  enable: false\n", {}, {}, {}},

        {"mode: Global\n",
         {},
         {},
         {"general.mode: Clash operating mode 'global' is a runtime switch in QVNetKit, not a "
          "config key; the converted profile uses rule mode"}},
        {"mode: Rule\n", {}, {}, {}},
        {"global-client-fingerprint: chrome\n", {"global-client-fingerprint = chrome"}, {}, {}},
        {"tcp-concurrent: false\n",
         {},
         {},
         {"general.tcp-concurrent: tcp-concurrent has no switch in QVNetKit; on iOS and tvOS the "
          "kernel already races up to five resolved addresses of a destination, and on macOS it "
          "connects to the first"}},
        {"ntp: {enable: true}\ngeox-url: {}\ninterface-name: ~\nunknown-key: 1\n",
         {},
         {},
         {"general.geox-url: Clash option 'geox-url' has no QVNetKit equivalent and was dropped",
          "general.ntp: Clash option 'ntp' has no QVNetKit equivalent and was dropped"}},
        // Not a mapping at all: nothing to read.
        {"- a\n- b\n", {}, {}, {}},
    });
}

const std::string kDialWarning = "' is not a kind QVNetKit can dial and was dropped";

TEST(MihomoGeneralImportTest, DNSBlock) {
    runCases({
        {"dns:\n  nameserver:\n    - tls://1.1.1.1\n    - 'https://dns.google/dns-query#Proxy'\n"
         "    - dhcp://en0\n    - system\n    - 8.8.8.8\n    - h3://dns.example/dns-query\n"
         "    - quic://dns.adguard.example\n",
         {"dns-server = 8.8.8.8", "doh = https://dns.google/dns-query#proxy=Proxy", "dot = 1.1.1.1",
          "doq = dns.adguard.example", "doh3 = https://dns.example/dns-query"},
         {},
         {"dns.nameserver: resolver 'dhcp://en0" + kDialWarning,
          "dns.nameserver: resolver 'system" + kDialWarning}},
        // A resolver in both lists is written once; the merge itself is reported.
        {"dns:\n  nameserver: [8.8.8.8, 'tls://1.1.1.1']\n  fallback: ['tls://1.1.1.1', "
         "rcode://success, 9.9.9.9]\n",
         {"dns-server = 8.8.8.8, 9.9.9.9", "dot = 1.1.1.1"},
         {},
         {"dns.fallback: resolver 'rcode://success" + kDialWarning,
          "dns.fallback: QVNetKit queries every configured resolver concurrently, so fallback "
          "servers were merged into the primary list"}},
        {"dns:\n  nameserver: 8.8.8.8\n  fallback: []\n", {}, {}, {}},

        {"dns:\n  direct-nameserver: ['h3://dns.example/dns-query', system, 'SYSTEM://', "
         "'tls://1.1.1.1', 'dhcp://en0', 223.5.5.5, 223.5.5.5]\n"
         "  proxy-server-nameserver: ['quic://dns.adguard.example', "
         "'https://dns.google/dns-query#rules']\n",
         {"direct-dns-server = h3://dns.example/dns-query, system, tls://1.1.1.1, 223.5.5.5",
          "proxy-dns-server = quic://dns.adguard.example, https://dns.google/dns-query"},
         {},
         {"dns.direct-nameserver: resolver 'dhcp://en0" + kDialWarning}},
        {"dns:\n  proxy-server-nameserver: ['dhcp://en0']\n",
         {},
         {},
         {"dns.proxy-server-nameserver: resolver 'dhcp://en0" + kDialWarning}},

        {"dns:\n  fake-ip-filter: ['+.lan', ' *.local ', '', 'time.example']\n"
         "  fake-ip-filter-mode: WhiteList\n",
         {"always-real-ip = *.lan, *.local, time.example"},
         {},
         {"dns.fake-ip-filter-mode: fake-ip-filter-mode 'whitelist' inverts the filter; "
          "QVNetKit's always-real-ip is a blacklist only, so the list was kept as a blacklist and "
          "every other domain still gets a fake IP"}},
        {"dns:\n  fake-ip-filter-mode: BlackList\n  use-system-hosts: true\n  use-hosts: true\n",
         {},
         {},
         {}},
        {"dns:\n  use-system-hosts: false\n  use-hosts: off\n",
         {"read-etc-hosts = false"},
         {},
         {"dns.use-hosts: use-hosts is off in the source profile; QVNetKit always consults its "
          "[Host] table and has no switch to turn that off (use-system-hosts, which covers "
          "/etc/hosts, does have one)"}},

        {"dns:\n  listen: 0.0.0.0:53\n  enhanced-mode: fake-ip\n  fake-ip-range: 198.18.0.1/16\n"
         "  fallback-filter: {geoip: true}\n  default-nameserver: [223.5.5.5, 119.29.29.29]\n"
         "  prefer-h3: ~\n  enable: true\n",
         {},
         {},
         {"dns.enhanced-mode: QVNetKit's fake-IP mode is a runtime setting rather than a config "
          "key; enable it in the client if the source profile used fake-ip",
          "dns.fallback-filter: Clash decides between the main and fallback pools with "
          "fallback-filter (geoip / geosite / ipcidr / domain); QVNetKit has no equivalent gate, "
          "so the fallback servers were merged into one pool and every answer is accepted",
          "dns.default-nameserver: default-nameserver (223.5.5.5, 119.29.29.29) was dropped; "
          "QVNetKit resolves the host names of its resolvers through the system resolver "
          "instead. To keep the bootstrap servers, add one [Host] line per encrypted resolver "
          "that maps its host name to server:223.5.5.5 (for example 'dns.example = "
          "server:223.5.5.5')",
          "dns.fake-ip-range: Clash DNS option 'fake-ip-range' has no QVNetKit equivalent and "
          "was dropped",
          "dns.listen: Clash DNS option 'listen' has no QVNetKit equivalent and was dropped"}},

        // The DNS lines follow the general keys, in the order of their steps.
        {"port: 8080\ndns:\n  use-system-hosts: false\n  fake-ip-filter: [a.example]\n"
         "  direct-nameserver: [1.1.1.1]\n  nameserver: ['tls://1.1.1.1', 8.8.8.8]\n",
         {"port = 8080", "dns-server = 8.8.8.8", "dot = 1.1.1.1", "direct-dns-server = 1.1.1.1",
          "always-real-ip = a.example", "read-etc-hosts = false"},
         {},
         {}},
        {"dns: [8.8.8.8]\n", {}, {}, {}},
    });
}

const std::string kServerListWarning =
    ": a [Host] server list holds plain and DoH resolvers only; DoT/DoQ/DoH3 members cannot be "
    "listed, so only the first usable resolver was kept";

TEST(MihomoGeneralImportTest, HostsAndNameserverPolicy) {
    runCases({
        {"hosts:\n  '+.a.example': [1.1.1.1, '', 2.2.2.2]\n  b.example: 3.3.3.3\n"
         "  c.example: ''\n  d.example: {x: 1}\n",
         {},
         {"*.a.example = 1.1.1.1, 2.2.2.2", "b.example = 3.3.3.3"},
         {}},
        {"dns:\n  nameserver-policy:\n    '+.corp.example, geosite:cn': 10.0.0.1\n",
         {},
         {"*.corp.example = server:10.0.0.1"},
         {"dns.nameserver-policy: nameserver-policy key 'geosite:cn' needs GEOSITE, which "
          "QVNetKit does not support; the entry was dropped"}},
        {"dns:\n  nameserver-policy:\n    x.example: ['tls://1.1.1.1', 8.8.8.8]\n",
         {},
         {"x.example = dot:1.1.1.1"},
         {"dns.nameserver-policy.x.example" + kServerListWarning}},
        {"dns:\n  nameserver-policy:\n    y.example: [8.8.8.8, 'https://dns.google/dns-query']\n",
         {},
         {"y.example = server:8.8.8.8, https://dns.google/dns-query"},
         {}},
        {"dns:\n  nameserver-policy:\n    a.example: 'https://dns.google/dns-query#Relay'\n"
         "    b.example: ['h3://dns.example/dns-query']\n    c.example: 'quic://dns.q.example'\n"
         "    d.example: '1.1.1.1#disable-ipv6'\n",
         {},
         {"a.example = doh:dns.google/dns-query#proxy=Relay",
          "b.example = doh3:dns.example/dns-query", "c.example = doq:dns.q.example",
          "d.example = server:1.1.1.1"},
         {}},
        {"rule-providers:\n  ads: {type: http, url: 'https://r.example/ads.yaml'}\n"
         "  local: {type: Inline, payload: [a]}\n  broken: 1\n"
         "dns:\n  nameserver-policy:\n    'rule-set:ads, RULE-SET: local ,rule-set:none,"
         "rule-set:broken': 1.1.1.1\n",
         {},
         {"RULE-SET:ads = server:1.1.1.1"},
         {"dns.nameserver-policy: nameserver-policy key 'RULE-SET: local' refers to an inline "
          "rule-provider, which is expanded into [Rule] lines and has no set a [Host] entry can "
          "reference; the entry was dropped",
          "dns.nameserver-policy: nameserver-policy key 'rule-set:none' refers to a rule-provider "
          "that is not defined; the entry was dropped",
          "dns.nameserver-policy: nameserver-policy key 'rule-set:broken' refers to a "
          "rule-provider that is not defined; the entry was dropped"}},
        {"dns:\n  nameserver-policy:\n    z.example: dhcp://en0\n    w.example: ['dhcp://en0', "
         "'system']\n    v.example: []\n",
         {},
         {},
         {"dns.nameserver-policy: resolver '' for 'v.example' cannot be expressed as "
          "a [Host] entry and was dropped",
          "dns.nameserver-policy: resolver 'dhcp://en0' for 'w.example' cannot be expressed as "
          "a [Host] entry and was dropped",
          "dns.nameserver-policy: resolver 'dhcp://en0' for 'z.example' cannot be expressed as "
          "a [Host] entry and was dropped"}},
        // The hosts block comes first, whatever the order in the file.
        {"dns:\n  nameserver-policy: {p.example: 9.9.9.9}\nhosts: {h.example: 1.2.3.4}\n",
         {},
         {"h.example = 1.2.3.4", "p.example = server:9.9.9.9"},
         {}},
    });
}

TEST(MihomoGeneralImportTest, TUNBlock) {
    runCases({
        {"tun:\n  enable: true\n  stack: system\n",
         {},
         {},
         {"tun.stack: Clash TUN stack option cannot be mapped by this converter"}},
        {"tun:\n  dns-hijack: ['any:53', 'tcp://8.8.8.8:53', 'ANY:5353']\n"
         "  route-address: [10.0.0.0/8, 172.16.0.0/12]\n  route-exclude-address: 192.168.0.0/16\n"
         "  auto-route: true\n  mtu: 9000\n  device: ~\n",
         {"hijack-dns = *:53, tcp://8.8.8.8:53, *:5353",
          "tun-included-routes = 10.0.0.0/8, 172.16.0.0/12",
          "tun-excluded-routes = 192.168.0.0/16"},
         {},
         {"tun.auto-route: Clash TUN option 'auto-route' is decided by the Network Extension in "
          "QVNetKit and was dropped",
          "tun.mtu: Clash TUN option 'mtu' is decided by the Network Extension in QVNetKit and was "
          "dropped"}},
        {"tun: []\n", {}, {}, {}},
        // TUN lines come after the DNS lines.
        {"tun: {dns-hijack: ['any:53']}\ndns: {nameserver: [8.8.8.8]}\n",
         {"dns-server = 8.8.8.8", "hijack-dns = *:53"},
         {},
         {}},
    });
}

TEST(MihomoGeneralImportTest, ResolverForms) {
    struct ResolverCase {
        std::string resolver;
        std::optional<std::string> key;
        std::string value;
        std::optional<std::string> poolEntry;
        std::optional<std::string> hostValue;
    };
    const ResolverCase cases[] = {
        {"8.8.8.8", "dns-server", "8.8.8.8", "8.8.8.8", "server:8.8.8.8"},
        {" \t1.1.1.1:53\t", "dns-server", "1.1.1.1:53", "1.1.1.1:53", "server:1.1.1.1:53"},
        {"tcp://1.1.1.1", "dns-server", "tcp://1.1.1.1", "tcp://1.1.1.1", "server:tcp://1.1.1.1"},
        {"udp://1.1.1.1:53", "dns-server", "1.1.1.1:53", "1.1.1.1:53", "server:1.1.1.1:53"},
        {"https://d.example/q", "doh", "https://d.example/q", "https://d.example/q",
         "doh:d.example/q"},
        {"h3://d.example/q", "doh3", "https://d.example/q", "h3://d.example/q", "doh3:d.example/q"},
        {"tls://d.example:853", "dot", "d.example:853", "tls://d.example:853", "dot:d.example:853"},
        {"quic://d.example", "doq", "d.example", "quic://d.example", "doq:d.example"},
        // Scheme tests keep the letter case; the pool's "system" does not.
        {"TLS://1.1.1.1", "dns-server", "TLS://1.1.1.1", "TLS://1.1.1.1", "server:TLS://1.1.1.1"},
        {"system", std::nullopt, "", "system", std::nullopt},
        {"System", "dns-server", "System", "system", "server:System"},
        {"system://", std::nullopt, "", "system", std::nullopt},
        {"dhcp://en0", std::nullopt, "", std::nullopt, std::nullopt},
        {"rcode://refused", std::nullopt, "", std::nullopt, std::nullopt},
        {" \t ", std::nullopt, "", std::nullopt, std::nullopt},
        {"tls://", "dot", "", std::nullopt, std::nullopt},
        // Fragments keep only the policy: "proxy=" as written, a bare word decoded.
        {"https://d.example/q#Proxy&h3=true&skip-cert-verify&disable-qtype-65&My%20Relay&"
         " PROXY=Other &ecs=1.2.3.0/24&rules&DISABLE-IPV6",
         "doh", "https://d.example/q#proxy=Proxy&proxy=My Relay&PROXY=Other",
         "https://d.example/q#proxy=Proxy&proxy=My Relay&PROXY=Other",
         "doh:d.example/q#proxy=Proxy&proxy=My Relay&PROXY=Other"},
        {"tls://1.1.1.1#Relay", "dot", "1.1.1.1#proxy=Relay", "tls://1.1.1.1#proxy=Relay",
         "dot:1.1.1.1#proxy=Relay"},
        {"8.8.8.8 #rules&h3", "dns-server", "8.8.8.8", "8.8.8.8", "server:8.8.8.8"},
        {"#Relay", "dns-server", "", std::nullopt, std::nullopt},
        // A name that does not decode, or decodes into a line break, stays as written.
        {"1.1.1.1#100%", "dns-server", "1.1.1.1#proxy=100%", "1.1.1.1#proxy=100%",
         "server:1.1.1.1#proxy=100%"},
        {"1.1.1.1#a%0Ab", "dns-server", "1.1.1.1#proxy=a%0Ab", "1.1.1.1#proxy=a%0Ab",
         "server:1.1.1.1#proxy=a%0Ab"},
        {"1.1.1.1#a%E2%80%A8b", "dns-server", "1.1.1.1#proxy=a%E2%80%A8b",
         "1.1.1.1#proxy=a%E2%80%A8b", "server:1.1.1.1#proxy=a%E2%80%A8b"},
    };
    for (const auto& c : cases) {
        std::string value = "stale";
        EXPECT_EQ(QVConfigImporter::mihomoDNSGeneralKeyFor(c.resolver, value), c.key) << c.resolver;
        EXPECT_EQ(value, c.value) << c.resolver;
        EXPECT_EQ(QVConfigImporter::mihomoDNSPoolEntryFor(c.resolver), c.poolEntry) << c.resolver;
        EXPECT_EQ(QVConfigImporter::mihomoHostDNSValueFor(c.resolver), c.hostValue) << c.resolver;
    }

    const std::pair<std::string, std::string> patterns[] = {
        {"+.example.com", "*.example.com"},
        {" \t+.a\t", "*.a"},
        {"*.b", "*.b"},
        {"a.+.b", "a.+.b"},
        {"+", "+"},
        {" ", ""},
    };
    for (const auto& [domain, pattern] : patterns)
        EXPECT_EQ(QVConfigImporter::mihomoDomainPattern(domain), pattern) << domain;
}

TEST(MihomoGeneralImportTest, ResolverListsForOneHostValue) {
    Lines warnings, unsupported;
    auto valueFor = [&](const Lines& resolvers) {
        return QVConfigImporter::mihomoHostDNSValueForResolvers(resolvers, "dns.p", warnings,
                                                                unsupported);
    };
    EXPECT_EQ(valueFor({}), std::nullopt);
    EXPECT_EQ(valueFor({"quic://q.example"}), "doq:q.example");
    EXPECT_EQ(valueFor({"1.1.1.1", "https://d.example/q#Relay"}),
              "server:1.1.1.1, https://d.example/q#proxy=Relay");
    EXPECT_TRUE(warnings.empty());
    // No member with a host value: nothing, and no warning of its own.
    EXPECT_EQ(valueFor({"dhcp://en0", "system"}), std::nullopt);
    EXPECT_TRUE(warnings.empty());
    EXPECT_EQ(valueFor({"dhcp://en0", "h3://d.example/q", "1.1.1.1"}), "doh3:d.example/q");
    EXPECT_EQ(warnings, Lines{"dns.p" + kServerListWarning});
    EXPECT_EQ(unsupported, Lines{"dns.p"});
}

// The converted lines, put into a native profile, parse without an error line.
TEST(MihomoGeneralImportTest, NativeProfileAcceptsTheLines) {
    const Converted out = converted(
        "mixed-port: 7890\nsocks-port: 7891\nallow-lan: true\nbind-address: '*'\n"
        "authentication: ['u:p']\nipv6: true\nlog-level: info\n"
        "external-controller: 127.0.0.1:9090\nsecret: s\nexternal-ui: ui\n"
        "external-controller-cors: {allow-origins: ['*']}\nsniffer: {enable: true}\n"
        "global-client-fingerprint: chrome\n"
        "hosts: {'+.lan.example': [192.168.1.1, 192.168.1.2], nas.example: 10.0.0.2}\n"
        "rule-providers: {ads: {type: http, behavior: domain, url: 'https://r.example/a'}}\n"
        "dns:\n  nameserver: [223.5.5.5, 'https://dns.google/dns-query#Relay', "
        "'tls://1.1.1.1', 'quic://dns.adguard.example', 'h3://dns.example/dns-query']\n"
        "  direct-nameserver: [system, 'h3://dns.example/dns-query', 119.29.29.29]\n"
        "  proxy-server-nameserver: ['tls://8.8.8.8']\n"
        "  fake-ip-filter: ['+.lan', 'time.example']\n  use-system-hosts: false\n"
        "  nameserver-policy:\n    '+.corp.example': 10.0.0.53\n"
        "    'rule-set:ads': 'https://dns.google/dns-query'\n"
        "    'dot.example': 'tls://1.1.1.1'\n    'list.example': [8.8.8.8, 9.9.9.9]\n"
        "tun:\n  dns-hijack: ['any:53', '198.18.0.2:53']\n  route-address: [10.0.0.0/8]\n"
        "  route-exclude-address: [192.168.0.0/16]\n");
    ASSERT_EQ(out.general.size(), 26u);
    ASSERT_EQ(out.hosts.size(), 6u);
    std::string text = "[General]\n";
    for (const auto& line : out.general) text += line + "\n";
    text += "[Host]\n";
    for (const auto& line : out.hosts) text += line + "\n";
    const auto configuration = QVConfiguration::createWithContent(text);
    ASSERT_NE(configuration, nullptr);
    for (const auto& line : configuration->errorLines) ADD_FAILURE() << line->string;
    EXPECT_EQ(configuration->hosts.size(), out.hosts.size()) << text;
    EXPECT_EQ(configuration->hijackDNS, (Lines{"*:53", "198.18.0.2:53"}));
}

// Text from the profile, however it is written, never starts a line of its own.
TEST(MihomoGeneralImportTest, LineBreaksInValuesCannotAddLines) {
    const Converted out = converted(
        "bind-address: \"10.0.0.1\\n[Rule]\\nFINAL,REJECT\"\n"
        "hosts:\n  \"a.example\\r\\n[Proxy]\": \"1.1.1.1\\u2028x\"\n"
        "dns:\n  nameserver: [\"1.1.1.1#a%0A%5BRule%5D\"]\n"
        "  nameserver-policy:\n    \"b.example\\n[Rule]\": 'dhcp://en0'\n"
        "mode: \"global\\n[Rule]\"\n");
    Lines all = out.general;
    all.insert(all.end(), out.hosts.begin(), out.hosts.end());
    all.insert(all.end(), out.warnings.begin(), out.warnings.end());
    ASSERT_EQ(all.size(), 6u);
    for (const auto& line : all) {
        EXPECT_EQ(line.find_first_of("\r\n\v\f"), std::string::npos) << line;
        EXPECT_EQ(line.find("\xE2\x80\xA8"), std::string::npos) << line;
    }
    EXPECT_EQ(out.general[0], "interface = 10.0.0.1 [Rule] FINAL,REJECT");
    EXPECT_EQ(out.hosts, Lines{"a.example [Proxy] = 1.1.1.1 x"});
    EXPECT_EQ(out.general[2], "dns-server = 1.1.1.1#proxy=a%0A%5BRule%5D");
}

}  // namespace
