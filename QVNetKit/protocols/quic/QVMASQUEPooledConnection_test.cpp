// The MASQUE policy sharing one QUIC connection among its TCP connections,
// against our own MASQUE proxy on loopback: the seed lends its connection,
// further connections are CONNECT streams on it, the limits send the rest
// to connections of their own, a rejected stream ends alone, and the end of
// the connection or of its network path ends every stream.

#include "QVMASQUEPooledConnection.h"

#include <gtest/gtest.h>

#include <random>

#include "AdapterTestSupport.h"
#include "MASQUETestServer.h"
#include "QVConnectionPoolManager.h"
#include "QVMASQUEAdapterFactory.h"
#include "QVMASQUEAdapterSocket.h"
#include "QVPolicyTransferOptions.h"
#include "QVQUICSocket.h"
#include "TestCATrust.h"

using adaptertest::LegOwner;
using adaptertest::sessionTo;
using masquetest::MASQUETestServer;
using sockettest::waitUntil;

namespace {

using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;

constexpr milliseconds kWait{30000};

Bytes randomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out(n);
    for (auto& b : out) b = uint8_t(rng());
    return out;
}

class PoolRecorder : public QVPooledConnectionDelegate {
public:
    void pooledConnectionDidClose(QVPooledConnection*) override { ++closed; }
    void pooledConnection(QVPooledConnection*, QVMuxStream*) override { ++streamsClosed; }
    std::atomic<int> closed{0}, streamsClosed{0};
};

class MASQUEPoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pki().ok);
        trust_.emplace();
        pool().cleanAll();
        server_ = std::make_unique<MASQUETestServer>(pki());
        ASSERT_TRUE(server_->ready());
    }
    void TearDown() override {
        pool().cleanAll();
        server_.reset();
        trust_.reset();
    }
    static const sockettest::TestPKI& pki() { return sockettest::sharedPKI(); }
    static QVConnectionPoolManager& pool() { return QVConnectionPoolManager::sharedInstance(); }

    std::shared_ptr<QVMASQUEAdapterFactory> makeFactory(bool mux = true) {
        QVPolicyTransferOptions options;
        options.sni = "localhost";
        options.mux = mux;
        auto factory =
            QVMASQUEAdapterFactory::initWithHost("127.0.0.1", server_->port(), "t", 1, options);
        factory->name = "MASQUE";
        return factory;
    }

    static bool onPoolStream(const std::shared_ptr<QVAdapterSocket>& adapter) {
        return static_cast<QVMASQUEAdapterSocket*>(adapter.get())->poolStream() != nullptr;
    }

    // Opens the adapter towards the echo server and waits for it to be
    // ready; the owner keeps it.
    std::shared_ptr<LegOwner> open(const std::shared_ptr<QVAdapterSocket>& adapter) {
        auto owner = std::make_shared<LegOwner>();
        owner->open(adapter, sessionTo("127.0.0.1", echo_.port()));
        waitUntil([&] { return owner->readies() > 0 || owner->disconnects() > 0; }, kWait);
        return owner;
    }

    // `size` bytes through an open leg come back unchanged.
    static bool echoes(const std::shared_ptr<QVAdapterSocket>& adapter,
                       const std::shared_ptr<LegOwner>& owner, size_t size, uint32_t seed) {
        const size_t before = owner->received().size();
        const Bytes payload = randomBytes(size, seed);
        adapter->write(payload);
        if (!waitUntil([&] { return owner->received().size() >= before + size; }, kWait))
            return false;
        const std::string got = owner->received().substr(before);
        return got == std::string(payload.begin(), payload.end());
    }

    std::optional<quictest::TestCATrust> trust_;
    std::unique_ptr<MASQUETestServer> server_;
    sockettest::TCPServer echo_{sockettest::TCPServer::echo};
};

}  // namespace

