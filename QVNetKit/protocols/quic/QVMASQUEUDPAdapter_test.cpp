// The MASQUE policy's UDP flows against our own MASQUE proxy on loopback:
// connect-udp sessions to a UDP echo, the HTTP datagrams' prefixes the proxy
// sees, refusals, idle reaping and the loss of the adapter's connection.

#include "QVMASQUEUDPAdapter.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "DNSTestPeers.h"
#include "MASQUETestServer.h"
#include "QVLogTestSupport.h"
#include "QVMASQUEAdapterFactory.h"
#include "QVPolicyTransferOptions.h"
#include "QVTimerManager.h"
#include "TestCATrust.h"

using masquetest::MASQUETestServer;
using sockettest::waitUntil;

namespace {

using Bytes = std::vector<uint8_t>;
constexpr std::chrono::milliseconds kWait{30000};

class Relay : public QVUDPAdapterDelegate {
public:
    void didSendUDPTag(int64_t) override { ++sent; }
    void didNotSendUDPTag(int64_t) override { ++notSent; }
    void didReceiveData(std::vector<uint8_t> data, const std::string& fromHost, int64_t fromPort,
                        const std::string& toHost, int64_t toPort, QVBaseUDPAdapter*) override {
        std::lock_guard lock(mutex);
        replies.push_back({std::move(data), fromHost, fromPort, toHost, toPort});
    }
    size_t count() {
        std::lock_guard lock(mutex);
        return replies.size();
    }
    struct Reply {
        Bytes data;
        std::string fromHost;
        int64_t fromPort;
        std::string toHost;
        int64_t toPort;
    };
    std::mutex mutex;
    std::vector<Reply> replies;
    std::atomic<int> sent{0}, notSent{0};
};

class MASQUEUDPTest : public ::testing::Test {
protected:
    void SetUp() override {
        trust_.emplace();
        server_ = std::make_unique<MASQUETestServer>(sockettest::sharedPKI());
        ASSERT_TRUE(server_->ready());
        QVPolicyTransferOptions options;
        options.sni = "localhost";
        factory_ =
            QVMASQUEAdapterFactory::initWithHost("127.0.0.1", server_->port(), "", 0, options);
        factory_->name = "MASQUE";
    }
    void TearDown() override {
        if (auto udp = factory_ ? factory_->udpSocket() : nullptr) udp->disconnect();
        factory_.reset();
        server_.reset();
        trust_.reset();
    }
    std::shared_ptr<QVMASQUEUDPAdapter> adapter() {
        auto udp = std::dynamic_pointer_cast<QVMASQUEUDPAdapter>(factory_->getUDPAdapter());
        if (udp) udp->setDelegate(relay_);
        return udp;
    }

