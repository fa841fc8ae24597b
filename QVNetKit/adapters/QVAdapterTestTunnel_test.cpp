#include "QVAdapterTestTunnel.h"

#include <gtest/gtest.h>

#include <future>

#include "AdapterTestSupport.h"
#include "HTTPTestPeers.h"
#include "QVAdapterFactory.h"
#include "QVSSLUtils.h"
#include "QVSocks5AdapterFactory.h"

namespace {

using sockettest::waitUntil;

std::chrono::milliseconds seconds(int n) { return std::chrono::milliseconds(n * 1000); }

struct Outcome {
    std::shared_ptr<QVAdapterTestTunnel> probe;
    std::shared_ptr<std::promise<QVAdapterTestTunnelResult>> promise =
        std::make_shared<std::promise<QVAdapterTestTunnelResult>>();
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);

    QVAdapterTestTunnelCompletion completion() {
        return [promise = promise, calls = calls](const QVAdapterTestTunnelResult& result) {
            if (calls->fetch_add(1) == 0) promise->set_value(result);
        };
    }
    QVAdapterTestTunnelResult wait() {
        auto future = promise->get_future();
        EXPECT_EQ(future.wait_for(seconds(20)), std::future_status::ready);
        return future.get();
    }
};

std::shared_ptr<QVAdapterFactory> direct() {
    auto factory = std::make_shared<QVAdapterFactory>();  // the base dials directly
    factory->name = "Direct";
    return factory;
}

class AdapterTestTunnelTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!httptest::Nginx::available() || !sockettest::opensslAvailable())
            GTEST_SKIP() << "nginx or openssl not installed";
        ASSERT_TRUE(pki_.ok);
        // The process's shared test CA is what later tests trust; it is put
        // back at the end.
        (void)sockettest::sharedPKI();
        if (const char* prior = std::getenv("SSL_CERT_FILE")) priorTrust_ = prior;
        trust(pki_.caCert);
        nginx_ = std::make_unique<httptest::Nginx>(pki_);
        ASSERT_TRUE(nginx_->ready());
        nginx_->put("hello.txt", "hello through the policy\n");
    }
    void TearDown() override {
        if (priorTrust_)
            setenv("SSL_CERT_FILE", priorTrust_->c_str(), 1);
        else
            unsetenv("SSL_CERT_FILE");
        QVSSLUtils::reloadTrustStore();
    }
    static void trust(const std::string& caFile) {
        setenv("SSL_CERT_FILE", caFile.c_str(), 1);
        QVSSLUtils::reloadTrustStore();
    }
    std::string https(const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(nginx_->tlsPort()) + path;
    }
    QVAdapterTestTunnelResult probe(const std::shared_ptr<QVAdapterFactory>& factory,
                                    const std::string& url, double timeout = 10) {
        Outcome outcome;
        outcome.probe = factory->startTestTunnelWithHTTPSURL(url, timeout, outcome.completion());
        EXPECT_TRUE(outcome.probe);
        auto result = outcome.wait();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(outcome.calls->load(), 1);
        return result;
    }

    sockettest::TestPKI pki_;
    std::unique_ptr<httptest::Nginx> nginx_;
    std::optional<std::string> priorTrust_;
};

TEST_F(AdapterTestTunnelTest, OneHTTPSRequestThroughDirectAndThroughSOCKS5) {
    adaptertest::SOCKS5Peer socks(adaptertest::SOCKS5Peer::MicroSocks);
    ASSERT_TRUE(socks.ready());
    auto viaSocks = QVSocks5AdapterFactory::initHost("127.0.0.1", socks.port());
    viaSocks->name = "Socks";
    for (const auto& factory : {direct(), std::shared_ptr<QVAdapterFactory>(viaSocks)}) {
        SCOPED_TRACE(factory->name);
        auto ok = probe(factory, https("/hello.txt"));
        EXPECT_TRUE(ok.success);
        EXPECT_FALSE(ok.error) << ok.error->message;
        EXPECT_EQ(ok.statusCode, 200);
        ASSERT_TRUE(ok.responseData);
        const std::string body(ok.responseData->begin(), ok.responseData->end());
        EXPECT_NE(body.find("\r\n\r\nhello through the policy\n"), std::string::npos);
        EXPECT_GT(ok.duration, 0);
        // Any status is a success: bytes arrived without an error.
        auto missing = probe(factory, https("/missing?x=1"));
        EXPECT_TRUE(missing.success);
        EXPECT_EQ(missing.statusCode, 404);
    }
}

