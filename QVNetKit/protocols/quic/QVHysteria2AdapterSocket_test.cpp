// The Hysteria2 policy end to end against our own Hysteria2 server on
// loopback: TCP transfers on own and shared QUIC connections, Salamander,
// UDP with fragments both ways, and the failures the server can cause.

#include "QVHysteria2AdapterSocket.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <set>

#include "AdapterTestSupport.h"
#include "Hysteria2TestServer.h"
#include "QVConnectionPoolManager.h"
#include "QVHysteria2AdapterFactory.h"
#include "QVHysteria2PooledConnection.h"
#include "QVHysteria2UDPAdapter.h"
#include "QVPolicyTransferOptions.h"
#include "TestCATrust.h"
#include "UpstreamTestPeers.h"

using adaptertest::LegOwner;
using adaptertest::sessionTo;
using sockettest::waitUntil;

namespace {

using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;

// Echoes every byte back until the client's end of stream.
class TCPEcho {
public:
    TCPEcho()
        : server_([](int fd) {
              std::vector<char> buffer(65536);
              for (;;) {
                  const ssize_t n = ::read(fd, buffer.data(), buffer.size());
                  if (n <= 0) break;
                  for (ssize_t done = 0; done < n;) {
                      const ssize_t w = ::write(fd, buffer.data() + done, size_t(n - done));
                      if (w <= 0) return;
                      done += w;
                  }
              }
          }) {}
    uint16_t port() const { return server_.port(); }

private:
    sockettest::TCPServer server_;
};

Bytes randomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out(n);
    for (auto& b : out) b = uint8_t(rng());
    return out;
}

class UDPRecorder : public QVUDPAdapterDelegate {
public:
    void didSendUDPTag(int64_t) override { ++sent; }
    void didNotSendUDPTag(int64_t) override { ++notSent; }
    void didReceiveData(std::vector<uint8_t> data, const std::string& fromHost, int64_t fromPort,
                        const std::string& toHost, int64_t toPort, QVBaseUDPAdapter*) override {
        std::lock_guard lock(mutex);
        replies.push_back({std::move(data), fromHost, fromPort, toHost, toPort});
    }
    size_t count() {
        std::lock_guard lock(mutex);
        return replies.size();
    }
    struct Reply {
        Bytes data;
        std::string fromHost;
        int64_t fromPort;
        std::string toHost;
        int64_t toPort;
    };
    std::mutex mutex;
    std::vector<Reply> replies;
    std::atomic<int> sent{0}, notSent{0};
};

