#include "QVPooledConnection.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

struct Owner : QVMuxStreamOwner {
    void writeData(Bytes data, uint16_t streamID) override {
        writes.push_back({streamID, std::move(data)});
    }
    void closeStream(uint16_t streamID, bool reset) override {
        closes.push_back({streamID, reset});
    }
    std::vector<std::pair<uint16_t, Bytes>> writes;
    std::vector<std::pair<uint16_t, bool>> closes;
};

// An owner that opens lazily and closes the stream from inside the call.
struct LazyOwner : Owner {
    void openStream(QVMuxStream& stream) override {
        ++opens;
        stream.disconnect();
    }
    int opens = 0;
};

struct Tunnel : QVSocketDelegate {
    void didConnectWith(QVSocketProtocol*) override {}
    void didDisconnectWith(QVSocketProtocol* s, const std::optional<QVError>& error) override {
        ++disconnects;
        errors += error.has_value();
        // Calling back in must neither deadlock nor report again.
        s->disconnect();
    }
    void didRead(Bytes data, QVSocketProtocol*) override { reads.push_back(std::move(data)); }
    void didWrite(const Bytes*, QVSocketProtocol*) override { ++writes; }
    void didBecomeReadyToForwardWith(QVSocketProtocol*) override {}
    void didReceive(std::shared_ptr<QVConnectSession>, QVSocketProtocol*) override {}
    void recordDataLength(int64_t length, bool isSend) override {
        records.push_back({length, isSend});
    }
    int disconnects = 0, errors = 0, writes = 0;
    std::vector<Bytes> reads;
    std::vector<std::pair<int64_t, bool>> records;
};

struct Fixture : ::testing::Test {
    std::shared_ptr<Owner> owner = std::make_shared<Owner>();
    std::shared_ptr<Tunnel> tunnel = std::make_shared<Tunnel>();
    std::shared_ptr<QVMuxStream> stream = QVMuxStream::initWithStreamID(9, owner);
    void SetUp() override { stream->setDelegate(tunnel); }
};

using MuxStream = Fixture;

TEST_F(MuxStream, StartsConnectedAndPassesBytesBothWays) {
    EXPECT_EQ(stream->status(), 2u);
    EXPECT_TRUE(stream->isMuxStream());
    stream->write(Bytes{1, 2, 3});
    stream->write(Bytes{});
    ASSERT_EQ(owner->writes.size(), 2u);
    EXPECT_EQ(owner->writes[0], (std::pair<uint16_t, Bytes>{9, {1, 2, 3}}));
    stream->receiveData(Bytes{4, 5});
    stream->receiveData(Bytes{});
    ASSERT_EQ(tunnel->reads.size(), 2u);
    EXPECT_EQ(tunnel->reads[0], (Bytes{4, 5}));
    // Both writes are counted (the empty one too); only the non-empty read.
    EXPECT_EQ(tunnel->records,
              (std::vector<std::pair<int64_t, bool>>{{3, true}, {0, true}, {2, false}}));
    // A write is reported done only when the owner says so, and never after
    // the end.
    EXPECT_EQ(tunnel->writes, 0);
    stream->reportWritten();
    EXPECT_EQ(tunnel->writes, 1);
    stream->disconnect();
    stream->reportWritten();
    EXPECT_EQ(tunnel->writes, 1);
}

TEST_F(MuxStream, LocalClosesReachOwnerAndDelegateOnce) {
    for (bool reset : {false, true}) {
        auto s = QVMuxStream::initWithStreamID(reset ? 2 : 1, owner);
        auto t = std::make_shared<Tunnel>();
        s->setDelegate(t);
        reset ? s->forceDisconnect() : s->disconnect();
        s->disconnect();
        s->forceDisconnect();
        s->receiveClose(true);
        EXPECT_EQ(t->disconnects, 1);
        EXPECT_EQ(t->errors, 0);
        EXPECT_EQ(s->status(), 4u);
        EXPECT_TRUE(s->isDisconnected());
    }
    EXPECT_EQ(owner->closes, (std::vector<std::pair<uint16_t, bool>>{{1, false}, {2, true}}));
}

TEST_F(MuxStream, PeerCloseTellsOnlyTheDelegateAndSilencesTheStream) {
    stream->receiveClose(true);
    EXPECT_EQ(tunnel->disconnects, 1);
    EXPECT_EQ(tunnel->errors, 0);
    EXPECT_TRUE(owner->closes.empty());
    stream->write(Bytes{1});
    stream->receiveData(Bytes{2});
    stream->disconnect();
    EXPECT_TRUE(owner->writes.empty());
    EXPECT_TRUE(owner->closes.empty());
    EXPECT_TRUE(tunnel->reads.empty());
    EXPECT_TRUE(tunnel->records.empty());
}

TEST_F(MuxStream, WriteWithoutOwnerDoesNothingAndCountsNothing) {
    auto orphan = QVMuxStream::initWithStreamID(3, std::make_shared<Owner>());  // owner gone
    orphan->setDelegate(tunnel);
    orphan->write(Bytes{1, 2});
    EXPECT_TRUE(tunnel->records.empty());
    orphan->disconnect();  // no owner to tell; the delegate still hears
    EXPECT_EQ(tunnel->disconnects, 1);
}

TEST_F(MuxStream, StatusFourEndsSilentlyAndTheStoredFlagChangesNothing) {
    stream->setIsDisconnected(true);
    EXPECT_FALSE(stream->isDisconnected());
    EXPECT_EQ(stream->status(), 2u);
    stream->setStatus(4);
    EXPECT_TRUE(stream->isDisconnected());
    stream->disconnect();
    stream->write(Bytes{1});
    EXPECT_EQ(tunnel->disconnects, 0);
    EXPECT_TRUE(owner->closes.empty());
    EXPECT_TRUE(owner->writes.empty());
}

TEST(MuxStreamOpen, AsksOnlyAnOwnerThatOpensLazilyAndNotOnceClosed) {
    auto lazy = std::make_shared<LazyOwner>();
    auto stream = QVMuxStream::initWithStreamID(5, lazy);
    stream->open();  // the owner closes it from inside
    stream->open();
    EXPECT_EQ(lazy->opens, 1);
    EXPECT_EQ(lazy->closes.size(), 1u);
    auto plain = std::make_shared<Owner>();
    QVMuxStream::initWithStreamID(6, plain)->open();  // the default does nothing
    EXPECT_TRUE(plain->writes.empty());
}

}  // namespace
