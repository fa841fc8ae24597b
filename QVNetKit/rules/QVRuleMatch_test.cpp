// Matching: each kind against the connections it should and should not take.

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "MMDBTestWriter.h"
#include "QVConnectSession.h"
#include "QVGEOIP.h"
#include "QVHTTPHeader.h"
#include "QVRule.h"
#include "QVRuleExpression.h"

using qv::test::MMDBMap;
using qv::test::MMDBTestWriter;
using qv::test::TempDir;

namespace {

std::shared_ptr<QVHTTPHeader> makeHeader(
    std::initializer_list<std::pair<std::string, std::string>> fields) {
    auto header = std::make_shared<QVHTTPHeader>();
    for (const auto& [name, value] : fields) header->addHeaderKeyMultiValue(name, value);
    return header;
}

std::shared_ptr<QVRule> rule(std::string_view line) {
    auto r = QVRule::create(line);
    EXPECT_TRUE(r) << line;
    return r;
}

using SessionSetup = std::function<void(QVConnectSession&)>;

QVConnectSession session(const SessionSetup& setup) {
    QVConnectSession s;
    s.transport = 1;
    setup(s);
    return s;
}

SessionSetup toHost(std::string host) {
    return [host](QVConnectSession& s) { s.setHost(host); };
}

SessionSetup toAddress(std::string ip, bool fromDestination = true) {
    return [ip, fromDestination](QVConnectSession& s) {
        s.setHost(ip);
        s.oriIsIP = true;
        s.ipAddress = ip;
        s.ipAddressFromDestination = fromDestination;
    };
}

SessionSetup resolvedHost(std::string host, std::string ip) {
    return [host, ip](QVConnectSession& s) {
        s.setHost(host);
        s.ipAddress = ip;
    };
}

struct MatchCase {
    const char* line;
    const char* what;
    SessionSetup setup;
    bool matches;
};

void runCases(const std::vector<MatchCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.line) + " / " + c.what);
        auto r = rule(c.line);
        ASSERT_TRUE(r);
        QVConnectSession s = session(c.setup);
        EXPECT_EQ(r->canHandleSession(s), c.matches);
    }
}

TEST(QVRuleMatchTest, DomainKinds) {
    runCases({
        {"DOMAIN,a.example,P", "same host", toHost("a.example"), true},
        {"DOMAIN,a.example,P", "host in capitals", toHost("A.EXAMPLE"), true},
        {"DOMAIN,a.example,P", "sub-domain", toHost("b.a.example"), false},
        {"DOMAIN,a.example.,P", "trailing dot kept", toHost("a.example"), false},
        {"DOMAIN-SUFFIX,a.example,P", "itself", toHost("a.example"), true},
        {"DOMAIN-SUFFIX,a.example,P", "sub-domain", toHost("x.a.example"), true},
        {"DOMAIN-SUFFIX,a.example,P", "not a label boundary", toHost("xa.example"), false},
        {"DOMAIN-KEYWORD,ads,P", "contains", toHost("myads.example"), true},
        {"DOMAIN-KEYWORD,ads,P", "does not contain", toHost("a.example"), false},
        {"DOMAIN-WILDCARD,*.a.example,P", "one label", toHost("x.a.example"), true},
        {"DOMAIN-WILDCARD,*.a.example,P", "the bare name", toHost("a.example"), false},
        {"DOMAIN-WILDCARD,a?.example,P", "one character", toHost("ab.example"), true},
        {"DOMAIN-WILDCARD,a?.example,P", "two characters", toHost("abc.example"), false},
        {"DOMAIN-REGEX,ads,P", "must cover the whole host", toHost("ads.example"), false},
        {"DOMAIN-REGEX,ads\\..*,P", "whole host", toHost("ads.example"), true},
        {"DOMAIN-REGEX,ADS\\..*,P", "case-insensitive", toHost("ads.example"), true},
        // Escapes keep their case: \D is "not a digit", never \d.
        {"DOMAIN-REGEX,^\\D+\\.Example$,P", "escape kept", toHost("abc.example"), true},
        {"DOMAIN-REGEX,^\\D+\\.Example$,P", "escape kept", toHost("123.example"), false},
        {"DOMAIN,a.example,P", "empty host", toHost(""), false},
        {"DOMAIN-SUFFIX,example,P", "address destination", toAddress("203.0.113.5"), false},
    });
}

