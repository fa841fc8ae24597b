#include "QVDBManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "ConfigTestTempDir.h"
#include "QVDBTestSupport.h"

using qv::test::eventually;
using qv::test::LogWatch;
using qv::test::sqliteIntegers;

namespace {

std::string recordJSON(int64_t id, size_t padding = 0) {
    return nlohmann::json{{"id", id}, {"pad", std::string(padding, 'x')}}.dump();
}

std::vector<int64_t> ids(const std::vector<QVDBObject>& objects) {
    std::vector<int64_t> result;
    for (const auto& object : objects) result.push_back(object.id_);
    return result;
}

std::vector<int64_t> range(int64_t from, int64_t to, int64_t step = 1) {
    std::vector<int64_t> result;
    for (int64_t i = from; step > 0 ? i <= to : i >= to; i += step) result.push_back(i);
    return result;
}

class QVDBManagerTest : public testing::Test {
protected:
    void SetUp() override {
        db = QVDBManager::create();
        path = dir.path + "/tunnel.db";
    }
    void TearDown() override { db->cleanAll(); }

    // Writes records with these ids and waits until they are stored.
    void store(const std::vector<int64_t>& list, const std::string& process = "",
               size_t padding = 0) {
        for (int64_t id : list) db->writeCloseTunnelInfo(recordJSON(id, padding), id, process);
        db->_flushForTesting();
    }
    // One page call, synchronously.
    std::pair<std::optional<QVDBPageResult>, bool> page(
        const std::function<void(const QVDBPageCompleteBlock&)>& call) {
        std::pair<std::optional<QVDBPageResult>, bool> result;
        call([&](std::optional<QVDBPageResult> p, bool ok) { result = {std::move(p), ok}; });
        return result;
    }
    std::pair<std::optional<std::vector<QVDBObject>>, bool> list(
        const std::function<void(const QVDBListCompleteBlock&)>& call) {
        std::pair<std::optional<std::vector<QVDBObject>>, bool> result;
        call([&](std::optional<std::vector<QVDBObject>> l, bool ok) {
            result = {std::move(l), ok};
        });
        return result;
    }
    std::vector<std::string> events(double since, int64_t limit, bool* success = nullptr) {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        std::vector<std::string> result;
        db->fetchReportEventsSince(since, limit, [&](std::vector<std::string> e, bool ok) {
            std::lock_guard<std::mutex> guard(mutex);
            result = std::move(e);
            if (success) *success = ok;
            finished = true;
            done.notify_all();
        });
        std::unique_lock<std::mutex> lock(mutex);
        done.wait(lock, [&] { return finished; });
        return result;
    }