TEST_F(AdapterTestTunnelTest, FailuresReportOnceWithTheirCode) {
    const std::string closed = "https://127.0.0.1:" + std::to_string(sockettest::freePort()) + "/";
    // A server that accepts and never answers.
    sockettest::TCPServer silent([](int fd) { httptest::waitForClose(fd, 5000); });
    struct Case {
        std::string url;
        double timeout;
        int64_t code;  // 0: the transport's own error
        int64_t status;
    } cases[] = {
        {"http://127.0.0.1/", 10, -1, QVAdapterTestTunnelStatusFailed},
        {"https:///nohost", 10, -1, QVAdapterTestTunnelStatusFailed},
        {closed, 10, 0, QVAdapterTestTunnelStatusFailed},
        {"https://127.0.0.1:" + std::to_string(silent.port()) + "/", 1, -2,
         QVAdapterTestTunnelStatusFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        Outcome outcome;
        outcome.probe = direct()->testTunnelWithHTTPSURL(c.url, c.timeout, outcome.completion());
        ASSERT_TRUE(outcome.probe);
        outcome.probe->start();
        auto result = outcome.wait();
        EXPECT_FALSE(result.success);
        ASSERT_TRUE(result.error);
        if (c.code) {
            EXPECT_EQ(result.error->domain, QVAdapterTestTunnelErrorDomain);
            EXPECT_EQ(result.error->code, c.code) << result.error->message;
        } else {
            EXPECT_NE(result.error->domain, QVAdapterTestTunnelErrorDomain);
        }
        EXPECT_FALSE(result.responseData);
        EXPECT_EQ(outcome.probe->status(), c.status);
        if (c.code == -1) {
            EXPECT_EQ(result.duration, 0);
        }
    }
    EXPECT_TRUE(waitUntil([&] { return silent.accepted() == 1; }, seconds(5)));

    // A certificate the machine does not trust fails the handshake.
    trust(pki_.otherCACert);
    auto untrusted = probe(direct(), https("/hello.txt"));
    EXPECT_FALSE(untrusted.success);
    EXPECT_TRUE(untrusted.error);

    // Cancelled before start: -4, and a later start is ignored.
    Outcome cancelled;
    cancelled.probe = direct()->testTunnelWithHTTPSURL(https("/"), 10, cancelled.completion());
    cancelled.probe->cancel();
    cancelled.probe->start();
    auto result = cancelled.wait();
    EXPECT_EQ(result.error->code, -4);
    EXPECT_EQ(cancelled.probe->status(), QVAdapterTestTunnelStatusCancelled);
    EXPECT_EQ(result.duration, 0);
    cancelled.probe->cancel();
    EXPECT_EQ(cancelled.calls->load(), 1);
    EXPECT_FALSE(direct()->testTunnelWithHTTPSURL("not a url", 1, nullptr));
}

TEST(AdapterTestTunnelFramingTest, RequestBytes) {
    struct Case {
        const char* url;
        const char* requestLine;
        const char* host;
        int64_t port;
    } cases[] = {
        {"https://example.test", "GET / HTTP/1.1", "example.test", 443},
        {"HTTPS://example.test:8443/a%20b?q=1&r", "GET /a%20b?q=1&r HTTP/1.1", "example.test:8443",
         8443},
        {"https://[::1]/x", "GET /x HTTP/1.1", "[::1]", 443},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto probe =
            QVAdapterTestTunnel::initWithFactory(nullptr, QVURL::URLWithString(c.url), 0, nullptr);
        EXPECT_EQ(probe->timeout(), 10);
        EXPECT_EQ(probe->targetPort(), c.port);
        const auto bytes = probe->requestData();
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()),
                  std::string(c.requestLine) + "\r\nHost: " + c.host +
                      "\r\nUser-Agent: QVAdapterTestTunnel/1.0\r\nAccept: */*\r\n"
                      "Accept-Encoding: identity\r\nConnection: close\r\n\r\n");
    }
}

