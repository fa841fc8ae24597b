#include "QVConfiguration.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "ConfigTestTempDir.h"
#include "QVBodyRewrite.h"
#include "QVHeaderRewrite.h"
#include "QVHost.h"
#include "QVMock.h"
#include "QVModule.h"
#include "QVPolicy.h"
#include "QVPolicyGroup.h"
#include "QVRule.h"
#include "QVRuleProvider.h"
#include "QVSJSScript.h"
#include "QVSSIDSuspend.h"
#include "QVTailscaleConfig.h"
#include "QVURLRewrite.h"
#include "qv_config.h"

namespace {

using qv::test::TempDir;

std::shared_ptr<QVConfiguration> parse(const std::string& text) {
    return QVConfiguration::createWithContent(text);
}

std::vector<std::string> errorTexts(const QVConfiguration& c) {
    std::vector<std::string> out;
    for (const auto& l : c.errorLines) out.push_back(l->error.value_or("<no text>"));
    return out;
}

bool hasError(const QVConfiguration& c, const std::string& text) {
    for (const auto& l : c.errorLines)
        if (l->error && *l->error == text) return true;
    return false;
}

}  // namespace

// ---- The full fixture -------------------------------------------------------------

TEST(QVConfigurationFixture, FullProfileParsesWithoutErrors) {
    auto c = QVConfiguration::createWithFilePath(std::string(VEYRA_SOURCE_DIR) +
                                                 "/QVNetKit/config/testdata/full-profile.conf");
    ASSERT_TRUE(c);
    EXPECT_EQ(errorTexts(*c), std::vector<std::string>{});
    ASSERT_TRUE(c->lines);
    EXPECT_EQ(c->lineEntries.size(), c->lines->size());
    EXPECT_EQ(c->configUrl, "https://profiles.example.test/veyra/home.conf");
    EXPECT_EQ(c->configInterval, 43200);
    EXPECT_TRUE(c->configStrict);

    EXPECT_EQ(c->policies.size(), 43u);  // the snell line is dropped with a notice
    EXPECT_EQ(c->policyGroups.size(), 11u);
    EXPECT_EQ(c->ruleProviders.size(), 3u);   // two lines and one inline set
    EXPECT_EQ(c->proxyProviders.size(), 2u);  // one line and one from a policy path
    EXPECT_EQ(c->rules.size(), 249u);         // the iOS-only rule does not count here
    EXPECT_EQ(c->hosts.size(), 4u);           // three [Host] lines and one [DNS] host
    EXPECT_EQ(c->suspends.size(), 3u);        // two [SSID Setting] lines and one ssid: host
    EXPECT_EQ(c->URLRewrites.size(), 3u);
    EXPECT_EQ(c->headerRewrites.size(), 3u);
    EXPECT_EQ(c->mocks.size(), 2u);
    EXPECT_EQ(c->bodyRewrites.size(), 3u);
    EXPECT_EQ(c->scripts.size(), 3u);
    EXPECT_EQ(c->modules.size(), 1u);
    EXPECT_EQ(c->wireGuardSections.size(), 2u);
    ASSERT_TRUE(c->tailscaleConfig);
    EXPECT_TRUE(c->tailscaleConfigured());

    EXPECT_EQ(c->logLevel, QVLogLevelNotify);
    EXPECT_EQ(c->httpPort, 6152);
    EXPECT_EQ(c->socksPort, 6153);
    EXPECT_EQ(c->authArray, std::vector<std::string>{"alice:wonder"});
    EXPECT_EQ(c->dnsServers,
              (std::vector<std::string>{"192.0.2.53", "198.51.100.53:5353", "tcp://203.0.113.53"}));
    EXPECT_EQ(c->dotServices, (std::vector<std::string>{"192.0.2.54:853", "192.0.2.70"}));
    EXPECT_EQ(c->doqServers, std::vector<std::string>{"192.0.2.55"});
    EXPECT_EQ(c->dohServices, std::vector<std::string>{"https://doh.example.test/dns-query"});
    EXPECT_EQ(c->doh3Services, std::vector<std::string>{"https://h3.example.test/dns-query"});
    EXPECT_EQ(c->directDNSServers, std::vector<std::string>{"system"});
    EXPECT_EQ(c->hijackDNS, (std::vector<std::string>{"*:53", "192.0.2.1:53"}));
    EXPECT_EQ(c->tunExcludedRoutes, (std::vector<std::string>{"192.168.0.0/16", "10.0.0.0/8"}));
    EXPECT_EQ(c->blockQUIC, 2);
    EXPECT_DOUBLE_EQ(c->sniffingTimeout, 0.25);
    EXPECT_EQ(c->udpPolicyNotSupportedBehaviour, "REJECT");
    EXPECT_EQ(c->closeIfProxyChainMissing, true);
    EXPECT_EQ(c->externalHTTPController, "http://127.0.0.1:6171");
    EXPECT_TRUE(c->hideCrashlyticsRequest);
    EXPECT_EQ(c->keywords, (std::vector<std::string>{"ads", "tracker"}));
    EXPECT_TRUE(c->mitm_Enabled);
    EXPECT_EQ(c->mitm_Hosts, (std::vector<std::string>{"api.example.test", "*.cdn.example.test"}));

    // Module arguments: the declared default fills the rule.
    bool regional = false;
    for (const auto& r : c->rules)
        if (r->toString().find("eu.regional.example.test") != std::string::npos) regional = true;
    EXPECT_TRUE(regional);

    // Group extensions.
    std::shared_ptr<QVPolicyGroup> everything, mixed, subscribed;
    for (const auto& g : c->policyGroups) {
        if (g->name == "Everything") everything = g;
        if (g->name == "Mixed") mixed = g;
        if (g->name == "Subscribed") subscribed = g;
    }
    ASSERT_TRUE(everything && mixed && subscribed);
    EXPECT_EQ(everything->policyNames.size(), 41u);  // every proxy but DIRECT and REJECT types
    EXPECT_EQ(mixed->policyNames.size(), 11u);       // its own member and Japan's ten
    EXPECT_EQ(subscribed->policyPathProviderName, "Subscribed");

    // WireGuard resolution filled the policy from its section.
    for (const auto& p : c->policies) {
        if (p->name != "Home WG") continue;
        EXPECT_EQ(p->host, "wg.example.test");
        EXPECT_EQ(p->port, 51820);
        EXPECT_EQ(p->password, "INVENTEDPRIVATEKEYHOME=");
        EXPECT_EQ(p->tranOptions->peerPublicKey, "INVENTEDPEERKEYHOME=");
        EXPECT_EQ(p->tranOptions->wgMTU, 1380);
    }

    // Inline rule set.
    auto inlineSet = c->_inlineRulesetProviderWithSourceLineNum(c->ruleProviders[2]->lineNum);
    ASSERT_TRUE(inlineSet);
    EXPECT_EQ(inlineSet->rules.size(), 2u);

    // Every item of an ordered section is marked as having produced its object.
    size_t items = 0, marked = 0;
    for (const auto& e : c->lineEntries) {
        if (e->kind == QVConfigurationLineKindItem && e->sectionName &&
            QVConfiguration::isOrderedObjectSection(*e->sectionName)) {
            ++items;
            if (e->hadParsedObject) ++marked;
        }
    }
    EXPECT_EQ(items - marked, 2u);  // the snell proxy and the ssid: host (an SSID setting)
}

