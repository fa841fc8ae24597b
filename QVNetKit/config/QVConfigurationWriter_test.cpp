// The profile writer: round trips of the fixture profile, edits that touch
// only their own lines, export modes and redaction, section renderers,
// source-preserving regeneration and the configuration's identity.

#include "QVConfigurationWriter.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unordered_set>

#include "ConfigTestTempDir.h"
#include "QVConfiguration.h"
#include "QVHost.h"
#include "QVLineText.h"
#include "QVPolicy.h"
#include "QVPolicyGroup.h"
#include "QVRule.h"
#include "QVRuleProvider.h"
#include "QVSSIDSuspend.h"
#include "QVTailscaleConfig.h"

namespace {

using qv::test::TempDir;

std::string fixturePath() {
    return std::string(VEYRA_SOURCE_DIR) + "/QVNetKit/config/testdata/full-profile.conf";
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::shared_ptr<QVConfiguration> parse(const std::string& text) {
    return QVConfiguration::createWithContent(text);
}

std::string write(const std::string& text, uint64_t mode = 0) {
    return parse(text)->generateConfigurationStringWithExportMode(mode);
}

std::vector<std::string> linesOf(const std::string& text) {
    return QVConfiguration::linesOfText(text);
}

// Lines only in `a` and lines only in `b`, by a longest common subsequence.
struct LineDiff {
    std::vector<std::string> removed, added;
};

LineDiff diffLines(const std::string& a, const std::string& b) {
    auto x = linesOf(a), y = linesOf(b);
    std::vector<std::vector<uint32_t>> l(x.size() + 1, std::vector<uint32_t>(y.size() + 1, 0));
    for (size_t i = x.size(); i-- > 0;)
        for (size_t j = y.size(); j-- > 0;)
            l[i][j] = x[i] == y[j] ? l[i + 1][j + 1] + 1 : std::max(l[i + 1][j], l[i][j + 1]);
    LineDiff d;
    size_t i = 0, j = 0;
    while (i < x.size() && j < y.size()) {
        if (x[i] == y[j]) {
            ++i, ++j;
        } else if (l[i + 1][j] >= l[i][j + 1]) {
            d.removed.push_back(x[i++]);
        } else {
            d.added.push_back(y[j++]);
        }
    }
    while (i < x.size()) d.removed.push_back(x[i++]);
    while (j < y.size()) d.added.push_back(y[j++]);
    return d;
}

using Lines = std::vector<std::string>;

// The model as section-by-section text: equal texts mean equal settings and
// objects, whatever the source looked like.
std::string modelText(const std::string& text) {
    auto c = parse(text);
    c->rebuildConfigurationStringFromObjects();
    return c->generateConfigurationString();
}

}  // namespace

// ---- Round trips of the fixture --------------------------------------------------------------

TEST(QVConfigurationWriterFixture, UnchangedProfileKeepsEveryLineTheModelDoesNotOwn) {
    const std::string source = readFile(fixturePath());
    auto c = QVConfiguration::createWithFilePath(fixturePath());
    ASSERT_TRUE(c);
    const std::string out = c->generateConfigurationString();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), '\n');
    EXPECT_NE(out.substr(out.size() - 2), "\n\n");

    // Comments, blank lines, headers, the managed header, directives, the
    // module-variable rule, unknown keys and sections stay, in their order.
    auto outLines = linesOf(out);
    size_t at = 0;
    for (const auto& line : linesOf(source)) {
        auto entryKindKept = [&] {
            if (line.empty() || line[0] == '#' || line[0] == '[') return true;
            return line.find("{{{") != std::string::npos ||
                   line.rfind("encrypted-dns-server", 0) == 0 || line.rfind("status =", 0) == 0 ||
                   line.rfind("printer.example.test", 0) == 0;
        };
        if (!entryKindKept()) continue;
        if (line.empty() && at >= outLines.size()) continue;  // trailing blank lines collapse
        auto found = std::find(outLines.begin() + at, outLines.end(), line);
        ASSERT_NE(found, outLines.end()) << "missing or out of order: " << line;
        at = size_t(found - outLines.begin()) + 1;
    }

    // What does change is the format's own normal form: object lines,
    // known keys and WireGuard keys, never a line the model does not own.
    auto d = diffLines(source, out);
    EXPECT_FALSE(d.removed.empty());
    // The one blank line that goes is the last one (the text ends with one
    // line break).
    EXPECT_EQ(std::count(d.removed.begin(), d.removed.end(), ""), 1);
    for (const auto& entry : c->lineEntries) {
        if (entry->rawLine.empty()) continue;
        if (std::find(d.removed.begin(), d.removed.end(), entry->rawLine) == d.removed.end())
            continue;
        std::string section = entry->sectionName.value_or("");
        std::transform(section.begin(), section.end(), section.begin(), ::tolower);
        std::string key = entry->rawLine.substr(0, entry->rawLine.find('='));
        key.erase(key.find_last_not_of(' ') + 1);
        std::transform(key.begin(), key.end(), key.begin(), ::tolower);
        EXPECT_EQ(entry->kind, QVConfigurationLineKindItem) << entry->rawLine;
        EXPECT_TRUE(QVConfiguration::isOrderedObjectSection(section) ||
                    QVConfiguration::sourcePreservingKnowsKey(key, section) ||
                    section.rfind("wireguard", 0) == 0 || section.rfind("amneziawg", 0) == 0)
            << entry->rawLine;
    }
    EXPECT_NE(std::find(d.added.begin(), d.added.end(), "network-framework = true"), d.added.end());
    EXPECT_NE(std::find(d.added.begin(), d.added.end(), "hide-crashlytics-request = true"),
              d.added.end());
    EXPECT_NE(std::find(d.added.begin(), d.added.end(), "wg-mtu = 1380"), d.added.end());
    EXPECT_NE(std::find(d.added.begin(), d.added.end(), "peer-public-key = INVENTEDPEERKEYHOME="),
              d.added.end());
}

