#include "QVDomainSetIndex.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "QVQueueManager.h"
#include "QVRuleIndexKeyFilter.h"
#include "QVRuleIndexSQLite.h"
#include "QVRuleSetFile.h"
#include "QVRuleSetIndex.h"
#include "QVRuleSupport.h"

using namespace qv::detail;

namespace {

constexpr const char* kCreateScript =
    "PRAGMA journal_mode=OFF;PRAGMA synchronous=OFF;PRAGMA locking_mode=EXCLUSIVE;"
    "PRAGMA temp_store=MEMORY;PRAGMA cache_size=-512;BEGIN IMMEDIATE;"
    "CREATE TABLE domains (domain TEXT NOT NULL, suffix INTEGER NOT NULL, "
    "PRIMARY KEY(domain, suffix)) WITHOUT ROWID;";

}  // namespace

// ---- Building -----------------------------------------------------------------

std::optional<std::string> QVDomainSetIndex::_normalizedDomainSetLine(std::string_view line,
                                                                      bool* isSuffix) {
    line = ruleTrim(line);
    if (ruleSetLineHoldsNoEntry(line)) return std::nullopt;
    std::string name = ruleLower(ruleRemoveSpaces(line));
    if (name.empty()) return std::nullopt;
    bool suffix = false;
    if (name.starts_with(".")) {
        suffix = true;
        name.erase(0, 1);
    } else if (name.starts_with("+.")) {
        suffix = true;
        name.erase(0, 2);
    }
    if (suffix && name.empty()) return std::nullopt;
    if (isSuffix) *isSuffix = suffix;
    return name;
}

bool QVDomainSetIndex::buildIndexForRuleFile(const std::string& ruleFile,
                                             const std::string& indexPath) {
    if (ruleFile.empty() || indexPath.empty()) return false;
    const std::string staging = indexPath + ".tmp";
    std::remove(staging.c_str());
    std::remove(indexPath.c_str());

    sqlite3* db = ruleIndexOpen(staging, true, nullptr);
    if (!db) {
        std::remove(staging.c_str());
        return false;
    }
    if (!ruleIndexExec(db, kCreateScript)) {
        const std::string message = ruleIndexErrorMessage(db);
        QVLOG(QVLogSectionTunnel, QVLogLevelWarning, "Build DOMAIN-SET index setup fail: %s",
              message.c_str());
        ruleIndexClose(db);
        std::remove(staging.c_str());
        return false;
    }
    sqlite3_stmt* insert =
        ruleIndexPrepare(db, "INSERT OR IGNORE INTO domains (domain, suffix) VALUES (?, ?)");
    bool failed = insert == nullptr;
    if (!failed) {
        const bool read = readRuleSetFileLines(ruleFile, [&](std::string_view line, bool usable) {
            if (!usable) return true;
            bool suffix = false;
            auto name = _normalizedDomainSetLine(line, &suffix);
            if (!name) return true;
            sqlite3_reset(insert);
            sqlite3_clear_bindings(insert);
            sqlite3_bind_text(insert, 1, name->data(), int(name->size()), SQLITE_TRANSIENT);
            sqlite3_bind_int(insert, 2, suffix ? 1 : 0);
            if (sqlite3_step(insert) != SQLITE_DONE) {
                failed = true;
                return false;
            }
            return true;
        });
        if (!read) failed = true;
    }
    sqlite3_finalize(insert);
    if (failed) {
        ruleIndexExec(db, "ROLLBACK;");
        ruleIndexClose(db);
        std::remove(staging.c_str());
        return false;
    }
    if (!ruleIndexExec(db, "COMMIT; PRAGMA optimize;")) {
        const char* message = sqlite3_errmsg(db);
        QVLOG(QVLogSectionTunnel, QVLogLevelWarning, "Build DOMAIN-SET index commit fail: %s",
              message ? message : "");
        ruleIndexClose(db);
        std::remove(staging.c_str());
        return false;
    }
    ruleIndexClose(db);
    if (std::rename(staging.c_str(), indexPath.c_str()) != 0) {
        const std::string reason = std::strerror(errno);
        QVLOG(QVLogSectionTunnel, QVLogLevelWarning, "Move DOMAIN-SET index fail: %s",
              reason.c_str());
        std::remove(staging.c_str());
        return false;
    }
    return true;
}

// ---- Reading --------------------------------------------------------------------

QVDomainSetIndex::QVDomainSetIndex(std::string path)
    : QVIndexReader(std::move(path), "QV.DomainSet.Index") {}

QVDomainSetIndex::~QVDomainSetIndex() { _closeConnectionOnQueue(); }

