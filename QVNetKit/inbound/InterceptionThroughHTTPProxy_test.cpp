// HTTPS interception of CONNECTs through the HTTP listener, end to end: a
// TLS client of the test's own (OpenSSL on a blocking socket, so that it can
// show the certificate it was given) through the listener to nginx or to
// openssl s_server origins, with a real certificate store.

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "InboundTestFixture.h"
#include "InterceptionAuthorityTestSupport.h"
#include "QVDumpManager.h"
#include "QVLogTestSupport.h"

namespace inboundtest {
namespace {

// A WebSocket origin behind nginx: answers the upgrade, then echoes.
void webSocketEcho(int fd) {
    const std::string head = httptest::readRequest(fd);
    if (head.find("Upgrade: websocket") == std::string::npos &&
        head.find("upgrade: websocket") == std::string::npos) {
        httptest::sendAll(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
        return;
    }
    httptest::sendAll(fd,
                      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                      "Connection: Upgrade\r\nSec-WebSocket-Accept: "
                      "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        if (::send(fd, buffer, size_t(n), MSG_NOSIGNAL) != n) return;
    }
}

// nginx besides its static files: an echo of what the origin received, and
// WebSocket proxying to the echo above.
std::string serverSnippet(uint16_t webSocketPort) {
    return R"(
    location /echo/ { default_type text/plain; client_max_body_size 64m;
        return 200 "uri=$request_uri connection=$http_connection\n"; }
    location /ws/ { proxy_pass http://127.0.0.1:)" +
           std::to_string(webSocketPort) + R"(;
        proxy_http_version 1.1;
        proxy_set_header Upgrade $http_upgrade;
        proxy_set_header Connection "upgrade"; }
)";
}

std::string sha256Of(X509* certificate) {
    unsigned char digest[32];
    unsigned int length = 0;
    if (!certificate || !X509_digest(certificate, EVP_sha256(), digest, &length)) return {};
    return std::string(reinterpret_cast<char*>(digest), length);
}

std::string sha256OfFile(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "r");
    if (!file) return {};
    X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    std::string digest = sha256Of(certificate);
    X509_free(certificate);
    return digest;
}

// A TLS client through the listener: CONNECT, then a handshake with the
// server name `host`, trusting `caFile`. The handshake's verdict is kept,
// not enforced, so that a test can look at what it was shown.
class ProxiedTLS {
public:
    ProxiedTLS(uint16_t proxyPort, const std::string& host, uint16_t port,
               const std::string& caFile) {
        fd_ = relaytest::connectLoopback(proxyPort);
        if (fd_ < 0) return;
        const std::string authority = host + ":" + std::to_string(port);
        if (!relaytest::sendAll(
                fd_, "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n"))
            return;
        std::string answer;
        while (answer.find("\r\n\r\n") == std::string::npos) {
            char c;
            if (::recv(fd_, &c, 1, 0) != 1) return;
            answer += c;
        }
        connected_ = answer.rfind("HTTP/1.1 200", 0) == 0;
        if (!connected_) return;
        ctx_ = SSL_CTX_new(TLS_client_method());
        SSL_CTX_load_verify_locations(ctx_, caFile.c_str(), nullptr);
        ssl_ = SSL_new(ctx_);
        SSL_set_tlsext_host_name(ssl_, host.c_str());
        SSL_set1_host(ssl_, host.c_str());
        SSL_set_fd(ssl_, fd_);
        handshakeDone_ = SSL_connect(ssl_) == 1;
    }
    ~ProxiedTLS() {
        if (ssl_) SSL_free(ssl_);
        if (ctx_) SSL_CTX_free(ctx_);
        if (fd_ >= 0) ::close(fd_);
    }
    bool connected() const { return connected_; }
    bool handshakeDone() const { return handshakeDone_; }
    bool verified() const { return handshakeDone_ && SSL_get_verify_result(ssl_) == X509_V_OK; }
    std::string verdict() const {
        return ssl_ ? X509_verify_cert_error_string(SSL_get_verify_result(ssl_)) : "no TLS";
    }
    X509* peer() const { return ssl_ ? SSL_get0_peer_certificate(ssl_) : nullptr; }
    bool send(const std::string& text) {
        return handshakeDone_ && SSL_write(ssl_, text.data(), int(text.size())) == int(text.size());
    }
    // Reads until `needle` has arrived or the stream ends.
    std::string readUntil(const std::string& needle) {
        std::string out;
        char buffer[4096];
        while (handshakeDone_ && out.find(needle) == std::string::npos) {
            const int n = SSL_read(ssl_, buffer, sizeof buffer);
            if (n <= 0) break;
            out.append(buffer, size_t(n));
        }
        return out;
    }
    std::string readToClose() { return readUntil(std::string(1, '\0') + "never"); }

private:
    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    bool connected_ = false;
    bool handshakeDone_ = false;
};

class InterceptionTest : public InboundTest {
protected:
    static void SetUpTestSuite() {
        InboundTest::SetUpTestSuite();
        webSocket_ = new sockettest::TCPServer(webSocketEcho);
        if (pki_ && pki_->ok && httptest::Nginx::available())
            origin_ = new httptest::Nginx(*pki_, serverSnippet(webSocket_->port()));
    }
    static void TearDownTestSuite() {
        delete origin_;
        origin_ = nullptr;
        delete webSocket_;
        webSocket_ = nullptr;
        InboundTest::TearDownTestSuite();
    }
    void SetUp() override {
        InboundTest::SetUp();
        if (IsSkipped()) return;
        if (!origin_ || !origin_->ready()) GTEST_SKIP() << "nginx is not available";
        ASSERT_TRUE(authority_.ok());
        for (const char* name : {kName, "localhost", "wrong.example"})
            resolver_.answer(name, {"127.0.0.1"});
        resolver_.install();
        useRules({"DOMAIN-SUFFIX,test.local,DIRECT", "DOMAIN,localhost,DIRECT",
                  "DOMAIN,wrong.example,DIRECT", "IP-CIDR,127.0.0.0/8,DIRECT", "FINAL,REJECT"});
        authority_.install({std::string(kName) + ":0", "localhost:0", "wrong.example:0"});
        authority_.trustOriginsOf(pki_->caCert);
        server_ = listen<QVGCDHTTPProxyServer>();
    }
    void TearDown() override {
        authority_.uninstall();
        InboundTest::TearDown();
    }

