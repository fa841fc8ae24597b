#include "QVControlHTTPServer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>

#include "QVConfiguration.h"
#include "QVControlServiceRewrites.h"
#include "QVRewriteManagers.h"
#include "SocketTestPeers.h"

namespace {

using sockettest::TempDir;

std::shared_ptr<QVConfiguration> profile(const std::string& general) {
    return QVConfiguration::createWithContent("[General]\n" + general);
}

std::string controllerLine(uint16_t port, const std::string& host = "127.0.0.1") {
    return "external-http-controller = " + host + ":" + std::to_string(port) + "\n";
}

struct CurlResult {
    int exit = -1;
    int status = 0;
    std::string headers;  // lower-cased
    std::string body;
};

// One request with curl; extra arguments before the address.
CurlResult curl(const std::string& url, const std::vector<std::string>& extra = {}) {
    TempDir dir;
    std::vector<std::string> args{"curl",           "-sS", "--max-time",     "10", "-o",
                                  dir.file("body"), "-D",  dir.file("head"), "-w", "%{http_code}"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url);
    CurlResult r;
    r.exit = sockettest::runProgram(args, dir.file("out"));
    std::string code = sockettest::readFile(dir.file("out"));
    r.status = code.size() >= 3 ? std::atoi(code.substr(code.size() - 3).c_str()) : 0;
    r.headers = sockettest::readFile(dir.file("head"));
    for (auto& c : r.headers) c = char(std::tolower(static_cast<unsigned char>(c)));
    r.body = sockettest::readFile(dir.file("body"));
    return r;
}

nlohmann::json envelope(const CurlResult& r) {
    return nlohmann::json::parse(r.body, nullptr, false);
}

bool hasCurl() { return sockettest::runProgram({"curl", "--version"}) == 0; }

// A server with its own token file, the engine's folder layout stood in by
// the provider. A route "/api/test/echo" shows what a registered row sees.
class ControlServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!hasCurl()) GTEST_SKIP() << "no curl";
        tokenFile = dir.file("control-token");
        std::string path = tokenFile;
        QVControlHTTPServer::setTokenPathProvider(
            [path]() -> std::optional<std::string> { return path; });
        QVControlAPIRoute route;
        route.name = "test.echo";
        route.methods = {"GET", "POST"};
        route.paths = {"/api/test/echo"};
        route.handler = [this](const QVControlAPIRequest& request) {
            return server->_ok(
                nlohmann::json{{"method", request.method}, {"bytes", request.body.size()}});
        };
        QVControlHTTPServer::registerRoute(route);
        server = QVControlHTTPServer::create();
        port = sockettest::freePort();
    }
    void TearDown() override {
        if (server) server->stop();
        QVControlHTTPServer::removeRoute("test.echo");
        QVControlHTTPServer::setTokenPathProvider(nullptr);
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
    CurlResult echo(const std::vector<std::string>& extra = {}) {
        return curl(base() + "/api/test/echo", extra);
    }

    TempDir dir;
    std::string tokenFile;
    std::shared_ptr<QVControlHTTPServer> server;
    uint16_t port = 0;
};

