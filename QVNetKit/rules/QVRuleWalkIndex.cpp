#include "QVRuleWalkIndex.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <optional>

#include "QVConnectSession.h"
#include "QVRule.h"
#include "cidr_addr.h"

namespace qv::detail {

namespace {

// Logical rules nest at most eight levels when parsed; this only guards
// against hand-built cycles.
constexpr int kMaxKeyDepth = 16;
// A port rule is indexed by each of its ports only while it has this few.
constexpr int64_t kMaxIndexedPorts = 64;

enum class KeyKind {
    DomainExact,
    DomainSuffix,
    Keyword,
    PatternTail,
    DestinationBlock,
    SourceBlock,
    DestinationPort,
    SourcePort,
    InboundPort,
    ProcessName,
};

struct RuleKey {
    KeyKind kind = KeyKind::DomainExact;
    std::string text;
    RuleBlockTable::Block block;
    int64_t port = 0;
    bool hostField = false;
};

uint64_t nextPowerOfTwo(uint64_t n) {
    uint64_t p = 8;
    while (p < n) p <<= 1;
    return p;
}

// The final mix of a 64-bit hash: every input bit reaches every output bit.
uint64_t finalMix(uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
}

// Host names are short; eight bytes a step with one multiply each, then the
// final mix, so that both the low bits (slots) and the high bits (the
// filter) spread.
uint64_t hashText(std::string_view text) {
    const char* p = text.data();
    size_t n = text.size();
    uint64_t h = 0x9E3779B97F4A7C15ULL ^ (uint64_t(n) * 0xff51afd7ed558ccdULL);
    while (n >= 8) {
        uint64_t v;
        std::memcpy(&v, p, 8);
        h = (h ^ v) * 0xc4ceb9fe1a85ec53ULL;
        h ^= h >> 29;
        p += 8;
        n -= 8;
    }
    uint64_t v = 0;
    std::memcpy(&v, p, n);
    return finalMix((h ^ v) * 0x9E3779B97F4A7C15ULL);
}

uint64_t mixWide(RuleWideKeyTable::Key key) {
    return finalMix(key.high * 0x9E3779B97F4A7C15ULL ^ key.low);
}

bool isASCII(std::string_view text) {
    for (unsigned char c : text) {
        if (c >= 0x80) return false;
    }
    return true;
}

std::string lowerASCII(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return out;
}

// The literal that a wildcard pattern stands for, when the pattern (as
// turned into a regular expression) has no wildcard and no character with a
// meaning of its own; otherwise nothing.
bool literalOfWildcardExpression(std::string_view expression, std::string* literal) {
    literal->clear();
    for (size_t i = 0; i < expression.size(); ++i) {
        const char c = expression[i];
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '_' || c == '-' || c == ' ') {
            literal->push_back(c);
        } else if (c == '\\' && i + 1 < expression.size() && expression[i + 1] == '.') {
            literal->push_back('.');
            ++i;
        } else {
            return false;
        }
    }
    return !literal->empty();
}

bool blockOfRecord(const cidr_addr* record, RuleBlockTable::Block* block) {
    if (!record) return false;
    const int prefix = cidr_addr_prefix_length(record);
    if (prefix < 0) return false;
    if (record->family == CIDR_ADDR_IPV4) {
        if (prefix > 32) return false;
        block->family = CIDR_ADDR_IPV4;
    } else if (record->family == CIDR_ADDR_IPV6) {
        if (prefix > 128) return false;
        block->family = CIDR_ADDR_IPV6;
    } else {
        return false;
    }
    block->prefix = prefix;
    std::memcpy(block->address, record->address, 16);
    return true;
}

RuleWideKeyTable::Key maskedKey(int family, int prefix, const uint8_t* address16) {
    auto load64 = [](const uint8_t* p) {
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
        return v;
    };
    RuleWideKeyTable::Key key;
    if (family == CIDR_ADDR_IPV4) {
        uint32_t v = (uint32_t(address16[12]) << 24) | (uint32_t(address16[13]) << 16) |
                     (uint32_t(address16[14]) << 8) | uint32_t(address16[15]);
        const uint32_t mask = prefix == 0 ? 0 : ~uint32_t(0) << (32 - prefix);
        key.low = v & mask;
        return key;
    }
    uint64_t high = load64(address16);
    uint64_t low = load64(address16 + 8);
    if (prefix <= 64) {
        high &= prefix == 0 ? 0 : ~uint64_t(0) << (64 - prefix);
        low = 0;
    } else {
        low &= prefix == 128 ? ~uint64_t(0) : ~uint64_t(0) << (128 - prefix);
    }
    key.high = high;
    key.low = low;
    return key;
}

// The text every host that a whole-host pattern accepts must end with,
// when the pattern's last elements are plain characters; only the part
// after its first dot is answered (hosts are looked up by the text after
// each of their dots). Nothing for patterns whose ending cannot be read
// with certainty.
std::optional<std::string> requiredPatternTail(std::string_view pattern) {
    for (std::string_view refused : {"|", "[[", "&&", "[:", "\\p", "\\P", "\\Q", "\\E", "(?"}) {
        if (pattern.find(refused) != std::string_view::npos) return std::nullopt;
    }
    struct Atom {
        bool literal;
        char c;
    };
    std::vector<Atom> atoms;
    auto weakenLast = [&atoms] {
        if (!atoms.empty()) atoms.back().literal = false;
    };
    const size_t n = pattern.size();
    for (size_t i = 0; i < n;) {
        const char c = pattern[i];
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80) return std::nullopt;
        if (c == '\\') {
            if (i + 1 >= n) return std::nullopt;
            const char d = pattern[i + 1];
            const bool alnum =
                (d >= 'a' && d <= 'z') || (d >= 'A' && d <= 'Z') || (d >= '0' && d <= '9');
            if (static_cast<unsigned char>(d) >= 0x80) return std::nullopt;
            atoms.push_back({!alnum, d});
            i += 2;
        } else if (c == '[') {
            size_t j = i + 1;
            if (j < n && pattern[j] == '^') ++j;
            if (j < n && pattern[j] == ']') return std::nullopt;
            while (j < n && pattern[j] != ']') j += pattern[j] == '\\' ? 2 : 1;
            if (j >= n) return std::nullopt;
            atoms.push_back({false, 0});
            i = j + 1;
        } else if (c == '{') {
            const size_t close = pattern.find('}', i);
            if (close == std::string_view::npos) return std::nullopt;
            weakenLast();
            i = close + 1;
        } else if (c == '*' || c == '+' || c == '?') {
            weakenLast();
            ++i;
        } else if (c == '$' && i + 1 == n) {
            ++i;  // the end anchor: the whole host is matched anyway
        } else if (c == '.' || c == '^' || c == '$' || c == '(' || c == ')') {
            atoms.push_back({false, 0});
            ++i;
        } else {
            atoms.push_back({true, c});
            ++i;
        }
    }
    std::string tail;
    for (size_t k = atoms.size(); k > 0 && atoms[k - 1].literal; --k)
        tail.insert(tail.begin(), atoms[k - 1].c);
    const size_t dot = tail.find('.');
    if (dot == std::string::npos || dot + 1 >= tail.size()) return std::nullopt;
    return lowerASCII(tail.substr(dot + 1));
}

