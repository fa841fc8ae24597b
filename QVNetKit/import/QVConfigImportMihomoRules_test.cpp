#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_set>

#include "QVConfigImporter.h"
#include "QVYAMLParser.h"

namespace {

using Lines = std::vector<std::string>;
using Context = QVConfigImporter::MihomoRuleContext;

constexpr const char* kGeoBase =
    "https://raw.githubusercontent.com/MetaCubeX/meta-rules-dat/meta/geo";

struct Converted {
    Lines lines;
    Lines warnings;
    Lines unsupported;
    std::map<std::string, std::string> geoProviders;
};

// The rules step as the profile conversion runs it: the profile's names
// already mapped, its inline rule providers and sub-rules at hand.
Converted convertProfile(const std::string& yaml) {
    Converted converted;
    const auto root = QVYAMLParser::parseYAMLString(yaml);
    EXPECT_TRUE(root && root->is_object()) << yaml;
    if (!root || !root->is_object()) return converted;

    QVImportNameMap mapping;
    mapping.set("Proxy", "Proxy");
    mapping.set("Old Name", "New Name");
    mapping.set("Local", "DIRECT");
    std::unordered_map<std::string, nlohmann::json> inlineProviders;
    // The other providers stand for those the profile converted to lines.
    std::unordered_set<std::string> lineProviders;
    if (const auto providers = root->find("rule-providers");
        providers != root->end() && providers->is_object()) {
        for (const auto& [name, provider] : providers->items()) {
            if (provider.is_object() && provider.value("type", "") == "inline" &&
                provider.contains("payload") && provider["payload"].is_array())
                inlineProviders.emplace(name, provider);
            else
                lineProviders.insert(name);
        }
    }
    const auto subRules = root->find("sub-rules");
    std::unordered_map<std::string, std::string> geo;
    const Context context{&mapping, &geo, &inlineProviders,
                          subRules != root->end() && subRules->is_object() ? &*subRules : nullptr,
                          &lineProviders};
    const auto rules = root->find("rules");
    EXPECT_TRUE(rules != root->end());
    if (rules == root->end()) return converted;
    QVConfigImporter::appendMihomoRulesFrom(*rules, context, converted.lines, converted.warnings,
                                            converted.unsupported);
    converted.geoProviders.insert(geo.begin(), geo.end());
    return converted;
}

struct Case {
    const char* yaml;
    Lines lines;
    Lines warnings;
};

void expectCases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.yaml);
        const Converted converted = convertProfile(c.yaml);
        EXPECT_EQ(converted.lines, c.lines);
        EXPECT_EQ(converted.warnings, c.warnings);
        // Every warning here is about a rule that was dropped or changed, so
        // its path is recorded as unsupported.
        Lines paths;
        for (const auto& warning : c.warnings)
            paths.push_back(warning.substr(0, warning.find(": ")));
        EXPECT_EQ(converted.unsupported, paths);
    }
}

TEST(MihomoRulesTest, PlainRulesAreRenamedAndTheirPoliciesResolved) {
    expectCases({
        {"rules: ['MATCH,Old Name']", {"FINAL,New Name"}, {}},
        {"rules: ['match, direct']", {"FINAL,DIRECT"}, {}},
        {"rules: [MATCH, 'MATCH,', '', ~]", {}, {}},
        {"rules: ['DST-PORT,443,Proxy', 'SRC-IP-CIDR,192.168.0.0/16,Local']",
         {"DEST-PORT,443,Proxy", "SRC-IP,192.168.0.0/16,DIRECT"},
         {}},
        {"rules: ['PROCESS-NAME-WILDCARD,curl*,Proxy', 'PROCESS-PATH-WILDCARD,/usr/bin/*,Proxy']",
         {"PROCESS-NAME,curl*,Proxy", "PROCESS-PATH,/usr/bin/*,Proxy"},
         {}},
        {"rules: ['domain-suffix,example.com,Old Name', 'IP-CIDR,10.0.0.0/8,block,no-resolve']",
         {"DOMAIN-SUFFIX,example.com,New Name", "IP-CIDR,10.0.0.0/8,REJECT,no-resolve"},
         {}},
        // Only the type and the policy are rewritten; the value keeps its spaces.
        {"rules: ['DOMAIN, example.com ,  Proxy ']", {"DOMAIN, example.com ,Proxy"}, {}},
        {"rules: ['DOMAIN,ads.example,reject-drop', 'DOMAIN,gif.example,Reject-TinyGif']",
         {"DOMAIN,ads.example,REJECT-DROP", "DOMAIN,gif.example,REJECT-TINYGIF"},
         {}},
        {"rule-providers: {remote-set: {type: http}}\nrules: ['RULE-SET,remote-set,Old Name']",
         {"RULE-SET,remote-set,New Name"},
         {}},
        // Logical rules pass through whole: their policy is not resolved.
        {"rules: ['AND,((DOMAIN,a.example),(NETWORK,tcp)),Old Name']",
         {"AND,((DOMAIN,a.example),(NETWORK,tcp)),New Name"},
         {}},
    });
}

