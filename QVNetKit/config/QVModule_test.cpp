// Module files: parsing (metadata, arguments, platform directives, sections).
// Applying them to the engine's managers is tested with the engine.

#include "QVModule.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ConfigTestTempDir.h"
#include "QVBodyRewrite.h"
#include "QVConfiguration.h"
#include "QVHeaderRewrite.h"
#include "QVHost.h"
#include "QVMock.h"
#include "QVRule.h"
#include "QVSJSScript.h"
#include "QVURLRewrite.h"
#include "qv_config_text.h"

namespace {

using qv::test::TempDir;

using Lines = std::vector<std::string>;

std::shared_ptr<QVModule> parse(const std::string& text,
                                const std::optional<QVModule::Arguments>& args = std::nullopt) {
    return QVModule::createWithString(text, args);
}

template <class List>
Lines strings(const List& list) {
    Lines out;
    for (const auto& o : list) out.push_back(o->toString());
    return out;
}

}  // namespace

// ---- Parsing
// ------------------------------------------------------------------------------------------

TEST(QVModuleParsing, EmptyTextGivesAnEnabledEmptyModule) {
    auto m = parse("");
    EXPECT_TRUE(m->enabled);
    EXPECT_FALSE(m->name);
    EXPECT_TRUE(m->rules().empty() && m->hosts().empty() && m->generalEntries().empty() &&
                m->scripts().empty() && m->mitmHosts().empty());
}

TEST(QVModuleParsing, ArgumentsServeEveryLineAndCallerValuesWin) {
    const std::string text =
        "[Rule]\n"
        "DOMAIN,{{{a}}}.example.test,DIRECT\n"
        "DOMAIN,{{{b}}}.example.test,DIRECT\n"
        "DOMAIN,x{{{c}}}.example.test,DIRECT\n"
        "#!arguments=a:first, b:\"second\"\n";
    auto m = parse(text, QVModule::Arguments{{"b", "given"}});
    EXPECT_EQ(strings(m->rules()),
              (Lines{"DOMAIN,first.example.test,DIRECT", "DOMAIN,given.example.test,DIRECT",
                     "DOMAIN,x.example.test,DIRECT"}));
    EXPECT_EQ(m->argumentDefaults(), (QVModule::Arguments{{"a", "first"}, {"b", "second"}}));
}

TEST(QVModuleParsing, PlatformDirectives) {
    auto m = parse(
        "[Rule]\n"
        "#!macos-only DOMAIN,mac.example.test,DIRECT\n"
        "#!MACOS-ONLY\tDOMAIN,mac2.example.test,DIRECT\n"
        "#!ios-only DOMAIN,ios.example.test,DIRECT\n"
        "#!macos-onlyDOMAIN,joined.example.test,DIRECT\n");
    EXPECT_EQ(strings(m->rules()),
              (Lines{"DOMAIN,mac.example.test,DIRECT", "DOMAIN,mac2.example.test,DIRECT"}));
}

TEST(QVModuleParsing, MetadataAndSectionBoundaries) {
    auto m = parse(
        "#!name=First\n"
        "#!desc = Something\n"
        "#!system=macos, ios\n"
        "#!system_version=14\n"
        "#!requirement = CORE_VERSION>=20\n"
        "//!REQUIREMENT=second\n"
        "[Rule]\n"
        "DOMAIN,a.example.test,DIRECT\n"
        "#!name=Second\n"
        "# a comment\n"
        "DOMAIN,b.example.test,DIRECT\n"
        "[ Rule]\n"
        "DOMAIN,c.example.test,DIRECT\n"
        "[Panel]\n"
        "anything = 1\n");
    EXPECT_EQ(m->name, "Second");
    EXPECT_EQ(m->desc, "Something");
    EXPECT_EQ(m->systems, (Lines{"macos", " ios"}));
    EXPECT_EQ(m->systemVersion, "14");
    EXPECT_EQ(m->requirement, "CORE_VERSION>=20");
    // Metadata and comments do not end a section; "[ Rule]" is not [Rule].
    EXPECT_EQ(strings(m->rules()),
              (Lines{"DOMAIN,a.example.test,DIRECT", "DOMAIN,b.example.test,DIRECT"}));
}

TEST(QVModuleParsing, GeneralMerges) {
    auto m = parse(
        "[General]\n"
        "skip-proxy = %INSERT% 10.1.0.0/16, host.example.test, 10.1.0.0/16 // note\n"
        "dns-server = 192.0.2.9\n"
        "loglevel = verbose\n"
        "LogLevel = info\n"
        "always-real-ip = %APPEND%\n"
        "= orphan\n");
    EXPECT_EQ(m->generalEntries(),
              (std::vector<QVModule::GeneralEntry>{
                  {"skip-proxy", "insert", {"10.1.0.0/16", "host.example.test"}},
                  {"dns-server", "append", {"192.0.2.9"}}}));
    EXPECT_EQ(m->unsupportedGeneralKeys(), (Lines{"loglevel"}));
}

