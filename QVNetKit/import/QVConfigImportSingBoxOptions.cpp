// The options many sing-box outbound types share (TLS, transport, dialing,
// Shadowsocks plugins) as parts of a native policy line, and the values a
// WireGuard section needs.

#include <nlohmann/json.hpp>

#include "QVConfigImporter.h"
#include "QVImportJSON.h"
#include "QVImportPolicyParts.h"
#include "QVImportText.h"
#include "QVLogManager.h"
#include "QVProviderPayloadConverter.h"

namespace {

using qvimport::field;
using qvimport::present;
using qvimport::text;
using qvimport::truthy;

using Json = nlohmann::json;
using Parts = std::vector<std::string>;

std::string path(std::string_view base, std::string_view tail) {
    return std::string(base) + "." + std::string(tail);
}

constexpr const char* kUnwritable =
    "the value holds quotes, a comment marker or a trailing backslash that a policy line cannot "
    "carry; the option was dropped";

// "key=value" for a non-empty value; a value the line cannot carry is left
// out with a warning at `at`.
void appendKeyed(Parts& parts, std::string_view key, const std::string& value,
                 const std::string& at, QVImportLines& warnings) {
    if (value.empty()) return;
    if (auto written = qvImportKeyedValueText(value)) {
        parts.push_back(std::string(key) + "=" + *written);
    } else {
        warnings.push_back(at + ": " + kUnwritable);
    }
}

// Mapping keys reach the line like values, so their line breaks fold the same way.
std::string keyText(const std::string& key) {
    const Json value = key;
    return QVConfigImporter::stringValue(&value);
}

// The headers as "name:value" joined by "|"; one that would read back as
// others is left out with a warning at `at`.
std::string headersOption(const Json* headers, const std::string& at, QVImportLines& warnings) {
    if (!headers || !headers->is_object() || headers->empty()) return {};
    std::string joined;
    for (const auto& [key, value] : headers->items()) {
        const std::string name = keyText(key);
        const std::string text = QVConfigImporter::stringValue(&value);
        if (!qvImportHeaderEntryFits(name, text)) {
            warnings.push_back(at + "." + name + ": " + kQVImportHeaderDropped);
            continue;
        }
        if (!joined.empty()) joined += "|";
        joined += name + ":" + text;
    }
    return joined;
}

std::string_view trimmedSpacesAndTabs(std::string_view text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

void QVConfigImporter::appendSBTLSOptions(const nlohmann::json& outbound, Parts& parts,
                                          std::string_view sourcePath, QVImportLines& warnings) {
    const Json* tls = field(outbound, "tls");
    if (!tls || !tls->is_object() || !truthy(*tls, "enabled")) return;
    const std::string at = path(sourcePath, "tls");
    parts.push_back("tls=true");
    const std::string serverName = text(*tls, "server_name");
    appendKeyed(parts, "sni", serverName, at + ".server_name", warnings);
    if (truthy(*tls, "insecure")) parts.push_back("skip-cert-verify=true");
    if (const Json* alpn = field(*tls, "alpn"); alpn && alpn->is_array()) {
        std::string joined;
        for (const auto& entry : *alpn) {
            const std::string protocol = stringValue(&entry);
            if (protocol.empty()) continue;
            if (!joined.empty()) joined += "|";
            joined += protocol;
        }
        appendKeyed(parts, "alpn", joined, at + ".alpn", warnings);
    }
    if (const Json* utls = field(*tls, "utls"); utls && utls->is_object())
        appendKeyed(parts, "fingerprint", text(*utls, "fingerprint"), at + ".utls.fingerprint",
                    warnings);
    if (const Json* ech = field(*tls, "ech"); ech && ech->is_object() && truthy(*ech, "enabled")) {
        parts.push_back("ech=true");
        std::string config = echConfigBase64FromValue(field(*ech, "config"));
        if (config.empty()) config = echConfigBase64FromValue(field(*ech, "config_list"));
        if (!config.empty()) {
            // Base64 text needs no quoting.
            parts.push_back("ech-config=" + config);
        } else if (field(*ech, "config_path")) {
            QVLOG(QVLogSectionConfiguration, QVLogLevelWarning,
                  "[Import] sing-box tls.ech.config_path is not supported; the ECHConfig will be "
                  "fetched over DNS instead");
        }
    }
    if (const Json* reality = field(*tls, "reality");
        reality && reality->is_object() && truthy(*reality, "enabled")) {
        parts.push_back("reality=true");
        const std::string publicKey = text(*reality, "public_key");
        appendKeyed(parts, "public-key", publicKey, at + ".reality.public_key", warnings);
        appendKeyed(parts, "short-id", text(*reality, "short_id"), at + ".reality.short_id",
                    warnings);
        appendKeyed(parts, "server-name", serverName, at + ".server_name", warnings);
        appendKeyed(parts, "spiderx", text(*reality, "spider_x"), at + ".reality.spider_x",
                    warnings);
        if (publicKey.empty())
            warnings.push_back(std::string(sourcePath) +
                               ": tls.reality.public_key is missing; the REALITY handshake cannot "
                               "succeed without the server's public key");
    }
}

std::string QVConfigImporter::echConfigBase64FromValue(const nlohmann::json* value) {
    if (!value || value->is_null()) return {};
    std::vector<std::string> pieces;
    if (value->is_array()) {
        for (const auto& entry : *value)
            if (entry.is_string()) pieces.push_back(entry.get<std::string>());
    } else if (value->is_string()) {
        const std::string whole = value->get<std::string>();
        size_t start = 0;
        for (size_t lf = whole.find('\n'); lf != std::string::npos; lf = whole.find('\n', start)) {
            pieces.push_back(whole.substr(start, lf - start));
            start = lf + 1;
        }
        pieces.push_back(whole.substr(start));
    } else {
        return {};
    }
    std::string joined;
    for (const auto& piece : pieces) {
        const std::string_view trimmed = qv::detail::trimWhitespaceAndNewlines(piece);
        if (trimmed.empty() || trimmed.starts_with("-----")) continue;
        joined.append(trimmed);
    }
    if (joined.empty()) return {};
    static constexpr std::string_view kBase64 =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
    if (joined.find_first_not_of(kBase64) != std::string::npos) {
        QVLOG(QVLogSectionConfiguration, QVLogLevelWarning,
              "[Import] sing-box tls.ech.config is not a base64 ECHConfigList; ignoring it");
        return {};
    }
    return joined;
}

void QVConfigImporter::appendSBTransportOptions(const nlohmann::json& outbound, Parts& parts,
                                                std::string_view sourcePath,
                                                QVImportLines& warnings) {
    const Json* transport = field(outbound, "transport");
    if (!transport || !transport->is_object()) return;
    const std::string at = path(sourcePath, "transport");
    const std::string type = qv::detail::asciiLowercased(text(*transport, "type"));
    if (type == "ws") {
        parts.push_back("ws=true");
        appendKeyed(parts, "ws-path", text(*transport, "path"), at + ".path", warnings);
        appendKeyed(parts, "ws-headers",
                    headersOption(field(*transport, "headers"), at + ".headers", warnings),
                    at + ".headers", warnings);
        if (present(*transport, "max_early_data"))
            warnings.push_back(at + ".max_early_data: not supported by QVNetKit");
    } else if (type == "grpc") {
        parts.push_back("grpc=true");
        appendKeyed(parts, "grpc-service-name", text(*transport, "service_name"),
                    at + ".service_name", warnings);
    } else if (type == "xhttp" || type == "splithttp") {
        parts.push_back("xhttp=true");
        appendKeyed(parts, "xhttp-path", text(*transport, "path"), at + ".path", warnings);
        appendKeyed(parts, "xhttp-host", text(*transport, "host"), at + ".host", warnings);
        appendKeyed(parts, "xhttp-mode", qv::detail::asciiLowercased(text(*transport, "mode")),
                    at + ".mode", warnings);
        appendKeyed(parts, "xhttp-headers",
                    headersOption(field(*transport, "headers"), at + ".headers", warnings),
                    at + ".headers", warnings);
    } else if (type == "http") {
        warnings.push_back(at + ": HTTP/2 transport is not supported by QVNetKit");
    }
}

void QVConfigImporter::appendSBCommonOptions(const nlohmann::json& outbound, Parts& parts,
                                             std::string_view sourcePath,
                                             const QVImportNameMap& nameMap,
                                             QVImportLines& warnings, QVImportLines& unsupported) {
    if (truthy(outbound, "tcp_fast_open")) parts.push_back("tfo=true");
    if (qv::detail::asciiLowercased(text(outbound, "network")) == "tcp")
        parts.push_back("udp-relay=false");
    if (const std::string detour = text(outbound, "detour"); !detour.empty()) {
        const std::string resolved = resolvedPolicyReference(detour, nameMap);
        // The line quotes a name with a space or comma, as qv_policy_quote_value
        // does, and refuses one no quoting keeps whole.
        if (auto written = qvImportKeyedValueText(resolved)) {
            parts.push_back("underlying-proxy=" + *written);
        } else {
            addWarning(warnings, unsupported, path(sourcePath, "detour"),
                       "the detour name cannot be written into a policy line; the outbound dials "
                       "directly");
        }
    }
    if (const Json* multiplex = field(outbound, "multiplex"); multiplex && !multiplex->is_null()) {
        if (!multiplex->is_object()) {
            addWarning(warnings, unsupported, path(sourcePath, "multiplex"),
                       "multiplex is not a mapping and was ignored");
        } else if (truthy(*multiplex, "enabled")) {
            addWarning(warnings, unsupported, path(sourcePath, "multiplex"),
                       "sing-box multiplex (smux / yamux / h2mux with padding) is not the "
                       "multiplexer QVNetKit implements; the outbound was converted without "
                       "multiplexing rather than framing traffic the server cannot read");
        }
    }
}

void QVConfigImporter::appendSBShadowsocksPlugin(const nlohmann::json& outbound, Parts& parts,
                                                 std::string_view sourcePath,
                                                 QVImportLines& warnings,
                                                 QVImportLines& unsupported) {
    const std::string plugin = qv::detail::asciiLowercased(text(outbound, "plugin"));
    if (plugin.empty()) return;
    Json options = Json::object();
    const std::string opts = text(outbound, "plugin_opts");
    size_t start = 0;
    while (start <= opts.size()) {
        size_t end = opts.find(';', start);
        if (end == std::string::npos) end = opts.size();
        const std::string_view piece =
            trimmedSpacesAndTabs(std::string_view(opts).substr(start, end - start));
        start = end + 1;
        if (piece.empty()) continue;
        const size_t equals = piece.find('=');
        if (equals == std::string_view::npos) {
            options[qv::detail::asciiLowercased(piece)] = "true";
        } else {
            options[qv::detail::asciiLowercased(piece.substr(0, equals))] =
                std::string(piece.substr(equals + 1));
        }
    }
    const std::string at = path(sourcePath, "plugin");
    if (plugin == "obfs-local" || plugin == "simple-obfs" || plugin == "obfs") {
        std::string mode = qv::detail::asciiLowercased(
            options.contains("obfs") ? text(options, "obfs") : text(options, "mode"));
        if (mode.empty()) mode = "http";
        const std::string host =
            options.contains("obfs-host") ? text(options, "obfs-host") : text(options, "host");
        const std::string optsAt = path(sourcePath, "plugin_opts");
        appendKeyed(parts, "obfs", mode, optsAt, warnings);
        appendKeyed(parts, "obfs_param", host, optsAt, warnings);
    } else if (plugin == "v2ray-plugin") {
        std::string unusableMode;
        std::vector<std::string> dropped;
        if (auto pluginParts = QVProviderPayloadConverter::v2rayPluginPartsFromOptions(
                options, unusableMode, dropped)) {
            for (auto& part : *pluginParts) {
                // The converter writes "key=value"; the value still has to
                // stay inside its part.
                const size_t equals = part.find('=');
                const std::string key = part.substr(0, equals);
                const std::string value =
                    equals == std::string::npos ? "" : part.substr(equals + 1);
                if (equals == std::string::npos || value == "true" || value == "false")
                    parts.push_back(std::move(part));
                else
                    appendKeyed(parts, key, value, path(sourcePath, "plugin_opts"), warnings);
            }
            for (const auto& key : dropped)
                addWarning(warnings, unsupported, path(sourcePath, "plugin_opts." + key),
                           "option has no QVNetKit equivalent and was dropped");
        } else {
            addWarning(warnings, unsupported, at,
                       "Shadowsocks plugin 'v2ray-plugin' in " + unusableMode +
                           " mode has no QVNetKit equivalent; the proxy will not connect "
                           "without it");
        }
    } else {
        addWarning(warnings, unsupported, at,
                   "Shadowsocks plugin '" + plugin +
                       "' has no QVNetKit equivalent; the proxy will not connect without it");
    }
}

std::unordered_map<std::string, std::string> QVConfigImporter::sbSelfAddressesFromValue(
    const nlohmann::json* value) {
    std::unordered_map<std::string, std::string> addresses;
    if (!value) return addresses;
    auto add = [&](const Json& entry) {
        std::string address(trimmedSpacesAndTabs(stringValue(&entry)));
        if (address.empty()) return;
        if (const size_t slash = address.find('/'); slash != std::string::npos)
            address.resize(slash);
        addresses.try_emplace(address.find(':') != std::string::npos ? "v6" : "v4", address);
    };
    if (value->is_array()) {
        for (const auto& entry : *value) add(entry);
    } else if (value->is_string()) {
        add(*value);
    }
    return addresses;
}

std::string QVConfigImporter::sbJoinedReservedFromValue(const nlohmann::json* value) {
    if (!value) return {};
    if (value->is_string()) return stringValue(value);
    if (!value->is_array()) return {};
    std::string joined;
    for (size_t i = 0; i < value->size(); ++i) {
        const std::string entry = stringValue(&(*value)[i]);
        if (entry.empty()) return {};
        if (i) joined += ",";
        joined += entry;
    }
    return joined;
}

std::string QVConfigImporter::sbWireGuardSectionNameForPolicyName(
    std::string_view policyName, std::unordered_set<std::string>& usedNames) {
    std::string base;
    for (size_t i = 0; i < policyName.size();) {
        if (const size_t breakLength = qvLineBreakLengthAt(policyName, i, QVLineBreaks::Text)) {
            i += breakLength;
            continue;
        }
        const char c = policyName[i++];
        if (c == ' ' || c == '\t' || c == '[' || c == ']') continue;
        base.push_back(c);
    }
    if (base.empty()) base = "wg";
    std::string name = base;
    for (long number = 2; usedNames.contains(name); ++number)
        name = base + "-" + std::to_string(number);
    usedNames.insert(name);
    return name;
}
