#include "QVConnectionPoolManager.h"

#include <gtest/gtest.h>

#include <thread>

#include "AdapterTestSupport.h"
#include "QVAdapterFactory.h"
#include "QVDirectAdapterSocket.h"
#include "QVEngineHealth.h"
#include "SocketTestPeers.h"

using sockettest::waitUntil;

namespace {

// A stream that only exists: the pool never uses it as a leg.
class FakeStream : public QVMuxStream {
public:
    std::string name() const override { return "stream"; }
    void setName(std::string) override {}
    std::shared_ptr<QVTCPSocketProtocol> socket() const override { return nullptr; }
    void setSocket(std::shared_ptr<QVTCPSocketProtocol>) override {}
    std::shared_ptr<QVSocketDelegate> delegate() const override { return nullptr; }
    void setDelegate(std::weak_ptr<QVSocketDelegate>) override {}
    uint64_t status() const override { return 2; }
    void setStatus(uint64_t) override {}
    bool isDisconnected() const override { return false; }
    std::shared_ptr<QVConnectSession> session() const override { return nullptr; }
    void setSession(std::shared_ptr<QVConnectSession>) override {}
    void readData() override {}
    void write(std::vector<uint8_t>) override {}
    void disconnect() override {}
    void forceDisconnect() override {}
};

// A shareable connection the test drives: streams open and end on request.
class FakeConnection : public QVPooledConnection {
public:
    explicit FakeConnection(std::string key, uint64_t atDial = 0)
        : key_(std::move(key)), atDial_(atDial) {}
    std::string endpointKey() const override { return key_; }
    std::shared_ptr<QVMuxStream> openStream() override {
        if (!accepting || refuseOpen) return nullptr;
        ++streams;
        ++opened;
        return std::make_shared<FakeStream>();
    }
    uint64_t activeStreamCount() const override { return streams; }
    bool canAcceptMoreStreams() const override { return accepting; }
    void forceDisconnect() override { ++forced; }
    std::shared_ptr<QVPooledConnectionDelegate> poolDelegate() const override {
        std::lock_guard lock(mutex_);
        return delegate_.lock();
    }
    void setPoolDelegate(std::weak_ptr<QVPooledConnectionDelegate> delegate) override {
        std::lock_guard lock(mutex_);
        delegate_ = std::move(delegate);
    }
    uint64_t networkGenerationAtDial() const override { return atDial_; }

    void endStream() {
        --streams;
        if (auto d = poolDelegate()) d->pooledConnection(this, nullptr);
    }
    void close() {
        if (auto d = poolDelegate()) d->pooledConnectionDidClose(this);
    }

    std::atomic<uint64_t> streams{0};
    std::atomic<uint64_t> opened{0};
    std::atomic<int> forced{0};
    std::atomic<bool> accepting{true};
    std::atomic<bool> refuseOpen{false};  // says it has room, opens nothing

private:
    std::string key_;
    uint64_t atDial_;
    mutable std::mutex mutex_;
    std::weak_ptr<QVPooledConnectionDelegate> delegate_;
};

// An adapter that is a pooled connection, as the multiplexed adapter is.
class PooledAdapter : public QVDirectAdapterSocket, public FakeConnection {
public:
    explicit PooledAdapter(std::string key) : FakeConnection(std::move(key)) {}
    void forceDisconnect() override { FakeConnection::forceDisconnect(); }
};

class ConnectionPool : public ::testing::Test {
protected:
    void SetUp() override { pool().cleanAll(); }
    void TearDown() override { pool().cleanAll(); }
    static QVConnectionPoolManager& pool() { return QVConnectionPoolManager::sharedInstance(); }
    static std::shared_ptr<FakeConnection> connection(const std::string& key, uint64_t atDial = 0) {
        return std::make_shared<FakeConnection>(key, atDial);
    }
};

}  // namespace

