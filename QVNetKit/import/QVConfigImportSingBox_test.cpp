// The sing-box profile import's driver: refusals, the names given before any
// step runs, the listeners, controller and log level it converts itself,
// and where the warnings land in the assembled text.

#include <gtest/gtest.h>

#include <algorithm>

#include "QVConfigImporter.h"
#include "QVConfiguration.h"

namespace {

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

QVConfigImportResult convert(const std::string& json) {
    return QVConfigImporter::importSingBoxJSON(json);
}

}  // namespace

TEST(SingBoxImportTest, RefusesWhatIsNoProfile) {
    const std::string notAProfile =
        "sing-box JSON parse failed: no outbounds, endpoints or route section — this does not "
        "look like a sing-box profile";
    const struct {
        std::string json;
        std::string error;  // empty: any reader message after the prefix
    } cases[] = {
        {"[]", "sing-box JSON parse failed: root is not a mapping"},
        {"{}", notAProfile},
        {R"({"outbounds": {}, "route": [], "endpoints": "x", "log": {}})", notAProfile},
        {"{\"outbounds\": [", ""},
        {"", ""},
        {std::string(200, '[') + std::string(200, ']'),
         "sing-box JSON parse failed: the document nests deeper than 128 levels"},
        {"{\"route\": {}, \"pad\": \"" + std::string(17u << 20, 'x') + "\"}",
         "sing-box JSON parse failed: the text is larger than 16 MB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json.substr(0, 60));
        const auto result = convert(c.json);
        EXPECT_EQ(result.sourceFormat, QVConfigImportFormatSingBoxJSON);
        ASSERT_EQ(result.errors.size(), 1u);
        if (c.error.empty())
            EXPECT_TRUE(result.errors[0].starts_with("sing-box JSON parse failed: ") &&
                        result.errors[0].size() > 28)
                << result.errors[0];
        else
            EXPECT_EQ(result.errors[0], c.error);
        EXPECT_TRUE(result.warnings.empty());
        EXPECT_TRUE(result.convertedConfigurationText.empty());
        EXPECT_FALSE(result.configuration);
    }
}

TEST(SingBoxImportTest, CommentsAreRemovedOutsideStrings) {
    const auto plain = convert(R"({"route": {}, "log": {"level": "info"}})");
    const auto commented = convert(
        "{\n  // the routes\n  \"route\": {}, /* block */\n"
        "  \"log\": {\"level\": \"info\", \"x\": \"http://a//b\"}\n}\n");
    ASSERT_TRUE(commented.errors.empty()) << commented.errors[0];
    EXPECT_EQ(commented.convertedConfigurationText, plain.convertedConfigurationText);
    EXPECT_EQ(plain.convertedConfigurationText, "[General]\nloglevel = info\n\n");
}

TEST(SingBoxImportTest, ListenersControllerAndLogBecomeGeneralLinesInTheirOrder) {
    const auto result = convert(R"({
  "route": {},
  "log": {"level": "Debug"},
  "experimental": {"clash_api": {"external_controller": "127.0.0.1:9090", "secret": "s3",
                                 "external_ui": null}},
  "inbounds": [
    {"type": "mixed", "listen": "0.0.0.0", "listen_port": 7890},
    {"type": "socks", "listen": "127.0.0.1", "listen_port": "7891"},
    {"type": "http", "listen": "localhost", "listen_port": 7892},
    {"type": "tun", "listen_port": 1},
    {"type": "shadowsocks", "listen_port": 8388},
    {"type": "Shadowsocks", "listen_port": 0},
    {"type": "redirect"},
    "not a dictionary"
  ]
})");
    EXPECT_EQ(result.convertedConfigurationText,
              "[General]\n"
              "port = 7890\n"
              "allow-wifi-access = true\n"
              "socks-port = 7891\n"
              "port = 7892\n"
              "allow-wifi-access = true\n"
              "external-http-controller = 127.0.0.1:9090\n"
              "external-http-secret = s3\n"
              "external-http-ui = true\n"
              "loglevel = verbose\n"
              "\n"
              "# QV-CONVERT-WARNING [inbounds[0]]: a mixed inbound became the HTTP listener; "
              "QVNetKit needs a separate socks-port for SOCKS5\n"
              "# QV-CONVERT-WARNING [inbounds[4]]: inbound type 'shadowsocks' has no QVNetKit "
              "equivalent\n"
              "\n");
    EXPECT_EQ(result.unsupportedFields, (std::vector<std::string>{"inbounds[0]", "inbounds[4]"}));
}

