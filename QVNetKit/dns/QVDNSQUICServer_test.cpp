// The DNS-over-QUIC client's own logic on scripted connections: framing,
// the reply checks, retries after a broken stream or connection, the
// reconnect waits on the engine clock, cancellation, expiry, keys and
// limits. The connection itself is the QUIC socket's concern.

#include "QVDNSQUICServer.h"

#include <gtest/gtest.h>

#include "DNSTestPeers.h"
#include "QVAdapterFactoryProtocol.h"
#include "QVDNSClock.h"

namespace {

using dnstest::waitUntil;

struct Received : QVDNDServerDelegate {
    std::mutex mutex;
    std::vector<std::vector<uint8_t>> replies;
    std::vector<std::string> routes;
    void service(QVDNDServerProtocol*, std::vector<uint8_t> data, const std::string& host,
                 int64_t port) override {
        std::lock_guard lock(mutex);
        replies.push_back(std::move(data));
        routes.push_back(host + ":" + std::to_string(port));
    }
    void service(QVDNDServerProtocol*, std::vector<uint8_t> data, const std::string& host,
                 int64_t port, const std::string& peer) override {
        std::lock_guard lock(mutex);
        replies.push_back(std::move(data));
        routes.push_back(host + ":" + std::to_string(port) + "|" + peer);
    }
    void service(QVDNDServerProtocol*, std::vector<uint8_t> data, const std::string& host,
                 int64_t port, const std::string& peer, const std::string& route) override {
        std::lock_guard lock(mutex);
        replies.push_back(std::move(data));
        routes.push_back(host + ":" + std::to_string(port) + "|" + peer + "|" + route);
    }
    size_t count() {
        std::lock_guard lock(mutex);
        return replies.size();
    }
};

// A connection that does what the test tells it and records what the
// client asked of it.
struct ScriptedConnection : QVDNSQUICConnection {
    std::string host, peerName;
    int64_t port = 0;
    bool skipVerify = false;
    std::vector<std::string> alpns;
    std::shared_ptr<QVAdapterFactoryProtocol> route;
    bool autoOpen = true;
    std::atomic<bool> connected{false}, forced{false};
    bool refuseStreams = false;
    std::mutex mutex;
    std::weak_ptr<QVDNSQUICConnectionDelegate> delegate;
    int64_t nextStream = 0;
    std::map<int64_t, std::vector<uint8_t>> written;
    std::set<int64_t> finished, closed;

    void setUnderlyingProxyFactory(std::shared_ptr<QVAdapterFactoryProtocol> f) override {
        route = std::move(f);
    }
    void setDelegate(std::weak_ptr<QVDNSQUICConnectionDelegate> d) override {
        std::lock_guard lock(mutex);
        delegate = std::move(d);
    }
    void setAutoOpenDefaultStream(bool a) override { autoOpen = a; }
    void connect() override {}
    bool isConnected() const override { return connected; }
    int64_t openBidirectionalStream() override {
        std::lock_guard lock(mutex);
        if (refuseStreams) return -1;
        const int64_t id = nextStream;
        nextStream += 4;
        return id;
    }
    void writeData(std::span<const uint8_t> d, int64_t s, int64_t tag) override {
        std::lock_guard lock(mutex);
        EXPECT_EQ(tag, -1);
        written[s].insert(written[s].end(), d.begin(), d.end());
    }
    void closeStreamWithFIN(int64_t s) override {
        std::lock_guard lock(mutex);
        finished.insert(s);
    }
    void closeStreamID(int64_t s) override {
        std::lock_guard lock(mutex);
        closed.insert(s);
    }
    void forceDisconnect() override { forced = true; }

