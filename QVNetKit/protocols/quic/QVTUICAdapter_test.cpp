// The TUIC adapters against our own TUIC server (no packaged one exists):
// TCP legs forwarded to a loopback echo, UDP flows to a loopback echo and to
// dnsmasq, and the failures a client must report.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "AdapterTestSupport.h"
#include "DNSTestPeers.h"
#include "NotificationCenter.h"
#include "QVLogTestSupport.h"
#include "QVPolicyTransferOptions.h"
#include "QVSocks5AdapterFactory.h"
#include "QVTUICAdapterFactory.h"
#include "QVTUICAdapterSocket.h"
#include "QVTUICUDPAdapter.h"
#include "QVTimerManager.h"
#include "SocketTestPeers.h"
#include "TUICTestServer.h"
#include "TestCATrust.h"
#include "UpstreamTestPeers.h"

namespace {

using Bytes = std::vector<uint8_t>;
using sockettest::waitUntil;
using namespace std::chrono_literals;

constexpr const char* kUUID = "6f1c1b2e-4a5d-4e8f-9b0a-1c2d3e4f5a6b";
const Bytes kUUIDBytes{0x6f, 0x1c, 0x1b, 0x2e, 0x4a, 0x5d, 0x4e, 0x8f,
                       0x9b, 0x0a, 0x1c, 0x2d, 0x3e, 0x4f, 0x5a, 0x6b};
constexpr const char* kPassword = "correct horse";

tuictest::TUICTestServer::Options serverOptions(uint64_t idleMs = 30000) {
    tuictest::TUICTestServer::Options options;
    options.uuid = kUUIDBytes;
    options.password = kPassword;
    options.idleTimeoutMs = idleMs;
    return options;
}

QVPolicyTransferOptions policyOptions() {
    QVPolicyTransferOptions options;
    options.sni = "localhost";
    options.skipVerify = true;
    return options;
}

// Drives one TCP leg the way the tunnel does, with the relay's pacing: a
// write is followed by the next only after its completion.
class Leg : public QVSocketDelegate, public std::enable_shared_from_this<Leg> {
public:
    void open(const std::shared_ptr<QVAdapterSocket>& adapter, const std::string& host,
              int64_t port) {
        adapter_ = adapter;
        adapter->initInternalSocket();
        adapter->setDelegate(weak_from_this());
        adapter->openSocketWith(adaptertest::sessionTo(host, port));
    }
    void didConnectWith(QVSocketProtocol* socket) override {
        ++connects_;
        socket->startAdapter();
    }
    void didBecomeReadyToForwardWith(QVSocketProtocol*) override {
        ++readies_;
        adapter_->readData();
    }
    void didRead(std::vector<uint8_t> data, QVSocketProtocol*) override {
        std::lock_guard lock(mutex_);
        if (checker_) {
            // Checked as it comes instead of kept.
            Bytes expected(data.size());
            checker_->fill(expected.data(), expected.size());
            if (expected != data && mismatchAt_ < 0) mismatchAt_ = int64_t(checked_);
            checked_ += data.size();
            return;
        }
        received_.insert(received_.end(), data.begin(), data.end());
    }
    void checkAgainst(uint64_t seed) {
        std::lock_guard lock(mutex_);
        checker_.emplace(seed);
    }
    size_t checkedSize() {
        std::lock_guard lock(mutex_);
        return checked_;
    }
    int64_t mismatchAt() {
        std::lock_guard lock(mutex_);
        return mismatchAt_;
    }
    void didWrite(const std::vector<uint8_t>*, QVSocketProtocol*) override { ++writes_; }
    void didDisconnectWith(QVSocketProtocol*, const std::optional<QVError>& error) override {
        std::lock_guard lock(mutex_);
        error_ = error;
        ++disconnects_;
    }
    void didReceive(std::shared_ptr<QVConnectSession>, QVSocketProtocol*) override {}
    void recordDataLength(int64_t, bool) override {}

