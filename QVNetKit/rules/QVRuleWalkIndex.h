#pragma once
// An index over an ordered rule list of any kinds that answers, for a
// session, the positions of the rules that may accept it, in list order. A
// walk over those positions gives exactly the answer of a walk over the whole
// list, because every rule left out provably cannot accept the session:
//
// - DOMAIN and DOMAIN-SUFFIX rules are found by the session's host (and, when
//   some rule matches on the request's Host field, by that host too), through
//   hash tables of their exact texts and of every suffix after a dot;
// - DOMAIN-KEYWORD rules through a trie walked from every character;
// - DOMAIN-WILDCARD and DOMAIN-REGEX rules whose pattern ends in plain text
//   (".example.com") by that ending, as suffixes are found;
// - IP-CIDR and SRC-IP blocks through one hash table per prefix length;
// - DEST-PORT, SRC-PORT and IN-PORT rules with a few ports, by port;
// - PROCESS-NAME rules that name a plain process, by the lower-cased name;
// - AND rules by one of their indexable sub-rules, OR rules by all of them.
//
// Every other rule (other patterns, rule sets, scripts, NOT, user agents,
// ...) is residual and always visited at its position. Immutable
// once built; any number of threads may walk it at once.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

class QVConnectSession;
class QVRule;

namespace qv::detail {

// Open-addressing table from a key to a run of ascending positions.
class RuleStringTable {
public:
    void build(std::vector<std::pair<std::string, uint32_t>> items);
    // The positions stored under `key` (none: {nullptr, 0}).
    std::pair<const uint32_t*, uint32_t> find(std::string_view key) const;
    bool empty() const { return slots_.empty(); }
    size_t bytes() const;

private:
    struct Slot {
        uint64_t hash = 0;
        uint32_t keyOffset = 0;
        uint32_t keyLength = 0;
        uint32_t begin = 0;
        uint32_t count = 0;  // 0: empty slot
    };
    std::vector<Slot> slots_;
    std::string keys_;
    std::vector<uint32_t> positions_;
    uint64_t mask_ = 0;
    // One bit per hash (about eight bits per key): a clear bit means absent.
    std::vector<uint64_t> filter_;
    uint64_t filterMask_ = 0;
};

class RuleWideKeyTable {
public:
    struct Key {
        uint64_t high = 0;
        uint64_t low = 0;
        friend bool operator==(const Key&, const Key&) = default;
    };
    void build(std::vector<std::pair<Key, uint32_t>> items);
    std::pair<const uint32_t*, uint32_t> find(Key key) const;
    bool empty() const { return slots_.empty(); }
    size_t bytes() const;

private:
    struct Slot {
        Key key;
        uint32_t begin = 0;
        uint32_t count = 0;
    };
    std::vector<Slot> slots_;
    std::vector<uint32_t> positions_;
    uint64_t mask_ = 0;
};

// Address blocks of one family grouped by prefix length.
class RuleBlockTable {
public:
    struct Block {
        int family = 0;  // 1 IPv4, 2 IPv6
        int prefix = 0;
        uint8_t address[16] = {};  // IPv4 in bytes 12..15
        uint32_t position = 0;
    };
    void build(const std::vector<Block>& blocks);
    // Appends the positions of every block holding the address text.
    void collect(std::string_view addressText, std::vector<uint32_t>& into) const;
    bool empty() const { return groups_.empty(); }
    size_t bytes() const;

private:
    struct Group {
        int family = 0;
        int prefix = 0;
        RuleWideKeyTable table;
    };
    std::vector<Group> groups_;
    // IPv4 groups are only asked for prefix lengths present under the
    // address's /8 (lengths 8 to 15) or /16 (lengths 16 to 32); shorter ones
    // are always asked.
    int v4GroupOfPrefix_[33] = {};
    uint8_t v4ShortLengths_ = 0;           // bit p: length p < 8
    std::vector<uint8_t> v4LengthsBy8_;    // [address >> 24], bit p - 8
    std::vector<uint32_t> v4LengthsBy16_;  // [address >> 16], bit p - 16
};

// Substring search of many keywords: a trie entered at every byte.
class RuleKeywordTrie {
public:
    void build(const std::vector<std::pair<std::string, uint32_t>>& keywords);
    void collect(std::string_view text, std::vector<uint32_t>& into) const;
    bool empty() const { return nodes_.empty(); }
    size_t bytes() const;

private:
    struct Node {
        uint32_t firstChild = 0;
        uint32_t childCount = 0;
        uint32_t outBegin = 0;
        uint32_t outCount = 0;
    };
    std::vector<Node> nodes_;  // 0 is the root
    std::vector<uint8_t> childBytes_;
    std::vector<uint32_t> childNodes_;
    std::vector<uint32_t> outputs_;
    uint32_t rootChildren_[256] = {};  // 0: none
};

class RuleWalkIndex {
public:
    explicit RuleWalkIndex(const std::vector<std::shared_ptr<QVRule>>& rules);

