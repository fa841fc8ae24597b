// The DoH connection pool's own bounds over HTTP/2, against nginx on
// loopback with the process's test CA: a response past a bound fails alone,
// and the connection goes on serving; a server that ends its connections
// after a few requests costs no request.

#include "QVDoHConnectionPool.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "DNSTestPeers.h"

namespace {

struct Outcome {
    bool done = false;
    int64_t status = 0;
    std::optional<std::vector<uint8_t>> body;
    std::optional<QVError> error;
};

Outcome post(const std::string& url) {
    QVDoHExchange exchange;
    exchange.URL = *QVURL::URLWithString(url);
    exchange.body = dnstest::query("pool.veyra.test", 1, 21);
    exchange.headers = {{"content-type", "application/dns-message"}};
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    QVDoHConnectionPool::sharedInstance().post(
        std::move(exchange), [promise](int64_t status, std::optional<std::vector<uint8_t>> body,
                                       std::optional<QVError> error) {
            promise->set_value({true, status, std::move(body), std::move(error)});
        });
    if (future.wait_for(std::chrono::seconds(15)) != std::future_status::ready) return {};
    return future.get();
}

// nginx over HTTP/2 with answers near the pool's bounds: /lean and /fat carry
// about 12,000 and 18,000 bytes of response header, /big a 69,000-byte body,
// /ok two bytes. It ends a connection after `requestsPerConnection` requests.
class BoundsNginx {
public:
    explicit BoundsNginx(int requestsPerConnection = 1000) : port_(sockettest::freePort()) {
        const auto& pki = sockettest::sharedPKI();
        const std::string conf = dir_.file("nginx.conf");
        const std::string chunk(3000, 'p');
        auto pads = [&](int n) {
            std::string out;
            for (int i = 0; i < n; ++i)
                out += "      add_header x-pad" + std::to_string(i) + " \"" + chunk + "\";\n";
            return out;
        };
        std::string big = "      set $k \"" + chunk + "\";\n      return 200 \"";
        for (int i = 0; i < 23; ++i) big += "$k";
        big += "\";\n";
        std::ofstream(conf) << "daemon off;\nmaster_process on;\nuser root;\nworker_processes 1;\n"
                            << "pid " << dir_.file("nginx.pid") << ";\n"
                            << "error_log " << dir_.file("error.log") << " warn;\n"
                            << "events { worker_connections 64; }\n"
                            << "http {\n  access_log off;\n"
                            << "  client_body_temp_path " << dir_.file("body") << ";\n"
                            << "  keepalive_requests " << requestsPerConnection << ";\n"
                            << "  server {\n    listen 127.0.0.1:" << port_ << " ssl http2;\n"
                            << "    ssl_certificate " << pki.serverChain << ";\n"
                            << "    ssl_certificate_key " << pki.serverKey << ";\n"
                            << "    location = /lean {\n"
                            << pads(4) << "      return 200 \"ok\";\n    }\n"
                            << "    location = /fat {\n"
                            << pads(6) << "      return 200 \"ok\";\n    }\n"
                            << "    location = /big {\n"
                            << big << "    }\n"
                            << "    location = /ok { return 200 \"ok\"; }\n"
                            << "  }\n}\n";
        process_ = std::make_unique<sockettest::Process>(
            std::vector<std::string>{"nginx", "-p", dir_.path(), "-c", conf, "-e",
                                     dir_.file("error.log")},
            dir_.file("out.log"));
        ready_ = process_->started() &&
                 sockettest::waitUntil([this] { return sockettest::canConnect(port_); });
    }
    bool ready() const { return ready_; }
    std::string url(const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(port_) + path;
    }

private:
    sockettest::TempDir dir_;
    uint16_t port_;
    std::unique_ptr<sockettest::Process> process_;  // stopped before dir_ goes
    bool ready_ = false;
};

}  // namespace

TEST(QVDoHConnectionPool, AnAnswerPastABoundFailsAloneAndTheConnectionServesOn) {
    ASSERT_TRUE(sockettest::sharedPKI().ok);
    BoundsNginx nginx;
    ASSERT_TRUE(nginx.ready());
    auto& pool = QVDoHConnectionPool::sharedInstance();
    const auto before = pool.counts();
    const struct {
        const char* path;
        int64_t errorCode;  // 0: answered with 200 and "ok"
    } cases[] = {
        {"/ok", 0},
        {"/lean", 0},
        {"/fat", QVURLErrorBadServerResponse},
        {"/big", QVURLErrorDataLengthExceedsMaximum},
        {"/ok", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto outcome = post(nginx.url(c.path));
        ASSERT_TRUE(outcome.done);
        if (c.errorCode == 0) {
            ASSERT_FALSE(outcome.error) << outcome.error->message;
            EXPECT_EQ(outcome.status, 200);
            EXPECT_EQ(outcome.body, (std::vector<uint8_t>{'o', 'k'}));
        } else {
            ASSERT_TRUE(outcome.error);
            EXPECT_EQ(outcome.error->code, c.errorCode) << outcome.error->message;
            EXPECT_EQ(outcome.status, 0);
            EXPECT_FALSE(outcome.body);
        }
    }
    // Every answer, the failed ones too, came over the one connection.
    const auto after = pool.counts();
    EXPECT_EQ(after.connectionsMade - before.connectionsMade, 1u);
    EXPECT_EQ(after.http1Requests, before.http1Requests);
}

TEST(QVDoHConnectionPool, AServerEndingItsConnectionsAfterTwoRequestsCostsNoRequest) {
    ASSERT_TRUE(sockettest::sharedPKI().ok);
    BoundsNginx nginx(2);
    ASSERT_TRUE(nginx.ready());
    auto& pool = QVDoHConnectionPool::sharedInstance();
    const auto before = pool.counts().connectionsMade;
    for (int i = 0; i < 7; ++i) {
        SCOPED_TRACE(i);
        auto outcome = post(nginx.url("/ok"));
        ASSERT_TRUE(outcome.done);
        ASSERT_FALSE(outcome.error) << outcome.error->message;
        EXPECT_EQ(outcome.status, 200);
    }
    // The server did end them: a new connection at least every two requests.
    EXPECT_GE(pool.counts().connectionsMade - before, 4u);
}