TEST(MihomoRulesTest, RulesWithoutANativeFormAreSkippedWithOneWarningEach) {
    expectCases({
        {"rules: ['UID,1000,DIRECT', 'ip-suffix,1.2.3.4/8,Proxy', 'DSCP,4,Proxy']",
         {},
         {"rules[0]: mihomo rule type UID has no QVNetKit equivalent and was skipped",
          "rules[1]: mihomo rule type IP-SUFFIX has no QVNetKit equivalent and was skipped",
          "rules[2]: mihomo rule type DSCP has no QVNetKit equivalent and was skipped"}},
        {"rules: ['DOMAIN,a.example,PASS', 'DOMAIN,b.example, compatible ']",
         {},
         {"rules[0]: mihomo policy 'PASS' has no QVNetKit equivalent; the rule was skipped",
          "rules[1]: mihomo policy 'compatible' has no QVNetKit equivalent; the rule was skipped"}},
        {"rules: ['IP-CIDR,10.0.0.0/8,Proxy,no-resolve, SRC ']",
         {},
         {"rules[0]: the mihomo 'src' rule modifier is not supported; the rule was skipped"}},
        // What the native parser refuses is reported with the converted text.
        {"rules: ['DOMAIN,a.example', 'NO-SUCH-TYPE,x,Proxy', 'DST-PORT,443']",
         {},
         {"rules[0]: rule 'DOMAIN,a.example' has no QVNetKit equivalent and was skipped",
          "rules[1]: rule 'NO-SUCH-TYPE,x,Proxy' has no QVNetKit equivalent and was skipped",
          "rules[2]: rule 'DEST-PORT,443' has no QVNetKit equivalent and was skipped"}},
        {"rules: ['SUB-RULE,(NETWORK,tcp),web']",
         {},
         {"rules[0]: mihomo SUB-RULE has no sub-rules mapping and was skipped"}},
    });
}

TEST(MihomoRulesTest, GeoRulesBecomeBuiltInOrGeneratedRuleSets) {
    const Converted converted = convertProfile(
        "rules:\n"
        "  - GEOSITE,Google,Proxy\n"
        "  - GEOSITE,google,DIRECT\n"
        "  - GEOIP,CN,DIRECT\n"
        "  - GEOIP,cn,DIRECT,no-resolve\n"
        "  - GEOIP,private,DIRECT\n"
        "  - GEOIP,LAN,DIRECT,no-resolve\n"
        "  - GEOIP,telegram,Proxy,no-resolve\n"
        "  - GEOSITE,,Proxy\n");
    EXPECT_EQ(
        converted.lines,
        (Lines{"RULE-SET,geosite-google,Proxy", "RULE-SET,geosite-google,DIRECT", "GEOIP,CN,DIRECT",
               "GEOIP,cn,DIRECT,no-resolve", "RULE-SET,LAN,DIRECT",
               "RULE-SET,LAN,DIRECT,no-resolve", "RULE-SET,geoip-telegram,Proxy,no-resolve"}));
    const std::string base = kGeoBase;
    EXPECT_EQ(
        converted.warnings,
        (Lines{"rules[0]: GEOSITE,Google has no built-in equivalent; it became the rule set "
               "'geosite-google' fetched from " +
                   base,
               "rules[6]: GEOIP,telegram has no built-in equivalent; it became the rule set "
               "'geoip-telegram' fetched from " +
                   base,
               "rules[7]: rule 'GEOSITE,,Proxy' has no QVNetKit equivalent and was skipped"}));
    EXPECT_EQ(converted.geoProviders,
              (std::map<std::string, std::string>{{"geoip-telegram",
                                                   "geoip-telegram = type=http, behavior=ipcidr, "
                                                   "format=mihomo-yaml, interval=86400, url=" +
                                                       base + "/geoip/telegram.yaml"},
                                                  {"geosite-google",
                                                   "geosite-google = type=http, behavior=domain, "
                                                   "format=mihomo-yaml, interval=86400, url=" +
                                                       base + "/geosite/google.yaml"}}));
}

