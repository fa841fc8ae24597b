#include "QVURLSession.h"

#include <gtest/gtest.h>

#include "HTTPTestPeers.h"
#include "QVGCDTCPSocket.h"
#include "QVRawSocketManager.h"
#include "QVURLSessionHost.h"

namespace {

using namespace httptest;

std::string serialize(QVURLRequest request, std::optional<Bytes> body = std::nullopt,
                      std::optional<QVError>* error = nullptr) {
    auto task = QVURLSessionDataTask::initWithRequest(std::move(request), 0, 0, nullptr);
    auto out = task->_serializedRequestDataWithBody(body);
    if (error) *error = task->requestSerializationError();
    return out ? text(*out) : "<none>";
}

const std::string kUA =
    "User-Agent: Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, "
    "like Gecko) Chrome/131.0.0.0 Safari/537.36 QVNetKit/1.0\r\n";
const std::string kAccept =
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n";

TEST(QVURLSessionSerialization, HeadLinesInOrder) {
    auto r = get("http://Origin.Example:8080/a%20b?k=v");
    r.HTTPMethod = "post";
    r.setValue("x", "X-Custom");
    r.setValue("keep-alive", "connection");
    r.setValue("99", "Content-Length");
    r.setValue("chunked", "TRANSFER-ENCODING");
    r.setValue("", "X-Empty");
    EXPECT_EQ(serialize(r, bytes("abc")),
              "POST /a%20b?k=v HTTP/1.1\r\nHost: Origin.Example:8080\r\nX-Custom: x\r\n" + kUA +
                  kAccept + "Connection: close\r\nContent-Length: 3\r\n\r\nabc");

    auto plain = get("https://a.example:443");
    plain.setValue("Agent/1", "user-agent");
    plain.setValue("*/*", "ACCEPT");
    plain.setValue("other.example", "HOST");
    EXPECT_EQ(serialize(plain, Bytes{}),
              "GET / HTTP/1.1\r\nHost: other.example\r\nACCEPT: */*\r\nuser-agent: Agent/1\r\n"
              "Connection: close\r\n\r\n");
    EXPECT_EQ(serialize(get("http://[::1]:80/x")),
              "GET /x HTTP/1.1\r\nHost: [::1]\r\n" + kUA + kAccept + "Connection: close\r\n\r\n");
}

TEST(QVURLSessionSerialization, LimitsAndRefusals) {
    // A head of exactly 65,536 bytes goes out; one more byte does not.
    auto r = get("http://a.example/");
    std::string base = serialize(r);
    r.setValue("", "X-Fill");
    size_t fill = 65536 - base.size() - std::string("X-Fill: \r\n").size();
    r.setValue(std::string(fill, 'f'), "X-Fill");
    EXPECT_EQ(serialize(r).size(), 65536u);
    r.setValue(std::string(fill + 1, 'f'), "X-Fill");
    std::optional<QVError> error;
    EXPECT_EQ(serialize(r, std::nullopt, &error), "<none>");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, -1103);
    EXPECT_EQ(error->message, "request header exceeds maximum size");

    auto bad = get("http://a.example/");
    bad.setValue("v", "Bad\r\nName");
    EXPECT_EQ(serialize(bad, std::nullopt, &error), "<none>");
    EXPECT_EQ(error->message, "invalid request header name");
    auto badValue = get("http://a.example/");
    badValue.setValue("a\r\nInjected: 1", "X-V");
    EXPECT_EQ(serialize(badValue, std::nullopt, &error), "<none>");
    EXPECT_EQ(error->message, "invalid request header value");
    auto badMethod = get("http://a.example/");
    badMethod.HTTPMethod = "GET / HTTP/1.1\r\nX:";
    EXPECT_EQ(serialize(badMethod, std::nullopt, &error), "<none>");
    EXPECT_EQ(error->code, -1000);
}

