#pragma once
// The engine's logging, a profile check and a profile hand-over, and the
// read-only views of the engine's version, health, Tailscale state, anomaly
// events and recent log lines, for the control API.
//
// The facade keeps no state for these operations, so they are free
// functions. A refusal answers nullopt (or false), fills `error` (when given)
// with a QVControlErrorDomain error of code 400 and changes nothing, except
// that setLogLevelWithBody applies a valid level before it looks at the
// sections. Any thread may call; everything but persistedEventsSince runs on
// the caller's thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "QVControlService.h"
#include "QVError.h"

class QVConfiguration;
class QVDBManager;

// What the engine answers for these operations. The engine installs it at
// its start; a field left empty reads as "no engine": no run identifier, an
// empty health snapshot, a refused hand-over, no Tailscale state.
struct QVControlConfigSource {
    // The run manager's current run identifier; empty when none.
    std::function<std::string()> runId;
    // The engine-health snapshot ("running", "engineGeneration", ...).
    std::function<nlohmann::json()> healthSnapshot;
    // Hands a parsed profile to the run manager: a reload while the engine
    // runs, else a start. It returns before the run manager acts on it (the
    // control listener that carries the request is itself reloaded by it);
    // none when handed over, else why the running engine would refuse it.
    std::function<std::optional<std::string>(std::shared_ptr<QVConfiguration>)> applyConfiguration;
    // The Tailscale status snapshot; none, with the reason in `error` when
    // there is one, while no Tailscale membership is available.
    std::function<std::optional<nlohmann::json>(std::optional<QVError>* error)> tailscaleStatus;
};

// Replaces the installed source as a whole.
void QVInstallControlConfigSource(QVControlConfigSource source);

namespace QVControlServiceConfig {

// {"level", "nslog_level", "sections", "section_mask", "all_sections_enabled",
//  "available_levels", "available_sections"} of the log facility.
nlohmann::json logLevelInfo();

// Reads "level" (a name) and "sections" ("all" or an array of section
// names) from the body (anything but a JSON object reads as {}), applies
// them and answers logLevelInfo.
std::optional<nlohmann::json> setLogLevelWithBody(const nlohmann::json& body,
                                                  QVError* error = nullptr);

// Parses the profile text and reports its error and advisory lines, its
// rule and policy counts; the engine is not touched. At most
// kMaximumLineReports line reports are listed; the counts cover every line.
std::optional<nlohmann::json> validateConfigurationContent(
    const std::optional<std::string>& content, QVError* error = nullptr);
inline constexpr size_t kMaximumLineReports = 1000;

// Parses the profile text and hands it to the engine (see
// QVControlConfigSource::applyConfiguration); true once handed over. Lines
// with errors are refused only when the running engine would refuse them.
bool reloadConfigurationContent(const std::optional<std::string>& content,
                                QVError* error = nullptr);

// {"name", "run_id", "egress_probe": "network_address"}.
nlohmann::json versionInfo();

// The engine-health snapshot with "service_start_time", "uptime",
// "memory_mb", "cpu_percent" and "last_exit".
nlohmann::json healthInfo();

// The Tailscale status snapshot, or {"state": "unknown", "error": summary}.
nlohmann::json tailscaleInfo();

// {"events", "source": "memory", "service_start_time"}: the report events
// held in memory, all for `since` <= 0, else those later than it.
nlohmann::json eventsSince(double since);

// {"events" (oldest first), "source": "database", "available",
//  "service_start_time"} from the record database; `complete` runs once, on
// the database's buffer queue, never with an error.
void persistedEventsSince(double since, int64_t limit, QVControlServiceCompletion complete);
void persistedEventsSince(QVDBManager& database, double since, int64_t limit,
                          QVControlServiceCompletion complete);

// {"entries", "service_start_time"}: every kept log line, or those whose
// "timestamp" is later than `since`, oldest first.
nlohmann::json recentLogs();
nlohmann::json recentLogsSince(double since);

}  // namespace QVControlServiceConfig
