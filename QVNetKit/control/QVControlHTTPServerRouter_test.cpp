#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "QVConfiguration.h"
#include "QVControlHTTPServer.h"
#include "SocketTestPeers.h"

namespace {

using Bytes = std::vector<uint8_t>;
using json = nlohmann::json;

json notFound(const std::string& message) {
    return {{"ok", false}, {"error", {{"code", "not_found"}, {"message", message}}}};
}

struct Answer {
    int64_t status = 0;
    std::optional<json> body;
};

Answer inProcess(QVControlHTTPServer& server, const std::string& method, const std::string& path,
                 const std::optional<Bytes>& body = std::nullopt) {
    Answer answer;
    int calls = 0;
    server.handleInProcessAPIMethod(method, path, body,
                                    [&](int64_t status, std::optional<json> envelope) {
                                        ++calls;
                                        answer.status = status;
                                        answer.body = std::move(envelope);
                                    });
    EXPECT_EQ(calls, 1) << method << " " << path;
    return answer;
}

Answer viaListenerEntry(QVControlHTTPServer& server, const std::string& method,
                        const std::string& target, const QVHTTPHeaders& headers,
                        const Bytes& body = {}) {
    std::promise<QVHTTPSessionResponse::Ptr> done;
    server.HTTPServer(nullptr, method, target, headers, body,
                      [&](QVHTTPSessionResponse::Ptr r) { done.set_value(r); });
    auto response = done.get_future().get();
    Answer answer{response->statusCode(), std::nullopt};
    if (response->jsonObject()) answer.body = *response->jsonObject();
    return answer;
}

// Rows a test registers and removes again.
class RouterTest : public ::testing::Test {
protected:
    void SetUp() override {
        server = QVControlHTTPServer::create();
        add({"t.echo",
             {"GET", "POST", "PUT"},
             {"/api/t/echo"},
             QVControlAPIRoute::Exact,
             nullptr,
             0,
             [this](const QVControlAPIRequest& r) {
                 return server->_ok(json{{"method", r.method},
                                         {"path", r.path},
                                         {"query", r.query},
                                         {"body", r.bodyDictionary},
                                         {"name", r.value("name").value_or("<none>")}});
             },
             nullptr});
        add({"t.async",
             {"POST"},
             {"/api/t/async/"},
             QVControlAPIRoute::Prefix,
             nullptr,
             0,
             nullptr,
             [this](const QVControlAPIRequest& r, QVHTTPResponseCompletion complete) {
                 auto self = server;
                 std::string rest = r.path.substr(std::string("/api/t/async/").size());
                 std::thread([self, rest, complete = std::move(complete)] {
                     if (rest == "missing")
                         complete(self->_responseWithAsyncData(
                             std::nullopt, QVControlService::errorWithCode(404, "gone")));
                     else
                         complete(self->_responseWithAsyncData(json{{"name", rest}}, std::nullopt));
                 }).detach();
             }});
        // Order decides between overlapping rows.
        add({"t.late",
             {},
             {"/api/t/"},
             QVControlAPIRoute::Prefix,
             nullptr,
             10,
             [this](const QVControlAPIRequest&) { return server->_ok(json("late")); },
             nullptr});
        add({"t.early",
             {"DELETE"},
             {"/api/t/"},
             QVControlAPIRoute::Prefix,
             [](const QVControlAPIRequest& r) { return r.path.ends_with("/x"); },
             -10,
             [this](const QVControlAPIRequest&) { return server->_ok(json("early")); },
             nullptr});
    }
    void TearDown() override {
        for (const auto& name : names) QVControlHTTPServer::removeRoute(name);
        server->stop();
    }
    void add(QVControlAPIRoute route) {
        names.push_back(route.name);
        QVControlHTTPServer::registerRoute(std::move(route));
    }
    void startWithSecret(const std::string& secret, const std::string& more = "") {
        server->startWithConfiguration(
            QVConfiguration::createWithContent("[General]\nexternal-http-controller = 127.0.0.1:" +
                                               std::to_string(sockettest::freePort()) +
                                               "\nexternal-http-secret = " + secret + "\n" + more));
        ASSERT_TRUE(server->running());
    }

