#include "QVRuleIndexSQLite.h"

namespace qv::detail {

namespace {

// A finished index never changes (a new one gets a new file), so readers
// open it as immutable: no file locks and no change checks per statement.
std::string immutableURI(const std::string& path) {
    std::string uri = "file:";
    for (char c : path) {
        if (c == '%' || c == '?' || c == '#') {
            static const char* kHex = "0123456789ABCDEF";
            uri += '%';
            uri += kHex[uint8_t(c) >> 4];
            uri += kHex[uint8_t(c) & 15];
        } else {
            uri += c;
        }
    }
    return uri + "?immutable=1";
}

}  // namespace

sqlite3* ruleIndexOpen(const std::string& path, bool readWrite, std::string* error) {
    sqlite3* db = nullptr;
    const int flags = readWrite ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE
                                : SQLITE_OPEN_READONLY | SQLITE_OPEN_URI;
    const std::string name = readWrite ? path : immutableURI(path);
    if (sqlite3_open_v2(name.c_str(), &db, flags | SQLITE_OPEN_PRIVATECACHE | SQLITE_OPEN_NOMUTEX,
                        nullptr) == SQLITE_OK) {
        return db;
    }
    if (error) *error = ruleIndexErrorMessage(db);
    sqlite3_close(db);
    return nullptr;
}

void ruleIndexClose(sqlite3*& db) {
    if (!db) return;
    sqlite3_close_v2(db);
    db = nullptr;
}

std::string ruleIndexErrorMessage(sqlite3* db) {
    const char* message = db ? sqlite3_errmsg(db) : nullptr;
    return message ? message : "(null)";
}

bool ruleIndexExec(sqlite3* db, const char* sql) {
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

sqlite3_stmt* ruleIndexPrepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) !=
        SQLITE_OK) {
        sqlite3_finalize(statement);
        return nullptr;
    }
    return statement;
}

std::shared_ptr<const RuleIndexKeyFilter> ruleIndexBuildKeyFilter(
    const std::string& path, const char* count, const char* keys,
    const std::function<bool()>& wanted) {
    sqlite3* db = ruleIndexOpen(path, false, nullptr);
    if (!db) return nullptr;
    std::shared_ptr<RuleIndexKeyFilter> filter;
    sqlite3_stmt* statement = ruleIndexPrepare(db, count);
    if (statement && sqlite3_step(statement) == SQLITE_ROW) {
        filter = std::make_shared<RuleIndexKeyFilter>(uint64_t(sqlite3_column_int64(statement, 0)));
    }
    sqlite3_finalize(statement);
    statement = filter ? ruleIndexPrepare(db, keys) : nullptr;
    bool complete = statement != nullptr;
    if (statement) {
        int step;
        uint64_t rows = 0;
        while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
            if (++rows % 65536 == 0 && !wanted()) break;
            const auto* key = sqlite3_column_text(statement, 1);
            if (!key) continue;
            filter->add(uint8_t(sqlite3_column_int(statement, 0)),
                        std::string_view(reinterpret_cast<const char*>(key),
                                         size_t(sqlite3_column_bytes(statement, 1))));
        }
        complete = step == SQLITE_DONE;
    }
    sqlite3_finalize(statement);
    ruleIndexClose(db);
    // A filter that missed keys would hide them: none rather than a partial one.
    return complete ? filter : nullptr;
}

}  // namespace qv::detail