    bool waitReady() {
        return waitUntil([this] { return readies_ > 0; }, 15s);
    }
    bool waitClosed(std::chrono::milliseconds limit = 15s) {
        return waitUntil([this] { return disconnects_ > 0; }, limit);
    }
    // Writes all of `data` in chunks, each after the last one completed.
    bool send(const Bytes& data, size_t chunk = 16384) {
        for (size_t at = 0; at < data.size(); at += chunk) {
            const int before = writes_.load();
            adapter_->write(Bytes(data.begin() + long(at),
                                  data.begin() + long(std::min(data.size(), at + chunk))));
            if (!waitUntil([&] { return writes_.load() > before || disconnects_ > 0; }, 15s) ||
                disconnects_ > 0)
                return false;
        }
        return true;
    }
    size_t receivedSize() {
        std::lock_guard lock(mutex_);
        return received_.size();
    }
    Bytes received() {
        std::lock_guard lock(mutex_);
        return received_;
    }
    std::optional<QVError> error() {
        std::lock_guard lock(mutex_);
        return error_;
    }
    int disconnects() const { return disconnects_.load(); }
    int connects() const { return connects_.load(); }
    const std::shared_ptr<QVAdapterSocket>& adapter() const { return adapter_; }

private:
    std::shared_ptr<QVAdapterSocket> adapter_;
    std::atomic<int> connects_{0}, readies_{0}, writes_{0}, disconnects_{0};
    std::mutex mutex_;
    Bytes received_;
    std::optional<QVError> error_;
    std::optional<sockettest::ByteStream> checker_;
    size_t checked_ = 0;
    int64_t mismatchAt_ = -1;
};

Bytes pattern(uint64_t seed, size_t length) {
    Bytes data(length);
    sockettest::ByteStream(seed).fill(data.data(), length);
    return data;
}

class TUICAdapterTest : public ::testing::Test {
protected:
    void SetUp() override {
        server_ =
            std::make_unique<tuictest::TUICTestServer>(sockettest::sharedPKI(), serverOptions());
        ASSERT_TRUE(server_->ready());
    }
    std::shared_ptr<QVTUICAdapterFactory> factory(std::string uuid = kUUID,
                                                  std::string password = kPassword) {
        auto made = QVTUICAdapterFactory::initWithHost(
            "127.0.0.1", server_->port(), std::move(uuid), std::move(password), policyOptions());
        made->name = "tuic-test";
        return made;
    }