TEST(QVURLSessionTask, URLChecksCompleteWithoutConnecting) {
    struct Case {
        std::string url;
        int64_t code;
        std::string message;
    };
    const Case cases[] = {
        {"ftp://a.example/", -1002, "unsupported URL"},
        {"/relative/only", -1002, "unsupported URL"},
        {"http://a.example:0/", -1000, "invalid port"},
    };
    for (const auto& c : cases) {
        auto result = fetch(get(c.url));
        ASSERT_TRUE(result.finished) << c.url;
        ASSERT_TRUE(result.error) << c.url;
        EXPECT_EQ(result.error->domain, "NSURLErrorDomain");
        EXPECT_EQ(result.error->code, c.code);
        EXPECT_EQ(result.error->message, c.message);
        EXPECT_FALSE(result.data);
    }
    // A capitalised scheme is still http.
    auto server = scriptedServer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    auto ok = fetch(get("HTTP://127.0.0.1:" + std::to_string(server->port()) + "/"));
    ASSERT_FALSE(ok.error) << ok.error->message;
    EXPECT_EQ(text(*ok.data), "ok");
}

// One scripted answer, and what the client makes of it.
struct AnswerCase {
    const char* name;
    std::string answer;
    std::string body;   // expected body when no error
    std::string error;  // expected error message
    uint64_t cap = 0;
    std::string method = "GET";
    int64_t status = 200;
};

