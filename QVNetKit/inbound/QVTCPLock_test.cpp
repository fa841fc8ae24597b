#include "QVTCPLock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>

TEST(QVTCPLock, TheFirstCompletionWinsAndSignalsOnce) {
    QVTCPLock lock;
    EXPECT_EQ(lock.result(), QVTCPLock::kPending);
    lock.completeWithResult(QVTCPLock::kReady);
    lock.completeWithResult(QVTCPLock::kDisconnected);
    EXPECT_EQ(lock.result(), QVTCPLock::kReady);
    // The one signal wakes one wait; the next times out and keeps the value.
    EXPECT_TRUE(lock.waitWithTimeout(60));
    EXPECT_FALSE(lock.waitWithTimeout(0));
    EXPECT_EQ(lock.result(), QVTCPLock::kReady);
}

TEST(QVTCPLock, ATimeOutWhilePendingStoresItsValueAndLaterCompletionsChangeNothing) {
    // Timeouts that do not wait at all: zero, negative, not a number.
    for (double timeout : {0.0, -1.0, std::nan("")}) {
        SCOPED_TRACE(timeout);
        QVTCPLock lock;
        EXPECT_FALSE(lock.waitWithTimeout(timeout));
        EXPECT_EQ(lock.result(), QVTCPLock::kTimedOut);
        lock.completeWithResult(QVTCPLock::kReady);
        EXPECT_EQ(lock.result(), QVTCPLock::kTimedOut);
        EXPECT_FALSE(lock.waitWithTimeout(0));
    }
}

TEST(QVTCPLock, AWaiterWakesOnTheCompletion) {
    for (double timeout : {600.0, std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(timeout);
        QVTCPLock lock;
        auto waited = std::async(std::launch::async, [&] { return lock.waitWithTimeout(timeout); });
        lock.completeWithResult(QVTCPLock::kForceDisconnected);
        EXPECT_TRUE(waited.get());
        EXPECT_EQ(lock.result(), QVTCPLock::kForceDisconnected);
    }
}

TEST(QVTCPLock, SetResultReplacesTheValue) {
    QVTCPLock lock;
    lock.setResult(QVTCPLock::kDisconnected);
    EXPECT_EQ(lock.result(), QVTCPLock::kDisconnected);
    // A set value is no completion's: nothing was signalled.
    EXPECT_FALSE(lock.waitWithTimeout(0));
    EXPECT_EQ(lock.result(), QVTCPLock::kDisconnected);
}