TEST(MihomoRulesTest, AGeoValueStaysOnePathSegmentOfTheRuleSetURL) {
    const Converted converted = convertProfile(
        "rules: ['GEOSITE,../../Other/Repo/x y%,Proxy', 'GEOSITE,geolocation-!cn,Proxy']");
    EXPECT_EQ(converted.geoProviders.at("geosite-../../other/repo/x y%"),
              "geosite-../../other/repo/x y% = type=http, behavior=domain, format=mihomo-yaml, "
              "interval=86400, url=" +
                  std::string(kGeoBase) + "/geosite/..%2F..%2Fother%2Frepo%2Fx%20y%25.yaml");
    EXPECT_EQ(converted.geoProviders.at("geosite-geolocation-!cn"),
              "geosite-geolocation-!cn = type=http, behavior=domain, format=mihomo-yaml, "
              "interval=86400, url=" +
                  std::string(kGeoBase) + "/geosite/geolocation-!cn.yaml");
}

TEST(MihomoRulesTest, SubRulesBecomeRulesThatCarryTheirCondition) {
    expectCases({
        {"sub-rules:\n"
         "  web: ['DOMAIN,a.example,Proxy', 'DST-PORT,443,Old Name', '# note', '',\n"
         "        'IP-CIDR,10.0.0.0/8,Proxy,no-resolve', 'MATCH,Local']\n"
         "rules: ['SUB-RULE,(NETWORK,tcp),web', 'DOMAIN,after.example,Proxy']",
         {"AND,((NETWORK,tcp),(DOMAIN,a.example)),Proxy",
          "AND,((NETWORK,tcp),(DEST-PORT,443)),New Name",
          "AND,((NETWORK,tcp),(IP-CIDR,10.0.0.0/8,no-resolve)),Proxy", "NETWORK,tcp,DIRECT",
          "DOMAIN,after.example,Proxy"},
         {}},
        // The rules may sit under "rules" or "payload" of a mapping; the type
        // and condition may be in any letter case and the condition is converted.
        {"sub-rules:\n"
         "  a: {rules: ['DOMAIN,a.example,Proxy']}\n"
         "  b: {payload: ['DOMAIN,b.example,Proxy']}\n"
         "rules: ['sub-rule,(dst-port,53),a', 'SUB-RULE,((( NETWORK,udp ))),b']",
         {"AND,((DEST-PORT,53),(DOMAIN,a.example)),Proxy",
          "AND,((NETWORK,udp),(DOMAIN,b.example)),Proxy"},
         {}},
        {"sub-rules: {a: ['DOMAIN,a.example,Proxy']}\n"
         "rules: ['SUB-RULE,(AND,((NETWORK,tcp),(DOMAIN-SUFFIX,example.com))),a']",
         {"AND,((AND,((NETWORK,tcp),(DOMAIN-SUFFIX,example.com))),(DOMAIN,a.example)),Proxy"},
         {}},
        {"sub-rules: {a: ['DOMAIN,a.example,Proxy']}\n"
         "rules: ['SUB-RULE,(GEOSITE,Netflix),a']",
         {"AND,((RULE-SET,geosite-netflix),(DOMAIN,a.example)),Proxy"},
         {"rules[0]: GEOSITE,Netflix has no built-in equivalent; it became the rule set "
          "'geosite-netflix' fetched from " +
          std::string(kGeoBase)}},
        // A sub-rule used by two branches is no cycle.
        {"sub-rules:\n"
         "  outer: ['SUB-RULE,(NETWORK,tcp),inner', 'SUB-RULE,(NETWORK,udp),inner']\n"
         "  inner: ['DOMAIN,x.example,Proxy']\n"
         "rules: ['SUB-RULE,(DOMAIN-SUFFIX,example.com),outer']",
         {"AND,((AND,((DOMAIN-SUFFIX,example.com),(NETWORK,tcp))),(DOMAIN,x.example)),Proxy",
          "AND,((AND,((DOMAIN-SUFFIX,example.com),(NETWORK,udp))),(DOMAIN,x.example)),Proxy"},
         {}},
    });
}

