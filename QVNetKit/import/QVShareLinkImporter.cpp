// Share links become Mihomo-shaped proxy mappings, and those become native
// policy lines through the provider payload converter.

#include "QVShareLinkImporter.h"

#include <cmath>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "QVImportPolicyParts.h"
#include "QVLineText.h"
#include "QVNetworkUtils.h"
#include "QVPolicy.h"
#include "QVProviderPayloadConverter.h"
#include "QVStringExtensions.h"
#include "QVUtils.h"
#include "qv_policy.h"

namespace {

using Json = nlohmann::json;
using Query = std::map<std::string, std::string>;
using Warnings = std::vector<std::string>;
using qv::detail::asciiLowercased;
using qv::detail::format;
using qv::detail::trimWhitespaceAndNewlines;

constexpr const char* kNotAShareLink = "The link is not a share link Veyra understands.";
constexpr const char* kNotAValidPolicy =
    "The share link was converted but the result is not a valid policy.";
constexpr const char* kNoLinksFound = "No share links were found in the downloaded content.";
constexpr const char* kNoneConverted =
    "None of the share links in the downloaded content could be converted.";

struct SchemeEntry {
    const char* type;
    int64_t defaultPort;
};

const std::map<std::string, SchemeEntry, std::less<>>& schemeTable() {
    static const std::map<std::string, SchemeEntry, std::less<>> kTable = {
        {"ss", {"ss", 8388}},
        {"vmess", {"vmess", 443}},
        {"vless", {"vless", 443}},
        {"trojan", {"trojan", 443}},
        {"hysteria2", {"hysteria2", 443}},
        {"hy2", {"hysteria2", 443}},
        {"tuic", {"tuic", 443}},
        {"anytls", {"anytls", 443}},
        {"socks5", {"socks5", 1080}},
        {"socks", {"socks5", 1080}},
        {"ssh", {"ssh", 22}},
    };
    return kTable;
}

std::string_view trimSpacesAndTabs(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// ---- Value readings -------------------------------------------------------

std::string percentDecode(std::string_view text) {
    if (text.empty()) return {};
    return qv::detail::percentDecode(text).value_or(std::string(text));
}

bool isTruthy(std::string_view text) {
    const std::string lower = asciiLowercased(text);
    return lower == "1" || lower == "true" || lower == "yes";
}

std::string stringValue(const Json* value) {
    if (!value) return {};
    if (value->is_string()) return value->get<std::string>();
    if (value->is_boolean()) return value->get<bool>() ? "1" : "0";
    if (value->is_number_unsigned()) return std::to_string(value->get<uint64_t>());
    if (value->is_number_integer()) return std::to_string(value->get<int64_t>());
    if (value->is_number_float()) return value->dump();
    return {};
}

int64_t integerValue(const Json* value, int64_t fallback) {
    if (!value) return fallback;
    if (value->is_boolean()) return value->get<bool>() ? 1 : 0;
    if (value->is_number_unsigned()) {
        const uint64_t number = value->get<uint64_t>();
        return number > uint64_t(std::numeric_limits<int64_t>::max())
                   ? std::numeric_limits<int64_t>::max()
                   : int64_t(number);
    }
    if (value->is_number_integer()) return value->get<int64_t>();
    if (value->is_number_float()) {
        // Saturates instead of converting a value no integer can hold.
        const double number = value->get<double>();
        if (number >= 9.2e18) return std::numeric_limits<int64_t>::max();
        if (number <= -9.2e18) return std::numeric_limits<int64_t>::min();
        return int64_t(number);
    }
    if (value->is_string()) {
        const int64_t number = qv::detail::integerValue(value->get<std::string>());
        return number != 0 ? number : fallback;
    }
    return fallback;
}

std::optional<std::string> utf8Text(const std::optional<std::vector<uint8_t>>& bytes) {
    if (!bytes || bytes->empty()) return std::nullopt;
    std::string text(bytes->begin(), bytes->end());
    if (!QVUtils::isValidUTF8(text)) return std::nullopt;
    return text;
}

// "-" and "_" are outside the standard alphabet, and skipping them as unknown
// characters can still leave a decodable but shifted byte run; a text holding
// them is tried as URL-safe first, so that such a run never hides the real
// reading.
std::optional<std::string> base64Decode(std::string_view text) {
    if (text.empty()) return std::nullopt;
    const bool urlSafeFirst = text.find_first_of("-_") != std::string_view::npos;
    if (auto decoded = utf8Text(QVUtils::base64DecodeData(text, urlSafeFirst))) return decoded;
    return utf8Text(QVUtils::base64DecodeData(text, !urlSafeFirst));
}

Query queryParameters(std::string_view text) {
    Query query;
    for (const auto& piece : qv::detail::splitAll(text, "&")) {
        if (piece.empty()) continue;
        const size_t equals = piece.find('=');
        if (equals == std::string::npos) {
            query[percentDecode(piece)] = "";
        } else {
            query[percentDecode(std::string_view(piece).substr(0, equals))] =
                percentDecode(std::string_view(piece).substr(equals + 1));
        }
    }
    return query;
}

const std::string* queryValue(const Query& query, const char* key) {
    auto it = query.find(key);
    return it == query.end() ? nullptr : &it->second;
}

std::string queryText(const Query& query, const char* key) {
    const std::string* value = queryValue(query, key);
    return value ? *value : std::string();
}

// ---- Links and their parts -------------------------------------------------

std::optional<std::string> schemeOf(std::string_view link) {
    const std::string_view text = trimWhitespaceAndNewlines(link);
    const size_t separator = text.find("://");
    if (separator == std::string_view::npos || separator == 0) return std::nullopt;
    std::string scheme = asciiLowercased(text.substr(0, separator));
    if (!schemeTable().count(scheme)) return std::nullopt;
    if (text.size() <= separator + 3) return std::nullopt;
    return scheme;
}

std::string errorMessageForLink(std::string_view link) {
    if (auto scheme = schemeOf(link))
        return format("The %s:// link is malformed or missing required fields.", scheme->c_str());
    return kNotAShareLink;
}

int64_t defaultPortForType(std::string_view type) {
    if (type == "socks5") return 1080;
    if (type == "ssh") return 22;
    return 443;
}

bool splitHostPort(std::string_view text, std::string& host, int64_t& port) {
    text = trimSpacesAndTabs(text);
    if (text.empty()) return false;
    std::string_view portText;
    bool hasPort = false;
    if (text.front() == '[') {
        const size_t close = text.find(']');
        if (close == std::string_view::npos || close == 1) return false;
        host = std::string(text.substr(1, close - 1));
        if (close + 1 < text.size() && text[close + 1] == ':') {
            portText = text.substr(close + 2);
            hasPort = true;
        }
    } else {
        const size_t colon = text.rfind(':');
        if (colon == std::string_view::npos) {
            host = std::string(text);
        } else {
            if (colon == 0) return false;
            host = std::string(text.substr(0, colon));
            portText = text.substr(colon + 1);
            hasPort = true;
        }
    }
    if (hasPort) {
        const int64_t number = qv::detail::integerValue(portText);
        if (number >= 1 && number <= 65535) port = number;
    }
    return true;
}

// "host:port/path": a path left on would become part of the server name
// whenever the port is missing ("h.example/" for "vless://u@h.example/?...").
std::string_view withoutPath(std::string_view hostPart) {
    return hostPart.substr(0, hostPart.find('/'));
}

std::string sanitizedName(std::string_view name, const std::string& host, int64_t port) {
    const std::string fallback = format("%s:%ld", host.c_str(), long(port));
    std::string text(trimWhitespaceAndNewlines(name));
    if (text.empty()) return fallback;
    for (char& c : text)
        if (c == '=' || c == '\n' || c == '\r' || c == '\t' || c == '[' || c == ']' || c == '"' ||
            c == ',')
            c = ' ';
    text = std::string(trimSpacesAndTabs(text));
    return text.empty() ? fallback : text;
}

void setSplitList(Json& proxy, const char* key, const std::string& text) {
    if (text.empty()) return;
    Json list = Json::array();
    for (auto& item : qv::detail::splitAll(text, ",")) list.push_back(item);
    proxy[key] = std::move(list);
}

void setIfNonEmpty(Json& object, const char* key, const std::string& value) {
    if (!value.empty()) object[key] = value;
}

// ---- Readers ---------------------------------------------------------------

std::optional<Json> proxyFromVMessBody(std::string_view body) {
    const auto decoded = base64Decode(body);
    if (!decoded) return std::nullopt;
    Json root = Json::parse(*decoded, nullptr, false);
    if (root.is_discarded() || !root.is_object()) return std::nullopt;
    auto get = [&](const char* key) -> const Json* {
        auto it = root.find(key);
        return it == root.end() ? nullptr : &*it;
    };
    auto text = [&](const char* key) { return stringValue(get(key)); };

    const std::string server = text("add"), uuid = text("id");
    const int64_t port = integerValue(get("port"), 443);
    if (server.empty() || uuid.empty()) return std::nullopt;
    Json proxy = Json::object();
    proxy["type"] = "vmess";
    proxy["server"] = server;
    proxy["port"] = port;
    proxy["uuid"] = uuid;
    proxy["name"] = sanitizedName(text("ps"), server, port);
    setIfNonEmpty(proxy, "cipher", text("scy"));
    if (const int64_t alterId = integerValue(get("aid"), 0); alterId > 0)
        proxy["alterId"] = alterId;
    // Links write "tls" (or "reality"), "none" or "" here. "none" is a link
    // to a plaintext server: TLS there would fail every handshake.
    const std::string tlsText = asciiLowercased(text("tls"));
    const bool tls = !tlsText.empty() && tlsText != "none" && tlsText != "false" &&
                     tlsText != "0" && tlsText != "off";
    if (tls) proxy["tls"] = true;
    const std::string host = text("host");
    if (std::string sni = text("sni"); !sni.empty()) {
        proxy["servername"] = sni;
    } else if (tls && !host.empty()) {
        proxy["servername"] = host;
    }
    setSplitList(proxy, "alpn", text("alpn"));
    setIfNonEmpty(proxy, "client-fingerprint", text("fp"));
    const std::string network = asciiLowercased(text("net")), path = text("path");
    if (network == "ws") {
        proxy["network"] = "ws";
        Json options = Json::object();
        setIfNonEmpty(options, "path", path);
        if (!host.empty()) options["headers"] = Json{{"Host", host}};
        proxy["ws-opts"] = std::move(options);
    } else if (network == "grpc") {
        proxy["network"] = "grpc";
        if (!path.empty()) proxy["grpc-opts"] = Json{{"grpc-service-name", path}};
    } else if (!network.empty() && network != "tcp") {
        proxy["network"] = network;
    }
    return proxy;
}

// A link body without its "#name" (percent-decoded) and "?query" (parsed).
struct LinkParts {
    std::string_view rest;
    std::string name;
    Query query;
};

LinkParts splitFragmentAndQuery(std::string_view body) {
    LinkParts parts{body, {}, {}};
    if (size_t hash = parts.rest.find('#'); hash != std::string_view::npos) {
        parts.name = percentDecode(parts.rest.substr(hash + 1));
        parts.rest = parts.rest.substr(0, hash);
    }
    if (size_t question = parts.rest.find('?'); question != std::string_view::npos) {
        parts.query = queryParameters(parts.rest.substr(question + 1));
        parts.rest = parts.rest.substr(0, question);
    }
    return parts;
}

std::optional<Json> proxyFromShadowsocksBody(std::string_view body) {
    auto [rest, name, query] = splitFragmentAndQuery(body);
    std::string userInfo, hostPart;
    if (size_t at = rest.rfind('@'); at != std::string_view::npos) {
        // The user part may be percent-encoded, whether it is base64 ("%3D"
        // padding) or the plain "method:password" of the 2022 ciphers.
        const std::string encoded = percentDecode(rest.substr(0, at));
        userInfo = base64Decode(encoded).value_or(encoded);
        hostPart = std::string(rest.substr(at + 1));
    } else {
        // The older form: method, password and host all in one base64 text.
        const auto decoded = base64Decode(rest);
        if (!decoded) return std::nullopt;
        const size_t innerAt = decoded->rfind('@');
        if (innerAt == std::string::npos) return std::nullopt;
        userInfo = decoded->substr(0, innerAt);
        hostPart = decoded->substr(innerAt + 1);
    }
    const size_t colon = userInfo.find(':');
    if (colon == std::string::npos) return std::nullopt;
    const std::string method = userInfo.substr(0, colon), password = userInfo.substr(colon + 1);
    if (method.empty() || password.empty()) return std::nullopt;
    std::string host;
    int64_t port = 8388;
    if (!splitHostPort(withoutPath(hostPart), host, port)) return std::nullopt;

    Json proxy = Json::object();
    proxy["type"] = "ss";
    proxy["server"] = host;
    proxy["port"] = port;
    proxy["cipher"] = method;
    proxy["password"] = password;
    proxy["name"] = sanitizedName(name, host, port);
    if (const std::string plugin = queryText(query, "plugin"); !plugin.empty()) {
        const auto fields = qv::detail::splitAll(plugin, ";");
        proxy["plugin"] = fields[0];
        Json options = Json::object();
        for (size_t i = 1; i < fields.size(); ++i) {
            const size_t equals = fields[i].find('=');
            if (equals == std::string::npos) {
                options[fields[i]] = true;
                continue;
            }
            std::string key = fields[i].substr(0, equals);
            if (key == "obfs") key = "mode";
            if (key == "obfs-host") key = "host";
            options[key] = fields[i].substr(equals + 1);
        }
        if (!options.empty()) proxy["plugin-opts"] = std::move(options);
    }
    return proxy;
}

bool applyCredentials(const std::optional<std::string>& userInfo, Json& proxy,
                      const std::string& type) {
    const bool present = userInfo && !userInfo->empty();
    if (type == "vless") {
        if (!present) return false;
        proxy["uuid"] = percentDecode(*userInfo);
    } else if (type == "tuic") {
        if (!present) return false;
        const size_t colon = userInfo->find(':');
        if (colon == std::string::npos) return false;
        proxy["uuid"] = percentDecode(std::string_view(*userInfo).substr(0, colon));
        proxy["password"] = percentDecode(std::string_view(*userInfo).substr(colon + 1));
    } else if (type == "trojan" || type == "hysteria2" || type == "anytls") {
        if (!present) return false;
        proxy["password"] = percentDecode(*userInfo);
    } else if (type == "socks5" || type == "ssh") {
        if (!present) return type == "socks5";
        std::string text = *userInfo;
        if (text.find(':') == std::string::npos) {
            if (auto decoded = base64Decode(text);
                decoded && decoded->find(':') != std::string::npos)
                text = *decoded;
        }
        const size_t colon = text.find(':');
        if (colon == std::string::npos) {
            proxy["username"] = percentDecode(text);
        } else {
            proxy["username"] = percentDecode(std::string_view(text).substr(0, colon));
            proxy["password"] = percentDecode(std::string_view(text).substr(colon + 1));
        }
    }
    return true;
}

void applyQuery(const Query& query, Json& proxy, const std::string& type) {
    const char* serverNameKey = queryValue(query, "sni")    ? "sni"
                                : queryValue(query, "peer") ? "peer"
                                                            : "servername";
    setIfNonEmpty(proxy, "servername", queryText(query, serverNameKey));
    setSplitList(proxy, "alpn", queryText(query, "alpn"));
    setIfNonEmpty(proxy, "client-fingerprint", queryText(query, "fp"));
    for (const char* key : {"allowInsecure", "insecure", "skip-cert-verify"}) {
        if (isTruthy(queryText(query, key))) {
            proxy["skip-cert-verify"] = true;
            break;
        }
    }
    const std::string security = asciiLowercased(queryText(query, "security"));
    if (security == "tls" || security == "xtls" || security == "reality") proxy["tls"] = true;
    const std::string publicKey = queryText(query, "pbk");
    if (security == "reality" || !publicKey.empty()) {
        Json reality = Json::object();
        setIfNonEmpty(reality, "public-key", publicKey);
        setIfNonEmpty(reality, "short-id", queryText(query, "sid"));
        if (reality.contains("public-key")) proxy["reality-opts"] = std::move(reality);
    }
    if (type == "trojan" || type == "hysteria2" || type == "tuic" || type == "anytls")
        proxy["tls"] = true;
    setIfNonEmpty(proxy, "flow", queryText(query, "flow"));
    if (type == "hysteria2") {
        setIfNonEmpty(proxy, "obfs", queryText(query, "obfs"));
        setIfNonEmpty(proxy, "obfs-password",
                      queryText(query, queryValue(query, "obfs-password") ? "obfs-password"
                                                                          : "obfs_password"));
        setIfNonEmpty(proxy, "up", queryText(query, "up"));
        setIfNonEmpty(proxy, "down", queryText(query, "down"));
    }
    const std::string network =
        asciiLowercased(queryText(query, queryValue(query, "type") ? "type" : "network"));
    if (network == "ws") {
        proxy["network"] = "ws";
        Json options = Json::object();
        setIfNonEmpty(options, "path", queryText(query, "path"));
        if (std::string host = queryText(query, "host"); !host.empty())
            options["headers"] = Json{{"Host", host}};
        proxy["ws-opts"] = std::move(options);
    } else if (network == "grpc") {
        proxy["network"] = "grpc";
        const char* serviceKey = queryValue(query, "serviceName")   ? "serviceName"
                                 : queryValue(query, "servicename") ? "servicename"
                                                                    : "path";
        if (std::string service = queryText(query, serviceKey); !service.empty())
            proxy["grpc-opts"] = Json{{"grpc-service-name", service}};
    } else if (network == "xhttp" || network == "splithttp") {
        proxy["network"] = "xhttp";
        Json options = Json::object();
        setIfNonEmpty(options, "path", queryText(query, "path"));
        setIfNonEmpty(options, "host", queryText(query, "host"));
        setIfNonEmpty(options, "mode", asciiLowercased(queryText(query, "mode")));
        proxy["xhttp-opts"] = std::move(options);
    } else if (!network.empty() && network != "tcp") {
        proxy["network"] = network;
    }
}

std::optional<Json> proxyFromStandardBody(std::string_view body, const std::string& scheme) {
    const std::string type = schemeTable().find(scheme)->second.type;
    auto [rest, name, query] = splitFragmentAndQuery(body);
    std::optional<std::string> userInfo;
    std::string_view hostPart = rest;
    if (size_t at = rest.rfind('@'); at != std::string_view::npos) {
        userInfo = std::string(rest.substr(0, at));
        hostPart = rest.substr(at + 1);
    }
    std::string host;
    int64_t port = defaultPortForType(type);
    if (!splitHostPort(withoutPath(hostPart), host, port)) return std::nullopt;

    Json proxy = Json::object();
    proxy["type"] = type;
    proxy["server"] = host;
    proxy["port"] = port;
    proxy["name"] = sanitizedName(name, host, port);
    if (!applyCredentials(userInfo, proxy, type)) return std::nullopt;
    applyQuery(query, proxy, type);
    return proxy;
}

// ---- The name of the line ---------------------------------------------------
//
// The converter writes every value in the form the policy grammar reads back,
// and skips a proxy whose name no form can carry. A link's name is only a
// label, so such a link keeps its server under the name "host:port" instead.
void nameLineSafe(Json& proxy) {
    if (qvImportPolicyNameText(QVProviderPayloadConverter::stringValue(&proxy["name"]))) return;
    proxy["name"] = format("%s:%ld", proxy["server"].get<std::string>().c_str(),
                           long(proxy["port"].get<int64_t>()));
}

// ---- One link, one list ----------------------------------------------------

std::optional<std::string> policyLineForLink(std::string_view link, Warnings& warnings) {
    const auto scheme = schemeOf(link);
    if (!scheme) return std::nullopt;
    const std::string_view text = trimWhitespaceAndNewlines(link);
    if (text.size() > QVShareLinkImporter::kMaxLinkBytes) return std::nullopt;
    const std::string_view body = text.substr(text.find("://") + 3);
    std::optional<Json> proxy;
    if (*scheme == "vmess") {
        proxy = proxyFromVMessBody(body);
    } else if (*scheme == "ss") {
        proxy = proxyFromShadowsocksBody(body);
    } else {
        proxy = proxyFromStandardBody(body, *scheme);
    }
    if (!proxy) return std::nullopt;
    nameLineSafe(*proxy);
    return QVProviderPayloadConverter::proxyLineForMihomoProxy(*proxy, *scheme, warnings);
}

// Every newline character ends a line: the four ASCII ones, NEL, LS and PS.
size_t lineBreakLength(std::string_view text, size_t at) {
    const char c = text[at];
    if (c == '\n' || c == '\v' || c == '\f' || c == '\r') return 1;
    const std::string_view rest = text.substr(at);
    if (rest.starts_with("\xC2\x85")) return 2;
    if (rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9")) return 3;
    return 0;
}

std::vector<std::string> shareLinksFromLines(std::string_view text) {
    std::vector<std::string> links;
    auto take = [&](std::string_view line) {
        line = trimSpacesAndTabs(line);
        if (QVShareLinkImporter::isShareLink(line)) links.emplace_back(line);
    };
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (const size_t length = lineBreakLength(text, i)) {
            take(text.substr(start, i - start));
            i += length - 1;
            start = i + 1;
        }
    }
    take(text.substr(start));
    return links;
}

std::vector<std::string> shareLinksFromPayload(std::string_view content) {
    const std::string_view trimmed = trimWhitespaceAndNewlines(content);
    if (trimmed.empty()) return {};
    auto links = shareLinksFromLines(trimmed);
    if (!links.empty()) return links;
    std::string joined(trimmed);
    std::erase(joined, '\n');
    const auto decoded = base64Decode(joined);
    if (!decoded) return {};
    return shareLinksFromLines(*decoded);
}

// The names given out in one list. The next number to try is kept per name,
// so that a list of thousands of links with one name stays linear; every
// number below it is known to be taken, so the result is the same.
struct UsedNames {
    std::unordered_set<std::string> names;
    std::unordered_map<std::string, unsigned long> nextCounter;
};

// Names are compared as the policy grammar reads them back: unquoted.
std::string lineByDeduplicatingNameIn(const std::string& line, UsedNames& used) {
    const size_t equals = line.find('=');
    if (equals == std::string::npos) return line;
    const std::string name =
        qv_policy_unquote_value(trimSpacesAndTabs(std::string_view(line).substr(0, equals)));
    std::string candidate = name;
    if (used.names.count(candidate)) {
        unsigned long& counter = used.nextCounter.try_emplace(name, 2).first->second;
        do {
            candidate = format("%s %lu", name.c_str(), counter++);
        } while (used.names.count(candidate));
    }
    used.names.insert(candidate);
    if (candidate == name) return line;
    return qv::detail::lineName(candidate) + " " + line.substr(equals);
}

std::shared_ptr<QVPolicy> parsedPolicy(const std::string& line) {
    auto policy = std::make_shared<QVPolicy>();
    if (!policy->initWithString(line)) return nullptr;
    return policy;
}

}  // namespace

bool QVShareLinkImporter::isShareLink(std::string_view text) { return schemeOf(text).has_value(); }

QVShareLinkResult QVShareLinkImporter::importShareLink(std::string_view link) {
    QVShareLinkResult result;
    const auto line = policyLineForLink(link, result.warnings);
    if (!line || line->empty()) {
        result.errors = {errorMessageForLink(link)};
        return result;
    }
    if (auto policy = parsedPolicy(*line)) {
        result.policies.push_back(std::move(policy));
        result.policyLines.push_back(*line);
    } else {
        result.errors = {kNotAValidPolicy};
    }
    return result;
}

QVShareLinkResult QVShareLinkImporter::importShareLinkList(std::string_view content) {
    QVShareLinkResult result;
    if (content.size() > kMaxListBytes) {
        result.errors = {format("The downloaded content is larger than %zu bytes and was not read.",
                                kMaxListBytes)};
        return result;
    }
    auto links = shareLinksFromPayload(content);
    if (links.empty()) {
        result.errors = {kNoLinksFound};
        return result;
    }
    if (links.size() > kMaxLinksPerList) {
        result.warnings.push_back(format("Only the first %zu of %zu share links were read.",
                                         kMaxLinksPerList, links.size()));
        links.resize(kMaxLinksPerList);
    }
    UsedNames usedNames;
    for (const auto& link : links) {
        const auto line = policyLineForLink(link, result.warnings);
        if (!line || line->empty()) {
            result.warnings.push_back(errorMessageForLink(link));
            continue;
        }
        const std::string unique = lineByDeduplicatingNameIn(*line, usedNames);
        if (auto policy = parsedPolicy(unique)) {
            result.policies.push_back(std::move(policy));
            result.policyLines.push_back(unique);
        } else {
            result.warnings.push_back(errorMessageForLink(link));
        }
    }
    if (result.policies.empty()) result.errors = {kNoneConverted};
    return result;
}