TEST(QVURLSessionTask, ResponseFraming) {
    std::string head64k = "HTTP/1.1 200 OK\r\nX-Fill: ";
    head64k +=
        std::string(65536 - head64k.size() - 4, 'h') + "\r\n\r\n";  // blank line ends at 65,536
    std::string head64k1 = "HTTP/1.1 200 OK\r\nX-Fill: ";
    head64k1 += std::string(65537 - head64k1.size() - 4, 'h') + "\r\n\r\n";
    std::string manyChunks;
    for (int i = 0; i < 8193; ++i) manyChunks += "1\r\nx\r\n";
    std::string informational;
    for (int i = 0; i < 8; ++i) informational += "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n";

    const AnswerCase cases[] = {
        {"content-length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA", "hello", ""},
        {"repeated length", "HTTP/1.1 200 OK\r\nContent-Length: 5, 5\r\n\r\nhello", "hello", ""},
        {"conflicting list", "HTTP/1.1 200 OK\r\nContent-Length: 5, 6\r\n\r\nhello", "",
         "invalid Content-Length"},
        {"conflicting lines",
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello", "",
         "invalid Content-Length"},
        {"empty length", "HTTP/1.1 200 OK\r\nContent-Length: \r\n\r\nhello", "",
         "invalid Content-Length"},
        {"no reason phrase", "HTTP/1.1 200\r\nContent-Length: 1\r\n\r\nx", "x", ""},
        {"close delimited", "HTTP/1.0 200 OK\r\n\r\nuntil the end", "until the end", ""},
        {"chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 1\r\n\r\n"
         "1a;ext=1\r\nabcdefghijklmnopqrstuvwxyz\r\n3\r\n123\r\n0\r\nX-T: 1\r\n\r\nJUNK",
         "abcdefghijklmnopqrstuvwxyz123", ""},
        {"gzip then chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", "",
         "unsupported Transfer-Encoding"},
        {"two chunked lines",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
         "chunked\r\n\r\n0\r\n\r\n",
         "", "unsupported Transfer-Encoding"},
        {"interim then final",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "ok", ""},
        {"eight interim", informational + "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "ok",
         ""},
        {"nine interim", informational + "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", "",
         "too many informational responses"},
        {"four digit status", "HTTP/1.1 2000 OK\r\n\r\n", "", "invalid response status code"},
        {"two digit status", "HTTP/1.1 20 OK\r\n\r\n", "", "invalid response status code"},
        {"status 600", "HTTP/1.1 600 OK\r\n\r\n", "", "invalid response status code"},
        {"switching", "HTTP/1.1 101 Switching Protocols\r\n\r\n", "",
         "protocol switching is unsupported"},
        {"not http", "ICY 200 OK\r\n\r\n", "", "invalid response status line"},
        {"truncated length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", "",
         "truncated Content-Length response"},
        {"truncated chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", "",
         "truncated chunked response"},
        {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "",
         "invalid chunk size"},
        {"bad terminator",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabXY0\r\n\r\n", "",
         "invalid chunk terminator"},
        {"long size line",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(8193, '0') + "\r\n",
         "", "chunk size line too large"},
        {"many chunks",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + manyChunks + "0\r\n\r\n", "",
         "too many response chunks"},
        {"big trailers",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: " + std::string(70000, 't') +
             "\r\n\r\n",
         "", "response trailers too large"},
        {"head of 65536", head64k + "", "", ""},
        {"head of 65537", head64k1, "", "response header exceeds maximum size"},
        {"no-content ignores length", "HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n", "",
         "", 0, "GET", 204},
        {"HEAD ignores length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", "", "", 0, "HEAD"},
        {"cap: declared too long", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n", "",
         "response exceeds maximum size", 10},
        {"cap: chunks",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: "
         "chunked\r\n\r\n6\r\n123456\r\n5\r\n12345\r\n0\r\n\r\n",
         "", "response exceeds maximum size", 10},
        {"cap: until close", "HTTP/1.1 200 OK\r\n\r\n12345678901", "",
         "response exceeds maximum size", 10},
        {"cap: exactly", "HTTP/1.1 200 OK\r\n\r\n1234567890", "1234567890", "", 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = scriptedServer(c.answer);
        auto request = get(local(server->port()));
        request.HTTPMethod = c.method;
        auto r = fetch(request, 5, c.cap);
        ASSERT_TRUE(r.finished);
        if (c.error.empty()) {
            ASSERT_FALSE(r.error) << r.error->message;
            ASSERT_TRUE(r.data);
            EXPECT_EQ(text(*r.data), c.body);
            ASSERT_TRUE(r.response);
            EXPECT_EQ(r.response->statusCode, c.status);
        } else {
            ASSERT_TRUE(r.error);
            EXPECT_EQ(r.error->message, c.error);
            EXPECT_FALSE(r.data);
        }
    }
}

TEST(QVURLSessionTask, ResponseRecordAndHostTable) {
    auto last = std::make_shared<std::string>();
    auto server = scriptedServer(
        "HTTP/1.1 200 Fine\r\nX-One: 1\r\nx-one: 2\r\nContent-Length: 0\r\n\r\n", false, last);
    auto saved = QVURLSessionHost::sharedInstance().hosts();
    QVURLSessionHost::sharedInstance().setHosts({{"named.test", "127.0.0.1"}});
    auto r = fetch(get("http://Named.Test:" + std::to_string(server->port()) + "/p?q"));
    QVURLSessionHost::sharedInstance().setHosts(saved);
    ASSERT_FALSE(r.error) << r.error->message;
    ASSERT_TRUE(r.response);
    EXPECT_EQ(r.response->HTTPVersion, "HTTP/1.1");
    EXPECT_EQ(r.response->allHeaderFields.at("X-One"), "1");
    EXPECT_EQ(r.response->allHeaderFields.at("x-one"), "2");
    EXPECT_EQ(r.response->valueForHTTPHeaderField("content-length"), "0");
    EXPECT_EQ(r.data, Bytes{});
    EXPECT_EQ(last->substr(0, last->find("\r\n\r\n")),
              "GET /p?q HTTP/1.1\r\nHost: Named.Test:" + std::to_string(server->port()) + "\r\n" +
                  kUA + kAccept + "Connection: close");
}

TEST(QVURLSessionTask, TimeoutAndCancel) {
    auto silent = std::make_unique<sockettest::TCPServer>([](int fd) { waitForClose(fd); });
    auto r = fetch(get(local(silent->port())), 0.3);
    ASSERT_TRUE(r.finished);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code, -1001);
    EXPECT_EQ(r.error->message, "request timed out");

    auto promise = std::make_shared<std::promise<Result>>();
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto task = QVURLSession::dataTaskWithRequest(
        get(local(silent->port())), 5,
        [promise, calls](std::optional<Bytes> data, std::shared_ptr<QVHTTPURLResponse> response,
                         std::optional<QVError> error) {
            if (calls->fetch_add(1) == 0) promise->set_value({data, response, error, true, 1});
        });
    auto future = promise->get_future();
    task->resume();
    ASSERT_TRUE(sockettest::waitUntil([&] { return silent->accepted() >= 2; }));
    task->cancel();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto cancelled = future.get();
    ASSERT_TRUE(cancelled.error);
    EXPECT_EQ(cancelled.error->code, -999);
    EXPECT_EQ(cancelled.error->message, "cancelled");
    task->cancel();
    task->resume();
    usleep(50000);
    EXPECT_EQ(calls->load(), 1);

    // Cancelled before resume: completes at once, the resume does nothing.
    auto p2 = std::make_shared<std::promise<Result>>();
    auto early = QVURLSession::dataTaskWithRequest(
        get(local(silent->port())), 5,
        [p2](std::optional<Bytes> d, std::shared_ptr<QVHTTPURLResponse> resp,
             std::optional<QVError> e) {
            p2->set_value({d, resp, e, true, 1});
        });
    early->cancel();
    auto f2 = p2->get_future();
    ASSERT_EQ(f2.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(f2.get().error->code, -999);
    early->resume();
}

TEST(QVURLSessionTransport, OneFallbackRetry) {
    auto& manager = QVRawSocketManager::sharedInstance();
    bool saved = manager.useNetworkIfPossible();
    manager.setUseNetworkIfPossible(true);
    // The first connection is closed before any answer; the second is served.
    std::atomic<int> seen{0};
    sockettest::TCPServer server([&](int fd) {
        if (seen.fetch_add(1) == 0) return;
        readRequest(fd);
        sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nretry");
    });
    auto r = fetch(get(local(server.port())), 5);
    ASSERT_FALSE(r.error) << r.error->message;
    EXPECT_EQ(text(*r.data), "retry");
    EXPECT_EQ(server.accepted(), 2);

    // Both attempts closed: the second failure is the task's.
    sockettest::TCPServer closing([](int) {});
    auto failed = fetch(get(local(closing.port())), 5);
    ASSERT_TRUE(failed.error);  // the socket's own report of the close
    EXPECT_EQ(closing.accepted(), 2);

    // Without the preference, no retry.
    manager.setUseNetworkIfPossible(false);
    sockettest::TCPServer once([](int) {});
    auto single = fetch(get(local(once.port())), 5);
    ASSERT_TRUE(single.error);
    EXPECT_EQ(once.accepted(), 1);
    manager.setUseNetworkIfPossible(saved);
}

TEST(QVURLSessionTransport, SocketProvider) {
    auto server = scriptedServer("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nvia");
    std::atomic<int> calls{0};
    std::atomic<bool> tlsFlag{true};
    auto provider = [&](bool tls) -> std::shared_ptr<QVTCPSocketProtocol> {
        ++calls;
        tlsFlag = tls;
        return QVGCDTCPSocket::create();
    };
    auto r = fetch(get(local(server->port())), 5, 0, provider);
    ASSERT_FALSE(r.error) << r.error->message;
    EXPECT_EQ(text(*r.data), "via");
    EXPECT_EQ(calls.load(), 1);
    EXPECT_FALSE(tlsFlag.load());

    // A provider that gives no socket leaves the task to its time-out.
    auto none = fetch(get(local(server->port())), 0.2, 0,
                      [](bool) -> std::shared_ptr<QVTCPSocketProtocol> { return nullptr; });
    ASSERT_TRUE(none.error);
    EXPECT_EQ(none.error->message, "request timed out");
}

// A stream whose reads wait until released, or throw.
class GateStream : public QVInputStream {
public:
    GateStream(std::shared_ptr<std::atomic<bool>> release, bool throws,
               std::shared_ptr<std::atomic<int>> reading = nullptr)
        : release_(std::move(release)), throws_(throws), reading_(std::move(reading)) {}
    bool isOpen() const override { return open_; }
    void open() override { open_ = true; }
    int64_t read(uint8_t* buffer, size_t maxLength) override {
        if (throws_) throw std::runtime_error("disk on fire");
        if (reading_ && !counted_) {
            counted_ = true;
            reading_->fetch_add(1);
        }
        sockettest::waitUntil([&] { return release_->load(); }, std::chrono::milliseconds(5000));
        if (done_ || maxLength == 0) return 0;
        done_ = true;
        buffer[0] = 'z';
        return 1;
    }
    void close() override { open_ = false; }

private:
    std::shared_ptr<std::atomic<bool>> release_;
    bool throws_;
    std::shared_ptr<std::atomic<int>> reading_;
    bool open_ = false;
    bool done_ = false;
    bool counted_ = false;
};

TEST(QVURLSessionTask, BodyStreams) {
    auto last = std::make_shared<std::string>();
    auto server = scriptedServer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, last);
    auto request = get(local(server->port()));
    request.HTTPMethod = "PUT";
    request.HTTPBodyStream = std::make_shared<QVDataInputStream>(bytes("streamed body"));
    auto r = fetch(request);
    ASSERT_FALSE(r.error) << r.error->message;
    EXPECT_NE(last->find("Content-Length: 13\r\n\r\nstreamed body"), std::string::npos);

    auto throwing = get(local(server->port()));
    throwing.HTTPBodyStream =
        std::make_shared<GateStream>(std::make_shared<std::atomic<bool>>(true), true);
    auto t = fetch(throwing);
    ASSERT_TRUE(t.error);
    EXPECT_EQ(t.error->code, -3001);
    EXPECT_EQ(t.error->message, "disk on fire");

    // Four streams being read hold every worker; a fifth fails at once.
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto reading = std::make_shared<std::atomic<int>>(0);
    std::vector<std::shared_ptr<QVURLSessionDataTask>> held;
    std::vector<std::future<Result>> heldResults;
    for (int i = 0; i < 4; ++i) {
        auto req = get(local(server->port()));
        req.HTTPMethod = "POST";
        req.HTTPBodyStream = std::make_shared<GateStream>(release, false, reading);
        auto promise = std::make_shared<std::promise<Result>>();
        heldResults.push_back(promise->get_future());
        auto task = QVURLSession::dataTaskWithRequest(
            req, 30,
            [promise](std::optional<Bytes> d, std::shared_ptr<QVHTTPURLResponse> resp,
                      std::optional<QVError> e) {
                promise->set_value({d, resp, e, true, 1});
            });
        task->resume();
        held.push_back(task);
    }
    // The fifth must come only once all four hold their worker, however
    // slowly a loaded machine starts them.
    ASSERT_TRUE(sockettest::waitUntil([&] { return reading->load() == 4; },
                                      std::chrono::milliseconds(10000)));
    auto fifthRequest = get(local(server->port()));
    fifthRequest.HTTPBodyStream = std::make_shared<GateStream>(release, false);
    auto fifth = fetch(fifthRequest);
    release->store(true);
    ASSERT_TRUE(fifth.error);
    EXPECT_EQ(fifth.error->code, -1008);
    EXPECT_EQ(fifth.error->message, "HTTPBodyStream worker limit reached");
    for (auto& f : heldResults) {
        ASSERT_EQ(f.wait_for(std::chrono::seconds(40)), std::future_status::ready);
        auto res = f.get();
        EXPECT_FALSE(res.error) << res.error->message;
    }

    auto tooBig = get(local(server->port()));
    tooBig.HTTPBody = Bytes(16777217, 'b');
    auto big = fetch(tooBig);
    ASSERT_TRUE(big.error);
    EXPECT_EQ(big.error->message, "request body exceeds maximum size");
}

}  // namespace
