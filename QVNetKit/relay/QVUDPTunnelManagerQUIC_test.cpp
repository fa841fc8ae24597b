// QUIC server-name holding: early QUIC datagrams to an address the resolver
// cannot name wait for their ClientHello's server name, within their
// limits, and are then routed by a rule on that name.

#include "QUICTestSupport.h"
#include "QVUDPTunnelManager.h"
#include "UDPRelayTestFixture.h"

namespace {

using namespace udprelaytest;
using quictest::clientHello;
using quictest::initial;

// A long-header version 1 datagram that is no readable Initial (as a 0-RTT
// packet would be to an observer).
std::vector<uint8_t> unreadableQUIC(size_t size) {
    std::vector<uint8_t> data(size, 0x5a);
    data[0] = 0xD0;
    data[1] = data[2] = data[3] = 0;
    data[4] = 1;
    return data;
}

class QUICHoldingTest : public UDPRelayTest {
protected:
    void SetUp() override {
        UDPRelayTest::SetUp();
        named_ = policy("Named");
        other_ = policy("Other");
        useRules(
            {"DOMAIN-SUFFIX,quic.example.test,Named", "DOMAIN,localhost,Named", "FINAL,Other"});
        QVUDPTunnelManager::setQUICSniffingEnabled(true);
    }

    // What reached each policy, as "payload size@policy host", in order.
    std::vector<std::string> routed() {
        settle();
        std::vector<std::string> out;
        for (const auto& [id, r] : records()) {
            if (r.direction == QVUDPTunnelRecord::DirectionOutgoing) {
                out.push_back(r.policyName + "@" + r.host);
            }
        }
        return out;
    }

    // `count` Initials of one hello that never arrives whole (byte 0 is
    // never sent), from source port `port`.
    void sendIncomplete(int64_t port, uint32_t count, size_t each = 100, size_t padded = 1200) {
        const auto hello = clientHello("never.quic.example.test", 16000);
        for (uint32_t i = 0; i < count; ++i) {
            const size_t from = 1 + i * each;
            auto datagram = qv::quic::buildClientInitial(
                quictest::defaultDCID(), quictest::defaultSCID(), i + 1, from,
                std::span(hello).subspan(from, each), padded);
            relay_->writeData(std::move(*datagram), "10.0.0.2", port, "192.0.2.1", 443);
        }
    }

    std::shared_ptr<UDPPolicy> named_;
    std::shared_ptr<UDPPolicy> other_;
};

TEST_F(QUICHoldingTest, AWholeHelloRoutesAtOnceByItsName) {
    const auto hello = clientHello("one.quic.example.test");
    relay_->writeData(initial(hello, 0, hello.size(), 0), "10.0.0.2", 4000, "192.0.2.1", 443);
    EXPECT_EQ(relay_->quicHoldingFlowCountForTesting(), 0u);
    EXPECT_EQ(routed(), std::vector<std::string>{"Named@one.quic.example.test"});
    // The session keeps the address: the datagram goes to it, not the name.
    ASSERT_EQ(named_->adapter->writes().size(), 1u);
    EXPECT_EQ(named_->adapter->writes()[0].toHost, "192.0.2.1");
}

TEST_F(QUICHoldingTest, AHelloOverThreeInitialsIsHeldThenReleasedInOrder) {
    const auto hello = clientHello("three.quic.example.test", 2500);
    relay_->writeData(initial(hello, 0, 1000, 0), "10.0.0.2", 4000, "192.0.2.1", 443);
    relay_->writeData(initial(hello, 1000, 2000, 1), "10.0.0.2", 4000, "192.0.2.1", 443);
    EXPECT_EQ(relay_->quicHoldingFlowCountForTesting(), 1u);
    EXPECT_TRUE(routed().empty());
    relay_->writeData(initial(hello, 2000, hello.size(), 2), "10.0.0.2", 4000, "192.0.2.1", 443);
    EXPECT_EQ(relay_->quicHoldingFlowCountForTesting(), 0u);
    EXPECT_EQ(routed(), std::vector<std::string>(3, "Named@three.quic.example.test"));
    const auto writes = named_->adapter->writes();
    ASSERT_EQ(writes.size(), 3u);
    // Arrival order: the packet numbers 0, 1, 2 in sequence.
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(writes[i].data,
                  initial(hello, i * 1000, std::min(hello.size(), i * 1000 + 1000), uint32_t(i)));
    }
}

