#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "QVConfigImporter.h"
#include "QVConfiguration.h"
#include "QVRuleProvider.h"

namespace {

using Texts = std::vector<std::string>;
using Sections = std::vector<std::pair<std::string, Texts>>;

// The name map the driver would have built: three policies, one with a space.
QVSingBoxImportState converted(const std::string& json) {
    QVSingBoxImportState state;
    state.names.set("proxy", "Proxy");
    state.names.set("my proxy", "My Proxy");
    state.names.set("sel", "Select");
    state.names.set("direct-out", "DIRECT");
    QVConfigImporter::convertSingBoxRoute(nlohmann::json::parse(json), state);
    return state;
}

Sections sectionsOf(const QVSingBoxImportState& state) {
    Sections sections;
    for (const auto& section : state.inlineRuleSets)
        sections.push_back({section.name, section.lines});
    return sections;
}

// The lines in the native sections they are written to, read back by the
// native profile parser; every line must be taken as it is.
void expectNativeParserAccepts(const QVSingBoxImportState& state) {
    std::string text =
        "[Proxy Group]\nProxy = select, DIRECT\nMy Proxy = select, DIRECT\n"
        "Select = select, Proxy\n";
    text += "[Rule Provider]\n";
    for (const auto& line : state.ruleProviderLines) text += line + "\n";
    for (const auto& section : state.inlineRuleSets) {
        if (section.lines.empty()) continue;
        text += "[Ruleset " + section.name + "]\n";
        for (const auto& line : section.lines) text += line + "\n";
    }
    text += "[Rule]\n";
    for (const auto& line : state.ruleLines) text += line + "\n";
    auto configuration = QVConfiguration::createWithContent(text);
    for (const auto& line : configuration->errorLines) {
        if (line && !line->errorIsAdvisory)
            ADD_FAILURE() << "refused: " << line->oriString << " (" << line->error.value_or("")
                          << ")";
    }
    size_t inlineSections = 0;
    for (const auto& section : state.inlineRuleSets) inlineSections += !section.lines.empty();
    EXPECT_EQ(configuration->ruleProviders.size(), state.ruleProviderLines.size() + inlineSections);
    // The parser closes a rule list that has no FINAL rule with one of its own.
    bool hasFinal = false;
    for (const auto& line : state.ruleLines) hasFinal = hasFinal || line.starts_with("FINAL,");
    EXPECT_EQ(configuration->rules.size(), state.ruleLines.size() + (hasFinal ? 0 : 1));
}

struct Case {
    const char* name;
    std::string json;
    Texts providers;
    Sections inlineSets;
    Texts rules;
    Texts warnings;
};

void run(const Case& c) {
    SCOPED_TRACE(c.name);
    const auto state = converted(c.json);
    EXPECT_EQ(state.ruleProviderLines, c.providers);
    EXPECT_EQ(sectionsOf(state), c.inlineSets);
    EXPECT_EQ(state.ruleLines, c.rules);
    EXPECT_EQ(state.warnings, c.warnings);
    EXPECT_EQ(state.unsupportedFields.size(), state.warnings.size());
    expectNativeParserAccepts(state);
}

TEST(SingBoxRoute, RuleSets) {
    const Case cases[] = {
        {"binary remote set pointed at its source form, through an undefined client",
         R"({"route":{"final":"proxy","rule_set":[{"tag":"geo","type":"remote",
             "url":"https://r.example/sets/geo.srs?v=1","http_client":"nope"}]}})",
         {"geo = type=http, url=https://r.example/sets/geo.json?v=1, interval=86400, "
          "policy=Proxy, behavior=classical, format=sing-box-source"},
         {},
         {"FINAL,Proxy"},
         {"route.rule_set[0]: rule_set 'geo' uses the binary .srs format, which QVNetKit cannot "
          "read; the provider was pointed at the source payload published beside it "
          "(https://r.example/sets/geo.json?v=1)",
          "route.rule_set[0].http_client: http_client 'nope' is not defined in http_clients; the "
          "set is fetched through the default outbound"}},
        {"local binary set refused; a rule naming it keeps the other set",
         R"({"route":{"rule_set":[
             {"tag":"loc","type":"local","path":"/etc/sets/loc.srs"},
             {"tag":"src","type":"local","path":"/etc/sets/src.json"}],
            "rules":[{"rule_set":["loc","src"],"outbound":"proxy"}]}})",
         {"src = type=file, path=/etc/sets/src.json, interval=86400, behavior=classical, "
          "format=sing-box-source"},
         {},
         {"RULE-SET,src,Proxy"},
         {"route.rule_set[0]: rule_set 'loc' uses the binary .srs format, which QVNetKit cannot "
          "read; point it at the source (.json) form of the same set instead",
          "route.rules[0]: the rule naming rule_set 'loc' was dropped because that set could not "
          "be imported"}},
        {"intervals, download detours and quoted policy names",
         R"({"http_clients":[{"tag":"c1","detour":"my proxy"},{"tag":"c2","detour":"direct-out"}],
            "route":{"final":"sel","rule_set":[
             {"tag":"a","type":"remote","url":"https://r.example/a.json","update_interval":"1d"},
             {"tag":"b","type":"remote","url":"https://r.example/b.json",
              "update_interval":"1h30m","http_client":"c2"},
             {"tag":"c","type":"remote","url":"https://r.example/c.json",
              "download_detour":"proxy","update_interval":"soon"},
             {"tag":"d","type":"remote","url":"https://r.example/d.json",
              "http_client":{"detour":"sel"},"update_interval":600}]}})",
         {"a = type=http, url=https://r.example/a.json, interval=86400, policy=\"My Proxy\", "
          "behavior=classical, format=sing-box-source",
          "b = type=http, url=https://r.example/b.json, interval=5400, behavior=classical, "
          "format=sing-box-source",
          "c = type=http, url=https://r.example/c.json, interval=86400, policy=Proxy, "
          "behavior=classical, format=sing-box-source",
          "d = type=http, url=https://r.example/d.json, interval=600, policy=Select, "
          "behavior=classical, format=sing-box-source"},
         {},
         {"FINAL,Select"},
         {}},
        {"a default client naming no client gives no policy, not the final one",
         R"({"http_clients":[{"tag":"c1","detour":"proxy"}],
            "route":{"final":"proxy","default_http_client":"gone","rule_set":[
             {"tag":"a","type":"remote","url":"https://r.example/a.json"}]}})",
         {"a = type=http, url=https://r.example/a.json, interval=86400, behavior=classical, "
          "format=sing-box-source"},
         {},
         {"FINAL,Proxy"},
         {}},
        {"inline sets",
         R"({"route":{"rule_set":[
             {"tag":"in","type":"inline","format":"binary","rules":[
               {"domain_suffix":["a.example",".b.example"]},"text",{"ip_cidr":"10.1.0.0/16"}]},
             {"tag":"logic","type":"inline","rules":[
               {"type":"logical","mode":"or","rules":[{"domain":"a"}]}]},
             {"tag":"none","type":"inline"}],
            "rules":[{"rule_set":"logic","outbound":"proxy"}]}})",
         {},
         {{"in", {"DOMAIN-SUFFIX,a.example", "DOMAIN-SUFFIX,b.example", "IP-CIDR,10.1.0.0/16"}},
          {"logic", {}},
          {"none", {}}},
         {"RULE-SET,logic,Proxy"},
         {"route.rule_set[0].rules[1]: inline rule is not a mapping and was dropped",
          "route.rule_set[1].rules[0]: a logical rule cannot be a rule-set payload line and was "
          "dropped",
          "route.rule_set[1]: inline rule_set 'logic' has no convertible rule; references to it "
          "match nothing",
          "route.rule_set[2]: inline rule_set 'none' has no convertible rule; references to it "
          "match nothing"}},
        {"refusals",
         R"({"route":{"rule_set":[
             {"type":"remote","url":"https://r.example/a.json"},
             {"tag":"t1","type":"remote"},
             {"tag":"t2","type":"local"},
             {"tag":"t3","type":"ftp","url":"ftp://r.example/x.json"},
             {"tag":"t4","type":"remote","url":"https://r.example/x.txt","format":"Text"},
             "not a mapping"],
            "rules":[{"rule_set":["t1","t2","t3","t4"],"outbound":"proxy"}]}})",
         {},
         {},
         {},
         {"route.rule_set[0]: rule_set requires a tag",
          "route.rule_set[1]: remote rule_set requires url",
          "route.rule_set[2]: local rule_set requires path",
          "route.rule_set[3]: rule_set type 'ftp' is not supported",
          "route.rule_set[4]: rule_set 't4' has unknown format 'text' and was skipped",
          "route.rules[0]: the rule naming rule_set 't1' was dropped because that set could not "
          "be imported",
          "route.rules[0]: the rule naming rule_set 't2' was dropped because that set could not "
          "be imported",
          "route.rules[0]: the rule naming rule_set 't3' was dropped because that set could not "
          "be imported",
          "route.rules[0]: the rule naming rule_set 't4' was dropped because that set could not "
          "be imported"}},
    };
    for (const auto& c : cases) run(c);

    const auto state = converted(
        R"({"route":{"rule_set":[{"tag":"ok","type":"inline","rules":[{"domain":"a"}]},
            {"tag":"bad","type":"local","path":"x.srs"},{"type":"local","path":"y.json"}]}})");
    EXPECT_EQ(state.convertedRuleSetTags, (std::unordered_set<std::string>{"ok"}));
    EXPECT_EQ(state.failedRuleSetTags, (std::unordered_set<std::string>{"bad"}));
}

