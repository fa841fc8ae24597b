// bench-links: qv_records
// The record database under load: 100,000 connection records of a
// realistic size (the JSON text of a finished HTTPS connection) stored
//   - through the engine's buffered path: 1 or 8 writer threads submitting
//     to QVDBManager, backing off while its 1000-record buffer is near full,
//     until every record is in the file;
//   - straight into SQLite by one thread, 50 rows per transaction, with the
//     same journal settings, ids in order (argument 0) or shuffled within
//     windows of 1000 as many writers deliver them (argument 1): the
//     baselines, the storage cost alone.
// Counters: records/s (wall time), and db_MB_per_100k: the file's size per
// 100,000 records once written (write-ahead log checkpointed).
// Also the cost of encoding one record to its JSON text.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "QVDBManager.h"
#include "QVTunnelRecord.h"

namespace {

constexpr int64_t kRecords = 100000;

std::shared_ptr<QVTunnelRecord> sampleRecord(int64_t id) {
    auto record = std::make_shared<QVTunnelRecord>();
    record->setId_(id);
    record->setEndId_(id);
    record->setStatus(QVTunnelStatusClosed);
    record->setCloseReason(QVTunnelCloseReasonServer);
    record->setIps({"192.0.2.44", "2001:db8::44"});
    record->setIpAddr("192.0.2.44");
    record->setHost("static.example-cdn.test");
    record->setPort(443);
    record->setOutboundMode("RULE MODE");
    record->setRuleInfo("DOMAIN-SUFFIX,example-cdn.test");
    record->setPolicyName("Proxy-HK-01");
    record->setRuleMatchSource("normal");
    record->setMatchedRuleString("DOMAIN-SUFFIX,example-cdn.test,Proxy");
    record->setMatchedRuleType("DOMAIN-SUFFIX");
    record->setDnsSource("skipped");
    record->setSelectedPolicyName("Proxy-HK-01");
    record->setSelectedAdapterName("Proxy-HK-01");
    record->setChainPath("Proxy \u2192 Proxy-HK-01");
    record->setRx(183422);
    record->setTx(2311);
    record->setT_start(12.5);
    record->setT_server_ready(12.51);
    record->setT_dns_resolved(12.51);
    record->setT_rule_found(12.52);
    record->setT_proxy_selected(12.61);
    record->setT_proxy_ready(12.62);
    record->setT_close(14.0);
    record->setT_end(14.01);
    auto inbound = std::make_shared<QVProxySocketRecord>(id);
    inbound->setType(QVProxySocketRecord::TypeHTTPS);
    inbound->setServerHost("127.0.0.1");
    inbound->setServerPort(6152);
    inbound->setFromHost("127.0.0.1");
    inbound->setFromPort(51234);
    inbound->setProcessName("firefox");
    inbound->setProcessIdentifier(4242);
    inbound->setProcessPath("/usr/lib/firefox/firefox");
    inbound->setPath("static.example-cdn.test:443");
    inbound->setHost("static.example-cdn.test");
    inbound->setPort(443);
    inbound->setHeaderString(
        "CONNECT static.example-cdn.test:443 HTTP/1.1\r\nHost: static.example-cdn.test:443\r\n"
        "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0\r\n"
        "Proxy-Connection: keep-alive\r\n\r\n");
    inbound->setResponseHeader("HTTP/1.1 200 Connection established\r\n\r\n");
    inbound->setHasSend(true);
    inbound->setHasReceive(true);
    record->setProxyRecord(inbound);
    return record;
}

std::vector<std::string> sampleTexts() {
    std::vector<std::string> texts;
    texts.reserve(kRecords);
    for (int64_t id = 1; id <= kRecords; ++id) texts.push_back(*sampleRecord(id)->toJSON());
    return texts;
}

const std::vector<std::string>& texts() {
    static const auto* all = new std::vector<std::string>(sampleTexts());
    return *all;
}

std::string freshFolder() {
    std::string folder = (std::filesystem::temp_directory_path() / "qvrecordsbenchXXXXXX").string();
    if (!mkdtemp(folder.data())) return {};
    return folder;
}

double megabytesPer100k(const std::string& path) {
    std::error_code ec;
    auto bytes = std::filesystem::file_size(path, ec);
    return ec ? 0 : static_cast<double>(bytes) / 1e6 * (100000.0 / kRecords);
}

void checkpoint(const std::string& path) {
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) == SQLITE_OK)
        sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

