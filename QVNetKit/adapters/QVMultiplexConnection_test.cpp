#include "QVMultiplexConnection.h"

#include <gtest/gtest.h>

#include "AdapterTestSupport.h"
#include "MuxTestDemultiplexer.h"
#include "QVRawSocketManager.h"
#include "UpstreamTestPeers.h"

namespace {

using adaptertest::LegOwner;
using muxtest::Framing;
using sockettest::TCPServer;
using sockettest::waitUntil;
using std::chrono::milliseconds;
using Bytes = std::vector<uint8_t>;

std::shared_ptr<QVMuxFramer> framerFor(Framing framing) {
    switch (framing) {
        case Framing::SMUX:
            return std::make_shared<QVSMUXFramer>();
        case Framing::XTLS:
            return std::make_shared<QVXTLSMuxFramer>();
        case Framing::Own:
            break;
    }
    return std::make_shared<QVVeyraMuxFramer>();
}

// A transport the test plays; safe to ask from the connection's threads.
class LockedTransport : public adaptertest::FakeTransport {
public:
    void write(std::span<const uint8_t> data, int64_t) override {
        std::lock_guard lock(mutex_);
        bytes_.insert(bytes_.end(), data.begin(), data.end());
    }
    void readData() override { ++reads; }
    void forceDisconnect() override { ++forced; }
    Bytes bytes() const {
        std::lock_guard lock(mutex_);
        return bytes_;
    }
    std::atomic<int> reads{0}, forced{0};

private:
    mutable std::mutex mutex_;
    Bytes bytes_;
};

class Reports : public QVMultiplexConnectionDelegate, public QVPooledConnectionDelegate {
public:
    void multiplexConnectionDidClose(QVPooledConnection*) override { ++closed; }
    void multiplexConnection(QVPooledConnection*, QVMuxStream*) override { ++streamsClosed; }
    void pooledConnectionDidClose(QVPooledConnection*) override { ++poolClosed; }
    void pooledConnection(QVPooledConnection*, QVMuxStream*) override { ++poolStreamsClosed; }
    std::atomic<int> closed{0}, streamsClosed{0}, poolClosed{0}, poolStreamsClosed{0};
};

struct Rig {
    explicit Rig(Framing framing = Framing::Own, uint64_t cap = 1000) : framing(framing) {
        connection = QVMultiplexConnection::initWithSocket(transport, framerFor(framing), nullptr,
                                                           "key", cap);
        connection->setDelegate(reports);
        connection->setPoolDelegate(reports);
    }
    std::vector<muxtest::Frame> frames() const {
        connection->waitForPendingWrites();
        Bytes buffer = transport->bytes();
        std::vector<muxtest::Frame> out;
        while (auto frame = muxtest::takeFrame(framing, buffer)) out.push_back(*frame);
        return out;
    }
    int countFrames(uint8_t kind, uint16_t id) const {
        int n = 0;
        for (const auto& f : frames()) n += f.kind == kind && f.id == id;
        return n;
    }
    void peer(uint8_t kind, uint16_t id, const Bytes& payload = {}) {
        connection->didRead(muxtest::encodeFrame(framing, kind, id, payload), transport.get());
    }

    Framing framing;
    std::shared_ptr<LockedTransport> transport = std::make_shared<LockedTransport>();
    std::shared_ptr<Reports> reports = std::make_shared<Reports>();
    std::shared_ptr<QVMultiplexConnection> connection;
};

TEST(MultiplexConnection, OpensNothingBeforeTheTransportConnects) {
    Rig rig;
    EXPECT_EQ(rig.transport->delegate().get(),
              static_cast<QVTCPSocketDelegate*>(rig.connection.get()));
    rig.connection->connectToHost("127.0.0.1", 9);
    EXPECT_EQ(rig.transport->connectedHost, "127.0.0.1");
    EXPECT_FALSE(rig.connection->openStream());
    rig.connection->didConnectWith(rig.transport.get());
    EXPECT_EQ(rig.transport->reads.load(), 1);
    auto stream = rig.connection->openStream();
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->streamID(), 1);  // no id is reserved here
    EXPECT_EQ(rig.countFrames(muxtest::Open, 1), 1);
}

TEST(MultiplexConnection, XTLSHandsOutIds1To255) {
    Rig rig(Framing::XTLS, 100000);
    rig.connection->didConnectWith(rig.transport.get());
    std::vector<std::shared_ptr<QVMuxStream>> streams;
    for (int id = 1; id <= 255; ++id) {
        auto s = rig.connection->openStream();
        ASSERT_TRUE(s) << id;
        EXPECT_EQ(s->streamID(), id);
        streams.push_back(s);
    }
    EXPECT_FALSE(rig.connection->openStream());
    EXPECT_FALSE(rig.connection->canAcceptMoreStreams());
    streams[6]->disconnect();
    auto again = rig.connection->openStream();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->streamID(), 7);
}