TEST(MihomoRulesTest, SubRulesThatCannotBeExpandedAreReportedWhereTheyStand) {
    expectCases({
        {"sub-rules:\n"
         "  loop: ['SUB-RULE,(DOMAIN,b.example),loop', 'DOMAIN,a.example,Proxy']\n"
         "rules: ['SUB-RULE,(NETWORK,udp),loop']",
         {"AND,((NETWORK,udp),(DOMAIN,a.example)),Proxy"},
         {"rules[0].loop[0]: mihomo SUB-RULE 'loop' forms a cycle and was skipped"}},
        {"sub-rules:\n"
         "  web: ['DOMAIN,a.example,Proxy']\n"
         "  scalar: text\n"
         "  nolist: {other: 1}\n"
         "  bad: ['DOMAIN,a.example', 'UID,0,Proxy', 'SUB-RULE,(NETWORK,tcp)']\n"
         "rules:\n"
         "  - SUB-RULE,(NETWORK,tcp),missing\n"
         "  - SUB-RULE,(NETWORK,tcp),scalar\n"
         "  - SUB-RULE,(NETWORK,tcp),nolist\n"
         "  - SUB-RULE,(NETWORK,tcp)\n"
         "  - SUB-RULE,(),web\n"
         "  - SUB-RULE,(NETWORK),web\n"
         "  - SUB-RULE,(UID,1000),web\n"
         "  - SUB-RULE,(NETWORK,tcp),bad\n",
         {},
         {"rules[0]: mihomo SUB-RULE 'missing' is not defined and was skipped",
          "rules[1]: mihomo SUB-RULE 'scalar' is not defined and was skipped",
          "rules[2]: mihomo SUB-RULE 'nolist' has no rules list and was skipped",
          "rules[3]: mihomo SUB-RULE reference is malformed and was skipped",
          "rules[4]: SUB-RULE condition is empty and was skipped",
          "rules[5]: SUB-RULE condition is malformed and was skipped",
          "rules[6]: mihomo rule type UID has no QVNetKit equivalent and was skipped",
          "rules[7].bad[0]: mihomo SUB-RULE entry has no policy and was skipped",
          "rules[7].bad[1]: mihomo rule type UID has no QVNetKit equivalent and was skipped",
          "rules[7].bad[2]: mihomo SUB-RULE reference is malformed and was skipped"}},
    });
}

TEST(MihomoRulesTest, NestedSubRulesStopAtTheDepthLimit) {
    // s1 .. s10, each a rule of its own and a reference to the next.
    std::string yaml = "sub-rules:\n";
    for (int level = 1; level <= 10; ++level) {
        yaml += "  s" + std::to_string(level) + ": ['DOMAIN,l" + std::to_string(level) +
                ".example,Proxy', 'SUB-RULE,(DST-PORT," + std::to_string(level) + "),s" +
                std::to_string(level + 1) + "']\n";
    }
    yaml += "rules: ['SUB-RULE,(NETWORK,tcp),s1']\n";
    const Converted converted = convertProfile(yaml);

    // Nine levels expand; the ninth level's line nests deeper than the native
    // parser takes logical rules, and the tenth reference is not followed.
    std::string path = "rules[0]";
    std::string condition = "NETWORK,tcp";
    Lines expectedLines, expectedWarnings;
    for (int level = 1; level <= 9; ++level) {
        const std::string line =
            "AND,((" + condition + "),(DOMAIN,l" + std::to_string(level) + ".example)),Proxy";
        path += ".s" + std::to_string(level);
        if (level <= 8) {
            expectedLines.push_back(line);
        } else {
            expectedWarnings.push_back(path + "[0]: rule '" + line +
                                       "' has no QVNetKit equivalent and was skipped");
        }
        condition = "AND,((" + condition + "),(DEST-PORT," + std::to_string(level) + "))";
        path += "[1]";
    }
    expectedWarnings.push_back(
        path + ": mihomo SUB-RULE nesting exceeds the maximum depth of 8; branch was skipped");
    EXPECT_EQ(converted.lines, expectedLines);
    EXPECT_EQ(converted.warnings, expectedWarnings);
}

