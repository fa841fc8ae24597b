// Provider payloads: which reader takes a payload, the native fallback, and
// the expansion of RULE-SET lines that name other inline sets.

#include <gtest/gtest.h>

#include <algorithm>

#include "MMDBTestWriter.h"
#include "QVRuleProvider.h"
#include "QVRuleSetManager.h"

using namespace qv::test;

namespace {

using Lines = std::vector<std::string>;

class PayloadTest : public ::testing::Test {
protected:
    TempDir dir;
    std::shared_ptr<QVRuleSetManager> manager = QVRuleSetManager::create(dir.path(), false);

    QVProviderPayloadResult convert(const std::string& content, const std::string& format,
                                    const std::string& behavior = "classical") {
        return manager->_ruleProviderPayloadResultForContent(content, format, behavior, "P");
    }

    static std::shared_ptr<QVRuleProvider> inlineProvider(const std::string& name,
                                                          std::vector<std::string> rules,
                                                          std::string type = "inline") {
        auto provider = std::make_shared<QVRuleProvider>();
        provider->name = name;
        provider->type = std::move(type);
        provider->format = "native";
        provider->rules = std::move(rules);
        return provider;
    }
};

TEST_F(PayloadTest, TheFormatChoosesTheReader) {
    auto native =
        convert("DOMAIN,a.test\n\n   # indented comment\nIP-CIDR,10.0.0.0/8\r\n", "Native");
    EXPECT_EQ(native.convertedLines,
              (Lines{"DOMAIN,a.test", "# indented comment", "IP-CIDR,10.0.0.0/8"}));
    EXPECT_TRUE(native.warnings.empty());

    const std::string source = "\xEF\xBB\xBF  \n{\"rules\": [{\"domain\": [\"a.test\"]}]}";
    auto detected = convert(source, "mihomo-yaml");
    EXPECT_EQ(detected.convertedLines, (Lines{"DOMAIN,a.test"}));
    ASSERT_FALSE(detected.warnings.empty());
    EXPECT_EQ(detected.warnings[0],
              "payload is a sing-box source rule set; read as format=sing-box-source");

    auto plain = convert("DOMAIN-SUFFIX,a.test\nDOMAIN,b.test\n", "");
    EXPECT_EQ(plain.convertedLines, (Lines{"DOMAIN-SUFFIX,a.test", "DOMAIN,b.test"}));
    EXPECT_EQ(plain.warnings, (Lines{"payload is not mihomo YAML; read as a native rule list"}));

    // YAML that failed stays a failure: no second reading as native lines.
    for (const char* broken : {"Payload:\n  - a\n  b: [\n", "# x\n- a.test\n- [b\n"}) {
        SCOPED_TRACE(broken);
        auto result = convert(broken, "");
        EXPECT_FALSE(result.usable());
        EXPECT_TRUE(result.convertedLines.empty());
    }
    auto yaml = convert("payload:\n  - DOMAIN,a.test,PROXY\n", "");
    EXPECT_EQ(yaml.convertedLines, (Lines{"DOMAIN,a.test"}));
    // A sing-box format is read as JSON only.
    auto singBox = convert("payload:\n  - a.test\n", "sing-box");
    ASSERT_EQ(singBox.errors.size(), 1u);
    EXPECT_EQ(singBox.errors[0].rfind("rule-set P is not a sing-box source rule set: ", 0), 0u);
}

TEST_F(PayloadTest, TheThreeFormsGiveTheSameLines) {
    const Lines expected = {"DOMAIN-SUFFIX,a.test", "DOMAIN,b.test", "DOMAIN-KEYWORD,kw",
                            "IP-CIDR,10.0.0.0/8"};
    EXPECT_EQ(
        convert("DOMAIN-SUFFIX,a.test\nDOMAIN,b.test\nDOMAIN-KEYWORD,kw\nIP-CIDR,10.0.0.0/8\n",
                "native")
            .convertedLines,
        expected);
    EXPECT_EQ(convert("payload:\n  - DOMAIN-SUFFIX,a.test,Proxy\n  - 'DOMAIN,b.test'\n"
                      "  - DOMAIN-KEYWORD,kw,Proxy\n  - IP-CIDR,10.0.0.0/8,Proxy\n",
                      "mihomo-yaml")
                  .convertedLines,
              expected);
    EXPECT_EQ(convert(R"({"version": 2, "rules": [{"domain_suffix": "a.test"},
                       {"domain": "b.test"}, {"domain_keyword": "kw"},
                       {"ip_cidr": "10.0.0.0/8"}]})",
                      "sing-box")
                  .convertedLines,
              expected);
}

