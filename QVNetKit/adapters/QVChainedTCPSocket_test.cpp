// The chained socket against real peers: TLS runs end to end with an nginx
// server through a SOCKS5 hop (danted), so the far server's name and
// certificate are what is checked; the chain-depth limit and chain loops
// refuse to dial.

#include "QVChainedTCPSocket.h"

#include <gtest/gtest.h>

#include "QVDirectAdapterFactory.h"
#include "QVPolicyTCPSocket.h"
#include "QVSSLUtils.h"
#include "QVSocks5AdapterFactory.h"
#include "UpstreamTestPeers.h"

namespace {

using sockettest::bytes;
using sockettest::TestPKI;
using sockettest::text;
using sockettest::waitUntil;

// nginx serving HTTPS on 127.0.0.1 with the test server certificate; every
// request gets "veyra far end" back. Its own prefix, temp paths and log.
class NginxTLSPeer : public upstreamtest::Peer {
public:
    explicit NginxTLSPeer(const TestPKI& pki) {
        const uint16_t port = sockettest::freePort();
        const std::string prefix = dir_.path() + "/";
        upstreamtest::writeFile(
            dir_.file("nginx.conf"),
            "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + prefix +
                "nginx.pid;\nerror_log " + prefix +
                "error.log info;\nevents {}\nhttp {\n"
                "  access_log off;\n  client_body_temp_path " +
                prefix +
                "body;\n"
                "  proxy_temp_path " +
                prefix + "proxy;\n  fastcgi_temp_path " + prefix + "fastcgi;\n  uwsgi_temp_path " +
                prefix + "uwsgi;\n  scgi_temp_path " + prefix +
                "scgi;\n  server {\n    listen 127.0.0.1:" + std::to_string(port) +
                " ssl;\n    server_name localhost;\n    ssl_certificate " + pki.serverChain +
                ";\n    ssl_certificate_key " + pki.serverKey +
                ";\n    location / { return 200 \"veyra far end\\n\"; }\n  }\n}\n");
        start({"nginx", "-p", prefix, "-e", prefix + "error.log", "-c", dir_.file("nginx.conf")},
              port, dir_.file("nginx.out"));
    }
};

class Owner : public QVTCPSocketDelegate {
public:
    std::mutex mutex;
    int connects = 0, disconnects = 0;
    std::string received;
    std::optional<QVError> error;
    QVTCPSocketProtocol* sender = nullptr;

    void didConnectWith(QVTCPSocketProtocol* s) override {
        std::lock_guard lock(mutex);
        sender = s;
        ++connects;
    }
    void didRead(std::vector<uint8_t> data, QVTCPSocketProtocol* from) override {
        {
            std::lock_guard lock(mutex);
            received += text(data);
        }
        from->readData();
    }
    void didWrite(const std::vector<uint8_t>*, QVTCPSocketProtocol*) override {}
    void didDisconnectWith(QVTCPSocketProtocol*, const std::optional<QVError>& e) override {
        std::lock_guard lock(mutex);
        error = e;
        ++disconnects;
    }
    template <typename F>
    auto locked(F f) {
        std::lock_guard lock(mutex);
        return f();
    }
};

class ChainedTLSThroughSOCKS5 : public ::testing::Test {
protected:
    void SetUp() override {
        if (!sockettest::opensslAvailable()) GTEST_SKIP() << "openssl command not installed";
        ASSERT_TRUE(pki.ok);
        trust(pki.caCert);
        nginx = std::make_unique<NginxTLSPeer>(pki);
        ASSERT_TRUE(nginx->ready()) << nginx->log();
        ASSERT_TRUE(dante.ready()) << dante.log();
        socks = QVSocks5AdapterFactory::initHost("127.0.0.1", dante.port());
        socks->name = "chain-test-socks";
    }
    // Every TLS test of this program trusts the process's one test CA;
    // leave it trusted as found.
    void TearDown() override { trust(pki.caCert); }
    void trust(const std::string& caFile) {
        setenv("SSL_CERT_FILE", caFile.c_str(), 1);
        QVSSLUtils::reloadTrustStore();
    }

    const TestPKI& pki = upstreamtest::sharedPKI();
    std::unique_ptr<NginxTLSPeer> nginx;
    upstreamtest::DantePeer dante{false};
    std::shared_ptr<QVSocks5AdapterFactory> socks;
};

}  // namespace