TEST(QVConfigurationWriterFixture, WrittenTextReadsBackToTheSameModel) {
    const std::string source = readFile(fixturePath());
    const std::string w1 = write(source);
    EXPECT_EQ(modelText(w1), modelText(source));
}

// A profile that uses every section, saved twice: the second save writes the
// same bytes as the first, so nothing the first one wrote reads back as
// something else.
TEST(QVConfigurationWriterFixture, SecondSaveWritesTheSameBytes) {
    std::string source = readFile(fixturePath());
    // Lines limited to a platform beside the line other platforms read.
    source = qv::detail::replaceAll(
        source, "port = 6152\n",
        "port = 6152\n#!macos-only port = 7000\n#!ios-only port = 7001\n"
        "#!macos-only external-http-secret = macsecret\n#!ios-only ipv6 = false\n");
    source = qv::detail::replaceAll(source, "[MITM]\n", "[MITM]\n#!tvos-only h2 = false\n");
    auto c = parse(source);
    EXPECT_EQ(c->httpPort, 7000);                   // the last line this platform reads
    EXPECT_EQ(c->externalHTTPSecret, "apisecret");  // a later line for every platform
    const std::string w1 = c->generateConfigurationString();
    const std::string w2 = write(w1);
    auto d = diffLines(w1, w2);
    EXPECT_TRUE(d.removed.empty() && d.added.empty())
        << "removed: " << ::testing::PrintToString(d.removed)
        << "\nadded: " << ::testing::PrintToString(d.added);
    EXPECT_TRUE(w2 == w1);
    // Each platform line stays once, with its directive; none gains a copy
    // that every platform would read.
    auto count = [&](const std::string& line) {
        auto lines = linesOf(w1);
        return std::count(lines.begin(), lines.end(), line);
    };
    for (const char* line :
         {"port = 6152", "#!macos-only port = 7000", "#!ios-only port = 7001",
          "#!macos-only external-http-secret = macsecret", "external-http-secret = apisecret",
          "#!ios-only ipv6 = false", "ipv6 = true", "#!tvos-only h2 = false", "h2 = true"})
        EXPECT_EQ(count(line), 1) << line;
    EXPECT_EQ(count("port = 7000"), 0);
    EXPECT_EQ(count("allowed-ips = 0.0.0.0/0,::/0"), 1);
    // Redacted, the platform line hides its secret too.
    const std::string redacted = c->generateConfigurationStringWithExportMode(1);
    EXPECT_EQ(redacted.find("macsecret"), std::string::npos);
    EXPECT_NE(redacted.find("#!macos-only external-http-secret = <redacted>"), std::string::npos);
}

TEST(QVConfigurationWriterFixture, EditsChangeOnlyTheirOwnLines) {
    auto c = QVConfiguration::createWithFilePath(fixturePath());
    ASSERT_TRUE(c);
    const std::string before = c->generateConfigurationString();

    c->httpPort = 7000;
    auto proxy = QVLine::createWithString<QVPolicy>(
        "Added = ss, add.example.test, 9000, "
        "aes-256-gcm, addpw");
    ASSERT_TRUE(proxy);
    c->policies.push_back(proxy);
    auto rule = std::find_if(c->rules.begin(), c->rules.end(), [](const auto& r) {
        return r->toString() == "DOMAIN-SUFFIX,site3.example.test,DIRECT";
    });
    ASSERT_NE(rule, c->rules.end());
    c->rules.erase(rule);

    const std::string after = c->generateConfigurationString();
    auto d = diffLines(before, after);
    EXPECT_EQ(d.removed, (Lines{"port = 6152", "DOMAIN-SUFFIX,site3.example.test,DIRECT"}));
    EXPECT_EQ(d.added,
              (Lines{"port = 7000", "Added = ss, add.example.test, 9000, aes-256-gcm, addpw"}));
    // The new proxy closes its section, right before the next header.
    EXPECT_NE(after.find("Added = ss, add.example.test, 9000, aes-256-gcm, addpw\n[Proxy Group]"),
              std::string::npos);
}

TEST(QVConfigurationWriterFixture, ExportModesHideEverySecret) {
    auto c = QVConfiguration::createWithFilePath(fixturePath());
    ASSERT_TRUE(c);
    const char* const kSecrets[] = {"alice:wonder",
                                    "wonder",
                                    "s3cret",
                                    "apisecret",
                                    "pw1",
                                    "pw20",
                                    "tp1,",
                                    "tp10",
                                    "builder",
                                    "hunter2",
                                    "inventedpsk",
                                    "MIIINVENTED",
                                    "= INVENTED\n",
                                    "INVENTEDPRIVATEKEYHOME",
                                    "INVENTEDPRIVATEKEYLAB",
                                    "tskey-auth",
                                    "00000001-aaaa",
                                    "11111111-2222"};
    const std::string full = c->generateConfigurationStringWithExportMode(0);
    for (uint64_t mode : {1u, 2u}) {
        const std::string text = c->generateConfigurationStringWithExportMode(mode);
        for (const char* secret : kSecrets) {
            EXPECT_NE(full.find(secret), std::string::npos) << secret;
            EXPECT_EQ(text.find(secret), std::string::npos) << "mode " << mode << ": " << secret;
        }
        // The managed header is never redacted.
        EXPECT_EQ(text.rfind("#!MANAGED-CONFIG https://profiles.example.test/veyra/home.conf "
                             "interval=43200 strict=true\n",
                             0),
                  0u);
        EXPECT_NE(text.find("external-controller-access = <redacted>@127.0.0.1:6170\n"),
                  std::string::npos);
        EXPECT_NE(text.find("Legacy Snell = snell, <redacted>\n"), std::string::npos);
    }
    EXPECT_EQ(full.find("<redacted>"), std::string::npos);
}

// ---- Byte-identical round trips of text in normal form ---------------------------------------

