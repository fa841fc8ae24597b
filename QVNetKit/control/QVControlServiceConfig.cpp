#include "QVControlServiceConfig.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include "QVConfiguration.h"
#include "QVCrashMarker.h"
#include "QVDBManager.h"
#include "QVLine.h"
#include "QVLogManager.h"
#include "QVReportManager.h"
#include "QVStringExtensions.h"
#include "QVTimerManager.h"
#include "QVUtils.h"

using nlohmann::json;

namespace {

QVControlInstalledSource<QVControlConfigSource> gSource;

std::shared_ptr<const QVControlConfigSource> source() { return gSource.current(); }

bool fail(QVError* error, int64_t code, std::string message) {
    if (error) *error = QVControlService::errorWithCode(code, std::move(message));
    return false;
}

// A value read as text: a string as it is, a number as its decimal text.
std::optional<std::string> textOf(const json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_number()) return value.dump();
    return std::nullopt;
}

// The section mask an array names, or the refusal's message.
std::optional<int64_t> maskOfSectionNames(const json& names, std::string* message) {
    if (names.empty()) {
        *message =
            "sections must name at least one section, or be the string \"all\"; use level=none "
            "to stop logging";
        return std::nullopt;
    }
    int64_t mask = 0;
    for (const auto& element : names) {
        bool found = false;
        int64_t bit = 0;
        if (element.is_string())
            bit = QVLogManager::logSectionForName(element.get<std::string>(), &found);
        if (!found) {
            const std::string shown =
                element.is_string() ? element.get<std::string>() : element.dump();
            *message = "unknown section '" + QVLogManager::boundedString(shown, 64) +
                       "'; accepted: " + qv::detail::commaJoined(QVLogManager::logSectionNames());
            return std::nullopt;
        }
        mask |= bit;
    }
    return mask;
}

double serviceStartTime() { return QVTimerManager::sharedInstance().startTimeInterval(); }

std::optional<json> dictionaryFromJSONString(const std::string& text) {
    auto parsed = json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    return parsed;
}

json lineReport(const QVLine& line) {
    const std::string& read = line.oriString.empty() ? line.toString() : line.oriString;
    return json{
        {"line", line.lineNum >= 1 ? json(line.lineNum) : json(nullptr)},
        {"severity", line.errorIsAdvisory ? "advisory" : "error"},
        {"content", QVLogManager::redactedString(read, 256)},
        {"error", QVLogManager::boundedString(line.error.value_or(std::string()), 256)},
    };
}

}  // namespace

void QVInstallControlConfigSource(QVControlConfigSource installed) {
    gSource.install(std::move(installed));
}