TEST_F(ConnectionPool, SharesOneConnectionPerKeyAmongConcurrentUsers) {
    auto shared = connection("k1");
    auto other = connection("k2");
    ASSERT_TRUE(pool().registerPooledConnection(shared));
    ASSERT_TRUE(pool().registerPooledConnection(other));
    EXPECT_EQ(shared->poolDelegate().get(), &pool());
    // Eight users at once, each taking twelve streams of "k1".
    std::atomic<int> got{0}, none{0};
    std::vector<std::thread> users;
    for (int u = 0; u < 8; ++u)
        users.emplace_back([&] {
            for (int i = 0; i < 12; ++i) (pool().acquireStreamForEndpointKey("k1") ? got : none)++;
        });
    for (auto& t : users) t.join();
    EXPECT_EQ(got, 96);
    EXPECT_EQ(none, 0);
    EXPECT_EQ(shared->opened, 96u);
    EXPECT_EQ(other->opened, 0u);
    EXPECT_EQ(pool().acquireStreamForEndpointKey("unknown"), nullptr);
    EXPECT_EQ(pool().activeConnectionCount(), 1u);
    EXPECT_EQ(pool().idleConnectionCount(), 1u);
    // A second connection of the key is used only once the first is full
    // (128 streams, seed adapters included).
    auto second = connection("k1");
    ASSERT_TRUE(pool().registerPooledConnection(second));
    auto seed = std::make_shared<QVDirectAdapterSocket>();
    ASSERT_TRUE(pool().registerPooledConnection(connection("k1"), seed));
    for (int i = 0; i < 31; ++i) ASSERT_TRUE(pool().acquireStreamForEndpointKey("k1"));
    EXPECT_EQ(shared->streams, 127u);
    ASSERT_TRUE(pool().acquireStreamForEndpointKey("k1"));
    EXPECT_EQ(shared->streams, 128u);
    EXPECT_EQ(second->opened, 0u);
    ASSERT_TRUE(pool().acquireStreamForEndpointKey("k1"));
    EXPECT_EQ(second->opened, 1u);
    // A connection that gives no stream ends the search.
    second->refuseOpen = true;
    EXPECT_FALSE(pool().acquireStreamForEndpointKey("k1"));
    // One that has no room is passed over.
    second->refuseOpen = false;
    second->accepting = false;
    EXPECT_TRUE(pool().acquireStreamForEndpointKey("k1"));
}

TEST_F(ConnectionPool, LimitsOfRegistration) {
    // A connection that takes no more streams stays unpooled, without the pool.
    auto full = connection("full");
    full->accepting = false;
    EXPECT_FALSE(pool().registerPooledConnection(full));
    EXPECT_EQ(full->poolDelegate(), nullptr);
    EXPECT_FALSE(pool().registerPooledConnection(connection("")));
    EXPECT_FALSE(pool().registerPooledConnection(nullptr));
    auto once = connection("once");
    EXPECT_TRUE(pool().registerPooledConnection(once));
    EXPECT_FALSE(pool().registerPooledConnection(once));
    // Four per key, 64 in all.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(pool().registerPooledConnection(connection("once")));
    EXPECT_FALSE(pool().registerPooledConnection(connection("once")));
    for (int i = 4; i < 64; ++i)
        EXPECT_TRUE(pool().registerPooledConnection(connection("k" + std::to_string(i))));
    EXPECT_FALSE(pool().registerPooledConnection(connection("the-65th")));
    EXPECT_EQ(pool().idleConnectionCount(), 64u);
    pool().setPoolingEnabled(false);
    pool().cleanAll();
    pool().setPoolingEnabled(false);
    EXPECT_FALSE(pool().registerPooledConnection(connection("off")));
    pool().setPoolingEnabled(true);
    // A 127-stream connection with one seed adapter is full.
    auto busy = connection("busy");
    for (int i = 0; i < 127; ++i) busy->openStream();
    ASSERT_TRUE(pool().registerPooledConnection(busy, std::make_shared<QVDirectAdapterSocket>()));
    EXPECT_FALSE(pool().acquireStreamForEndpointKey("busy"));
}