// ---- Model defaults and entry points ---------------------------------------------

TEST(QVConfigurationModel, DefaultsOfAnEmptyConfiguration) {
    QVConfiguration c;
    EXPECT_EQ(c.httpInterface, "127.0.0.1");
    EXPECT_EQ(c.httpPort, 8118);
    EXPECT_EQ(c.socksPort, 8119);
    EXPECT_EQ(c.logLevel, 2);
    EXPECT_DOUBLE_EQ(c.sniffingTimeout, 0.1);
    EXPECT_TRUE(c.mitm_H2Enabled && c.icmpAutoReply && c.readSystemHosts && c.externalHTTPUI &&
                c.IPv6Enabled && c.networkFrameworkEnabled && c.optimisticDNS && c.bypassSystem);
    EXPECT_FALSE(c.showSpeedOnMenubar);
    EXPECT_FALSE(c.closeIfProxyChainMissing.has_value());
    EXPECT_TRUE(c.policies.empty() && c.rules.empty());
}

TEST(QVConfigurationModel, LinesAndEntries) {
    // CR LF, LF and a lone CR each end a line; a leading byte-order mark goes.
    EXPECT_EQ(QVConfiguration::linesOfText("\xEF\xBB\xBF"
                                           "a\r\nb\rc\n\r\n"),
              (std::vector<std::string>{"a", "b", "c", "", ""}));
    auto c = parse("[General]\nloglevel = info\n");
    EXPECT_EQ(c->lineEntries.size(), 3u);
    EXPECT_EQ(c->rules.size(), 1u);  // the default final rule
    EXPECT_TRUE(c->rules[0]->synthetic);
    EXPECT_EQ(c->rules[0]->direction, "DIRECT");
    auto withFinal = parse("[Rule]\nFINAL,DIRECT\n");
    EXPECT_EQ(withFinal->rules.size(), 1u);
    EXPECT_FALSE(withFinal->rules[0]->synthetic);
    EXPECT_FALSE(QVConfiguration::createWithFilePath("/nonexistent/veyra/profile.conf"));
}

TEST(QVConfigurationModel, LineKindsAndSectionNames) {
    auto c = parse(
        "a = b\n\n# note\n[Proxy Group]\n[Proxy\tGroup]\nx = y\n[Panel]\nk = v\n"
        "[WireGuard Home] # c\n");
    const auto& e = c->lineEntries;
    EXPECT_EQ(e[0]->kind, QVConfigurationLineKindItem);
    EXPECT_EQ(e[0]->sectionName, "unknown");
    EXPECT_EQ(e[1]->kind, QVConfigurationLineKindBlank);
    EXPECT_EQ(e[2]->kind, QVConfigurationLineKindComment);
    EXPECT_EQ(e[3]->sectionName, "proxygroup");
    EXPECT_EQ(e[4]->kind, QVConfigurationLineKindSectionHeader);
    EXPECT_FALSE(e[4]->sectionName.has_value());  // a tab is not removed: unknown section
    EXPECT_EQ(e[5]->sectionName, "unknown");
    EXPECT_EQ(e[6]->sectionName, "panel");
    EXPECT_EQ(e[7]->sectionName, "advisory-skip");
    EXPECT_FALSE(e[8]->sectionName.has_value());  // a comment after a WireGuard header
    EXPECT_EQ(errorTexts(*c), (std::vector<std::string>{"Unknow section", "Read unknow section",
                                                        "Unknow section", "Read unknow section"}));
}

// ---- Managed header and platform directives ----------------------------------------

TEST(QVConfigurationDirectives, ManagedHeader) {
    struct Case {
        const char* text;
        std::string url;
        int64_t interval;
        bool strict;
        bool error;
        uint64_t kind;
    } cases[] = {
        {"#!MANAGED-CONFIG https://u.example.test/p interval=43200 strict=true",
         "https://u.example.test/p", 43200, true, false, QVConfigurationLineKindManagedHeader},
        {"#!MANAGED-CONFIG  https://u.example.test/p\tinterval=x", "https://u.example.test/p", 0,
         false, false, QVConfigurationLineKindManagedHeader},
        {"#!MANAGED-CONFIG", "", 0, false, true, QVConfigurationLineKindManagedHeader},
        {"#!managed-config https://u.example.test/p", "", 0, false, false,
         QVConfigurationLineKindComment},
    };
    for (const auto& k : cases) {
        auto c = parse(k.text);
        EXPECT_EQ(c->configUrl, k.url) << k.text;
        EXPECT_EQ(c->configInterval, k.interval) << k.text;
        EXPECT_EQ(c->configStrict, k.strict) << k.text;
        EXPECT_EQ(hasError(*c, "Unknow MANAGE-CONFIG format"), k.error) << k.text;
        EXPECT_EQ(c->lineEntries[0]->kind, k.kind) << k.text;
    }
    auto c = parse("#!MANAGED-CONFIG");
    EXPECT_TRUE(c->errorLines[0]->errorIsAdvisory);
}

TEST(QVConfigurationDirectives, PlatformDirectives) {
    auto c = parse(
        "[General]\n#!macos-only loglevel = info\n#!ios-only loglevel = fatal\n"
        "#!MACOS-ONLY\tport = 7000\n#!macos-onlyloglevel = verbose\n#!tvos-only\n");
    EXPECT_EQ(c->logLevel, QVLogLevelInfo);
    EXPECT_EQ(c->httpPort, 7000);
    EXPECT_EQ(c->lineEntries[1]->platformDirective, "#!macos-only ");
    EXPECT_EQ(c->lineEntries[1]->kind, QVConfigurationLineKindItem);
    EXPECT_EQ(c->lineEntries[2]->kind, QVConfigurationLineKindComment);
    EXPECT_FALSE(c->lineEntries[2]->platformDirective.has_value());
    EXPECT_EQ(c->lineEntries[3]->platformDirective, "#!MACOS-ONLY\t");
    EXPECT_EQ(c->lineEntries[4]->kind, QVConfigurationLineKindComment);  // not a directive
    EXPECT_EQ(c->lineEntries[5]->kind, QVConfigurationLineKindComment);

    EXPECT_EQ(QVModule::lineByApplyingPlatformDirectives("#!macos-only", "macos"), "");
    EXPECT_EQ(QVModule::lineByApplyingPlatformDirectives("  x = 1  ", "macos"), "  x = 1  ");
    EXPECT_EQ(QVModule::lineByApplyingPlatformDirectives("#!iOS-only a", "macos"), std::nullopt);
    EXPECT_EQ(QVModule::mitmHostsFromHostnameValue("%append% a.test , b.test,, b.test"),
              (std::vector<std::string>{"a.test", "b.test", "b.test"}));
}