    qv::test::TempDir dir;
    std::shared_ptr<QVDBManager> db;
    std::string path;
};

TEST_F(QVDBManagerTest, OpensCreatesTheTablesAndStoresRecords) {
    EXPECT_FALSE(db->isEnabled());
    db->createDBWithPath(path);
    EXPECT_TRUE(db->isEnabled());
    EXPECT_TRUE(db->enabled());
    auto tables =
        sqliteIntegers(path,
                       "SELECT count(*) FROM sqlite_master WHERE type='table' AND name IN "
                       "('records','udp','events')");
    EXPECT_EQ(tables, std::vector<int64_t>{3});

    db->writeCloseTunnelInfo(recordJSON(1), 1, "curl");
    db->writeCloseTunnelInfo(recordJSON(2), 2, "");
    db->_flushForTesting();
    EXPECT_EQ(sqliteIntegers(path, "SELECT id FROM records ORDER BY id"),
              (std::vector<int64_t>{1, 2}));
    // A missing process is stored as the empty text, never NULL.
    EXPECT_EQ(sqliteIntegers(path, "SELECT count(*) FROM records WHERE process=''"),
              std::vector<int64_t>{1});

    // A file that already holds the tables is used unchanged, rows included.
    db->cleanAll();
    EXPECT_FALSE(db->isEnabled());
    db->createDBWithPath(path);
    auto [all, ok] = list([&](auto cb) { db->fetchAllInfosComplete(cb); });
    EXPECT_TRUE(ok);
    EXPECT_EQ(ids(*all), (std::vector<int64_t>{2, 1}));
}

TEST_F(QVDBManagerTest, UnusablePathsLeaveTheOpenDatabaseWorking) {
    db->createDBWithPath(path);
    uint64_t generation = db->_pendingSnapshotForTesting().generation;

    LogWatch watch;
    db->createDBWithPath("");
    EXPECT_TRUE(watch.saw("Could not open db: empty path."));
    db->createDBWithPath(dir.path);  // a folder
    db->createDBWithPath(dir.path + "/missing/folder/tunnel.db");
    EXPECT_TRUE(watch.saw("Could not open db. path="));

    // A foreign file and a damaged database are refused and left untouched.
    std::string foreign = dir.write("foreign.db", std::string(8192, 'Z'));
    std::string damaged = dir.path + "/damaged.db";
    {
        auto other = QVDBManager::create();
        other->createDBWithPath(damaged);
        other->cleanAll();
        std::fstream file(damaged, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(0);
        file << std::string(100, '\x7f');
    }
    auto bytesOf = [](const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    std::string foreignBefore = bytesOf(foreign), damagedBefore = bytesOf(damaged);
    LogWatch refusals;
    db->createDBWithPath(foreign);
    db->createDBWithPath(damaged);
    EXPECT_EQ(refusals.count("Transaction start fail.") + refusals.count("table fail.") +
                  refusals.count("Could not open db."),
              2u);
    EXPECT_EQ(bytesOf(foreign), foreignBefore);
    EXPECT_EQ(bytesOf(damaged), damagedBefore);

    // Nothing of that changed the manager: the first file still takes writes.
    EXPECT_EQ(db->_pendingSnapshotForTesting().generation, generation);
    store({7});
    EXPECT_EQ(sqliteIntegers(path, "SELECT id FROM records"), std::vector<int64_t>{7});
}

TEST_F(QVDBManagerTest, ClosedManagerRefusesWritesAndReadsSoftly) {
    LogWatch watch;
    auto start = std::chrono::steady_clock::now();
    db->cleanAll();  // never opened
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    db->writeCloseTunnelInfo("{}", 1, "");
    EXPECT_TRUE(watch.saw("Write fail due to not enabled."));
    EXPECT_EQ(db->_tcpSubmissionSnapshotForTesting().totalCount, 0u);
    auto [result, ok] =
        page([&](auto cb) { db->fetchLastInfoPageBefore(std::nullopt, 10, std::nullopt, cb); });
    EXPECT_FALSE(ok);
    EXPECT_FALSE(result);
    EXPECT_TRUE(watch.saw("Fetch fail due to not enabled."));
    bool success = true;
    EXPECT_TRUE(events(0, 0, &success).empty());
    EXPECT_FALSE(success);
}

TEST_F(QVDBManagerTest, ReplacementCarriesPendingWritesAndBumpsTheGeneration) {
    db->createDBWithPath(path);
    uint64_t generation = db->_pendingSnapshotForTesting().generation;
    db->writeCloseTunnelInfo(recordJSON(1), 1, "a");
    db->writeUDPTunnelInfo("{\"id\":5}", 5, false, false);
    std::string second = dir.path + "/second.db";
    db->createDBWithPath(second);
    EXPECT_EQ(db->_pendingSnapshotForTesting().generation, generation + 1);
    // The forced flush of the replacement wrote them into the old file.
    EXPECT_EQ(sqliteIntegers(path, "SELECT id FROM records"), std::vector<int64_t>{1});
    EXPECT_EQ(sqliteIntegers(path, "SELECT id FROM udp"), std::vector<int64_t>{5});
    store({2});
    EXPECT_EQ(sqliteIntegers(second, "SELECT id FROM records"), std::vector<int64_t>{2});
    db->cleanAll();
    EXPECT_EQ(db->_pendingSnapshotForTesting().generation, generation + 2);
    EXPECT_FALSE(db->isEnabled());
}

TEST_F(QVDBManagerTest, TheFlushTimerWritesWhatStaysBelowTheBatchSize) {
    db->createDBWithPath(path);
    db->writeCloseTunnelInfo(recordJSON(1), 1, "");
    db->writeUDPTunnelInfo("{}", 2, false, false);
    // Fewer than 50 items: only the 5 s timer writes them.
    EXPECT_TRUE(eventually(
        [&] {
            return sqliteIntegers(path, "SELECT count(*) FROM records") ==
                       std::vector<int64_t>{1} &&
                   sqliteIntegers(path, "SELECT count(*) FROM udp") == std::vector<int64_t>{1};
        },
        30));
}

TEST_F(QVDBManagerTest, DuplicateIdsKeepTheFirstRow) {
    db->createDBWithPath(path);
    LogWatch watch;
    db->writeCloseTunnelInfo("{\"first\":true}", 3, "a");
    db->writeCloseTunnelInfo("{\"first\":false}", 3, "b");
    db->_flushForTesting();
    auto [rows, ok] = list([&](auto cb) { db->fetchLastInfosCount(10, cb); });
    ASSERT_TRUE(ok);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].json, "{\"first\":true}");
    EXPECT_TRUE(watch.saw("Ignored 1 duplicate tunnel record(s)."));
}

TEST_F(QVDBManagerTest, AdmissionBudgetRefusesTheNewestRecord) {
    db->createDBWithPath(path);
    LogWatch watch;
    // Hold the buffer queue so admitted records stay reserved.
    std::atomic<bool> holding{false};
    qv::dispatch::Semaphore release(0);
    std::thread holder([&] {
        db->_performStateSync([&] {
            holding = true;
            release.wait();
        });
    });
    ASSERT_TRUE(eventually([&] { return holding.load(); }));
    for (int64_t id = 1; id <= 1000; ++id) db->writeCloseTunnelInfo("{}", id, "");
    auto snapshot = db->_tcpSubmissionSnapshotForTesting();
    EXPECT_EQ(snapshot.totalCount, 1000u);
    EXPECT_EQ(snapshot.queuedCount, 1000u);
    db->writeCloseTunnelInfo("{}", 1001, "");
    db->writeCloseTunnelInfo("{}", 1002, "");
    // A record too big on its own is refused and logged every time.
    std::string huge(4194304, 'x');
    db->writeCloseTunnelInfo(huge, 1003, "");
    db->writeCloseTunnelInfo(huge, 1004, "");
    EXPECT_EQ(db->_tcpSubmissionSnapshotForTesting().dropped, 4u);
    EXPECT_EQ(watch.count("total pending record budget is exhausted"), 1u);
    EXPECT_EQ(watch.count("record exceeds the total pending byte budget"), 2u);
    release.signal();
    holder.join();
    db->_flushForTesting();
    EXPECT_EQ(sqliteIntegers(path, "SELECT count(*) FROM records"), std::vector<int64_t>{1000});
    snapshot = db->_tcpSubmissionSnapshotForTesting();
    EXPECT_EQ(snapshot.totalCount, 0u);
    EXPECT_EQ(snapshot.totalBytes, 0u);
    EXPECT_EQ(snapshot.queuedCount, 0u);
    EXPECT_FALSE(watch.saw("accounting was inconsistent"));
}

TEST_F(QVDBManagerTest, UDPOperationsCollapsePerFlow) {
    db->createDBWithPath(path);
    LogWatch watch;
    db->writeUDPTunnelInfo("{\"flow\":1}", 1, false, false);
    db->updateUDPTunnelId(1, true, true);                     // folds into the pending insert
    db->updateUDPTunnelId(2, true, false);                    // before its insert...
    db->writeUDPTunnelInfo("{\"flow\":2}", 2, false, false);  // ...which then carries the JSON
    db->writeUDPTunnelInfo("{\"flow\":\"again\"}", 1, false, false);  // ignored entirely
    db->updateUDPTunnelId(9, true, true);  // never inserted: writes nothing
    EXPECT_EQ(db->_pendingSnapshotForTesting().udpOps, 3u);
    db->_flushForTesting();
    EXPECT_TRUE(watch.saw("Duplicate UDP tunnel insert 1 ignored (first record wins)."));

    auto [rows, ok] = list([&](auto cb) { db->fetchUDPInfosFromCount(0, 10, cb); });
    ASSERT_TRUE(ok);
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].json, "{\"flow\":1}");
    EXPECT_TRUE((*rows)[0].complete);
    EXPECT_TRUE((*rows)[0].success);
    EXPECT_EQ((*rows)[1].json, "{\"flow\":2}");
    EXPECT_FALSE((*rows)[1].complete);

    // A written row ignores a second insert but takes updates.
    db->writeUDPTunnelInfo("{\"flow\":\"late\"}", 2, false, false);
    db->_flushForTesting();
    db->updateUDPTunnelId(2, true, true);
    db->_flushForTesting();
    std::tie(rows, ok) = list([&](auto cb) { db->fetchLastUDPInfosCount(1, cb); });
    ASSERT_TRUE(ok);
    EXPECT_EQ((*rows)[0].json, "{\"flow\":2}");
    EXPECT_TRUE((*rows)[0].complete);
    EXPECT_TRUE((*rows)[0].success);
    std::tie(rows, ok) = list([&](auto cb) { db->fetchUDPInfosFromTo(1, 3, cb); });
    EXPECT_EQ(ids(*rows), std::vector<int64_t>{2});

    // Too big for any budget: refused on the caller's thread. Too big for
    // what is left of the 2 MiB: refused on the buffer queue.
    db->writeUDPTunnelInfo(std::string(4194177, 'x'), 20, false, false);
    EXPECT_TRUE(watch.saw("Dropping UDP tunnel record 20 because it exceeds the 4194304-byte"));
    db->writeUDPTunnelInfo(std::string(2097152, 'x'), 21, false, false);
    db->_flushForTesting();
    EXPECT_TRUE(watch.saw("Dropping UDP tunnel op id=21 (pending budget exhausted"));
    EXPECT_EQ(db->_pendingSnapshotForTesting().droppedUDPOps, 1u);
}