TEST(QVConfigurationWriterSource, NormalFormTextRoundTripsByteForByte) {
    const std::string text =
        "#!MANAGED-CONFIG https://m.example.test/p.conf interval=600 strict=false\n"
        "# a profile in the writer's own form\n"
        "#!arguments=zone:eu\n"
        "#!include missing-extra.conf\n"
        "\n"
        "[General]\n"
        "loglevel = verbose # chatty\n"
        "ipv6 = false\n"
        "skip-proxy = 127.0.0.1, localhost\n"
        "dns-server = 192.0.2.1, system\n"
        "http-auth = u1:p1\n"
        "custom-unknown-key = kept as read\n"
        "port = 8080\n"
        "\n"
        "; trailing comment of [General]\n"
        "\n"
        "[Proxy]\n"
        "A = ss, a.example.test, 8388, aes-128-gcm, pwA\n"
        "# between A and B\n"
        "B = http, b.example.test, 3128, user, pass\n"
        "Snell = snell, s.example.test, 1, psk=x\n"
        "\n"
        "[Proxy Group]\n"
        "G = select, A, B, DIRECT\n"
        "\n"
        "[Rule]\n"
        "DOMAIN-SUFFIX,a.example.test,A\n"
        "#!macos-only DOMAIN-SUFFIX,mac.example.test,DIRECT\n"
        "#!ios-only DOMAIN-SUFFIX,ios.example.test,DIRECT\n"
        "DOMAIN-SUFFIX,{{{zone}}}.example.test,G\n"
        "RULE-SET,Office,DIRECT\n"
        "FINAL,G\n"
        "\n"
        "[DNS]\n"
        "printer.example.test = 192.0.2.80\n"
        "\n"
        "[Host]\n"
        "router.example.test = 192.168.1.1\n"
        "ssid:Home = server:192.0.2.100\n"
        "\n"
        "[SSID Setting]\n"
        "\"Cafe\" suspend=true\n"
        "\n"
        "[WireGuard Home]\n"
        "private-key = K=\n"
        "self-ip = 10.0.0.2\n"
        "\n"
        "[Tailscale]\n"
        "auth-key = tskey-auth-X\n"
        "hostname = me\n"
        "\n"
        "[Ruleset Office]\n"
        "DOMAIN-SUFFIX,office.example.test\n"
        "\n"
        "[Panel]\n"
        "anything = goes here\n";
    EXPECT_EQ(write(text), text);
    // Without its final line break the text gains exactly one.
    EXPECT_EQ(write(text.substr(0, text.size() - 1)), text);
    // Blank lines at the end collapse to one line break.
    EXPECT_EQ(write(text + "\n\n\n"), text);
}

TEST(QVConfigurationWriterSource, IncludedLinesAreNeverWrittenButKeepTheirSlots) {
    TempDir dir;
    dir.write("extra.conf", "[Proxy]\nX = ss, x.example.test, 1, aes-128-gcm, px\n");
    const std::string main =
        "#!include extra.conf\n"
        "[Proxy]\n"
        "A = ss, a.example.test, 2, aes-128-gcm, pa\n"
        "[Rule]\n"
        "FINAL,A\n";
    std::string path = dir.write("main.conf", main);
    auto c = QVConfiguration::createWithFilePath(path);
    ASSERT_TRUE(c);
    ASSERT_EQ(c->policies.size(), 2u);
    EXPECT_EQ(c->generateConfigurationString(), main);

    // A policy added in memory lands at the end of the main file's section.
    c->policies.push_back(QVLine::createWithString<QVPolicy>("N = direct"));
    EXPECT_EQ(c->generateConfigurationString(),
              "#!include extra.conf\n"
              "[Proxy]\n"
              "A = ss, a.example.test, 2, aes-128-gcm, pa\n"
              "N = DIRECT\n"
              "[Rule]\n"
              "FINAL,A\n");
}

TEST(QVConfigurationWriterSource, SectionOnlyInAnIncludedFileGetsItsNewObjectsAtTheEnd) {
    TempDir dir;
    dir.write("extra.conf", "[Host]\na.example.test = 192.0.2.1\n");
    std::string path = dir.write("main.conf", "#!include extra.conf\n");
    auto c = QVConfiguration::createWithFilePath(path);
    ASSERT_TRUE(c);
    ASSERT_EQ(c->hosts.size(), 1u);
    c->hosts.push_back(QVLine::createWithString<QVHost>("b.example.test = 192.0.2.2"));
    EXPECT_EQ(c->generateConfigurationString(),
              "#!include extra.conf\n\n[Host]\nb.example.test = 192.0.2.2\n");
}

// ---- Ordered sections
// ----------------------------------------------------------------------------

namespace {

const char* const kThreeProxies =
    "[Proxy]\n"
    "P1 = direct\n"
    "P2 = reject\n"
    "# before P3\n"
    "P3 = direct\n"
    "\n"
    "[Rule]\n"
    "FINAL,P1\n";

}  // namespace

TEST(QVConfigurationWriterSource, PoliciesFillTheSlotsOfTheirSection) {
    struct Case {
        const char* name;
        void (*edit)(QVConfiguration&);
        const char* expected;
    };
    const Case cases[] = {
        {"unchanged", [](QVConfiguration&) {},
         "[Proxy]\nP1 = DIRECT\nP2 = REJECT\n# before P3\nP3 = DIRECT\n\n[Rule]\nFINAL,P1\n"},
        {"second removed", [](QVConfiguration& c) { c.policies.erase(c.policies.begin() + 1); },
         "[Proxy]\nP1 = DIRECT\n# before P3\nP3 = DIRECT\n\n[Rule]\nFINAL,P1\n"},
        {"third moved to the front",
         [](QVConfiguration& c) {
             std::rotate(c.policies.begin(), c.policies.begin() + 2, c.policies.end());
         },
         "[Proxy]\nP3 = DIRECT\nP1 = DIRECT\n# before P3\nP2 = REJECT\n\n[Rule]\nFINAL,P1\n"},
        {"one added",
         [](QVConfiguration& c) {
             c.policies.push_back(QVLine::createWithString<QVPolicy>("P4 = direct"));
         },
         "[Proxy]\nP1 = DIRECT\nP2 = REJECT\n# before P3\nP3 = DIRECT\n\nP4 = DIRECT\n"
         "[Rule]\nFINAL,P1\n"},
    };
    for (const auto& k : cases) {
        auto c = parse(kThreeProxies);
        k.edit(*c);
        EXPECT_EQ(c->generateConfigurationString(), k.expected) << k.name;
    }
}

