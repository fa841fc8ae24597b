// The control API's profile check and hand-over, log level, health, events
// and logs, called with curl against the running engine.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "ControlAPITestSupport.h"
#include "QVControlHTTPServer.h"
#include "QVEngineContext.h"
#include "QVLogManager.h"
#include "QVReportManager.h"

using namespace std::chrono_literals;
using sockettest::TCPServer;
using sockettest::waitUntil;

namespace {

class ControlAPIConfigTest : public controltest::ControlAPIEngineTest {
protected:
    void SetUp() override {
        controltest::ControlAPIEngineTest::SetUp();
        auto& log = QVLogManager::sharedInstance();
        level_ = log.currentLogLevel();
        nsLevel_ = log.currentNSLogLevel();
        section_ = log.currentFileLogSection();
    }
    void TearDown() override {
        controltest::ControlAPIEngineTest::TearDown();
        auto& log = QVLogManager::sharedInstance();
        log.setFileLogLevel(level_);
        log.setNSLogLevel(nsLevel_);
        log.setLogSection(section_);
    }

    std::string profile(const std::string& extraRules = "") const {
        return engineProfile("", extraRules);
    }

    static std::string asMember(const std::string& text) {
        return nlohmann::json{{"configuration", text}}.dump();
    }

private:
    int64_t level_ = 0, nsLevel_ = 0, section_ = 0;
};


}  // namespace

TEST_F(ControlAPIConfigTest, ABrokenProfileIsReportedAndTheEngineRunsOnUntouched) {
    ASSERT_TRUE(startEngine(profile()));
    auto& run = QVRunManager::sharedInstance();
    const auto generation = run.activeGeneration();
    const auto configuration = run.currentConfiguration();
    const auto httpPort = run.httpPort(), socksPort = run.socksPort();

    const std::string broken =
        profile("NOT-A-RULE-TYPE,whatever,DIRECT\n") + "[Proxy]\nbad = nosuchtype, 1.2.3.4\n";
    auto check = apiData("POST", "/api/config/validate", asMember(broken));
    ASSERT_TRUE(check.is_object());
    EXPECT_EQ(check["valid"], false);
    EXPECT_EQ(check["error_count"], 2);
    ASSERT_EQ(check["errors"].size(), 2u) << check.dump();
    EXPECT_EQ(check["errors"][0]["line"], 12);
    EXPECT_EQ(check["errors"][0]["content"], "NOT-A-RULE-TYPE,whatever,DIRECT");
    EXPECT_FALSE(check["errors"][0]["error"].get<std::string>().empty());
    EXPECT_EQ(check["errors"][1]["line"], 15);

    // Applying it is refused up front, with the reason.
    auto refused = api("PUT", "/api/config", broken);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.envelope["error"]["code"], "bad_config");
    EXPECT_TRUE(refused.envelope["error"]["message"].get<std::string>().starts_with(
        "configuration has errors: "))
        << refused.body;

    // A good profile is only checked.
    auto good = apiData("POST", "/api/config/validate", profile("DOMAIN,a.test,REJECT\n"));
    EXPECT_EQ(good["valid"], true);
    EXPECT_EQ(good["rule_count"], 3);

    run.waitForLifecycleQueueForTesting();
    EXPECT_TRUE(run.running());
    EXPECT_EQ(run.activeGeneration(), generation);
    EXPECT_EQ(run.currentConfiguration(), configuration);
    EXPECT_FALSE(run.drainingContext());
    EXPECT_EQ(run.httpPort(), httpPort);
    EXPECT_EQ(run.socksPort(), socksPort);
    EXPECT_TRUE(sockettest::canConnect(uint16_t(httpPort)));
}

