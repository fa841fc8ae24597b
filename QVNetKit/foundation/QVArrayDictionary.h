#pragma once
// Maps a key to a list of values kept in insertion order (header fields: one
// key per normalised field name, several values per field). No lock: the
// owner serialises access. A key stays present, with no values, after its
// last value was removed by value.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ThreadSafeArray.h"

template <class K, class V, class Hash = std::hash<K>, class KeyEqual = std::equal_to<K>>
class QVArrayDictionary {
public:
    using Map = std::unordered_map<K, std::vector<V>, Hash, KeyEqual>;

    // Appends the value to the key's list. A nil key or value is ignored.
    void addObject(V object, K key) {
        if (qv::detail::isNil(object) || qv::detail::isNil(key)) return;
        dic_[std::move(key)].push_back(std::move(object));
    }

    // Removes every value equal to object from the key's list; false when the
    // key has no such value.
    bool removeObject(const V& object, const K& key) {
        auto it = dic_.find(key);
        if (it == dic_.end()) return false;
        auto removed = std::erase_if(
            it->second, [&](const V& v) { return qv::detail::objectsEqual(v, object); });
        return removed > 0;
    }

    // The first value stored for the key.
    std::optional<V> objectForKey(const K& key) const {
        auto it = dic_.find(key);
        if (it == dic_.end() || it->second.empty()) return std::nullopt;
        return it->second.front();
    }

    // The key's whole list, or nullptr when the key is absent. The pointer is
    // valid until the next change of this dictionary.
    const std::vector<V>* arrayForKey(const K& key) const {
        auto it = dic_.find(key);
        return it == dic_.end() ? nullptr : &it->second;
    }

    int64_t countOfKey(const K& key) const {
        auto it = dic_.find(key);
        return it == dic_.end() ? 0 : static_cast<int64_t>(it->second.size());
    }

    void removeKey(const K& key) { dic_.erase(key); }
    void removeAllKeys() { dic_.clear(); }

    // All keys, in no defined order, keys without values included.
    std::vector<K> allKeys() const {
        std::vector<K> keys;
        keys.reserve(dic_.size());
        for (const auto& entry : dic_) keys.push_back(entry.first);
        return keys;
    }

    int64_t keyCount() const { return static_cast<int64_t>(dic_.size()); }

private:
    Map dic_;
};