    std::shared_ptr<QVControlHTTPServer> server;
    std::vector<std::string> names;
};

TEST_F(RouterTest, InProcessCallsPassWithoutTokenAndListener) {
    ASSERT_FALSE(server->running());
    auto a =
        inProcess(*server, "get", "/api/t/echo?name=a+b&x=%41&=skip&flag&x=2", Bytes{'{', '}'});
    EXPECT_EQ(a.status, 200);
    ASSERT_TRUE(a.body);
    EXPECT_EQ((*a.body)["data"]["method"], "GET");
    EXPECT_EQ((*a.body)["data"]["query"], (json{{"name", "a+b"}, {"x", "2"}, {"flag", ""}}));
    EXPECT_EQ((*a.body)["data"]["name"], "a+b");

    struct Case {
        std::string method, path;
        int64_t status;
        std::optional<json> body;
    };
    auto bad = [](const char* message) {
        return json{{"ok", false}, {"error", {{"code", "bad_request"}, {"message", message}}}};
    };
    std::vector<Case> cases = {
        {"", "/api/t/echo", 400, bad("method and path are required")},
        {"GET", "", 400, bad("method and path are required")},
        {"GET", "api/t/echo", 400, bad("path must start with /")},
        {"GET", "/api/unknown", 404, notFound("route not found")},
        {"POST", "/version", 404, notFound("route not found")},
        {"GET", "/", 404, notFound("Web Console disabled")},
        {"OPTIONS", "/api/t/echo", 204, std::nullopt},
        {"DELETE", "/api/t/a/x", 200, json{{"ok", true}, {"data", "early"}}},
        {"DELETE", "/api/t/a/y", 200, json{{"ok", true}, {"data", "late"}}},
        {"POST", "/api/t/async/name", 200, json{{"ok", true}, {"data", {{"name", "name"}}}}},
        {"POST", "/api/t/async/missing", 404,
         json{{"ok", false}, {"error", {{"code", "operation_failed"}, {"message", "gone"}}}}},
    };
    for (const auto& c : cases) {
        std::promise<Answer> done;
        server->handleInProcessAPIMethod(c.method, c.path, std::nullopt,
                                         [&](int64_t status, std::optional<json> body) {
                                             done.set_value(Answer{status, std::move(body)});
                                         });
        auto got = done.get_future().get();
        EXPECT_EQ(got.status, c.status) << c.method << " " << c.path;
        EXPECT_EQ(got.body, c.body) << c.method << " " << c.path;
    }

    // The router's own body limit, since the listener's is not in the way.
    EXPECT_EQ(inProcess(*server, "POST", "/api/t/echo", Bytes(1048576, ' ')).status, 200);
    auto over = inProcess(*server, "POST", "/api/t/echo", Bytes(1048577, ' '));
    EXPECT_EQ(over.status, 413);
    EXPECT_EQ(over.body,
              (json{{"ok", false},
                    {"error",
                     {{"code", "payload_too_large"}, {"message", "request body exceeds 1MB"}}}}));
    // No completion: nothing happens.
    server->handleInProcessAPIMethod("GET", "/api/t/echo", std::nullopt, nullptr);
}

TEST_F(RouterTest, TheInProcessMarkerCoversOnlyItsOwnCall) {
    startWithSecret("tok");
    auto unauthorized = [](const Answer& a) { return a.status == 401; };
    EXPECT_TRUE(unauthorized(viaListenerEntry(*server, "GET", "/api/t/echo", {})));
    std::atomic<bool> otherThreadRefused{false};
    QVControlAPIRoute probe;
    probe.name = "t.probe";
    probe.paths = {"/api/t/probe"};
    probe.handler = [&](const QVControlAPIRequest&) {
        // A network request on another thread, while this in-process call
        // is being routed.
        std::thread([&] {
            otherThreadRefused = viaListenerEntry(*server, "GET", "/api/t/echo", {}).status == 401;
        }).join();
        return server->_ok(std::nullopt);
    };
    add(probe);
    auto a = inProcess(*server, "GET", "/api/t/probe");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, (json{{"ok", true}, {"data", json::object()}}));
    EXPECT_TRUE(otherThreadRefused);
    EXPECT_TRUE(unauthorized(viaListenerEntry(*server, "GET", "/api/t/echo", {})));
}

