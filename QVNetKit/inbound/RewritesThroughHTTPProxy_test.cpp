// URL, header and body rewrites and mocks end to end: curl through the HTTP
// listener to a loopback nginx, checking both what curl got and what nginx
// received (its echo location, its body log). The same table runs on plain
// HTTP, on HTTPS decrypted by the listener's interception, and on HTTP/2
// inside such HTTPS.

#include <gtest/gtest.h>

#include <functional>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "InboundTestFixture.h"
#include "InterceptionAuthorityTestSupport.h"
#include "JQTestSupport.h"
#include "QVBodyRewriteManager.h"
#include "QVEngineState.h"
#include "QVGZIPUtils.h"
#include "QVRewriteHitManager.h"
#include "QVRewriteManagers.h"

namespace inboundtest {
namespace {

// What nginx serves besides its static files: an echo of the request head
// fields the rows change, JSON files (gzip-coded when asked), a pre-deflated
// JSON file, and an upload location that logs the body it received.
const char* kServer = R"(
    location /echo/ { default_type text/plain;
        return 200 "uri=$request_uri x-a=$http_x_a ua=$http_user_agent ae=$http_accept_encoding\n"; }
    location /json/ { types { application/json json; } gzip_types application/json;
        gzip_proxied any; }
    location /deflate/ { types { application/json json; } gzip off;
        add_header Content-Encoding deflate; }
    location /upload/ { access_log @DIR@/bodies.log bodies;
        access_log @DIR@/connections.log connections;
        proxy_pass http://127.0.0.1:@PORT@/sink/; }
    location /sink/ { return 200 "stored\n"; }
)";

const std::string kJSON = R"({"hello":"world","n":1,"list":[1,2,3]})";

struct Row {
    const char* name;
    std::vector<std::string> lines;
    const char* path;
    std::vector<std::string> curlArgs;
    std::vector<std::string> replyHas;
    std::vector<std::string> replyLacks;
    // What nginx's body log must show for the request ("" for nothing);
    // whether the request must never have reached nginx.
    std::string originBody;
    bool originUntouched = false;
};

class RewritesTest : public InboundTest {
protected:
    static void SetUpTestSuite() {
        InboundTest::SetUpTestSuite();
        if (pki_ && pki_->ok && httptest::Nginx::available()) {
            origin_ = new httptest::Nginx(*pki_, kServer, /*http2=*/true);
            for (const char* name : {"a.json", "b.json", "c.json", "gz.json"})
                origin_->put(std::string("json/") + name, kJSON);
        }
    }
    static void TearDownTestSuite() {
        delete origin_;
        origin_ = nullptr;
        InboundTest::TearDownTestSuite();
    }
    void SetUp() override {
        InboundTest::SetUp();
        if (IsSkipped()) return;
        if (!origin_ || !origin_->ready()) GTEST_SKIP() << "nginx is not available";
        std::filesystem::create_directories(origin_->file("www/json"));
        std::filesystem::create_directories(origin_->file("www/deflate"));
        for (const char* name : {"a.json", "b.json", "c.json", "gz.json"})
            origin_->put(std::string("json/") + name, kJSON);
        const auto deflated = QVGZIPUtils::deflatedData(
            std::vector<uint8_t>(kJSON.begin(), kJSON.end()), false);
        origin_->put("deflate/d.json", std::string(deflated->begin(), deflated->end()));
        server_ = listen<QVGCDHTTPProxyServer>();
        clearLines();
        QVRewriteHitManager::sharedInstance().cleanAll();
    }
    void TearDown() override {
        if (https_) {
            authority_.uninstall();
            QVTunnel::setResolverForTesting(nullptr);
        }
        clearLines();
        QVEngineState::shared().setRewriteEnabled(true);
        InboundTest::TearDown();
    }

