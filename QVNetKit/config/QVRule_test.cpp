// Parsing: every kind from its line form, the refusals with their messages,
// options, logical rules and the fast rule-set constructors.

#include "QVRule.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

struct Parsed {
    std::shared_ptr<QVRule> rule;
    std::string error;
};

Parsed parse(std::string_view line) {
    auto rule = std::make_shared<QVRule>();
    bool ok = rule->initWithString(line);
    Parsed p;
    p.error = rule->error.value_or("");
    if (ok) p.rule = rule;
    return p;
}

struct AcceptCase {
    const char* line;
    uint64_t type;
    const char* content;
    const char* direction;
};

TEST(QVRuleParseTest, EveryKindParsesFromItsLineForm) {
    const AcceptCase cases[] = {
        {"DOMAIN,A.Example,DIRECT", QVRuleTypeDomain, "a.example", "DIRECT"},
        {"domain-suffix,Ads.EXAMPLE,Proxy", QVRuleTypeDomainSuffix, "ads.example", "Proxy"},
        {"DOMAIN-KEYWORD,ADS,REJECT", QVRuleTypeDomainKeyword, "ads", "REJECT"},
        {"DOMAIN-MATCH,ads,REJECT", QVRuleTypeDomainKeyword, "ads", "REJECT"},
        {"IP-CIDR,10.0.0.0/8,DIRECT", QVRuleTypeIPCIDR, "10.0.0.0/8", "DIRECT"},
        {"IP-CIDR6,2001:DB8::/32,DIRECT", QVRuleTypeIPCIDR, "2001:DB8::/32", "DIRECT"},
        {"GEOIP,cn,DIRECT", QVRuleTypeGEOIP, "CN", "DIRECT"},
        {"GEOIP,unknown,DIRECT", QVRuleTypeGEOIP, "UNKNOWN", "DIRECT"},
        {"USER-AGENT,Mozilla*,PROXY", QVRuleTypeUserAgent, "Mozilla*", "PROXY"},
        {"URL-REGEX,^https?://a\\.example/ads,REJECT", QVRuleTypeURLRegex,
         "^https?://a\\.example/ads", "REJECT"},
        {"PROCESS-NAME,Browser*,PROXY", QVRuleTypeProcessName, "Browser*", "PROXY"},
        {"DEST-PORT,443,DIRECT", QVRuleTypeDestPort, "443", "DIRECT"},
        {"DST-PORT,80/443,DIRECT", QVRuleTypeDestPort, "80/443", "DIRECT"},
        {"SRC-IP,192.168.1.2,DIRECT", QVRuleTypeSrcIP, "192.168.1.2", "DIRECT"},
        {"SRC-IP,FE80::1,DIRECT", QVRuleTypeSrcIP, "fe80::1", "DIRECT"},
        {"SRC-IP,192.168.0.0/16,DIRECT", QVRuleTypeSrcIP, "192.168.0.0/16", "DIRECT"},
        {"IN-PORT,6152,DIRECT", QVRuleTypeInPort, "6152", "DIRECT"},
        {"RULE-SET,lan,DIRECT", QVRuleTypeRuleSet, "LAN", "DIRECT"},
        {"RULE-SET,System,DIRECT", QVRuleTypeRuleSet, "SYSTEM", "DIRECT"},
        {"RULE-SET,MyProvider,PROXY", QVRuleTypeRuleSet, "MyProvider", "PROXY"},
        {"RULE-SET,https://h/r.list,PROXY", QVRuleTypeRuleSet, "https://h/r.list", "PROXY"},
        {"DOMAIN-SET, https://h/d.list , PROXY", QVRuleTypeDomainSet, "https://h/d.list", "PROXY"},
        {"SRC-PORT,0,DIRECT", QVRuleTypeSrcPort, "0", "DIRECT"},
        {"DOMAIN-WILDCARD,*.A.example,PROXY", QVRuleTypeDomainWildcard, "*.a.example", "PROXY"},
        {"DOMAIN-REGEX,^Ads\\..*,REJECT", QVRuleTypeDomainRegex, "^ads\\..*", "REJECT"},
        {"DOMAIN-REGEX,^\\D\\p{Lu}X$,REJECT", QVRuleTypeDomainRegex, "^\\D\\p{Lu}x$", "REJECT"},
        {"PROCESS-PATH,/usr/bin/*,DIRECT", QVRuleTypeProcessPath, "/usr/bin/*", "DIRECT"},
        {"PROTOCOL,quic,REJECT", QVRuleTypeProtocol, "QUIC", "REJECT"},
        {"NETWORK,udp,REJECT", QVRuleTypeProtocol, "UDP", "REJECT"},
        {"IP-ASN,as13335,PROXY", QVRuleTypeIPASN, "13335", "PROXY"},
        {"IP-ASN,13335,PROXY", QVRuleTypeIPASN, "13335", "PROXY"},
        {"IP-ASN,unknown,PROXY", QVRuleTypeIPASN, "UNKNOWN", "PROXY"},
        {"SUBNET,ssid:HomeNet,DIRECT", QVRuleTypeSubnet, "HomeNet", "DIRECT"},
        {"PROCESS-NAME-REGEX,^curl$,DIRECT", QVRuleTypeProcessNameRegex, "^curl$", "DIRECT"},
        {"HOSTNAME-TYPE,ipv6,DIRECT", QVRuleTypeHostnameType, "AAAA", "DIRECT"},
        {"HOSTNAME-TYPE,IPv4,DIRECT", QVRuleTypeHostnameType, "A", "DIRECT"},
        {"HOSTNAME-TYPE,simple,DIRECT", QVRuleTypeHostnameType, "SIMPLE", "DIRECT"},
        {"IN-TYPE,http/socks5,DIRECT", QVRuleTypeInType, "HTTP/SOCKS5", "DIRECT"},
        {"IN-USER,alice/Bob,PROXY", QVRuleTypeInUser, "alice/Bob", "PROXY"},
        {"IN-NAME,Office,PROXY", QVRuleTypeInName, "Office", "PROXY"},
        {"SCRIPT,my-rule,PROXY", QVRuleTypeScript, "my-rule", "PROXY"},
        {"FINAL,PROXY", QVRuleTypeFinal, "PROXY", "PROXY"},
        {"AND,((DOMAIN-SUFFIX,a.example),(DEST-PORT,443)),PROXY", QVRuleTypeAnd,
         "((DOMAIN-SUFFIX,a.example),(DEST-PORT,443))", "PROXY"},
        {"OR,((IP-CIDR,10.0.0.0/8,no-resolve),(GEOIP,CN)),DIRECT", QVRuleTypeOr,
         "((IP-CIDR,10.0.0.0/8,no-resolve),(GEOIP,CN))", "DIRECT"},
        {"NOT,((DOMAIN,a.example)),REJECT", QVRuleTypeNot, "((DOMAIN,a.example))", "REJECT"},
        // Spaces outside quotes are gone before the line is split.
        {"DOMAIN, ads.example , DIRECT", QVRuleTypeDomain, "ads.example", "DIRECT"},
        // No value loses a trailing dot.
        {"DOMAIN,a.example.,DIRECT", QVRuleTypeDomain, "a.example.", "DIRECT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto p = parse(c.line);
        ASSERT_TRUE(p.rule) << p.error;
        EXPECT_EQ(p.rule->type(), c.type);
        EXPECT_EQ(p.rule->content(), c.content);
        EXPECT_EQ(p.rule->direction, c.direction);
        EXPECT_FALSE(p.rule->error.has_value());
    }
}

TEST(QVRuleParseTest, MalformedLinesAreRefusedWithTheirMessages) {
    const std::pair<const char*, const char*> cases[] = {
        {"DOMAIN,a.example", "Rule entry has too few fields"},
        {"DOMAIN", "Rule entry has too few fields"},
        {"", "Rule entry has too few fields"},
        {"FINAL", "Rule entry has too few fields"},
        {"RULE-SET", "Rule entry has too few fields"},
        {"RULE-SET,MyProvider", "Rule entry has too few fields"},
        {"DOMAIN,,DIRECT", "Rule entry has empty content"},
        {"FINAL,", "Rule entry has empty content"},
        {"FOO,bar,DIRECT", "Rule entry has an unknown type: 'FOO'"},
        {"DOMAN-SUFFIX/x,bar,DIRECT", "Rule entry has an unknown type: 'DOMAN-SUFFIX'"},
        {"DOMAIN-WILDCARD,a(.example,PROXY", "DOMAIN-WILDCARD Rule parser fail, illegal pattern"},
        {"DOMAIN-REGEX,a[.example,PROXY", "DOMAIN-REGEX Rule parser fail, illegal regex"},
        {"IP-CIDR,10.0.0.300/8,DIRECT", "IP-CIDR Rule parser fail, IP-CIDR format error"},
        {"IP-CIDR,ads.example,DIRECT", "IP-CIDR Rule parser fail, IP-CIDR format error"},
        {"GEOIP,XX,DIRECT", "GEOIP Rule parser fail, illegal country code"},
        {"GEOIP,UK,DIRECT", "GEOIP Rule parser fail, illegal country code"},
        {"USER-AGENT,a(b*,PROXY", "USER-AGENT Rule parser fail, illegal regex"},
        {"URL-REGEX,^abc(,REJECT", "URL-REGEX Rule parser fail, illegal regex"},
        {"PROCESS-NAME-REGEX,(x,DIRECT", "PROCESS-NAME-REGEX Rule parser fail, illegal regex"},
        {"PROTOCOL,SMTP,REJECT", "Unknown rule protocol"},
        {"IP-ASN,AS0013335,PROXY", "IP-ASN Rule parser fail, illegal ASN"},
        {"IP-ASN,0,PROXY", "IP-ASN Rule parser fail, illegal ASN"},
        {"IP-ASN,AS,PROXY", "IP-ASN Rule parser fail, illegal ASN"},
        {"IP-ASN,+5,PROXY", "IP-ASN Rule parser fail, illegal ASN"},
        {"IP-ASN,99999999999999999999,PROXY", "IP-ASN Rule parser fail, illegal ASN"},
        {"SUBNET,HomeNet,DIRECT", "SUBNET Rule parser fail, missing colon separator"},
        {"SUBNET,SSID:,DIRECT", "SUBNET Rule parser fail, empty value"},
        {"SUBNET,VLAN:3,DIRECT", "Invalid subnet rule key"},
        {"HOSTNAME-TYPE,CNAME,DIRECT",
         "HOSTNAME-TYPE Rule parser fail, value must be A, AAAA, IPv4, IPv6, DOMAIN or SIMPLE"},
        {"DEST-PORT,80//443,DIRECT", "DEST-PORT Rule parser fail, illegal port number"},
        {"DEST-PORT,>65535,DIRECT", "DEST-PORT Rule parser fail, illegal port number"},
        {"DEST-PORT,<0,DIRECT", "DEST-PORT Rule parser fail, illegal port number"},
        {"DEST-PORT,443-80,DIRECT", "DEST-PORT Rule parser fail, illegal port number"},
        {"DEST-PORT,65536,DIRECT", "DEST-PORT Rule parser fail, illegal port number"},
        {"SRC-PORT,x,DIRECT", "SRC-PORT Rule parser fail, illegal port number"},
        {"IN-PORT,123456,DIRECT", "IN-PORT Rule parser fail, illegal port number"},
        {"SRC-IP,not-an-ip,DIRECT", "SRC-IP Rule parser fail, illegal IP"},
        {"DOMAIN-SET,MyList,PROXY", "DOMAIN-SET Rule parser fail, unknown rule set"},
        {"DOMAIN-SET,https://h/d.list", "DOMAIN-SET Rule parser fail, unknown rule set"},
        {"RULE-SET,https://h/r.list", "RULE-SET Rule parser fail, unknown rule set"},
    };
    for (const auto& [line, message] : cases) {
        SCOPED_TRACE(line);
        auto p = parse(line);
        EXPECT_FALSE(p.rule);
        EXPECT_EQ(p.error, message);
    }
}

TEST(QVRuleParseTest, DerivedMatchTexts) {
    auto suffix = parse("domain-suffix,Ads.EXAMPLE,Proxy").rule;
    EXPECT_EQ(suffix->regexContent, ".ads.example");
    auto wildcard = parse("DOMAIN-WILDCARD,*.a.example,PROXY").rule;
    EXPECT_EQ(wildcard->regexContent, "^(.*)\\.a\\.example$");
    EXPECT_NE(wildcard->regex, nullptr);
    auto agent = parse("USER-AGENT,Mozilla*,PROXY").rule;
    EXPECT_EQ(agent->regexContent, "Mozilla(.*)");
    EXPECT_NE(agent->regex, nullptr);
    auto url = parse("URL-REGEX,^http://a.example/*,REJECT").rule;
    EXPECT_EQ(url->regexContent, "^http://a\\.example/(.*)");
    auto process = parse("PROCESS-NAME,/Applications/Tool.app/,PROXY").rule;
    EXPECT_EQ(process->processNamePathPattern(), "/Applications/Tool.app/*");
    EXPECT_EQ(process->regexContent, "/Applications/Tool\\.app/(.*)");
    EXPECT_EQ(parse("PROCESS-NAME,curl,DIRECT").rule->processNamePathPattern(), std::nullopt);
    auto inType = parse("IN-TYPE,http/ socks5//tun,DIRECT").rule;
    EXPECT_EQ(inType->inboundAlternatives(), (std::vector<std::string>{"HTTP", "SOCKS5", "TUN"}));
    auto subnet = parse("SUBNET,ssid:HomeNet,DIRECT").rule;
    EXPECT_EQ(subnet->subnetKey(), QVRuleSubnetKeySSID);
    EXPECT_EQ(subnet->subnetSelector(), "SSID:HomeNet");
    auto mccmnc = parse("SUBNET,MCCMNC:46000,DIRECT").rule;
    ASSERT_TRUE(mccmnc);
    EXPECT_EQ(mccmnc->subnetKey(), QVRuleSubnetKeyMCCMNC);
    EXPECT_EQ(parse("DOMAIN,a.example,DIRECT").rule->subnetSelector(), std::nullopt);
    EXPECT_NE(parse("IP-CIDR,10.0.0.0/8,DIRECT").rule->ipcidr(), nullptr);
    EXPECT_EQ(parse("SRC-IP,10.0.0.1,DIRECT").rule->ipcidr(), nullptr);
}

TEST(QVRuleParseTest, PortLists) {
    auto ranges = qv_rule_parse_port_ranges("80/443/>=8000");
    ASSERT_TRUE(ranges);
    EXPECT_EQ(*ranges, (std::vector<QVRulePortRange>{{80, 1}, {443, 1}, {8000, 57536}}));
    EXPECT_EQ(*qv_rule_parse_port_ranges("<=10/<3/>65534/ 100 - 200 "),
              (std::vector<QVRulePortRange>{{0, 11}, {0, 3}, {65535, 1}, {100, 101}}));
    for (const char* bad : {"", "80//443", ">65535", "<0", "-1", "1-", "a", "123456", "00080x",
                            ">=65536", "200-100"}) {
        EXPECT_FALSE(qv_rule_parse_port_ranges(bad)) << bad;
    }
    int64_t n = -1;
    EXPECT_TRUE(qv_rule_parse_port_number(" 00000 ", &n));
    EXPECT_EQ(n, 0);
    EXPECT_FALSE(qv_rule_parse_port_number("000000", &n));
}

TEST(QVRuleParseTest, TrailingOptionsByKind) {
    EXPECT_TRUE(parse("IP-CIDR,10.0.0.0/8,DIRECT,no-resolve").rule->noResolve());
    EXPECT_TRUE(parse("GEOIP,CN,DIRECT,No-Resolve").rule->noResolve());
    EXPECT_FALSE(parse("DOMAIN,a.example,DIRECT,no-resolve").rule->noResolve());
    // "requires-resolve" in a profile line changes nothing.
    EXPECT_TRUE(parse("IP-CIDR,10.0.0.0/8,DIRECT,no-resolve,requires-resolve").rule->noResolve());

    auto both = parse("DOMAIN,a.example,DIRECT,force-remote-dns,extended-matching").rule;
    EXPECT_TRUE(both->forceRemoteDNS());
    EXPECT_TRUE(both->extendedMatching());
    EXPECT_FALSE(parse("GEOIP,CN,DIRECT,force-remote-dns").rule->forceRemoteDNS());

    EXPECT_TRUE(parse("DOMAIN,ads.example,REJECT,pre-matching").rule->preMatching());
    EXPECT_TRUE(parse("DOMAIN,ads.example,reject-tinygif,pre-matching").rule->preMatching());
    EXPECT_FALSE(parse("DOMAIN,ads.example,DIRECT,pre-matching").rule->preMatching());

    EXPECT_TRUE(parse("FINAL,PROXY,dns-failed").rule->dnsFailed());
    EXPECT_FALSE(parse("DOMAIN,a.example,PROXY,dns-failed").rule->dnsFailed());

    auto set = parse("RULE-SET,https://h/r.list,PROXY,update-interval=3600").rule;
    EXPECT_EQ(set->updateInterval(), 3600);
    EXPECT_EQ(parse("RULE-SET,MyProvider,PROXY").rule->updateInterval(), -1);
    EXPECT_EQ(parse("RULE-SET,MyProvider,PROXY,update-interval=60").rule->updateInterval(), 60);
    EXPECT_EQ(parse("DOMAIN,a.example,PROXY,update-interval=60").rule->updateInterval(), 0);

    auto noted = parse(
        "DOMAIN,a.example,REJECT,notification-text=\"Blocked%2C see log\","
        "notification-interval=60,always-capture=true,unknown-option");
    ASSERT_TRUE(noted.rule) << noted.error;
    EXPECT_EQ(noted.rule->notificationText(), "Blocked, see log");
    EXPECT_EQ(noted.rule->notificationInterval(), 60);
    auto defaults = parse("DOMAIN,a.example,REJECT,notification-interval=-5").rule;
    EXPECT_EQ(defaults->notificationInterval(), 300);
    EXPECT_EQ(defaults->notificationText(), std::nullopt);
    // A text that does not decode stays as written.
    EXPECT_EQ(parse("DOMAIN,a,REJECT,notification-text=50%zz").rule->notificationText(), "50%zz");
}

TEST(QVRuleParseTest, URLFormsReadPolicyAndCommentsFromTheLineAsWritten) {
    auto set = parse("RULE-SET,https://h/r.list,PROXY // my list").rule;
    ASSERT_TRUE(set);
    EXPECT_EQ(set->direction, "PROXY");
    EXPECT_EQ(set->comment, "my list");
    // Flags are honoured here whatever the kind.
    auto flags = parse("RULE-SET,https://h/r.list,PROXY,no-resolve,force-remote-dns").rule;
    EXPECT_TRUE(flags->noResolve());
    EXPECT_TRUE(flags->forceRemoteDNS());
}

TEST(QVRuleParseTest, ValueFunctions) {
    EXPECT_EQ(qv_rule_reject_policy_name(" reject-drop "), "REJECT-DROP");
    EXPECT_EQ(qv_rule_reject_policy_name("PROXY"), std::nullopt);
    EXPECT_EQ(qv_rule_reject_policy_name(""), std::nullopt);
    EXPECT_EQ(qv_rule_split_alternatives(""), std::vector<std::string>{});
    EXPECT_EQ(qv_rule_split_alternatives(" a "), std::vector<std::string>{" a "});
    EXPECT_EQ(qv_rule_process_path_pattern("/usr/bin/"), "/usr/bin/*");
    EXPECT_EQ(qv_rule_process_path_pattern("/usr/bin/curl"), "/usr/bin/curl");
    EXPECT_EQ(qv_rule_process_path_pattern("curl"), std::nullopt);
    EXPECT_EQ(qv_rule_clean_option_value(" \"a%20b\" "), "a b");
    EXPECT_EQ(qv_rule_clean_option_value("\""), "\"");
    EXPECT_TRUE(qv_rule_is_trailing_option(" No-Resolve "));
    EXPECT_TRUE(qv_rule_is_trailing_option("update-interval=5"));
    EXPECT_FALSE(qv_rule_is_trailing_option("PROXY"));
    EXPECT_EQ(qv_rule_strip_sub_marker("IP-CIDR,10.0.0.0/8,__sub__,no-resolve"),
              "IP-CIDR,10.0.0.0/8,no-resolve");
    EXPECT_EQ(qv_rule_host_from_host_header(" a.example:8080 "), "a.example");
    EXPECT_EQ(qv_rule_host_from_host_header("[::1]:80"), "[::1]");
    EXPECT_EQ(qv_rule_host_from_host_header("  "), std::nullopt);
}

// ---- Logical rules ----

TEST(QVRuleLogicalTest, SubRulesAreBuiltWithThePlaceholderPolicy) {
    auto p = parse("AND,((DOMAIN-SUFFIX,a.example),(DEST-PORT,443)),PROXY");
    ASSERT_TRUE(p.rule);
    ASSERT_EQ(p.rule->subRules.size(), 2u);
    EXPECT_EQ(p.rule->subRules[0]->oriString, "DOMAIN-SUFFIX,a.example,__sub__");
    EXPECT_EQ(p.rule->subRules[1]->oriString, "DEST-PORT,443,__sub__");
    EXPECT_EQ(p.rule->subRules[0]->direction, "__sub__");

    auto withOption = parse("OR,((IP-CIDR,10.0.0.0/8,no-resolve),(GEOIP,CN)),DIRECT").rule;
    ASSERT_TRUE(withOption);
    EXPECT_EQ(withOption->subRules[0]->oriString, "IP-CIDR,10.0.0.0/8,__sub__,no-resolve");
    EXPECT_TRUE(withOption->subRules[0]->noResolve());

    auto nested =
        parse("AND,((DOMAIN,a.example),(OR,((DOMAIN,b.example),(DOMAIN,c.example)))),PROXY").rule;
    ASSERT_TRUE(nested);
    ASSERT_EQ(nested->subRules.size(), 2u);
    EXPECT_EQ(nested->subRules[1]->type(), QVRuleTypeOr);
    EXPECT_EQ(nested->subRules[1]->subRules.size(), 2u);

    auto lower = parse("and,((DOMAIN,a.example)),PROXY,no-resolve").rule;
    ASSERT_TRUE(lower);
    EXPECT_EQ(lower->type(), QVRuleTypeAnd);
    EXPECT_TRUE(lower->noResolve());

    auto empty = parse("AND,(()),PROXY").rule;
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->subRules.empty());
}

