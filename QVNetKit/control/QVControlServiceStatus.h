#pragma once
// The read-only views of the control facade: engine status with the run's
// folder paths, the running configuration, a page of live connections, the
// traffic counters, the resolver's hosts and cache, and the feature
// switches. Each view is built afresh from the managers at every call;
// nothing is cached and no lock of our own is taken, so a view is a series
// of reads rather than one atomic snapshot. Any thread may call.
//
// What only the engine knows (the run manager's state, the egress address,
// the folder layout) comes through a QVControlStatusSource that the engine
// installs; a field left unset answers "", 0, false, none or {} (the
// external-access port -1), so the views work before and without an engine.

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "QVControlService.h"
#include "QVError.h"

class QVConfiguration;
class QVPath;

struct QVControlStatusSource {
    std::function<bool()> running;
    std::function<std::string()> runId;
    // The local HTTP and SOCKS5 listeners as they run.
    std::function<std::string()> httpInterface;
    std::function<int64_t()> httpPort;
    std::function<std::string()> socksInterface;
    std::function<int64_t()> socksPort;
    std::function<int64_t()> localHttpPort;
    // The control channel's remote listener is on; its configured port, -1
    // without external access.
    std::function<bool()> externalAccess;
    std::function<int64_t()> externalAccessPort;
    std::function<bool()> tunActive;
    std::function<bool()> ipv6Enabled;
    std::function<bool()> networkFrameworkEnabled;
    // The traffic-capture switch.
    std::function<bool()> recordTraffic;
    // The egress address last detected; none before the first detection.
    std::function<std::optional<std::string>()> lastEgressIP;
    // The current run's folder layout; none when not set up.
    std::function<std::shared_ptr<QVPath>()> globalPath;
    std::function<std::shared_ptr<QVConfiguration>()> currentConfiguration;
};

namespace QVControlServiceStatus {

// Replaces the installed source as a whole; a default-constructed one
// uninstalls it.
void installSource(QVControlStatusSource source);

// The 24 keys "running", "run_id", "http_interface", "http_port",
// "socks_interface", "socks_port", "local_http_port", "external_access",
// "external_access_port", "tun_active", "ipv6", "network_framework",
// "optimistic_dns", "record_traffic", "mitm", "outbound_mode",
// "service_start_time", "local_address", "egress_ip" (null when none),
// "paths", "memory_mb", "recording" {"currentCount"}, "connection_count" and
// "last_exit"; the two counts are one reading.
nlohmann::json statusInfo();

// {"configuration": the running profile with every secret "<redacted>"};
// "" without one.
nlohmann::json configurationInfo();

// The live connections with an id above "cursor", ascending, at most
// "limit" (default and ceiling 1000) entries and 3,145,728 bytes of entry
// JSON: {"connections", "total", "page_size", "has_more",
// "service_start_time", "next_cursor" (with has_more), "omitted_count" and
// "message" (when they apply)}. Each value of the query may be a text or a
// number. A bad limit or cursor answers none with a 400 error.
std::optional<nlohmann::json> currentConnectionsWithQuery(const nlohmann::json& query,
                                                          QVError* error = nullptr);
// The first page; an empty page (after a warning) should that fail.
nlohmann::json currentConnections();

// {"pr", "pt", "rx_total", "tx_total", "rx_speed", "tx_speed"}.
nlohmann::json trafficInfo();
// {"host_file", "host_config", "records"}.
nlohmann::json dnsInfo();
// {"record_traffic", "mitm", "mitm_h2", "mitm_auto_quic_block"}.
nlohmann::json featuresInfo();

// The run's folder paths; {} without a folder layout.
nlohmann::json _pathInfo();
// The run's folder layout from the installed source; none without one.
std::shared_ptr<QVPath> globalPath();
// A JSON object from its text; none for empty text, bad JSON or another
// JSON value.
std::optional<nlohmann::json> _dictionaryFromJSONString(const std::string& text);

// One live connection as the page walks it: its id, and its record's JSON
// text (none when the record cannot be written), asked for only when the
// walk reaches it.
struct ConnectionEntrySource {
    int64_t id = 0;
    std::function<std::optional<std::string>()> json;
};
// The page over the given connections, in any order; what
// currentConnectionsWithQuery answers for the live ones.
std::optional<nlohmann::json> connectionPage(const nlohmann::json& query,
                                             std::vector<ConnectionEntrySource> connections,
                                             QVError* error = nullptr);

}  // namespace QVControlServiceStatus
