// Pooled policies against real servers: the policy's own protocol is spoken
// by v2ray (VLESS, VMess, Trojan), whose freedom outbound carries the
// framed stream to our demultiplexer on loopback, which gives each stream
// its own connection to a loopback echo.
#include <gtest/gtest.h>

#include "MuxPolicyTestPeers.h"
#include "MuxTestDemultiplexer.h"
#include "QVConnectionPoolManager.h"
#include "QVMuxedAdapterSocket.h"
#include "UpstreamTestPeers.h"

namespace {

using adaptertest::LegOwner;
using muxtest::Demultiplexer;
using muxtest::Framing;
using muxtest::StreamTransfer;
using sockettest::TCPServer;
using std::chrono::milliseconds;
using upstreamtest::randomBytes;
using upstreamtest::TransferLeg;
using upstreamtest::waitUntil;

constexpr const char* kUUID = "0b3f4c1e-9d55-4a0e-8a63-2f6c0d9e71aa";

class PooledPolicies : public ::testing::Test {
protected:
    static std::vector<Framing> framings() { return {Framing::XTLS, Framing::SMUX, Framing::Own}; }
    static void SetUpTestSuite() {
        peers_ = std::make_unique<muxtest::PooledPolicyPeers>(kUUID);
    }
    static void TearDownTestSuite() {
        peers_.reset();
    }
    void SetUp() override {
        ASSERT_TRUE(upstreamtest::sharedPKI().ok);
        const std::string notReady = peers_->notReady();
        ASSERT_TRUE(notReady.empty()) << notReady;
    }
    void TearDown() override { QVConnectionPoolManager::sharedInstance().cleanAll(); }

    // A pooled policy of the protocol that speaks `framing`.
    static std::shared_ptr<QVAdapterFactory> policyFor(Framing framing) {
        return peers_->policyFor(framing, "Pooled");
    }

    // The first tunnel dials the policy's connection and the pool registers
    // it once ready, as the relay does; `first` carries the first transfer.
    std::shared_ptr<QVMuxedAdapterSocket> dial(const std::shared_ptr<QVAdapterFactory>& factory,
                                               const std::shared_ptr<QVSocketDelegate>& first,
                                               uint16_t demuxPort) {
        auto adapter = factory->getAdapterSocket();
        auto muxed = std::dynamic_pointer_cast<QVMuxedAdapterSocket>(adapter);
        EXPECT_TRUE(muxed);
        if (!muxed) return nullptr;
        if (auto leg = std::dynamic_pointer_cast<TransferLeg>(first)) {
            leg->start(adapter, adaptertest::sessionTo("127.0.0.1", demuxPort));
        } else if (auto owner = std::dynamic_pointer_cast<LegOwner>(first)) {
            owner->open(adapter, adaptertest::sessionTo("127.0.0.1", demuxPort));
        }
        EXPECT_TRUE(waitUntil([&] { return muxed->activeStreamCount() > 0; }, milliseconds(15000)));
        QVConnectionPoolManager::sharedInstance().registerEstablishedAdapter(adapter, "");
        return muxed;
    }

    // `count` transfers of 64 KiB: the first on the dialled connection, the
    // others on pooled streams of it. Answers how many came back intact.
    int pooledTransfers(Framing framing, uint16_t demuxPort, int count = 100) {
        auto factory = policyFor(framing);
        auto first = std::make_shared<TransferLeg>(randomBytes(65536, 1));
        auto muxed = dial(factory, first, demuxPort);
        if (!muxed) return 0;
        // Opened, the connection is keyed to the destination its handshake named.
        EXPECT_EQ(muxed->endpointKey(),
                  QVConnectionPoolManager::muxStreamKeyForSession(
                      adaptertest::sessionTo("127.0.0.1", demuxPort), *factory));
        std::vector<std::shared_ptr<StreamTransfer>> legs;
        for (int i = 1; i < count; ++i) {
            auto stream = QVConnectionPoolManager::sharedInstance().acquireStreamForEndpointKey(
                muxed->endpointKey());
            EXPECT_TRUE(stream) << i;
            if (!stream) break;
            legs.push_back(std::make_shared<StreamTransfer>(randomBytes(65536, uint32_t(i + 1))));
            legs.back()->start(stream);
        }
        int intact = first->waitDone(milliseconds(30000)) ? 1 : 0;
        if (!intact) std::fprintf(stderr, "first transfer: %s\n", first->describe().c_str());
        int described = 0;
        for (auto& leg : legs) {
            const bool done = leg->waitDone();
            intact += done;
            if (!done && described++ < 5)
                std::fprintf(stderr, "stream %u: %s\n", unsigned(leg->streamID()),
                             leg->describe().c_str());
        }
        for (auto& leg : legs) EXPECT_EQ(leg->closes(), 1);
        return intact;
    }

