#pragma once
// One SQLite connection whose every use is serialised: `inDatabase` runs a
// block with the connection on the caller's thread, one block at a time.
// The connection closes on `close` or when its last owner lets it go.
//
// Internal to the record database; the only header that includes sqlite3.h.

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

class QVDBQueue {
public:
    // The most memory SQLite's page cache of the connection takes.
    static constexpr int kPageCacheKiB = 512;

    // Opens read-write, creating the file; null when SQLite refuses.
    static std::shared_ptr<QVDBQueue> open(const std::string& path);
    ~QVDBQueue();
    QVDBQueue(const QVDBQueue&) = delete;
    QVDBQueue& operator=(const QVDBQueue&) = delete;

    const std::string& path() const { return path_; }
    // False when the connection is already closed (the block does not run).
    bool inDatabase(const std::function<void(sqlite3*)>& block);
    void close();

private:
    QVDBQueue(std::string path, sqlite3* db) : path_(std::move(path)), db_(db) {}
    std::string path_;
    std::mutex mutex_;
    sqlite3* db_;
};

// A prepared statement; every failure leaves `ok()` false.
class QVDBStatement {
public:
    using Value = std::variant<std::nullptr_t, int64_t, double, std::string_view>;

    QVDBStatement(sqlite3* db, std::string_view sql);
    ~QVDBStatement();
    QVDBStatement(const QVDBStatement&) = delete;
    QVDBStatement& operator=(const QVDBStatement&) = delete;

    bool ok() const { return statement_ != nullptr; }
    // Binds the values to the placeholders in order; false on failure.
    // Texts are not copied: they must outlive the next reset.
    bool bind(const std::vector<Value>& values);
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step();
    // Ready for the next bind.
    void reset();

    int64_t int64At(int column) const { return sqlite3_column_int64(statement_, column); }
    std::string textAt(int column) const;
    bool isTextAt(int column) const {
        return sqlite3_column_type(statement_, column) == SQLITE_TEXT;
    }

private:
    sqlite3_stmt* statement_ = nullptr;
};

// Runs one statement without results; false on failure.
bool qv_db_exec(sqlite3* db, const char* sql);
