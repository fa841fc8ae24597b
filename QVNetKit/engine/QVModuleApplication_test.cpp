// Modules read through the engine's downloader, applied to the engine's
// managers, withdrawn and re-applied.

#include "QVModule.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "ConfigTestTempDir.h"
#include "QVBodyRewrite.h"
#include "QVConfiguration.h"
#include "QVDNSManager.h"
#include "QVFakeDNSManager.h"
#include "QVHeaderRewrite.h"
#include "QVHost.h"
#include "QVMock.h"
#include "QVBodyRewriteManager.h"
#include "QVRewriteManagers.h"
#include "QVRule.h"
#include "QVRuleManager.h"
#include "QVRunManager.h"
#include "QVSJSScriptManager.h"
#include "QVSSLManager.h"
#include "QVURLRewrite.h"

namespace {

using qv::test::TempDir;

using Lines = std::vector<std::string>;

template <class List>
Lines strings(const List& list) {
    Lines out;
    for (const auto& o : list) out.push_back(o->toString());
    return out;
}

}  // namespace

// ---- Remote modules

TEST(QVModuleManagerFetch, RemoteURLIsFetched) {
    // A one-shot HTTP server on the loopback address.
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    socklen_t length = sizeof(address);
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const int port = ntohs(address.sin_port);
    std::thread server([listener] {
        int client = accept(listener, nullptr, nullptr);
        if (client < 0) return;
        char buffer[4096];
        std::string request;
        while (request.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = read(client, buffer, sizeof(buffer));
            if (n <= 0) break;
            request.append(buffer, size_t(n));
        }
        const std::string body = "#!name=Remote\n[Rule]\nDOMAIN,r.example.test,REJECT\n";
        const std::string response =
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nConnection: close\r\n\r\n" + body;
        (void)!write(client, response.data(), response.size());
        close(client);
    });
    auto m = QVModule::createWithFileURL("http://127.0.0.1:" + std::to_string(port) + "/r.module",
                                         std::nullopt, nullptr, &QVModuleManager::fetchRemoteText);
    server.join();
    close(listener);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->name, "Remote");
    EXPECT_EQ(m->rules().size(), 1u);
}

TEST(QVModuleManagerFetch, NothingListening) {
    // Nothing listens on port 1 of the loopback address.
    EXPECT_FALSE(QVModule::createWithFileURL("http://127.0.0.1:1/m.module", std::nullopt, nullptr,
                                             &QVModuleManager::fetchRemoteText));
}

// ---- Application
// ---------------------------------------------------------------------------------------