TEST(QVRuleMatchTest, ExtendedMatchingReadsTheHostField) {
    auto withHost = [](std::string field) {
        return [field](QVConnectSession& s) {
            toAddress("203.0.113.5")(s);
            s.HTTPheader = makeHeader({{"Host", field}});
        };
    };
    runCases({
        {"DOMAIN,a.example,P,extended-matching", "Host with port", withHost("a.example:8080"),
         true},
        {"DOMAIN,a.example,P", "without the option", withHost("a.example:8080"), false},
        {"DOMAIN,a.example,P,extended-matching", "Host not folded", withHost("A.EXAMPLE"), false},
        {"DOMAIN-SUFFIX,a.example,P,extended-matching", "suffix", withHost("x.a.example"), true},
        {"DOMAIN-WILDCARD,*.A.example,P,extended-matching", "expression ignores case",
         withHost("X.A.EXAMPLE"), true},
        {"DOMAIN,a.example,P,extended-matching", "empty host",
         [](QVConnectSession& s) {
             s.HTTPheader = makeHeader({{"Host", "a.example"}});
         },
         false},
    });
}

TEST(QVRuleMatchTest, AddressBlocks) {
    runCases({
        {"IP-CIDR,10.0.0.0/8,P", "inside", resolvedHost("a.example", "10.1.2.3"), true},
        {"IP-CIDR,10.0.0.0/8,P", "outside", resolvedHost("a.example", "11.1.2.3"), false},
        {"IP-CIDR,10.0.0.0/8,P", "other family", resolvedHost("a.example", "::ffff:10.1.2.3"),
         false},
        {"IP-CIDR,10.0.0.0/8,P", "no address", toHost("a.example"), false},
        {"IP-CIDR,10.0.0.0/8,P,no-resolve", "resolved address",
         resolvedHost("a.example", "10.1.2.3"), false},
        {"IP-CIDR,10.0.0.0/8,P,no-resolve", "address destination", toAddress("10.1.2.3"), true},
        {"IP-CIDR,10.0.0.0/8,P,no-resolve", "address known from the destination",
         [](QVConnectSession& s) {
             resolvedHost("a.example", "10.1.2.3")(s);
             s.ipAddressFromDestination = true;
         },
         true},
        {"IP-CIDR6,2001:db8::/32,P", "v6 inside", toAddress("2001:db8:1::1"), true},
        {"IP-CIDR6,2001:db8::/32,P", "v6 outside", toAddress("2001:db9::1"), false},
        {"IP-CIDR,2001:db8::1,P", "single v6 address", toAddress("2001:db8::1"), true},
        {"IP-CIDR,10.0.0.0/8,P", "v4 rule, v6 address", toAddress("2001:db8::1"), false},
    });
}

TEST(QVRuleMatchTest, SourceAddressAndPorts) {
    auto from = [](std::string ip) { return [ip](QVConnectSession& s) { s.src_ip = ip; }; };
    auto ports = [](int64_t dst, int64_t src, int64_t listener) {
        return [=](QVConnectSession& s) {
            s.port = dst;
            s.src_port = src;
            s.proxy_port = listener;
        };
    };
    runCases({
        {"SRC-IP,192.168.1.2,P", "same", from("192.168.1.2"), true},
        {"SRC-IP,192.168.1.2,P", "other", from("192.168.1.3"), false},
        {"SRC-IP,192.168.0.0/16,P", "in block", from("192.168.7.7"), true},
        {"SRC-IP,192.168.0.0/16,P", "outside block", from("10.0.0.1"), false},
        {"SRC-IP,FE80::1,P", "v6 lower-cased", from("fe80::1"), true},
        {"SRC-IP,192.168.1.2,P", "no source", from(""), false},
        {"DEST-PORT,>=8000,P", "lower bound", ports(8000, 0, 0), true},
        {"DEST-PORT,>=8000,P", "top", ports(65535, 0, 0), true},
        {"DEST-PORT,>=8000,P", "below", ports(7999, 0, 0), false},
        {"DEST-PORT,80/443/1000-2000,P", "in a range", ports(1500, 0, 0), true},
        {"DEST-PORT,80/443/1000-2000,P", "between", ports(444, 0, 0), false},
        {"DEST-PORT,<=10,P", "negative port", ports(-1, 0, 0), false},
        {"SRC-PORT,50000-60000,P", "source port", ports(80, 55555, 0), true},
        {"SRC-PORT,50000-60000,P", "destination does not count", ports(55555, 80, 0), false},
        {"IN-PORT,6152,P", "listener port", ports(443, 0, 6152), true},
        {"IN-PORT,6152,P", "destination port does not count", ports(6152, 0, 7890), false},
    });
}

