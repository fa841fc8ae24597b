#include "QVControlServiceConfig.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <string>
#include <tuple>
#include <vector>

#include "QVConfiguration.h"
#include "QVControlHTTPServer.h"
#include "QVDBManager.h"
#include "QVLogManager.h"
#include "SocketTestPeers.h"

namespace {

using json = nlohmann::json;
namespace config = QVControlServiceConfig;

// Every test leaves the log facility and the installed source as it found
// them.
class ControlConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto& log = QVLogManager::sharedInstance();
        level_ = log.currentLogLevel();
        nsLevel_ = log.currentNSLogLevel();
        fileSection_ = log.currentFileLogSection();
        nsSection_ = log.currentNSLogSection();
        QVInstallControlConfigSource({});
    }
    void TearDown() override {
        auto& log = QVLogManager::sharedInstance();
        log.setFileLogLevel(level_);
        log.setNSLogLevel(nsLevel_);
        log.setFileLogSection(fileSection_);
        log.setNSLogSection(nsSection_);
        QVInstallControlConfigSource({});
    }

private:
    int64_t level_ = 0, nsLevel_ = 0, fileSection_ = 0, nsSection_ = 0;
};

TEST_F(ControlConfigTest, LogLevelAndSectionsFollowTheBody) {
    auto& log = QVLogManager::sharedInstance();
    const std::string sectionNames = [] {
        std::string all;
        for (const auto& name : QVLogManager::logSectionNames())
            all += (all.empty() ? "" : ", ") + name;
        return all;
    }();
    struct Case {
        json body;
        const char* error;  // nullptr: accepted
        int64_t level;      // the file level afterwards
        int64_t mask;       // the section masks afterwards
    };
    const int64_t dnsTCP = QVLogSectionDNS | QVLogSectionTCP;
    const Case cases[] = {
        {json{{"level", " \tInfo \n"}}, nullptr, QVLogLevelInfo, QVLogSectionTUN},
        {json{{"sections", "ALL"}}, nullptr, QVLogLevelNotify, 0},
        {json{{"sections", json::array({"dns", " TCP "})}}, nullptr, QVLogLevelNotify, dnsTCP},
        {json{{"level", "none"}, {"sections", json::array({"TUN"})}}, nullptr, QVLogLevelNone,
         QVLogSectionTUN},
        {json::object(), "nothing to set: pass level and/or sections", QVLogLevelNotify,
         QVLogSectionTUN},
        {json::array({"level"}), "nothing to set: pass level and/or sections", QVLogLevelNotify,
         QVLogSectionTUN},
        {json{{"sections", json::array()}},
         "sections must name at least one section, or be the string \"all\"; use level=none to "
         "stop logging",
         QVLogLevelNotify, QVLogSectionTUN},
        {json{{"sections", "dns"}}, "sections must be an array of names or the string \"all\"",
         QVLogLevelNotify, QVLogSectionTUN},
        {json{{"sections", 0}}, "sections must be an array of names or the string \"all\"",
         QVLogLevelNotify, QVLogSectionTUN},
        // A good level stays applied when the sections are refused.
        {json{{"level", "verbose"}, {"sections", json::array({"DNS", "no-such-section"})}},
         "unknown section 'no-such-section'; accepted: ", QVLogLevelVerbose, QVLogSectionTUN},
        {json{{"sections", json::array({"DNS", 7})}},
         "unknown section '7'; accepted: ", QVLogLevelNotify, QVLogSectionTUN},
        {json{{"level", "loud"}},
         "unknown level; accepted: none, fatal, warning, notify, info, verbose, qv_tracemode, "
         "qv_5384_tuningmode",
         QVLogLevelNotify, QVLogSectionTUN},
        {json{{"level", 4}}, "unknown level; accepted: ", QVLogLevelNotify, QVLogSectionTUN},
        {json{{"level", true}}, "unknown level; accepted: ", QVLogLevelNotify, QVLogSectionTUN},
    };
    for (const auto& c : cases) {
        log.setLogLevel(QVLogLevelNotify);
        log.setNSLogLevel(QVLogLevelWarning);
        log.setLogSection(QVLogSectionTUN);
        QVError error;
        auto answer = config::setLogLevelWithBody(c.body, &error);
        const std::string label = c.body.dump();
        if (c.error) {
            EXPECT_FALSE(answer) << label;
            EXPECT_EQ(error.domain, QVControlErrorDomain) << label;
            EXPECT_EQ(error.code, 400) << label;
            EXPECT_TRUE(error.message.starts_with(c.error)) << label << ": " << error.message;
            if (error.message.starts_with("unknown section")) {
                EXPECT_TRUE(error.message.ends_with("accepted: " + sectionNames)) << label;
            }
        } else {
            ASSERT_TRUE(answer) << label << ": " << error.message;
            EXPECT_EQ(*answer, config::logLevelInfo()) << label;
        }
        EXPECT_EQ(log.currentLogLevel(), c.level) << label;
        EXPECT_EQ(log.currentFileLogSection(), c.mask) << label;
        EXPECT_EQ(log.currentNSLogSection(), c.mask) << label;
        // Setting a level turns the console off; anything else leaves it.
        const bool levelSet = c.level != QVLogLevelNotify;
        EXPECT_EQ(log.currentNSLogLevel(), levelSet ? QVLogLevelNone : QVLogLevelWarning) << label;
    }

    log.setLogLevel(QVLogLevelInfo);
    log.setLogSection(0);
    auto info = config::logLevelInfo();
    EXPECT_EQ(info["level"], "info");
    EXPECT_EQ(info["nslog_level"], "none");
    EXPECT_EQ(info["all_sections_enabled"], true);
    EXPECT_EQ(info["section_mask"], 0);
    EXPECT_EQ(info["sections"].size(), 36u);
    EXPECT_EQ(info["sections"], info["available_sections"]);
    EXPECT_EQ(info["available_levels"].size(), 8u);
    log.setLogSection(QVLogSectionTCP | QVLogSectionDNS);
    info = config::logLevelInfo();
    EXPECT_EQ(info["sections"], json::array({"DNS", "TCP"}));
    EXPECT_EQ(info["section_mask"], QVLogSectionTCP | QVLogSectionDNS);
    EXPECT_EQ(info["all_sections_enabled"], false);
    log.setFileLogLevel(42);
    EXPECT_EQ(config::logLevelInfo()["level"], "");
}

