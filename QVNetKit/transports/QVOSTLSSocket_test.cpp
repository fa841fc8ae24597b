#include "QVOSTLSSocket.h"

#include <gtest/gtest.h>

#include "GCDStreamSocket.h"
#include "QVGCDTCPSocket.h"
#include "QVSSLUtils.h"
#include "RawSocketFamilies.h"
#include "SocketTestPeers.h"

using namespace sockettest;

namespace {

class Recorder : public QVTCPSocketDelegate {
public:
    std::mutex mutex;
    int connects = 0;
    int disconnects = 0;
    int readEnds = 0;
    std::optional<QVError> error;
    std::vector<std::string> reads;
    std::vector<int64_t> tags;
    std::vector<std::string> order;

    void didConnectWith(QVTCPSocketProtocol*) override {
        std::lock_guard lock(mutex);
        ++connects;
        order.push_back("connect");
    }
    void didRead(std::vector<uint8_t> data, QVTCPSocketProtocol*) override {
        std::lock_guard lock(mutex);
        reads.push_back(text(data));
    }
    void didWrite(const std::vector<uint8_t>*, QVTCPSocketProtocol*) override {
        std::lock_guard lock(mutex);
        order.push_back("write");
    }
    void didWriteTag(int64_t tag, QVTCPSocketProtocol*) override {
        std::lock_guard lock(mutex);
        tags.push_back(tag);
    }
    void didCloseReadStreamWith(QVTCPSocketProtocol*) override {
        std::lock_guard lock(mutex);
        ++readEnds;
    }
    void didDisconnectWith(QVTCPSocketProtocol*, const std::optional<QVError>& e) override {
        std::lock_guard lock(mutex);
        ++disconnects;
        error = e;
        order.push_back("disconnect");
    }
    template <typename F>
    auto locked(F f) {
        std::lock_guard lock(mutex);
        return f();
    }
    bool waitConnects() {
        return waitUntil([&] { return locked([&] { return connects > 0; }); });
    }
    bool waitDisconnects() {
        return waitUntil([&] { return locked([&] { return disconnects > 0; }); });
    }
    bool waitReads(size_t n) {
        return waitUntil([&] { return locked([&] { return reads.size() >= n; }); });
    }
    std::string joinedReads() {
        return locked([&] {
            std::string all;
            for (auto& r : reads) all += r;
            return all;
        });
    }
};

class QVOSTLSSocketPeers : public ::testing::Test {
protected:
    void SetUp() override {
        if (!opensslAvailable()) GTEST_SKIP() << "openssl command not installed";
        pki = std::make_unique<TestPKI>();
        ASSERT_TRUE(pki->ok);
        trust(pki->caCert);
    }
    void TearDown() override {
        unsetenv("SSL_CERT_FILE");
        QVSSLUtils::reloadTrustStore();
    }
    void trust(const std::string& caFile) {
        setenv("SSL_CERT_FILE", caFile.c_str(), 1);
        QVSSLUtils::reloadTrustStore();
    }
    std::unique_ptr<OpenSSLServer> startOpenSSL(const std::string& alpn, bool requireSNI) {
        auto server =
            std::make_unique<OpenSSLServer>(*pki, alpn, pki->dir.file("s_server.log"), requireSNI);
        EXPECT_TRUE(server->ready());
        return server;
    }
    std::unique_ptr<TestPKI> pki;
};

// A TLS server of our own (GCDStreamSocket with server settings) that the
// test drives: it records what arrives and writes what the test asks.
class TLSServerHarness : public GCDStreamSocketDelegate {
public:
    std::mutex mutex;
    std::shared_ptr<GCDStreamSocket> listener;
    std::shared_ptr<GCDStreamSocket> peer;
    std::string received;
    bool peerClosed = false;
    bool peerEnded = false;  // half-close: the client's stream ended
    std::optional<QVError> closeError;
    GCDStreamSocketTLSSettings settings;
    qv::dispatch::QueuePtr queue = qv::dispatch::Queue::create("test.tls-server");