TEST(QVRuleMatchTest, RequestTexts) {
    auto agent = [](std::string ua) {
        return [ua](QVConnectSession& s) { s.HTTPheader = makeHeader({{"User-Agent", ua}}); };
    };
    auto url = [](std::string u) { return [u](QVConnectSession& s) { s.matchURL = u; }; };
    runCases({
        {"USER-AGENT,Mozilla*,P", "prefix", agent("Mozilla/5.0 (X11)"), true},
        {"USER-AGENT,mozilla*,P", "case-insensitive", agent("Mozilla/5.0"), true},
        {"USER-AGENT,Mozilla*,P", "elsewhere", agent("curl Mozilla"), false},
        {"USER-AGENT,Mozilla*,P", "empty agent", agent(""), false},
        {"USER-AGENT,Mozilla*,P", "no request head", [](QVConnectSession&) {}, false},
        {"URL-REGEX,^http://a\\.example/ads/.*,P", "whole URL", url("http://a.example/ads/x.js"),
         true},
        {"URL-REGEX,ads,P", "must cover the URL", url("http://a.example/ads"), false},
        {"URL-REGEX,.*,P", "no URL (CONNECT)", url(""), false},
    });
}

TEST(QVRuleMatchTest, Processes) {
    auto process = [](std::string name, std::string path) {
        return [name, path](QVConnectSession& s) {
            s.processName = name;
            s.processPath = path;
        };
    };
    runCases({
        {"PROCESS-NAME,Browser*,P", "prefix", process("Browser Tab", ""), true},
        {"PROCESS-NAME,Browser*,P", "not a prefix", process("MyBrowser", ""), false},
        {"PROCESS-NAME,curl,P", "exact", process("curl", "/usr/bin/curl"), true},
        {"PROCESS-NAME,curl,P", "no name", process("", "/usr/bin/curl"), false},
        {"PROCESS-NAME,/Applications/Tool.app/,P", "under the folder",
         process("Tool", "/Applications/Tool.app/Contents/MacOS/Tool"), true},
        {"PROCESS-NAME,/Applications/Tool.app/,P", "elsewhere", process("Tool", "/usr/bin/Tool"),
         false},
        {"PROCESS-PATH,/usr/bin/*,P", "path", process("curl", "/usr/bin/curl"), true},
        {"PROCESS-PATH,/usr/bin/*,P", "no path", process("curl", ""), false},
        {"PROCESS-NAME-REGEX,^cur.$,P", "regex", process("curl", ""), true},
        {"PROCESS-NAME-REGEX,ur,P", "partial", process("curl", ""), false},
    });
}

TEST(QVRuleMatchTest, ProtocolsAndInbound) {
    auto proto = [](uint64_t transport, std::string detected) {
        return [=](QVConnectSession& s) {
            s.transport = transport;
            s.detectedProtocol = detected;
        };
    };
    auto inbound = [](std::string type, std::string user, std::string name) {
        return [=](QVConnectSession& s) {
            s.inboundType = type;
            s.inboundUser = user;
            s.inboundName = name;
        };
    };
    runCases({
        {"PROTOCOL,HTTPS,P", "tls counts as HTTPS", proto(1, "tls"), true},
        {"PROTOCOL,TLS,P", "tls", proto(1, "TLS"), true},
        {"PROTOCOL,TCP,P", "any TCP", proto(1, "quic"), true},
        {"PROTOCOL,UDP,P", "TCP is not UDP", proto(1, ""), false},
        {"PROTOCOL,QUIC,P", "quic flow", proto(2, "quic"), true},
        {"PROTOCOL,HTTP,P", "nothing detected", proto(1, ""), false},
        {"IN-TYPE,http/socks5,P", "HTTP", inbound("HTTP", "", ""), true},
        {"IN-TYPE,http/socks5,P", "socks5", inbound("socks5", "", ""), true},
        {"IN-TYPE,http/socks5,P", "TUN", inbound("TUN", "", ""), false},
        {"IN-TYPE,http,P", "none", inbound("", "", ""), false},
        {"IN-USER,alice/bob,P", "bob", inbound("HTTP", "bob", ""), true},
        {"IN-USER,alice/bob,P", "case matters", inbound("HTTP", "Bob", ""), false},
        {"IN-NAME,Office,P", "same", inbound("", "", "Office"), true},
        {"IN-NAME,Office,P", "case matters", inbound("", "", "office"), false},
    });
}