// Hosts that whole-host patterns are matched against byte for byte: any
// other character may match a pattern's letters through case folding.
bool isPlainHost(std::string_view host) {
    for (char c : host) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == '_')) {
            return false;
        }
    }
    return true;
}

bool portKeys(const QVRule& rule, KeyKind kind, std::vector<RuleKey>& out) {
    const auto& ranges = rule.portRanges();
    if (ranges.empty()) return false;
    int64_t total = 0;
    for (const auto& range : ranges) {
        if (range.first < 0 || range.count < 1 || range.count > kMaxIndexedPorts) return false;
        total += range.count;
        if (total > kMaxIndexedPorts) return false;
    }
    for (const auto& range : ranges) {
        for (int64_t port = range.first; port < range.first + range.count; ++port) {
            RuleKey key;
            key.kind = kind;
            key.port = port;
            out.push_back(std::move(key));
        }
    }
    return true;
}

// Keys under which the rule must be found for any session it accepts; false
// when no such keys exist (the rule is then visited for every session).
bool keysForRule(const QVRule& rule, std::vector<RuleKey>& out, int depth) {
    if (depth > kMaxKeyDepth) return false;
    const std::string& content = rule.content();
    switch (rule.type()) {
        case QVRuleTypeDomain: {
            if (content.empty()) return false;
            RuleKey key;
            key.kind = KeyKind::DomainExact;
            key.text = content;
            key.hostField = rule.extendedMatching();
            out.push_back(std::move(key));
            return true;
        }
        case QVRuleTypeDomainSuffix: {
            // The matcher tests "ends with ." + content, or equality.
            if (content.empty() || rule.regexContent.size() != content.size() + 1 ||
                rule.regexContent[0] != '.' ||
                std::string_view(rule.regexContent).substr(1) != content) {
                return false;
            }
            RuleKey key;
            key.kind = KeyKind::DomainSuffix;
            key.text = content;
            key.hostField = rule.extendedMatching();
            out.push_back(std::move(key));
            return true;
        }
        case QVRuleTypeDomainKeyword: {
            if (content.empty()) return false;
            RuleKey key;
            key.kind = KeyKind::Keyword;
            key.text = content;
            key.hostField = rule.extendedMatching();
            out.push_back(std::move(key));
            return true;
        }
        case QVRuleTypeDomainWildcard:
        case QVRuleTypeDomainRegex: {
            // Matched as a whole against the host, so a plain ending of the
            // pattern must end the host too.
            if (!rule.regex) return false;
            auto tail = requiredPatternTail(rule.regexContent);
            if (!tail) return false;
            RuleKey key;
            key.kind = KeyKind::PatternTail;
            key.text = std::move(*tail);
            key.hostField = rule.extendedMatching();
            out.push_back(std::move(key));
            return true;
        }
        case QVRuleTypeIPCIDR:
        case QVRuleTypeSrcIP: {
            RuleKey key;
            key.kind =
                rule.type() == QVRuleTypeIPCIDR ? KeyKind::DestinationBlock : KeyKind::SourceBlock;
            if (!blockOfRecord(rule.ipcidr(), &key.block)) return false;
            out.push_back(std::move(key));
            return true;
        }
        case QVRuleTypeDestPort:
            return portKeys(rule, KeyKind::DestinationPort, out);
        case QVRuleTypeSrcPort:
            return portKeys(rule, KeyKind::SourcePort, out);
        case QVRuleTypeInPort:
            return portKeys(rule, KeyKind::InboundPort, out);
        case QVRuleTypeProcessName: {
            if (rule.processNamePathPattern()) return false;
            std::string literal;
            if (!literalOfWildcardExpression(rule.regexContent, &literal)) return false;
            RuleKey key;
            key.kind = KeyKind::ProcessName;
            key.text = lowerASCII(literal);
            out.push_back(std::move(key));
            return true;
        }
        case QVRuleTypeAnd: {
            // Every sub-rule must accept, so the keys of any one will do.
            for (const auto& sub : rule.subRules) {
                if (!sub) continue;
                std::vector<RuleKey> keys;
                if (keysForRule(*sub, keys, depth + 1)) {
                    for (auto& key : keys) out.push_back(std::move(key));
                    return true;
                }
            }
            return false;
        }
        case QVRuleTypeOr: {
            // One accepting sub-rule suffices, so every one needs keys.
            std::vector<RuleKey> keys;
            for (const auto& sub : rule.subRules) {
                if (!sub) continue;  // never accepts
                if (!keysForRule(*sub, keys, depth + 1)) return false;
            }
            if (keys.empty()) return false;
            for (auto& key : keys) out.push_back(std::move(key));
            return true;
        }
        default:
            return false;
    }
}

