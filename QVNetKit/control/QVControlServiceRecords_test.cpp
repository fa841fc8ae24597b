#include "QVControlServiceRecords.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "QVConfiguration.h"
#include "QVControlHTTPServer.h"
#include "QVDBManager.h"
#include "QVDumpManager.h"
#include "QVProxySocketRecord.h"
#include "QVTunnelRecord.h"
#include "QVUtils.h"
#include "SocketTestPeers.h"

namespace {

using json = nlohmann::json;
namespace records = QVControlServiceRecords;
using Records = std::vector<std::shared_ptr<QVTunnelRecord>>;

struct Outcome {
    std::optional<json> answer;
    std::optional<QVError> error;
    int calls = 0;
};

// For the operations that complete before they return.
template <class Call>
Outcome now(Call call) {
    Outcome outcome;
    call([&](std::optional<json> answer, std::optional<QVError> error) {
        ++outcome.calls;
        outcome.answer = std::move(answer);
        outcome.error = std::move(error);
    });
    EXPECT_EQ(outcome.calls, 1);
    return outcome;
}

// For the operations that may complete later, on another queue.
template <class Call>
Outcome later(Call call) {
    auto done = std::make_shared<std::promise<Outcome>>();
    auto calls = std::make_shared<std::atomic<int>>(0);
    call([done, calls](std::optional<json> answer, std::optional<QVError> error) {
        if (calls->fetch_add(1) == 0) done->set_value({std::move(answer), std::move(error), 1});
    });
    Outcome outcome = done->get_future().get();
    EXPECT_EQ(calls->load(), 1);
    return outcome;
}

std::string message(const Outcome& o) { return o.error ? o.error->message : "<no error>"; }

// A stored connection record in the form the engine writes.
std::string storedJSON(int64_t id, const std::string& requestHead = "") {
    QVTunnelRecord record;
    record.setId_(id);
    auto inbound = std::make_shared<QVProxySocketRecord>();
    inbound->setHeaderString(requestHead);
    record.setProxyRecord(inbound);
    return record.toJSON().value();
}

std::shared_ptr<QVTunnelRecord> httpRecord(int64_t id, const std::string& responseHead = "") {
    auto record = std::make_shared<QVTunnelRecord>();
    record->setId_(id);
    auto inbound = std::make_shared<QVProxySocketRecord>();
    inbound->setHeaderString("GET /" + std::to_string(id) + " HTTP/1.1\r\nHost: h\r\n\r\n");
    inbound->setResponseHeader(responseHead);
    inbound->setHost("h");
    record->setProxyRecord(inbound);
    return record;
}

class RecordsTest : public ::testing::Test {
protected:
    void SetUp() override {
        database = QVDBManager::create();
        database->createDBWithPath(dir.file("record.db"));
        ASSERT_TRUE(database->enabled());
        store = QVDumpManager::create();
        store->setDumpFolderPath(dir.path());
    }
    void TearDown() override { database->cleanAll(); }

    // Stores the texts under ids first, first+1, ...; flushed in batches the
    // write buffer takes whole.
    void storeRows(const std::vector<std::pair<int64_t, std::string>>& rows,
                   const std::string& process = "") {
        size_t n = 0;
        for (const auto& [id, text] : rows) {
            database->writeCloseTunnelInfo(text, id, process);
            if (++n % 400 == 0) database->_flushForTesting();
        }
        database->_flushForTesting();
    }
    void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    // A capture of one direction: the payload and a two-block index.
    void capture(int64_t id, bool receive, const std::vector<uint8_t>& payload, double t0) {
        writeFile(store->payloadPathOfId(id, receive), payload);
        std::vector<uint8_t> index;
        const uint64_t half = payload.size() / 2;
        auto put = [&](double time, uint64_t offset, uint64_t length) {
            uint8_t record[24];
            std::memcpy(record, &time, 8);
            std::memcpy(record + 8, &offset, 8);
            std::memcpy(record + 16, &length, 8);
            index.insert(index.end(), record, record + 24);
        };
        put(t0, 0, half);
        put(t0 + 0.01, half, payload.size() - half);
        writeFile(store->indexPathOfId(id, receive), index);
    }
    records::HARSources sources(Records live) {
        records::HARSources s;
        s.liveRecords = [live] {
            Records copies;
            for (const auto& r : live) copies.push_back(r ? r->copy() : nullptr);
            return copies;
        };
        s.database = database.get();
        s.store = store.get();
        return s;
    }
    Outcome history(const json& query) {
        return now(
            [&](auto done) { records::historyConnectionsWithQuery(*database, query, done); });
    }
    Outcome processes(const json& query) {
        return now([&](auto done) { records::processHistoryWithQuery(*database, query, done); });
    }
    Outcome exportHAR(const records::HARSources& s, const json& query) {
        return later([&](auto done) { records::harExportWithQuery(s, query, done); });
    }