TEST(QVRuleLogicalTest, Refusals) {
    const std::pair<const char*, const char*> cases[] = {
        {"NOT,((DOMAIN,a.example),(DOMAIN,b.example)),REJECT",
         "NOT Rule parser fail: expected exactly 1 sub-rule, got 2"},
        {"NOT,(()),PROXY", "NOT Rule parser fail: expected exactly 1 sub-rule, got 0"},
        {"AND,(DOMAIN,a.example),PROXY", "Logical rule syntax is invalid"},
        {"AND", "Logical rule syntax is invalid"},
        {"AND,((DOMAIN,a.example)),,", "Logical Rule parser fail: missing direction"},
        {"AND,(DOMAIN,a.example)),PROXY",
         "Logical Rule parser fail: content not wrapped in double parens"},
        {"AND,((DOMAIN,a.example),(FOO,bar)),PROXY", "Logical rule contains an invalid sub-rule"},
    };
    for (const auto& [line, message] : cases) {
        SCOPED_TRACE(line);
        auto p = parse(line);
        EXPECT_FALSE(p.rule);
        EXPECT_EQ(p.error, message);
    }
}

std::string nestedLine(int levels) {
    std::string inner = "DOMAIN,a.example";
    for (int i = 1; i < levels; ++i) inner = "AND,((" + inner + "))";
    return "AND,((" + inner + ")),PROXY";
}