// Session fields without which a rule cannot match.
enum : uint8_t {
    NeedHost = 1,
    NeedAddress = 2,
    NeedHeader = 4,
    NeedMatchURL = 8,
    NeedProcessName = 16,
    NeedProcessPath = 32,
    NeedRecordType = 64,
    NeedSourceAddress = 128,
};

uint8_t needsOfRule(const QVRule& rule) {
    switch (rule.type()) {
        case QVRuleTypeDomain:
        case QVRuleTypeDomainSuffix:
        case QVRuleTypeDomainKeyword:
        case QVRuleTypeDomainWildcard:
        case QVRuleTypeDomainRegex:
            return NeedHost;
        case QVRuleTypeIPCIDR:
        case QVRuleTypeGEOIP:
        case QVRuleTypeIPASN:
            return NeedAddress;
        case QVRuleTypeUserAgent:
            return NeedHeader;
        case QVRuleTypeURLRegex:
            return NeedMatchURL;
        case QVRuleTypeProcessName:
            return rule.processNamePathPattern() ? NeedProcessPath : NeedProcessName;
        case QVRuleTypeProcessNameRegex:
            return NeedProcessName;
        case QVRuleTypeProcessPath:
            return NeedProcessPath;
        case QVRuleTypeHostnameType:
            return rule.content() == "DOMAIN" || rule.content() == "SIMPLE" ? NeedHost
                                                                            : NeedRecordType;
        case QVRuleTypeSrcIP:
            return NeedSourceAddress;
        default:
            return 0;
    }
}

struct ScratchStack {
    std::vector<std::unique_ptr<RuleWalkIndex::Scratch>> buffers;
    size_t depth = 0;
};

thread_local ScratchStack tScratch;