    sockettest::TempDir dir;
    std::shared_ptr<QVDBManager> database;
    std::shared_ptr<QVDumpManager> store;
};

TEST_F(RecordsTest, HistoryQueriesAreCheckedBeforeTheDatabaseIsAsked) {
    const std::string limitMessage = "connection history limit must be a positive integer";
    const std::string cursorMessage = "connection history cursor must be an integer";
    const std::string bothMessage = "connection history accepts either cursor or before, not both";
    struct Case {
        json query;
        std::string error;  // empty: accepted
    } cases[] = {
        {json::object(), ""},
        {{{"limit", "5000"}}, ""},
        {{{"limit", " +7"}}, ""},
        {{{"limit", 3}}, ""},
        {{{"limit", 0}}, limitMessage},
        {{{"limit", "-3"}}, limitMessage},
        {{{"limit", "abc"}}, limitMessage},
        {{{"limit", "5a"}}, limitMessage},
        {{{"limit", "5 "}}, limitMessage},
        {{{"limit", ""}}, limitMessage},
        {{{"limit", "99999999999999999999"}}, limitMessage},
        {{{"limit", true}}, limitMessage},
        {{{"cursor", "12"}, {"before", "12"}}, bothMessage},
        {{{"cursor", "12a"}, {"before", 3}}, bothMessage},
        {{{"cursor", "12"}}, ""},
        {{{"cursor", 12}}, ""},
        {{{"before", "-4"}}, ""},
        {{{"cursor", "9223372036854775807"}}, ""},
        {{{"cursor", "12a"}}, cursorMessage},
        {{{"before", "9223372036854775808"}}, cursorMessage},
        {{{"cursor", 1.5}}, cursorMessage},
        {{{"cursor", json::array()}}, cursorMessage},
    };
    for (const auto& c : cases) {
        Outcome o = history(c.query);
        if (c.error.empty()) {
            EXPECT_FALSE(o.error) << c.query.dump() << ": " << message(o);
            EXPECT_TRUE(o.answer && (*o.answer)["connections"].is_array()) << c.query.dump();
        } else {
            ASSERT_TRUE(o.error) << c.query.dump();
            EXPECT_EQ(o.error->code, 400);
            EXPECT_EQ(o.error->domain, QVControlErrorDomain);
            EXPECT_EQ(o.error->message, c.error) << c.query.dump();
            EXPECT_FALSE(o.answer);
        }
    }
}

TEST_F(RecordsTest, HistoryPagesVisitEveryRecordOnceNewestFirstAndCountDamagedOnes) {
    std::vector<std::pair<int64_t, std::string>> rows;
    const std::set<int64_t> damaged = {7, 150, 1100};
    for (int64_t id = 1; id <= 1200; ++id)
        rows.emplace_back(
            id, damaged.contains(id) ? (id == 150 ? "[1, 2]" : "{\"id\": ") : storedJSON(id));
    storeRows(rows);

    Outcome big = history({{"limit", "5000"}});
    ASSERT_TRUE(big.answer);
    EXPECT_EQ((*big.answer)["page_size"].get<uint64_t>() + big.answer->value("omitted_count", 0),
              1000u);
    EXPECT_TRUE((*big.answer)["has_more"]);

    std::vector<int64_t> seen;
    uint64_t omitted = 0;
    json query = {{"limit", 100}};
    for (int pages = 0; pages < 20; ++pages) {
        Outcome o = history(query);
        ASSERT_TRUE(o.answer) << message(o);
        const json& page = *o.answer;
        EXPECT_EQ(page["total"], page["page_size"]);
        EXPECT_EQ(page["page_size"].get<size_t>(), page["connections"].size());
        EXPECT_TRUE(page["service_start_time"].is_number());
        for (const auto& c : page["connections"]) seen.push_back(c["id"].get<int64_t>());
        omitted += page.value("omitted_count", 0);
        EXPECT_EQ(page.contains("omitted_count"), page.value("omitted_count", 0) > 0);
        if (!page["has_more"]) {
            EXPECT_FALSE(page.contains("next_cursor"));
            break;
        }
        ASSERT_TRUE(page["next_cursor"].is_string());
        // "before" is the other name of the same cursor.
        query = {{"limit", 100}, {pages % 2 ? "cursor" : "before", page["next_cursor"]}};
    }
    std::vector<int64_t> expected;
    for (int64_t id = 1200; id >= 1; --id)
        if (!damaged.contains(id)) expected.push_back(id);
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(omitted, damaged.size());
}

TEST_F(RecordsTest, HistoryOfADatabaseThatIsNotRecordingIsAnEmptyPage) {
    auto closed = QVDBManager::create();
    Outcome o = now([&](auto done) { records::historyConnectionsWithQuery(*closed, {}, done); });
    ASSERT_TRUE(o.answer);
    EXPECT_EQ((*o.answer)["connections"], json::array());
    EXPECT_EQ((*o.answer)["total"], 0);
    EXPECT_EQ((*o.answer)["page_size"], 0);
    EXPECT_EQ((*o.answer)["has_more"], false);
    EXPECT_TRUE((*o.answer)["service_start_time"].is_number());
    EXPECT_FALSE(o.answer->contains("next_cursor"));

    o = now([&](auto done) { records::processHistoryWithQuery(*closed, {}, done); });
    ASSERT_TRUE(o.answer);
    EXPECT_EQ(
        *o.answer,
        (json{{"processes", json::array()}, {"total", 0}, {"page_size", 0}, {"has_more", false}}));
}

TEST_F(RecordsTest, ProcessPagesAreAscendingAndCheckTheirQuery) {
    const std::string limitMessage = "process history limit must be a positive integer";
    const std::string cursorMessage = "process history cursor must be a string";
    struct Case {
        json query;
        std::string error;
    } cases[] = {
        {{{"limit", 0}}, limitMessage},         {{{"limit", "x"}}, limitMessage},
        {{{"limit", "-1"}}, limitMessage},      {{{"cursor", 5}}, cursorMessage},
        {{{"cursor", nullptr}}, cursorMessage},
    };
    for (const auto& c : cases) {
        Outcome o = processes(c.query);
        ASSERT_TRUE(o.error) << c.query.dump();
        EXPECT_EQ(o.error->code, 400);
        EXPECT_EQ(o.error->message, c.error);
    }

    storeRows({{1, storedJSON(1)}}, "curl");
    storeRows({{2, storedJSON(2)}}, "");
    storeRows({{3, storedJSON(3)}}, "wget");
    storeRows({{4, storedJSON(4)}}, "apt");
    storeRows({{5, storedJSON(5)}}, "curl");

    Outcome all = now([&](auto done) { records::processHistoryWithQuery(*database, {}, done); });
    ASSERT_TRUE(all.answer);
    EXPECT_EQ((*all.answer)["processes"], (json{"apt", "curl", "wget"}));
    EXPECT_EQ((*all.answer)["has_more"], false);

    Outcome first = processes({{"limit", "2"}});
    ASSERT_TRUE(first.answer);
    EXPECT_EQ((*first.answer)["processes"], (json{"apt", "curl"}));
    EXPECT_EQ((*first.answer)["total"], 2);
    EXPECT_EQ((*first.answer)["has_more"], true);
    EXPECT_EQ((*first.answer)["next_cursor"], "curl");
    Outcome second = processes({{"limit", "2"}, {"cursor", "curl"}});
    ASSERT_TRUE(second.answer);
    EXPECT_EQ((*second.answer)["processes"], (json{"wget"}));
    EXPECT_EQ((*second.answer)["has_more"], false);
    EXPECT_FALSE(second.answer->contains("next_cursor"));
}

TEST_F(RecordsTest, CapturedBodiesAreBase64WithinTwoMebibytes) {
    const std::vector<uint8_t> sent = {'G', 'E', 'T', 0, 0xff, '\r', '\n'};
    writeFile(store->payloadPathOfId(1, false), sent);
    writeFile(store->payloadPathOfId(1, true), {});
    writeFile(store->payloadPathOfId(2, true), std::vector<uint8_t>(records::kCapturedBodyLimit));
    writeFile(store->payloadPathOfId(3, true),
              std::vector<uint8_t>(records::kCapturedBodyLimit + 1, 'x'));

    Outcome o = later([&](auto done) { records::requestDataForConnection(*store, 1, done); });
    ASSERT_TRUE(o.answer) << message(o);
    EXPECT_EQ(*o.answer, (json{{"connection_id", 1}, {"data", QVUtils::base64EncodeData(sent)}}));
    o = later([&](auto done) { records::responseDataForConnection(*store, 1, done); });
    ASSERT_TRUE(o.answer) << message(o);
    EXPECT_EQ((*o.answer)["data"], "");
    o = later([&](auto done) { records::responseDataForConnection(*store, 2, done); });
    ASSERT_TRUE(o.answer) << message(o);
    EXPECT_EQ(QVUtils::base64DecodeData((*o.answer)["data"].get<std::string>(), false)->size(),
              records::kCapturedBodyLimit);

    struct Case {
        int64_t id;
        bool response;
        int64_t code;
        const char* message;
    } cases[] = {
        {3, true, 413, "response data exceeds the 2 MiB payload limit"},
        {3, false, 404, "request data not found"},
        {9, true, 404, "response data not found"},
    };
    for (const auto& c : cases) {
        o = later([&](auto done) {
            c.response ? records::responseDataForConnection(*store, c.id, done)
                       : records::requestDataForConnection(*store, c.id, done);
        });
        ASSERT_TRUE(o.error) << c.message;
        EXPECT_EQ(o.error->code, c.code);
        EXPECT_EQ(o.error->message, c.message);
        EXPECT_EQ(o.error->domain, QVControlErrorDomain);
        EXPECT_FALSE(o.answer);
    }

    // A folder that cannot be read is neither too large nor missing.
    auto blocked = QVDumpManager::create();
    blocked->setDumpFolderPath(dir.path());
    std::filesystem::create_directory(blocked->payloadPathOfId(4, false));
    o = later([&](auto done) { records::requestDataForConnection(*blocked, 4, done); });
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->code, 500);
    EXPECT_FALSE(o.error->message.empty());
}

