#pragma once
// The on-disk index of one domain set: an SQLite table of its names, exact
// and suffix, built beside the set's cache file, and the reader that answers
// whether a host belongs to the set with one probe for the exact name and at
// most one per label. Each reader keeps its own read-only connection, used
// only on its own serial queue; the index connection governor may close it
// between lookups, and the next lookup reopens it. A key filter in memory
// answers most names that are not in the set without a probe.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "QVLogManager.h"
#include "QVRuleIndexConnectionGovernor.h"

struct sqlite3;
struct sqlite3_stmt;
namespace qv::detail {
class RuleIndexKeyFilter;
}

class QVDomainSetIndex : public QVRuleIndexConnection,
                         public QVLogProtocol,
                         public std::enable_shared_from_this<QVDomainSetIndex> {
public:
    // Builds the index of a domain-set cache file at `indexPath` (through a
    // ".tmp" file moved into place); true only when it is in place.
    static bool buildIndexForRuleFile(const std::string& ruleFile, const std::string& indexPath);
    // The name a domain-set line stores (lower case, without "." or "+."),
    // or nothing for a line without one; `isSuffix` tells the two kinds apart.
    static std::optional<std::string> _normalizedDomainSetLine(std::string_view line,
                                                               bool* isSuffix);

    // An open reader, or nullptr when the index cannot be opened and prepared.
    static std::shared_ptr<QVDomainSetIndex> initWithPath(const std::string& path);
    ~QVDomainSetIndex() override;

    // The entry that covers `host`: the host itself for an exact entry, "."
    // and the suffix for a suffix entry; nothing without one.
    std::optional<std::string> matchedRuleLineForHost(std::string_view host);
    bool usable() const { return _usable.load(); }
    const std::string& path() const { return _path; }
    // Whether the in-memory key filter is in place (it is read in the
    // background after the index opens; lookups before use the database).
    bool hasKeyFilter() const { return _keyFilter.load() != nullptr; }

    qv::dispatch::QueuePtr indexConnectionQueue() const override { return _queue; }
    uint64_t indexConnectionLastUseTick() const override { return _lastUseTick.load(); }
    bool isIndexConnectionOpen() override;
    void closeIndexConnectionOnQueue() override;
    // Critical pressure drops the key filter; lookups then probe the database.
    void dropResidentIndexCachesOnQueue(bool critical) override;
    bool holdsResidentIndexCache() const override { return false; }

    static int64_t logSectionOfClass() { return QVLogSectionTunnel; }
    int64_t logSection() const override { return logSectionOfClass(); }

    QVDomainSetIndex(const QVDomainSetIndex&) = delete;
    QVDomainSetIndex& operator=(const QVDomainSetIndex&) = delete;

private:
    explicit QVDomainSetIndex(std::string path);
    bool _openConnectionOnQueue();
    void _closeConnectionOnQueue();
    bool _containsDomain(std::string_view name, bool suffix);
    void buildKeyFilterLater();

    std::string _path;
    sqlite3* _db = nullptr;
    sqlite3_stmt* _lookupStatement = nullptr;
    qv::dispatch::QueuePtr _queue;
    std::atomic<uint64_t> _lastUseTick;
    std::atomic<bool> _usable{true};
    bool _openedOnce = false;
    std::atomic<std::shared_ptr<const qv::detail::RuleIndexKeyFilter>> _keyFilter;
};