    std::shared_ptr<QVDNSQUICConnectionDelegate> owner() {
        std::lock_guard lock(mutex);
        return delegate.lock();
    }
    size_t streams() {
        std::lock_guard lock(mutex);
        return written.size();
    }
    std::vector<uint8_t> streamBytes(int64_t s) {
        std::lock_guard lock(mutex);
        return written[s];
    }
    bool wasClosed(int64_t s) {
        std::lock_guard lock(mutex);
        return closed.count(s) > 0;
    }
    // Handshake done.
    void up() {
        connected = true;
        owner()->didConnectRawSocket(this);
    }
    void lose(const std::string& why = "idle timeout") {
        connected = false;
        owner()->didDisconnectRawSocket(this, QVError{"QVQUIC", -5, why});
    }
    void reply(int64_t s, std::vector<uint8_t> bytes) {
        owner()->didReceiveStreamData(std::move(bytes), s, this);
    }
};

struct Policy : QVAdapterFactoryProtocol {
    std::string name = "Proxy A";
    const std::string& policyName() const override { return name; }
    std::shared_ptr<QVAdapterFactoryProtocol> appliedPolicyFactory() override { return nullptr; }
    bool isDirectPolicy() const override { return false; }
    bool isRejectPolicy() const override { return false; }
    bool relaysUDP() override { return true; }
    std::shared_ptr<QVTCPSocketProtocol> newPolicyTCPSocket() override { return nullptr; }
    std::shared_ptr<QVUDPSocketProtocol> newPolicyUDPSocket(std::weak_ptr<QVUDPSocketDelegate>,
                                                            qv::dispatch::QueuePtr,
                                                            int64_t) override {
        return nullptr;
    }
};

std::vector<uint8_t> query(uint16_t id, size_t size = 30) {
    std::vector<uint8_t> q(size, 0x5a);
    q[0] = uint8_t(id >> 8);
    if (size > 1) q[1] = uint8_t(id);
    return q;
}

std::vector<uint8_t> framed(const std::vector<uint8_t>& message) {
    return QVDNSQUICServer::encodeDoQMessage(message);
}

// As it crosses a stream: with message ID 0.
std::vector<uint8_t> onWire(const std::vector<uint8_t>& message) {
    auto out = framed(message);
    if (out.size() >= 4) out[2] = out[3] = 0;
    return out;
}

class QVDNSQUICServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        qv_dns_set_time_for_testing(100.0);
        resolver = std::make_shared<Received>();
        client = QVDNSQUICServer::initWithDelegate(
            resolver, [this](const std::string& host, int64_t port, const std::string& peer,
                             bool skip, const std::vector<std::string>& alpns) {
                auto c = std::make_shared<ScriptedConnection>();
                c->host = host;
                c->port = port;
                c->peerName = peer;
                c->skipVerify = skip;
                c->alpns = alpns;
                std::lock_guard lock(mutex);
                connections.push_back(c);
                return c;
            });
    }
    void TearDown() override {
        client->networkChanged();
        settle();
        qv_dns_set_time_for_testing(-1);
    }
    // Every callback queued so far has run.
    QVDNSQUICServer::Counts settle() { return client->counts(); }
    std::shared_ptr<ScriptedConnection> connection(size_t i) {
        std::lock_guard lock(mutex);
        return i < connections.size() ? connections[i] : nullptr;
    }
    size_t opened() {
        std::lock_guard lock(mutex);
        return connections.size();
    }
    std::string key(const std::string& peer = "dns.test", bool insecure = false,
                    std::optional<std::string> route = std::nullopt, uint64_t generation = 1) {
        return QVDNSQUICServer::_keyForHost(generation, "127.0.0.1", 853, peer, insecure, route);
    }

    std::shared_ptr<Received> resolver;
    std::shared_ptr<QVDNSQUICServer> client;
    std::mutex mutex;
    std::vector<std::shared_ptr<ScriptedConnection>> connections;
};

}  // namespace

