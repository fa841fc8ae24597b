// The control API's listener inside a running engine that carries traffic:
// what a reload keeps, who gets in, and what floods and slow clients leave
// to the others.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ControlAPITestSupport.h"
#include "QVControlHTTPServer.h"
#include "QVLogManager.h"
#include "QVRunManager.h"

namespace {

using controltest::APIAnswer;

bool sendText(int fd, const std::string& text) {
    return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size());
}

// Reads until the server closes (at most `timeoutMs` in all).
std::string readToClose(int fd, int timeoutMs = 20000) {
    std::string out;
    char buffer[8192];
    const auto end = sockettest::Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (sockettest::Clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        out.append(buffer, size_t(n));
    }
    return out;
}

int statusOf(const std::string& response) {
    if (response.size() < 12 || !response.starts_with("HTTP/1.1 ")) return 0;
    return std::atoi(response.substr(9, 3).c_str());
}

// The engine runs and its traffic loop carries requests; each test checks
// at its end that the loop never failed.
class ControlAPIListenerTest : public controltest::ControlAPIEngineTest {
protected:
    void SetUp() override {
        controltest::ControlAPIEngineTest::SetUp();
        if (sockettest::runProgram({"curl", "--version"}) != 0) GTEST_SKIP() << "no curl";
    }
    void startWithTraffic(const std::string& general = "") {
        ASSERT_TRUE(startEngine(engineProfile(general)));
        ASSERT_EQ(QVControlHTTPServer::sharedInstance().listenPort(), controlPort_);
        traffic_ = startTrafficLoop();
        ASSERT_TRUE(traffic_);
        ASSERT_TRUE(traffic_->waitForTraffic());
    }
    void reload(const std::string& general, const std::string& rules = "") {
        auto& run = QVRunManager::sharedInstance();
        const uint64_t before = run.activeGeneration();
        run.reloadWithConfiguration(
            QVConfiguration::createWithContent(engineProfile(general, rules)));
        ASSERT_EQ(run.activeGeneration(), before + 1);
        if (QVControlHTTPServer::sharedInstance().listenPort() == controlPort_) return;
        std::string warnings;
        for (const auto& entry : QVLogManager::sharedInstance().recentLogEntries())
            if (entry.level == "WRN") warnings += entry.message + "\n";
        ADD_FAILURE() << "the control API does not listen after the reload:\n" << warnings;
    }
    void TearDown() override {
        if (traffic_) {
            const int carriedBefore = traffic_->carried();
            // Traffic still flows after everything the test did.
            EXPECT_TRUE(traffic_->waitForTraffic(carriedBefore + 2));
            traffic_.reset();
        }
        controltest::ControlAPIEngineTest::TearDown();
    }
    void expectTrafficCarried() {
        ASSERT_TRUE(traffic_);
        EXPECT_GT(traffic_->carried(), 0);
        EXPECT_EQ(traffic_->failed(), 0);
        RecordProperty("proxied_requests", traffic_->carried());
    }
    std::string get(const std::string& path, const std::string& authorization) const {
        return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
               (authorization.empty() ? "" : "Authorization: " + authorization + "\r\n") + "\r\n";
    }
    std::unique_ptr<controltest::TrafficLoop> traffic_;
};