TEST_F(RouterTest, AuthorizationHeaderForms) {
    startWithSecret("tok");
    struct Case {
        QVHTTPHeaders headers;
        int64_t status;
    };
    std::vector<Case> cases = {
        {{{"Authorization", "Bearer tok"}}, 200},
        {{{"authorization", "Bearer tok"}}, 200},
        {{{"Authorization", ""}, {"authorization", "Bearer tok"}}, 200},
        {{{"Authorization", "Bearer tok "}}, 401},
        {{{"Authorization", "Bearer  tok"}}, 401},
        {{{"Authorization", "bearer tok"}}, 401},
        {{{"AUTHORIZATION", "Bearer tok"}}, 401},
        {{{"Authorization", "Bearer to"}}, 401},
        {{{"Authorization", "Bearer tokk"}}, 401},
        {{{"Authorization", "Bearer"}}, 401},
        {{}, 401},
    };
    for (const auto& c : cases) {
        auto a = viaListenerEntry(*server, "GET", "/api/t/echo", c.headers);
        EXPECT_EQ(a.status, c.status) << (c.headers.empty() ? "" : c.headers.begin()->second);
    }
    // The debug routes go with the console.
    QVHTTPHeaders auth{{"Authorization", "Bearer tok"}};
    EXPECT_EQ(viaListenerEntry(*server, "GET", "/api/debug/files", auth).body,
              notFound("debug route not found"));
    server->setWebUIEnabled(false);
    EXPECT_EQ(viaListenerEntry(*server, "GET", "/api/debug/files", auth).body,
              notFound("Web Console disabled"));
    EXPECT_EQ(viaListenerEntry(*server, "GET", "/api/debug/files", {}).status, 401);
    server->setWebUIEnabled(true);
    // A token in the query never counts.
    EXPECT_EQ(viaListenerEntry(*server, "GET", "/api/t/echo?token=tok", {}).status, 401);
    // Preflights and console paths need none; the body limit holds for both
    // at the asynchronous entry.
    EXPECT_EQ(viaListenerEntry(*server, "OPTIONS", "/api/t/echo", {}).status, 204);
    EXPECT_EQ(viaListenerEntry(*server, "GET", "/index.html", {}).status, 200);
    EXPECT_EQ(viaListenerEntry(*server, "POST", "/index.html", {}, Bytes(1048577, 'x')).status,
              413);
}

TEST_F(RouterTest, SynchronousEntriesAnswerAsynchronousRowsAsyncRequired) {
    startWithSecret("tok");
    QVHTTPHeaders auth{{"Authorization", "Bearer tok"}};
    auto response = server->HTTPServer(nullptr, "POST", "/api/t/async/n", auth, Bytes{});
    EXPECT_EQ(response->statusCode(), 500);
    ASSERT_TRUE(response->jsonObject());
    EXPECT_EQ(*response->jsonObject(),
              (json{{"ok", false},
                    {"error",
                     {{"code", "async_required"},
                      {"message", "route requires asynchronous HTTP session support"}}}}));
    // The form without headers has no token to show.
    EXPECT_EQ(server->HTTPServer(nullptr, "GET", "/api/t/echo", std::nullopt)->statusCode(), 401);
    // Console paths skip the token and the body limit there: the page, or the
    // listener's not-found page, never an envelope.
    auto page = server->HTTPServer(nullptr, "GET", "/", Bytes(1048577, 'x'));
    EXPECT_EQ(page->statusCode(), 200);
    EXPECT_FALSE(page->jsonObject());
    auto missing = server->HTTPServer(nullptr, "GET", "/missing", Bytes(1048577, 'x'));
    EXPECT_EQ(missing->statusCode(), 404);
    EXPECT_FALSE(missing->jsonObject());
}

