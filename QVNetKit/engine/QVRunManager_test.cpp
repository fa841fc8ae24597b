#include "QVRunManager.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "HTTPTestPeers.h"
#include "QVConfiguration.h"
#include "QVControlHTTPServer.h"
#include "QVEngineContext.h"
#include "QVEngineFacts.h"
#include "QVEngineState.h"
#include "QVEngineHealth.h"
#include "QVFakeDNSManager.h"
#include "QVPath.h"
#include "QVHTTPHeader.h"
#include "QVRewriteHitManager.h"
#include "QVRewriteManagers.h"
#include "QVRunFolderLock.h"
#include "QVSSLManager.h"
#include "QVTunnelManager.h"
#include "QVURLRewrite.h"
#include "QVUserDefaults.h"
#include "RunManagerTestSupport.h"

using namespace std::chrono_literals;
using sockettest::TCPServer;
using sockettest::TempDir;
using sockettest::waitUntil;

TEST(QVRunManager, ListsAreAbsentUntilSetAndReplacedAsAWhole) {
    auto& m = QVRunManager::sharedInstance();
    // An engine started by an earlier test set them from its profile.
    m.setSkipProxy(std::nullopt);
    m.setTunExcludedRoutesV4(std::nullopt);
    m.setTunIncludedRoutesV6(std::nullopt);
    EXPECT_FALSE(m.skipProxy());
    m.setSkipProxy(std::vector<std::string>{"a", "b"});
    auto list = *m.skipProxy();
    list.push_back("c");
    EXPECT_EQ(m.skipProxy()->size(), 2u);  // a copy was edited
    m.setSkipProxy(list);
    EXPECT_EQ(m.skipProxy(), (std::vector<std::string>{"a", "b", "c"}));
    m.setTunExcludedRoutesV4(std::vector<std::string>{});
    EXPECT_TRUE(m.tunExcludedRoutesV4() && m.tunExcludedRoutesV4()->empty());
    EXPECT_FALSE(m.tunIncludedRoutesV6());
    m.setSkipProxy(std::nullopt);
    m.setTunExcludedRoutesV4(std::nullopt);
}

// The relay and adapters read these switches from QVEngineState, and the
// sockets and the SSH session read TUN mode from the engine facts: what the
// run manager sets is what they see.
TEST(QVRunManager, SwitchesReachTheLayersBelow) {
    auto& m = QVRunManager::sharedInstance();
    auto& facts = QVEngineState::shared();
    auto& engineFacts = QVEngineFacts::current();
    const bool tun = m.tunActived(), page = m.showErrorPageForReject(),
               interrupt = m.interruptExistConnections(), optimistic = m.optimisticDNS();
    const uint64_t generation = m.activeGeneration();
    for (bool on : {true, false}) {
        m.setTunActived(on);
        m.setShowErrorPageForReject(on);
        m.setInterruptExistConnections(on);
        m.setOptimisticDNS(on);
        m.setActiveGeneration(on ? 41 : 42);
        EXPECT_EQ(engineFacts.tunActive(), on);
        EXPECT_EQ(facts.showErrorPageForReject(), on);
        EXPECT_EQ(facts.interruptExistConnections(), on);
        EXPECT_EQ(facts.optimisticDNS(), on);
        EXPECT_EQ(facts.activeGeneration(), on ? 41u : 42u);
    }
    m.setTunActived(tun);
    m.setShowErrorPageForReject(page);
    m.setInterruptExistConnections(interrupt);
    m.setOptimisticDNS(optimistic);
    m.setActiveGeneration(generation);
}

namespace {

// A profile whose listeners take ports the system chooses.
std::string profile(const std::string& extraRules = "", const std::string& general = "") {
    return "[General]\n"
           "loglevel = warning\n"
           "interface = 127.0.0.1\nport = 0\n"
           "socks-interface = 127.0.0.1\nsocks-port = 0\n"
           "dns-server = 127.0.0.1\n" +
           general +
           "\n[Rule]\n"
           "IP-CIDR,127.0.0.0/8,DIRECT,no-resolve\n" +
           extraRules + "FINAL,DIRECT\n";
}

std::shared_ptr<QVConfiguration> configuration(const std::string& text) {
    return QVConfiguration::createWithContent(text);
}

class RunManagerTest : public runtest::EngineHomeTest {
protected:
    void SetUp() override {
        runtest::EngineHomeTest::SetUp();
        QVEngineHealth::sharedInstance().resetForTesting();
    }
};

using runtest::openTunnel;


}  // namespace