TEST_F(ControlServerTest, SessionTokenFromTheFileOpensTheAPI) {
    server->startWithConfiguration(profile(controllerLine(port)));
    ASSERT_TRUE(server->running());
    EXPECT_EQ(server->listenPort(), port);

    struct stat st {};
    ASSERT_EQ(::stat(tokenFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string token = sockettest::readFile(tokenFile);
    ASSERT_EQ(token.size(), 32u);
    for (char c : token) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << token;
    EXPECT_EQ(server->secret(), token);

    auto ok = echo({"-H", "Authorization: Bearer " + token});
    EXPECT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(envelope(ok),
              (nlohmann::json{{"ok", true}, {"data", {{"method", "GET"}, {"bytes", 0}}}}));
    EXPECT_NE(ok.headers.find("content-type: application/json"), std::string::npos);

    const nlohmann::json unauthorized = {
        {"ok", false},
        {"error", {{"code", "unauthorized"}, {"message", "missing or invalid token"}}}};
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string path;
    };
    std::vector<Case> refused = {
        {"no header", {}, "/api/test/echo"},
        {"wrong token", {"-H", "Authorization: Bearer " + std::string(32, '0')}, "/api/test/echo"},
        {"lower-case scheme", {"-H", "Authorization: bearer " + token}, "/api/test/echo"},
        {"token cut short", {"-H", "Authorization: Bearer " + token.substr(1)}, "/api/test/echo"},
        {"token only in the query", {}, "/api/test/echo?token=" + token},
        {"unknown route, no token", {}, "/api/nothing-here"},
    };
    for (const auto& c : refused) {
        auto r = curl(base() + c.path, c.args);
        EXPECT_EQ(r.status, 401) << c.name;
        EXPECT_EQ(envelope(r), unauthorized) << c.name;
    }

    // An unknown route behind a good token, and the compatibility paths.
    for (std::string path : {"/api/nothing-here", "/api/version", "/connections/x", "/proxies/x"}) {
        auto r = curl(base() + path, {"-H", "Authorization: Bearer " + token});
        EXPECT_EQ(r.status, 404) << path;
        EXPECT_EQ(
            envelope(r),
            (nlohmann::json{{"ok", false},
                            {"error", {{"code", "not_found"}, {"message", "route not found"}}}}))
            << path;
    }
    // Console paths need no token; the console is on by default.
    EXPECT_EQ(curl(base() + "/").status, 200);
    EXPECT_EQ(curl(base() + "/assets/missing.js").status, 404);
}

TEST_F(ControlServerTest, TokenIsKeptForTheProcessAndReadBackByAnother) {
    server->startWithConfiguration(profile(controllerLine(port)));
    std::string token = server->secret();
    ASSERT_EQ(token.size(), 32u);
    // A changed file is not read again by this process.
    {
        std::ofstream out(tokenFile, std::ios::trunc);
        out << "replaced-by-someone\n";
    }
    server->stop();
    server->startWithConfiguration(profile(controllerLine(port)));
    EXPECT_EQ(server->secret(), token);
    server->stop();

    // A new process trims the file's text and takes any form of it.
    auto other = QVControlHTTPServer::create();
    other->startWithConfiguration(profile(controllerLine(port)));
    EXPECT_EQ(other->secret(), "replaced-by-someone");
    auto r = curl(base() + "/api/test/echo", {"-H", "Authorization: Bearer replaced-by-someone"});
    EXPECT_EQ(r.status, 200);
    other->stop();

    // A blank file is replaced by a new token.
    {
        std::ofstream out(tokenFile, std::ios::trunc);
        out << " \n\t\n";
    }
    auto third = QVControlHTTPServer::create();
    third->startWithConfiguration(profile(controllerLine(port)));
    std::string fresh = third->secret();
    EXPECT_EQ(fresh.size(), 32u);
    EXPECT_EQ(sockettest::readFile(tokenFile), fresh);
    third->stop();

    // Something other than a file in its place (a FIFO no one writes) is not
    // waited on: it is replaced by a new token.
    std::filesystem::remove(tokenFile);
    ASSERT_EQ(::mkfifo(tokenFile.c_str(), 0600), 0);
    auto fourth = QVControlHTTPServer::create();
    fourth->startWithConfiguration(profile(controllerLine(port)));
    ASSERT_TRUE(fourth->running());
    EXPECT_EQ(fourth->secret().size(), 32u);
    EXPECT_EQ(sockettest::readFile(tokenFile), fourth->secret());
    fourth->stop();
}

TEST_F(ControlServerTest, ExplicitSecretAndAnonymousAccess) {
    server->startWithConfiguration(
        profile(controllerLine(port) + "external-http-secret = s3cret\n"));
    ASSERT_TRUE(server->running());
    EXPECT_FALSE(std::filesystem::exists(tokenFile));
    EXPECT_EQ(echo({"-H", "Authorization: Bearer s3cret"}).status, 200);
    EXPECT_EQ(echo({"-H", "authorization: Bearer s3cret"}).status, 200);
    EXPECT_EQ(echo({"-H", "Authorization: Bearer s3cre"}).status, 401);
    EXPECT_EQ(echo().status, 401);

    for (std::string none : {"none", "NONE", "NoNe"}) {
        server->startWithConfiguration(
            profile(controllerLine(port) + "external-http-secret = " + none + "\n"));
        ASSERT_TRUE(server->running()) << none;
        EXPECT_TRUE(server->anonymousAccess());
        EXPECT_EQ(server->secret(), "");
        EXPECT_EQ(echo().status, 200) << none;
        EXPECT_EQ(echo({"-H", "Authorization: Bearer whatever"}).status, 200) << none;
    }
    EXPECT_FALSE(std::filesystem::exists(tokenFile));
}

TEST_F(ControlServerTest, AdmissionRefusesBadPortsAndOpenBindsWithoutASecret) {
    struct Case {
        std::string general;
        bool admitted;
        std::string reason;
    };
    std::vector<Case> cases = {
        {"", false, "external-http-controller is not configured"},
        {"external-http-controller = 127.0.0.1:0\n", false,
         "HTTP control API endpoint 127.0.0.1:0 is invalid; the supported port range is "
         "1...65535."},
        {"external-http-controller = 127.0.0.1:70000\n", false,
         "HTTP control API endpoint 127.0.0.1:70000 is invalid; the supported port range is "
         "1...65535."},
        {"external-http-controller = 0.0.0.0:6170\n", false,
         "HTTP control API remote bind 0.0.0.0:6170 requires an explicit external-http-secret "
         "(\"none\" is not accepted off loopback); a loopback bind may omit it and gets a "
         "generated session token."},
        {"external-http-controller = 0.0.0.0:6170\nexternal-http-secret = None\n", false, ""},
        {"external-http-controller = 0.0.0.0:6170\nexternal-http-secret = x\n", true, ""},
        {"external-http-controller = localhost:6170\n", true, ""},
        {"external-http-controller = [::1]:6170\nexternal-http-secret = none\n", true, ""},
    };
    for (const auto& c : cases) {
        std::string reason = "untouched";
        auto config = profile(c.general);
        EXPECT_EQ(QVControlHTTPServer::canStartWithConfiguration(config, &reason), c.admitted)
            << c.general;
        if (!c.admitted && !c.reason.empty()) {
            EXPECT_EQ(reason, c.reason) << c.general;
        }
        if (c.admitted) {
            EXPECT_EQ(reason, "untouched") << c.general;
        }
    }
    // A refused start leaves the listener stopped.
    server->startWithConfiguration(
        profile("external-http-controller = 0.0.0.0:" + std::to_string(port) + "\n"));
    EXPECT_FALSE(server->running());
    EXPECT_EQ(server->listenPort(), -1);
    EXPECT_FALSE(sockettest::canConnect(port));
}

TEST_F(ControlServerTest, CrossOriginHeadersOnlyWhenSwitchedOn) {
    auto preflight = [&] {
        return curl(base() + "/api/test/echo",
                    {"-X", "OPTIONS", "-H", "Origin: http://elsewhere.example", "-H",
                     "Access-Control-Request-Method: PUT"});
    };
    server->startWithConfiguration(profile(controllerLine(port) + "external-http-secret = k\n"));
    auto off = preflight();
    EXPECT_EQ(off.status, 204);
    EXPECT_EQ(off.headers.find("access-control-"), std::string::npos) << off.headers;
    auto plain = echo({"-H", "Authorization: Bearer k", "-H", "Origin: http://elsewhere.example"});
    EXPECT_EQ(plain.status, 200);
    EXPECT_EQ(plain.headers.find("access-control-"), std::string::npos) << plain.headers;

    server->startWithConfiguration(
        profile(controllerLine(port) + "external-http-secret = k\nexternal-http-cors = true\n"));
    auto on = preflight();
    EXPECT_EQ(on.status, 204);
    EXPECT_EQ(on.body, "");
    for (std::string line : {"access-control-allow-origin: *",
                             "access-control-allow-methods: get, post, put, patch, delete, options",
                             "access-control-allow-headers: authorization, content-type",
                             "access-control-max-age: 600"})
        EXPECT_NE(on.headers.find(line), std::string::npos) << line << "\n" << on.headers;
    // Envelopes carry them too, failures included.
    auto refused = echo({"-H", "Origin: http://elsewhere.example"});
    EXPECT_EQ(refused.status, 401);
    EXPECT_NE(refused.headers.find("access-control-allow-origin: *"), std::string::npos);
}

TEST_F(ControlServerTest, BodyLimit) {
    server->startWithConfiguration(profile(controllerLine(port) + "external-http-secret = k\n"));
    TempDir files;
    auto bodyOf = [&](size_t size) {
        std::string path = files.file("body" + std::to_string(size));
        std::ofstream(path) << std::string(size, 'x');
        return "@" + path;
    };
    auto exact =
        echo({"-H", "Authorization: Bearer k", "-H", "Expect:", "--data-binary", bodyOf(1048576)});
    EXPECT_EQ(exact.status, 200);
    EXPECT_EQ(envelope(exact)["data"]["bytes"], 1048576);
    auto over =
        echo({"-H", "Authorization: Bearer k", "-H", "Expect:", "--data-binary", bodyOf(1048577)});
    EXPECT_EQ(over.status, 413);
}

// A connection accepted before a reload; answers what it reads after sending
// a request.
std::string askOn(int fd, const std::string& token) {
    std::string request =
        "GET /api/test/echo HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token + "\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()))
        return "";
    std::string out;
    char buffer[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) break;
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        out.append(buffer, size_t(n));
    }
    return out;
}

