#include "QVHTTPServerResourceBudget.h"

#include <utility>

namespace {
uint64_t floorSub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }
}  // namespace

QVHTTPServerResourceBudget::QVHTTPServerResourceBudget()
    : handlerQueue_(QVOperationQueue::create("com.quavex.qvnetkit.http-request-handlers", 1)) {}

std::shared_ptr<QVHTTPServerResourceBudget> QVHTTPServerResourceBudget::initWithResidentByteLimit(
    uint64_t residentByteLimit, uint64_t pendingHandlerLimit, uint64_t concurrentHandlerWorkers) {
    std::shared_ptr<QVHTTPServerResourceBudget> budget(new QVHTTPServerResourceBudget());
    budget->updateResidentByteLimit(residentByteLimit, pendingHandlerLimit,
                                    concurrentHandlerWorkers);
    return budget;
}

std::shared_ptr<QVHTTPServerResourceBudget> QVHTTPServerResourceBudget::_fallbackBudget() {
    // Never destroyed: sessions may still draw on it while the process exits.
    static const auto* budget =
        new std::shared_ptr<QVHTTPServerResourceBudget>(initWithResidentByteLimit(33554432, 64, 4));
    return *budget;
}

void QVHTTPServerResourceBudget::updateResidentByteLimit(uint64_t residentByteLimit,
                                                         uint64_t pendingHandlerLimit,
                                                         uint64_t concurrentHandlerWorkers) {
    uint64_t workers;
    {
        std::lock_guard lock(lock_);
        residentByteLimit_ = residentByteLimit ? residentByteLimit : 1;
        pendingHandlerLimit_ = pendingHandlerLimit ? pendingHandlerLimit : 1;
        concurrentHandlerWorkerLimit_ = concurrentHandlerWorkers ? concurrentHandlerWorkers : 1;
        workers = concurrentHandlerWorkerLimit_;
    }
    handlerQueue_->setMaxConcurrentOperationCount(workers);
}

uint64_t QVHTTPServerResourceBudget::residentRequestBytes() const {
    std::lock_guard lock(lock_);
    return residentRequestBytes_;
}

uint64_t QVHTTPServerResourceBudget::pendingHandlerCount() const {
    std::lock_guard lock(lock_);
    return pendingHandlerCount_;
}

uint64_t QVHTTPServerResourceBudget::stalledHandlerCount() const {
    std::lock_guard lock(lock_);
    return stalledHandlerCount_;
}

uint64_t QVHTTPServerResourceBudget::activeHandlerCount() const {
    std::lock_guard lock(lock_);
    return activeHandlerCount_;
}

bool QVHTTPServerResourceBudget::_reserveResidentBytes(uint64_t n) {
    if (n == 0) return true;
    std::lock_guard lock(lock_);
    if (residentByteLimit_ >= n && residentByteLimit_ - n >= residentRequestBytes_) {
        residentRequestBytes_ += n;
        return true;
    }
    return false;
}

void QVHTTPServerResourceBudget::_releaseResidentBytes(uint64_t n) {
    if (n == 0) return;
    std::lock_guard lock(lock_);
    residentRequestBytes_ = floorSub(residentRequestBytes_, n);
}

std::shared_ptr<QVHTTPHandlerWorkReservation>
QVHTTPServerResourceBudget::_beginHandlerWithResidentBytes(uint64_t n) {
    {
        std::lock_guard lock(lock_);
        if (!(pendingHandlerCount_ < pendingHandlerLimit_ &&
              stalledHandlerCount_ < concurrentHandlerWorkerLimit_))
            return nullptr;
        ++pendingHandlerCount_;
    }
    return std::make_shared<QVHTTPHandlerWorkReservation>(shared_from_this(), n);
}

void QVHTTPServerResourceBudget::_enqueueHandlerOperation(std::shared_ptr<QVOperation> operation) {
    if (operation) handlerQueue_->addOperation(std::move(operation));
}

void QVHTTPServerResourceBudget::_handlerInvocationDidBegin() {
    std::lock_guard lock(lock_);
    ++activeHandlerCount_;
}

void QVHTTPServerResourceBudget::_handlerInvocationDidStall() {
    std::lock_guard lock(lock_);
    ++stalledHandlerCount_;
}

