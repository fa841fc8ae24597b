// The rule-set index file: its format, its builder and its format check, and
// the settings every reading connection of both index kinds gets.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "QVRuleIndexSQLite.h"
#include "QVRuleSetFile.h"
#include "QVRuleSetIndex.h"
#include "QVRuleSupport.h"
#include "cidr_addr.h"

using namespace qv::detail;

namespace {

constexpr const char* kCreateScript =
    "PRAGMA journal_mode=OFF;PRAGMA synchronous=OFF;PRAGMA locking_mode=EXCLUSIVE;"
    "PRAGMA temp_store=MEMORY;PRAGMA cache_size=-512;BEGIN IMMEDIATE;"
    // Rows are kept in key order with their lines (no separate index): a
    // key's lines are found with one search, and the line number completes
    // the key so that they come in file order without a sort.
    "CREATE TABLE entries (bucket INTEGER NOT NULL, key TEXT NOT NULL, lineno INTEGER NOT NULL, "
    "line TEXT NOT NULL, PRIMARY KEY(bucket, key, lineno)) WITHOUT ROWID;"
    "CREATE TABLE residual (lineno INTEGER PRIMARY KEY, line TEXT NOT NULL);"
    "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);";

constexpr int64_t kMiB = 1048576;

bool stepDone(sqlite3_stmt* statement) { return sqlite3_step(statement) == SQLITE_DONE; }

void bindText(sqlite3_stmt* statement, int column, std::string_view text) {
    sqlite3_bind_text(statement, column, text.data(), int(text.size()), SQLITE_TRANSIENT);
}

std::string joinedLengths(const std::set<int>& lengths) {
    std::string out;
    for (int length : lengths) {
        if (!out.empty()) out += ",";
        out += std::to_string(length);
    }
    return out;
}

}  // namespace

std::string QVRuleSetIndex::indexPathForRuleFile(const std::string& ruleFile) {
    return ruleFile + ".ruleset.sqlite";
}

std::string QVRuleSetIndex::_normalizedDomain(std::string_view value) {
    std::string out = ruleLower(ruleTrim(value));
    if (out.starts_with("+.")) {
        out.erase(0, 2);
    } else if (out.starts_with(".")) {
        out.erase(0, 1);
    }
    return out;
}

std::optional<std::string> QVRuleSetIndex::_cidrKeyOfType(std::string_view value, int* bucket,
                                                          int* prefixLength) {
    if (value.empty() || value.size() > 256) return std::nullopt;
    const std::string text(value);
    cidr_addr_ptr block(cidr_addr_parse(text.c_str()));
    if (!block) return std::nullopt;
    const int family = cidr_addr_family(block.get());
    if (family != CIDR_ADDR_IPV4 && family != CIDR_ADDR_IPV6) return std::nullopt;
    // Counted in the family's own bits; -1 for a mask with a hole.
    const int length = cidr_addr_prefix_length(block.get());
    if (length < 0) return std::nullopt;
    const bool v4 = family == CIDR_ADDR_IPV4;
    const size_t first = v4 ? 12 : 0;
    static const char* kHex = "0123456789abcdef";
    std::string key;
    key.reserve(40);
    for (size_t i = first; i < 16; ++i) {
        const uint8_t byte = block->address[i] & block->mask[i];
        key.push_back(kHex[byte >> 4]);
        key.push_back(kHex[byte & 15]);
    }
    key += "/" + std::to_string(length);
    if (bucket) *bucket = v4 ? 2 : 3;
    if (prefixLength) *prefixLength = length;
    return key;
}

bool QVRuleSetIndex::_readMetaFromDatabase(sqlite3* db, std::map<std::string, std::string>* meta) {
    if (!db) return false;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT key, value FROM meta", -1, &statement, nullptr) !=
        SQLITE_OK) {
        sqlite3_finalize(statement);
        return false;
    }
    std::map<std::string, std::string> values;
    while (sqlite3_step(statement) == SQLITE_ROW) {
        const auto* key = sqlite3_column_text(statement, 0);
        const auto* value = sqlite3_column_text(statement, 1);
        if (!key || !value) continue;
        values[reinterpret_cast<const char*>(key)] = reinterpret_cast<const char*>(value);
    }
    sqlite3_finalize(statement);
    auto version = values.find("version");
    const bool current =
        version != values.end() && ruleIntegerValue(version->second) == kIndexFormat;
    if (meta) *meta = std::move(values);
    return current;
}

bool QVRuleSetIndex::indexAtPathIsCurrent(const std::string& indexPath) {
    if (indexPath.empty() || ::access(indexPath.c_str(), F_OK) != 0) return false;
    sqlite3* db = ruleIndexOpen(indexPath, false, nullptr);
    if (!db) return false;
    const bool current = _readMetaFromDatabase(db, nullptr);
    ruleIndexClose(db);
    return current;
}