TEST_F(RecordsTest, ExportQueriesAreCheckedInOrder) {
    const std::string format = "only format=har is supported";
    const std::string limit = "export limit must be a positive integer";
    const std::string source = "export source must be current or history";
    const std::string ids = "export ids must be a comma-separated list of integers";
    struct Case {
        json query;
        std::string error;
    } cases[] = {
        {json::object(), ""},
        {{{"format", "HAR"}}, ""},
        {{{"format", ""}}, ""},
        {{{"format", "csv"}}, format},
        {{{"format", "csv"}, {"limit", "0"}}, format},
        {{{"limit", "0"}}, limit},
        {{{"limit", "-2"}}, limit},
        {{{"limit", "ab"}}, limit},
        {{{"limit", "12ab"}}, limit},
        {{{"limit", "99999999999999999999"}}, limit},
        {{{"limit", "1000"}, {"source", "HISTORY"}}, ""},
        {{{"limit", "x"}, {"source", "y"}}, limit},
        {{{"source", "Current"}}, ""},
        {{{"source", "live"}}, source},
        {{{"source", "live"}, {"ids", ";"}}, source},
        {{{"ids", ""}}, ""},
        {{{"ids", " 1 ,\t2,3 "}}, ""},
        {{{"ids", "1,,2"}}, ids},
        {{{"ids", "1;2"}}, ids},
        {{{"ids", "1, x"}}, ids},
        {{{"ids", ","}}, ids},
        {{{"ids", 7}}, ""},
    };
    for (const auto& c : cases) {
        // Validation and an export without records both answer at once.
        Outcome o =
            now([&](auto done) { records::harExportWithQuery(sources({}), c.query, done); });
        if (c.error.empty()) {
            ASSERT_TRUE(o.answer) << c.query.dump() << ": " << message(o);
            EXPECT_EQ((*o.answer)["log"]["version"], "1.2");
            EXPECT_EQ((*o.answer)["log"]["entries"], json::array());
        } else {
            ASSERT_TRUE(o.error) << c.query.dump();
            EXPECT_EQ(o.error->code, 400);
            EXPECT_EQ(o.error->message, c.error) << c.query.dump();
        }
    }
    records::harExportWithQuery(sources({}), {}, nullptr);  // nothing to answer: no crash
}

