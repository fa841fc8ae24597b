#include "QVDNSSystemResolverThreads.h"

#include <pthread.h>

QVDNSSystemResolverThreads& QVDNSSystemResolverThreads::shared() {
    static auto* const threads = new QVDNSSystemResolverThreads(kThreads, kQueueLimit);
    return *threads;
}

QVDNSSystemResolverThreads::QVDNSSystemResolverThreads(size_t threads, size_t queueLimit)
    : maxThreads_(threads < 1 ? 1 : threads), queueLimit_(queueLimit) {}

QVDNSSystemResolverThreads::~QVDNSSystemResolverThreads() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        queue_.clear();
        threads.swap(threads_);
    }
    wake_.notify_all();
    for (auto& t : threads) t.join();
}

bool QVDNSSystemResolverThreads::submit(std::function<void()> job) {
    if (!job) return false;
    std::unique_lock lock(mutex_);
    if (stopping_ || queue_.size() >= queueLimit_) return false;
    queue_.push_back(std::move(job));
    // A thread is added only when none is free to take the job.
    if (idle_ < queue_.size() && threads_.size() < maxThreads_) {
        threads_.emplace_back([this] { run(); });
        pthread_setname_np(threads_.back().native_handle(), "QV.DNS.SysLib");
    }
    lock.unlock();
    wake_.notify_one();
    return true;
}

size_t QVDNSSystemResolverThreads::pending() const {
    std::lock_guard lock(mutex_);
    return queue_.size() + running_;
}

void QVDNSSystemResolverThreads::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        --idle_;
        if (stopping_) return;
        auto job = std::move(queue_.front());
        queue_.pop_front();
        ++running_;
        lock.unlock();
        job();
        job = nullptr;  // what it holds goes before the job counts as done
        lock.lock();
        --running_;
    }
}
