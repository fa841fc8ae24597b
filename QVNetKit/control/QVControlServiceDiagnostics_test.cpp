#include "QVControlServiceDiagnostics.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <thread>

#include "HTTPTestPeers.h"
#include "QVAdapterFactory.h"
#include "QVConfiguration.h"
#include "QVControlHTTPServer.h"
#include "QVFallbackAdapterFactory.h"
#include "SocketTestPeers.h"

namespace {

using json = nlohmann::json;
using sockettest::waitUntil;
namespace diagnostics = QVControlServiceDiagnostics;
using namespace std::chrono_literals;

// What one operation reported, and whether it did before returning.
struct Outcome {
    std::optional<json> answer;
    std::optional<QVError> error;
    bool atOnce = false;
};

// Collects the completion's calls (from any thread).
class Recorder {
public:
    QVControlServiceCompletion completion() {
        return [state = state_](std::optional<json> answer, std::optional<QVError> error) {
            std::lock_guard lock(state->lock);
            state->calls.push_back({std::move(answer), std::move(error), false});
        };
    }
    int calls() const {
        std::lock_guard lock(state_->lock);
        return int(state_->calls.size());
    }
    // The first call, waited for (bounded).
    Outcome first(std::chrono::milliseconds limit = 20s) const {
        EXPECT_TRUE(waitUntil([this] { return calls() > 0; }, limit));
        std::lock_guard lock(state_->lock);
        return state_->calls.empty() ? Outcome{} : state_->calls.front();
    }

private:
    struct State {
        mutable std::mutex lock;
        std::vector<Outcome> calls;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Runs `start` with a recorder's completion and answers its first call.
Outcome run(const std::function<void(QVControlServiceCompletion)>& start) {
    Recorder recorder;
    start(recorder.completion());
    const bool atOnce = recorder.calls() > 0;
    Outcome outcome = recorder.first();
    outcome.atOnce = atOnce;
    return outcome;
}

std::set<std::string> keysOf(const json& object) {
    std::set<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.insert(key);
    return keys;
}

std::shared_ptr<QVAdapterFactory> directNamed(const std::string& name) {
    auto factory = std::make_shared<QVAdapterFactory>();  // the base dials directly
    factory->name = name;
    return factory;
}

class DiagnosticsTest : public ::testing::Test {
protected:
    void TearDown() override { diagnostics::installSource({}); }

    // A registry of `policies` and `groups`, a built-in DIRECT, and the
    // running profile `profile`.
    void install(QVControlDiagnosticsSource::Factories policies,
                 QVControlDiagnosticsSource::Factories groups = {},
                 const std::string& profile = "") {
        QVControlDiagnosticsSource source;
        source.factoryOfPolicy = [this](const std::string& name) {
            builtInAsked.push_back(name);
            return directNamed("DIRECT");
        };
        source.selectablePolicies = [policies] { return policies; };
        source.selectableGroups = [groups] { return groups; };
        auto configuration = QVConfiguration::createWithContent(profile);
        source.currentConfiguration = [configuration] { return configuration; };
        diagnostics::installSource(std::move(source));
    }