// The reload of the run manager's own test, asked for through the API:
// connections keep carrying data through it and none fails.
TEST_F(ControlAPIConfigTest, AProfileAppliedThroughTheAPIReloadsWithoutDroppingConnections) {
    TCPServer echo(TCPServer::echo);
    ASSERT_TRUE(startEngine(profile()));
    auto& run = QVRunManager::sharedInstance();
    const uint64_t before = run.activeGeneration();
    const auto httpPort = uint16_t(run.httpPort()), socksPort = uint16_t(run.socksPort());

    runtest::EchoTraffic traffic(socksPort, httpPort, echo.port());
    ASSERT_TRUE(traffic.waitUntilUnderWay());
    auto reloaded =
        apiData("PUT", "/api/config", asMember(profile("DOMAIN,reloaded.test,REJECT\n")));
    EXPECT_EQ(reloaded, nlohmann::json({{"reloaded", true}}));
    run.waitForLifecycleQueueForTesting();
    EXPECT_EQ(run.activeGeneration(), before + 1);
    ASSERT_TRUE(run.drainingContext());
    EXPECT_EQ(run.drainingContext()->generation(), before);
    EXPECT_EQ(run.httpPort(), httpPort);
    EXPECT_EQ(run.socksPort(), socksPort);

    traffic.join();
    EXPECT_EQ(traffic.failed(), 0);
    EXPECT_EQ(traffic.succeeded(), runtest::EchoTraffic::kConnections);
    // The controller kept its listener and answers for the new generation.
    auto health = apiData("GET", "/api/health");
    EXPECT_EQ(health["engineGeneration"], before + 1);
    EXPECT_EQ(health["configurationSHA1"], run.activeConfigurationSHA1());
}

// What the API sets decides what reaches the run's log file.
TEST_F(ControlAPIConfigTest, ALogLevelSetThroughTheAPITakesEffect) {
    ASSERT_TRUE(startEngine(profile()));
    auto& log = QVLogManager::sharedInstance();
    const auto logFile = log.currentLogFilePath();
    ASSERT_TRUE(logFile);
    auto logged = [&](const std::string& probe) {
        log.flushFileBuffer();
        std::string text;
        for (const auto& path : log.logFilePaths()) text += sockettest::readFile(path);
        return text.find(probe) != std::string::npos;
    };
    log.QVLogFrom(QVLogSectionTCP, QVLogLevelVerbose, "probe-before");

    auto answer =
        apiData("PUT", "/api/loglevel", R"({"level": " Verbose ", "sections": ["TCP", "dns"]})");
    EXPECT_EQ(answer["level"], "verbose");
    EXPECT_EQ(answer["nslog_level"], "none");
    EXPECT_EQ(answer["sections"], nlohmann::json::array({"DNS", "TCP"}));
    EXPECT_EQ(answer["section_mask"], QVLogSectionDNS | QVLogSectionTCP);
    EXPECT_EQ(apiData("GET", "/api/loglevel"), answer);
    log.QVLogFrom(QVLogSectionTCP, QVLogLevelVerbose, "probe-tcp-verbose");
    log.QVLogFrom(QVLogSectionUDP, QVLogLevelWarning, "probe-udp-warning");
    EXPECT_FALSE(logged("probe-before"));
    EXPECT_TRUE(logged("probe-tcp-verbose"));
    EXPECT_FALSE(logged("probe-udp-warning"));

    // A bad section keeps the level just set and the sections as they were.
    auto refused = api("PATCH", "/api/loglevel", R"({"level": "info", "sections": ["nope"]})");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.envelope["error"]["code"], "bad_request");
    EXPECT_EQ(log.currentLogLevel(), QVLogLevelInfo);
    log.QVLogFrom(QVLogSectionTCP, QVLogLevelVerbose, "probe-tcp-verbose-again");
    log.QVLogFrom(QVLogSectionTCP, QVLogLevelInfo, "probe-tcp-info");
    EXPECT_FALSE(logged("probe-tcp-verbose-again"));
    EXPECT_TRUE(logged("probe-tcp-info"));

    // "all" opens every section again.
    apiData("PUT", "/api/loglevel?sections=all", std::string());
    log.QVLogFrom(QVLogSectionUDP, QVLogLevelWarning, "probe-udp-all");
    EXPECT_TRUE(logged("probe-udp-all"));
}

