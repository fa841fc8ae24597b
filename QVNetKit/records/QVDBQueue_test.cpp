#include "QVDBQueue.h"

#include <gtest/gtest.h>

#include <string>

#include "ConfigTestTempDir.h"

namespace {

// What SQLite's page cache of the connection holds now, in bytes.
int cacheUsed(sqlite3* db) {
    int current = 0;
    int highest = 0;
    sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_USED, &current, &highest, 0);
    return current;
}

}  // namespace

// A burst of records (a flood of connections) writes and reads back far more
// pages than the cache may keep: what stays cached afterwards is bounded by
// the connection's own cap, not SQLite's default of 2 MiB.
TEST(QVDBQueueTest, PageCacheStaysWithinItsCapAfterABurst) {
    qv::test::TempDir dir;
    auto queue = QVDBQueue::open(dir.path + "/records.db");
    ASSERT_TRUE(queue);
    const std::string json(1024, 'x');
    int cached = -1;
    int64_t stored = 0;
    ASSERT_TRUE(queue->inDatabase([&](sqlite3* db) {
        ASSERT_TRUE(qv_db_exec(
            db, "CREATE TABLE records (id INTEGER PRIMARY KEY, process TEXT, json TEXT)"));
        for (int64_t batch = 0; batch < 8; ++batch) {
            ASSERT_TRUE(qv_db_exec(db, "BEGIN"));
            QVDBStatement insert(db, "INSERT INTO records (id, process, json) VALUES (?, ?, ?)");
            ASSERT_TRUE(insert.ok());
            for (int64_t i = 0; i < 500; ++i) {
                ASSERT_TRUE(insert.bind({batch * 500 + i, std::string_view("p"), json}));
                ASSERT_EQ(insert.step(), SQLITE_DONE);
                insert.reset();
            }
            ASSERT_TRUE(qv_db_exec(db, "COMMIT"));
        }
        // Every page read back once.
        QVDBStatement total(db, "SELECT count(*), sum(length(json)) FROM records");
        ASSERT_EQ(total.step(), SQLITE_ROW);
        stored = total.int64At(0);
        EXPECT_EQ(total.int64At(1), 4000 * 1024);
        cached = cacheUsed(db);
    }));
    EXPECT_EQ(stored, 4000);
    // Pages carry SQLite's bookkeeping beside them: an eighth more at most.
    EXPECT_GT(cached, 0);
    EXPECT_LE(cached, QVDBQueue::kPageCacheKiB * 1024 * 9 / 8);
}