TEST_F(RunManagerTest, StartRefusesAMissingConfigurationOrApplicationName) {
    auto& run = QVRunManager::sharedInstance();
    run.startWithConfiguration(nullptr);
    EXPECT_FALSE(run.running());
    run.setAppName("");
    run.startWithConfiguration(configuration(profile()));
    EXPECT_FALSE(run.running());
    EXPECT_EQ(run.activeGeneration(), 0u);
    run.setAppName("VeyraTest");
}

TEST_F(RunManagerTest, StartReloadAndStopFollowTheProfiles) {
    auto& run = QVRunManager::sharedInstance();
    auto first = configuration(profile());
    run.startWithConfiguration(first);
    ASSERT_TRUE(run.running());
    const uint64_t started = run.activeGeneration();
    ASSERT_GT(started, 0u);
    EXPECT_EQ(run.activeConfigurationSHA1(), first->SHA1Value());
    EXPECT_EQ(run.activeContext()->reason(), "start");
    const auto httpPort = run.httpPort(), socksPort = run.socksPort();
    ASSERT_GT(httpPort, 0);
    ASSERT_GT(socksPort, 0);
    EXPECT_TRUE(sockettest::canConnect(uint16_t(httpPort)));
    EXPECT_TRUE(sockettest::canConnect(uint16_t(socksPort)));
    // The run has its own folder, named after its identifier.
    auto runFolder = std::filesystem::path(home_.file("Share")) / run.runId();
    EXPECT_TRUE(std::filesystem::is_directory(runFolder));

    // The same text again: a new generation, the listeners stay as they are.
    run.reloadWithConfiguration(configuration(profile()));
    EXPECT_EQ(run.activeGeneration(), started + 1);
    EXPECT_EQ(run.activeContext()->reason(), "reload");
    ASSERT_TRUE(run.drainingContext());
    EXPECT_EQ(run.drainingContext()->generation(), started);
    EXPECT_EQ(run.httpPort(), httpPort);
    EXPECT_EQ(run.socksPort(), socksPort);

    // A third generation retires the draining one at once.
    auto draining = run.drainingContext();
    auto third = configuration(profile("DOMAIN-SUFFIX,example.test,REJECT\n"));
    run.reloadWithConfiguration(third);
    EXPECT_EQ(run.activeGeneration(), started + 2);
    EXPECT_EQ(draining->state(), QVEngineContext::StateRetired);
    EXPECT_EQ(run.drainingContext()->generation(), started + 1);
    EXPECT_EQ(run.currentConfiguration(), third);

    const auto firstRun = run.runId();
    run.stop();
    EXPECT_FALSE(run.running());
    EXPECT_EQ(run.activeGeneration(), 0u);
    EXPECT_FALSE(run.activeContext());
    EXPECT_FALSE(run.drainingContext());
    EXPECT_FALSE(run.globalPath());
    EXPECT_FALSE(sockettest::canConnect(uint16_t(httpPort)));
    run.stop();  // a second stop does nothing
    EXPECT_FALSE(run.running());

    // Numbers keep rising across stop and start; a new run has a new folder.
    run.startWithConfiguration(configuration(profile()));
    ASSERT_TRUE(run.running());
    EXPECT_EQ(run.activeGeneration(), started + 3);
    EXPECT_NE(run.runId(), firstRun);
    EXPECT_TRUE(
        std::filesystem::is_directory(std::filesystem::path(home_.file("Share")) / run.runId()));
    run.waitForHistoryJobs();
    auto history = QVUserDefaults::standardUserDefaults().stringArrayForKey("history");
    ASSERT_TRUE(history);
    EXPECT_EQ(history->size(), 2u);
    EXPECT_EQ(history->back(), run.runId());
}