TEST(SingBoxRoute, UpdateIntervals) {
    const std::pair<const char*, const char*> cases[] = {
        {R"("30s")", "30"},       {R"("1d2h")", "93600"}, {R"(" 1H 30M ")", "5400"},
        {R"("500ms")", "1"},      {R"("400ms")", "0"},    {R"("1h soon")", "3600"},
        {"300", "300"},           {"2.5", "2.5"},         {R"("5x")", "86400"},
        {R"("soon")", "86400"},   {R"("")", "86400"},     {R"("-5m")", "86400"},
        {R"("1e400d")", "86400"}, {"null", "86400"},      {"[1]", "86400"},
        {R"("1.5m")", "90"},      {R"("2.5s")", "3"},
    };
    for (const auto& [value, interval] : cases) {
        SCOPED_TRACE(value);
        const auto state =
            converted(std::string(R"({"route":{"rule_set":[{"tag":"a","type":"remote",)"
                                  R"("url":"https://r.example/a.json","update_interval":)") +
                      value + "}]}}");
        ASSERT_EQ(state.ruleProviderLines.size(), 1u);
        EXPECT_EQ(state.ruleProviderLines[0],
                  std::string("a = type=http, url=https://r.example/a.json, interval=") + interval +
                      ", behavior=classical, format=sing-box-source");
    }
}

TEST(SingBoxRoute, Rules) {
    const Case cases[] = {
        // sing-box refuses such a profile; a set that never loads would
        // match nothing without a word.
        {"a set that route.rule_set does not define",
         R"({"route":{"rule_set":[{"tag":"known","type":"inline","rules":[{"domain":"k.example"}]}],
             "rules":[
             {"rule_set":["known","gone"],"outbound":"proxy"},
             {"type":"logical","mode":"and","outbound":"proxy",
              "rules":[{"rule_set":"gone2"},{"domain":"x.example"}]},
             {"rule_set":"gone","outbound":"proxy"}]}})",
         {},
         {{"known", {"DOMAIN,k.example"}}},
         {"RULE-SET,known,Proxy"},
         {"route.rules[0].rule_set: rule_set 'gone' is not defined in route.rule_set",
          "route.rules[1].rules[0].rule_set: rule_set 'gone2' is not defined in route.rule_set",
          "route.rules[0]: the rule naming rule_set 'gone' was dropped because that set could not "
          "be imported",
          "route.rules[1].rules[0]: the rule naming rule_set 'gone2' was dropped because that set "
          "could not be imported",
          "route.rules[2]: the rule naming rule_set 'gone' was dropped because that set could not "
          "be imported"}},
        {"actions",
         R"({"route":{"rules":[
             {"action":"sniff"},{"action":"hijack-dns","protocol":"dns"},{"action":"resolve"},
             {"action":"Route-Options","domain":"a"},
             {"action":"reject","method":"drop","domain":"a.example"},
             {"action":"reject","domain":"b.example"},
             {"action":"bypass","domain":"c.example","outbound":"my proxy"},
             {"domain":"d.example"}]}})",
         {},
         {},
         {"DOMAIN,a.example,REJECT-DROP", "DOMAIN,b.example,REJECT", "DOMAIN,c.example,My Proxy"},
         {"route.rules[3]: rule action 'route-options' has no QVNetKit equivalent and was "
          "skipped"}},
        {"one condition gives one line per value",
         R"({"route":{"rules":[
             {"domain_suffix":["a.example","b.example","c.example"],"outbound":"proxy"},
             {"ip_is_private":true,"outbound":"direct"},
             {"port":[80,"8000:8080"],"outbound":"sel"},
             {"domain_keyword":"k","outbound":"undefined-tag"}]}})",
         {},
         {},
         {"DOMAIN-SUFFIX,a.example,Proxy", "DOMAIN-SUFFIX,b.example,Proxy",
          "DOMAIN-SUFFIX,c.example,Proxy", "IP-CIDR,10.0.0.0/8,DIRECT,no-resolve",
          "IP-CIDR,172.16.0.0/12,DIRECT,no-resolve", "IP-CIDR,192.168.0.0/16,DIRECT,no-resolve",
          "IP-CIDR,127.0.0.0/8,DIRECT,no-resolve", "IP-CIDR,169.254.0.0/16,DIRECT,no-resolve",
          "IP-CIDR,fc00::/7,DIRECT,no-resolve", "IP-CIDR,::1/128,DIRECT,no-resolve",
          "IP-CIDR,fe80::/10,DIRECT,no-resolve", "DEST-PORT,80,Select",
          "DEST-PORT,8000-8080,Select", "DOMAIN-KEYWORD,k,undefined-tag"},
         {}},
        {"several conditions, inversion and logic",
         R"({"route":{"rule_set":[{"tag":"s1","type":"inline","rules":[{"domain":"x"}]},
                                 {"tag":"s2","type":"inline","rules":[{"domain":"y"}]}],
            "rules":[
             {"domain_suffix":["a","b"],"port":443,"outbound":"proxy"},
             {"rule_set":["s1","s2"],"port":443,"outbound":"proxy"},
             {"invert":true,"domain_suffix":["a","b"],"outbound":"proxy"},
             {"type":"logical","mode":"or","rules":[{"domain":"a"},{"rule_set":"s1"}],
              "outbound":"sel"},
             {"type":"logical","mode":"and","rules":[{"type":"logical","mode":"or","rules":[
               {"type":"logical","mode":"and","rules":[{"domain":"a"}]}]}],"outbound":"sel"}]}})",
         {},
         {{"s1", {"DOMAIN,x"}}, {"s2", {"DOMAIN,y"}}},
         {"AND,((OR,((DOMAIN-SUFFIX,a),(DOMAIN-SUFFIX,b))),(DEST-PORT,443)),Proxy",
          "AND,((DEST-PORT,443),(OR,((RULE-SET,s1),(RULE-SET,s2)))),Proxy",
          "NOT,((OR,((DOMAIN-SUFFIX,a),(DOMAIN-SUFFIX,b)))),Proxy",
          "OR,((DOMAIN,a),(RULE-SET,s1)),Select"},
         {"route.rules[4].rules[0].rules[0].rules[0]: logical rule nests deeper than QVNetKit "
          "can express and was dropped"}},
        {"notices, country codes and rules without matcher",
         R"({"route":{"final":"","rules":[
             {"outbound":"proxy"},
             {"outbound":"proxy","override_port":8080,"udp_timeout":null,
              "domain":"a.example"},
             {"geoip":["private","cn"],"outbound":"proxy"},
             {"geoip":"private","outbound":"proxy"},
             {"domain":"b.example","wifi_ssid":"home","outbound":"proxy"},
             {"geoip":["private","lan"],"port":443,"outbound":"proxy"},
             {"geoip":"private","domain":"c.example","port":443,"outbound":"proxy"}]}})",
         {},
         {},
         {"DOMAIN,a.example,Proxy", "GEOIP,cn,Proxy",
          "AND,((DOMAIN,c.example),(DEST-PORT,443)),Proxy"},
         {"route.rules[0]: rule has no matcher (sing-box matches every connection with it) and "
          "was skipped; use route.final for a catch-all",
          "route.rules[1]: sing-box route option 'override_port' has no QVNetKit equivalent and "
          "was dropped; the rule still routes, but not the way the source profile asked",
          "route.rules[2]: geoip category 'private' is not an ISO country code, which is all the "
          "QVNetKit GEOIP matcher reads; that part of the rule was dropped -- use ip_is_private "
          "for the private space, or a rule_set for the rest",
          "route.rules[3]: geoip category 'private' is not an ISO country code, which is all the "
          "QVNetKit GEOIP matcher reads; that part of the rule was dropped -- use ip_is_private "
          "for the private space, or a rule_set for the rest",
          "route.rules[3]: geoip category 'private' has no QVNetKit equivalent and nothing else "
          "satisfies that condition; the rule was dropped",
          "route.rules[4]: matcher 'wifi_ssid' has no QVNetKit equivalent and nothing else "
          "satisfies that condition; the rule was dropped",
          // Without a country it can read, the rule must not become a port-only rule.
          "route.rules[5]: geoip category 'private, lan' is not an ISO country code, which is "
          "all the QVNetKit GEOIP matcher reads; that part of the rule was dropped -- use "
          "ip_is_private for the private space, or a rule_set for the rest",
          "route.rules[5]: geoip category 'private, lan' has no QVNetKit equivalent and nothing "
          "else satisfies that condition; the rule was dropped",
          "route.rules[6]: geoip category 'private' is not an ISO country code, which is all the "
          "QVNetKit GEOIP matcher reads; that part of the rule was dropped -- use ip_is_private "
          "for the private space, or a rule_set for the rest"}},
    };
    for (const auto& c : cases) run(c);
}

