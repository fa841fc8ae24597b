// Reading a rule-set index: candidates by key, the residual lines in memory
// or in pages, and the merge by line number that gives the first accepted
// line in file order.

#include "QVRuleSetIndex.h"

#include <arpa/inet.h>

#include <algorithm>
#include <filesystem>
#include <iterator>

#include "QVConnectSession.h"
#include "QVGEOIP.h"
#include "QVQueueManager.h"
#include "QVRule.h"
#include "QVRuleIndexKeyFilter.h"
#include "QVRuleIndexSQLite.h"
#include "QVRuleSupport.h"

using namespace qv::detail;

namespace {

constexpr size_t kCandidateLimit = 64;
constexpr int kKeyPageRows = 4;
constexpr uint64_t kResidentLimit = 512;
constexpr int kPageSize = 256;
constexpr int kMaximumPagedSteps = 4096;

std::string fileNameOf(const std::string& path) {
    return std::filesystem::path(path).filename().string();
}

// "2,16,24" into ascending slots below `limit`.
int parsePrefixLengths(const std::string& text, int32_t* slots, int limit) {
    int count = 0;
    for (const auto& part : ruleSplit(text, ',')) {
        if (part.empty() || count >= limit) continue;
        const int64_t value = ruleIntegerValue(part);
        if (value >= 0 && value < limit) slots[count++] = int32_t(value);
    }
    return count;
}

std::string maskedKey(const uint8_t* bytes, size_t count, int prefix) {
    static const char* kHex = "0123456789abcdef";
    std::string key;
    key.reserve(count * 2 + 4);
    for (size_t i = 0; i < count; ++i) {
        const int bits = std::clamp(prefix - int(i * 8), 0, 8);
        const uint8_t mask = bits == 0 ? 0 : uint8_t(0xFF << (8 - bits));
        const uint8_t byte = bytes[i] & mask;
        key.push_back(kHex[byte >> 4]);
        key.push_back(kHex[byte & 15]);
    }
    key += "/" + std::to_string(prefix);
    return key;
}

std::shared_ptr<QVRule> buildRule(const std::string& line, const std::string& direction) {
    return QVRule::createWithFastString(line, direction);
}

}  // namespace

// ---- Candidates and resident lines ------------------------------------------------

QVRuleSetIndexResident::QVRuleSetIndexResident(std::vector<int64_t> linenosIn,
                                               std::vector<std::string> linesIn)
    : linenos(std::move(linenosIn)), lines(std::move(linesIn)) {}

std::shared_ptr<const QVRuleSetIndexResident::Parsed> QVRuleSetIndexResident::parsedForDirection(
    const std::string& direction) {
    {
        std::lock_guard lock(_lock);
        auto it = _parsedByDirection.find(direction);
        if (it != _parsedByDirection.end()) return it->second;
    }
    auto parsed = std::make_shared<Parsed>();
    parsed->rules.reserve(lines.size());
    std::vector<std::pair<std::string, uint32_t>> keywords;
    for (uint32_t position = 0; position < lines.size(); ++position) {
        auto rule = buildRule(lines[position], direction);
        if (rule && rule->type() == QVRuleTypeDomainKeyword && !rule->extendedMatching() &&
            !rule->content().empty()) {
            keywords.emplace_back(rule->content(), position);
        } else if (rule) {
            parsed->alwaysTried.push_back(position);
        }
        parsed->rules.push_back(std::move(rule));
    }
    parsed->keywords = RuleKeywordAutomaton(keywords);
    std::lock_guard lock(_lock);
    auto [it, inserted] = _parsedByDirection.emplace(direction, std::move(parsed));
    return it->second;
}

void QVRuleSetIndexResident::dropParsedRules() {
    std::lock_guard lock(_lock);
    _parsedByDirection.clear();
}

// ---- Opening ------------------------------------------------------------------------

QVRuleSetIndex::QVRuleSetIndex(std::string path)
    : QVIndexReader(std::move(path), "QV.RuleSet.Index") {}

QVRuleSetIndex::~QVRuleSetIndex() { _closeConnectionOnQueue(); }

std::shared_ptr<QVRuleSetIndex> QVRuleSetIndex::initWithPath(const std::string& path) {
    return openNew(std::shared_ptr<QVRuleSetIndex>(new QVRuleSetIndex(path)),
                   "SELECT COUNT(*) FROM entries", "SELECT bucket, key FROM entries");
}

