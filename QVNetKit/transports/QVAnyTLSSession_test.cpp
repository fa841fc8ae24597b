// The AnyTLS session and its streams against the small AnyTLS server of
// AnyTLSTestServer.h, over loopback TCP.

#include "QVAnyTLSSession.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <thread>

#include "AnyTLSTestServer.h"
#include "QVAnyTLSFrame.h"
#include "QVAnyTLSPaddingScheme.h"
#include "QVLogTestSupport.h"
#include "SocketTestPeers.h"

namespace {

using anytlstest::AnyTLSTestServer;
using anytlstest::Bytes;
using anytlstest::bytesOf;
using anytlstest::PlainTransport;
using sockettest::waitUntil;

constexpr auto kLong = std::chrono::milliseconds(20000);

class SessionOwner : public QVAnyTLSSessionDelegate {
public:
    void sessionDidConnect(QVAnyTLSSession*) override { ++connected; }
    void sessionDidDisconnect(QVAnyTLSSession*) override { ++disconnected; }
    std::atomic<int> connected{0}, disconnected{0};
};

class Pool : public QVAnyTLSSessionInternalDelegate {
public:
    void sessionShouldDisconnect(QVAnyTLSSession*) override { ++shouldDisconnect; }
    void sessionDidDisconnect(QVAnyTLSSession*) override { ++disconnected; }
    void sessionRequireUpdatePaddingStop(QVAnyTLSSession*, int64_t stop,
                                         const std::vector<std::string>& scheme) override {
        std::lock_guard lock(mutex);
        updates.emplace_back(stop, scheme);
    }
    size_t updateCount() {
        std::lock_guard lock(mutex);
        return updates.size();
    }
    std::atomic<int> shouldDisconnect{0}, disconnected{0};
    std::mutex mutex;
    std::vector<std::pair<int64_t, std::vector<std::string>>> updates;
};

class StreamOwner : public QVAnyTLSStreamDelegate {
public:
    explicit StreamOwner(bool autoRead = true) : autoRead(autoRead) {}
    void didConnectWith(QVAnyTLSStream*) override { ++connected; }
    void didRead(std::vector<uint8_t> data, QVAnyTLSStream* from) override {
        {
            std::lock_guard lock(mutex);
            received.insert(received.end(), data.begin(), data.end());
            ++reads;
        }
        if (autoRead) from->readData();
    }
    void didWriteBy(QVAnyTLSStream*) override { ++writes; }
    void didDisconnectWith(QVAnyTLSStream*, const std::optional<QVError>& e) override {
        std::lock_guard lock(mutex);
        error = e;
        ++closed;
    }
    size_t receivedSize() {
        std::lock_guard lock(mutex);
        return received.size();
    }
    Bytes receivedBytes() {
        std::lock_guard lock(mutex);
        return received;
    }
    std::optional<QVError> closeError() {
        std::lock_guard lock(mutex);
        return error;
    }
    std::atomic<bool> autoRead;
    std::atomic<int> connected{0}, writes{0}, closed{0}, reads{0};
    std::mutex mutex;
    Bytes received;
    std::optional<QVError> error;
};

struct Client {
    std::shared_ptr<SessionOwner> owner = std::make_shared<SessionOwner>();
    std::shared_ptr<Pool> pool = std::make_shared<Pool>();
    std::shared_ptr<QVAnyTLSSession> session;
    std::mutex mutex;
    std::shared_ptr<PlainTransport> transport;

    Client(const AnyTLSTestServer& server, const std::string& password,
           const QVAnyTLSPaddingScheme& scheme = QVAnyTLSPaddingScheme::defaultScheme()) {
        session =
            QVAnyTLSSession::initHost("127.0.0.1", server.port(), password, "anytls.test", true,
                                      scheme.paddingStopCount, scheme.paddingScheme, pool, 1);
        session->setDelegate(owner);
        session->setTransportProvider([this] {
            auto t = PlainTransport::make();
            std::lock_guard lock(mutex);
            transport = t;
            return t;
        });
    }
    ~Client() { session->disconnect(); }