// The same reading of an address text as the rule matcher's.
bool parseAddressText(std::string_view text, int* family, uint8_t address16[16]) {
    if (text.empty() || text.size() >= 64) return false;
    if (std::memchr(text.data(), '\0', text.size())) return false;
    char buffer[64];
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    uint8_t bytes[16];
    if (inet_pton(AF_INET, buffer, bytes) == 1) {
        std::memset(address16, 0, 16);
        address16[10] = 0xff;
        address16[11] = 0xff;
        std::memcpy(address16 + 12, bytes, 4);
        *family = CIDR_ADDR_IPV4;
        return true;
    }
    if (inet_pton(AF_INET6, buffer, bytes) == 1) {
        std::memcpy(address16, bytes, 16);
        *family = CIDR_ADDR_IPV6;
        return true;
    }
    return false;
}

}  // namespace

// ---- RuleStringTable ----------------------------------------------------

void RuleStringTable::build(std::vector<std::pair<std::string, uint32_t>> items) {
    slots_.clear();
    keys_.clear();
    positions_.clear();
    filter_.clear();
    if (items.empty()) return;
    // Grouped by hash first: equal keys end up side by side, in position
    // order, while almost every comparison is one of two integers (a sort by
    // the texts themselves costs most of building a large table).
    struct Entry {
        uint64_t hash;
        uint32_t item;
    };
    std::vector<Entry> order(items.size());
    for (size_t i = 0; i < items.size(); ++i) order[i] = {hashText(items[i].first), uint32_t(i)};
    std::sort(order.begin(), order.end(), [&items](const Entry& a, const Entry& b) {
        if (a.hash != b.hash) return a.hash < b.hash;
        return items[a.item] < items[b.item];
    });
    auto sameKey = [&](size_t a, size_t b) {
        return order[a].hash == order[b].hash &&
               items[order[a].item].first == items[order[b].item].first;
    };
    size_t groups = 0;
    size_t keyBytes = 0;
    for (size_t i = 0; i < order.size(); ++i) {
        if (i > 0 && sameKey(i, i - 1)) continue;
        ++groups;
        keyBytes += items[order[i].item].first.size();
    }
    slots_.assign(nextPowerOfTwo(groups * 2), Slot{});
    mask_ = slots_.size() - 1;
    filter_.assign(std::max<size_t>(1, nextPowerOfTwo(groups * 8) / 64), 0);
    filterMask_ = filter_.size() - 1;
    positions_.reserve(items.size());
    keys_.reserve(keyBytes);
    for (size_t i = 0; i < order.size();) {
        const std::string& key = items[order[i].item].first;
        Slot slot;
        slot.hash = order[i].hash;
        slot.begin = uint32_t(positions_.size());
        size_t j = i;
        for (; j < order.size() && (j == i || sameKey(j, i)); ++j) {
            const uint32_t position = items[order[j].item].second;
            // A rule may give the same key twice (an OR of equal sub-rules).
            if (positions_.size() > slot.begin && positions_.back() == position) continue;
            positions_.push_back(position);
        }
        slot.count = uint32_t(positions_.size() - slot.begin);
        slot.keyOffset = uint32_t(keys_.size());
        slot.keyLength = uint32_t(key.size());
        keys_ += key;
        filter_[(slot.hash >> 38) & filterMask_] |= uint64_t(1) << ((slot.hash >> 32) & 63);
        uint64_t index = slot.hash & mask_;
        while (slots_[index].count != 0) index = (index + 1) & mask_;
        slots_[index] = slot;
        i = j;
    }
}

std::pair<const uint32_t*, uint32_t> RuleStringTable::find(std::string_view key) const {
    if (slots_.empty()) return {nullptr, 0};
    const uint64_t hash = hashText(key);
    // Most keys asked for are absent; the filter answers them from a few
    // cache lines instead of a probe of the whole table.
    if (!((filter_[(hash >> 38) & filterMask_] >> ((hash >> 32) & 63)) & 1)) return {nullptr, 0};
    uint64_t index = hash & mask_;
    while (true) {
        const Slot& slot = slots_[index];
        if (slot.count == 0) return {nullptr, 0};
        if (slot.hash == hash && slot.keyLength == key.size() &&
            std::memcmp(keys_.data() + slot.keyOffset, key.data(), key.size()) == 0) {
            return {positions_.data() + slot.begin, slot.count};
        }
        index = (index + 1) & mask_;
    }
}

size_t RuleStringTable::bytes() const {
    return slots_.capacity() * sizeof(Slot) + keys_.capacity() +
           positions_.capacity() * sizeof(uint32_t) + filter_.capacity() * sizeof(uint64_t);
}

// ---- RuleWideKeyTable ---------------------------------------------------