std::vector<std::string> entryConnections(const json& har) {
    std::vector<std::string> out;
    for (const auto& entry : har["log"]["entries"]) out.push_back(entry["connection"]);
    return out;
}

TEST_F(RecordsTest, ExportTakesLiveHTTPRecordsUpToTheLimit) {
    Records live;
    for (int64_t id = 1; id <= 400; ++id) {
        live.push_back(httpRecord(id));
        // Connections without an HTTP request neither export nor count.
        auto bare = std::make_shared<QVTunnelRecord>();
        bare->setId_(1000 + id);
        live.push_back(bare);
        live.push_back(nullptr);
    }
    auto s = sources(live);
    Outcome o = exportHAR(s, {});
    ASSERT_TRUE(o.answer) << message(o);
    auto got = entryConnections(*o.answer);
    ASSERT_EQ(got.size(), 100u);
    EXPECT_EQ(got.front(), "1");
    EXPECT_EQ(got.back(), "100");
    o = exportHAR(s, {{"limit", "1000"}});
    EXPECT_EQ(entryConnections(*o.answer).size(), 300u);
    o = exportHAR(s, {{"ids", " 5 , 399,1005"}, {"limit", 1}});
    EXPECT_EQ(entryConnections(*o.answer), (std::vector<std::string>{"5"}));
    o = exportHAR(s, {{"ids", " 5 , 399,1005"}});
    EXPECT_EQ(entryConnections(*o.answer), (std::vector<std::string>{"5", "399"}));
}