    // Connected, and the server has read the settings (so it can send).
    bool start(AnyTLSTestServer& server) {
        session->startSession();
        return waitUntil([&] { return owner->connected > 0 || owner->disconnected > 0; }, kLong) &&
               owner->connected > 0 && server.waitFor([&] { return !server.settings.empty(); });
    }
    std::vector<PlainTransport::Write> writes() {
        std::lock_guard lock(mutex);
        return transport ? transport->recordedWrites() : std::vector<PlainTransport::Write>{};
    }
};

Bytes pattern(size_t n, uint64_t seed) {
    Bytes b(n);
    sockettest::ByteStream(seed).fill(b.data(), n);
    return b;
}

std::string md5Hex(const std::string& text) {
    unsigned char d[16];
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), d, &n, EVP_md5(), nullptr);
    std::string hex;
    for (unsigned i = 0; i < n; ++i) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", d[i]);
        hex += two;
    }
    return hex;
}

// A stream opened to `host`:`port`, its owner reading everything.
std::pair<std::shared_ptr<QVAnyTLSStream>, std::shared_ptr<StreamOwner>> openStream(
    Client& client, const std::string& host = "10.1.2.3", int64_t port = 443,
    bool autoRead = true) {
    auto stream = client.session->createNewStream();
    auto owner = std::make_shared<StreamOwner>(autoRead);
    stream->setDelegate(owner);
    stream->openStream();
    stream->connectToHost(host, port);
    if (autoRead) stream->readData();
    return {stream, owner};
}

}  // namespace

TEST(AnyTLSSession, AuthenticatesAndAnnouncesItsPaddingScheme) {
    AnyTLSTestServer server("s3cret");
    Client client(server, "s3cret");
    ASSERT_TRUE(client.start(server));
    ASSERT_TRUE(server.waitFor([&] { return !server.settings.empty(); }));
    {
        std::lock_guard lock(server.mutex_);
        EXPECT_TRUE(server.authenticated);
        // Write 0 of the default scheme is "30-30".
        EXPECT_EQ(server.authPaddingLength, 30);
        EXPECT_EQ(server.settings, "v=2\nclient=QVNetKit/0.0.1\npadding-md5=" +
                                       md5Hex(QVAnyTLSPaddingScheme::kDefaultText));
    }
    EXPECT_TRUE(client.session->isConnected());
    EXPECT_FALSE(client.session->connecting());
    EXPECT_EQ(client.session->internalStatus(), 2u);
    auto writes = client.writes();
    ASSERT_GE(writes.size(), 2u);
    EXPECT_EQ(writes[0].tag, QVAnyTLSSession::kTagAuthentication);
    EXPECT_EQ(writes[0].size, 32u + 2 + 30);
    // The 77-byte settings frame is write 1: one packet of 100 to 399 bytes.
    EXPECT_EQ(writes[1].tag, QVAnyTLSSession::kTagSettings);
    EXPECT_GE(writes[1].size, 100u);
    EXPECT_LE(writes[1].size, 399u);
    {
        std::lock_guard lock(client.mutex);
        EXPECT_TRUE(client.transport->askedTLS);
    }
    // A second start changes nothing.
    client.session->startSession();
    EXPECT_EQ(server.connections, 1);
}

TEST(AnyTLSSession, AWrongPasswordIsClosedByTheServer) {
    AnyTLSTestServer server("right");
    Client client(server, "wrong");
    client.session->startSession();
    ASSERT_TRUE(waitUntil([&] { return client.owner->disconnected > 0; }, kLong));
    EXPECT_TRUE(server.refused);
    EXPECT_FALSE(server.authenticated);
    EXPECT_FALSE(client.session->isConnected());
    EXPECT_EQ(client.pool->disconnected, 1);
    // A closed session never starts again.
    client.session->startSession();
    EXPECT_FALSE(client.session->connecting());
}

