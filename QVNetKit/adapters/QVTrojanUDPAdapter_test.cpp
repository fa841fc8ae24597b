#include "QVTrojanUDPAdapter.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "NotificationCenter.h"
#include "QVPolicyTransferOptions.h"
#include "QVTimerManager.h"
#include "QVTrojanAdapterFactory.h"
#include "UpstreamTestPeers.h"

namespace {

using upstreamtest::exchangeDatagrams;
using upstreamtest::logged;
using upstreamtest::UDPEchoPeer;
using upstreamtest::UDPReceiver;
using upstreamtest::waitUntil;
using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;

constexpr const char* kPassword = "trojan-pass";

TEST(TrojanUDPChannelTest, ClaimsAndHeldFramesFollowTheirLimits) {
    QVTrojanUDPChannel channel;
    const auto a = QVUDPFlowKey::keyWithSourceHost("198.18.0.6", 1, "198.51.100.4", 53);
    const auto b = QVUDPFlowKey::keyWithSourceHost("198.18.0.6", 2, "198.51.100.4", 53);
    EXPECT_TRUE(channel.claimDestination("198.51.100.4:53", a));
    EXPECT_TRUE(channel.claimDestination("198.51.100.4:53", a));   // its own claim
    EXPECT_FALSE(channel.claimDestination("198.51.100.4:53", b));  // taken
    EXPECT_TRUE(channel.claimDestination("198.51.100.5:53", b));
    channel.releaseDestination("198.51.100.4:53", b);  // not b's: stays
    EXPECT_EQ(channel.keyForDestination("198.51.100.4:53"), a);
    channel.releaseDestination("198.51.100.4:53", a);
    channel.releaseDestination("198.51.100.5:53", b);
    EXPECT_TRUE(channel.isIdle());

    // While the request goes out: 64 frames or 256 KiB, whichever comes first.
    for (int i = 0; i < 64; ++i) {
        Bytes frame(100, uint8_t(i));
        ASSERT_EQ(channel.holdFrame(frame, i), QVTrojanUDPChannel::Held);
    }
    Bytes extra(10);
    EXPECT_EQ(channel.holdFrame(extra, 64), QVTrojanUDPChannel::Refused);
    EXPECT_EQ(channel.takePending().size(), 64u);
    Bytes huge(QVTrojanUDPChannel::kMaximumPendingBytes + 1);
    EXPECT_EQ(channel.holdFrame(huge, 1), QVTrojanUDPChannel::Refused);
    Bytes exact(QVTrojanUDPChannel::kMaximumPendingBytes);
    EXPECT_EQ(channel.holdFrame(exact, 2), QVTrojanUDPChannel::Held);
    EXPECT_EQ(channel.pendingBytes(), QVTrojanUDPChannel::kMaximumPendingBytes);
}

// The policy's shared UDP adapter against v2ray's Trojan inbound.
class TrojanUDPInteropTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(upstreamtest::sharedPKI().ok);
        ASSERT_TRUE(server.ready()) << server.log();
    }
    struct Policy {
        std::shared_ptr<QVTrojanAdapterFactory> factory;
        std::shared_ptr<QVTrojanUDPAdapter> adapter;
        std::shared_ptr<UDPReceiver> receiver = std::make_shared<UDPReceiver>();
    };
    Policy policy(const std::string& password = kPassword, bool webSocket = false) {
        QVPolicyTransferOptions options;
        options.tls = true;
        options.sni = "localhost";
        options.wsEnable = webSocket;
        options.wsPath = upstreamtest::V2RayTrojanPeer::kPath;
        Policy p;
        p.factory = QVTrojanAdapterFactory::initHost(
            "127.0.0.1", webSocket ? server.wsPort() : server.port(), password, options);
        p.adapter = std::static_pointer_cast<QVTrojanUDPAdapter>(p.factory->getUDPAdapter());
        p.adapter->setDelegate(p.receiver);
        return p;
    }

    upstreamtest::V2RayTrojanPeer server{upstreamtest::sharedPKI(), kPassword};
    UDPEchoPeer echo;
};

TEST_F(TrojanUDPInteropTest, DatagramsRoundTripOverIPv4AndIPv6) {
    auto p = policy();
    // Written before the channel is up: they wait and go out once it is.
    EXPECT_EQ(
        exchangeDatagrams(p.adapter, p.receiver, "198.18.0.6", 41000, "127.0.0.1", echo.port()),
        50);
    UDPEchoPeer echo6(/*ipv6=*/true);
    EXPECT_EQ(exchangeDatagrams(p.adapter, p.receiver, "198.18.0.6", 41000, "::1", echo6.port(), 50,
                                1024, 1000),
              50);
    // Different destinations share the primary channel.
    EXPECT_EQ(p.adapter->channelCount(), 1u);
    EXPECT_EQ(p.adapter->flowCount(), 2u);
    EXPECT_GE(p.receiver->sent().size(), 100u);
}