TEST_F(MASQUEPoolTest, ConnectionsShareTheSeedsQUICConnection) {
    auto factory = makeFactory();
    auto seed = factory->getAdapterSocket();
    EXPECT_FALSE(onPoolStream(seed));
    auto seedOwner = open(seed);
    ASSERT_EQ(seedOwner->readies(), 1);
    EXPECT_TRUE(static_cast<QVMASQUEAdapterSocket*>(seed.get())->registeredToPool());
    auto pooled = factory->pooledConnection();
    ASSERT_TRUE(pooled);
    EXPECT_EQ(pooled->poolStatus(), QVMASQUEPooledConnection::StatusReady);
    EXPECT_EQ(pooled->quicSocket(), seed->socket());

    std::vector<std::shared_ptr<QVAdapterSocket>> adapters;
    std::vector<std::shared_ptr<LegOwner>> owners;
    for (uint32_t i = 0; i < 20; ++i) {
        auto adapter = factory->getAdapterSocket();
        ASSERT_TRUE(onPoolStream(adapter)) << i;
        auto owner = open(adapter);
        ASSERT_EQ(owner->readies(), 1) << i;
        adapters.push_back(adapter);
        owners.push_back(owner);
    }
    for (uint32_t i = 0; i < 20; ++i) EXPECT_TRUE(echoes(adapters[i], owners[i], 65536, i)) << i;
    EXPECT_TRUE(echoes(seed, seedOwner, 65536, 99));
    // One QUIC connection, one client preamble on it, 21 CONNECT streams.
    EXPECT_EQ(server_->connections(), 1);
    EXPECT_EQ(server_->clientUniStreams().size(), 3u);
    EXPECT_EQ(server_->requestStreams(), 21);
    EXPECT_EQ(pooled->activeStreamCount(), 20u);
    EXPECT_EQ(pool().activeConnectionCount(), 1u);

    // The seed leaves: the connection and its streams stay.
    seed->disconnect();
    ASSERT_TRUE(seedOwner->waitClosed());
    EXPECT_FALSE(pooled->isClosed());
    EXPECT_TRUE(echoes(adapters[7], owners[7], 1000, 7));

    // The streams leave: the connection idles in the pool, still open.
    for (auto& a : adapters) a->disconnect();
    for (auto& o : owners) EXPECT_TRUE(o->waitClosed());
    EXPECT_TRUE(waitUntil([&] { return pooled->activeStreamCount() == 0; }, kWait));
    EXPECT_TRUE(waitUntil([&] { return pool().idleConnectionCount() == 1; }, kWait));
    EXPECT_TRUE(waitUntil([&] { return server_->tcpTunnelsClosed() == 21; }, kWait));
    EXPECT_FALSE(pooled->isClosed());

    // And serves again.
    auto again = factory->getAdapterSocket();
    ASSERT_TRUE(onPoolStream(again));
    auto againOwner = open(again);
    ASSERT_EQ(againOwner->readies(), 1);
    EXPECT_TRUE(echoes(again, againOwner, 4096, 1));
    EXPECT_EQ(server_->connections(), 1);
}

TEST_F(MASQUEPoolTest, WithoutMuxEveryConnectionDialsItsOwn) {
    auto factory = makeFactory(false);
    std::vector<std::shared_ptr<QVAdapterSocket>> adapters;
    std::vector<std::shared_ptr<LegOwner>> owners;
    for (int i = 0; i < 3; ++i) {
        adapters.push_back(factory->getAdapterSocket());
        EXPECT_FALSE(onPoolStream(adapters.back()));
        owners.push_back(open(adapters.back()));
        ASSERT_EQ(owners.back()->readies(), 1);
        EXPECT_FALSE(
            static_cast<QVMASQUEAdapterSocket*>(adapters.back().get())->registeredToPool());
    }
    EXPECT_FALSE(factory->pooledConnection());
    EXPECT_EQ(server_->connections(), 3);
    for (auto& a : adapters) a->disconnect();
}

