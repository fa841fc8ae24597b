#include "QVStreamUDPAdapter.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "NotificationCenter.h"
#include "QVTimerManager.h"
#include "QVUDPOverTCPAdapter.h"
#include "UpstreamTestPeers.h"

namespace {

using adaptertest::FakeTransport;
using adaptertest::PlainStreamSocket;
using adaptertest::StandInFactory;
using upstreamtest::UDPReceiver;
using Bytes = std::vector<uint8_t>;

// A UDP-over-TCP (version 2) adapter whose streams are scripted: each stream
// is a plain socket over a transport that only records, and the test plays
// the server through it.
// Splits nothing: its reply buffer only grows.
class HoldingAdapter : public QVUDPOverTCPAdapter {
public:
    using QVUDPOverTCPAdapter::QVUDPOverTCPAdapter;
    std::vector<std::vector<uint8_t>> datagramsFromReplyBuffer(std::vector<uint8_t>&,
                                                               bool&) override {
        return {};
    }
};

struct Scripted {
    struct Stream {
        std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
        std::shared_ptr<QVAdapterSocket> socket;
        // The server: the stream is up and the protocol ready.
        void connect() { socket->didConnectWith(transport.get()); }
        void reply(Bytes bytes) { socket->didRead(std::move(bytes), transport.get()); }
        bool forceClosed() const {
            return std::count(transport->calls.begin(), transport->calls.end(), "forceDisconnect") >
                   0;
        }
    };

    explicit Scripted(bool holding = false) {
        auto provider = [this](const std::string&, int64_t) -> std::shared_ptr<QVAdapterSocket> {
            if (refuseStreams) return nullptr;
            auto stream = std::make_shared<Stream>();
            if (acceptsUpstream) {
                stream->socket = std::make_shared<PlainStreamSocket>(9, stream->transport);
            } else {
                auto standIn = std::make_shared<StandInFactory::StandInSocket>();
                standIn->acceptsUpstream = false;
                stream->socket = standIn;
            }
            streams.push_back(stream);
            return stream->socket;
        };
        adapter = holding ? QVStreamUDPAdapter::make<HoldingAdapter>("uot-v2", 2, provider)
                          : QVUDPOverTCPAdapter::initWithVersion(2, provider);
        adapter->setName("UoT");
        adapter->setDelegate(receiver);
    }
    ~Scripted() { adapter->disconnect(); }

    void send(const Bytes& datagram, int64_t tag, int64_t sourcePort = 5000,
              const std::string& destination = "198.51.100.7") {
        adapter->writeUDPData(datagram, "198.18.0.6", sourcePort, destination, 53, tag);
    }
    std::shared_ptr<QVStreamUDPFlow> flow(int64_t sourcePort = 5000) {
        return adapter->flowForKey(adapter->flowKey("198.18.0.6", sourcePort, "198.51.100.7", 53));
    }
    static void heartbeat(double time) {
        qv::NotificationCenter::defaultCenter().post(QVTimerNotification,
                                                     nlohmann::json{{"time", time}});
    }

    bool refuseStreams = false;
    bool acceptsUpstream = true;
    std::vector<std::shared_ptr<Stream>> streams;
    std::shared_ptr<UDPReceiver> receiver = std::make_shared<UDPReceiver>();
    std::shared_ptr<QVUDPOverTCPAdapter> adapter;
};

Bytes framed(const Bytes& datagram) {
    Bytes out{uint8_t(datagram.size() >> 8), uint8_t(datagram.size())};
    out.insert(out.end(), datagram.begin(), datagram.end());
    return out;
}

TEST(StreamUDPAdapterTest, DatagramsWaitForTheStreamAndLeaveInOrder) {
    Scripted s;
    s.send({1}, 1);
    s.send({2, 2}, 2);
    ASSERT_EQ(s.streams.size(), 1u);
    auto& stream = *s.streams[0];
    EXPECT_TRUE(stream.transport->written.empty());
    EXPECT_TRUE(s.receiver->sent().empty());  // reported when written, not when held
    EXPECT_EQ(s.flow()->pendingCount(), 2u);
    stream.connect();
    // The preamble first, then the held datagrams in arrival order.
    Bytes expected{0x01, 0x01, 198, 51, 100, 7, 0x00, 0x35};
    for (const Bytes& d : {Bytes{1}, Bytes{2, 2}}) {
        const Bytes f = framed(d);
        expected.insert(expected.end(), f.begin(), f.end());
    }
    EXPECT_EQ(stream.transport->written, expected);
    EXPECT_EQ(s.receiver->sent(), (std::set<int64_t>{1, 2}));
    EXPECT_TRUE(s.flow()->isForwarding());
    // Forwarding: straight out.
    stream.transport->written.clear();
    s.send({3}, 3);
    EXPECT_EQ(stream.transport->written, framed({3}));
    // A reply is attributed to the flow's destination and source.
    stream.reply(framed({'o', 'k'}));
    auto replies = s.receiver->replies();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].data, Bytes({'o', 'k'}));
    EXPECT_EQ(replies[0].fromHost, "198.51.100.7");
    EXPECT_EQ(replies[0].fromPort, 53);
    EXPECT_EQ(replies[0].toHost, "198.18.0.6");
    EXPECT_EQ(replies[0].toPort, 5000);
}