TEST_F(QUICHoldingTest, LimitsEndHoldingAndReleaseWithoutAName) {
    // The assembler gives up at its eighth Initial: all eight go, in order.
    sendIncomplete(3999, 8);
    EXPECT_EQ(relay_->quicHoldingFlowCountForTesting(), 0u);
    EXPECT_EQ(routed(), std::vector<std::string>(8, "Other@192.0.2.1"));
    // Datagrams that are no Initials are held beside an awaited one; a ninth
    // datagram abandons the assembler and all nine go.
    sendIncomplete(4000, 1);
    for (int i = 0; i < 7; ++i)
        relay_->writeData(unreadableQUIC(1200), "10.0.0.2", 4000, "192.0.2.1", 443);
    EXPECT_EQ(relay_->quicHoldingFlowCountForTesting(), 1u);
    EXPECT_EQ(routed().size(), 8u);
    relay_->writeData(unreadableQUIC(1200), "10.0.0.2", 4000, "192.0.2.1", 443);
    EXPECT_EQ(relay_->quicHoldingFlowCountForTesting(), 0u);
    EXPECT_EQ(routed().size(), 17u);
    EXPECT_EQ(named_->adapter->writes().size(), 0u);
    const auto nine = other_->adapter->writes();
    ASSERT_EQ(nine.size(), 17u);
    EXPECT_EQ(nine[8].data.size(), 1200u);
    EXPECT_EQ(nine[8].data[0] & 0xF0, 0xC0);  // the Initial first, then the rest
    EXPECT_EQ(nine[9].data[0], 0xD0);

    // 16000 bytes held and 500 more: over 16384, released. Exactly 16384 stays.
    sendIncomplete(4001, 4, 100, 4000);
    EXPECT_EQ(relay_->quicHoldingFlowCountForTesting(), 1u);
    EXPECT_EQ(routed().size(), 17u);
    const auto hello = clientHello("never.quic.example.test", 16000);
    auto exact = qv::quic::buildClientInitial(quictest::defaultDCID(), quictest::defaultSCID(), 5,
                                              401, std::span(hello).subspan(401, 10), 384);
    ASSERT_EQ(exact->size(), 384u);
    relay_->writeData(*exact, "10.0.0.2", 4001, "192.0.2.1", 443);
    EXPECT_EQ(relay_->quicHoldingFlowCountForTesting(), 1u);
    EXPECT_EQ(routed().size(), 17u);
    auto over = qv::quic::buildClientInitial(quictest::defaultDCID(), quictest::defaultSCID(), 6,
                                             411, std::span(hello).subspan(411, 10), 500);
    relay_->writeData(*over, "10.0.0.2", 4001, "192.0.2.1", 443);
    EXPECT_EQ(relay_->quicHoldingFlowCountForTesting(), 0u);
    EXPECT_EQ(routed().size(), 17u + 6u);

    // 64 flows holding: the 65th is not held, the 64 keep holding.
    for (int64_t port = 5000; port < 5064; ++port) sendIncomplete(port, 1);
    EXPECT_EQ(relay_->quicHoldingFlowCountForTesting(), 64u);
    sendIncomplete(6000, 1);
    EXPECT_EQ(relay_->quicHoldingFlowCountForTesting(), 64u);
    EXPECT_EQ(routed().size(), 17u + 6u + 1u);
}