TEST(SingBoxImportTest, ControllerAndLogEdges) {
    const struct {
        const char* json;
        const char* text;
    } cases[] = {
        {R"({"route": {}, "experimental": {"clash_api": []}})",
         "# QV-CONVERT-WARNING [experimental.clash_api]: clash_api is not a mapping and was "
         "ignored\n\n"},
        {R"({"route": {}, "experimental": {"clash_api": null}, "log": {"level": "warning"}})", ""},
        {R"({"route": {}, "log": {"level": "warn"}})", "[General]\nloglevel = warning\n\n"},
        {R"({"route": {}, "log": {"level": "panic"}})", "[General]\nloglevel = fatal\n\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(convert(c.json).convertedConfigurationText, c.text);
    }
}

TEST(SingBoxImportTest, TagsAreNamedBeforeAnyStepAndRenamesAreWarnedAfterTheHostSection) {
    const auto result = convert(R"({
  "outbounds": [
    {"type": "socks", "tag": "a, b"},
    {"type": "socks", "tag": "a  b"},
    {"type": "direct", "tag": "Out"},
    {"type": "block", "tag": "Drop"},
    {"type": "socks", "tag": "Reject"}
  ],
  "endpoints": [
    {"type": "tailscale", "tag": "ts1"},
    {"type": "tailscale", "tag": "ts2"},
    {"type": "wireguard", "tag": "a, b"}
  ]
})");
    const std::vector<std::string> renames = {
        "names: policy name 'a, b' contains a character the config format reserves; renamed to "
        "'a  b'",
        "names: policy name 'a  b' collides with another converted policy name; renamed to "
        "'a  b 2'",
    };
    for (const auto& warning : renames) EXPECT_TRUE(contains(result.warnings, warning)) << warning;
    EXPECT_NE(result.convertedConfigurationText.find(
                  "# QV-CONVERT-WARNING [names]: policy name 'a, b' contains a character"),
              std::string::npos)
        << result.convertedConfigurationText;
}

// A tag carried twice would give a proxy and a group of one name, which the
// native reader takes both of; a direct entry repeating a proxy's tag would
// turn the proxy into DIRECT. The first entry keeps the tag.
TEST(SingBoxImportTest, ARepeatedTagKeepsItsFirstEntry) {
    const auto result = convert(R"({
  "outbounds": [
    {"type": "trojan", "tag": "Proxy", "server": "t.example", "server_port": 443,
     "password": "pw", "tls": {"enabled": true}},
    {"type": "selector", "tag": "Proxy", "outbounds": ["Proxy"]},
    {"type": "direct", "tag": "Proxy"}
  ],
  "endpoints": [
    {"type": "wireguard", "tag": "Proxy", "private_key": "K",
     "peers": [{"address": "w", "port": 1, "public_key": "P"}]}
  ],
  "route": {"final": "Proxy"}
})");
    EXPECT_EQ(result.convertedConfigurationText,
              "[Proxy]\n"
              "Proxy = trojan, t.example, 443, password=pw, tls=true\n"
              "# QV-CONVERT-WARNING [outbounds[1]]: tag 'Proxy' is already used by outbounds[0]; "
              "sing-box refuses a profile with a repeated tag, and this entry was skipped\n"
              "# QV-CONVERT-WARNING [outbounds[2]]: tag 'Proxy' is already used by outbounds[0]; "
              "sing-box refuses a profile with a repeated tag, and this entry was skipped\n"
              "\n"
              "# QV-CONVERT-WARNING [endpoints[0]]: tag 'Proxy' is already used by outbounds[0]; "
              "sing-box refuses a profile with a repeated tag, and this entry was skipped\n"
              "\n"
              "[Rule]\n"
              "FINAL,Proxy\n"
              "\n");
    EXPECT_TRUE(result.usable());
    EXPECT_EQ(result.unsupportedFields,
              (std::vector<std::string>{"outbounds[1]", "outbounds[2]", "endpoints[0]"}));
}

// In sing-box a tag is only a name: rules sending traffic to a proxy tagged
// "direct" send it through that proxy, never in the clear.
TEST(SingBoxImportTest, AProxyTaggedLikeABuiltInKeepsItsTraffic) {
    const auto result = convert(R"({
  "outbounds": [
    {"type": "vmess", "tag": "direct", "server": "v.example", "server_port": 443, "uuid": "u"},
    {"type": "selector", "tag": "Pick", "outbounds": ["direct", "block"]}
  ],
  "route": {"rules": [{"domain": "a.example", "outbound": "direct"}], "final": "Pick"}
})");
    ASSERT_TRUE(result.usable());
    const std::string& text = result.convertedConfigurationText;
    EXPECT_NE(text.find("\ndirect 2 = vmess, v.example, 443, uuid=u\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nPick = select, \"direct 2\", REJECT\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nDOMAIN,a.example,direct 2\n"), std::string::npos) << text;
    EXPECT_TRUE(contains(result.warnings,
                         "names: policy name 'direct' collides with another converted policy "
                         "name; renamed to 'direct 2'"));
}

TEST(SingBoxImportTest, TheTemplateWarningComesLast) {
    const auto result = convert(
        R"({"route": {"final": "{all}"}, "inbounds": [{"type": "vmess", "listen_port": 1}]})");
    const std::string& text = result.convertedConfigurationText;
    const size_t inbound = text.find("[inbounds[0]]");
    const size_t placeholder =
        text.find("# QV-CONVERT-WARNING [template]: '{all}' is a subscription");
    ASSERT_NE(inbound, std::string::npos) << text;
    ASSERT_NE(placeholder, std::string::npos) << text;
    EXPECT_LT(inbound, placeholder);
}

TEST(SingBoxImportTest, LongArraysAndDeepStringsAreReadInOnePass) {
    // A rule list of many small entries is read in time linear in its length
    // (a per-item depth check once made it quadratic).
    std::string rules;
    for (int i = 0; i < 100000; ++i) rules += i ? ",{}" : "{}";
    const auto result = convert(R"({"route": {"rules": [)" + rules + "]}}");
    EXPECT_TRUE(result.errors.empty()) << result.errors[0];
    // Brackets inside a string do not count as nesting.
    const auto quoted =
        convert(R"({"route": {}, "log": {"level": ")" + std::string(500, '[') + R"("}})");
    EXPECT_TRUE(quoted.errors.empty()) << quoted.errors[0];
}