TEST_F(RecordsTest, ExportFromHistoryCountsRowsReadAndPutsTheOldestFirst) {
    std::vector<std::pair<int64_t, std::string>> rows;
    for (int64_t id = 1; id <= 10; ++id)
        rows.emplace_back(
            id, id % 2 ? storedJSON(id, "GET /x HTTP/1.1\r\nHost: h\r\n\r\n") : storedJSON(id));
    rows.emplace_back(11, "not json");
    storeRows(rows);
    auto s = sources({httpRecord(500)});
    Outcome o = exportHAR(s, {{"source", "history"}, {"limit", 5}});
    ASSERT_TRUE(o.answer) << message(o);
    // The newest five rows are 7 to 11; of them 7 and 9 carry a request.
    EXPECT_EQ(entryConnections(*o.answer), (std::vector<std::string>{"7", "9"}));
    o = exportHAR(s, {{"source", "history"}, {"ids", "3,9"}});
    EXPECT_EQ(entryConnections(*o.answer), (std::vector<std::string>{"3", "9"}));
    o = exportHAR(s, {{"source", "current"}});
    EXPECT_EQ(entryConnections(*o.answer), (std::vector<std::string>{"500"}));

    auto closed = QVDBManager::create();
    s.database = closed.get();
    o = now([&](auto done) { records::harExportWithQuery(s, {{"source", "history"}}, done); });
    ASSERT_TRUE(o.answer);
    EXPECT_EQ((*o.answer)["log"]["entries"], json::array());
}

