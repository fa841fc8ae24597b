#include "QVUDPTunnelRecord.h"

#include "QVLogManager.h"
#include "QVRecordJSON.h"

using nlohmann::json;
using qv::records::jsonDouble;
using qv::records::jsonInteger;
using qv::records::jsonString;

std::optional<std::string> QVUDPTunnelRecord::toJSON() const {
    json object = {{"id", id_},
                   {"status", status},
                   {"direction", direction},
                   {"fromHost", fromHost},
                   {"fromPort", fromPort},
                   {"host", host},
                   {"port", port},
                   {"outboundMode", outboundMode},
                   {"ruleInfo", ruleInfo},
                   {"policyName", policyName},
                   {"t_time", t_time},
                   {"t_rule_found", t_rule_found},
                   {"t_end", t_end}};
    if (!chainPath.empty()) object["chainPath"] = chainPath;
    return qv::records::jsonPrettyText(object);
}

std::shared_ptr<QVUDPTunnelRecord> QVUDPTunnelRecord::createWithJSON(std::string_view text) {
    json object = qv::records::jsonParse(text);
    if (!object.is_object()) {
        QVLOG(QVLogSectionNone, QVLogLevelWarning, "JSON decode fail");
        return nullptr;
    }
    auto record = std::make_shared<QVUDPTunnelRecord>();
    record->id_ = jsonInteger(object, "id");
    record->status = static_cast<uint64_t>(jsonInteger(object, "status"));
    record->direction = static_cast<uint64_t>(jsonInteger(object, "direction"));
    record->fromHost = jsonString(object, "fromHost");
    record->fromPort = jsonInteger(object, "fromPort");
    record->host = jsonString(object, "host");
    record->port = jsonInteger(object, "port");
    record->outboundMode = jsonString(object, "outboundMode");
    record->ruleInfo = jsonString(object, "ruleInfo");
    record->policyName = jsonString(object, "policyName");
    record->chainPath = jsonString(object, "chainPath");
    record->t_time =
        object.contains("t_time") ? jsonDouble(object, "t_time") : jsonDouble(object, "t_start");
    record->t_rule_found = jsonDouble(object, "t_rule_found");
    record->t_end = jsonDouble(object, "t_end");
    return record;
}