    std::optional<quictest::TestCATrust> trust_;
    std::unique_ptr<MASQUETestServer> server_;
    std::shared_ptr<QVMASQUEAdapterFactory> factory_;
    std::shared_ptr<Relay> relay_ = std::make_shared<Relay>();
};

TEST_F(MASQUEUDPTest, DatagramsOfMixedSizesComeBackIntactOnTheirOwnSessions) {
    sockettest::UDPEcho echo;
    auto udp = adapter();
    ASSERT_TRUE(udp);
    std::mt19937 rng(5298);
    std::map<Bytes, int> expected;
    constexpr int kCount = 10000;
    constexpr int kWindow = 16;
    // The connection may refuse a datagram when its send queue is full (a
    // few in a thousand were seen); each such one is reported not sent, and
    // every one reported sent must come back unchanged.
    constexpr size_t kLossAllowance = kCount / 100;
    for (int i = 0; i < kCount; ++i) {
        // At most a window's worth ahead of the echo, as a DNS client would.
        ASSERT_TRUE(waitUntil(
            [&] { return relay_->count() + kLossAllowance + kWindow > size_t(i); }, kWait))
            << i << " sent " << relay_->sent << " refused " << relay_->notSent;
        Bytes payload(1 + rng() % 1100);
        for (auto& b : payload) b = uint8_t(rng());
        payload[0] = uint8_t(i % 2);  // which flow
        ++expected[payload];
        udp->writeUDPData(payload, "127.0.0.1", 40000 + i % 2, "127.0.0.1", echo.port(), i);
    }
    ASSERT_TRUE(waitUntil(
        [&] {
            return relay_->sent + relay_->notSent == kCount &&
                   relay_->count() == size_t(relay_->sent.load());
        },
        kWait))
        << relay_->count() << " sent " << relay_->sent << " refused " << relay_->notSent
        << " at proxy " << server_->datagramPrefixes().size() << " echoed " << echo.received();
    EXPECT_LE(size_t(relay_->notSent.load()), kLossAllowance);
    std::lock_guard lock(relay_->mutex);
    for (const auto& r : relay_->replies) {
        ASSERT_EQ(expected.count(r.data), 1u);
        EXPECT_EQ(r.fromHost, "127.0.0.1");
        EXPECT_EQ(r.fromPort, echo.port());
        EXPECT_EQ(r.toPort, 40000 + r.data[0]);
        if (--expected[r.data] == 0) expected.erase(r.data);
    }
    EXPECT_LE(expected.size(), kLossAllowance);
    EXPECT_EQ(server_->connections(), 1);
    EXPECT_EQ(server_->udpSessionsOpened(), 2);
    const auto prefixes = server_->datagramPrefixes();
    std::set<int64_t> quarters;
    for (const auto& [quarter, context] : prefixes) {
        quarters.insert(quarter);
        EXPECT_EQ(context, 0);
    }
    EXPECT_EQ(quarters, (std::set<int64_t>{0, 1}));  // streams 0 and 4
    const auto heads = server_->requests();
    ASSERT_EQ(heads.size(), 2u);
    EXPECT_EQ(heads[0].at(":protocol"), "connect-udp");
    EXPECT_EQ(heads[0].at(":path"),
              "/.well-known/masque/udp/127.0.0.1/" + std::to_string(echo.port()) + "/");
    EXPECT_EQ(heads[0].count("authorization"), 0u);
}

TEST_F(MASQUEUDPTest, DNSQueryToDnsmasqIsAnswered) {
    dnstest::Dnsmasq dnsmasq({"address=/masque.test/192.0.2.53"});
    ASSERT_TRUE(dnsmasq.ready());
    auto udp = adapter();
    ASSERT_TRUE(udp);
    const QVDNSBytes question = dnstest::query("masque.test", 1, 0x5157);
    udp->writeUDPData(question, "127.0.0.1", 44000, "127.0.0.1", dnsmasq.port(), 1);
    ASSERT_TRUE(waitUntil([&] { return relay_->count() == 1; }, kWait));
    std::lock_guard lock(relay_->mutex);
    const Bytes& answer = relay_->replies[0].data;
    ASSERT_GE(answer.size(), 12u + 4u);
    EXPECT_EQ(answer[0], 0x51);
    EXPECT_EQ(answer[1], 0x57);
    EXPECT_EQ(answer[3] & 0x0F, 0);              // NOERROR
    EXPECT_EQ((answer[6] << 8) | answer[7], 1);  // one answer
    const Bytes address = {192, 0, 2, 53};
    EXPECT_TRUE(std::search(answer.begin(), answer.end(), address.begin(), address.end()) !=
                answer.end());
    EXPECT_EQ(relay_->replies[0].fromPort, dnsmasq.port());
    EXPECT_EQ(dnsmasq.queriesFor("masque.test"), 1);
}

TEST_F(MASQUEUDPTest, RefusedSessionIsRetiredAndTheNextDatagramOpensAnother) {
    sockettest::UDPEcho echo;
    server_->setStatus(407);
    qv::test::LogCapture log;
    auto udp = adapter();
    ASSERT_TRUE(udp);
    udp->writeUDPData(Bytes{1, 2, 3}, "127.0.0.1", 41000, "127.0.0.1", echo.port(), 7);
    ASSERT_TRUE(waitUntil([&] { return relay_->notSent.load() == 1; }, kWait));
    EXPECT_TRUE(log.contains("MASQUE CONNECT-UDP rejected target=127.0.0.1:" +
                             std::to_string(echo.port()) + " stream=0"));
    EXPECT_EQ(udp->sessionCount(), 0u);
    server_->setStatus(200);
    udp->writeUDPData(Bytes{4, 5}, "127.0.0.1", 41000, "127.0.0.1", echo.port(), 8);
    ASSERT_TRUE(waitUntil([&] { return relay_->count() == 1; }, kWait));
    EXPECT_EQ(server_->requestStreams(), 2);
    EXPECT_EQ(relay_->sent.load(), 1);
}

TEST_F(MASQUEUDPTest, PendingQueueHoldsOneHundredTwentyEightDatagramsOrTwoHundredFiftySixKiB) {
    sockettest::UDPEcho echo;
    // The proxy never answers the CONNECT-UDP: everything waits as pending.
    server_->setEndlessPrelude(64);
    qv::test::LogCapture log;
    auto udp = adapter();
    ASSERT_TRUE(udp);
    for (int i = 0; i < 129; ++i)
        udp->writeUDPData(Bytes{uint8_t(i)}, "127.0.0.1", 45000, "127.0.0.1", echo.port(), i);
    ASSERT_TRUE(waitUntil([&] { return relay_->notSent.load() == 1; }, kWait));
    EXPECT_TRUE(log.contains("MASQUE pending queue full for 127.0.0.1:" +
                             std::to_string(echo.port()) + " (128 packets / 128 bytes)"));
    // By bytes: 262,000 waiting take 144 more and refuse 145.
    const auto bytesFlow = [&](size_t size, int64_t tag) {
        udp->writeUDPData(Bytes(size, 0xAB), "127.0.0.1", 45001, "127.0.0.1", echo.port(), tag);
    };
    bytesFlow(262000, 1000);
    bytesFlow(144, 1001);
    bytesFlow(1, 1002);
    ASSERT_TRUE(waitUntil([&] { return relay_->notSent.load() == 2; }, kWait));
    EXPECT_TRUE(log.contains("(2 packets / 262144 bytes), dropping datagram"));
    EXPECT_EQ(relay_->sent.load(), 0);
    // The end of the adapter fails every pending datagram once, here or as
    // the connection's end retires the sessions on the socket's queue.
    udp->disconnect();
    ASSERT_TRUE(waitUntil([&] { return relay_->notSent.load() >= 2 + 128 + 2; }, kWait));
    EXPECT_EQ(relay_->notSent.load(), 2 + 128 + 2);
}

TEST_F(MASQUEUDPTest, IdleSessionsAreReapedAndTheirStreamsClosed) {
    sockettest::UDPEcho echo;
    auto udp = adapter();
    ASSERT_TRUE(udp);
    udp->writeUDPData(Bytes{9}, "127.0.0.1", 42000, "127.0.0.1", echo.port(), 1);
    ASSERT_TRUE(waitUntil([&] { return relay_->count() == 1; }, kWait));
    const double now = QVTimerManager::sharedInstance().time();
    udp->_reapIdleSessionsAsOf(now + 30);
    EXPECT_EQ(udp->sessionCount(), 1u);
    udp->_reapIdleSessionsAsOf(now + 61);
    EXPECT_EQ(udp->sessionCount(), 0u);
    ASSERT_TRUE(waitUntil([&] { return server_->udpSessionsClosed() == 1; }, kWait));
}

TEST_F(MASQUEUDPTest, LostConnectionDropsTheAdapterAndALaterFlowBuildsANewOne) {
    sockettest::UDPEcho echo;
    server_->closeControlStream(true);
    auto first = adapter();
    ASSERT_TRUE(first);
    ASSERT_TRUE(waitUntil([&] { return factory_->udpSocket() != first; }, kWait));
    const double until = factory_->udpRebuildBlockedUntil();
    EXPECT_GT(until, 0);
    if (QVTimerManager::sharedInstance().time() < until) {
        EXPECT_EQ(factory_->getUDPAdapter(), nullptr);
    }
    ASSERT_TRUE(waitUntil([&] { return QVTimerManager::sharedInstance().time() >= until; }, kWait));
    auto second = adapter();
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    second->writeUDPData(Bytes{1}, "127.0.0.1", 43000, "127.0.0.1", echo.port(), 1);
    ASSERT_TRUE(waitUntil([&] { return relay_->count() == 1; }, kWait));
    EXPECT_EQ(server_->connections(), 2);
}

}  // namespace
