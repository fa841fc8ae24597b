#pragma once
// Test-only helpers of the records area: log capture and reading a record
// database behind the manager's back.

#include <sqlite3.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "QVLogManager.h"

namespace qv::test {

// Counts log lines written since it was made that contain a text.
class LogWatch {
public:
    LogWatch() {
        auto& log = QVLogManager::sharedInstance();
        log.setNSLogLevel(QVLogLevelTrace);
        auto entries = log.recentLogEntries();
        since_ = entries.empty() ? 0 : entries.back().timestamp;
    }
    size_t count(const std::string& needle) const {
        size_t n = 0;
        for (const auto& entry : QVLogManager::sharedInstance().recentLogEntries())
            if (entry.timestamp > since_ && entry.message.find(needle) != std::string::npos) ++n;
        return n;
    }
    bool saw(const std::string& needle) const { return count(needle) > 0; }

private:
    double since_ = 0;
};

// Waits up to `seconds` for `condition`; answers its last value.
template <class F>
bool eventually(F condition, double seconds = 20) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// One integer column of every row of a query on the file, read directly.
inline std::vector<int64_t> sqliteIntegers(const std::string& path, const std::string& sql) {
    std::vector<int64_t> values;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
            while (sqlite3_step(statement) == SQLITE_ROW)
                values.push_back(sqlite3_column_int64(statement, 0));
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return values;
}

}  // namespace qv::test
