#pragma once
// A bounded list, most recent first (index 0), guarded by a spin lock.
// Insertions drop the oldest objects until there is room; nothing looks for
// duplicates, so adding an object already present stores a second copy.
//
// Blocks given to the enumerations run while the lock is held and must not
// call the same list. array() and setArray() bypass the lock: only for an
// owner that has no other thread using the list.
//
// A limit below 1 leaves no room ever: insertions empty the list and store
// nothing.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "ThreadSafeArray.h"

template <class T>
class QVLRUCacheArray {
public:
    using Block = std::function<bool(const T&)>;

    explicit QVLRUCacheArray(int64_t limit) : limit_(limit) {}
    QVLRUCacheArray(const QVLRUCacheArray&) = delete;
    QVLRUCacheArray& operator=(const QVLRUCacheArray&) = delete;

    // Makes room, inserts at index 0 and answers limit minus the new count
    // (0 when now full). A nil object is not stored.
    int64_t addObject(T object) {
        std::lock_guard guard(lock_);
        insertMakingRoom(std::move(object));
        return limit_ - static_cast<int64_t>(array_.size());
    }

    // Inserts only when there is room; nothing changes otherwise.
    bool addOrIgnoreObject(T object) {
        if (qv::detail::isNil(object)) return false;
        std::lock_guard guard(lock_);
        if (!hasRoom()) return false;
        array_.insert(array_.begin(), std::move(object));
        return true;
    }

    // As addObject, answering the object dropped last, if any.
    std::optional<T> addAndRemoveObject(T object) {
        std::lock_guard guard(lock_);
        return insertMakingRoom(std::move(object));
    }

    // Visits from index 0; the first object the block accepts moves to
    // index 0 and the walk stops.
    void enumerateObjectsUsingBlock(const Block& block) {
        if (!block) return;
        std::lock_guard guard(lock_);
        for (size_t i = 0; i < array_.size(); ++i) {
            if (block(array_[i])) {
                std::rotate(array_.begin(), array_.begin() + i, array_.begin() + i + 1);
                return;
            }
        }
    }

    // Visits a snapshot from index 0; every object the block accepts is
    // removed with all its equal occurrences.
    void enumerateAndRemoveObjectsUsingBlock(const Block& block) {
        if (!block) return;
        std::lock_guard guard(lock_);
        const std::vector<T> snapshot = array_;
        for (const T& object : snapshot) {
            if (!block(object)) continue;
            std::erase_if(array_, [&](const T& e) { return qv::detail::objectsEqual(e, object); });
        }
    }

    // Moves the first occurrence of this very object (not merely an equal
    // one) to index 0.
    void moveObjectToFirst(const T& object) {
        std::lock_guard guard(lock_);
        for (size_t i = 0; i < array_.size(); ++i) {
            if (qv::detail::sameObject(array_[i], object)) {
                std::rotate(array_.begin(), array_.begin() + i, array_.begin() + i + 1);
                return;
            }
        }
    }

    void removeAllObjects() {
        std::lock_guard guard(lock_);
        array_.clear();
    }

    bool upToLimited() const {
        std::lock_guard guard(lock_);
        return static_cast<int64_t>(array_.size()) >= limit_;
    }

    int64_t limit() const { return limit_; }
    std::vector<T>& array() { return array_; }
    const std::vector<T>& array() const { return array_; }
    void setArray(std::vector<T> array) { array_ = std::move(array); }

private:
    bool hasRoom() const { return static_cast<int64_t>(array_.size()) + 1 <= limit_; }

    std::optional<T> insertMakingRoom(T object) {
        std::optional<T> dropped;
        if (qv::detail::isNil(object)) return dropped;
        while (!hasRoom() && !array_.empty()) {
            dropped = std::move(array_.back());
            array_.pop_back();
        }
        if (hasRoom()) array_.insert(array_.begin(), std::move(object));
        return dropped;
    }

    mutable qv::detail::SpinLock lock_;
    const int64_t limit_;
    std::vector<T> array_;
};