    sockettest::TCPServer echo_{sockettest::TCPServer::echo};
    std::unique_ptr<tuictest::TUICTestServer> server_;
};

TEST_F(TUICAdapterTest, FactoryDefaultsAndTheSocketItHandsOut) {
    QVPolicyTransferOptions bare;
    auto plain = QVTUICAdapterFactory::initWithHost("192.0.2.7", 443, kUUID, kPassword, bare);
    EXPECT_EQ(plain->peerName(), "192.0.2.7");
    EXPECT_EQ(plain->alpn(), std::vector<std::string>{"h3"});
    EXPECT_TRUE(plain->transportNeedsUpstreamUDP);
    EXPECT_TRUE(plain->udpChainingSupported);
    EXPECT_TRUE(plain->udpAvailable());

    QVPolicyTransferOptions options;
    options.sni = "front.test";
    options.alpn = {"tuic", "h3"};
    options.skipVerify = true;
    auto tuned = QVTUICAdapterFactory::initWithHost("192.0.2.1", 443, kUUID, kPassword, options);
    tuned->name = "T";
    auto socket = std::dynamic_pointer_cast<QVTUICAdapterSocket>(tuned->getAdapterSocket());
    ASSERT_TRUE(socket);
    EXPECT_EQ(socket->name(), "T");
    EXPECT_EQ(socket->peerName(), "front.test");
    EXPECT_EQ(socket->alpn(), (std::vector<std::string>{"tuic", "h3"}));
    EXPECT_TRUE(socket->skipVerify());
    EXPECT_EQ(socket->internalStatus(), 0u);
    // Every TCP connection gets a leg (and a QUIC connection) of its own.
    EXPECT_NE(tuned->getAdapterSocket(), tuned->getAdapterSocket());
}

TEST_F(TUICAdapterTest, HundredTransfersOf64KiBEachOnItsOwnConnection) {
    auto policy = factory();
    constexpr int kTransfers = 100;
    for (int i = 0; i < kTransfers; ++i) {
        auto leg = std::make_shared<Leg>();
        leg->open(policy->getAdapterSocket(), "127.0.0.1", echo_.port());
        ASSERT_TRUE(leg->waitReady()) << i << " open " << server_->connectionsOpen()
                                      << " handshakes " << server_->handshakes();
        const Bytes data = pattern(uint64_t(i) + 1, 64 * 1024);
        ASSERT_TRUE(leg->send(data)) << i;
        ASSERT_TRUE(waitUntil([&] { return leg->receivedSize() >= data.size(); }, 15s)) << i;
        ASSERT_EQ(leg->received(), data) << i;
        leg->adapter()->disconnect();
    }
    EXPECT_EQ(server_->handshakes(), kTransfers);
    EXPECT_EQ(server_->authenticated(), kTransfers);
    EXPECT_EQ(server_->connects(), kTransfers);
    EXPECT_EQ(server_->authenticationFailures(), 0);
    EXPECT_EQ(server_->lastConnectTarget(), "127.0.0.1:" + std::to_string(echo_.port()));
}

TEST_F(TUICAdapterTest, LargeTransferBothWays) {
    // 256 MiB each way, checked as it comes back.
    const size_t total = 256u << 20;
    auto leg = std::make_shared<Leg>();
    leg->checkAgainst(77);
    leg->open(factory()->getAdapterSocket(), "localhost", echo_.port());
    ASSERT_TRUE(leg->waitReady());
    sockettest::ByteStream out(77);
    constexpr size_t kChunk = 1 << 20;
    Bytes chunk(kChunk);
    for (size_t sent = 0; sent < total; sent += kChunk) {
        out.fill(chunk.data(), kChunk);
        ASSERT_TRUE(leg->send(chunk, 64 * 1024));
        // The echo is kept no more than a few MiB behind.
        ASSERT_TRUE(waitUntil([&] { return leg->checkedSize() + (8u << 20) >= sent; }, 30s));
    }
    ASSERT_TRUE(waitUntil([&] { return leg->checkedSize() >= total; }, 60s));
    EXPECT_EQ(leg->checkedSize(), total);
    EXPECT_EQ(leg->mismatchAt(), -1);
    // A name goes to the server as a name.
    EXPECT_EQ(server_->lastConnectTarget(), "localhost:" + std::to_string(echo_.port()));
}

TEST_F(TUICAdapterTest, DestinationClosingEndsTheLegAfterItsLastBytes) {
    sockettest::TCPServer greeter([](int fd) {
        const std::string hello = "hello, then goodbye";
        ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
    });
    auto leg = std::make_shared<Leg>();
    leg->open(factory()->getAdapterSocket(), "127.0.0.1", greeter.port());
    ASSERT_TRUE(leg->waitReady());
    ASSERT_TRUE(leg->waitClosed());
    EXPECT_EQ(sockettest::text(leg->received()), "hello, then goodbye");
    EXPECT_EQ(leg->disconnects(), 1);
}

// With the certificate checked: the policy's server name must be one the
// server's certificate names, under a trusted CA.
TEST_F(TUICAdapterTest, ServerCertificateIsCheckedAgainstThePolicysServerName) {
    // The test CA as the trust file, set here: a test before this one may
    // have cleared the variable that the shared PKI set once.
    const quictest::TestCATrust trust;
    for (const auto& [sni, accepted] :
         std::vector<std::pair<std::string, bool>>{{"localhost", true}, {"other.example", false}}) {
        QVPolicyTransferOptions options;
        options.sni = sni;
        auto policy = QVTUICAdapterFactory::initWithHost("127.0.0.1", server_->port(), kUUID,
                                                         kPassword, options);
        auto leg = std::make_shared<Leg>();
        leg->open(policy->getAdapterSocket(), "127.0.0.1", echo_.port());
        if (accepted) {
            ASSERT_TRUE(leg->waitReady()) << sni;
            ASSERT_TRUE(leg->send(sockettest::bytes("checked")));
            ASSERT_TRUE(waitUntil([&] { return leg->receivedSize() == 7; }, 15s)) << sni;
            leg->adapter()->disconnect();
        } else {
            ASSERT_TRUE(leg->waitClosed()) << sni;
            ASSERT_TRUE(leg->error()) << sni;
            EXPECT_EQ(leg->error()->domain, "QVQUIC") << sni;
            EXPECT_EQ(leg->connects(), 0) << sni;
        }
    }
    EXPECT_EQ(server_->authenticated(), 1);
}

TEST_F(TUICAdapterTest, WrongCredentialsAreRefused) {
    struct Case {
        const char* what;
        std::string uuid, password;
        int serverFailures;  // Authenticate commands the server refused
        const char* logLine;
    };
    const Case cases[] = {
        {"another UUID", "00000000-0000-4000-8000-000000000000", kPassword, 1, nullptr},
        {"another password (token)", kUUID, "wrong", 1, nullptr},
        {"UUID that does not parse", "not-a-uuid", kPassword, 0, "Invalid TUIC UUID"},
    };
    for (const auto& c : cases) {
        const int failuresBefore = server_->authenticationFailures();
        qv::test::LogCapture log;
        auto leg = std::make_shared<Leg>();
        leg->open(factory(c.uuid, c.password)->getAdapterSocket(), "127.0.0.1", echo_.port());
        ASSERT_TRUE(leg->waitClosed()) << c.what;
        EXPECT_EQ(server_->authenticationFailures() - failuresBefore, c.serverFailures) << c.what;
        if (c.serverFailures) {
            // Closed by the server: the QUIC connection's error.
            ASSERT_TRUE(leg->error()) << c.what;
            EXPECT_EQ(leg->error()->domain, "QVQUIC") << c.what;
        }
        if (c.logLine) {
            EXPECT_TRUE(log.contains(c.logLine)) << c.what;
        }
        // Nothing was forwarded for it.
        EXPECT_TRUE(leg->received().empty()) << c.what;
    }
    EXPECT_EQ(server_->connects(), 0);
}

TEST_F(TUICAdapterTest, ServerClosingMidStreamEndsTheLegWithItsError) {
    auto leg = std::make_shared<Leg>();
    leg->open(factory()->getAdapterSocket(), "127.0.0.1", echo_.port());
    ASSERT_TRUE(leg->waitReady());
    ASSERT_TRUE(leg->send(pattern(5, 32 * 1024)));
    ASSERT_TRUE(waitUntil([&] { return leg->receivedSize() >= 32 * 1024; }, 15s));
    server_->closeAll();
    ASSERT_TRUE(leg->waitClosed());
    ASSERT_TRUE(leg->error());
    EXPECT_EQ(leg->error()->domain, "QVQUIC");
    EXPECT_EQ(leg->disconnects(), 1);
    EXPECT_EQ(leg->adapter()->status(), QVAdapterSocketStatusDisconnected);
}

TEST(TUICAdapterSilence, ServerGoingSilentEndsTheLegAtItsIdleTimeout) {
    tuictest::TUICTestServer server(sockettest::sharedPKI(), serverOptions(2000));
    ASSERT_TRUE(server.ready());
    sockettest::TCPServer echo(sockettest::TCPServer::echo);
    auto policy = QVTUICAdapterFactory::initWithHost("127.0.0.1", server.port(), kUUID, kPassword,
                                                     policyOptions());
    auto leg = std::make_shared<Leg>();
    leg->open(policy->getAdapterSocket(), "127.0.0.1", echo.port());
    ASSERT_TRUE(leg->waitReady());
    server.setSilent(true);
    leg->adapter()->write(pattern(9, 4096));
    ASSERT_TRUE(leg->waitClosed(20s));
    ASSERT_TRUE(leg->error());
    EXPECT_EQ(leg->error()->domain, "QVQUIC");
    EXPECT_EQ(leg->disconnects(), 1);
    EXPECT_TRUE(leg->received().empty());
}

// ---- UDP --------------------------------------------------------------------

class UDPRecorder : public QVUDPAdapterDelegate {
public:
    void didSendUDPTag(int64_t tag) override {
        std::lock_guard lock(mutex_);
        sent_.insert(tag);
    }
    void didNotSendUDPTag(int64_t tag) override {
        std::lock_guard lock(mutex_);
        notSent_.insert(tag);
    }
    void didReceiveData(std::vector<uint8_t> data, const std::string& fromHost, int64_t fromPort,
                        const std::string& toHost, int64_t toPort, QVBaseUDPAdapter*) override {
        std::lock_guard lock(mutex_);
        received_.push_back({std::move(data), fromHost, fromPort, toHost, toPort});
    }
    struct Datagram {
        Bytes data;
        std::string fromHost;
        int64_t fromPort;
        std::string toHost;
        int64_t toPort;
    };
    std::vector<Datagram> received() {
        std::lock_guard lock(mutex_);
        return received_;
    }
    size_t receivedCount() {
        std::lock_guard lock(mutex_);
        return received_.size();
    }
    size_t sentCount() {
        std::lock_guard lock(mutex_);
        return sent_.size();
    }
    size_t notSentCount() {
        std::lock_guard lock(mutex_);
        return notSent_.size();
    }

private:
    std::mutex mutex_;
    std::set<int64_t> sent_, notSent_;
    std::vector<Datagram> received_;
};

// The datagram of index i: its size and bytes are functions of i.
Bytes numbered(uint32_t i) {
    static const size_t sizes[] = {4, 20, 100, 512, 1200, 1400, 3000, 9000, 1350};
    Bytes data = pattern(i + 1000, sizes[i % 9]);
    data[0] = uint8_t(i >> 24);
    data[1] = uint8_t(i >> 16);
    data[2] = uint8_t(i >> 8);
    data[3] = uint8_t(i);
    return data;
}

TEST_F(TUICAdapterTest, TenThousandDatagramsOfMixedSizesToAUDPEcho) {
    sockettest::UDPEcho udpEcho;
    auto policy = factory();
    auto adapter = std::dynamic_pointer_cast<QVTUICUDPAdapter>(policy->getUDPAdapter());
    ASSERT_TRUE(adapter);
    EXPECT_EQ(policy->getUDPAdapter(), adapter);  // one per policy
    auto recorder = std::make_shared<UDPRecorder>();
    adapter->setDelegate(recorder);

    constexpr uint32_t kCount = 10000;
    constexpr uint32_t kWindow = 32;
    // The hop from the server to the echo is plain loopback UDP, which may
    // drop a datagram when the echo's receive buffer is full; the window
    // keeps that rare, and the checks below count what the echo took.
    auto answered = [&] { return recorder->receivedCount() + kWindow; };
    // Written before the connection is up: queued, then sent once it is.
    for (uint32_t i = 0; i < kWindow; ++i)
        adapter->writeUDPData(numbered(i), "127.0.0.1", 40000, "127.0.0.1", udpEcho.port(),
                              int64_t(i) + 1);
    uint32_t written = kWindow;
    while (written < kCount) {
        const uint32_t lost = written - std::min<uint32_t>(written, uint32_t(udpEcho.received()));
        ASSERT_TRUE(waitUntil(
            [&] {
                const uint32_t dropped = uint32_t(server_->packetsIn()) -
                                         std::min<uint32_t>(uint32_t(server_->packetsIn()),
                                                            uint32_t(udpEcho.received()));
                return answered() + dropped > written;
            },
            20s))
            << "echoes: " << recorder->receivedCount() << " of " << written << " (" << lost << ")";
        for (uint32_t n = 0; n < 8 && written < kCount; ++n, ++written)
            adapter->writeUDPData(numbered(written), "127.0.0.1", 40000, "127.0.0.1",
                                  udpEcho.port(), int64_t(written) + 1);
    }
    // Every datagram reached the server over QUIC, and every one the echo
    // took came back.
    ASSERT_TRUE(waitUntil([&] { return server_->packetsIn() == int(kCount); }, 30s));
    ASSERT_TRUE(
        waitUntil([&] { return recorder->receivedCount() >= size_t(udpEcho.received()); }, 30s))
        << recorder->receivedCount() << " echoes, not sent " << recorder->notSentCount()
        << ", server in " << server_->packetsIn() << " out " << server_->packetsOut() << ", echo "
        << udpEcho.received();
    // What the loopback hop to the echo dropped stays small even on a loaded
    // machine (12 in 10,000 were seen); a fault of ours loses far more.
    EXPECT_GE(recorder->receivedCount(), size_t(kCount) * 99 / 100);
    std::vector<bool> seen(kCount);
    for (const auto& d : recorder->received()) {
        ASSERT_GE(d.data.size(), 4u);
        const uint32_t index = uint32_t(d.data[0]) << 24 | uint32_t(d.data[1]) << 16 |
                               uint32_t(d.data[2]) << 8 | d.data[3];
        ASSERT_LT(index, kCount);
        EXPECT_FALSE(seen[index]) << index;
        seen[index] = true;
        EXPECT_EQ(d.data, numbered(index)) << index;
        EXPECT_EQ(d.fromHost, "127.0.0.1");
        EXPECT_EQ(d.fromPort, udpEcho.port());
        EXPECT_EQ(d.toHost, "127.0.0.1");
        EXPECT_EQ(d.toPort, 40000);
    }
    EXPECT_EQ(recorder->sentCount(), kCount);
    EXPECT_EQ(recorder->notSentCount(), 0u);
    EXPECT_EQ(server_->packetsIn(), int(kCount));
    // One flow, one association, one QUIC connection.
    EXPECT_EQ(adapter->associationCount(), 1u);
    EXPECT_EQ(server_->associationsSeen().size(), 1u);
    EXPECT_EQ(server_->handshakes(), 1);
}

TEST_F(TUICAdapterTest, DNSQueryToDnsmasq) {
    dnstest::Dnsmasq dnsmasq({"address=/tuic.test/192.0.2.55"});
    ASSERT_TRUE(dnsmasq.ready());
    auto adapter = factory()->getUDPAdapter();
    auto recorder = std::make_shared<UDPRecorder>();
    adapter->setDelegate(recorder);
    const auto query = dnstest::query("tuic.test", 1, 0x4242);
    adapter->writeUDPData(Bytes(query.begin(), query.end()), "127.0.0.1", 40001, "127.0.0.1",
                          dnsmasq.port(), 1);
    ASSERT_TRUE(waitUntil([&] { return recorder->receivedCount() >= 1; }, 15s));
    const Bytes answer = recorder->received()[0].data;
    ASSERT_GE(answer.size(), 16u);
    EXPECT_EQ(answer[0], 0x42);
    EXPECT_EQ(answer[1], 0x42);
    EXPECT_EQ(answer[3] & 0x0f, 0);  // NOERROR
    const Bytes address{192, 0, 2, 55};
    EXPECT_NE(std::search(answer.begin(), answer.end(), address.begin(), address.end()),
              answer.end());
    EXPECT_EQ(dnsmasq.queriesFor("tuic.test"), 1);
}

TEST_F(TUICAdapterTest, FlowsGetTheirOwnAssociationsAndEndWithDissociate) {
    sockettest::UDPEcho first, second;
    auto adapter = std::dynamic_pointer_cast<QVTUICUDPAdapter>(factory()->getUDPAdapter());
    auto recorder = std::make_shared<UDPRecorder>();
    adapter->setDelegate(recorder);
    const uint16_t start = adapter->assocId();
    // One local port to two destinations: two associations, the first
    // numbered one past the random start.
    adapter->writeUDPData(Bytes{1, 2, 3}, "127.0.0.1", 41000, "127.0.0.1", first.port(), 1);
    adapter->writeUDPData(Bytes{4, 5, 6}, "127.0.0.1", 41000, "127.0.0.1", second.port(), 2);
    ASSERT_TRUE(waitUntil([&] { return recorder->receivedCount() >= 2; }, 15s));
    const uint16_t a = adapter->associationIDForKey(
        adapter->flowKey("127.0.0.1", 41000, "127.0.0.1", first.port()));
    const uint16_t b = adapter->associationIDForKey(
        adapter->flowKey("127.0.0.1", 41000, "127.0.0.1", second.port()));
    EXPECT_EQ(a, start == 65535 ? 1 : start + 1);
    EXPECT_NE(a, b);
    EXPECT_NE(b, 0);

    // A heartbeat past the idle time-out ends both flows, one Dissociate each.
    qv::NotificationCenter::defaultCenter().post(
        QVTimerNotification,
        nlohmann::json{{"time", QVTimerManager::sharedInstance().time() + 61}});
    ASSERT_TRUE(waitUntil([&] { return server_->dissociated().size() >= 2; }, 15s));
    auto ids = server_->dissociated();
    std::sort(ids.begin(), ids.end());
    std::vector<uint16_t> expected{a, b};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ids, expected);
    EXPECT_EQ(adapter->associationCount(), 0u);