TEST(QVConfigurationWriterSource, RepeatedSectionCollectsItsObjectsAtItsFirstEnd) {
    auto c = parse("[Proxy]\nA = direct\n[Rule]\nFINAL,A\n[Proxy]\n# second\nB = reject\n");
    EXPECT_EQ(c->generateConfigurationString(),
              "[Proxy]\nA = DIRECT\nB = REJECT\n[Rule]\nFINAL,A\n[Proxy]\n# second\n");
}

TEST(QVConfigurationWriterSource, UnreadLinesStayAndRemovedObjectsGo) {
    auto c = parse("[Rule]\nNOT-A-RULE-KIND,x,y\nDOMAIN,a.example.test,DIRECT\nFINAL,DIRECT\n");
    ASSERT_EQ(c->rules.size(), 2u);
    c->rules.erase(c->rules.begin());
    EXPECT_EQ(c->generateConfigurationString(), "[Rule]\nNOT-A-RULE-KIND,x,y\nFINAL,DIRECT\n");
}

TEST(QVConfigurationWriterSource, ModuleVariableLineKeepsItsReferenceAndItsSlot) {
    auto c = parse("#!arguments=z:eu\n[Rule]\nDOMAIN,{{{z}}}.example.test,DIRECT\nFINAL,DIRECT\n");
    ASSERT_EQ(c->rules.size(), 2u);
    EXPECT_EQ(c->rules[0]->toString(), "DOMAIN,eu.example.test,DIRECT");
    c->rules.push_back(QVLine::createWithString<QVRule>("DOMAIN,new.example.test,DIRECT"));
    EXPECT_EQ(c->generateConfigurationString(),
              "#!arguments=z:eu\n[Rule]\nDOMAIN,{{{z}}}.example.test,DIRECT\nFINAL,DIRECT\n"
              "\nDOMAIN,new.example.test,DIRECT\n");
}

TEST(QVConfigurationWriterSource, PlatformDirectiveComesBackOnRegeneratedLines) {
    auto c = parse("[Rule]\n#!macos-only   DOMAIN,a.example.test , DIRECT\nFINAL,DIRECT\n");
    EXPECT_EQ(c->generateConfigurationString(),
              "[Rule]\n#!macos-only   DOMAIN,a.example.test,DIRECT\nFINAL,DIRECT\n");
}

TEST(QVConfigurationWriterSource, ObjectFromAnotherSectionIsNotWrittenTwice) {
    const std::string text =
        "[Host]\nssid:Home = server:192.0.2.1\n\n[SSID Suspend]\n\"Cafe\" suspend=true\n";
    auto c = parse(text);
    ASSERT_EQ(c->suspends.size(), 2u);
    const std::string out = c->generateConfigurationString();
    EXPECT_EQ(out,
              "[Host]\nssid:Home = server:192.0.2.1\n\n[SSID Setting]\n\"Cafe\" suspend=true\n");
    EXPECT_EQ(parse(out)->suspends.size(), 2u);
}

TEST(QVConfigurationWriterSource, ModuleLinesBecomeTheirLocation) {
    const char* home = getenv("HOME");
    ASSERT_TRUE(home);
    auto c = parse("[Module]\n~/m.module // mine\nhttps://m.example.test/a.module\n");
    ASSERT_EQ(c->modules.size(), 2u);
    EXPECT_EQ(c->generateConfigurationString(),
              "[Module]\n" + std::string(home) + "/m.module\nhttps://m.example.test/a.module\n");
    c->modules.erase(c->modules.begin());
    EXPECT_EQ(c->generateConfigurationString(), "[Module]\nhttps://m.example.test/a.module\n");
}

// ---- WireGuard, Tailscale and inline rule sets
// -----------------------------------------------------

TEST(QVConfigurationWriterSource, WireGuardKeysByKey) {
    auto c = parse(
        "[WireGuard Home]\nprivate-key = K=\nmtu = 1400\n# note\nself-ip = 10.0.0.2\n"
        "self-ip = 10.0.0.3\n\n[Rule]\nFINAL,DIRECT\n");
    EXPECT_EQ(c->generateConfigurationString(),
              "[WireGuard Home]\nprivate-key = K=\n# note\nself-ip = 10.0.0.3\n\nwg-mtu = 1400\n"
              "[Rule]\nFINAL,DIRECT\n");
    // Redacted keys in the redacting modes.
    EXPECT_NE(c->generateConfigurationStringWithExportMode(1).find("private-key = <redacted>\n"),
              std::string::npos);

    c->wireGuardSections.erase("Home");
    EXPECT_EQ(c->generateConfigurationString(), "# note\n\n[Rule]\nFINAL,DIRECT\n");
}