// The control API follows the engine: its session token lands in the share
// parent folder of the run, reloads that change nothing keep the listener,
// and the engine's stop closes it.
TEST_F(RunManagerTest, ControlAPIListensWithItsTokenInTheShareFolder) {
    auto& run = QVRunManager::sharedInstance();
    auto& control = QVControlHTTPServer::sharedInstance();
    const uint16_t port = sockettest::freePort();
    const std::string controller =
        "external-http-controller = 127.0.0.1:" + std::to_string(port) + "\n";
    run.startWithConfiguration(configuration(profile("", controller)));
    ASSERT_TRUE(run.running());
    EXPECT_TRUE(control.running());
    EXPECT_EQ(control.listenPort(), port);
    auto path = run.globalPath();
    ASSERT_TRUE(path);
    auto tokenPath = path->controlTokenPath();
    ASSERT_TRUE(tokenPath);
    EXPECT_EQ(std::filesystem::path(*tokenPath).filename(), "control-token");
    struct stat st {};
    ASSERT_EQ(::stat(tokenPath->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(sockettest::readFile(*tokenPath), control.secret());
    EXPECT_EQ(control.secret().size(), 32u);

    run.reloadWithConfiguration(configuration(profile("", controller + "loglevel = notify\n")));
    EXPECT_TRUE(control.running());
    run.stop();
    EXPECT_FALSE(control.running());
    EXPECT_FALSE(sockettest::canConnect(port));
}

// The profile's hijack-dns and always-real-ip reach the fake DNS on start and
// are replaced whole on reload.
TEST_F(RunManagerTest, HijackDNSAndAlwaysRealIPReachTheFakeDNS) {
    auto& run = QVRunManager::sharedInstance();
    auto& fake = QVFakeDNSManager::sharedInstance();
    run.startWithConfiguration(configuration(
        profile("", "hijack-dns = 192.0.2.53, [2001:db8::53]:5353\n"
                    "always-real-ip = *.lan, printer.example.test\n")));
    ASSERT_TRUE(run.running());
    EXPECT_EQ(fake.hijackDNS(),
              (std::vector<std::string>{"192.0.2.53:53", "[2001:db8::53]:5353"}));
    EXPECT_TRUE(fake.needFakeDNS("192.0.2.53", 53));
    EXPECT_TRUE(fake.needFakeDNS("2001:db8:0::53", 5353));
    EXPECT_FALSE(fake.needFakeDNS("192.0.2.54", 53));
    EXPECT_EQ(fake.alwaysRealIPPatterns(),
              (std::vector<std::string>{"*.lan", "printer.example.test"}));

    run.reloadWithConfiguration(configuration(profile("", "hijack-dns = *\n")));
    EXPECT_EQ(fake.hijackDNS(), std::vector<std::string>{"*:53"});
    EXPECT_TRUE(fake.needFakeDNS("192.0.2.54", 53));
    EXPECT_EQ(fake.alwaysRealIPPatterns(), std::vector<std::string>{});
    run.stop();

    // A profile without either: the built-in servers only, no patterns.
    run.startWithConfiguration(configuration(profile()));
    ASSERT_TRUE(run.running());
    EXPECT_TRUE(fake.hijackDNS().empty());
    EXPECT_FALSE(fake.needFakeDNS("192.0.2.54", 53));
    EXPECT_TRUE(fake.needFakeDNS("198.18.0.2", 53));
    run.stop();
}

TEST_F(RunManagerTest, ReloadWhileStoppedOnlyReplacesTheStoredConfiguration) {
    auto& run = QVRunManager::sharedInstance();
    run.startWithConfiguration(configuration(profile()));
    run.stop();
    auto next = configuration(profile("DOMAIN,stopped.test,REJECT\n"));
    run.reloadWithConfiguration(next);
    EXPECT_FALSE(run.running());
    EXPECT_EQ(run.currentConfiguration(), next);
    EXPECT_EQ(run.activeGeneration(), 0u);
}

TEST_F(RunManagerTest, AnInvalidProfileIsRefusedAsAWholeAndTheEngineRunsOn) {
    auto& run = QVRunManager::sharedInstance();
    auto running = configuration(profile());
    run.startWithConfiguration(running);
    ASSERT_TRUE(run.running());
    const auto generation = run.activeGeneration();
    const auto httpPort = run.httpPort();

    // Another port and another rule, but also a line that cannot be read.
    auto invalid =
        configuration(profile("NOT-A-RULE-TYPE,whatever,DIRECT\n",
                              "port = " + std::to_string(sockettest::freePort()) + "\n"));
    ASSERT_FALSE(invalid->errorLines.empty());
    run.reloadWithConfiguration(invalid);

    EXPECT_TRUE(run.running());
    EXPECT_EQ(run.activeGeneration(), generation);
    EXPECT_EQ(run.currentConfiguration(), running);
    EXPECT_FALSE(run.drainingContext());
    EXPECT_EQ(run.httpPort(), httpPort);
    EXPECT_TRUE(sockettest::canConnect(uint16_t(httpPort)));
    EXPECT_EQ(QVEngineHealth::sharedInstance().rejectionCounters()["engine-context/invalid-input"],
              1u);
}

// The reload under load: connections through both listeners keep opening
// and carrying data while the profile is reloaded; none of them fails, the
// generation they began in drains, and it retires once they are gone.
TEST_F(RunManagerTest, ReloadUnderLoadDropsNoConnectionAndRetiresTheOldGenerationOnceDrained) {
    TCPServer echo(TCPServer::echo);
    auto& run = QVRunManager::sharedInstance();
    run.startWithConfiguration(configuration(profile()));
    ASSERT_TRUE(run.running());
    const uint64_t before = run.activeGeneration();
    const auto httpPort = uint16_t(run.httpPort()), socksPort = uint16_t(run.socksPort());

    runtest::EchoTraffic traffic(socksPort, httpPort, echo.port());
    // Reload while the first connections are in the middle of their data.
    ASSERT_TRUE(traffic.waitUntilUnderWay());
    run.reloadWithConfiguration(configuration(profile("DOMAIN,reloaded.test,REJECT\n")));
    EXPECT_EQ(run.activeGeneration(), before + 1);
    auto old = run.drainingContext();
    ASSERT_TRUE(old);
    EXPECT_EQ(old->generation(), before);
    auto counts = QVTunnelManager::sharedInstance().liveTunnelCountsByGeneration();
    EXPECT_GT(counts[before], 0u);  // the old generation still carries connections
    EXPECT_EQ(old->state(), QVEngineContext::StateDraining);
    EXPECT_GT(old->drainStartedAt(), 0.0);
    auto health = QVEngineHealth::sharedInstance().snapshot();
    EXPECT_EQ(health["running"], 1);
    EXPECT_EQ(health["engineGeneration"], before + 1);
    EXPECT_GT(health["tunnels"]["superseded"].get<uint64_t>(), 0u);

    // A refused profile in the middle of it changes nothing.
    run.reloadWithConfiguration(configuration(profile("BROKEN LINE\n")));
    EXPECT_EQ(run.activeGeneration(), before + 1);
    EXPECT_EQ(run.drainingContext(), old);

    traffic.join();
    EXPECT_EQ(traffic.failed(), 0);
    EXPECT_EQ(traffic.succeeded(), runtest::EchoTraffic::kConnections);
    // Connections opened after the reload joined the new generation; once
    // the old one has none left, a heartbeat retires it.
    EXPECT_TRUE(waitUntil([&] { return !run.drainingContext(); }, 20000ms));
    EXPECT_EQ(old->state(), QVEngineContext::StateRetired);
}

// A reload rebuilds only what differs: a family the control API changed
// since the last reload is rebuilt from the profile; a changed HTTP port
// replaces the HTTP listener and leaves the SOCKS5 listener alone.
TEST_F(RunManagerTest, ReloadRebuildsOnlyTheChangedFamilies) {
    auto& run = QVRunManager::sharedInstance();
    const std::string rewrites =
        "\n[URL Rewrite]\n^http://a\\.example\\.test/ https://b.example.test/ 302\n";
    run.startWithConfiguration(configuration(profile() + rewrites));
    ASSERT_TRUE(run.running());
    auto& manager = QVURLRewriteManager::sharedInstance();
    ASSERT_EQ(manager.currentURLRewrites().size(), 1u);
    auto original = manager.currentURLRewrites().front();

    // Changed at run time (as the control API does), not marked: kept.
    manager.addURLRewrite(original);
    run.reloadWithConfiguration(configuration(profile() + rewrites));
    EXPECT_EQ(manager.currentURLRewrites().size(), 2u);
    // Marked: rebuilt from the profile, and the mark is used up.
    QVControlService::markRuntimeMutatedFamily("url-rewrite");
    run.reloadWithConfiguration(configuration(profile() + rewrites));
    EXPECT_EQ(manager.currentURLRewrites().size(), 1u);
    EXPECT_TRUE(QVControlService::takeRuntimeMutatedFamilies().empty());

    const auto socksPort = run.socksPort();
    const auto newHTTPPort = sockettest::freePort();
    run.reloadWithConfiguration(
        configuration(profile("", "port = " + std::to_string(newHTTPPort) + "\n") + rewrites));
    EXPECT_EQ(run.httpPort(), newHTTPPort);
    EXPECT_EQ(run.socksPort(), socksPort);
    EXPECT_TRUE(sockettest::canConnect(uint16_t(newHTTPPort)));
}

namespace {

// A certificate store that can always issue, recording what reaches it.
class RecordingStore : public QVSSLAuthorityStore {
public:
    void configWithCertificateFolder(const std::string& folder) override {
        add("folder " + std::filesystem::path(folder).filename().string());
    }
    void configWithP12(const std::string& p12, const std::string& password) override {
        add("p12 " + p12 + " " + password);
    }
    void cleanConfig() override { add("clean"); }
    bool couldWork() const override { return true; }
    std::vector<std::string> take() {
        std::lock_guard lock(lock_);
        return std::exchange(calls_, {});
    }

private:
    void add(std::string call) {
        std::lock_guard lock(lock_);
        calls_.push_back(std::move(call));
    }
    std::mutex lock_;
    std::vector<std::string> calls_;
};

struct InterceptionState {
    bool enable, skipCertVerify, h2, autoQUICBlock;
    std::optional<std::vector<std::string>> hosts, disabled;
    friend bool operator==(const InterceptionState&, const InterceptionState&) = default;
};

std::ostream& operator<<(std::ostream& out, const InterceptionState& s) {
    auto list = [&](const std::optional<std::vector<std::string>>& l) {
        if (!l) return std::string("none");
        std::string text = "[";
        for (const auto& e : *l) text += e + ";";
        return text + "]";
    };
    return out << "enable=" << s.enable << " skip=" << s.skipCertVerify << " h2=" << s.h2
               << " quic=" << s.autoQUICBlock << " hosts=" << list(s.hosts)
               << " disabled=" << list(s.disabled);
}

InterceptionState interceptionState() {
    auto& ssl = QVSSLManager::sharedInstance();
    return {ssl.enable(),        ssl.skipCertVerify(), ssl.h2Enabled(),
            ssl.autoQUICBlock(), ssl.applyHosts(),     ssl.disabledHosts()};
}

}  // namespace

// Every key of the [MITM] section reaches the interception switchboard, at a
// start and at each reload that changed one, with the CA material passed on
// to the certificate store; a stop leaves nothing behind.
TEST_F(RunManagerTest, InterceptionSettingsReachTheSwitchboard) {
    using Hosts = std::vector<std::string>;
    auto& run = QVRunManager::sharedInstance();
    auto& ssl = QVSSLManager::sharedInstance();
    auto store = std::make_shared<RecordingStore>();
    ssl.setCertificateStore(store);
    struct Row {
        const char* name;
        std::string section;
        InterceptionState expected;
        std::vector<std::string> storeCalls;  // after the folder and any cleaning
    };
    const std::vector<Row> rows = {
        {"no section", "", {false, false, true, false, Hosts{}, Hosts{}}, {}},
        {"every key",
         "[MITM]\nenable = true\nskip-server-cert-verify = true\nh2 = false\n"
         "auto-quic-block = true\nhostname = %APPEND% -a.example.test, *.example.test\n"
         "hostname-disabled = b.example.test:443, <ip-address>\n"
         "ca-p12 = UDEy\nca-passphrase = secret\n",
         {true, true, false, true, Hosts{"-a.example.test", "*.example.test"},
          Hosts{"b.example.test:443", "<ip-address>"}},
         {"p12 UDEy secret"}},
        {"keys in any case; a CA without a passphrase is not passed on",
         "[MITM]\nENABLE = true\nHostName = c.example.test\nca-p12 = UDEy\n",
         {true, false, true, false, Hosts{"c.example.test"}, Hosts{}},
         {}},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        SCOPED_TRACE(row.name);
        const auto text = profile() + "\n" + row.section;
        if (i == 0) {
            run.startWithConfiguration(configuration(text));
            ASSERT_TRUE(run.running());
        } else {
            run.reloadWithConfiguration(configuration(text));
        }
        EXPECT_EQ(interceptionState(), row.expected);
        auto calls = store->take();
        // A start cleans before it begins too.
        if (i > 0) {
            ASSERT_FALSE(calls.empty());
        }
        if (i > 0 || (!calls.empty() && calls.front() == "clean")) {
            EXPECT_EQ(calls.front(), "clean");
            calls.erase(calls.begin());
        }
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.front(), "folder MitM");
        calls.erase(calls.begin());
        EXPECT_EQ(calls, row.storeCalls);
    }

    // The decision follows the section: the exclusion stands before the
    // wildcard, the disabled list wins.
    const auto every = profile() + "\n" + rows[1].section;
    run.reloadWithConfiguration(configuration(every));
    store->take();
    EXPECT_TRUE(ssl.shouldMitM("www.example.test", 443));
    EXPECT_FALSE(ssl.shouldMitM("a.example.test", 443));
    EXPECT_FALSE(ssl.shouldMitM("b.example.test", 443));
    EXPECT_FALSE(ssl.shouldMitM("192.0.2.1", 443));

    // An unchanged section leaves the switchboard alone, and with it the
    // run-time switch; a host list edited at run time is rebuilt from the
    // profile when the control API marked it.
    ssl.setMitmEnabled(false);
    run.reloadWithConfiguration(configuration(every));
    EXPECT_TRUE(store->take().empty());
    EXPECT_FALSE(ssl.enable());
    ssl.setMitMHosts(Hosts{"x.example.test"});
    QVControlService::markRuntimeMutatedFamily("mitm");
    run.reloadWithConfiguration(configuration(every));
    EXPECT_EQ(interceptionState(), rows[1].expected);

    run.stop();
    EXPECT_EQ(interceptionState(), (InterceptionState{false, false, true, false, {}, {}}));
    EXPECT_EQ(store->take().back(), "clean");
    ssl.setCertificateStore(nullptr);
}

// Rewrite hit counters last one engine run: a start and a stop empty them, a
// reload keeps them. Line ids start again at 1 whenever a reload empties a
// family and fills it anew.
TEST_F(RunManagerTest, RewriteHitsLastARunAndLineIdsStartAgainAfterEachEmptying) {
    auto& run = QVRunManager::sharedInstance();
    auto& hits = QVRewriteHitManager::sharedInstance();
    auto& urls = QVURLRewriteManager::sharedInstance();
    auto& headers = QVHeaderRewriteManager::sharedInstance();
    const std::string lines =
        "\n[URL Rewrite]\n^http://a\\.test/ https://b.test/ 302\n^http://c\\.test/ reject\n"
        "\n[Header Rewrite]\n^http://a\\.test/ header-add X-A 1\n";
    const std::vector<std::string> matchURLs{"http://a.test/x", "/x"};
    auto ids = [](const auto& list) {
        std::vector<int64_t> out;
        for (const auto& line : list) out.push_back(line->id_);
        return out;
    };
    hits.recordHitOfKind(QVRewriteHitManager::KindMock, "left from before", "", "", "", nullptr);
    run.startWithConfiguration(configuration(profile() + lines));
    ASSERT_TRUE(run.running());
    EXPECT_EQ(hits.totalHitCount(), 0u);
    EXPECT_EQ(ids(urls.currentURLRewrites()), (std::vector<int64_t>{1, 2}));
    EXPECT_EQ(ids(headers.currentHeaderRewrites()), (std::vector<int64_t>{1}));

    ASSERT_TRUE(urls.rewriteForURLs(matchURLs));
    auto request = QVHTTPHeader::initWithHeaderString("GET /x HTTP/1.1\r\nHost: a.test\r\n\r\n",
                                                      false);
    headers.restructHeader(request, matchURLs);
    EXPECT_EQ(hits.totalHitCount(), 2u);

    // A reload that replaces the URL rewrites: new ids from 1, counters kept.
    const std::string changed =
        "\n[URL Rewrite]\n^http://c\\.test/ reject\n^http://a\\.test/ https://d.test/ 307\n"
        "\n[Header Rewrite]\n^http://a\\.test/ header-add X-A 1\n";
    run.reloadWithConfiguration(configuration(profile() + changed));
    EXPECT_EQ(ids(urls.currentURLRewrites()), (std::vector<int64_t>{1, 2}));
    EXPECT_EQ(urls.currentURLRewrites()[1]->toString(), "^http://a\\.test/ https://d.test/ 307");
    EXPECT_EQ(ids(headers.currentHeaderRewrites()), (std::vector<int64_t>{1}));
    EXPECT_EQ(hits.totalHitCount(), 2u);
    ASSERT_EQ(hits.hitCounts().size(), 2u);
    ASSERT_TRUE(urls.rewriteForURLs(matchURLs));
    EXPECT_EQ(hits.totalHitCount(), 3u);

    run.stop();
    EXPECT_EQ(hits.totalHitCount(), 0u);
    EXPECT_TRUE(hits.hitCounts().empty());
    EXPECT_TRUE(urls.currentURLRewrites().empty());

    // After a stop the next start numbers from 1 again, and starts counting afresh.
    hits.recordHitOfKind(QVRewriteHitManager::KindMock, "between runs", "", "", "", nullptr);
    run.startWithConfiguration(configuration(profile() + lines));
    ASSERT_TRUE(run.running());
    EXPECT_EQ(ids(urls.currentURLRewrites()), (std::vector<int64_t>{1, 2}));
    EXPECT_EQ(hits.totalHitCount(), 0u);
}

// A profile that asks for it closes the open connections when a reload
// changes what routes them; an unchanged reload leaves them open.
TEST_F(RunManagerTest, ReloadInterruptsOpenConnectionsOnlyWhenAskedAndRoutingChanged) {
    TCPServer echo(TCPServer::echo);
    auto& run = QVRunManager::sharedInstance();
    const std::string interrupt = "interrupt-exist-connections = true\n";
    run.startWithConfiguration(configuration(profile("", interrupt)));
    ASSERT_TRUE(run.running());
    int fd = openTunnel(true, uint16_t(run.socksPort()), echo.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(runtest::carryData(fd, 1, 0ms, 1));

    run.reloadWithConfiguration(configuration(profile("", interrupt)));
    EXPECT_TRUE(runtest::carryData(fd, 1, 0ms, 2));

    run.reloadWithConfiguration(configuration(profile("DOMAIN,other.test,REJECT\n", interrupt)));
    char byte;
    EXPECT_LE(::recv(fd, &byte, 1, 0), 0);  // closed by the engine
    ::close(fd);
}

TEST_F(RunManagerTest, ManagedProfileIsDownloadedAgainAndReloadedWhenItChanged) {
    auto& run = QVRunManager::sharedInstance();
    EXPECT_FALSE(run.requestManagedConfigurationUpdate());  // not running

    std::mutex servedLock;
    std::string served;
    std::atomic<int> requests{0};
    TCPServer server([&](int fd) {
        if (httptest::readRequest(fd).empty()) return;
        std::string body;
        {
            std::lock_guard lock(servedLock);
            body = served;
        }
        ++requests;
        httptest::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                                  body);
    });
    std::string header = "#!MANAGED-CONFIG http://127.0.0.1:" + std::to_string(server.port()) +
                         "/veyra.conf interval=3600 strict=false\n";
    auto initial = configuration(header + profile());
    ASSERT_EQ(initial->configInterval, 3600);
    run.startWithConfiguration(initial);
    ASSERT_TRUE(run.running());
    EXPECT_TRUE(run.configAutoUpdateScheduled());
    const auto generation = run.activeGeneration();

    // The same profile: success, but no new generation.
    {
        std::lock_guard lock(servedLock);
        served = header + profile();
    }
    ASSERT_TRUE(run.requestManagedConfigurationUpdate());
    ASSERT_TRUE(waitUntil([&] { return requests.load() >= 1; }, 15000ms));
    std::this_thread::sleep_for(500ms);
    run.waitForLifecycleQueueForTesting();
    EXPECT_EQ(run.activeGeneration(), generation);

    // A changed profile is reloaded.
    {
        std::lock_guard lock(servedLock);
        served = header + profile("DOMAIN,managed.test,REJECT\n");
    }
    ASSERT_TRUE(run.requestManagedConfigurationUpdate());
    EXPECT_TRUE(waitUntil([&] { return run.activeGeneration() == generation + 1; }, 15000ms));

    // A foreign profile is left alone.
    {
        std::lock_guard lock(servedLock);
        served = "{\"outbounds\": []}";
    }
    ASSERT_TRUE(run.requestManagedConfigurationUpdate());
    ASSERT_TRUE(waitUntil([&] { return requests.load() >= 3; }, 15000ms));
    std::this_thread::sleep_for(500ms);
    run.waitForLifecycleQueueForTesting();
    EXPECT_EQ(run.activeGeneration(), generation + 1);

    // A reload to an unmanaged profile stops the timer.
    run.reloadWithConfiguration(configuration(profile()));
    EXPECT_FALSE(run.configAutoUpdateScheduled());
    EXPECT_FALSE(run.requestManagedConfigurationUpdate());
}

TEST_F(RunManagerTest, HistoryKeepsTheNewestRunsAndTheirFoldersOnly) {
    auto& run = QVRunManager::sharedInstance();
    auto share = std::filesystem::path(home_.file("Share"));
    std::vector<std::string> ids;
    for (int i = 0; i < 12; ++i) {
        ids.push_back("run" + std::to_string(100 + i));
        std::filesystem::create_directories(share / ids.back() / "inner");
    }
    std::ofstream(share / "last-run.json") << "{}";
    std::filesystem::create_directories(share / "tailscale");
    auto& defaults = QVUserDefaults::standardUserDefaults();
    defaults.setStringArray("history", ids);

    // Recording the current run twice leaves one entry.
    run.setRunId("current1");
    run._addHisotry();
    run._addHisotry();
    run.waitForHistoryJobs();
    auto history = *defaults.stringArrayForKey("history");
    ASSERT_EQ(history.size(), 13u);
    EXPECT_EQ(history.back(), "current1");

    run.cleanHistoryLimit(10);
    run.waitForHistoryJobs();
    history = *defaults.stringArrayForKey("history");
    ASSERT_EQ(history.size(), 10u);
    EXPECT_EQ(history.front(), "run103");
    EXPECT_FALSE(std::filesystem::exists(share / "run100"));
    EXPECT_FALSE(std::filesystem::exists(share / "run102"));
    EXPECT_TRUE(std::filesystem::exists(share / "run103"));
    EXPECT_TRUE(std::filesystem::exists(share / "run111"));
    EXPECT_TRUE(std::filesystem::exists(share / "last-run.json"));

    // The history survives a new process: it was written to the file.
    defaults.setFilePathForTesting(home_.file("defaults.json"));
    EXPECT_EQ(defaults.stringArrayForKey("history")->size(), 10u);

    // No history: every run folder goes, plain files stay.
    defaults.removeObjectForKey("history");
    run.cleanHistoryLimit(10);
    run.waitForHistoryJobs();
    EXPECT_FALSE(std::filesystem::exists(share / "run111"));
    EXPECT_TRUE(std::filesystem::exists(share / "last-run.json"));
    EXPECT_TRUE(std::filesystem::exists(share / "tailscale"));
    EXPECT_TRUE(defaults.stringArrayForKey("history")->empty());
}

// Other processes share the share folder and the history; a run folder whose
// lock is held is some process's live run and stays, however old its place
// in the history. Folders without a lock file (made before runs locked
// theirs) and folders whose lock is free go as before.
TEST_F(RunManagerTest, HistoryNeverTrimsTheFolderOfALiveRun) {
    auto& run = QVRunManager::sharedInstance();
    auto share = std::filesystem::path(home_.file("Share"));
    auto live = QVRunFolderLock::createLocked(share, "liveRun");
    ASSERT_TRUE(live);
    std::ofstream(share / "liveRun" / "20260101.log") << "still writing";
    auto ended = QVRunFolderLock::createLocked(share, "endedRun");
    ASSERT_TRUE(ended);
    ended.reset();
    std::filesystem::create_directories(share / "oldRun");
    // A folder another process is making right now, and one left by a crash
    // after its lock was made.
    std::filesystem::create_directories(share / ".nextRun.new-1-0");
    auto debris = QVRunFolderLock::createLocked(share, ".crashed.new-2-0");
    ASSERT_TRUE(debris);
    debris.reset();

    auto& defaults = QVUserDefaults::standardUserDefaults();
    std::vector<std::string> ids{"liveRun", "endedRun", "oldRun"};
    for (int i = 0; i < 10; ++i) ids.push_back("later" + std::to_string(i));
    defaults.setStringArray("history", ids);
    run.cleanHistoryLimit(10);
    run.waitForHistoryJobs();

    EXPECT_TRUE(std::filesystem::exists(share / "liveRun" / "20260101.log"));
    EXPECT_EQ(QVRunFolderLock::stateOf(share / "liveRun"), QVRunFolderLock::State::InUse);
    EXPECT_FALSE(std::filesystem::exists(share / "endedRun"));
    EXPECT_FALSE(std::filesystem::exists(share / "oldRun"));
    EXPECT_TRUE(std::filesystem::exists(share / ".nextRun.new-1-0"));
    EXPECT_FALSE(std::filesystem::exists(share / ".crashed.new-2-0"));

    // Once the live run ends, the next trim takes its folder.
    live.reset();
    run.cleanHistoryLimit(10);
    run.waitForHistoryJobs();
    EXPECT_FALSE(std::filesystem::exists(share / "liveRun"));
}

// The engine's own run folder is locked from its start to its stop.
TEST_F(RunManagerTest, TheRunHoldsItsFolderWhileItRuns) {
    auto& run = QVRunManager::sharedInstance();
    run.startWithConfiguration(configuration(profile()));
    ASSERT_TRUE(run.running());
    auto path = run.globalPath();
    ASSERT_TRUE(path && path->sharePath());
    const auto folder = *path->sharePath();
    path.reset();
    EXPECT_EQ(QVRunFolderLock::stateOf(folder), QVRunFolderLock::State::InUse);
    run.stop();
    EXPECT_EQ(QVRunFolderLock::stateOf(folder), QVRunFolderLock::State::Free);
}

TEST(QVUserDefaults, AFileThatIsNotAnObjectIsSetAsideAndTheStoreStartsEmpty) {
    TempDir dir;
    auto& defaults = QVUserDefaults::standardUserDefaults();
    std::ofstream(dir.file("defaults.json")) << "[1, 2";
    defaults.setFilePathForTesting(dir.file("defaults.json"));
    EXPECT_FALSE(defaults.stringArrayForKey("history"));
    EXPECT_TRUE(std::filesystem::exists(dir.file("defaults.json.bad")));
    defaults.setStringArray("history", {"a"});
    EXPECT_TRUE(defaults.synchronize());
    defaults.setFilePathForTesting(dir.file("defaults.json"));
    EXPECT_EQ(defaults.stringArrayForKey("history"), (std::vector<std::string>{"a"}));
    defaults.setFilePathForTesting(std::nullopt);
}

TEST(QVRunManager, TellsTheProfileFormatsASubscriptionServes) {
    const std::pair<const char*, int> cases[] = {
        {"", 0},
        {"[General]\nloglevel = notify\n[Rule]\nFINAL,DIRECT\n", 0},
        {"  \n{\"outbounds\": []}", 2},
        {"port: 7890\nproxies:\n  - name: a\nrules:\n  - MATCH,DIRECT\n", 1},
        // A YAML-looking key inside our own sections is ours.
        {"[Rule]\nrules: not yaml\n", 0},
        {"# proxies: only in a comment\n", 0},
    };
    for (const auto& [text, format] : cases)
        EXPECT_EQ(QVRunManager::detectProfileFormat(text), format) << text;
}
