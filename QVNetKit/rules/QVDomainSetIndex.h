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

#include "QVIndexReader.h"

struct sqlite3_stmt;

class QVDomainSetIndex : public QVIndexReader,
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
    // Critical pressure drops the key filter; lookups then probe the database.
    void dropResidentIndexCachesOnQueue(bool critical) override;
    bool holdsResidentIndexCache() const override { return false; }

    QVDomainSetIndex(const QVDomainSetIndex&) = delete;
    QVDomainSetIndex& operator=(const QVDomainSetIndex&) = delete;

private:
    explicit QVDomainSetIndex(std::string path);
    bool _openConnectionOnQueue() override;
    void _closeConnectionOnQueue() override;
    bool _containsDomain(std::string_view name, bool suffix);

    sqlite3_stmt* _lookupStatement = nullptr;
    bool _openedOnce = false;
};