TEST_F(ControlAPIListenerTest, AReloadWithTheSameControllerKeepsTheListenerAndItsConnections) {
    ASSERT_NO_FATAL_FAILURE(startWithTraffic());
    auto& control = QVControlHTTPServer::sharedInstance();

    // A request half sent before the reload is answered after it.
    int early = sockettest::connectLoopback(controlPort_);
    ASSERT_GE(early, 0);
    ASSERT_TRUE(sendText(early, "GET /api/mitm/hosts HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    reload("", "DOMAIN,reloaded.test,REJECT\n");
    EXPECT_EQ(control.listenPort(), controlPort_);
    ASSERT_TRUE(sendText(early, "Authorization: Bearer " + token_ + "\r\n\r\n"));
    const std::string answer = readToClose(early);
    ::close(early);
    EXPECT_EQ(statusOf(answer), 200) << answer;
    EXPECT_EQ(api("GET", "/api/mitm/hosts").status, 200);

    // A changed controller setting restarts the listener: the connection it
    // had is closed without an answer, and the port is taken again.
    int dropped = sockettest::connectLoopback(controlPort_);
    ASSERT_GE(dropped, 0);
    ASSERT_TRUE(sendText(dropped, "GET /api/mitm/hosts HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    reload("external-http-cors = true\n");
    EXPECT_EQ(control.listenPort(), controlPort_);
    sendText(dropped, "Authorization: Bearer " + token_ + "\r\n\r\n");
    EXPECT_EQ(readToClose(dropped), "");
    ::close(dropped);
    EXPECT_EQ(api("GET", "/api/mitm/hosts").status, 200);
    expectTrafficCarried();
}

TEST_F(ControlAPIListenerTest, WhoGetsInFollowsTheProfileSecret) {
    ASSERT_NO_FATAL_FAILURE(startWithTraffic());
    const std::string session = token_;
    const std::string secret = "Profile-Secret-7";
    struct Row {
        const char* mode;
        std::string general;  // the secret line of the profile
        std::optional<std::string> token;
        int64_t status;
    };
    const std::vector<Row> rows = {
        {"session token", "", session, 200},
        {"session token", "", std::nullopt, 401},
        {"session token", "", std::string(32, '0'), 401},
        {"session token", "", "", 401},
        {"profile secret", "external-http-secret = " + secret + "\n", secret, 200},
        {"profile secret", "external-http-secret = " + secret + "\n", session, 401},
        {"profile secret", "external-http-secret = " + secret + "\n", std::nullopt, 401},
        {"profile secret", "external-http-secret = " + secret + "\n", secret.substr(1), 401},
        {"anonymous", "external-http-secret = NONE\n", std::nullopt, 200},
        {"anonymous", "external-http-secret = NONE\n", std::string("anything"), 200},
        // Back to no secret: the same session token as before, the file unchanged.
        {"session token again", "", session, 200},
        {"session token again", "", secret, 401},
    };
    std::string current;
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.mode) + ", token " + row.token.value_or("<none>"));
        if (row.general != current) {
            reload(row.general);
            current = row.general;
            EXPECT_EQ(QVControlHTTPServer::sharedInstance().listenPort(), controlPort_);
        }
        const APIAnswer answer = api("GET", "/api/mitm/hosts", std::nullopt, row.token);
        EXPECT_EQ(answer.status, row.status) << answer.body;
        if (row.status == 401) {
            EXPECT_EQ(answer.envelope,
                      (nlohmann::json{
                          {"ok", false},
                          {"error",
                           {{"code", "unauthorized"}, {"message", "missing or invalid token"}}}}));
        }
    }
    // Only the first start of a process writes the file; it still holds
    // the token then.
    auto path = QVRunManager::sharedInstance().globalPath();
    ASSERT_TRUE(path && path->controlTokenPath());
    const std::string file = sockettest::readFile(*path->controlTokenPath());
    if (!file.empty()) {
        EXPECT_EQ(file, session);
    }
    expectTrafficCarried();
}

TEST_F(ControlAPIListenerTest, PreflightFromAnotherOriginAndTheBodyLimit) {
    ASSERT_NO_FATAL_FAILURE(startWithTraffic());
    const std::vector<std::string> preflight = {"Origin: http://elsewhere.example",
                                                "Access-Control-Request-Method: POST",
                                                "Access-Control-Request-Headers: authorization"};
    for (bool cors : {false, true}) {
        SCOPED_TRACE(cors ? "CORS on" : "CORS off");
        if (cors) reload("external-http-cors = true\n");
        const APIAnswer answer =
            api("OPTIONS", "/api/mitm/hosts", std::nullopt, std::nullopt, preflight);
        EXPECT_EQ(answer.status, 204) << answer.headers;
        EXPECT_EQ(answer.body, "");
        if (cors) {
            for (std::string line : {"access-control-allow-origin: *",
                                     "access-control-allow-headers: authorization, content-type"})
                EXPECT_NE(answer.headers.find(line), std::string::npos) << answer.headers;
        } else {
            EXPECT_EQ(answer.headers.find("access-control-"), std::string::npos) << answer.headers;
        }
    }

    // 1 MiB of body is the limit: a body of exactly that size reaches the
    // route, which refuses its member; one byte more is refused before.
    std::string limit = R"({"host":false,"pad":")";
    limit += std::string(1048576 - limit.size() - 2, 'p') + "\"}";
    ASSERT_EQ(limit.size(), 1048576u);
    const APIAnswer exact =
        api("POST", "/api/mitm/hosts", limit, std::string("session"), {"Expect:"});
    EXPECT_EQ(exact.status, 400) << exact.body;
    EXPECT_NE(exact.body.find("host must be a string"), std::string::npos) << exact.body;
    const APIAnswer over =
        api("POST", "/api/mitm/hosts", limit + " ", std::string("session"), {"Expect:"});
    EXPECT_EQ(over.status, 413) << over.body;
    EXPECT_EQ(over.envelope.value("error", ""), "payload_too_large") << over.body;
    // Refused without a token as well: the limit comes before the router.
    EXPECT_EQ(api("POST", "/api/mitm/hosts", limit + " ", std::nullopt, {"Expect:"}).status, 413);
    EXPECT_EQ(api("GET", "/api/mitm/hosts").status, 200);
    expectTrafficCarried();
}

