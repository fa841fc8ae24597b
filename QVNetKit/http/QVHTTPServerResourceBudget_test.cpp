#include "QVHTTPServerResourceBudget.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>

namespace {

using Budget = QVHTTPServerResourceBudget;

TEST(QVHTTPServerResourceBudget, ResidentBytes) {
    auto b = Budget::initWithResidentByteLimit(100, 0, 0);
    EXPECT_TRUE(b->_reserveResidentBytes(60));
    EXPECT_FALSE(b->_reserveResidentBytes(41));
    EXPECT_TRUE(b->_reserveResidentBytes(40));
    EXPECT_TRUE(b->_reserveResidentBytes(0));  // even when full
    b->_releaseResidentBytes(0);
    EXPECT_EQ(b->residentRequestBytes(), 100u);
    b->_releaseResidentBytes(1000);
    EXPECT_EQ(b->residentRequestBytes(), 0u);
    EXPECT_FALSE(b->_reserveResidentBytes(101));
    EXPECT_FALSE(b->_reserveResidentBytes(UINT64_MAX));
    // Zero limits behave as one.
    auto tiny = Budget::initWithResidentByteLimit(0, 0, 0);
    EXPECT_TRUE(tiny->_reserveResidentBytes(1));
    EXPECT_FALSE(tiny->_reserveResidentBytes(1));
    EXPECT_EQ(tiny->handlerQueue()->maxConcurrentOperationCount(), 1u);
}

TEST(QVHTTPServerResourceBudget, PendingSlotsAndAsynchronousHandlers) {
    auto b = Budget::initWithResidentByteLimit(1000, 1, 4);
    ASSERT_TRUE(b->_reserveResidentBytes(50));
    auto r = b->_beginHandlerWithResidentBytes(50);
    ASSERT_TRUE(r);
    EXPECT_FALSE(b->_beginHandlerWithResidentBytes(0));
    ASSERT_TRUE(r->beginInvocation());
    EXPECT_EQ(b->activeHandlerCount(), 1u);
    r->markInvocationReturned();  // returned, answer still outstanding
    EXPECT_EQ(b->activeHandlerCount(), 0u);
    EXPECT_EQ(b->pendingHandlerCount(), 1u);
    EXPECT_FALSE(b->_beginHandlerWithResidentBytes(0));
    EXPECT_FALSE(r->markResponseSettledMarkingExecutingInvocationStalled(false));
    EXPECT_EQ(b->pendingHandlerCount(), 0u);
    EXPECT_EQ(b->residentRequestBytes(), 0u);
    EXPECT_TRUE(b->_beginHandlerWithResidentBytes(0));
}

TEST(QVHTTPServerResourceBudget, SettledBeforeStart) {
    auto b = Budget::initWithResidentByteLimit(1000, 8, 4);
    ASSERT_TRUE(b->_reserveResidentBytes(10));
    auto r = b->_beginHandlerWithResidentBytes(10);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->markResponseSettledMarkingExecutingInvocationStalled(true));
    EXPECT_EQ(b->pendingHandlerCount(), 0u);
    EXPECT_EQ(b->residentRequestBytes(), 0u);
    EXPECT_FALSE(r->beginInvocation());
    EXPECT_EQ(b->activeHandlerCount(), 0u);
    EXPECT_FALSE(r->markResponseSettledMarkingExecutingInvocationStalled(true));
    r->markInvocationReturned();
    EXPECT_EQ(b->pendingHandlerCount(), 0u);
}

TEST(QVHTTPServerResourceBudget, StalledWorkersBlockAdmission) {
    auto b = Budget::initWithResidentByteLimit(1000, 64, 4);
    std::vector<std::shared_ptr<QVHTTPHandlerWorkReservation>> running;
    for (int i = 0; i < 4; ++i) {
        auto r = b->_beginHandlerWithResidentBytes(0);
        ASSERT_TRUE(r);
        ASSERT_TRUE(r->beginInvocation());
        EXPECT_FALSE(r->markResponseSettledMarkingExecutingInvocationStalled(true));
        running.push_back(r);
    }
    EXPECT_EQ(b->stalledHandlerCount(), 4u);
    EXPECT_FALSE(b->_beginHandlerWithResidentBytes(0));
    running[0]->markInvocationReturned();
    EXPECT_EQ(b->stalledHandlerCount(), 3u);
    auto next = b->_beginHandlerWithResidentBytes(0);
    EXPECT_TRUE(next);
    // A late stall mark applies once, only to a settled, executing invocation.
    auto late = b->_beginHandlerWithResidentBytes(0);
    ASSERT_TRUE(late->beginInvocation());
    late->markInvocationStalledIfStillExecuting();
    EXPECT_EQ(b->stalledHandlerCount(), 3u);
    late->markResponseSettledMarkingExecutingInvocationStalled(false);
    late->markInvocationStalledIfStillExecuting();
    late->markInvocationStalledIfStillExecuting();
    EXPECT_EQ(b->stalledHandlerCount(), 4u);
}

TEST(QVHTTPServerResourceBudget, DestroyedReservationGivesEverythingBack) {
    auto b = Budget::initWithResidentByteLimit(1000, 8, 4);
    ASSERT_TRUE(b->_reserveResidentBytes(30));
    {
        auto r = b->_beginHandlerWithResidentBytes(30);
        ASSERT_TRUE(r->beginInvocation());
        r->markResponseSettledMarkingExecutingInvocationStalled(true);
        EXPECT_EQ(b->stalledHandlerCount(), 1u);
        EXPECT_EQ(b->activeHandlerCount(), 1u);
    }
    EXPECT_EQ(b->stalledHandlerCount(), 0u);
    EXPECT_EQ(b->activeHandlerCount(), 0u);
    EXPECT_EQ(b->pendingHandlerCount(), 0u);
    EXPECT_EQ(b->residentRequestBytes(), 0u);
}

TEST(QVOperationQueue, WidthAndCancellation) {
    auto q = QVOperationQueue::create("test", 2);
    std::mutex m;
    std::condition_variable cv;
    int running = 0, maxRunning = 0, done = 0;
    bool release = false;
    std::vector<std::shared_ptr<QVOperation>> ops;
    for (int i = 0; i < 6; ++i) {
        ops.push_back(std::make_shared<QVOperation>([&] {
            std::unique_lock lock(m);
            ++running;
            maxRunning = std::max(maxRunning, running);
            cv.notify_all();
            cv.wait(lock, [&] { return release; });
            --running;
            ++done;
            cv.notify_all();
        }));
    }
    ops[5]->cancel();
    for (auto& op : ops) q->addOperation(op);
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return running == 2; });
        release = true;
        cv.notify_all();
        cv.wait(lock, [&] { return done == 5; });
    }
    EXPECT_EQ(maxRunning, 2);
    for (int i = 0; i < 200 && q->operationCount() > 0; ++i) usleep(1000);
    EXPECT_EQ(q->operationCount(), 0u);
}

}  // namespace
