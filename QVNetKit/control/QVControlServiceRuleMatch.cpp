#include "QVControlServiceRuleMatch.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "QVAdapterFactoryProtocol.h"
#include "QVConnectSession.h"
#include "QVHTTPHeader.h"
#include "QVLogManager.h"
#include "QVNetworkUtils.h"
#include "QVRule.h"
#include "QVRuleManager.h"
#include "QVStringExtensions.h"
#include "QVURL.h"

using nlohmann::json;

namespace {

constexpr size_t kMaximumCandidates = 50;
constexpr size_t kMaximumHostCharacters = 253;
constexpr uint64_t kUnknownKeyLimit = 64;

QVError refusal(std::string message) {
    return QVControlService::errorWithCode(400, std::move(message));
}

bool fail(QVError* error, std::string message) {
    if (error) *error = refusal(std::move(message));
    return false;
}

// Characters, not bytes: a UTF-8 sequence counts once.
size_t characterCount(std::string_view text) {
    return size_t(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

// A number as a decimal text: whole numbers without a fraction. JSON true
// and false are the numbers 1 and 0, as the API has always read them.
std::string numberText(const json& value) {
    if (value.is_boolean()) return value.get<bool>() ? "1" : "0";
    if (value.is_number_integer()) return value.dump();
    const double d = value.get<double>();
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.0e15)
        return std::to_string(int64_t(d));
    return value.dump();
}

void setProtocol(QVConnectSession& session, const std::optional<std::string>& protocol) {
    const std::string lower = protocol ? qv::detail::asciiLowercased(*protocol) : "tcp";
    if (lower == "tcp" || lower == "udp") {
        session.transport = lower == "udp" ? 2 : 1;
        session.detectedProtocol.clear();
        return;
    }
    session.detectedProtocol = *protocol;
    session.transport =
        lower == "quic" || lower == "doq" || lower == "doh3" || lower == "stun" ? 2 : 1;
}

bool oneLine(std::string_view text) { return text.find_first_of("\r\n") == std::string::npos; }

// The head of a synthetic GET with the user agent. Values that hold a line
// break would add fields of their own to a head written out as text, so
// such a head is assembled field by field instead.
std::shared_ptr<QVHTTPHeader> syntheticRequest(const std::string& url, const std::string& host,
                                               const std::string& userAgent) {
    const std::string target = url.empty() ? "/" : url;
    if (oneLine(target) && target.find(' ') == std::string::npos && oneLine(host) &&
        oneLine(userAgent)) {
        auto head =
            QVHTTPHeader::initWithHeaderString("GET " + target + " HTTP/1.1\r\nHost: " + host +
                                                   "\r\nUser-Agent: " + userAgent + "\r\n\r\n",
                                               false);
        if (head) return head;
    }
    auto head = std::make_shared<QVHTTPHeader>();
    head->method = "GET";
    head->HTTPVersion = "HTTP/1.1";
    head->path = target;
    head->host = host;
    head->addHeader(host, "Host");
    head->addHeader(userAgent, "User-Agent");
    return head;
}

json matchedRuleRecord(const QVRule& rule) {
    std::string resolved;
    if (auto factory = rule.directionFactory()) {
        auto applied = factory->appliedPolicyFactory();
        resolved = applied ? applied->policyName() : factory->policyName();
    }
    json record = {
        {"rule", rule.toString()},
        {"info", rule.ruleInfo()},
        {"type", QVRule::nameForRuleType(rule.type())},
        {"policy", rule.direction},
        {"resolved_policy", resolved},
        {"match_source", rule.matchSource.empty() ? "normal" : rule.matchSource},
        {"script_result", rule.scriptRuleResult.empty() ? "none" : rule.scriptRuleResult},
        {"is_final", rule.type() == QVRuleTypeFinal},
        {"dns_failed", rule.dnsFailed()},
        {"synthetic", rule.synthetic},
        {"no_resolve", rule.noResolve()},
        {"force_remote_dns", rule.forceRemoteDNS()},
        {"pre_matching", rule.preMatching()},
        {"extended_matching", rule.extendedMatching()}};
    if (!rule.ruleSetSource.empty()) record["rule_set_source"] = rule.ruleSetSource;
    return record;
}

}  // namespace

namespace QVControlServiceRuleMatch {

const std::vector<std::string>& acceptedKeys() {
    static const std::vector<std::string> keys = [] {
        std::vector<std::string> k = {
            "host",   "port",     "ip",       "url",        "protocol", "process", "process_path",
            "src_ip", "src_port", "in_port",  "in_type",    "in_user",  "in_name", "network",
            "ssid",   "bssid",    "from_tun", "user_agent", "explain"};
        std::sort(k.begin(), k.end());
        return k;
    }();
    return keys;
}

std::optional<std::string> _textValue(const json& query, const char* key) {
    auto it = query.find(key);
    if (it == query.end()) return std::nullopt;
    std::string text;
    if (it->is_string())
        text =
            std::string(qv::detail::trimWhitespaceAndNewlines(it->get_ref<const std::string&>()));
    else if (it->is_number() || it->is_boolean())
        text = numberText(*it);
    if (text.empty()) return std::nullopt;
    return text;
}

std::optional<int64_t> _integerValue(const json& query, const char* key) {
    auto it = query.find(key);
    if (it == query.end()) return std::nullopt;
    if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
    if (it->is_number_integer()) {
        if (it->is_number_unsigned() &&
            it->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))
            return std::nullopt;
        return it->get<int64_t>();
    }
    if (it->is_number_float()) {
        const double d = it->get<double>();
        // A fraction is cut off, as a number's integer value always was.
        if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return std::nullopt;
        return int64_t(d);
    }
    if (it->is_string()) return QVControlService::wholeInteger(it->get_ref<const std::string&>());
    return std::nullopt;
}

bool _booleanValue(const json& query, const char* key) {
    auto it = query.find(key);
    if (it == query.end()) return false;
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_number()) return it->get<double>() != 0;
    if (!it->is_string()) return false;
    const std::string lower = qv::detail::asciiLowercased(it->get_ref<const std::string&>());
    return lower == "1" || lower == "true" || lower == "yes";
}