class Hysteria2Test : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pki().ok);
        trust_.emplace();
        QVConnectionPoolManager::sharedInstance().cleanAll();
    }
    void TearDown() override {
        QVConnectionPoolManager::sharedInstance().cleanAll();
        trust_.reset();
    }
    static const sockettest::TestPKI& pki() { return sockettest::sharedPKI(); }

    void startServer(hy2test::Hysteria2TestServer::Options options = {}) {
        server_ = std::make_unique<hy2test::Hysteria2TestServer>(pki(), std::move(options));
        ASSERT_TRUE(server_->ready());
    }

    std::shared_ptr<QVHysteria2AdapterFactory> makeFactory(const std::string& password,
                                                           bool mux = false,
                                                           const std::string& obfsPassword = "") {
        QVPolicyTransferOptions options;
        options.sni = "localhost";
        options.mux = mux;
        options.downMbps = 100;
        if (!obfsPassword.empty()) {
            options.obfs = "salamander";
            options.obfsPassword = obfsPassword;
        }
        auto factory = QVHysteria2AdapterFactory::initWithHost("127.0.0.1", server_->port(),
                                                               password, options);
        factory->name = "HY2";
        return factory;
    }

    // One proxied connection: ready, `size` bytes echoed and checked.
    static bool transfer(const std::shared_ptr<QVAdapterSocket>& adapter, uint16_t echoPort,
                         size_t size, uint32_t seed, std::shared_ptr<LegOwner>* keep = nullptr) {
        auto owner = std::make_shared<LegOwner>();
        owner->open(adapter, sessionTo("127.0.0.1", echoPort));
        if (!waitUntil([&] { return owner->readies() > 0 || owner->disconnects() > 0; },
                       milliseconds(20000)) ||
            owner->readies() == 0)
            return false;
        const Bytes payload = randomBytes(size, seed);
        // Paced the way a relay paces: no more than 2 MiB ahead of the echo.
        size_t off = 0;
        while (off < size) {
            if (!waitUntil(
                    [&] {
                        return off - owner->received().size() < (2u << 20) || owner->disconnects();
                    },
                    milliseconds(60000)) ||
                owner->disconnects())
                break;
            const size_t end = std::min(size, off + 65536);
            adapter->write(Bytes(payload.begin() + off, payload.begin() + end));
            off = end;
        }
        if (!waitUntil([&] { return owner->received().size() >= size || owner->disconnects(); },
                       milliseconds(60000)))
            return false;
        const std::string text = owner->received();
        const Bytes got(text.begin(), text.end());
        const bool same = got == payload;
        if (!same)
            ADD_FAILURE() << "received " << got.size() << " of " << size << ", disconnects "
                          << owner->disconnects() << ", error "
                          << (owner->error() ? owner->error()->message : "none");
        if (keep)
            *keep = owner;
        else
            adapter->disconnect();
        return same;
    }

    std::unique_ptr<hy2test::Hysteria2TestServer> server_;
    TCPEcho echo_;
    std::optional<quictest::TestCATrust> trust_;
};

}  // namespace

TEST_F(Hysteria2Test, HundredTransfersOnOwnConnections) {
    startServer();
    auto factory = makeFactory("secret");
    for (uint32_t i = 0; i < 100; ++i)
        ASSERT_TRUE(transfer(factory->getAdapterSocket(), echo_.port(), 65536, i)) << i;
    // Without `mux` every connection dials and authenticates its own.
    EXPECT_EQ(server_->handshakes(), 100);
    EXPECT_EQ(server_->authAccepted(), 100);
    EXPECT_EQ(server_->tcpStreams(), 100);
    EXPECT_FALSE(factory->pooledConnection());
}

TEST_F(Hysteria2Test, LargeTransfer) {
    startServer();
    auto factory = makeFactory("secret");
    // 256 MiB without sanitizers; the sanitizer build moves every byte
    // many times slower, so it carries 4 MiB.
#if defined(__SANITIZE_ADDRESS__)
    const size_t size = 4u << 20;
#else
    const size_t size = 256u << 20;
#endif
    EXPECT_TRUE(transfer(factory->getAdapterSocket(), echo_.port(), size, 7));
}

TEST_F(Hysteria2Test, MuxSharesOneQUICConnection) {
    startServer();
    auto factory = makeFactory("secret", true);
    std::shared_ptr<LegOwner> seedOwner;
    auto seed = factory->getAdapterSocket();
    ASSERT_TRUE(transfer(seed, echo_.port(), 65536, 1, &seedOwner));
    auto pooled = factory->pooledConnection();
    ASSERT_TRUE(pooled);
    auto* seedAdapter = static_cast<QVHysteria2AdapterSocket*>(seed.get());
    EXPECT_TRUE(seedAdapter->registeredToPool());
    EXPECT_EQ(pooled->poolStatus(), QVHysteria2PooledConnection::StatusReady);

    std::vector<std::shared_ptr<LegOwner>> owners;
    std::vector<std::shared_ptr<QVAdapterSocket>> adapters;
    for (uint32_t i = 0; i < 100; ++i) {
        auto adapter = factory->getAdapterSocket();
        ASSERT_TRUE(static_cast<QVHysteria2AdapterSocket*>(adapter.get())->poolStream()) << i;
        std::shared_ptr<LegOwner> owner;
        ASSERT_TRUE(transfer(adapter, echo_.port(), 65536, 100 + i, &owner)) << i;
        owners.push_back(owner);
        adapters.push_back(adapter);
    }
    // 100 connections open at once on the seed's QUIC connection.
    EXPECT_EQ(server_->handshakes(), 1);
    EXPECT_EQ(server_->tcpStreams(), 101);
    EXPECT_EQ(pooled->activeStreamCount(), 100u);

    // Closing the seed leaves the QUIC connection and its streams running.
    seed->disconnect();
    ASSERT_TRUE(seedOwner->waitClosed());
    EXPECT_FALSE(pooled->isClosed());
    const std::string text = "still here";
    const size_t before = owners[5]->received().size();
    adapters[5]->write(Bytes(text.begin(), text.end()));
    EXPECT_TRUE(waitUntil([&] { return owners[5]->received().size() == before + text.size(); },
                          milliseconds(10000)));
    for (auto& a : adapters) a->disconnect();
    EXPECT_TRUE(waitUntil([&] { return pooled->activeStreamCount() == 0; }, milliseconds(10000)));
    EXPECT_EQ(server_->handshakes(), 1);
}