TEST(QVRuleMatchTest, NetworkAndHostnameType) {
    auto network = [](std::string type, std::string bssid, std::string ssid, std::string router) {
        return [=](QVConnectSession& s) {
            s.networkType = type;
            s.wifiBSSID = bssid;
            s.wifiSSID = ssid;
            s.routerIP = router;
        };
    };
    auto hostRecord = [](std::string host, std::string record) {
        return [=](QVConnectSession& s) {
            s.setHost(host);
            s.dnsRecordType = record;
        };
    };
    runCases({
        {"SUBNET,SSID:homenet,P", "SSID ignores case", network("", "", "HomeNet", ""), true},
        {"SUBNET,SSID:homenet,P", "other SSID", network("", "", "Cafe", ""), false},
        {"SUBNET,TYPE:WiFi,P", "type", network("wifi", "", "", ""), true},
        {"SUBNET,BSSID:aa:bb:cc:dd:ee:ff,P", "bssid", network("", "AA:BB:CC:DD:EE:FF", "", ""),
         true},
        {"SUBNET,ROUTER:192.168.1.1,P", "router", network("", "", "", "192.168.1.1"), true},
        {"SUBNET,ROUTER:192.168.1.1,P", "unknown network", network("", "", "", ""), false},
        {"SUBNET,MCCMNC:46000,P", "never", network("cellular", "", "", ""), false},
        {"HOSTNAME-TYPE,SIMPLE,P", "single label", hostRecord("printer", ""), true},
        {"HOSTNAME-TYPE,SIMPLE,P", "dotted name", hostRecord("printer.local", ""), false},
        {"HOSTNAME-TYPE,SIMPLE,P", "address", hostRecord("10.0.0.1", "A"), false},
        {"HOSTNAME-TYPE,DOMAIN,P", "dotted name", hostRecord("printer.local", ""), true},
        {"HOSTNAME-TYPE,DOMAIN,P", "single label", hostRecord("printer", ""), true},
        {"HOSTNAME-TYPE,DOMAIN,P", "v6 address", hostRecord("::1", "AAAA"), false},
        {"HOSTNAME-TYPE,DOMAIN,P", "bracketed v6", hostRecord("[fe80::1]", "AAAA"), false},
        {"HOSTNAME-TYPE,DOMAIN,P", "v6 with zone", hostRecord("fe80::1%1", "AAAA"), false},
        {"HOSTNAME-TYPE,DOMAIN,P", "v4-mapped v6", hostRecord("::ffff:10.0.0.1", ""), false},
        {"HOSTNAME-TYPE,SIMPLE,P", "digits only", hostRecord("1234", ""), true},
        {"HOSTNAME-TYPE,DOMAIN,P", "digits and dots", hostRecord("1.2.3", ""), true},
        {"HOSTNAME-TYPE,DOMAIN,P", "name with a colon", hostRecord("a:b", ""), true},
        {"HOSTNAME-TYPE,IPv4,P", "A record", hostRecord("10.0.0.1", "a"), true},
        {"HOSTNAME-TYPE,AAAA,P", "not v6", hostRecord("10.0.0.1", "A"), false},
        {"HOSTNAME-TYPE,A,P", "a name", hostRecord("a.example", ""), false},
    });
}