    uint16_t proxyPort() const { return uint16_t(server_->port()); }
    uint16_t tlsPort() const { return uint16_t(origin_->tlsPort()); }

    static constexpr const char* kName = "www.test.local";
    static inline httptest::Nginx* origin_ = nullptr;
    static inline sockettest::TCPServer* webSocket_ = nullptr;
    interceptiontest::InterceptionAuthority authority_;
    relaytest::FakeResolver resolver_;
    std::shared_ptr<QVGCDHTTPProxyServer> server_;
};

TEST_F(InterceptionTest, AListedHostIsDecryptedWithALeafOfTheCAAndOthersAreNot) {
    const std::string originDigest = sha256OfFile(pki_->serverCert);
    ASSERT_FALSE(originDigest.empty());
    {
        ProxiedTLS tls(proxyPort(), kName, tlsPort(), authority_.caFile());
        ASSERT_TRUE(tls.connected());
        ASSERT_TRUE(tls.verified())
            << "the leaf does not verify against the interception CA: " << tls.verdict();
        EXPECT_NE(sha256Of(tls.peer()), originDigest);
        ASSERT_TRUE(tls.send(std::string("GET /echo/a HTTP/1.1\r\nHost: ") + kName + "\r\n\r\n"));
        const std::string reply = tls.readToClose();
        EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
        // One request per decrypted connection: the origin is told so.
        EXPECT_NE(reply.find("uri=/echo/a connection=close"), std::string::npos) << reply;
    }
    // A second connection to the same origin presents the same stored leaf.
    std::string firstLeaf;
    for (int round = 0; round < 2; ++round) {
        ProxiedTLS tls(proxyPort(), kName, tlsPort(), authority_.caFile());
        ASSERT_TRUE(tls.verified());
        if (round == 0)
            firstLeaf = sha256Of(tls.peer());
        else
            EXPECT_EQ(sha256Of(tls.peer()), firstLeaf);
    }
    authority_.store()->waitForPendingWrites();
    EXPECT_EQ(authority_.store()->storedCount(), 1u);

    // 127.0.0.1 is not on the list: nginx's own certificate, undecrypted.
    ProxiedTLS plain(proxyPort(), "127.0.0.1", tlsPort(), pki_->caCert);
    ASSERT_TRUE(plain.verified());
    EXPECT_EQ(sha256Of(plain.peer()), originDigest);
}

// 2,000 connections, 20 at a time, to names of an intercepted wildcard, all new to
// the store: each is served with the one leaf made for nginx's certificate,
// and a connection that is not intercepted goes through meanwhile.
TEST_F(InterceptionTest, ConcurrentConnectionsToAWildcardShareOneLeaf) {
    constexpr int kThreads = 20, kEach = 100;
    for (int n = 0; n < kThreads * kEach; ++n)
        resolver_.answer("n" + std::to_string(n) + ".test.local", {"127.0.0.1"});
    authority_.install({"*.test.local:0"});
    std::atomic<int> served{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < kThreads; ++t) {
        clients.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const std::string name = "n" + std::to_string(t * kEach + i) + ".test.local";
                ProxiedTLS tls(proxyPort(), name, tlsPort(), authority_.caFile());
                if (!tls.verified()) continue;
                tls.send("GET /echo/" + name + " HTTP/1.1\r\nHost: " + name + "\r\n\r\n");
                if (tls.readToClose().find("uri=/echo/" + name) != std::string::npos) ++served;
            }
        });
    }
    ProxiedTLS plain(proxyPort(), "127.0.0.1", tlsPort(), pki_->caCert);
    EXPECT_TRUE(plain.verified());
    for (auto& client : clients) client.join();
    EXPECT_EQ(served.load(), kThreads * kEach);
    authority_.store()->waitForPendingWrites();
    EXPECT_EQ(authority_.store()->storedCount(), 1u);
}

