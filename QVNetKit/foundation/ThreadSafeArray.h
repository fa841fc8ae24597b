#pragma once
// A list that many threads may share. The protection is chosen at
// construction, so each owner picks what suits its access pattern:
//
//   0 recursive monitor    1 lock             2 unfair (spin) lock
//   3 POSIX mutex          4 serial queue     5 semaphore with count 1
//
// Any other kind (6 included) leaves the list without protection, and then
// every operation does nothing: counts are 0, lookups empty, index lookups -1.
//
// Elements compare with their own equality. For std::shared_ptr elements that
// means the pointees' operator== when the pointee type has one (identity
// otherwise), so a list of shared objects behaves like a list of values.
//
// Kinds 1, 2, 3 and 5 are not recursive and kind 4 runs every operation
// synchronously on the list's queue: never call the list from inside its own
// protection (there is no way to do so through this interface).
//
// This header also holds the small helpers shared by the engine's other
// containers (qv::detail).

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <concepts>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include "Dispatch.h"

namespace qv::detail {

template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// The "nil" of an element type: an empty pointer or optional. Plain values are
// never nil.
template <class T>
bool isNil(const T& value) {
    if constexpr (std::is_pointer_v<T> || IsSharedPtr<T>::value) {
        return value == nullptr;
    } else if constexpr (IsOptional<T>::value) {
        return !value.has_value();
    } else {
        (void)value;
        return false;
    }
}

// Equality of stored objects: shared objects compare by content when their
// type can, values by operator==.
template <class T>
bool objectsEqual(const T& a, const T& b) {
    if constexpr (IsSharedPtr<T>::value) {
        if (a == b) return true;
        if (!a || !b) return false;
        if constexpr (std::equality_comparable<typename T::element_type>) {
            return *a == *b;
        } else {
            return false;
        }
    } else {
        return a == b;
    }
}

// Identity of stored objects: the same instance for pointers; values have no
// identity beyond equality.
template <class T>
bool sameObject(const T& a, const T& b) {
    return a == b;
}

// True when both objects are of exactly the same dynamic type.
template <class T>
bool sameClass(const T& a, const T& b) {
    if constexpr (IsSharedPtr<T>::value) {
        if constexpr (std::is_polymorphic_v<typename T::element_type>) {
            if (!a || !b) return !a && !b;
            return typeid(*a) == typeid(*b);
        }
    }
    (void)a;
    (void)b;
    return true;
}

// Stand-in for the platform's unfair lock: a test-and-test-and-set spin lock
// that yields the processor after a short spin. Meant for short sections.
class SpinLock {
public:
    void lock() noexcept {
        for (;;) {
            if (!flag_.exchange(true, std::memory_order_acquire)) return;
            unsigned spins = 0;
            while (flag_.load(std::memory_order_relaxed)) {
                if (++spins >= 64) {
                    spins = 0;
                    std::this_thread::yield();
                }
            }
        }
    }
    bool try_lock() noexcept {
        return !flag_.load(std::memory_order_relaxed) &&
               !flag_.exchange(true, std::memory_order_acquire);
    }
    void unlock() noexcept { flag_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> flag_{false};
};

// A POSIX mutex with default attributes.
class PosixMutex {
public:
    PosixMutex() = default;
    PosixMutex(const PosixMutex&) = delete;
    PosixMutex& operator=(const PosixMutex&) = delete;
    ~PosixMutex() { pthread_mutex_destroy(&mutex_); }
    void lock() noexcept { pthread_mutex_lock(&mutex_); }
    void unlock() noexcept { pthread_mutex_unlock(&mutex_); }

private:
    pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
};

// The protection of one thread-safe container, of the kind chosen at
// construction. Kinds 4 (serial queue) and 6 (concurrent queue) run blocks on
// the container's own queue; 6 runs reads side by side and writes as barriers.
class ContainerLock {
public:
    // maxKind is the highest kind the container accepts; higher kinds leave
    // it unprotected.
    ContainerLock(uint64_t kind, uint64_t maxKind, const char* serialLabel,
                  const char* concurrentLabel = nullptr)
        : kind_(kind) {
        if (kind > maxKind) return;
        switch (kind) {
            case 0:
                lock_.emplace<std::recursive_mutex>();
                break;
            case 1:
                lock_.emplace<std::mutex>();
                break;
            case 2:
                lock_.emplace<SpinLock>();
                break;
            case 3:
                lock_.emplace<PosixMutex>();
                break;
            case 4:
                lock_.emplace<dispatch::QueuePtr>(
                    dispatch::Queue::create(serialLabel, dispatch::QueueKind::Serial));
                break;
            case 5:
                lock_.emplace<std::unique_ptr<dispatch::Semaphore>>(
                    std::make_unique<dispatch::Semaphore>(1));
                break;
            case 6:
                lock_.emplace<dispatch::QueuePtr>(
                    dispatch::Queue::create(concurrentLabel ? concurrentLabel : serialLabel,
                                            dispatch::QueueKind::Concurrent));
                break;
            default:
                break;
        }
    }
    ContainerLock(const ContainerLock&) = delete;
    ContainerLock& operator=(const ContainerLock&) = delete;

