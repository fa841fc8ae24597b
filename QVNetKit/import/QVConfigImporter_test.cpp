#include "QVConfigImporter.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace {

using namespace std::string_literals;

constexpr auto Native = QVConfigImportFormatNative;
constexpr auto YAML = QVConfigImportFormatClashMihomoYAML;
constexpr auto JSON = QVConfigImportFormatSingBoxJSON;

TEST(ConfigImporterTest, DetectsTheFormatFromContentAndName) {
    struct Case {
        std::string content;
        std::string filename;
        QVConfigImportFormat expected;
    } cases[] = {
        // Nothing to go on, or only white space: a native profile whatever the name.
        {"", "", Native},
        {"", "profile.yml", Native},
        {" \t\r\n\v\f", "profile.yaml", Native},
        {"\xC2\xA0\xE2\x80\xA8\n\xE3\x80\x80", "profile.json", Native},

        // Native profiles.
        {"[General]\nloglevel = notify\n", "", Native},
        {"#!MANAGED-CONFIG https://example.test/p.conf interval=86400\nproxies: x\n", "", Native},
        {"#!managed-config https://example.test/p.conf\nproxies:\n", "", Native},
        {"# proxies: in a comment\n\n[Proxy]\nproxies:\n  - name: a\n", "", Native},
        {"loglevel = notify\nskip-proxy = 127.0.0.1\n", "", Native},
        {"proxies:\n  - name: a\n", "profile.conf", Native},
        {"[1, 2]\n", "", Native},

        // Clash/Mihomo YAML by its top-level keys; other keys and comments do not decide.
        {"port: 7890\n# about the proxies\nmode: rule\nproxies:\n  - name: a\n", "", YAML},
        {"dns:\n  enable: true\n  rules:\n", "", YAML},
        {"proxy-groups: []\n", "", YAML},
        {"rules:\n  - MATCH,DIRECT\n[General]\n", "", YAML},
        {"proxy-providers:\n", "", YAML},
        {"rule-providers:\n", "", YAML},
        {"mixed-port: 7890\r\nproxies: []\r\n", "download", YAML},
        {"mode: rule\rrules: []", "", YAML},
        {"mode: rule\xC2\x85rules: []", "", YAML},
        {"mode: rule\xE2\x80\xA9rules: []", "", YAML},
        {"proxiesX: 1\nrules-extra: 2\n", "", Native},
        // The name decides before the lines do, whatever its letter case.
        {"[General]\n", "profile.yaml", YAML},
        {"anything at all", "Profile.YML", YAML},
        {"anything at all", "/home/u/.config/.yml", YAML},
        {"anything at all", "dir.yaml/", YAML},
        {"proxies:\n", "dir.yaml/profile", YAML},
        {"[General]\n", "profile.yaml.txt", Native},
        {"[General]\n", "profile.", Native},

        // JSON: a brace first decides before the name; otherwise the name must say so.
        {"{}", "", JSON},
        {"\n \t {\"outbounds\": []}", "profile.conf", JSON},
        {"{\"rules\": []}\nproxies:\n", "profile.yaml", JSON},
        {"[{\"a\": 1}]", "rules.json", JSON},
        {"// comment first\n{\"outbounds\": []}", "profile.JSON", JSON},
        {"// comment first\n{\"outbounds\": []}", "", Native},
        {"/* proxies: */ {}", "", Native},

        // A byte-order mark in front says nothing about the format.
        {"\xEF\xBB\xBF", "profile.yaml", Native},
        {"\xEF\xBB\xBF{\"outbounds\": []}", "", JSON},
        {"\xEF\xBB\xBFproxies:\n", "", YAML},
        {"\xEF\xBB\xBF#!MANAGED-CONFIG https://example.test\nrules:\n", "", Native},
        {"\xEF\xBB\xBF[Rule]\n", "", Native},

        // Bytes that are no text.
        {"\x00\x01\x02\xFF\xFE{"s, "", Native},
        {"\xFF\xFEp\x00r\x00o\x00x\x00i\x00e\x00s\x00:\x00"s, "", Native},
        {"\x00proxies:\n"s, "", Native},
        {"\x00\xC3\x28\nproxies:\n"s, "", YAML},
        {"\xE2\x80", "", Native},
        {"\xC2", "x", Native},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "content " << testing::PrintToString(c.content) << " name " << c.filename);
        EXPECT_EQ(QVConfigImporter::detectFormatForContent(c.content, c.filename), c.expected);
    }
}

TEST(ConfigImporterTest, RefusesToConvertANativeProfile) {
    const std::string text = "[General]\nloglevel = notify\n";
    ASSERT_EQ(QVConfigImporter::detectFormatForContent(text, ""), Native);
    const auto result = QVConfigImporter::importConfigurationString(text, Native);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->sourceFormat, Native);
    EXPECT_EQ(result->errors,
              std::vector<std::string>{"Native profile: no conversion applies, parse it with "
                                       "QVConfiguration instead"});
    EXPECT_TRUE(result->convertedConfigurationText.empty());
    EXPECT_TRUE(result->warnings.empty());
    EXPECT_TRUE(result->unsupportedFields.empty());
    EXPECT_FALSE(result->configuration);
    EXPECT_FALSE(result->usable());
}