// The session dials nothing itself: without a way to its transport it ends
// as a lost transport would, and its waiting owner hears so.
TEST(AnyTLSSession, WithoutATransportTheSessionEnds) {
    AnyTLSTestServer server("pw");
    Client client(server, "pw");
    client.session->setTransportProvider(nullptr);
    client.session->startSession();
    ASSERT_TRUE(waitUntil([&] { return client.owner->disconnected > 0; }, kLong));
    EXPECT_EQ(client.pool->disconnected, 1);
    EXPECT_EQ(client.owner->connected, 0);
    EXPECT_FALSE(client.session->socket());
    EXPECT_EQ(server.connections, 0);
}

TEST(AnyTLSSession, ManyStreamsCarryTheirOwnBytesInParallel) {
    AnyTLSTestServer server("pw");
    Client client(server, "pw");
    ASSERT_TRUE(client.start(server));
    constexpr int kStreams = 24;
    std::vector<std::shared_ptr<QVAnyTLSStream>> streams;
    std::vector<std::shared_ptr<StreamOwner>> owners;
    std::vector<Bytes> payloads;
    for (int i = 0; i < kStreams; ++i) {
        auto [stream, owner] = openStream(client, "host" + std::to_string(i) + ".example", 80 + i);
        streams.push_back(stream);
        owners.push_back(owner);
        payloads.push_back(pattern(30000 + size_t(i) * 7919, uint64_t(i) + 1));
    }
    std::vector<std::thread> writers;
    for (int i = 0; i < kStreams; ++i) {
        writers.emplace_back([&, i] {
            const Bytes& p = payloads[size_t(i)];
            for (size_t at = 0; at < p.size(); at += 10000)
                streams[size_t(i)]->write(
                    std::span(p).subspan(at, std::min<size_t>(10000, p.size() - at)));
        });
    }
    for (auto& w : writers) w.join();
    for (int i = 0; i < kStreams; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(waitUntil(
            [&] { return owners[size_t(i)]->receivedSize() >= payloads[size_t(i)].size(); },
            kLong));
        EXPECT_EQ(owners[size_t(i)]->receivedBytes(), payloads[size_t(i)]);
        EXPECT_TRUE(waitUntil([&] {
            return owners[size_t(i)]->writes == int((payloads[size_t(i)].size() + 9999) / 10000);
        }));
        EXPECT_EQ(owners[size_t(i)]->connected, 1);
    }
    std::lock_guard lock(server.mutex_);
    for (int i = 0; i < kStreams; ++i) {
        const std::string host = "host" + std::to_string(i) + ".example";
        Bytes address{3, uint8_t(host.size())};
        address.insert(address.end(), host.begin(), host.end());
        address.push_back(0);
        address.push_back(uint8_t(80 + i));
        EXPECT_EQ(server.destinations[uint32_t(streams[size_t(i)]->id_())], address);
        EXPECT_EQ(server.received[uint32_t(streams[size_t(i)]->id_())], payloads[size_t(i)]);
    }
}

TEST(AnyTLSSession, StreamsCloseFromEitherSide) {
    AnyTLSTestServer::Options options;
    options.finBack = false;
    AnyTLSTestServer server("pw", options);
    Client client(server, "pw");
    ASSERT_TRUE(client.start(server));

    // Local close: FIN to the server, the owner told without an error, the
    // pool asked whether the session should go.
    auto [local, localOwner] = openStream(client);
    local->disconnect();
    ASSERT_TRUE(waitUntil([&] { return localOwner->closed > 0; }));
    EXPECT_FALSE(localOwner->closeError());
    EXPECT_EQ(client.pool->shouldDisconnect, 1);
    ASSERT_TRUE(server.waitFor([&] { return server.fins[uint32_t(local->id_())] == 1; }));
    EXPECT_FALSE(client.session->streaming());

    // Remote close while 5 bytes wait unread: reported only after a read
    // delivered them and a further read found the buffer empty.
    auto [remote, remoteOwner] = openStream(client, "10.0.0.1", 22, false);
    ASSERT_TRUE(server.waitFor([&] { return server.destinations.count(uint32_t(remote->id_())); }));
    server.sendFrame(QVAnyTLSCommandPSH, uint32_t(remote->id_()), bytesOf("hello"));
    server.sendFrame(QVAnyTLSCommandFIN, uint32_t(remote->id_()));
    ASSERT_TRUE(waitUntil([&] { return remote->snapshot().needClose; }));
    EXPECT_EQ(remoteOwner->closed, 0);
    remote->readData();
    ASSERT_TRUE(waitUntil([&] { return remoteOwner->receivedSize() == 5; }));
    EXPECT_EQ(remoteOwner->closed, 0);
    remote->readData();
    ASSERT_TRUE(waitUntil([&] { return remoteOwner->closed > 0; }));
    EXPECT_FALSE(remoteOwner->closeError());
    EXPECT_TRUE(client.session->isConnected());
}