// Bodies far past the leg's windows move whole both ways: the windows hold
// a side back, they never stop it.
TEST_F(InterceptionTest, LargeBodiesPassWholeThroughTheWindows) {
    const std::string body = randomBody(size_t(24) << 20, 45);
    origin_->put("big.bin", body);
    const std::string url = "https://" + std::string(kName) + ":" + std::to_string(tlsPort());
    const std::string proxy = "http://127.0.0.1:" + std::to_string(proxyPort());
    const std::string downloaded = dir_.file("big.out");
    ASSERT_EQ(
        curl({"-x", proxy, "--cacert", authority_.caFile(), "-o", downloaded, url + "/big.bin"}),
        0);
    EXPECT_TRUE(sockettest::readFile(downloaded) == body) << "the download changed";

    const std::string upload = dir_.file("up.bin");
    std::ofstream(upload, std::ios::binary) << body.substr(0, size_t(8) << 20);
    std::string out;
    ASSERT_EQ(curl({"-x", proxy, "--cacert", authority_.caFile(), "--data-binary", "@" + upload,
                    url + "/echo/up"},
                   &out),
              0);
    EXPECT_NE(out.find("uri=/echo/up"), std::string::npos) << out;
}

TEST_F(InterceptionTest, OriginsThatFailVerificationAreRefusedUnlessVerificationIsSkipped) {
    for (const auto& refused : sockettest::refusedCertificates(*pki_)) {
        SCOPED_TRACE(refused.reason);
        const uint16_t port = sockettest::freePort();
        sockettest::Process origin(
            {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
             refused.chain, "-key", refused.key, "-www"},
            dir_.file("s_server.log"));
        ASSERT_TRUE(sockettest::waitUntil([&] { return sockettest::canConnect(port); }));
        {
            qv::test::LogCapture log;
            ProxiedTLS tls(proxyPort(), refused.peerName, port, authority_.caFile());
            ASSERT_TRUE(tls.connected());
            EXPECT_FALSE(tls.handshakeDone()) << "an origin that failed verification was served";
            EXPECT_TRUE(sockettest::waitUntil([&] {
                return log.contains("TLS client verification failed for " + refused.peerName);
            }));
            // The evaluation's own code: the chain did not pass for the name.
            EXPECT_TRUE(log.contains("TLS client verification error: QVSSLUtilsOpenSSLTrust (10)"));
        }
        authority_.install({std::string(kName) + ":0", "localhost:0", "wrong.example:0"}, true);
        {
            ProxiedTLS tls(proxyPort(), refused.peerName, port, authority_.caFile());
            if (refused.code != GCDStreamSocketSSLUnknownRootCert) {
                // The leaf keeps its origin's names and dates: the client
                // finds the same fault the middler was told to overlook.
                EXPECT_EQ(tls.verdict(), refused.reason);
            } else {
                ASSERT_TRUE(tls.verified())
                    << "skip-verify did not accept the origin: " << tls.verdict();
                ASSERT_TRUE(tls.send("GET / HTTP/1.1\r\nHost: " + refused.peerName + "\r\n\r\n"));
                EXPECT_NE(tls.readUntil("200 ok").find("200 ok"), std::string::npos);
            }
        }
        authority_.install({std::string(kName) + ":0", "localhost:0", "wrong.example:0"}, false);
    }
}