    static std::shared_ptr<TLSServerHarness> start(const TestPKI& pki) {
        auto h = std::make_shared<TLSServerHarness>();
        h->settings.isServer = true;
        h->settings.certificateChainPEM = readFile(pki.serverChain);
        h->settings.privateKeyPEM = readFile(pki.serverKey);
        h->listener = GCDStreamSocket::create(h, h->queue, h->queue);
        h->listener->acceptOnInterface(std::string("127.0.0.1"), 0);
        return h;
    }
    uint16_t port() { return listener->localPort(); }
    std::shared_ptr<GCDStreamSocket> accepted() {
        waitUntil([&] {
            std::lock_guard lock(mutex);
            return peer != nullptr;
        });
        std::lock_guard lock(mutex);
        return peer;
    }
    std::string got() {
        std::lock_guard lock(mutex);
        return received;
    }
    void socketDidAcceptNewSocket(GCDStreamSocket*, std::shared_ptr<GCDStreamSocket> s) override {
        s->startTLS(settings);
        s->readDataWithTimeout(-1, 0);
        std::lock_guard lock(mutex);
        peer = std::move(s);
    }
    void socketDidReadData(GCDStreamSocket* s, std::vector<uint8_t> data, int64_t) override {
        {
            std::lock_guard lock(mutex);
            received += text(data);
        }
        s->readDataWithTimeout(-1, 0);
    }
    void socketDidCloseReadStream(GCDStreamSocket*) override {
        std::lock_guard lock(mutex);
        peerEnded = true;
    }
    void socketDidDisconnect(GCDStreamSocket*, const std::optional<QVError>& e) override {
        std::lock_guard lock(mutex);
        peerClosed = true;
        closeError = e;
    }
};

struct TLSClient {
    std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
    std::shared_ptr<QVGCDTCPSocket> transport = QVGCDTCPSocket::create();
    std::shared_ptr<QVOSTLSSocket> tls;
    explicit TLSClient(std::vector<std::string> alpn = {}) {
        tls = QVOSTLSSocket::create(transport, std::move(alpn));
        tls->setDelegate(rec);
    }
};

}  // namespace

// TLS done by the raw socket itself, once per raw socket family.
class RawSocketTLS : public QVOSTLSSocketPeers, public ::testing::WithParamInterface<TCPFamily> {};