void RuleWideKeyTable::build(std::vector<std::pair<Key, uint32_t>> items) {
    slots_.clear();
    positions_.clear();
    if (items.empty()) return;
    auto less = [](const std::pair<Key, uint32_t>& a, const std::pair<Key, uint32_t>& b) {
        if (a.first.high != b.first.high) return a.first.high < b.first.high;
        if (a.first.low != b.first.low) return a.first.low < b.first.low;
        return a.second < b.second;
    };
    std::sort(items.begin(), items.end(), less);
    items.erase(std::unique(items.begin(), items.end()), items.end());
    size_t groups = 0;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i == 0 || !(items[i].first == items[i - 1].first)) ++groups;
    }
    slots_.assign(nextPowerOfTwo(groups * 2), Slot{});
    mask_ = slots_.size() - 1;
    positions_.reserve(items.size());
    for (size_t i = 0; i < items.size();) {
        size_t j = i;
        Slot slot;
        slot.key = items[i].first;
        slot.begin = uint32_t(positions_.size());
        while (j < items.size() && items[j].first == items[i].first) {
            positions_.push_back(items[j].second);
            ++j;
        }
        slot.count = uint32_t(j - i);
        uint64_t index = mixWide(slot.key) & mask_;
        while (slots_[index].count != 0) index = (index + 1) & mask_;
        slots_[index] = slot;
        i = j;
    }
}

std::pair<const uint32_t*, uint32_t> RuleWideKeyTable::find(Key key) const {
    if (slots_.empty()) return {nullptr, 0};
    uint64_t index = mixWide(key) & mask_;
    while (true) {
        const Slot& slot = slots_[index];
        if (slot.count == 0) return {nullptr, 0};
        if (slot.key == key) return {positions_.data() + slot.begin, slot.count};
        index = (index + 1) & mask_;
    }
}

size_t RuleWideKeyTable::bytes() const {
    return slots_.capacity() * sizeof(Slot) + positions_.capacity() * sizeof(uint32_t);
}

// ---- RuleBlockTable -----------------------------------------------------

void RuleBlockTable::build(const std::vector<Block>& blocks) {
    groups_.clear();
    std::fill(std::begin(v4GroupOfPrefix_), std::end(v4GroupOfPrefix_), -1);
    v4ShortLengths_ = 0;
    v4LengthsBy8_.clear();
    v4LengthsBy16_.clear();
    std::map<std::pair<int, int>, std::vector<std::pair<RuleWideKeyTable::Key, uint32_t>>> byPrefix;
    for (const auto& block : blocks) {
        const auto key = maskedKey(block.family, block.prefix, block.address);
        byPrefix[{block.family, block.prefix}].push_back({key, block.position});
        if (block.family != CIDR_ADDR_IPV4) continue;
        const auto address = uint32_t(key.low);
        if (block.prefix >= 16) {
            if (v4LengthsBy16_.empty()) v4LengthsBy16_.assign(65536, 0);
            v4LengthsBy16_[address >> 16] |= uint32_t(1) << (block.prefix - 16);
        } else if (block.prefix >= 8) {
            if (v4LengthsBy8_.empty()) v4LengthsBy8_.assign(256, 0);
            v4LengthsBy8_[address >> 24] |= uint8_t(1u << (block.prefix - 8));
        } else {
            v4ShortLengths_ |= uint8_t(1u << block.prefix);
        }
    }
    for (auto& [shape, items] : byPrefix) {
        Group group;
        group.family = shape.first;
        group.prefix = shape.second;
        group.table.build(std::move(items));
        if (group.family == CIDR_ADDR_IPV4) v4GroupOfPrefix_[group.prefix] = int(groups_.size());
        groups_.push_back(std::move(group));
    }
}

void RuleBlockTable::collect(std::string_view addressText, std::vector<uint32_t>& into) const {
    int family = 0;
    uint8_t address[16];
    if (!parseAddressText(addressText, &family, address)) return;
    auto ask = [&](const Group& group) {
        auto [positions, count] = group.table.find(maskedKey(family, group.prefix, address));
        into.insert(into.end(), positions, positions + count);
    };
    if (family != CIDR_ADDR_IPV4) {
        for (const auto& group : groups_) {
            if (group.family == family) ask(group);
        }
        return;
    }
    const uint32_t v4 = (uint32_t(address[12]) << 24) | (uint32_t(address[13]) << 16) |
                        (uint32_t(address[14]) << 8) | uint32_t(address[15]);
    for (uint32_t bits = v4ShortLengths_; bits; bits &= bits - 1) {
        ask(groups_[size_t(v4GroupOfPrefix_[__builtin_ctz(bits)])]);
    }
    if (!v4LengthsBy8_.empty()) {
        for (uint32_t bits = v4LengthsBy8_[v4 >> 24]; bits; bits &= bits - 1) {
            ask(groups_[size_t(v4GroupOfPrefix_[8 + __builtin_ctz(bits)])]);
        }
    }
    if (!v4LengthsBy16_.empty()) {
        for (uint32_t bits = v4LengthsBy16_[v4 >> 16]; bits; bits &= bits - 1) {
            ask(groups_[size_t(v4GroupOfPrefix_[16 + __builtin_ctz(bits)])]);
        }
    }
}

