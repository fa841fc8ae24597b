#include "QVControlServiceRecords.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "Dispatch.h"
#include "QVControlHTTPServer.h"
#include "QVControlServiceStatus.h"
#include "QVDBManager.h"
#include "QVDumpManager.h"
#include "QVHARExport.h"
#include "QVLineText.h"
#include "QVStringExtensions.h"
#include "QVTimerManager.h"
#include "QVTunnel.h"
#include "QVTunnelManager.h"
#include "QVTunnelRecord.h"
#include "QVUtils.h"

using nlohmann::json;

namespace {

constexpr int64_t kPageLimit = 1000;
constexpr int64_t kHistoryDefaultLimit = 100;
constexpr int64_t kHARDefaultLimit = 100;

QVError badRequest(const char* message) { return QVControlService::errorWithCode(400, message); }

double serviceStartTime() { return QVTimerManager::sharedInstance().startTimeInterval(); }

const json* member(const json& query, const char* key) {
    if (!query.is_object()) return nullptr;
    auto it = query.find(key);
    return it == query.end() ? nullptr : &*it;
}

// The page size from "limit": none after an error (already reported).
std::optional<int64_t> pageSize(const json& query, int64_t fallback, int64_t ceiling,
                                const char* message, const QVControlServiceCompletion& complete) {
    const json* limit = member(query, "limit");
    if (!limit) return fallback;
    auto value = QVControlService::integerValue(*limit);
    if (!value || *value <= 0) {
        complete(std::nullopt, badRequest(message));
        return std::nullopt;
    }
    return std::min(*value, ceiling);
}

void readCapturedBody(QVDumpManager& store, int64_t identifier, bool receive,
                      QVControlServiceCompletion complete) {
    if (!complete) return;
    const std::string what = receive ? "response" : "request";
    auto done = [identifier, what, complete = std::move(complete)](
                    std::optional<QVDumpManager::Bytes> data, std::optional<QVError> error) {
        if (error) {
            if (error->domain == QVDumpManagerErrorDomain && error->code == 2)
                return complete(std::nullopt,
                                QVControlService::errorWithCode(
                                    413, what + " data exceeds the 2 MiB payload limit"));
            if (error->domain == QVDumpManagerErrorDomain && error->code == 1)
                return complete(std::nullopt,
                                QVControlService::errorWithCode(404, what + " data not found"));
            return complete(
                std::nullopt,
                QVControlService::errorWithCode(
                    500, error->message.empty() ? what + " data read failed" : error->message));
        }
        if (!data)
            return complete(std::nullopt,
                            QVControlService::errorWithCode(500, what + " data encoding failed"));
        complete(json{{"connection_id", identifier}, {"data", QVUtils::base64EncodeData(*data)}},
                 std::nullopt);
    };
    if (receive)
        store.readReceiveDataOfId(identifier, QVControlServiceRecords::kCapturedBodyLimit,
                                  std::move(done));
    else
        store.readSendDataOfId(identifier, QVControlServiceRecords::kCapturedBodyLimit,
                               std::move(done));
}

// The export's "ids": none without a filter; false in `valid` for a list
// that is not one of integers.
std::optional<std::set<int64_t>> idFilter(const json* ids, bool* valid) {
    *valid = true;
    if (!ids) return std::nullopt;
    auto text = QVControlService::valueText(*ids);
    if (!text) {
        *valid = false;
        return std::nullopt;
    }
    if (text->empty()) return std::nullopt;
    std::set<int64_t> filter;
    for (const auto& piece : qv::detail::splitAll(*text, ",")) {
        const size_t first = piece.find_first_not_of(" \t");
        const size_t last = piece.find_last_not_of(" \t");
        auto id = first == std::string::npos
                      ? std::nullopt
                      : QVControlService::wholeInteger(
                            std::string_view(piece).substr(first, last - first + 1));
        if (!id) {
            *valid = false;
            return std::nullopt;
        }
        filter.insert(*id);
    }
    return filter;
}

bool valueIsTrue(const json* value) {
    if (!value) return false;
    if (value->is_boolean()) return value->get<bool>();
    if (value->is_number()) return value->get<double>() != 0;
    if (value->is_string())
        return QVControlHTTPServer::_queryValueIsTrue(value->get<std::string>());
    return false;
}

bool textIs(const std::optional<std::string>& text, std::string_view expected) {
    return text && qv::detail::asciiLowercased(*text) == expected;
}

// One record's capture data while its reads answer.
struct RecordReads {
    std::mutex lock;
    int pending = 0;
    QVHARFrames frames;
    QVHARBodies bodies;
};

// The state of one export while its records' reads answer.
struct HARJoin {
    std::mutex lock;  // the two maps and the budget
    QVHARExport::Bodies bodies;
    QVHARExport::Frames frames;
    uint64_t budgetLeft = QVControlServiceRecords::kHARBodyBudget;
    std::atomic<size_t> recordsLeft{0};
    QVHARExport::Records records;
    QVControlServiceCompletion complete;