TEST_F(ControlServerTest, ReloadRestartsOnlyWhenASettingChanged) {
    std::string general = controllerLine(port);
    server->startWithConfiguration(profile(general));
    ASSERT_TRUE(server->running());
    std::string token = server->secret();

    // Unchanged settings (no secret on either side): the listener and its
    // open connections stay.
    int fd = sockettest::connectLoopback(port);
    ASSERT_GE(fd, 0);
    server->reloadWithConfiguration(profile(general + "loglevel = verbose\n"));
    EXPECT_TRUE(server->running());
    EXPECT_EQ(server->listenPort(), port);
    auto answer = askOn(fd, token);
    ::close(fd);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;

    // Each changed setting restarts it: the open connection is closed
    // unanswered and the new settings are in force.
    struct Change {
        const char* name;
        std::string general;
    };
    std::vector<Change> changes = {
        {"secret", general + "external-http-secret = k2\n"},
        {"ui", general + "external-http-secret = k2\nexternal-http-ui = false\n"},
        {"cors", general +
                     "external-http-secret = k2\nexternal-http-ui = false\nexternal-http-cors = "
                     "true\n"},
    };
    for (const auto& c : changes) {
        fd = sockettest::connectLoopback(port);
        ASSERT_GE(fd, 0) << c.name;
        // Let the listener take the connection before it is replaced.
        usleep(100000);
        server->reloadWithConfiguration(profile(c.general));
        EXPECT_TRUE(server->running()) << c.name;
        answer = askOn(fd, "k2");
        ::close(fd);
        EXPECT_EQ(answer, "") << c.name;
        EXPECT_EQ(echo({"-H", "Authorization: Bearer k2"}).status, 200) << c.name;
    }
    EXPECT_FALSE(server->allowUI());
    EXPECT_TRUE(server->allowCORS());
    EXPECT_EQ(curl(base() + "/").status, 404);
    EXPECT_EQ(envelope(curl(base() + "/"))["error"]["message"], "Web Console disabled");

    // A new address moves the listener; none stops it.
    uint16_t other = sockettest::freePort();
    server->reloadWithConfiguration(profile(controllerLine(other) +
                                            "external-http-secret = k2\nexternal-http-ui = "
                                            "false\nexternal-http-cors = true\n"));
    EXPECT_EQ(server->listenPort(), other);
    EXPECT_FALSE(sockettest::canConnect(port));
    server->reloadWithConfiguration(profile(""));
    EXPECT_FALSE(server->running());
    EXPECT_FALSE(server->configuration());
}

