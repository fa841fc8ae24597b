#include "QVTunnelRecord.h"

#include <cstdio>

#include "QVLogManager.h"
#include "QVNetworkUtils.h"
#include "QVRecordJSON.h"
#include "QVTimerManager.h"

using nlohmann::json;
using qv::records::jsonBool;
using qv::records::jsonDouble;
using qv::records::jsonInteger;
using qv::records::jsonString;

const char* QVTunnelStatusLabel(uint64_t status) {
    static const char* const labels[] = {"Invalid", "Reading", "Connecting", "Forwarding",
                                         "Closing", "Closed",  "UDP"};
    return status < std::size(labels) ? labels[status] : "";
}

const char* QVTunnelCloseReasonLabel(uint64_t reason) {
    static const char* const labels[] = {"Unknown",          "Manual",
                                         "Server Side",      "Proxy Side",
                                         "Timeout",          "Memory",
                                         "Reject Rule",      "DNS Resolution Failed",
                                         "IPv6 Not Enabled", "Outbound Connection Failed",
                                         "Network Changed"};
    return reason < std::size(labels) ? labels[reason] : "";
}

QVTunnelRecord::QVTunnelRecord() { fields_.t_start = QVTimerManager::sharedInstance().time(); }

QVTunnelRecord::QVTunnelRecord(Fields fields) : fields_(std::move(fields)) {}

int64_t QVTunnelRecord::logSection() { return QVLogSectionTunnel; }

QVTunnelRecord::Fields QVTunnelRecord::snapshot() const {
    std::lock_guard<std::mutex> guard(lock_);
    return fields_;
}

std::shared_ptr<QVTunnelRecord> QVTunnelRecord::copy() const {
    Fields fields = snapshot();
    if (fields.proxyRecord) fields.proxyRecord = fields.proxyRecord->copy();
    return std::shared_ptr<QVTunnelRecord>(new QVTunnelRecord(std::move(fields)));
}

void QVTunnelRecord::appendNotice(std::string_view text) {
    if (text.empty()) return;
    std::lock_guard<std::mutex> guard(lock_);
    if (!fields_.notice.empty()) fields_.notice += "\n\n";
    fields_.notice += text;
}

std::optional<std::string> QVTunnelRecord::ipDescription() const {
    std::lock_guard<std::mutex> guard(lock_);
    if (fields_.ipAddr.empty()) return std::nullopt;
    return QVNetworkUtils::ipFormat(fields_.ipAddr) + ":" + std::to_string(fields_.port);
}