    static void clearLines() {
        QVURLRewriteManager::sharedInstance().cleanAll();
        QVHeaderRewriteManager::sharedInstance().cleanAll();
        QVMockManager::sharedInstance().cleanAll();
        QVBodyRewriteManager::sharedInstance().cleanAll();
    }

    // In a line "@u" stands for the origin's URL base (scheme, host and
    // port), "@U" for the same as a pattern, "@P" for nginx's plain port;
    // the section prefix names the list the line goes to.
    std::string withPort(std::string text) const {
        const std::string base = urlBase();
        std::string pattern;
        for (char c : base) {
            if (c == '.') pattern += '\\';
            pattern += c;
        }
        const std::pair<const char*, std::string> tokens[] = {
            {"@U", pattern}, {"@u", base}, {"@P", std::to_string(origin_->port())}};
        for (const auto& [token, value] : tokens)
            for (size_t at = text.find(token); at != std::string::npos;
                 at = text.find(token, at + value.size()))
                text.replace(at, 2, value);
        return text;
    }
    std::string urlBase() const {
        return https_ ? "https://" + std::string(kInterceptedName) + ":" +
                            std::to_string(tlsPort_ ? tlsPort_ : origin_->tlsPort())
                      : "http://127.0.0.1:" + std::to_string(origin_->port());
    }
    // From now on requests go over HTTPS to nginx under a name the listener
    // intercepts, curl trusting only the interception CA.
    void decryptHTTPS() {
        ASSERT_TRUE(authority_.ok());
        resolver_.answer(kInterceptedName, {"127.0.0.1"});
        resolver_.install();
        useRules({"DOMAIN-SUFFIX,test.local,DIRECT", "IP-CIDR,127.0.0.0/8,DIRECT",
                  "FINAL,REJECT"});
        authority_.install({std::string(kInterceptedName) + ":0"});
        authority_.trustOriginsOf(pki_->caCert);
        https_ = true;
    }
    void use(const std::vector<std::string>& lines) {
        clearLines();
        for (const auto& entry : lines) {
            const size_t colon = entry.find(':');
            const std::string section = entry.substr(0, colon);
            const std::string text = withPort(entry.substr(colon + 1));
            if (section == "url") {
                auto line = QVLine::createWithString<QVURLRewrite>(text);
                ASSERT_TRUE(line) << text;
                QVURLRewriteManager::sharedInstance().addURLRewrite(line);
            } else if (section == "header") {
                auto line = QVLine::createWithString<QVHeaderRewrite>(text);
                ASSERT_TRUE(line) << text;
                QVHeaderRewriteManager::sharedInstance().addHeaderRewrite(line);
            } else if (section == "mock") {
                auto line = QVLine::createWithString<QVMock>(text);
                ASSERT_TRUE(line) << text;
                QVMockManager::sharedInstance().addMock(line);
            } else {
                auto line = QVLine::createWithString<QVBodyRewrite>(text);
                ASSERT_TRUE(line) << text;
                QVBodyRewriteManager::sharedInstance().addBodyRewrite(line);
            }
        }
    }

    std::string proxy() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
    std::string url(const std::string& path) const { return urlBase() + path; }
    // curl -i through the listener: the head and the (decoded) body.
    std::string fetch(const std::string& path, std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"-i", "-x", proxy(), url(path)};
        if (https_)
            args.insert(args.end(),
                        {"--cacert", authority_.caFile(), http2_ ? "--http2" : "--http1.1"});
        args.insert(args.end(), extra.begin(), extra.end());
        std::string out;
        EXPECT_EQ(curl(args, &out), 0) << path;
        return out;
    }
    std::string bodiesLog() const { return sockettest::readFile(origin_->file("bodies.log")); }