TEST_F(QVDBManagerTest, EventsKeepTheNewest2000) {
    db->createDBWithPath(path);
    db->writeReportEventJSON("", 1, 0, "");
    for (int i = 1; i <= 2001; ++i)
        db->writeReportEventJSON("{\"n\":" + std::to_string(i) + "}", 1000.0 + i, i % 10,
                                 i % 2 ? "scenario" : "");
    auto all = events(0, 10000);
    ASSERT_EQ(all.size(), 2000u);
    EXPECT_EQ(all.front(), "{\"n\":2001}");
    EXPECT_EQ(all.back(), "{\"n\":2}");
    EXPECT_EQ(events(0, 0).size(), 200u);
    // Strictly later than the given time.
    auto recent = events(1000.0 + 1999, 10);
    EXPECT_EQ(recent, (std::vector<std::string>{"{\"n\":2001}", "{\"n\":2000}"}));
    EXPECT_EQ(sqliteIntegers(path, "SELECT count(*) FROM events WHERE scenario IS NULL"),
              std::vector<int64_t>{1000});
}

TEST_F(QVDBManagerTest, RecordPagesFollowTheirCursors) {
    db->createDBWithPath(path);
    store(range(10, 30));

    auto p = page([&](auto cb) { db->fetchInfoPageFrom(10, 20, 5, std::nullopt, cb); });
    ASSERT_TRUE(p.second);
    EXPECT_EQ(ids(p.first->objects), range(10, 14));
    EXPECT_TRUE(p.first->hasMore);
    EXPECT_EQ(p.first->nextCursor, 15);
    p = page([&](auto cb) { db->fetchInfoPageFrom(15, 20, 5, std::nullopt, cb); });
    EXPECT_EQ(ids(p.first->objects), range(15, 19));
    EXPECT_EQ(p.first->nextCursor, 20);
    p = page([&](auto cb) { db->fetchInfoPageFrom(20, 20, 5, std::nullopt, cb); });
    EXPECT_EQ(ids(p.first->objects), std::vector<int64_t>{20});
    EXPECT_FALSE(p.first->hasMore);
    EXPECT_EQ(p.first->nextCursor, 0);

    p = page([&](auto cb) { db->fetchInfoPageAfter(25, 3, std::nullopt, cb); });
    EXPECT_EQ(ids(p.first->objects), range(26, 28));
    EXPECT_EQ(p.first->nextCursor, 28);
    p = page([&](auto cb) { db->fetchInfoPageAfter(10, int64_t{14}, 10, std::nullopt, cb); });
    EXPECT_EQ(ids(p.first->objects), range(13, 11, -1));
    EXPECT_FALSE(p.first->hasMore);
    p = page([&](auto cb) { db->fetchInfoPageAfter(10, std::nullopt, 2, std::nullopt, cb); });
    EXPECT_EQ(ids(p.first->objects), range(30, 29, -1));
    EXPECT_EQ(p.first->nextCursor, 29);

    for (int64_t bad : {0, -3}) {
        p = page([&](auto cb) { db->fetchInfoPageAfter(0, bad, std::nullopt, cb); });
        EXPECT_FALSE(p.second);
        EXPECT_FALSE(p.first);
    }
}