TEST_P(RawSocketTLS, ReachesOpenSSLServerWithSNIAndChecksTheServer) {
    auto server = startOpenSSL("", /*requireSNI=*/true);
    struct Case {
        std::string peerName;
        bool trustCA;
        bool skipVerify;
        bool works;
    };
    // Sessions resume by peer name and address: a verified one may serve a
    // later verified connection, so the unknown-CA cases come first.
    const Case cases[] = {
        {"localhost", false, false, false},  // unknown CA
        {"localhost", false, true, true},
        {"localhost", true, false, true},
        {"wrong.example", true, true, false},  // the server refuses that SNI
        {"127.0.0.2", true, true, true},
        {"127.0.0.2", true, false, false},  // not named by the certificate, and the
                                            // skipped session above is not reused
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.peerName + (tc.trustCA ? " trusted" : " unknown-ca") +
                     (tc.skipVerify ? " skip" : ""));
        trust(tc.trustCA ? pki->caCert : pki->otherCACert);
        auto rec = std::make_shared<Recorder>();
        auto sock = GetParam().make();
        sock->setDelegate(rec);
        sock->connectTo("127.0.0.1", server->port(), true, tc.peerName, tc.skipVerify, false);
        if (tc.works) {
            ASSERT_TRUE(rec->waitConnects());
            sock->write(bytes("hello\n"), 5);
            sock->readDataToData(bytes("\n"));
            ASSERT_TRUE(rec->waitReads(1));
            EXPECT_EQ(rec->locked([&] { return rec->reads[0]; }), "olleh\n");
            sock->disconnect();
            ASSERT_TRUE(rec->waitDisconnects());
        } else {
            ASSERT_TRUE(rec->waitDisconnects()) << server->log();
            rec->locked([&] {
                EXPECT_EQ(rec->connects, 0);
                ASSERT_TRUE(rec->error.has_value());
            });
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Families, RawSocketTLS, ::testing::ValuesIn(kTCPFamilies), tcpFamilyName);

TEST_F(QVOSTLSSocketPeers, LayeredTLSChecksALPNNameAndCertificate) {
    auto server = startOpenSSL("h2", /*requireSNI=*/false);
    struct Case {
        std::vector<std::string> alpn;
        std::string peerName;
        bool trustCA;
        bool skipVerify;
        bool works;
    };
    const Case cases[] = {
        {{"h2", "http/1.1"}, "localhost", true, false, true},
        {{}, "localhost", true, false, true},
        {{"http/1.1"}, "localhost", true, false, false},  // the server selects nothing
        {{"h2"}, "127.0.0.2", true, false, false},        // not named by the certificate
        {{"h2"}, "localhost", false, false, false},       // unknown CA
        {{"h2"}, "localhost", false, true, true},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.peerName + " alpn=" + std::to_string(tc.alpn.size()) +
                     (tc.trustCA ? "" : " unknown-ca") + (tc.skipVerify ? " skip" : ""));
        trust(tc.trustCA ? pki->caCert : pki->otherCACert);
        TLSClient c(tc.alpn);
        c.tls->connectTo("127.0.0.1", server->port(), false, tc.peerName, tc.skipVerify, false);
        if (tc.works) {
            ASSERT_TRUE(c.rec->waitConnects());
            c.tls->write(bytes("abc\n"));
            c.tls->write(bytes("defg\n"), 7);
            c.tls->readDataToData(bytes("\n"));
            ASSERT_TRUE(c.rec->waitReads(1));
            c.tls->readDataToData(bytes("\n"));
            ASSERT_TRUE(c.rec->waitReads(2));
            c.rec->locked([&] {
                EXPECT_EQ(c.rec->reads, (std::vector<std::string>{"cba\n", "gfed\n"}));
                EXPECT_EQ(c.rec->tags, (std::vector<int64_t>{-1, 7}));
            });
            c.tls->disconnect();
            ASSERT_TRUE(c.rec->waitDisconnects());
        } else {
            ASSERT_TRUE(c.rec->waitDisconnects());
            c.rec->locked([&] {
                EXPECT_EQ(c.rec->connects, 0);
                ASSERT_TRUE(c.rec->error.has_value());
                EXPECT_EQ(c.rec->error->domain, kCFStreamErrorDomainSSL);
            });
        }
    }
}

TEST_F(QVOSTLSSocketPeers, CertificateFailuresReachTheOwnerWithTheirReason) {
    auto cases = refusedCertificates(*pki);
    cases.push_back({"127.0.0.2", pki->serverChain, pki->serverKey,
                     GCDStreamSocketSSLHostNameMismatch, "IP address mismatch"});
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.reason);
        auto server = TLSServerHarness::start(*pki);
        server->settings.certificateChainPEM = readFile(tc.chain);
        server->settings.privateKeyPEM = readFile(tc.key);
        TLSClient c;
        c.tls->connectTo("127.0.0.1", server->port(), false, tc.peerName, false, false);
        ASSERT_TRUE(c.rec->waitDisconnects());
        c.rec->locked([&] {
            EXPECT_EQ(c.rec->connects, 0);
            EXPECT_EQ(c.rec->disconnects, 1);
            ASSERT_TRUE(c.rec->error.has_value());
            EXPECT_EQ(c.rec->error->domain, kCFStreamErrorDomainSSL);
            EXPECT_EQ(c.rec->error->code, tc.code);
            EXPECT_NE(c.rec->error->message.find(tc.reason), std::string::npos)
                << c.rec->error->message;
        });
    }
}

