#include "QVDBQueue.h"

#include <string>

std::shared_ptr<QVDBQueue> QVDBQueue::open(const std::string& path) {
    sqlite3* db = nullptr;
    int rc =
        sqlite3_open_v2(path.c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_close_v2(db);
        return nullptr;
    }
    // A lock held by another connection surfaces as a failed statement after
    // a short wait, never as an endless one.
    sqlite3_busy_timeout(db, 1000);
    // Write-ahead logging: a batch commits with one append and no fsync of
    // the main file, and a killed process loses nothing that was committed.
    // A file that refuses it keeps its own journal mode.
    qv_db_exec(db, "PRAGMA journal_mode=WAL");
    qv_db_exec(db, "PRAGMA synchronous=NORMAL");
    // The file is written in appends and read back rarely: SQLite's own
    // 2 MiB page cache only ever filled up in a burst of records (a flood
    // of connections) and stayed full for the rest of the run.
    qv_db_exec(db, ("PRAGMA cache_size=-" + std::to_string(kPageCacheKiB)).c_str());
    return std::shared_ptr<QVDBQueue>(new QVDBQueue(path, db));
}

QVDBQueue::~QVDBQueue() { close(); }

bool QVDBQueue::inDatabase(const std::function<void(sqlite3*)>& block) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!db_) return false;
    block(db_);
    return true;
}

void QVDBQueue::close() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!db_) return;
    sqlite3_close_v2(db_);
    db_ = nullptr;
}

QVDBStatement::QVDBStatement(sqlite3* db, std::string_view sql) {
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &statement_, nullptr) !=
        SQLITE_OK) {
        sqlite3_finalize(statement_);
        statement_ = nullptr;
    }
}

QVDBStatement::~QVDBStatement() { sqlite3_finalize(statement_); }

bool QVDBStatement::bind(const std::vector<Value>& values) {
    if (!statement_) return false;
    int index = 1;
    for (const auto& value : values) {
        int rc = SQLITE_OK;
        if (std::holds_alternative<std::nullptr_t>(value)) {
            rc = sqlite3_bind_null(statement_, index);
        } else if (auto* i = std::get_if<int64_t>(&value)) {
            rc = sqlite3_bind_int64(statement_, index, *i);
        } else if (auto* d = std::get_if<double>(&value)) {
            rc = sqlite3_bind_double(statement_, index, *d);
        } else {
            auto text = std::get<std::string_view>(value);
            // Not copied: callers keep the text alive until the statement is
            // reset or finalized.
            rc = sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_STATIC,
                                     SQLITE_UTF8);
        }
        if (rc != SQLITE_OK) return false;
        ++index;
    }
    return true;
}

int QVDBStatement::step() { return statement_ ? sqlite3_step(statement_) : SQLITE_MISUSE; }

void QVDBStatement::reset() {
    if (!statement_) return;
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
}

std::string QVDBStatement::textAt(int column) const {
    auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    if (!text) return {};
    return std::string(text, static_cast<size_t>(sqlite3_column_bytes(statement_, column)));
}

bool qv_db_exec(sqlite3* db, const char* sql) {
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}
