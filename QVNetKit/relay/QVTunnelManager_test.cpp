// The registry: ids and end ids, the connection limits, bulk closes, the
// drain at engine stop and the cleanup admission. Most tunnels here stand on
// inbound legs without sockets; the relay itself is tested elsewhere.

#include "QVTunnelManager.h"

#include "QVEngineHealth.h"
#include "QVTimerManager.h"
#include "QVTunnelCleanup.h"
#include "RelayTestFixture.h"

namespace relaytest {
namespace {

using Behaviour = MemoryLeg::Behaviour;
using sockettest::waitUntil;

class TunnelManagerTest : public RelayTest {
protected:
    std::shared_ptr<MemoryLeg> open(Behaviour behaviour = Behaviour::Silent,
                                    uint64_t type = QVProxySocketRecord::TypeTCP) {
        auto leg = std::make_shared<MemoryLeg>(behaviour, type);
        memoryLegs_.push_back(leg);
        manager_->openTunnelWith(leg);
        return leg;
    }
    void openMany(size_t count, Behaviour behaviour) {
        for (size_t i = 0; i < count; ++i) open(behaviour);
        manager_->waitForQueuesForTesting();
    }
    // One at a time, each in place before the next: above the hard limit
    // every new connection forces out whatever may be closed, and a tunnel
    // still opening may be.
    void openUDPAssociationsOneByOne(size_t count) {
        for (size_t i = 0; i < count; ++i) {
            auto leg = open(Behaviour::UDPAssociation);
            manager_->waitForQueuesForTesting();
            auto tunnel = std::dynamic_pointer_cast<QVTunnel>(leg->delegate());
            ASSERT_TRUE(tunnel);
            ASSERT_TRUE(waitUntil([&] { return tunnel->status() == QVTunnelStatusUDP; }, 10s));
        }
    }
    std::shared_ptr<QVTunnel> tunnelOf(const std::shared_ptr<MemoryLeg>& leg) {
        for (const auto& tunnel : manager_->tunnels()) {
            if (tunnel->proxySocket() == leg) return tunnel;
        }
        return nullptr;
    }
    // Waits until the registry has finished every tunnel it closed.
    void settle(size_t expected) {
        EXPECT_TRUE(waitUntil([&] { return manager_->count() == expected; }, 20s))
            << manager_->count() << " listed";
    }