TEST(AnyTLSSession, TheFirstWritesAreShapedByTheScheme) {
    AnyTLSTestServer server("pw");
    QVAnyTLSPaddingScheme scheme{4, {"20-20", "200-200", "9-9+50-50", "c+10-10"}};
    Client client(server, "pw", scheme);
    ASSERT_TRUE(client.start(server));
    auto [stream, owner] = openStream(client, "10.1.2.3", 443);
    const Bytes payload = pattern(3000, 9);
    stream->write(payload);
    ASSERT_TRUE(waitUntil([&] { return owner->receivedSize() == payload.size(); }, kLong));
    EXPECT_EQ(owner->receivedBytes(), payload);

    auto writes = client.writes();
    ASSERT_GE(writes.size(), 7u);
    struct Expect {
        size_t size;
        int64_t tag;
    };
    const Expect expected[] = {
        {32 + 2 + 20, -2},      // authentication: line 0
        {200, -3},              // settings frame (77 bytes) and a 116-byte waste frame
        {7 + 7, -1},            // SYN and an empty waste frame (9 - 7 - 7 < 0)
        {7 + 50, -1},           // then a waste frame of 50 bytes
        {10, -1},               // destination PSH (14 bytes): the check passes, 10 bytes
        {4, -1},                // and the rest
        {3007, stream->id_()},  // past the stop count: unchanged
    };
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(writes[i].size, expected[i].size);
        EXPECT_EQ(writes[i].tag, expected[i].tag);
    }
    std::lock_guard lock(server.mutex_);
    int waste = 0;
    for (const auto& f : server.frames) waste += f.command == QVAnyTLSCommandWaste;
    EXPECT_EQ(waste, 3);
    EXPECT_EQ(server.authPaddingLength, 20);
}

TEST(AnyTLSSession, ASchemePushedByTheServerIsAdopted) {
    AnyTLSTestServer server("pw");
    Client client(server, "pw", QVAnyTLSPaddingScheme{0, {}});
    ASSERT_TRUE(client.start(server));
    qv::test::LogCapture log;
    // A malformed text leaves the scheme as it was.
    server.sendFrame(QVAnyTLSCommandUpdatePaddingScheme, 0, bytesOf("stop=3\n0=1-2\nnonsense"));
    server.sendFrame(QVAnyTLSCommandUpdatePaddingScheme, 0,
                     bytesOf("stop=2\n0=10-20\n1=9-9,50-50"));
    ASSERT_TRUE(waitUntil([&] { return client.pool->updateCount() == 1; }));
    EXPECT_TRUE(log.contains("AnyTLS padding content parser error server=127.0.0.1:"));
    {
        std::lock_guard lock(client.pool->mutex);
        EXPECT_EQ(client.pool->updates[0].first, 2);
        EXPECT_EQ(client.pool->updates[0].second, (std::vector<std::string>{"10-20", "9-9+50-50"}));
    }
    EXPECT_EQ(client.session->paddingStopCount(), 2);
    // Without padding the authentication packet carried none either.
    EXPECT_EQ(server.authPaddingLength, 0);
    // Nothing was padded so far, so write index 1 is next: the SYN is shaped
    // by the new line 1.
    const size_t before = client.writes().size();
    auto stream = client.session->createNewStream();
    stream->openStream();
    ASSERT_TRUE(waitUntil([&] { return client.writes().size() >= before + 2; }));
    auto writes = client.writes();
    EXPECT_EQ(writes[before].size, 14u);
    EXPECT_EQ(writes[before + 1].size, 57u);
}

