// The TLS endpoint against a real TLS server: nginx terminates TLS (stream
// module) in front of a plain echo, with the test CA's certificate for
// "localhost". Descriptor mode reads a connected socket itself; carried mode
// has its ciphertext moved by an engine stream socket, as the dispatch-based
// socket does.

#include "QVTLSConnection.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>

#include "QVRawSocketManager.h"
#include "QVSSLUtils.h"
#include "SocketTestPeers.h"

namespace {

using sockettest::bytes;
using sockettest::ByteStream;
using sockettest::TCPServer;
using sockettest::TestPKI;
using sockettest::text;
using sockettest::waitUntil;

// nginx's stream module terminating TLS for 127.0.0.1 and proxying the
// plaintext to `backendPort`.
class NginxTLSTerminator {
public:
    NginxTLSTerminator(const TestPKI& pki, uint16_t backendPort) : port_(sockettest::freePort()) {
        const std::string prefix = dir_.path() + "/";
        std::ofstream(dir_.file("nginx.conf"))
            << "load_module /usr/lib/nginx/modules/ngx_stream_module.so;\n"
               "daemon off;\nmaster_process off;\nworker_processes 1;\npid "
            << prefix << "nginx.pid;\nerror_log " << prefix
            << "error.log info;\nevents {}\nstream {\n  server {\n    listen 127.0.0.1:" << port_
            << " ssl;\n    ssl_certificate " << pki.serverChain << ";\n    ssl_certificate_key "
            << pki.serverKey << ";\n    proxy_pass 127.0.0.1:" << backendPort << ";\n  }\n}\n";
        process_ = std::make_unique<sockettest::Process>(
            std::vector<std::string>{"nginx", "-p", prefix, "-e", prefix + "error.log", "-c",
                                     dir_.file("nginx.conf")},
            dir_.file("nginx.out"));
        ready_ = process_->started() && waitUntil([this] { return sockettest::canConnect(port_); },
                                                  std::chrono::milliseconds(15000));
    }
    bool ready() const { return ready_; }
    uint16_t port() const { return port_; }
    std::string log() const { return sockettest::readFile(dir_.file("nginx.out")); }

private:
    sockettest::TempDir dir_;
    uint16_t port_;
    std::unique_ptr<sockettest::Process> process_;
    bool ready_ = false;
};

// The owner: records what the connection reports; `onConnect` and `onRead`
// let a test drive it from the delegate queue.
class Owner : public QVTLSConnectionDelegate {
public:
    std::mutex mutex;
    std::condition_variable changed;
    int connects = 0, disconnects = 0;
    std::vector<std::vector<uint8_t>> reads;
    std::vector<int64_t> writtenTags;
    std::function<void(QVTLSConnection*)> onConnect;
    std::function<void(std::vector<uint8_t>&, QVTLSConnection*)> onRead;
    std::function<void(int64_t, QVTLSConnection*)> onWrite;
    // Carried mode: the network the ciphertext travels on.
    std::shared_ptr<QVTCPSocketProtocol> network;

    void didConnectTLSConnection(QVTLSConnection* c) override {
        {
            std::lock_guard lock(mutex);
            ++connects;
        }
        changed.notify_all();
        if (onConnect) onConnect(c);
    }
    void didDisconnectTLSConnection(QVTLSConnection*) override {
        {
            std::lock_guard lock(mutex);
            ++disconnects;
        }
        changed.notify_all();
    }
    void didWriteTLSData(std::shared_ptr<const std::vector<uint8_t>>, int64_t tag,
                         QVTLSConnection* c) override {
        {
            std::lock_guard lock(mutex);
            writtenTags.push_back(tag);
        }
        if (onWrite) onWrite(tag, c);
    }
    void didReadTLSData(std::vector<uint8_t> data, QVTLSConnection* c) override {
        if (onRead) {
            onRead(data, c);
            return;
        }
        {
            std::lock_guard lock(mutex);
            reads.push_back(std::move(data));
        }
        changed.notify_all();
    }
    void didWriteDataForServer(QVTLSConnection*) override { network->readData(); }
    void didReadDataForServer(std::shared_ptr<const std::vector<uint8_t>> data,
                              QVTLSConnection*) override {
        network->write(data, 0);
    }

