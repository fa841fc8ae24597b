#include "QVGCDHTTPServer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "HTTPTestPeers.h"
#include "QVHTTPSession.h"

namespace {

using namespace httptest;
using Ptr = QVHTTPSessionResponse::Ptr;
using Handler = std::function<Ptr(const std::string& method, const std::string& path,
                                  const QVHTTPHeaders& headers, const std::optional<Bytes>& body)>;

struct TestDelegate : QVGCDHTTPServerDelegate {
    std::atomic<int64_t> port{-1};
    std::atomic<int> portNotices{0};
    Handler handler;
    bool headersForm = true;

    void HTTPServer(QVGCDHTTPServer*, int64_t p) override {
        port = p;
        ++portNotices;
    }
    Ptr HTTPServer(QVGCDHTTPServer*, const std::string& m, const std::string& p,
                   const std::optional<Bytes>& b) override {
        return handler(m, p, {}, b);
    }
    bool implementsHeadersForm() const override { return headersForm; }
    Ptr HTTPServer(QVGCDHTTPServer*, const std::string& m, const std::string& p,
                   const QVHTTPHeaders& h, const std::optional<Bytes>& b) override {
        return handler(m, p, h, b);
    }
    void HTTPServer(QVGCDHTTPServer* s, const std::string& m, const std::string& p,
                    const QVHTTPHeaders& h, const std::optional<Bytes>& b,
                    QVHTTPResponseCompletion complete) override {
        QVGCDHTTPServerDelegate::HTTPServer(s, m, p, h, b, std::move(complete));
    }
};

// A loopback connection, or -1.
int connectTo(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends `request` on a new loopback connection and reads until the server
// closes (bounded). With `halfClose` the client shuts its sending side first.
std::string roundTrip(uint16_t port, const std::string& request, bool halfClose = false,
                      int timeoutMs = 5000) {
    int fd = connectTo(port);
    if (fd < 0) return "<no connection>";
    sendAll(fd, request);
    if (halfClose) ::shutdown(fd, SHUT_WR);
    std::string out;
    char buffer[65536];
    auto end = sockettest::Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (sockettest::Clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        out.append(buffer, size_t(n));
    }
    ::close(fd);
    return out;
}

int64_t statusOf(const std::string& response) {
    if (response.size() < 12 || !response.starts_with("HTTP/1.1 ")) return 0;
    return std::stoll(response.substr(9, 3));
}

std::string bodyOf(const std::string& response) {
    auto p = response.find("\r\n\r\n");
    return p == std::string::npos ? "" : response.substr(p + 4);
}

// A handler that holds every request until released (or for 4 s at most).
struct HeldHandler {
    std::atomic<bool> release{false};
    std::atomic<int> entered{0};
    Handler handler() {
        return [this](const std::string&, const std::string&, const QVHTTPHeaders&,
                      const std::optional<Bytes>&) {
            ++entered;
            sockettest::waitUntil([&] { return release.load(); }, std::chrono::milliseconds(4000));
            return QVHTTPSessionResponse::initWithString("done", "text/plain");
        };
    }
};

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        delegate = std::make_shared<TestDelegate>();
        delegate->handler = [](const std::string& m, const std::string& p, const QVHTTPHeaders& h,
                               const std::optional<Bytes>& b) {
            std::string text = m + " " + p + " body=" + (b ? std::to_string(b->size()) : "none");
            if (auto it = h.find("X-Test"); it != h.end()) text += " x=" + it->second;
            return QVHTTPSessionResponse::initWithString(text, "text/plain");
        };
        server = QVGCDHTTPServer::init();
    }
    void start() {
        server->startWithInterface("127.0.0.1", 0, delegate);
        ASSERT_TRUE(server->isRunning());
        ASSERT_TRUE(sockettest::waitUntil([&] { return delegate->port.load() > 0; }));
        port = uint16_t(delegate->port.load());
        EXPECT_EQ(server->listenOnPort(), port);
    }
    void TearDown() override {
        if (server) server->stop();
        if (server) {
            auto budget = server->resourceBudget();
            // Every byte and slot comes back once the connections are gone.
            EXPECT_TRUE(sockettest::waitUntil([&] {
                return budget->residentRequestBytes() == 0 && budget->pendingHandlerCount() == 0;
            })) << budget->residentRequestBytes()
                << " bytes, " << budget->pendingHandlerCount() << " handlers";
        }
    }
    std::shared_ptr<TestDelegate> delegate;
    std::shared_ptr<QVGCDHTTPServer> server;
    uint16_t port = 0;
};

