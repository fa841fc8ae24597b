// DNS over HTTPS: reply validation, argument errors, and the POST against
// dnsdist (HTTP/2) and nginx (HTTP/2 and HTTP/1.1 only) on loopback with the
// process's test CA.

#include "QVDoHUtils.h"

#include <gtest/gtest.h>

#include <future>

#include "DNSTestPeers.h"
#include "QVDoHConnectionPool.h"

namespace {

struct Outcome {
    bool done = false;
    std::optional<QVDNSBytes> data;
    std::optional<QVError> error;
};

Outcome post(const std::string& service, const QVDNSBytes& query, double wait = 15,
             QVURLSessionSocketProvider provider = nullptr, bool skip = false) {
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    QVDoHUtils::query(service, query, std::move(provider), skip,
                      [promise](std::optional<QVDNSBytes> data, std::optional<QVError> error) {
                          promise->set_value({true, std::move(data), std::move(error)});
                      });
    if (future.wait_for(std::chrono::duration<double>(wait)) != std::future_status::ready)
        return {};
    return future.get();
}

// dnsmasq with a few names behind dnsdist.
struct DoHPeers {
    dnstest::Dnsmasq dnsmasq{{"host-record=doh.veyra.test,127.0.0.61",
                              "host-record=check.veyra.test,127.0.0.1", "local=/veyra.test/"}};
    dnstest::Dnsdist dnsdist{dnsmasq.port(), sockettest::sharedPKI().serverChain,
                             sockettest::sharedPKI().serverKey, "check.veyra.test"};
    bool ready() const { return dnsmasq.ready() && dnsdist.ready(); }
};

// nginx answering every request with 503, on one port with HTTP/2 and on
// another with HTTP/1.1 only.
class BusyNginx {
public:
    BusyNginx() : h2Port_(sockettest::freePort()), h1Port_(sockettest::freePort()) {
        const auto& pki = sockettest::sharedPKI();
        const std::string conf = dir_.file("nginx.conf");
        auto server = [&](uint16_t port, const char* extra) {
            return "  server {\n    listen 127.0.0.1:" + std::to_string(port) + " ssl" + extra +
                   ";\n    ssl_certificate " + pki.serverChain + ";\n    ssl_certificate_key " +
                   pki.serverKey + ";\n    location / { return 503 \"busy\"; }\n  }\n";
        };
        std::ofstream(conf) << "daemon off;\nmaster_process on;\nuser root;\nworker_processes 1;\n"
                            << "pid " << dir_.file("nginx.pid") << ";\n"
                            << "error_log " << dir_.file("error.log") << " warn;\n"
                            << "events { worker_connections 64; }\n"
                            << "http {\n  access_log off;\n"
                            << "  client_body_temp_path " << dir_.file("body") << ";\n"
                            << server(h2Port_, " http2") << server(h1Port_, "") << "}\n";
        process_ = std::make_unique<sockettest::Process>(
            std::vector<std::string>{"nginx", "-p", dir_.path(), "-c", conf, "-e",
                                     dir_.file("error.log")},
            dir_.file("out.log"));
        ready_ = process_->started() && sockettest::waitUntil([this] {
                     return sockettest::canConnect(h2Port_) && sockettest::canConnect(h1Port_);
                 });
    }
    bool ready() const { return ready_; }
    std::string url(bool http2) const {
        return "https://127.0.0.1:" + std::to_string(http2 ? h2Port_ : h1Port_) + "/dns-query";
    }

private:
    sockettest::TempDir dir_;
    uint16_t h2Port_, h1Port_;
    std::unique_ptr<sockettest::Process> process_;  // stopped before dir_ goes
    bool ready_ = false;
};

QVDNSBytes replyTo(const QVDNSBytes& query) { return dnstest::reply(query, 0, {"192.0.2.1"}); }

}  // namespace