TEST(MihomoRulesTest, InlineProvidersBecomeOneRulePerEntry) {
    expectCases({
        {"rule-providers:\n"
         "  doms: {type: inline, payload: ['+.example.com', 'example.org', '.example.net',\n"
         "                                 '*.wild.example', '# comment', '']}\n"
         "rules: ['RULE-SET,doms,Old Name']",
         {"DOMAIN-SUFFIX,example.com,New Name", "DOMAIN,example.org,New Name",
          "DOMAIN-SUFFIX,example.net,New Name", "DOMAIN-WILDCARD,*.wild.example,New Name"},
         {}},
        {"rule-providers:\n"
         "  ips: {type: inline, behavior: IPCIDR, payload: ['10.0.0.0/8', 'fd00::/8']}\n"
         "rules: ['RULE-SET,ips,Proxy,No-Resolve', 'RULE-SET, ips ,Local']",
         {"IP-CIDR,10.0.0.0/8,Proxy,no-resolve", "IP-CIDR,fd00::/8,Proxy,no-resolve",
          "IP-CIDR,10.0.0.0/8,DIRECT", "IP-CIDR,fd00::/8,DIRECT"},
         {}},
        // Classical entries take the policy as their third field; a payload
        // has nowhere to put a generated rule set.
        {"rule-providers:\n"
         "  cls:\n"
         "    type: inline\n"
         "    behavior: classical\n"
         "    payload: ['DOMAIN,a.example', 'DST-PORT,22', 'IP-CIDR,1.0.0.0/8,no-resolve',\n"
         "              'GEOIP,CN', 'GEOSITE,google', 'GEOIP,telegram', 'bogus', 'UID,0',\n"
         "              'or,((DOMAIN,c.example),(NETWORK,udp))']\n"
         "rules: ['RULE-SET,cls,Proxy,no-resolve']",
         {"DOMAIN,a.example,Proxy", "DEST-PORT,22,Proxy", "IP-CIDR,1.0.0.0/8,Proxy,no-resolve",
          "GEOIP,CN,Proxy", "or,((DOMAIN,c.example),(NETWORK,udp)),Proxy"},
         {"rules[0]: GEOSITE,google cannot be expanded inside a rule-set payload and was skipped",
          "rules[0]: GEOIP,telegram cannot be expanded inside a rule-set payload and was skipped",
          "rules[0]: inline provider cls: malformed classical entry 'bogus'",
          "rules[0]: mihomo rule type UID has no QVNetKit equivalent and was skipped"}},
        // No policy: nothing to expand. A provider that is not inline stays a reference.
        {"rule-providers: {doms: {type: inline, payload: [a.example]}, remote: {type: http}}\n"
         "rules: ['RULE-SET,doms,', 'RULE-SET,doms', 'RULE-SET,remote,Proxy']",
         {"RULE-SET,remote,Proxy"},
         {"rules[0]: rule 'RULE-SET,doms,' has no QVNetKit equivalent and was skipped",
          "rules[1]: rule 'RULE-SET,doms' has no QVNetKit equivalent and was skipped"}},
        // A set that never loads would match nothing without a word: a
        // provider the profile lacks (or whose line was refused), and an
        // inline one inside a sub-rule, whose line cannot hold the expansion.
        {"rule-providers: {doms: {type: inline, payload: [a.example]}}\n"
         "sub-rules: {s1: ['RULE-SET,doms,Proxy', 'RULE-SET,gone,Proxy', 'MATCH,Local']}\n"
         "rules: ['RULE-SET,gone,Proxy', 'SUB-RULE,(NETWORK,tcp),s1']",
         {"NETWORK,tcp,DIRECT"},
         {"rules[0]: mihomo rule-provider 'gone' is not defined or was not converted; the rule "
          "was skipped",
          "rules[1].s1[0]: inline rule-provider 'doms' is expanded only where the rules list "
          "names it, not inside a sub-rule; the rule was skipped",
          "rules[1].s1[1]: mihomo rule-provider 'gone' is not defined or was not converted; the "
          "rule was skipped"}},
        // A policy that only skips rules skips the expanded ones too.
        {"rule-providers: {doms: {type: inline, payload: [a.example]}}\n"
         "rules: ['RULE-SET,doms,PASS', 'RULE-SET,doms,compatible']",
         {},
         {"rules[0]: mihomo policy 'PASS' has no QVNetKit equivalent; the rule was skipped",
          "rules[1]: mihomo policy 'compatible' has no QVNetKit equivalent; the rule was skipped"}},
    });
}

