#include "QVPathIdentityMonitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "SocketTestPeers.h"

namespace {

// A provider whose text the test sets, and a handler that counts.
struct Fixture {
    std::shared_ptr<QVPathIdentityMonitor> monitor = QVPathIdentityMonitor::create();
    std::mutex lock;
    std::string identity = "en0|192.168.1.5";
    std::atomic<int> fired{0};

    Fixture() {
        monitor->setSettleSeconds(0.3);
        monitor->setIdentityProviderForTesting([this] {
            std::lock_guard l(lock);
            return identity;
        });
    }
    ~Fixture() {
        monitor->stop();
        monitor->flushForTesting([] {});
    }
    void set(const std::string& text) {
        std::lock_guard l(lock);
        identity = text;
    }
    void start() {
        monitor->startWithHandler([this] { ++fired; });
        monitor->flushForTesting([] {});
    }
    // Waits past the settle delay.
    void settle() {
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        monitor->flushForTesting([] {});
    }
};

TEST(PathIdentityMonitorTest, ReportsAChangeThatStaysOnce) {
    Fixture f;
    f.start();
    f.set("en0|10.0.0.7");
    f.monitor->recheckNow();
    f.monitor->recheckNow();  // within the delay: the same report
    f.settle();
    EXPECT_EQ(f.fired.load(), 1);
    f.monitor->recheckNow();  // the new text is the baseline now
    f.settle();
    EXPECT_EQ(f.fired.load(), 1);
}

TEST(PathIdentityMonitorTest, AChangeThatFlipsBackIsNeverReported) {
    Fixture f;
    f.start();
    f.set("");
    f.monitor->recheckNow();
    f.monitor->flushForTesting([] {});
    f.set("en0|192.168.1.5");
    f.settle();
    EXPECT_EQ(f.fired.load(), 0);
}

TEST(PathIdentityMonitorTest, StopDuringTheDelayReportsNothingAndAStartRebases) {
    Fixture f;
    f.start();
    f.set("en0|10.0.0.7");
    f.monitor->recheckNow();
    f.monitor->stop();
    f.settle();
    EXPECT_EQ(f.fired.load(), 0);
    f.start();  // baseline is en0|10.0.0.7 now
    f.monitor->recheckNow();
    f.settle();
    EXPECT_EQ(f.fired.load(), 0);
    // Not running: a recheck compares nothing.
    f.monitor->stop();
    f.set("en0|10.0.0.9");
    f.monitor->recheckNow();
    f.settle();
    EXPECT_EQ(f.fired.load(), 0);
}

TEST(PathIdentityMonitorTest, AChangeBeforeTheQueueRunsTheStartIsReported) {
    Fixture f;
    // The queue is busy while the start is asked for and the identity moves.
    std::promise<void> release;
    f.monitor->queue()->async([gate = release.get_future().share()] { gate.wait(); });
    f.monitor->startWithHandler([&f] { ++f.fired; });
    f.set("en0|10.0.0.7");
    release.set_value();
    EXPECT_TRUE(
        sockettest::waitUntil([&] { return f.fired.load() == 1; }, std::chrono::seconds(10)));
    f.settle();
    EXPECT_EQ(f.fired.load(), 1);
}

TEST(PathIdentityMonitorTest, SnapshotOfTheMachine) {
    const std::string text = QVPathIdentityMonitor::currentPathIdentity();
    EXPECT_EQ(text.find("lo|"), std::string::npos);
    EXPECT_EQ(text.find("fe80"), std::string::npos);
    EXPECT_EQ(text.find("|169.254."), std::string::npos);
}

}  // namespace