// Wrong tokens from a few busy clients take the request workers in turn; a
// request with the right token made meanwhile is still answered.
TEST_F(ControlAPIListenerTest, AFloodOfWrongTokensLeavesRoomForTheRightOne) {
    ASSERT_NO_FATAL_FAILURE(startWithTraffic());
    constexpr int kClients = 4;
    constexpr int kPerClient = 2500;
    std::atomic<int> unauthorized{0}, other{0}, done{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            for (int i = 0; i < kPerClient; ++i) {
                const std::string request =
                    get("/api/mitm/hosts", "Bearer wrong-" + std::to_string(c * kPerClient + i));
                int fd = sockettest::connectLoopback(controlPort_);
                const std::string answer =
                    fd >= 0 && sendText(fd, request) ? readToClose(fd, 10000) : "";
                if (fd >= 0) ::close(fd);
                (statusOf(answer) == 401 ? unauthorized : other)++;
            }
            ++done;
        });
    }
    int valid = 0;
    while (done.load() < kClients) {
        const APIAnswer answer = api("GET", "/api/mitm/hosts");
        EXPECT_EQ(answer.status, 200) << answer.body;
        if (done.load() < kClients) ++valid;
    }
    for (auto& t : clients) t.join();
    EXPECT_GT(valid, 0) << "the flood ended before a valid request was made";
    EXPECT_EQ(unauthorized.load(), kClients * kPerClient);
    EXPECT_EQ(other.load(), 0);
    RecordProperty("valid_requests_during_flood", valid);
    expectTrafficCarried();
}

