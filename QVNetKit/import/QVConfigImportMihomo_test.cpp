// The YAML profile import's frame: the shape checks, one name for every
// policy (renames followed by every reference), proxies, groups, providers
// and the order of the assembled text.

#include <gtest/gtest.h>

#include <algorithm>

#include "QVConfigImporter.h"
#include "QVConfiguration.h"
#include "QVPolicyGroup.h"

namespace {

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

bool hasLine(const std::string& text, const std::string& line) {
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

QVConfigImportResult convert(const std::string& yaml) {
    return QVConfigImporter::importClashMihomoYAML(yaml);
}

}  // namespace

TEST(MihomoImportTest, RefusesWhatIsNoProfile) {
    const std::string notAProfile =
        "Clash/mihomo YAML parse failed: no proxies, proxy-groups, rules or proxy-providers "
        "section — this does not look like a Clash/mihomo profile";
    const struct {
        const char* yaml;
        std::string error;
    } cases[] = {
        {"", "Clash/mihomo YAML parse failed: root is not a mapping"},
        {"- a\n- b\n", "Clash/mihomo YAML parse failed: root is not a mapping"},
        {"port: 7890\nproxies: {}\nrule-providers: []\n", notAProfile},
        {"proxies: [\n", ""},
        // The reader's own refusals (bombs, cycles, depth, size) reach the user whole.
        {"proxies: &a [x, *a]\n",
         "Clash/mihomo YAML parse failed: YAML document nests or expands too far at line 1, column "
         "10"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.yaml);
        const auto result = convert(c.yaml);
        EXPECT_EQ(result.sourceFormat, QVConfigImportFormatClashMihomoYAML);
        ASSERT_EQ(result.errors.size(), 1u);
        if (c.error.empty())
            EXPECT_TRUE(result.errors[0].starts_with("Clash/mihomo YAML parse failed: "))
                << result.errors[0];
        else
            EXPECT_EQ(result.errors[0], c.error);
        EXPECT_TRUE(result.convertedConfigurationText.empty());
        EXPECT_FALSE(result.configuration);
    }
    // Rule providers alone are a profile.
    const auto onlyProviders = convert(
        "rule-providers:\n  ads: {type: http, behavior: domain, url: 'http://127.0.0.1/a.yaml'}\n");
    EXPECT_TRUE(onlyProviders.errors.empty()) << onlyProviders.errors[0];
}

TEST(MihomoImportTest, OnlyRulesGiveARuleSectionAndNoProxySection) {
    const auto result =
        convert("rules:\n  - DOMAIN-SUFFIX,example.test,DIRECT\n  - MATCH,REJECT\n");
    ASSERT_TRUE(result.usable()) << (result.errors.empty() ? "" : result.errors[0]);
    EXPECT_EQ(result.convertedConfigurationText,
              "[Rule]\nDOMAIN-SUFFIX,example.test,DIRECT\nFINAL,REJECT\n\n");
    EXPECT_TRUE(result.warnings.empty());
}

TEST(MihomoImportTest, EveryReferenceFollowsTheNameAPolicyIsWrittenAs) {
    const auto result = convert(R"(proxies:
  - {name: "a,b", type: socks5, server: 127.0.0.1, port: 1080}
  - {name: "a b", type: http, server: 127.0.0.1, port: 3128}
  - {name: "a b", type: http, server: 127.0.0.1, port: 3129}
  - {name: Local, type: direct}
  - {name: Drop, type: reject}
  - {name: DIRECT, type: socks5, server: 127.0.0.1, port: 1081}
  - {name: "x, y", type: socks5, server: 127.0.0.1, port: 1082}
  - {name: "=", type: socks5, server: 127.0.0.1, port: 1083}
  - {name: ", ,", type: socks5, server: 127.0.0.1, port: 1084}
  - {name: Chained, type: socks5, server: 127.0.0.1, port: 1085, dialer-proxy: "a,b"}
proxy-groups:
  - {name: "G=1", type: select, proxies: [Local, "a,b", Drop, "a b", Later]}
  - {name: Later, type: fallback, proxies: ["a b", Local], url: "http://127.0.0.1/t"}
rules:
  - DOMAIN,two.test,Local
  - DOMAIN,three.test,G=1
  - MATCH,Later
)");
    const std::string& text = result.convertedConfigurationText;
    for (const auto& line : {
             "a b = socks5, 127.0.0.1, 1080, , ",
             "a b 2 = http, 127.0.0.1, 3128, , ",
             "DIRECT 2 = socks5, 127.0.0.1, 1081, , ",
             "x  y = socks5, 127.0.0.1, 1082, , ",
             "- = socks5, 127.0.0.1, 1083, , ",
             "policy = socks5, 127.0.0.1, 1084, , ",
             "G-1 = select, DIRECT, \"a b\", REJECT, \"a b 2\", Later",
             "Later = fallback, \"a b 2\", DIRECT, url=http://127.0.0.1/t",
             "DOMAIN,two.test,DIRECT",
             "DOMAIN,three.test,G-1",
             "FINAL,Later",
         })
        EXPECT_TRUE(hasLine(text, line)) << line << "\n" << text;
    // The second "a b" asks for the name the first one got, so its line
    // repeats a policy name and the re-read drops it.
    EXPECT_TRUE(hasLine(text, "# QV-CONVERT-DROPPED: a b 2 = http, 127.0.0.1, 3129, ,")) << text;
    EXPECT_NE(text.find("underlying-proxy=\"a b\"", 0), std::string::npos) << text;
    for (const auto& warning : {
             "names: policy name 'a,b' contains a character the config format reserves; renamed "
             "to 'a b'",
             "names: policy name 'a b' collides with another converted policy name; renamed to "
             "'a b 2'",
             "names: policy name 'DIRECT' collides with another converted policy name; renamed "
             "to 'DIRECT 2'",
             "names: policy name ', ,' contains a character the config format reserves; renamed "
             "to 'policy'",
         })
        EXPECT_TRUE(contains(result.warnings, warning)) << warning;
    // Renames are notices: they name no unsupported field.
    EXPECT_FALSE(contains(result.unsupportedFields, "names"));
    EXPECT_FALSE(text.find("Local") != std::string::npos) << text;
}

TEST(MihomoImportTest, GroupsTakeTheirMembersAndOptionsAsTheLineCanCarryThem) {
    const auto result = convert(R"(proxies:
  - {name: A, type: socks5, server: 127.0.0.1, port: 1080}
  - {name: select, type: socks5, server: 127.0.0.1, port: 1081}
  - {name: Home, type: direct}
proxy-providers:
  sub: {url: "http://127.0.0.1/sub.yaml"}
proxy-groups:
  - {name: Smart, type: smart, proxies: [A]}
  - {name: Pick, type: select, proxies: [PASS, A, A, DIRECT], hidden: true, disable-udp: true}
  - {name: All, type: select, include-all: true, filter: "a,b", exclude-type: "Http"}
  - {name: Auto, type: url-test, proxies: [A], interval: 300, tolerance: 50, lazy: false}
  - {name: LB, type: load-balance, proxies: [A], strategy: Random-Pick, exclude-filter: "x\"y"}
  - {name: LB2, type: load-balance, use: [sub], strategy: consistent-hashing, timeout: 5s}
  - {name: Empty, type: select}
  - plain text
)");
    const std::string& text = result.convertedConfigurationText;
    for (const auto& line : {
             "Pick = select, A, A, DIRECT, HIDDEN=true",
             "All = select, A, policy-provider:sub, exclude-type=Http",
             "Auto = url-test, A, url=http://www.gstatic.com/generate_204, interval=300, "
             "lazy=false, tolerance=50",
             "LB = load-balance, A, url=http://www.gstatic.com/generate_204",
             "LB2 = load-balance, policy-provider:sub, url=http://www.gstatic.com/generate_204, "
             "timeout=5s, strategy=consistent-hashing",
         })
        EXPECT_TRUE(hasLine(text, line)) << line << "\n" << text;
    EXPECT_EQ(text.find("Smart ="), std::string::npos);
    EXPECT_EQ(text.find("Empty ="), std::string::npos);
    for (const auto& warning : {
             "proxy-groups[0]: unsupported group type smart",
             "proxy-groups[1]: mihomo's PASS member has no QVNetKit equivalent and was dropped "
             "from the group; it would otherwise reject the traffic it is meant to pass on",
             "proxy-groups[1].disable-udp: group option 'disable-udp' has no QVNetKit equivalent "
             "and was dropped",
             "proxy-groups[2].filter: the filter regex contains a comma or quote, which the "
             "config line format cannot carry; the filter was dropped",
             "proxy-groups[4].strategy: unknown load-balance strategy random-pick; falling back "
             "to round-robin",
             "proxy-groups[4].exclude-filter: the filter regex contains a comma or quote, which "
             "the config line format cannot carry; the filter was dropped",
             "proxy-groups[6]: group name/type and at least one of proxies/use/include-all are "
             "required",
             "proxy-groups[7]: unsupported non-mapping group entry",
         })
        EXPECT_TRUE(contains(result.warnings, warning)) << warning;
    for (const auto& path : {"proxy-groups[0]", "proxy-groups[6]", "proxy-groups[7]"})
        EXPECT_TRUE(contains(result.unsupportedFields, path)) << path;
}

TEST(MihomoImportTest, SubRulesThatAreNoMappingAreReportedOutsideTheText) {
    const auto result = convert("rules:\n  - MATCH,DIRECT\nsub-rules:\n  - a\n");
    const std::string warning =
        "sub-rules: mihomo sub-rules must be a mapping of names to rule lists and were skipped";
    EXPECT_TRUE(contains(result.warnings, warning));
    EXPECT_EQ(result.convertedConfigurationText.find("sub-rules"), std::string::npos)
        << result.convertedConfigurationText;
}

TEST(MihomoImportTest, SectionsAndTheirWarningsStandInTheirOrder) {
    const auto result = convert(R"(hosts:
  router.test: 127.0.0.1
proxies:
  - {name: A, type: socks5, server: 127.0.0.1, port: 1080}
  - 42
proxy-groups:
  - {name: "{region}", type: select, proxies: [A]}
rules:
  - DOMAIN,a.test,A
  - MATCH,DIRECT
)");
    const std::string& text = result.convertedConfigurationText;
    const size_t proxy = text.find("[Proxy]\n");
    const size_t proxyWarning =
        text.find("# QV-CONVERT-WARNING [proxies[1]]: unsupported non-mapping proxy entry\n");
    const size_t group = text.find("[ProxyGroup]\n");
    const size_t rule = text.find("[Rule]\n");
    const size_t host = text.find("[Host]\n");
    const size_t templateWarning = text.find(
        "# QV-CONVERT-WARNING [template]: '{region}' is a subscription generator's placeholder");
    for (const size_t at : {proxy, proxyWarning, group, rule, host, templateWarning})
        ASSERT_NE(at, std::string::npos) << text;
    EXPECT_LT(proxy, proxyWarning);
    EXPECT_LT(proxyWarning, group);
    EXPECT_LT(group, rule);
    EXPECT_LT(rule, host);
    EXPECT_LT(host, templateWarning);
    EXPECT_TRUE(contains(result.unsupportedFields, "proxies[1]"));
}

TEST(MihomoImportTest, LineBreaksInNamesCannotAddLines) {
    const auto result = convert(
        "proxies:\n"
        "  - {name: \"A\\n[Rule]\\nFINAL,REJECT\", type: socks5, server: 127.0.0.1, port: 1080}\n"
        "proxy-groups:\n"
        "  - {name: \"G\\nFINAL,REJECT\", type: select, proxies: [\"A\\n[Rule]\\nFINAL,REJECT\"]}\n"
        "rules:\n  - MATCH,DIRECT\n");
    const std::string& text = result.convertedConfigurationText;
    EXPECT_EQ(text.find("\nFINAL,REJECT"), std::string::npos) << text;
    EXPECT_TRUE(hasLine(text, "FINAL,DIRECT")) << text;
}

TEST(MihomoImportTest, CommentMarkersInNamesCannotHideOrRedirectTheProfile) {
    const auto result = convert(R"(proxies:
  - {name: "#!MANAGED-CONFIG http://127.0.0.1/p.conf interval=60", type: socks5, server: 127.0.0.1, port: 1080}
  - {name: "HK #1", type: socks5, server: 127.0.0.1, port: 1081}
  - {name: "; semi", type: socks5, server: 127.0.0.1, port: 1082}
  - {name: "[HK] 01", type: socks5, server: 127.0.0.1, port: 1083}
hosts:
  "#!MANAGED-CONFIG http://127.0.0.1/q.conf": 127.0.0.1
proxy-groups:
  - {name: G, type: select, proxies: ["HK #1", "; semi", "[HK] 01"]}
)");
    ASSERT_TRUE(result.usable()) << result.convertedConfigurationText;
    EXPECT_EQ(result.configuration->managedConfigHeaderString(), "");
    const std::string& text = result.convertedConfigurationText;
    for (const auto& line : {
             "!MANAGED-CONFIG http://127.0.0.1/p.conf interval-60 = socks5, 127.0.0.1, 1080, , ",
             "HK 1 = socks5, 127.0.0.1, 1081, , ",
             "semi = socks5, 127.0.0.1, 1082, , ",
             "\"[HK] 01\" = socks5, 127.0.0.1, 1083, , ",
             "G = select, \"HK 1\", semi, \"[HK] 01\"",
         })
        EXPECT_TRUE(hasLine(text, line)) << line << "\n" << text;
    EXPECT_EQ(text.find("q.conf ="), std::string::npos) << text;
    EXPECT_EQ(result.configuration->policyGroups.size(), 1u);
}

TEST(MihomoImportTest, GroupMembersWithQuotesReadBackAsTheirPolicies) {
    const auto result = convert(R"(proxies:
  - {name: "Bob's VPN", type: socks5, server: 127.0.0.1, port: 1080}
  - {name: "w'", type: socks5, server: 127.0.0.1, port: 1081}
  - {name: 'say "hi"', type: socks5, server: 127.0.0.1, port: 1082}
proxy-groups:
  - {name: G, type: select, proxies: [DIRECT, "Bob's VPN", "w'", 'say "hi"']}
)");
    ASSERT_TRUE(result.usable()) << result.convertedConfigurationText;
    ASSERT_EQ(result.configuration->policyGroups.size(), 1u);
    EXPECT_EQ(result.configuration->policyGroups[0]->policyNames,
              (std::vector<std::string>{"DIRECT", "Bob's VPN", "w'"}));
    EXPECT_TRUE(contains(result.warnings,
                         "proxy-groups[0]: member 'say \"hi\"' cannot be written "
                         "into a group line and was dropped"));
}