    void checkRows(const std::vector<Row>& rows) {
        const auto expectations = http2_ ? h2Rows(rows) : rows;
        for (const auto& row : expectations) {
            SCOPED_TRACE(row.name);
            use(row.lines);
            const std::string reply = fetch(row.path, row.curlArgs);
            for (const auto& has : row.replyHas)
                EXPECT_NE(reply.find(withPort(has)), std::string::npos) << has << "\n" << reply;
            for (const auto& lacks : row.replyLacks)
                EXPECT_EQ(reply.find(withPort(lacks)), std::string::npos) << lacks << "\n" << reply;
            if (!row.originBody.empty()) {
                EXPECT_TRUE(sockettest::waitUntil([&] {
                    return bodiesLog().find(row.originBody) != std::string::npos;
                })) << bodiesLog();
            }
            if (row.originUntouched) {
                EXPECT_EQ(origin_->accessLog().find(std::string(row.path) + "|"),
                          std::string::npos)
                    << "the request reached nginx";
            }
        }
    }

    static constexpr const char* kInterceptedName = "www.test.local";
    static inline httptest::Nginx* origin_ = nullptr;
    std::shared_ptr<QVGCDHTTPProxyServer> server_;
    interceptiontest::InterceptionAuthority authority_;
    relaytest::FakeResolver resolver_;
    bool https_ = false;
    bool http2_ = false;
    // The HTTPS origin, when not nginx.
    uint16_t tlsPort_ = 0;