TEST_F(ControlConfigTest, ValidationReportsEachProblemLineAndChangesNothing) {
    QVError error;
    EXPECT_FALSE(config::validateConfigurationContent(std::nullopt, &error));
    EXPECT_EQ(error.message, "configuration content is empty");
    EXPECT_EQ(error.code, 400);
    EXPECT_FALSE(config::validateConfigurationContent(std::string(), &error));

    // A warning alone leaves the profile valid.
    auto advisory = config::validateConfigurationContent(
        std::string("#!include other.conf\n[General]\nloglevel = info\n[Rule]\nFINAL,DIRECT\n"),
        &error);
    ASSERT_TRUE(advisory);
    EXPECT_EQ((*advisory)["valid"], true);
    EXPECT_EQ((*advisory)["error_count"], 0);
    EXPECT_EQ((*advisory)["advisory_count"], 1);
    EXPECT_EQ((*advisory)["rule_count"], 1);
    ASSERT_EQ((*advisory)["errors"].size(), 1u);
    EXPECT_EQ((*advisory)["errors"][0]["line"], 1);
    EXPECT_EQ((*advisory)["errors"][0]["severity"], "advisory");
    EXPECT_EQ((*advisory)["errors"][0]["content"], "#!include other.conf");

    // Errors in profile order, each with its line; the secret on a broken
    // proxy line does not come back.
    auto broken = config::validateConfigurationContent(
        std::string("[Proxy]\n"
                    "good = socks5, 127.0.0.1, 1080\n"
                    "bad = nosuchtype, 127.0.0.1, 1, password=hunter2secret\n"
                    "[Rule]\n"
                    "NOT-A-RULE-TYPE,whatever,DIRECT\n"
                    "FINAL,DIRECT\n"),
        &error);
    ASSERT_TRUE(broken);
    EXPECT_EQ((*broken)["valid"], false);
    EXPECT_EQ((*broken)["error_count"], 2);
    EXPECT_EQ((*broken)["advisory_count"], 0);
    ASSERT_EQ((*broken)["errors"].size(), 2u) << broken->dump();
    EXPECT_EQ((*broken)["errors"][0]["line"], 3);
    EXPECT_EQ((*broken)["errors"][1]["line"], 5);
    EXPECT_EQ((*broken)["errors"][1]["content"], "NOT-A-RULE-TYPE,whatever,DIRECT");
    for (const auto& report : (*broken)["errors"]) {
        EXPECT_EQ(report["severity"], "error");
        EXPECT_FALSE(report["error"].get<std::string>().empty());
        EXPECT_EQ(report["content"].get<std::string>().find("hunter2secret"), std::string::npos)
            << report.dump();
    }
    EXPECT_EQ((*broken)["policy_count"].get<uint64_t>(),
              QVConfiguration::createWithContent("[Proxy]\ngood = socks5, 127.0.0.1, 1080\n")
                  ->policies.size());

    // A text the reader refuses as a whole: one problem without a line.
    auto tooLong = config::validateConfigurationContent(std::string(600000, '\n'), &error);
    ASSERT_TRUE(tooLong);
    ASSERT_EQ((*tooLong)["errors"].size(), 1u);
    EXPECT_TRUE((*tooLong)["errors"][0]["line"].is_null());
    EXPECT_EQ((*tooLong)["errors"][0]["content"], "");
    EXPECT_EQ((*tooLong)["valid"], false);

    // Many bad lines: the list is bounded, the counts are not.
    std::string many = "[Rule]\n";
    for (int i = 0; i < 1500; ++i) many += "NOT-A-RULE-" + std::to_string(i) + ",x,DIRECT\n";
    auto bounded = config::validateConfigurationContent(many, &error);
    ASSERT_TRUE(bounded);
    EXPECT_EQ((*bounded)["error_count"], 1500);
    EXPECT_EQ((*bounded)["errors"].size(), config::kMaximumLineReports);
    EXPECT_EQ((*bounded)["errors"][999]["line"], 1001);
}

