#include "QVControlServiceStatus.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <mutex>
#include <utility>

#include "QVConfiguration.h"
#include "QVCrashMarker.h"
#include "QVDNSManager.h"
#include "QVDNSRecord.h"
#include "QVEngineState.h"
#include "QVHost.h"
#include "QVLogManager.h"
#include "QVPath.h"
#include "QVSSLManager.h"
#include "QVSystemNetwork.h"
#include "QVTimerManager.h"
#include "QVTrafficManager.h"
#include "QVTunnel.h"
#include "QVTunnelManager.h"
#include "QVTunnelRecord.h"
#include "QVUtils.h"

using nlohmann::json;

namespace {

// Bytes of entry JSON one page may carry, its brackets and commas included.
constexpr size_t kPageByteLimit = 3145728;
constexpr int64_t kPageEntryLimit = 1000;
// Export mode 1 writes every secret as "<redacted>".
constexpr uint64_t kRedactingExportMode = 1;

QVControlInstalledSource<QVControlStatusSource> gSource;

std::shared_ptr<const QVControlStatusSource> source() { return gSource.current(); }

QVError badRequest(const char* message) { return QVControlService::errorWithCode(400, message); }

// The query's integer for `key`: absent is fine (none), a value that is not
// an integer fails.
bool queryInteger(const json& query, const char* key, std::optional<int64_t>* out) {
    if (!query.is_object()) return true;
    auto it = query.find(key);
    if (it == query.end()) return true;
    *out = QVControlService::integerValue(*it);
    return out->has_value();
}

double serviceStartTime() { return QVTimerManager::sharedInstance().startTimeInterval(); }

json hostList(const std::vector<std::shared_ptr<QVHost>>& hosts) {
    json out = json::array();
    for (const auto& host : hosts)
        if (host) out.push_back(host->toCOMDictionary());
    return out;
}

}  // namespace

