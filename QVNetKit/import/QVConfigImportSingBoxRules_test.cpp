#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "QVConfigImporter.h"
#include "QVProviderPayloadConverter.h"
#include "QVRule.h"

namespace {

using Texts = std::vector<std::string>;

bool acceptedAsRule(const std::string& line) {
    QVRule rule;
    return rule.initWithString(line);
}

struct Expressed {
    std::optional<std::string> expression;
    Texts warnings;
    Texts unsupported;
};

Expressed express(const std::string& json, const std::unordered_set<std::string>& dropped = {}) {
    Expressed out;
    out.expression = QVConfigImporter::sbLogicalExpressionForRule(
        nlohmann::json::parse(json), "route.rules[0]", out.warnings, out.unsupported, dropped, 0);
    return out;
}

TEST(SingBoxLogicalRules, JoinAndRuleLineForms) {
    EXPECT_EQ(QVConfigImporter::sbLogicalJoin({"DOMAIN,a"}, "AND"), "DOMAIN,a");
    EXPECT_EQ(QVConfigImporter::sbLogicalJoin({"DOMAIN,a", "DEST-PORT,443"}, "AND"),
              "AND,((DOMAIN,a),(DEST-PORT,443))");
    EXPECT_EQ(QVConfigImporter::sbLogicalJoin({"A,1", "B,2", "C,3"}, "OR"),
              "OR,((A,1),(B,2),(C,3))");

    EXPECT_EQ(QVConfigImporter::sbRuleLineForAlternative("IP-CIDR,10.0.0.0/8,no-resolve", "P"),
              "IP-CIDR,10.0.0.0/8,P,no-resolve");
    EXPECT_EQ(QVConfigImporter::sbRuleLineForAlternative("DOMAIN,a", "P"), "DOMAIN,a,P");
    // Only an IP-CIDR alternative moves its option behind the policy.
    EXPECT_EQ(QVConfigImporter::sbRuleLineForAlternative("SRC-IP,10.0.0.0/8", "P"),
              "SRC-IP,10.0.0.0/8,P");
}

TEST(SingBoxLogicalRules, KeyLists) {
    const auto& nonMatchers = QVConfigImporter::sbRouteRuleNonMatcherKeys();
    EXPECT_EQ(nonMatchers.size(), 21u);
    for (const char* key : {"type", "outbound", "invert", "rule_set_ip_cidr_accept_empty"})
        EXPECT_TRUE(nonMatchers.contains(key)) << key;
    EXPECT_FALSE(nonMatchers.contains("rule_set"));
    EXPECT_FALSE(nonMatchers.contains("domain"));

    const auto& notices = QVConfigImporter::sbRouteOptionKeysWorthANotice();
    ASSERT_EQ(notices.size(), 12u);
    EXPECT_EQ(notices.front(), "override_address");
    EXPECT_EQ(notices.back(), "rule_set_ipcidr_match_source");
    for (const auto& key : notices) EXPECT_TRUE(nonMatchers.contains(key)) << key;
}

TEST(SingBoxLogicalRules, ExpressionsForRules) {
    const std::string deep3 =
        R"({"type":"logical","mode":"and","rules":[{"type":"logical","mode":"or","rules":[
            {"type":"logical","mode":"and","rules":[{"domain":"a"}]}]}]})";
    struct Case {
        const char* name;
        std::string json;
        std::optional<std::string> expression;
        Texts warnings;
    };
    const Case cases[] = {
        {"or of two suffixes",
         R"({"type":"logical","mode":"or","rules":[{"domain_suffix":"a"},{"domain_suffix":"b"}]})",
         "OR,((DOMAIN-SUFFIX,a),(DOMAIN-SUFFIX,b))",
         {}},
        {"inverted logical",
         R"({"type":"logical","mode":"OR","invert":true,
             "rules":[{"domain_suffix":"a"},{"domain_suffix":"b"}]})",
         "NOT,((OR,((DOMAIN-SUFFIX,a),(DOMAIN-SUFFIX,b))))",
         {}},
        {"and with a multi-matcher leaf",
         R"({"type":"logical","mode":"and","rules":[
             {"domain_suffix":["a","b"],"port":443},{"network":"udp","invert":"true"}]})",
         "AND,((AND,((OR,((DOMAIN-SUFFIX,a),(DOMAIN-SUFFIX,b))),(DEST-PORT,443))),"
         "(NOT,((PROTOCOL,udp))))",
         {}},
        {"one sub-rule stays bare",
         R"({"type":"logical","mode":"and","rules":[{"domain":"a.example"}]})",
         "DOMAIN,a.example",
         {}},
        {"unknown mode",
         R"({"type":"logical","mode":"xor","rules":[{"domain":"a"}]})",
         std::nullopt,
         {"route.rules[0]: logical rule requires mode and/or and a non-empty rules list; it was "
          "dropped"}},
        {"empty rules",
         R"({"type":"logical","mode":"and","rules":[]})",
         std::nullopt,
         {"route.rules[0]: logical rule requires mode and/or and a non-empty rules list; it was "
          "dropped"}},
        {"leaves two levels down",
         R"({"type":"logical","mode":"and","rules":[
             {"type":"logical","mode":"or","rules":[{"domain":"a"},{"domain":"b"}]},
             {"port":"80"}]})",
         "AND,((OR,((DOMAIN,a),(DOMAIN,b))),(DEST-PORT,80))",
         {}},
        {"leaves three levels down",
         deep3,
         std::nullopt,
         {"route.rules[0].rules[0].rules[0].rules[0]: logical rule nests deeper than QVNetKit "
          "can express and was dropped"}},
        {"sub-rule that is a string",
         R"({"type":"logical","mode":"or","rules":[{"domain":"a"},"b"]})",
         std::nullopt,
         {"route.rules[0].rules[1]: logical sub-rule is not a mapping; the whole logical rule "
          "was dropped"}},
        {"plain inverted rule",
         R"({"invert":1,"domain_suffix":["a","b"]})",
         "NOT,((OR,((DOMAIN-SUFFIX,a),(DOMAIN-SUFFIX,b))))",
         {}},
        {"inverted private space keeps its option inside the operands",
         R"({"invert":true,"ip_is_private":true,"network":["tcp"]})",
         "NOT,((AND,((OR,((IP-CIDR,10.0.0.0/8,no-resolve),(IP-CIDR,172.16.0.0/12,no-resolve),"
         "(IP-CIDR,192.168.0.0/16,no-resolve),(IP-CIDR,127.0.0.0/8,no-resolve),"
         "(IP-CIDR,169.254.0.0/16,no-resolve),(IP-CIDR,fc00::/7,no-resolve),"
         "(IP-CIDR,::1/128,no-resolve),(IP-CIDR,fe80::/10,no-resolve))),(PROTOCOL,tcp))))",
         {}},
        {"rule set that failed",
         R"({"invert":true,"rule_set":["good","bad"]})",
         std::nullopt,
         {"route.rules[0]: the rule naming rule_set 'bad' was dropped because that set could "
          "not be imported"}},
        {"two sets and a port",
         R"({"type":"logical","mode":"and","rules":[{"rule_set":["s1","s2"],"port":443}]})",
         "AND,((DEST-PORT,443),(OR,((RULE-SET,s1),(RULE-SET,s2))))",
         {}},
        {"one set given as a string",
         R"({"invert":true,"rule_set":"s1"})",
         "NOT,((RULE-SET,s1))",
         {}},
        {"comma in a value",
         R"({"type":"logical","mode":"or","rules":[{"domain":"a"},{"domain_keyword":"x,REJECT"}]})",
         std::nullopt,
         {"route.rules[0].rules[1]: domain_keyword value 'x,REJECT' cannot be embedded in a "
          "combined (AND/OR/NOT) rule; the whole rule was dropped"}},
        {"parenthesis in a value",
         R"j({"invert":true,"domain_keyword":"a)"})j",
         std::nullopt,
         {"route.rules[0]: domain_keyword value 'a)' cannot be embedded in a combined "
          "(AND/OR/NOT) rule; the whole rule was dropped"}},
        {"parenthesis in a rule-set name",
         R"j({"invert":true,"rule_set":"s)),(DOMAIN,x"})j",
         std::nullopt,
         {"route.rules[0]: rule_set value 's)),(DOMAIN,x' cannot be embedded in a combined "
          "(AND/OR/NOT) rule; the whole rule was dropped"}},
        {"sub-rule without matcher",
         R"({"type":"logical","mode":"and","rules":[{"domain":"a"},{"outbound":"x"}]})",
         std::nullopt,
         {"route.rules[0].rules[1]: logical sub-rule has no matcher; the whole logical rule was "
          "dropped"}},
        {"matcher without equivalent",
         R"({"invert":true,"wifi_ssid":"home"})",
         std::nullopt,
         {"route.rules[0]: matcher 'wifi_ssid' has no QVNetKit equivalent and nothing else "
          "satisfies that condition; the rule was dropped"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto out = express(c.json, {"bad"});
        EXPECT_EQ(out.expression, c.expression);
        EXPECT_EQ(out.warnings, c.warnings);
        EXPECT_EQ(out.unsupported.size(), out.warnings.size());
        if (out.expression) {
            EXPECT_TRUE(acceptedAsRule(*out.expression + ",PROXY"));
        }
    }
}

