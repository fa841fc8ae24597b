#pragma once
// The rule engine's result cache: which rule a session with the same key
// fields got last time, or that it ended on the final rule (the no-rule
// sentinel). Thread-safe with a count limit; like any such cache it may drop
// entries on its own, so a miss is always a normal answer.
//
// Entries carry the cache generation they were computed under. The rule
// manager serves an entry only while that generation is still current, so a
// store that races with a rule change can never be served afterwards, even
// when it lands after the cache was emptied.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

class QVRule;

namespace qv::detail {

// A count-limited map from text keys to values, split into shards with one
// lock each so that concurrent readers rarely meet.
template <class Value>
class ShardedBoundedCache {
public:
    explicit ShardedBoundedCache(size_t countLimit)
        : limitPerShard_(std::max<size_t>(1, (countLimit + kShards - 1) / kShards)),
          countLimit_(countLimit) {}

    std::optional<Value> get(std::string_view key) const {
        const Shard& shard = shardFor(key);
        std::lock_guard lock(shard.mutex);
        auto it = shard.map.find(key);
        if (it == shard.map.end()) return std::nullopt;
        return it->second;
    }

    void set(std::string_view key, Value value) {
        Shard& shard = shardFor(key);
        std::lock_guard lock(shard.mutex);
        auto it = shard.map.find(key);
        if (it != shard.map.end()) {
            it->second = std::move(value);
            return;
        }
        if (shard.map.size() >= limitPerShard_) shard.map.erase(shard.map.begin());
        shard.map.emplace(std::string(key), std::move(value));
    }

    void removeAll() {
        for (auto& shard : shards_) {
            std::lock_guard lock(shard.mutex);
            shard.map.clear();
        }
    }

    size_t count() const {
        size_t total = 0;
        for (const auto& shard : shards_) {
            std::lock_guard lock(shard.mutex);
            total += shard.map.size();
        }
        return total;
    }

    size_t countLimit() const { return countLimit_; }

private:
    static constexpr size_t kShards = 16;
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view text) const {
            return std::hash<std::string_view>()(text);
        }
    };
    struct alignas(64) Shard {
        mutable std::mutex mutex;
        std::unordered_map<std::string, Value, Hash, std::equal_to<>> map;
    };

    Shard& shardFor(std::string_view key) { return shards_[(Hash()(key) >> 7) % kShards]; }
    const Shard& shardFor(std::string_view key) const {
        return shards_[(Hash()(key) >> 7) % kShards];
    }

    std::array<Shard, kShards> shards_;
    size_t limitPerShard_;
    size_t countLimit_;
};

}  // namespace qv::detail

class QVRuleResultCache {
public:
    // One stored answer: a rule (never handed out itself) with, for a rule
    // of the list, its position in the list of the entry's generation; or,
    // without a rule, the no-rule sentinel.
    struct Entry {
        static constexpr uint32_t kNoPosition = UINT32_MAX;
        std::shared_ptr<const QVRule> rule;
        uint64_t generation = 0;
        uint32_t position = kNoPosition;
    };

    explicit QVRuleResultCache(size_t capacity) : cache_(capacity) {}

    // A fresh copy of the stored rule, or nullptr for the sentinel and for a
    // missing entry; `found` tells the two apart.
    std::shared_ptr<QVRule> ruleForKey(std::string_view key, bool* found) const;
    // Stores a copy of `rule`, or the sentinel for nullptr. An empty key is
    // ignored.
    void setRule(const std::shared_ptr<QVRule>& rule, std::string_view key);
    void removeAllObjects() { cache_.removeAll(); }

    // The engine's own forms: the stored entry as it is, and a store of an
    // object the caller will not change again, with its generation.
    std::optional<Entry> entryForKey(std::string_view key) const { return cache_.get(key); }
    void storeEntry(std::string_view key, Entry entry);

    size_t count() const { return cache_.count(); }
    size_t capacity() const { return cache_.countLimit(); }

private:
    qv::detail::ShardedBoundedCache<Entry> cache_;
};
