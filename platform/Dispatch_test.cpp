#include "Dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

using namespace qv::dispatch;
using namespace std::chrono_literals;

namespace {

// Waits for all blocks queued so far on a serial queue.
void drain(const QueuePtr& q) { q->sync([] {}); }

}  // namespace

TEST(DispatchQueue, SerialKeepsFifoOrderAndNeverOverlapsUnderManyProducers) {
    auto q = Queue::create("test.serial");
    constexpr int kProducers = 8, kPerProducer = 2000;
    std::vector<std::vector<int>> seen(kProducers);
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};

    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i) {
                q->async([&, p, i] {
                    if (inside.fetch_add(1) != 0) overlapped = true;
                    seen[p].push_back(i);
                    inside.fetch_sub(1);
                });
            }
        });
    }
    for (auto& t : producers) t.join();
    drain(q);

    EXPECT_FALSE(overlapped);
    for (int p = 0; p < kProducers; ++p) {
        ASSERT_EQ(seen[p].size(), size_t(kPerProducer));
        for (int i = 0; i < kPerProducer; ++i) ASSERT_EQ(seen[p][i], i) << "producer " << p;
    }
}

TEST(DispatchQueue, SyncRunsAfterEarlierBlocksOnCallerThread) {
    auto q = Queue::create("test.sync");
    std::vector<int> order;
    q->async([&] {
        std::this_thread::sleep_for(20ms);
        order.push_back(1);
    });
    std::thread::id ran;
    q->sync([&] {
        order.push_back(2);
        ran = std::this_thread::get_id();
        EXPECT_TRUE(q->isCurrent());
    });
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(ran, std::this_thread::get_id());
    EXPECT_FALSE(q->isCurrent());
}

TEST(DispatchQueue, SyncOnOwnQueueOrItsTargetRunsInline) {
    auto target = Queue::create("test.target");
    auto child = Queue::create("test.child", QueueKind::Serial, target);
    bool innerRan = false, targetRan = false;
    child->sync([&] {
        child->sync([&] { innerRan = true; });
        // The child runs inside the target's turn, so the target is current too.
        EXPECT_TRUE(target->isCurrent());
        target->sync([&] { targetRan = true; });
    });
    EXPECT_TRUE(innerRan);
    EXPECT_TRUE(targetRan);
}

TEST(DispatchQueue, QueueSpecificIsFoundAlongTheTargetChain) {
    static int key, marker;
    auto target = Queue::create("test.tagged");
    target->setSpecific(&key, &marker);
    auto child = Queue::create("test.untagged", QueueKind::Serial, target);

    EXPECT_EQ(Queue::currentSpecific(&key), nullptr);
    void* fromChild = nullptr;
    child->sync([&] { fromChild = Queue::currentSpecific(&key); });
    EXPECT_EQ(fromChild, &marker);

    void* fromAsync = nullptr;
    Semaphore done;
    child->async([&] {
        fromAsync = Queue::currentSpecific(&key);
        done.signal();
    });
    ASSERT_TRUE(done.wait(5s));
    EXPECT_EQ(fromAsync, &marker);
}

TEST(DispatchQueue, QueuesTargetingASerialQueueNeverOverlap) {
    auto target = Queue::create("test.shared-target");
    std::vector<QueuePtr> children;
    for (int i = 0; i < 16; ++i)
        children.push_back(Queue::create("test.c", QueueKind::Serial, target));
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    Group group;
    for (int round = 0; round < 200; ++round) {
        for (auto& c : children) {
            group.async(c, [&] {
                if (inside.fetch_add(1) != 0) overlapped = true;
                inside.fetch_sub(1);
            });
        }
    }
    ASSERT_TRUE(group.wait(10s));
    EXPECT_FALSE(overlapped);
}

TEST(DispatchQueue, ConcurrentQueueRunsInParallelAndBarrierRunsAlone) {
    auto q = Queue::create("test.concurrent", QueueKind::Concurrent);
    std::atomic<int> inside{0}, maxInside{0};
    std::atomic<bool> barrierSawOthers{false};
    Group group;
    auto work = [&] {
        int now = inside.fetch_add(1) + 1;
        int prev = maxInside.load();
        while (now > prev && !maxInside.compare_exchange_weak(prev, now)) {
        }
        std::this_thread::sleep_for(5ms);
        inside.fetch_sub(1);
    };
    for (int i = 0; i < 8; ++i) group.async(q, work);
    group.enter();
    q->barrierAsync([&] {
        if (inside.load() != 0) barrierSawOthers = true;
        group.leave();
    });
    for (int i = 0; i < 8; ++i) group.async(q, work);
    ASSERT_TRUE(group.wait(10s));
    EXPECT_GT(maxInside.load(), 1);
    EXPECT_FALSE(barrierSawOthers);
}

TEST(DispatchQueue, ManyQueuesShareABoundedPool) {
    std::vector<QueuePtr> queues;
    for (int i = 0; i < 10000; ++i) queues.push_back(Queue::create("test.many"));
    std::atomic<int> ran{0};
    Group group;
    for (auto& q : queues) group.async(q, [&] { ran.fetch_add(1); });
    ASSERT_TRUE(group.wait(20s));
    EXPECT_EQ(ran.load(), 10000);
    EXPECT_LE(workerThreadCount(), std::max<size_t>(4, std::thread::hardware_concurrency()) + 256);
}

