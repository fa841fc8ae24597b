#include "QVMuxedAdapterSocket.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "AdapterTestSupport.h"
#include "MuxTestDemultiplexer.h"
#include "QVConnectionPoolManager.h"
#include "QVTrojanAdapterFactory.h"
#include "QVVLESSAdapterFactory.h"
#include "QVVMessAdapterFactory.h"
#include "UpstreamTestPeers.h"

using adaptertest::LegOwner;
using muxtest::Framing;
using sockettest::waitUntil;
using Bytes = std::vector<uint8_t>;

namespace {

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

// How many recent log lines contain `fragment`.
int loggedCount(const std::string& fragment) {
    int n = 0;
    for (const auto& entry : QVLogManager::sharedInstance().recentLogEntries())
        n += entry.message.find(fragment) != std::string::npos;
    return n;
}

const char* nameOf(Framing framing) {
    return framing == Framing::SMUX ? "smux" : framing == Framing::XTLS ? "xtls" : "own";
}

// An inner adapter the test plays: it records what the mux socket writes
// and asks, and reports what the test makes it report. `holdWrites` makes
// the next write wait until `release`, so that a test can keep a drain busy.
class FakeInner : public QVAdapterSocket {
public:
    void initInternalSocket() override {}
    void openSocketWith(std::shared_ptr<QVConnectSession> session) override {
        setSession(std::move(session));
    }
    void startAdapter() override { ++starts; }
    void readData() override { ++reads; }
    void write(std::vector<uint8_t> data) override {
        std::unique_lock lock(mutex_);
        if (hold_) {
            holding_ = true;
            changed_.notify_all();
            changed_.wait(lock, [this] { return !hold_; });
            holding_ = false;
        }
        written_.insert(written_.end(), data.begin(), data.end());
    }
    void disconnect() override { ++disconnects; }
    void forceDisconnect() override { ++forced; }

    void connect() { delegate()->didConnectWith(static_cast<QVSocketProtocol*>(this)); }
    void ready() { delegate()->didBecomeReadyToForwardWith(this); }
    void deliver(Bytes bytes) {
        delegate()->didRead(std::move(bytes), static_cast<QVSocketProtocol*>(this));
    }
    void die(std::optional<QVError> error) {
        delegate()->didDisconnectWith(static_cast<QVSocketProtocol*>(this), error);
    }

    Bytes written() const {
        std::lock_guard lock(mutex_);
        return written_;
    }
    // The frames written so far, read by the test's own framing code.
    std::vector<muxtest::Frame> frames(Framing framing) const {
        Bytes buffer = written();
        std::vector<muxtest::Frame> out;
        while (auto frame = muxtest::takeFrame(framing, buffer)) out.push_back(*frame);
        EXPECT_TRUE(buffer.empty()) << "a partial frame was written";
        return out;
    }
    void holdWrites() {
        std::lock_guard lock(mutex_);
        hold_ = true;
    }
    void waitHolding() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return holding_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        hold_ = false;
        changed_.notify_all();
    }

    std::atomic<int> starts{0}, reads{0}, disconnects{0}, forced{0};

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool hold_ = false, holding_ = false;
    Bytes written_;
};

class PoolSpy : public QVPooledConnectionDelegate {
public:
    void pooledConnectionDidClose(QVPooledConnection*) override { ++closed; }
    void pooledConnection(QVPooledConnection*, QVMuxStream* stream) override {
        std::lock_guard lock(mutex);
        streamsClosed.push_back(stream ? stream->streamID() : 0);
    }
    std::vector<uint16_t> closedStreams() {
        std::lock_guard lock(mutex);
        return streamsClosed;
    }
    std::atomic<int> closed{0};
    std::mutex mutex;
    std::vector<uint16_t> streamsClosed;
};