// The pool's limit counts the seed as a stream; beyond it a connection
// dials its own, which is not adopted while the shared one lives.
TEST_F(MASQUEPoolTest, LimitsSendTheRestToConnectionsOfTheirOwn) {
    pool().setMaxStreamsPerConnection(3);
    auto factory = makeFactory();
    auto seed = factory->getAdapterSocket();
    auto seedOwner = open(seed);
    ASSERT_EQ(seedOwner->readies(), 1);
    auto pooled = factory->pooledConnection();
    ASSERT_TRUE(pooled);

    auto a = factory->getAdapterSocket(), b = factory->getAdapterSocket();
    ASSERT_TRUE(onPoolStream(a));
    ASSERT_TRUE(onPoolStream(b));
    auto aOwner = open(a), bOwner = open(b);
    auto c = factory->getAdapterSocket();
    EXPECT_FALSE(onPoolStream(c));
    auto cOwner = open(c);
    ASSERT_EQ(cOwner->readies(), 1);
    EXPECT_FALSE(static_cast<QVMASQUEAdapterSocket*>(c.get())->registeredToPool());
    EXPECT_EQ(factory->pooledConnection(), pooled);
    EXPECT_EQ(server_->connections(), 2);
    EXPECT_TRUE(echoes(c, cOwner, 4096, 3));

    // The connection's own limit: three streams, then none until one ends.
    EXPECT_TRUE(pooled->canAcceptMoreStreams());
    auto extra = pooled->openStream();
    ASSERT_TRUE(extra);
    EXPECT_FALSE(pooled->openStream());
    EXPECT_FALSE(pooled->canAcceptMoreStreams());
    extra->disconnect();
    auto another = pooled->openStream();
    EXPECT_TRUE(another);
    another->disconnect();

    for (auto& x : {seed, a, b, c}) x->disconnect();
}

// Stream ids go on from where they stopped; a stream without a destination
// and one the proxy refuses end alone, the pool hearing of each.
TEST_F(MASQUEPoolTest, RefusedStreamsEndAlone) {
    auto factory = makeFactory();
    auto seed = factory->getAdapterSocket();
    auto seedOwner = open(seed);
    ASSERT_EQ(seedOwner->readies(), 1);
    auto pooled = factory->pooledConnection();
    ASSERT_TRUE(pooled);
    // Watched directly, away from the pool manager.
    auto recorder = std::make_shared<PoolRecorder>();
    pooled->setPoolDelegate(recorder);

    auto s1 = pooled->openStream(), s2 = pooled->openStream();
    ASSERT_TRUE(s1 && s2);
    EXPECT_EQ(s1->streamID(), 1);
    EXPECT_EQ(s2->streamID(), 2);

    auto noDestination = std::make_shared<LegOwner>();
    s1->setDelegate(noDestination);
    s1->setSession(sessionTo("", 0));
    s1->open();
    EXPECT_EQ(noDestination->disconnects(), 1);
    EXPECT_EQ(recorder->streamsClosed.load(), 1);

    server_->setStatus(407);
    auto refused = std::make_shared<LegOwner>();
    s2->setDelegate(refused);
    s2->setSession(sessionTo("127.0.0.1", echo_.port()));
    s2->open();
    ASSERT_TRUE(refused->waitClosed());
    EXPECT_EQ(refused->readies(), 0);
    EXPECT_EQ(recorder->streamsClosed.load(), 2);
    EXPECT_EQ(pooled->activeStreamCount(), 0u);
    EXPECT_EQ(pooled->bufferedReceiveBytes(), 0u);
    EXPECT_FALSE(pooled->isClosed());

    // An answer that is no head within 64 KiB ends its stream too.
    server_->setStatus(200);
    server_->setEndlessPrelude(70000);
    auto endless = pooled->openStream();
    ASSERT_TRUE(endless);
    auto endlessOwner = std::make_shared<LegOwner>();
    endless->setDelegate(endlessOwner);
    endless->setSession(sessionTo("127.0.0.1", echo_.port()));
    endless->open();
    ASSERT_TRUE(endlessOwner->waitClosed());
    EXPECT_EQ(endlessOwner->readies(), 0);
    EXPECT_EQ(recorder->streamsClosed.load(), 3);
    EXPECT_EQ(pooled->bufferedReceiveBytes(), 0u);
    server_->setEndlessPrelude(0);

    // The seed's own stream is untouched, and the next stream is id 4.
    EXPECT_TRUE(echoes(seed, seedOwner, 4096, 5));
    auto s3 = pooled->openStream();
    ASSERT_TRUE(s3);
    EXPECT_EQ(s3->streamID(), 4);
    auto fine = std::make_shared<LegOwner>();
    s3->setDelegate(fine);
    s3->setSession(sessionTo("127.0.0.1", echo_.port()));
    s3->open();
    ASSERT_TRUE(fine->waitReady());
    const std::string text = "over a pooled CONNECT";
    s3->write(Bytes(text.begin(), text.end()));
    EXPECT_TRUE(waitUntil([&] { return fine->received() == text; }, kWait));

    // The end: every stream hears it, the pool once; a closed connection
    // hands out nothing and keeps the socket's delegate.
    pooled->forceDisconnect();
    pooled->forceDisconnect();
    EXPECT_EQ(recorder->closed.load(), 1);
    EXPECT_EQ(fine->disconnects(), 1);
    EXPECT_TRUE(pooled->isClosed());
    EXPECT_FALSE(pooled->openStream());
    pooled->restorePreviousQUICSocketDelegate();
    EXPECT_EQ(pooled->quicSocket()->delegate().get(),
              static_cast<QVTCPSocketDelegate*>(pooled.get()));
    EXPECT_TRUE(seedOwner->waitClosed());
}