namespace {

// b - a, or -1 when either end was not reached or they run backwards.
double interval(double a, double b) {
    if (a < 0 || b < 0 || b < a) return -1;
    return b - a;
}

std::string orNull(const std::string& text) { return text.empty() ? "(null)" : text; }

std::string formatDouble(const char* format, double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

}  // namespace

std::string QVTunnelRecord::toDescription() const {
    Fields f = snapshot();
    QVProxySocketRecord::Fields inbound;
    if (f.proxyRecord) inbound = f.proxyRecord->snapshot();
    double end = f.t_end >= 0 ? f.t_end : QVTimerManager::sharedInstance().time();
    // Appended piece by piece: no temporaries of concatenated strings.
    std::string line;
    auto put = [&line](std::initializer_list<std::string_view> pieces) {
        for (auto piece : pieces) line.append(piece);
    };
    std::string reason = std::to_string(f.closeReason);
    put({"[", reason, "] |"});
    put({"PN ", inbound.processName, "|"});
    put({"HOST ", orNull(QVNetworkUtils::ipFormat(inbound.host)), "|"});
    put({"PATH ", orNull(inbound.path), "|"});
    put({"IP ", f.ipAddr.empty() ? std::string("--") : QVNetworkUtils::ipFormat(f.ipAddr), "|"});
    put({formatDouble("SR %f|", interval(f.t_start, f.t_server_ready))});
    put({formatDouble("DT %f|", interval(f.t_server_ready, f.t_dns_resolved))});
    put({formatDouble("RT %f|", interval(f.t_dns_resolved, f.t_rule_found))});
    put({formatDouble("PR %f|", interval(f.t_rule_found, f.t_proxy_ready))});
    put({formatDouble("AT %f|", end - f.t_start)});
    put({"CR ", reason, "|"});
    put({"RI ", orNull(f.ruleInfo), "|"});
    return line;
}

namespace {

json rewriteHitJSON(const QVRewriteHit& hit) {
    json object = {{"kind", hit.kind}, {"rule", hit.rule}, {"time", hit.time}};
    if (!hit.action.empty()) object["action"] = hit.action;
    if (!hit.direction.empty()) object["direction"] = hit.direction;
    if (!hit.url.empty()) object["url"] = hit.url;
    return object;
}

QVRewriteHit rewriteHitFromJSON(const json& object) {
    QVRewriteHit hit;
    if (!object.is_object()) return hit;
    hit.kind = jsonString(object, "kind");
    hit.rule = jsonString(object, "rule");
    hit.time = jsonDouble(object, "time");
    hit.action = jsonString(object, "action");
    hit.direction = jsonString(object, "direction");
    hit.url = jsonString(object, "url");
    return hit;
}

void putInboundPart(json& object, const QVProxySocketRecord::Fields& p) {
    object["type"] = p.type;
    object["serverHost"] = p.serverHost;
    object["serverPort"] = p.serverPort;
    object["fromHost"] = p.fromHost;
    object["fromPort"] = p.fromPort;
    object["processName"] = p.processName;
    object["processIdentifier"] = p.processIdentifier;
    object["processPath"] = p.processPath;
    object["bundleIdentifier"] = p.bundleIdentifier;
    object["path"] = p.path;
    object["host"] = p.host;
    object["port"] = p.port;
    object["headerString"] = p.headerString;
    object["headerModified"] = p.headerModified;
    object["modifiedHeaderString"] = p.modifiedHeaderString;
    object["responseHeader"] = p.responseHeader;
    object["responseCode"] = p.responseCode;
    object["responseModified"] = p.responseModified;
    object["SSLHost"] = p.SSLHost;
    object["SSLHeaderString"] = p.SSLHeaderString;
    object["SSLHeaderModified"] = p.SSLHeaderModified;
    object["SSLModifiedHeaderString"] = p.SSLModifiedHeaderString;
    object["SSLResponseHeader"] = p.SSLResponseHeader;
    object["SSLResponseCode"] = p.SSLResponseCode;
    object["SSLResponseModified"] = p.SSLResponseModified;
    object["hasReceive"] = p.hasReceive;
    object["hasSend"] = p.hasSend;
    object["bodyModified"] = p.bodyModified;
    if (!p.rewriteHits.empty()) {
        json hits = json::array();
        for (const auto& hit : p.rewriteHits) hits.push_back(rewriteHitJSON(hit));
        object["rewriteHits"] = std::move(hits);
        object["rewriteHitCount"] = p.rewriteHitCount;
    }
}

void readInboundPart(const json& object, QVProxySocketRecord& p) {
    p.setType(static_cast<uint64_t>(jsonInteger(object, "type")));
    p.setServerHost(jsonString(object, "serverHost"));
    p.setServerPort(jsonInteger(object, "serverPort"));
    p.setFromHost(jsonString(object, "fromHost"));
    p.setFromPort(jsonInteger(object, "fromPort"));
    p.setProcessName(jsonString(object, "processName"));
    p.setProcessIdentifier(jsonInteger(object, "processIdentifier"));
    p.setProcessPath(jsonString(object, "processPath"));
    p.setBundleIdentifier(jsonString(object, "bundleIdentifier"));
    p.setPath(jsonString(object, "path"));
    p.setHost(jsonString(object, "host"));
    p.setPort(jsonInteger(object, "port"));
    p.setHeaderString(jsonString(object, "headerString"));
    p.setHeaderModified(jsonBool(object, "headerModified"));
    p.setModifiedHeaderString(jsonString(object, "modifiedHeaderString"));
    // The stored code wins over the one derived from the stored head.
    p.setResponseHeader(jsonString(object, "responseHeader"));
    p.setResponseCode(jsonString(object, "responseCode"));
    p.setResponseModified(jsonBool(object, "responseModified"));
    p.setSSLHost(jsonString(object, "SSLHost"));
    p.setSSLHeaderString(jsonString(object, "SSLHeaderString"));
    p.setSSLHeaderModified(jsonBool(object, "SSLHeaderModified"));
    p.setSSLModifiedHeaderString(jsonString(object, "SSLModifiedHeaderString"));
    p.setSSLResponseHeader(jsonString(object, "SSLResponseHeader"));
    p.setSSLResponseCode(jsonString(object, "SSLResponseCode"));
    p.setSSLResponseModified(jsonBool(object, "SSLResponseModified"));
    p.setHasReceive(jsonBool(object, "hasReceive"));
    p.setHasSend(jsonBool(object, "hasSend"));
    p.setBodyModified(jsonBool(object, "bodyModified"));
    p.setRewriteHitCount(jsonInteger(object, "rewriteHitCount"));
    auto hits = object.find("rewriteHits");
    if (hits != object.end() && hits->is_array()) {
        std::vector<QVRewriteHit> list;
        list.reserve(hits->size());
        for (const auto& hit : *hits) list.push_back(rewriteHitFromJSON(hit));
        p.setRewriteHits(std::move(list));
    }
}

}  // namespace

std::optional<std::string> QVTunnelRecord::toJSON() const {
    Fields f = snapshot();
    json object = json::object();
    object["id"] = f.id_;
    object["endId"] = f.endId_;
    object["status"] = f.status;
    object["closeReason"] = f.closeReason;
    object["notice"] = f.notice;
    if (!f.ips.empty()) object["ips"] = f.ips;
    object["ipAddr"] = f.ipAddr;
    object["host"] = f.host;
    object["port"] = f.port;
    object["outboundMode"] = f.outboundMode;
    object["ruleInfo"] = f.ruleInfo;
    object["policyName"] = f.policyName;
    object["ruleMatchSource"] = f.ruleMatchSource;
    object["matchedRuleString"] = f.matchedRuleString;
    object["matchedRuleType"] = f.matchedRuleType;
    object["ruleSetSource"] = f.ruleSetSource;
    object["dnsSource"] = f.dnsSource.empty() ? "unknown" : f.dnsSource;
    object["dnsCacheHit"] = f.dnsCacheHit;
    object["selectedPolicyName"] = f.selectedPolicyName;
    object["selectedAdapterName"] = f.selectedAdapterName;
    object["chainPath"] = f.chainPath;
    object["scriptRuleResult"] = f.scriptRuleResult.empty() ? "none" : f.scriptRuleResult;
    object["rx"] = f.rx;
    object["tx"] = f.tx;
    object["rx_speed"] = f.rx_speed;
    object["tx_speed"] = f.tx_speed;
    object["rx_max_speed"] = f.rx_max_speed;
    object["tx_max_speed"] = f.tx_max_speed;
    object["t_start"] = f.t_start;
    object["t_server_ready"] = f.t_server_ready;
    object["t_dns_resolved"] = f.t_dns_resolved;
    object["t_rule_found"] = f.t_rule_found;
    object["t_proxy_selected"] = f.t_proxy_selected;
    object["t_proxy_ready"] = f.t_proxy_ready;
    object["t_close"] = f.t_close;
    object["t_end"] = f.t_end;
    if (f.proxyRecord) putInboundPart(object, f.proxyRecord->snapshot());
    return qv::records::jsonPrettyText(object);
}

std::shared_ptr<QVTunnelRecord> QVTunnelRecord::createWithJSON(std::string_view text) {
    json object = qv::records::jsonParse(text);
    if (!object.is_object()) {
        QVLOG(logSection(), QVLogLevelWarning, "JSON decode fail");
        return nullptr;
    }
    Fields f;
    f.id_ = jsonInteger(object, "id");
    f.endId_ = jsonInteger(object, "endId");
    f.status = static_cast<uint64_t>(jsonInteger(object, "status"));
    f.closeReason = static_cast<uint64_t>(jsonInteger(object, "closeReason"));
    f.notice = jsonString(object, "notice");
    auto ips = object.find("ips");
    if (ips != object.end() && ips->is_array()) {
        for (const auto& ip : *ips)
            if (ip.is_string()) f.ips.push_back(ip.get<std::string>());
    }
    f.ipAddr = jsonString(object, "ipAddr");
    f.host = jsonString(object, "host");
    f.port = jsonInteger(object, "port");
    f.outboundMode = jsonString(object, "outboundMode");
    f.ruleInfo = jsonString(object, "ruleInfo");
    f.policyName = jsonString(object, "policyName");
    f.ruleMatchSource = jsonString(object, "ruleMatchSource");
    f.matchedRuleString = jsonString(object, "matchedRuleString");
    f.matchedRuleType = jsonString(object, "matchedRuleType");
    f.ruleSetSource = jsonString(object, "ruleSetSource");
    f.dnsSource = jsonString(object, "dnsSource", "unknown");
    f.dnsCacheHit = jsonBool(object, "dnsCacheHit");
    f.selectedPolicyName = jsonString(object, "selectedPolicyName");
    f.selectedAdapterName = jsonString(object, "selectedAdapterName");
    f.chainPath = jsonString(object, "chainPath");
    f.scriptRuleResult = jsonString(object, "scriptRuleResult", "none");
    f.rx = jsonInteger(object, "rx");
    f.tx = jsonInteger(object, "tx");
    f.rx_speed = jsonInteger(object, "rx_speed");
    f.tx_speed = jsonInteger(object, "tx_speed");
    f.rx_max_speed = jsonInteger(object, "rx_max_speed");
    f.tx_max_speed = jsonInteger(object, "tx_max_speed");
    // A stored time that is missing reads as 0, not as "not reached".
    f.t_start = jsonDouble(object, "t_start");
    f.t_server_ready = jsonDouble(object, "t_server_ready");
    f.t_dns_resolved = jsonDouble(object, "t_dns_resolved");
    f.t_rule_found = jsonDouble(object, "t_rule_found");
    f.t_proxy_selected = jsonDouble(object, "t_proxy_selected");
    f.t_proxy_ready = jsonDouble(object, "t_proxy_ready");
    f.t_close = jsonDouble(object, "t_close");
    f.t_end = jsonDouble(object, "t_end");
    f.proxyRecord = std::make_shared<QVProxySocketRecord>();
    readInboundPart(object, *f.proxyRecord);
    return std::shared_ptr<QVTunnelRecord>(new QVTunnelRecord(std::move(f)));
}