    uint64_t kind() const { return kind_; }
    bool valid() const { return !std::holds_alternative<std::monostate>(lock_); }
    // True for the queue kinds, whose writes may be submitted without waiting.
    bool queued() const { return std::holds_alternative<dispatch::QueuePtr>(lock_); }

    // Runs f under the protection and waits for it. Returns false (without
    // running f) when the container has none. On the concurrent queue a read
    // runs beside other reads; anything else runs alone.
    template <class F>
    bool read(F&& f) {
        return run(f, false);
    }
    template <class F>
    bool write(F&& f) {
        return run(f, true);
    }

    // Queue kinds: submits the write and returns at once (a barrier on the
    // concurrent queue). Blocks of one queue run in submission order, so a
    // later read from the same thread sees the write. Other kinds: as write().
    bool writeAsync(dispatch::Block block) {
        if (auto* q = std::get_if<dispatch::QueuePtr>(&lock_)) {
            (*q)->barrierAsync(std::move(block));
            return true;
        }
        return write(block);
    }

    // Waits until every write submitted so far has run.
    void flush() {
        if (auto* q = std::get_if<dispatch::QueuePtr>(&lock_)) (*q)->barrierSync([] {});
    }

private:
    template <class F>
    bool run(F& f, bool exclusive) {
        switch (lock_.index()) {
            case 1: {
                std::lock_guard guard(std::get<1>(lock_));
                f();
                return true;
            }
            case 2: {
                std::lock_guard guard(std::get<2>(lock_));
                f();
                return true;
            }
            case 3: {
                std::lock_guard guard(std::get<3>(lock_));
                f();
                return true;
            }
            case 4: {
                std::lock_guard guard(std::get<4>(lock_));
                f();
                return true;
            }
            case 5: {
                auto& q = std::get<5>(lock_);
                if (exclusive) {
                    q->barrierSync([&] { f(); });
                } else {
                    q->sync([&] { f(); });
                }
                return true;
            }
            case 6: {
                auto& sem = *std::get<6>(lock_);
                sem.wait();
                struct Signal {
                    dispatch::Semaphore& s;
                    ~Signal() { s.signal(); }
                } signal{sem};
                f();
                return true;
            }
            default:
                return false;
        }
    }

    uint64_t kind_;
    std::variant<std::monostate, std::recursive_mutex, std::mutex, SpinLock, PosixMutex,
                 dispatch::QueuePtr, std::unique_ptr<dispatch::Semaphore>>
        lock_;
};

}  // namespace qv::detail

template <class T>
class ThreadSafeArray {
public:
    // What indexOfObject answers for an absent object.
    static constexpr int64_t NotFound = std::numeric_limits<int64_t>::max();

    ThreadSafeArray() : ThreadSafeArray(0) {}
    explicit ThreadSafeArray(uint64_t type) : lock_(type, 5, "com.quavex.array.thread.safe") {}
    ThreadSafeArray(const ThreadSafeArray&) = delete;
    ThreadSafeArray& operator=(const ThreadSafeArray&) = delete;

    uint64_t type() const { return lock_.kind(); }

    uint64_t count() const {
        uint64_t n = 0;
        lock_.read([&] { n = array_.size(); });
        return n;
    }

    // A nil object (empty pointer or optional) is ignored.
    void addObject(T object) {
        if (qv::detail::isNil(object)) return;
        lock_.write([&] { array_.push_back(std::move(object)); });
    }

    void removeObjectAtIndex(int64_t index) {
        lock_.write([&] {
            if (index >= 0 && static_cast<uint64_t>(index) < array_.size()) {
                array_.erase(array_.begin() + index);
            }
        });
    }

    // Removes every element equal to object.
    void removeObject(const T& object) {
        lock_.write([&] {
            std::erase_if(array_, [&](const T& e) { return qv::detail::objectsEqual(e, object); });
        });
    }

    // Negative indexes and indexes past the end give nothing.
    std::optional<T> objectAtIndex(int64_t index) const {
        std::optional<T> result;
        lock_.read([&] {
            if (static_cast<uint64_t>(index) < array_.size()) result = array_[index];
        });
        return result;
    }

    std::optional<T> firstObject() const {
        std::optional<T> result;
        lock_.read([&] {
            if (!array_.empty()) result = array_.front();
        });
        return result;
    }

    // Index of the first equal element; NotFound when absent; -1 for a nil
    // object or an unprotected list.
    int64_t indexOfObject(const T& object) const {
        if (qv::detail::isNil(object)) return -1;
        int64_t result = -1;
        lock_.read([&] {
            result = NotFound;
            for (size_t i = 0; i < array_.size(); ++i) {
                if (qv::detail::objectsEqual(array_[i], object)) {
                    result = static_cast<int64_t>(i);
                    break;
                }
            }
        });
        return result;
    }

    std::vector<T> copyArray() const {
        std::vector<T> copy;
        lock_.read([&] { copy = array_; });
        return copy;
    }

    void removeAllObjects() {
        lock_.write([&] { array_.clear(); });
    }

private:
    mutable qv::detail::ContainerLock lock_;
    std::vector<T> array_;
};