// A mux socket over a fake inner adapter, opened by a tunnel-like owner.
struct Rig {
    explicit Rig(Framing framing = Framing::Own, uint64_t cap = 128) : framing(framing) {
        inner->setName("Policy");
        mux = QVMuxedAdapterSocket::initWithInnerAdapter(inner, "key", cap, framerFor(framing));
        mux->setPoolDelegate(pool);
        owner->open(mux, adaptertest::sessionTo("127.0.0.1", 9));
    }
    void activate() {
        inner->connect();
        inner->ready();
    }
    std::vector<muxtest::Frame> frames() const {
        mux->waitForPendingWrites();
        return inner->frames(framing);
    }
    int countFrames(uint8_t kind, uint16_t id) const {
        int n = 0;
        for (const auto& f : frames()) n += f.kind == kind && f.id == id;
        return n;
    }
    void peer(uint8_t kind, uint16_t id, const Bytes& payload = {}) {
        inner->deliver(muxtest::encodeFrame(framing, kind, id, payload));
    }
    std::shared_ptr<QVMuxStream> open(const std::shared_ptr<LegOwner>& leg) {
        auto stream = mux->openStream();
        if (stream) stream->setDelegate(leg);
        return stream;
    }

    Framing framing;
    std::shared_ptr<FakeInner> inner = std::make_shared<FakeInner>();
    std::shared_ptr<PoolSpy> pool = std::make_shared<PoolSpy>();
    std::shared_ptr<LegOwner> owner = std::make_shared<LegOwner>();
    std::shared_ptr<QVMuxedAdapterSocket> mux;
};

// ---- Creation by the factories ---------------------------------------------------

TEST(MuxedAdapterSocket, PoolingFactoriesWrapTheirSocketsInTheirFraming) {
    QVPolicyTransferOptions options;
    options.mux = true;
    const char* uuid = "0b3f4c1e-9d55-4a0e-8a63-2f6c0d9e71aa";
    auto vless = QVVLESSAdapterFactory::initHost("192.0.2.1", 443, uuid, options);
    auto vmess = QVVMessAdapterFactory::initHost("192.0.2.1", 443, "auto", uuid, options);
    auto trojan = QVTrojanAdapterFactory::initHost("192.0.2.1", 443, "pw", options);
    struct Case {
        std::shared_ptr<QVAdapterFactory> factory;
        uint64_t maxStreamID;
        bool smux;
    };
    for (const auto& c :
         {Case{vless, 255, false}, Case{vmess, 65535, true}, Case{trojan, 65535, false}}) {
        c.factory->name = "Pooled";
        auto muxed = std::dynamic_pointer_cast<QVMuxedAdapterSocket>(c.factory->getAdapterSocket());
        ASSERT_TRUE(muxed);
        EXPECT_EQ(muxed->name(), "Pooled");
        EXPECT_EQ(muxed->innerAdapter()->name(), "Pooled");
        EXPECT_EQ(muxed->muxFramer()->maxStreamID(), c.maxStreamID);
        EXPECT_EQ(dynamic_cast<QVSMUXFramer*>(muxed->muxFramer().get()) != nullptr, c.smux);
        EXPECT_EQ(muxed->endpointKey(),
                  QVConnectionPoolManager::endpointKeyForSession(nullptr, *c.factory));
        EXPECT_TRUE(muxed->isMultiplexed());
        // Never wrapped twice.
        EXPECT_EQ(c.factory->wrapMuxAdapterIfNeeded(muxed), muxed);
    }
    options.mux = false;
    auto plain = QVVLESSAdapterFactory::initHost("192.0.2.1", 443, uuid, options);
    EXPECT_FALSE(std::dynamic_pointer_cast<QVMuxedAdapterSocket>(plain->getAdapterSocket()));
}

// ---- Before and at activation ---------------------------------------------------

TEST(MuxedAdapterSocket, PassesBytesUnframedUntilTheInnerAdapterIsReady) {
    Rig rig;
    EXPECT_EQ(rig.mux->name(), "Policy");
    EXPECT_EQ(rig.mux->status(), QVAdapterSocketStatusConnecting);
    EXPECT_EQ(rig.inner->delegate().get(), static_cast<QVSocketDelegate*>(rig.mux.get()));
    rig.inner->connect();
    EXPECT_EQ(rig.owner->connects(), 1);
    EXPECT_EQ(rig.inner->starts.load(), 1);  // the owner started it through the mux
    EXPECT_EQ(rig.mux->status(), QVAdapterSocketStatusConnected);
    EXPECT_EQ(rig.mux->openStream(), nullptr);  // not active yet
    rig.mux->write(Bytes{'h', 'i'});
    rig.mux->readData();
    EXPECT_EQ(rig.inner->reads.load(), 1);
    rig.inner->deliver(Bytes{'y', 'o'});
    rig.mux->waitForPendingWrites();
    EXPECT_EQ(rig.inner->written(), (Bytes{'h', 'i'}));
    EXPECT_EQ(rig.owner->received(), "yo");
}