    template <typename F>
    bool waitFor(F done, std::chrono::seconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, done);
    }
};

// Carries carried-mode ciphertext between a TLS connection and the network
// socket, one network write and one network read at a time.
class Carrier : public QVTCPSocketDelegate {
public:
    std::weak_ptr<QVTLSConnection> tls;
    std::atomic<bool> connected{false};
    void didConnectWith(QVTCPSocketProtocol* s) override {
        connected = true;
        s->readData();
    }
    void didRead(std::vector<uint8_t> data, QVTCPSocketProtocol*) override {
        if (auto t = tls.lock()) t->writeDataForServer(std::move(data));
    }
    void didWrite(const std::vector<uint8_t>*, QVTCPSocketProtocol*) override {
        if (auto t = tls.lock()) t->readDataForServer();
    }
    void didDisconnectWith(QVTCPSocketProtocol*, const std::optional<QVError>&) override {
        if (auto t = tls.lock()) t->writeDataForServer({});
    }
};

int connectTo(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

class TLSConnectionThroughNginx : public ::testing::Test {
protected:
    void SetUp() override {
        if (!sockettest::opensslAvailable()) GTEST_SKIP() << "openssl command not installed";
        ASSERT_TRUE(pki.ok);
        setenv("SSL_CERT_FILE", pki.caCert.c_str(), 1);
        QVSSLUtils::reloadTrustStore();
        nginx = std::make_unique<NginxTLSTerminator>(pki, echo.port());
        ASSERT_TRUE(nginx->ready()) << nginx->log();
    }
    void TearDown() override {
        unsetenv("SSL_CERT_FILE");
        QVSSLUtils::reloadTrustStore();
        for (int fd : fds) ::close(fd);
    }
    int connectedFD() {
        int fd = connectTo(nginx->port());
        if (fd >= 0) fds.push_back(fd);
        return fd;
    }

    TestPKI pki;
    TCPServer echo{TCPServer::echo};
    std::unique_ptr<NginxTLSTerminator> nginx;
    std::vector<int> fds;
};

}  // namespace

TEST_F(TLSConnectionThroughNginx, DescriptorModeCarries64MiBBothWays) {
    constexpr size_t kTotal = 64u << 20, kWrite = 1u << 20;
    auto owner = std::make_shared<Owner>();
    std::atomic<size_t> received{0};
    std::atomic<bool> mismatch{false};
    ByteStream source(42), expected(42);
    std::vector<uint8_t> want;
    // Writes follow one another as each is taken; reads check every byte.
    auto writeNext = [&, sent = size_t(0)](QVTLSConnection* c) mutable {
        if (sent >= kTotal) return;
        auto block = std::make_shared<std::vector<uint8_t>>(kWrite);
        source.fill(block->data(), kWrite);
        sent += kWrite;
        c->write(std::shared_ptr<const std::vector<uint8_t>>(std::move(block)),
                 static_cast<int64_t>(sent / kWrite));
    };
    owner->onConnect = [&](QVTLSConnection* c) {
        writeNext(c);
        c->readData();
    };
    owner->onWrite = [&](int64_t, QVTLSConnection* c) { writeNext(c); };
    owner->onRead = [&](std::vector<uint8_t>& data, QVTLSConnection* c) {
        want.resize(data.size());
        expected.fill(want.data(), want.size());
        if (want != data) mismatch = true;
        received += data.size();
        if (received < kTotal) c->readData();
        owner->changed.notify_all();
    };
    auto tls = QVTLSConnection::initWithFD(connectedFD(), "localhost", false, owner, nullptr);
    ASSERT_TRUE(tls);
    EXPECT_FALSE(tls->carriesCiphertext());
    tls->startTLS();
    EXPECT_TRUE(owner->waitFor([&] { return received >= kTotal || owner->disconnects > 0; },
                               std::chrono::seconds(120)))
        << nginx->log();
    EXPECT_EQ(received, kTotal);
    EXPECT_FALSE(mismatch);
    EXPECT_TRUE(tls->isConnected());
    std::lock_guard lock(owner->mutex);
    ASSERT_EQ(owner->writtenTags.size(), kTotal / kWrite);
    for (size_t i = 0; i < owner->writtenTags.size(); ++i)
        EXPECT_EQ(owner->writtenTags[i], static_cast<int64_t>(i + 1));
    tls->stop();
}