TEST_F(ConnectionPool, AConnectionLeftIdleIsEvicted) {
    pool().setIdleConnectionTimeout(0.3);
    auto c = connection("idle");
    ASSERT_TRUE(pool().registerPooledConnection(c));
    ASSERT_TRUE(pool().acquireStreamForEndpointKey("idle"));
    ASSERT_TRUE(pool().acquireStreamForEndpointKey("idle"));
    // One of two streams ends: still busy, nothing scheduled.
    c->endStream();
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(c->forced, 0);
    // The last ends; a stream handed out before the time-out cancels it (the
    // pool's queue orders the report before the acquisition).
    c->endStream();
    ASSERT_TRUE(pool().acquireStreamForEndpointKey("idle"));
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(c->forced, 0);
    c->endStream();
    ASSERT_TRUE(waitUntil([&] { return c->forced == 1; }));
    EXPECT_FALSE(pool().acquireStreamForEndpointKey("idle"));
    EXPECT_EQ(pool().idleConnectionCount(), 0u);
    // A seed adapter counts as a stream until it closes.
    auto seeded = connection("seeded");
    auto seed = std::make_shared<QVDirectAdapterSocket>();
    ASSERT_TRUE(pool().registerPooledConnection(seeded, seed));
    EXPECT_EQ(pool().activeConnectionCount(), 1u);
    pool().seedAdapterDidClose(seed);
    ASSERT_TRUE(waitUntil([&] { return seeded->forced == 1; }));
    // A connection that closes by itself leaves the pool.
    auto closing = connection("closing");
    ASSERT_TRUE(pool().registerPooledConnection(closing));
    closing->close();
    EXPECT_TRUE(waitUntil([&] { return pool().idleConnectionCount() == 0; }));
    EXPECT_EQ(closing->forced, 0);
}

TEST_F(ConnectionPool, ANetworkChangeRetiresEveryPooledConnection) {
    pool().setStaleRetireDeadline(0.2);
    QVEngineHealth::sharedInstance().resetForTesting();
    auto idle = connection("net");
    auto busy = connection("net");
    ASSERT_TRUE(pool().registerPooledConnection(idle));
    ASSERT_TRUE(pool().registerPooledConnection(busy));
    ASSERT_TRUE(pool().acquireStreamForEndpointKey("net"));  // on `idle`, the first
    idle->endStream();
    busy->openStream();  // a stream it had of its own
    const uint64_t before = pool().networkGeneration();
    pool().networkPathChanged();
    EXPECT_EQ(pool().networkGeneration(), before + 1);
    EXPECT_EQ(idle->forced, 1);  // closed at once
    EXPECT_EQ(busy->forced, 0);  // fenced
    // A fenced connection is never chosen; the refusal is counted.
    EXPECT_FALSE(pool().acquireStreamForEndpointKey("net"));
    EXPECT_EQ(pool().staleAcquiresPrevented(), 1u);
    EXPECT_EQ(QVEngineHealth::sharedInstance().rejectionCounters().at(
                  "pooled-connection/stale-generation"),
              1u);
    // A fresh connection of the new path is.
    auto fresh = connection("net");
    ASSERT_TRUE(pool().registerPooledConnection(fresh));
    EXPECT_TRUE(pool().acquireStreamForEndpointKey("net"));
    // After the deadline the busy one is retired, busy or not.
    ASSERT_TRUE(waitUntil([&] { return busy->forced == 1; }));
    EXPECT_EQ(pool().staleConnectionsForceRetired(), 1u);
    EXPECT_EQ(fresh->forced, 0);
    EXPECT_EQ(pool().activeConnectionCount(), 1u);
}

TEST_F(ConnectionPool, ADialOfAnEarlierPathIsNeverOffered) {
    pool().networkPathChanged();
    const uint64_t now = pool().networkGeneration();
    auto late = connection("late", now - 1);
    ASSERT_TRUE(pool().registerPooledConnection(late));
    EXPECT_FALSE(pool().acquireStreamForEndpointKey("late"));
    EXPECT_EQ(pool().staleAcquiresPrevented(), 1u);
    // A dial stamped with the current generation is.
    ASSERT_TRUE(pool().registerPooledConnection(connection("late", now)));
    EXPECT_TRUE(pool().acquireStreamForEndpointKey("late"));
}