TEST(QVDoHUtils, ReplyValidation) {
    const auto query = dnstest::query("Val.Veyra.Test", 1, 0x1234);
    auto withID = [](QVDNSBytes m, uint16_t id) {
        m[0] = uint8_t(id >> 8);
        m[1] = uint8_t(id);
        return m;
    };
    auto asQuery = [](QVDNSBytes m) {
        m[2] &= 0x7F;
        return m;
    };
    const struct {
        const char* what;
        QVDNSBytes reply;
        QVDNSBytes query;
        int64_t code;  // 0: valid
    } cases[] = {
        {"a matching reply", replyTo(query), query, 0},
        // The letter case sent is part of what a forger must guess.
        {"the name in other letter case", replyTo(dnstest::query("vAL.vEYRA.tEST", 1, 0x1234)),
         query, 4},
        {"not a DNS message", {1, 2, 3}, query, 1},
        {"a query that does not parse", replyTo(query), {0, 1}, 1},
        {"two questions",
         [&] {
             auto r = replyTo(query);
             r[5] = 2;
             return r;
         }(),
         query, 1},
        {"QR clear in the reply", asQuery(replyTo(query)), query, 2},
        {"QR set in the query", replyTo(query), replyTo(query), 2},
        {"another ID", withID(replyTo(query), 0x4321), query, 3},
        {"another type", replyTo(dnstest::query("val.veyra.test", 28, 0x1234)), query, 4},
        {"another name", replyTo(dnstest::query("other.veyra.test", 1, 0x1234)), query, 4},
        {"another class",
         [&] {
             auto r = replyTo(query);
             r[12 + 16 + 3] = 3;  // CH
             return r;
         }(),
         query, 4},
    };
    for (const auto& c : cases) {
        QVError error;
        auto valid = QVDoHUtils::_validatedWireResponseData(c.reply, c.query, &error);
        EXPECT_EQ(valid.has_value(), c.code == 0) << c.what;
        EXPECT_EQ(QVDoHUtils::validateWireResponse(c.reply, c.query), c.code == 0) << c.what;
        if (c.code == 0) {
            EXPECT_EQ(*valid, c.reply) << c.what;
            continue;
        }
        EXPECT_EQ(error.domain, QVDoHWireValidationErrorDomain) << c.what;
        EXPECT_EQ(error.code, c.code) << c.what;
    }
}

TEST(QVDoHUtils, BadArgumentsFailBeforeAnyConnection) {
    const auto query = dnstest::query("a.veyra.test", 1, 7);
    const auto before = QVDoHConnectionPool::sharedInstance().counts().connectionsMade;
    QVDNSBytes longQuery = query;
    longQuery.resize(65537, 0);
    QVDNSBytes twoQuestions = query;
    twoQuestions[5] = 2;
    const struct {
        std::string service;
        QVDNSBytes query;
        int64_t code;
        std::string text;
    } cases[] = {
        {"127.0.0.1/dns-query", {}, 1, "Malformed DNS wire query"},
        {"127.0.0.1/dns-query", longQuery, 1, "Malformed DNS wire query"},
        {"127.0.0.1/dns-query", replyTo(query), 1, "Malformed DNS wire query"},
        {"127.0.0.1/dns-query", twoQuestions, 1, "Malformed DNS wire query"},
        {"", query, 5, "Invalid DoH service URL"},
        {"  \n", query, 5, "Invalid DoH service URL"},
        {"https:///dns-query", query, 5, "Invalid DoH service URL"},
        {"http://127.0.0.1/dns-query", query, 5, "Invalid DoH service URL"},
    };
    for (const auto& c : cases) {
        bool called = false;
        QVDoHUtils::query(c.service, c.query,
                          [&](std::optional<QVDNSBytes> data, std::optional<QVError> error) {
                              called = true;  // synchronously, on this thread
                              EXPECT_FALSE(data);
                              ASSERT_TRUE(error);
                              EXPECT_EQ(error->domain, QVDoHWireValidationErrorDomain);
                              EXPECT_EQ(error->code, c.code);
                              EXPECT_EQ(error->message, c.text);
                          });
        EXPECT_TRUE(called) << c.service;
    }
    EXPECT_EQ(QVDoHConnectionPool::sharedInstance().counts().connectionsMade, before);
}

TEST(QVDoHUtils, Presets) {
    EXPECT_EQ(QVDoHUtils::presetIndexOfKeyword("google"), 2);
    EXPECT_EQ(QVDoHUtils::presetIndexOfKeyword("Google"), -1);  // exact keywords only
    EXPECT_EQ(QVDoHUtils::wireHostOfService(0), "cloudflare-dns.com/dns-query");
    EXPECT_EQ(QVDoHUtils::JSONHostOfService(2), "dns.google/resolve");
    EXPECT_EQ(QVDoHUtils::JSONHostOfService(3), QVDoHUtils::wireHostOfService(3));
    EXPECT_FALSE(QVDoHUtils::wireHostOfService(5));
    EXPECT_EQ(QVDoHUtils::displayNameOfService(0), "CloudFlare");
}