TEST(MihomoRulesTest, ARuleTextWithALineBreakStaysOneLine) {
    // Whatever the path a text takes, a line break in it must not start a
    // line of its own in the profile (here: a [General] section).
    const Converted converted = convertProfile(
        "sub-rules: {web: [\"DOMAIN,a.example,Proxy\\n[General]\\nloglevel = debug\"]}\n"
        "rule-providers:\n"
        "  doms: {type: inline, payload: [\"b.example\\r\\n[General]\"]}\n"
        "rules:\n"
        "  - |\n"
        "    DOMAIN,c.example,Proxy\n"
        "    [General]\n"
        "  - \"AND,((DOMAIN,d.example),(NETWORK,tcp)),Proxy\\u2028[General]\"\n"
        "  - SUB-RULE,(NETWORK,tcp),web\n"
        "  - RULE-SET,doms,Proxy\n");
    EXPECT_EQ(converted.lines,
              (Lines{"DOMAIN,c.example,Proxy [General]",
                     "AND,((DOMAIN,d.example),(NETWORK,tcp)),Proxy [General]",
                     "AND,((NETWORK,tcp),(DOMAIN,a.example)),Proxy [General] loglevel = debug",
                     "DOMAIN,b.example [General],Proxy"}));
    for (const auto* list : {&converted.lines, &converted.warnings}) {
        for (const auto& text : *list)
            EXPECT_EQ(text.find_first_of("\r\n\v\f"), std::string::npos) << text;
    }
}

TEST(MihomoRulesTest, ExpansionStopsAtItsBudget) {
    // Sub-rules that each name the next one eight times multiply to 8^6
    // references before the last one's thousand entries.
    std::string yaml = "sub-rules:\n";
    for (int level = 0; level < 6; ++level) {
        yaml += "  f" + std::to_string(level) + ": [";
        for (int copy = 0; copy < 8; ++copy)
            yaml += std::string(copy ? ", " : "") + "'SUB-RULE,(NETWORK,tcp),f" +
                    std::to_string(level + 1) + "'";
        yaml += "]\n";
    }
    yaml += "  f6: ['DOMAIN,a.example,Proxy'";
    for (int entry = 0; entry < 1000; ++entry) yaml += ", '#'";
    yaml += "]\nrules: ['SUB-RULE,(NETWORK,tcp),f0', 'DOMAIN,after.example,Proxy']\n";
    const Converted converted = convertProfile(yaml);

    ASSERT_EQ(converted.warnings.size(), 1u);
    EXPECT_TRUE(converted.warnings[0].starts_with("rules[0].f0[0].f1[0]")) << converted.warnings[0];
    EXPECT_NE(converted.warnings[0].find(
                  ": sub-rule and inline rule-provider expansion reached its limit of "),
              std::string::npos)
        << converted.warnings[0];
    EXPECT_TRUE(converted.warnings[0].ends_with(" bytes; the rest of the expansion was skipped"));
    // The f6 expansions that fitted gave their one rule each, and the rules
    // after the expansion are still converted.
    EXPECT_GE(converted.lines.size(), 2u);
    EXPECT_LT(converted.lines.size(), 100u);
    // Six references deep: the reference's own condition and six more.
    std::string condition = "NETWORK,tcp";
    for (int level = 0; level < 6; ++level) condition = "AND,((" + condition + "),(NETWORK,tcp))";
    EXPECT_EQ(converted.lines.front(), "AND,((" + condition + "),(DOMAIN,a.example)),Proxy");
    EXPECT_EQ(converted.lines.back(), "DOMAIN,after.example,Proxy");

    // The budget is shared: once spent, a later expansion adds nothing and
    // no second warning.
    QVConfigImporter::MihomoExpansionBudget budget(3, 1 << 20);
    const auto provider = nlohmann::json::parse(R"({"payload": ["a", "b", "c", "d"]})");
    Lines rules, warnings, unsupported;
    for (int round = 0; round < 2; ++round)
        QVConfigImporter::expandInlineRuleProvider(provider, "p", "Proxy", false, rules, "rules[0]",
                                                   warnings, unsupported, budget);
    EXPECT_EQ(rules, (Lines{"DOMAIN,a,Proxy", "DOMAIN,b,Proxy", "DOMAIN,c,Proxy"}));
    EXPECT_EQ(warnings.size(), 1u);

    QVConfigImporter::MihomoExpansionBudget bytes(100, 40);
    rules.clear();
    QVConfigImporter::expandInlineRuleProvider(provider, "p", "Proxy", false, rules, "rules[0]",
                                               warnings, unsupported, bytes);
    EXPECT_EQ(rules.size(), 2u);  // 16 bytes an entry
}