TEST_F(ControlConfigTest, ReloadHandsTheParsedProfileToTheEngine) {
    QVError error;
    // No engine to hand it to.
    EXPECT_FALSE(config::reloadConfigurationContent(std::string("[General]\n"), &error));
    EXPECT_EQ(error.code, 500);

    std::vector<std::shared_ptr<QVConfiguration>> handed;
    std::optional<std::string> refusal;
    QVControlConfigSource source;
    source.applyConfiguration = [&](std::shared_ptr<QVConfiguration> c) {
        handed.push_back(c);
        return refusal;
    };
    QVInstallControlConfigSource(source);

    EXPECT_FALSE(config::reloadConfigurationContent(std::string(), &error));
    EXPECT_EQ(error.message, "configuration content is empty");
    EXPECT_EQ(error.code, 400);
    EXPECT_TRUE(handed.empty());

    // Lines with errors are the engine's to judge.
    EXPECT_TRUE(config::reloadConfigurationContent(
        std::string("[Rule]\nBROKEN LINE\nFINAL,DIRECT\n"), &error));
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0]->rules.size(), 1u);
    EXPECT_EQ(handed[0]->errorLines.size(), 1u);

    refusal = "configuration has errors: x";
    EXPECT_FALSE(config::reloadConfigurationContent(std::string("[Rule]\nBROKEN\n"), &error));
    EXPECT_EQ(error.message, "configuration has errors: x");
    EXPECT_EQ(error.code, 400);
}

