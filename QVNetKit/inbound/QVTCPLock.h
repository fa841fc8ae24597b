#pragma once
// A one-shot completion latch: whoever creates a TUN flow's inbound leg may
// pass one in to learn whether the flow's outbound side became ready (1),
// or the leg closed first (-13 on a graceful close, -14 on a forced one or
// when the leg went away). A wait that times out while nothing completed
// stores -99.
//
// Only the first completion counts and signals, so a waiter wakes at most
// once. Thread-safe.

#include <cstdint>
#include <mutex>

#include "Dispatch.h"

class QVTCPLock {
public:
    enum : int8_t {
        kPending = 0,
        kReady = 1,
        kDisconnected = -13,
        kForceDisconnected = -14,
        kTimedOut = -99,
    };

    QVTCPLock() = default;
    QVTCPLock(const QVTCPLock&) = delete;
    QVTCPLock& operator=(const QVTCPLock&) = delete;

    // Stores `result` and signals, when nothing completed yet.
    void completeWithResult(int8_t result);
    // Waits at most `seconds` (none for zero or less, for ever for an
    // infinite time); true when signalled. A time-out stores -99 unless a
    // completion came first, and answers false either way.
    bool waitWithTimeout(double seconds);

    int8_t result() const;
    void setResult(int8_t result);

private:
    mutable std::mutex monitor_;
    qv::dispatch::Semaphore semaphore_{0};
    int8_t result_ = kPending;
};
