// Relayed connections through a multiplexing policy: the first tunnel to a
// destination dials the policy's connection, later tunnels to the same
// destination ride streams of it. The policy's own protocol is spoken by
// v2ray, whose freedom outbound carries the framed stream to our
// demultiplexer on loopback, which gives each stream its own connection to
// a loopback server and counts the TCP connections it was given.

#include <thread>

#include "MuxPolicyTestPeers.h"
#include "MuxTestDemultiplexer.h"
#include "QVConnectionPoolManager.h"
#include "RelayTestFixture.h"
#include "UpstreamTestPeers.h"

namespace relaytest {
namespace {

using muxtest::Demultiplexer;
using muxtest::Framing;
using sockettest::TCPServer;

constexpr const char* kUUID = "6f1d2c3b-4a59-4e68-9b7a-0c1d2e3f4a5b";
constexpr size_t kTransfer = 32 * 1024;

// Answers every byte XORed with `mask`: servers with different masks tell
// apart which one a stream reached (0 is a plain echo).
TCPServer::Handler maskedEcho(uint8_t mask) {
    return [mask](int fd) {
        std::vector<uint8_t> buffer(65536);
        for (;;) {
            ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0) return;
            for (ssize_t i = 0; i < n; ++i) buffer[size_t(i)] ^= mask;
            if (!muxtest::sendAll(fd, std::vector<uint8_t>(buffer.begin(), buffer.begin() + n)))
                return;
        }
    };
}

// One client connection through the relay that exchanges checksummed
// transfers and stays open until closed.
class Client {
public:
    explicit Client(uint16_t port) : fd_(connectLoopback(port)) {}
    ~Client() { close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Sends `kTransfer` bytes of the stream seeded with `seed` and reads as
    // many back; true when they are the sent bytes XORed with `mask`.
    bool exchange(uint64_t seed, uint8_t mask = 0) {
        if (fd_ < 0) return false;
        sockettest::ByteStream source(seed);
        std::vector<uint8_t> payload(kTransfer);
        source.fill(payload.data(), payload.size());
        StreamChecksum expected, received;
        for (uint8_t byte : payload) {
            const uint8_t answered = byte ^ mask;
            expected.add(&answered, 1);
        }
        std::thread writer([&] { muxtest::sendAll(fd_, payload); });
        receiveStream(fd_, kTransfer, received);
        writer.join();
        return received.bytes() == kTransfer && received.hash() == expected.hash();
    }
    bool closedByRemote() { return fd_ >= 0 && closedByPeer(fd_); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

class PooledStreamsTest : public RelayTest {
protected:
    static void SetUpTestSuite() {
        peers_ = std::make_unique<muxtest::PooledPolicyPeers>(kUUID);
    }
    static void TearDownTestSuite() {
        peers_.reset();
    }
    void SetUp() override {
        RelayTest::SetUp();
        ASSERT_TRUE(upstreamtest::sharedPKI().ok);
        const std::string notReady = peers_->notReady();
        ASSERT_TRUE(notReady.empty()) << notReady;
    }
    void TearDown() override {
        listeners_.clear();
        RelayTest::TearDown();
        QVConnectionPoolManager::sharedInstance().cleanAll();
    }

    // Routes everything through `name`, a multiplexing policy of the
    // protocol that speaks `framing`.
    void usePolicy(Framing framing, const std::string& name = "Pooled") {
        auto factory = peers_->policyFor(framing, name);
        ASSERT_TRUE(factory->usesConnectionPool);
        ASSERT_TRUE(registry_->registerFactory(name, factory));
        useRules({"FINAL," + name});
    }

    // A listener whose connections name 127.0.0.1:`port`; several may live.
    uint16_t listenTo(uint16_t port) {
        auto options = destination("127.0.0.1", port);
        auto listener = Listener::start([this, options](std::shared_ptr<QVGCDTCPSocket> socket) {
            auto leg = InboundLeg::create(std::move(socket), options);
            {
                std::lock_guard lock(legsLock_);
                legs_.push_back(leg);
            }
            manager_->openTunnelWith(leg);
        });
        EXPECT_TRUE(listener);
        if (!listener) return 0;
        listeners_.push_back(listener);
        return listener->port();
    }

    static size_t pooledConnections() {
        auto& pool = QVConnectionPoolManager::sharedInstance();
        return pool.activeConnectionCount() + pool.idleConnectionCount();
    }

    static inline std::unique_ptr<muxtest::PooledPolicyPeers> peers_;
    std::vector<std::shared_ptr<Listener>> listeners_;
};

TEST_F(PooledStreamsTest, HundredTunnelsToOneDestinationShareOneConnection) {
    usePolicy(Framing::XTLS);
    TCPServer echo(TCPServer::echo);
    Demultiplexer demux(Framing::XTLS, echo.port());
    const uint16_t port = listenTo(demux.port());

    // The first tunnel dials; once it carries bytes its connection is pooled.
    Client first(port);
    ASSERT_TRUE(first.exchange(1));
    std::vector<std::thread> clients;
    std::atomic<int> intact{0};
    for (int i = 1; i < 100; ++i) {
        clients.emplace_back([&, i] {
            Client client(port);
            intact += client.exchange(uint64_t(i) + 1);
        });
    }
    for (auto& client : clients) client.join();
    EXPECT_EQ(intact.load(), 99);
    EXPECT_TRUE(first.exchange(1000));
    EXPECT_EQ(demux.connections(), 1);
    EXPECT_EQ(demux.streamsOpened(), 100);
    first.close();
    // Every tunnel closed its stream on the wire; the connection stays pooled.
    EXPECT_TRUE(sockettest::waitUntil(
        [&] { return demux.count(muxtest::Close) + demux.count(muxtest::Reset) >= 100; }, 20s));
    EXPECT_TRUE(sockettest::waitUntil([&] { return manager_->count() == 0; }, 20s));
    EXPECT_EQ(pooledConnections(), 1u);

    // A later tunnel still rides it.
    Client later(port);
    EXPECT_TRUE(later.exchange(2000));
    EXPECT_EQ(demux.connections(), 1);
    EXPECT_EQ(demux.streamsOpened(), 101);
}

TEST_F(PooledStreamsTest, LargeTransfersOnTheDiallingTunnelAndAPooledStreamAtOnce) {
    usePolicy(Framing::XTLS);
    TCPServer echo(TCPServer::echo);
    Demultiplexer demux(Framing::XTLS, echo.port());
    const uint16_t port = listenTo(demux.port());

    // Far beyond the relay's window in each direction, on stream 1 and on a
    // pooled stream together: both must keep both directions moving.
    constexpr size_t kTotal = size_t(16) << 20;
    const int dialling = connectLoopback(port);
    ASSERT_GE(dialling, 0);
    StreamChecksum warmSent, warmReceived;
    ASSERT_TRUE(sendStream(dialling, 1024, 7, warmSent, 1024));
    receiveStream(dialling, 1024, warmReceived);
    ASSERT_EQ(warmReceived.hash(), warmSent.hash());
    const int pooled = connectLoopback(port);
    ASSERT_GE(pooled, 0);

    StreamChecksum sent[2], received[2];
    std::vector<std::thread> pumps;
    const int fds[2] = {dialling, pooled};
    for (int i = 0; i < 2; ++i) {
        pumps.emplace_back([&, i] {
            sendStream(fds[i], kTotal, 0x243f6a8885a308d3ull + uint64_t(i), sent[i], 64 * 1024);
        });
        pumps.emplace_back([&, i] { receiveStream(fds[i], kTotal, received[i]); });
    }
    for (auto& pump : pumps) pump.join();
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(received[i].bytes(), kTotal);
        EXPECT_EQ(received[i].hash(), sent[i].hash());
        ::close(fds[i]);
    }
    EXPECT_EQ(demux.connections(), 1);
    EXPECT_EQ(demux.streamsOpened(), 2);
}

TEST_F(PooledStreamsTest, AStreamCapMakesASecondConnection) {
    QVConnectionPoolManager::sharedInstance().setMaxStreamsPerConnection(3);
    usePolicy(Framing::XTLS);
    TCPServer echo(TCPServer::echo);
    Demultiplexer demux(Framing::XTLS, echo.port());
    const uint16_t port = listenTo(demux.port());

    // Three tunnels fill the first connection (the dialling tunnel's own
    // stream counts), the fourth dials a second one, the fifth rides it.
    std::vector<std::unique_ptr<Client>> open;
    const int expectedConnections[] = {1, 1, 1, 2, 2};
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        open.push_back(std::make_unique<Client>(port));
        ASSERT_TRUE(open.back()->exchange(uint64_t(i) + 1));
        EXPECT_EQ(demux.connections(), expectedConnections[i]);
    }
    EXPECT_EQ(demux.streamsOpened(), 5);
    EXPECT_EQ(pooledConnections(), 2u);
    for (auto& client : open) EXPECT_TRUE(client->exchange(100));
}

TEST_F(PooledStreamsTest, WhenTheSharedConnectionDiesLaterTunnelsDialAnew) {
    usePolicy(Framing::XTLS);
    TCPServer echo(TCPServer::echo);
    Demultiplexer demux(Framing::XTLS, echo.port());
    const uint16_t port = listenTo(demux.port());

    // Each tunnel opens once the one before carries bytes: tunnels that
    // start together each dial, as none finds a ready connection.
    Client first(port);
    ASSERT_TRUE(first.exchange(1));
    Client second(port);
    ASSERT_TRUE(second.exchange(2));
    ASSERT_EQ(demux.connections(), 1);

    demux.cut();
    // Both tunnels on the dead connection end; the pool forgets it.
    EXPECT_TRUE(first.closedByRemote());
    EXPECT_TRUE(second.closedByRemote());
    EXPECT_TRUE(sockettest::waitUntil([] { return pooledConnections() == 0; }, 20s));

    Client third(port);
    EXPECT_TRUE(third.exchange(3));
    Client fourth(port);
    EXPECT_TRUE(fourth.exchange(4));
    EXPECT_EQ(demux.connections(), 2);
    EXPECT_EQ(pooledConnections(), 1u);
}

TEST_F(PooledStreamsTest, TunnelsToAnotherDestinationNeverRideTheConnectionOfTheFirst) {
    // The open frame names no destination and the policy's handshake named
    // the first tunnel's, so a stream for another destination would reach the
    // first one's server.
    for (Framing framing : {Framing::XTLS, Framing::SMUX, Framing::Own}) {
        SCOPED_TRACE(int(framing));
        usePolicy(framing, "Pooled" + std::to_string(int(framing)));
        TCPServer plain(TCPServer::echo), masked(maskedEcho(0x5a));
        Demultiplexer toPlain(framing, plain.port()), toMasked(framing, masked.port());
        const uint16_t plainPort = listenTo(toPlain.port());
        const uint16_t maskedPort = listenTo(toMasked.port());

        Client a1(plainPort);
        ASSERT_TRUE(a1.exchange(1, 0));
        Client b1(maskedPort);
        EXPECT_TRUE(b1.exchange(2, 0x5a));
        Client a2(plainPort), b2(maskedPort);
        EXPECT_TRUE(a2.exchange(3, 0));
        EXPECT_TRUE(b2.exchange(4, 0x5a));
        EXPECT_TRUE(a1.exchange(5, 0));
        EXPECT_TRUE(b1.exchange(6, 0x5a));

        // One connection per destination, shared by its two tunnels.
        EXPECT_EQ(toPlain.connections(), 1);
        EXPECT_EQ(toMasked.connections(), 1);
        EXPECT_EQ(toPlain.streamsOpened(), 2);
        EXPECT_EQ(toMasked.streamsOpened(), 2);
        EXPECT_EQ(pooledConnections(), 2u);

        for (Client* client : {&a1, &a2, &b1, &b2}) client->close();
        EXPECT_TRUE(sockettest::waitUntil([&] { return manager_->count() == 0; }, 20s));
        listeners_.clear();
        QVConnectionPoolManager::sharedInstance().cleanAll();
    }
}

}  // namespace
}  // namespace relaytest