    // A new flow, then the adapter closing: one Dissociate for it.
    adapter->writeUDPData(Bytes{7}, "127.0.0.1", 41001, "127.0.0.1", first.port(), 3);
    ASSERT_TRUE(waitUntil([&] { return recorder->receivedCount() >= 3; }, 15s));
    const uint16_t c = adapter->associationIDForKey(
        adapter->flowKey("127.0.0.1", 41001, "127.0.0.1", first.port()));
    adapter->disconnect();
    ASSERT_TRUE(waitUntil([&] { return server_->dissociated().size() >= 3; }, 15s));
    EXPECT_EQ(server_->dissociated().back(), c);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(server_->dissociated().size(), 3u);
}

TEST_F(TUICAdapterTest, AFullFlowTableEvictsTheLeastRecentFlowWithADissociate) {
    sockettest::UDPEcho udpEcho;
    auto adapter = std::dynamic_pointer_cast<QVTUICUDPAdapter>(factory()->getUDPAdapter());
    auto recorder = std::make_shared<UDPRecorder>();
    adapter->setDelegate(recorder);
    const int64_t flows = int64_t(QVTUICUDPAdapter::kMaximumFlows);
    uint16_t first = 0;
    for (int64_t i = 0; i < flows; ++i) {
        adapter->writeUDPData(Bytes{uint8_t(i)}, "127.0.0.1", 50000 + i, "127.0.0.1",
                              udpEcho.port(), i + 1);
        if (i == 0) {
            ASSERT_TRUE(waitUntil([&] { return recorder->receivedCount() == 1; }, 15s));
            first = adapter->associationIDForKey(
                adapter->flowKey("127.0.0.1", 50000, "127.0.0.1", udpEcho.port()));
        }
    }
    ASSERT_TRUE(waitUntil([&] { return recorder->receivedCount() == size_t(flows); }, 15s));
    EXPECT_EQ(adapter->associationCount(), size_t(flows));
    EXPECT_TRUE(server_->dissociated().empty());
    // One flow more: the first one, idle longest, makes room.
    adapter->writeUDPData(Bytes{1}, "127.0.0.1", 50000 + flows, "127.0.0.1", udpEcho.port(),
                          flows + 1);
    ASSERT_TRUE(waitUntil([&] { return !server_->dissociated().empty(); }, 15s));
    EXPECT_EQ(server_->dissociated(), std::vector<uint16_t>{first});
    EXPECT_EQ(adapter->associationCount(), size_t(flows));
    EXPECT_EQ(adapter->associationIDForKey(
                  adapter->flowKey("127.0.0.1", 50000, "127.0.0.1", udpEcho.port())),
              0);
}

