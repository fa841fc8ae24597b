#include "QVRuleIndexSQLite.h"

namespace qv::detail {

sqlite3* ruleIndexOpen(const std::string& path, bool readWrite, std::string* error) {
    sqlite3* db = nullptr;
    const int flags =
        (readWrite ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY) |
        SQLITE_OPEN_PRIVATECACHE | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) == SQLITE_OK) return db;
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

}  // namespace qv::detail