// ---- Module arguments ----------------------------------------------------------------

TEST(QVConfigurationArguments, BodiesDefaultsAndSubstitution) {
    QVModule::Arguments d;
    QVModule::parseModuleArgumentsBody("a:1, b:\"x, y\", c, :dropped, a:2,,", d);
    EXPECT_EQ(d, (QVModule::Arguments{{"a", "2"}, {"b", "x, y"}, {"c", ""}}));

    struct Case {
        const char* line;
        std::optional<QVModule::Arguments> args;
        const char* expected;
    } cases[] = {
        {"v={{{a}}}", std::nullopt, "v=2"},
        {"v={{{a}}}", QVModule::Arguments{{"a", "caller"}}, "v=caller"},
        {"v={{{ a }}}", std::nullopt, "v="},
        {"v={{{ a }}}", QVModule::Arguments{{" a ", "spaced"}}, "v=spaced"},
        {"v={{{missing}}}", std::nullopt, "v="},
        {"v={{{a", std::nullopt, "v={{{a"},
        {"{{{x}}}{{{b}}}", QVModule::Arguments{{"x", "{{{a}}}"}}, "{{{a}}}x, y"},
    };
    for (const auto& k : cases)
        EXPECT_EQ(QVModule::resolvedLineByReplacingModuleVariables(k.line, k.args, d), k.expected)
            << k.line;
}

TEST(QVConfigurationArguments, ProfileUsesLaterArgumentsLineAndCallerValues) {
    std::string text = "[General]\nport = {{{p}}}\nsocks-port = {{{s\n#!arguments = p:7001\n";
    auto c = parse(text);
    EXPECT_EQ(c->httpPort, 7001);
    EXPECT_TRUE(c->lineEntries[2]->hasModuleVariables);
    EXPECT_EQ(c->lineEntries[1]->rawLine, "port = {{{p}}}");
    EXPECT_EQ(c->lineEntries[3]->kind, QVConfigurationLineKindComment);
    auto withArgs = QVConfiguration::createWithContent(text, QVModule::Arguments{{"p", "7002"}});
    EXPECT_EQ(withArgs->httpPort, 7002);
}

// ---- Includes -------------------------------------------------------------------------

TEST(QVConfigurationIncludes, RelativePathsPatternsCyclesAndMissingFiles) {
    TempDir dir;
    dir.write("parts/rules-a.conf", "DOMAIN,a.example.test,DIRECT\n#!include ../main.conf\n");
    dir.write("parts/rules-b.conf", "DOMAIN,b.example.test,DIRECT\n");
    dir.write("parts/empty.conf", "");
    dir.write("general.conf", "[General]\nport = 7100\n");
    std::string main = dir.write("main.conf",
                                 "include = general.conf\n[General]\ninclude general.conf\n[Rule]\n"
                                 "#!include parts/rules-*.conf\n#!include "
                                 "\"parts/empty.conf\"\n#!includeparts/rules-b.conf\n"
                                 "#!include missing.conf\n");
    auto c = QVConfiguration::createWithFilePath(main);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->path, main);
    EXPECT_EQ(c->httpPort, 7100);  // from the bare include before the first header
    // a and b from the pattern; rules-b again and main.conf are already visited.
    EXPECT_EQ(c->rules.size(), 3u);  // two rules and the default final rule
    ASSERT_TRUE(c->includedLineIndexes);
    // general.conf (2 lines + trailing empty), rules-a (3), rules-b (2).
    EXPECT_EQ(c->includedLineIndexes->size(), 8u);
    for (size_t i : *c->includedLineIndexes) EXPECT_TRUE(c->lineEntries[i]->includedFromFile);
    // The bare form after "[General]" is an item of [General]; empty and missing
    // files are reported as not expanded.
    std::vector<std::string> advisories;
    for (const auto& l : c->errorLines)
        if (l->errorIsAdvisory) advisories.push_back(l->oriString);
    EXPECT_EQ(advisories, (std::vector<std::string>{"#!include \"parts/empty.conf\"",
                                                    "#!include missing.conf"}));
    EXPECT_EQ(errorTexts(*c).size(), 3u);  // and the [General] item without "="
}