size_t RuleBlockTable::bytes() const {
    size_t total = groups_.capacity() * sizeof(Group) + v4LengthsBy8_.capacity() +
                   v4LengthsBy16_.capacity() * sizeof(uint32_t);
    for (const auto& group : groups_) total += group.table.bytes();
    return total;
}

// ---- RuleKeywordTrie ----------------------------------------------------

void RuleKeywordTrie::build(const std::vector<std::pair<std::string, uint32_t>>& keywords) {
    nodes_.clear();
    childBytes_.clear();
    childNodes_.clear();
    outputs_.clear();
    std::fill(std::begin(rootChildren_), std::end(rootChildren_), 0);
    if (keywords.empty()) return;
    // Edges are found through one flat table keyed by (node, byte) and laid
    // out per node afterwards: no container per node, which a trie of many
    // keywords would allocate by the hundred thousand.
    size_t bytes = 0;
    for (const auto& entry : keywords) bytes += entry.first.size();
    const uint64_t mask = nextPowerOfTwo(bytes * 2 + 2) - 1;
    std::vector<uint64_t> edgeKeys(mask + 1, 0);  // ((node << 8) | byte) + 1; 0: empty
    std::vector<uint32_t> edgeChildren(mask + 1, 0);
    struct Edge {
        uint32_t parent;
        uint32_t child;
        uint8_t byte;
    };
    std::vector<Edge> edges;
    std::vector<std::pair<uint32_t, uint32_t>> ends;  // (node, position), in keyword order
    ends.reserve(keywords.size());
    uint32_t nodeCount = 1;
    for (const auto& [keyword, position] : keywords) {
        uint32_t node = 0;
        for (unsigned char c : keyword) {
            const uint64_t key = ((uint64_t(node) << 8) | c) + 1;
            uint64_t slot = finalMix(key) & mask;
            while (edgeKeys[slot] != 0 && edgeKeys[slot] != key) slot = (slot + 1) & mask;
            if (edgeKeys[slot] == 0) {
                edgeKeys[slot] = key;
                edgeChildren[slot] = nodeCount;
                edges.push_back({node, nodeCount, c});
                ++nodeCount;
            }
            node = edgeChildren[slot];
        }
        ends.emplace_back(node, position);
    }
    nodes_.resize(nodeCount);
    for (const Edge& edge : edges) ++nodes_[edge.parent].childCount;
    uint32_t at = 0;
    for (Node& node : nodes_) {
        node.firstChild = at;
        at += node.childCount;
        node.childCount = 0;
    }
    childBytes_.resize(edges.size());
    childNodes_.resize(edges.size());
    for (const Edge& edge : edges) {
        Node& node = nodes_[edge.parent];
        const uint32_t k = node.firstChild + node.childCount++;
        childBytes_[k] = edge.byte;
        childNodes_[k] = edge.child;
    }
    // Children in byte order, for the lookup's binary search.
    for (const Node& node : nodes_) {
        const uint32_t first = node.firstChild;
        for (uint32_t k = first + 1; k < first + node.childCount; ++k) {
            for (uint32_t m = k; m > first && childBytes_[m - 1] > childBytes_[m]; --m) {
                std::swap(childBytes_[m - 1], childBytes_[m]);
                std::swap(childNodes_[m - 1], childNodes_[m]);
            }
        }
    }
    for (const auto& end : ends) ++nodes_[end.first].outCount;
    at = 0;
    for (Node& node : nodes_) {
        node.outBegin = at;
        at += node.outCount;
        node.outCount = 0;
    }
    outputs_.resize(ends.size());
    for (const auto& [end, position] : ends) {
        Node& node = nodes_[end];
        outputs_[node.outBegin + node.outCount++] = position;
    }
    for (uint32_t k = 0; k < nodes_[0].childCount; ++k)
        rootChildren_[childBytes_[k]] = childNodes_[k];
}

void RuleKeywordTrie::collect(std::string_view text, std::vector<uint32_t>& into) const {
    if (nodes_.empty()) return;
    const size_t n = text.size();
    for (size_t start = 0; start < n; ++start) {
        uint32_t node = rootChildren_[static_cast<unsigned char>(text[start])];
        size_t next = start + 1;
        while (node != 0) {
            const Node& current = nodes_[node];
            if (current.outCount) {
                into.insert(into.end(), outputs_.begin() + current.outBegin,
                            outputs_.begin() + current.outBegin + current.outCount);
            }
            if (next >= n || current.childCount == 0) break;
            const uint8_t want = static_cast<unsigned char>(text[next++]);
            const uint8_t* first = childBytes_.data() + current.firstChild;
            const uint8_t* last = first + current.childCount;
            const uint8_t* found = std::lower_bound(first, last, want);
            node = (found != last && *found == want)
                       ? childNodes_[current.firstChild + uint32_t(found - first)]
                       : 0;
        }
    }
}