TEST(MuxedAdapterSocket, ActivationOpensStreamOneAndFramesTheOwnSession) {
    for (Framing framing : {Framing::SMUX, Framing::Own, Framing::XTLS}) {
        SCOPED_TRACE(nameOf(framing));
        Rig rig(framing);
        rig.activate();
        EXPECT_EQ(rig.owner->readies(), 1);
        EXPECT_EQ(rig.mux->activeStreamCount(), 1u);
        EXPECT_EQ(rig.countFrames(muxtest::Open, 1), 1);
        // Large writes are cut into pieces every framing carries.
        Bytes big(65532 * 2 + 10);
        for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7);
        rig.mux->write(big);
        Bytes carried;
        int pieces = 0;
        for (const auto& f : rig.frames())
            if (f.kind == muxtest::Data && f.id == 1) {
                carried.insert(carried.end(), f.payload.begin(), f.payload.end());
                ++pieces;
            }
        EXPECT_EQ(pieces, 3);
        EXPECT_EQ(carried, big);
        // The own session is read only on demand.
        const int readsBefore = rig.inner->reads.load();
        rig.mux->readData();
        EXPECT_EQ(rig.inner->reads.load(), readsBefore + 1);
        rig.peer(muxtest::Data, 1, Bytes{'o', 'k'});
        EXPECT_EQ(rig.owner->received(), "ok");
        EXPECT_EQ(rig.inner->reads.load(), readsBefore + 1);  // nobody wants more
    }
}

// ---- Streams ------------------------------------------------------------------------

TEST(MuxedAdapterSocket, FurtherStreamsCarryTheirOwnBytesAndKeepTheConnectionRead) {
    Rig rig(Framing::SMUX);
    rig.activate();
    auto leg = std::make_shared<LegOwner>();
    auto stream = rig.open(leg);
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->streamID(), 2);
    EXPECT_EQ(rig.countFrames(muxtest::Open, 2), 1);
    EXPECT_GE(rig.inner->reads.load(), 1);  // read while other streams live
    stream->write(Bytes{1, 2, 3});
    rig.peer(muxtest::Data, 2, Bytes{4, 5});
    EXPECT_EQ(leg->received(), std::string("\x04\x05"));
    EXPECT_EQ(leg->receivedBytes(), 2);
    EXPECT_EQ(leg->sentBytes(), 3);
    EXPECT_EQ(rig.owner->received(), "");  // nothing for the own session
    bool found = false;
    for (const auto& f : rig.frames())
        found |= f.kind == muxtest::Data && f.id == 2 && f.payload == Bytes{1, 2, 3};
    EXPECT_TRUE(found);
}

TEST(MuxedAdapterSocket, LocalCloseAndResetOfAStream) {
    for (Framing framing : {Framing::SMUX, Framing::Own, Framing::XTLS}) {
        SCOPED_TRACE(nameOf(framing));
        Rig rig(framing);
        rig.activate();
        auto a = rig.open(std::make_shared<LegOwner>());
        auto b = rig.open(std::make_shared<LegOwner>());
        a->disconnect();
        b->forceDisconnect();
        a->write(Bytes{9});  // closed: dropped
        rig.mux->writeData(Bytes{9}, a->streamID());
        EXPECT_EQ(rig.countFrames(muxtest::Data, a->streamID()), 0);
        EXPECT_EQ(rig.countFrames(muxtest::Close, a->streamID()), 1);
        // Only the engine's own framing tells a reset from a close.
        EXPECT_EQ(rig.countFrames(framing == Framing::Own ? muxtest::Reset : muxtest::Close,
                                  b->streamID()),
                  1);
        EXPECT_EQ(rig.pool->closedStreams(), (std::vector<uint16_t>{2, 3}));
        EXPECT_EQ(rig.mux->activeStreamCount(), 1u);
    }
}