TEST_F(QVOSTLSSocketPeers, AStreamCutWithoutCloseNotifyIsAnError) {
    TLSCutServer cut(pki->serverChain, pki->serverKey, "partial");
    ASSERT_TRUE(cut.ok());
    TLSClient c;
    c.tls->connectTo("127.0.0.1", cut.port(), false, "localhost", false, false);
    ASSERT_TRUE(c.rec->waitConnects());
    c.tls->readData();
    ASSERT_TRUE(c.rec->waitDisconnects());
    EXPECT_EQ(c.rec->joinedReads(), "partial");
    c.rec->locked([&] {
        EXPECT_EQ(c.rec->disconnects, 1);
        ASSERT_TRUE(c.rec->error.has_value());
        EXPECT_EQ(c.rec->error->domain, kCFStreamErrorDomainSSL);
        EXPECT_EQ(c.rec->error->code, GCDStreamSocketSSLClosedAbort);
    });
}

TEST_F(QVOSTLSSocketPeers, PlaintextReadsHoldBackBytesForTheNextRequest) {
    auto server = TLSServerHarness::start(*pki);
    TLSClient c;
    c.tls->connectTo("127.0.0.1", server->port(), false, "localhost", false, false);
    ASSERT_TRUE(c.rec->waitConnects());
    auto peer = server->accepted();
    ASSERT_TRUE(peer);
    // A delimiter split across two TLS records is still found.
    peer->writeData(bytes("first li"), -1, 1);
    c.tls->readDataToData(bytes("\r\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    peer->writeData(bytes("ne\r\nabcdefgh"), -1, 2);
    ASSERT_TRUE(c.rec->waitReads(1));
    // Exact length from what is held back, then the rest with a plain read.
    c.tls->readDataToLength(3);
    ASSERT_TRUE(c.rec->waitReads(2));
    c.tls->readData();
    ASSERT_TRUE(c.rec->waitReads(3));
    c.rec->locked([&] {
        EXPECT_EQ(c.rec->reads, (std::vector<std::string>{"first line\r\n", "abc", "defgh"}));
    });
    // Bad lengths: 0 is ignored, more than 16 MiB closes.
    c.tls->readDataToLength(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(c.rec->locked([&] { return c.rec->disconnects; }), 0);
    c.tls->readDataToLength(16777217);
    ASSERT_TRUE(c.rec->waitDisconnects());
}

TEST_F(QVOSTLSSocketPeers, GracefulCloseDrainsWritesBeforeTheDisconnect) {
    auto server = TLSServerHarness::start(*pki);
    TLSClient c;
    c.tls->connectTo("127.0.0.1", server->port(), false, "localhost", false, false);
    ASSERT_TRUE(c.rec->waitConnects());
    std::string expected;
    for (int i = 0; i < 20; ++i) {
        std::string chunk(5000 + i, static_cast<char>('a' + i));
        expected += chunk;
        c.tls->write(bytes(chunk), i);
    }
    c.tls->disconnect();
    c.tls->write(bytes("too late"), 99);
    ASSERT_TRUE(c.rec->waitDisconnects());
    EXPECT_TRUE(waitUntil([&] { return server->got() == expected; }))
        << server->got().size() << " of " << expected.size();
    // The server sees our close_notify and an orderly end of stream.
    ASSERT_TRUE(waitUntil([&] { return std::lock_guard(server->mutex), server->peerClosed; }));
    EXPECT_EQ(server->closeError->message, "Socket closed by remote peer");
    c.rec->locked([&] {
        ASSERT_EQ(c.rec->tags.size(), 20u);
        for (int i = 0; i < 20; ++i) EXPECT_EQ(c.rec->tags[i], i);
        EXPECT_EQ(c.rec->order.back(), "disconnect");
        EXPECT_EQ(std::count(c.rec->order.begin(), c.rec->order.end(), "write"), 20);
    });
}

// Half-close through the layer: the write shutdown drains the writes, sends
// close_notify and ends the transport's sending side, so the server reads
// an orderly end of the client's stream and answers; the server's own
// close_notify reaches the owner as the end of the read stream, and the
// connection ends without an error once both sides have.
TEST_F(QVOSTLSSocketPeers, WriteShutdownSendsCloseNotifyAndTheAnswerStillComes) {
    auto server = TLSServerHarness::start(*pki);
    TLSClient c;
    ASSERT_TRUE(c.tls->enableHalfClose());
    c.tls->connectTo("127.0.0.1", server->port(), false, "localhost", false, false);
    ASSERT_TRUE(c.rec->waitConnects());
    auto peer = server->accepted();
    ASSERT_TRUE(peer);
    peer->setAutoDisconnectOnClosedReadStream(false);
    peer->performBlock([] {});
    std::string expected;
    for (int i = 0; i < 20; ++i) {
        std::string chunk(5000 + i, static_cast<char>('a' + i));
        expected += chunk;
        c.tls->write(bytes(chunk), i);
    }
    c.tls->shutdownWrite();
    c.tls->write(bytes("too late"), 99);
    ASSERT_TRUE(waitUntil([&] { return std::lock_guard(server->mutex), server->peerEnded; }))
        << "the server did not read an orderly end of the client's stream";
    EXPECT_EQ(server->got(), expected);
    EXPECT_FALSE((std::lock_guard(server->mutex), server->peerClosed));

    peer->writeData(bytes("answer"), -1, 1);
    peer->closeWriteStreamAfterWriting();
    c.tls->readData();
    ASSERT_TRUE(c.rec->waitReads(1));
    // The end of the stream comes in place of the next read, as the relay
    // asks for one.
    c.tls->readData();
    ASSERT_TRUE(c.rec->waitDisconnects());
    EXPECT_EQ(c.rec->joinedReads(), "answer");
    c.rec->locked([&] {
        EXPECT_EQ(c.rec->readEnds, 1);
        EXPECT_FALSE(c.rec->error.has_value());
        ASSERT_EQ(c.rec->tags.size(), 20u);
    });
    ASSERT_TRUE(waitUntil([&] { return std::lock_guard(server->mutex), server->peerClosed; }));
    EXPECT_FALSE((std::lock_guard(server->mutex), server->closeError.has_value()));
}

TEST_F(QVOSTLSSocketPeers, ServerCloseNotifyDeliversTheRestThenCloses) {
    auto server = TLSServerHarness::start(*pki);
    TLSClient c;
    c.tls->connectTo("127.0.0.1", server->port(), false, "localhost", false, false);
    ASSERT_TRUE(c.rec->waitConnects());
    auto peer = server->accepted();
    peer->writeData(bytes("goodbye"), -1, 1);
    peer->disconnectAfterWriting();
    c.tls->readData();
    ASSERT_TRUE(c.rec->waitDisconnects());
    EXPECT_EQ(c.rec->joinedReads(), "goodbye");
    c.rec->locked([&] {
        EXPECT_EQ(c.rec->disconnects, 1);
        // An orderly close (as a raw socket reports its peer's), not a cut.
        if (c.rec->error) {
            EXPECT_EQ(c.rec->error->domain, GCDStreamSocketErrorDomain);
        }
    });
}

TEST_F(QVOSTLSSocketPeers, WriteAdmissionBeyond32MiBForcesTheClose) {
    auto server = TLSServerHarness::start(*pki);
    TLSClient c;
    c.tls->connectTo("127.0.0.1", server->port(), false, "localhost", false, false);
    ASSERT_TRUE(c.rec->waitConnects());
    std::vector<uint8_t> tooBig(33554433, 'q');
    c.tls->write(tooBig, 1);
    ASSERT_TRUE(c.rec->waitDisconnects());
    c.rec->locked([&] {
        EXPECT_TRUE(c.rec->tags.empty());
        EXPECT_EQ(c.rec->disconnects, 1);
    });
}

TEST(QVOSTLSSocket, TransportThatNeverConnectsGivesOneDisconnect) {
    TLSClient c;
    c.tls->connectTo("127.0.0.1", freePort(), false, "localhost", false, false);
    ASSERT_TRUE(c.rec->waitDisconnects());
    // Reads and writes before a connection are dropped.
    c.tls->readData();
    c.tls->write(bytes("x"), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c.rec->locked([&] {
        EXPECT_EQ(c.rec->disconnects, 1);
        EXPECT_EQ(c.rec->connects, 0);
        EXPECT_TRUE(c.rec->tags.empty());
        EXPECT_TRUE(c.rec->error.has_value());
    });
}