TEST_F(ControlConfigTest, VersionHealthAndTailscaleViews) {
    auto version = config::versionInfo();
    EXPECT_EQ(version["run_id"], "");
    EXPECT_EQ(version["egress_probe"], "network_address");
    EXPECT_TRUE(version["name"].is_string());
    auto health = config::healthInfo();
    for (const char* key : {"service_start_time", "uptime", "memory_mb", "cpu_percent"})
        EXPECT_TRUE(health[key].is_number()) << key;
    EXPECT_GT(health["memory_mb"].get<double>(), 0.0);
    EXPECT_TRUE(health["last_exit"]["kind"].is_string());
    EXPECT_EQ(config::tailscaleInfo(), json({{"state", "unknown"}, {"error", ""}}));

    QVControlConfigSource source;
    source.runId = [] { return std::string("run-7"); };
    source.healthSnapshot = [] { return json{{"running", 1}, {"engineGeneration", 3}}; };
    source.tailscaleStatus = [](std::optional<QVError>* error) -> std::optional<json> {
        *error = QVError{"QVTailscaleErrorDomain", 1, "no Tailscale policy is active"};
        return std::nullopt;
    };
    QVInstallControlConfigSource(source);
    EXPECT_EQ(config::versionInfo()["run_id"], "run-7");
    health = config::healthInfo();
    EXPECT_EQ(health["running"], 1);
    EXPECT_EQ(health["engineGeneration"], 3);
    EXPECT_TRUE(health.contains("uptime"));
    EXPECT_EQ(config::tailscaleInfo(),
              json({{"state", "unknown"},
                    {"error", "QVTailscaleErrorDomain (1): no Tailscale policy is active"}}));
    source.tailscaleStatus = [](std::optional<QVError>*) -> std::optional<json> {
        return json{{"state", "idle"}, {"isReady", false}};
    };
    QVInstallControlConfigSource(source);
    EXPECT_EQ(config::tailscaleInfo(), json({{"state", "idle"}, {"isReady", false}}));
}

json persisted(QVDBManager& database, double since, int64_t limit) {
    std::promise<json> done;
    int calls = 0;
    config::persistedEventsSince(database, since, limit,
                                 [&](std::optional<json> answer, std::optional<QVError> error) {
                                     EXPECT_FALSE(error);
                                     if (++calls == 1) done.set_value(answer.value_or(json()));
                                 });
    return done.get_future().get();
}

TEST_F(ControlConfigTest, StoredEventsComeOldestFirstAndOnlyAsObjects) {
    auto closed = QVDBManager::create();
    auto answer = persisted(*closed, 0, 0);
    EXPECT_EQ(answer["available"], false);
    EXPECT_EQ(answer["events"], json::array());
    EXPECT_EQ(answer["source"], "database");
    EXPECT_TRUE(answer["service_start_time"].is_number());

    sockettest::TempDir dir;
    auto database = QVDBManager::create();
    database->createDBWithPath(dir.file("record.db"));
    ASSERT_TRUE(database->enabled());
    database->writeReportEventJSON(R"({"time": 100, "type": 1})", 100, 1, "a");
    database->writeReportEventJSON("[1, 2]", 101, 1, "b");  // not an object: left out
    database->writeReportEventJSON(R"({"time": 102, "type": 2})", 102, 2, "");
    database->writeReportEventJSON(R"({"time": 103, "type": 3})", 103, 3, "c");
    answer = persisted(*database, 0, 0);
    EXPECT_EQ(answer["available"], true);
    ASSERT_EQ(answer["events"].size(), 3u) << answer.dump();
    EXPECT_EQ(answer["events"][0]["time"], 100);
    EXPECT_EQ(answer["events"][2]["time"], 103);
    // The newest two after 100, still oldest first.
    answer = persisted(*database, 100, 2);
    ASSERT_EQ(answer["events"].size(), 2u) << answer.dump();
    EXPECT_EQ(answer["events"][0]["time"], 102);
    EXPECT_EQ(answer["events"][1]["time"], 103);
}

