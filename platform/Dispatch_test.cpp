#include "Dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using namespace qv::dispatch;
using namespace std::chrono_literals;

namespace {

// Waits for all blocks queued so far on a serial queue.
void drain(const QueuePtr& q) { q->sync([] {}); }

size_t threadCap() { return std::max<size_t>(4, std::thread::hardware_concurrency()) + 256; }

// Blocks its callers the way code unaware of the pool does: no BlockingScope.
class PlainGate {
public:
    void wait() {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, std::chrono::seconds(30), [this] { return open_; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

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

TEST(DispatchQueue, MainIsOneSerialQueueForTheProcess) {
    auto main = Queue::main();
    ASSERT_TRUE(main);
    EXPECT_EQ(main, Queue::main());
    EXPECT_EQ(main->kind(), QueueKind::Serial);
    Queue* ranOn = nullptr;
    main->sync([&] { ranOn = Queue::current(); });
    EXPECT_EQ(ranOn, main.get());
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

TEST(DispatchQueue, SyncOntoAQueueSharingTheHeldSerialTargetRunsInline) {
    auto target = Queue::create("test.shared");
    auto a = Queue::create("test.a", QueueKind::Serial, target);
    auto b = Queue::create("test.b", QueueKind::Serial, target);
    auto deeper = Queue::create("test.deeper", QueueKind::Serial,
                                Queue::create("test.middle", QueueKind::Serial, target));
    auto other = Queue::create("test.other");
    std::atomic<int> inline_{0};
    Semaphore done;
    // From a pool turn and from a sync caller's turn: neither may wait for
    // the target this very thread holds.
    auto body = [&] {
        const auto self = std::this_thread::get_id();
        b->sync([&] {
            EXPECT_TRUE(b->isCurrent());
            if (std::this_thread::get_id() == self) inline_++;
        });
        deeper->sync([&] {
            if (std::this_thread::get_id() == self) inline_++;
        });
        // Held through an outer frame: `a` waits for this thread further out.
        other->sync([&] { a->sync([&] { inline_++; }); });
    };
    a->async([&] {
        body();
        done.signal();
    });
    ASSERT_TRUE(done.wait(10s)) << "deadlocked on the shared target";
    a->sync(body);
    EXPECT_EQ(inline_.load(), 6);
}

TEST(DispatchQueue, BarrierSyncInsideItsOwnBarrierRunsInline) {
    auto q = Queue::create("test.barrier.nested", QueueKind::Concurrent);
    bool ran = false;
    q->barrierSync([&] { q->barrierSync([&] { ran = true; }); });
    EXPECT_TRUE(ran);
}

TEST(DispatchQueueDeathTest, BarrierSyncFromABlockOfItsOwnConcurrentQueueFailsLoudly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto q = Queue::create("test.misuse", QueueKind::Concurrent);
    auto child = Queue::create("test.misuse.child", QueueKind::Serial, q);
    // The caller holds a share of the queue, so the barrier could never run
    // alone; release builds run it inline.
    EXPECT_DEBUG_DEATH(q->sync([&] { q->barrierSync([] {}); }), "barrierSync on \"test.misuse\"");
    EXPECT_DEBUG_DEATH(child->sync([&] { q->barrierSync([] {}); }), "can never run alone");
}

TEST(DispatchQueue, SyncCallersFromManyPoolBlocksOnABusySerialQueueAllComplete) {
    struct Case {
        int callers;
        bool asyncToo;  // each caller also queues a block ahead of its sync
    };
    for (const Case c : {Case{270, false}, Case{2000, false}, Case{2000, true}}) {
        SCOPED_TRACE(testing::Message() << c.callers << " callers, async too: " << c.asyncToo);
        auto busy = Queue::create("test.busy");
        auto callers = Queue::create("test.callers", QueueKind::Concurrent);
        std::vector<char> ran(size_t(c.callers), 0);
        std::atomic<int> synced{0};
        std::atomic<bool> outOfOrder{false};
        busy->async([] { std::this_thread::sleep_for(100ms); });
        Group group;
        for (int i = 0; i < c.callers; ++i) {
            group.async(callers, [&, i] {
                if (c.asyncToo) busy->async([&, i] { ran[size_t(i)] = 1; });
                busy->sync([&, i] {
                    if (c.asyncToo && !ran[size_t(i)]) outOfOrder = true;
                    synced++;
                });
            });
        }
        ASSERT_TRUE(group.wait(120s)) << synced.load() << " of " << c.callers << " completed";
        EXPECT_EQ(synced.load(), c.callers);
        EXPECT_FALSE(outOfOrder) << "a sync ran before a block queued ahead of it";
        EXPECT_LE(workerThreadCount(), threadCap());
    }
}

TEST(DispatchQueue, SyncAndAsyncThroughASharedSerialTargetNeverOverlap) {
    auto target = Queue::create("test.chain.target");
    std::vector<QueuePtr> children;
    for (int i = 0; i < 4; ++i)
        children.push_back(Queue::create("test.chain.child", QueueKind::Serial, target));
    std::atomic<int> inside{0}, ran{0};
    std::atomic<bool> overlapped{false};
    auto work = [&] {
        if (inside.fetch_add(1) != 0) overlapped = true;
        inside.fetch_sub(1);
        ran++;
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                auto& q = children[size_t(t + i) % children.size()];
                if (i % 3 == 0) {
                    q->sync(work);
                } else if (i % 3 == 1) {
                    target->sync(work);
                } else {
                    q->async(work);
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    for (auto& c : children) drain(c);
    EXPECT_EQ(ran.load(), 6 * 500);
    EXPECT_FALSE(overlapped);
}

TEST(DispatchQueue, BlocksBlockedWithoutScopeDoNotStarveOtherQueues) {
    // 64 blocks that block the pool's threads without telling it. The
    // watchdog must lend threads so another queue's block still runs; the
    // bound only says "not starved", it is far above the expected delay.
    PlainGate gate;
    auto blockers = Queue::create("test.blockers", QueueKind::Concurrent);
    Group blocked;
    for (int i = 0; i < 64; ++i) blocked.async(blockers, [&] { gate.wait(); });
    auto other = Queue::create("test.unrelated");
    Semaphore ran;
    const auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point ranAt;
    other->async([&] {
        ranAt = std::chrono::steady_clock::now();
        ran.signal();
    });
    const bool inTime = ran.wait(5s);
    gate.open();
    ASSERT_TRUE(blocked.wait(30s));
    ASSERT_TRUE(inTime) << "the unrelated block waited behind the blocked ones";
    RecordProperty(
        "unrelated_block_delay_ms",
        int(std::chrono::duration_cast<std::chrono::milliseconds>(ranAt - start).count()));
    EXPECT_LE(workerThreadCount(), threadCap());
}

TEST(DispatchQueue, DroppedQueueFinishesItsWorkAndThenEnds) {
    Semaphore done;
    std::atomic<int> ran{0};
    auto captured = std::make_shared<int>(0);
    std::weak_ptr<int> watch = captured;
    Block count = [&, captured] {
        ran++;
        done.signal();
    };
    for (auto kind : {QueueKind::Serial, QueueKind::Concurrent}) {
        auto q = Queue::create("test.dropped", kind);
        q->async([] { std::this_thread::sleep_for(20ms); });
        q->async(count);
        q->after(30ms, count);
        // Reached through current() only, with no QueuePtr left by then.
        q->async([count] { Queue::current()->after(40ms, count); });
    }
    captured.reset();
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(done.wait(5s));
    EXPECT_EQ(ran.load(), 6);
    // The blocks, and what they hold, go with the queues.
    count = nullptr;
    for (int i = 0; i < 500 && !watch.expired(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(watch.expired());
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
    EXPECT_LE(workerThreadCount(), threadCap());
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

// After a burst, a light load keeps waking the same worker; the others sit
// idle and leave (taking their allocator caches with them), and the pool
// grows again for the next burst.
TEST(DispatchPool, WorkersALightLoadDoesNotNeedLeaveAndTheNextBurstBringsThemBack) {
    auto burst = [] {
        auto q = Queue::create("test.burst", QueueKind::Concurrent);
        Group group;
        std::atomic<int> ran{0};
        for (int i = 0; i < 64; ++i) {
            group.async(q, [&] {
                std::this_thread::sleep_for(5ms);
                ran.fetch_add(1);
            });
        }
        EXPECT_TRUE(group.wait(30s));
        EXPECT_EQ(ran.load(), 64);
    };
    burst();
    const size_t afterBurst = workerThreadCount();
    ASSERT_GE(afterBurst, 3u);

    auto light = Queue::create("test.light");
    std::atomic<int> ticks{0};
    const auto deadline = std::chrono::steady_clock::now() + 40s;
    while (workerThreadCount() > 2 && std::chrono::steady_clock::now() < deadline) {
        light->async([&] { ticks.fetch_add(1); });
        std::this_thread::sleep_for(100ms);
    }
    drain(light);
    EXPECT_LE(workerThreadCount(), 2u)
        << "of " << afterBurst << " after " << ticks.load() << " ticks";
    EXPECT_GT(ticks.load(), 0);

    burst();
}