TEST_F(QVDBManagerTest, LastPagesWalkBackwards) {
    db->createDBWithPath(path);
    store(range(1, 5));
    auto p = page([&](auto cb) { db->fetchLastInfoPageBefore(std::nullopt, 2, std::nullopt, cb); });
    EXPECT_EQ(ids(p.first->objects), (std::vector<int64_t>{5, 4}));
    EXPECT_EQ(p.first->nextCursor, 4);
    p = page([&](auto cb) { db->fetchLastInfoPageBefore(int64_t{4}, 2, std::nullopt, cb); });
    EXPECT_EQ(ids(p.first->objects), (std::vector<int64_t>{3, 2}));
    EXPECT_EQ(p.first->nextCursor, 2);
    p = page([&](auto cb) { db->fetchLastInfoPageBefore(int64_t{2}, 2, std::nullopt, cb); });
    EXPECT_EQ(ids(p.first->objects), std::vector<int64_t>{1});
    EXPECT_FALSE(p.first->hasMore);
}

TEST_F(QVDBManagerTest, ByteBudgetSplitsPagesAndRefusesOversizeRows) {
    db->createDBWithPath(path);
    LogWatch watch;
    const size_t threeMiB = 3 * 1024 * 1024;
    store({1}, "", threeMiB);  // one at a time: two never fit the 4 MiB write budget
    store({2}, "", threeMiB);
    auto p = page([&](auto cb) { db->fetchInfoPageAfter(0, 10, std::nullopt, cb); });
    ASSERT_TRUE(p.second);
    EXPECT_EQ(ids(p.first->objects), std::vector<int64_t>{1});
    EXPECT_TRUE(p.first->hasMore);
    p = page([&](auto cb) { db->fetchInfoPageFrom(0, 10, 10, std::nullopt, cb); });
    EXPECT_EQ(p.first->nextCursor, 2);  // the row left out

    // Written behind the manager: a record too large for any page.
    {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
        std::string huge = recordJSON(3, 4194177);
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(raw, "INSERT INTO records (id, process, json) VALUES (3, '', ?)", -1,
                           &statement, nullptr);
        sqlite3_bind_text(statement, 1, huge.c_str(), -1, SQLITE_STATIC);
        ASSERT_EQ(sqlite3_step(statement), SQLITE_DONE);
        sqlite3_finalize(statement);
        sqlite3_close(raw);
    }
    p = page([&](auto cb) { db->fetchInfoPageFrom(3, 3, 10, std::nullopt, cb); });
    EXPECT_FALSE(p.second);
    EXPECT_TRUE(watch.saw("Tunnel record 3 exceeds the 4194304-byte page budget."));
    p = page([&](auto cb) { db->fetchInfoPageFrom(2, 3, 10, std::nullopt, cb); });
    ASSERT_TRUE(p.second);
    EXPECT_EQ(ids(p.first->objects), std::vector<int64_t>{2});
    EXPECT_EQ(p.first->nextCursor, 3);
    p = page([&](auto cb) { db->fetchInfoPageAfter(1, 10, std::nullopt, cb); });
    EXPECT_EQ(p.first->nextCursor, 2);  // the last row returned
}