TEST(AnyTLSSession, AnAlertClosesTheSessionAndNotifiesOnce) {
    AnyTLSTestServer server("pw");
    Client client(server, "pw");
    ASSERT_TRUE(client.start(server));
    auto [stream, owner] = openStream(client);
    qv::test::LogCapture log;
    server.sendFrame(QVAnyTLSCommandAlert, 0, bytesOf("go away"));
    ASSERT_TRUE(waitUntil([&] { return client.owner->disconnected > 0; }));
    ASSERT_TRUE(waitUntil([&] { return owner->closed > 0; }));
    EXPECT_TRUE(log.contains("Server close connection with alert: go away server=127.0.0.1:"));
    server.closeConnection();
    client.session->disconnect();
    EXPECT_EQ(client.owner->disconnected, 1);
    EXPECT_EQ(client.pool->disconnected, 1);
    EXPECT_FALSE(client.session->isConnected());
    EXPECT_TRUE(client.session->_writeAdmissionIsStopped());
}

TEST(AnyTLSSession, AFrameCutShortFailsTheSessionAndAPendingExactRead) {
    AnyTLSTestServer server("pw");
    Client client(server, "pw");
    ASSERT_TRUE(client.start(server));
    auto [stream, owner] = openStream(client, "10.0.0.1", 1, false);
    ASSERT_TRUE(server.waitFor([&] { return server.destinations.count(uint32_t(stream->id_())); }));
    stream->readDataToLength(100);
    // A header promising 1,000 bytes, 10 of them, then the end.
    Bytes cut = anytlstest::frameBytes(QVAnyTLSCommandPSH, uint32_t(stream->id_()), Bytes(1000, 1));
    cut.resize(7 + 10);
    server.sendRaw(cut);
    server.closeConnection();
    ASSERT_TRUE(waitUntil([&] { return owner->closed > 0; }, kLong));
    auto error = owner->closeError();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, "NSURLErrorDomain");
    EXPECT_EQ(error->code, -1005);
    EXPECT_EQ(error->message.rfind("AnyTLS stream closed before exact read completed", 0), 0u);
    EXPECT_EQ(client.owner->disconnected, 1);
    EXPECT_EQ(client.session->_pendingReceiveBytes(), 0u);
}

TEST(AnyTLSSession, ControlFramesFromTheServer) {
    AnyTLSTestServer server("pw");
    Client client(server, "pw");
    ASSERT_TRUE(client.start(server));
    auto [refused, refusedOwner] = openStream(client);
    auto [other, otherOwner] = openStream(client);
    ASSERT_TRUE(waitUntil([&] { return otherOwner->connected > 0; }));
    qv::test::LogCapture log;
    // SYNACK with text closes that stream only.
    server.sendFrame(QVAnyTLSCommandSYNACK, uint32_t(refused->id_()), bytesOf("no route"));
    ASSERT_TRUE(waitUntil([&] { return refusedOwner->closed > 0; }));
    EXPECT_TRUE(log.contains("closed with reason: no route server=127.0.0.1:"));
    // Unknown commands, empty PSH, data and FIN for unknown streams: read and skipped.
    server.sendFrame(10, 0, bytesOf("what"));
    server.sendFrame(QVAnyTLSCommandSettings, 0, bytesOf("x"));
    server.sendFrame(QVAnyTLSCommandHeartResponse, 0);
    server.sendFrame(QVAnyTLSCommandPSH, uint32_t(other->id_()));
    server.sendFrame(QVAnyTLSCommandPSH, 999, bytesOf("lost"));
    server.sendFrame(QVAnyTLSCommandFIN, 998);
    // A heart request is answered on stream 0.
    server.sendFrame(QVAnyTLSCommandHeartRequest, 0);
    ASSERT_TRUE(server.waitFor([&] { return server.heartResponses == 1; }));
    client.session->ping();
    ASSERT_TRUE(server.waitFor([&] {
        for (auto& f : server.frames)
            if (f.command == QVAnyTLSCommandHeartRequest) return true;
        return false;
    }));
    other->write(bytesOf("still here"));
    ASSERT_TRUE(waitUntil([&] { return otherOwner->receivedSize() == 10; }));
    EXPECT_EQ(otherOwner->closed, 0);
    EXPECT_TRUE(client.session->isConnected());
    EXPECT_EQ(client.session->_pendingReceiveBytes(), 0u);
}