namespace {

// Everything a module can touch, as text.
struct EngineState {
    Lines mitmHosts, rules, urlRewrites, headerRewrites, mocks, bodyRewrites, scripts, hosts,
        dnsServers;
    std::optional<Lines> fakePatterns, skipProxy, excludedV4, excludedV6, includedV4, includedV6;
    size_t resolverRealIPs = 0;
    bool sslListSet = false;
    friend bool operator==(const EngineState&, const EngineState&) = default;
};

EngineState engineState() {
    EngineState s;
    auto ssl = QVSSLManager::sharedInstance().applyHosts();
    s.sslListSet = ssl.has_value();
    s.mitmHosts = ssl.value_or(Lines{});
    s.rules = strings(QVRuleManager::sharedInstance().oriRules());
    s.urlRewrites = strings(QVURLRewriteManager::sharedInstance().currentURLRewrites());
    s.headerRewrites = strings(QVHeaderRewriteManager::sharedInstance().currentHeaderRewrites());
    s.mocks = strings(QVMockManager::sharedInstance().currentMocks());
    s.bodyRewrites = strings(QVBodyRewriteManager::sharedInstance().currentBodyRewrites());
    s.scripts = strings(QVSJSScriptManager::sharedInstance().scripts());
    s.hosts = strings(QVDNSManager::sharedInstance().hosts());
    s.dnsServers = QVDNSManager::sharedInstance().oriDNSServers();
    s.resolverRealIPs = QVDNSManager::sharedInstance().alwaysRealIPExpressions().size();
    s.fakePatterns = QVFakeDNSManager::sharedInstance().alwaysRealIPPatterns();
    auto& run = QVRunManager::sharedInstance();
    s.skipProxy = run.skipProxy();
    s.excludedV4 = run.tunExcludedRoutesV4();
    s.excludedV6 = run.tunExcludedRoutesV6();
    s.includedV4 = run.tunIncludedRoutesV4();
    s.includedV6 = run.tunIncludedRoutesV6();
    return s;
}

void cleanEngine() {
    QVModuleManager::sharedInstance().unloadAllModules();
    QVSSLManager::sharedInstance().cleanAll();
    QVRuleManager::sharedInstance().cleanAll();
    QVURLRewriteManager::sharedInstance().cleanAll();
    QVHeaderRewriteManager::sharedInstance().cleanAll();
    QVMockManager::sharedInstance().cleanAll();
    QVBodyRewriteManager::sharedInstance().cleanAll();
    QVSJSScriptManager::sharedInstance().cleanAll();
    // The resolver keeps its always-real-IP patterns across a reset.
    QVDNSManager::sharedInstance().cleanAll();
    QVDNSManager::sharedInstance().setAlwaysRealIPs({});
    QVFakeDNSManager::sharedInstance().cleanAll();
    auto& run = QVRunManager::sharedInstance();
    run.setSkipProxy(std::nullopt);
    run.setTunExcludedRoutesV4(std::nullopt);
    run.setTunExcludedRoutesV6(std::nullopt);
    run.setTunIncludedRoutesV4(std::nullopt);
    run.setTunIncludedRoutesV6(std::nullopt);
}

// The profile's part of every manager, filled as the run manager does it.
const char* const kProfile =
    "[General]\n"
    "skip-proxy = 10.0.0.0/8, localhost\n"
    "dns-server = 192.0.2.1\n"
    "always-real-ip = *.lan\n"
    "[Rule]\n"
    "DOMAIN,profile.example.test,DIRECT\n"
    "FINAL,DIRECT\n"
    "[Host]\n"
    "profile.example.test = 192.0.2.50\n"
    "[URL Rewrite]\n"
    "^http://p\\.example\\.test/ https://q.example.test/ 302\n"
    "[Script]\n"
    "P = type=http-request, script-path=https://s.example.test/p.js, pattern=^https://p\n"
    "[MITM]\n"
    "hostname = profile.example.test, shared.example.test\n";

void fillEngineFromProfile(const QVConfiguration& c) {
    QVSSLManager::sharedInstance().setMitMHosts(c.mitm_Hosts);
    QVRuleManager::sharedInstance().reloadWithRules(c.rules);
    for (const auto& r : c.URLRewrites) QVURLRewriteManager::sharedInstance().addURLRewrite(r);
    for (const auto& s : c.scripts) QVSJSScriptManager::sharedInstance().addScript(s);
    QVDNSManager::sharedInstance().setDNSServer(c.dnsServers);
    QVDNSManager::sharedInstance().addHosts(c.hosts);
    QVDNSManager::sharedInstance().setAlwaysRealIPs(c.alwaysRealIPs);
    QVFakeDNSManager::sharedInstance().setAlwaysRealIPs(c.alwaysRealIPs);
    auto& run = QVRunManager::sharedInstance();
    run.setSkipProxy(c.skipProxy);
    run.setTunExcludedRoutesV4(Lines{"10.0.0.0/8"});
    run.setTunExcludedRoutesV6(Lines{});
}

const char* const kModule =
    "#!name=Everything\n"
    "#!arguments=zone:eu\n"
    "[Rule]\n"
    "DOMAIN,{{{zone}}}.module.example.test,REJECT\n"
    "#!macos-only DOMAIN,mac.module.example.test,REJECT\n"
    "#!ios-only DOMAIN,ios.module.example.test,REJECT\n"
    "[Host]\n"
    "{{{zone}}}.host.example.test = 192.0.2.60\n"
    "[URL Rewrite]\n"
    "^http://m\\.example\\.test/ https://n.example.test/ 302\n"
    "[Header Rewrite]\n"
    "^https?://m\\.example\\.test/ header-add X-Module 1\n"
    "[Map Local]\n"
    "^https?://m\\.example\\.test/mock data-type=text data=\"m\"\n"
    "[Body Rewrite]\n"
    "http-response-jq ^https?://m\\.example\\.test/ 'del(.ads)'\n"
    "[Script]\n"
    "M = type=http-response, script-path=https://s.example.test/m.js, pattern=^https://m\n"
    "broken script line\n"
    "[MITM]\n"
    "hostname = %APPEND% shared.example.test, m.example.test\n"
    "[General]\n"
    "skip-proxy = %INSERT% 172.16.0.0/12, 10.0.0.0/8, module.local\n"
    "tun-excluded-routes = %INSERT% 100.64.0.0/10, 198.18.0.0/15, not-a-cidr, fd00::/8\n"
    "dns-server = %APPEND% 192.0.2.1, 192.0.2.2\n"
    "always-real-ip = %INSERT% *.module.lan\n";

class QVModuleApplication : public ::testing::Test {
protected:
    void SetUp() override {
        cleanEngine();
        profile = QVConfiguration::createWithContent(kProfile);
        fillEngineFromProfile(*profile);
        before = engineState();
    }
    void TearDown() override { cleanEngine(); }

