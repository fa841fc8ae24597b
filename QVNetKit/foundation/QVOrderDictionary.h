#pragma once
// A map with an explicit key order, oldest first (index 0). No lock: the
// owner serialises access.
//
// setObject() appends the key without looking whether it is listed already;
// refresh a present key with moveToLast() or moveToFirst(). The order is not
// compared with the map, so moving a key that has no value lists it all the
// same. The removals from either end assume each key is listed once.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ThreadSafeArray.h"

template <class K, class V, class Hash = std::hash<K>, class KeyEqual = std::equal_to<K>>
class QVOrderDictionary {
public:
    using Map = std::unordered_map<K, V, Hash, KeyEqual>;

    // Stores the value and appends the key to the end of the order. A nil key
    // or value is ignored.
    void setObject(V object, K key) {
        if (qv::detail::isNil(object) || qv::detail::isNil(key)) return;
        orderKeys_.push_back(key);
        dic_.insert_or_assign(std::move(key), std::move(object));
    }

    // Leaves the order unchanged.
    std::optional<V> objectForKey(const K& key) const {
        auto it = dic_.find(key);
        if (it == dic_.end()) return std::nullopt;
        return it->second;
    }

    // Removes the value and every listing of the key.
    void removeObjectForKey(const K& key) {
        K removed = key;  // key may refer into orderKeys_
        dic_.erase(removed);
        unlist(removed);
    }

    void removeAllObjects() {
        dic_.clear();
        orderKeys_.clear();
    }

    void moveToFirst(const K& key) {
        if (qv::detail::isNil(key)) return;
        K moved = key;
        unlist(moved);
        orderKeys_.insert(orderKeys_.begin(), std::move(moved));
    }

    void moveToLast(const K& key) {
        if (qv::detail::isNil(key)) return;
        K moved = key;
        unlist(moved);
        orderKeys_.push_back(std::move(moved));
    }

    // Removes the first min(n, keyCount) keys, front first, from the order and
    // the map. n below 1 does nothing.
    void removeFirstCount(int64_t n) {
        for (int64_t i = 0; i < n && !orderKeys_.empty(); ++i) {
            removeObjectForKey(orderKeys_.front());
        }
    }
    void removeFirst() { removeFirstCount(1); }

    // Removes the last min(n, keyCount) keys, from the end backwards.
    void removeLastCount(int64_t n) {
        for (int64_t i = 0; i < n && !orderKeys_.empty(); ++i) {
            removeObjectForKey(orderKeys_.back());
        }
    }
    void removeLast() { removeLastCount(1); }

    // The order itself, front first. It changes with the map: to remove keys
    // while walking it, walk a copy.
    const std::vector<K>& allKeys() const { return orderKeys_; }
    // The backing map itself.
    const Map& dictionary() const { return dic_; }
    int64_t keyCount() const { return static_cast<int64_t>(orderKeys_.size()); }

    Map& dic() { return dic_; }
    std::vector<K>& orderKeys() { return orderKeys_; }
    void setDic(Map dic) { dic_ = std::move(dic); }
    void setOrderKeys(std::vector<K> keys) { orderKeys_ = std::move(keys); }

private:
    void unlist(const K& key) {
        std::erase_if(orderKeys_, [&](const K& k) { return KeyEqual{}(k, key); });
    }

    Map dic_;
    std::vector<K> orderKeys_;
};