TEST(QVDoHUtils, AnswersFromDnsdistOverOneHTTP2Connection) {
    const auto& pki = sockettest::sharedPKI();
    ASSERT_TRUE(pki.ok);
    DoHPeers peers;
    ASSERT_TRUE(peers.ready());
    auto& pool = QVDoHConnectionPool::sharedInstance();
    const auto before = pool.counts();
    // Without the scheme, "https://" is put in front.
    const std::string service = peers.dnsdist.dohURL().substr(8);
    constexpr int kQueries = 40;
    std::vector<std::future<Outcome>> futures;
    for (int i = 0; i < kQueries; ++i)
        futures.push_back(std::async(std::launch::async, [&, i] {
            return post(service, dnstest::query("DoH.veyra.test", 1, uint16_t(100 + i)));
        }));
    for (int i = 0; i < kQueries; ++i) {
        auto outcome = futures[size_t(i)].get();
        ASSERT_TRUE(outcome.done);
        ASSERT_TRUE(outcome.data) << QVLogManager::errorSummary(outcome.error, 200);
        auto reply = QVDNSObject::initWithData(*outcome.data);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->id_num(), 100 + i);
        ASSERT_EQ(reply->answers.size(), 1u);
        EXPECT_EQ(reply->answers[0].data, "127.0.0.61");
    }
    const auto after = pool.counts();
    EXPECT_EQ(after.connectionsMade - before.connectionsMade, 1u);
    EXPECT_EQ(after.http1Requests, before.http1Requests);

    // A name dnsmasq does not know comes back as its NXDOMAIN, still valid.
    auto missing = post(service, dnstest::query("none.veyra.test", 1, 77));
    ASSERT_TRUE(missing.data);
    EXPECT_EQ(QVDNSObject::initWithData(*missing.data)->rcode, 3);
}

TEST(QVDoHUtils, AWrongCertificateNameFails) {
    const auto& pki = sockettest::sharedPKI();
    ASSERT_TRUE(pki.ok);
    DoHPeers peers;
    ASSERT_TRUE(peers.ready());
    // The certificate names localhost and 127.0.0.1, not 127.0.0.2.
    auto outcome = post(peers.dnsdist.dohURL("127.0.0.2"), dnstest::query("doh.veyra.test", 1, 3));
    ASSERT_TRUE(outcome.done);
    EXPECT_FALSE(outcome.data);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->domain, "kCFStreamErrorDomainSSL");
    // Unless verification is skipped.
    auto skipped = post(peers.dnsdist.dohURL("127.0.0.2"), dnstest::query("doh.veyra.test", 1, 4),
                        15, nullptr, true);
    EXPECT_TRUE(skipped.data) << QVLogManager::errorSummary(skipped.error, 200);
}

TEST(QVDoHUtils, StatusOtherThan200FailsOverHTTP2AndHTTP1) {
    ASSERT_TRUE(sockettest::sharedPKI().ok);
    BusyNginx nginx;
    ASSERT_TRUE(nginx.ready());
    auto& pool = QVDoHConnectionPool::sharedInstance();
    for (bool http2 : {true, false}) {
        const auto before = pool.counts().http1Requests;
        auto outcome = post(nginx.url(http2), dnstest::query("busy.veyra.test", 1, 9));
        ASSERT_TRUE(outcome.done);
        EXPECT_FALSE(outcome.data);
        ASSERT_TRUE(outcome.error);
        EXPECT_EQ(outcome.error->domain, QVDoHWireValidationErrorDomain);
        EXPECT_EQ(outcome.error->code, 6);
        EXPECT_EQ(outcome.error->message, "DoH server returned HTTP status 503");
        // The server without HTTP/2 was asked over HTTP/1.1.
        EXPECT_EQ(pool.counts().http1Requests - before, http2 ? 0u : 1u);
    }
}

TEST(QVDoHUtils, AServerThatStallsTimesOut) {
    ASSERT_TRUE(sockettest::sharedPKI().ok);
    // Takes the connection and never says anything.
    sockettest::TCPServer silent([](int fd) {
        char buffer[4096];
        while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
        }
    });
    const auto start = std::chrono::steady_clock::now();
    auto outcome = post("https://127.0.0.1:" + std::to_string(silent.port()) + "/dns-query",
                        dnstest::query("stall.veyra.test", 1, 5));
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(outcome.done);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->code, QVURLErrorTimedOut);
    EXPECT_GE(elapsed, 2.5);
    EXPECT_LT(elapsed, 8.0);
}