bool QVRuleSetIndex::_openConnectionOnQueue() {
    if (_db) return true;
    if (!_usable.load()) return false;
    auto giveUp = [this](bool always) {
        _closeConnectionOnQueue();
        if (always || _metaLoaded) _usable.store(false);
        return false;
    };
    std::string error;
    _db = ruleIndexOpen(_path, false, &error);
    if (!_db) {
        QVLOG_SOURCE(*this, QVLogLevelWarning, "Open RULE-SET index fail: %s", error.c_str());
        return giveUp(false);
    }
    configureReadConnection(_db, _path);
    std::map<std::string, std::string> meta;
    if (!_readMetaFromDatabase(_db, &meta)) {
        const std::string name = fileNameOf(_path);
        QVLOG(QVLogSectionTunnel, QVLogLevelTrace,
              "RULE-SET index is not format %d; leaving it for a rebuild path=%s", kIndexFormat,
              name.c_str());
        return giveUp(false);
    }
    auto value = [&meta](const char* key) {
        auto it = meta.find(key);
        return it == meta.end() ? std::string() : it->second;
    };
    const std::string signature =
        value("buckets") + "|" + value("pflen4") + "|" + value("pflen6") + "|" + value("residual");
    if (!_metaLoaded) {
        _bucketMask = uint32_t(ruleIntegerValue(value("buckets")));
        _pflen4Count = parsePrefixLengths(value("pflen4"), _pflen4, 33);
        _pflen6Count = parsePrefixLengths(value("pflen6"), _pflen6, 129);
        const int64_t residual = ruleIntegerValue(value("residual"));
        _residualCount = residual > 0 ? uint64_t(residual) : 0;
        _metaSignature = signature;
        _metaLoaded = true;
    } else if (signature != _metaSignature) {
        const std::string name = fileNameOf(_path);
        QVLOG(QVLogSectionTunnel, QVLogLevelWarning,
              "RULE-SET index changed shape under a reopen; falling back to the scan path=%s",
              name.c_str());
        return giveUp(true);
    }
    _keyCandidatesStatement = ruleIndexPrepare(_db,
                                               "SELECT lineno, line FROM entries WHERE bucket=? "
                                               "AND key=? AND lineno>? ORDER BY lineno ASC "
                                               "LIMIT 4");
    _residualPageStatement = ruleIndexPrepare(
        _db, "SELECT lineno, line FROM residual WHERE lineno>? ORDER BY lineno ASC LIMIT 256");
    if (!_keyCandidatesStatement || !_residualPageStatement) {
        const std::string message = ruleIndexErrorMessage(_db);
        QVLOG_SOURCE(*this, QVLogLevelWarning, "Prepare RULE-SET index lookup fail: %s",
                     message.c_str());
        return giveUp(true);
    }
    if (!_residentLoadAttempted && _residualCount >= 1 && _residualCount <= kResidentLimit) {
        _residentLoadAttempted = true;
        _loadResidentResidualOnQueue();
    }
    QVRuleIndexConnectionGovernor::sharedInstance().noteConnectionOpened(shared_from_this());
    return true;
}

void QVRuleSetIndex::_closeConnectionOnQueue() {
    for (sqlite3_stmt** statement : {&_keyCandidatesStatement, &_residualPageStatement}) {
        if (*statement) sqlite3_finalize(*statement);
        *statement = nullptr;
    }
    ruleIndexClose(_db);
}

void QVRuleSetIndex::_loadResidentResidualOnQueue() {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(_db, "SELECT lineno, line FROM residual ORDER BY lineno ASC", -1,
                           &statement, nullptr) != SQLITE_OK) {
        sqlite3_finalize(statement);
        return;
    }
    std::vector<int64_t> linenos;
    std::vector<std::string> lines;
    while (sqlite3_step(statement) == SQLITE_ROW) {
        const auto* text = sqlite3_column_text(statement, 1);
        if (!text) continue;
        linenos.push_back(sqlite3_column_int64(statement, 0));
        lines.emplace_back(reinterpret_cast<const char*>(text),
                           size_t(sqlite3_column_bytes(statement, 1)));
    }
    sqlite3_finalize(statement);
    if (linenos.size() != _residualCount) return;
    auto resident = std::make_shared<QVRuleSetIndexResident>(std::move(linenos), std::move(lines));
    std::lock_guard lock(_residentLock);
    _resident = std::move(resident);
}

std::shared_ptr<QVRuleSetIndexResident> QVRuleSetIndex::_residentSnapshot() const {
    std::lock_guard lock(_residentLock);
    return _resident;
}

void QVRuleSetIndex::dropResidentIndexCachesOnQueue(bool critical) {
    if (critical) _keyFilter.store(nullptr);
    std::shared_ptr<QVRuleSetIndexResident> resident;
    {
        std::lock_guard lock(_residentLock);
        resident = _resident;
        if (critical) _resident.reset();
    }
    if (resident) resident->dropParsedRules();
}

bool QVRuleSetIndex::holdsResidentIndexCache() const { return _residentSnapshot() != nullptr; }