// A network change retires the shared connection: idle, it closes at once
// and the next connection dials a QUIC connection of its own, which becomes
// the policy's new shared one.
TEST_F(Hysteria2Test, NetworkChangeClosesAnIdlePooledConnectionAtOnce) {
    // A force-disconnect says nothing to the server: it sees the connection
    // end when the client stays silent past this.
    hy2test::Hysteria2TestServer::Options options;
    options.idleTimeout = 5 * NGTCP2_SECONDS;
    startServer(options);
    auto& pool = QVConnectionPoolManager::sharedInstance();
    auto factory = makeFactory("secret", true);
    ASSERT_TRUE(transfer(factory->getAdapterSocket(), echo_.port(), 4096, 1));
    auto pooled = factory->pooledConnection();
    ASSERT_TRUE(pooled);
    // The seed has gone, and with it the last user.
    ASSERT_TRUE(waitUntil([&] { return pool.idleConnectionCount() == 1; }, milliseconds(10000)));
    EXPECT_EQ(server_->liveConnections(), 1);

    const uint64_t generation = pool.networkGeneration();
    pool.networkPathChanged();
    EXPECT_EQ(pool.networkGeneration(), generation + 1);
    EXPECT_TRUE(pooled->isClosed());
    EXPECT_EQ(pool.idleConnectionCount() + pool.activeConnectionCount(), 0u);
    EXPECT_TRUE(waitUntil([&] { return server_->liveConnections() == 0; }, milliseconds(20000)));

    auto next = factory->getAdapterSocket();
    EXPECT_FALSE(static_cast<QVHysteria2AdapterSocket*>(next.get())->poolStream());
    std::shared_ptr<LegOwner> nextOwner;
    ASSERT_TRUE(transfer(next, echo_.port(), 4096, 2, &nextOwner));
    EXPECT_EQ(server_->handshakes(), 2);
    auto fresh = factory->pooledConnection();
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh, pooled);

    // The new connection is of the current generation and shares again.
    auto third = factory->getAdapterSocket();
    EXPECT_TRUE(static_cast<QVHysteria2AdapterSocket*>(third.get())->poolStream());
    EXPECT_TRUE(transfer(third, echo_.port(), 4096, 3));
    EXPECT_EQ(server_->handshakes(), 2);
    EXPECT_EQ(pool.staleAcquiresPrevented(), 0u);
    next->disconnect();
}