TEST_F(ChainedTLSThroughSOCKS5, ChecksTheFarServersNameAndCertificate) {
    struct Case {
        std::string peerName;
        bool trustCA;
        bool skipVerify;
        std::optional<int64_t> failure;
    } cases[] = {
        {"localhost", true, false, std::nullopt},
        {"wrong.example", true, false, GCDStreamSocketSSLHostNameMismatch},
        {"localhost", false, false, GCDStreamSocketSSLUnknownRootCert},
        {"wrong.example", false, true, std::nullopt},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.peerName + (tc.trustCA ? " trusted" : " unknown CA") +
                     (tc.skipVerify ? " skip" : ""));
        trust(tc.trustCA ? pki.caCert : pki.otherCACert);
        auto socket = QVPolicyTCPSocket::transportSocketWithFactory(socks, 1);
        ASSERT_TRUE(dynamic_cast<QVChainedTCPSocket*>(socket.get()));
        auto owner = std::make_shared<Owner>();
        socket->setDelegate(owner);
        socket->connectTo("127.0.0.1", nginx->port(), true, tc.peerName, tc.skipVerify, false);
        if (tc.failure) {
            ASSERT_TRUE(waitUntil([&] { return owner->locked([&] { return owner->disconnects; }); },
                                  std::chrono::milliseconds(15000)));
            owner->locked([&] {
                EXPECT_EQ(owner->connects, 0);
                ASSERT_TRUE(owner->error.has_value());
                EXPECT_EQ(owner->error->domain, kCFStreamErrorDomainSSL);
                EXPECT_EQ(owner->error->code, *tc.failure) << owner->error->message;
            });
            continue;
        }
        ASSERT_TRUE(waitUntil([&] { return owner->locked([&] { return owner->connects; }); },
                              std::chrono::milliseconds(15000)))
            << nginx->log() << dante.log();
        EXPECT_EQ(owner->locked([&] { return owner->sender; }), socket.get());
        EXPECT_TRUE(socket->isConnected());
        EXPECT_EQ(socket->destinationIPAddress(), "127.0.0.1");
        EXPECT_EQ(socket->destinationPort(), nginx->port());
        EXPECT_EQ(socket->proxyIPAddress(), "127.0.0.1");  // the hop's server
        EXPECT_EQ(socket->proxyPort(), dante.port());
        socket->write(bytes("GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"), 1);
        socket->readData();
        ASSERT_TRUE(waitUntil([&] {
            return owner->locked(
                [&] { return owner->received.find("veyra far end") != std::string::npos; });
        }));
        EXPECT_EQ(owner->locked([&] { return owner->received.rfind("HTTP/1.1 200", 0); }), 0u);
        socket->disconnect();
        ASSERT_TRUE(waitUntil([&] { return owner->locked([&] { return owner->disconnects; }); }));
    }
}

TEST_F(ChainedTLSThroughSOCKS5, TheChainDepthLimitAndLoopsRefuseToDial) {
    auto loopA = std::make_shared<QVAdapterFactory>();
    auto loopB = std::make_shared<QVAdapterFactory>();
    loopA->setUnderlyingProxyFactory(loopB);
    loopB->setUnderlyingProxyFactory(loopA);
    struct Case {
        const char* name;
        std::shared_ptr<QVAdapterFactory> factory;
        uint64_t depth;
        bool works;
    } cases[] = {
        {"depth 16 dials", socks, 16, true},
        {"depth 17 is refused", socks, 17, false},
        {"a loop is refused", loopA, 1, false},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto socket = QVPolicyTCPSocket::transportSocketWithFactory(tc.factory, tc.depth);
        auto owner = std::make_shared<Owner>();
        socket->setDelegate(owner);
        socket->connectTo("127.0.0.1", nginx->port(), true, "localhost", false, false);
        if (tc.works) {
            ASSERT_TRUE(waitUntil([&] { return owner->locked([&] { return owner->connects; }); },
                                  std::chrono::milliseconds(15000)));
            socket->forceDisconnect();
            continue;
        }
        ASSERT_TRUE(waitUntil([&] { return owner->locked([&] { return owner->disconnects; }); }));
        owner->locked([&] {
            EXPECT_EQ(owner->connects, 0);
            ASSERT_TRUE(owner->error.has_value());
            EXPECT_EQ(owner->error->domain, QVPolicyTCPSocketErrorDomain);
            EXPECT_EQ(owner->error->code, QVPolicyTCPSocketErrorRefused);
            EXPECT_EQ(owner->error->message,
                      "policy proxy chain is cyclic or exceeds the maximum depth");
        });
    }
    loopB->setUnderlyingProxyFactory(nullptr);
}

TEST(QVChainedTCPSocket, WithoutTLSTheCallsGoToThePolicySocket) {
    sockettest::TCPServer server(sockettest::TCPServer::echo);
    auto socket = QVChainedTCPSocket::create(QVDirectAdapterFactory::sharedInstance());
    auto owner = std::make_shared<Owner>();
    socket->setDelegate(owner);
    // Nothing before connect; a second connect is ignored.
    socket->write(bytes("early"), 1);
    EXPECT_EQ(socket->destinationPort(), 0);
    socket->connectTo("127.0.0.1", server.port(), false, "", false, false);
    socket->connectTo("127.0.0.1", 1, false, "", false, false);
    ASSERT_TRUE(waitUntil([&] { return owner->locked([&] { return owner->connects; }); }));
    socket->write(bytes("ping"), 2);
    socket->readData();
    ASSERT_TRUE(
        waitUntil([&] { return owner->locked([&] { return owner->received; }) == "ping"; }));
    EXPECT_EQ(socket->destinationPort(), server.port());
    socket->disconnect();
    ASSERT_TRUE(waitUntil([&] { return owner->locked([&] { return owner->disconnects; }); }));
    EXPECT_FALSE(owner->locked([&] { return owner->error.has_value(); }));
    EXPECT_FALSE(QVChainedTCPSocket::create(nullptr));
}