// The file's size per 100,000 records, taken outside the timing; the run's
// folder goes away.
double measureAndRemove(benchmark::State& state, const std::string& folder,
                        const std::string& path) {
    state.PauseTiming();
    checkpoint(path);
    double megabytes = megabytesPer100k(path);
    std::filesystem::remove_all(folder);
    state.ResumeTiming();
    return megabytes;
}

void setCounters(benchmark::State& state, double megabytes) {
    state.counters["records/s"] =
        benchmark::Counter(static_cast<double>(kRecords) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
    state.counters["db_MB_per_100k"] = megabytes;
}

void BM_BufferedRecordWrites(benchmark::State& state) {
    const auto& all = texts();
    double megabytes = 0;
    for (auto _ : state) {
        std::string folder = freshFolder();
        std::string path = folder + "/tunnel.db";
        auto db = QVDBManager::create();
        db->createDBWithPath(path);
        const int64_t writerCount = state.range(0);
        std::vector<std::thread> writers;
        for (int64_t t = 0; t < writerCount; ++t) {
            writers.emplace_back([&, t] {
                for (int64_t i = t; i < kRecords; i += writerCount) {
                    while (db->_tcpSubmissionSnapshotForTesting().totalCount > 900)
                        std::this_thread::sleep_for(std::chrono::microseconds(500));
                    db->writeCloseTunnelInfo(all[static_cast<size_t>(i)], i + 1, "firefox");
                }
            });
        }
        for (auto& writer : writers) writer.join();
        db->_flushForTesting();
        db->cleanAll();
        megabytes = measureAndRemove(state, folder, path);
    }
    setCounters(state, megabytes);
}
BENCHMARK(BM_BufferedRecordWrites)
    ->Arg(1)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// The ids in the order rows arrive: in order (argument 0), or shuffled within
// windows of 1000 (argument 1), as connections close in another order than
// they opened while the buffer holds up to 1000 records.
std::vector<int64_t> arrivalOrder(bool shuffled) {
    std::vector<int64_t> order(kRecords);
    for (int64_t i = 0; i < kRecords; ++i) order[static_cast<size_t>(i)] = i;
    if (shuffled) {
        std::mt19937 random(1);
        for (size_t i = 0; i < order.size(); i += 1000)
            std::shuffle(order.begin() + static_cast<ptrdiff_t>(i),
                         order.begin() + static_cast<ptrdiff_t>(std::min(i + 1000, order.size())),
                         random);
    }
    return order;
}

void BM_DirectSQLiteBatches(benchmark::State& state) {
    const auto& all = texts();
    const auto order = arrivalOrder(state.range(0) != 0);
    double megabytes = 0;
    for (auto _ : state) {
        std::string folder = freshFolder();
        std::string path = folder + "/tunnel.db";
        sqlite3* db = nullptr;
        sqlite3_open(path.c_str(), &db);
        sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
        sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
        sqlite3_exec(db,
                     "CREATE TABLE IF NOT EXISTS records (id INTEGER PRIMARY KEY, process TEXT, "
                     "json TEXT NOT NULL)",
                     nullptr, nullptr, nullptr);
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(db, "INSERT OR IGNORE INTO records (id, process, json) VALUES (?, ?, ?)",
                           -1, &insert, nullptr);
        for (int64_t i = 0; i < kRecords; i += 50) {
            sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
            for (int64_t k = i; k < std::min(i + 50, kRecords); ++k) {
                int64_t j = order[static_cast<size_t>(k)];
                const auto& text = all[static_cast<size_t>(j)];
                sqlite3_bind_int64(insert, 1, j + 1);
                sqlite3_bind_text(insert, 2, "firefox", -1, SQLITE_STATIC);
                sqlite3_bind_text(insert, 3, text.data(), static_cast<int>(text.size()),
                                  SQLITE_STATIC);
                sqlite3_step(insert);
                sqlite3_reset(insert);
            }
            sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        }
        sqlite3_finalize(insert);
        sqlite3_close(db);
        megabytes = measureAndRemove(state, folder, path);
    }
    setCounters(state, megabytes);
}
BENCHMARK(BM_DirectSQLiteBatches)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// Encoding one finished connection's record, as the relay does at close.
void BM_TunnelRecordToJSON(benchmark::State& state) {
    auto record = sampleRecord(1);
    size_t bytes = 0;
    for (auto _ : state) {
        auto text = record->toJSON();
        bytes = text->size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["json_bytes"] = static_cast<double>(bytes);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TunnelRecordToJSON);

}  // namespace