TEST(QVConfigurationIncludes, DirectiveForms) {
    using Path = std::optional<std::string>;
    struct Case {
        const char* line;
        bool bareAllowed;
        Path path;
    };
    const Case cases[] = {
        {"#!include a.conf", false, "a.conf"},
        {"  #!INCLUDE  = b.conf \r", false, "b.conf"},
        {"#!Includec.conf", false, "c.conf"},
        {"INCLUDE\td.conf", true, "d.conf"},
        {"Include=e.conf", true, "e.conf"},
        {"include f.conf", false, std::nullopt},  // the bare form only before any header
        {"includeg.conf", true, std::nullopt},
        {"include", true, std::nullopt},
        {"#!include =  ", false, std::nullopt},
        {"# include h.conf", true, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(QVConfiguration::includeDirectivePath(c.line, c.bareAllowed), c.path) << c.line;
}

TEST(QVConfigurationIncludes, WithoutBasePathNothingExpands) {
    auto c = parse("#!include other.conf\n[General]\n");
    ASSERT_EQ(c->errorLines.size(), 1u);
    EXPECT_TRUE(c->errorLines[0]->errorIsAdvisory);
    EXPECT_EQ(c->errorLines[0]->lineNum, 1);  // the directive's own line
    EXPECT_EQ(c->lineEntries[0]->kind, QVConfigurationLineKindComment);
    EXPECT_FALSE(c->includedLineIndexes.has_value());
}

TEST(QVConfigurationIncludes, NestingStopsAtEightLevels) {
    TempDir dir;
    for (int i = 0; i < 10; ++i)
        dir.write("f" + std::to_string(i) + ".conf",
                  "#!include f" + std::to_string(i + 1) + ".conf\n");
    dir.write("f10.conf", "[General]\n");
    auto c = QVConfiguration::createWithFilePath(dir.write("top.conf", "#!include f0.conf\n"));
    ASSERT_TRUE(c);
    ASSERT_EQ(c->errorLines.size(), 1u);
    EXPECT_EQ(c->errorLines[0]->oriString, "#!include f8.conf");
}

// ---- [General] and [Replica] -------------------------------------------------------------

TEST(QVConfigurationGeneral, BooleanReadings) {
    struct Case {
        const char* value;
        bool expected;
    } cases[] = {{"true", true},   {"yes", true}, {"1", true},   {"Y", true},
                 {"007", true},    {"+1", true},  {"on", false}, {"off", false},
                 {"false", false}, {"0", false},  {"", false},   {"no", false}};
    for (const auto& k : cases) {
        auto c = parse(std::string("[General]\nipv6 = ") + k.value + "\nmenu-bar-show-speed = " +
                       k.value + "\n[MITM]\nenable = " + k.value + "\n");
        EXPECT_EQ(c->IPv6Enabled, k.expected) << k.value;
        EXPECT_EQ(c->showSpeedOnMenubar, k.expected) << k.value;
        EXPECT_EQ(c->mitm_Enabled, k.expected) << k.value;
    }
}

TEST(QVConfigurationGeneral, ListenAddressesAndAliases) {
    struct Case {
        const char* line;
        int64_t httpPort, socksPort;
        const char* httpInterface;
        bool wifi;
        const char* raw;  // the entry's canonical line, or nullptr when unchanged
    } cases[] = {
        {"http-listen = 0.0.0.0", 6152, 8119, "127.0.0.1", true, "port = 6152"},
        {"socks5-listen = user:pw@[::1]:7891", 8118, 7891, "127.0.0.1", false, "socks-port = 7891"},
        {"http-listen = 192.168.1.2:7000", 7000, 8119, "192.168.1.2", false, "port = 7000"},
        {"http-listen = 7001", 7001, 8119, "127.0.0.1", false, "port = 7001"},
        {"http-listen = 70000", 8118, 8119, "127.0.0.1", false, nullptr},
    };
    for (const auto& k : cases) {
        auto c = parse(std::string("[General]\n") + k.line + "\n");
        EXPECT_EQ(c->httpPort, k.httpPort) << k.line;
        EXPECT_EQ(c->socksPort, k.socksPort) << k.line;
        EXPECT_EQ(c->httpInterface, k.httpInterface) << k.line;
        EXPECT_EQ(c->allowWifiAccess, k.wifi) << k.line;
        EXPECT_EQ(c->lineEntries[1]->rawLine, k.raw ? k.raw : k.line) << k.line;
        EXPECT_EQ(hasError(*c, "Illegal listen address"), k.raw == nullptr) << k.line;
    }
}

TEST(QVConfigurationGeneral, KeysWithWordsOfTheirOwn) {
    auto c = parse(
        "[General]\nblock-quic = All-Proxy\nsniffing-timeout = 250\nhttp-auth = a:b\n"
        "http-auth = c:d\nport = 1\nport = 2\nalways-ip-address = off\n"
        "external-http-controller = *:9090\nexternal-controller-access = pw@0.0.0.0:6170\n"
        "http-api = sec@127.0.0.1:6171\nhttp-api-ui = false\ndoh-service = cloudflare\n"
        "dns-direct-system = true\ndns-fallback-system = true\nfallback-dns-server = 192.0.2.9\n"
        "global-underlying-proxy = \t\nudp-policy-not-supported-behaviour = maybe\n"
        "proxy-test-url = not a url\ncustom-key = 1\nno equals sign\n");
    EXPECT_EQ(c->blockQUIC, 2);
    EXPECT_EQ(c->blockQUICWrittenAs, "all-proxy");
    EXPECT_DOUBLE_EQ(c->sniffingTimeout, 0.25);
    EXPECT_EQ(c->authArray, (std::vector<std::string>{"a:b", "c:d"}));
    EXPECT_EQ(c->httpPort, 2);
    EXPECT_TRUE(c->alwaysRealIPs.empty());
    EXPECT_EQ(c->externalAccess, "http://username:pw@0.0.0.0:6170");
    EXPECT_EQ(c->externalHTTPController, "http://127.0.0.1:6171");  // http-api wins later
    EXPECT_EQ(c->externalHTTPSecret, "sec");
    EXPECT_FALSE(c->externalHTTPUI);
    EXPECT_EQ(c->dohServices, std::vector<std::string>{"cloudflare"});
    EXPECT_EQ(c->directDNSServers, std::vector<std::string>{"system"});
    EXPECT_EQ(c->fallbackDNSServers, (std::vector<std::string>{"192.0.2.9", "system"}));
    EXPECT_FALSE(c->globalUnderlyingProxy.has_value());
    EXPECT_FALSE(c->udpPolicyNotSupportedBehaviour.has_value());
    EXPECT_FALSE(c->proxyTestURL.has_value());
    const auto& e = c->lineEntries;
    EXPECT_EQ(e[10]->rawLine, "external-http-controller = 127.0.0.1:6171");
    EXPECT_EQ(e[11]->rawLine, "external-http-ui = false");
    EXPECT_EQ(e[12]->rawLine, "doh = cloudflare");
    EXPECT_EQ(e[13]->rawLine, "direct-dns-server = system");
    EXPECT_EQ(e[14]->rawLine, "fallback-dns-server = system");
    EXPECT_EQ(errorTexts(*c), (std::vector<std::string>{"Illegal proxy-test-url", "<no text>"}));

    auto wild = parse("[General]\nexternal-http-controller = ::1\nalways-ip-address = TRUE\n");
    EXPECT_EQ(wild->externalHTTPController, "http://[::1]");
    EXPECT_EQ(wild->alwaysRealIPs, std::vector<std::string>{"*"});
    EXPECT_EQ(wild->lineEntries[2]->rawLine, "always-real-ip = *");
    auto star = parse("[General]\nexternal-http-controller = *:9090\n");
    EXPECT_EQ(star->externalHTTPController, "http://0.0.0.0:9090");
}

TEST(QVConfigurationGeneral, Replica) {
    auto c = parse(
        "[Replica]\nkeyword-filter = Foo,BAR\nkeyword-filter-type = greylist\n"
        "hide-crash-reporter-request = TRUE\nhide-udp = yes\n");
    EXPECT_EQ(c->keywords, (std::vector<std::string>{"foo", "bar"}));
    EXPECT_FALSE(c->keywordFilterType.has_value());
    EXPECT_TRUE(c->hideCrashlyticsRequest);
    EXPECT_TRUE(c->hideUDP);
    EXPECT_EQ(c->lineEntries[3]->rawLine, "hide-crashlytics-request = true");
}

// ---- DNS ----------------------------------------------------------------------------------

TEST(QVConfigurationDNS, ServerLists) {
    struct Case {
        const char* value;
        std::vector<std::string> servers, doh;
        const char* error;
    } cases[] = {
        {"192.0.2.1, 192.0.2.2:5353, tcp://192.0.2.3, https://192.0.2.4/dns-query",
         {"192.0.2.1", "192.0.2.2:5353", "tcp://192.0.2.3"},
         {"https://192.0.2.4/dns-query"},
         nullptr},
        {"system", {"system"}, {}, nullptr},
        {"force-syslib", {"force-syslib"}, {}, nullptr},
        {"192.0.2.1:053", {}, {}, "DNS config wrong server address"},
        {"[2001:db8::1]:053", {"[2001:db8::1]:053"}, {}, nullptr},
        {"dns.example.test", {}, {}, "DNS config wrong server address"},
        {"192.0.2.1#disable-qtype=28,65, 192.0.2.2",
         {"192.0.2.1#disable-qtype=28,65", "192.0.2.2"},
         {},
         nullptr},
        {"192.0.2.1#h3, 192.0.2.2,,", {"192.0.2.1#h3", "192.0.2.2"}, {}, nullptr},
        {",", {}, {}, "DNS config no server address"},
    };
    for (const auto& k : cases) {
        auto c = parse(std::string("[General]\ndns-server = ") + k.value + "\n");
        EXPECT_EQ(c->dnsServers, k.servers) << k.value;
        EXPECT_EQ(c->dohServices, k.doh) << k.value;
        if (k.error)
            EXPECT_TRUE(hasError(*c, k.error)) << k.value;
        else
            EXPECT_TRUE(c->errorLines.empty()) << k.value;
    }
}

TEST(QVConfigurationDNS, EncryptedListsSeedsAndRepeats) {
    auto c = parse(
        "[General]\nencrypted-dns-server = tls://192.0.2.1:853, quic://192.0.2.2, "
        "h3://192.0.2.4/dns-query\ndot = 192.0.2.3\ndot = 192.0.2.5\n"
        "dns-server = 192.0.2.8\ndns-server = 192.0.2.9\n");
    EXPECT_EQ(c->dotServices, (std::vector<std::string>{"192.0.2.1:853", "192.0.2.3"}));
    EXPECT_EQ(c->doqServers, std::vector<std::string>{"192.0.2.2"});
    EXPECT_EQ(c->doh3Services, std::vector<std::string>{"https://192.0.2.4/dns-query"});
    EXPECT_EQ(errorTexts(*c), (std::vector<std::string>{"Multiple DoT Configuration",
                                                        "Multiple DNS Configuration"}));

    auto dup = parse("[General]\ndot = 192.0.2.3\nencrypted-dns-server = tls://192.0.2.3\n");
    EXPECT_EQ(dup->dotServices, std::vector<std::string>{"192.0.2.3"});

    auto doh = parse("[General]\ndoh = cloudflare, 192.0.2.4/dns-query\n");
    EXPECT_EQ(doh->dohServices, (std::vector<std::string>{"cloudflare", "192.0.2.4/dns-query"}));
    auto bad = parse("[General]\ndoh = https://\n");
    EXPECT_TRUE(bad->dohServices.empty());
    EXPECT_TRUE(hasError(*bad, "Illegal DoH Service"));

    auto fallback = parse(
        "[General]\ndns-fallback-system = true\nfallback-dns-server = 192.0.2.9\n"
        "fallback-dns-server = 192.0.2.10\n");
    EXPECT_EQ(fallback->fallbackDNSServers, (std::vector<std::string>{"192.0.2.9", "system"}));
    EXPECT_TRUE(hasError(*fallback, "Multiple fallback-dns-server Configuration"));
}

TEST(QVConfigurationDNS, Section) {
    auto c = parse(
        "[DNS]\nDOH-SERVICE = https://d.example.test/q\nnas.example.test = 192.0.2.7\n"
        "nas2 = 1.2.3.4, name\nno-equals\nhijack-dns = 192.0.2.1\n");
    EXPECT_EQ(c->dohServices, std::vector<std::string>{"https://d.example.test/q"});
    EXPECT_EQ(c->lineEntries[1]->rawLine, "doh = https://d.example.test/q");
    EXPECT_EQ(c->lineEntries[1]->sectionName, "general");
    EXPECT_EQ(c->lineEntries[2]->sectionName, "host");
    EXPECT_EQ(c->hosts.size(), 1u);
    EXPECT_EQ(c->lineEntries[3]->sectionName, "dns");
    EXPECT_EQ(errorTexts(*c), std::vector<std::string>{"Build DNS error: missing '=' separator"});
    EXPECT_EQ(c->hijackDNS, std::vector<std::string>{"192.0.2.1:53"});
}

TEST(QVConfigurationDNS, HijackRoutesAndLogLevels) {
    auto c = parse(
        "[General]\nhijack-dns = *, 192.0.2.1, 2001:db8::1, [2001:db8::2], "
        "192.0.2.3:5353, 192.0.2.4:0053, bad.host, 192.0.2.5:0\n");
    EXPECT_EQ(c->hijackDNS,
              (std::vector<std::string>{"*:53", "192.0.2.1:53", "[2001:db8::1]:53",
                                        "[2001:db8::2]:53", "192.0.2.3:5353", "192.0.2.4:0053"}));
    auto none = parse("[General]\nhijack-dns = 192.0.2.1\nhijack-dns = bad.host\n");
    EXPECT_TRUE(none->hijackDNS.empty());
    EXPECT_TRUE(hasError(*none, "Invalid hijack-dns value: bad.host"));

    auto routes = parse(
        "[General]\ntun-included-routes = 10.0.0.0/8,bad,192.168.0.0/16\n"
        "tun-excluded-routes = 10.0.0.0/8\nbypass-tun = 1.0.0.0/8\n"
        "bypass-tun = nope\nalways-real-ip = a,,b\n");
    EXPECT_TRUE(routes->tunIncludedRoutes.empty());
    EXPECT_EQ(routes->tunExcludedRoutes, std::vector<std::string>{"10.0.0.0/8"});
    EXPECT_TRUE(routes->bypassTUN.empty());
    EXPECT_EQ(routes->alwaysRealIPs, (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(errorTexts(*routes), (std::vector<std::string>{"Unknow TUN exclude routes IPCIDR",
                                                             "Unknow TUN exclude routes IPCIDR"}));

    struct Case {
        const char* value;
        int64_t level;
    } levels[] = {{"none", -9999}, {"fatal", 1},   {"Warning", 2},      {"NOTIFY", 3},
                  {"info", 4},     {"Verbose", 5}, {"qv_tracemode", 6}, {"qv_5384_tuningmode", 7},
                  {"loud", 2}};
    for (const auto& k : levels) {
        auto l = parse(std::string("[General]\nloglevel = ") + k.value + "\n");
        EXPECT_EQ(l->logLevel, k.level) << k.value;
    }
    auto direct = std::make_shared<QVConfiguration>();
    direct->processLogLevel(QVLine::createWithString("x"), "Verbose");
    EXPECT_EQ(direct->logLevel, 2);
}

TEST(QVConfigurationDNS, ServerListSplitter) {
    EXPECT_EQ(qv_config_split_server_list("a#x=1,2 ,b, c#y=1&z=2,3,d"),
              (std::vector<std::string>{"a#x=1,2", "b", "c#y=1&z=2,3", "d"}));
    EXPECT_EQ(qv_config_split_server_list(" , ,"), std::vector<std::string>{});
    EXPECT_EQ(qv_split_top_level_commas("a,(b,c),\"d,e\",'f,g'"),
              (std::vector<std::string>{"a", "(b,c)", "\"d,e\"", "'f,g'"}));
    EXPECT_EQ(qv_split_top_level_commas(""), std::vector<std::string>{""});
}

// ---- Object sections ----------------------------------------------------------------------

// The [MITM] keys as the interception switchboard receives them; the last
// line of a key wins.
TEST(QVConfigurationSections, MitMKeys) {
    using Hosts = std::vector<std::string>;
    struct Fields {
        bool enable, skip, h2, quic;
        std::string p12, pass;
        Hosts hosts, disabled;
        bool operator==(const Fields&) const = default;
    };
    struct Case {
        const char* section;
        Fields expected;
    };
    const Fields defaults{false, false, true, false, "", "", {}, {}};
    const Case cases[] = {
        {"", defaults},
        {"enable = true\nskip-server-cert-verify = 1\nh2 = false\nauto-quic-block = yes\n",
         {true, true, false, true, "", "", {}, {}}},
        {"Enable = TRUE\nH2 = no\nAUTO-QUIC-BLOCK = true\n",
         {true, false, false, true, "", "", {}, {}}},
        {"ca-p12 = MIIabc+/=\nca-passphrase = pa=ss\n",
         {false, false, true, false, "MIIabc+/=", "pa=ss", {}, {}}},
        {"hostname = %INSERT% -a.test, *.b.test:8443 ,, c.test/api/*\n"
         "hostname-disabled = d.test:443, <ip-address>\n",
         {false, false, true, false, "", "", {"-a.test", "*.b.test:8443", "c.test/api/*"},
          {"d.test:443", "<ip-address>"}}},
        {"hostname = a.test\nhostname = b.test\nhostname-disabled = c.test\nhostname-disabled =\n",
         {false, false, true, false, "", "", {"b.test"}, {}}},
        {"enable = true\nenable = on\n", defaults},  // "on" is no boolean yes here
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.section);
        auto c = parse(std::string("[MITM]\n") + k.section);
        const Fields got{c->mitm_Enabled,     c->mitm_SkipCertVerify, c->mitm_H2Enabled,
                         c->mitm_AutoQUICBlock, c->mitm_P12,          c->mitm_Pass,
                         c->mitm_Hosts,       c->mitm_HostnameDisabled};
        EXPECT_TRUE(got == k.expected);
        EXPECT_TRUE(errorTexts(*c).empty());
    }
}

TEST(QVConfigurationSections, ObjectSectionRefusals) {
    auto c = parse(
        "[Proxy]\nA = http, a.example.test, 80\nA = http, b.example.test, 80\n"
        "a = http, c.example.test, 80\nS = Snell, s.example.test, 1\nX = warpdrive, x, 1\n"
        "[Proxy Group]\nA = select, a\nA = select, a\n"
        "[Rule]\nDOMAIN,x.example.test,A\nDOMAIN,x.example.test,A\nNONSENSE\n"
        "[Host]\nssid:Home = server:192.0.2.53, 192.0.2.54\nssid: = server:192.0.2.1\n"
        "[MITM]\nhostname = %APPEND% a.test,, b.test\nhostname = c.test\nweird = 1\nnothing\n"
        "[Body Rewrite]\nhttp-response-jq ^http://j 'not a (program'\nbad\n"
        "[Script]\nE = \nN\nOK = type=generic, script-path=/tmp/x.js\nP = type=rule\n"
        "[Module]\n~/veyra-missing-module.module\n"
        "[SSID Setting]\nHome\n");
    EXPECT_EQ(c->policies.size(), 2u);  // A and a; names differ only in case
    EXPECT_EQ(c->policyGroups.size(), 1u);
    EXPECT_EQ(c->rules.size(), 3u);  // two identical rules and the default final rule
    EXPECT_TRUE(c->hosts.empty());
    ASSERT_EQ(c->suspends.size(), 1u);
    EXPECT_EQ(c->suspends[0]->SSID, "Home");
    EXPECT_EQ(c->suspends[0]->dnsServers, (std::vector<std::string>{"192.0.2.53", "192.0.2.54"}));
    EXPECT_EQ(c->mitm_Hosts, std::vector<std::string>{"c.test"});
    EXPECT_TRUE(c->bodyRewrites.empty());
    EXPECT_EQ(c->scripts.size(), 1u);
    ASSERT_EQ(c->modules.size(), 1u);
    EXPECT_TRUE(c->modules[0].isFile);
    EXPECT_EQ(
        errorTexts(*c),
        (std::vector<std::string>{
            // A refused line object's own reason, where it gave one.
            "Duplicate policy error",
            "Unsupported policy type: 'warpdrive'. Raw: <redacted warpdrive configuration>",
            "Duplicate policy group error", "Rule entry has too few fields", "Build host error",
            "MitM paramaters error", "the jq program is invalid; the rule was skipped",
            "Build body rewrite error", "Build script error: empty name or value",
            "Build script error: missing '=' separator", "Build script error",
            "Build SSID Setting entry error"}));
    for (const auto& l : c->errorLines)
        EXPECT_EQ(l->errorIsAdvisory,
                  *l->error == "the jq program is invalid; the rule was skipped");
}

TEST(QVConfigurationSections, ProviderLinesAndInlineSets) {
    struct Case {
        const char* line;
        const char* written;  // nullptr: refused
    } rules[] = {
        {"Set = type=http, behavior=domain, url=u1",
         "Set = type=http, behavior=domain, url=u1, interval=86400, format=mihomo-yaml"},
        {"Set = type=file, path=/tmp/a.list",
         "Set = type=file, behavior=classical, path=/tmp/a.list, interval=86400, "
         "format=mihomo-yaml"},
        {"Set = behavior=classical", nullptr},
        {"Set = TYPE=HTTP, URL=https://h/x?a=b",
         "Set = type=http, behavior=classical, "
         "url=https://h/x?a=b, interval=86400, "
         "format=mihomo-yaml"},
        {"Set = type=http, url=u1, interval=abc, policy=\"My Proxy\" # note",
         "Set = type=http, behavior=classical, url=u1, interval=0, format=mihomo-yaml, "
         "policy=\"My Proxy\" // note"},
        {" = type=http, url=u1", nullptr},
        {"no equals", nullptr},
    };
    for (const auto& k : rules) {
        auto p = QVRuleProvider::createWithLine(QVLine::createWithString(k.line, 3));
        if (!k.written) {
            EXPECT_FALSE(p) << k.line;
            continue;
        }
        ASSERT_TRUE(p) << k.line;
        EXPECT_EQ(p->toString(), k.written);
        EXPECT_EQ(p->lineNum, 3);
    }
    auto proxy = QVProxyProvider::createWithLine(QVLine::createWithString(
        "\"P\" = type=http, url=u1, filter=HK|JP, exclude-filter=test, underlying-proxy=My Hop"));
    ASSERT_TRUE(proxy);
    EXPECT_EQ(proxy->name, "P");
    EXPECT_EQ(proxy->toString(),
              "P = type=http, url=u1, interval=86400, format=mihomo-yaml, filter=HK|JP, "
              "exclude-filter=test, underlying-proxy=\"My Hop\"");

    auto c = parse(
        "[Rule Provider]\nMy Set = type=http, url=u1\n[Ruleset My Set]\nA\n"
        "[Ruleset Office]\nDOMAIN , a.example.test # c\n\nIP-CIDR,10.0.0.0/8\n"
        "[Ruleset  ]\nB\n");
    ASSERT_EQ(c->ruleProviders.size(), 2u);
    const auto& office = c->ruleProviders[1];
    EXPECT_TRUE(office->isInlineSection);
    EXPECT_EQ(office->toString(), "Office = type=inline, format=native");
    EXPECT_EQ(office->inlineSectionString(),
              "[Ruleset Office]\nDOMAIN,a.example.test\nIP-CIDR,10.0.0.0/8\n");
    EXPECT_EQ(c->_inlineRulesetSourceSnapshots.size(), 1u);
    EXPECT_EQ(errorTexts(*c),
              (std::vector<std::string>{"Duplicate rule provider error",
                                        "Build inline rule set error: empty name"}));
}

// ---- WireGuard and Tailscale ------------------------------------------------------------

TEST(QVConfigurationWireGuard, PeerValuesAndResolution) {
    auto c = parse(
        "[Proxy]\nW = wireguard, section-name=Home\nX = wireguard, section-name=Lab\n"
        "Y = amneziawg, section-name=Plain\nZ = wireguard, section-name=Gone\n"
        "[WireGuard Home]\nallowed-ips = 10.0.0.0/8\nwg-mtu = 1280\nmtu = 1420\n"
        "private-key = PRIV\njc = 3\n"
        "peer = (public-key = PUB, allowed-ips = \"0.0.0.0/0, ::/0\", endpoint = 192.0.2.1:51820, "
        "client-id = 1/2/3), (public-key = OTHER)\n"
        "peer = (public-key = THIRD)\n"
        "[AmneziaWG Lab]\npeer = (endpoint = [2001:db8::1]:51820, public-key = K)\n"
        "[AmneziaWG Plain]\nprivate-key = P2\npeer = ()\n"
        "peer = (endpoint = h.example.test:1, public-key = K2, client-id = 01/2/3)\n"
        "[WireGuard Bad]\npeer = (endpoint = 2001:db8::1:51820, public-key = Z)\n");
    const auto& home = c->wireGuardSections["Home"];
    auto get = [&](const QVConfiguration::KeyTable& t, const char* k) -> std::string {
        for (const auto& [key, v] : t)
            if (key == k) return v;
        return "<none>";
    };
    EXPECT_EQ(get(home, "allowed-ips"), "10.0.0.0/8");
    EXPECT_EQ(get(home, "wg-mtu"), "1280");
    EXPECT_EQ(get(home, "peer-public-key"), "PUB");
    EXPECT_EQ(get(home, "server"), "192.0.2.1");
    EXPECT_EQ(get(home, "reserved"), "1,2,3");
    const auto& plain = c->wireGuardSections["Plain"];
    EXPECT_EQ(get(plain, "server"), "h.example.test");
    EXPECT_EQ(get(plain, "reserved"), "<none>");
    EXPECT_EQ(get(c->wireGuardSections["Lab"], "server"), "2001:db8::1");

    std::vector<std::string> texts = errorTexts(*c);
    auto count = [&](const std::string& t) { return std::count(texts.begin(), texts.end(), t); };
    EXPECT_EQ(count("WireGuard section Home has more than one peer; only the first is used"), 2);
    EXPECT_EQ(count("WireGuard section Bad peer endpoint must be host:port"), 1);
    EXPECT_EQ(count("WireGuard section Plain peer is malformed"), 1);
    EXPECT_EQ(count("WireGuard section Home has AmneziaWG parameter `jc`; use an [AmneziaWG] "
                    "section"),
              1);
    EXPECT_EQ(count("WireGuard policy references a [AmneziaWG] section: Lab"), 1);
    EXPECT_EQ(count("AmneziaWG section Plain has no obfuscation parameters; this is plain "
                    "WireGuard"),
              1);
    EXPECT_EQ(count("WireGuard section not found: Gone"), 1);
    auto w = c->policies[0];
    EXPECT_EQ(w->host, "192.0.2.1");
    EXPECT_EQ(w->port, 51820);
    EXPECT_EQ(w->password, "PRIV");
    EXPECT_EQ(w->tranOptions->wgMTU, 1280);
    EXPECT_EQ(w->tranOptions->allowedIPs, std::vector<std::string>{"10.0.0.0/8"});
    // Y is complete apart from its advisory: the error text is that advisory.
    EXPECT_TRUE(c->policies[2]->errorIsAdvisory);
}

TEST(QVConfigurationTailscale, SectionValidationAndQuestions) {
    auto only = parse("[Tailscale]\n");
    ASSERT_TRUE(only->tailscaleConfig);
    EXPECT_TRUE(only->errorLines.empty());

    auto noKey = parse("[Tailscale]\nexit-node = a\nnonsense\n");
    EXPECT_EQ(errorTexts(*noKey),
              (std::vector<std::string>{"<no text>", "[Tailscale] section requires auth-key"}));
    EXPECT_EQ(noKey->errorLines[1]->oriString, "[Tailscale]");

    auto c = parse(
        "[Tailscale office]\nauth-key = tskey-auth-x\nexit-node = a\n"
        "[Tailscale]\nexit-node = b\ncolor = blue\n"
        "[Rule]\nFINAL,DIRECT\n");
    EXPECT_EQ(errorTexts(*c), std::vector<std::string>{
                                  "Duplicate [Tailscale] section \xE2\x80\x94 only one Tailscale "
                                  "instance is allowed"});
    EXPECT_EQ(c->tailscaleConfig->exitNode, "b");
    EXPECT_EQ(c->tailscaleConfig->unknownKeys(), std::vector<std::string>{"color"});
    EXPECT_TRUE(c->tailscaleConfigured());
    EXPECT_TRUE(c->tailscaleExitNodeUnrouted());

    auto routed = parse(
        "[Tailscale]\nauth-key = tskey-auth-x\nexit-node = a\n"
        "[Proxy Group]\nG = ssid, default=DIRECT, cellular=TAILSCALE\n");
    EXPECT_TRUE(routed->tailscaleReferencedByRules());
    EXPECT_FALSE(routed->tailscaleExitNodeUnrouted());
    EXPECT_TRUE(routed->errorLines.empty());
}

// ---- Post-passes ------------------------------------------------------------------------

TEST(QVConfigurationPostPasses, ReferenceChecks) {
    struct Case {
        const char* profile;
        std::vector<std::string> errors;
    } cases[] = {
        {"[Rule]\nFINAL,proxy\n", {}},
        {"[Proxy]\nd = direct\n[Rule]\nFINAL,proxy\n",
         {"Rule references undefined policy 'proxy' \xE2\x80\x94 it will fail closed with REJECT"}},
        {"[Proxy Group]\nProxy = select, DIRECT\n[Rule]\nFINAL,PROXY\n", {}},
        {"[Proxy Group]\nPROXY = select, DIRECT\n[Rule]\nFINAL,Proxy\n", {}},
        {"[Proxy Group]\nGroup = select, DIRECT\n[Rule]\nFINAL,group\n",
         {"Rule references undefined policy 'group' \xE2\x80\x94 it will fail closed with REJECT"}},
        {"[Proxy Group]\nG = select, reject-tinygif, Nope, policy-provider:Pp, "
         "include-other-group=Missing\n",
         {"Policy group 'G' references undefined policy 'Nope' \xE2\x80\x94 it will fail closed "
          "with REJECT",
          "Policy group 'G' references undefined proxy provider 'Pp'",
          "Policy group 'G' include-other-group references undefined policy group 'Missing'"}},
        {"[Rule]\nFINAL,TAILSCALE\n",
         {"Rule references undefined policy 'TAILSCALE' \xE2\x80\x94 it will fail closed with "
          "REJECT"}},
    };
    for (const auto& k : cases) {
        auto c = parse(k.profile);
        EXPECT_EQ(errorTexts(*c), k.errors) << k.profile;
        for (const auto& l : c->errorLines) EXPECT_TRUE(l->errorIsAdvisory);
    }
    auto canon = parse("[Proxy Group]\nG = select, reject-tinygif\n");
    EXPECT_EQ(canon->policyGroups[0]->policyNames, std::vector<std::string>{"REJECT-TINYGIF"});
}

TEST(QVConfigurationPostPasses, GroupExtensions) {
    auto c = parse(
        "[General]\nproxy-test-url = http://t.example.test/204\ntest-timeout = 7\n"
        "[Proxy]\nd = direct\nP1 = http, a.example.test, 80\nP2 = http, b.example.test, 80\n"
        "[Proxy Provider]\nG = type=http, url=u\nG-policy-path = type=http, url=u\n"
        "[Proxy Group]\nA = select, P2, include-all-proxies=true, include-other-group=B\n"
        "B = select, P1, include-other-group=A\n"
        "F = fallback, P1\nU = url-test, P1, url=http://own.example.test/, timeout=3\n"
        "G = select, policy-path=https://s.example.test/l, external-policy-modifier=a=1,b=2\n");
    std::map<std::string, std::shared_ptr<QVPolicyGroup>> g;
    for (const auto& x : c->policyGroups) g[x->name] = x;
    EXPECT_EQ(g["A"]->policyNames, (std::vector<std::string>{"P2", "P1"}));
    EXPECT_EQ(g["A"]->declaredPolicyNames, std::vector<std::string>{"P2"});
    EXPECT_EQ(g["B"]->policyNames, (std::vector<std::string>{"P1", "P2"}));
    EXPECT_EQ(g["F"]->url, "http://t.example.test/204");
    EXPECT_EQ(g["F"]->timeout, 7);
    EXPECT_EQ(g["U"]->url, "http://own.example.test/");
    EXPECT_EQ(g["U"]->timeout, 3);
    EXPECT_EQ(g["G"]->policyPathProviderName, "G-policy-path-2");
    ASSERT_EQ(c->proxyProviders.size(), 3u);
    EXPECT_TRUE(c->proxyProviders[2]->synthesizedFromGroup);
    EXPECT_EQ(c->proxyProviders[2]->format, "auto");
    EXPECT_EQ(c->proxyProviders[2]->interval, 86400);
    EXPECT_TRUE(c->errorLines.empty()) << errorTexts(*c).size();
}

TEST(QVConfigurationPostPasses, GlobalClientFingerprint) {
    const char* proxies =
        "[Proxy]\nT = trojan, t.example.test, 443, password=p, tls=true\n"
        "O = trojan, o.example.test, 443, password=p, tls=true, client-fingerprint=firefox\n"
        "S = ss, s.example.test, 8388, aes-128-gcm, p\n"
        "V = vless, v.example.test, 443, uuid=U, reality=true, public-key=PK\n";
    auto c = parse(std::string("[General]\nglobal-client-fingerprint = chrome\n") + proxies);
    std::map<std::string, std::string> inherited;
    for (const auto& p : c->policies) inherited[p->name] = p->tranOptions->inheritedFingerprint;
    EXPECT_EQ(inherited["T"], "chrome");
    EXPECT_EQ(inherited["O"], "");
    EXPECT_EQ(inherited["S"], "");
    EXPECT_EQ(inherited["V"], "chrome");
    auto unknown =
        parse(std::string("[General]\nglobal-client-fingerprint = netscape\n") + proxies);
    for (const auto& p : unknown->policies) EXPECT_EQ(p->tranOptions->inheritedFingerprint, "");
}

// The user reads the error lines and notices with their line numbers; each
// says why, as the refused line object said it, and no secret of the line.
TEST(QVConfigurationSections, ErrorLinesSayWhyAndNoticesNameTheirLine) {
    // Notices reach the ring of recent entries; the console stays quiet (an
    // empty section mask prints nothing).
    auto& log = QVLogManager::sharedInstance();
    const int64_t savedLevel = log.currentNSLogLevel();
    const int64_t savedSection = log.currentNSLogSection();
    log.setNSLogLevel(QVLogLevelNotify);
    log.setNSLogSection(0);
    auto entries = log.recentLogEntries();
    const double mark = entries.empty() ? 0 : entries.back().timestamp;
    auto c = QVConfiguration::createWithContent(
        "[General]\n"
        "fancy-unknown-key = 1\n"
        "[Proxy]\n"
        "P = vmes, 192.0.2.1, 443, username=u, password=hunter2pw\n"
        "Q = http, 192.0.2.1, 99999\n"
        "[Rule]\n"
        "DOMAN-SUFFIX,a.example.test,DIRECT\n"
        "DOMAIN,,DIRECT\n"
        "FINAL,DIRECT\n");
    std::vector<std::pair<int64_t, std::string>> errors;
    for (const auto& line : c->errorLines) {
        EXPECT_FALSE(line->errorIsAdvisory);
        errors.emplace_back(line->lineNum, line->error.value_or(""));
    }
    EXPECT_EQ(errors,
              (std::vector<std::pair<int64_t, std::string>>{
                  {4, "Unsupported policy type: 'vmes'. Raw: <redacted vmes configuration>"},
                  {5,
                   "HTTP policy parser fail: the port is outside 0 to 65535. Raw: "
                   "<redacted http configuration>"},
                  {7, "Rule entry has an unknown type: 'DOMAN-SUFFIX'"},
                  {8, "Rule entry has empty content"}}));
    bool noticed = false;
    for (const auto& e : log.recentLogEntries()) {
        if (e.timestamp <= mark) continue;
        EXPECT_EQ(e.message.find("hunter2pw"), std::string::npos) << e.message;
        if (e.message == "line 2: General ignored unsupported key: fancy-unknown-key")
            noticed = true;
    }
    log.setNSLogLevel(savedLevel);
    log.setNSLogSection(savedSection);
    EXPECT_TRUE(noticed);
}
