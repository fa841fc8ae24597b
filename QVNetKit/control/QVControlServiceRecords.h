#pragma once
// The control facade's look at what was recorded: pages of the closed
// connections in the record database and of the processes seen there, the
// captured bytes of one connection, a HAR document of recorded HTTP
// exchanges, and the diagnostics bundle with a hard time limit.
//
// Every operation calls its completion exactly once. The history pages and
// every query error complete on the caller's thread before the call returns
// (the database answers its page queries synchronously); captured bytes
// complete on the capture store's read queue, a HAR with records and the
// bundle on the global background queue. Nothing here waits on a thread: the
// capture reads of an export are joined with a counter.
//
// Each operation has a form over the engine's own managers and a form over
// managers handed in, for tests and tools.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "QVControlService.h"
#include "QVDiagnosticBundle.h"

class QVDBManager;
class QVDumpManager;
class QVTunnelRecord;

namespace QVControlServiceRecords {

// The most captured bytes one body answer carries, before Base64.
inline constexpr uint64_t kCapturedBodyLimit = 2097152;
// Per direction and per export, the captured bodies a HAR may carry.
inline constexpr uint64_t kHARBodyLimit = 524288;
inline constexpr uint64_t kHARBodyBudget = 8388608;
inline constexpr int64_t kHARRecordLimit = 300;
inline constexpr std::chrono::seconds kBundleTimeLimit{10};

// A page of stored connections, newest first: query "limit" (1 to 1000,
// default 100) and "cursor" or "before" (ids below it). Answers
// {"connections", "total", "page_size", "has_more", "service_start_time",
// "next_cursor" (with has_more), "omitted_count" (records whose stored JSON
// is damaged)}. A database that is not recording answers an empty page.
void historyConnectionsWithQuery(const nlohmann::json& query, QVControlServiceCompletion complete);
void historyConnectionsWithQuery(QVDBManager& database, const nlohmann::json& query,
                                 QVControlServiceCompletion complete);

// The distinct process texts stored with connections, ascending: query
// "limit" (1 to 1000, default 1000) and "cursor" (text; names after it).
// Answers {"processes", "total", "page_size", "has_more", "next_cursor"}.
void processHistoryWithQuery(const nlohmann::json& query, QVControlServiceCompletion complete);
void processHistoryWithQuery(QVDBManager& database, const nlohmann::json& query,
                             QVControlServiceCompletion complete);
void processHistoryWithComplete(QVControlServiceCompletion complete);

// {"connection_id", "data" (Base64)} of the bytes the connection sent
// (request) or received (response); 413 over 2 MiB, 404 without a capture.
void requestDataForConnection(int64_t identifier, QVControlServiceCompletion complete);
void requestDataForConnection(QVDumpManager& store, int64_t identifier,
                              QVControlServiceCompletion complete);
void responseDataForConnection(int64_t identifier, QVControlServiceCompletion complete);
void responseDataForConnection(QVDumpManager& store, int64_t identifier,
                               QVControlServiceCompletion complete);

// Where an export takes its records from.
struct HARSources {
    // Copies of the live connections' records, in the registry's order.
    std::function<std::vector<std::shared_ptr<QVTunnelRecord>>()> liveRecords;
    QVDBManager* database = nullptr;
    QVDumpManager* store = nullptr;
};
// The engine's tunnel registry, record database and capture store.
HARSources engineHARSources();

// A HAR 1.2 document of recorded HTTP exchanges. Query: "format" ("har"),
// "limit" (1 to 300, default 100), "source" ("current" or "history"), "ids"
// (comma-separated record ids), "bodies" (true: captured bodies, at most
// 512 KiB a direction and 8 MiB an export). No completion: nothing happens.
void harExportWithQuery(const nlohmann::json& query, QVControlServiceCompletion complete);
void harExportWithQuery(const HARSources& sources, const nlohmann::json& query,
                        QVControlServiceCompletion complete);
// Gathers the records' frame summaries (and bodies) and completes with the HAR.
void _harFromRecords(QVDumpManager& store, std::vector<std::shared_ptr<QVTunnelRecord>> records,
                     bool bodies, QVControlServiceCompletion complete);

// The diagnostics archive; 504 "diagnostic bundle timed out" when the
// builder has not answered within the time limit, whose late answer is then
// dropped.
using BundleBuilder =
    std::function<void(const std::optional<nlohmann::json>& extra, QVDiagnosticBundle::Completion)>;
void diagnosticBundleWithExtra(const std::optional<nlohmann::json>& extra,
                               QVDiagnosticBundle::Completion complete);
void diagnosticBundleWithExtra(const std::optional<nlohmann::json>& extra,
                               QVDiagnosticBundle::Completion complete, BundleBuilder builder,
                               std::chrono::milliseconds timeLimit);

// Makes the archive's engine views those of this facade; the running profile
// and the run identifier come from the engine.
void installDiagnosticRuntime(std::function<std::shared_ptr<QVConfiguration>()> configuration,
                              std::function<std::string()> runId);

}  // namespace QVControlServiceRecords