    std::shared_ptr<QVConfiguration> profile;
    EngineState before;
};

}  // namespace

TEST_F(QVModuleApplication, AppliesOnTopOfTheProfileAndWithdrawsExactly) {
    auto& manager = QVModuleManager::sharedInstance();
    auto module = manager.loadModuleFromString(kModule, QVModule::Arguments{{"zone", "us"}});
    ASSERT_TRUE(module);
    EXPECT_EQ(manager.moduleWithName("Everything"), module);

    auto s = engineState();
    EXPECT_EQ(s.rules, (Lines{"DOMAIN,us.module.example.test,REJECT",
                              "DOMAIN,mac.module.example.test,REJECT",
                              "DOMAIN,profile.example.test,DIRECT", "FINAL,DIRECT"}));
    EXPECT_EQ(s.mitmHosts,
              (Lines{"profile.example.test", "shared.example.test", "m.example.test"}));
    EXPECT_EQ(module->appliedMitmHosts(), (Lines{"m.example.test"}));
    EXPECT_EQ(s.urlRewrites.size(), 2u);
    EXPECT_EQ(s.headerRewrites.size(), 1u);
    EXPECT_EQ(s.mocks.size(), 1u);
    EXPECT_EQ(s.bodyRewrites.size(), 1u);
    EXPECT_EQ(s.scripts.size(), 2u);
    EXPECT_EQ(module->appliedScripts().size(), 1u);
    EXPECT_EQ(s.hosts,
              (Lines{"profile.example.test = 192.0.2.50", "us.host.example.test = 192.0.2.60"}));
    // Inserted values lead in their order; values already present are not
    // added again; routes are merged one by one, so inserted ones reverse.
    EXPECT_EQ(s.skipProxy, (Lines{"172.16.0.0/12", "module.local", "10.0.0.0/8", "localhost"}));
    EXPECT_EQ(s.excludedV4,
              (Lines{"198.18.0.0/15", "100.64.0.0/10", "172.16.0.0/12", "10.0.0.0/8"}));
    EXPECT_EQ(s.excludedV6, (Lines{"fd00::/8"}));
    EXPECT_EQ(s.dnsServers, (Lines{"192.0.2.1", "192.0.2.2"}));
    EXPECT_EQ(s.fakePatterns, (Lines{"*.module.lan", "*.lan"}));
    EXPECT_EQ(s.resolverRealIPs, 2u);
    EXPECT_EQ(module->appliedGeneral().at("dns-server"), (Lines{"192.0.2.2"}));

    manager.unloadModule(module);
    EXPECT_TRUE(manager.allModules().empty());
    EXPECT_EQ(engineState(), before);
}

TEST_F(QVModuleApplication, ReappliesAfterAReloadAndStillWithdrawsExactly) {
    auto& manager = QVModuleManager::sharedInstance();
    auto module = manager.loadModuleFromString(kModule);
    const EngineState applied = engineState();

    // A reload with the same module list: each manager is rebuilt from the
    // profile, then the modules' part of it comes back.
    auto reloaded = QVConfiguration::createWithContent(kProfile);
    QVSSLManager::sharedInstance().cleanAll();
    QVURLRewriteManager::sharedInstance().cleanAll();
    QVHeaderRewriteManager::sharedInstance().cleanAll();
    QVMockManager::sharedInstance().cleanAll();
    QVBodyRewriteManager::sharedInstance().cleanAll();
    QVSJSScriptManager::sharedInstance().cleanAll();
    QVDNSManager::sharedInstance().cleanAll();
    QVFakeDNSManager::sharedInstance().cleanAll();
    fillEngineFromProfile(*reloaded);
    manager.reapplyAllModuleMitMHosts();
    manager.reapplyAllModuleRules();
    manager.reapplyAllModuleURLRewrites();
    manager.reapplyAllModuleHeaderRewrites();
    manager.reapplyAllModuleMocks();
    manager.reapplyAllModuleBodyRewrites();
    manager.reapplyAllModuleScripts();
    manager.reapplyAllModuleHosts();
    manager.reapplyAllModuleGeneral();
    // The end-of-reload [General] pass changes nothing more.
    manager.reapplyAllModuleGeneral();

    auto s = engineState();
    EXPECT_EQ(s, applied);

    manager.unloadAllModules();
    EXPECT_EQ(engineState(), before);
}

