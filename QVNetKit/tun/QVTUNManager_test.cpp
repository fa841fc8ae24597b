#include "QVTUNManager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <numeric>

#include "Dispatch.h"
#include "QVLogTestSupport.h"
#include "QVUDPTunnelManager.h"

namespace {

using Packet = std::vector<uint8_t>;

Packet ipv4(uint8_t protocol, size_t size) {
    Packet p(size, 0);
    p[0] = 0x45;
    p[9] = protocol;
    return p;
}

// A fixed IPv6 header naming `next`, then `chain`, padded to `size`.
Packet ipv6(uint8_t next, size_t size, Packet chain = {}) {
    Packet p(40, 0);
    p[0] = 0x60;
    p[6] = next;
    p.insert(p.end(), chain.begin(), chain.end());
    if (p.size() < size) p.resize(size, 0);
    p[4] = uint8_t((p.size() - 40) >> 8);
    p[5] = uint8_t(p.size() - 40);
    return p;
}

// Keeps a serial queue busy with one blocked task until released, so that
// what is queued behind it stays counted in its backlog.
class QueueHold {
public:
    explicit QueueHold(qv::dispatch::QueuePtr queue) : queue_(std::move(queue)) {
        queue_->async([this] {
            entered_.signal();
            release_.wait();
        });
        entered_.wait();
    }
    ~QueueHold() { release(); }
    // Lets the queue go and waits until everything queued so far has run.
    void release() {
        if (released_) return;
        released_ = true;
        release_.signal();
        queue_->sync([] {});
    }

private:
    qv::dispatch::QueuePtr queue_;
    qv::dispatch::Semaphore entered_;
    qv::dispatch::Semaphore release_;
    bool released_ = false;
};

struct AllQueuesHeld {
    QueueHold lwip{QVTUNManager::lwipQueue()};
    QueueHold udp{QVTUNManager::udpQueueForTesting()};
    QueueHold icmp{QVTUNManager::icmpQueueForTesting()};
    void release() {
        lwip.release();
        udp.release();
        icmp.release();
    }
};

class RecordingDelegate : public QVTUNManagerDelegate {
public:
    struct Call {
        std::vector<Packet> packets;
        std::vector<int> families;
    };
    void sendDataToTUN(const Packet& packet, int family) override {
        std::lock_guard lock(mutex);
        singles.push_back({{packet}, {family}});
    }
    void sendDatasToTUN(const std::vector<Packet>& packets,
                        const std::vector<int>& families) override {
        std::lock_guard lock(mutex);
        batches.push_back({packets, families});
    }
    std::mutex mutex;
    std::vector<Call> singles;
    std::vector<Call> batches;
};

// Each test's clock starts far past any second a warning was written at, so
// the first drop of a test always may warn.
int64_t freshSecond() {
    static int64_t next = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count() +
                          100'000'000;
    next += 1'000;
    return next;
}

class TUNManagerTest : public ::testing::Test {
protected:
    // A stack of both families, whatever an earlier test left.
    void SetUp() override {
        manager().stop();
        manager().setIPv6Enabled(true);
        manager().start();
    }
    void TearDown() override {
        QVTUNManager::setClockForTesting(nullptr);
        manager().setDelegate({});
    }
    static QVTUNManager& manager() { return QVTUNManager::sharedInstance(); }
    void setClock(int64_t second) {
        clock_ = second;
        QVTUNManager::setClockForTesting([this] { return clock_.load(); });
    }
    std::atomic<int64_t> clock_{0};
};

}  // namespace

// The UDP relay holds QUIC datagrams for their server name only while the
// TUN stack sniffs; it learns the switch from the TUN manager alone.
TEST(QVTUNManager, SniffingSwitchReachesTheUDPRelay) {
    auto& tun = QVTUNManager::sharedInstance();
    for (bool on : {true, false, true, false}) {
        tun.setSniffingEnabled(on);
        EXPECT_EQ(tun.sniffingEnabled(), on);
        EXPECT_EQ(QVUDPTunnelManager::quicSniffingEnabled(), on);
    }
}