TEST(AnyTLSSession, StreamWritesAreCutIntoFramesWithOneCompletion) {
    AnyTLSTestServer::Options options;
    options.echo = false;
    AnyTLSTestServer server("pw", options);
    Client client(server, "pw", QVAnyTLSPaddingScheme{0, {}});
    ASSERT_TRUE(client.start(server));
    auto [stream, owner] = openStream(client);
    ASSERT_TRUE(server.waitFor([&] { return server.destinations.count(uint32_t(stream->id_())); }));
    const size_t before = server.frames.size();
    stream->write(pattern(70000, 3));
    stream->write(std::span<const uint8_t>());
    ASSERT_TRUE(waitUntil([&] { return owner->writes == 2; }));
    ASSERT_TRUE(server.waitFor([&] { return server.frames.size() >= before + 3; }));
    std::lock_guard lock(server.mutex_);
    EXPECT_EQ(server.frames[before].payload.size(), 65535u);
    EXPECT_EQ(server.frames[before + 1].payload.size(), 4465u);
    EXPECT_EQ(server.frames[before + 2].command, QVAnyTLSCommandPSH);
    EXPECT_TRUE(server.frames[before + 2].payload.empty());
}

TEST(AnyTLSSession, AWriteBeyondTheQueuedBudgetClosesTheSession) {
    AnyTLSTestServer server("pw");
    Client client(server, "pw");
    ASSERT_TRUE(client.start(server));
    auto [stream, owner] = openStream(client);
    qv::test::LogCapture log;
    stream->write(Bytes(QVAnyTLSSession::kMaximumQueuedWriteBytes + 1));
    ASSERT_TRUE(waitUntil([&] { return client.owner->disconnected > 0; }, kLong));
    EXPECT_TRUE(
        log.contains("Closing AnyTLS session because queued writes exceeded the memory budget "
                     "(requestBytes=33554433 requestFrames=513 maxBytes=33554432 maxFrames=4096) "
                     "server=127.0.0.1:"));
    ASSERT_TRUE(waitUntil([&] { return owner->closed > 0; }));
    EXPECT_TRUE(client.session->_writeAdmissionIsStopped());
}

TEST(AnyTLSSession, AStreamThatStopsReadingPausesTheReadPump) {
    AnyTLSTestServer server("pw");
    Client client(server, "pw", QVAnyTLSPaddingScheme{0, {}});
    ASSERT_TRUE(client.start(server));
    auto [stream, owner] = openStream(client, "10.0.0.1", 9, false);
    ASSERT_TRUE(server.waitFor([&] { return server.destinations.count(uint32_t(stream->id_())); }));
    constexpr size_t kFrame = 60000;
    constexpr size_t kTotal = 4 * 1048576;
    const Bytes payload = pattern(kTotal, 77);
    std::thread flood([&] {
        for (size_t at = 0; at < kTotal; at += kFrame) {
            const size_t n = std::min(kFrame, kTotal - at);
            if (!server.sendFrame(
                    QVAnyTLSCommandPSH, uint32_t(stream->id_()),
                    Bytes(payload.begin() + ptrdiff_t(at), payload.begin() + ptrdiff_t(at + n))))
                return;
        }
    });
    // On every way out: the connection cut unblocks the server's sends.
    struct Joiner {
        std::thread& thread;
        AnyTLSTestServer& server;
        ~Joiner() {
            if (!thread.joinable()) return;
            server.closeConnection();
            thread.join();
        }
    } joiner{flood, server};
    ASSERT_TRUE(waitUntil([&] { return client.session->_readPumpPaused(); }, kLong));
    ASSERT_TRUE(waitUntil([&] { return client.session->_pendingReceiveBytes() == 0; }));
    // The payload that crossed 1 MiB was the last one read.
    const uint64_t held = client.session->_bufferedReceiveBytes();
    EXPECT_GE(held, QVAnyTLSSession::kReceiveBytesOver);
    EXPECT_LT(held, QVAnyTLSSession::kReceiveBytesOver + kFrame);
    EXPECT_EQ(stream->snapshot().buffered, held);
    EXPECT_TRUE(stream->snapshot().receiveSuspended);
    EXPECT_EQ(client.session->_bufferedReceiveFrameCount(), 1u);
    // Still paused: nothing more was read while the owner did nothing.
    EXPECT_TRUE(client.session->_readPumpPaused());
    EXPECT_EQ(client.session->_bufferedReceiveBytes(), held);

    owner->autoRead = true;
    stream->readData();
    ASSERT_TRUE(waitUntil([&] { return owner->receivedSize() >= kTotal; }, kLong));
    flood.join();
    EXPECT_EQ(owner->receivedBytes(), payload);
    EXPECT_TRUE(waitUntil([&] { return client.session->_bufferedReceiveBytes() == 0; }));
    EXPECT_FALSE(client.session->_readPumpPaused());
    EXPECT_FALSE(client.session->_receiveBudgetSuspended());
    EXPECT_EQ(client.session->_congestedStreamCount(), 0u);
}