TEST(QVConfigurationWriterSource, NewSectionsComeInTheirOrderAfterTheSource) {
    auto c = parse("[AmneziaWG Lab]\nprivate-key = L=\njc = 4\n\n[Rule]\nFINAL,DIRECT\n");
    c->wireGuardSections["New"] = {{"self-ip", "10.1.0.2"}};
    c->wireGuardSections["Amz"] = {{"jc", "4"}, {"b", "1"}};
    c->wireGuardSectionKinds["Amz"] = "amneziawg";
    c->tailscaleConfig = std::make_shared<QVTailscaleConfig>();
    c->tailscaleConfig->setEntryValue("host1", "hostname");
    c->hosts.push_back(QVLine::createWithString<QVHost>("h.example.test = 192.0.2.9"));
    c->IPv6Enabled = false;
    auto inline_ = QVRuleProvider::createInlineSection(
        "Fresh", std::vector<std::string>{"DOMAIN,f.example.test"}, 0);
    c->ruleProviders.push_back(inline_);
    EXPECT_EQ(c->generateConfigurationString(),
              "[AmneziaWG Lab]\nprivate-key = L=\njc = 4\n\n[Rule]\nFINAL,DIRECT\n"
              "\n[General]\nipv6 = false\n"
              "\n[Ruleset Fresh]\nDOMAIN,f.example.test\n"
              "\n[Host]\nh.example.test = 192.0.2.9\n"
              "\n[AmneziaWG Amz]\nb = 1\njc = 4\n"
              "\n[WireGuard New]\nself-ip = 10.1.0.2\n"
              "\n[Tailscale]\nhostname = host1\n");
}

TEST(QVConfigurationWriterSource, TailscaleKeysByKey) {
    // The alias line goes; its key is written under the stored name where
    // the section ends.
    auto c =
        parse("[Tailscale]\nAUTH-KEY = tskey-auth-A // key\ncontrol-url = https://c.example.test");
    EXPECT_EQ(
        c->generateConfigurationString(),
        "[Tailscale]\nauth-key = tskey-auth-A # key\ncontrol-server = https://c.example.test\n");
    EXPECT_EQ(
        c->generateConfigurationStringWithExportMode(2),
        "[Tailscale]\nauth-key = <redacted> # key\ncontrol-server = https://c.example.test\n");
}

TEST(QVConfigurationWriterSource, InlineRuleSetsWrittenAsReadUntilTheyChange) {
    const std::string text =
        "[Ruleset Office]\nDOMAIN-SUFFIX , office.example.test\n# kept\n\n[Rule]\nFINAL,DIRECT\n";
    EXPECT_EQ(write(text), text);

    auto changed = parse(text);
    changed->ruleProviders[0]->rules.push_back("DOMAIN,x.example.test");
    EXPECT_EQ(changed->generateConfigurationString(),
              "[Ruleset Office]\nDOMAIN-SUFFIX,office.example.test\nDOMAIN,x.example.test\n"
              "# kept\n\n[Rule]\nFINAL,DIRECT\n");

    auto removed = parse(text);
    removed->ruleProviders.clear();
    EXPECT_EQ(removed->generateConfigurationString(), "# kept\n\n[Rule]\nFINAL,DIRECT\n");
}

// ---- Key-value sections
// --------------------------------------------------------------------------------

TEST(QVConfigurationWriterKeyValues, KnownKeysAreRewrittenByKey) {
    struct Case {
        const char* source;
        const char* expected;
    };
    const Case cases[] = {
        {"[General]\nipv6=true\n", "[General]\nipv6 = true\n"},
        {"[General]\nIPv6 = no\n", "[General]\nIPv6 = false\n"},
        {"[General]\nport = 6152 // listen here\n", "[General]\nport = 6152 # listen here\n"},
        {"[General]\nport = 1\nport = 2\n", "[General]\nport = 2\n"},
        {"[General]\nhttp-auth = a:1 ; first\nskip-proxy = x\nhttp-auth = b:2\n",
         "[General]\nhttp-auth = a:1 # first\nhttp-auth = b:2\nskip-proxy = x\n"},
        {"[General]\nmy-own-key = v\n", "[General]\nmy-own-key = v\n"},
        {"[General]\ndoh-server = https://d.example.test/q\n",
         "[General]\ndoh = https://d.example.test/q\n"},
        {"[General]\nloglevel = none\n", "[General]\nloglevel = notify\n"},
        {"[General]\nblock-quic = yes\n", "[General]\nblock-quic = yes\n"},
        {"[General]\nsniffing-timeout = 570\n", "[General]\nsniffing-timeout = 570\n"},
        {"[General]\nport = {{{p}}}\n#!arguments=p:9000\n",
         "[General]\nport = 9000\n#!arguments=p:9000\n"},
        {"[Replica]\nkeyword-filter = A,B\n", "[Replica]\nkeyword-filter = a,b\n"},
        {"[MITM]\nhostname = %APPEND% a.example.test\nh2 = false\n",
         "[MITM]\nhostname = a.example.test\nh2 = false\n"},
    };
    for (const auto& k : cases) EXPECT_EQ(write(k.source), k.expected) << k.source;
}

TEST(QVConfigurationWriterKeyValues, MissingKeysJoinTheEndOfTheirSection) {
    auto c = parse("[General]\nipv6 = true\n\n# end of general\n\n[Proxy]\nA = direct\n");
    c->httpPort = 8080;
    c->blockQUIC = 2;
    c->dnsServers = {"192.0.2.1"};
    EXPECT_EQ(c->generateConfigurationString(),
              "[General]\nipv6 = true\nport = 8080\ndns-server = 192.0.2.1\nblock-quic = auto\n"
              "\n# end of general\n\n[Proxy]\nA = DIRECT\n");

    auto emptied = parse("[General]\ndns-server = 192.0.2.1\nipv6 = true\n");
    emptied->dnsServers.clear();
    EXPECT_EQ(emptied->generateConfigurationString(), "[General]\nipv6 = true\n");
}