    std::vector<Row> rewriteRows();
    static std::vector<Row> h2Rows(std::vector<Row> rows);
};

TEST_F(RewritesTest, EachRewriteAndMockKindActsOnPlainHTTP) { checkRows(rewriteRows()); }

TEST_F(RewritesTest, EachRewriteAndMockKindActsOnDecryptedHTTPS) {
    decryptHTTPS();
    checkRows(rewriteRows());
}

TEST_F(RewritesTest, EachRewriteAndMockKindActsOnDecryptedHTTP2) {
    decryptHTTPS();
    http2_ = true;
    checkRows(rewriteRows());
    // Every row really went over HTTP/2 to nginx, as the client spoke it.
    const std::string log = origin_->connectionLog();
    EXPECT_NE(log.find("|HTTP/2.0|/echo/h1"), std::string::npos) << log;
    EXPECT_NE(log.find("|HTTP/2.0|/upload/r1"), std::string::npos) << log;
}

TEST_F(RewritesTest, EachRewriteAndMockKindActsOnDecryptedHTTP2FromNghttpd) {
    // nghttpd serves files only: the rows that need nginx's echo, its body
    // log or its content coding stay with nginx.
    const std::string www = dir_.file("nghttpd");
    std::filesystem::create_directories(www + "/json");
    for (const char* name : {"a.json", "b.json", "c.json"})
        std::ofstream(www + "/json/" + name) << kJSON;
    const uint16_t port = sockettest::freePort();
    sockettest::Process nghttpd({"nghttpd", "--htdocs=" + www, "--address=127.0.0.1",
                                 std::to_string(port), pki_->serverKey, pki_->serverChain},
                                dir_.file("nghttpd.log"));
    if (!nghttpd.started()) GTEST_SKIP() << "nghttpd is missing (nghttp2-server)";
    ASSERT_TRUE(sockettest::waitUntil([&] { return sockettest::canConnect(port); }))
        << sockettest::readFile(dir_.file("nghttpd.log"));
    decryptHTTPS();
    http2_ = true;
    tlsPort_ = port;
    std::vector<Row> rows;
    for (const auto& row : rewriteRows()) {
        const std::string path = row.path;
        const bool needsNginx = path.rfind("/echo/h", 0) == 0 || path.rfind("/upload/", 0) == 0 ||
                                path.rfind("/alias/", 0) == 0 ||
                                path.rfind("/deflate/", 0) == 0 || path == "/json/gz.json";
        if (!needsNginx) rows.push_back(row);
    }
    ASSERT_GE(rows.size(), 17u);
    checkRows(rows);
}

// The same expectations as HTTP/2 shows them to curl: "HTTP/2 302" status
// lines without a reason, field names in lower case, and no fields that
// name the connection, which HTTP/2 has no place for.
std::vector<Row> RewritesTest::h2Rows(std::vector<Row> rows) {
    auto convert = [](std::vector<std::string>& texts, std::vector<std::string>* dropped) {
        std::vector<std::string> out;
        for (std::string text : texts) {
            if (text.rfind("HTTP/1.1 ", 0) == 0) {
                out.push_back("HTTP/2 " + text.substr(9, 3));
                continue;
            }
            const size_t colon = text.find(": ");
            if (colon != std::string::npos && colon > 0 &&
                text.find_first_of(" \r\n{\"") > colon) {
                std::string name = text.substr(0, colon);
                for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
                if (name == "connection" || name == "keep-alive") {
                    if (dropped) dropped->push_back(name + ":");
                    continue;
                }
                text = name + text.substr(colon);
            }
            out.push_back(text);
        }
        texts = std::move(out);
    };
    for (auto& row : rows) {
        std::vector<std::string> connectionFields;
        convert(row.replyHas, &connectionFields);
        convert(row.replyLacks, nullptr);
        row.replyLacks.insert(row.replyLacks.end(), connectionFields.begin(),
                              connectionFields.end());
    }
    return rows;
}

std::vector<Row> RewritesTest::rewriteRows() {
    const std::string mockFile = dir_.file("mock.json");
    std::ofstream(mockFile) << R"({"from":"file"})";
    return {
        // URL rewrites answered by the leg: the origin never sees them.
        {"302", {R"(url:^@U/r302 @u/echo/moved 302)"},
         "/r302/x", {}, {"HTTP/1.1 302 Found\r\n", "Location: @u/echo/moved/x",
         "Connection: close\r\n", "Keep-Alive: max=1\r\n"}, {}, "", true},
        {"307", {R"(url:^@U/r307 @u/echo/t 307)"}, "/r307",
         {}, {"HTTP/1.1 307 Temporary Redirect\r\n", "Location: @u/echo/t\r\n"},
         {}, "", true},
        {"reject", {R"(url:/rj/ - reject)"}, "/rj/a", {},
         {"HTTP/1.1 503 Service Unavailable\r\n", "Connection: close\r\n"}, {}, "", true},
        {"reject on HEAD", {R"(url:/rjh/ - reject-dict)"}, "/rjh/a", {"-I"},
         {"HTTP/1.1 200 OK\r\n"}, {"{}"}, "", true},
        {"reject-200", {R"(url:/r200/ - reject-200)"}, "/r200/", {},
         {"HTTP/1.1 200 OK\r\n", "Content-Length: 0\r\n"}, {"nginx"}, "", true},
        {"reject-img", {R"(url:/rimg/ - reject-img)"}, "/rimg/", {},
         {"Content-Type: image/gif\r\n", "Content-Length: 43\r\n", "GIF89a"}, {}, "", true},
        {"reject-tinygif", {R"(url:/rgif/ - reject-tinygif)"}, "/rgif/", {},
         {"Content-Length: 43\r\n", "GIF89a"}, {}, "", true},
        {"reject-dict", {R"(url:/rdict/ - reject-dict)"}, "/rdict/", {},
         {"Content-Type: application/json; charset=utf-8\r\n", "\r\n\r\n{}"}, {}, "", true},
        {"reject-array", {R"(url:/rarr/ - reject-array)"}, "/rarr/", {}, {"\r\n\r\n[]"}, {}, "",
         true},
        // Map remote on the same server: another path, the head follows.
        {"header mode", {R"(url:^@U/alias/ @u/echo/ header)"},
         "/alias/z", {}, {"uri=/echo/z "}, {}, "", false},
        // Request header rewrites, seen by nginx's echo.
        {"request header-add", {R"(header:^@U/echo/h1 header-add X-A added)"},
         "/echo/h1", {}, {"x-a=added "}, {}, "", false},
        {"request header-del", {R"(header:/echo/h2 header-del User-Agent)"}, "/echo/h2", {},
         {"ua= "}, {"ua=curl"}, "", false},
        {"request header-replace", {R"(header:/echo/h3 header-replace User-Agent swapped)"},
         "/echo/h3", {}, {"ua=swapped "}, {}, "", false},
        {"request header-replace-regex",
         {R"(header:/echo/h4 header-replace-regex User-Agent "^curl/(.*)$" "agent-$1")"},
         "/echo/h4", {}, {"ua=agent-"}, {"ua=curl"}, "", false},
        // Response header rewrites, seen by curl.
        {"response header-add",
         {R"(header:http-response /echo/h5 header-add X-Resp yes)"}, "/echo/h5", {},
         {"X-Resp: yes\r\n", "uri=/echo/h5"}, {}, "", false},
        {"response header-del", {R"(header:http-response /echo/h6 header-del Server)"},
         "/echo/h6", {}, {"uri=/echo/h6"}, {"Server:"}, "", false},
        {"response header-replace",
         {R"(header:http-response /echo/h7 header-replace Content-Type text/replaced)"},
         "/echo/h7", {}, {"Content-Type: text/replaced\r\n"}, {"text/plain"}, "", false},
        {"response header-replace-regex",
         {R"(header:http-response /echo/h8 header-replace-regex Server "^nginx(.*)$" "origin$1")"},
         "/echo/h8", {}, {"Server: origin"}, {"Server: nginx"}, "", false},
        // Mocks answer in the origin's place, whatever it sent.
        {"mock text", {R"(mock:^@U/echo/m1 data-type=text data="mocked" status-code=201)"},
         "/echo/m1", {}, {"HTTP/1.1 201 Created\r\n", "\r\n\r\nmocked", "Connection: close\r\n"},
         {"uri="}, "", false},
        {"mock base64", {R"(mock:/echo/m2 data-type=base64 data=aGk=)"}, "/echo/m2", {},
         {"HTTP/1.1 200", "\r\n\r\nhi"}, {"uri="}, "", false},
        {"mock file", {"mock:/echo/m3 data=\"" + mockFile + "\""}, "/echo/m3", {},
         {"HTTP/1.1 200", R"({"from":"file"})"}, {"uri="}, "", false},
        {"mock empty", {R"(mock:/echo/m4 data-type=text data="" status-code=404)"}, "/echo/m4",
         {}, {"HTTP/1.1 404"}, {"uri="}, "", false},
        {"mock tiny-gif", {R"(mock:/echo/m5 data-type=tiny-gif)"}, "/echo/m5", {}, {"GIF89a"},
         {"uri="}, "", false},
        // Response bodies: plain, gzip-coded by nginx, pre-deflated.
        {"response regex", {R"(body:/json/a\.json response regex "world" "veyra")"},
         "/json/a.json", {}, {R"("hello":"veyra")"}, {"world"}, "", false},
        {"response jsonpath", {R"(body:/json/b\.json jsonpath-response jsonpath "$.n" 42)"},
         "/json/b.json", {}, {R"("n":42)"}, {R"("n":1)"}, "", false},
        {"response jq", {R"(body:http-response-jq /json/c\.json '{sum: (.list | add)}')"},
         "/json/c.json", {}, {R"({"sum":6})"}, {"hello"}, "", false},
        {"response gzip", {R"(body:/json/gz\.json response regex "world" "zipped")"},
         "/json/gz.json", {"--compressed"}, {"Content-Encoding: gzip\r\n", R"("hello":"zipped")"},
         {"world"}, "", false},
        {"response deflate", {R"(body:/deflate/d\.json response regex "world" "inflated")"},
         "/deflate/d.json", {"--compressed"},
         {"Content-Encoding: deflate\r\n", R"("hello":"inflated")"}, {"world"}, "", false},
        // Request bodies, seen in nginx's body log.
        {"request regex", {R"(body:/upload/r1 request regex "secret" "public")"}, "/upload/r1",
         {"--data-binary", "key=secret"}, {"stored"}, {}, "/upload/r1|key=public", false},
        {"request jsonpath", {R"(body:/upload/r2 jsonpath-request jsonpath "$.a" "changed")"},
         "/upload/r2", {"-H", "Content-Type: application/json", "--data-binary", R"({"a":"b"})"},
         {"stored"}, {}, R"(/upload/r2|{"a":"changed"})", false},
        {"request jq", {R"(body:http-request-jq /upload/r3 '.a |= ascii_upcase')"}, "/upload/r3",
         {"-H", "Content-Type: application/json", "--data-binary", R"({"a":"low"})"},
         {"stored"}, {}, R"(/upload/r3|{"a":"LOW"})", false},
    };
}

TEST_F(RewritesTest, HitsAreCountedPerLineAndNothingActsWithTheSwitchOff) {
    use({R"(url:/echo/r302 @u/echo/ 302)",
         R"(header:/echo/hit header-add X-A hit)"});
    fetch("/echo/r302a");
    fetch("/echo/r302b");
    fetch("/echo/hit");
    auto& hits = QVRewriteHitManager::sharedInstance();
    auto counts = hits.hitCounts();
    ASSERT_EQ(counts.size(), 2u);
    EXPECT_EQ(counts[0].kind, "url-rewrite");
    EXPECT_EQ(counts[0].count, 2u);
    EXPECT_EQ(counts[1].kind, "header-rewrite");
    EXPECT_EQ(hits.totalHitCount(), 3u);

    QVEngineState::shared().setRewriteEnabled(false);
    EXPECT_NE(fetch("/echo/r302c").find("uri=/echo/r302c"), std::string::npos)
        << "with rewrites off the request goes to the origin unchanged";
    EXPECT_NE(fetch("/echo/hit").find("x-a= "), std::string::npos);
    EXPECT_EQ(hits.totalHitCount(), 3u) << "no hit is counted with rewrites off";
}

TEST_F(RewritesTest, MapRemoteSendsTheRequestToAnotherServerOrRedirectsToHTTPS) {
    std::string received;
    std::mutex lock;
    sockettest::TCPServer other([&](int fd) {
        std::string head = httptest::readRequest(fd);
        {
            std::lock_guard guard(lock);
            received = head;
        }
        httptest::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nother");
    });
    const std::string otherPort = std::to_string(other.port());
    use({"url:^http://127\\.0\\.0\\.1:@P/elsewhere/ http://127.0.0.1:" + otherPort +
             "/landed/ header",
         R"(url:^@U/secure/ https://127.0.0.1:8443/ header)"});
    const std::string reply = fetch("/elsewhere/x?q=1");
    EXPECT_NE(reply.find("\r\n\r\nother"), std::string::npos) << reply;
    {
        std::lock_guard guard(lock);
        EXPECT_EQ(received.rfind("GET /landed/x?q=1 HTTP/1.1\r\n", 0), 0u) << received;
        EXPECT_NE(received.find("Host: 127.0.0.1:" + otherPort + "\r\n"), std::string::npos)
            << received;
    }
    EXPECT_EQ(origin_->accessLog().find("/elsewhere/"), std::string::npos);

    const std::string secure = fetch("/secure/y");
    EXPECT_NE(secure.find("HTTP/1.1 307 Temporary Redirect\r\n"), std::string::npos) << secure;
    EXPECT_NE(secure.find("Location: https://127.0.0.1:8443/y"), std::string::npos) << secure;
}

// An upstream that keeps the request it receives and answers every
// connection with `answer`, then closes.
struct ScriptedOrigin {
    explicit ScriptedOrigin(std::string answer)
        : server([this, answer](int fd) {
              std::string in = httptest::readRequest(fd);
              // A chunked body is read to its last chunk: closing on unread
              // bytes would reset the answer away.
              if (in.find("chunked") != std::string::npos) {
                  char buffer[16384];
                  while (in.size() < 5 || in.compare(in.size() - 5, 5, "0\r\n\r\n") != 0) {
                      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                      if (n <= 0) break;
                      in.append(buffer, size_t(n));
                  }
              }
              {
                  std::lock_guard guard(lock);
                  received += in;
              }
              httptest::sendAll(fd, answer);
          }) {}
    std::string text() {
        std::lock_guard guard(lock);
        return received;
    }
    std::mutex lock;
    std::string received;
    sockettest::TCPServer server;
};

std::string readToClose(int fd) {
    std::string out;
    for (std::string piece; !(piece = relaytest::receive(fd, 1 << 16)).empty();) out += piece;
    return out;
}

TEST_F(RewritesTest, AHeldRequestBodyAnswersExpectContinueItselfAndGoesOutRewritten) {
    ScriptedOrigin origin("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    const std::string host = "127.0.0.1:" + std::to_string(origin.server.port());
    use({R"(body:/up/ request regex "a" "b")"});
    int fd = relaytest::connectLoopback(uint16_t(server_->port()));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(relaytest::sendAll(fd, "POST http://" + host + "/up/x HTTP/1.1\r\nHost: " + host +
                                           "\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
    const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
    EXPECT_EQ(relaytest::receive(fd, interim.size()), interim);
    ASSERT_TRUE(relaytest::sendAll(fd, "aaaaa"));
    const std::string reply = readToClose(fd);
    ::close(fd);
    EXPECT_NE(reply.find("\r\n\r\nok"), std::string::npos) << reply;
    const std::string sent = origin.text();
    EXPECT_EQ(sent.find("Expect"), std::string::npos) << sent;
    EXPECT_EQ(sent.substr(sent.size() - 9), "\r\n\r\nbbbbb") << sent;
}

TEST_F(RewritesTest, BodiesTooLongToHoldStreamThroughUnchanged) {
    ScriptedOrigin origin("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    const std::string target =
        "http://127.0.0.1:" + std::to_string(origin.server.port()) + "/up/big";
    use({R"(body:/up/ request regex "a" "b")"});
    // Announced past the bound: never held. Chunked past the bound: held
    // until it passes, then what was held goes out unchanged and the rest
    // streams behind it.
    const std::string body(200000, 'a');
    const std::string file = dir_.file("big.txt");
    std::ofstream(file) << body;
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{}, {"-H", "Transfer-Encoding: chunked"}}) {
        std::vector<std::string> args{"-x", proxy(), "--data-binary", "@" + file, target};
        args.insert(args.end(), extra.begin(), extra.end());
        std::string out;
        ASSERT_EQ(curl(args, &out), 0);
        EXPECT_EQ(out, "ok");
    }
    const std::string sent = origin.text();
    EXPECT_NE(sent.find("\r\n\r\n" + body), std::string::npos) << "the announced body changed";
    EXPECT_EQ(sent.find("bbbb"), std::string::npos) << "a body past the bound was rewritten";
}

TEST_F(RewritesTest, AResponseCutShortWhileHeldGoesOutAsFarAsItCame) {
    ScriptedOrigin origin("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" +
                          std::string(400, 'x'));
    const std::string host = "127.0.0.1:" + std::to_string(origin.server.port());
    use({R"(body:/cut/ response regex "x" "y")"});
    int fd = relaytest::connectLoopback(uint16_t(server_->port()));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(relaytest::sendAll(
        fd, "GET http://" + host + "/cut/ HTTP/1.1\r\nHost: " + host + "\r\n\r\n"));
    const std::string reply = readToClose(fd);
    ::close(fd);
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
    EXPECT_NE(reply.find("Content-Length: 1000\r\n"), std::string::npos) << reply;
    EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), std::string(400, 'x'));
}

}  // namespace
}  // namespace inboundtest
