#include "QVDirectUDPAdapter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "QVAdapterFactory.h"
#include "SocketTestPeers.h"

namespace {

using namespace std::chrono_literals;

struct Reply {
    std::vector<uint8_t> data;
    std::string fromHost, toHost;
    int64_t fromPort = 0, toPort = 0;
};

// What the adapter reports, as the relay would hear it.
class Relay : public QVUDPAdapterDelegate {
public:
    void didSendUDPTag(int64_t tag) override { add(sent_, tag); }
    void didNotSendUDPTag(int64_t tag) override { add(notSent_, tag); }
    void didReceiveData(std::vector<uint8_t> data, const std::string& fromHost, int64_t fromPort,
                        const std::string& toHost, int64_t toPort, QVBaseUDPAdapter*) override {
        std::lock_guard lock(mutex_);
        replies_.push_back(Reply{std::move(data), fromHost, toHost, fromPort, toPort});
        changed_.notify_all();
    }
    // The first `count` replies, waiting up to 10 s for them.
    std::vector<Reply> replies(size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 10s, [&] { return replies_.size() >= count; });
        return replies_;
    }
    std::vector<int64_t> sent(size_t count) { return wait(sent_, count); }
    std::vector<int64_t> notSent(size_t count) { return wait(notSent_, count); }

private:
    void add(std::vector<int64_t>& list, int64_t tag) {
        std::lock_guard lock(mutex_);
        list.push_back(tag);
        changed_.notify_all();
    }
    std::vector<int64_t> wait(std::vector<int64_t>& list, size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 10s, [&] { return list.size() >= count; });
        return list;
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<int64_t> sent_, notSent_;
    std::vector<Reply> replies_;
};

std::vector<uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

struct Fixture {
    std::atomic<double> clock{1000};
    std::shared_ptr<QVDirectUDPAdapter> adapter =
        QVDirectUDPAdapter::create([this] { return clock.load(); });
    std::shared_ptr<Relay> relay = std::make_shared<Relay>();
    Fixture() { adapter->setDelegate(relay); }
    // Waits until the adapter's queue has run what was posted before.
    void drain() { (void)adapter->sessionCount(); }
};

TEST(QVDirectUDPAdapterTest, EchoesOverBothFamiliesWithOneSocketPerFlowPair) {
    sockettest::UDPEcho echo4(false), echo6(true);
    Fixture f;
    ASSERT_TRUE(f.adapter->isReady());
    const int64_t port4 = echo4.port(), port6 = echo6.port();

    f.adapter->writeUDPData(bytes("one"), "198.18.0.6", 4000, "127.0.0.1", port4, 1);
    f.adapter->writeUDPData(bytes("two"), "198.18.0.6", 4000, "127.0.0.1", port4, 2);
    f.adapter->writeUDPData(bytes("six"), "198.18.0.6", 4000, "::1", port6, -1);
    auto replies = f.relay->replies(3);
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(f.relay->sent(2), (std::vector<int64_t>{1, 2})) << "tag -1 is never reported";

    int fromV4 = 0, fromV6 = 0;
    for (const auto& r : replies) {
        EXPECT_EQ(r.toHost, "198.18.0.6");
        EXPECT_EQ(r.toPort, 4000);
        if (r.fromHost == "127.0.0.1" && r.fromPort == port4) {
            ++fromV4;
            EXPECT_TRUE(r.data == bytes("one") || r.data == bytes("two"));
        } else {
            ++fromV6;
            EXPECT_EQ(r.fromHost, "::1");
            EXPECT_EQ(r.fromPort, port6);
            EXPECT_EQ(r.data, bytes("six"));
        }
    }
    EXPECT_EQ(fromV4, 2);
    EXPECT_EQ(fromV6, 1);
    // Same source and destination share a socket; another destination gets
    // its own, so does another source.
    EXPECT_EQ(f.adapter->sessionCount(), 2u);
    f.adapter->writeUDPData(bytes("three"), "198.18.0.6", 4001, "127.0.0.1", port4, -1);
    f.relay->replies(4);
    EXPECT_EQ(f.adapter->sessionCount(), 3u);
}

TEST(QVDirectUDPAdapterTest, IdleFlowsAreSweptStrictlyAfter120Seconds) {
    sockettest::UDPEcho echo;
    Fixture f;
    const std::string quiet =
        QVDirectUDPAdapter::flowKey("10.0.0.2", 5000, "127.0.0.1", echo.port());
    f.adapter->writeUDPData(bytes("a"), "10.0.0.2", 5000, "127.0.0.1", echo.port(), -1);
    f.adapter->writeUDPData(bytes("b"), "10.0.0.2", 5001, "127.0.0.1", echo.port(), -1);
    f.relay->replies(2);
    auto socket = f.adapter->socketForKey(quiet);
    ASSERT_TRUE(socket);

    f.clock = 1020;  // only the second flow speaks again
    f.adapter->writeUDPData(bytes("c"), "10.0.0.2", 5001, "127.0.0.1", echo.port(), -1);
    f.relay->replies(3);

    f.clock = 1119;
    f.adapter->_activeCheck();
    EXPECT_EQ(f.adapter->sessionCount(), 2u) << "119 s of silence keeps the socket";
    f.clock = 1120;
    f.adapter->_activeCheck();
    EXPECT_EQ(f.adapter->sessionCount(), 2u) << "exactly 120 s is not more than 120 s";
    f.clock = 1121;
    f.adapter->_activeCheck();
    EXPECT_EQ(f.adapter->sessionCount(), 1u);
    EXPECT_FALSE(f.adapter->socketForKey(quiet));
    EXPECT_TRUE(socket->isClosed());

    // The next datagram of the swept flow opens a new socket.
    f.adapter->writeUDPData(bytes("d"), "10.0.0.2", 5000, "127.0.0.1", echo.port(), -1);
    f.relay->replies(4);
    auto reopened = f.adapter->socketForKey(quiet);
    ASSERT_TRUE(reopened);
    EXPECT_NE(reopened, socket);
}