    std::vector<std::shared_ptr<MemoryLeg>> memoryLegs_;
};

TEST_F(TunnelManagerTest, IdsFollowOpeningAndEndIdsFollowFinishedCloses) {
    auto first = open(), second = open(), third = open();
    manager_->waitForQueuesForTesting();
    EXPECT_EQ(first->tunnelId(), 1);
    EXPECT_EQ(second->tunnelId(), 2);
    EXPECT_EQ(third->tunnelId(), 3);
    third->end();
    ASSERT_TRUE(finalRecord(3));
    first->end();
    ASSERT_TRUE(finalRecord(1));
    second->end();
    ASSERT_TRUE(finalRecord(2));
    EXPECT_EQ(finalRecord(3)->endId_(), 1);
    EXPECT_EQ(finalRecord(1)->endId_(), 2);
    EXPECT_EQ(finalRecord(2)->endId_(), 3);
    auto record = finalRecord(1);
    EXPECT_EQ(record->closeReason(), QVTunnelCloseReasonUnknown);
    EXPECT_NE(record->notice().find("Closed before any client payload was forwarded."),
              std::string::npos);
    settle(0);
}

TEST_F(TunnelManagerTest, LimitsReclaimIdleTunnelsFirstAndRefuseBeyondTheAbsoluteLimit) {
    // UDP associations are never trimmed, so they fill the registry while
    // the few other tunnels show what the limits do.
    openMany(QVTunnelManager::kSoftLimit, Behaviour::UDPAssociation);
    auto idle = open();
    manager_->waitForQueuesForTesting();
    EXPECT_EQ(manager_->count(), QVTunnelManager::kSoftLimit + 1);  // nothing reclaimed at 4096
    auto idleTunnel = tunnelOf(idle);
    ASSERT_TRUE(idleTunnel);
    auto fresh = open();
    manager_->waitForQueuesForTesting();
    EXPECT_FALSE(idleTunnel->isCancelled());  // not idle yet

    // Pending and idle for more than 120 s: the next connection reclaims it.
    idleTunnel->setLastActiveTime(QVTimerManager::sharedInstance().time() - 121);
    open();
    manager_->waitForQueuesForTesting();
    EXPECT_TRUE(idleTunnel->isCancelled());
    EXPECT_NE(idleTunnel->record()->notice().find("Tunnel reclaimed by manager: soft-limit"),
              std::string::npos);
    settle(QVTunnelManager::kSoftLimit + 2);
    auto reclaimed = finalRecord(idleTunnel->record()->id_());
    ASSERT_TRUE(reclaimed);
    EXPECT_EQ(reclaimed->closeReason(), QVTunnelCloseReasonMemory);

    // At 6145 listed, the oldest tunnels that may be closed are forced out,
    // idle or not.
    auto freshTunnel = tunnelOf(fresh);
    ASSERT_TRUE(freshTunnel);
    openMany(QVTunnelManager::kHardLimit + 1 - manager_->count(), Behaviour::UDPAssociation);
    EXPECT_FALSE(freshTunnel->isCancelled());
    open(Behaviour::UDPAssociation);
    manager_->waitForQueuesForTesting();
    EXPECT_TRUE(freshTunnel->isCancelled());
    EXPECT_NE(freshTunnel->record()->notice().find("Tunnel force-reclaimed: hard-limit-force"),
              std::string::npos);

    // 8192 listed: the next connection is turned away without an id.
    auto& health = QVEngineHealth::sharedInstance();
    const uint64_t refusedBefore = health.rejectionCounters()["tunnel/count-limit"];
    ASSERT_TRUE(finalRecord(freshTunnel->record()->id_()));
    manager_->waitForQueuesForTesting();
    openUDPAssociationsOneByOne(QVTunnelManager::kAbsoluteLimit - manager_->count());
    ASSERT_EQ(manager_->count(), QVTunnelManager::kAbsoluteLimit);
    auto refused = open();
    manager_->waitForQueuesForTesting();
    EXPECT_EQ(manager_->count(), QVTunnelManager::kAbsoluteLimit);
    EXPECT_EQ(refused->tunnelId(), 0);
    EXPECT_EQ(refused->closeCalls(), 1);
    EXPECT_EQ(health.rejectionCounters()["tunnel/count-limit"], refusedBefore + 1);

    // UDP associations outlive any heartbeat.
    manager_->activeCheck(QVTimerManager::sharedInstance().time() + 1e6);
    manager_->waitForQueuesForTesting();
    EXPECT_EQ(manager_->count(), QVTunnelManager::kAbsoluteLimit);
}

TEST_F(TunnelManagerTest, ARefusedCleanupAdmissionTurnsTheConnectionAway) {
    std::vector<std::unique_ptr<QVTunnelCleanupReservation>> held;
    while (auto reservation = QVTunnelCleanupReservation::take())
        held.push_back(std::move(reservation));
    auto& health = QVEngineHealth::sharedInstance();
    const uint64_t before = health.rejectionCounters()["tunnel/admission-closed"];
    auto refused = open();
    manager_->waitForQueuesForTesting();
    EXPECT_EQ(manager_->count(), 0u);
    EXPECT_EQ(refused->closeCalls(), 1);
    EXPECT_EQ(refused->tunnelId(), 1);  // the id stays consumed
    EXPECT_EQ(health.rejectionCounters()["tunnel/admission-closed"], before + 1);

    held.pop_back();
    auto admitted = open();
    manager_->waitForQueuesForTesting();
    EXPECT_EQ(manager_->count(), 1u);
    EXPECT_EQ(admitted->tunnelId(), 2);
}

TEST_F(TunnelManagerTest, BulkClosesPickTheirTunnels) {
    auto tunLeg = open(Behaviour::Silent, QVProxySocketRecord::TypeTCP);
    auto socksLeg = open(Behaviour::Silent, QVProxySocketRecord::TypeSOCKS5);
    manager_->waitForQueuesForTesting();
    manager_->closeTunnelsFromTUN();
    ASSERT_TRUE(finalRecord(1));
    EXPECT_EQ(finalRecord(1)->closeReason(), QVTunnelCloseReasonManual);
    settle(1);
    EXPECT_EQ(socksLeg->closeCalls(), 0);

    manager_->memoryWarning();
    ASSERT_TRUE(finalRecord(2));
    EXPECT_EQ(finalRecord(2)->closeReason(), QVTunnelCloseReasonMemory);
    EXPECT_NE(finalRecord(2)->notice().find("Tunnel force-reclaimed: memory-pressure"),
              std::string::npos);
    settle(0);
}

TEST_F(TunnelManagerTest, ANetworkChangeClosesPendingTunnelsAndKeepsForwardingOnes) {
    sockettest::TCPServer echo(sockettest::TCPServer::echo);
    useRules({"IP-CIDR,127.0.0.0/8,DIRECT", "FINAL,REJECT"});
    int fd = connectLoopback(listen(destination("127.0.0.1", echo.port())));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, "ping"));
    ASSERT_EQ(receive(fd, 4), "ping");
    auto pending = open();
    manager_->waitForQueuesForTesting();
    ASSERT_EQ(manager_->count(), 2u);

    manager_->networkChanged();
    auto closed = finalRecord(2);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->closeReason(), QVTunnelCloseReasonNetworkChanged);
    EXPECT_NE(closed->notice().find("Tunnel closed because network changed."), std::string::npos);
    settle(1);
    // The forwarding connection leaves from an address the machine still has.
    ASSERT_TRUE(sendAll(fd, "still here"));
    EXPECT_EQ(receive(fd, 10), "still here");
    ::close(fd);
}

TEST_F(TunnelManagerTest, TheDrainClosesEverythingAndWaitsForTheRecords) {
    manager_->closeAllTunnelAndDrainWithTimeout(3.0);  // nothing listed: no wait
    openMany(3, Behaviour::Silent);
    auto stubborn = open(Behaviour::Stubborn);
    manager_->waitForQueuesForTesting();
    ASSERT_EQ(manager_->count(), 4u);
    manager_->closeAllTunnelAndDrainWithTimeout(10.0);
    // The stubborn leg never reports its end; the tunnel's close check
    // finishes it anyway.
    EXPECT_EQ(manager_->count(), 0u);
    EXPECT_GE(stubborn->closeCalls(), 1);
    for (int64_t id = 1; id <= 4; ++id) {
        auto record = finalRecord(id);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->closeReason(), QVTunnelCloseReasonManual);
    }
}

TEST_F(TunnelManagerTest, LiveTunnelsAreCountedByConfigurationGeneration) {
    auto& run = QVEngineState::shared();
    run.setActiveGeneration(7);
    openMany(2, Behaviour::Silent);
    run.setActiveGeneration(8);
    openMany(1, Behaviour::Silent);
    run.setActiveGeneration(0);
    const std::map<uint64_t, uint64_t> expected = {{7, 2}, {8, 1}};
    EXPECT_EQ(manager_->liveTunnelCountsByGeneration(), expected);
}

}  // namespace
}  // namespace relaytest
