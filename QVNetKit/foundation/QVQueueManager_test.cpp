#include "QVQueueManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <vector>

using qv::dispatch::Queue;
using qv::dispatch::QueueKind;
using qv::dispatch::Semaphore;
using namespace std::chrono_literals;

TEST(QVQueueManager, SharedQueueIsOneSerialQueueWithItsLabel) {
    auto q = QVQueueManager::queue();
    ASSERT_TRUE(q);
    EXPECT_EQ(q, QVQueueManager::getQueue());
    EXPECT_EQ(q->label(), "QVQM.ProcessQueue");
    EXPECT_EQ(q->kind(), QueueKind::Serial);
}

TEST(QVQueueManager, SynchronousCallOnOwnQueueRunsInlineAndReturnsAfterIt) {
    // From a block on the shared queue, a synchronous call for that queue must
    // not wait on itself: it runs at once, before the outer call returns.
    std::vector<int> order;
    QVQueueManager::executeOnQueueSynchronizedly([&] {
        EXPECT_TRUE(QVQueueManager::onQueue());
        order.push_back(1);
        QVQueueManager::executeOnQueueSynchronizedly([&] { order.push_back(2); });
        QVQueueManager::executeOnInstanceQueueSynchronizedly(nullptr, [&] { order.push_back(3); });
        order.push_back(4);
    });
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_FALSE(QVQueueManager::onQueue());
}

TEST(QVQueueManager, SynchronousCallFromAQueueThatTargetsTheQueueRunsInline) {
    auto parent = QVQueueManager::createQueueWithLabel("test.parent");
    auto child = QVQueueManager::createQueueWithLabel("test.child", QueueKind::Serial, parent);
    auto other = QVQueueManager::getNewSerialQueue();
    bool ran = false, onParent = false, onChild = false, onOther = true;
    child->sync([&] {
        onParent = QVQueueManager::isCurrentQueue(parent);
        onChild = QVQueueManager::isCurrentQueue(child);
        onOther = QVQueueManager::isCurrentQueue(other);
        QVQueueManager::executeOnInstanceQueueSynchronizedly(parent, [&] { ran = true; });
    });
    EXPECT_TRUE(ran);
    EXPECT_TRUE(onParent);
    EXPECT_TRUE(onChild);
    EXPECT_FALSE(onOther);
    // The other way round is not "on": a block on the parent is not on the child.
    bool childFromParent = true;
    parent->sync([&] { childFromParent = QVQueueManager::isCurrentQueue(child); });
    EXPECT_FALSE(childFromParent);
}

TEST(QVQueueManager, SynchronousCallFromElsewhereRunsOnTheQueue) {
    auto q = QVQueueManager::getNewSerialQueue();
    bool onQ = false;
    QVQueueManager::executeOnInstanceQueueSynchronizedly(
        q, [&] { onQ = QVQueueManager::isCurrentQueue(q); });
    EXPECT_TRUE(onQ);
    // From another factory queue as well.
    auto other = QVQueueManager::getNewSerialQueue();
    onQ = false;
    other->sync([&] {
        QVQueueManager::executeOnInstanceQueueSynchronizedly(q, [&] {
            onQ = QVQueueManager::isCurrentQueue(q) && !QVQueueManager::isCurrentQueue(other);
        });
    });
    EXPECT_TRUE(onQ);
}