TEST(QVDirectUDPAdapterTest, EmptyRepliesAreNeitherDeliveredNorRefreshing) {
    sockettest::UDPEcho echo;
    Fixture f;
    f.adapter->writeUDPData({}, "10.0.0.2", 6000, "127.0.0.1", echo.port(), 7);
    EXPECT_EQ(f.relay->sent(1), std::vector<int64_t>{7}) << "an empty datagram is still sent";
    for (int i = 0; i < 200 && echo.received() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(echo.received(), 1);
    // The echo's empty answer: give it time to arrive, then look.
    std::this_thread::sleep_for(200ms);
    f.drain();
    EXPECT_TRUE(f.relay->replies(0).empty());
    f.clock = 1121;  // had the empty reply refreshed the flow, it would survive
    f.adapter->_activeCheck();
    EXPECT_EQ(f.adapter->sessionCount(), 0u);
}

TEST(QVDirectUDPAdapterTest, AClosedSocketIsReplacedByTheNextDatagram) {
    sockettest::UDPEcho echo;
    Fixture f;
    const std::string key = QVDirectUDPAdapter::flowKey("10.0.0.2", 7000, "127.0.0.1", echo.port());
    f.adapter->writeUDPData(bytes("x"), "10.0.0.2", 7000, "127.0.0.1", echo.port(), -1);
    f.relay->replies(1);
    auto first = f.adapter->socketForKey(key);
    ASSERT_TRUE(first);
    first->disconnect();  // as if the system had closed it
    f.adapter->writeUDPData(bytes("y"), "10.0.0.2", 7000, "127.0.0.1", echo.port(), -1);
    auto replies = f.relay->replies(2);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[1].data, bytes("y"));
    auto second = f.adapter->socketForKey(key);
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    EXPECT_FALSE(f.adapter->isTerminated());
    EXPECT_TRUE(f.adapter->isReady()) << "one flow's socket never stops the shared adapter";
}

TEST(QVDirectUDPAdapterTest, AFlowWhoseSocketCannotOpenIsDroppedAndReported) {
    Fixture f;
    // Port 0 can carry no datagram: the socket refuses to connect.
    f.adapter->writeUDPData(bytes("lost"), "10.0.0.2", 8000, "127.0.0.1", 0, 11);
    f.adapter->writeUDPData(bytes("lost"), "10.0.0.2", 8000, "127.0.0.1", 0, -1);
    EXPECT_EQ(f.relay->notSent(1), std::vector<int64_t>{11});
    f.drain();
    EXPECT_EQ(f.relay->notSent(1), std::vector<int64_t>{11}) << "tag -1 is never reported";
    EXPECT_EQ(f.adapter->sessionCount(), 0u);
}

TEST(QVDirectUDPAdapterTest, AFlowOutOfTheSweepsReachIsClosedAtOnce) {
    sockettest::UDPEcho echo;
    Fixture f;
    const auto flows = QVDirectUDPAdapter::kRecentFlowCapacity;
    for (uint64_t i = 0; i <= flows; ++i)
        f.adapter->writeUDPData(bytes("f"), "10.0.0.2", int64_t(20000 + i), "127.0.0.1",
                                echo.port(), -1);
    ASSERT_EQ(f.relay->replies(flows + 1).size(), flows + 1);
    // The least recently used flow dropped out of the list the sweep visits.
    bool closed = false;
    for (int i = 0; i < 500 && !closed; ++i) {
        closed = f.adapter->sessionCount() == flows;
        if (!closed) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(closed);
    uint64_t live = 0;
    for (uint64_t i = 0; i <= flows; ++i)
        if (auto socket = f.adapter->socketForKey(QVDirectUDPAdapter::flowKey(
                "10.0.0.2", int64_t(20000 + i), "127.0.0.1", echo.port())))
            live += socket->isClosed() ? 0 : 1;
    EXPECT_EQ(live, flows) << "the dropped flow's socket is gone, not left open unswept";
}

TEST(QVDirectUDPAdapterTest, FactoriesHandOutTheSharedAdapterUnderTheirName) {
    auto factory = std::make_shared<QVAdapterFactory>();
    factory->name = "Home";
    auto adapter = factory->getUDPAdapter();
    EXPECT_EQ(adapter, QVDirectUDPAdapter::sharedInstance());
    EXPECT_EQ(adapter->name(), "Home");
    EXPECT_TRUE(adapter->isReady());
}

}  // namespace