TEST(QVRuleLogicalTest, NestingDepthIsLimitedPerThread) {
    EXPECT_TRUE(parse(nestedLine(8)).rule);
    auto deep = parse(nestedLine(9));
    EXPECT_FALSE(deep.rule);
    EXPECT_EQ(deep.error, "Logical rule contains an invalid sub-rule");
    // The innermost refusal names the limit in the log.
    bool named = false;
    for (const auto& entry : QVLogManager::sharedInstance().recentLogEntries()) {
        if (entry.message.find("Logical Rule parser fail: max nesting depth 8 exceeded") !=
            std::string::npos) {
            named = true;
        }
    }
    EXPECT_TRUE(named);
    // After a refusal the counter is back where it was.
    EXPECT_TRUE(parse(nestedLine(8)).rule);
    // Another thread has its own counter.
    bool otherThread = false;
    std::thread([&] { otherThread = parse(nestedLine(8)).rule != nullptr; }).join();
    EXPECT_TRUE(otherThread);
}

TEST(QVRuleLogicalTest, SplitKeepsNestedParenthesesTogether) {
    EXPECT_EQ(
        QVRule::splitLogicalSubRulesFromInner("DOMAIN,a.example), (OR,((DOMAIN,b),(DOMAIN,c)))"),
        (std::vector<std::string>{"DOMAIN,a.example", "OR,((DOMAIN,b),(DOMAIN,c)))"}));
    EXPECT_EQ(QVRule::splitLogicalSubRulesFromInner(""), std::vector<std::string>{});
}

