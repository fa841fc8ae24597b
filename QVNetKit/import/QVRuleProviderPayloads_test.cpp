#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "QVProviderPayloadConverter.h"

namespace {

using Lines = std::vector<std::string>;

QVProviderPayloadResult yaml(const std::string& payload,
                             const std::string& behavior = "classical") {
    return QVProviderPayloadConverter::convertMihomoRuleProviderYAML(payload, behavior, "P");
}

QVProviderPayloadResult json(const std::string& payload) {
    return QVProviderPayloadConverter::convertSingBoxRuleSetSourceJSON(payload, "P");
}

TEST(ProviderPayloadYAML, PayloadEntriesBecomeLinesByBehaviour) {
    auto domain =
        yaml("# list\n---\npayload:\n  - 'a.test'\n  - \"+.b.test\"\n  - c.test\n", "domain");
    EXPECT_EQ(domain.convertedLines, (Lines{"a.test", "+.b.test", "c.test"}));
    EXPECT_TRUE(domain.warnings.empty());
    EXPECT_TRUE(domain.errors.empty());

    auto classical = yaml(
        "payload:\n"
        "  - DOMAIN-SUFFIX,a.test,PROXY\n"
        "  - IP-CIDR,1.1.1.0/24,PROXY,NO-RESOLVE\n"
        "  - MATCH,DIRECT\n"
        "  - AND,((DOMAIN,x.test),(DST-PORT,443)),PROXY\n"
        "  - DOMAIN-REGEX,^a,PROXY\n"
        "  - DOMAIN,b.test\n"
        "  - 123\n"
        "  - key: value\n"
        "  - ~\n");
    EXPECT_EQ(classical.convertedLines,
              (Lines{"DOMAIN-SUFFIX,a.test", "IP-CIDR,1.1.1.0/24,NO-RESOLVE",
                     "AND,((DOMAIN,x.test),(DST-PORT,443)),PROXY", "DOMAIN-REGEX,^a,PROXY",
                     "DOMAIN,b.test", "123"}));
    EXPECT_EQ(classical.warnings,
              (Lines{"payload[2]: MATCH cannot be stored in a provider payload without a policy",
                     "payload[7]: unsupported non-string rule entry",
                     "payload[8]: unsupported non-string rule entry"}));

    // Other behaviours keep entries unchanged, policy included.
    EXPECT_EQ(yaml("payload:\n  - IP-CIDR,1.1.1.0/24,PROXY\n", "ipcidr").convertedLines,
              (Lines{"IP-CIDR,1.1.1.0/24,PROXY"}));
}

TEST(ProviderPayloadYAML, UnreadablePayloadsGiveOneError) {
    struct Case {
        const char* payload;
        const char* error;
    } cases[] = {
        {"name: x\nrules: [a]\n", "rule-provider P payload is missing or not an array"},
        {"payload: a.test\n", "rule-provider P payload is missing or not an array"},
        {"- a.test\n", "rule-provider P YAML parse failed: root is not a mapping"},
        {"", "rule-provider P YAML parse failed: root is not a mapping"},
        {"payload: [a, b\n", "rule-provider P YAML parse failed: "},
        {"DOMAIN,a.test\nDOMAIN,b.test\n",
         "rule-provider P YAML parse failed: root is not a mapping"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        auto result = yaml(c.payload);
        ASSERT_EQ(result.errors.size(), 1u);
        EXPECT_EQ(result.errors[0].rfind(c.error, 0), 0u) << result.errors[0];
        EXPECT_TRUE(result.convertedLines.empty());
    }
    // Nesting is bounded.
    auto deep = yaml("payload: " + std::string(200, '[') + std::string(200, ']') + "\n");
    ASSERT_EQ(deep.errors.size(), 1u);
    EXPECT_NE(deep.errors[0].find("nests or expands too far"), std::string::npos);
}

// A plain list is read line by line; "@" cannot start a YAML scalar, so an
// item after it shows which way the payload went: read by the line scan
// (both items become lines) or handed to the YAML reader (which refuses it).
TEST(ProviderPayloadYAML, PlainListsSkipTheYAMLReader) {
    struct Case {
        const char* item;
        bool scanned;
    } cases[] = {
        {"a.test", true},     {"1.2.3.4", true},
        {"1.2.3.0/24", true}, {"+.example.test", true},
        {"e5", true},         {"0xZZ", true},
        {"1e", true},         {"a:b", true},
        {"'a\"b'", true},     {"\"+.q.test\"", true},
        {"'123'", true},      {"a#b", true},
        {"123", false},       {"TRUE", false},
        {"Off", false},       {"~", false},
        {"NULL", false},      {"-1_000", false},
        {"0x1F", false},      {"0o17", false},
        {"017", false},       {".5", false},
        {"-1.5e3", false},    {"1e5", false},
        {"+.INF", false},     {".NaN", false},
        {".", false},         {"key: value", false},
        {"[a]", false},       {"{a: b}", false},
        {"&x a", false},      {"*x", false},
        {"|", false},         {"> x", false},
        {"-x", false},        {"#x", false},
        {"a #c", false},      {"a\t#c", false},
        {"'a\\b'", false},    {"'a", false},
        {"\"a'", false},      {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.item);
        auto result = yaml(std::string("payload:\n  - @x.test\n  - ") + c.item + "\n", "domain");
        EXPECT_EQ(result.errors.empty(), c.scanned);
        if (c.scanned) {
            EXPECT_EQ(result.convertedLines.size(), 2u);
        }
    }
    // Comments, a document marker, CRLF line ends and quotes are all read.
    EXPECT_EQ(yaml("# c\r\n---\r\npayload:\r\n# c\r\n  - @a.test\r\n  - \"b.test\"\r\n- \t'c'\n",
                   "domain")
                  .convertedLines,
              (Lines{"@a.test", "b.test", "c"}));
    // Anything before the list, an empty list or a second key goes to the reader.
    for (const char* text : {"name: x\npayload:\n  - @x.test\n", "payload:\n",
                             "payload:\n  - @x.test\nname: x\n", "payload: [@x.test]\n"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(yaml(text).errors.size(), 1u);
    }
}

TEST(ProviderPayloadYAML, TheReaderResolvesAliasesAndFoldsLineBreaks) {
    auto aliased = yaml("payload:\n  - &x DOMAIN,a.test,P\n  - *x\n");
    EXPECT_EQ(aliased.convertedLines, (Lines{"DOMAIN,a.test", "DOMAIN,a.test"}));
    EXPECT_TRUE(aliased.warnings.empty());

    // A quoted entry holding line breaks stays one line.
    for (const char* text : {"payload:\n  - \"a.test\\nDOMAIN,evil.test\"\n",
                             "payload:\n  - \"a.test\\rDOMAIN,evil.test\"\n",
                             "payload:\n  - \"a.test\\u2028DOMAIN,evil.test\"\n"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(yaml(text, "domain").convertedLines, (Lines{"a.test DOMAIN,evil.test"}));
    }
    // A bare carriage return is a line break to the scan as well.
    for (const auto& line :
         yaml("payload:\n  - a.test\rDOMAIN,evil.test\n", "domain").convertedLines)
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
    // Explicit tags are not text.
    EXPECT_EQ(yaml("name: x\npayload:\n  - !!int 5\n  - b.test\n", "domain").warnings,
              (Lines{"payload[0]: unsupported non-string rule entry"}));
}

TEST(ProviderPayloadJSON, HeadlessRulesBecomeLines) {
    auto result = json(R"({
        // a sing-box source rule set
        "version": 3,
        "rules": [
            {"domain_suffix": [".a.test", "b.test"]},
            {"domain": "c.test", "domain_keyword": ["kw"]},
            {"ip_cidr": ["10.0.0.0/8"]},
            {"port_range": ["1000:2000", ":80", "8080:"], "port": 443},
            {"ip_is_private": true},
            {"ip_is_private": false},
            /* dropped */
            {"domain": ["x.test"], "port": [443]},
            {"type": "logical", "mode": "and", "rules": []},
            {"domain": "y.test", "invert": true},
            {"domain": "z.test", "geosite": ["cn"]},
            {"geosite": ["cn"]},
            {"domain": "w.test", "wifi_ssid": ["home"]},
            {"domain": "m.test", "clash_mode": "rule"},
            {"domain": "g.test", "clash_mode": "global"},
            "not an object",
            {}
        ]
    })");
    ASSERT_TRUE(result.errors.empty()) << result.errors[0];
    Lines expected = {"DOMAIN-SUFFIX,a.test", "DOMAIN-SUFFIX,b.test", "DOMAIN,c.test",
                      "DOMAIN-KEYWORD,kw",    "IP-CIDR,10.0.0.0/8",   "DEST-PORT,443",
                      "DEST-PORT,1000-2000",  "DEST-PORT,<=80",       "DEST-PORT,>=8080"};
    for (const char* block : {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "127.0.0.0/8",
                              "169.254.0.0/16", "fc00::/7", "::1/128", "fe80::/10"}) {
        expected.push_back("IP-CIDR," + std::string(block) + ",no-resolve");
    }
    expected.push_back("DOMAIN,z.test");
    expected.push_back("DOMAIN,m.test");
    EXPECT_EQ(result.convertedLines, expected);
    EXPECT_EQ(result.warnings,
              (Lines{"rules[5]: rule has no matcher and was dropped",
                     "rules[6]: a rule combining several matchers of different kinds (address + "
                     "port) is an AND that a rule-set payload line cannot hold; the rule was "
                     "dropped",
                     "rules[7]: a logical rule cannot be a rule-set payload line and was dropped",
                     "rules[8]: an inverted rule cannot be a rule-set payload line and was dropped",
                     "rules[9]: matcher 'geosite' has no QVNetKit equivalent and was dropped; the "
                     "rule matches less than in sing-box",
                     "rules[10]: matcher 'geosite' has no QVNetKit equivalent and nothing else "
                     "satisfies that condition; the rule was dropped",
                     "rules[11]: matcher 'wifi_ssid' has no QVNetKit equivalent and nothing else "
                     "satisfies that condition; the rule was dropped",
                     "rules[13]: matcher 'clash_mode' has no QVNetKit equivalent and nothing else "
                     "satisfies that condition; the rule was dropped",
                     "rules[14]: rule is not an object and was dropped",
                     "rules[15]: rule has no matcher and was dropped"}));
}

TEST(ProviderPayloadJSON, RefusalsVersionsAndTheWarningCap) {
    struct Case {
        const char* payload;
        const char* error;
    } cases[] = {
        {"[1, 2]", "rule-set P is not a sing-box source rule set: root is not a JSON object"},
        {R"({"rules": [], "payload": []})",
         "rule-set P is not a sing-box source rule set: no rules list"},
        {R"({"version": 1})", "rule-set P is not a sing-box source rule set: no rules list"},
        {"{not json", "rule-set P is not a sing-box source rule set: "},
        {"", "rule-set P is not a sing-box source rule set: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        auto result = json(c.payload);
        ASSERT_EQ(result.errors.size(), 1u);
        EXPECT_EQ(result.errors[0].rfind(c.error, 0), 0u) << result.errors[0];
    }
    EXPECT_EQ(json(R"({"version": 6, "rules": []})").warnings,
              (Lines{"rule-set version 6 is newer than QVNetKit knows (5); rules using matchers it "
                     "does not know are dropped"}));
    EXPECT_TRUE(json(R"({"version": "9", "rules": []})").warnings.empty());
    // A version past any integer type is still only a warning.
    EXPECT_EQ(json(R"({"version": 1.2e128, "rules": []})").warnings,
              (Lines{"rule-set version 1.2e+128 is newer than QVNetKit knows (5); rules using "
                     "matchers it does not know are dropped"}));
    std::string many = R"({"rules": [)";
    for (int i = 0; i < 25; ++i)
        many += std::string(i ? "," : "") + R"({"invert": true, "domain": "a"})";
    auto capped = json(many + "]}");
    ASSERT_EQ(capped.warnings.size(), 21u);
    EXPECT_EQ(capped.warnings.back(), "5 more warnings not shown");
}

TEST(ProviderPayloadJSON, ValuesStayOnOneLineAndCommentsMayRunToTheEnd) {
    auto folded = json(R"({"rules": [{"domain": ["a.test\nDOMAIN,evil.test"]},
                                      {"domain_keyword": "k\u2028w"}]})");
    EXPECT_EQ(folded.convertedLines,
              (Lines{"DOMAIN,a.test DOMAIN,evil.test", "DOMAIN-KEYWORD,k w"}));

    auto open = json(R"({"rules": [{"domain": "a.test"}]} /* to the end)");
    EXPECT_TRUE(open.errors.empty());
    EXPECT_EQ(open.convertedLines, (Lines{"DOMAIN,a.test"}));

    struct Case {
        const char* version;
        const char* shown;
    } cases[] = {{"123456789", "123456789"}, {"7.9", "7"}, {"6", "6"}};
    for (const auto& c : cases) {
        EXPECT_EQ(json(std::string(R"({"rules": [], "version": )") + c.version + "}").warnings,
                  Lines{"rule-set version " + std::string(c.shown) +
                        " is newer than QVNetKit knows (5); rules using matchers it does not know "
                        "are dropped"});
    }
}

TEST(ProviderPayloadJSON, ConditionsOfOneRule) {
    Lines warnings;
    auto collect = [&](const std::string& message) { warnings.push_back(message); };
    const nlohmann::json rule = {{"port", 443},
                                 {"type", "default"},
                                 {"geosite", "cn"},
                                 {"domain", {"a,b.test", "c(d.test"}},
                                 {"ip_cidr", {"notacidr", "10.0.0.0/8"}}};
    auto conditions =
        QVProviderPayloadConverter::singBoxConditionsForRule(rule, {"type"}, true, collect);
    ASSERT_TRUE(conditions);
    ASSERT_EQ(conditions->size(), 2u);
    EXPECT_EQ((*conditions)[0].group, "address");
    EXPECT_EQ((*conditions)[0].alternatives,
              (Lines{"DOMAIN,a,b.test", "DOMAIN,c(d.test", "IP-CIDR,10.0.0.0/8"}));
    EXPECT_EQ((*conditions)[0].unsafeKey, "domain");
    EXPECT_EQ((*conditions)[0].unsafeValue, "a,b.test");
    EXPECT_EQ((*conditions)[1].group, "port");
    EXPECT_EQ((*conditions)[1].alternatives, Lines{"DEST-PORT,443"});
    EXPECT_FALSE((*conditions)[1].unsafeKey);
    EXPECT_EQ(warnings,
              (Lines{"ip_cidr value 'notacidr' has no QVNetKit equivalent and was dropped",
                     "matcher 'geosite' has no QVNetKit equivalent and was dropped; the rule "
                     "matches less than in sing-box"}));

    // Without validation every value is written.
    warnings.clear();
    auto unchecked = QVProviderPayloadConverter::singBoxConditionsForRule({{"ip_cidr", "notacidr"}},
                                                                          {}, false, collect);
    ASSERT_TRUE(unchecked && unchecked->size() == 1u);
    EXPECT_EQ(unchecked->front().alternatives, Lines{"IP-CIDR,notacidr"});
    EXPECT_TRUE(warnings.empty());

    // A group left with refused values only drops the rule.
    EXPECT_FALSE(
        QVProviderPayloadConverter::singBoxConditionsForRule({{"port", "abc"}}, {}, true, collect));
    EXPECT_EQ(warnings, (Lines{"port value 'abc' has no QVNetKit equivalent and was dropped",
                               "port value 'abc' has no QVNetKit equivalent and nothing else "
                               "satisfies that condition; the rule was dropped"}));

    // Ignored keys are left to the caller.
    const nlohmann::json withRuleSet = {{"rule_set", {"x"}}, {"domain", "a.test"}};
    EXPECT_EQ(QVProviderPayloadConverter::singBoxConditionsForRule(withRuleSet, {"rule_set"}, true,
                                                                   collect)
                  ->size(),
              1u);
    EXPECT_FALSE(
        QVProviderPayloadConverter::singBoxConditionsForRule(withRuleSet, {}, true, collect));

    warnings.clear();
    EXPECT_EQ(QVProviderPayloadConverter::singBoxPayloadLinesForHeadlessRule(
                  {{"protocol", {"tcp", "bogus"}}}, true, collect),
              Lines{"PROTOCOL,tcp"});
    EXPECT_EQ(warnings, Lines{"protocol value 'bogus' has no QVNetKit equivalent and was dropped"});
}

TEST(ProviderPayloadPorts, SingBoxRangesInNativeForm) {
    EXPECT_EQ(QVProviderPayloadConverter::singBoxKernelPortValue(" 1000:2000 "), "1000-2000");
    EXPECT_EQ(QVProviderPayloadConverter::singBoxKernelPortValue(":80"), "<=80");
    EXPECT_EQ(QVProviderPayloadConverter::singBoxKernelPortValue("8080:"), ">=8080");
    EXPECT_EQ(QVProviderPayloadConverter::singBoxKernelPortValue(":"), ":");
    EXPECT_EQ(QVProviderPayloadConverter::singBoxKernelPortValue("443"), "443");
}

}  // namespace