TEST(AnyTLSSession, APushedLineOfThousandsOfItemsPadsABoundedAmount) {
    AnyTLSTestServer server("pw");
    Client client(server, "pw", QVAnyTLSPaddingScheme{0, {}});
    ASSERT_TRUE(client.start(server));
    std::string line;
    for (int i = 0; i < 3000; ++i) line += i ? ",16384-16384" : "16384-16384";
    server.sendFrame(QVAnyTLSCommandUpdatePaddingScheme, 0, bytesOf("stop=2\n0=1-1\n1=" + line));
    ASSERT_TRUE(waitUntil([&] { return client.pool->updateCount() == 1; }));
    const size_t before = client.writes().size();
    auto stream = client.session->createNewStream();
    stream->openStream();
    ASSERT_TRUE(server.waitFor([&] {
        for (auto& f : server.frames)
            if (f.command == QVAnyTLSCommandSYN) return true;
        return false;
    }));
    stream->write(bytesOf("after"));
    ASSERT_TRUE(server.waitFor([&] { return server.destinations.count(uint32_t(stream->id_())); }));
    size_t padded = 0;
    auto writes = client.writes();
    for (size_t i = before; i < writes.size(); ++i)
        if (writes[i].size != 12) padded += writes[i].size;  // the data write
    EXPECT_LE(padded, 7 + QVAnyTLSSession::kMaximumPaddingBytesPerWrite + 16384 + 7);
    EXPECT_GT(padded, QVAnyTLSSession::kMaximumPaddingBytesPerWrite);
}

TEST(AnyTLSSession, CheckItemsAndEmptyRangesInALine) {
    struct Case {
        const char* line;
        std::vector<size_t> sizes;  // the SYN's packets
    };
    const Case cases[] = {
        {"10-10+c+50-50", {14}},    // all bytes sent: the check ends the line
        {"10-10+50-50", {14, 57}},  // without it a waste frame follows
        {"5-5+c+50-50", {5, 50}},   // bytes left: the check does nothing
        {"0-0+9-9", {14}},          // a zero range sends nothing
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        AnyTLSTestServer server("pw");
        Client client(server, "pw", QVAnyTLSPaddingScheme{3, {"1-1", "1-1", c.line}});
        ASSERT_TRUE(client.start(server));
        const size_t before = client.writes().size();
        auto [stream, owner] = openStream(client);
        ASSERT_TRUE(
            server.waitFor([&] { return server.destinations.count(uint32_t(stream->id_())); }));
        auto writes = client.writes();
        ASSERT_EQ(writes.size(), before + c.sizes.size() + 1);
        for (size_t i = 0; i < c.sizes.size(); ++i) EXPECT_EQ(writes[before + i].size, c.sizes[i]);
        // Past the stop count the destination goes out whole.
        EXPECT_EQ(writes.back().size, 7u + 7);
        for (size_t i = before; i < writes.size(); ++i) EXPECT_NE(writes[i].size, 0u);
    }
}