TEST(QVModuleParsing, InterceptionHostsScriptsAndHosts) {
    auto m = parse(
        "[MITM]\n"
        "hostname = %APPEND% a.example.test, *.b.example.test\n"
        "hostname-disabled = bank.example.test\n"
        "enable = true\n"
        "[Script]\n"
        "  S1 = type=http-request, script-path=https://s.example.test/1.js, pattern=^https://a  \n"
        "[Host]\n"
        "a.example.test = 192.0.2.1\n"
        "b.example.test = 192.0.2.2\n"
        "[DNS]\n"
        "a.example.test = 192.0.2.3\n"
        "novalue.example.test =\n");
    EXPECT_EQ(m->mitmHosts(), (Lines{"a.example.test", "*.b.example.test"}));
    EXPECT_EQ(m->scripts(),
              (Lines{"S1 = type=http-request, script-path=https://s.example.test/1.js, "
                     "pattern=^https://a"}));
    EXPECT_EQ(m->hosts(), (QVModule::HostTable{{"a.example.test", "192.0.2.3"},
                                               {"b.example.test", "192.0.2.2"}}));
}

TEST(QVModuleParsing, ObjectSectionsDropRefusedLines) {
    auto m = parse(
        "[URL Rewrite]\n"
        "^http://a\\.example\\.test/ https://b.example.test/ 302\n"
        "not a rewrite\n"
        "[Header Rewrite]\n"
        "^https?://a\\.example\\.test/ header-add X-A 1\n"
        "[Map Local]\n"
        "^https?://m\\.example\\.test/ data-type=text data=\"ok\"\n"
        "[Body Rewrite]\n"
        "http-response-jq ^https?://j\\.example\\.test/ 'del(.ads)'\n"
        "http-response-jq ^https?://j\\.example\\.test/ 'del(('\n"
        "[Rule]\n"
        "NOT-A-RULE,x,y\n");
    EXPECT_EQ(m->urlRewrites().size(), 1u);
    EXPECT_EQ(m->headerRewrites().size(), 1u);
    EXPECT_EQ(m->mocks().size(), 1u);
    EXPECT_EQ(m->bodyRewrites().size(), 1u);
    EXPECT_TRUE(m->rules().empty());
}

TEST(QVModuleParsing, FileURLs) {
    TempDir dir;
    std::string path =
        dir.write("m.module", "#!name=FromFile\n[Rule]\nDOMAIN,f.example.test,DIRECT\n");
    for (const std::string& url : {path, "file://" + path}) {
        auto m = QVModule::createWithFileURL(url);
        ASSERT_TRUE(m) << url;
        EXPECT_EQ(m->name, "FromFile");
        EXPECT_EQ(m->rules().size(), 1u);
    }
    EXPECT_FALSE(QVModule::createWithFileURL(dir.path + "/missing.module"));
    EXPECT_FALSE(QVModule::createWithFileURL(dir.path));
    EXPECT_FALSE(QVModule::createWithFileURL(dir.write("bad.module", "\xff\xfe[Rule]\n")));
}

// Remote text passes the same checks as a file's; the engine's downloader is
// tested with the module manager.
TEST(QVModuleParsing, RemoteTextComesFromTheFetcher) {
    std::vector<std::string> asked;
    std::optional<std::string> answer = "#!name=Remote\n[Rule]\nDOMAIN,r.example.test,REJECT\n";
    QVModule::RemoteFetcher fetch = [&](const std::string& url) {
        asked.push_back(url);
        return answer;
    };
    auto m = QVModule::createWithFileURL(" HTTPS://h.example.test/r.module\n", std::nullopt,
                                         nullptr, fetch);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->name, "Remote");
    EXPECT_EQ(m->rules().size(), 1u);
    EXPECT_EQ(asked, (std::vector<std::string>{"HTTPS://h.example.test/r.module"}));

    EXPECT_FALSE(QVModule::createWithFileURL("http://h.example.test/r.module"));
    answer = std::nullopt;
    EXPECT_FALSE(QVModule::createWithFileURL("http://h.example.test/r.module", std::nullopt,
                                             nullptr, fetch));
    answer = "\xff\xfe[Rule]\n";
    EXPECT_FALSE(QVModule::createWithFileURL("http://h.example.test/r.module", std::nullopt,
                                             nullptr, fetch));
    answer = std::string(QVConfigurationMaxFileBytes + 1, '#');
    QVError error;
    EXPECT_FALSE(QVModule::createWithFileURL("http://h.example.test/r.module", std::nullopt,
                                             &error, fetch));
    EXPECT_NE(error.message.find("larger"), std::string::npos);
}