TEST(SingBoxLogicalRules, ConditionsWithOneAlternativeStayBare) {
    QVSingBoxRuleCondition domains{"address", {"DOMAIN-SUFFIX,a", "DOMAIN-SUFFIX,b"}, {}, {}};
    QVSingBoxRuleCondition port{"port", {"DEST-PORT,443"}, {}, {}};
    Texts warnings, unsupported;
    EXPECT_EQ(QVConfigImporter::sbLogicalExpressionForConditions({domains, port}, "p", warnings,
                                                                 unsupported),
              "AND,((OR,((DOMAIN-SUFFIX,a),(DOMAIN-SUFFIX,b))),(DEST-PORT,443))");
    EXPECT_EQ(
        QVConfigImporter::sbLogicalExpressionForConditions({port}, "p", warnings, unsupported),
        "DEST-PORT,443");
    EXPECT_EQ(QVConfigImporter::sbLogicalExpressionForConditions({}, "p", warnings, unsupported),
              std::nullopt);
    EXPECT_TRUE(warnings.empty());
}

// A document nested thousands of levels deep is read only as far as the
// depth limit: one warning, nothing written, and no walk through the rest.
TEST(SingBoxLogicalRules, DeepNestingStopsAtTheLimit) {
    constexpr int kLevels = 5000;
    std::string json;
    for (int i = 0; i < kLevels; ++i) json += R"({"type":"logical","mode":"and","rules":[)";
    json += R"({"domain":"a"})";
    for (int i = 0; i < kLevels; ++i) json += "]}";
    const auto out = express(json);
    EXPECT_EQ(out.expression, std::nullopt);
    ASSERT_EQ(out.warnings.size(), 1u);
    EXPECT_EQ(out.warnings[0],
              "route.rules[0].rules[0].rules[0].rules[0]: logical rule nests deeper than "
              "QVNetKit can express and was dropped");
    EXPECT_EQ(out.unsupported, Texts{"route.rules[0].rules[0].rules[0].rules[0]"});
}

}  // namespace