TEST(StreamUDPAdapterTest, HeldDatagramsAreBoundedByCountAndBytes) {
    Scripted s;
    for (int i = 0; i < 32; ++i) s.send({uint8_t(i)}, i);
    s.send({32}, 32);
    EXPECT_EQ(s.receiver->notSent(), (std::set<int64_t>{32}));

    Scripted bytes;
    bytes.send(Bytes(131072 - 10), 1);
    bytes.send(Bytes(10), 2);  // exactly at the limit
    bytes.send(Bytes(1), 3);
    EXPECT_EQ(bytes.receiver->notSent(), (std::set<int64_t>{3}));
    EXPECT_EQ(bytes.flow()->pendingBytes(), 131072u);
    // Too long for the framing: refused, the flow stays.
    bytes.streams[0]->connect();
    bytes.send(Bytes(65536), 4);
    EXPECT_TRUE(bytes.receiver->notSent().count(4));
    EXPECT_TRUE(bytes.flow());
}

TEST(StreamUDPAdapterTest, IdleFlowsEndAtTheHeartbeatAndTheNextDatagramOpensAStream) {
    Scripted s;
    s.send({1}, 1);
    s.streams[0]->connect();
    const double now = QVTimerManager::sharedInstance().time();
    Scripted::heartbeat(now + 30);
    EXPECT_TRUE(s.flow());
    Scripted::heartbeat(now + 61);
    EXPECT_FALSE(s.flow());
    EXPECT_TRUE(s.streams[0]->forceClosed());
    s.send({2}, 2);
    EXPECT_EQ(s.streams.size(), 2u);
}

TEST(StreamUDPAdapterTest, TheSixtyFifthFlowEvictsTheLeastRecent) {
    Scripted s;
    for (int64_t port = 1; port <= 64; ++port) s.send({1}, -1, port);
    EXPECT_EQ(s.adapter->flowCount(), 64u);
    s.send({1}, -1, 2);  // flow 2 becomes recent; flow 1 is the least recent
    s.send({1}, 99, 65);
    EXPECT_EQ(s.adapter->flowCount(), 64u);
    EXPECT_FALSE(s.flow(1));
    EXPECT_TRUE(s.flow(2));
    EXPECT_TRUE(s.streams[0]->forceClosed());
    EXPECT_FALSE(s.streams[1]->forceClosed());
}

TEST(StreamUDPAdapterTest, RefusedStreamsAndChainsReportNotSent) {
    Scripted none;
    none.refuseStreams = true;
    none.send({1}, 1);
    EXPECT_EQ(none.receiver->notSent(), (std::set<int64_t>{1}));
    EXPECT_EQ(none.adapter->flowCount(), 0u);

    Scripted chained;
    chained.acceptsUpstream = false;
    chained.adapter->setUnderlyingProxyFactory(StandInFactory::named("Hop"));
    chained.send({1}, 1);
    chained.send({1}, 2);
    EXPECT_EQ(chained.receiver->notSent(), (std::set<int64_t>{1, 2}));
    EXPECT_TRUE(
        upstreamtest::logged("UoT UDP cannot reach its server through Hop; the flow is "
                             "refused"));

    Scripted bad;
    bad.send({1}, 1, 5000, "");
    EXPECT_EQ(bad.receiver->notSent(), (std::set<int64_t>{1}));
}

TEST(StreamUDPAdapterTest, RepliesThatCannotBeFramedCloseTheFlow) {
    // 71,680 unsplit bytes are kept; one more closes the flow.
    Scripted s(true);
    s.send({1}, 1);
    auto& stream = *s.streams[0];
    stream.connect();
    stream.reply(Bytes(71680, 7));
    EXPECT_TRUE(s.flow());
    stream.reply({7});
    EXPECT_FALSE(s.flow());
    EXPECT_TRUE(stream.forceClosed());
    EXPECT_TRUE(upstreamtest::logged("UoT UDP stream to 198.51.100.7:53 cannot be framed"));

    // So does a version-1 record with an unknown address type.
    auto v1 = QVUDPOverTCPAdapter::initWithVersion(1, [](const std::string&, int64_t) {
        return std::make_shared<PlainStreamSocket>(9, std::make_shared<FakeTransport>());
    });
    v1->writeUDPData({1}, "198.18.0.6", 7000, "198.51.100.7", 53, -1);
    auto flow = v1->flowForKey(v1->flowKey("198.18.0.6", 7000, "198.51.100.7", 53));
    ASSERT_TRUE(flow);
    auto socket = flow->socket();
    socket->didConnectWith(socket->socket().get());
    socket->didRead({0x03, 1, 2, 3, 4, 0, 53, 0, 1, 'q'}, socket->socket().get());
    EXPECT_TRUE(flow->isClosed());
    v1->disconnect();
}

TEST(StreamUDPAdapterTest, StreamLossAndDisconnectReportHeldDatagrams) {
    Scripted s;
    s.send({1}, 1);
    s.send({2}, 2, 6000);
    // A stream that ends closes its flow; what it held is reported not sent.
    s.streams[0]->socket->didDisconnectWith(s.streams[0]->transport.get(), std::nullopt);
    EXPECT_EQ(s.receiver->notSent(), (std::set<int64_t>{1}));
    EXPECT_FALSE(s.flow());
    s.adapter->disconnect();
    EXPECT_EQ(s.receiver->notSent(), (std::set<int64_t>{1, 2}));
    EXPECT_TRUE(s.streams[1]->forceClosed());
    s.send({3}, 3);
    EXPECT_TRUE(s.receiver->notSent().count(3));
    EXPECT_EQ(s.streams.size(), 2u);
}

}  // namespace