namespace QVControlServiceStatus {

void installSource(QVControlStatusSource installed) { gSource.install(std::move(installed)); }

std::shared_ptr<QVPath> globalPath() {
    auto s = source();
    return s ? QVControlAsk(s->globalPath, std::shared_ptr<QVPath>()) : nullptr;
}

json _pathInfo() {
    std::shared_ptr<QVPath> path = globalPath();
    if (!path) return json::object();
    auto& log = QVLogManager::sharedInstance();
    std::string logPath = log.currentLogFilePath().value_or(std::string());
    if (logPath.empty()) logPath = path->logPath().value_or(std::string());
    json shards = json::array();
    for (const auto& shard : log.logFilePaths()) shards.push_back(shard);
    return {
        {"geoip", path->GEOIPPath().value_or(std::string())},
        {"mitm", path->MitMFolderPath().value_or(std::string())},
        {"log", logPath},
        {"log_shards", std::move(shards)},
        {"tunnel_db", path->tunnelDBPath().value_or(std::string())},
        {"dump_data", path->dumpDataFolder().value_or(std::string())},
        {"icon", path->iconFolder().value_or(std::string())},
    };
}

json statusInfo() {
    auto s = source();
    const QVControlStatusSource none;
    const QVControlStatusSource& f = s ? *s : none;
    const uint64_t connections = QVTunnelManager::sharedInstance().tunnels().size();
    json local = json::array();
    for (const auto& address : QVSystemNetwork::localIPs()) local.push_back(address);
    const auto egress = QVControlAsk(f.lastEgressIP, std::optional<std::string>());
    return {
        {"running", QVControlAsk(f.running, false)},
        {"run_id", QVControlAsk(f.runId, std::string())},
        {"http_interface", QVControlAsk(f.httpInterface, std::string())},
        {"http_port", QVControlAsk(f.httpPort, int64_t(0))},
        {"socks_interface", QVControlAsk(f.socksInterface, std::string())},
        {"socks_port", QVControlAsk(f.socksPort, int64_t(0))},
        {"local_http_port", QVControlAsk(f.localHttpPort, int64_t(0))},
        {"external_access", QVControlAsk(f.externalAccess, false)},
        {"external_access_port", QVControlAsk(f.externalAccessPort, int64_t(-1))},
        {"tun_active", QVControlAsk(f.tunActive, false)},
        {"ipv6", QVControlAsk(f.ipv6Enabled, false)},
        {"network_framework", QVControlAsk(f.networkFrameworkEnabled, false)},
        {"optimistic_dns", QVEngineState::shared().optimisticDNS()},
        {"record_traffic", QVControlAsk(f.recordTraffic, false)},
        {"mitm", QVSSLManager::sharedInstance().mitmEnabled()},
        {"outbound_mode", QVEngineState::shared().outboundMode()},
        {"service_start_time", serviceStartTime()},
        {"local_address", std::move(local)},
        {"egress_ip", egress ? json(*egress) : json(nullptr)},
        {"paths", _pathInfo()},
        {"memory_mb", QVUtils::memoryUasge()},
        {"recording", {{"currentCount", connections}}},
        {"connection_count", connections},
        {"last_exit", QVCrashMarker::sharedInstance().lastExitSummary()},
    };
}

json configurationInfo() {
    auto s = source();
    auto configuration =
        s ? QVControlAsk(s->currentConfiguration, std::shared_ptr<QVConfiguration>()) : nullptr;
    return {{"configuration",
             configuration
                 ? configuration->generateConfigurationStringWithExportMode(kRedactingExportMode)
                 : std::string()}};
}

std::optional<json> _dictionaryFromJSONString(const std::string& text) {
    if (text.empty()) return std::nullopt;
    json parsed = json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    return parsed;
}

std::optional<json> connectionPage(const json& query,
                                   std::vector<ConnectionEntrySource> connections, QVError* error) {
    std::optional<int64_t> requestedLimit, cursor;
    if (!queryInteger(query, "limit", &requestedLimit) ||
        (requestedLimit && *requestedLimit <= 0)) {
        if (error) *error = badRequest("connection limit must be a positive integer");
        return std::nullopt;
    }
    if (!queryInteger(query, "cursor", &cursor)) {
        if (error) *error = badRequest("connection cursor must be an integer");
        return std::nullopt;
    }
    const int64_t limit = std::min(requestedLimit.value_or(kPageEntryLimit), kPageEntryLimit);
    std::stable_sort(connections.begin(), connections.end(),
                     [](const auto& a, const auto& b) { return a.id < b.id; });

    json page = json::array();
    size_t bytes = 2;
    uint64_t omitted = 0;
    bool hasMore = false;
    std::optional<int64_t> last = cursor;
    std::optional<std::string> message;
    for (const auto& connection : connections) {
        if (cursor && connection.id <= *cursor) continue;
        if (int64_t(page.size()) >= limit) {
            hasMore = true;
            break;
        }
        std::optional<json> entry;
        if (connection.json) {
            if (auto text = connection.json()) entry = _dictionaryFromJSONString(*text);
        }
        size_t size = 0;
        if (entry) {
            try {
                // The entry's bytes inside the page's array.
                size = entry->dump().size();
            } catch (const json::exception&) {
                size = 0;
            }
        }
        if (size == 0) {
            ++omitted;
            last = connection.id;
            continue;
        }
        const size_t comma = page.empty() ? 0 : 1;
        if (bytes + size + comma <= kPageByteLimit) {
            page.push_back(std::move(*entry));
            bytes += size + comma;
            last = connection.id;
            continue;
        }
        hasMore = true;
        if (page.empty()) {
            // One entry alone is over the limit: skip it, or no page could
            // ever get past it.
            ++omitted;
            last = connection.id;
            message = "connection entry exceeds the response byte limit";
        }
        break;
    }

    json answer = {
        {"total", uint64_t(connections.size())},
        {"page_size", uint64_t(page.size())},
        {"has_more", hasMore},
        {"service_start_time", serviceStartTime()},
    };
    answer["connections"] = std::move(page);
    if (hasMore && last) answer["next_cursor"] = std::to_string(*last);
    if (omitted) answer["omitted_count"] = omitted;
    if (message) answer["message"] = *message;
    return answer;
}

std::optional<json> currentConnectionsWithQuery(const json& query, QVError* error) {
    std::vector<ConnectionEntrySource> connections;
    for (auto& tunnel : QVTunnelManager::sharedInstance().tunnels()) {
        auto record = tunnel ? tunnel->record() : nullptr;
        if (!record) continue;
        // The walk reads a copy, taken when it reaches the connection.
        connections.push_back({record->id_(), [record] { return record->copy()->toJSON(); }});
    }
    return connectionPage(query, std::move(connections), error);
}

json currentConnections() {
    QVError error;
    if (auto page = currentConnectionsWithQuery(json::object(), &error)) return *page;
    QVLOG(QVLogSectionNone, QVLogLevelWarning, "Could not build current connection page: %s",
          error.message.c_str());
    return {{"connections", json::array()},
            {"total", 0},
            {"page_size", 0},
            {"has_more", false},
            {"service_start_time", serviceStartTime()}};
}

json trafficInfo() {
    auto& traffic = QVTrafficManager::sharedInstance();
    json answer = traffic.getCOMDictionary();
    if (!answer.is_object()) answer = json::object();
    answer["rx_speed"] = traffic.globalRXSpeed();
    answer["tx_speed"] = traffic.globalTXSpeed();
    return answer;
}

json dnsInfo() {
    auto& dns = QVDNSManager::sharedInstance();
    json records = json::array();
    for (const auto& [domain, record] : dns.records()) {
        json entry = record.toCOMDictionary();
        if (entry.is_object()) records.push_back(std::move(entry));
    }
    return {
        {"host_file", hostList(dns.localHosts().value_or(std::vector<std::shared_ptr<QVHost>>()))},
        {"host_config", hostList(dns.hosts())},
        {"records", std::move(records)},
    };
}

json featuresInfo() {
    auto s = source();
    auto& ssl = QVSSLManager::sharedInstance();
    return {
        {"record_traffic", s ? QVControlAsk(s->recordTraffic, false) : false},
        {"mitm", ssl.mitmEnabled()},
        {"mitm_h2", ssl.h2Enabled()},
        {"mitm_auto_quic_block", ssl.autoQUICBlock()},
    };
}

}  // namespace QVControlServiceStatus