TEST(QVDNSQUICServerStatic, FramingAndKeys) {
    EXPECT_EQ(QVDNSQUICServer::encodeDoQMessage(std::vector<uint8_t>{0xab, 0xcd}),
              (std::vector<uint8_t>{0x00, 0x02, 0xab, 0xcd}));
    EXPECT_EQ(QVDNSQUICServer::encodeDoQMessage(std::vector<uint8_t>(65535, 1)).size(), 65537u);
    EXPECT_TRUE(QVDNSQUICServer::encodeDoQMessage(std::vector<uint8_t>(65536, 1)).empty());
    EXPECT_EQ(QVDNSQUICServer::_keyForHost(3, "DNS.Example", 853, "Name.Test", false, std::nullopt),
              "3\tdns.example\t853\tname.test");
    EXPECT_EQ(QVDNSQUICServer::_keyForHost(1, "h", 8853, "h", true, std::string("Proxy A")),
              "1\th\t8853\th\tinsecure\tvia=Proxy A");
}

TEST_F(QVDNSQUICServerTest, SendsEachQueryOnItsOwnStreamAndAcceptsItsReply) {
    client->sendData(query(0x1234), "127.0.0.1", 853, "dns.test");
    client->sendData(query(0x0102), "127.0.0.1", 853, "dns.test");
    settle();
    ASSERT_EQ(opened(), 1u);
    auto c = connection(0);
    EXPECT_EQ(c->alpns, std::vector<std::string>{"doq"});
    EXPECT_FALSE(c->autoOpen);
    EXPECT_FALSE(c->skipVerify);
    EXPECT_EQ(c->peerName, "dns.test");
    EXPECT_EQ(c->streams(), 0u);  // nothing before the handshake
    c->up();
    EXPECT_EQ(settle().inFlightRequests, 2u);
    ASSERT_EQ(c->streams(), 2u);
    // Message ID 0 on the wire; the reply gets the query's ID back.
    EXPECT_EQ(c->streamBytes(0), onWire(query(0x1234)));
    EXPECT_EQ(c->streamBytes(4), onWire(query(0x0102)));
    EXPECT_TRUE(c->finished.count(0) && c->finished.count(4));

    // A reply in pieces, accepted once complete; the second stream's reply
    // arrives first.
    c->reply(4, onWire(query(0x0102, 40)));
    auto whole = onWire(query(0x1234, 50));
    c->reply(0, {whole.begin(), whole.begin() + 1});
    c->reply(0, {whole.begin() + 1, whole.begin() + 20});
    settle();
    EXPECT_EQ(resolver->count(), 1u);
    c->reply(0, {whole.begin() + 20, whole.end()});
    auto counts = settle();
    ASSERT_EQ(resolver->count(), 2u);
    EXPECT_EQ(resolver->replies[0], query(0x0102, 40));
    EXPECT_EQ(resolver->replies[1], query(0x1234, 50));
    EXPECT_EQ(resolver->routes[0], "127.0.0.1:853|dns.test");
    EXPECT_EQ(counts.unfinishedRequests, 0u);
    EXPECT_EQ(counts.outstandingBytes, 0u);
    EXPECT_EQ(counts.decoderRetainedBytes, 0u);
    EXPECT_EQ(counts.connections, 1u);  // stays open while idle
    EXPECT_FALSE(c->wasClosed(0));

    // A later query rides the same connection at once.
    client->sendData(query(7), "127.0.0.1", 853, "");
    client->sendData(query(8), "127.0.0.1", 853, "DNS.test");
    EXPECT_EQ(c->streams(), 3u);  // the empty peer name is the host: another server key
    EXPECT_EQ(opened(), 2u);
    EXPECT_EQ(connection(1)->peerName, "127.0.0.1");
}