// The listener runs at most 4 request handlers at once and admits at most 8
// unfinished ones; a request past that is refused, not queued without bound.
TEST_F(ControlServerTest, RequestWorkersAreBounded) {
    // Shared with the handlers, which may outlive a failed test.
    struct Gate {
        std::mutex m;
        std::condition_variable cv;
        bool release = false;
        int inside = 0, peak = 0;
    };
    auto gate = std::make_shared<Gate>();
    auto& m = gate->m;
    auto& cv = gate->cv;
    auto& release = gate->release;
    auto& inside = gate->inside;
    auto& peak = gate->peak;
    QVControlAPIRoute slow;
    slow.name = "test.slow";
    slow.paths = {"/api/test/slow"};
    std::weak_ptr<QVControlHTTPServer> weak = server;
    slow.handler = [gate, weak](const QVControlAPIRequest&) -> QVHTTPSessionResponse::Ptr {
        std::unique_lock lock(gate->m);
        gate->peak = std::max(gate->peak, ++gate->inside);
        gate->cv.notify_all();
        gate->cv.wait_for(lock, std::chrono::seconds(20), [&] { return gate->release; });
        --gate->inside;
        auto self = weak.lock();
        return self ? self->_ok(std::nullopt) : nullptr;
    };
    QVControlHTTPServer::registerRoute(slow);
    server->startWithConfiguration(profile(controllerLine(port) + "external-http-secret = k\n"));
    ASSERT_TRUE(server->running());

    const std::string request =
        "GET /api/test/slow HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer k\r\n\r\n";
    std::vector<int> fds;
    for (int i = 0; i < 9; ++i) {
        int fd = sockettest::connectLoopback(port);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                  ssize_t(request.size()));
        fds.push_back(fd);
    }
    // One of the nine is answered at once with a refusal; four run.
    std::vector<std::string> early(fds.size());
    auto refusedCount = [&] {
        int n = 0;
        for (size_t i = 0; i < fds.size(); ++i) {
            char buffer[4096];
            ssize_t got = ::recv(fds[i], buffer, sizeof buffer, MSG_DONTWAIT);
            if (got > 0) early[i].append(buffer, size_t(got));
            if (early[i].starts_with("HTTP/1.1 503")) ++n;
        }
        return n;
    };
    EXPECT_TRUE(sockettest::waitUntil([&] { return refusedCount() == 1; },
                                      std::chrono::milliseconds(10000)));
    {
        std::unique_lock lock(m);
        EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return inside == 4; }));
        release = true;
        cv.notify_all();
    }
    int ok = 0;
    for (size_t i = 0; i < fds.size(); ++i) {
        if (early[i].starts_with("HTTP/1.1 503")) {
            ::close(fds[i]);
            continue;
        }
        // The request was sent already: read what remains.
        std::string answer = early[i];
        char buffer[4096];
        for (;;) {
            pollfd p{fds[i], POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) break;
            ssize_t n = ::recv(fds[i], buffer, sizeof buffer, 0);
            if (n <= 0) break;
            answer.append(buffer, size_t(n));
        }
        ::close(fds[i]);
        if (answer.starts_with("HTTP/1.1 200")) ++ok;
    }
    EXPECT_EQ(ok, 8);
    std::lock_guard lock(m);
    EXPECT_EQ(peak, 4);
    QVControlHTTPServer::removeRoute("test.slow");
}