// Busy at the change, the connection keeps its users but gets no new
// stream; it is retired once the deadline passes on a superseded path.
TEST_F(Hysteria2Test, NetworkChangeFencesABusyPooledConnection) {
    startServer();
    auto& pool = QVConnectionPoolManager::sharedInstance();
    auto factory = makeFactory("secret", true);
    std::shared_ptr<LegOwner> seedOwner, streamOwner;
    auto seed = factory->getAdapterSocket();
    ASSERT_TRUE(transfer(seed, echo_.port(), 4096, 1, &seedOwner));
    auto pooled = factory->pooledConnection();
    ASSERT_TRUE(pooled);
    auto streamAdapter = factory->getAdapterSocket();
    ASSERT_TRUE(static_cast<QVHysteria2AdapterSocket*>(streamAdapter.get())->poolStream());
    ASSERT_TRUE(transfer(streamAdapter, echo_.port(), 4096, 2, &streamOwner));
    EXPECT_EQ(pooled->activeStreamCount(), 1u);

    pool.networkPathChanged();
    EXPECT_FALSE(pooled->isClosed());
    EXPECT_EQ(pool.activeConnectionCount(), 1u);

    // No stream of the old path: the next connection dials its own.
    auto next = factory->getAdapterSocket();
    EXPECT_FALSE(static_cast<QVHysteria2AdapterSocket*>(next.get())->poolStream());
    EXPECT_EQ(pool.staleAcquiresPrevented(), 1u);
    EXPECT_TRUE(transfer(next, echo_.port(), 4096, 3));
    EXPECT_EQ(server_->handshakes(), 2);
    EXPECT_EQ(pooled->activeStreamCount(), 1u);

    // Its users go on meanwhile.
    const std::string text = "old path";
    for (auto [adapter, owner] : {std::pair{seed, seedOwner}, {streamAdapter, streamOwner}}) {
        const size_t before = owner->received().size();
        adapter->write(Bytes(text.begin(), text.end()));
        EXPECT_TRUE(waitUntil([&] { return owner->received().size() == before + text.size(); },
                              milliseconds(10000)));
    }

    // A later change with a short deadline: still busy, the connection is
    // retired once it passes, and its users hear the end.
    pool.setStaleRetireDeadline(0.2);
    pool.networkPathChanged();
    ASSERT_TRUE(
        waitUntil([&] { return pool.staleConnectionsForceRetired() == 1; }, milliseconds(20000)));
    EXPECT_TRUE(pooled->isClosed());
    EXPECT_TRUE(streamOwner->waitClosed());
    EXPECT_TRUE(seedOwner->waitClosed());
    EXPECT_EQ(pool.idleConnectionCount() + pool.activeConnectionCount(), 0u);
}

// The relay reads on once for each write reported done: a write reported
// more than once (once per acknowledged range, say) lets it run ahead of the
// QUIC stream until the pending-data limit ends the connection. On an own
// connection, on the seed of a shared one and on a stream of it.
TEST_F(Hysteria2Test, EachWriteIsReportedDoneOnce) {
    startServer();
    constexpr int kWrites = 24;
    for (const bool mux : {false, true}) {
        auto factory = makeFactory("secret", mux);
        std::vector<std::shared_ptr<QVAdapterSocket>> adapters{factory->getAdapterSocket()};
        std::vector<std::shared_ptr<LegOwner>> owners;
        for (size_t a = 0; a < (mux ? 2u : 1u); ++a) {
            if (a > 0) {
                adapters.push_back(factory->getAdapterSocket());
                ASSERT_TRUE(
                    static_cast<QVHysteria2AdapterSocket*>(adapters[a].get())->poolStream());
            }
            auto owner = std::make_shared<LegOwner>();
            owner->open(adapters[a], sessionTo("127.0.0.1", echo_.port()));
            ASSERT_TRUE(waitUntil([&] { return owner->readies() > 0 || owner->disconnects() > 0; },
                                  milliseconds(20000)));
            ASSERT_EQ(owner->readies(), 1) << "mux " << mux << " adapter " << a;
            const Bytes payload = randomBytes(65536, uint32_t(a));
            for (int i = 0; i < kWrites; ++i) adapters[a]->write(payload);
            EXPECT_TRUE(waitUntil(
                [&] {
                    return owner->received().size() >= kWrites * payload.size() ||
                           owner->disconnects() > 0;
                },
                milliseconds(30000)));
            EXPECT_EQ(owner->received().size(), kWrites * payload.size());
            // Every write is handed to QUIC before its echo comes back whole.
            EXPECT_TRUE(waitUntil([&] { return owner->writes() >= kWrites; }, milliseconds(5000)));
            EXPECT_EQ(owner->writes(), kWrites) << "mux " << mux << " adapter " << a;
            owners.push_back(owner);
        }
        for (auto& adapter : adapters) adapter->disconnect();
    }
}