    static inline std::unique_ptr<muxtest::PooledPolicyPeers> peers_;
    TCPServer echo{TCPServer::echo};
};

TEST_F(PooledPolicies, HundredTunnelsShareOneConnectionInEachFraming) {
    for (Framing framing : framings()) {
        SCOPED_TRACE(int(framing));
        Demultiplexer demux(framing, echo.port());
        EXPECT_EQ(pooledTransfers(framing, demux.port()), 100);
        EXPECT_EQ(demux.connections(), 1);
        EXPECT_EQ(demux.streamsOpened(), 100);
        // Every stream was closed on the wire by its tunnel.
        waitUntil([&] { return demux.count(muxtest::Close) >= 100; }, milliseconds(10000));
        EXPECT_EQ(demux.count(muxtest::Close), 100);
    }
}

TEST_F(PooledPolicies, StreamCapOfThePoolIsHonoured) {
    auto& pool = QVConnectionPoolManager::sharedInstance();
    pool.setMaxStreamsPerConnection(10);
    Demultiplexer demux(Framing::Own, echo.port());
    auto owner = std::make_shared<LegOwner>();
    auto muxed = dial(policyFor(Framing::Own), owner, demux.port());
    ASSERT_TRUE(muxed);
    std::vector<std::shared_ptr<QVMuxStream>> streams;
    for (int i = 0; i < 20; ++i)
        if (auto s = pool.acquireStreamForEndpointKey(muxed->endpointKey())) streams.push_back(s);
    EXPECT_EQ(streams.size(), 9u);  // beside the dialling tunnel's own stream
    EXPECT_EQ(muxed->activeStreamCount(), 10u);
    // A stream that ends makes room for one more.
    streams.front()->disconnect();
    EXPECT_TRUE(pool.acquireStreamForEndpointKey(muxed->endpointKey()));
    EXPECT_FALSE(pool.acquireStreamForEndpointKey(muxed->endpointKey()));
}

TEST_F(PooledPolicies, KeepAliveFromTheFarEndIsAnsweredOnce) {
    for (Framing framing : framings()) {
        SCOPED_TRACE(int(framing));
        Demultiplexer demux(framing, echo.port());
        auto owner = std::make_shared<LegOwner>();
        auto muxed = dial(policyFor(framing), owner, demux.port());
        ASSERT_TRUE(muxed);
        auto stream = QVConnectionPoolManager::sharedInstance().acquireStreamForEndpointKey(
            muxed->endpointKey());  // keeps the shared connection read
        ASSERT_TRUE(stream);
        // The policy's server reaches us once the first bytes are out.
        ASSERT_TRUE(waitUntil([&] { return demux.streamsOpened() == 2; }, milliseconds(10000)));
        ASSERT_TRUE(demux.send(muxtest::KeepAlive, 0));
        EXPECT_TRUE(
            waitUntil([&] { return demux.count(muxtest::KeepAlive, 0) > 0; }, milliseconds(10000)));
        // A peer reset ends the stream; its tunnel hears of it once.
        auto leg = std::make_shared<LegOwner>();
        stream->setDelegate(leg);
        ASSERT_TRUE(demux.send(muxtest::Reset, stream->streamID()));
        EXPECT_TRUE(waitUntil([&] { return leg->disconnects() > 0; }, milliseconds(10000)));
        EXPECT_EQ(demux.count(muxtest::KeepAlive, 0), 1);
        EXPECT_EQ(leg->disconnects(), 1);
        EXPECT_EQ(muxed->activeStreamCount(), 1u);
    }
}

TEST_F(PooledPolicies, WhenTheInnerAdapterDiesEveryStreamClosesOnce) {
    for (Framing framing : framings()) {
        SCOPED_TRACE(int(framing));
        Demultiplexer demux(framing, echo.port());
        auto owner = std::make_shared<LegOwner>();
        auto muxed = dial(policyFor(framing), owner, demux.port());
        ASSERT_TRUE(muxed);
        std::vector<std::shared_ptr<LegOwner>> legs;
        for (int i = 0; i < 10; ++i) {
            auto stream = QVConnectionPoolManager::sharedInstance().acquireStreamForEndpointKey(
                muxed->endpointKey());
            ASSERT_TRUE(stream);
            legs.push_back(std::make_shared<LegOwner>());
            stream->setDelegate(legs.back());
        }
        EXPECT_TRUE(waitUntil([&] { return demux.streamsOpened() == 11; }, milliseconds(10000)));
        demux.cut();  // the far end goes; the policy's server drops the connection
        EXPECT_TRUE(waitUntil([&] { return owner->disconnects() > 0; }, milliseconds(15000)));
        for (const auto& leg : legs) EXPECT_EQ(leg->disconnects(), 1);
        EXPECT_EQ(owner->disconnects(), 1);
        EXPECT_EQ(muxed->activeStreamCount(), 0u);
        EXPECT_FALSE(QVConnectionPoolManager::sharedInstance().acquireStreamForEndpointKey(
            muxed->endpointKey()));
    }
}

}  // namespace