TEST(QVTUNManager, LwipQueueIsKnownFromInsideOnly) {
    EXPECT_FALSE(QVTUNManager::isOnLwipQueue());
    bool inside = false;
    bool nested = false;
    QVTUNManager::performOnLwipQueueSync([&] {
        inside = QVTUNManager::isOnLwipQueue();
        // Work already on the queue runs inline instead of waiting on itself.
        QVTUNManager::performOnLwipQueueSync([&] { nested = QVTUNManager::isOnLwipQueue(); });
    });
    EXPECT_TRUE(inside);
    EXPECT_TRUE(nested);
    EXPECT_EQ(QVTUNManager::lwipQueue()->label(), "QVNE.lwIP.queue");
    QVTUNManager::performOnLwipQueueSync(nullptr);
    QVTUNManager::performOnLwipQueueAsync(nullptr);
}

TEST_F(TUNManagerTest, EntryChecksRouteEachPacket) {
    // Hop-by-hop options naming UDP; and one whose length runs past the packet.
    const Packet hopToUDP = {17, 0, 1, 4, 0, 0, 0, 0};
    const Packet brokenHop = {17, 200, 0, 0, 0, 0, 0, 0};
    struct Case {
        const char* name;
        Packet packet;
        int64_t tcp, udp, icmp;
        const char* line;  // a log line the case writes, if any
    };
    const Case cases[] = {
        {"empty", {}, 0, 0, 0, nullptr},
        {"19 bytes", ipv4(6, 19), 0, 0, 0, "[TUN]Dropping short packet: 19 bytes"},
        {"20 bytes", ipv4(6, 20), 1, 0, 0, nullptr},
        {"TCP of 65535 bytes", ipv4(6, 65535), 1, 0, 0, nullptr},
        {"TCP of 65536 bytes", ipv4(6, 65536), 0, 0, 0,
         "[TUN]Dropping oversized packet: 65536 bytes"},
        {"other protocol goes as TCP", ipv4(47, 100), 1, 0, 0, nullptr},
        {"UDP has no upper bound", ipv4(17, 70000), 0, 1, 0, "Unknown UDP packet: 70000 bytes"},
        {"ICMP has no upper bound", ipv4(1, 70001), 0, 0, 1, "Unknown ICMP packet: 70001 bytes"},
        {"protocol 58 over IPv4 is ICMP", ipv4(58, 64), 0, 0, 1, "Unknown ICMP packet: 64 bytes"},
        {"IPv6 TCP", ipv6(6, 60), 1, 0, 0, nullptr},
        {"IPv6 ICMPv6", ipv6(58, 48), 0, 0, 1, "Unknown ICMP packet: 48 bytes"},
        {"IPv6 UDP behind hop-by-hop", ipv6(0, 56, hopToUDP), 0, 1, 0, nullptr},
        // The reassembler sees every IPv6 packet first and refuses what it
        // cannot walk.
        {"IPv6 malformed chain is refused", ipv6(0, 48, brokenHop), 0, 0, 0, nullptr},
        {"IPv6 TCP of 65536 bytes", ipv6(6, 65536), 0, 0, 0,
         "[TUN]Dropping oversized packet: 65536 bytes"},
        {"IPv6 fragment waits for reassembly", ipv6(44, 64, {6, 0, 0, 1, 0, 0, 0, 9}), 0, 0, 0,
         nullptr},
    };
    qv::test::LogCapture log;
    for (bool batch : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (batch ? " (batch)" : " (single)"));
            const size_t linesBefore = c.line ? log.count(c.line) : 0;
            const auto before = QVTUNManager::counters();
            {
                AllQueuesHeld held;
                if (batch)
                    manager().receiveDatasFromTUN({c.packet});
                else
                    manager().receiveDataFromTUN(c.packet);
                const auto now = QVTUNManager::counters();
                EXPECT_EQ(now.backlogTCP - before.backlogTCP, c.tcp);
                EXPECT_EQ(now.backlogUDP - before.backlogUDP, c.udp);
                EXPECT_EQ(now.backlogICMP - before.backlogICMP, c.icmp);
                held.release();
            }
            const auto after = QVTUNManager::counters();
            EXPECT_EQ(after.backlogTCP, before.backlogTCP);
            EXPECT_EQ(after.backlogUDP, before.backlogUDP);
            EXPECT_EQ(after.backlogICMP, before.backlogICMP);
            EXPECT_EQ(after.droppedPackets, before.droppedPackets) << "no backlog was full";
            if (c.line) {
                EXPECT_EQ(log.count(c.line) - linesBefore, 1u) << c.line;
            }
        }
    }
}