void QVRuleSetIndex::configureReadConnection(sqlite3* db, const std::string& path) {
    if (!db) return;
    sqlite3_db_config(db, SQLITE_DBCONFIG_LOOKASIDE, nullptr, 0, 0);
    struct stat st {};
    int64_t size = ::stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : 0;
    size = (size + kMiB - 1) / kMiB * kMiB;
    size = std::clamp<int64_t>(size, kMiB, 256 * kMiB);
    char* pragmas =
        sqlite3_mprintf("PRAGMA query_only=ON; PRAGMA temp_store=MEMORY; PRAGMA mmap_size=%lld;",
                        static_cast<long long>(size));
    if (pragmas) {
        ruleIndexExec(db, pragmas);
        sqlite3_free(pragmas);
    }
    bool mapped = false;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA mmap_size", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
        mapped = sqlite3_column_int64(statement, 0) > 0;
    }
    sqlite3_finalize(statement);
    ruleIndexExec(db, mapped ? "PRAGMA cache_size=-16;" : "PRAGMA cache_size=-128;");
}

bool QVRuleSetIndex::buildIndexForRuleFile(const std::string& ruleFile,
                                           const std::string& indexPath) {
    if (ruleFile.empty() || indexPath.empty()) return false;
    {
        const int fd = ::open(ruleFile.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        ::close(fd);
    }
    const std::string staging = indexPath + ".tmp";
    std::remove(staging.c_str());
    std::remove(indexPath.c_str());

    sqlite3* db = ruleIndexOpen(staging, true, nullptr);
    sqlite3_stmt* entry = nullptr;
    sqlite3_stmt* residual = nullptr;
    sqlite3_stmt* meta = nullptr;
    auto fail = [&] {
        sqlite3_finalize(entry);
        sqlite3_finalize(residual);
        sqlite3_finalize(meta);
        if (db) ruleIndexExec(db, "ROLLBACK;");
        ruleIndexClose(db);
        std::remove(staging.c_str());
        return false;
    };
    if (!db || !ruleIndexExec(db, kCreateScript)) return fail();
    entry = ruleIndexPrepare(
        db, "INSERT OR IGNORE INTO entries (bucket, key, lineno, line) VALUES (?, ?, ?, ?)");
    residual = ruleIndexPrepare(db, "INSERT INTO residual (lineno, line) VALUES (?, ?)");
    meta = ruleIndexPrepare(db, "INSERT INTO meta (key, value) VALUES (?, ?)");
    if (!entry || !residual || !meta) return fail();

    uint32_t buckets = 0;
    std::set<int> pflen4, pflen6;
    uint64_t residualCount = 0;
    int64_t lineno = 0;
    bool failed = false;
    const bool read = readRuleSetFileLines(ruleFile, [&](std::string_view raw, bool usable) {
        ++lineno;
        if (!usable) return true;
        const std::string_view trimmed = ruleTrim(raw);
        if (ruleSetLineHoldsNoEntry(trimmed)) return true;
        const std::string line = ruleRemoveSpaces(trimmed);

        int bucket = -1;
        std::string key;
        const size_t comma = line.find(',');
        if (comma != std::string::npos && comma > 0) {
            const std::string kind = ruleUpper(std::string_view(line).substr(0, comma));
            const size_t end = line.find(',', comma + 1);
            const std::string_view value = std::string_view(line).substr(
                comma + 1, end == std::string::npos ? std::string::npos : end - comma - 1);
            if (kind == "DOMAIN" || kind == "DOMAIN-SUFFIX") {
                bucket = kind == "DOMAIN" ? 0 : 1;
                key = _normalizedDomain(value);
            } else if (kind == "GEOIP") {
                bucket = 4;
                key = ruleUpper(value);
            } else if (kind == "IP-CIDR" || kind == "IP-CIDR6") {
                int length = 0;
                if (auto network = _cidrKeyOfType(value, &bucket, &length)) {
                    key = std::move(*network);
                    (bucket == 2 ? pflen4 : pflen6).insert(length);
                }
            }
        }
        sqlite3_stmt* statement;
        if (bucket >= 0 && !key.empty()) {
            statement = entry;
            sqlite3_reset(statement);
            sqlite3_bind_int(statement, 1, bucket);
            bindText(statement, 2, key);
            sqlite3_bind_int64(statement, 3, lineno);
            bindText(statement, 4, line);
            buckets |= 1u << bucket;
        } else {
            statement = residual;
            sqlite3_reset(statement);
            sqlite3_bind_int64(statement, 1, lineno);
            bindText(statement, 2, line);
            ++residualCount;
        }
        if (!stepDone(statement)) {
            failed = true;
            return false;
        }
        return true;
    });
    if (!read || failed) return fail();

    const std::pair<const char*, std::string> rows[] = {
        {"version", std::to_string(kIndexFormat)},   {"buckets", std::to_string(buckets)},
        {"pflen4", joinedLengths(pflen4)},           {"pflen6", joinedLengths(pflen6)},
        {"residual", std::to_string(residualCount)},
    };
    for (const auto& [name, value] : rows) {
        sqlite3_reset(meta);
        bindText(meta, 1, name);
        bindText(meta, 2, value);
        if (!stepDone(meta)) return fail();
    }
    sqlite3_finalize(entry);
    sqlite3_finalize(residual);
    sqlite3_finalize(meta);
    entry = residual = meta = nullptr;
    if (!ruleIndexExec(db, "COMMIT;")) return fail();
    ruleIndexClose(db);
    if (std::rename(staging.c_str(), indexPath.c_str()) != 0) {
        const std::string reason = std::strerror(errno);
        QVLOG(QVLogSectionTunnel, QVLogLevelWarning, "Move RULE-SET index fail: %s",
              reason.c_str());
        std::remove(staging.c_str());
        return false;
    }
    return true;
}