// The channels take the policy's transport as its TCP legs do: a policy
// whose server listens for WebSocket carries its datagrams in WebSocket too.
TEST_F(TrojanUDPInteropTest, DatagramsRoundTripOverWebSocketUnderTLS) {
    auto p = policy(kPassword, /*webSocket=*/true);
    EXPECT_EQ(
        exchangeDatagrams(p.adapter, p.receiver, "198.18.0.6", 41500, "127.0.0.1", echo.port()),
        50);
    // A second flow to the same destination gets a channel of its own, also
    // over WebSocket; its replies are near the largest v2ray 4 takes (2,048
    // bytes) and arrive as frames, not in the lengths the reader asks for.
    EXPECT_EQ(exchangeDatagrams(p.adapter, p.receiver, "198.18.0.6", 41501, "127.0.0.1",
                                echo.port(), 50, 2000, 1000),
              50);
    EXPECT_EQ(p.adapter->channelCount(), 2u);
}

TEST_F(TrojanUDPInteropTest, FlowsToOneDestinationGetChannelsOfTheirOwnUpToEight) {
    auto p = policy();
    ASSERT_TRUE(waitUntil([&] { return p.adapter->isReady(); }, milliseconds(10000)));
    // Three sources to one remote: the primary and two secondaries.
    for (int64_t source = 42001; source <= 42003; ++source)
        EXPECT_EQ(exchangeDatagrams(p.adapter, p.receiver, "198.18.0.6", source, "127.0.0.1",
                                    echo.port(), 3, 64, source * 10),
                  3);
    EXPECT_EQ(p.adapter->channelCount(), 3u);
    // Up to eight channels; the ninth flow to that remote is refused.
    for (int64_t source = 42004; source <= 42009; ++source)
        p.adapter->writeUDPData({'x'}, "198.18.0.6", source, "127.0.0.1", echo.port(), source);
    EXPECT_EQ(p.adapter->channelCount(), 8u);
    EXPECT_EQ(p.receiver->notSent(), std::set<int64_t>{42009});
    EXPECT_TRUE(logged("[UDP]Trojan UDP channel limit reached, dropping datagram"));

    // Idle flows end; their secondary channels close, the primary stays.
    const double later = QVTimerManager::sharedInstance().time() + 3600;
    qv::NotificationCenter::defaultCenter().post(QVTimerNotification,
                                                 std::any(nlohmann::json{{"time", later}}));
    EXPECT_EQ(p.adapter->flowCount(), 0u);
    EXPECT_EQ(p.adapter->channelCount(), 1u);
    EXPECT_TRUE(p.adapter->channels().front()->isPrimary());
    EXPECT_TRUE(p.adapter->isReady());
}

TEST_F(TrojanUDPInteropTest, WrongPasswordGivesThePolicyUDPUp) {
    auto p = policy("wrong-password");
    p.adapter->writeUDPData({'x'}, "198.18.0.6", 43000, "127.0.0.1", echo.port(), 7);
    // The factory marks its UDP failed, then disconnects the adapter.
    ASSERT_TRUE(waitUntil([&] { return p.factory->UDPFail() && p.adapter->isTerminated(); },
                          milliseconds(20000)));
    EXPECT_EQ(p.adapter->failCount(), QVTrojanUDPAdapter::kMaximumFailures);
    EXPECT_TRUE(p.adapter->isTerminated());
    EXPECT_FALSE(p.factory->getUDPAdapter());
    p.adapter->writeUDPData({'y'}, "198.18.0.6", 43000, "127.0.0.1", echo.port(), 8);
    EXPECT_TRUE(p.receiver->notSent().count(8));
    EXPECT_TRUE(p.receiver->replies().empty());
    EXPECT_EQ(echo.received(), 0);
}

TEST(TrojanUDPAdapterTest, AssociationRequestIsSixtyEightBytes) {
    QVTrojanSettings settings;
    settings.password = QVTrojanAdapterFactory::credentialForPassword(kPassword);
    settings.serverHost = "127.0.0.1";
    settings.serverPort = sockettest::freePort();
    settings.fingerprint = "netscape4";  // refused at once: no reconnects
    // Told once the adapter gives up for good, with the count it gave up at.
    struct GiveUp : QVUDPAdapterFactoryDelegate {
        std::atomic<int> told{0};
        std::atomic<int64_t> failuresWhenTold{-1};
        void didDisconnect(QVBaseUDPAdapter* adapter) override {
            failuresWhenTold = static_cast<QVTrojanUDPAdapter*>(adapter)->failCount();
            ++told;
        }
    };
    auto delegate = std::make_shared<GiveUp>();
    auto adapter = QVTrojanUDPAdapter::initWithSettings(settings, nullptr, delegate);
    const Bytes header = adapter->_handShakeData();
    ASSERT_EQ(header.size(), 68u);
    EXPECT_EQ(Bytes(header.begin() + 56, header.end()),
              (Bytes{'\r', '\n', 0x03, 0x01, 0, 0, 0, 0, 0, 0, '\r', '\n'}));
    // An unknown fingerprint gives up at once: the count goes to its maximum
    // on the first failure. Wait for the giving up itself, not for the first
    // step of the count on its way there.
    ASSERT_TRUE(waitUntil([&] { return delegate->told.load() > 0; }));
    EXPECT_EQ(delegate->failuresWhenTold.load(), QVTrojanUDPAdapter::kMaximumFailures);
    EXPECT_EQ(adapter->failCount(), QVTrojanUDPAdapter::kMaximumFailures);
    EXPECT_EQ(adapter->channelCount(), 0u);
    adapter->disconnect();
    EXPECT_EQ(delegate->told.load(), 1);
}

}  // namespace
