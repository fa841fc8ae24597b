#pragma once
// A bounded map with a recency order of its keys, most recent first (index 0),
// guarded by a spin lock. Insertions evict keys from the end of the order
// until there is room.
//
// Insertion does not look for the key: adding a key already present lists it
// twice while the map holds one value, and when the older listing is later
// evicted the value goes while the newer listing stays. Refresh a present key
// with moveToFirst() and use addObject() for new keys.
//
// The enumeration block runs while the lock is held and must not call the
// same map. dic(), orderKeys(), setDic() and setOrderKeys() bypass the lock.
// A limit below 1 leaves no room ever: insertions evict everything and store
// nothing.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ThreadSafeArray.h"

template <class K, class V, class Hash = std::hash<K>, class KeyEqual = std::equal_to<K>>
class QVLRUCacheDictionary {
public:
    using Map = std::unordered_map<K, V, Hash, KeyEqual>;
    using Block = std::function<bool(const V&)>;

    explicit QVLRUCacheDictionary(int64_t limit) : limit_(limit) {}
    QVLRUCacheDictionary(const QVLRUCacheDictionary&) = delete;
    QVLRUCacheDictionary& operator=(const QVLRUCacheDictionary&) = delete;

    // Makes room, lists the key first, stores the value; answers limit minus
    // the number of listed keys. A nil key or value is not stored.
    int64_t addObject(V object, K key) {
        std::lock_guard guard(lock_);
        insertMakingRoom(std::move(object), std::move(key));
        return limit_ - static_cast<int64_t>(orderKeys_.size());
    }

    // Stores only when there is room; nothing changes otherwise.
    bool addOrIgnoreObject(V object, K key) {
        if (qv::detail::isNil(object) || qv::detail::isNil(key)) return false;
        std::lock_guard guard(lock_);
        if (!hasRoom()) return false;
        orderKeys_.insert(orderKeys_.begin(), key);
        dic_.insert_or_assign(std::move(key), std::move(object));
        return true;
    }

    // As addObject, answering the value of the key evicted last, if any.
    std::optional<V> addAndRemoveObject(V object, K key) {
        std::lock_guard guard(lock_);
        return insertMakingRoom(std::move(object), std::move(key));
    }

    // Visits the values in the map's own order (not the recency order); the
    // key of the first value the block accepts moves to the front.
    void enumerateObjectsUsingBlock(const Block& block) {
        if (!block) return;
        std::lock_guard guard(lock_);
        for (const auto& [key, value] : dic_) {
            if (block(value)) {
                moveToFirstLocked(key);
                return;
            }
        }
    }

    bool hasKey(const K& key) const {
        std::lock_guard guard(lock_);
        return dic_.find(key) != dic_.end();
    }

    // Leaves the order unchanged.
    std::optional<V> objectForKey(const K& key) const {
        std::lock_guard guard(lock_);
        auto it = dic_.find(key);
        if (it == dic_.end()) return std::nullopt;
        return it->second;
    }

    // Removes every listing of the key and lists it first.
    void moveToFirst(const K& key) {
        if (qv::detail::isNil(key)) return;
        std::lock_guard guard(lock_);
        moveToFirstLocked(key);
    }

    void removeAllObjects() {
        std::lock_guard guard(lock_);
        orderKeys_.clear();
        dic_.clear();
    }

    bool upToLimited() const {
        std::lock_guard guard(lock_);
        return static_cast<int64_t>(orderKeys_.size()) >= limit_;
    }

    int64_t limit() const { return limit_; }
    Map& dic() { return dic_; }
    std::vector<K>& orderKeys() { return orderKeys_; }
    void setDic(Map dic) { dic_ = std::move(dic); }
    void setOrderKeys(std::vector<K> keys) { orderKeys_ = std::move(keys); }

private:
    bool hasRoom() const { return static_cast<int64_t>(orderKeys_.size()) + 1 <= limit_; }

    std::optional<V> insertMakingRoom(V object, K key) {
        std::optional<V> evicted;
        if (qv::detail::isNil(object) || qv::detail::isNil(key)) return evicted;
        while (!hasRoom() && !orderKeys_.empty()) {
            K oldest = std::move(orderKeys_.back());
            orderKeys_.pop_back();
            auto it = dic_.find(oldest);
            if (it != dic_.end()) {
                evicted = std::move(it->second);
                dic_.erase(it);
            } else {
                evicted.reset();
            }
        }
        if (hasRoom()) {
            orderKeys_.insert(orderKeys_.begin(), key);
            dic_.insert_or_assign(std::move(key), std::move(object));
        }
        return evicted;
    }

    void moveToFirstLocked(const K& key) {
        K moved = key;  // key may refer into orderKeys_ or dic_
        std::erase_if(orderKeys_, [&](const K& k) { return KeyEqual{}(k, moved); });
        orderKeys_.insert(orderKeys_.begin(), std::move(moved));
    }

    mutable qv::detail::SpinLock lock_;
    const int64_t limit_;
    Map dic_;
    std::vector<K> orderKeys_;
};