// ---- Candidates ---------------------------------------------------------------------

void QVRuleSetIndex::_readKeyOnQueue(QVRuleSetIndexCandidates::KeyCursor& cursor,
                                     QVRuleSetIndexCandidates& into) {
    cursor.more = false;
    if (cursor.key.empty() || !_keyCandidatesStatement) return;
    sqlite3_stmt* statement = _keyCandidatesStatement;
    sqlite3_reset(statement);
    sqlite3_bind_int(statement, 1, cursor.bucket);
    sqlite3_bind_text(statement, 2, cursor.key.data(), int(cursor.key.size()), SQLITE_STATIC);
    sqlite3_bind_int64(statement, 3, cursor.lastLineno);
    int rows = 0;
    while (sqlite3_step(statement) == SQLITE_ROW) {
        ++rows;
        cursor.lastLineno = sqlite3_column_int64(statement, 0);
        const auto* text = sqlite3_column_text(statement, 1);
        if (!text) continue;
        into.lines.emplace(cursor.lastLineno,
                           std::string(reinterpret_cast<const char*>(text),
                                       size_t(sqlite3_column_bytes(statement, 1))));
    }
    sqlite3_reset(statement);
    cursor.more = rows == kKeyPageRows;
}

bool QVRuleSetIndex::_readKeysBefore(int64_t lineno, QVRuleSetIndexCandidates& candidates) {
    bool pending = false;
    for (const auto& cursor : candidates.keys) {
        pending = pending || (cursor.more && cursor.lastLineno < lineno);
    }
    if (!pending) return false;
    _queue->sync([&] {
        const bool open = _openConnectionOnQueue();
        for (auto& cursor : candidates.keys) {
            if (!cursor.more || cursor.lastLineno >= lineno) continue;
            if (open) {
                _readKeyOnQueue(cursor, candidates);
            } else {
                cursor.more = false;  // a query error counts as no further rows
            }
        }
    });
    return true;
}

void QVRuleSetIndex::_domainKeysForHost(std::string_view host, std::vector<ProbeKey>& into) const {
    if (_hasBucket(0)) into.emplace_back(0, host);
    if (!_hasBucket(1)) return;
    std::string_view name = host;
    while (true) {
        into.emplace_back(1, name);
        const size_t dot = name.find('.');
        if (dot == std::string_view::npos || dot + 1 >= name.size()) return;
        name.remove_prefix(dot + 1);
    }
}

void QVRuleSetIndex::_networkKeysForIP(std::string_view ip, std::vector<ProbeKey>& into) const {
    const std::string text(ip);
    uint8_t bytes[16];
    bool v4 = true;
    if (inet_pton(AF_INET, text.c_str(), bytes) != 1) {
        if (inet_pton(AF_INET6, text.c_str(), bytes) != 1) return;
        v4 = false;
    }
    const int32_t* lengths = v4 ? _pflen4 : _pflen6;
    const int count = v4 ? _pflen4Count : _pflen6Count;
    if (!_hasBucket(v4 ? 2 : 3) || count == 0) return;
    for (int i = count - 1; i >= 0; --i) {
        into.emplace_back(v4 ? 2 : 3, maskedKey(bytes, v4 ? 4 : 16, lengths[i]));
    }
}

void QVRuleSetIndex::_countryKeyForIP(std::string_view ip, std::vector<ProbeKey>& into) const {
    if (!_hasBucket(4)) return;
    const auto country = QVGEOIP::sharedInstance().lookupCountryCode(ip);
    into.emplace_back(4, country ? *country : std::string("UNKNOWN"));
}

std::vector<std::pair<int64_t, std::string>> QVRuleSetIndex::_residualPageAfterLineno(
    int64_t lineno) {
    std::vector<std::pair<int64_t, std::string>> page;
    _queue->sync([&] {
        if (!_openConnectionOnQueue()) return;
        sqlite3_stmt* statement = _residualPageStatement;
        sqlite3_reset(statement);
        sqlite3_bind_int64(statement, 1, lineno);
        page.reserve(kPageSize);
        while (sqlite3_step(statement) == SQLITE_ROW) {
            const auto* text = sqlite3_column_text(statement, 1);
            if (!text) continue;
            page.emplace_back(sqlite3_column_int64(statement, 0),
                              std::string(reinterpret_cast<const char*>(text),
                                          size_t(sqlite3_column_bytes(statement, 1))));
        }
        sqlite3_reset(statement);
    });
    return page;
}

// ---- Lookup -------------------------------------------------------------------------

