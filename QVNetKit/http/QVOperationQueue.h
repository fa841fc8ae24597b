#pragma once
// A width-limited queue of cancellable operations over the dispatch pool: at
// most `maxConcurrentOperationCount` operations run at once, the rest wait in
// arrival order. An operation cancelled before it starts never runs. Running
// operations are marked as blocking, so the pool can keep other work moving
// while they wait on something.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

class QVOperation {
public:
    explicit QVOperation(std::function<void()> block) : block_(std::move(block)) {}
    void cancel() { cancelled_.store(true); }
    bool isCancelled() const { return cancelled_.load(); }

private:
    friend class QVOperationQueue;
    std::function<void()> block_;
    std::atomic<bool> cancelled_{false};
};

class QVOperationQueue : public std::enable_shared_from_this<QVOperationQueue> {
public:
    static std::shared_ptr<QVOperationQueue> create(std::string name, uint64_t width);

    const std::string& name() const { return name_; }
    void setMaxConcurrentOperationCount(uint64_t width);
    uint64_t maxConcurrentOperationCount() const;
    void addOperation(std::shared_ptr<QVOperation> operation);
    void addOperationWithBlock(std::function<void()> block);
    // Operations waiting or running (for tests).
    uint64_t operationCount() const;

private:
    QVOperationQueue(std::string name, uint64_t width) : name_(std::move(name)), width_(width) {}
    void startLocked(std::unique_lock<std::mutex>& lock);
    void run(std::shared_ptr<QVOperation> operation);

    std::string name_;
    mutable std::mutex mutex_;
    uint64_t width_;
    uint64_t running_ = 0;
    std::deque<std::shared_ptr<QVOperation>> waiting_;
};