TEST_F(QVDBManagerTest, ProcessFiltersAndProcessPages) {
    db->createDBWithPath(path);
    store({1, 2}, "alpha");
    store({3}, "beta");
    store({4, 5}, "");
    auto p = page([&](auto cb) { db->fetchInfoPageAfter(0, 10, std::nullopt, cb); });
    EXPECT_EQ(p.first->objects.size(), 5u);
    p = page([&](auto cb) { db->fetchInfoPageAfter(0, 10, std::string("alpha"), cb); });
    EXPECT_EQ(ids(p.first->objects), (std::vector<int64_t>{1, 2}));
    p = page([&](auto cb) { db->fetchInfoPageAfter(0, 10, std::string(""), cb); });
    EXPECT_EQ(ids(p.first->objects), (std::vector<int64_t>{4, 5}));
    // List operations read none as the empty text.
    auto l = list([&](auto cb) { db->fetchInfosFromTo(0, 10, std::nullopt, cb); });
    EXPECT_EQ(ids(*l.first), (std::vector<int64_t>{4, 5}));
    l = list([&](auto cb) { db->fetchInfosFrom(0, std::string("beta"), cb); });
    EXPECT_EQ(ids(*l.first), std::vector<int64_t>{3});

    std::pair<std::optional<QVDBProcessPageResult>, bool> names;
    db->fetchProcessPageAfter(std::nullopt, 1, [&](auto r, bool ok) { names = {r, ok}; });
    ASSERT_TRUE(names.second);
    ASSERT_EQ(names.first->objects.size(), 1u);
    EXPECT_EQ(names.first->objects[0].json, "alpha");
    EXPECT_EQ(names.first->nextCursor, "alpha");
    db->fetchProcessPageAfter(std::string("alpha"), 5, [&](auto r, bool ok) { names = {r, ok}; });
    ASSERT_EQ(names.first->objects.size(), 1u);
    EXPECT_EQ(names.first->objects[0].json, "beta");
    EXPECT_FALSE(names.first->hasMore);
    EXPECT_FALSE(names.first->nextCursor);
    l = list([&](auto cb) { db->fetchProcess(cb); });
    EXPECT_TRUE(l.second);
    EXPECT_EQ(l.first->size(), 2u);
}