std::shared_ptr<QVDomainSetIndex> QVDomainSetIndex::initWithPath(const std::string& path) {
    return openNew(std::shared_ptr<QVDomainSetIndex>(new QVDomainSetIndex(path)),
                   "SELECT COUNT(*) FROM domains", "SELECT suffix, domain FROM domains");
}

void QVDomainSetIndex::dropResidentIndexCachesOnQueue(bool critical) {
    if (critical) _keyFilter.store(nullptr);
}

bool QVDomainSetIndex::_openConnectionOnQueue() {
    if (_db) return true;
    if (!_usable.load()) return false;
    std::string error;
    _db = ruleIndexOpen(_path, false, &error);
    if (!_db) {
        QVLOG_SOURCE(*this, QVLogLevelWarning, "Open DOMAIN-SET index fail: %s", error.c_str());
        if (_openedOnce) _usable.store(false);
        return false;
    }
    QVRuleSetIndex::configureReadConnection(_db, _path);
    _lookupStatement =
        ruleIndexPrepare(_db, "SELECT 1 FROM domains WHERE domain=? AND suffix=? LIMIT 1");
    if (!_lookupStatement) {
        const std::string message = ruleIndexErrorMessage(_db);
        QVLOG_SOURCE(*this, QVLogLevelWarning, "Prepare DOMAIN-SET index lookup fail: %s",
                     message.c_str());
        ruleIndexClose(_db);
        if (_openedOnce) _usable.store(false);
        return false;
    }
    _openedOnce = true;
    QVRuleIndexConnectionGovernor::sharedInstance().noteConnectionOpened(shared_from_this());
    return true;
}

void QVDomainSetIndex::_closeConnectionOnQueue() {
    if (_lookupStatement) {
        sqlite3_finalize(_lookupStatement);
        _lookupStatement = nullptr;
    }
    ruleIndexClose(_db);
}

bool QVDomainSetIndex::_containsDomain(std::string_view name, bool suffix) {
    if (!_lookupStatement || name.empty()) return false;
    sqlite3_reset(_lookupStatement);
    // Both values are bound anew each time; the text is the caller's, used
    // only during this step.
    sqlite3_bind_text(_lookupStatement, 1, name.data(), int(name.size()), SQLITE_STATIC);
    sqlite3_bind_int(_lookupStatement, 2, suffix ? 1 : 0);
    return sqlite3_step(_lookupStatement) == SQLITE_ROW;
}

namespace {

// Session hosts are stored lower-cased and trimmed already: most lookups
// need no copy of their own.
bool isPlainLowerASCII(std::string_view text) {
    if (text.empty() || text.front() <= ' ' || text.back() <= ' ') return false;
    for (unsigned char c : text) {
        if (c >= 0x80 || (c >= 'A' && c <= 'Z')) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> QVDomainSetIndex::matchedRuleLineForHost(std::string_view hostText) {
    if (hostText.empty() || !_usable.load()) return std::nullopt;
    std::string normalized;
    std::string_view host = hostText;
    if (!isPlainLowerASCII(hostText)) {
        normalized = ruleLower(ruleTrim(hostText));
        host = normalized;
    }
    if (host.empty()) return std::nullopt;
    _lastUseTick.store(qv_rule_index_next_use_tick());

    // The names to probe, in order: the exact host, then the host and each
    // parent as a suffix. The filter leaves out names the set cannot hold.
    struct Probe {
        std::string_view name;
        bool suffix;
    };
    Probe inline_[16];
    std::vector<Probe> more;
    size_t count = 0;
    const auto filter = _keyFilter.load();
    auto consider = [&](std::string_view name, bool suffix) {
        if (filter && !filter->mayContain(suffix, name)) return;
        if (count < std::size(inline_)) {
            inline_[count++] = {name, suffix};
        } else {
            more.push_back({name, suffix});
        }
    };
    consider(host, false);
    std::string_view name = host;
    while (true) {
        consider(name, true);
        const size_t dot = name.find('.');
        if (dot == std::string_view::npos || dot + 1 >= name.size()) break;
        name.remove_prefix(dot + 1);
    }
    if (count == 0) return std::nullopt;

    std::optional<std::string> answer;
    _queue->sync([&] {
        if (!_openConnectionOnQueue()) return;
        auto found = [&](const Probe& probe) {
            if (!_containsDomain(probe.name, probe.suffix)) return false;
            answer = probe.suffix ? "." + std::string(probe.name) : std::string(probe.name);
            return true;
        };
        for (size_t i = 0; i < count; ++i) {
            if (found(inline_[i])) return;
        }
        for (const auto& probe : more) {
            if (found(probe)) return;
        }
    });
    return answer;
}