TEST_F(RouterTest, RequestParsing) {
    struct Case {
        std::string target;
        std::string path;
        std::map<std::string, std::string> query;
    };
    std::vector<Case> cases = {
        {"/api/t/echo", "/api/t/echo", {}},
        {"/api/policies/G%20one?x=1", "/api/policies/G one", {{"x", "1"}}},
        {"/api/a%2Fb", "/api/a/b", {}},
        {"", "/", {}},
        {"?a=1", "/", {{"a", "1"}}},
        {"/bad path", "/", {}},
        {"/bad%zz", "/", {}},
        {"http://h:1/api/x?y=%2B+", "/api/x", {{"y", "++"}}},
        {"/p?a=1&a=2&&=3&b", "/p", {{"a", "2"}, {"b", ""}}},
    };
    for (const auto& c : cases) {
        auto r = QVControlHTTPServer::_parseRequest("pAtCh", c.target, {}, std::nullopt);
        EXPECT_EQ(r.method, "PATCH");
        EXPECT_EQ(r.path, c.path) << c.target;
        EXPECT_EQ(r.query, c.query) << c.target;
    }
    EXPECT_TRUE(QVControlHTTPServer::_isAPIPath("/api/x"));
    EXPECT_TRUE(QVControlHTTPServer::_isAPIPath("/connections"));
    EXPECT_TRUE(QVControlHTTPServer::_isAPIPath("/proxies/g"));
    EXPECT_FALSE(QVControlHTTPServer::_isAPIPath("/api"));
    EXPECT_FALSE(QVControlHTTPServer::_isAPIPath("/rules/x"));
    EXPECT_FALSE(QVControlHTTPServer::_isAPIPath("/versions"));

    auto body = [](const std::string& text) {
        return QVControlHTTPServer::_jsonDictionaryFromData(Bytes(text.begin(), text.end()));
    };
    EXPECT_EQ(body(R"({"a":1})"), (json{{"a", 1}}));
    for (std::string other : {"", "[1]", "\"s\"", "3", "{", "not json"})
        EXPECT_EQ(body(other), json::object()) << other;

    QVControlAPIRequest r;
    r.bodyDictionary = {{"n", 5}, {"s", "t"}, {"b", true}, {"q", "body"}};
    r.query = {{"q", "query"}, {"only", "here"}, {"b", "1"}};
    EXPECT_EQ(r.value("n"), "5");
    EXPECT_EQ(r.value("s"), "t");
    EXPECT_EQ(r.value("q"), "body");
    EXPECT_EQ(r.value("only"), "here");
    EXPECT_EQ(r.value("b"), std::nullopt);
    EXPECT_EQ(r.value("none"), std::nullopt);
}

