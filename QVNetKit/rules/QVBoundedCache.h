#pragma once
// A small thread-safe cache with a count limit. It may drop entries on its own
// (here: an arbitrary one when full); callers must treat a miss as normal.

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qv::detail {

template <class Value>
class BoundedCache {
public:
    explicit BoundedCache(size_t countLimit) : limit_(countLimit ? countLimit : 1) {}

    std::optional<Value> get(std::string_view key) const {
        std::lock_guard lock(mutex_);
        auto it = map_.find(std::string(key));
        if (it == map_.end()) return std::nullopt;
        return it->second;
    }

    // Stores only when `generation` is still the cache's own, so that an
    // answer computed against a database that has since been replaced is
    // not kept.
    void set(std::string_view key, Value value, uint64_t generation) {
        std::lock_guard lock(mutex_);
        if (generation != generation_) return;
        auto it = map_.find(std::string(key));
        if (it != map_.end()) {
            it->second = std::move(value);
            return;
        }
        if (map_.size() >= limit_) map_.erase(map_.begin());
        map_.emplace(std::string(key), std::move(value));
    }

    // Empties the cache and starts a new generation.
    void removeAll() {
        std::lock_guard lock(mutex_);
        map_.clear();
        ++generation_;
    }

    uint64_t generation() const {
        std::lock_guard lock(mutex_);
        return generation_;
    }

    size_t count() const {
        std::lock_guard lock(mutex_);
        return map_.size();
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Value> map_;
    size_t limit_;
    uint64_t generation_ = 0;
};

}  // namespace qv::detail