TEST(MuxedAdapterSocket, PeerCloseAndResetReachTheStreamOnce) {
    Rig rig;
    rig.activate();
    auto legA = std::make_shared<LegOwner>(), legB = std::make_shared<LegOwner>();
    auto a = rig.open(legA);
    auto b = rig.open(legB);
    rig.peer(muxtest::Close, a->streamID());
    rig.peer(muxtest::Reset, b->streamID());
    rig.peer(muxtest::Close, a->streamID());  // gone: ignored
    rig.peer(muxtest::Data, a->streamID(), Bytes{1});
    EXPECT_EQ(legA->disconnects(), 1);
    EXPECT_EQ(legB->disconnects(), 1);
    EXPECT_FALSE(legA->error());
    EXPECT_EQ(legA->received(), "");
    EXPECT_TRUE(a->isDisconnected());
    EXPECT_EQ(rig.pool->closedStreams(), (std::vector<uint16_t>{2, 3}));
    // The peer's close needs no close frame back.
    EXPECT_EQ(rig.countFrames(muxtest::Close, a->streamID()), 0);
    EXPECT_EQ(rig.owner->disconnects(), 0);
}

TEST(MuxedAdapterSocket, KeepAliveIsAnsweredOnceAndPeerOpensCreateNothing) {
    for (Framing framing : {Framing::SMUX, Framing::Own, Framing::XTLS}) {
        SCOPED_TRACE(nameOf(framing));
        Rig rig(framing);
        rig.activate();
        rig.peer(muxtest::KeepAlive, 0);
        EXPECT_EQ(rig.countFrames(muxtest::KeepAlive, 0), 1);
        rig.peer(muxtest::Open, 40);
        rig.peer(muxtest::Data, 40, Bytes{1});
        EXPECT_EQ(rig.mux->activeStreamCount(), 1u);
        EXPECT_EQ(rig.frames().size(), 2u);  // stream 1's open and the keep-alive
    }
}

TEST(MuxedAdapterSocket, OwnDisconnectClosesStreamOneAndKeepsTheOthers) {
    Rig rig(Framing::XTLS);
    rig.activate();
    auto leg = std::make_shared<LegOwner>();
    auto stream = rig.open(leg);
    rig.mux->disconnect();
    rig.mux->disconnect();
    EXPECT_EQ(rig.owner->disconnects(), 1);
    EXPECT_FALSE(rig.owner->error());
    EXPECT_EQ(rig.mux->status(), QVAdapterSocketStatusDisconnected);
    EXPECT_EQ(rig.countFrames(muxtest::Close, 1), 1);
    EXPECT_EQ(rig.pool->closedStreams(), (std::vector<uint16_t>{1}));
    EXPECT_EQ(rig.inner->forced.load() + rig.inner->disconnects.load(), 0);
    EXPECT_TRUE(rig.mux->canAcceptMoreStreams());
    stream->write(Bytes{7});
    rig.peer(muxtest::Data, stream->streamID(), Bytes{8});
    EXPECT_EQ(leg->received(), "\x08");
    EXPECT_EQ(rig.countFrames(muxtest::Data, stream->streamID()), 1);
    // Data of the closed stream 1 goes nowhere.
    rig.peer(muxtest::Data, 1, Bytes{'x'});
    EXPECT_EQ(rig.owner->received(), "");
}

TEST(MuxedAdapterSocket, PeerResetOfStreamOneIsReportedOnce) {
    Rig rig;
    rig.activate();
    rig.peer(muxtest::Reset, 1);
    rig.mux->disconnect();
    rig.mux->forceDisconnect();
    EXPECT_EQ(rig.owner->disconnects(), 1);
    EXPECT_FALSE(rig.owner->error());
    EXPECT_EQ(rig.countFrames(muxtest::Close, 1), 0);
}

TEST(MuxedAdapterSocket, BeforeActivationDisconnectGoesToTheInnerAdapter) {
    Rig rig;
    rig.mux->disconnect();
    EXPECT_EQ(rig.inner->disconnects.load(), 1);
    EXPECT_EQ(rig.mux->status(), QVAdapterSocketStatusDisconnecting);
    rig.inner->die(QVError{"Inner", 7, "gone"});
    EXPECT_EQ(rig.owner->disconnects(), 1);
    ASSERT_TRUE(rig.owner->error());
    EXPECT_EQ(rig.owner->error()->code, 7);
    EXPECT_EQ(rig.pool->closed.load(), 1);
}

