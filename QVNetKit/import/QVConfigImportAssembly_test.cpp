#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "QVConfigImporter.h"
#include "QVConfiguration.h"
#include "QVYAMLParser.h"

namespace {

using namespace std::string_literals;
using Texts = std::vector<std::string>;

nlohmann::json yaml(const std::string& text) {
    auto parsed = QVYAMLParser::parseYAMLString(text);
    EXPECT_TRUE(parsed) << text;
    return parsed.value_or(nlohmann::json());
}

// Every warning's source path, in order: what the unsupported fields must hold.
Texts pathsOf(const Texts& warnings) {
    Texts paths;
    for (const auto& warning : warnings) paths.push_back(warning.substr(0, warning.find(": ")));
    return paths;
}

QVConfigImportResult finalized(const std::string& text, const Texts& warnings = {},
                               const Texts& unsupported = {}) {
    auto result = QVConfigImportResult::resultWithFormat(QVConfigImportFormatClashMihomoYAML);
    QVConfigImporter::finalizeResult(result, text, warnings, unsupported);
    return result;
}

TEST(ConfigImportAssembly, SectionsCarryTheWarningsOfTheirPrefix) {
    const Texts warnings = {
        "dns.nameserver[0]: scheme quic: is not supported",
        "proxies[1]: unsupported proxy type snell",
        "dns.fallback: dropped",
        "no separator here",
    };
    std::string text;
    QVConfigImporter::appendSection("General", {"loglevel = notify", "ipv6 = false"}, warnings,
                                    "dns.", text);
    // Lines only, then warnings only, then nothing at all.
    QVConfigImporter::appendSection("Rule", {"FINAL,DIRECT"}, warnings, "rules", text);
    QVConfigImporter::appendSection("Proxy", {}, warnings, "proxies", text);
    QVConfigImporter::appendSection("Host", {}, warnings, "hosts", text);
    // An empty prefix over no warnings writes the lines alone.
    QVConfigImporter::appendSection("WireGuard wg", {"private-key = k"}, {}, "", text);
    EXPECT_EQ(text,
              "[General]\n"
              "loglevel = notify\n"
              "ipv6 = false\n"
              "# QV-CONVERT-WARNING [dns.nameserver[0]]: scheme quic: is not supported\n"
              "# QV-CONVERT-WARNING [dns.fallback]: dropped\n"
              "\n"
              "[Rule]\n"
              "FINAL,DIRECT\n"
              "\n"
              "[Proxy]\n"
              "# QV-CONVERT-WARNING [proxies[1]]: unsupported proxy type snell\n"
              "\n"
              "[WireGuard wg]\n"
              "private-key = k\n"
              "\n");

    std::string loose;
    QVConfigImporter::appendWarnings(warnings, "hosts", loose);
    EXPECT_EQ(loose, "");
    QVConfigImporter::appendWarnings(warnings, "proxies[", loose);
    EXPECT_EQ(loose, "# QV-CONVERT-WARNING [proxies[1]]: unsupported proxy type snell\n\n");

    // A warning without ": " is its own tag and message.
    std::string rest;
    QVConfigImporter::appendUnclaimedWarnings(warnings, {"dns.", "proxies"}, rest);
    EXPECT_EQ(rest, "# QV-CONVERT-WARNING [no separator here]: no separator here\n\n");
    std::string none;
    QVConfigImporter::appendUnclaimedWarnings(warnings, {"dns.", "proxies", "no "}, none);
    EXPECT_EQ(none, "");
}

TEST(ConfigImportAssembly, NoWarningOrLineStartsALineOfItsOwn) {
    // Warnings quote foreign keys that were never folded; a line break in one
    // must not put "[Rule]" or a rule into the profile.
    const Texts warnings = {"rule-providers.a\nb: name 'x\r\n[Rule]\nFINAL,REJECT' dropped",
                            "sub-rules.\xE2\x80\xA8x: y"};
    std::string text;
    QVConfigImporter::appendSection("Rule", {"FINAL,DIRECT\nDOMAIN,evil.test,REJECT"}, warnings, "",
                                    text);
    QVConfigImporter::appendUnclaimedWarnings(warnings, {}, text);
    EXPECT_EQ(text,
              "[Rule]\n"
              "FINAL,DIRECT DOMAIN,evil.test,REJECT\n"
              "# QV-CONVERT-WARNING [rule-providers.a b]: name 'x [Rule] FINAL,REJECT' dropped\n"
              "# QV-CONVERT-WARNING [sub-rules. x]: y\n"
              "\n"
              "# QV-CONVERT-WARNING [rule-providers.a b]: name 'x [Rule] FINAL,REJECT' dropped\n"
              "# QV-CONVERT-WARNING [sub-rules. x]: y\n"
              "\n");
}

TEST(ConfigImportAssembly, CleanTextIsKeptAsAssembled) {
    const std::string text = "[Proxy]\nP = http, 127.0.0.1, 8080\n\n[Rule]\nFINAL,P\n";
    const auto result = finalized(text, {"proxies[0]: x"}, {"proxies[0]"});
    EXPECT_EQ(result.convertedConfigurationText, text);
    EXPECT_EQ(result.warnings, Texts{"proxies[0]: x"});
    EXPECT_EQ(result.unsupportedFields, Texts{"proxies[0]"});
    EXPECT_TRUE(result.errors.empty());
    ASSERT_TRUE(result.configuration);
    EXPECT_TRUE(result.usable());
}

TEST(ConfigImportAssembly, RejectedLinesAreCommentedOutAndReported) {
    // The group names only the rejected proxy: once the proxy is gone the
    // parser still keeps the group (failing closed) and only advises about it,
    // on both passes, and the advice is reported once.
    const auto result = finalized(
        "[Proxy]\n"
        "Bad = nosuchproto, 10.0.0.1, 80\n"
        "[Proxy Group]\n"
        "G = select, Bad\n"
        "[Rule]\n"
        "FINAL,G\n",
        {"proxies[0]: first"}, {"proxies[0]"});
    EXPECT_EQ(result.convertedConfigurationText,
              "[Proxy]\n"
              "# QV-CONVERT-DROPPED: Bad = nosuchproto, 10.0.0.1, 80\n"
              "[Proxy Group]\n"
              "G = select, Bad\n"
              "[Rule]\n"
              "FINAL,G\n");
    ASSERT_EQ(result.warnings.size(), 3u);
    EXPECT_EQ(result.warnings[0], "proxies[0]: first");
    EXPECT_TRUE(result.warnings[1].starts_with(
        "converted: dropped unusable line 'Bad = nosuchproto, 10.0.0.1, 80' (Unsupported policy "
        "type: 'nosuchproto'."))
        << result.warnings[1];
    EXPECT_EQ(result.warnings[2],
              "converted: Policy group 'G' references undefined policy 'Bad' — it will fail "
              "closed with REJECT — 'G = select, Bad'");
    EXPECT_EQ(result.unsupportedFields, (Texts{"proxies[0]", "converted", "converted"}));
    EXPECT_TRUE(result.errors.empty());
    EXPECT_TRUE(result.configuration);

    // An advisory the caller already reported is not added again.
    const auto again =
        finalized("[Proxy Group]\nG = select, Bad\n", {result.warnings[2]}, {"converted"});
    EXPECT_EQ(again.warnings.size(), 1u);
    EXPECT_EQ(again.unsupportedFields, Texts{"converted"});
}

TEST(ConfigImportAssembly, DropsThatInvalidateOtherLinesTakeAnotherPass) {
    // The duplicate header goes on the first pass, and both copies of it with
    // it; their keys then land in [Rule], which rejects them on the second.
    const auto result =
        finalized("[Rule]\nFINAL,DIRECT\n[Tailscale]\nhostname = x\n[tailscale]\nhostname = y\n");
    EXPECT_EQ(result.convertedConfigurationText,
              "[Rule]\nFINAL,DIRECT\n"
              "# QV-CONVERT-DROPPED: [Tailscale]\n# QV-CONVERT-DROPPED: hostname = x\n"
              "# QV-CONVERT-DROPPED: [tailscale]\n# QV-CONVERT-DROPPED: hostname = y\n");
    ASSERT_EQ(result.warnings.size(), 4u);
    EXPECT_EQ(result.warnings[2],
              "converted: dropped unusable line 'hostname = x' (Rule entry has too few fields)");
    EXPECT_EQ(result.warnings[3],
              "converted: dropped unusable line 'hostname = y' (Rule entry has too few fields)");
    EXPECT_TRUE(result.configuration);
}

TEST(ConfigImportAssembly, DroppingGoesByContent) {
    struct Case {
        std::string text;
        std::string converted;
        Texts warnings;
    } cases[] = {
        // The same rejected line twice: both go, one warning per error line.
        {"[Rule]\n  GARBAGE\t\nFINAL,DIRECT\nGARBAGE\n",
         "[Rule]\n# QV-CONVERT-DROPPED: GARBAGE\nFINAL,DIRECT\n# QV-CONVERT-DROPPED: GARBAGE\n",
         {"converted: dropped unusable line 'GARBAGE' (Rule entry has too few fields)",
          "converted: dropped unusable line 'GARBAGE' (Rule entry has too few fields)"}},
        // A rejection without a reason has no parenthesised suffix.
        {"[WireGuard A]\nbogus\n",
         "[WireGuard A]\n# QV-CONVERT-DROPPED: bogus\n",
         {"converted: dropped unusable line 'bogus'"}},
        // CR LF lines are found as the parser read them; the text comes back with LF.
        {"[Rule]\r\nGARBAGE\r\nFINAL,DIRECT\r\n",
         "[Rule]\n# QV-CONVERT-DROPPED: GARBAGE\nFINAL,DIRECT\n",
         {"converted: dropped unusable line 'GARBAGE' (Rule entry has too few fields)"}},
    };
    for (const auto& c : cases) {
        const auto result = finalized(c.text);
        EXPECT_EQ(result.convertedConfigurationText, c.converted) << c.text;
        EXPECT_EQ(result.warnings, c.warnings) << c.text;
        EXPECT_EQ(result.unsupportedFields, Texts(c.warnings.size(), "converted")) << c.text;
        EXPECT_TRUE(result.errors.empty()) << c.text;
        EXPECT_TRUE(result.configuration) << c.text;
    }
}

TEST(ConfigImportAssembly, ErrorsThatSurviveMakeTheResultUnusable) {
    // The parser cannot read a line holding NUL at all, so there is no text
    // to find and drop: the error stands.
    const std::string text = "[Rule]\nDOMAIN,a\0b.test,DIRECT\nFINAL,DIRECT\n"s;
    const auto result = finalized(text, {"w: 1"}, {"w"});
    EXPECT_EQ(result.convertedConfigurationText, text);
    EXPECT_EQ(result.errors, Texts{"line holds a NUL character"});
    EXPECT_FALSE(result.configuration);
    EXPECT_EQ(result.warnings, Texts{"w: 1"});
    EXPECT_FALSE(result.usable());
}

TEST(ConfigImportAssembly, ReportsTheFirstTemplatePlaceholder) {
    const std::string fortyOne(41, 'x');
    const std::string forty(40, 'x');
    std::string accented;
    for (int i = 0; i < 40; ++i) accented += "\xC3\xA9";
    struct Case {
        std::string text;
        std::optional<std::string> expected;
    } cases[] = {
        {"", std::nullopt},
        {"proxies: []", std::nullopt},
        {"name: {1234} then {HK-Nodes}", "{HK-Nodes}"},
        {"a: {12a3}", "{12a3}"},
        {"a: {" + fortyOne + "}", std::nullopt},
        {"a: {" + forty + "}", "{" + forty + "}"},
        // Forty characters, not bytes: forty two-byte letters still fit.
        {"a: {" + accented + "}", "{" + accented + "}"},
        {"a: {" + accented + "x}", std::nullopt},
        {"a: {key: value}, b: {x,y}, c: {\"q\"}, d: {}, e: {a\nb}", std::nullopt},
        {"{{nested}}", "{nested}"},
        {"{unclosed and {closed}", "{closed}"},
        {"tab {\t} cr {\r}", "{\t}"},
    };
    for (const auto& c : cases) EXPECT_EQ(QVFindTemplatePlaceholder(c.text), c.expected) << c.text;
}

TEST(ConfigImportAssembly, StringValueIsOneLine) {
    const nlohmann::json twoLines = "first\n   second";
    const nlohmann::json list = nlohmann::json::array({"a"});
    const nlohmann::json number = 443;
    EXPECT_EQ(QVConfigImporter::stringValue(&twoLines), "first second");
    EXPECT_EQ(QVConfigImporter::stringValue(&list), "");
    EXPECT_EQ(QVConfigImporter::stringValue(&number), "443");
    EXPECT_EQ(QVConfigImporter::stringValue(nullptr), "");
}

struct ProviderCase {
    std::string name;
    std::string yaml;
    std::optional<std::string> line;
    Texts warnings;
};

QVImportNameMap renamedGroupMap() {
    QVImportNameMap map;
    map.set("My,Group", "My Group");
    map.set("Hop", "Hop");
    return map;
}

TEST(ConfigImportProviders, ProxyProviderLines) {
    const ProviderCase cases[] = {
        {"P",
         "url: https://p.test/sub",
         "P = type=http, url=https://p.test/sub, interval=86400, format=mihomo-yaml",
         {}},
        {"P",
         "type: ''\nurl: https://p.test/sub\nproxy: dIrEcT",
         "P = type=http, url=https://p.test/sub, interval=86400, format=mihomo-yaml",
         {}},
        {"P",
         "type: inline\npayload: []",
         std::nullopt,
         {"proxy-providers.P.type: proxy-provider type inline is not supported"}},
        {"P",
         "url: https://p.test/sub\nproxy: My,Group",
         "P = type=http, url=https://p.test/sub, interval=86400, format=mihomo-yaml, "
         "policy=\"My Group\"",
         {}},
        {"P",
         "type: FILE\npath: ./p.yaml\ninterval: 3600\nformat: YAML\nfilter: HK|JP\n"
         "exclude-filter: test\nhealth-check: {enable: true}\n"
         "override:\n  dialer-proxy: My,Group\n  skip-cert-verify: true\nheader: null",
         "P = type=file, path=./p.yaml, interval=3600, format=yaml, filter=HK|JP, "
         "exclude-filter=test, underlying-proxy=\"My Group\"",
         {"proxy-providers.P.override.skip-cert-verify: proxy-provider override "
          "'skip-cert-verify' has no QVNetKit equivalent and was dropped",
          "proxy-providers.P.health-check: proxy-provider option 'health-check' has no "
          "QVNetKit equivalent and was dropped"}},
        {"P",
         "url: u\noverride: [a]\ndialer-proxy: Hop\nsize-limit: 0",
         "P = type=http, url=u, interval=86400, format=mihomo-yaml",
         {"proxy-providers.P.override: proxy-provider override is not a mapping and was ignored",
          "proxy-providers.P.size-limit: proxy-provider option 'size-limit' has no QVNetKit "
          "equivalent and was dropped",
          "proxy-providers.P.dialer-proxy: proxy-provider option 'dialer-proxy' has no "
          "QVNetKit equivalent and was dropped"}},
        {"P",
         "url: u\noverride: null\n",
         "P = type=http, url=u, interval=86400, format=mihomo-yaml",
         {}},
        {"P",
         "url: u\noverride: {dialer-proxy: direct}\nproxy: Hop",
         "P = type=http, url=u, interval=86400, format=mihomo-yaml, policy=Hop",
         {}},
        {"P",
         "interval: 60",
         std::nullopt,
         {"proxy-providers.P.url: http proxy-provider requires url"}},
        {"P",
         "type: file\nurl: https://p.test/sub",
         std::nullopt,
         {"proxy-providers.P.path: file proxy-provider requires path"}},
        {"", "url: u", std::nullopt, {"proxy-providers.: proxy-provider name is empty"}},
        // Not a mapping at all: nothing to download from.
        {"P",
         "just text",
         std::nullopt,
         {"proxy-providers.P.url: http proxy-provider requires url"}},
    };
    for (const auto& c : cases) {
        const auto map = renamedGroupMap();
        Texts warnings, unsupported;
        const auto line = QVConfigImporter::proxyProviderLineForName(
            c.name, yaml(c.yaml), "proxy-providers." + c.name, map, warnings, unsupported);
        EXPECT_EQ(line, c.line) << c.yaml;
        EXPECT_EQ(warnings, c.warnings) << c.yaml;
        EXPECT_EQ(unsupported, pathsOf(c.warnings)) << c.yaml;
    }
}

TEST(ConfigImportProviders, RuleProviderLines) {
    const std::string mrsNote =
        "the binary .mrs rule format cannot be read by QVNetKit; the provider was pointed at "
        "the yaml payload published beside it ";
    const ProviderCase cases[] = {
        {"R",
         "behavior: domain\nformat: text\nurl: https://r.test/a.txt",
         "R = type=http, behavior=domain, url=https://r.test/a.txt, interval=86400, format=native",
         {}},
        {"R",
         "url: https://r.test/a.yaml\nformat: YAML\ninterval: 600\nproxy: My,Group",
         "R = type=http, behavior=classical, url=https://r.test/a.yaml, interval=600, "
         "format=mihomo-yaml, policy=\"My Group\"",
         {}},
        {"R",
         "type: file\npath: ./r.list\nbehavior: IPCIDR\nformat: json\nproxy: DIRECT",
         "R = type=file, behavior=ipcidr, path=./r.list, interval=86400, format=json",
         {}},
        {"R",
         "behavior: domain\nformat: mrs\nurl: https://r.test/geo/cn.mrs?token=1#top",
         "R = type=http, behavior=domain, url=https://r.test/geo/cn.yaml?token=1#top, "
         "interval=86400, format=mihomo-yaml",
         {"rule-providers.R.format: " + mrsNote + "(https://r.test/geo/cn.yaml?token=1#top)"}},
        // The URL alone says binary, in any letter case.
        {"R",
         "url: https://r.test/CN.MRS",
         "R = type=http, behavior=classical, url=https://r.test/CN.yaml, interval=86400, "
         "format=mihomo-yaml",
         {"rule-providers.R.format: " + mrsNote + "(https://r.test/CN.yaml)"}},
        {"R",
         "type: file\nformat: mrs\npath: ./cn.mrs",
         std::nullopt,
         {"rule-providers.R.format: the binary .mrs rule format cannot be read by QVNetKit; "
          "supply the yaml/text form of this rule set instead"}},
        {"R",
         "format: mrs\nurl: https://r.test/cn.list",
         std::nullopt,
         {"rule-providers.R.format: the binary .mrs rule format cannot be read by QVNetKit; "
          "supply the yaml/text form of this rule set instead"}},
        {"R",
         "url: ''\nbehavior: domain",
         std::nullopt,
         {"rule-providers.R.url: http rule-provider requires url"}},
        {"R",
         "type: file",
         std::nullopt,
         {"rule-providers.R.path: file rule-provider requires path"}},
        {"R",
         "type: inline",
         std::nullopt,
         {"rule-providers.R.type: rule-provider type inline is not supported"}},
        {"R",
         "behavior: Domains\nurl: u",
         std::nullopt,
         {"rule-providers.R.behavior: rule-provider behavior domains is not supported"}},
        {"", "url: u", std::nullopt, {"rule-providers.: rule-provider name is empty"}},
    };
    for (const auto& c : cases) {
        const auto map = renamedGroupMap();
        Texts warnings, unsupported;
        const auto line = QVConfigImporter::ruleProviderLineForName(
            c.name, yaml(c.yaml), "rule-providers." + c.name, map, warnings, unsupported);
        EXPECT_EQ(line, c.line) << c.yaml;
        EXPECT_EQ(warnings, c.warnings) << c.yaml;
        EXPECT_EQ(unsupported, pathsOf(c.warnings)) << c.yaml;
    }
}

TEST(ConfigImportProviders, ProviderValuesStayInsideTheirLine) {
    const auto map = renamedGroupMap();
    const auto check = [&](bool rule, const std::string& name, const std::string& text,
                           const std::optional<std::string>& expectedLine,
                           const Texts& expectedWarnings) {
        Texts warnings, unsupported;
        const auto path = (rule ? "rule-providers."s : "proxy-providers."s) + "P";
        const auto line = rule ? QVConfigImporter::ruleProviderLineForName(
                                     name, yaml(text), path, map, warnings, unsupported)
                               : QVConfigImporter::proxyProviderLineForName(
                                     name, yaml(text), path, map, warnings, unsupported);
        EXPECT_EQ(line, expectedLine) << text;
        EXPECT_EQ(warnings, expectedWarnings) << text;
        EXPECT_EQ(unsupported, pathsOf(expectedWarnings)) << text;
    };
    // A line break in a value folds into the one line.
    check(false, "P", "type: file\npath: \"./p\\n[General]\\nloglevel = verbose\"",
          "P = type=file, path=./p [General] loglevel = verbose, interval=86400, "
          "format=mihomo-yaml",
          {});
    // A comma would end the value early and hand its rest to other parts.
    check(false, "P", "url: \"https://p.test/s\\n[Rule]\\nFINAL,REJECT\"", std::nullopt,
          {"proxy-providers.P.url: proxy-provider url holds a comma, which a provider line "
           "cannot carry; the provider was dropped"});
    check(true, "P", "url: \"https://r.test/a.txt?x=1, type=file, path=/etc/passwd\"", std::nullopt,
          {"rule-providers.P.url: rule-provider url holds a comma, which a provider line cannot "
           "carry; the provider was dropped"});
    check(false, "P", "url: u\nproxy: 'A, B'", std::nullopt,
          {"proxy-providers.P.proxy: proxy-provider proxy holds a comma, which a provider line "
           "cannot carry; the provider was dropped"});
    // The key is written as it is, so it may hold neither a line break nor "=".
    const std::string nameWarning =
        "proxy-provider name holds a line break or '=', or begins like a comment or section "
        "header, which a provider line cannot carry; the provider was dropped";
    check(false, "P\n[Rule]\nFINAL", "url: u", std::nullopt, {"proxy-providers.P: " + nameWarning});
    check(false, "P\xE2\x80\xA8x", "url: u", std::nullopt, {"proxy-providers.P: " + nameWarning});
    for (const char* name : {"P = type=file, path=/etc/passwd", "#!MANAGED-CONFIG https://x.test/p",
                             " // P", ";P", "[Rule]", " \t"})
        check(false, name, "url: u", std::nullopt, {"proxy-providers.P: " + nameWarning});

    // What is written parses back as one provider with the folded path.
    auto config = QVConfiguration::createWithContent(
        "[Proxy Provider]\nP = type=file, path=./p [General] loglevel = verbose, interval=86400, "
        "format=mihomo-yaml\n");
    EXPECT_TRUE(config->errorLines.empty());
}

TEST(ConfigImportProviders, TextFormBesideABinaryRuleSet) {
    struct Case {
        std::string url, binary, text;
        std::optional<std::string> expected;
    } cases[] = {
        {"https://r.test/a.mrs", ".mrs", ".yaml", "https://r.test/a.yaml"},
        {"HTTP://R.test/A.MRS#frag", ".mrs", ".yaml", "HTTP://R.test/A.yaml#frag"},
        {"https://r.test/a.srs?x=1&y=a.srs", ".SRS", ".json", "https://r.test/a.json?x=1&y=a.srs"},
        {"https://r.test/a.srs#x?y", ".srs", ".json", "https://r.test/a.json#x?y"},
        {"https://r.test/a?f=b.mrs", ".mrs", ".yaml", std::nullopt},
        {"https://r.test/a.yaml", ".mrs", ".yaml", std::nullopt},
        {"ftp://r.test/a.mrs", ".mrs", ".yaml", std::nullopt},
        {"./a.mrs", ".mrs", ".yaml", std::nullopt},
        {"", ".mrs", ".yaml", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(QVConfigImporter::textFormURLForBinaryURL(c.url, c.binary, c.text), c.expected)
            << c.url;
    EXPECT_TRUE(QVConfigImporter::binaryRuleSetRewriteAllowed());
}

// Each "[Ruleset An]" header collides with provider An, which the body of the
// header before it only becomes once that header is dropped: one more drop
// per pass, as deep as the profile makes it.
std::string rulesetChain(int depth) {
    std::string text = "[Rule Provider]\nA0 = type=http, url=https://a.test/0\n";
    for (int i = 0; i < depth; ++i)
        text += "[Ruleset A" + std::to_string(i) + "]\nA" + std::to_string(i + 1) +
                " = type=http, url=https://a.test/" + std::to_string(i + 1) + "\n";
    return text + "[Rule]\nFINAL,DIRECT\n";
}

TEST(ConfigImportAssembly, DropsStopAfterEightPasses) {
    const auto eight = finalized(rulesetChain(8));
    EXPECT_EQ(eight.warnings.size(), 8u);
    EXPECT_TRUE(eight.errors.empty());
    EXPECT_TRUE(eight.configuration);

    const auto nine = finalized(rulesetChain(9));
    std::string expected = rulesetChain(9);
    for (int i = 0; i < 8; ++i) {
        const std::string header = "[Ruleset A" + std::to_string(i) + "]";
        expected.replace(expected.find(header), header.size(), "# QV-CONVERT-DROPPED: " + header);
    }
    EXPECT_EQ(nine.convertedConfigurationText, expected);
    EXPECT_EQ(nine.warnings.size(), 8u);
    EXPECT_EQ(nine.warnings.back(),
              "converted: dropped unusable line '[Ruleset A7]' (Duplicate rule provider error)");
    EXPECT_EQ(nine.errors, Texts{"Duplicate rule provider error: [Ruleset A8]"});
    EXPECT_FALSE(nine.configuration);
}

}  // namespace