TEST_F(QUICHoldingTest, ANewConnectionReleasesTheOldOneFirst) {
    const auto big = clientHello("old.quic.example.test", 2000);
    relay_->writeData(initial(big, 0, 1000, 0), "10.0.0.2", 4000, "192.0.2.1", 443);
    const std::vector<uint8_t> otherSCID{0x55};
    const auto fresh = clientHello("new.quic.example.test");
    relay_->writeData(initial(fresh, 0, fresh.size(), 0, otherSCID), "10.0.0.2", 4000, "192.0.2.1",
                      443);
    EXPECT_EQ(routed(),
              (std::vector<std::string>{"Other@192.0.2.1", "Named@new.quic.example.test"}));
    EXPECT_EQ(relay_->quicHoldingFlowCountForTesting(), 0u);
}

TEST_F(QUICHoldingTest, TheHeartbeatReleasesAFlowHeldTooLong) {
    relay_->setTimeForTesting(10);
    sendIncomplete(4000, 2);
    relay_->setTimeForTesting(10.9);
    relay_->_activeCheck();
    EXPECT_TRUE(routed().empty());
    // By 11.5 the resolver learned a name for the address: the batch carries it.
    QVDNSManager::sharedInstance()._setReverseRecordWithDomain("late.quic.example.test",
                                                               {"192.0.2.1"});
    relay_->setTimeForTesting(11.5);
    relay_->_activeCheck();
    EXPECT_EQ(routed(), std::vector<std::string>(2, "Named@late.quic.example.test"));
    EXPECT_EQ(relay_->quicHoldingFlowCountForTesting(), 0u);
    // The flow stays known but passes its datagrams through from now on.
    EXPECT_EQ(relay_->quicFlowNameCountForTesting(), 1u);
}

TEST_F(QUICHoldingTest, NoHoldingWithoutSniffingOrWithAKnownName) {
    QVUDPTunnelManager::setQUICSniffingEnabled(false);
    sendIncomplete(4000, 1);
    QVUDPTunnelManager::setQUICSniffingEnabled(true);
    QVDNSManager::sharedInstance()._setReverseRecordWithDomain("known.quic.example.test",
                                                               {"192.0.2.1"});
    sendIncomplete(4001, 1);
    EXPECT_EQ(relay_->quicFlowNameCountForTesting(), 0u);
    EXPECT_EQ(routed(),
              (std::vector<std::string>{"Other@192.0.2.1", "Named@known.quic.example.test"}));
}

TEST_F(QUICHoldingTest, MemoryPressureKeepsOnlyFlowsThatLearnedAName) {
    const auto hello = clientHello("kept.quic.example.test");
    relay_->writeData(initial(hello, 0, hello.size(), 0), "10.0.0.2", 4000, "192.0.2.1", 443);
    sendIncomplete(4001, 1);  // holding
    relay_->writeData(unreadableQUIC(100), "10.0.0.2", 4002, "192.0.2.1", 443);
    EXPECT_EQ(relay_->quicFlowNameCountForTesting(), 3u);
    relay_->_handleMemoryPressure();
    EXPECT_EQ(relay_->quicFlowNameCountForTesting(), 2u);
    EXPECT_EQ(relay_->quicHoldingFlowCountForTesting(), 0u);
    EXPECT_EQ(routed().size(), 3u);
}

TEST_F(QUICHoldingTest, ARealQUICClientIsRoutedByItsServerName) {
    const auto datagrams = quictest::captureGtlsclientDatagrams(2);
    if (datagrams.empty()) GTEST_SKIP() << "gtlsclient (ngtcp2-client) is not installed";
    for (const auto& datagram : datagrams) {
        relay_->writeData(datagram, "10.0.0.2", 4000, "192.0.2.1", 443);
    }
    EXPECT_EQ(routed(), std::vector<std::string>(datagrams.size(), "Named@localhost"));
    EXPECT_TRUE(other_->adapter->writes().empty());
}

}  // namespace