TEST(QVControlHTTPServerPresentation, AddressAndTokenForTheConsole) {
    TempDir dir;
    std::string file = dir.file("control-token");
    std::ofstream(file) << "abc&d=e\n";
    struct Case {
        std::string general;
        std::optional<std::string> display;
        std::optional<std::string> url;
        std::optional<std::string> token;
    };
    std::vector<Case> cases = {
        {"external-http-controller = 127.0.0.1:6170\n", std::nullopt,
         "http://127.0.0.1:6170/?token=abc%26d%3De", "abc&d=e"},
        {"external-http-controller = [::1]:6170\nexternal-http-secret = NONE\n", std::nullopt,
         "http://[::1]:6170/", std::nullopt},
        {"external-http-controller = 0.0.0.0:6170\nexternal-http-secret = k\n", std::nullopt,
         "http://127.0.0.1:6170/?token=k", "k"},
        {"external-http-controller = 0.0.0.0:6170\nexternal-http-secret = k\n",
         std::string("192.0.2.7"), "http://192.0.2.7:6170/?token=k", "k"},
        {"", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto config = profile(c.general);
        EXPECT_EQ(QVControlHTTPServer::webUIURLWithConfiguration(config, c.display, file), c.url)
            << c.general;
        EXPECT_EQ(QVControlHTTPServer::webUITokenWithConfiguration(config, file), c.token)
            << c.general;
    }
}

TEST(QVControlHTTPServerPresentation, WhatTheApplicationShows) {
    TempDir dir;
    std::string file = dir.file("control-token");
    std::ofstream(file) << "0123456789abcdef0123456789abcdef";
    std::shared_ptr<QVConfiguration> running;
    QVControlHTTPServer::setTokenPathProvider([&]() -> std::optional<std::string> { return file; });
    QVControlHTTPServer::setRunningConfigurationProvider([&] { return running; });

    EXPECT_FALSE(QVControlHTTPServer::webUIPresentationForRunningConfiguration());
    running = profile("loglevel = notify\n");
    EXPECT_FALSE(QVControlHTTPServer::webUIPresentationForRunningConfiguration());

    // Configured but not started: the address and token are still given.
    running = profile("external-http-controller = 127.0.0.1:6170\n");
    auto shown = QVControlHTTPServer::webUIPresentationForRunningConfiguration();
    ASSERT_TRUE(shown);
    EXPECT_EQ(*shown, (std::map<std::string, std::string>{
                          {"url", "http://127.0.0.1:6170/?token=0123456789abcdef0123456789abcdef"},
                          {"token", "0123456789abcdef0123456789abcdef"},
                          {"host", "127.0.0.1"},
                          {"running", "0"},
                          {"ui", "0"},
                          {"loopback", "1"}}));

    running = profile("external-http-controller = [::1]:6170\nexternal-http-secret = None\n");
    shown = QVControlHTTPServer::webUIPresentationForRunningConfiguration();
    ASSERT_TRUE(shown);
    EXPECT_EQ((*shown)["url"], "http://[::1]:6170/");
    EXPECT_EQ((*shown)["token"], "");
    EXPECT_EQ((*shown)["host"], "::1");
    EXPECT_EQ((*shown)["loopback"], "1");

    QVControlHTTPServer::setTokenPathProvider(nullptr);
    QVControlHTTPServer::setRunningConfigurationProvider(nullptr);
}

// The rewrite and interception-host routes through the listener, each row
// acting on the live lists at once.
TEST_F(ControlServerTest, RewriteAndHostRoutesEditTheLiveLists) {
    server->startWithConfiguration(profile(controllerLine(port)));
    ASSERT_TRUE(server->running());
    const std::string token = sockettest::readFile(tokenFile);
    auto& urls = QVURLRewriteManager::sharedInstance();
    urls.cleanAll();
    QVControlServiceRewrites::clearMitMHosts();
    struct Row {
        const char* method;
        std::string path;
        std::string body;
        int status;
        std::string answerHas;
    } rows[] = {
        {"POST", "/api/rewrites/url-rewrite", R"({"rule":"^http://a\\.test/ http://b.test/ 302"})",
         200, R"("id":1)"},
        {"GET", "/api/rewrites/url-rewrite", "", 200, "a\\\\.test"},
        {"GET", "/api/rewrites", "", 200, R"("url-rewrite")"},
        {"POST", "/api/rewrites/url-rewrite", R"({"rule":7})", 400, "rule must be a string"},
        {"POST", "/api/rewrites/url-rewrite", R"({"rule":"only"})", 400, R"("bad_request")"},
        {"POST", "/api/rewrites/no-such", R"({"rule":"x y"})", 404, R"("operation_failed")"},
        {"DELETE", "/api/rewrites/url-rewrite/x", "", 400, "rule id must be an integer"},
        {"GET", "/api/rewrites/url-rewrite/1", "", 404, "route not found"},
        {"PUT", "/api/rewrites/url-rewrite", "{}", 404, "route not found"},
        {"POST", "/api/mitm/hosts", R"({"host":"*.c.test"})", 200, R"("*.c.test")"},
        {"POST", "/api/mitm/hosts", R"({"host":false})", 400, "host must be a string"},
        {"GET", "/api/mitm/hosts", "", 200, R"("hosts":["*.c.test"])"},
        {"DELETE", "/api/mitm/hosts/%252A.c.test", "", 200, R"("hosts":[])"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.method) + " " + row.path);
        std::vector<std::string> args{"-X", row.method, "-H", "Authorization: Bearer " + token};
        if (!row.body.empty()) args.insert(args.end(), {"--data-binary", row.body});
        auto r = curl(base() + row.path, args);
        EXPECT_EQ(r.status, row.status) << r.body;
        EXPECT_NE(r.body.find(row.answerHas), std::string::npos) << r.body;
        if (row.path == "/api/rewrites/url-rewrite" && std::string(row.method) == "POST" &&
            row.status == 200) {
            // The line acts at once.
            EXPECT_TRUE(urls.rewriteForURLs({"http://a.test/x"}, nullptr, nullptr));
        }
    }
    auto removed = curl(base() + "/api/rewrites/url-rewrite/1",
                        {"-X", "DELETE", "-H", "Authorization: Bearer " + token});
    EXPECT_EQ(removed.status, 200) << removed.body;
    EXPECT_FALSE(urls.rewriteForURLs({"http://a.test/x"}, nullptr, nullptr));
    auto marked = QVControlService::takeRuntimeMutatedFamilies();
    EXPECT_TRUE(marked.count("url-rewrite") && marked.count("mitm"));
}

}  // namespace