TEST_F(Hysteria2Test, SalamanderHidesQUICAndWrongKeyFails) {
    hy2test::Hysteria2TestServer::Options options;
    const std::string key = "obfs-key";
    options.obfsKey.assign(key.begin(), key.end());
    startServer(options);
    auto factory = makeFactory("secret", false, key);
    for (uint32_t i = 0; i < 5; ++i)
        ASSERT_TRUE(transfer(factory->getAdapterSocket(), echo_.port(), 65536, i)) << i;
    EXPECT_GT(server_->packetsIn(), 20);
    EXPECT_EQ(server_->longHeaderPacketsIn(), 0);

    // A wrong key: the server reads noise and never answers. The QUIC
    // connection has no handshake time-out of its own; the owner's connect
    // time-out ends the attempt, played here once the client has sent its
    // Initial several times in vain.
    const int before = server_->packetsIn();
    auto wrong = makeFactory("secret", false, "other-key");
    auto adapter = wrong->getAdapterSocket();
    auto owner = std::make_shared<LegOwner>();
    owner->open(adapter, sessionTo("127.0.0.1", echo_.port()));
    ASSERT_TRUE(waitUntil([&] { return server_->packetsIn() >= before + 3; }, milliseconds(30000)));
    EXPECT_EQ(owner->connects(), 0);
    EXPECT_EQ(server_->handshakes(), 5);
    adapter->forceDisconnect();
    EXPECT_TRUE(owner->waitClosed());
    EXPECT_EQ(owner->readies(), 0);
    EXPECT_EQ(server_->longHeaderPacketsIn(), 0);
}

TEST_F(Hysteria2Test, SilentServer) {
    // Silent from the start: the handshake never completes, and the owner's
    // time-out ends the attempt.
    startServer();
    server_->setSilent(true);
    auto factory = makeFactory("secret");
    auto adapter = factory->getAdapterSocket();
    auto owner = std::make_shared<LegOwner>();
    owner->open(adapter, sessionTo("127.0.0.1", echo_.port()));
    ASSERT_TRUE(waitUntil([&] { return server_->packetsIn() >= 3; }, milliseconds(30000)));
    EXPECT_EQ(owner->connects(), 0);
    adapter->forceDisconnect();
    EXPECT_TRUE(owner->waitClosed());
    EXPECT_EQ(owner->readies(), 0);

    // Silent after the connection is up: written bytes get no answer, and
    // the owner's close still ends the adapter.
    server_->setSilent(false);
    auto second = factory->getAdapterSocket();
    auto owner2 = std::make_shared<LegOwner>();
    owner2->open(second, sessionTo("127.0.0.1", echo_.port()));
    ASSERT_TRUE(owner2->waitReady());
    server_->setSilent(true);
    const int seen = server_->packetsIn();
    second->write(randomBytes(4096, 9));
    ASSERT_TRUE(waitUntil([&] { return server_->packetsIn() >= seen + 3; }, milliseconds(30000)));
    EXPECT_TRUE(owner2->received().empty());
    second->disconnect();
    EXPECT_TRUE(owner2->waitClosed());
}

TEST_F(Hysteria2Test, FailuresEndTheConnection) {
    struct Case {
        const char* name;
        std::string password;
        uint8_t tcpStatus;
    };
    const Case cases[] = {
        {"wrong password", "wrong", 0},
        {"TCP response with an error status", "secret", 1},
    };
    for (const auto& c : cases) {
        hy2test::Hysteria2TestServer::Options options;
        options.tcpStatus = c.tcpStatus;
        startServer(options);
        auto factory = makeFactory(c.password);
        auto owner = std::make_shared<LegOwner>();
        owner->open(factory->getAdapterSocket(), sessionTo("127.0.0.1", echo_.port()));
        EXPECT_TRUE(waitUntil([&] { return owner->disconnects() > 0; }, milliseconds(40000)))
            << c.name;
        EXPECT_EQ(owner->readies(), 0) << c.name;
        if (c.password != "secret") {
            EXPECT_EQ(server_->authRefused(), 1) << c.name;
        }
        if (c.tcpStatus) {
            EXPECT_EQ(server_->tcpStreams(), 1) << c.name;
        }
    }
}

