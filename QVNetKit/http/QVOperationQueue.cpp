#include "QVOperationQueue.h"

#include <vector>

#include "Dispatch.h"

std::shared_ptr<QVOperationQueue> QVOperationQueue::create(std::string name, uint64_t width) {
    return std::shared_ptr<QVOperationQueue>(
        new QVOperationQueue(std::move(name), width == 0 ? 1 : width));
}

void QVOperationQueue::setMaxConcurrentOperationCount(uint64_t width) {
    std::unique_lock lock(mutex_);
    width_ = width == 0 ? 1 : width;
    startLocked(lock);
}

uint64_t QVOperationQueue::maxConcurrentOperationCount() const {
    std::lock_guard lock(mutex_);
    return width_;
}

uint64_t QVOperationQueue::operationCount() const {
    std::lock_guard lock(mutex_);
    return running_ + waiting_.size();
}

void QVOperationQueue::addOperation(std::shared_ptr<QVOperation> operation) {
    if (!operation) return;
    std::unique_lock lock(mutex_);
    waiting_.push_back(std::move(operation));
    startLocked(lock);
}

void QVOperationQueue::addOperationWithBlock(std::function<void()> block) {
    addOperation(std::make_shared<QVOperation>(std::move(block)));
}

void QVOperationQueue::startLocked(std::unique_lock<std::mutex>& lock) {
    std::vector<std::shared_ptr<QVOperation>> starting;
    while (running_ < width_ && !waiting_.empty()) {
        auto op = std::move(waiting_.front());
        waiting_.pop_front();
        // A cancelled operation finishes at once and takes no slot.
        if (op->isCancelled()) continue;
        ++running_;
        starting.push_back(std::move(op));
    }
    lock.unlock();
    auto self = shared_from_this();
    for (auto& op : starting) {
        qv::dispatch::Queue::global()->async([self, op] { self->run(op); });
    }
    lock.lock();
}

void QVOperationQueue::run(std::shared_ptr<QVOperation> operation) {
    if (!operation->isCancelled()) {
        qv::dispatch::BlockingScope blocking;
        auto block = std::move(operation->block_);
        operation->block_ = nullptr;
        if (block) block();
    }
    std::unique_lock lock(mutex_);
    if (running_ > 0) --running_;
    startLocked(lock);
}