TEST_F(QVDBManagerTest, ListsReportWhetherTheyWereCut) {
    db->createDBWithPath(path);
    // Two halves, each flushed: 1,500 records queued at once exceed the
    // pending budget (1,000) whenever the writer falls behind, and one
    // dropped record would leave the last list uncut.
    store(range(1, 750));
    store(range(751, 1500));
    LogWatch watch;
    auto l = list([&](auto cb) { db->fetchLastInfosCount(3, cb); });
    EXPECT_TRUE(l.second);
    EXPECT_EQ(ids(*l.first), (std::vector<int64_t>{1500, 1499, 1498}));
    l = list([&](auto cb) { db->fetchAllInfosComplete(cb); });
    EXPECT_FALSE(l.second);
    EXPECT_EQ(l.first->size(), 1000u);
    EXPECT_EQ(l.first->front().id_, 1500);
    EXPECT_TRUE(watch.saw("fetchAllInfosComplete: reached the bounded result limit"));
    l = list([&](auto cb) { db->fetchInfosFromCount(0, 5000, cb); });
    EXPECT_FALSE(l.second);
    EXPECT_EQ(l.first->size(), 1000u);
    l = list([&](auto cb) { db->fetchInfosFromCount(1495, 5, cb); });
    EXPECT_TRUE(l.second);
    l = list([&](auto cb) { db->fetchInfosFromTo(1, 1000, cb); });
    EXPECT_TRUE(l.second);
    l = list([&](auto cb) { db->fetchInfosFrom(499, cb); });
    EXPECT_FALSE(l.second);
}

// 100,000 records from 8 writers arrive exactly once and page through in
// order both ways.
TEST_F(QVDBManagerTest, ManyWritersManyRecordsExactlyOnce) {
    db->createDBWithPath(path);
    constexpr int kThreads = 8;
    constexpr int64_t kPerThread = 12500;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            for (int64_t i = 0; i < kPerThread; ++i) {
                // The buffer holds 1000 records; writers back off before it is
                // full, as a relay under load would see records refused.
                while (db->_tcpSubmissionSnapshotForTesting().totalCount > 900)
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                int64_t id = 1 + t + i * kThreads;
                db->writeCloseTunnelInfo(recordJSON(id), id, t % 2 ? "odd" : "even");
            }
        });
    }
    for (auto& writer : writers) writer.join();
    db->_flushForTesting();
    EXPECT_EQ(db->_tcpSubmissionSnapshotForTesting().dropped, 0u);

    int64_t expected = 1;
    int64_t cursor = 0;
    for (;;) {
        auto p = page([&](auto cb) { db->fetchInfoPageAfter(cursor, 1000, std::nullopt, cb); });
        ASSERT_TRUE(p.second);
        for (const auto& object : p.first->objects) {
            ASSERT_EQ(object.id_, expected);
            ASSERT_EQ(nlohmann::json::parse(object.json)["id"], expected);
            ++expected;
        }
        if (!p.first->hasMore) break;
        cursor = p.first->nextCursor;
    }
    EXPECT_EQ(expected - 1, kThreads * kPerThread);

    std::optional<int64_t> before;
    int64_t seen = 0;
    int64_t previous = INT64_MAX;
    for (;;) {
        auto p = page(
            [&](auto cb) { db->fetchLastInfoPageBefore(before, 1000, std::string("odd"), cb); });
        ASSERT_TRUE(p.second);
        for (const auto& object : p.first->objects) {
            ASSERT_LT(object.id_, previous);
            ASSERT_EQ((object.id_ - 1) % 2, 1);
            previous = object.id_;
            ++seen;
        }
        if (!p.first->hasMore) break;
        before = p.first->nextCursor;
    }
    EXPECT_EQ(seen, kThreads * kPerThread / 2);
}

}  // namespace