TEST(MihomoRulesTest, ALargeInlineProviderNamedOnceExpandsWhole) {
    // More entries than the budget of a small profile: the budget grows with
    // what the profile holds, so a list used once is never cut.
    std::string yaml = "rule-providers:\n  big: {type: inline, payload: [";
    for (int entry = 0; entry < 20000; ++entry)
        yaml += (entry ? ", d" : "d") + std::to_string(entry) + ".example";
    yaml += "]}\nrules: ['RULE-SET,big,Proxy']\n";
    const Converted converted = convertProfile(yaml);
    EXPECT_TRUE(converted.warnings.empty());
    ASSERT_EQ(converted.lines.size(), 20000u);
    EXPECT_EQ(converted.lines.back(), "DOMAIN,d19999.example,Proxy");
}

TEST(MihomoRulesTest, TopLevelFieldsRespectParenthesesAndQuotes) {
    const std::vector<std::pair<std::string, Lines>> cases = {
        {"", {""}},
        {" a ,\tb ,", {"a", "b", ""}},
        {"AND,((A,1),(B,2)),P", {"AND", "((A,1),(B,2))", "P"}},
        {"X,\"a,(b\",P", {"X", "\"a,(b\"", "P"}},
        {"X,'a\\',b',P", {"X", "'a\\',b'", "P"}},
        {"X,'a\",b',P", {"X", "'a\",b'", "P"}},
        {"X,a),b", {"X", "a)", "b"}},
        {"(a,b", {"(a,b"}},
    };
    for (const auto& [text, fields] : cases)
        EXPECT_EQ(QVConfigImporter::mihomoTopLevelFields(text), fields) << text;
}

TEST(MihomoRulesTest, OnlyParenthesesAroundTheWholeTextAreStripped) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"((x))", "x"},
        {" ( x ,y ) ", "x ,y"},
        {"(a),(b)", "(a),(b)"},
        {"(a))", "(a))"},
        {"((a)", "((a)"},
        {"(\")\")", "\")\""},
        {"('(')", "'('"},
        {"()", ""},
        {"(", "("},
        {"x", "x"},
        {"( \t(x) )", "x"},
        {"((a)\t)", "a"},
    };
    for (const auto& [text, stripped] : cases)
        EXPECT_EQ(QVConfigImporter::mihomoStrippingOuterParentheses(text), stripped) << text;

    // Deep nesting is peeled in one pass, not one scan per layer.
    const size_t depth = 200000;
    const std::string deep = std::string(depth, '(') + "NETWORK,tcp" + std::string(depth, ')');
    EXPECT_EQ(QVConfigImporter::mihomoStrippingOuterParentheses(deep), "NETWORK,tcp");
    const std::string split = std::string(depth, '(') + "a)(b" + std::string(depth, ')');
    EXPECT_EQ(QVConfigImporter::mihomoStrippingOuterParentheses(split).size(),
              split.size() - 2 * (depth - 1));
}

TEST(MihomoRulesTest, SubRuleConditionsDropThePolicyTheConversionNeeds) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"(IP-CIDR,10.0.0.0/8,no-resolve)", "IP-CIDR,10.0.0.0/8,no-resolve"},
        {"(src-ip-cidr,10.0.0.0/8)", "SRC-IP,10.0.0.0/8"},
        {"(MATCH,x)", "FINAL"},
        {"(OR,((NETWORK,udp),(DST-PORT,53)))", "OR,((NETWORK,udp),(DST-PORT,53))"},
        {"(GEOIP,private)", "RULE-SET,LAN"},
        {"(GEOSITE,google)", std::nullopt},  // no geo table here
        {"(,x)", std::nullopt},
    };
    for (const auto& [condition, expected] : cases) {
        Lines warnings, unsupported;
        EXPECT_EQ(QVConfigImporter::mihomoSubRuleCondition(condition, nullptr, nullptr, "p",
                                                           warnings, unsupported),
                  expected)
            << condition;
    }
}

}  // namespace
