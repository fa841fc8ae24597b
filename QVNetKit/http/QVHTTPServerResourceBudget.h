#pragma once
// The account every session of one HTTP server draws on. It bounds the request
// bytes all sessions hold in memory (resident bytes), the request handlers
// admitted and not yet finished (pending handlers), and the handlers running
// at once (the width of its handler queue). Handlers still running after their
// response was settled count as stalled; with as many stalled as there are
// workers, nothing new is admitted, since nothing could run.
//
// QVHTTPHandlerWorkReservation is the ticket of one admitted handler: it
// records how far the invocation and the response have got and gives the slot
// and its bytes back exactly once. Lock order: session, reservation, budget.

#include <cstdint>
#include <memory>
#include <mutex>

#include "QVOperationQueue.h"

class QVHTTPHandlerWorkReservation;

class QVHTTPServerResourceBudget : public std::enable_shared_from_this<QVHTTPServerResourceBudget> {
public:
    static std::shared_ptr<QVHTTPServerResourceBudget> initWithResidentByteLimit(
        uint64_t residentByteLimit, uint64_t pendingHandlerLimit,
        uint64_t concurrentHandlerWorkers);
    // 32 MiB, 64 pending handlers, 4 workers; made once.
    static std::shared_ptr<QVHTTPServerResourceBudget> _fallbackBudget();

    // Limits of 0 count as 1; counters are left as they are.
    void updateResidentByteLimit(uint64_t residentByteLimit, uint64_t pendingHandlerLimit,
                                 uint64_t concurrentHandlerWorkers);

    uint64_t residentRequestBytes() const;
    uint64_t pendingHandlerCount() const;
    uint64_t stalledHandlerCount() const;
    uint64_t activeHandlerCount() const;

    bool _reserveResidentBytes(uint64_t n);
    void _releaseResidentBytes(uint64_t n);
    // Admits a handler carrying `n` bytes the caller already holds; nullptr
    // when refused (the caller then releases its bytes itself).
    std::shared_ptr<QVHTTPHandlerWorkReservation> _beginHandlerWithResidentBytes(uint64_t n);
    void _enqueueHandlerOperation(std::shared_ptr<QVOperation> operation);
    const std::shared_ptr<QVOperationQueue>& handlerQueue() const { return handlerQueue_; }

    // Called by reservations only.
    void _handlerInvocationDidBegin();
    void _handlerInvocationDidStall();
    void _handlerInvocationDidReturnWasStalled(bool stalled);
    void _releaseHandlerWithResidentBytes(uint64_t n);

private:
    QVHTTPServerResourceBudget();

    mutable std::mutex lock_;
    uint64_t residentByteLimit_ = 1;
    uint64_t pendingHandlerLimit_ = 1;
    uint64_t concurrentHandlerWorkerLimit_ = 1;
    uint64_t residentRequestBytes_ = 0;
    uint64_t pendingHandlerCount_ = 0;
    uint64_t activeHandlerCount_ = 0;
    uint64_t stalledHandlerCount_ = 0;
    std::shared_ptr<QVOperationQueue> handlerQueue_;
};

class QVHTTPHandlerWorkReservation {
public:
    QVHTTPHandlerWorkReservation(std::shared_ptr<QVHTTPServerResourceBudget> budget,
                                 uint64_t residentBytes);
    ~QVHTTPHandlerWorkReservation();
    QVHTTPHandlerWorkReservation(const QVHTTPHandlerWorkReservation&) = delete;
    QVHTTPHandlerWorkReservation& operator=(const QVHTTPHandlerWorkReservation&) = delete;

    // The invocation may start.
    bool beginInvocation();
    void markInvocationReturned();
    // Settles the response; YES only when the invocation had not started (the
    // caller then cancels the queued invocation).
    bool markResponseSettledMarkingExecutingInvocationStalled(bool stall);
    void markInvocationStalledIfStillExecuting();
    void _updateWithInvocationReturned(bool returned, bool responseSettled);

    bool finished() const;

private:
    void giveBack(std::shared_ptr<QVHTTPServerResourceBudget> budget, uint64_t bytes);

    mutable std::mutex lock_;
    std::shared_ptr<QVHTTPServerResourceBudget> budget_;
    uint64_t residentBytes_ = 0;
    bool invocationStarted_ = false;
    bool invocationReturned_ = false;
    bool invocationStalled_ = false;
    bool responseSettled_ = false;
    bool finished_ = false;
};