TEST_F(TUNManagerTest, FullTCPBacklogDropsAWholeBatch) {
    setClock(freshSecond());
    qv::test::LogCapture log;
    const auto base = QVTUNManager::counters();
    ASSERT_EQ(base.backlogTCP, 0);
    {
        QueueHold held(QVTUNManager::lwipQueue());
        manager().receiveDatasFromTUN(std::vector<Packet>(1950, ipv4(6, 40)));
        ASSERT_EQ(QVTUNManager::counters().backlogTCP, 1950);

        manager().receiveDatasFromTUN(std::vector<Packet>(100, ipv4(6, 40)));
        auto now = QVTUNManager::counters();
        EXPECT_EQ(now.backlogTCP, 1950);
        EXPECT_EQ(now.droppedPackets - base.droppedPackets, 100);
        EXPECT_TRUE(
            log.contains("[TUN] inbound backlog limit reached, dropping TCP packets "
                         "(backlog=2050 droppedTotal=" +
                         std::to_string(now.droppedPackets) + ")"));

        // What fits is still taken, one packet at a time, up to the limit.
        for (int i = 0; i < 98; ++i) manager().receiveDataFromTUN(ipv4(6, 40));
        EXPECT_EQ(QVTUNManager::counters().backlogTCP, 2048);
        manager().receiveDataFromTUN(ipv4(6, 40));
        now = QVTUNManager::counters();
        EXPECT_EQ(now.backlogTCP, 2048);
        EXPECT_EQ(now.droppedPackets - base.droppedPackets, 101);
        held.release();
    }
    EXPECT_EQ(QVTUNManager::counters().backlogTCP, 0);
    manager().receiveDataFromTUN(ipv4(6, 40));
    QVTUNManager::performOnLwipQueueSync([] {});
    EXPECT_EQ(QVTUNManager::counters().droppedPackets - base.droppedPackets, 101);
}

TEST_F(TUNManagerTest, ICMPAndUDPBacklogsAreBounded) {
    setClock(freshSecond());
    struct Case {
        const char* name;
        Packet packet;
        qv::dispatch::QueuePtr queue;
        int64_t limit;
        int64_t QVTUNManager::Counters::*backlog;
    };
    const Case cases[] = {
        {"ICMP", ipv4(1, 28), QVTUNManager::icmpQueueForTesting(), QVTUNManager::kICMPBacklogLimit,
         &QVTUNManager::Counters::backlogICMP},
        {"UDP", ipv6(17, 48), QVTUNManager::udpQueueForTesting(), QVTUNManager::kUDPBacklogLimit,
         &QVTUNManager::Counters::backlogUDP},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto base = QVTUNManager::counters();
        {
            QueueHold held(c.queue);
            for (int64_t i = 0; i < c.limit; ++i) manager().receiveDataFromTUN(c.packet);
            EXPECT_EQ(QVTUNManager::counters().*c.backlog, c.limit);
            // Batches hand these on one by one, through the same test.
            manager().receiveDatasFromTUN({c.packet, c.packet});
            EXPECT_EQ(QVTUNManager::counters().*c.backlog, c.limit);
            EXPECT_EQ(QVTUNManager::counters().droppedPackets - base.droppedPackets, 2);
            held.release();
        }
        EXPECT_EQ(QVTUNManager::counters().*c.backlog, 0);
        // Once handled, the queue takes packets again.
        manager().receiveDataFromTUN(c.packet);
        c.queue->sync([] {});
        EXPECT_EQ(QVTUNManager::counters().droppedPackets - base.droppedPackets, 2);
    }
}