TEST_F(ControlConfigTest, RecentLogsAfterATime) {
    auto& log = QVLogManager::sharedInstance();
    log.setNSLogLevel(QVLogLevelInfo);
    log.setNSLogSection(0);
    for (int i = 0; i < 3; ++i)
        log.QVLogFrom(QVLogSectionTool, QVLogLevelWarning, "control log line %d", i);
    auto all = config::recentLogs();
    ASSERT_GE(all["entries"].size(), 3u);
    EXPECT_TRUE(all["service_start_time"].is_number());
    double previous = 0;
    for (const auto& entry : all["entries"]) {
        EXPECT_GT(entry["timestamp"].get<double>(), previous);
        previous = entry["timestamp"].get<double>();
    }
    const auto& last = all["entries"].back();
    EXPECT_EQ(last["message"], "control log line 2");
    EXPECT_EQ(last["level"], "WRN");
    EXPECT_EQ(last["section"], "Tool");
    EXPECT_EQ(config::recentLogsSince(previous)["entries"], json::array());
    const auto& third = all["entries"][all["entries"].size() - 3];
    auto tail = config::recentLogsSince(third["timestamp"].get<double>())["entries"];
    ASSERT_EQ(tail.size(), 2u);
    EXPECT_EQ(tail[0]["message"], "control log line 1");
}

// ---- Routes ---------------------------------------------------------------

struct Answer {
    int64_t status = 0;
    json body;
};

Answer inProcess(QVControlHTTPServer& server, const std::string& method, const std::string& path,
                 const std::string& body = "") {
    std::promise<Answer> done;
    server.handleInProcessAPIMethod(method, path, std::vector<uint8_t>(body.begin(), body.end()),
                                    [&](int64_t status, std::optional<json> envelope) {
                                        done.set_value({status, envelope.value_or(json())});
                                    });
    return done.get_future().get();
}

json failure(const char* code, const std::string& message) {
    return {{"ok", false}, {"error", {{"code", code}, {"message", message}}}};
}