// The pool refuses: the seed gets its socket back and carries on alone.
TEST_F(MASQUEPoolTest, RefusedSeedKeepsItsOwnConnection) {
    pool().setPoolingEnabled(false);
    auto factory = makeFactory();
    auto seed = factory->getAdapterSocket();
    auto seedOwner = open(seed);
    ASSERT_EQ(seedOwner->readies(), 1);
    EXPECT_FALSE(static_cast<QVMASQUEAdapterSocket*>(seed.get())->registeredToPool());
    EXPECT_FALSE(factory->pooledConnection());
    EXPECT_EQ(seed->socket()->delegate().get(),
              static_cast<QVTCPSocketDelegate*>(static_cast<QVMASQUEAdapterSocket*>(seed.get())));
    EXPECT_TRUE(echoes(seed, seedOwner, 65536, 2));
    // Its end is the end of its QUIC connection.
    seed->disconnect();
    ASSERT_TRUE(seedOwner->waitClosed());
    EXPECT_TRUE(waitUntil([&] { return server_->liveConnections() == 0; }, kWait));
}

// The proxy closes the shared connection: every stream and the seed end,
// the pool forgets it, and the next connection seeds a new one.
TEST_F(MASQUEPoolTest, TheConnectionsEndEndsEveryStream) {
    auto factory = makeFactory();
    auto seed = factory->getAdapterSocket();
    auto seedOwner = open(seed);
    ASSERT_EQ(seedOwner->readies(), 1);
    auto pooled = factory->pooledConnection();
    ASSERT_TRUE(pooled);
    std::vector<std::shared_ptr<QVAdapterSocket>> adapters;
    std::vector<std::shared_ptr<LegOwner>> owners;
    for (int i = 0; i < 3; ++i) {
        adapters.push_back(factory->getAdapterSocket());
        ASSERT_TRUE(onPoolStream(adapters.back()));
        owners.push_back(open(adapters.back()));
        ASSERT_EQ(owners.back()->readies(), 1);
    }

    server_->closeConnections(MASQUETestServer::kH3NoError);
    for (auto& o : owners) EXPECT_TRUE(o->waitClosed());
    EXPECT_TRUE(seedOwner->waitClosed());
    EXPECT_TRUE(waitUntil([&] { return pooled->isClosed(); }, kWait));
    EXPECT_EQ(pooled->activeStreamCount(), 0u);
    EXPECT_TRUE(waitUntil(
        [&] { return pool().idleConnectionCount() + pool().activeConnectionCount() == 0; }, kWait));

    auto next = factory->getAdapterSocket();
    EXPECT_FALSE(onPoolStream(next));
    auto nextOwner = open(next);
    ASSERT_EQ(nextOwner->readies(), 1);
    EXPECT_EQ(server_->connections(), 2);
    auto fresh = factory->pooledConnection();
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh, pooled);
    next->disconnect();
}