std::shared_ptr<QVConnectSession> _dryRunSessionFromQuery(
    const json& query, const std::optional<std::string>& resolvedIP, const std::string& host,
    int64_t port) {
    auto session = std::make_shared<QVConnectSession>();
    auto text = [&](const char* key) { return _textValue(query, key).value_or(std::string()); };
    session->setHost(host);
    session->requestedHost = host;
    session->port = port;
    if (QVNetworkUtils::isIP(host)) {
        session->oriIsIP = true;
        session->ipAddress = host;
        session->ipAddressFromDestination = true;
    } else {
        session->oriIsIP = false;
        session->ipAddress = resolvedIP.value_or(std::string());
    }
    session->url = text("url");
    session->matchURL = session->url;
    session->processName = text("process");
    session->processPath = text("process_path");
    setProtocol(*session, _textValue(query, "protocol"));
    session->networkType = text("network");
    session->wifiSSID = text("ssid");
    session->wifiBSSID = text("bssid");
    session->inboundType = text("in_type");
    session->inboundUser = text("in_user");
    session->inboundName = text("in_name");
    session->src_ip = qv::detail::asciiLowercased(text("src_ip"));
    session->fromTUN = _booleanValue(query, "from_tun");
    if (auto value = _integerValue(query, "src_port")) session->src_port = *value;
    if (auto value = _integerValue(query, "in_port")) session->proxy_port = *value;
    if (auto userAgent = _textValue(query, "user_agent"))
        session->HTTPheader = syntheticRequest(session->url, host, *userAgent);
    return session;
}

