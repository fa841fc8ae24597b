#include "NotificationCenter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace qv;
using namespace std::chrono_literals;

TEST(NotificationCenter, DeliversByNameAndSenderSynchronouslyOnPosterThread) {
    NotificationCenter center;
    int a = 0, b = 0, any = 0;
    int senderA, senderB;
    std::thread::id calledOn;
    center.addObserver("Ping", &senderA, [&](const Notification& n) {
        a += std::any_cast<int>(n.object);
        calledOn = std::this_thread::get_id();
    });
    center.addObserver("Ping", nullptr, [&](const Notification&) { b++; });
    center.addObserver("", nullptr, [&](const Notification&) { any++; });

    center.post("Ping", 5, {}, &senderA);
    center.post("Ping", 7, {}, &senderB);
    center.post("Other");

    EXPECT_EQ(a, 5);
    EXPECT_EQ(b, 2);
    EXPECT_EQ(any, 3);
    EXPECT_EQ(calledOn, std::this_thread::get_id());
}

TEST(NotificationCenter, HasObserversAnswersWhatAPostWouldReach) {
    NotificationCenter center;
    int senderA, senderB;
    EXPECT_FALSE(center.hasObservers("Ping", &senderA));
    auto token = center.addObserver("Ping", &senderA, [](const Notification&) {});
    EXPECT_TRUE(center.hasObservers("Ping", &senderA));
    EXPECT_FALSE(center.hasObservers("Ping", &senderB));
    EXPECT_FALSE(center.hasObservers("Pong", &senderA));
    center.addObserver("", nullptr, [](const Notification&) {});
    EXPECT_TRUE(center.hasObservers("Pong", &senderB));
    center.removeObserver(token);
    EXPECT_TRUE(center.hasObservers("Ping"));
}

TEST(NotificationCenter, RemovedObserverIsNotCalledAndObserversMayRemoveThemselves) {
    NotificationCenter center;
    int calls = 0;
    NotificationCenter::Token self = 0;
    self = center.addObserver("Once", nullptr, [&](const Notification&) {
        calls++;
        center.removeObserver(self);
    });
    center.post("Once");
    center.post("Once");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(center.observerCount(), 0u);
}

TEST(NotificationCenter, ObserverWithQueueRunsThere) {
    NotificationCenter center;
    auto q = dispatch::Queue::create("test.observer");
    dispatch::Semaphore done;
    bool onQueue = false;
    center.addObserver(
        "Q", nullptr,
        [&](const Notification&) {
            onQueue = q->isCurrent();
            done.signal();
        },
        q);
    center.post("Q");
    ASSERT_TRUE(done.wait(5s));
    EXPECT_TRUE(onQueue);
}

TEST(NotificationCenter, RemovedObserverNeverRunsAgainEvenWhenAlreadyQueued) {
    NotificationCenter center;
    auto q = dispatch::Queue::create("test.observer.queued");
    dispatch::Semaphore gate, held;
    std::atomic<int> calls{0};
    auto token = center.addObserver(
        "Q", nullptr, [&](const Notification&) { calls++; }, q);
    // The queue is held, so the delivery waits there while the observer goes.
    q->async([&] {
        held.signal();
        gate.wait();
    });
    ASSERT_TRUE(held.wait(5s));
    center.post("Q");
    EXPECT_EQ(q->pendingCount(), 1u);
    center.removeObserver(token);
    gate.signal();
    q->sync([] {});
    EXPECT_EQ(calls.load(), 0);
}

TEST(NotificationCenter, RemovalWaitsForACallRunningOnAnotherThread) {
    NotificationCenter center;
    dispatch::Semaphore entered;
    std::atomic<bool> finished{false};
    std::atomic<int> calls{0};
    auto token = center.addObserver("Slow", nullptr, [&](const Notification&) {
        calls++;
        entered.signal();
        std::this_thread::sleep_for(50ms);
        finished = true;
    });
    std::thread poster([&] { center.post("Slow"); });
    ASSERT_TRUE(entered.wait(5s));
    center.removeObserver(token);
    EXPECT_TRUE(finished.load()) << "removal returned while the observer still ran";
    poster.join();
    center.post("Slow");
    EXPECT_EQ(calls.load(), 1);
}