// ---- Fast rule-set lines ----

TEST(QVRuleFastTest, RuleSetLines) {
    auto suffix = QVRule::createWithFastString("DOMAIN-SUFFIX,Ads.Example", "PROXY");
    ASSERT_TRUE(suffix);
    EXPECT_EQ(suffix->type(), QVRuleTypeDomainSuffix);
    EXPECT_EQ(suffix->content(), "ads.example");
    EXPECT_EQ(suffix->regexContent, ".ads.example");
    EXPECT_EQ(suffix->direction, "PROXY");
    EXPECT_EQ(suffix->notificationInterval(), 0);
    EXPECT_EQ(suffix->updateInterval(), 0);
    EXPECT_TRUE(suffix->oriString.empty());

    auto cidr = QVRule::createWithFastString("IP-CIDR,10.0.0.0/8,no-resolve", "DIRECT");
    ASSERT_TRUE(cidr);
    EXPECT_EQ(cidr->content(), "10.0.0.0/8");
    EXPECT_TRUE(cidr->noResolve());
    auto bare = QVRule::createWithFastString("10.0.0.0/8", "DIRECT");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->type(), QVRuleTypeIPCIDR);
    EXPECT_FALSE(bare->noResolve());
    auto junk = QVRule::createWithFastString("IP-CIDR,10.0.0.0/8,foo,no-resolve", "DIRECT");
    ASSERT_TRUE(junk);
    EXPECT_EQ(junk->content(), "10.0.0.0/8");
    EXPECT_TRUE(junk->noResolve());

    EXPECT_FALSE(QVRule::createWithFastString("ads.example", "DIRECT"));
    auto geo = std::make_shared<QVRule>();
    EXPECT_FALSE(geo->initWithFastString("GEOIP,CN,foo", "DIRECT"));
    EXPECT_EQ(geo->error, "GEOIP Rule parser fail, illegal country code");

    EXPECT_TRUE(
        QVRule::createWithFastString("DOMAIN,force-remote-dns.example", "P")->forceRemoteDNS());
    EXPECT_TRUE(QVRule::createWithFastString("DOMAIN,ads.example,pre-matching", "REJECT-TINYGIF")
                    ->preMatching());
    EXPECT_FALSE(
        QVRule::createWithFastString("DOMAIN,ads.example,pre-matching", "PROXY")->preMatching());

    auto set = std::make_shared<QVRule>();
    EXPECT_FALSE(set->initWithFastString("RULE-SET,https://h/x.list", "P"));
    EXPECT_EQ(set->error, "RULE-SET Rule parser fail, unknown rule set");
    EXPECT_EQ(QVRule::createWithFastString("RULE-SET,lan", "P")->content(), "LAN");

    for (const char* silent : {"AND,((DOMAIN,a.example))", "FINAL", "FINAL,P", "SCRIPT,x",
                               "DOMAIN-SET,https://h/d", "FOO,bar"}) {
        auto rule = std::make_shared<QVRule>();
        EXPECT_FALSE(rule->initWithFastString(silent, "P")) << silent;
        EXPECT_FALSE(rule->error.has_value()) << silent;
    }
    auto empty = QVRule::createWithFastString("DOMAIN,", "P");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->content(), "");
    auto mccmnc = QVRule::createWithFastString("SUBNET,MCCMNC:46000", "P");
    ASSERT_TRUE(mccmnc);
    EXPECT_EQ(mccmnc->subnetKey(), QVRuleSubnetKeyMCCMNC);
}

TEST(QVRuleFastTest, DomainSetEntries) {
    struct Case {
        const char* entry;
        uint64_t type;
        const char* content;
        const char* regexContent;
    };
    const Case cases[] = {
        {"+.Ads.Example", QVRuleTypeDomainSuffix, "ads.example", ".ads.example"},
        {".ads.example", QVRuleTypeDomainSuffix, "ads.example", ".ads.example"},
        {"Ads.Example", QVRuleTypeDomain, "ads.example", ""},
        {"+ads.example", QVRuleTypeDomain, "+ads.example", ""},
    };
    for (const auto& c : cases) {
        auto rule = QVRule::createWithFastDomainSetValue(c.entry, "PROXY");
        EXPECT_EQ(rule->type(), c.type) << c.entry;
        EXPECT_EQ(rule->content(), c.content) << c.entry;
        EXPECT_EQ(rule->regexContent, c.regexContent) << c.entry;
        EXPECT_EQ(rule->direction, "PROXY");
    }
}

}  // namespace