TEST(MuxedAdapterSocket, StreamIdsWrapAndTheCapIsHonoured) {
    // XTLS carries ids up to 255: 254 further streams beside stream 1.
    Rig rig(Framing::XTLS, 1000);
    rig.activate();
    std::vector<std::shared_ptr<QVMuxStream>> streams;
    for (int i = 0; i < 254; ++i) {
        auto s = rig.open(std::make_shared<LegOwner>());
        ASSERT_TRUE(s) << i;
        EXPECT_EQ(s->streamID(), 2 + i);
        streams.push_back(s);
    }
    EXPECT_FALSE(rig.mux->openStream());
    EXPECT_FALSE(rig.mux->canAcceptMoreStreams());
    streams[10]->disconnect();  // id 12
    streams[3]->disconnect();   // id 5
    auto again = rig.mux->openStream();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->streamID(), 5);  // wrapped to 2, skipping ids in use
    EXPECT_EQ(rig.mux->openStream()->streamID(), 12);
    EXPECT_FALSE(rig.mux->openStream());

    // The pool's cap counts stream 1.
    Rig capped(Framing::Own, 4);
    capped.activate();
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(capped.mux->openStream());
    EXPECT_FALSE(capped.mux->openStream());
    EXPECT_EQ(capped.mux->activeStreamCount(), 4u);
}

// ---- Teardown -----------------------------------------------------------------------

TEST(MuxedAdapterSocket, InnerAdapterDeathClosesEveryStreamOnce) {
    Rig rig(Framing::SMUX);
    rig.activate();
    std::vector<std::shared_ptr<LegOwner>> legs;
    for (int i = 0; i < 5; ++i) {
        legs.push_back(std::make_shared<LegOwner>());
        rig.open(legs.back());
    }
    rig.inner->die(QVError{"Inner", 54, "reset by peer"});
    rig.inner->die(std::nullopt);
    rig.mux->forceDisconnect();
    for (const auto& leg : legs) {
        EXPECT_EQ(leg->disconnects(), 1);
        EXPECT_FALSE(leg->error());
    }
    EXPECT_EQ(rig.owner->disconnects(), 1);
    ASSERT_TRUE(rig.owner->error());
    EXPECT_EQ(rig.owner->error()->code, 54);
    EXPECT_EQ(rig.pool->closed.load(), 1);
    EXPECT_EQ(rig.inner->forced.load(), 0);  // it is gone already
    EXPECT_EQ(rig.mux->status(), QVAdapterSocketStatusDisconnected);
    EXPECT_TRUE(rig.mux->isDisconnected());
    EXPECT_FALSE(rig.mux->openStream());
    EXPECT_FALSE(rig.mux->canAcceptMoreStreams());
}

TEST(MuxedAdapterSocket, ForceDisconnectResetsEverythingOnceWithoutError) {
    Rig rig;
    rig.activate();
    auto leg = std::make_shared<LegOwner>();
    auto stream = rig.open(leg);
    rig.mux->waitForPendingWrites();
    const size_t before = rig.inner->written().size();
    rig.mux->forceDisconnect();
    rig.mux->forceDisconnect();
    stream->write(Bytes{1});
    rig.mux->write(Bytes{2});
    EXPECT_EQ(leg->disconnects(), 1);
    EXPECT_EQ(rig.owner->disconnects(), 1);
    EXPECT_FALSE(rig.owner->error());
    EXPECT_EQ(rig.inner->forced.load(), 1);
    EXPECT_EQ(rig.pool->closed.load(), 1);
    rig.mux->waitForPendingWrites();
    EXPECT_EQ(rig.inner->written().size(), before);
}

// A tunnel that holds the drain delivering to it until released.
class BlockingLeg : public LegOwner {
public:
    void didRead(std::vector<uint8_t> data, QVSocketProtocol* from) override {
        std::unique_lock lock(mutex_);
        blocked_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
        lock.unlock();
        LegOwner::didRead(std::move(data), from);
    }
    void waitBlocked() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return blocked_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool blocked_ = false, released_ = false;
};

// Work queued while another thread's drain is busy waits for that drain; a
// teardown queued meanwhile drops it: the frame never goes out.
TEST(MuxedAdapterSocket, FramesQueuedBeforeATeardownAreNeverWritten) {
    Rig rig;
    rig.activate();
    auto blocking = std::make_shared<BlockingLeg>();
    auto busyStream = rig.open(blocking);
    auto stream = rig.open(std::make_shared<LegOwner>());
    std::thread busy([&] { rig.peer(muxtest::Data, busyStream->streamID(), Bytes{1}); });
    blocking->waitBlocked();
    stream->write(Bytes{'z', 'z'});  // queued behind the busy drain
    rig.mux->forceDisconnect();      // its teardown is queued there too
    EXPECT_EQ(rig.inner->forced.load(), 0);
    blocking->release();
    busy.join();
    EXPECT_EQ(rig.inner->forced.load(), 1);
    EXPECT_EQ(rig.countFrames(muxtest::Data, stream->streamID()), 0);
}