TEST(MultiplexConnection, LargeChunksAreDecodedInPassesWithoutAskingForMore) {
    Rig rig;
    rig.connection->didConnectWith(rig.transport.get());
    auto leg = std::make_shared<LegOwner>();
    auto stream = rig.connection->openStream();
    stream->setDelegate(leg);
    Bytes chunk;
    for (int i = 0; i < 3000; ++i) {
        auto f = muxtest::encodeFrame(Framing::Own, muxtest::Data, 1, Bytes{uint8_t('a' + i % 26)});
        chunk.insert(chunk.end(), f.begin(), f.end());
    }
    const int readsBefore = rig.transport->reads.load();
    rig.connection->didRead(chunk, rig.transport.get());
    ASSERT_TRUE(waitUntil([&] { return leg->reads() == 3000; }, milliseconds(10000)));
    EXPECT_TRUE(waitUntil([&] { return rig.transport->reads.load() == readsBefore + 1; },
                          milliseconds(10000)));
    EXPECT_EQ(rig.transport->reads.load(), readsBefore + 1);
    std::string expected;
    for (int i = 0; i < 3000; ++i) expected += char('a' + i % 26);
    EXPECT_EQ(leg->received(), expected);
    EXPECT_EQ(rig.transport->forced.load(), 0);
}

TEST(MultiplexConnection, CloseResetAndKeepAlive) {
    Rig rig(Framing::SMUX);
    rig.connection->didConnectWith(rig.transport.get());
    auto legA = std::make_shared<LegOwner>(), legB = std::make_shared<LegOwner>();
    auto a = rig.connection->openStream();
    auto b = rig.connection->openStream();
    a->setDelegate(legA);
    b->setDelegate(legB);
    rig.peer(muxtest::KeepAlive, 0);
    EXPECT_EQ(rig.countFrames(muxtest::KeepAlive, 0), 1);
    rig.peer(muxtest::Close, a->streamID());
    EXPECT_EQ(legA->disconnects(), 1);
    EXPECT_EQ(rig.countFrames(muxtest::Close, a->streamID()), 0);  // no answer to the peer's close
    b->forceDisconnect();
    EXPECT_EQ(legB->disconnects(), 1);
    EXPECT_EQ(rig.countFrames(muxtest::Close, b->streamID()), 1);  // smux resets with a close
    EXPECT_EQ(rig.reports->streamsClosed.load(), 2);
    EXPECT_EQ(rig.reports->poolStreamsClosed.load(), 2);
    EXPECT_EQ(rig.connection->activeStreamCount(), 0u);
}

TEST(MultiplexConnection, TransportEndClosesEveryStreamOnce) {
    Rig rig;
    rig.connection->didConnectWith(rig.transport.get());
    std::vector<std::shared_ptr<LegOwner>> legs;
    for (int i = 0; i < 5; ++i) {
        legs.push_back(std::make_shared<LegOwner>());
        rig.connection->openStream()->setDelegate(legs.back());
    }
    rig.connection->didDisconnectWith(rig.transport.get(), QVError{"T", 1, "gone"});
    rig.connection->forceDisconnect();
    for (const auto& leg : legs) EXPECT_EQ(leg->disconnects(), 1);
    EXPECT_EQ(rig.reports->closed.load(), 1);
    EXPECT_EQ(rig.reports->poolClosed.load(), 1);
    EXPECT_EQ(rig.transport->forced.load(), 0);
    EXPECT_FALSE(rig.connection->openStream());
}

TEST(MultiplexConnection, ReadBufferIsBounded) {
    Rig rig;
    rig.connection->didConnectWith(rig.transport.get());
    Bytes chunk(262145, 0);
    chunk[0] = chunk[1] = 0xFF;  // one frame that never completes
    rig.connection->didRead(chunk, rig.transport.get());
    EXPECT_EQ(rig.transport->forced.load(), 1);
    EXPECT_EQ(rig.reports->closed.load(), 1);
}

// 100 streams over one plain TCP connection to the demultiplexer, each
// transfer checked by checksum.
TEST(MultiplexConnection, HundredStreamsOverOneTCPConnection) {
    TCPServer echo{TCPServer::echo};
    for (Framing framing : {Framing::SMUX, Framing::Own, Framing::XTLS}) {
        SCOPED_TRACE(int(framing));
        muxtest::Demultiplexer demux(framing, echo.port());
        auto socket = QVRawSocketManager::sharedInstance().getRawTCPSocketWithoutNETCP(false);
        auto connection =
            QVMultiplexConnection::initWithSocket(socket, framerFor(framing), nullptr, "key", 128);
        connection->connectToHost("127.0.0.1", demux.port());
        std::shared_ptr<QVMuxStream> first;
        ASSERT_TRUE(waitUntil([&] { return (first = connection->openStream()) != nullptr; },
                              milliseconds(10000)));
        std::vector<std::shared_ptr<muxtest::StreamTransfer>> legs;
        for (int i = 0; i < 100; ++i) {
            auto stream = i == 0 ? first : connection->openStream();
            ASSERT_TRUE(stream) << i;
            legs.push_back(std::make_shared<muxtest::StreamTransfer>(
                upstreamtest::randomBytes(65536, uint32_t(i + 1))));
            legs.back()->start(stream);
        }
        int intact = 0;
        for (auto& leg : legs) intact += leg->waitDone();
        EXPECT_EQ(intact, 100);
        EXPECT_EQ(demux.connections(), 1);
        EXPECT_EQ(demux.streamsOpened(), 100);
        connection->forceDisconnect();
    }
}

}  // namespace