TEST(QVRuleMatchTest, CountryAndASNFromFixtureDatabases) {
    TempDir dir;
    MMDBTestWriter countries("GeoLite2-Country");
    countries.insert("81.0.0.0/8", MMDBMap{{"country", MMDBMap{{"iso_code", "DE"}}}});
    countries.insert("2001:db8::/32", MMDBMap{{"country", MMDBMap{{"iso_code", "JP"}}}});
    ASSERT_TRUE(countries.writeFile(dir.file("GeoLite2-Country.mmdb")));
    MMDBTestWriter asns("GeoLite2-ASN");
    asns.insert("1.1.1.0/24", MMDBMap{{"autonomous_system_number", uint32_t(13335)}});
    ASSERT_TRUE(asns.writeFile(dir.file("GeoLite2-ASN.mmdb")));
    QVGEOIP::sharedInstance().openDB(dir.file("GeoLite2-Country.mmdb"));
    QVASN::sharedInstance().openDB(dir.file("GeoLite2-ASN.mmdb"));

    runCases({
        {"GEOIP,DE,P", "German address", resolvedHost("a.example", "81.2.3.4"), true},
        {"GEOIP,DE,P", "Japanese v6 address", toAddress("2001:db8::1"), false},
        {"GEOIP,JP,P", "Japanese v6 address", toAddress("2001:db8::1"), true},
        {"GEOIP,DE,P", "unknown address", toAddress("203.0.113.1"), false},
        {"GEOIP,UNKNOWN,P", "unknown address", toAddress("203.0.113.1"), true},
        {"GEOIP,UNKNOWN,P", "known address", toAddress("81.2.3.4"), false},
        {"GEOIP,DE,P,no-resolve", "resolved", resolvedHost("a.example", "81.2.3.4"), false},
        {"GEOIP,DE,P", "no address", toHost("a.example"), false},
        {"IP-ASN,AS13335,P", "same AS", toAddress("1.1.1.1"), true},
        {"IP-ASN,13336,P", "other AS", toAddress("1.1.1.1"), false},
        {"IP-ASN,UNKNOWN,P", "no record", toAddress("10.0.0.1"), true},
        {"IP-ASN,UNKNOWN,P", "known", toAddress("1.1.1.1"), false},
        {"IP-ASN,13335,P,no-resolve", "resolved", resolvedHost("a.example", "1.1.1.1"), false},
    });

    // Without databases every address is unknown.
    QVGEOIP::sharedInstance().openDB("");
    QVASN::sharedInstance().openDB("");
    runCases({
        {"GEOIP,UNKNOWN,P", "no database", toAddress("81.2.3.4"), true},
        {"GEOIP,DE,P", "no database", toAddress("81.2.3.4"), false},
        {"IP-ASN,UNKNOWN,P", "no database", toAddress("1.1.1.1"), true},
    });
}

class RecordingResolver : public QVRuleNestedMatchResolver {
public:
    bool nestedRuleSetRule(const QVRule& r, const QVConnectSession&) override {
        asked.push_back(r.content());
        return r.content() == "LAN";
    }
    bool nestedScriptRule(const QVRule& r, const QVConnectSession&) override {
        asked.push_back(r.content());
        return r.content() == "yes";
    }
    std::vector<std::string> asked;
};

TEST(QVRuleMatchTest, LogicalRules) {
    auto hostPort = [](std::string host, int64_t port) {
        return [=](QVConnectSession& s) {
            s.setHost(host);
            s.port = port;
        };
    };
    runCases({
        {"AND,((DOMAIN-SUFFIX,a.example),(DEST-PORT,443)),P", "both", hostPort("x.a.example", 443),
         true},
        {"AND,((DOMAIN-SUFFIX,a.example),(DEST-PORT,443)),P", "one", hostPort("x.a.example", 80),
         false},
        {"OR,((DOMAIN,b.example),(DEST-PORT,443)),P", "second", hostPort("a.example", 443), true},
        {"OR,((DOMAIN,b.example),(DEST-PORT,443)),P", "neither", hostPort("a.example", 80), false},
        {"NOT,((DOMAIN,a.example)),P", "other host", hostPort("b.example", 80), true},
        {"NOT,((DOMAIN,a.example)),P", "the host", hostPort("a.example", 80), false},
        {"AND,(()),P", "empty AND", hostPort("a.example", 80), false},
        {"OR,(()),P", "empty OR", hostPort("a.example", 80), false},
        {"AND,((DOMAIN,a.example),(OR,((DEST-PORT,80),(DEST-PORT,443)))),P", "nested",
         hostPort("a.example", 443), true},
        {"AND,((DOMAIN,a.example),(NOT,((DEST-PORT,80)))),P", "nested NOT",
         hostPort("a.example", 80), false},
    });

    // Set and script sub-rules ask the resolver; without one they answer NO.
    auto setRule = rule("AND,((RULE-SET,LAN),(DOMAIN,a.example)),P");
    auto scriptRule = rule("OR,((SCRIPT,yes)),P");
    QVConnectSession s = session(hostPort("a.example", 80));
    qv_rule_set_nested_match_resolver({});
    EXPECT_FALSE(setRule->canHandleSession(s));
    EXPECT_FALSE(scriptRule->canHandleSession(s));
    auto resolver = std::make_shared<RecordingResolver>();
    qv_rule_set_nested_match_resolver(resolver);
    EXPECT_TRUE(setRule->canHandleSession(s));
    EXPECT_TRUE(scriptRule->canHandleSession(s));
    EXPECT_EQ(resolver->asked, (std::vector<std::string>{"LAN", "yes"}));
    resolver.reset();  // held weakly
    EXPECT_FALSE(setRule->canHandleSession(s));
}

