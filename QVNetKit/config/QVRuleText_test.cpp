// Text forms, short descriptions, equality, copies, and the round trip:
// every rule written back parses again to an equal rule.

#include <gtest/gtest.h>

#include "QVRule.h"

namespace {

std::shared_ptr<QVRule> rule(std::string_view line) {
    auto r = QVRule::create(line);
    EXPECT_TRUE(r) << line;
    return r;
}

TEST(QVRuleTextTest, CanonicalLines) {
    const std::pair<const char*, const char*> cases[] = {
        {"IP-CIDR6,2001:db8::/32,DIRECT,no-resolve", "IP-CIDR,2001:db8::/32,DIRECT,no-resolve"},
        {"DST-PORT,443,DIRECT", "DEST-PORT,443,DIRECT"},
        {"NETWORK,udp,REJECT", "PROTOCOL,UDP,REJECT"},
        {"DOMAIN-MATCH,Ads,REJECT", "DOMAIN-KEYWORD,ads,REJECT"},
        {"RULE-SET,https://h/r.list,PROXY,update-interval=86400,no-resolve",
         "RULE-SET,https://h/r.list,PROXY,update-interval=86400,no-resolve"},
        {"RULE-SET,https://h/r.list,PROXY", "RULE-SET,https://h/r.list,PROXY"},
        {"FINAL,PROXY,dns-failed", "FINAL,PROXY,dns-failed"},
        {"DOMAIN,a.example,DIRECT // from module", "DOMAIN,a.example,DIRECT // from module"},
        {"AND,((DOMAIN,a.example),(IP-CIDR,10.0.0.0/8,no-resolve)),PROXY",
         "AND,((DOMAIN,a.example),(IP-CIDR,10.0.0.0/8,no-resolve)),PROXY"},
        {"NOT,((DOMAIN,a.example)),REJECT", "NOT,((DOMAIN,a.example)),REJECT"},
        {"SUBNET,ssid:HomeNet,DIRECT", "SUBNET,SSID:HomeNet,DIRECT"},
        {"DOMAIN,a.example,DIRECT,force-remote-dns,extended-matching",
         "DOMAIN,a.example,DIRECT,force-remote-dns,extended-matching"},
        {"DOMAIN,ads.example,REJECT,pre-matching", "DOMAIN,ads.example,REJECT,pre-matching"},
        {"IP-ASN,as13335,PROXY", "IP-ASN,13335,PROXY"},
        {"HOSTNAME-TYPE,ipv4,DIRECT", "HOSTNAME-TYPE,A,DIRECT"},
        {"DOMAIN,a,REJECT,notification-text=\"Blocked%2C see log\",notification-interval=60",
         "DOMAIN,a,REJECT,notification-text=\"Blocked%2C see log\",notification-interval=60"},
        {"DOMAIN,a,REJECT,notification-text=Blocked,notification-interval=300",
         "DOMAIN,a,REJECT,notification-text=Blocked"},
        {"DOMAIN,a,REJECT,notification-interval=60", "DOMAIN,a,REJECT"},
    };
    for (const auto& [line, written] : cases) {
        EXPECT_EQ(rule(line)->toString(), written) << line;
    }
}

TEST(QVRuleTextTest, RuleInfo) {
    EXPECT_EQ(rule("FINAL,PROXY")->ruleInfo(), "FINAL");
    EXPECT_EQ(rule("SCRIPT,s,PROXY")->ruleInfo(), "");
    EXPECT_EQ(rule("DEST-PORT,443,PROXY")->ruleInfo(), "DEST-PORT 443");
    EXPECT_EQ(rule("RULE-SET,lan,PROXY")->ruleInfo(), "RULE-SET LAN");
    EXPECT_EQ(rule("SUBNET,ssid:HomeNet,DIRECT")->ruleInfo(), "SUBNET SSID:HomeNet");
    EXPECT_EQ(rule("AND,((DOMAIN,a.example),(IP-CIDR,10.0.0.0/8,no-resolve)),PROXY")->ruleInfo(),
              "AND (DOMAIN a.example, IP-CIDR 10.0.0.0/8)");
    EXPECT_EQ(rule("NOT,((DOMAIN,a.example)),REJECT")->ruleInfo(), "NOT (DOMAIN a.example)");
    EXPECT_EQ(QVRule::nameForRuleType(22), "SUBNET");
    EXPECT_EQ(QVRule::nameForRuleType(29), "FINAL");
    EXPECT_EQ(QVRule::nameForRuleType(30), "");
}

TEST(QVRuleTextTest, Equality) {
    EXPECT_TRUE(rule("DOMAIN,a.example,DIRECT")
                    ->isEqual(*rule("DOMAIN,A.EXAMPLE,DIRECT,force-remote-dns")));
    EXPECT_FALSE(rule("DOMAIN,a.example,DIRECT")->isEqual(*rule("DOMAIN,a.example,PROXY")));
    EXPECT_FALSE(rule("DOMAIN,a.example,DIRECT")->isEqual(*rule("DOMAIN-SUFFIX,a.example,DIRECT")));
    EXPECT_FALSE(
        rule("AND,((DOMAIN,a),(DOMAIN,b)),P")->isEqual(*rule("AND,((DOMAIN,a),(DOMAIN,c)),P")));
}

TEST(QVRuleTextTest, EveryKindWrittenBackParsesToAnEqualRule) {
    const char* lines[] = {
        "DOMAIN,a.example,DIRECT",
        "DOMAIN-SUFFIX,a.example,PROXY,force-remote-dns",
        "DOMAIN-KEYWORD,ads,REJECT,extended-matching",
        "IP-CIDR,10.0.0.0/8,DIRECT,no-resolve",
        "IP-CIDR6,2001:db8::/32,DIRECT",
        "GEOIP,CN,DIRECT",
        "USER-AGENT,Mozilla*,PROXY",
        "URL-REGEX,^http://a\\.example/.*,REJECT",
        "PROCESS-NAME,/usr/bin/,DIRECT",
        "DEST-PORT,80/443/>=8000,DIRECT",
        "SRC-IP,192.168.0.0/16,DIRECT",
        "IN-PORT,6152,DIRECT",
        "RULE-SET,https://h/r.list,PROXY,update-interval=600",
        "RULE-SET,MyProvider,PROXY",
        "DOMAIN-SET,https://h/d.list,PROXY,no-resolve",
        "SRC-PORT,1000-2000,DIRECT",
        "DOMAIN-WILDCARD,*.a.example,PROXY",
        "DOMAIN-REGEX,^ads\\..*,REJECT",
        "DOMAIN-REGEX,^\\D+\\.Example$,REJECT",
        "PROCESS-PATH,/usr/bin/curl,DIRECT",
        "PROTOCOL,DOH3,REJECT",
        "AND,((DOMAIN,a.example),(OR,((DEST-PORT,80),(IP-CIDR,10.0.0.0/8,no-resolve)))),PROXY",
        "OR,((GEOIP,CN),(IP-ASN,4134)),DIRECT",
        "NOT,((AND,((DOMAIN,a.example),(DEST-PORT,443)))),REJECT",
        "IP-ASN,AS4134,DIRECT",
        "SUBNET,ROUTER:192.168.1.1,DIRECT",
        "PROCESS-NAME-REGEX,^cur.$,DIRECT",
        "HOSTNAME-TYPE,SIMPLE,DIRECT",
        "IN-TYPE,HTTP/SOCKS5,PROXY",
        "IN-USER,alice/bob,PROXY",
        "IN-NAME,Office,PROXY",
        "SCRIPT,my-script,PROXY",
        "FINAL,PROXY,dns-failed",
        "DOMAIN,a,REJECT-TINYGIF,pre-matching,notification-text=\"a%2C b\",notification-interval=5",
    };
    for (const char* line : lines) {
        SCOPED_TRACE(line);
        auto original = rule(line);
        ASSERT_TRUE(original);
        std::string written = original->toString();
        auto again = QVRule::create(written);
        ASSERT_TRUE(again) << written;
        EXPECT_TRUE(original->isEqual(*again));
        EXPECT_EQ(again->toString(), written);
        EXPECT_EQ(again->noResolve(), original->noResolve());
        EXPECT_EQ(again->forceRemoteDNS(), original->forceRemoteDNS());
        EXPECT_EQ(again->extendedMatching(), original->extendedMatching());
        EXPECT_EQ(again->preMatching(), original->preMatching());
        EXPECT_EQ(again->notificationText(), original->notificationText());
        EXPECT_EQ(again->notificationInterval(), original->notificationInterval());
        EXPECT_EQ(again->updateInterval(), original->updateInterval());
        EXPECT_EQ(again->dnsFailed(), original->dnsFailed());
    }
}

TEST(QVRuleTextTest, CopiesKeepRunTimeFieldsAndFlagsTheTextDoesNotWrite) {
    auto original = rule("AND,((DOMAIN,a.example)),PROXY,no-resolve // note");
    ASSERT_TRUE(original->noResolve());
    auto factory = std::shared_ptr<QVAdapterFactoryProtocol>(
        reinterpret_cast<QVAdapterFactoryProtocol*>(new int(7)),
        [](QVAdapterFactoryProtocol* p) { delete reinterpret_cast<int*>(p); });
    original->setDirectionFactory(factory);
    original->matchSource = "cache";
    original->setRuleSetMark("0123456789abcdef0123456789abcdef01234567");
    original->runtimeRegion = 2;
    original->synthetic = true;

    auto copy = original->copyRule();
    ASSERT_TRUE(copy);
    EXPECT_NE(copy.get(), original.get());
    EXPECT_TRUE(copy->isEqual(*original));
    EXPECT_EQ(copy->directionFactory(), factory);
    EXPECT_EQ(copy->matchSource, "cache");
    EXPECT_EQ(copy->ruleSetMark(), original->ruleSetMark());
    EXPECT_EQ(copy->runtimeRegion, 2u);
    EXPECT_TRUE(copy->synthetic);
    EXPECT_TRUE(copy->noResolve());  // not part of a logical rule's text form
    EXPECT_EQ(copy->comment, "note");
    ASSERT_EQ(copy->subRules.size(), 1u);
    EXPECT_NE(copy->subRules[0].get(), original->subRules[0].get());

    // The base-class copy gives the same kind of object.
    auto line = static_cast<const QVLine&>(*original).copy();
    EXPECT_TRUE(std::dynamic_pointer_cast<QVRule>(line));

    // A fast rule gets text fields from its text form.
    auto fast = QVRule::createWithFastString("DOMAIN-SUFFIX,a.example", "PROXY");
    auto fastCopy = fast->copyRule();
    ASSERT_TRUE(fastCopy);
    EXPECT_EQ(fastCopy->oriString, "DOMAIN-SUFFIX,a.example,PROXY");
    // One whose text form does not parse has no copy.
    EXPECT_FALSE(QVRule::createWithFastString("DOMAIN,", "P")->copyRule());
}

}  // namespace