TEST(QVControlRouterPieces, IntegersAndNames) {
    constexpr int64_t none = INT64_MAX;
    struct Strict {
        std::string text;
        std::optional<int64_t> value;
    };
    for (const auto& c : std::vector<Strict>{{"12", 12},
                                             {"  -7  ", -7},
                                             {"+3", 3},
                                             {"", std::nullopt},
                                             {" ", std::nullopt},
                                             {"1x", std::nullopt},
                                             {"1 2", std::nullopt},
                                             {"-", std::nullopt},
                                             {"99999999999999999999", INT64_MAX},
                                             {"-99999999999999999999", INT64_MIN}}) {
        int64_t v = 0;
        bool ok = QVControlHTTPServer::_strictInteger(c.text, &v);
        EXPECT_EQ(ok, c.value.has_value()) << c.text;
        if (ok) {
            EXPECT_EQ(v, *c.value) << c.text;
        }
    }
    auto lenient = QVControlHTTPServer::_lenientInteger;
    EXPECT_EQ(lenient(" -12abc"), -12);
    EXPECT_EQ(lenient("+7"), 7);
    EXPECT_EQ(lenient("abc"), 0);
    EXPECT_EQ(lenient(""), 0);
    EXPECT_EQ(lenient("99999999999999999999"), INT64_MAX);
    EXPECT_EQ(lenient("-99999999999999999999"), INT64_MIN);
    auto after = QVControlHTTPServer::_integerPathComponentAfterPrefix;
    EXPECT_EQ(after("/api/connections/", "/api/connections/42"), 42);
    EXPECT_EQ(after("/api/connections/", "/api/connections/42/more"), 42);
    EXPECT_EQ(after("/api/connections/", "/api/connections/abc"), 0);
    EXPECT_EQ(after("/api/connections/", "/api/connections/"), none);
    EXPECT_EQ(after("/api/connections/", "/connections/1"), none);
    auto id = QVControlHTTPServer::_connectionIdFromPath;
    EXPECT_EQ(id("/api/connections/7/request", "/request"), 7);
    EXPECT_EQ(id("/api/connections//request", "/request"), none);
    EXPECT_EQ(id("/api/connections/x/request", "/request"), 0);
    EXPECT_EQ(id("/api/connections/7/response", "/request"), none);

    auto decode = QVControlHTTPServer::_percentDecodedOnceMore;
    EXPECT_EQ(decode("a%20b"), "a b");
    EXPECT_EQ(decode("plain"), "plain");
    EXPECT_EQ(decode("100%"), std::nullopt);
    EXPECT_EQ(decode("%4"), std::nullopt);
    EXPECT_EQ(decode("%zz"), std::nullopt);
    EXPECT_EQ(decode("%FF"), std::nullopt);
    EXPECT_EQ(decode("%C3%A9"), "\xC3\xA9");

    auto truthy = QVControlHTTPServer::_queryValueIsTrue;
    for (std::string yes : {"true", "yes", "1", "  +007", "T", "Y"})
        EXPECT_TRUE(truthy(yes)) << yes;
    for (std::string no : {"false", "no", "0", "000", "", "on", "-0"})
        EXPECT_FALSE(truthy(no)) << no;
    EXPECT_FALSE(truthy(std::nullopt));

    for (std::string host : {"", "127.0.0.1", "127.255.255.254", "::1", "[::1]", "LocalHost"})
        EXPECT_TRUE(QVControlHTTPServer::_isLoopbackHost(host)) << host;
    for (std::string host : {"127.1", "127.0.0.256", "0.0.0.0", "::", "10.0.0.1", "[]"})
        EXPECT_FALSE(QVControlHTTPServer::_isLoopbackHost(host)) << host;
}

TEST(QVControlRouterPieces, OperationErrorsBecomeEnvelopes) {
    auto server = QVControlHTTPServer::create();
    struct Case {
        std::optional<QVError> error;
        int64_t status;
        json body;
    };
    auto failure = [](const char* code, const char* message) {
        return json{{"ok", false}, {"error", {{"code", code}, {"message", message}}}};
    };
    std::vector<Case> cases = {
        {std::nullopt, 200, json{{"ok", true}, {"data", json::object()}}},
        {QVControlService::errorWithCode(400, "m"), 400, failure("bad_request", "m")},
        {QVControlService::errorWithCode(413, "m"), 413, failure("payload_too_large", "m")},
        {QVControlService::errorWithCode(404, "m"), 404, failure("operation_failed", "m")},
        {QVControlService::errorWithCode(504, "m"), 500, failure("operation_failed", "m")},
    };
    for (const auto& c : cases) {
        auto r = server->_responseWithAsyncData(std::nullopt, c.error);
        EXPECT_EQ(r->statusCode(), c.status);
        ASSERT_TRUE(r->jsonObject());
        EXPECT_EQ(*r->jsonObject(), c.body);
    }
}

}  // namespace