    // Runs on the background queue once all reads of a record answered.
    void recordFinished(int64_t id, RecordReads& reads) {
        {
            std::lock_guard guard(lock);
            frames[id] = reads.frames;
            uint64_t size = 0;
            if (reads.bodies.request) size += reads.bodies.request->size();
            if (reads.bodies.response) size += reads.bodies.response->size();
            if ((reads.bodies.request || reads.bodies.response) && size <= budgetLeft) {
                budgetLeft -= size;
                bodies[id] = std::move(reads.bodies);
            }
        }
        if (recordsLeft.fetch_sub(1) != 1) return;
        QVHARExport::Bodies bodiesCopy;
        QVHARExport::Frames framesCopy;
        {
            std::lock_guard guard(lock);
            bodiesCopy = bodies;
            framesCopy = frames;
        }
        complete(QVHARExport::harWithRecords(records, bodiesCopy, framesCopy), std::nullopt);
    }
};

}  // namespace

namespace QVControlServiceRecords {

void historyConnectionsWithQuery(const json& query, QVControlServiceCompletion complete) {
    historyConnectionsWithQuery(QVDBManager::sharedInstance(), query, std::move(complete));
}

void historyConnectionsWithQuery(QVDBManager& database, const json& query,
                                 QVControlServiceCompletion complete) {
    if (!complete) return;
    auto limit = pageSize(query, kHistoryDefaultLimit, kPageLimit,
                          "connection history limit must be a positive integer", complete);
    if (!limit) return;
    const json* cursorValue = member(query, "cursor");
    const json* beforeValue = member(query, "before");
    if (cursorValue && beforeValue)
        return complete(std::nullopt,
                        badRequest("connection history accepts either cursor or before, not both"));
    std::optional<int64_t> cursor;
    if (const json* given = cursorValue ? cursorValue : beforeValue) {
        cursor = QVControlService::integerValue(*given);
        if (!cursor)
            return complete(std::nullopt,
                            badRequest("connection history cursor must be an integer"));
    }

    std::optional<QVDBPageResult> page;
    database.fetchLastInfoPageBefore(cursor, *limit, std::nullopt,
                                     [&page](std::optional<QVDBPageResult> result, bool success) {
                                         if (success) page = std::move(result);
                                     });
    json connections = json::array();
    uint64_t omitted = 0;
    if (page) {
        for (const auto& row : page->objects) {
            if (auto entry = QVControlServiceStatus::_dictionaryFromJSONString(row.json))
                connections.push_back(std::move(*entry));
            else
                ++omitted;
        }
    }
    const uint64_t count = connections.size();
    const bool hasMore = page && page->hasMore;
    json answer = {{"connections", std::move(connections)},
                   {"total", count},
                   {"page_size", count},
                   {"has_more", hasMore},
                   {"service_start_time", serviceStartTime()}};
    if (hasMore) answer["next_cursor"] = std::to_string(page->nextCursor);
    if (omitted > 0) answer["omitted_count"] = omitted;
    complete(std::move(answer), std::nullopt);
}

void processHistoryWithQuery(const json& query, QVControlServiceCompletion complete) {
    processHistoryWithQuery(QVDBManager::sharedInstance(), query, std::move(complete));
}

void processHistoryWithQuery(QVDBManager& database, const json& query,
                             QVControlServiceCompletion complete) {
    if (!complete) return;
    auto limit = pageSize(query, kPageLimit, kPageLimit,
                          "process history limit must be a positive integer", complete);
    if (!limit) return;
    std::optional<std::string> cursor;
    if (const json* given = member(query, "cursor")) {
        if (!given->is_string())
            return complete(std::nullopt, badRequest("process history cursor must be a string"));
        cursor = given->get<std::string>();
    }

    std::optional<QVDBProcessPageResult> page;
    database.fetchProcessPageAfter(
        cursor, *limit, [&page](std::optional<QVDBProcessPageResult> result, bool success) {
            if (success) page = std::move(result);
        });
    json processes = json::array();
    if (page) {
        for (const auto& row : page->objects)
            if (!row.json.empty()) processes.push_back(row.json);
    }
    const uint64_t count = processes.size();
    const bool hasMore = page && page->hasMore;
    json answer = {{"processes", std::move(processes)},
                   {"total", count},
                   {"page_size", count},
                   {"has_more", hasMore}};
    if (hasMore && page->nextCursor) answer["next_cursor"] = *page->nextCursor;
    complete(std::move(answer), std::nullopt);
}

void processHistoryWithComplete(QVControlServiceCompletion complete) {
    processHistoryWithQuery(json::object(), std::move(complete));
}

void requestDataForConnection(int64_t identifier, QVControlServiceCompletion complete) {
    readCapturedBody(QVDumpManager::sharedInstance(), identifier, false, std::move(complete));
}

void requestDataForConnection(QVDumpManager& store, int64_t identifier,
                              QVControlServiceCompletion complete) {
    readCapturedBody(store, identifier, false, std::move(complete));
}

void responseDataForConnection(int64_t identifier, QVControlServiceCompletion complete) {
    readCapturedBody(QVDumpManager::sharedInstance(), identifier, true, std::move(complete));
}

void responseDataForConnection(QVDumpManager& store, int64_t identifier,
                               QVControlServiceCompletion complete) {
    readCapturedBody(store, identifier, true, std::move(complete));
}

HARSources engineHARSources() {
    HARSources sources;
    sources.liveRecords = [] {
        std::vector<std::shared_ptr<QVTunnelRecord>> records;
        for (const auto& tunnel : QVTunnelManager::sharedInstance().tunnels()) {
            if (!tunnel) continue;
            const auto& record = tunnel->record();
            records.push_back(record ? record->copy() : nullptr);
        }
        return records;
    };
    sources.database = &QVDBManager::sharedInstance();
    sources.store = &QVDumpManager::sharedInstance();
    return sources;
}

void harExportWithQuery(const json& query, QVControlServiceCompletion complete) {
    harExportWithQuery(engineHARSources(), query, std::move(complete));
}

void harExportWithQuery(const HARSources& sources, const json& query,
                        QVControlServiceCompletion complete) {
    if (!complete) return;
    if (const json* format = member(query, "format")) {
        auto text = QVControlService::valueText(*format);
        if (!text || (!text->empty() && !textIs(text, "har")))
            return complete(std::nullopt, badRequest("only format=har is supported"));
    }
    int64_t limit = kHARDefaultLimit;
    if (const json* given = member(query, "limit")) {
        auto value = QVControlService::integerValue(*given);
        if (!value || *value < 1)
            return complete(std::nullopt, badRequest("export limit must be a positive integer"));
        limit = std::min(*value, kHARRecordLimit);
    }
    bool history = false;
    if (const json* source = member(query, "source")) {
        auto text = QVControlService::valueText(*source);
        history = textIs(text, "history");
        if (!history && !textIs(text, "current"))
            return complete(std::nullopt, badRequest("export source must be current or history"));
    }
    bool idsValid = true;
    auto ids = idFilter(member(query, "ids"), &idsValid);
    if (!idsValid)
        return complete(std::nullopt,
                        badRequest("export ids must be a comma-separated list of integers"));
    const bool bodies = valueIsTrue(member(query, "bodies"));
    auto wanted = [&ids](const std::shared_ptr<QVTunnelRecord>& record) {
        return record && (!ids || ids->contains(record->id_())) &&
               QVHARExport::canExportRecord(*record);
    };

    std::vector<std::shared_ptr<QVTunnelRecord>> records;
    if (!history) {
        if (sources.liveRecords) {
            for (auto& record : sources.liveRecords()) {
                if (int64_t(records.size()) >= limit) break;
                if (wanted(record)) records.push_back(std::move(record));
            }
        }
    } else if (sources.database) {
        sources.database->fetchLastInfoPageBefore(
            std::nullopt, limit, std::nullopt,
            [&](std::optional<QVDBPageResult> page, bool success) {
                if (!success || !page) return;
                for (const auto& row : page->objects) {
                    auto record = QVTunnelRecord::createWithJSON(row.json);
                    if (wanted(record)) records.push_back(std::move(record));
                }
            });
        std::reverse(records.begin(), records.end());
    }
    if (records.empty() || !sources.store)
        return complete(QVHARExport::harWithRecords(records, {}, {}), std::nullopt);
    _harFromRecords(*sources.store, std::move(records), bodies, std::move(complete));
}

void _harFromRecords(QVDumpManager& store, std::vector<std::shared_ptr<QVTunnelRecord>> records,
                     bool bodies, QVControlServiceCompletion complete) {
    if (!complete) return;
    std::erase(records, nullptr);
    if (records.empty()) return complete(QVHARExport::harWithRecords({}, {}, {}), std::nullopt);

    auto join = std::make_shared<HARJoin>();
    join->recordsLeft = records.size();
    join->records = records;
    join->complete = std::move(complete);
    for (const auto& record : records) {
        const int64_t id = record->id_();
        auto reads = std::make_shared<RecordReads>();
        reads->pending = bodies ? 4 : 2;
        // The last answer hands the record to the background queue, so no
        // joining runs on the store's read queue.
        auto answered = [join, reads, id](const std::function<void(RecordReads&)>& store) {
            bool last = false;
            {
                std::lock_guard guard(reads->lock);
                store(*reads);
                last = --reads->pending == 0;
            }
            if (last)
                qv::dispatch::Queue::global()->async(
                    [join, reads, id] { join->recordFinished(id, *reads); });
        };
        for (bool receive : {false, true}) {
            store.readFrameSummaryOfId(
                id, receive,
                [answered, receive](QVDumpFrameSummary summary, std::optional<QVError> error) {
                    answered([&](RecordReads& r) {
                        std::vector<double> times;
                        if (!error && !std::isnan(summary.firstTime))
                            times = {summary.firstTime, summary.lastTime};
                        // A direction without an index was not cut short.
                        const bool whole = error ? true : summary.coversWholePayload;
                        (receive ? r.frames.receive : r.frames.send) = std::move(times);
                        (receive ? r.frames.receiveComplete : r.frames.sendComplete) = whole;
                    });
                });
        }
        if (!bodies) continue;
        store.readSendDataOfId(
            id, kHARBodyLimit,
            [answered](std::optional<QVDumpManager::Bytes> data, std::optional<QVError>) {
                answered([&](RecordReads& r) { r.bodies.request = data; });
            });
        store.readReceiveDataOfId(
            id, kHARBodyLimit,
            [answered](std::optional<QVDumpManager::Bytes> data, std::optional<QVError>) {
                answered([&](RecordReads& r) { r.bodies.response = data; });
            });
    }
}

void diagnosticBundleWithExtra(const std::optional<json>& extra,
                               QVDiagnosticBundle::Completion complete) {
    diagnosticBundleWithExtra(
        extra, std::move(complete),
        [](const std::optional<json>& given, QVDiagnosticBundle::Completion done) {
            QVDiagnosticBundle::buildWithExtra(given, std::move(done));
        },
        kBundleTimeLimit);
}

void diagnosticBundleWithExtra(const std::optional<json>& extra,
                               QVDiagnosticBundle::Completion complete, BundleBuilder builder,
                               std::chrono::milliseconds timeLimit) {
    if (!complete) return;
    struct Guard {
        std::mutex lock;
        QVDiagnosticBundle::Completion complete;  // empty once answered
    };
    auto guard = std::make_shared<Guard>();
    guard->complete = std::move(complete);
    auto answer = [guard](std::optional<std::vector<uint8_t>> archive, std::optional<json> manifest,
                          std::optional<QVError> error) {
        QVDiagnosticBundle::Completion taken;
        {
            std::lock_guard hold(guard->lock);
            taken = std::move(guard->complete);
            guard->complete = nullptr;
        }
        if (taken) taken(std::move(archive), std::move(manifest), std::move(error));
    };
    qv::dispatch::Queue::global()->after(timeLimit, [answer] {
        answer(std::nullopt, std::nullopt,
               QVControlService::errorWithCode(504, "diagnostic bundle timed out"));
    });
    if (builder)
        builder(extra, answer);
    else
        answer(std::nullopt, std::nullopt,
               QVControlService::errorWithCode(500, "diagnostic bundle could not be built"));
}

}  // namespace QVControlServiceRecords