TEST_F(TUNManagerTest, BacklogWarningAtMostOncePerFiveSeconds) {
    const int64_t t = freshSecond();
    setClock(t);
    qv::test::LogCapture log;
    const auto base = QVTUNManager::counters();
    // Drop totals only grow, so each names one warning of this test.
    auto warned = [&](int64_t nth) {
        return log.count("dropping ICMP packets (backlog=257 droppedTotal=" +
                         std::to_string(base.droppedPackets + nth) + ")");
    };
    QueueHold held(QVTUNManager::icmpQueueForTesting());
    for (int64_t i = 0; i < QVTUNManager::kICMPBacklogLimit; ++i)
        manager().receiveDataFromTUN(ipv4(1, 28));
    manager().receiveDataFromTUN(ipv4(1, 28));
    setClock(t + 4);
    manager().receiveDataFromTUN(ipv4(1, 28));
    EXPECT_EQ(QVTUNManager::counters().droppedPackets - base.droppedPackets, 2);
    EXPECT_EQ(warned(1), 1u);
    EXPECT_EQ(warned(2), 0u);
    setClock(t + 5);
    manager().receiveDataFromTUN(ipv4(1, 28));
    EXPECT_EQ(warned(3), 1u);
    held.release();
}

TEST_F(TUNManagerTest, StackOutputIsBatchedPerQueueTurn) {
    auto recorder = std::make_shared<RecordingDelegate>();
    manager().setDelegate(recorder);
    QVTUNManager::performOnLwipQueueSync([] {
        QVTUNManager::sendPacketFromStack(Packet(60, 1), QVTUNManager::kFamilyIPv4);
        QVTUNManager::sendPacketFromStack(Packet(80, 2), QVTUNManager::kFamilyIPv6);
        QVTUNManager::sendPacketFromStack(Packet(60, 3), QVTUNManager::kFamilyIPv4);
    });
    QVTUNManager::performOnLwipQueueSync([] {});
    {
        std::lock_guard lock(recorder->mutex);
        ASSERT_EQ(recorder->batches.size(), 1u);
        EXPECT_TRUE(recorder->singles.empty());
        const auto& call = recorder->batches[0];
        ASSERT_EQ(call.packets.size(), 3u);
        EXPECT_EQ(call.packets[0], Packet(60, 1));
        EXPECT_EQ(call.packets[1], Packet(80, 2));
        EXPECT_EQ(call.packets[2], Packet(60, 3));
        EXPECT_EQ(call.families, (std::vector<int>{2, 30, 2}));
        recorder->batches.clear();
    }

    // 600 KiB in one turn: the packet that brings the total to 512 KiB or
    // more goes out at once, with those before it.
    QVTUNManager::performOnLwipQueueSync([] {
        for (uint8_t i = 0; i < 10; ++i)
            QVTUNManager::sendPacketFromStack(Packet(60 * 1024, i), QVTUNManager::kFamilyIPv4);
    });
    QVTUNManager::performOnLwipQueueSync([] {});
    {
        std::lock_guard lock(recorder->mutex);
        ASSERT_EQ(recorder->batches.size(), 2u);
        EXPECT_EQ(recorder->batches[0].packets.size(), 9u);
        EXPECT_EQ(recorder->batches[1].packets.size(), 1u);
        EXPECT_EQ(recorder->batches[1].packets[0][0], 9);
    }

    // Off the lwIP queue a packet goes out at once, alone.
    QVTUNManager::sendPacketFromStack(Packet(40, 7), QVTUNManager::kFamilyIPv6);
    {
        std::lock_guard lock(recorder->mutex);
        ASSERT_EQ(recorder->singles.size(), 1u);
        EXPECT_EQ(recorder->singles[0].families, (std::vector<int>{30}));
    }

    // Without a delegate the packets are discarded.
    manager().setDelegate({});
    recorder.reset();
    QVTUNManager::sendPacketFromStack(Packet(40, 7), QVTUNManager::kFamilyIPv6);
}