TEST_F(ControlConfigTest, RoutesReadTheirInputsAndWrapTheAnswers) {
    auto server = QVControlHTTPServer::create();
    std::vector<std::shared_ptr<QVConfiguration>> handed;
    QVControlConfigSource source;
    source.applyConfiguration = [&](std::shared_ptr<QVConfiguration> c) {
        handed.push_back(c);
        return std::optional<std::string>();
    };
    QVInstallControlConfigSource(source);

    const std::string text = "[Rule]\nDOMAIN,a.test,REJECT\nFINAL,DIRECT\n";
    // The profile as a JSON member, bare, and a JSON object without the member.
    for (const auto& [method, path, body] :
         std::vector<std::tuple<std::string, std::string, std::string>>{
             {"PUT", "/api/config", json{{"configuration", text}}.dump()},
             {"PATCH", "/configs", text},
             {"PUT", "/api/configs", R"({"other": 1})"},
         }) {
        handed.clear();
        auto answer = inProcess(*server, method, path, body);
        EXPECT_EQ(answer.status, 200) << path << answer.body.dump();
        EXPECT_EQ(answer.body, json({{"ok", true}, {"data", {{"reloaded", true}}}}));
        ASSERT_EQ(handed.size(), 1u) << path;
    }
    EXPECT_EQ(inProcess(*server, "PUT", "/api/config", R"({"configuration": 5})").body,
              failure("bad_request", "configuration must be a string"));
    EXPECT_EQ(inProcess(*server, "PUT", "/api/config").body,
              failure("bad_config", "configuration content is empty"));
    EXPECT_EQ(inProcess(*server, "PUT", "/api/config", "\xff\xfe").body,
              failure("bad_config", "configuration content is empty"));

    auto check = inProcess(*server, "POST", "/api/config/validate", "[Rule]\nBROKEN\n");
    EXPECT_EQ(check.status, 200);
    EXPECT_EQ(check.body["data"]["valid"], false);
    EXPECT_EQ(inProcess(*server, "POST", "/api/config/validate", "").body,
              failure("bad_request", "configuration content is empty"));

    // The log level from the query when the body is empty.
    auto& log = QVLogManager::sharedInstance();
    auto set = inProcess(*server, "PUT", "/api/loglevel?level=verbose&sections=all");
    EXPECT_EQ(set.status, 200) << set.body.dump();
    EXPECT_EQ(log.currentLogLevel(), QVLogLevelVerbose);
    EXPECT_EQ(log.currentFileLogSection(), 0);
    set = inProcess(*server, "PATCH", "/api/loglevel?level=info", R"({"sections": ["DNS"]})");
    EXPECT_EQ(log.currentLogLevel(), QVLogLevelVerbose);
    EXPECT_EQ(log.currentFileLogSection(), QVLogSectionDNS);
    EXPECT_EQ(inProcess(*server, "PUT", "/api/loglevel?sections=dns").body,
              failure("bad_request", "sections must be an array of names or the string \"all\""));
    EXPECT_EQ(inProcess(*server, "GET", "/api/loglevel").body["data"], config::logLevelInfo());

    EXPECT_EQ(inProcess(*server, "GET", "/version").body["data"]["egress_probe"],
              "network_address");
    EXPECT_EQ(inProcess(*server, "GET", "/api/version").body,
              failure("not_found", "route not found"));
    EXPECT_EQ(inProcess(*server, "GET", "/api/tailscale").body["data"]["state"], "unknown");
    EXPECT_TRUE(inProcess(*server, "GET", "/api/health").body["data"].contains("uptime"));
    EXPECT_EQ(inProcess(*server, "GET", "/api/events?since=abc").body["data"]["source"], "memory");

    // Stored events complete later: the synchronous entry refuses them.
    auto stored = inProcess(*server, "GET", "/api/events?persisted=yes&limit=5");
    EXPECT_EQ(stored.status, 200);
    EXPECT_EQ(stored.body["data"]["source"], "database");
    server->startWithConfiguration(QVConfiguration::createWithContent(
        "[General]\nexternal-http-controller = 127.0.0.1:" +
        std::to_string(sockettest::freePort()) + "\nexternal-http-secret = tok\n"));
    ASSERT_TRUE(server->running());
    const QVHTTPHeaders auth{{"Authorization", "Bearer tok"}};
    auto response = server->HTTPServer(nullptr, "GET", "/api/events?persisted=1", auth, {});
    ASSERT_TRUE(response && response->jsonObject());
    EXPECT_EQ(*response->jsonObject(),
              failure("async_required", "route requires asynchronous HTTP session support"));
    response = server->HTTPServer(nullptr, "GET", "/api/events?persisted=0", auth, {});
    EXPECT_EQ(response->statusCode(), 200);
    server->stop();

    log.QVLogFrom(QVLogSectionTool, QVLogLevelFatal, "route log line");
    auto logs = inProcess(*server, "GET", "/api/logs").body["data"]["entries"];
    ASSERT_FALSE(logs.empty());
    const double newest = logs.back()["timestamp"].get<double>();
    char since[64];
    std::snprintf(since, sizeof since, "%.17g", newest);
    EXPECT_EQ(
        inProcess(*server, "GET", std::string("/api/logs?since=") + since).body["data"]["entries"],
        json::array());
    EXPECT_EQ(inProcess(*server, "GET", "/api/logs?since=").body["data"]["entries"].size(),
              config::recentLogs()["entries"].size());
}

}  // namespace