TEST_F(QVModuleApplication, DisabledModulesApplyNothingAndTakeBackTheirPart) {
    auto& manager = QVModuleManager::sharedInstance();
    auto module = manager.loadModuleFromString(kModule);
    manager.disableModule(module);
    EXPECT_EQ(engineState(), before);
    module->apply();
    manager.reapplyAllModuleGeneral();
    EXPECT_EQ(engineState(), before);

    // The managers number their lines again after a rebuild: a withdrawn
    // module must not take a profile line with a reused identifier.
    QVURLRewriteManager::sharedInstance().cleanAll();
    for (const auto& r : profile->URLRewrites)
        QVURLRewriteManager::sharedInstance().addURLRewrite(r);
    for (int i = 0; i < 3; ++i)
        QVURLRewriteManager::sharedInstance().addURLRewrite(QVLine::createWithString<QVURLRewrite>(
            "^http://x" + std::to_string(i) + "\\.example\\.test/ https://y.example.test/ 302"));
    auto withExtra = engineState();
    manager.unloadModule(module);
    EXPECT_EQ(engineState(), withExtra);

    manager.enableModule(module);  // not registered any more, but it can still apply
    EXPECT_NE(engineState(), withExtra);
    module->unapply();
    EXPECT_EQ(engineState(), withExtra);
}

TEST_F(QVModuleApplication, RouteTheProfileExcludedSurvivesWithdrawal) {
    // 10.0.0.0/8 is the profile's own route; a module that lists it again in
    // skip-proxy must not take it away.
    auto& manager = QVModuleManager::sharedInstance();
    auto& run = QVRunManager::sharedInstance();
    run.setSkipProxy(Lines{"localhost"});
    auto module = manager.loadModuleFromString("[General]\nskip-proxy = %APPEND% 10.0.0.0/8\n");
    EXPECT_EQ(run.skipProxy(), (Lines{"localhost", "10.0.0.0/8"}));
    EXPECT_EQ(run.tunExcludedRoutesV4(), (Lines{"10.0.0.0/8"}));
    manager.unloadModule(module);
    EXPECT_EQ(run.skipProxy(), (Lines{"localhost"}));
    EXPECT_EQ(run.tunExcludedRoutesV4(), (Lines{"10.0.0.0/8"}));
}

TEST_F(QVModuleApplication, ListsAModuleCreatedGoAwayAgain) {
    cleanEngine();
    const EngineState empty = engineState();
    auto& manager = QVModuleManager::sharedInstance();
    auto module = manager.loadModuleFromString(
        "[General]\nskip-proxy = %APPEND% 192.168.0.0/16\ntun-included-routes = %APPEND% "
        "100.64.0.0/10\nalways-real-ip = %APPEND% *.x\n[MITM]\nhostname = a.example.test\n");
    auto& run = QVRunManager::sharedInstance();
    EXPECT_EQ(run.tunExcludedRoutesV4(), (Lines{"192.168.0.0/16"}));
    EXPECT_EQ(run.tunIncludedRoutesV6(), Lines{});
    manager.unloadModule(module);
    auto after = engineState();
    // The interception list stays set (to an empty list): only its hosts are
    // taken back.
    EXPECT_TRUE(after.sslListSet);
    after.sslListSet = false;
    EXPECT_EQ(after, empty);
}

TEST_F(QVModuleApplication, RegistryOperations) {
    auto& manager = QVModuleManager::sharedInstance();
    manager.unloadAllModules();
    manager.unloadAllModules();  // nothing registered: nothing happens
    EXPECT_FALSE(manager.loadModuleFromURL("/nonexistent/dir/m.module"));
    EXPECT_TRUE(manager.allModules().empty());

    auto first = manager.loadModuleFromString("#!name=Same\n");
    auto second = manager.loadModuleFromString("#!name=Same\n");
    EXPECT_EQ(manager.moduleWithName("Same"), first);
    EXPECT_FALSE(manager.moduleWithName("same"));
    EXPECT_EQ(manager.allModules(), (std::vector<std::shared_ptr<QVModule>>{first, second}));

    TempDir dir;
    std::string path = dir.write("f%41.module", "[Rule]\nDOMAIN,file.example.test,REJECT\n");
    QVModuleLocation location{true, path, "file://" + path};
    auto fromFile = manager.loadModuleFromURL(location);
    ASSERT_TRUE(fromFile);
    EXPECT_EQ(fromFile->sourceURL, "file://" + path);
    EXPECT_EQ(QVRuleManager::sharedInstance().oriRules().front()->toString(),
              "DOMAIN,file.example.test,REJECT");
    manager.unloadAllModules();
    EXPECT_TRUE(manager.allModules().empty());
    EXPECT_EQ(engineState(), before);
}
