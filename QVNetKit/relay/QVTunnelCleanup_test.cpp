#include "QVTunnelCleanup.h"

#include <gtest/gtest.h>

#include <thread>

#include "RelayTestSupport.h"
#include "SocketTestPeers.h"

// The tunnel's private teardown steps, for these tests.
struct QVTunnelAccess {
    using LegPtr = QVTunnel::LegPtr;
    static bool track(QVTunnel& tunnel, const LegPtr& leg) { return tunnel._trackSocket(leg); }
    static void disconnect(QVTunnel& tunnel, const LegPtr& leg) {
        tunnel._disconnectSocketsAsync({leg}, "test");
    }
    static void forceDisconnect(QVTunnel& tunnel, const LegPtr& leg) {
        tunnel._forceDisconnectSocketsAsync({leg}, "test");
    }
    static void discard(QVTunnel& tunnel, const LegPtr& leg) {
        tunnel._discardSocketAsync(leg, "test");
    }
};

namespace {

using namespace std::chrono_literals;
using sockettest::waitUntil;

// A leg that notes the closes asked of it, each taking a little while.
class CountingLeg : public relaytest::MemoryLeg {
public:
    explicit CountingLeg(bool multiplexed = false) : multiplexed_(multiplexed) {}

    void disconnect() override { note("disconnect"); }
    void forceDisconnect() override { note("force"); }
    bool respondsTo(QVSocketCapability capability) const override {
        return capability == QVSocketCapabilityIsMultiplexed || MemoryLeg::respondsTo(capability);
    }
    bool isMultiplexed() const override { return multiplexed_; }

    std::vector<std::string> calls() {
        std::lock_guard lock(lock_);
        return calls_;
    }

private:
    void note(const char* call) {
        std::this_thread::sleep_for(20ms);
        std::lock_guard lock(lock_);
        calls_.push_back(call);
    }
    bool multiplexed_;
    std::mutex lock_;
    std::vector<std::string> calls_;
};

using Calls = std::vector<std::string>;

TEST(QVTunnelCleanupTest, EachRequestKindRunsOncePerLegInRequestOrder) {
    auto tunnel = QVTunnel::create();
    auto leg = std::make_shared<CountingLeg>();
    leg->setDelegate(std::weak_ptr<QVSocketDelegate>(tunnel));
    ASSERT_TRUE(QVTunnelAccess::track(*tunnel, leg));
    QVTunnelAccess::disconnect(*tunnel, leg);
    QVTunnelAccess::disconnect(*tunnel, leg);  // nothing new
    QVTunnelAccess::forceDisconnect(*tunnel, leg);
    QVTunnelAccess::disconnect(*tunnel, leg);  // after a forced one: nothing
    EXPECT_TRUE(waitUntil([&] { return leg->calls().size() == 2; }));
    EXPECT_EQ(leg->calls(), (Calls{"disconnect", "force"}));
    EXPECT_EQ(tunnel->_trackedSocketCount(), 1u);

    // A discard after the forced disconnect only discards.
    QVTunnelAccess::discard(*tunnel, leg);
    EXPECT_TRUE(waitUntil([&] { return tunnel->_trackedSocketCount() == 0; }));
    EXPECT_EQ(leg->delegate(), nullptr);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(leg->calls(), (Calls{"disconnect", "force"}));
}

TEST(QVTunnelCleanupTest, AMultiplexedLegIsClosedGracefullyEvenWhenForced) {
    auto tunnel = QVTunnel::create();
    auto shared = std::make_shared<CountingLeg>(true);
    ASSERT_TRUE(QVTunnelAccess::track(*tunnel, shared));
    QVTunnelAccess::forceDisconnect(*tunnel, shared);
    EXPECT_TRUE(waitUntil([&] { return shared->calls().size() == 1; }));
    EXPECT_EQ(shared->calls(), Calls{"disconnect"});
}

TEST(QVTunnelCleanupTest, AdmissionIsBoundedAndComesBackWhenALegIsDone) {
    const uint64_t before = QVTunnelCleanupReservation::outstanding();
    std::vector<std::unique_ptr<QVTunnelCleanupReservation>> held;
    while (auto reservation = QVTunnelCleanupReservation::take())
        held.push_back(std::move(reservation));
    EXPECT_EQ(QVTunnelCleanupReservation::outstanding(), QVTunnelCleanupReservation::kLimit);

    auto tunnel = QVTunnel::create();
    auto refused = std::make_shared<CountingLeg>();
    EXPECT_FALSE(QVTunnelAccess::track(*tunnel, refused));
    auto inbound = std::make_shared<relaytest::MemoryLeg>();
    EXPECT_TRUE(QVTunnel::createWithSocket(inbound)->_cleanupAdmissionFailed());
    EXPECT_EQ(inbound->delegate(), nullptr);

    // One leg's teardown finishes and gives its admission back.
    held.pop_back();
    auto leg = std::make_shared<CountingLeg>();
    ASSERT_TRUE(QVTunnelAccess::track(*tunnel, leg));
    EXPECT_EQ(QVTunnelCleanupReservation::outstanding(), QVTunnelCleanupReservation::kLimit);
    QVTunnelAccess::discard(*tunnel, leg);
    EXPECT_TRUE(waitUntil([&] {
        return QVTunnelCleanupReservation::outstanding() == QVTunnelCleanupReservation::kLimit - 1;
    }));
    held.clear();
    EXPECT_EQ(QVTunnelCleanupReservation::outstanding(), before);
}

}  // namespace