// Clients that trickle their heads a few bytes at a time hold places on the
// listener; requests from others are answered all the same.
TEST_F(ControlAPIListenerTest, SlowHeadsDoNotKeepOthersOut) {
    ASSERT_NO_FATAL_FAILURE(startWithTraffic());
    constexpr int kSlow = 40;  // more than the listener's 16 places
    std::atomic<bool> stop{false};
    std::atomic<int> opened{0};
    std::thread slowloris([&] {
        std::vector<int> fds;
        const std::string head = "GET /api/mitm/hosts HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
        const auto end = sockettest::Clock::now() + std::chrono::seconds(60);
        size_t sent = 0;
        while (!stop && sockettest::Clock::now() < end) {
            if (fds.size() < kSlow) {
                int fd = sockettest::connectLoopback(controlPort_);
                if (fd >= 0) {
                    fds.push_back(fd);
                    ++opened;
                }
            }
            // One more byte on every connection, never the end of the head.
            const char byte = sent < head.size() ? head[sent] : 'a';
            for (int fd : fds) ::send(fd, &byte, 1, MSG_NOSIGNAL);
            ++sent;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        for (int fd : fds) ::close(fd);
    });
    ASSERT_TRUE(
        sockettest::waitUntil([&] { return opened.load() >= kSlow; }, std::chrono::seconds(20)));
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(api("GET", "/api/mitm/hosts").status, 200);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    stop = true;
    slowloris.join();
    expectTrafficCarried();
}

// Every route of the table, first without a token (401) and then with the
// session token; rows run in order, so later rows see what earlier ones did.
TEST_F(ControlAPIListenerTest, EveryRouteAnswersWithTheSessionToken) {
    ASSERT_NO_FATAL_FAILURE(startWithTraffic());
    struct Row {
        const char* method;
        const char* path;
        std::optional<std::string> body;  // "" sends an empty body
        int64_t status;
    };
    // The running profile again: handed over, it reloads the engine in place.
    const std::string validProfile = nlohmann::json{{"configuration", engineProfile()}}.dump();
    const std::vector<Row> rows = {
        // Rewrites and interception hosts.
        {"GET", "/api/rewrites", std::nullopt, 200},
        {"DELETE", "/api/rewrites/url-rewrite", std::nullopt, 200},
        {"POST", "/api/rewrites/url-rewrite", R"({"rule":"^http://a\\.test/ http://b.test/ 302"})",
         200},
        {"GET", "/api/rewrites/url-rewrite", std::nullopt, 200},
        {"POST", "/api/rewrites/url-rewrite", R"({"rule":7})", 400},
        {"POST", "/api/rewrites/no-such-family", R"({"rule":"x y"})", 404},
        {"DELETE", "/api/rewrites/url-rewrite/x", std::nullopt, 400},
        {"GET", "/api/rewrites/url-rewrite/1", std::nullopt, 404},
        {"PUT", "/api/rewrites/url-rewrite", "{}", 404},
        {"DELETE", "/api/rewrites/url-rewrite", std::nullopt, 200},
        {"GET", "/api/mitm/hosts", std::nullopt, 200},
        {"POST", "/api/mitm/hosts", R"({"host":"*.c.test"})", 200},
        {"POST", "/api/mitm/hosts", R"({"host":false})", 400},
        {"DELETE", "/api/mitm/hosts/%252A.c.test", std::nullopt, 200},
        {"DELETE", "/api/mitm/hosts", std::nullopt, 200},
        // Status and live views.
        {"GET", "/api/status", std::nullopt, 200},
        {"POST", "/api/status", "{}", 404},
        {"GET", "/api/traffic", std::nullopt, 200},
        {"GET", "/traffic", std::nullopt, 200},
        {"GET", "/api/connections", std::nullopt, 200},
        {"GET", "/connections", std::nullopt, 200},
        {"GET", "/api/connections?limit=2&cursor=0", std::nullopt, 200},
        {"GET", "/api/connections?limit=0", std::nullopt, 400},
        {"GET", "/api/connections?cursor=1x", std::nullopt, 400},
        {"GET", "/api/dns", std::nullopt, 200},
        {"GET", "/api/config", std::nullopt, 200},
        {"GET", "/configs", std::nullopt, 200},
        {"GET", "/api/configs", std::nullopt, 200},
        {"GET", "/api/features", std::nullopt, 200},
        // Policies, rules and the dry run.
        {"GET", "/api/policies", std::nullopt, 200},
        {"GET", "/proxies", std::nullopt, 200},
        {"GET", "/api/rules", std::nullopt, 200},
        {"GET", "/rules", std::nullopt, 200},
        {"GET", "/api/rules/providers", std::nullopt, 200},
        {"POST", "/api/rules/match", R"({"host":"a.test"})", 200},
        {"POST", "/api/rules/match?host=a.test", "", 200},
        {"POST", "/api/rules/match", R"({"hostname":"a.test"})", 400},
        {"GET", "/api/rules/match", std::nullopt, 404},
        // Log level, the profile check and hand-over, health, events and logs.
        {"GET", "/api/loglevel", std::nullopt, 200},
        {"PUT", "/api/loglevel", R"({"level":"warning"})", 200},
        {"PATCH", "/api/loglevel?level=warning", "", 200},
        {"PUT", "/api/loglevel", "{}", 400},
        {"POST", "/api/config/validate", validProfile, 200},
        {"POST", "/api/config/validate", "", 400},
        {"PUT", "/api/config", "", 400},
        {"PUT", "/api/config", R"({"configuration":5})", 400},
        {"PUT", "/api/config", validProfile, 200},
        {"GET", "/version", std::nullopt, 200},
        {"GET", "/api/version", std::nullopt, 404},
        {"GET", "/api/health", std::nullopt, 200},
        {"GET", "/api/tailscale", std::nullopt, 200},
        {"GET", "/api/events", std::nullopt, 200},
        {"GET", "/api/events?since=0", std::nullopt, 200},
        {"GET", "/api/events?persisted=1&limit=10", std::nullopt, 200},
        {"GET", "/api/logs", std::nullopt, 200},
        {"GET", "/api/logs?since=0", std::nullopt, 200},
        // Control actions.
        {"DELETE", "/api/connections/999999", std::nullopt, 404},
        {"DELETE", "/api/connections/", std::nullopt, 400},
        {"DELETE", "/connections/999999", std::nullopt, 404},
        {"DELETE", "/api/dns/cache", std::nullopt, 200},
        {"DELETE", "/api/dns/records/a.test", std::nullopt, 200},
        {"DELETE", "/api/dns/records/", std::nullopt, 400},
        {"PUT", "/api/policies/NoSuch", R"({"policy":"x"})", 404},
        {"PATCH", "/proxies/NoSuch", R"({"name":"x"})", 404},
        {"PUT", "/api/mode", R"({"mode":3})", 400},
        {"PUT", "/api/mode", R"({"mode":0})", 200},
        {"PATCH", "/api/features/mitm", "{}", 400},
        {"PUT", "/api/features/mitm", R"({"enabled":false})", 200},
        {"PUT", "/api/features/record-traffic", R"({"enabled":false})", 200},
        // Diagnostics and generic scripts (nothing here leaves the machine).
        {"GET", "/api/scripts", std::nullopt, 200},
        {"POST", "/api/scripts/run", R"({"name":"none"})", 404},
        {"POST", "/api/scripts/run?name=5", R"({"name":5})", 400},
        {"POST", "/api/diagnostics/ping", R"({"host":"127.0.0.1","port":1})", 200},
        {"POST", "/api/diagnostics/ping?host=127.0.0.1&port=65536", "", 400},
        {"POST", "/api/diagnostics/dns-query", R"({"domain":"a b"})", 400},
        {"POST", "/api/diagnostics/url-test/NoSuch", "", 404},
        {"POST", "/api/diagnostics/url-test/direct", R"({"url":"http://a.test/"})", 400},
        {"POST", "/api/diagnostics/no-such-probe", "", 404},
        {"GET", "/api/diagnostics/ping", std::nullopt, 404},
        // Recorded connections and the HAR export (the document, not an envelope).
        {"GET", "/api/connections/history", std::nullopt, 200},
        {"GET", "/api/connections/history?limit=0", std::nullopt, 400},
        {"GET", "/api/connections/processes", std::nullopt, 200},
        {"GET", "/api/connections/processes?limit=x", std::nullopt, 400},
        {"GET", "/api/connections/export", std::nullopt, 200},
        {"GET", "/api/connections/export?source=live", std::nullopt, 400},
        {"GET", "/api/connections/999999/request", std::nullopt, 404},
        {"GET", "/api/connections/999999/response", std::nullopt, 404},
        {"GET", "/api/connections//request", std::nullopt, 400},
        // The console's debug views.
        {"GET", "/api/debug/roots", std::nullopt, 200},
        {"GET", "/api/debug/list?root=share", std::nullopt, 200},
        {"GET", "/api/debug/list?root=mars", std::nullopt, 400},
        {"GET", "/api/debug/log?root=share&path=missing.log", std::nullopt, 404},
        {"GET", "/api/debug/file?root=share&path=..%2Fx", std::nullopt, 400},
        {"GET", "/api/debug/file?root=share&path=missing", std::nullopt, 404},
        {"GET", "/api/debug/nothing", std::nullopt, 404},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.method) + " " + row.path);
        EXPECT_EQ(api(row.method, row.path, row.body, std::nullopt).status, 401);
        const APIAnswer answer = api(row.method, row.path, row.body);
        EXPECT_EQ(answer.status, row.status) << answer.body;
        EXPECT_TRUE(answer.envelope.is_object()) << answer.body;
    }
    // The diagnostics archive is a zip, not JSON.
    EXPECT_EQ(api("POST", "/api/diagnostics/bundle", "{}", std::nullopt).status, 401);
    EXPECT_EQ(api("POST", "/api/diagnostics/bundle", "{}").status, 200);
    expectTrafficCarried();
}

}  // namespace