TEST_F(ConnectionPool, PathChangesWithinTheWindowCountOnce) {
    pool().setPathChangeCoalesceWindow(30);
    const uint64_t before = pool().networkGeneration();
    pool().networkPathChanged();
    pool().networkPathChanged();
    EXPECT_EQ(pool().networkGeneration(), before + 1);
}

TEST_F(ConnectionPool, MemoryPressureLowersTheLimitsAndPausesPooling) {
    auto c = connection("memory");
    ASSERT_TRUE(pool().registerPooledConnection(c));
    pool().handleMemoryWarningWithRecoveryDelay(0.2);
    ASSERT_TRUE(waitUntil([&] { return c->forced == 1; }));  // idle: evicted
    EXPECT_EQ(pool().maxStreamsPerConnection(), 64u);
    EXPECT_EQ(pool().maxConnectionsPerEndpoint(), 2u);
    EXPECT_EQ(pool().maxTotalConnections(), 32u);
    EXPECT_FALSE(pool().registerPooledConnection(connection("memory")));
    EXPECT_TRUE(waitUntil([&] { return pool().registerPooledConnection(connection("memory")); }));
    EXPECT_EQ(pool().maxStreamsPerConnection(), 64u);  // the lowered limits stay
}

TEST_F(ConnectionPool, RegistersOnlyAdaptersThatArePooledConnections) {
    pool().registerEstablishedAdapter(std::make_shared<QVDirectAdapterSocket>(), "plain");
    auto pooled = std::make_shared<PooledAdapter>("adapter-key");
    pool().registerEstablishedAdapter(pooled, "ignored-key");
    EXPECT_EQ(pool().idleConnectionCount(), 1u);
    EXPECT_TRUE(pool().acquireStreamForEndpointKey("adapter-key"));
}

TEST(ConnectionPoolKeys, NameServerPolicyConfigurationAndRoute) {
    auto factory = std::make_shared<QVAdapterFactory>();
    factory->setServerHost("192.0.2.1");
    factory->serverPort = 443;
    factory->name = "HK";
    const std::string generation = "g" + std::to_string(factory->connectionPoolGeneration());
    EXPECT_EQ(QVConnectionPoolManager::endpointKeyForSession(nullptr, *factory),
              "192.0.2.1:443:HK:" + generation);
    factory->connectionPoolConfigDigest = "0123abcd";
    factory->name.clear();
    EXPECT_EQ(QVConnectionPoolManager::endpointKeyForSession(nullptr, *factory),
              "192.0.2.1:443:unknown:0123abcd");
    auto upstream = std::make_shared<QVAdapterFactory>();
    upstream->connectionPoolConfigDigest = "feed";
    factory->setUnderlyingProxyFactory(upstream);
    std::string key = QVConnectionPoolManager::endpointKeyForSession(nullptr, *factory);
    EXPECT_EQ(key, "192.0.2.1:443:unknown:0123abcd|via:" + *factory->upstreamRouteSignature());
    EXPECT_NE(key.find("feed"), std::string::npos);
}

TEST(ConnectionPoolKeys, MuxStreamKeysNameTheDestination) {
    auto factory = std::make_shared<QVAdapterFactory>();
    factory->setServerHost("192.0.2.1");
    factory->serverPort = 443;
    factory->name = "HK";
    const std::string endpoint = QVConnectionPoolManager::endpointKeyForSession(nullptr, *factory);
    auto a = adaptertest::sessionTo("a.example", 443);
    auto b = adaptertest::sessionTo("b.example", 443);
    auto otherPort = adaptertest::sessionTo("a.example", 8443);
    const std::string keyA = QVConnectionPoolManager::muxStreamKeyForSession(a, *factory);
    EXPECT_EQ(keyA, endpoint + "|to:a.example:443");
    EXPECT_EQ(QVConnectionPoolManager::muxStreamKey(endpoint, a.get()), keyA);
    EXPECT_NE(QVConnectionPoolManager::muxStreamKeyForSession(b, *factory), keyA);
    EXPECT_NE(QVConnectionPoolManager::muxStreamKeyForSession(otherPort, *factory), keyA);
    EXPECT_EQ(QVConnectionPoolManager::muxStreamKeyForSession(nullptr, *factory), endpoint);
}
