#pragma once
// One published, immutable object that many threads read at a high rate and
// one writer replaces now and then (the rule engine's match state).
//
// Readers take no lock and touch no shared reference count: a reader
// announces the epoch it started in on its own cache line, then reads the
// raw pointer. A replaced object is kept until every reader that could still
// hold it has finished (epoch-based reclamation), then released by the next
// publication or by the first reader that finds it free.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace qv::detail {

// Per-thread read sections over all published states of the process.
class PublishedStateEpochs {
public:
    // Begins a read section (sections nest); returns nothing useful.
    static void enter();
    static void leave();
    // Starts a new epoch and answers the one that ended: a state retired
    // with that number is free once `isQuiescent` says so.
    static uint64_t advance();
    // Whether no read section that began in `epoch` or earlier is still open.
    static bool isQuiescent(uint64_t epoch);
};

template <class T>
class PublishedState {
public:
    PublishedState() = default;
    PublishedState(const PublishedState&) = delete;
    PublishedState& operator=(const PublishedState&) = delete;

    // A read section: `get()` stays valid until the reader goes away.
    class Reader {
    public:
        explicit Reader(const PublishedState& owner) : owner_(owner) {
            PublishedStateEpochs::enter();
            value_ = owner.pointer_.load(std::memory_order_seq_cst);
        }
        ~Reader() {
            PublishedStateEpochs::leave();
            if (owner_.retiredPending_.load(std::memory_order_relaxed)) owner_.reclaim(false);
        }
        Reader(const Reader&) = delete;
        Reader& operator=(const Reader&) = delete;
        const T* get() const { return value_; }
        const T* operator->() const { return value_; }

    private:
        const PublishedState& owner_;
        const T* value_ = nullptr;
    };

    // A strong reference to the current object (takes the writer's lock).
    std::shared_ptr<const T> current() const {
        std::lock_guard lock(mutex_);
        return current_;
    }

    // Replaces the object; callers serialise their publications.
    void publish(std::shared_ptr<const T> value) {
        std::shared_ptr<const T> old;
        {
            std::lock_guard lock(mutex_);
            old = std::move(current_);
            current_ = std::move(value);
            pointer_.store(current_.get(), std::memory_order_seq_cst);
            const uint64_t epoch = PublishedStateEpochs::advance();
            if (old) {
                retired_.emplace_back(epoch, std::move(old));
                retiredPending_.store(true, std::memory_order_relaxed);
            }
        }
        reclaim(true);
    }

    size_t retiredCount() const {
        std::lock_guard lock(mutex_);
        return retired_.size();
    }

private:
    void reclaim(bool wait) const {
        std::vector<std::shared_ptr<const T>> freed;
        {
            std::unique_lock lock(mutex_, std::defer_lock);
            if (wait) {
                lock.lock();
            } else if (!lock.try_lock()) {
                return;
            }
            for (auto it = retired_.begin(); it != retired_.end();) {
                if (PublishedStateEpochs::isQuiescent(it->first)) {
                    freed.push_back(std::move(it->second));
                    it = retired_.erase(it);
                } else {
                    ++it;
                }
            }
            retiredPending_.store(!retired_.empty(), std::memory_order_relaxed);
        }
        // The objects are released here, outside the lock.
    }

    mutable std::mutex mutex_;
    std::shared_ptr<const T> current_;
    std::atomic<const T*> pointer_{nullptr};
    mutable std::vector<std::pair<uint64_t, std::shared_ptr<const T>>> retired_;
    mutable std::atomic<bool> retiredPending_{false};
};

}  // namespace qv::detail