TEST(DispatchQueue, BlockedWorkersDoNotStarveTheQueueTheyWaitFor) {
    // More blocked waiters than core threads: each waits for a block on a
    // second queue. The pool must lend helper threads or this never finishes.
    auto waiters = Queue::create("test.waiters", QueueKind::Concurrent);
    auto worker = Queue::create("test.worker");
    const int n = int(std::max<size_t>(4, std::thread::hardware_concurrency())) * 2;
    Group group;
    for (int i = 0; i < n; ++i) {
        group.async(waiters, [&] {
            Semaphore s;
            worker->async([&] { s.signal(); });
            s.wait();
        });
    }
    EXPECT_TRUE(group.wait(20s));
}

TEST(DispatchQueue, AfterRunsNoEarlierThanItsDelay) {
    auto q = Queue::create("test.after");
    Semaphore done;
    auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point ranAt;
    q->after(50ms, [&] {
        ranAt = std::chrono::steady_clock::now();
        done.signal();
    });
    ASSERT_TRUE(done.wait(5s));
    EXPECT_GE(ranAt - start, 50ms);
}

TEST(DispatchQueue, EmptyBlocksAreIgnored) {
    auto q = Queue::create("test.empty");
    q->async(nullptr);
    q->sync(nullptr);
    q->after(1ms, nullptr);
    q->barrierAsync(nullptr);
    drain(q);
    EXPECT_EQ(q->pendingCount(), 0u);
}

TEST(DispatchGroup, NotifyRunsOnceAllWorkLeftAndWaitTimesOut) {
    Group group;
    auto q = Queue::create("test.group");
    group.enter();
    EXPECT_FALSE(group.wait(10ms));
    Semaphore notified;
    group.notify(q, [&] { notified.signal(); });
    EXPECT_FALSE(notified.wait(10ms));
    group.leave();
    EXPECT_TRUE(notified.wait(5s));
    EXPECT_TRUE(group.wait(0ns));
    group.leave();  // unbalanced: ignored
    EXPECT_TRUE(group.wait(0ns));
}

TEST(DispatchSemaphore, CountsAndTimesOut) {
    Semaphore s(2);
    EXPECT_TRUE(s.wait(0ns));
    EXPECT_TRUE(s.wait(0ns));
    EXPECT_FALSE(s.wait(5ms));
    std::thread t([&] { s.signal(); });
    EXPECT_TRUE(s.wait(5s));
    t.join();
}

TEST(DispatchTimer, RepeatsOnItsQueueUntilCancelled) {
    auto q = Queue::create("test.timer");
    auto timer = TimerSource::create(q);
    std::atomic<int> fired{0};
    std::atomic<bool> onQueue{true};
    Semaphore cancelled, thrice;
    timer->setTimer(10ms, 10ms, 1ms);
    timer->setEventHandler([&] {
        if (!q->isCurrent()) onQueue = false;
        if (fired.fetch_add(1) + 1 == 3) thrice.signal();
    });
    timer->setCancelHandler([&] { cancelled.signal(); });
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(fired.load(), 0) << "a timer starts suspended";
    timer->resume();
    ASSERT_TRUE(thrice.wait(5s));
    timer->cancel();
    ASSERT_TRUE(cancelled.wait(5s));
    drain(q);
    int after = fired.load();
    std::this_thread::sleep_for(40ms);
    drain(q);
    EXPECT_EQ(fired.load(), after);
    EXPECT_TRUE(onQueue);
    EXPECT_TRUE(timer->isCancelled());
}

TEST(DispatchTimer, OneShotFiresOnceAndSuspendHolds) {
    auto q = Queue::create("test.oneshot");
    auto timer = TimerSource::create(q);
    std::atomic<int> fired{0};
    timer->setTimer(5ms, 0ns, 0ns);
    timer->setEventHandler([&] { fired++; });
    timer->resume();
    std::this_thread::sleep_for(40ms);
    drain(q);
    EXPECT_EQ(fired.load(), 1);

    auto held = TimerSource::create(q);
    std::atomic<int> heldFired{0};
    held->setTimer(5ms, 5ms, 0ns);
    held->setEventHandler([&] { heldFired++; });
    held->resume();
    held->suspend();
    std::this_thread::sleep_for(30ms);
    drain(q);
    EXPECT_EQ(heldFired.load(), 0);
    held->cancel();
}

TEST(DispatchTimer, DestroyedTimerStopsFiring) {
    auto q = Queue::create("test.dtor");
    std::atomic<int> fired{0};
    {
        auto timer = TimerSource::create(q);
        timer->setTimer(1ms, 1ms, 0ns);
        timer->setEventHandler([&] { fired++; });
        timer->resume();
        std::this_thread::sleep_for(10ms);
    }
    drain(q);
    int count = fired.load();
    std::this_thread::sleep_for(20ms);
    drain(q);
    EXPECT_EQ(fired.load(), count);
    EXPECT_EQ(TimerSource::create(nullptr), nullptr);
}

TEST(DispatchMemoryPressure, DeliversOnlyMaskedLevelsWhileActive) {
    auto q = Queue::create("test.mem");
    auto src = MemoryPressureSource::create(q, MemoryPressureSource::Warning);
    std::vector<int> levels;
    src->setEventHandler([&](MemoryPressureSource::Level l) { levels.push_back(l); });
    src->simulate(MemoryPressureSource::Warning);  // not resumed yet
    src->resume();
    src->simulate(MemoryPressureSource::Critical);  // not in mask
    src->simulate(MemoryPressureSource::Warning);
    src->cancel();
    src->simulate(MemoryPressureSource::Warning);
    drain(q);
    EXPECT_EQ(levels, (std::vector<int>{MemoryPressureSource::Warning}));
}