TEST_F(InterceptionTest, AWebSocketUpgradeThroughAnInterceptedHostCarriesFramesBothWays) {
    ProxiedTLS tls(proxyPort(), kName, tlsPort(), authority_.caFile());
    ASSERT_TRUE(tls.verified());
    ASSERT_TRUE(tls.send(std::string("GET /ws/ HTTP/1.1\r\nHost: ") + kName +
                         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                         "Sec-WebSocket-Version: 13\r\n\r\n"));
    const std::string head = tls.readUntil("\r\n\r\n");
    ASSERT_EQ(head.rfind("HTTP/1.1 101 ", 0), 0u) << head;
    // A masked text frame "hello", echoed as it was sent.
    const std::string frame("\x81\x85\x01\x02\x03\x04\x69\x67\x6f\x68\x6e", 11);
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(tls.send(frame));
        EXPECT_EQ(tls.readUntil(frame), frame) << "round " << round;
    }
}

TEST_F(InterceptionTest, ACapturedConnectionHoldsTheConnectHeadThenTheDecryptedExchange) {
    auto& dump = QVDumpManager::sharedInstance();
    std::filesystem::create_directories(dir_.file("dump"));
    dump.setDumpFolderPath(dir_.file("dump"));
    dump.setEnabled(true);
    {
        ProxiedTLS tls(proxyPort(), kName, tlsPort(), authority_.caFile());
        ASSERT_TRUE(tls.verified());
        ASSERT_TRUE(tls.send(std::string("GET /echo/cap HTTP/1.1\r\nHost: ") + kName + "\r\n\r\n"));
        EXPECT_NE(tls.readToClose().find("uri=/echo/cap"), std::string::npos);
    }
    ASSERT_TRUE(finalRecord(1));
    auto read = [&](bool receive) {
        std::string text;
        std::promise<void> done;
        auto complete = [&](std::optional<QVDumpManager::Bytes> data, std::optional<QVError>) {
            if (data) text.assign(data->begin(), data->end());
            done.set_value();
        };
        if (receive)
            dump.readReceiveDataOfId(1, complete);
        else
            dump.readSendDataOfId(1, complete);
        done.get_future().wait();
        return text;
    };
    // Capture files are written behind the connection.
    std::string sent;
    sockettest::waitUntil(
        [&] { return (sent = read(false)).find("/echo/cap") != std::string::npos; });
    const std::string authority = std::string(kName) + ":" + std::to_string(tlsPort());
    EXPECT_EQ(sent.rfind("CONNECT " + authority + " HTTP/1.1\r\n", 0), 0u) << sent;
    EXPECT_NE(sent.find("GET /echo/cap HTTP/1.1\r\n"), std::string::npos) << sent;
    std::string received;
    sockettest::waitUntil(
        [&] { return (received = read(true)).find("/echo/cap") != std::string::npos; });
    EXPECT_EQ(received.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << received;
    EXPECT_NE(received.find("uri=/echo/cap"), std::string::npos) << received;
    dump.setEnabled(false);
}

}  // namespace
}  // namespace inboundtest