// The same for writes already handed to the write queue: one is stuck in
// the inner adapter, the next waits behind it and is dropped by the teardown.
TEST(MuxedAdapterSocket, WritesWaitingForTheInnerAdapterAreDroppedByATeardown) {
    Rig rig;
    rig.activate();
    auto stream = rig.open(std::make_shared<LegOwner>());
    rig.mux->waitForPendingWrites();
    rig.inner->holdWrites();
    rig.mux->write(Bytes{'a'});
    rig.inner->waitHolding();
    stream->write(Bytes{'z', 'z'});
    rig.mux->forceDisconnect();
    rig.inner->release();
    EXPECT_EQ(rig.countFrames(muxtest::Data, 1), 1);
    EXPECT_EQ(rig.countFrames(muxtest::Data, stream->streamID()), 0);
}

TEST(MuxedAdapterSocket, LifecycleQueueIsBoundedAt1024) {
    Rig rig;
    rig.activate();
    auto blocking = std::make_shared<BlockingLeg>();
    auto busyStream = rig.open(blocking);
    auto stream = rig.open(std::make_shared<LegOwner>());
    std::thread busy([&] { rig.peer(muxtest::Data, busyStream->streamID(), Bytes{1}); });
    blocking->waitBlocked();
    const std::string warning = "Mux lifecycle action queue exceeded limit: 1024 actions";
    const int before = loggedCount(warning);
    // Each write of a further stream queues its data frame and the report
    // that it went out: 512 writes fill the 1024 places.
    for (int i = 0; i < 512; ++i) stream->write(Bytes{uint8_t(i)});
    EXPECT_EQ(rig.inner->forced.load(), 0);
    EXPECT_EQ(loggedCount(warning), before);
    stream->write(Bytes{0xFF});  // its frame is the 1025th
    blocking->release();
    busy.join();
    EXPECT_EQ(loggedCount(warning), before + 1);
    EXPECT_EQ(rig.inner->forced.load(), 1);
    EXPECT_EQ(rig.countFrames(muxtest::Data, stream->streamID()), 0);
}

TEST(MuxedAdapterSocket, FrameBudgetPerChunk) {
    const std::string warning = "Mux input exceeded the per-read frame budget: 1024 frames";
    const int before = loggedCount(warning);
    for (bool oneMore : {false, true}) {
        Rig rig;
        rig.activate();
        Bytes chunk;
        for (int i = 0; i < 1024; ++i) {
            auto f = muxtest::encodeFrame(Framing::Own, muxtest::Data, 77, Bytes{uint8_t(i)});
            chunk.insert(chunk.end(), f.begin(), f.end());
        }
        if (oneMore) chunk.push_back(0);
        rig.inner->deliver(chunk);
        EXPECT_EQ(rig.inner->forced.load(), oneMore ? 1 : 0);
        EXPECT_EQ(rig.owner->disconnects(), oneMore ? 1 : 0);
    }
    EXPECT_EQ(loggedCount(warning), before + 1);
}

TEST(MuxedAdapterSocket, ReadBufferIsBounded) {
    const std::string warning = "Mux read buffer exceeded limit: 262145 bytes";
    const int before = loggedCount(warning);
    for (size_t size : {size_t(262144), size_t(262145)}) {
        Rig rig;
        rig.activate();
        // Incomplete frames never decode: the bytes stay buffered.
        Bytes chunk(size, 0);
        chunk[0] = 0xFF;
        chunk[1] = 0xFF;
        rig.inner->deliver(Bytes(chunk.begin(), chunk.begin() + 100));
        rig.inner->deliver(Bytes(chunk.begin() + 100, chunk.end()));
        EXPECT_EQ(rig.inner->forced.load(), size > 262144 ? 1 : 0) << size;
    }
    EXPECT_EQ(loggedCount(warning), before + 1);
}

}  // namespace