TEST(QVConfigurationWriterKeyValues, KeysTheSourceDefines) {
    auto c = parse(
        "[General]\nIPv6 = true // on\nport = 1\n# dns-server = 192.0.2.1\nloglevel\n"
        "Port = 2\n[Replica]\nhide-udp = true\n[general]\nsocks-port = 3\n");
    EXPECT_EQ(c->sourceKeysOfSection("general"),
              (std::unordered_set<std::string>{"ipv6", "port", "socks-port"}));
    EXPECT_TRUE(c->sourceContainsKey("IPV6", "General"));
    EXPECT_FALSE(c->sourceContainsKey("dns-server", "general"));  // only in a comment
    EXPECT_FALSE(c->sourceContainsKey("loglevel", "general"));    // no "="
    EXPECT_FALSE(c->sourceContainsKey("hide-udp", "general"));
    EXPECT_TRUE(c->sourceContainsKey("hide-udp", "replica"));
    // The first line that defines a key is line 3; a key nobody defines is "first" anywhere.
    EXPECT_TRUE(c->sourceEntryIsFirstKey("port", "general", 3));
    EXPECT_FALSE(c->sourceEntryIsFirstKey("port", "general", 6));
    EXPECT_TRUE(c->sourceEntryIsFirstKey("dns-server", "general", 99));
}

TEST(QVConfigurationWriterKeyValues, SectionsTheSourceLacks) {
    // Defaults add nothing.
    EXPECT_EQ(write("[Rule]\nFINAL,DIRECT\n"), "[Rule]\nFINAL,DIRECT\n");

    auto c = parse("[Rule]\nFINAL,DIRECT\n\n");
    c->socksPort = 1081;
    c->hideUDP = true;
    c->mitm_Hosts = {"a.example.test"};
    EXPECT_EQ(c->generateConfigurationString(),
              "[Rule]\nFINAL,DIRECT\n\n[General]\nsocks-port = 1081\n\n[Replica]\nhide-udp = true\n"
              "\n[MITM]\nhostname = a.example.test\n");
}

TEST(QVConfigurationWriterKeyValues, KeyOnlyInAnIncludedFileIsNeitherRewrittenNorAdded) {
    TempDir dir;
    dir.write("general.conf", "[General]\nport = 7000\n");
    std::string path = dir.write("main.conf", "#!include general.conf\n[General]\nipv6 = true\n");
    auto c = QVConfiguration::createWithFilePath(path);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->httpPort, 7000);
    c->httpPort = 7001;
    EXPECT_EQ(c->generateConfigurationString(), "#!include general.conf\n[General]\nipv6 = true\n");
}

TEST(QVConfigurationWriterKeyValues, RedactingModes) {
    const std::string text =
        "[General]\nhttp-auth = a:1\nhttp-auth = b:2\nhttp-api = key@127.0.0.1:6171 // api\n"
        "my-secret-token = abc\nexternal-controller-access = pw@127.0.0.1:6170\n"
        "external-http-secret = \n[MITM]\nca-p12 = P12\nca-passphrase = PASS\n";
    const std::string redacted = write(text, 1);
    EXPECT_NE(redacted.find("http-auth = <redacted>\n"), std::string::npos);
    EXPECT_EQ(redacted.find("a:1"), std::string::npos);
    EXPECT_EQ(redacted.find("b:2"), std::string::npos);
    EXPECT_EQ(redacted.find("key"), std::string::npos);
    EXPECT_NE(redacted.find("my-secret-token = abc\n"), std::string::npos);
    EXPECT_NE(redacted.find("external-controller-access = <redacted>@127.0.0.1:6170\n"),
              std::string::npos);
    EXPECT_NE(redacted.find("ca-p12 = <redacted>\nca-passphrase = <redacted>\n"),
              std::string::npos);
    EXPECT_EQ(write(text, 0).find("<redacted>"), std::string::npos);
}

TEST(QVConfigurationWriterRedaction, LinesWrittenAsRead) {
    const std::set<std::string> keys = {"secret"};
    EXPECT_EQ(QVConfiguration::redactedKeyValueLineForRawLine("  Secret=abc ; note", keys),
              "Secret = <redacted> // note");
    EXPECT_EQ(QVConfiguration::redactedKeyValueLineForRawLine("other = abc", keys), "other = abc");
    EXPECT_EQ(QVConfiguration::redactedKeyValueLineForRawLine(std::nullopt, keys), "");
    EXPECT_EQ(QVConfiguration::redactedLineForRawLine("http-api = k@h:1", "general", 0),
              "http-api = k@h:1");
    EXPECT_EQ(QVConfiguration::redactedLineForRawLine("http-api = k@h:1", "General", 2),
              "http-api = <redacted>");
    EXPECT_EQ(QVConfiguration::redactedLineForRawLine("preshared-key = x", "wireguard Home", 1),
              "preshared-key = <redacted>");
    EXPECT_EQ(QVConfiguration::redactedLineForRawLine("status = x", "panel", 1), "status = x");
    EXPECT_EQ(QVConfiguration::redactedLineForRawLine("P = snell, h, 1, psk=x // c", "proxy", 1),
              "P = snell, <redacted> // c");
    EXPECT_EQ(QVConfiguration::redactedLineForRawLine("P = direct", "proxy", 1), "P = direct");
    EXPECT_EQ(QVConfiguration::redactedLineForRawLine("P = ss://c2VjcmV0@h:1", "proxy", 1),
              "P = <redacted>");
    EXPECT_EQ(QVConfiguration::redactedWireGuardValue("v", "Private-Key", 2), "<redacted>");
    EXPECT_EQ(QVConfiguration::redactedWireGuardValue("v", "private-key", 3), "v");
}

TEST(QVConfigurationWriterRedaction, ManagedHeader) {
    QVConfiguration c;
    EXPECT_EQ(c.managedConfigHeaderString(), "");
    c.configUrl = "https://m.example.test/p";
    EXPECT_EQ(c.managedConfigHeaderStringWithExportMode(1),
              "#!MANAGED-CONFIG https://m.example.test/p interval=86400 strict=false\n");
    c.configInterval = 60;
    c.configStrict = true;
    EXPECT_EQ(c.managedConfigHeaderString(),
              "#!MANAGED-CONFIG https://m.example.test/p interval=60 strict=true\n");
    // The source's own header line is what the source-preserving text keeps.
    auto parsed = parse("#!MANAGED-CONFIG https://a.example.test/p interval=5\n");
    parsed->configUrl = "https://b.example.test/p";
    EXPECT_EQ(parsed->generateConfigurationString(),
              "#!MANAGED-CONFIG https://a.example.test/p interval=5\n");
}

