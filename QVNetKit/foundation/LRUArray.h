#pragma once
// A least-recently-used set of fixed capacity. Every read and change runs on
// the set's own serial queue "com.quavex.LRUArray.serial": changes are queued
// and return at once, reads wait for the queue, so a read issued after a
// change from the same thread sees that change.
//
// Lookups go through a hash map (constant time), recency is a linked list:
// adding, touching, removing and evicting never scan. Only objectAtIndex,
// removeObjectAtIndex, the objectCheck walk and the enumeration walk the list.
//
// Queued changes hold only a weak reference: a set released while a change is
// still queued drops that change. The enumeration block and the eviction
// callback run on the set's queue.

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Dispatch.h"
#include "QVError.h"
#include "ThreadSafeArray.h"

template <class T, class Hash = std::hash<T>, class KeyEqual = std::equal_to<T>>
class LRUArray : public std::enable_shared_from_this<LRUArray<T, Hash, KeyEqual>> {
    struct Passkey {};

public:
    using EvictionBlock = std::function<void(const T&)>;
    using Block = std::function<bool(const T&)>;

    // nullptr for capacity 0, with error (when given) set to
    // "InvalidCapacityException" / "Capacity must be greater than 0".
    static std::shared_ptr<LRUArray> create(uint64_t capacity, QVError* error = nullptr) {
        if (capacity == 0) {
            if (error)
                *error = QVError{"InvalidCapacityException", 0, "Capacity must be greater than 0"};
            return nullptr;
        }
        return std::make_shared<LRUArray>(Passkey{}, capacity);
    }

    LRUArray(Passkey, uint64_t capacity)
        : queue_(qv::dispatch::Queue::create("com.quavex.LRUArray.serial")), capacity_(capacity) {}
    LRUArray(const LRUArray&) = delete;
    LRUArray& operator=(const LRUArray&) = delete;

    void addObject(T object) { addObject(std::move(object), false); }

    // Queued. An object already held (or, with objectCheck, an equal object
    // of the same class found by walking) becomes the most recent without
    // eviction; a new one evicts the least recent when the set is full.
    void addObject(T object, bool objectCheck) {
        if (qv::detail::isNil(object)) return;
        enqueue([object = std::move(object), objectCheck](LRUArray& self) mutable {
            self.insert(std::move(object), objectCheck);
        });
    }

    // The object at that position (0 = most recent), which then becomes the
    // most recent.
    std::optional<T> objectAtIndex(uint64_t index) {
        std::optional<T> result;
        if (index >= count()) return result;
        queue_->sync([&] {
            if (index >= list_.size()) return;
            auto it = std::next(list_.begin(), static_cast<std::ptrdiff_t>(index));
            list_.splice(list_.begin(), list_, it);
            result = list_.front();
        });
        return result;
    }

    // Does not change the order.
    bool containsObject(const T& object) {
        if (qv::detail::isNil(object)) return false;
        bool found = false;
        queue_->sync([&] { found = nodeMap_.find(object) != nodeMap_.end(); });
        return found;
    }

    // Queued.
    void removeObject(T object) {
        if (qv::detail::isNil(object)) return;
        enqueue([object = std::move(object)](LRUArray& self) {
            auto it = self.nodeMap_.find(object);
            if (it == self.nodeMap_.end()) return;
            auto node = it->second;
            self.nodeMap_.erase(it);
            self.list_.erase(node);
        });
    }

    // Queued; ignored at once when the index is not below the count.
    void removeObjectAtIndex(uint64_t index) {
        if (index >= count()) return;
        enqueue([index](LRUArray& self) {
            if (index >= self.list_.size()) return;
            auto node = std::next(self.list_.begin(), static_cast<std::ptrdiff_t>(index));
            self.nodeMap_.erase(*node);
            self.list_.erase(node);
        });
    }

    // Queued.
    void removeAllObjects() {
        enqueue([](LRUArray& self) {
            self.nodeMap_.clear();
            self.list_.clear();
        });
    }

    // Most recent first.
    std::vector<T> allObjects() {
        std::vector<T> all;
        queue_->sync([&] { all.assign(list_.begin(), list_.end()); });
        return all;
    }

    std::optional<T> mostRecentObject() {
        std::optional<T> result;
        queue_->sync([&] {
            if (!list_.empty()) result = list_.front();
        });
        return result;
    }

    std::optional<T> lastRecentObject() {
        std::optional<T> result;
        queue_->sync([&] {
            if (!list_.empty()) result = list_.back();
        });
        return result;
    }

    uint64_t count() {
        uint64_t n = 0;
        queue_->sync([&] { n = list_.size(); });
        return n;
    }

    uint64_t capacity() const { return capacity_; }

    // Visits from the most recent; the first object the block accepts becomes
    // the most recent and the walk stops. The block runs on the set's queue
    // and must not call this set's waiting operations.
    void enumerateObjectsUsingBlock(const Block& block) {
        if (!block || count() == 0) return;
        queue_->sync([&] {
            for (auto it = list_.begin(); it != list_.end(); ++it) {
                if (block(*it)) {
                    list_.splice(list_.begin(), list_, it);
                    return;
                }
            }
        });
    }

    EvictionBlock onInternalEviction() const {
        std::lock_guard guard(evictionMutex_);
        return onInternalEviction_;
    }
    void setOnInternalEviction(EvictionBlock block) {
        std::lock_guard guard(evictionMutex_);
        onInternalEviction_ = std::move(block);
    }

private:
    using List = std::list<T>;

    template <class F>
    void enqueue(F step) {
        std::weak_ptr<LRUArray> weak = this->weak_from_this();
        queue_->async([weak, step = std::move(step)]() mutable {
            if (auto self = weak.lock()) step(*self);
        });
    }

    void insert(T object, bool objectCheck) {
        auto found = list_.end();
        if (auto it = nodeMap_.find(object); it != nodeMap_.end()) {
            found = it->second;
        } else if (objectCheck) {
            for (auto node = list_.begin(); node != list_.end(); ++node) {
                if (qv::detail::sameClass(*node, object) &&
                    qv::detail::objectsEqual(*node, object)) {
                    found = node;
                    break;
                }
            }
        }

        if (found != list_.end()) {
            if (!qv::detail::sameObject(*found, object)) {
                // An equal object under another identity takes the node over.
                nodeMap_.erase(*found);
                nodeMap_.insert_or_assign(object, found);
            }
            *found = std::move(object);
            list_.splice(list_.begin(), list_, found);
            return;
        }

        if (list_.size() >= capacity_) {
            T evicted = std::move(list_.back());
            nodeMap_.erase(evicted);
            list_.pop_back();
            if (auto callback = onInternalEviction()) callback(evicted);
        }
        list_.push_front(object);
        nodeMap_.insert_or_assign(std::move(object), list_.begin());
    }

    const qv::dispatch::QueuePtr queue_;
    const uint64_t capacity_;
    List list_;  // front: most recent
    std::unordered_map<T, typename List::iterator, Hash, KeyEqual> nodeMap_;
    mutable std::mutex evictionMutex_;
    EvictionBlock onInternalEviction_;
};
