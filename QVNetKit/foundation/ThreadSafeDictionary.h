#pragma once
// A map that many threads may share, with the protection chosen at
// construction (see ThreadSafeArray.h for kinds 0 to 5). Maps also take
//
//   6 concurrent queue: reads run side by side, writes are barriers.
//
// With the queue kinds (4 and 6) writes are submitted without waiting and
// reads wait for their block; all blocks of one map run on its own queue in
// submission order, so a read issued after a write by the same thread sees
// that write. Any kind above 6 leaves the map unprotected and inert.
//
// Keys and values that are "nil" (empty pointers or optionals) are ignored by
// writes and answer nothing on reads.

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ThreadSafeArray.h"

namespace qv::detail {
// Reads a property-list file (stored as a JSON object on this platform) into
// out. False when the file is missing, unreadable or not such a dictionary.
bool readPropertyListDictionary(const std::string& path, nlohmann::json& out);
}  // namespace qv::detail

template <class K, class V, class Hash = std::hash<K>, class KeyEqual = std::equal_to<K>>
class ThreadSafeDictionary {
public:
    using Map = std::unordered_map<K, V, Hash, KeyEqual>;

    ThreadSafeDictionary() : ThreadSafeDictionary(0) {}
    explicit ThreadSafeDictionary(uint64_t type)
        : lock_(type, 6, "dictionary.thread.safe", "dictionary.thread.safe.barrier") {}

    // Fills the map from a property-list file; a missing file, or one that is
    // not a dictionary, gives an empty map. Entries whose value does not
    // convert to V are skipped. Callers include <nlohmann/json.hpp>.
    template <class Json = nlohmann::json>
    ThreadSafeDictionary(const std::string& file, uint64_t type) : ThreadSafeDictionary(type) {
        Json dict;
        if (!qv::detail::readPropertyListDictionary(file, dict)) return;
        for (auto it = dict.begin(); it != dict.end(); ++it) {
            try {
                V value = it.value().template get<V>();
                K key(it.key());
                if (qv::detail::isNil(value) || qv::detail::isNil(key)) continue;
                map_.insert_or_assign(std::move(key), std::move(value));
            } catch (...) {
                // A value of another type than the map holds: leave it out.
            }
        }
    }

    ThreadSafeDictionary(const ThreadSafeDictionary&) = delete;
    ThreadSafeDictionary& operator=(const ThreadSafeDictionary&) = delete;

    virtual ~ThreadSafeDictionary() {
        // Queued writes refer to this map; let them finish first.
        lock_.flush();
    }

    uint64_t type() const { return lock_.kind(); }

    virtual uint64_t count() const {
        uint64_t n = 0;
        lock_.read([&] { n = map_.size(); });
        return n;
    }

    std::optional<V> objectForKey(const K& key) const {
        if (qv::detail::isNil(key)) return std::nullopt;
        std::optional<V> result;
        lock_.read([&] {
            auto it = map_.find(key);
            if (it != map_.end()) result = it->second;
        });
        return result;
    }

    // Replaces an earlier value; a nil value or key is ignored.
    virtual void setObject(V object, K key) {
        if (qv::detail::isNil(object) || qv::detail::isNil(key)) return;
        if (lock_.queued()) {
            lock_.writeAsync([this, object = std::move(object), key = std::move(key)]() mutable {
                map_.insert_or_assign(std::move(key), std::move(object));
            });
        } else {
            lock_.write([&] { map_.insert_or_assign(std::move(key), std::move(object)); });
        }
    }

    virtual void removeObjectForKey(const K& key) {
        if (qv::detail::isNil(key)) return;
        if (lock_.queued()) {
            lock_.writeAsync([this, key] { map_.erase(key); });
        } else {
            lock_.write([&] { map_.erase(key); });
        }
    }

    virtual void removeAllObjects() {
        if (lock_.queued()) {
            lock_.writeAsync([this] { map_.clear(); });
        } else {
            lock_.write([&] { map_.clear(); });
        }
    }

    // A snapshot of the keys, in no defined order.
    virtual std::vector<K> allKeys() const {
        std::vector<K> keys;
        lock_.read([&] {
            keys.reserve(map_.size());
            for (const auto& entry : map_) keys.push_back(entry.first);
        });
        return keys;
    }

    // A snapshot of the whole map.
    Map copy() const {
        Map snapshot;
        lock_.read([&] { snapshot = map_; });
        return snapshot;
    }

private:
    mutable qv::detail::ContainerLock lock_;
    Map map_;
};