TEST_F(Hysteria2Test, ServerClosingMidStream) {
    startServer();
    server_->closeAfterBytes(100000);
    auto factory = makeFactory("secret");
    auto adapter = factory->getAdapterSocket();
    auto owner = std::make_shared<LegOwner>();
    owner->open(adapter, sessionTo("127.0.0.1", echo_.port()));
    ASSERT_TRUE(owner->waitReady());
    adapter->write(randomBytes(1 << 20, 3));
    EXPECT_TRUE(waitUntil([&] { return owner->disconnects() > 0; }, milliseconds(20000)));
    EXPECT_LT(owner->received().size(), size_t(1) << 20);
    EXPECT_TRUE(owner->error().has_value());
}

TEST_F(Hysteria2Test, UDPWithFragmentsBothWays) {
    startServer();
    sockettest::UDPEcho udpEcho;
    auto factory = makeFactory("secret");
    auto adapter = std::dynamic_pointer_cast<QVHysteria2UDPAdapter>(factory->getUDPAdapter());
    ASSERT_TRUE(adapter);
    auto recorder = std::make_shared<UDPRecorder>();
    adapter->setDelegate(recorder);
    ASSERT_TRUE(waitUntil([&] { return adapter->isReady(); }, milliseconds(20000)));

    // Mixed sizes, in windows so that no more than a few are in flight.
    std::mt19937 rng(11);
    const size_t sizes[] = {1, 64, 512, 1000, 1400, 3000, 9000};
    constexpr int kTotal = 10000;
    std::vector<Bytes> sent;
    sent.reserve(kTotal);
    int next = 0;
    while (next < kTotal) {
        const int window = std::min(8, kTotal - next);
        const size_t already = recorder->count() + size_t(recorder->notSent.load());
        for (int i = 0; i < window; ++i, ++next) {
            Bytes d = randomBytes(sizes[rng() % std::size(sizes)], uint32_t(next));
            d[0] = uint8_t(next);
            sent.push_back(d);
            adapter->writeUDPData(d, "10.0.0.2", 5000 + next % 8, "127.0.0.1", udpEcho.port(),
                                  next);
        }
        waitUntil(
            [&] {
                return recorder->count() + size_t(recorder->notSent.load()) >=
                       already + size_t(window);
            },
            milliseconds(2000));
    }
    waitUntil([&] { return recorder->count() >= size_t(kTotal); }, milliseconds(5000));
    const size_t got = recorder->count();
    // QUIC datagrams are unreliable: the connection may refuse one when its
    // queue is full (reported not sent), but every datagram that went out
    // comes back whole.
    EXPECT_GE(recorder->sent.load(), kTotal * 9 / 10);
    EXPECT_EQ(got, size_t(recorder->sent.load()))
        << "not sent " << recorder->notSent.load() << ", forwarded "
        << server_->udpDatagramsForwarded() << ", messages in " << server_->udpMessagesIn();
    std::set<Bytes> expected(sent.begin(), sent.end());
    std::lock_guard lock(recorder->mutex);
    for (const auto& r : recorder->replies) {
        EXPECT_TRUE(expected.count(r.data)) << r.data.size();
        EXPECT_EQ(r.fromHost, "127.0.0.1");
        EXPECT_EQ(r.fromPort, udpEcho.port());
        EXPECT_EQ(r.toHost, "10.0.0.2");
    }
    EXPECT_GT(server_->udpFragmentsOut(), 0);
    EXPECT_GT(server_->udpFragmentsIn(), 0);
    EXPECT_EQ(server_->handshakes(), 1);
    adapter->disconnect();
}