TEST_F(RecordsTest, BodiesShareOneBudgetAndFramesStayForAll) {
    // Exactly 512 KiB a direction, heads included: one record's bodies are
    // 1 MiB, so eight of the twenty fit the budget.
    const size_t half = records::kHARBodyLimit;
    auto headFor = [](size_t length) {
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    };
    const size_t bodySize = half - headFor(999999).size();
    const std::string head = headFor(bodySize);
    ASSERT_EQ(head.size() + bodySize, half);
    Records live;
    for (int64_t id = 1; id <= 20; ++id) {
        std::vector<uint8_t> response(head.begin(), head.end());
        response.resize(half, 'b');
        capture(id, false, std::vector<uint8_t>(half, 'q'), 1000.0 + id);
        capture(id, true, response, 1000.5 + id);
        live.push_back(httpRecord(id, head));
    }
    live.push_back(httpRecord(21));  // nothing captured
    // Over the per-direction limit: left out on its own, frames kept.
    capture(22, true, std::vector<uint8_t>(half + 1, 'z'), 2000);
    live.push_back(httpRecord(22, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n"));

    Outcome o = exportHAR(sources(live), {{"bodies", "yes"}});
    ASSERT_TRUE(o.answer) << message(o);
    const json& entries = (*o.answer)["log"]["entries"];
    ASSERT_EQ(entries.size(), 22u);
    size_t withBodies = 0;
    for (const auto& entry : entries) {
        const std::string id = entry["connection"];
        const json& timings = entry["timings"];
        if (id == "21") {
            EXPECT_EQ(timings["send"], 0);
            EXPECT_FALSE(entry.contains("comment")) << entry["comment"];
            continue;
        }
        if (id != "22") {
            EXPECT_GE(timings["send"].get<double>(), 0) << id;
        }
        EXPECT_GE(timings["receive"].get<double>(), 0) << id;
        if (entry["response"]["content"]["size"] == bodySize) ++withBodies;
    }
    EXPECT_EQ(withBodies, records::kHARBodyBudget / (2 * half));

    o = exportHAR(sources(live), {{"bodies", "0"}});
    ASSERT_TRUE(o.answer);
    for (const auto& entry : (*o.answer)["log"]["entries"])
        EXPECT_EQ(entry["response"]["content"]["size"], 0) << entry["connection"];
}

TEST(RecordsBundleTest, TheGuardAnswersOnceWhenTheBuilderIsLate) {
    std::mutex lock;
    QVDiagnosticBundle::Completion builderDone;
    auto calls = std::make_shared<std::atomic<int>>(0);
    std::promise<std::optional<QVError>> first;
    records::diagnosticBundleWithExtra(
        json{{"os", "test"}},
        [calls, &first](std::optional<std::vector<uint8_t>> archive, std::optional<json>,
                        std::optional<QVError> error) {
            if (calls->fetch_add(1) == 0) {
                EXPECT_FALSE(archive);
                first.set_value(error);
            }
        },
        [&](const std::optional<json>& extra, QVDiagnosticBundle::Completion done) {
            EXPECT_EQ(extra, (json{{"os", "test"}}));
            std::lock_guard hold(lock);
            builderDone = std::move(done);
        },
        std::chrono::milliseconds(20));
    auto error = first.get_future().get();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 504);
    EXPECT_EQ(error->message, "diagnostic bundle timed out");
    EXPECT_EQ(error->domain, QVControlErrorDomain);
    std::lock_guard hold(lock);
    ASSERT_TRUE(builderDone);
    builderDone(std::vector<uint8_t>{1, 2}, json::object(), std::nullopt);  // dropped
    EXPECT_EQ(calls->load(), 1);
}

TEST(RecordsBundleTest, TheBuildersAnswerPassesThrough) {
    std::promise<std::pair<std::optional<std::vector<uint8_t>>, std::optional<QVError>>> got;
    auto calls = std::make_shared<std::atomic<int>>(0);
    records::diagnosticBundleWithExtra(
        std::nullopt,
        [calls, &got](std::optional<std::vector<uint8_t>> archive, std::optional<json>,
                      std::optional<QVError> error) {
            if (calls->fetch_add(1) == 0) got.set_value({archive, error});
        },
        [](const std::optional<json>& extra, QVDiagnosticBundle::Completion done) {
            EXPECT_FALSE(extra);
            done(std::nullopt, std::nullopt, QVError{"elsewhere", 7, "disk full"});
        },
        std::chrono::milliseconds(60000));
    auto [archive, error] = got.get_future().get();
    EXPECT_FALSE(archive);
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, (QVError{"elsewhere", 7, "disk full"}));

    // The real builder, well inside its time.
    std::promise<std::optional<std::vector<uint8_t>>> built;
    records::diagnosticBundleWithExtra(
        json{{"host", "x"}},
        [&built](std::optional<std::vector<uint8_t>> archive, std::optional<json>,
                 std::optional<QVError>) { built.set_value(archive); });
    auto zip = built.get_future().get();
    ASSERT_TRUE(zip);
    ASSERT_GT(zip->size(), 4u);
    EXPECT_EQ((*zip)[0], 'P');
    EXPECT_EQ((*zip)[1], 'K');
}