// ---- Section renderers
// --------------------------------------------------------------------------------

TEST(QVConfigurationWriterRenderers, DefaultModel) {
    QVConfiguration c;
    EXPECT_EQ(c.generalString(),
              "[General]\nipv6 = true\nnetwork-framework = true\noptimistic-dns = true\n"
              "bypass-system = true\nloglevel = warning\ninterface = 127.0.0.1\nport = 8118\n"
              "socks-interface = 127.0.0.1\nsocks-port = 8119\n"
              "show-error-page-for-reject = false\nmenu-bar-show-speed = false\n"
              "exclude-simple-hostnames = false\nallow-wifi-access = false\nreplica = false\n"
              "disable-db-record = false\nsniffing-enabled = false\nsniffing-timeout = 100\n"
              "interrupt-exist-connections = false\nblock-quic = off\n\n");
    EXPECT_EQ(c.replicaString(),
              "[Replica]\nhide-apple-request = false\nhide-udp = false\n"
              "hide-crashlytics-request = false\nuse-keyword-filter = false\n\n");
    // An empty model is exactly the twenty renderers joined.
    EXPECT_EQ(c.generateConfigurationString(), c.generalString() + c.replicaString());
    EXPECT_EQ(c.generateConfigurationStringWithExportMode(7), c.generateConfigurationString());
    EXPECT_EQ(c.info(), "");
}

TEST(QVConfigurationWriterRenderers, GeneralValues) {
    QVConfiguration c;
    c.sniffingTimeout = 0.25;
    c.logLevel = QVLogLevelNone;
    c.authArray = {"a:1", "b:2"};
    c.externalHTTPController = "http://127.0.0.1:6171";
    c.externalAccess = "http://user:pw@127.0.0.1:6170";
    c.skipProxy = {"a", " b"};
    c.blockQUIC = 2;
    c.blockQUICWrittenAs = "yes";
    c.readSystemHosts = false;
    const std::string full = c.generalString();
    for (const char* line :
         {"sniffing-timeout = 250\n", "loglevel = notify\n", "http-auth = a:1\nhttp-auth = b:2\n",
          "external-controller-access = pw@127.0.0.1:6170\n",
          "external-http-controller = 127.0.0.1:6171\nexternal-http-ui = true\n"
          "external-http-cors = false\n",
          "skip-proxy = a, b\n", "block-quic = auto\n", "read-etc-hosts = false\n"})
        EXPECT_NE(full.find(line), std::string::npos) << line;
    EXPECT_EQ(full.find("external-http-secret"), std::string::npos);
    const std::string redacted = c.generalStringWithExportMode(1);
    EXPECT_NE(redacted.find("http-auth = <redacted>\nhttp-auth = <redacted>\n"), std::string::npos);
    EXPECT_NE(redacted.find("external-controller-access = <redacted>@127.0.0.1:6170\n"),
              std::string::npos);

    for (auto [seconds, ms] : std::vector<std::pair<double, int64_t>>{
             {0.0009, 0}, {0.57, 570}, {0.1, 100}, {1.9999, 1999}, {-0.5, -500}})
        EXPECT_EQ(qv::detail::wholeMillisecondsOfSeconds(seconds), ms) << seconds;
}

TEST(QVConfigurationWriterRenderers, ObjectAndSpecialSections) {
    QVConfiguration c;
    c.wireGuardSections["b"] = {{"Private-Key", "K"}, {"a-key", "1"}};
    c.wireGuardSections["a"] = {{"preshared-key", "P"}};
    c.wireGuardSectionKinds["a"] = "amneziawg";
    EXPECT_EQ(c.wireGuardStringWithExportMode(2),
              "[AmneziaWG a]\npreshared-key = <redacted>\n\n"
              "[WireGuard b]\nPrivate-Key = <redacted>\na-key = 1\n\n");
    EXPECT_EQ(c.wireGuardString(),
              "[AmneziaWG a]\npreshared-key = P\n\n[WireGuard b]\nPrivate-Key = K\na-key = 1\n\n");

    c.mitm_H2Enabled = false;
    EXPECT_EQ(c.mitmString(),
              "[MITM]\nenable = false\nskip-server-cert-verify = false\nh2 = false\n\n");
    c.mitm_P12 = "P12";
    EXPECT_EQ(c.mitmString().find("ca-p12"), std::string::npos);
    c.mitm_Pass = "PASS";
    EXPECT_NE(
        c.mitmStringWithExportMode(1).find("ca-p12 = <redacted>\nca-passphrase = <redacted>\n"),
        std::string::npos);

    c.keywords = std::vector<std::string>{"a", "b"};
    EXPECT_NE(c.replicaString().find("keyword-filter = a,b\n"), std::string::npos);

    auto only = parse("");
    only->rebuildConfigurationStringFromObjects();
    EXPECT_EQ(only->ruleString(), "[Rule]\n\n");

    auto counts = parse(
        "[Proxy]\nA = direct\nB = reject\nC = reject\n[Host]\na.example.test = 192.0.2.1\n"
        "b.example.test = 192.0.2.2\n[Rule]\nDOMAIN,a,A\nDOMAIN,b,A\nDOMAIN,c,A\nDOMAIN,d,A\n"
        "DOMAIN,e,A\nDOMAIN,f,A\nDOMAIN,g,A\nDOMAIN,h,A\nDOMAIN,i,A\nFINAL,A\n");
    EXPECT_EQ(counts->info(), "3 Policies, 12 Rules");
}