TEST_F(TUICAdapterTest, LostUDPConnectionTurnsUDPOffForThePolicy) {
    sockettest::UDPEcho udpEcho;
    auto policy = factory();
    auto adapter = policy->getUDPAdapter();
    auto recorder = std::make_shared<UDPRecorder>();
    adapter->setDelegate(recorder);
    adapter->writeUDPData(Bytes{1}, "127.0.0.1", 42000, "127.0.0.1", udpEcho.port(), 1);
    ASSERT_TRUE(waitUntil([&] { return recorder->receivedCount() >= 1; }, 15s));
    server_->closeAll();
    ASSERT_TRUE(waitUntil([&] { return !policy->udpAvailable(); }, 15s));
    EXPECT_TRUE(policy->udpFailed());
    EXPECT_EQ(policy->getUDPAdapter(), nullptr);
    EXPECT_TRUE(waitUntil([&] { return adapter->isTerminated(); }, 5s));
    adapter->writeUDPData(Bytes{2}, "127.0.0.1", 42000, "127.0.0.1", udpEcho.port(), 2);
    EXPECT_TRUE(waitUntil([&] { return recorder->notSentCount() >= 1; }, 5s));
}

TEST_F(TUICAdapterTest, UDPWithWrongCredentialsNeverBecomesReady) {
    sockettest::UDPEcho udpEcho;
    auto policy = factory(kUUID, "wrong");
    auto adapter = policy->getUDPAdapter();
    auto recorder = std::make_shared<UDPRecorder>();
    adapter->setDelegate(recorder);
    adapter->writeUDPData(Bytes{1}, "127.0.0.1", 43000, "127.0.0.1", udpEcho.port(), 7);
    ASSERT_TRUE(waitUntil([&] { return !policy->udpAvailable(); }, 15s));
    EXPECT_EQ(server_->authenticationFailures(), 1);
    EXPECT_EQ(server_->packetsIn(), 0);
    EXPECT_EQ(recorder->receivedCount(), 0u);
}