void QVHTTPServerResourceBudget::_handlerInvocationDidReturnWasStalled(bool stalled) {
    std::lock_guard lock(lock_);
    activeHandlerCount_ = floorSub(activeHandlerCount_, 1);
    if (stalled) stalledHandlerCount_ = floorSub(stalledHandlerCount_, 1);
}

void QVHTTPServerResourceBudget::_releaseHandlerWithResidentBytes(uint64_t n) {
    std::lock_guard lock(lock_);
    pendingHandlerCount_ = floorSub(pendingHandlerCount_, 1);
    residentRequestBytes_ = floorSub(residentRequestBytes_, n);
}

// ---- QVHTTPHandlerWorkReservation -----------------------------------------

QVHTTPHandlerWorkReservation::QVHTTPHandlerWorkReservation(
    std::shared_ptr<QVHTTPServerResourceBudget> budget, uint64_t residentBytes)
    : budget_(std::move(budget)), residentBytes_(residentBytes) {}

QVHTTPHandlerWorkReservation::~QVHTTPHandlerWorkReservation() {
    std::shared_ptr<QVHTTPServerResourceBudget> budget;
    uint64_t bytes = 0;
    {
        std::lock_guard lock(lock_);
        if (finished_) return;
        finished_ = true;
        if (budget_ && invocationStarted_ && !invocationReturned_)
            budget_->_handlerInvocationDidReturnWasStalled(invocationStalled_);
        budget = std::move(budget_);
        bytes = std::exchange(residentBytes_, 0);
    }
    giveBack(std::move(budget), bytes);
}

void QVHTTPHandlerWorkReservation::giveBack(std::shared_ptr<QVHTTPServerResourceBudget> budget,
                                            uint64_t bytes) {
    if (budget) budget->_releaseHandlerWithResidentBytes(bytes);
}

bool QVHTTPHandlerWorkReservation::finished() const {
    std::lock_guard lock(lock_);
    return finished_;
}

bool QVHTTPHandlerWorkReservation::beginInvocation() {
    std::lock_guard lock(lock_);
    if (finished_ || responseSettled_ || invocationStarted_ || invocationReturned_) return false;
    invocationStarted_ = true;
    if (budget_) budget_->_handlerInvocationDidBegin();
    return true;
}

void QVHTTPHandlerWorkReservation::_updateWithInvocationReturned(bool returned, bool settled) {
    std::shared_ptr<QVHTTPServerResourceBudget> budget;
    uint64_t bytes = 0;
    bool release = false;
    {
        std::lock_guard lock(lock_);
        if (finished_) return;
        if (returned && invocationStarted_ && !invocationReturned_ && budget_)
            budget_->_handlerInvocationDidReturnWasStalled(invocationStalled_);
        if (returned) invocationReturned_ = true;
        if (settled) responseSettled_ = true;
        if (invocationReturned_ && responseSettled_) {
            finished_ = true;
            budget = std::move(budget_);
            bytes = std::exchange(residentBytes_, 0);
            release = true;
        }
    }
    if (release) giveBack(std::move(budget), bytes);
}

void QVHTTPHandlerWorkReservation::markInvocationReturned() {
    _updateWithInvocationReturned(true, false);
}

bool QVHTTPHandlerWorkReservation::markResponseSettledMarkingExecutingInvocationStalled(
    bool stall) {
    std::shared_ptr<QVHTTPServerResourceBudget> budget;
    uint64_t bytes = 0;
    bool answer = false;
    {
        std::lock_guard lock(lock_);
        if (finished_ || responseSettled_) return false;
        responseSettled_ = true;
        if (invocationStarted_ && !invocationReturned_) {
            if (stall) {
                invocationStalled_ = true;
                if (budget_) budget_->_handlerInvocationDidStall();
            }
            return false;
        }
        if (!invocationStarted_) {
            invocationReturned_ = true;
            answer = true;
        }
        finished_ = true;
        budget = std::move(budget_);
        bytes = std::exchange(residentBytes_, 0);
    }
    giveBack(std::move(budget), bytes);
    return answer;
}

void QVHTTPHandlerWorkReservation::markInvocationStalledIfStillExecuting() {
    std::lock_guard lock(lock_);
    if (finished_ || !responseSettled_ || !invocationStarted_ || invocationReturned_ ||
        invocationStalled_)
        return;
    invocationStalled_ = true;
    if (budget_) budget_->_handlerInvocationDidStall();
}