size_t RuleKeywordTrie::bytes() const {
    return nodes_.capacity() * sizeof(Node) + childBytes_.capacity() +
           childNodes_.capacity() * sizeof(uint32_t) + outputs_.capacity() * sizeof(uint32_t) +
           sizeof(rootChildren_);
}

// ---- RuleWalkIndex ------------------------------------------------------

RuleWalkIndex::ScratchLease::ScratchLease() {
    auto& stack = tScratch;
    if (stack.depth == stack.buffers.size()) {
        stack.buffers.push_back(std::make_unique<Scratch>());
    }
    buffer_ = stack.buffers[stack.depth++].get();
    buffer_->candidates.clear();
    buffer_->proven.clear();
}

RuleWalkIndex::ScratchLease::~ScratchLease() { --tScratch.depth; }

RuleWalkIndex::RuleWalkIndex(const std::vector<std::shared_ptr<QVRule>>& rules)
    : ruleCount_(rules.size()) {
    std::vector<std::pair<std::string, uint32_t>> exact;
    std::vector<std::pair<std::string, uint32_t>> suffix;
    std::vector<std::pair<std::string, uint32_t>> keyword;
    std::vector<std::pair<std::string, uint32_t>> tails;
    std::vector<RuleBlockTable::Block> destination;
    std::vector<RuleBlockTable::Block> source;
    std::vector<std::pair<RuleWideKeyTable::Key, uint32_t>> ports;
    std::vector<std::pair<std::string, uint32_t>> processes;
    std::vector<RuleKey> keys;
    for (size_t i = 0; i < rules.size(); ++i) {
        const uint32_t position = uint32_t(i);
        keys.clear();
        if (!rules[i] || !keysForRule(*rules[i], keys, 0)) {
            residual_.push_back(position);
            residualNeeds_.push_back(rules[i] ? needsOfRule(*rules[i]) : 0);
            continue;
        }
        const uint64_t type = rules[i]->type();
        if (type == QVRuleTypeDomain || type == QVRuleTypeDomainSuffix) {
            if (plainDomain_.empty()) plainDomain_.resize(rules.size());
            plainDomain_[i] = 1;
        }
        bool process = false;
        bool pattern = false;
        for (auto& key : keys) {
            switch (key.kind) {
                case KeyKind::DomainExact:
                    exact.emplace_back(std::move(key.text), position);
                    break;
                case KeyKind::DomainSuffix:
                    suffix.emplace_back(std::move(key.text), position);
                    break;
                case KeyKind::Keyword:
                    keyword.emplace_back(std::move(key.text), position);
                    break;
                case KeyKind::PatternTail:
                    tails.emplace_back(std::move(key.text), position);
                    pattern = true;
                    break;
                case KeyKind::DestinationBlock:
                    key.block.position = position;
                    destination.push_back(key.block);
                    break;
                case KeyKind::SourceBlock:
                    key.block.position = position;
                    source.push_back(key.block);
                    break;
                case KeyKind::DestinationPort:
                    ports.push_back({{0, uint64_t(key.port)}, position});
                    destinationPortsPresent_ = true;
                    break;
                case KeyKind::SourcePort:
                    ports.push_back({{1, uint64_t(key.port)}, position});
                    sourcePortsPresent_ = true;
                    break;
                case KeyKind::InboundPort:
                    ports.push_back({{2, uint64_t(key.port)}, position});
                    inboundPortsPresent_ = true;
                    break;
                case KeyKind::ProcessName:
                    processes.emplace_back(std::move(key.text), position);
                    process = true;
                    break;
            }
            if (key.hostField) hostFieldMatters_ = true;
        }
        if (process) processPositions_.push_back(position);
        if (pattern) patternPositions_.push_back(position);
    }
    domainRulesPresent_ = !exact.empty() || !suffix.empty() || !keyword.empty() || !tails.empty();
    patternTails_.build(std::move(tails));
    domainExact_.build(std::move(exact));
    domainSuffix_.build(std::move(suffix));
    keywords_.build(keyword);
    destinationBlocks_.build(destination);
    sourceBlocks_.build(source);
    ports_.build(std::move(ports));
    processNames_.build(std::move(processes));
}