// Both halves of the policy over one SOCKS5 upstream's UDP relay (danted's
// UDP ASSOCIATE): the QUIC connection of a TCP leg, and that of the UDP
// adapter, travel as that upstream's datagrams, both at once.
TEST_F(TUICAdapterTest, TCPAndUDPThroughASOCKS5UDPUpstream) {
    if (!sockettest::programAvailable("danted")) GTEST_SKIP() << "danted not installed";
    upstreamtest::DantePeer dante(false, true, true);
    ASSERT_TRUE(dante.ready()) << dante.log();

    auto policy = factory();
    policy->setUnderlyingProxyFactory(upstreamtest::socks5UpstreamTo(dante));
    auto leg = std::make_shared<Leg>();
    auto tcp = policy->prepareAdapterSocket(policy->getAdapterSocket());
    ASSERT_TRUE(std::dynamic_pointer_cast<QVTUICAdapterSocket>(tcp));
    EXPECT_TRUE(tcp->underlyingProxyFactory());
    leg->open(tcp, "127.0.0.1", echo_.port());
    ASSERT_TRUE(leg->waitReady());
    const Bytes data = pattern(500, 256 * 1024);
    ASSERT_TRUE(leg->send(data));
    ASSERT_TRUE(waitUntil([&] { return leg->receivedSize() >= data.size(); }, 15s));
    EXPECT_EQ(leg->received(), data);

    sockettest::UDPEcho udpEcho;
    auto adapter = policy->getUDPAdapter();
    ASSERT_TRUE(adapter);
    auto recorder = std::make_shared<UDPRecorder>();
    adapter->setDelegate(recorder);
    for (uint32_t i = 0; i < 20; ++i)
        adapter->writeUDPData(numbered(i), "127.0.0.1", 44000, "127.0.0.1", udpEcho.port(),
                              int64_t(i) + 1);
    ASSERT_TRUE(waitUntil([&] { return recorder->receivedCount() >= 20; }, 15s))
        << recorder->receivedCount() << "\n"
        << dante.log();

    // The leg still carries bytes once the UDP adapter's connection is up.
    const Bytes more = pattern(501, 4096);
    ASSERT_TRUE(leg->send(more));
    ASSERT_TRUE(waitUntil([&] { return leg->receivedSize() >= data.size() + more.size(); }, 15s));
    const Bytes received = leg->received();
    EXPECT_EQ(Bytes(received.begin() + long(data.size()), received.end()), more);
    EXPECT_EQ(server_->handshakes(), 2);
    EXPECT_EQ(server_->authenticated(), 2);
    EXPECT_GE(upstreamtest::logCount(dante, "udp/udpassociate [:"), 2) << dante.log();
    EXPECT_GT(upstreamtest::logCount(dante, "udp/udpreply"), 20);
}