    std::vector<std::string> builtInAsked;
};

TEST_F(DiagnosticsTest, BadArgumentsAreRefusedAtOnce) {
    install({directNamed("Proxy")}, {}, "[General]\ninternet-test-url = no-host-here\n");
    const std::string longHost(254, 'a');
    struct Case {
        const char* what;
        std::function<void(QVControlServiceCompletion)> start;
        int64_t code;
        std::string message;
    };
    const std::string hostMessage = "host is required and must be a hostname or address";
    const std::string portMessage = "port must be between 0 and 65535";
    const std::string domainMessage = "domain is required and must be a hostname";
    const std::string https =
        "test URL must be https; the per-policy probe measures a TLS round trip";
    auto ping = [](std::string host, int64_t port) {
        return [host, port](auto done) { diagnostics::diagnosePingHost(host, port, done); };
    };
    auto urlTest = [](std::string name, std::string url) {
        return [name, url](auto done) { diagnostics::diagnoseURLTestForPolicy(name, url, done); };
    };
    auto dns = [](std::string domain) {
        return [domain](auto done) { diagnostics::diagnoseDNSQueryForDomain(domain, done); };
    };
    std::vector<Case> cases = {
        {"empty host", ping("", 80), 400, hostMessage},
        {"254 characters", ping(longHost, 80), 400, hostMessage},
        {"port -1", ping("127.0.0.1", -1), 400, portMessage},
        {"port 65536", ping("127.0.0.1", 65536), 400, portMessage},
        {"no policy name", urlTest("", ""), 400, "policy name is required"},
        {"unknown policy", urlTest("Nothing", ""), 404, "no such policy or policy group"},
        {"relative URL", urlTest("Proxy", "/generate_204"), 400,
         "test URL is not a valid absolute URL"},
        {"not a URL", urlTest("Proxy", "https://a b/"), 400,
         "test URL is not a valid absolute URL"},
        {"plain HTTP", urlTest("proxy", "http://127.0.0.1/generate_204"), 400, https},
        {"plain HTTP to DIRECT", urlTest("direct", "HTTP://127.0.0.1/"), 400, https},
        {"empty domain", dns(""), 400, domainMessage},
        {"domain with a blank", dns("a b.test"), 400, domainMessage},
        {"internet test URL without host",
         [](auto done) { diagnostics::internetTestWithComplete(done); }, 400,
         "internet-test-url is not a URL"},
        {"no script name",
         [](auto done) { diagnostics::runGenericScriptNamed(std::nullopt, done); }, 400,
         "name is required"},
        {"empty script name", [](auto done) { diagnostics::runGenericScriptNamed("", done); }, 400,
         "name is required"},
    };
    for (const char c : std::string("/\\?#@ \t\r\n", 9) + std::string(1, '\0'))
        cases.push_back(
            {"forbidden character", ping("a" + std::string(1, c) + "b", 0), 400, hostMessage});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto outcome = run(c.start);
        EXPECT_TRUE(outcome.atOnce);
        EXPECT_FALSE(outcome.answer);
        ASSERT_TRUE(outcome.error);
        EXPECT_EQ(outcome.error->domain, QVControlErrorDomain);
        EXPECT_EQ(outcome.error->code, c.code);
        EXPECT_EQ(outcome.error->message, c.message);
    }
    // The built-in names reach the registry's own lookup, in any case.
    EXPECT_EQ(builtInAsked, (std::vector<std::string>{"direct"}));
    // A script that no enabled generic script has.
    auto script = run([](auto done) { diagnostics::runGenericScriptNamed("backup", done); });
    ASSERT_TRUE(script.error);
    EXPECT_EQ(script.error->code, 404);
    EXPECT_EQ(script.error->message, "no enabled generic script with that name");
    EXPECT_EQ(diagnostics::genericScriptsInfo(), (json{{"scripts", json::array()}}));
}

TEST_F(DiagnosticsTest, HostNamesOfTheLimitsPass) {
    EXPECT_TRUE(diagnostics::isAcceptableHostName(std::string(253, 'a')));
    EXPECT_TRUE(diagnostics::isAcceptableHostName("::1"));
    EXPECT_TRUE(diagnostics::isAcceptableHostName("xn--bcher-kva.test"));
    EXPECT_FALSE(diagnostics::isAcceptableHostName(std::string(254, 'a')));
}

TEST_F(DiagnosticsTest, TheDeadlineAnswersOnceWhenTheProbeIsLate) {
    Recorder recorder;
    auto guarded =
        diagnostics::deadlineGuard(recorder.completion(), "ping did not answer in time", 50ms);
    auto outcome = recorder.first();
    EXPECT_FALSE(outcome.error);
    EXPECT_EQ(
        outcome.answer,
        (json{{"success", false}, {"timed_out", true}, {"error", "ping did not answer in time"}}));
    guarded(json{{"late", true}}, std::nullopt);  // dropped
    EXPECT_EQ(recorder.calls(), 1);
}

TEST_F(DiagnosticsTest, TheProbeAnswerWinsAndTheDeadlineIsDropped) {
    Recorder recorder;
    auto guarded = diagnostics::deadlineGuard(recorder.completion(), "late", 50ms);
    guarded(json{{"first", 1}}, std::nullopt);
    guarded(std::nullopt, QVControlService::errorWithCode(500, "second"));
    // Past the deadline the timer has fired into the answered guard.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(recorder.calls(), 1);
    EXPECT_EQ(recorder.first().answer, (json{{"first", 1}}));
}

TEST_F(DiagnosticsTest, AnswersRacingTheDeadlineAreDeliveredOnce) {
    for (int round = 0; round < 50; ++round) {
        Recorder recorder;
        auto guarded = diagnostics::deadlineGuard(recorder.completion(), "late", 1ms);
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i)
            threads.emplace_back([&guarded, i] { guarded(json(i), std::nullopt); });
        for (auto& t : threads) t.join();
        std::this_thread::sleep_for(5ms);
        ASSERT_TRUE(waitUntil([&] { return recorder.calls() >= 1; }));
        std::this_thread::sleep_for(20ms);
        ASSERT_EQ(recorder.calls(), 1) << "round " << round;
    }
}

TEST_F(DiagnosticsTest, PingAnswersOfAnOpenAndAClosedPort) {
    sockettest::TCPServer open(sockettest::TCPServer::echo);
    auto opened =
        run([&](auto done) { diagnostics::diagnosePingHost("127.0.0.1", open.port(), done); });
    ASSERT_TRUE(opened.answer) << (opened.error ? opened.error->message : "");
    const auto& a = *opened.answer;
    EXPECT_EQ(keysOf(a),
              (std::set<std::string>{"success", "host", "port", "mode", "result", "latency_ms"}));
    EXPECT_EQ(a["success"], 1);
    EXPECT_EQ(a["host"], "127.0.0.1");
    EXPECT_EQ(a["port"], open.port());
    EXPECT_EQ(a["mode"], "tcp");
    EXPECT_EQ(a["result"], "ok");
    EXPECT_TRUE(a["latency_ms"].is_number());
    EXPECT_GT(a["latency_ms"].get<double>(), 0);

    const uint16_t closedPort = sockettest::freePort();
    auto closed =
        run([&](auto done) { diagnostics::diagnosePingHost("127.0.0.1", closedPort, done); });
    ASSERT_TRUE(closed.answer);
    EXPECT_EQ((*closed.answer)["success"], 0);
    EXPECT_EQ((*closed.answer)["result"], "unreachable");
    EXPECT_TRUE((*closed.answer)["latency_ms"].is_null());
}

TEST_F(DiagnosticsTest, PingWithPortZeroIsAnICMPEcho) {
    int probe = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
    if (probe < 0) probe = ::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (probe < 0) GTEST_SKIP() << "no ICMP socket of either kind on this machine";
    ::close(probe);
    auto echo = run([](auto done) { diagnostics::diagnosePingHost("127.0.0.1", 0, done); });
    ASSERT_TRUE(echo.answer);
    EXPECT_EQ((*echo.answer)["mode"], "icmp");
    EXPECT_EQ((*echo.answer)["port"], 0);
    EXPECT_EQ((*echo.answer)["result"], "ok");
    EXPECT_EQ((*echo.answer)["success"], 1);
}

TEST_F(DiagnosticsTest, URLTestsOfAGroupAndOfAPolicy) {
    auto origin = httptest::scriptedServer("HTTP/1.1 204 No Content\r\n\r\n");
    auto group = QVFallbackAdapterFactory::initWithFactorys(
        {directNamed("Member")}, httptest::local(origin->port(), "/generate_204"), 600, 5, true);
    ASSERT_TRUE(group);
    group->name = "Auto Pick";
    install({directNamed("Plain")}, {group},
            "[Proxy]\nPlain = socks5, 127.0.0.1, 1080, test-url=https://127.0.0.1:" +
                std::to_string(sockettest::freePort()) + "/own\n");

    auto triggered =
        run([](auto done) { diagnostics::diagnoseURLTestForPolicy("auto pick", "", done); });
    EXPECT_TRUE(triggered.atOnce);
    EXPECT_EQ(
        triggered.answer,
        (json{{"success", true}, {"policy", "auto pick"}, {"kind", "group"}, {"triggered", true}}));

    // The proxy line's own test URL; its port is closed, so the probe fails.
    EXPECT_EQ(diagnostics::_testURLForPolicyNamed("plain"), diagnostics::kDefaultPolicyTestURL);
    const std::string own = diagnostics::_testURLForPolicyNamed("Plain");
    EXPECT_TRUE(own.starts_with("https://127.0.0.1:") && own.ends_with("/own")) << own;
    auto probed = run([](auto done) { diagnostics::diagnoseURLTestForPolicy("Plain", "", done); });
    ASSERT_TRUE(probed.answer) << (probed.error ? probed.error->message : "");
    const auto& a = *probed.answer;
    EXPECT_EQ(keysOf(a), (std::set<std::string>{"success", "policy", "kind", "url", "duration_ms",
                                                "status_code", "error"}));
    EXPECT_EQ(a["success"], false);
    EXPECT_EQ(a["kind"], "policy");
    EXPECT_EQ(a["url"], own);
    EXPECT_EQ(a["status_code"], 0);
    EXPECT_FALSE(a["error"].get<std::string>().empty());
}

TEST_F(DiagnosticsTest, InternetTestAnswerOfAnOrigin) {
    auto origin = httptest::scriptedServer(
        "HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\nConnection: close\r\n\r\nnope\n");
    install({}, {},
            "[General]\ninternet-test-url = " + httptest::local(origin->port(), "/ok") + "\n");
    auto outcome = run([](auto done) { diagnostics::internetTestWithComplete(done); });
    ASSERT_TRUE(outcome.answer);
    const auto& a = *outcome.answer;
    EXPECT_EQ(keysOf(a), (std::set<std::string>{"url", "success", "statusCode", "latencyMs",
                                                "bytes", "error"}));
    EXPECT_EQ(a["url"], httptest::local(origin->port(), "/ok"));
    EXPECT_EQ(a["success"], 0);
    EXPECT_EQ(a["statusCode"], 404);
    EXPECT_EQ(a["bytes"], 5);
    EXPECT_EQ(a["error"], "");
    EXPECT_TRUE(a["latencyMs"].is_number_integer());
}

TEST_F(DiagnosticsTest, EgressAnswersCompareWithTheRecordedAddress) {
    struct Case {
        std::optional<std::string> previous, found;
        int success, changed;
    };
    const std::vector<Case> cases = {
        {std::nullopt, "192.0.2.7", 1, 0},
        {"192.0.2.7", "192.0.2.7", 1, 0},
        {"192.0.2.7", "198.51.100.1", 1, 1},
        {"192.0.2.7", std::nullopt, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.previous.value_or("-") + " -> " + c.found.value_or("-"));
        QVControlDiagnosticsSource source;
        source.lastEgressIP = [c] { return c.previous; };
        source.probeEgress = [c](QVControlDiagnosticsSource::EgressCompletion done) {
            std::thread([c, done] {
                done(c.found, c.found ? std::nullopt
                                      : std::optional(QVError{"QVEgressIPDetector", 1,
                                                              "no physical address available"}));
            }).detach();
        };
        diagnostics::installSource(std::move(source));
        auto outcome = run([](auto done) { diagnostics::diagnoseEgressIPWithComplete(done); });
        ASSERT_TRUE(outcome.answer);
        EXPECT_EQ(*outcome.answer,
                  (json{{"success", c.success},
                        {"ip", c.found.value_or("")},
                        {"previous_ip", c.previous.value_or("")},
                        {"changed", c.changed},
                        {"error",
                         c.found ? "" : "QVEgressIPDetector (1): no physical address available"}}));
    }
}

// Through the router's asynchronous entry, as a script's in-process call.
TEST_F(DiagnosticsTest, RoutesDecodeTheirInputs) {
    auto group = QVFallbackAdapterFactory::initWithFactorys({directNamed("Member")},
                                                            "http://127.0.0.1:9/", 600, 5, true);
    group->name = "Grp X";
    install({}, {group});
    auto server = QVControlHTTPServer::create();
    auto call = [&](const std::string& method, const std::string& target, const std::string& body) {
        auto promise = std::make_shared<std::promise<std::pair<int64_t, json>>>();
        server->handleInProcessAPIMethod(
            method, target, std::vector<uint8_t>(body.begin(), body.end()),
            [promise](int64_t status, std::optional<json> envelope) {
                promise->set_value({status, envelope.value_or(json())});
            });
        auto future = promise->get_future();
        EXPECT_EQ(future.wait_for(20s), std::future_status::ready) << target;
        return future.get();
    };
    auto failure = [](const std::string& code, const std::string& message) {
        return json{{"ok", false}, {"error", {{"code", code}, {"message", message}}}};
    };
    struct Case {
        std::string method, target, body;
        int64_t status;
        json envelope;
    };
    const std::vector<Case> cases = {
        {"POST", "/api/diagnostics/url-test/Grp%2520X", "", 200,
         json{{"ok", true},
              {"data",
               {{"success", true}, {"policy", "Grp X"}, {"kind", "group"}, {"triggered", true}}}}},
        {"POST", "/api/diagnostics/url-test/100%25", "", 400,
         failure("bad_request", "policy name is required")},
        {"POST", "/api/diagnostics/url-test/", "", 400,
         failure("bad_request", "policy name is required")},
        {"POST", "/api/diagnostics/unknown", "", 404, failure("not_found", "unknown diagnostic")},
        {"POST", "/api/diagnostics/url-test", "", 404, failure("not_found", "unknown diagnostic")},
        {"POST", "/api/diagnostics/ping?host=127.0.0.1&port=http", "", 400,
         failure("bad_request", "port must be between 0 and 65535")},
        {"POST", "/api/diagnostics/ping?port=80", R"({"host":true})", 400,
         failure("bad_request", "host is required and must be a hostname or address")},
        {"POST", "/api/scripts/run?name=fromquery", R"({"name":false})", 400,
         failure("bad_request", "name is required")},
        {"POST", "/api/scripts/run?name=fromquery", "", 404,
         failure("operation_failed", "no enabled generic script with that name")},
        {"GET", "/api/scripts", "", 200,
         json{{"ok", true}, {"data", {{"scripts", json::array()}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
        auto [status, envelope] = call(c.method, c.target, c.body);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(envelope, c.envelope);
    }
    // The synchronous entries do not serve probes.
    server->startWithConfiguration(QVConfiguration::createWithContent(
        "[General]\nexternal-http-controller = 127.0.0.1:" +
        std::to_string(sockettest::freePort()) + "\nexternal-http-secret = tok\n"));
    ASSERT_TRUE(server->running());
    for (const char* target :
         {"/api/diagnostics/ping", "/api/diagnostics/unknown", "/api/scripts/run"}) {
        auto response = server->HTTPServer(nullptr, "POST", target,
                                           QVHTTPHeaders{{"Authorization", "Bearer tok"}},
                                           std::vector<uint8_t>());
        ASSERT_TRUE(response->jsonObject()) << target;
        EXPECT_EQ((*response->jsonObject())["error"]["code"], "async_required") << target;
    }
    server->stop();
}

}  // namespace