TEST_F(Hysteria2Test, DNSQueryToDnsmasqOverUDP) {
    if (!sockettest::programAvailable("dig") || access("/usr/sbin/dnsmasq", X_OK) != 0)
        GTEST_SKIP() << "dnsmasq or dig missing";
    startServer();
    const uint16_t dnsPort = quictest::freeUDPPort();
    sockettest::TempDir dir;
    sockettest::Process dnsmasq(
        {"/usr/sbin/dnsmasq", "-k", "--conf-file=/dev/null",
         "--pid-file=", "--port=" + std::to_string(dnsPort), "--listen-address=127.0.0.1",
         "--bind-interfaces", "--no-resolv", "--no-hosts", "--address=/hy2.test/192.0.2.7"},
        dir.path() + "/dnsmasq.log");
    ASSERT_TRUE(dnsmasq.started());
    // dig answers once dnsmasq listens.
    ASSERT_TRUE(waitUntil(
        [&] {
            return sockettest::runProgram({"dig", "@127.0.0.1", "-p", std::to_string(dnsPort),
                                           "hy2.test", "+short", "+tries=1", "+time=1"}) == 0;
        },
        milliseconds(20000)));

    auto factory = makeFactory("secret");
    auto adapter = factory->getUDPAdapter();
    ASSERT_TRUE(adapter);
    auto recorder = std::make_shared<UDPRecorder>();
    adapter->setDelegate(recorder);
    const Bytes query = {0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
                         0x00, 0x00, 0x00, 0x03, 'h',  'y',  '2',  0x04, 't',
                         'e',  's',  't',  0x00, 0x00, 0x01, 0x00, 0x01};
    adapter->writeUDPData(query, "10.0.0.3", 5353, "127.0.0.1", dnsPort, 1);
    ASSERT_TRUE(waitUntil([&] { return recorder->count() > 0; }, milliseconds(20000)));
    std::lock_guard lock(recorder->mutex);
    const auto& reply = recorder->replies.front();
    ASSERT_GE(reply.data.size(), query.size() + 16);
    EXPECT_EQ(reply.data[0], 0x12);
    EXPECT_EQ(reply.data[1], 0x34);
    EXPECT_EQ(reply.data[7], 1);  // one answer
    const Bytes address = {192, 0, 2, 7};
    EXPECT_TRUE(std::search(reply.data.begin(), reply.data.end(), address.begin(), address.end()) !=
                reply.data.end());
    EXPECT_EQ(reply.fromPort, dnsPort);
    EXPECT_EQ(reply.toHost, "10.0.0.3");
    EXPECT_EQ(reply.toPort, 5353);
    adapter->disconnect();
}