TEST(RecordsDownloadTest, DownloadsAreAttachmentsAndErrorsAreEnvelopes) {
    const std::string name = QVControlHTTPServer::_exportFileName();
    ASSERT_EQ(name.size(), std::string("connections-").size() + 15 + 4) << name;
    EXPECT_TRUE(name.starts_with("connections-")) << name;
    EXPECT_TRUE(name.ends_with(".har")) << name;
    EXPECT_EQ(name[12 + 8], '-');

    auto server = QVControlHTTPServer::create();
    auto har = server->_harDownloadResponse(json{{"log", {{"comment", "\xff"}}}}, std::nullopt);
    EXPECT_EQ(har->statusCode(), 200);
    EXPECT_FALSE(har->jsonObject());
    const auto bytes = har->getData();
    const std::string text(bytes.begin(), bytes.end());
    EXPECT_NE(text.find("Content-Disposition: attachment; filename=\"connections-"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("application/json; charset=utf-8"), std::string::npos);
    EXPECT_NE(text.find("{\"log\":{\"comment\":\"\xef\xbf\xbd\"}}"), std::string::npos) << text;
    EXPECT_EQ(text.find("Access-Control"), std::string::npos);

    auto failed = server->_harDownloadResponse(
        std::nullopt,
        QVControlService::errorWithCode(400, "export limit must be a positive integer"));
    EXPECT_EQ(failed->statusCode(), 400);
    ASSERT_TRUE(failed->jsonObject());
    EXPECT_EQ((*failed->jsonObject())["error"]["code"], "bad_request");

    auto bundle =
        server->_bundleDownloadResponse(std::nullopt, QVControlService::errorWithCode(504, "late"));
    EXPECT_EQ(bundle->statusCode(), 500);
    EXPECT_EQ(
        *bundle->jsonObject(),
        (json{{"ok", false}, {"error", {{"code", "operation_failed"}, {"message", "late"}}}}));
    bundle = server->_bundleDownloadResponse(std::nullopt, std::nullopt);
    EXPECT_EQ((*bundle->jsonObject())["error"]["message"], "diagnostic bundle could not be built");
    bundle = server->_bundleDownloadResponse(std::vector<uint8_t>{'P', 'K'}, std::nullopt);
    EXPECT_EQ(bundle->statusCode(), 200);
    const auto zip = bundle->getData();
    const std::string zipText(zip.begin(), zip.end());
    EXPECT_NE(zipText.find("application/zip"), std::string::npos);
    EXPECT_NE(zipText.find("attachment; filename=\"diagnostics-"), std::string::npos);

    // With cross-origin access a page may read the download's name.
    server->startWithConfiguration(QVConfiguration::createWithContent(
        "[General]\nexternal-http-controller = 127.0.0.1:" +
        std::to_string(sockettest::freePort()) +
        "\nexternal-http-secret = k\nexternal-http-cors = true\n"));
    ASSERT_TRUE(server->allowCORS());
    for (const auto& response :
         {server->_harDownloadResponse(json::object(), std::nullopt),
          server->_bundleDownloadResponse(std::vector<uint8_t>{'P', 'K'}, std::nullopt)}) {
        const auto head = response->getData();
        const std::string headText(head.begin(), head.end());
        EXPECT_NE(headText.find("Access-Control-Allow-Origin: *\r\n"), std::string::npos);
        EXPECT_NE(headText.find("Access-Control-Expose-Headers: Content-Disposition\r\n"),
                  std::string::npos)
            << headText;
    }
    server->stop();
}

TEST(RecordsRoutesTest, BodyRoutesWithoutAnIdAndTheSynchronousEntry) {
    auto server = QVControlHTTPServer::create();
    server->startWithConfiguration(QVConfiguration::createWithContent(
        "[General]\nexternal-http-controller = 127.0.0.1:" +
        std::to_string(sockettest::freePort()) + "\nexternal-http-secret = tok\n"));
    ASSERT_TRUE(server->running());
    const QVHTTPHeaders auth{{"Authorization", "Bearer tok"}};
    auto envelope = [](const char* code, const char* text) {
        return json{{"ok", false}, {"error", {{"code", code}, {"message", text}}}};
    };
    const json missing = envelope("bad_request", "missing connection id");
    const json async =
        envelope("async_required", "route requires asynchronous HTTP session support");
    struct Case {
        const char* method;
        const char* target;
        json sync;   // the synchronous entry's answer
        json later;  // the asynchronous entry's, when it is known without an engine
    } cases[] = {
        {"GET", "/api/connections/request", missing, missing},
        {"GET", "/api/connections//response", missing, missing},
        {"GET", "/api/connections/5/request", async, nullptr},
        {"GET", "/api/connections/history?limit=0", async,
         envelope("bad_request", "connection history limit must be a positive integer")},
        {"GET", "/api/connections/processes?cursor=", async, nullptr},
        {"GET", "/api/connections/export?format=xml", async,
         envelope("bad_request", "only format=har is supported")},
        {"POST", "/api/diagnostics/bundle", async, nullptr},
    };
    for (const auto& c : cases) {
        auto response = server->HTTPServer(nullptr, c.method, c.target, auth, {});
        ASSERT_TRUE(response && response->jsonObject()) << c.target;
        EXPECT_EQ(*response->jsonObject(), c.sync) << c.target;
        if (c.later.is_null()) continue;
        std::promise<QVHTTPSessionResponse::Ptr> done;
        server->HTTPServer(nullptr, c.method, c.target, auth, {},
                           [&](QVHTTPSessionResponse::Ptr r) { done.set_value(r); });
        auto answer = done.get_future().get();
        ASSERT_TRUE(answer && answer->jsonObject()) << c.target;
        EXPECT_EQ(*answer->jsonObject(), c.later) << c.target;
    }
    server->stop();
}

}  // namespace