TEST_F(ServerTest, AnswersOneRequestPerConnection) {
    start();
    auto r = roundTrip(port, "GET /a?b HTTP/1.1\r\nHost: x\r\nx-test: 7\r\n\r\n");
    EXPECT_EQ(statusOf(r), 200);
    EXPECT_EQ(bodyOf(r), "GET /a?b body=none x=7");
    auto h = QVHTTPHeader::initWithHeaderString(r.substr(0, r.find("\r\n\r\n") + 4), true);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->headerForKey("Server"), "QVNetKit");

    EXPECT_EQ(
        bodyOf(roundTrip(port, "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello")),
        "POST /p body=5");
    EXPECT_EQ(bodyOf(roundTrip(port, "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n")),
              "POST /p body=none");
    EXPECT_EQ(bodyOf(roundTrip(port,
                               "PUT /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                               "3\r\nabc\r\n4;x=y\r\ndefg\r\n0\r\nT: 1\r\n\r\n")),
              "PUT /c body=7");
    // A second request on the connection gets no answer of its own.
    auto two =
        roundTrip(port, "GET /1 HTTP/1.1\r\nHost: x\r\n\r\nGET /2 HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(bodyOf(two), "GET /1 body=none");
    // Half-closed after a complete request: still answered.
    EXPECT_EQ(statusOf(roundTrip(port, "GET /h HTTP/1.1\r\nHost: x\r\n\r\n", true)), 200);
    // Malformed requests are answered 400 and the connection closes.
    EXPECT_EQ(statusOf(roundTrip(port, "NOT HTTP\r\n\r\n")), 400);
    EXPECT_EQ(statusOf(roundTrip(port, "POST /x HTTP/1.1\r\nHost: x\r\n\r\n")), 400);
}

// RFC 9112: a server answers 400 (505 for another major version) and closes
// where a message's framing is malformed or ambiguous, since another reader
// of the same bytes could frame them differently; the handler never runs.
TEST_F(ServerTest, FramingTableFollowsRFC9112) {
    std::atomic<int> handled{0};
    delegate->handler = [&](const std::string& m, const std::string&, const QVHTTPHeaders&,
                            const std::optional<Bytes>& b) {
        ++handled;
        return QVHTTPSessionResponse::initWithString(m + " " + std::to_string(b ? b->size() : 0),
                                                     "text/plain");
    };
    start();
    struct Case {
        const char* name;
        std::string request;
        int64_t status;
    };
    const std::string post = "POST /x HTTP/1.1\r\nHost: x\r\n";
    const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
    const Case cases[] = {
        {"Content-Length with Transfer-Encoding",
         post + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         400},
        {"final coding not chunked", post + "Transfer-Encoding: gzip\r\n\r\nabc", 400},
        {"chunked not last", post + "Transfer-Encoding: chunked, gzip\r\n\r\n", 400},
        {"Transfer-Encoding in HTTP/1.0",
         "POST /x HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
        {"differing Content-Length values",
         post + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
        {"Content-Length list", post + "Content-Length: 3, 3\r\n\r\nabc", 400},
        {"signed Content-Length", post + "Content-Length: +3\r\n\r\nabc", 400},
        {"folded field line", "GET / HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n 2\r\n\r\n", 400},
        {"space before the colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", 400},
        {"control character in a name", "GET / HTTP/1.1\r\nHost: x\r\nX\x01A: 1\r\n\r\n", 400},
        {"control character in a value", "GET / HTTP/1.1\r\nHost: x\r\nX-A: 1\x7f\r\n\r\n", 400},
        {"malformed version", "GET / HTTX/9.9\r\nHost: x\r\n\r\n", 400},
        {"another major version", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", 505},
        {"two Host fields", "GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400},
        {"no Host field", "GET http://x/ HTTP/1.1\r\nX-A: 1\r\n\r\n", 400},
        {"hexadecimal prefix in a chunk size", chunked + "0x3\r\nabc\r\n0\r\n\r\n", 400},
        {"blank before a chunk size", chunked + " 3\r\nabc\r\n0\r\n\r\n", 400},
        {"chunk size with a sign", chunked + "+3\r\nabc\r\n0\r\n\r\n", 400},
        {"chunk data without its CR LF", chunked + "3\r\nabcX\r\n0\r\n\r\n", 400},
        // Sound messages beside them are served.
        {"chunked", chunked + "3\r\nabc\r\n0\r\n\r\n", 200},
        {"coding before chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 200},
        {"chunk extension", chunked + "3 ;a=b\r\nabc\r\n0\r\n\r\n", 200},
        {"repeated equal Content-Length",
         post + "Content-Length: 3\r\nContent-Length: 3\r\n\r\nabc", 200},
        {"HTTP/1.0 without Host", "GET http://x/ HTTP/1.0\r\n\r\n", 200},
        // Without length fields a DELETE has no body; a PUT must say how long its body is.
        {"DELETE without length fields", "DELETE /x HTTP/1.1\r\nHost: x\r\n\r\n", 200},
        {"PUT without length fields", "PUT /x HTTP/1.1\r\nHost: x\r\n\r\n", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int before = handled.load();
        auto answer = roundTrip(port, c.request);
        EXPECT_EQ(statusOf(answer), c.status) << answer;
        if (c.status != 200) {
            EXPECT_EQ(handled.load(), before);
            EXPECT_NE(answer.find("Connection: close"), std::string::npos);
        }
    }
}

TEST_F(ServerTest, RefusalsAndDeadlines) {
    server->maximumRequestBodySize = 1000;
    server->handlerResponseTimeout = 0.3;
    server->headerReadTimeout = 0.3;
    delegate->handler = [](const std::string&, const std::string& p, const QVHTTPHeaders&,
                           const std::optional<Bytes>& b) -> Ptr {
        if (p == "/slow") usleep(700000);
        if (p == "/nothing") return nullptr;
        if (p == "/throw") throw std::runtime_error("handler failed");
        return QVHTTPSessionResponse::initWithString(std::to_string(b ? b->size() : 0),
                                                     "text/plain");
    };
    start();
    EXPECT_EQ(
        bodyOf(roundTrip(port, "POST /ok HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" +
                                   std::string(1000, 'b'))),
        "1000");
    auto big = roundTrip(port, "POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: 1001\r\n\r\n" +
                                   std::string(1001, 'b'));
    EXPECT_EQ(statusOf(big), 413);
    EXPECT_EQ(bodyOf(big),
              R"({"error":"payload_too_large","message":"request body exceeds limit"})");
    std::string chunks;
    for (int i = 0; i < 20; ++i) chunks += "64\r\n" + std::string(100, 'c') + "\r\n";
    auto chunked = roundTrip(
        port,
        "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks + "0\r\n\r\n",
        true);
    EXPECT_EQ(statusOf(chunked), 413);
    auto overflow = roundTrip(port,
                              "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                              "8000000000000000\r\n");
    EXPECT_EQ(statusOf(overflow), 413);

    auto slow = roundTrip(port, "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(statusOf(slow), 504);
    EXPECT_EQ(bodyOf(slow), "Gateway Timeout");
    EXPECT_EQ(statusOf(roundTrip(port, "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n")), 502);
    EXPECT_EQ(statusOf(roundTrip(port, "GET /throw HTTP/1.1\r\nHost: x\r\n\r\n")), 502);

    // A client that stops in the middle of its head is cut off, unanswered.
    auto start = sockettest::Clock::now();
    EXPECT_EQ(roundTrip(port, "GET / HTTP/1.1\r\nHost:", false, 3000), "");
    EXPECT_LT(sockettest::Clock::now() - start, std::chrono::milliseconds(2500));
    usleep(500000);  // let the stalled slow handler return
}

namespace {

// Whether the server has closed the connection (without sending anything).
bool closedByServer(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

}  // namespace

// Clients that send half a request line and then nothing used to hold every
// place until their head deadline (10 s) ran out. Now each new connection
// closes the oldest one still reading its head, so a real request made
// during the flood is answered at once; the flood's own connections are the
// ones closed.
TEST_F(ServerTest, SlowClientFloodLeavesRoomForARealRequest) {
    server->headerReadTimeout = 60;  // longer than the test: only eviction frees places
    start();
    for (uint64_t perPeer : {uint64_t(16), uint64_t(0)}) {
        SCOPED_TRACE(perPeer);
        server->maximumSessionsPerPeer = perPeer;
        std::vector<int> slow;
        for (int i = 0; i < 70; ++i) {
            int fd = connectTo(port);
            ASSERT_GE(fd, 0);
            sendAll(fd, "GET / HT");
            slow.push_back(fd);
        }
        // Every place the flood may hold is held (the rest were closed).
        const size_t held = perPeer ? perPeer : 64;
        ASSERT_TRUE(sockettest::waitUntil([&] { return server->sessionCount() == held; }))
            << server->sessionCount();
        auto answer = roundTrip(port, "GET /real HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(statusOf(answer), 200);
        EXPECT_EQ(bodyOf(answer), "GET /real body=none");
        // The oldest slow connections were closed (each close reaches its
        // client a little later), the newest still wait.
        EXPECT_TRUE(sockettest::waitUntil([&] {
            size_t closed = 0;
            for (int fd : slow) closed += closedByServer(fd);
            return closed >= 70 - held;
        }));
        EXPECT_TRUE(closedByServer(slow.front()));
        EXPECT_FALSE(closedByServer(slow.back()));
        for (int fd : slow) ::close(fd);
        ASSERT_TRUE(sockettest::waitUntil([&] { return server->sessionCount() == 0; },
                                          std::chrono::seconds(60)))
            << server->sessionCount();
    }
}

// When every place holds a request past its head, there is nothing to close:
// a new connection is answered 503 and closed.
TEST_F(ServerTest, FullTableOfRequestsAnswers503) {
    server->maximumConcurrentSessions = 2;
    server->handlerResponseTimeout = 5;
    HeldHandler held;
    delegate->handler = held.handler();
    start();
    auto first = std::async(std::launch::async,
                            [&] { return roundTrip(port, "GET /1 HTTP/1.1\r\nHost: x\r\n\r\n"); });
    auto second = std::async(std::launch::async,
                             [&] { return roundTrip(port, "GET /2 HTTP/1.1\r\nHost: x\r\n\r\n"); });
    ASSERT_TRUE(sockettest::waitUntil([&] { return held.entered.load() == 2; }));
    auto refused = roundTrip(port, "GET /3 HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(statusOf(refused), 503);
    EXPECT_NE(bodyOf(refused).find("server_busy"), std::string::npos);
    held.release = true;
    EXPECT_EQ(bodyOf(first.get()), "done");
    EXPECT_EQ(bodyOf(second.get()), "done");
}

TEST_F(ServerTest, OverloadAnswers503) {
    server->maximumPendingRequestHandlers = 1;
    server->handlerResponseTimeout = 5;
    HeldHandler held;
    delegate->handler = held.handler();
    start();
    auto first = std::async(std::launch::async,
                            [&] { return roundTrip(port, "GET /1 HTTP/1.1\r\nHost: x\r\n\r\n"); });
    ASSERT_TRUE(sockettest::waitUntil([&] { return held.entered.load() == 1; }));
    auto second = roundTrip(port, "GET /2 HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(statusOf(second), 503);
    EXPECT_EQ(
        bodyOf(second),
        R"({"error":"request_capacity_exceeded","message":"server request budget is exhausted"})");
    held.release = true;
    EXPECT_EQ(bodyOf(first.get()), "done");
}

TEST_F(ServerTest, GzipAndAsynchronousHandlers) {
    struct AsyncDelegate : TestDelegate {
        bool implementsAsynchronousForm() const override { return true; }
        void HTTPServer(QVGCDHTTPServer*, const std::string&, const std::string& p,
                        const QVHTTPHeaders&, const std::optional<Bytes>&,
                        QVHTTPResponseCompletion complete) override {
            std::string text(2000, 'z');
            // Answers twice from another thread: only the first counts.
            std::thread([complete, text, p] {
                auto r = QVHTTPSessionResponse::initWithString(text, "text/plain");
                if (p == "/raw") r->setForbidContentCoding(true);
                complete(r);
                complete(QVHTTPSessionResponse::initWithString("second", "text/plain"));
            }).detach();
        }
    };
    auto async = std::make_shared<AsyncDelegate>();
    delegate = async;
    start();
    auto zipped =
        roundTrip(port, "GET /z HTTP/1.1\r\nHost: x\r\nAccept-Encoding: br, GZIP;q=1\r\n\r\n");
    EXPECT_NE(zipped.find("Content-Encoding: gzip"), std::string::npos);
    EXPECT_LT(bodyOf(zipped).size(), 200u);
    auto raw = roundTrip(port, "GET /raw HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\n\r\n");
    EXPECT_EQ(raw.find("Content-Encoding"), std::string::npos);
    EXPECT_EQ(bodyOf(raw), std::string(2000, 'z'));
    auto plain = roundTrip(port, "GET /p HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(bodyOf(plain), std::string(2000, 'z'));
}

TEST_F(ServerTest, SessionCapAndLifecycle) {
    server->maximumConcurrentSessions = 2;
    server->headerReadTimeout = 5;
    start();
    // Two idle connections take both places; a third one makes room by
    // closing the older idle one, and is answered.
    auto idle1 =
        std::async(std::launch::async, [&] { return roundTrip(port, "GET", false, 6000); });
    ASSERT_TRUE(sockettest::waitUntil([&] { return server->sessionCount() == 1; }));
    auto idle2 =
        std::async(std::launch::async, [&] { return roundTrip(port, "GET", false, 6000); });
    ASSERT_TRUE(sockettest::waitUntil([&] { return server->sessionCount() == 2; }));
    auto start = sockettest::Clock::now();
    EXPECT_EQ(statusOf(roundTrip(port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n")), 200);
    EXPECT_EQ(idle1.get(), "");  // closed before its head deadline
    EXPECT_LT(sockettest::Clock::now() - start, std::chrono::milliseconds(4500));
    server->stop();  // closes the idle session left
    EXPECT_FALSE(server->isRunning());
    EXPECT_EQ(server->listenOnPort(), -1);
    EXPECT_EQ(idle2.get(), "");

    // An invalid port changes nothing; a restart reports its own port.
    server->startWithInterface("127.0.0.1", 0, delegate);
    ASSERT_TRUE(server->isRunning());
    int64_t running = server->listenOnPort();
    server->startWithPort(70000, delegate);
    server->startWithPort(-1, delegate);
    EXPECT_EQ(server->listenOnPort(), running);
    ASSERT_TRUE(sockettest::waitUntil([&] { return delegate->port.load() == running; }));
    EXPECT_EQ(statusOf(roundTrip(uint16_t(running), "GET / HTTP/1.1\r\nHost: x\r\n\r\n")), 200);
}

// 1,000 connections at once, each with one request: the process stays within
// its budget, every request that reached a handler is answered, every other
// one is refused (503) or closed unanswered when even its head found no room,
// and no connection is left hanging.
TEST_F(ServerTest, ThousandConcurrentConnections) {
    constexpr int kClients = 1000;
    server->maximumConcurrentSessions = kClients;
    server->maximumSessionsPerPeer = 0;  // every client is on loopback
    server->maximumResidentRequestBytes = 8 << 20;
    server->maximumPendingRequestHandlers = 64;
    server->maximumConcurrentRequestHandlers = 4;
    std::atomic<uint64_t> peakResident{0};
    std::atomic<int> handled{0};
    delegate->handler = [&](const std::string&, const std::string&, const QVHTTPHeaders&,
                            const std::optional<Bytes>& b) {
        ++handled;
        uint64_t r = server->resourceBudget()->residentRequestBytes();
        uint64_t seen = peakResident.load();
        while (r > seen && !peakResident.compare_exchange_weak(seen, r)) {
        }
        return QVHTTPSessionResponse::initWithString(std::to_string(b ? b->size() : 0),
                                                     "text/plain");
    };
    start();
    size_t threadsBefore = qv::dispatch::workerThreadCount();

    std::vector<int> fds;
    std::vector<std::string> answers(kClients);
    std::string request =
        "POST /load HTTP/1.1\r\nHost: x\r\nContent-Length: 4096\r\n\r\n" + std::string(4096, 'l');
    for (int i = 0; i < kClients; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fds.push_back(fd);
    }
    std::vector<size_t> sent(kClients, 0);
    std::vector<bool> done(kClients, false);
    int open = kClients;
    auto end = sockettest::Clock::now() + std::chrono::seconds(6);
    while (open > 0 && sockettest::Clock::now() < end) {
        std::vector<pollfd> polls;
        std::vector<int> index;
        for (int i = 0; i < kClients; ++i) {
            if (done[i]) continue;
            polls.push_back({fds[i], short(POLLIN | (sent[i] < request.size() ? POLLOUT : 0)), 0});
            index.push_back(i);
        }
        if (::poll(polls.data(), polls.size(), 50) <= 0) continue;
        for (size_t k = 0; k < polls.size(); ++k) {
            int i = index[k];
            const auto& p = polls[k];
            if ((p.revents & POLLOUT) && sent[i] < request.size()) {
                ssize_t n =
                    ::send(p.fd, request.data() + sent[i], request.size() - sent[i], MSG_NOSIGNAL);
                if (n > 0) sent[i] += size_t(n);
            }
            if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
                char buffer[8192];
                ssize_t n = ::recv(p.fd, buffer, sizeof buffer, 0);
                if (n > 0) {
                    answers[i].append(buffer, size_t(n));
                } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                    done[i] = true;
                    --open;
                }
            }
        }
    }
    for (int fd : fds) ::close(fd);
    EXPECT_EQ(open, 0) << "connections left hanging";
    int ok = 0, refused = 0, unanswered = 0, other = 0;
    for (const auto& a : answers) {
        int64_t s = statusOf(a);
        if (s == 200 && bodyOf(a) == "4096")
            ++ok;
        else if (s == 503)
            ++refused;
        else if (a.empty())
            ++unanswered;
        else
            ++other;
    }
    EXPECT_EQ(other, 0) << "partial or broken answers";
    EXPECT_EQ(ok, handled.load()) << "a handled request went unanswered";
    EXPECT_GT(ok, 0);
    RecordProperty("answered_200", ok);
    RecordProperty("answered_503", refused);
    RecordProperty("closed_unanswered", unanswered);
    EXPECT_LE(peakResident.load(), uint64_t(8 << 20));
    EXPECT_LE(qv::dispatch::workerThreadCount(), threadsBefore + 64);
}

}  // namespace

namespace {

using namespace httptest;

// Runs a program with its output in a file; answers (exit status, output).
std::pair<int, std::string> runCapture(const std::vector<std::string>& args) {
    sockettest::TempDir dir;
    std::string out = dir.file("out");
    int status = sockettest::runProgram(args, out);
    return {status, sockettest::readFile(out)};
}

TEST_F(ServerTest, CurlAndWrk) {
    if (sockettest::runProgram({"curl", "--version"}) != 0) GTEST_SKIP() << "no curl";
    server->maximumRequestBodySize = 1 << 16;
    server->handlerResponseTimeout = 0.3;
    auto slowReturned = std::make_shared<std::atomic<bool>>(false);
    delegate->handler = [slowReturned](const std::string& m, const std::string& p,
                                       const QVHTTPHeaders&, const std::optional<Bytes>& b) {
        if (p == "/slow") {
            usleep(600000);
            *slowReturned = true;
        }
        return QVHTTPSessionResponse::initWithString(m + " " + std::to_string(b ? b->size() : 0),
                                                     "text/plain");
    };
    start();
    std::string base = "http://127.0.0.1:" + std::to_string(port);
    auto code = [&](std::vector<std::string> extra, const std::string& path) {
        std::vector<std::string> args{"curl", "-sS",          "-o",         "/dev/null",
                                      "-w",   "%{http_code}", "--max-time", "5"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(base + path);
        return runCapture(args).second;
    };
    auto body = runCapture({"curl", "-sS", "--max-time", "5", base + "/x"});
    EXPECT_EQ(body.first, 0);
    EXPECT_EQ(body.second, "GET 0");
    EXPECT_EQ(code({"--data-binary", std::string(1000, 'd')}, "/post"), "200");
    EXPECT_EQ(code({"--data-binary", std::string(70000, 'd'), "-H", "Expect:"}, "/big"), "413");
    EXPECT_EQ(code({}, "/slow"), "504");
    EXPECT_EQ(code({"--compressed"}, "/gz"), "200");

    if (sockettest::runProgram({"wrk", "--version"}) == -1) GTEST_SKIP() << "no wrk";
    // The slow handler keeps its budget slot until it returns; with it, 64
    // connections could meet a full budget (503) whenever all of them wait
    // for a handler at once.
    ASSERT_TRUE(sockettest::waitUntil([&] { return slowReturned->load(); }));
    auto wrk = runCapture({"wrk", "-t2", "-c64", "-d1s", "--timeout", "2s", base + "/load"});
    EXPECT_NE(wrk.second.find("requests in"), std::string::npos) << wrk.second;
    auto at = wrk.second.find("requests in");
    ASSERT_NE(at, std::string::npos);
    auto lineStart = wrk.second.rfind('\n', at);
    long requests = std::stol(wrk.second.substr(lineStart + 1));
    EXPECT_GT(requests, 100) << wrk.second;
    // The server closes after every answer; wrk only counts those closes.
    auto errors = wrk.second.find("Socket errors");
    if (errors != std::string::npos) {
        EXPECT_NE(wrk.second.find("timeout 0", errors), std::string::npos) << wrk.second;
    }
    EXPECT_EQ(wrk.second.find("Non-2xx"), std::string::npos) << wrk.second;
    RecordProperty("wrk_requests_1s", int(requests));
}

// Every answer says the connection closes, so a client with several requests
// opens a connection for each instead of sending into one being closed.
TEST_F(ServerTest, CurlOpensAConnectionPerRequest) {
    if (sockettest::runProgram({"curl", "--version"}) != 0) GTEST_SKIP() << "no curl";
    start();
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    sockettest::TempDir dir;
    std::vector<std::string> args{"curl", "-sS", "-v", "--max-time", "5"};
    args.insert(args.end(),
                {"--stderr", dir.file("trace"), "-w", "|%{http_code} %{num_connects}|"});
    for (const char* path : {"/a", "/b", "/c"}) args.push_back(base + path);
    auto out = runCapture(args);
    EXPECT_EQ(out.first, 0);
    EXPECT_EQ(out.second, "GET /a body=none|200 1|GET /b body=none|200 1|GET /c body=none|200 1|");
    const std::string trace = sockettest::readFile(dir.file("trace"));
    EXPECT_EQ(trace.find("Re-using existing connection"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("retry"), std::string::npos) << trace;
}

}  // namespace

namespace {

// An answer larger than the socket's bound on pending write bytes (32 MiB)
// arrives whole and in order: the session hands it over in pieces.
TEST_F(ServerTest, AnswerLargerThanTheSocketsWriteBoundArrivesWhole) {
    constexpr size_t kSize = 40 * 1048576 + 123;
    delegate->handler = [](const std::string&, const std::string&, const QVHTTPHeaders&,
                           const std::optional<Bytes>&) {
        Bytes body(kSize);
        sockettest::ByteStream(11).fill(body.data(), body.size());
        return QVHTTPSessionResponse::initWithData(std::move(body), "application/octet-stream");
    };
    start();
    auto r = roundTrip(port, "GET /big HTTP/1.1\r\nHost: x\r\n\r\n", false, 60000);
    EXPECT_EQ(statusOf(r), 200);
    const std::string body = bodyOf(r);
    ASSERT_EQ(body.size(), kSize);
    Bytes expected(kSize);
    sockettest::ByteStream(11).fill(expected.data(), expected.size());
    EXPECT_EQ(std::memcmp(body.data(), expected.data(), kSize), 0);
}

}  // namespace

namespace {

// File answers are read and sent a piece at a time: a slice over several
// pieces arrives byte for byte, and a file the handler named but that is no
// regular file when sent gives an empty body rather than a stall.
TEST_F(ServerTest, FileAnswersAreSentPieceByPiece) {
    char dir[] = "/tmp/qv-fileanswer-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    const std::string file = std::string(dir) + "/f.bin";
    const std::string fifo = std::string(dir) + "/fifo";
    Bytes bytes(5 * QVHTTPSession::kFilePieceSize + 7);
    sockettest::ByteStream(5).fill(bytes.data(), bytes.size());
    {
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    delegate->handler = [&](const std::string&, const std::string& path, const QVHTTPHeaders&,
                            const std::optional<Bytes>&) {
        auto r = QVHTTPSessionResponse::initWithFilePath(path == "/fifo" ? fifo : file,
                                                         "application/octet-stream");
        r->setForbidContentCoding(true);
        if (path == "/slice") r->setFileByteRange({3, 4 * QVHTTPSession::kFilePieceSize + 1});
        if (path == "/past") r->setFileByteRange({bytes.size() - 2, 100});
        return r;
    };
    start();
    auto body = [&](const std::string& path) {
        return bodyOf(
            roundTrip(port, "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n", false, 30000));
    };
    const std::string whole = body("/whole");
    ASSERT_EQ(whole.size(), bytes.size());
    EXPECT_EQ(std::memcmp(whole.data(), bytes.data(), bytes.size()), 0);
    const std::string slice = body("/slice");
    ASSERT_EQ(slice.size(), 4 * QVHTTPSession::kFilePieceSize + 1);
    EXPECT_EQ(std::memcmp(slice.data(), bytes.data() + 3, slice.size()), 0);
    const std::string past = body("/past");
    ASSERT_EQ(past.size(), 2u);
    EXPECT_EQ(std::memcmp(past.data(), bytes.data() + bytes.size() - 2, 2), 0);
    auto r = roundTrip(port, "GET /fifo HTTP/1.1\r\nHost: x\r\n\r\n", false, 30000);
    EXPECT_EQ(statusOf(r), 200);
    EXPECT_EQ(bodyOf(r), "");
    std::remove(file.c_str());
    std::remove(fifo.c_str());
    rmdir(dir);
}

}  // namespace