json _dryRunPassNamed(const std::string& pass, QVConnectSession& session, bool explain) {
    auto& engine = QVRuleManager::sharedInstance();
    auto rule = engine.dryRunRuleOfSession(session, true);
    auto ruleNoFinal = engine.dryRunRuleOfSession(session, false);
    json record = {
        {"pass", pass},
        {"resolved_ip", session.ipAddress.empty() ? json(nullptr) : json(session.ipAddress)}};
    record["matched"] = rule ? matchedRuleRecord(*rule) : json(nullptr);
    record["matched_a_rule"] = bool(ruleNoFinal);
    record["need_resolve"] = engine.dryRunSessionNeedResolve(session);
    if (!explain) return record;

    json candidates = json::array();
    bool truncated = false;
    uint64_t unexpandedSets = 0;
    for (const auto& candidate : engine.currentRules()) {
        if (!candidate) continue;
        if (candidate->type() == QVRuleTypeRuleSet || candidate->type() == QVRuleTypeDomainSet) {
            ++unexpandedSets;
            continue;
        }
        if (!candidate->canHandleSession(session)) continue;
        if (candidates.size() == kMaximumCandidates) {
            truncated = true;
            break;
        }
        candidates.push_back(json{{"rule", candidate->toString()},
                                  {"type", QVRule::nameForRuleType(candidate->type())},
                                  {"policy", candidate->direction}});
    }
    record["candidates"] = std::move(candidates);
    record["candidates_truncated"] = truncated;
    record["candidates_unexpanded_sets"] = unexpandedSets;
    return record;
}

std::optional<json> matchRuleWithQuery(const json& given, QVError* error) {
    const json query = given.is_object() ? given : json::object();

    const auto& accepted = acceptedKeys();
    std::vector<std::string> unknown;
    for (const auto& [key, value] : query.items())
        if (!std::binary_search(accepted.begin(), accepted.end(), key))
            unknown.push_back(QVLogManager::boundedString(key, kUnknownKeyLimit));
    if (!unknown.empty()) {
        std::sort(unknown.begin(), unknown.end());
        fail(error, "unknown field(s): " + qv::detail::commaJoined(unknown) +
                        "; accepted: " + qv::detail::commaJoined(accepted));
        return std::nullopt;
    }

    auto host = _textValue(query, "host");
    auto port = _integerValue(query, "port");
    const auto url = _textValue(query, "url");
    if (!host && url) {
        if (auto parsed = QVURL::URLWithString(*url); parsed && !parsed->host().empty()) {
            host = parsed->host();
            if (!port) {
                const std::string scheme = qv::detail::asciiLowercased(parsed->scheme());
                if (parsed->port())
                    port = *parsed->port();
                else if (scheme == "https")
                    port = 443;
                else if (scheme == "http")
                    port = 80;
            }
        }
    }
    if (!host) {
        fail(error, "host is required (or a URL to take it from)");
        return std::nullopt;
    }
    if (characterCount(*host) > kMaximumHostCharacters) {
        fail(error, "host is too long to be a hostname");
        return std::nullopt;
    }
    if (port && (*port < 1 || *port > 65535)) {
        fail(error, "port must be between 1 and 65535");
        return std::nullopt;
    }
    const int64_t destinationPort = port.value_or(443);
    const auto ip = _textValue(query, "ip");
    if (ip && !QVNetworkUtils::isIP(*ip)) {
        fail(error, "ip must be an address");
        return std::nullopt;
    }

    const bool explain = _booleanValue(query, "explain");
    const bool hostIsAddress = QVNetworkUtils::isIP(*host);
    auto& engine = QVRuleManager::sharedInstance();
    const uint64_t generation = engine.matchGeneration();

    json passes = json::array();
    auto first = _dryRunSessionFromQuery(query, std::nullopt, *host, destinationPort);
    passes.push_back(_dryRunPassNamed(hostIsAddress ? "only" : "pre-resolve", *first, explain));
    if (!hostIsAddress && ip) {
        auto second = _dryRunSessionFromQuery(query, ip, *host, destinationPort);
        passes.push_back(_dryRunPassNamed("post-resolve", *second, explain));
    }

    const json& last = passes.back();
    const json& matched = last["matched"];
    json answer = {
        {"session",
         {{"host", *host},
          {"port", destinationPort},
          {"host_is_address", hostIsAddress},
          {"resolved_ip", ip ? json(*ip) : json(nullptr)}}},
        {"matched", matched},
        {"policy", matched.is_object() ? matched["policy"] : json(nullptr)},
        {"need_resolve", last["need_resolve"]},
        {"match_generation", generation},
        {"rule_count", uint64_t(engine.currentRules().size())},
    };
    answer["passes"] = std::move(passes);
    if (!hostIsAddress && !ip)
        answer["note"] =
            "domain matched before resolution only; pass an ip to see the post-resolution match";
    return answer;
}

}  // namespace QVControlServiceRuleMatch