TEST_F(TUNManagerTest, StopIgnoresPacketsAndReleasesTheEgress) {
    std::atomic<int> captures{0};
    std::atomic<int> clears{0};
    QVTUNManager::setPhysicalEgressPinning([&] { ++captures; }, [&] { ++clears; });
    manager().start();
    EXPECT_EQ(captures.load(), 1);
    EXPECT_TRUE(manager().actived());

    manager().stop();
    EXPECT_FALSE(manager().actived());
    EXPECT_EQ(clears.load(), 1);
    qv::test::LogCapture log;
    const size_t shortLines = log.count("[TUN]Dropping short packet: 10 bytes");
    const auto before = QVTUNManager::counters();
    {
        AllQueuesHeld held;
        manager().receiveDataFromTUN(ipv4(6, 60));
        manager().receiveDataFromTUN(ipv4(17, 60));
        manager().receiveDataFromTUN(ipv4(6, 10));
        manager().receiveDatasFromTUN({ipv4(6, 60), ipv4(1, 60)});
        const auto now = QVTUNManager::counters();
        EXPECT_EQ(now.backlogTCP, before.backlogTCP);
        EXPECT_EQ(now.backlogUDP, before.backlogUDP);
        EXPECT_EQ(now.backlogICMP, before.backlogICMP);
        held.release();
    }
    EXPECT_EQ(log.count("[TUN]Dropping short packet: 10 bytes"), shortLines);

    manager().start();
    EXPECT_TRUE(manager().actived());
    EXPECT_EQ(captures.load(), 2);
    QVTUNManager::setPhysicalEgressPinning(nullptr, nullptr);
}

TEST_F(TUNManagerTest, ResourceStatsCarryTheCounters) {
    const auto stats = manager().debugResourceStats();
    for (const char* key :
         {"pcbActive", "pcbTimeWait", "pcbListen", "tcpSockets", "pendingSniff", "tunnels",
          "backlogTCP", "backlogUDP", "backlogICMP", "droppedPackets", "tcpActiveRcvWndMaxMin",
          "tcpActiveRcvWndMaxMax", "tcpActiveSndBufMaxMin", "tcpActiveSndBufMaxMax",
          "tcpListenerRcvWndMax", "tcpListenerSndBufMax", "tcpListenerOptionFlags",
          "tcpActiveWindowScaleCount", "tcpActiveSACKCount"})
        EXPECT_TRUE(stats.count(key)) << key;
    EXPECT_EQ(stats.at("droppedPackets"), QVTUNManager::counters().droppedPackets);
    // The IPv4 catch-all listener's limits: 64 KiB each, no window scaling
    // and no selective acknowledgement.
    EXPECT_EQ(stats.at("tcpListenerRcvWndMax"), 65536);
    EXPECT_EQ(stats.at("tcpListenerSndBufMax"), 65536);
    EXPECT_EQ(stats.at("tcpListenerOptionFlags"), 0);
    EXPECT_GE(stats.at("pcbListen"), 2) << "IPv4 and IPv6 listeners";
}

TEST_F(TUNManagerTest, PeriodicReportNamesWhatIsLive) {
    setClock(freshSecond());
    qv::test::LogCapture log;
    // With something dropped, the stats line is written with its figures.
    {
        QueueHold held(QVTUNManager::icmpQueueForTesting());
        for (int64_t i = 0; i <= QVTUNManager::kICMPBacklogLimit; ++i)
            manager().receiveDataFromTUN(ipv4(1, 28));
        held.release();
    }
    const auto dropped = QVTUNManager::counters().droppedPackets;
    ASSERT_GT(dropped, 0);
    manager().periodicReport();
    EXPECT_TRUE(log.contains("[FOOTPRINT] physMB="));
    EXPECT_TRUE(log.contains("[TUN-STATS] pcbActive=0 pcbTimeWait=0 pcbListen="));
    EXPECT_TRUE(log.contains("backlogTCP=0 backlogUDP=0 dropped=" + std::to_string(dropped)));
}