// No foreign value may add a field, a rule part or a line to what is written:
// a comma would shift the policy ("DOMAIN,a.example,REJECT,Proxy" routes to
// REJECT), a line break is folded to a space, and a parenthesis would close
// an operand of a combined rule early.
TEST(SingBoxRoute, ValuesCannotInjectFieldsOrLines) {
    const Case cases[] = {
        {"values in rules",
         R"({"route":{"final":"p,REJECT","rules":[
             {"domain":["a.example,REJECT","ok.example"],"outbound":"proxy"},
             {"domain":"b.example\nDOMAIN,evil.example","outbound":"proxy"},
             {"rule_set":"x,REJECT","outbound":"proxy"},
             {"domain":"c.example","outbound":"p,REJECT"},
             {"domain_suffix":["d.example"],"port":"1)),(DOMAIN,evil","outbound":"proxy"}]}})",
         {},
         {},
         {"DOMAIN,ok.example,Proxy"},
         {"route.rules[2].rule_set: rule_set 'x,REJECT' is not defined in route.rule_set",
          "route.rules[0]: domain value 'a.example,REJECT' holds a comma, which a rule line "
          "would read as another field; that value was dropped",
          "route.rules[1]: domain value 'b.example DOMAIN,evil.example' holds a comma, which a "
          "rule line would read as another field; that value was dropped",
          "route.rules[2]: the rule naming rule_set 'x,REJECT' was dropped because that set could "
          "not be imported",
          "route.rules[3]: outbound 'p,REJECT' holds a comma, which a rule line would read as "
          "another field; the rule was skipped",
          "route.rules[4]: port value '1)),(DOMAIN,evil' has no QVNetKit equivalent and was "
          "dropped",
          "route.rules[4]: port value '1)),(DOMAIN,evil' has no QVNetKit equivalent and nothing "
          "else satisfies that condition; the rule was dropped",
          "route.final: outbound 'p,REJECT' holds a comma, which a rule line would read as "
          "another field; the rule was skipped"}},
        {"values in rule sets",
         R"({"route":{"rule_set":[
             {"tag":"a=b","type":"remote","url":"https://r.example/a.json"},
             {"tag":"c]","type":"inline","rules":[{"domain":"x"}]},
             {"tag":"d","type":"remote","url":"https://r.example/d.json,policy=Evil"},
             {"tag":"e","type":"remote","url":"https://r.example/e.json\n# tail"},
             {"tag":"f","type":"local","path":"/sets/f.json","format":"source"},
             {"tag":"g","type":"remote","url":"https://r.example/g.json","download_detour":"q,r"},
             {"tag":"h","type":"inline","rules":[{"domain":"x.example,REJECT"}]}]}})",
         {"f = type=file, path=/sets/f.json, interval=86400, behavior=classical, "
          "format=sing-box-source"},
         {{"h", {"DOMAIN,x.example,REJECT"}}},
         {},
         {"route.rule_set[0]: rule_set tag 'a=b' holds '=', ']' or a comment marker, or begins "
          "like a comment or section header, which a rule-set name cannot carry; the set was "
          "skipped",
          "route.rule_set[1]: rule_set tag 'c]' holds '=', ']' or a comment marker, or begins "
          "like a comment or section header, which a rule-set name cannot carry; the set was "
          "skipped",
          "route.rule_set[2]: rule_set 'd' has a url holding a comma or a comment marker, which "
          "a provider line cannot carry; the set was skipped",
          "route.rule_set[3]: rule_set 'e' has a url holding a comma or a comment marker, which "
          "a provider line cannot carry; the set was skipped",
          "route.rule_set[5]: rule_set 'g' has a download_detour holding a comma or a comment "
          "marker, which a provider line cannot carry; the set was skipped"}},
    };
    for (const auto& c : cases) run(c);
}

}  // namespace