TEST_F(PayloadTest, NestedInlineSetsExpandOnceAlongEachPath) {
    QVRuleSetManager::ProviderRegistry registry;
    auto add = [&](std::shared_ptr<QVRuleProvider> provider) {
        registry[provider->name] = provider;
    };
    add(inlineProvider("Q", {"DOMAIN,q.test", "RULE-SET,P"}));
    add(inlineProvider("P", {"RULE-SET,Q"}));
    for (int i = 0; i < 10; ++i) {
        add(inlineProvider("C" + std::to_string(i), {"DOMAIN,c" + std::to_string(i) + ".test",
                                                     "RULE-SET,C" + std::to_string(i + 1)}));
    }
    add(inlineProvider("Remote", {"DOMAIN,r.test"}, ""));
    add(inlineProvider("Local", {"DOMAIN,l.test"}, "file"));
    auto domains = inlineProvider("Domains", {"a.test"});
    domains->behavior = "domain";
    add(domains);
    add(inlineProvider("Empty", {}));

    Lines warnings;
    EXPECT_EQ(manager->_expandNestedRuleSetLines({"RULE-SET,Q"}, "P", false, registry, warnings),
              (Lines{"DOMAIN,q.test"}));
    EXPECT_EQ(warnings, (Lines{"Q: RULE-SET,P forms a cycle; line dropped"}));

    warnings.clear();
    Lines chain =
        manager->_expandNestedRuleSetLines({"RULE-SET,C1"}, "C0", false, registry, warnings);
    EXPECT_EQ(chain.size(), 8u);  // C1 to C8
    EXPECT_EQ(chain.front(), "DOMAIN,c1.test");
    EXPECT_EQ(chain.back(), "DOMAIN,c8.test");
    EXPECT_EQ(warnings, (Lines{"C8: RULE-SET,C9 nests deeper than 8 levels; line dropped"}));

    warnings.clear();
    Lines mixed = manager->_expandNestedRuleSetLines(
        {"DOMAIN,keep.test", "  rule-set,lan", "RULE-SET,Missing", "RULE-SET,Remote",
         "RULE-SET,Local", "RULE-SET,Domains", "DOMAIN-SET,http://x.test/s", "RULE-SET,Empty",
         "RULE-SET,Q", "RULE-SET,Q"},
        "Top", false, registry, warnings);
    ASSERT_GE(mixed.size(), 11u);
    EXPECT_EQ(mixed[0], "DOMAIN,keep.test");
    EXPECT_EQ(mixed[1], "DOMAIN-SUFFIX,local");
    EXPECT_EQ(mixed[4], "IP-CIDR,10.0.0.0/8");
    // Siblings naming the same set are both expanded (no cycle).
    EXPECT_EQ(std::count(mixed.begin(), mixed.end(), "DOMAIN,q.test"), 2);
    EXPECT_EQ(
        warnings,
        (Lines{"Top: RULE-SET,Missing references an unknown rule set; line dropped",
               "Top: RULE-SET,Remote is a remote set; only inline sets can be nested; line dropped",
               "Top: RULE-SET,Local is a file set; only inline sets can be nested; line dropped",
               "Top: RULE-SET,Domains is a domain set; only classical sets can be nested; line "
               "dropped",
               "Top: nested DOMAIN-SET,http://x.test/s is not supported inside a rule set; line "
               "dropped",
               "Top: RULE-SET,Empty could not be read (empty); line dropped",
               "P: RULE-SET,Q forms a cycle; line dropped",
               "P: RULE-SET,Q forms a cycle; line dropped"}));

    // Domain sets are never scanned for nested lines.
    warnings.clear();
    EXPECT_EQ(manager->_expandNestedRuleSetLines({"RULE-SET,Q"}, "D", true, registry, warnings),
              (Lines{"RULE-SET,Q"}));
    EXPECT_TRUE(warnings.empty());
}

}  // namespace