TEST_F(QVDNSQUICServerTest, QuerySizesOutsideTheFrameAreIgnored) {
    client->sendData(query(1, 1), "127.0.0.1", 853, "dns.test");
    client->sendData(query(1, 65536), "127.0.0.1", 853, "dns.test");
    client->sendData(query(1), "", 853, "dns.test");
    client->sendData(query(1), "127.0.0.1", 0, "dns.test");
    EXPECT_EQ(settle().unfinishedRequests, 0u);
    EXPECT_EQ(opened(), 0u);
    client->sendData(query(0x0a0b, 2), "127.0.0.1", 853, "dns.test");
    connection(0)->up();
    settle();
    EXPECT_EQ(connection(0)->streamBytes(0), (std::vector<uint8_t>{0, 2, 0, 0}));
}

TEST_F(QVDNSQUICServerTest, InvalidRepliesEndTheQueryWithoutARetry) {
    struct Case {
        const char* name;
        std::vector<std::vector<uint8_t>> reads;
        bool fin;
    };
    const auto good = onWire(query(0x4242, 20));
    auto withByte = good;
    withByte.push_back(0);
    auto twice = good;
    twice.insert(twice.end(), good.begin(), good.end());
    const std::vector<Case> cases = {
        {"the query's own ID, not 0", {framed(query(0x4242, 20))}, false},
        {"another ID", {framed(query(0x0001, 20))}, false},
        {"one byte after the reply", {withByte}, false},
        {"a second message", {twice}, false},
        {"length 11", {{0x00, 0x0b}}, false},
        {"FIN before the whole reply", {{good.begin(), good.begin() + 10}}, true},
        {"FIN before any byte", {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        client->sendData(query(0x4242), "127.0.0.1", 853, "dns.test");
        settle();
        auto conn = connection(opened() - 1);
        if (!conn->connected) conn->up();
        settle();
        const int64_t stream = conn->nextStream - 4;
        for (const auto& read : c.reads) conn->reply(stream, read);
        if (c.fin) conn->owner()->didReceiveStreamFINForStreamID(stream, conn.get());
        auto counts = settle();
        EXPECT_TRUE(conn->wasClosed(stream));
        EXPECT_EQ(counts.unfinishedRequests, 0u);
        EXPECT_EQ(counts.decoderRetainedBytes, 0u);
        EXPECT_EQ(conn->nextStream, stream + 4);  // not sent again
        EXPECT_EQ(resolver->count(), 0u);
        // The stream's close that follows changes nothing.
        conn->owner()->didCloseStreamID(stream, std::nullopt, conn.get());
        EXPECT_EQ(settle().unfinishedRequests, 0u);
        EXPECT_EQ(conn->nextStream, stream + 4);
    }
    EXPECT_EQ(opened(), 1u);
}

TEST_F(QVDNSQUICServerTest, AResetStreamIsSentAgainTwiceAtMost) {
    client->sendData(query(0x0909), "127.0.0.1", 853, "dns.test");
    settle();
    auto c = connection(0);
    c->up();
    settle();
    for (int64_t stream : {0, 4, 8}) {
        SCOPED_TRACE(stream);
        ASSERT_EQ(c->streams(), size_t(stream / 4 + 1));
        EXPECT_EQ(c->streamBytes(stream), onWire(query(0x0909)));
        c->owner()->didCloseStreamID(stream, QVError{"QVQUIC", 0x105, "stream reset"}, c.get());
        settle();
    }
    EXPECT_EQ(c->streams(), 3u);
    EXPECT_EQ(settle().unfinishedRequests, 0u);

    // A retried query is still answered on its new stream.
    client->sendData(query(0x0a0a), "127.0.0.1", 853, "dns.test");
    settle();
    c->owner()->didCloseStreamID(12, std::nullopt, c.get());
    settle();
    c->reply(16, onWire(query(0x0a0a)));
    settle();
    EXPECT_EQ(resolver->count(), 1u);

    // A stream that cannot be opened keeps the query waiting.
    c->refuseStreams = true;
    client->sendData(query(0x0b0b), "127.0.0.1", 853, "dns.test");
    auto counts = settle();
    EXPECT_EQ(counts.waitingRequests, 1u);
    c->refuseStreams = false;
    client->sendData(query(0x0c0c), "127.0.0.1", 853, "dns.test");
    settle();
    EXPECT_EQ(c->streamBytes(20), onWire(query(0x0b0b)));
    EXPECT_EQ(c->streamBytes(24), onWire(query(0x0c0c)));
}

TEST_F(QVDNSQUICServerTest, ALostConnectionRetriesItsQueriesAfterTheReconnectWaits) {
    const std::string k = key();
    client->sendData(query(1), "127.0.0.1", 853, "dns.test");
    client->sendData(query(2), "127.0.0.1", 853, "dns.test");
    settle();
    auto c = connection(0);
    c->up();
    settle();
    c->reply(0, onWire(query(1)));
    settle();
    EXPECT_EQ(client->connectAttemptsForKey(k), 0u);  // a matched reply resets them
    c->lose();
    auto counts = settle();
    EXPECT_EQ(counts.waitingRequests, 1u);
    EXPECT_EQ(counts.connections, 0u);
    EXPECT_EQ(client->nextConnectTimeForKey(k), 100.25);
    EXPECT_EQ(opened(), 1u);

    // No new connection before the engine clock reaches the wait's end,
    // however often the delayed attempt looks.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(opened(), 1u);
    const double waits[] = {0.25, 0.5, 2.0};
    double now = 100.25;
    for (size_t i = 0; i < std::size(waits); ++i) {
        const double wait = waits[i];
        SCOPED_TRACE(wait);
        qv_dns_set_time_for_testing(now);
        ASSERT_TRUE(waitUntil([&] { return opened() == i + 2; }));
        auto next = connection(opened() - 1);
        settle();
        next->lose("handshake failed");
        settle();
        EXPECT_EQ(client->nextConnectTimeForKey(k), now + wait);
        now += wait;
    }
    // 101.0 + 2.0 = 103.0: the query's deadline. Nothing more is tried.
    qv_dns_set_time_for_testing(now);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(opened(), 4u);
    client->expiredCheckWithTime(now);
    counts = settle();
    EXPECT_EQ(counts.unfinishedRequests, 0u);
    EXPECT_FALSE(client->nextConnectTimeForKey(k));
}

TEST_F(QVDNSQUICServerTest, InFlightQueriesGoBackToTheFrontWhenTheConnectionIsLost) {
    client->sendData(query(1), "127.0.0.1", 853, "dns.test");
    client->sendData(query(2), "127.0.0.1", 853, "dns.test");
    settle();
    connection(0)->up();
    settle();
    connection(0)->refuseStreams = true;
    client->sendData(query(3), "127.0.0.1", 853, "dns.test");
    settle();
    connection(0)->lose();
    settle();
    qv_dns_set_time_for_testing(100.25);
    ASSERT_TRUE(waitUntil([&] { return opened() == 2; }));
    auto c = connection(1);
    settle();
    c->up();
    settle();
    ASSERT_EQ(c->streams(), 3u);
    EXPECT_EQ(c->streamBytes(0), onWire(query(1)));
    EXPECT_EQ(c->streamBytes(4), onWire(query(2)));
    EXPECT_EQ(c->streamBytes(8), onWire(query(3)));
    // Twice more at most: lost on every connection, the query ends.
    c->lose();
    settle();
    qv_dns_set_time_for_testing(100.75);  // the second attempt in a row waits 0.5 s
    ASSERT_TRUE(waitUntil([&] { return opened() == 3; }));
    settle();
    connection(2)->up();
    settle();
    connection(2)->lose();
    auto counts = settle();
    // The third query never went out on the first connection: one send left.
    EXPECT_EQ(counts.unfinishedRequests, 1u);
    EXPECT_EQ(counts.waitingRequests, 1u);
}

TEST_F(QVDNSQUICServerTest, CancelMatchesByIDServerPeerAndRoute) {
    auto policy = std::make_shared<Policy>();
    client->sendData(query(5), "127.0.0.1", 853, "a.test");
    client->sendData(query(5), "127.0.0.1", 853, "b.test");
    client->sendData(query(5), "127.0.0.1", 853, "a.test", false, policy, "");
    settle();
    ASSERT_EQ(opened(), 3u);
    EXPECT_EQ(connection(2)->route, policy);
    // Another ID, port or host: nothing.
    client->cancelRequestWithID(6, "127.0.0.1", 853);
    client->cancelRequestWithID(5, "127.0.0.1", 8853);
    client->cancelRequestWithID(5, "127.0.0.2", 853);
    EXPECT_EQ(settle().unfinishedRequests, 3u);
    // Any peer name, but only requests without a route.
    client->cancelRequestWithID(5, "127.0.0.1", 853);
    auto counts = settle();
    EXPECT_EQ(counts.unfinishedRequests, 1u);
    // The connections set up for them have nothing to carry now.
    EXPECT_TRUE(connection(0)->forced);
    EXPECT_TRUE(connection(1)->forced);
    EXPECT_FALSE(connection(2)->forced);
    EXPECT_EQ(counts.connections, 1u);
    client->cancelRequestWithID(5, "127.0.0.1", 853, "A.TEST", "Proxy A");
    EXPECT_EQ(settle().unfinishedRequests, 0u);

    // An in-flight query: its stream is closed.
    client->sendData(query(9), "127.0.0.1", 853, "a.test");
    settle();
    connection(3)->up();
    settle();
    connection(3)->reply(0, {0x00, 0x20, 0x00});
    client->cancelRequestWithID(9, "127.0.0.1", 853, "a.test");
    counts = settle();
    EXPECT_TRUE(connection(3)->wasClosed(0));
    EXPECT_EQ(counts.unfinishedRequests, 0u);
    EXPECT_EQ(counts.decoderRetainedBytes, 0u);
    EXPECT_FALSE(connection(3)->forced);  // connected: stays
}

TEST_F(QVDNSQUICServerTest, KeysSeparateVerificationRoutesAndNetworkGenerations) {
    auto policy = std::make_shared<Policy>();
    client->sendData(query(1), "127.0.0.1", 853, "dns.test");
    client->sendData(query(2), "127.0.0.1", 853, "dns.test", true);
    client->sendData(query(3), "127.0.0.1", 853, "dns.test", false, policy, "route-1");
    settle();
    ASSERT_EQ(opened(), 3u);
    EXPECT_FALSE(connection(0)->skipVerify);
    EXPECT_TRUE(connection(1)->skipVerify);
    EXPECT_EQ(client->connectAttemptsForKey(key("dns.test", true)), 1u);
    EXPECT_EQ(client->connectAttemptsForKey(key("dns.test", false, "route-1")), 1u);
    connection(2)->up();
    settle();
    connection(2)->reply(0, onWire(query(3)));
    settle();
    EXPECT_EQ(resolver->routes.back(), "127.0.0.1:853|dns.test|route-1");

    // The client-wide flag skips verification without changing the key.
    client->setSkipCertVerify(true);
    client->sendData(query(4), "127.0.0.2", 853, "dns.test");
    settle();
    EXPECT_TRUE(connection(3)->skipVerify);
    client->setSkipCertVerify(false);

    connection(0)->up();
    settle();
    client->networkChanged();
    auto counts = settle();
    EXPECT_EQ(counts.networkGeneration, 2u);
    EXPECT_EQ(counts.unfinishedRequests, 0u);
    EXPECT_EQ(counts.connections, 0u);
    for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(connection(i)->forced);
    EXPECT_FALSE(connection(0)->owner());
    client->sendData(query(5), "127.0.0.1", 853, "dns.test");
    settle();
    EXPECT_EQ(opened(), 5u);
    EXPECT_EQ(client->connectAttemptsForKey(key("dns.test", false, std::nullopt, 2)), 1u);
}

TEST_F(QVDNSQUICServerTest, TheHeartbeatEndsExpiredQueriesAndIdleConnectionSetUps) {
    client->sendData(query(1), "127.0.0.1", 853, "dns.test");
    settle();
    client->expiredCheckWithTime(102.9);
    EXPECT_EQ(settle().unfinishedRequests, 1u);
    client->expiredCheckWithTime(103.0);
    auto counts = settle();
    EXPECT_EQ(counts.unfinishedRequests, 0u);
    EXPECT_EQ(counts.connections, 0u);
    EXPECT_TRUE(connection(0)->forced);

    // In flight: the stream is closed, the connection stays.
    client->sendData(query(2), "127.0.0.1", 853, "dns.test");
    settle();
    connection(1)->up();
    settle();
    client->expiredCheckWithTime(103.0);
    counts = settle();
    EXPECT_EQ(counts.unfinishedRequests, 0u);
    EXPECT_TRUE(connection(1)->wasClosed(0));
    EXPECT_FALSE(connection(1)->forced);
    EXPECT_EQ(counts.connections, 1u);

    // A query met at send time after its deadline counts as handled.
    qv_dns_set_time_for_testing(110.0);
    client->sendData(query(3), "127.0.0.1", 853, "dns.test");
    EXPECT_EQ(settle().inFlightRequests, 1u);
    qv_dns_set_time_for_testing(113.0);
    client->sendData(query(4), "127.0.0.1", 853, "dns.test");
    counts = settle();
    EXPECT_EQ(counts.unfinishedRequests, 2u);
}

TEST_F(QVDNSQUICServerTest, LimitsOfOutstandingRequestsAndDecoderBytes) {
    for (int i = 0; i < 257; ++i) client->sendData(query(uint16_t(i)), "127.0.0.1", 853, "a");
    EXPECT_EQ(settle().unfinishedRequests, 256u);
    client->networkChanged();
    settle();
    // 1 MiB per server: 15 frames of 65,537 bytes, not 16.
    for (int i = 0; i < 16; ++i) client->sendData(query(uint16_t(i), 65535), "127.0.0.1", 853, "a");
    EXPECT_EQ(settle().unfinishedRequests, 15u);
    // 4 MiB in all: 63 such frames over several servers.
    for (int s = 0; s < 4; ++s)
        for (int i = 0; i < 15; ++i)
            client->sendData(query(uint16_t(i), 65535), "127.0.0.1", 853, "b" + std::to_string(s));
    EXPECT_EQ(settle().outstandingBytes, 63u * 65537u);
    client->networkChanged();
    settle();

    // The decoders' shared budget: 4 MiB held over many streams; the stream
    // that crosses it fails, the others go on.
    for (int i = 0; i < 70; ++i)
        client->sendData(query(uint16_t(i), 20), "127.0.0.1", 853, "s" + std::to_string(i % 3));
    settle();
    for (size_t i = 0; i < opened(); ++i)
        if (auto c = connection(i); !c->forced) c->up();
    settle();
    std::vector<uint8_t> partial(65536, 0);
    partial[0] = 0xff;
    partial[1] = 0xff;
    int closedStreams = 0;
    for (size_t i = 0; i < opened(); ++i) {
        auto c = connection(i);
        if (c->forced) continue;
        for (int64_t s = 0; s < c->nextStream; s += 4) c->reply(s, partial);
    }
    auto counts = settle();
    for (size_t i = 0; i < opened(); ++i) {
        auto c = connection(i);
        if (c->forced) continue;
        for (int64_t s = 0; s < c->nextStream; s += 4) closedStreams += c->wasClosed(s);
    }
    EXPECT_EQ(closedStreams, 70 - 64);
    EXPECT_EQ(counts.decoderRetainedBytes, 64u * 65536u);
    EXPECT_EQ(counts.unfinishedRequests, 64u);
}