void RuleWalkIndex::collectForHost(std::string_view host, std::vector<uint32_t>& into,
                                   std::vector<uint32_t>* proven) const {
    auto append = [&into](std::pair<const uint32_t*, uint32_t> found) {
        into.insert(into.end(), found.first, found.first + found.second);
    };
    // A plain rule's key is its whole value, and the lookup compares it with
    // the host exactly as the rule's own test does.
    auto appendDomain = [&](std::pair<const uint32_t*, uint32_t> found) {
        append(found);
        if (!proven || plainDomain_.empty()) return;
        for (uint32_t i = 0; i < found.second; ++i) {
            if (plainDomain_[found.first[i]]) proven->push_back(found.first[i]);
        }
    };
    if (!domainExact_.empty()) appendDomain(domainExact_.find(host));
    if (!domainSuffix_.empty()) {
        appendDomain(domainSuffix_.find(host));
        for (size_t dot = host.find('.'); dot != std::string_view::npos;
             dot = host.find('.', dot + 1)) {
            appendDomain(domainSuffix_.find(host.substr(dot + 1)));
        }
    }
    keywords_.collect(host, into);
    if (!patternPositions_.empty()) {
        if (!isPlainHost(host)) {
            into.insert(into.end(), patternPositions_.begin(), patternPositions_.end());
        } else {
            for (size_t dot = host.find('.'); dot != std::string_view::npos;
                 dot = host.find('.', dot + 1)) {
                append(patternTails_.find(host.substr(dot + 1)));
            }
        }
    }
}

uint8_t RuleWalkIndex::sessionFields(const QVConnectSession& session) {
    uint8_t fields = 0;
    if (!session.host().empty()) fields |= NeedHost;
    if (!session.ipAddress.empty()) fields |= NeedAddress;
    if (session.HTTPheader) fields |= NeedHeader;
    if (!session.matchURL.empty()) fields |= NeedMatchURL;
    if (!session.processName.empty()) fields |= NeedProcessName;
    if (!session.processPath.empty()) fields |= NeedProcessPath;
    if (!session.dnsRecordType.empty()) fields |= NeedRecordType;
    if (!session.src_ip.empty()) fields |= NeedSourceAddress;
    return fields;
}

void RuleWalkIndex::collectCandidates(const QVConnectSession& session, Scratch& scratch) const {
    std::vector<uint32_t>& into = scratch.candidates;
    const std::string& host = session.host();
    if (domainRulesPresent_ && !host.empty()) {
        if (!session.oriIsIP) collectForHost(host, into, &scratch.proven);
        if (hostFieldMatters_ && session.HTTPheader) {
            if (auto field = session.HTTPheaderField("Host")) {
                auto headerHost = qv_rule_host_from_host_header(*field);
                if (headerHost && !headerHost->empty()) collectForHost(*headerHost, into, nullptr);
            }
        }
    }
    if (scratch.proven.size() > 1) std::sort(scratch.proven.begin(), scratch.proven.end());
    if (!destinationBlocks_.empty()) destinationBlocks_.collect(session.ipAddress, into);
    if (!sourceBlocks_.empty()) sourceBlocks_.collect(session.src_ip, into);
    auto appendPort = [&](uint64_t kind, int64_t port) {
        if (port < 0) return;
        auto [positions, count] = ports_.find({kind, uint64_t(port)});
        into.insert(into.end(), positions, positions + count);
    };
    if (destinationPortsPresent_) appendPort(0, session.port);
    if (sourcePortsPresent_) appendPort(1, session.src_port);
    if (inboundPortsPresent_) appendPort(2, session.proxy_port);
    if (!processPositions_.empty() && !session.processName.empty()) {
        if (isASCII(session.processName)) {
            auto [positions, count] = processNames_.find(lowerASCII(session.processName));
            into.insert(into.end(), positions, positions + count);
        } else {
            // Case-insensitive matching may fold other characters onto ASCII.
            into.insert(into.end(), processPositions_.begin(), processPositions_.end());
        }
    }
    if (into.size() > 1) {
        std::sort(into.begin(), into.end());
        into.erase(std::unique(into.begin(), into.end()), into.end());
    }
}

size_t RuleWalkIndex::bytes() const {
    return plainDomain_.capacity() + residual_.capacity() * sizeof(uint32_t) +
           residualNeeds_.capacity() + domainExact_.bytes() + domainSuffix_.bytes() +
           patternTails_.bytes() + patternPositions_.capacity() * sizeof(uint32_t) +
           keywords_.bytes() + destinationBlocks_.bytes() + sourceBlocks_.bytes() + ports_.bytes() +
           processNames_.bytes() + processPositions_.capacity() * sizeof(uint32_t);
}

}  // namespace qv::detail