TEST(QVQueueManager, ForeignQueueIsAdoptedOnFirstQuestion) {
    auto foreign = Queue::create("test.foreign");
    EXPECT_FALSE(QVQueueManager::isCurrentQueue(foreign));
    bool inside = false;
    foreign->sync([&] { inside = QVQueueManager::isCurrentQueue(foreign); });
    EXPECT_TRUE(inside);
    // Once adopted, a synchronous call from inside runs inline.
    std::vector<int> order;
    foreign->sync([&] {
        order.push_back(1);
        QVQueueManager::executeOnInstanceQueueSynchronizedly(foreign, [&] { order.push_back(2); });
        order.push_back(3);
    });
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(QVQueueManager, AsynchronousCallNeverRunsInline) {
    auto q = QVQueueManager::getNewSerialQueue();
    std::vector<int> order;
    Semaphore done;
    q->async([&] {
        QVQueueManager::executeOnInstanceQueueAsynchronizedly(q, [&] {
            order.push_back(2);
            done.signal();
        });
        order.push_back(1);
    });
    ASSERT_TRUE(done.wait(5s));
    EXPECT_EQ(order, (std::vector<int>{1, 2}));

    std::atomic<bool> shared{false};
    QVQueueManager::executeOnQueueAsynchronizedly([&] {
        shared = QVQueueManager::onQueue();
        done.signal();
    });
    ASSERT_TRUE(done.wait(5s));
    EXPECT_TRUE(shared);
}

TEST(QVQueueManager, DelayedCallWithNonPositiveDelayRunsSoonOnTheQueue) {
    auto q = QVQueueManager::getNewSerialQueue();
    Semaphore done;
    std::atomic<int> onQ{0};
    for (int64_t seconds : {int64_t{0}, int64_t{-5}, INT64_MIN}) {
        QVQueueManager::executeOnInstanceQueueAfter(q, seconds, [&] {
            if (QVQueueManager::isCurrentQueue(q)) ++onQ;
            done.signal();
        });
        ASSERT_TRUE(done.wait(5s));
    }
    EXPECT_EQ(onQ, 3);
    QVQueueManager::executeOnInstanceQueueAfter(nullptr, 0, [&] {
        if (QVQueueManager::onQueue()) ++onQ;
        done.signal();
    });
    ASSERT_TRUE(done.wait(5s));
    EXPECT_EQ(onQ, 4);
}

TEST(QVQueueManager, DelayedCallWaitsItsWholeSeconds) {
    auto q = QVQueueManager::getNewSerialQueue();
    Semaphore done;
    auto start = std::chrono::steady_clock::now();
    QVQueueManager::executeOnInstanceQueueAfter(q, 1, [&] { done.signal(); });
    EXPECT_FALSE(done.wait(300ms));
    ASSERT_TRUE(done.wait(5s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
    // A far-future delay is accepted and simply never comes during the test.
    QVQueueManager::executeOnInstanceQueueAfter(q, INT64_MAX, [] { ADD_FAILURE(); });
}

TEST(QVQueueManager, NewSerialQueuesAreDistinctWithRandomLabels) {
    auto a = QVQueueManager::getNewSerialQueue();
    auto b = QVQueueManager::getNewSerialQueue();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a, b);
    const std::string prefix = "QVQM.SerialQueue.";
    for (const auto& q : {a, b}) {
        ASSERT_EQ(q->label().size(), prefix.size() + 8);
        EXPECT_EQ(q->label().substr(0, prefix.size()), prefix);
        for (char c : q->label().substr(prefix.size()))
            EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << q->label();
        EXPECT_EQ(q->kind(), QueueKind::Serial);
    }
    EXPECT_NE(a->label().substr(prefix.size()), b->label().substr(prefix.size()));
}

TEST(QVQueueManager, CreatedQueuesKeepLabelKindAndTarget) {
    auto target = QVQueueManager::createQueueWithLabel("test.target", QueueKind::Concurrent);
    auto q = QVQueueManager::createQueueWithLabel("test.q", QueueKind::Serial, target);
    EXPECT_EQ(target->label(), "test.target");
    EXPECT_EQ(target->kind(), QueueKind::Concurrent);
    EXPECT_EQ(q->target(), target);
    EXPECT_EQ(QVQueueManager::createQueueWithLabel("test.plain")->kind(), QueueKind::Serial);
}

TEST(QVQueueManager, MissingBlockDoesNothing) {
    auto q = QVQueueManager::getNewSerialQueue();
    QVQueueManager::executeOnQueueSynchronizedly(nullptr);
    QVQueueManager::executeOnInstanceQueueSynchronizedly(q, nullptr);
    QVQueueManager::executeOnQueueAsynchronizedly(nullptr);
    QVQueueManager::executeOnInstanceQueueAsynchronizedly(q, nullptr);
    QVQueueManager::executeOnInstanceQueueAfter(q, 0, nullptr);
    q->sync([] {});
    EXPECT_EQ(q->pendingCount(), 0u);
}