    // Calls `visit(position)` in ascending order for every rule that may
    // accept `session`, until it answers true. Positions are those of the
    // list the index was built from. A visitor that takes
    // `(position, proven)` also learns when the rule is a DOMAIN or
    // DOMAIN-SUFFIX rule found by the session's own host: such a rule
    // accepts the session, and need not be asked.
    template <class Visit>
    void walk(const QVConnectSession& session, Visit&& visit) const {
        ScratchLease lease;
        Scratch& scratch = lease.get();
        collectCandidates(session, scratch);
        const std::vector<uint32_t>& candidates = scratch.candidates;
        // Residual rules that read a field the session lacks are passed over.
        const uint8_t missing = uint8_t(~sessionFields(session));
        size_t c = 0;
        size_t r = 0;
        const size_t cn = candidates.size();
        const size_t rn = residual_.size();
        while (c < cn || r < rn) {
            uint32_t position;
            if (r >= rn || (c < cn && candidates[c] < residual_[r])) {
                position = candidates[c++];
            } else {
                const bool skip = residualNeeds_[r] & missing;
                position = residual_[r++];
                if (skip) continue;
            }
            if constexpr (std::is_invocable_v<Visit&, uint32_t, bool>) {
                const bool proven =
                    !scratch.proven.empty() &&
                    std::binary_search(scratch.proven.begin(), scratch.proven.end(), position);
                if (visit(position, proven)) return;
            } else {
                if (visit(position)) return;
            }
        }
    }

    size_t ruleCount() const { return ruleCount_; }
    size_t residualCount() const { return residual_.size(); }
    // Bytes held by the index's own tables (not the rules).
    size_t bytes() const;

private:
    // Per-thread candidate buffers; walks may nest (a script rule may ask
    // the rule engine again), so each depth gets its own buffer.
public:
    struct Scratch {
        std::vector<uint32_t> candidates;  // ascending, distinct
        std::vector<uint32_t> proven;      // ascending: candidates that accept
    };

private:
    class ScratchLease {
    public:
        ScratchLease();
        ~ScratchLease();
        ScratchLease(const ScratchLease&) = delete;
        ScratchLease& operator=(const ScratchLease&) = delete;
        Scratch& get() { return *buffer_; }

    private:
        Scratch* buffer_;
    };

    void collectCandidates(const QVConnectSession& session, Scratch& scratch) const;
    // Which of the fields that residual rules require the session has.
    static uint8_t sessionFields(const QVConnectSession& session);
    // `proven`, when given, receives the plain domain rules found.
    void collectForHost(std::string_view host, std::vector<uint32_t>& into,
                        std::vector<uint32_t>* proven) const;

    size_t ruleCount_ = 0;
    // Per position, 1 for a DOMAIN or DOMAIN-SUFFIX rule keyed by its own
    // value (empty when there is none).
    std::vector<uint8_t> plainDomain_;
    std::vector<uint32_t> residual_;
    std::vector<uint8_t> residualNeeds_;  // fields a residual rule cannot match without
    RuleStringTable domainExact_;
    RuleStringTable domainSuffix_;
    RuleKeywordTrie keywords_;
    RuleStringTable patternTails_;            // DOMAIN-WILDCARD and DOMAIN-REGEX endings
    std::vector<uint32_t> patternPositions_;  // every indexed pattern rule, ascending
    bool domainRulesPresent_ = false;
    bool hostFieldMatters_ = false;  // some indexed domain rule has extended matching
    RuleBlockTable destinationBlocks_;
    RuleBlockTable sourceBlocks_;
    RuleWideKeyTable ports_;  // key: {kind, port}
    bool destinationPortsPresent_ = false;
    bool sourcePortsPresent_ = false;
    bool inboundPortsPresent_ = false;
    RuleStringTable processNames_;
    std::vector<uint32_t> processPositions_;  // every indexed process rule, ascending
};

}  // namespace qv::detail