TEST_F(ControlAPIConfigTest, HealthVersionEventsAndLogsAgreeWithTheEngine) {
    ASSERT_TRUE(startEngine(profile()));
    auto& run = QVRunManager::sharedInstance();

    auto health = apiData("GET", "/api/health");
    EXPECT_EQ(health["running"], 1);
    EXPECT_EQ(health["engineGeneration"], run.activeGeneration());
    EXPECT_EQ(health["configurationSHA1"], run.activeConfigurationSHA1());
    EXPECT_GE(health["uptime"].get<double>(), 0.0);
    EXPECT_TRUE(health["last_exit"].is_object());

    auto version = apiData("GET", "/version");
    EXPECT_EQ(version["run_id"], run.runId());
    EXPECT_EQ(version["name"], "VeyraTest");
    EXPECT_EQ(api("GET", "/api/version").status, 404);

    EXPECT_EQ(apiData("GET", "/api/tailscale")["state"], "unknown");
    auto events = apiData("GET", "/api/events");
    EXPECT_EQ(events["source"], "memory");
    EXPECT_EQ(events["events"].size(),
              QVReportManager::sharedInstance().recentEventsSince(0).size());
    EXPECT_EQ(events["service_start_time"], health["service_start_time"]);
    auto stored = apiData("GET", "/api/events?persisted=true&since=0&limit=10");
    EXPECT_EQ(stored["source"], "database");
    EXPECT_TRUE(stored["available"].is_boolean());

    QVLogManager::sharedInstance().QVLogFrom(QVLogSectionRUN, QVLogLevelWarning,
                                             "control api log probe");
    auto logs = apiData("GET", "/api/logs")["entries"];
    ASSERT_FALSE(logs.empty());
    bool seen = false;
    for (const auto& entry : logs)
        seen = seen || (entry["message"] == "control api log probe" && entry["level"] == "WRN");
    EXPECT_TRUE(seen);

    // Without a token nothing of it is shown.
    EXPECT_EQ(api("GET", "/api/logs", std::nullopt, std::nullopt).status, 401);
}

// A profile that moves the controller restarts the listener that carries
// the request; the reload goes on without waiting for that request.
TEST_F(ControlAPIConfigTest, AProfileThatMovesTheControllerIsAppliedAllTheSame) {
    ASSERT_TRUE(startEngine(profile()));
    auto& run = QVRunManager::sharedInstance();
    const uint64_t before = run.activeGeneration();
    const uint16_t oldPort = controlPort_;
    controlPort_ = sockettest::freePort();
    const std::string moved = profile("DOMAIN,moved.test,REJECT\n");
    controlPort_ = oldPort;
    auto answer = api("PUT", "/api/config", asMember(moved));
    // The answer may be cut by the listener's restart; it is never an error.
    EXPECT_TRUE(answer.status == 200 || answer.status == 0) << answer.body;
    run.waitForLifecycleQueueForTesting();
    EXPECT_EQ(run.activeGeneration(), before + 1);
    auto& control = QVControlHTTPServer::sharedInstance();
    EXPECT_TRUE(control.running());
    EXPECT_NE(control.listenPort(), oldPort);
    EXPECT_FALSE(sockettest::canConnect(oldPort));
    controlPort_ = uint16_t(control.listenPort());
    EXPECT_EQ(apiData("GET", "/api/health")["engineGeneration"], before + 1);
}

// The script engine's in-process call works with the listener gone: a
// profile applied while the engine is stopped starts it.
TEST_F(ControlAPIConfigTest, AProfileAppliedWhileStoppedStartsTheEngine) {
    ASSERT_TRUE(startEngine(profile()));
    auto& run = QVRunManager::sharedInstance();
    run.stop();
    ASSERT_FALSE(run.running());

    const std::string text = profile("DOMAIN,started.test,REJECT\n");
    std::promise<std::pair<int64_t, nlohmann::json>> done;
    QVControlHTTPServer::sharedInstance().handleInProcessAPIMethod(
        "PUT", "/api/config", std::vector<uint8_t>(text.begin(), text.end()),
        [&](int64_t status, std::optional<nlohmann::json> envelope) {
            done.set_value({status, envelope.value_or(nlohmann::json())});
        });
    auto [status, envelope] = done.get_future().get();
    EXPECT_EQ(status, 200) << envelope.dump();
    run.waitForLifecycleQueueForTesting();
    EXPECT_TRUE(run.running());
    ASSERT_TRUE(run.currentConfiguration());
    EXPECT_EQ(run.activeConfigurationSHA1(), QVConfiguration::createWithContent(text)->SHA1Value());
}
