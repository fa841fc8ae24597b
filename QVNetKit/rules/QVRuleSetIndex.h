#pragma once
// The on-disk index of one classical rule set, built beside its cache file,
// and its reader. Lines of the key-addressable kinds (DOMAIN, DOMAIN-SUFFIX,
// IP-CIDR, IP-CIDR6, GEOIP) are stored under a bucket and a lookup key; every
// other line is a residual line, tried in file order. A lookup gathers the
// keyed lines that can concern a connection (its host and parent domains,
// its address under every prefix length the set holds, its country), merges
// them with the residual lines by line number and answers the first line
// whose rule the caller accepts: the same line a walk of the file would.
//
// Up to 512 residual lines stay in memory with their parsed rules; larger
// residuals are read in pages. A key filter in memory leaves out the keys the
// set does not hold, so most of them cost no database probe. Each reader has its own read-only
// connection used only on its own serial queue, counted by the connection governor.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QVIndexReader.h"
#include "QVLogManager.h"
#include "QVRuleKeywordAutomaton.h"

struct sqlite3;
struct sqlite3_stmt;
class QVConnectSession;
namespace qv::detail {
class RuleIndexKeyFilter;
}
class QVRule;

// The residual lines of an index held in memory, with their rules parsed
// once per policy.
class QVRuleSetIndexResident {
public:
    using Rules = std::vector<std::shared_ptr<QVRule>>;
    // The resident lines' rules for one policy and which of them a lookup
    // tries. A DOMAIN-KEYWORD line (without extended matching) can only
    // match a host that holds its keyword, so it is tried only when one
    // automaton over all such keywords finds it in the host; every other
    // line that gives a rule is tried for every lookup.
    struct Parsed {
        Rules rules;  // one per resident line; nullptr for a line that gives none
        std::vector<uint32_t> alwaysTried;          // positions, ascending
        qv::detail::RuleKeywordAutomaton keywords;  // reports positions
    };
    QVRuleSetIndexResident(std::vector<int64_t> linenos, std::vector<std::string> lines);
    const std::vector<int64_t> linenos;
    const std::vector<std::string> lines;
    std::shared_ptr<const Parsed> parsedForDirection(const std::string& direction);
    void dropParsedRules();

private:
    std::mutex _lock;
    std::map<std::string, std::shared_ptr<const Parsed>> _parsedByDirection;
};

// The candidates of one lookup: the keyed lines read so far, by line number,
// and for each key probed how far its lines have been read. A key is read a
// few lines at a time, and further only while the lookup has not found an
// accepted line before its last one read: many lines under one key (options
// the caller refuses, duplicates) never hide a later line of that key.
struct QVRuleSetIndexCandidates {
    struct KeyCursor {
        int bucket;
        std::string key;
        int64_t lastLineno = 0;  // the last line read of this key
        bool more = true;        // lines after it may exist
    };
    std::map<int64_t, std::string> lines;
    std::vector<KeyCursor> keys;
};

class QVRuleSetIndex : public QVIndexReader, public std::enable_shared_from_this<QVRuleSetIndex> {
public:
    using Accept = std::function<bool(const QVRule& rule)>;
    // The layout of the index file; an index of another one is rebuilt.
    static constexpr int kIndexFormat = 3;

    // ---- The index file ----
    // The cache file's path followed by ".ruleset.sqlite".
    static std::string indexPathForRuleFile(const std::string& ruleFile);
    // Builds the index of a cache file (through a ".tmp" file moved into
    // place); true only when it is in place.
    static bool buildIndexForRuleFile(const std::string& ruleFile, const std::string& indexPath);
    // A readable index of the current format is at `indexPath`.
    static bool indexAtPathIsCurrent(const std::string& indexPath);
    static bool _readMetaFromDatabase(sqlite3* db, std::map<std::string, std::string>* meta);
    // Lower case, without a leading "+." or ".".
    static std::string _normalizedDomain(std::string_view value);
    // The key of a network ("0a000000/8"), its bucket (2 IPv4, 3 IPv6) and
    // prefix length; nothing for a value that is not a contiguous block.
    static std::optional<std::string> _cidrKeyOfType(std::string_view value, int* bucket,
                                                     int* prefixLength);
    // The settings of every reading connection of both index kinds: no
    // lookaside, query-only, a memory map sized to the file, a small cache.
    static void configureReadConnection(sqlite3* db, const std::string& path);

    // ---- The reader ----
    static std::shared_ptr<QVRuleSetIndex> initWithPath(const std::string& path);
    ~QVRuleSetIndex() override;

    // The first accepted rule in file order, built with `direction`, or
    // nullptr.
    std::shared_ptr<QVRule> matchedRuleForSession(const QVConnectSession& session,
                                                  const std::string& direction,
                                                  const Accept& accept);
    void dropResidentIndexCachesOnQueue(bool critical) override;
    bool holdsResidentIndexCache() const override;

    QVRuleSetIndex(const QVRuleSetIndex&) = delete;
    QVRuleSetIndex& operator=(const QVRuleSetIndex&) = delete;

private:
    explicit QVRuleSetIndex(std::string path);

    bool _openConnectionOnQueue() override;
    void _closeConnectionOnQueue() override;
    void _loadResidentResidualOnQueue();
    std::shared_ptr<QVRuleSetIndexResident> _residentSnapshot() const;
    bool _hasBucket(int bucket) const { return (_bucketMask >> bucket) & 1u; }
    // The keys a lookup probes, in order: the host (DOMAIN), the host and
    // each parent (DOMAIN-SUFFIX), the address under each prefix length of
    // the set, longest first, then its country.
    using ProbeKey = std::pair<int, std::string>;
    void _domainKeysForHost(std::string_view host, std::vector<ProbeKey>& into) const;
    void _networkKeysForIP(std::string_view ip, std::vector<ProbeKey>& into) const;
    void _countryKeyForIP(std::string_view ip, std::vector<ProbeKey>& into) const;
    // Reads the next lines of a key (after its last one read) on the queue.
    void _readKeyOnQueue(QVRuleSetIndexCandidates::KeyCursor& cursor,
                         QVRuleSetIndexCandidates& into);
    // Reads further lines of every key whose lines may go on before
    // `lineno`; true when it changed the candidates.
    bool _readKeysBefore(int64_t lineno, QVRuleSetIndexCandidates& candidates);
    std::vector<std::pair<int64_t, std::string>> _residualPageAfterLineno(int64_t lineno);
    // The candidates and the residual lines (held, paged, or none) in line
    // order; the first line whose rule `accept` takes.
    // `keywordHost` is the host keyword lines are matched against (empty:
    // none can match).
    std::shared_ptr<QVRule> _mergeInFileOrder(
        QVRuleSetIndexCandidates& candidates,
        const std::shared_ptr<QVRuleSetIndexResident>& resident, std::string_view keywordHost,
        const std::string& direction, const Accept& accept);

    sqlite3_stmt* _keyCandidatesStatement = nullptr;
    sqlite3_stmt* _residualPageStatement = nullptr;
    uint32_t _bucketMask = 0;
    int32_t _pflen4[33] = {};
    int _pflen4Count = 0;
    int32_t _pflen6[129] = {};
    int _pflen6Count = 0;
    uint64_t _residualCount = 0;
    std::string _metaSignature;
    bool _metaLoaded = false;
    std::shared_ptr<QVRuleSetIndexResident> _resident;
    bool _residentLoadAttempted = false;
    mutable std::mutex _residentLock;
};