TEST_F(TLSConnectionThroughNginx, ChecksTheServerUnlessToldNotTo) {
    struct Case {
        const char* peerName;
        bool skipVerify;
        bool connects;
    } cases[] = {
        {"localhost", false, true},
        {"other.example", false, false},  // not the certificate's name
        {"other.example", true, true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.peerName + std::string(tc.skipVerify ? " skip-verify" : ""));
        auto owner = std::make_shared<Owner>();
        auto tls =
            QVTLSConnection::initWithFD(connectedFD(), tc.peerName, tc.skipVerify, owner, nullptr);
        ASSERT_TRUE(tls);
        tls->startTLS();
        ASSERT_TRUE(owner->waitFor([&] { return owner->connects + owner->disconnects > 0; }));
        std::lock_guard lock(owner->mutex);
        EXPECT_EQ(owner->connects, tc.connects ? 1 : 0);
        EXPECT_EQ(tls->isConnected(), tc.connects);
    }
    // Plaintext asked of a connection that is not up is ignored.
    auto owner = std::make_shared<Owner>();
    auto idle = QVTLSConnection::initWithFD(connectedFD(), "localhost", false, owner, nullptr);
    idle->write(bytes("early"), 1);
    idle->readData();
    idle->stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard lock(owner->mutex);
    EXPECT_TRUE(owner->writtenTags.empty());
    EXPECT_EQ(owner->disconnects, 0);
}

TEST_F(TLSConnectionThroughNginx, CarriedModeReadsByLengthDelimiterAndMaximum) {
    auto owner = std::make_shared<Owner>();
    auto carrier = std::make_shared<Carrier>();
    auto tls = QVTLSConnection::initWithPeerName("localhost", false, owner, nullptr);
    ASSERT_TRUE(tls);
    EXPECT_TRUE(tls->carriesCiphertext());
    carrier->tls = tls;
    owner->network = QVRawSocketManager::sharedInstance().getRawTCPSocket();
    owner->network->setDelegate(carrier);
    owner->network->connectTo("127.0.0.1", nginx->port(), false, "", false, false);
    ASSERT_TRUE(waitUntil([&] { return carrier->connected.load(); }));
    tls->readDataForServer();
    tls->startTLS();
    ASSERT_TRUE(owner->waitFor([&] { return owner->connects + owner->disconnects > 0; }));
    ASSERT_TRUE(tls->isConnected()) << nginx->log();

    tls->write(bytes("first line\r\nsecond\r\n"), 7);
    auto nextRead = [&](auto ask) {
        size_t before;
        {
            std::lock_guard lock(owner->mutex);
            before = owner->reads.size();
        }
        ask();
        EXPECT_TRUE(owner->waitFor([&] { return owner->reads.size() > before; }));
        std::lock_guard lock(owner->mutex);
        return owner->reads.size() > before ? text(owner->reads.back()) : std::string();
    };
    EXPECT_EQ(nextRead([&] { tls->readDataToData(bytes("\r\n")); }), "first line\r\n");
    EXPECT_EQ(nextRead([&] { tls->readDataToLength(3); }), "sec");
    EXPECT_EQ(nextRead([&] { tls->readDataToMaxLength(100); }), "ond\r\n");
    // A length that arrives in parts is delivered whole.
    std::vector<uint8_t> big(300000);
    ByteStream(5).fill(big.data(), big.size());
    tls->write(big, 8);
    EXPECT_EQ(nextRead([&] { tls->readDataToLength(static_cast<int64_t>(big.size())); }),
              text(big));
    {
        std::lock_guard lock(owner->mutex);
        EXPECT_EQ(owner->writtenTags, (std::vector<int64_t>{7, 8}));
    }
    // The network ending ends the connection once.
    owner->network->forceDisconnect();
    tls->writeDataForServer({});
    tls->readData();
    EXPECT_TRUE(owner->waitFor([&] { return owner->disconnects == 1; }));
    EXPECT_FALSE(tls->isConnected());
    tls->stop();
}