std::shared_ptr<QVRule> QVRuleSetIndex::matchedRuleForSession(const QVConnectSession& session,
                                                              const std::string& direction,
                                                              const Accept& accept) {
    if (!accept || !_usable.load()) return nullptr;
    _lastUseTick.store(qv_rule_index_next_use_tick());
    // The index's shape is fixed at its first open, before it is shared, so
    // the keys are worked out outside its queue.
    std::vector<ProbeKey> keys;
    if (!session.oriIsIP && !session.host().empty()) {
        const std::string host = ruleLower(ruleTrim(session.host()));
        if (!host.empty()) _domainKeysForHost(host, keys);
    }
    if (!session.ipAddress.empty()) {
        _networkKeysForIP(session.ipAddress, keys);
        _countryKeyForIP(session.ipAddress, keys);
    }
    if (const auto filter = _keyFilter.load()) {
        std::erase_if(keys, [&filter](const ProbeKey& key) {
            return !filter->mayContain(uint8_t(key.first), key.second);
        });
    }
    // Each key's first lines now (at most 64 candidates in all); the rest of
    // a key only when the merge reaches its last line read.
    QVRuleSetIndexCandidates candidates;
    for (auto& [bucket, key] : keys) candidates.keys.push_back({bucket, std::move(key)});
    if (!candidates.keys.empty()) {
        _queue->sync([&] {
            if (!_openConnectionOnQueue()) {
                for (auto& cursor : candidates.keys) cursor.more = false;
                return;
            }
            for (auto& cursor : candidates.keys) {
                if (candidates.lines.size() > kCandidateLimit) break;
                _readKeyOnQueue(cursor, candidates);
            }
        });
    }
    // A keyword line matches only the session's own host name.
    const std::string_view keywordHost =
        session.oriIsIP ? std::string_view() : std::string_view(session.host());
    return _mergeInFileOrder(candidates, _residentSnapshot(), keywordHost, direction, accept);
}

std::shared_ptr<QVRule> QVRuleSetIndex::_mergeInFileOrder(
    QVRuleSetIndexCandidates& candidates, const std::shared_ptr<QVRuleSetIndexResident>& resident,
    std::string_view keywordHost, const std::string& direction, const Accept& accept) {
    const auto parsed = resident ? resident->parsedForDirection(direction) : nullptr;
    // The resident lines this lookup tries, in file order: the keyword lines
    // whose keyword the host holds among all the others.
    const std::vector<uint32_t>* tried = parsed ? &parsed->alwaysTried : nullptr;
    std::vector<uint32_t> merged;
    if (parsed && !keywordHost.empty() && !parsed->keywords.empty()) {
        std::vector<uint32_t> found;
        parsed->keywords.collect(keywordHost, found);
        if (!found.empty()) {
            std::sort(found.begin(), found.end());
            found.erase(std::unique(found.begin(), found.end()), found.end());
            merged.reserve(found.size() + parsed->alwaysTried.size());
            std::merge(found.begin(), found.end(), parsed->alwaysTried.begin(),
                       parsed->alwaysTried.end(), std::back_inserter(merged));
            tried = &merged;
        }
    }
    size_t held = 0;                               // the next of `tried`
    bool paged = !resident && _residualCount > 0;  // residual lines still to read
    std::vector<std::pair<int64_t, std::string>> page;
    size_t row = 0;          // the next row of the page
    int64_t pageCursor = 0;  // the last residual line read
    int pages = 0;
    while (true) {
        std::optional<int64_t> residual;
        if (resident) {
            if (held < tried->size()) residual = resident->linenos[(*tried)[held]];
        } else if (paged) {
            if (row >= page.size()) {
                // A lookup reads a bounded number of pages.
                if (++pages > kMaximumPagedSteps) return nullptr;
                page = _residualPageAfterLineno(pageCursor);
                row = 0;
                paged = !page.empty();
            }
            if (row < page.size()) residual = page[row].first;
        }
        const std::optional<int64_t> candidate =
            candidates.lines.empty() ? std::nullopt
                                     : std::optional<int64_t>(candidates.lines.begin()->first);
        const int64_t next = std::min(residual.value_or(INT64_MAX), candidate.value_or(INT64_MAX));
        if (_readKeysBefore(next, candidates)) continue;
        if (!residual && !candidate) return nullptr;
        if (residual && (!candidate || *residual < *candidate)) {
            if (resident) {
                const uint32_t position = (*tried)[held++];
                const auto& rule = parsed->rules[position];
                if (rule && accept(*rule)) return buildRule(resident->lines[position], direction);
            } else {
                pageCursor = page[row].first;
                auto rule = buildRule(page[row++].second, direction);
                if (rule && accept(*rule)) return rule;
            }
            continue;
        }
        auto rule = buildRule(candidates.lines.begin()->second, direction);
        candidates.lines.erase(candidates.lines.begin());
        if (rule && accept(*rule)) return rule;
    }
}