TEST(ConfigImporterTest, ForeignFormatsGiveAResultOfTheirOwnFormat) {
    for (const auto format : {YAML, JSON}) {
        SCOPED_TRACE(format);
        const auto result = QVConfigImporter::importConfigurationString("{}", format);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->sourceFormat, format);
        // An empty mapping is no profile of either kind: a reason the caller can
        // show, never an empty success.
        ASSERT_EQ(result->errors.size(), 1u);
        EXPECT_NE(result->errors[0].find(format == YAML ? "does not look like a Clash/mihomo"
                                                        : "does not look like a sing-box"),
                  std::string::npos);
        EXPECT_FALSE(result->configuration);
        EXPECT_FALSE(result->usable());
    }
    for (const QVConfigImportFormat unknown : {QVConfigImportFormat{3}, ~QVConfigImportFormat{0}})
        EXPECT_FALSE(QVConfigImporter::importConfigurationString("proxies: []", unknown));
}

TEST(ConfigImporterTest, ResultsStartEmpty) {
    const QVConfigImportResult plain;
    EXPECT_EQ(plain.sourceFormat, Native);
    const auto json = QVConfigImportResult::resultWithFormat(JSON);
    EXPECT_EQ(json.sourceFormat, JSON);
    for (const auto* result : {&plain, &json}) {
        EXPECT_TRUE(result->warnings.empty());
        EXPECT_TRUE(result->unsupportedFields.empty());
        EXPECT_TRUE(result->errors.empty());
        EXPECT_FALSE(result->configuration);
        EXPECT_FALSE(result->usable());
    }
}

TEST(ConfigImporterTest, StripsJSONCommentsOutsideStrings) {
    struct Case {
        std::string text;
        std::string expected;
    } cases[] = {
        {"{\"a\": 1}", "{\"a\": 1}"},
        {"", ""},
        {"/", "/"},
        {"{\"a\": 1}/", "{\"a\": 1}/"},
        // Comment openers inside strings are text.
        {"{\"url\": \"https://example.test/a//b\", \"g\": \"/*.x\"}",
         "{\"url\": \"https://example.test/a//b\", \"g\": \"/*.x\"}"},
        // An escaped quote does not end the string; an escaped backslash does not escape the quote.
        {"{\"a\": \"say \\\"//hi\\\"\"}", "{\"a\": \"say \\\"//hi\\\"\"}"},
        {"{\"a\": \"x\\\\\" // gone\n}", "{\"a\": \"x\\\\\" \n}"},
        // Block comments leave nothing behind, not even a space.
        {"{/**/\"a\": 1}", "{\"a\": 1}"},
        {"a/* one */b/*two*//*three*/c", "abc"},
        {"{\"k\": 1 /* a \"quoted\" word */}", "{\"k\": 1 }"},
        {"/*/ still a comment */{}", "{}"},
        {"{\"a\": 1} /* never closed\n}", "{\"a\": 1} "},
        {"/*", ""},
        // Line comments end before their line break, which stays.
        {"{\"a\": 1, // note\n\"b\": 2}", "{\"a\": 1, \n\"b\": 2}"},
        {"{\"a\": 1 // note\r\n}", "{\"a\": 1 \r\n}"},
        {"// one\n// two\n{}", "\n\n{}"},
        {"{} // trailing", "{} "},
        {"// /* not a block\n{}", "\n{}"},
        // A string that never closes keeps the rest of the text.
        {"\"open // string", "\"open // string"},
        {"\"ends in a backslash\\", "\"ends in a backslash\\"},
        {"\"a\\\"\" // c", "\"a\\\"\" "},
        {"\x00// c\n\xFF"s, "\x00\n\xFF"s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(QVStripJSONComments(c.text), c.expected);
    }
}

TEST(ConfigImporterTest, StrippedProfileReadsAsJSON) {
    const std::string text = R"(// exported by hand
{
  /* the outbounds */
  "outbounds": [
    {"type": "direct", "tag": "direct"}, // the fallback
    {"type": "http", "tag": "p//1", "server": "proxy.example.test", "path": "/*/x"}
  ],
  "note": "a \"quoted // part\" /* too */"
}
)";
    ASSERT_EQ(QVConfigImporter::detectFormatForContent(text, "profile.json"), JSON);
    const auto json = nlohmann::json::parse(QVStripJSONComments(text), nullptr, false);
    ASSERT_FALSE(json.is_discarded());
    EXPECT_EQ(json["outbounds"].size(), 2u);
    EXPECT_EQ(json["outbounds"][1]["tag"], "p//1");
    EXPECT_EQ(json["outbounds"][1]["path"], "/*/x");
    EXPECT_EQ(json["note"], "a \"quoted // part\" /* too */");
}

}  // namespace