TEST(QVRuleMatchTest, TopLevelSetScriptAndFinal) {
    QVConnectSession s = session(toHost("a.example"));
    EXPECT_FALSE(rule("RULE-SET,LAN,DIRECT")->canHandleSession(s));
    EXPECT_FALSE(rule("DOMAIN-SET,https://h/d.list,DIRECT")->canHandleSession(s));
    EXPECT_TRUE(rule("SCRIPT,x,DIRECT")->canHandleSession(s));
    EXPECT_FALSE(rule("FINAL,DIRECT")->canHandleSession(s));
}

TEST(QVRuleMatchTest, FastRulesMatchLikeFullOnes) {
    QVConnectSession s = session(toHost("x.ads.example"));
    EXPECT_TRUE(QVRule::createWithFastDomainSetValue(".ads.example", "P")->canHandleSession(s));
    EXPECT_TRUE(QVRule::createWithFastDomainSetValue("+.ads.example", "P")->canHandleSession(s));
    EXPECT_FALSE(QVRule::createWithFastDomainSetValue("ads.example", "P")->canHandleSession(s));
    EXPECT_FALSE(QVRule::createWithFastString("DOMAIN,", "P")->canHandleSession(s));
}

}  // namespace

namespace {

TEST(QVRuleMatchTest, RunawayBacktrackingCountsAsNoMatch) {
    // Fourteen stars before a letter the host lacks: without a budget this
    // takes minutes of backtracking per evaluation.
    auto wildcard = rule("DOMAIN-WILDCARD,**************z,P");
    EXPECT_FALSE(wildcard->canHandleSession(session(toHost("www.a.example"))));
    auto expression =
        rule("DOMAIN-REGEX,^(.*)(.*)(.*)(.*)(.*)(.*)(.*)(.*)(.*)(.*)(.*)(.*)(.*)(.*)z$,P");
    EXPECT_FALSE(expression->canHandleSession(session(toHost("www.a.example"))));
    // Ordinary patterns are unaffected.
    EXPECT_TRUE(
        rule("DOMAIN-WILDCARD,**.example,P")->canHandleSession(session(toHost("www.a.example"))));
}

}  // namespace

namespace {

using qv::detail::RuleExpression;

// Wildcard expressions are matched without the expression engine; wrapped in
// a group the same expression goes through the engine, so both must agree.
TEST(QVRuleMatchTest, WildcardExpressionsAnswerAsTheExpressionEngine) {
    std::mt19937 random(20261214);
    const char wildcardPieces[] = {'*', '?', 'a', 'B', '.', '-', '/'};
    const char textPieces[] = {'a', 'A', 'b', '.', '-', '/', 'x'};
    int matched = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string wildcard;
        for (int n = int(random() % 6); n >= 0; --n) wildcard += wildcardPieces[random() % 7];
        std::string text;
        for (int n = int(random() % 8); n >= 0; --n) text += textPieces[random() % 7];
        std::string expression;
        for (char c : wildcard) {
            expression += c == '*' ? "(.*)" : c == '?' ? "." : c == '.' ? "\\." : std::string(1, c);
        }
        auto plain = RuleExpression::compile(expression);
        auto grouped = RuleExpression::compile("(?:" + expression + ")");
        ASSERT_TRUE(plain && grouped) << expression;
        const bool answer = plain->matchesWholeText(text);
        ASSERT_EQ(answer, grouped->matchesWholeText(text)) << wildcard << " on " << text;
        matched += answer;
    }
    EXPECT_GT(matched, 100);  // the draw reaches both answers

    // Stars alone also match the empty rest after a whole match: never one match.
    EXPECT_FALSE(rule("PROCESS-NAME,*,P")->canHandleSession(session([](QVConnectSession& s) {
        s.processName = "curl";
    })));
    // Texts outside printable ASCII go through the engine.
    EXPECT_TRUE(rule("PROCESS-NAME,b?r,P")->canHandleSession(session([](QVConnectSession& s) {
        s.processName = "b\xC3\xA4r";
    })));
    EXPECT_FALSE(rule("PROCESS-NAME,a*b,P")->canHandleSession(session([](QVConnectSession& s) {
        s.processName = "a\nb";
    })));
}

}  // namespace