namespace QVControlServiceConfig {

json logLevelInfo() {
    const auto& log = QVLogManager::sharedInstance();
    const int64_t mask = log.currentFileLogSection();
    return json{
        {"level", QVLogManager::nameForLogLevel(log.currentLogLevel())},
        {"nslog_level", QVLogManager::nameForLogLevel(log.currentNSLogLevel())},
        {"sections", QVLogManager::namesForLogSectionMask(mask)},
        {"section_mask", mask},
        {"all_sections_enabled", mask == 0},
        {"available_levels", QVLogManager::logLevelNames()},
        {"available_sections", QVLogManager::logSectionNames()},
    };
}

std::optional<json> setLogLevelWithBody(const json& body, QVError* error) {
    static const json kEmpty = json::object();
    const json& values = body.is_object() ? body : kEmpty;
    const auto level = values.find("level");
    const auto sections = values.find("sections");
    if (level == values.end() && sections == values.end()) {
        fail(error, 400, "nothing to set: pass level and/or sections");
        return std::nullopt;
    }
    auto& log = QVLogManager::sharedInstance();
    if (level != values.end()) {
        bool found = false;
        int64_t value = QVLogLevelWarning;
        if (auto name = textOf(*level)) value = QVLogManager::logLevelForName(*name, &found);
        if (!found) {
            fail(error, 400,
                 "unknown level; accepted: " +
                     qv::detail::commaJoined(QVLogManager::logLevelNames()));
            return std::nullopt;
        }
        // Applied before the sections are looked at: a request with a good
        // level and bad sections keeps the level.
        log.setLogLevel(value);
    }
    if (sections != values.end()) {
        std::optional<int64_t> mask;
        std::string message;
        if (sections->is_string()) {
            if (qv::detail::asciiLowercased(sections->get<std::string>()) == "all") mask = 0;
        } else if (sections->is_array()) {
            mask = maskOfSectionNames(*sections, &message);
            if (!mask) {
                fail(error, 400, message);
                return std::nullopt;
            }
        }
        if (!mask) {
            fail(error, 400, "sections must be an array of names or the string \"all\"");
            return std::nullopt;
        }
        log.setLogSection(*mask);
    }
    return logLevelInfo();
}

std::optional<json> validateConfigurationContent(const std::optional<std::string>& content,
                                                 QVError* error) {
    if (!content || content->empty()) {
        fail(error, 400, "configuration content is empty");
        return std::nullopt;
    }
    auto configuration = QVConfiguration::createWithContent(*content);
    if (!configuration) {
        return json{
            {"valid", false},
            {"errors", json::array({json{{"line", nullptr},
                                         {"content", ""},
                                         {"error", "configuration could not be parsed"}}})},
            {"error_count", 1},
        };
    }
    json reports = json::array();
    uint64_t errors = 0, reported = 0;
    for (const auto& line : configuration->errorLines) {
        if (!line) continue;
        ++reported;
        if (!line->errorIsAdvisory) ++errors;
        // A profile of a million bad lines would make an answer of hundreds
        // of megabytes; the counts stay exact.
        if (reports.size() < kMaximumLineReports) reports.push_back(lineReport(*line));
    }
    return json{
        {"valid", errors == 0},
        {"errors", std::move(reports)},
        {"error_count", errors},
        {"advisory_count", reported - errors},
        {"rule_count", uint64_t(configuration->rules.size())},
        {"policy_count", uint64_t(configuration->policies.size())},
    };
}

bool reloadConfigurationContent(const std::optional<std::string>& content, QVError* error) {
    if (!content || content->empty()) return fail(error, 400, "configuration content is empty");
    auto configuration = QVConfiguration::createWithContent(*content);
    if (!configuration) return fail(error, 400, "configuration parse failed");
    auto installed = source();
    if (!installed || !installed->applyConfiguration)
        return fail(error, 500, "the engine is not available");
    if (auto refusal = installed->applyConfiguration(std::move(configuration)))
        return fail(error, 400, *refusal);
    return true;
}

json versionInfo() {
    auto installed = source();
    return json{
        {"name", QVUtils::appName()},
        {"run_id", installed && installed->runId ? installed->runId() : std::string()},
        {"egress_probe", "network_address"},
    };
}

json healthInfo() {
    auto installed = source();
    json health = installed && installed->healthSnapshot ? installed->healthSnapshot() : json();
    if (!health.is_object()) health = json::object();
    const auto& clock = QVTimerManager::sharedInstance();
    health["service_start_time"] = clock.startTimeInterval();
    health["uptime"] = clock.time();
    health["memory_mb"] = QVUtils::memoryUasge();
    health["cpu_percent"] = QVUtils::cpuUsage();
    json lastExit = QVCrashMarker::sharedInstance().lastExitSummary();
    if (lastExit.is_object() && !lastExit.empty()) health["last_exit"] = std::move(lastExit);
    return health;
}

json tailscaleInfo() {
    auto installed = source();
    std::optional<QVError> error;
    if (installed && installed->tailscaleStatus) {
        if (auto snapshot = installed->tailscaleStatus(&error)) return *snapshot;
    }
    return json{{"state", "unknown"}, {"error", QVLogManager::errorSummary(error, 200)}};
}

json eventsSince(double since) {
    return json{
        {"events", QVReportManager::sharedInstance().recentEventsSince(since)},
        {"source", "memory"},
        {"service_start_time", serviceStartTime()},
    };
}

void persistedEventsSince(double since, int64_t limit, QVControlServiceCompletion complete) {
    persistedEventsSince(QVDBManager::sharedInstance(), since, limit, std::move(complete));
}

void persistedEventsSince(QVDBManager& database, double since, int64_t limit,
                          QVControlServiceCompletion complete) {
    if (!complete) return;
    database.fetchReportEventsSince(
        since, limit,
        [complete = std::move(complete)](std::vector<std::string> texts, bool available) {
            json events = json::array();
            // The database answers newest first.
            for (auto it = texts.rbegin(); it != texts.rend(); ++it) {
                if (auto event = dictionaryFromJSONString(*it)) events.push_back(std::move(*event));
            }
            complete(json{{"events", std::move(events)},
                          {"source", "database"},
                          {"available", available},
                          {"service_start_time", serviceStartTime()}},
                     std::nullopt);
        });
}

json recentLogs() { return recentLogsSince(-std::numeric_limits<double>::infinity()); }

json recentLogsSince(double since) {
    json entries = json::array();
    for (const auto& entry : QVLogManager::sharedInstance().recentLogEntries()) {
        if (!(entry.timestamp > since)) continue;
        entries.push_back(json{
            {"timestamp", entry.timestamp},
            {"wall_time", entry.timestamp},
            {"level", entry.level},
            {"section", entry.section},
            {"message", entry.message},
        });
    }
    return json{{"entries", std::move(entries)}, {"service_start_time", serviceStartTime()}};
}

}  // namespace QVControlServiceConfig