// A network change: idle, the shared connection closes at once; the next
// connection dials a new one. Busy, it keeps its streams and gets no more.
TEST_F(MASQUEPoolTest, NetworkChangeRetiresTheSharedConnection) {
    auto factory = makeFactory();
    auto seed = factory->getAdapterSocket();
    auto seedOwner = open(seed);
    ASSERT_EQ(seedOwner->readies(), 1);
    auto pooled = factory->pooledConnection();
    ASSERT_TRUE(pooled);

    pool().networkPathChanged();
    EXPECT_FALSE(pooled->isClosed());
    auto own = factory->getAdapterSocket();
    EXPECT_FALSE(onPoolStream(own));
    EXPECT_EQ(pool().staleAcquiresPrevented(), 1u);
    EXPECT_TRUE(echoes(seed, seedOwner, 4096, 1));

    seed->disconnect();
    ASSERT_TRUE(seedOwner->waitClosed());
    ASSERT_TRUE(waitUntil([&] { return pool().idleConnectionCount() == 1; }, kWait));
    pool().networkPathChanged();
    EXPECT_TRUE(pooled->isClosed());
    EXPECT_EQ(pool().idleConnectionCount(), 0u);

    auto next = factory->getAdapterSocket();
    EXPECT_FALSE(onPoolStream(next));
    auto nextOwner = open(next);
    ASSERT_EQ(nextOwner->readies(), 1);
    EXPECT_EQ(server_->connections(), 2);
    auto fresh = factory->pooledConnection();
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh, pooled);
    auto shared = factory->getAdapterSocket();
    EXPECT_TRUE(onPoolStream(shared));
    next->disconnect();
}

// The relay reads on once for each write reported done: a write reported
// once per acknowledged range lets it run ahead of the QUIC stream until
// the pending-data limit ends the connection. On an own connection, on the
// seed of a shared one and on a stream of it.
TEST_F(MASQUEPoolTest, EachWriteIsReportedDoneOnce) {
    constexpr int kWrites = 24;
    for (const bool mux : {false, true}) {
        auto factory = makeFactory(mux);
        std::vector<std::shared_ptr<QVAdapterSocket>> adapters;
        for (size_t a = 0; a < (mux ? 2u : 1u); ++a) {
            adapters.push_back(factory->getAdapterSocket());
            EXPECT_EQ(onPoolStream(adapters[a]), a > 0) << "mux " << mux << " adapter " << a;
            auto owner = open(adapters[a]);
            ASSERT_EQ(owner->readies(), 1) << "mux " << mux << " adapter " << a;
            const Bytes payload = randomBytes(65536, uint32_t(a));
            for (int i = 0; i < kWrites; ++i) adapters[a]->write(payload);
            EXPECT_TRUE(waitUntil(
                [&] {
                    return owner->received().size() >= kWrites * payload.size() ||
                           owner->disconnects() > 0;
                },
                kWait));
            EXPECT_EQ(owner->received().size(), kWrites * payload.size());
            // Every write is handed to QUIC before its echo comes back whole.
            EXPECT_TRUE(waitUntil([&] { return owner->writes() >= kWrites; }, milliseconds(5000)));
            EXPECT_EQ(owner->writes(), kWrites) << "mux " << mux << " adapter " << a;
        }
        for (auto& adapter : adapters) adapter->disconnect();
    }
}