TEST(QVConfigurationWriterRenderers, ModesTwoAndOneDifferOnlyInPolicyLines) {
    auto c = parse(
        "[Proxy]\nT = tuic-v5, t.example.test, 443, uuid=UUIDX, password=PWX\n[Rule]\nFINAL,T\n");
    ASSERT_EQ(c->policies.size(), 1u);
    c->rebuildConfigurationStringFromObjects();
    std::string m1 = c->generateConfigurationStringWithExportMode(1);
    std::string m2 = c->generateConfigurationStringWithExportMode(2);
    EXPECT_NE(m1.find("UUIDX"), std::string::npos);
    EXPECT_EQ(m2.find("UUIDX"), std::string::npos);
    EXPECT_EQ(m1.find("PWX"), std::string::npos);
    auto d = diffLines(m1, m2);
    ASSERT_EQ(d.removed.size(), 1u);
    EXPECT_EQ(d.removed[0].rfind("T = ", 0), 0u);
}

// ---- Identity and copies
// ------------------------------------------------------------------------------

TEST(QVConfigurationIdentity, SameTextSameIdentity) {
    const std::string text = readFile(fixturePath());
    auto a = parse(text), b = parse(text);
    std::string id = a->SHA1Value();
    EXPECT_EQ(id, b->SHA1Value());
    ASSERT_EQ(id.size(), 40u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    b->IPv6Enabled = false;
    EXPECT_NE(id, b->SHA1Value());
}

TEST(QVConfigurationIdentity, CopyIsParsedFromTheLines) {
    auto c = QVConfiguration::createWithFilePath(fixturePath());
    ASSERT_TRUE(c);
    auto copy = c->copy();
    EXPECT_EQ(copy->path, c->path);
    EXPECT_EQ(copy->SHA1Value(), c->SHA1Value());
    EXPECT_EQ(copy->generateConfigurationString(), c->generateConfigurationString());
    EXPECT_EQ(copy->policies.size(), c->policies.size());
    EXPECT_EQ(copy->rules.size(), c->rules.size());
    EXPECT_NE(copy->policies[0], c->policies[0]);
    EXPECT_FALSE(copy->includedLineIndexes);

    c->httpPort = 1;  // changed after parsing: not in a copy
    EXPECT_EQ(c->copy()->httpPort, 6152);
}

TEST(QVConfigurationIdentity, FreeLineStringsFreezesAndRebuildThaws) {
    auto c = parse("[General]\nport = 7000\n[Proxy]\nA = direct\n");
    const std::string id = c->SHA1Value();
    c->freeLineStrings();
    EXPECT_FALSE(c->lines);
    EXPECT_TRUE(c->policies[0]->oriString.empty());
    c->httpPort = 7001;
    EXPECT_EQ(c->SHA1Value(), id);
    EXPECT_TRUE(c->copy()->policies.empty());

    c->rebuildConfigurationStringFromObjects();
    EXPECT_TRUE(c->lineEntries.empty());
    EXPECT_NE(c->SHA1Value(), id);
    EXPECT_NE(c->generateConfigurationString().find("port = 7001\n"), std::string::npos);
}

TEST(QVConfigurationIdentity, NameSets) {
    EXPECT_TRUE(QVConfiguration::isOrderedObjectSection("ProxyGroup"));
    EXPECT_FALSE(QVConfiguration::isOrderedObjectSection("Proxy Group"));
    EXPECT_FALSE(QVConfiguration::isOrderedObjectSection(""));
    EXPECT_TRUE(QVConfiguration::sourcePreservingKnowsKey("h2", "mitm"));
    EXPECT_FALSE(QVConfiguration::sourcePreservingKnowsKey("h2", "general"));
    EXPECT_FALSE(QVConfiguration::sourcePreservingKnowsKey("dot", "dns"));
    EXPECT_TRUE(
        QVConfiguration::sourcePreservingKnowsKey("udp-policy-not-supported-behaviour", "general"));
    EXPECT_TRUE(QVConfiguration::protocolIsKnownButUnimplemented("snell"));
    EXPECT_FALSE(QVConfiguration::protocolIsKnownButUnimplemented("Snell"));
    EXPECT_EQ(QVConfiguration::logSectionOfClass(), 1024);
}

TEST(QVConfigurationWriterSource, LinesFiledUnderAnotherSectionStayWhereTheyStand) {
    // [Host] before [DNS]: the [DNS] host keeps its line, [Host] keeps its own.
    const std::string text =
        "[Host]\na.example.test = 192.0.2.1\n\n[DNS]\nb.example.test = 192.0.2.2\n"
        "dns-server = 192.0.2.53\n\n[Rule]\nFINAL,DIRECT\n";
    EXPECT_EQ(write(text), text);
    auto c = parse(text);
    ASSERT_EQ(c->hosts.size(), 2u);
    c->hosts.push_back(QVLine::createWithString<QVHost>("c.example.test = 192.0.2.3"));
    c->hosts.erase(c->hosts.begin() + 1);  // the [DNS] one
    EXPECT_EQ(c->generateConfigurationString(),
              "[Host]\na.example.test = 192.0.2.1\n\nc.example.test = 192.0.2.3\n[DNS]\n"
              "dns-server = 192.0.2.53\n\n[Rule]\nFINAL,DIRECT\n");
}

TEST(QVConfigurationWriterSource, IncludedFileThatOpensAnotherSectionEndsTheCurrentOne) {
    TempDir dir;
    dir.write("rules.conf", "[Rule]\nDOMAIN,i.example.test,DIRECT\n");
    std::string path =
        dir.write("main.conf", "[Proxy]\nA = direct\n#!include rules.conf\nFINAL,DIRECT\n");
    auto c = QVConfiguration::createWithFilePath(path);
    ASSERT_TRUE(c);
    ASSERT_EQ(c->rules.size(), 2u);  // the line after the include is read as a rule
    c->policies.push_back(QVLine::createWithString<QVPolicy>("B = direct"));
    EXPECT_EQ(c->generateConfigurationString(),
              "[Proxy]\nA = DIRECT\nB = DIRECT\n#!include rules.conf\nFINAL,DIRECT\n");
    auto again = QVConfiguration::createWithFilePath(
        dir.write("main.conf", c->generateConfigurationString()));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->policies.size(), 2u);
}