// The policy over a SOCKS5 upstream's UDP relay (danted's UDP ASSOCIATE):
// the QUIC connection of a TCP leg and that of the UDP adapter travel as
// the one upstream policy's datagrams, both at once.
TEST_F(Hysteria2Test, TCPAndUDPThroughASOCKS5UDPUpstream) {
    if (!sockettest::programAvailable("danted")) GTEST_SKIP() << "danted not installed";
    upstreamtest::DantePeer dante(false, true, true);
    ASSERT_TRUE(dante.ready()) << dante.log();
    startServer();
    auto factory = makeFactory("secret");
    factory->setUnderlyingProxyFactory(upstreamtest::socks5UpstreamTo(dante));

    auto tcp = factory->prepareAdapterSocket(factory->getAdapterSocket());
    ASSERT_TRUE(std::dynamic_pointer_cast<QVHysteria2AdapterSocket>(tcp));
    EXPECT_TRUE(tcp->underlyingProxyFactory());
    std::shared_ptr<LegOwner> leg;
    ASSERT_TRUE(transfer(tcp, echo_.port(), 256 * 1024, 21, &leg)) << dante.log();

    // While the TCP leg's connection lives, the UDP adapter dials its own.
    sockettest::UDPEcho udpEcho;
    auto adapter = factory->getUDPAdapter();
    ASSERT_TRUE(adapter);
    auto recorder = std::make_shared<UDPRecorder>();
    adapter->setDelegate(recorder);
    std::set<Bytes> sent;
    for (uint32_t i = 0; i < 20; ++i) {
        Bytes d = randomBytes(200 + i * 50, 300 + i);
        d[0] = uint8_t(i);
        sent.insert(d);
        adapter->writeUDPData(d, "10.0.0.4", 46000, "127.0.0.1", udpEcho.port(), int64_t(i) + 1);
    }
    ASSERT_TRUE(waitUntil([&] { return recorder->count() >= 20; }, milliseconds(20000)))
        << recorder->count() << "\n"
        << dante.log();
    {
        std::lock_guard lock(recorder->mutex);
        std::set<Bytes> got;
        for (const auto& r : recorder->replies) {
            got.insert(r.data);
            EXPECT_EQ(r.fromPort, udpEcho.port());
            EXPECT_EQ(r.toHost, "10.0.0.4");
            EXPECT_EQ(r.toPort, 46000);
        }
        EXPECT_EQ(got, sent);
    }

    // The TCP leg still carries bytes after the second connection came up.
    const std::string more = "after the UDP adapter";
    const size_t before = leg->received().size();
    tcp->write(Bytes(more.begin(), more.end()));
    EXPECT_TRUE(waitUntil([&] { return leg->received().size() == before + more.size(); },
                          milliseconds(10000)));
    EXPECT_EQ(server_->handshakes(), 2);
    EXPECT_EQ(server_->authAccepted(), 2);
    // Each QUIC connection rode a UDP association of danted's.
    EXPECT_GE(upstreamtest::logCount(dante, "udp/udpassociate [:"), 2) << dante.log();
    EXPECT_GT(upstreamtest::logCount(dante, "udp/udpreply"), 40);
    tcp->disconnect();
    adapter->disconnect();
}

// Two TCP connections without `mux` through one SOCKS5 upstream policy: two
// QUIC connections to the same server share the upstream's UDP adapter, and
// each must get its own replies.
TEST_F(Hysteria2Test, TwoConnectionsAtOnceThroughOneSOCKS5Upstream) {
    if (!sockettest::programAvailable("danted")) GTEST_SKIP() << "danted not installed";
    upstreamtest::DantePeer dante(false, true);
    ASSERT_TRUE(dante.ready()) << dante.log();
    startServer();
    auto factory = makeFactory("secret");
    factory->setUnderlyingProxyFactory(upstreamtest::socks5UpstreamTo(dante));

    auto first = factory->prepareAdapterSocket(factory->getAdapterSocket());
    auto second = factory->prepareAdapterSocket(factory->getAdapterSocket());
    std::shared_ptr<LegOwner> firstLeg, secondLeg;
    ASSERT_TRUE(transfer(first, echo_.port(), 128 * 1024, 31, &firstLeg));
    ASSERT_TRUE(transfer(second, echo_.port(), 128 * 1024, 32, &secondLeg)) << dante.log();
    // Both go on, in turns.
    for (int round = 0; round < 3; ++round) {
        for (auto& [adapter, leg] : {std::pair{first, firstLeg}, std::pair{second, secondLeg}}) {
            const Bytes more = randomBytes(4096, uint32_t(40 + round));
            const size_t before = leg->received().size();
            adapter->write(more);
            ASSERT_TRUE(waitUntil([&] { return leg->received().size() == before + more.size(); },
                                  milliseconds(10000)))
                << round;
            const std::string text = leg->received();
            EXPECT_EQ(Bytes(text.begin() + long(before), text.end()), more) << round;
        }
    }
    EXPECT_EQ(server_->handshakes(), 2);
    EXPECT_EQ(server_->tcpStreams(), 2);
    EXPECT_GE(upstreamtest::logCount(dante, "udp/udpassociate [:"), 2) << dante.log();
    first->disconnect();
    second->disconnect();
}
