#include "QVRuleIndexKeyFilter.h"

#include <algorithm>
#include <functional>

namespace qv::detail {

namespace {

constexpr uint64_t kBitsPerKey = 12;
constexpr int kBitsSetPerKey = 7;

uint64_t mix(uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ull;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

uint64_t keyHash(uint8_t tag, std::string_view key) {
    return mix(std::hash<std::string_view>()(key) ^ (uint64_t(tag) + 1) * 0x9e3779b97f4a7c15ull);
}

}  // namespace

RuleIndexKeyFilter::RuleIndexKeyFilter(uint64_t keyCount)
    : blockCount_(std::max<uint64_t>(1, (keyCount * kBitsPerKey + 511) / 512)) {
    words_.assign(blockCount_ * kWordsPerBlock, 0);
}

void RuleIndexKeyFilter::add(uint8_t tag, std::string_view key) {
    const uint64_t hash = keyHash(tag, key);
    uint64_t* block = &words_[((hash >> 32) * blockCount_ >> 32) * kWordsPerBlock];
    uint64_t bits = mix(hash);
    for (int i = 0; i < kBitsSetPerKey; ++i, bits >>= 9) {
        block[(bits >> 6) & 7] |= uint64_t(1) << (bits & 63);
    }
}

bool RuleIndexKeyFilter::mayContain(uint8_t tag, std::string_view key) const {
    const uint64_t hash = keyHash(tag, key);
    const uint64_t* block = &words_[((hash >> 32) * blockCount_ >> 32) * kWordsPerBlock];
    uint64_t bits = mix(hash);
    for (int i = 0; i < kBitsSetPerKey; ++i, bits >>= 9) {
        if (!(block[(bits >> 6) & 7] & (uint64_t(1) << (bits & 63)))) return false;
    }
    return true;
}

}  // namespace qv::detail
