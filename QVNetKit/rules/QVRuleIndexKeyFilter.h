#pragma once
// A blocked Bloom filter over the keys of an index: most keys a lookup asks
// for are not in the set, and the filter answers those from memory (one cache
// line per key, about 12 bits per key) instead of a database probe. It never
// says no for a key it holds; a yes is confirmed by the database. Internal to
// the rules area.

#include <cstdint>
#include <string_view>
#include <vector>

namespace qv::detail {

class RuleIndexKeyFilter {
public:
    explicit RuleIndexKeyFilter(uint64_t keyCount);
    // `tag` keeps equal texts of different kinds apart (bucket, suffix flag).
    void add(uint8_t tag, std::string_view key);
    bool mayContain(uint8_t tag, std::string_view key) const;
    size_t byteCount() const { return words_.size() * sizeof(uint64_t); }

private:
    static constexpr size_t kWordsPerBlock = 8;  // 512 bits: one cache line
    std::vector<uint64_t> words_;
    uint64_t blockCount_;
};

}  // namespace qv::detail