TEST(AdapterTestTunnelFramingTest, ResponsesCompleteByHTTPFraming) {
    struct Case {
        const char* name;
        std::vector<std::string> reads;
        bool completeAtLastRead;
        bool completeAtDisconnect;
        int64_t statusCode;
    } cases[] = {
        {"204 at its header", {"HTTP/1.1 204 No Content\r\n\r\n"}, true, true, 204},
        {"304 at its header", {"HTTP/1.1 304 Not Modified\r\nETag: x\r\n\r\n"}, true, true, 304},
        {"length 0", {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}, true, true, 200},
        {"length 5 split",
         {"HTTP/1.1 500 Oops\r\nContent-", "Length: 5\r\n\r\nab", "cde"},
         true,
         true,
         500},
        {"length short", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab"}, false, false, 200},
        {"close-delimited", {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nbody"}, false, true, 200},
        {"keep-alive without length",
         {"HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n\r\nb"},
         true,
         true,
         200},
        {"chunked",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n", "0\r\n", "\r\n"},
         true,
         true,
         200},
        {"chunked without the last line",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n"},
         false,
         false,
         200},
        {"chunked data without CR LF",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcX\r\n0\r\n\r\n"},
         false,
         false,
         200},
        {"no header end", {"HTTP/1.1 200 OK\r\n"}, false, false, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool disconnect : {false, true}) {
            Outcome outcome;
            outcome.probe = QVAdapterTestTunnel::initWithFactory(
                nullptr, QVURL::URLWithString("https://example.test/"), 10, outcome.completion());
            for (const auto& read : c.reads)
                outcome.probe->didRead(std::vector<uint8_t>(read.begin(), read.end()),
                                       static_cast<QVTCPSocketProtocol*>(nullptr));
            EXPECT_EQ(outcome.calls->load(), c.completeAtLastRead ? 1 : 0);
            if (disconnect)
                outcome.probe->didDisconnectWith(static_cast<QVTCPSocketProtocol*>(nullptr),
                                                 std::nullopt);
            if (!c.completeAtLastRead && !disconnect) continue;
            auto result = outcome.wait();
            const bool success = c.completeAtLastRead || c.completeAtDisconnect;
            EXPECT_EQ(result.success, success);
            EXPECT_EQ(result.statusCode, success ? c.statusCode : 0);
            if (!success) {
                EXPECT_EQ(result.error->code, -6);
            }
        }
    }
    EXPECT_TRUE(QVAdapterTestTunnel::chunkedBodyDataIsComplete(sockettest::bytes("0\r\n\r\n")));
    EXPECT_FALSE(QVAdapterTestTunnel::chunkedBodyDataIsComplete(sockettest::bytes("zz\r\n")));
    EXPECT_FALSE(QVAdapterTestTunnel::chunkedBodyDataIsComplete(
        sockettest::bytes("ffffffffffffffff\r\nab\r\n")));
    EXPECT_EQ(QVAdapterTestTunnel::statusCodeFromData(sockettest::bytes("HTTP/1.1")), 0);
    EXPECT_EQ(QVAdapterTestTunnel::statusCodeFromData(sockettest::bytes("HTTP/1.1 418 x\r\n")),
              418);
}

}  // namespace