// Two TCP legs, each on a QUIC connection of its own, open at once through
// one SOCKS5 upstream policy.
TEST_F(TUICAdapterTest, TwoLegsAtOnceThroughOneSOCKS5Upstream) {
    if (!sockettest::programAvailable("danted")) GTEST_SKIP() << "danted not installed";
    upstreamtest::DantePeer dante(false, true);
    ASSERT_TRUE(dante.ready()) << dante.log();
    auto policy = factory();
    policy->setUnderlyingProxyFactory(upstreamtest::socks5UpstreamTo(dante));
    std::vector<std::shared_ptr<Leg>> legs;
    for (int i = 0; i < 2; ++i) {
        legs.push_back(std::make_shared<Leg>());
        legs.back()->open(policy->prepareAdapterSocket(policy->getAdapterSocket()), "127.0.0.1",
                          echo_.port());
    }
    for (auto& leg : legs) ASSERT_TRUE(leg->waitReady()) << dante.log();
    std::vector<Bytes> sent(2);
    for (int round = 0; round < 3; ++round) {
        for (size_t i = 0; i < legs.size(); ++i) {
            const Bytes data = pattern(600 + uint64_t(round * 2) + i, 32 * 1024);
            ASSERT_TRUE(legs[i]->send(data));
            sent[i].insert(sent[i].end(), data.begin(), data.end());
        }
    }
    for (size_t i = 0; i < legs.size(); ++i) {
        ASSERT_TRUE(waitUntil([&] { return legs[i]->receivedSize() >= sent[i].size(); }, 15s)) << i;
        EXPECT_EQ(legs[i]->received(), sent[i]) << i;
    }
    EXPECT_EQ(server_->handshakes(), 2);
    EXPECT_GE(upstreamtest::logCount(dante, "udp/udpassociate [:"), 2) << dante.log();
}

}  // namespace
