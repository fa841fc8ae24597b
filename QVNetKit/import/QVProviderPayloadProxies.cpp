// One Clash/Mihomo proxy definition as one native policy line: the type's
// positional head, then its option groups (TLS, network, REALITY, common).

#include <algorithm>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "QVImportJSON.h"
#include "QVImportPolicyParts.h"
#include "QVLineText.h"
#include "QVProviderPayloadConverter.h"
#include "qv_policy.h"

using qv::detail::format;
using qv::detail::joined;
using qv::detail::toLowerASCII;

namespace {

using qvimport::field;
using qvimport::present;
using qvimport::text;
using qvimport::truthy;

using Json = nlohmann::json;
using Parts = std::vector<std::string>;
using Warnings = std::vector<std::string>;

// "key=" + the field's text, when that is non-empty, quoted when the line
// needs it. The proxy's values were checked before any line was begun, so a
// value no form can carry does not get here; should one, it is left out
// rather than written raw.
void appendOption(Parts& parts, const char* option, const std::string& value) {
    if (value.empty()) return;
    if (auto written = qvImportKeyedValueText(value)) parts.push_back(option + *written);
}

void warn(Warnings& warnings, const std::string& path, const std::string& message) {
    warnings.push_back(path + ": " + message);
}

void warnField(Warnings& warnings, const std::string& path, const std::string& key,
               const std::string& message) {
    warnings.push_back(path + "." + key + ": " + message);
}

bool isMapping(const Json* value) { return value && value->is_object(); }

// Mapping keys go into lines and warnings like values do, so a line break in
// a key must fold the same way.
std::string keyText(const std::string& key) {
    const Json value = key;
    return QVProviderPayloadConverter::stringValue(&value);
}

// "name:value|name:value" of a headers mapping; one that would read back as
// others is left out with a warning at `at`.
std::string headersOption(const Json* headers, const std::string& path, const std::string& at,
                          Warnings& warnings) {
    if (!isMapping(headers)) return {};
    Parts entries;
    for (const auto& [key, value] : headers->items()) {
        const std::string name = keyText(key);
        const std::string text = QVProviderPayloadConverter::stringValue(&value);
        if (!qvImportHeaderEntryFits(name, text)) {
            warnField(warnings, path, at + "." + name, kQVImportHeaderDropped);
            continue;
        }
        entries.push_back(name + ":" + text);
    }
    return joined(entries, "|");
}

void appendTLSOptions(const Json& proxy, Parts& parts) {
    if (truthy(proxy, "tls")) parts.push_back("tls=true");
    std::string sni = text(proxy, "servername");
    if (sni.empty()) sni = text(proxy, "sni");
    appendOption(parts, "sni=", sni);
    if (truthy(proxy, "skip-cert-verify")) parts.push_back("skip-cert-verify=true");
    Parts alpn;
    if (const Json* value = field(proxy, "alpn")) {
        if (value->is_array()) {
            for (const auto& element : *value) {
                std::string item = QVProviderPayloadConverter::stringValue(&element);
                if (!item.empty()) alpn.push_back(std::move(item));
            }
        } else {
            // Written as one text, the list is the comma-separated form.
            for (const auto& piece :
                 qv::detail::splitAll(QVProviderPayloadConverter::stringValue(value), ",")) {
                std::string item(qv::detail::trimWhitespaceAndNewlines(piece));
                if (!item.empty()) alpn.push_back(std::move(item));
            }
        }
    }
    appendOption(parts, "alpn=", joined(alpn, "|"));
    appendOption(parts, "fingerprint=", text(proxy, "client-fingerprint"));
    appendOption(parts, "cert-fingerprint-sha256=", text(proxy, "fingerprint"));
}

void appendNetworkOptions(const Json& proxy, Parts& parts, const std::string& path,
                          Warnings& warnings) {
    const std::string network = toLowerASCII(text(proxy, "network"));
    if (network == "ws") {
        parts.push_back("ws=true");
        if (const Json* options = field(proxy, "ws-opts"); isMapping(options)) {
            appendOption(parts, "ws-path=", text(*options, "path"));
            appendOption(
                parts, "ws-headers=",
                headersOption(field(*options, "headers"), path, "ws-opts.headers", warnings));
            if (present(*options, "max-early-data"))
                warnField(warnings, path, "ws-opts.max-early-data", "not supported by QVNetKit");
            if (truthy(*options, "v2ray-http-upgrade"))
                warnField(warnings, path, "ws-opts.v2ray-http-upgrade",
                          "QVNetKit performs a full WebSocket handshake; the HTTP-Upgrade variant "
                          "is not supported");
        }
    } else if (network == "grpc") {
        parts.push_back("grpc=true");
        if (const Json* options = field(proxy, "grpc-opts"); isMapping(options))
            appendOption(parts, "grpc-service-name=", text(*options, "grpc-service-name"));
    } else if (network == "xhttp" || network == "splithttp") {
        parts.push_back("xhttp=true");
        const Json* options =
            field(proxy, field(proxy, "xhttp-opts") ? "xhttp-opts" : "splithttp-opts");
        if (isMapping(options)) {
            appendOption(parts, "xhttp-path=", text(*options, "path"));
            appendOption(parts, "xhttp-host=", text(*options, "host"));
            appendOption(parts, "xhttp-mode=", toLowerASCII(text(*options, "mode")));
            appendOption(
                parts, "xhttp-headers=",
                headersOption(field(*options, "headers"), path, "xhttp-opts.headers", warnings));
            if (present(*options, "extra"))
                warnField(warnings, path, "xhttp-opts.extra",
                          "XMUX and download-settings are not supported by QVNetKit");
        }
    } else if (network == "h2") {
        warnField(warnings, path, "network", "HTTP/2 transport (h2) is not supported by QVNetKit");
    } else if (network == "http") {
        warnField(warnings, path, "network",
                  "the HTTP-obfuscation transport is not supported by QVNetKit");
    } else if (network == "httpupgrade") {
        warnField(warnings, path, "network",
                  "the HTTP-Upgrade transport is not supported by QVNetKit");
    }
    if (const Json* smux = field(proxy, "smux"); isMapping(smux) && truthy(*smux, "enabled"))
        warnField(warnings, path, "smux",
                  "multiplexing (smux) has no QVNetKit equivalent; mux is left off");
}

void appendRealityOptions(const Json& proxy, Parts& parts) {
    const Json* options = field(proxy, "reality-opts");
    if (!isMapping(options)) return;
    const std::string publicKey = text(*options, "public-key");
    if (publicKey.empty()) return;
    parts.push_back("reality=true");
    appendOption(parts, "public-key=", publicKey);
    appendOption(parts, "short-id=", text(*options, "short-id"));
    std::string serverName = text(proxy, "servername");
    if (serverName.empty()) serverName = text(proxy, "sni");
    appendOption(parts, "server-name=", serverName);
}

void appendCommonOptions(const Json& proxy, Parts& parts, const std::string& path,
                         Warnings& warnings) {
    if (present(proxy, "udp") && !truthy(proxy, "udp")) parts.push_back("udp-relay=false");
    if (truthy(proxy, "tfo")) parts.push_back("tfo=true");
    if (std::string dialer = text(proxy, "dialer-proxy"); !dialer.empty())
        parts.push_back("underlying-proxy=" + qv_policy_quote_value(dialer));
    const bool shadowsocks = toLowerASCII(text(proxy, "type")) == "ss";
    for (const char* key : {"ip-version", "interface-name", "routing-mark", "mptcp", "udp-over-tcp",
                            "udp-over-tcp-version", "packet-encoding", "global-padding",
                            "authenticated-length", "encryption"}) {
        if (shadowsocks && std::string_view(key).rfind("udp-over-tcp", 0) == 0) continue;
        if (present(proxy, key))
            warnField(warnings, path, key, "option has no QVNetKit equivalent and was dropped");
    }
}

void appendTransportOptions(const Json& proxy, Parts& parts, const std::string& path,
                            Warnings& warnings) {
    appendTLSOptions(proxy, parts);
    appendNetworkOptions(proxy, parts, path, warnings);
    appendRealityOptions(proxy, parts);
    appendCommonOptions(proxy, parts, path, warnings);
}

// The WebSocket mode of the v2ray plugin; nothing (with the mode) otherwise.
std::optional<Parts> v2rayPluginParts(const Json& options, std::string& unusableMode,
                                      Parts& droppedKeys) {
    std::map<std::string, Json> normalized;  // ascending key order
    for (const auto& [key, value] : options.items())
        if (std::string folded = keyText(key); !folded.empty())
            normalized[toLowerASCII(folded)] = value;
    auto get = [&](const char* key) -> const Json* {
        auto it = normalized.find(key);
        return it == normalized.end() ? nullptr : &it->second;
    };
    auto textOf = [&](const char* key) {
        return QVProviderPayloadConverter::stringValue(get(key));
    };
    const std::string mode = toLowerASCII(textOf("mode"));
    if (!mode.empty() && mode != "websocket") {
        unusableMode = mode;
        return std::nullopt;
    }
    Parts parts{"ws=true"};
    appendOption(parts, "ws-path=", textOf("path"));
    std::string host = textOf("host");
    Parts entries;
    if (const Json* headers = get("headers"); isMapping(headers)) {
        std::map<std::string, const Json*> sorted;
        for (const auto& [key, value] : headers->items()) sorted[keyText(key)] = &value;
        for (const auto& [key, value] : sorted) {
            if (key.empty()) continue;
            const std::string valueText = QVProviderPayloadConverter::stringValue(value);
            if (toLowerASCII(key) == "host") {
                if (!valueText.empty()) host = valueText;
                continue;
            }
            entries.push_back(key + ":" + valueText);
        }
    } else if (headers) {
        droppedKeys.push_back("headers");
    }
    if (!host.empty()) entries.insert(entries.begin(), "Host:" + host);
    appendOption(parts, "ws-headers=", joined(entries, "|"));
    if (const Json* mux = get("mux")) {
        bool off = false;
        if (mux->is_number()) {
            // The integer value: 0.5 is 0 as well.
            off = std::fabs(mux->get<double>()) < 1;
        } else if (mux->is_string()) {
            const std::string value =
                toLowerASCII(qv::detail::trimWhitespaceAndNewlines(mux->get<std::string>()));
            off = value == "0" || value == "false" || value == "no" || value == "off";
        }
        if (off) parts.push_back("ws-mux=false");
    }
    if (QVProviderPayloadConverter::isTruthy(get("tls"))) {
        parts.push_back("tls=true");
        appendOption(parts, "sni=", host);
    }
    if (QVProviderPayloadConverter::isTruthy(get("skip-cert-verify")))
        parts.push_back("skip-cert-verify=true");
    for (const auto& [key, value] : normalized) {
        static const std::set<std::string> kKnown = {
            "mode", "path", "host", "headers", "tls", "skip-cert-verify", "mux"};
        if (!kKnown.count(key)) droppedKeys.push_back(key);
    }
    return parts;
}

void appendShadowsocksPlugin(const Json& proxy, Parts& parts, const std::string& path,
                             Warnings& warnings) {
    const std::string plugin = toLowerASCII(text(proxy, "plugin"));
    if (plugin.empty()) return;
    static const Json kEmpty = Json::object();
    const Json* options = field(proxy, "plugin-opts");
    const Json& pluginOptions = isMapping(options) ? *options : kEmpty;
    if (plugin == "v2ray-plugin") {
        std::string mode;
        Parts dropped;
        if (auto pluginParts = v2rayPluginParts(pluginOptions, mode, dropped)) {
            parts.insert(parts.end(), pluginParts->begin(), pluginParts->end());
            for (const auto& key : dropped)
                warnField(warnings, path, "plugin-opts." + key,
                          "option has no QVNetKit equivalent and was dropped");
        } else {
            warnField(warnings, path, "plugin",
                      format("Shadowsocks plugin 'v2ray-plugin' in %s mode has no QVNetKit "
                             "equivalent; the proxy will not connect without it",
                             mode.c_str()));
        }
    } else if (plugin == "obfs" || plugin == "simple-obfs" || plugin == "obfs-local") {
        std::string mode = toLowerASCII(text(pluginOptions, "mode"));
        appendOption(parts, "obfs=", mode.empty() ? std::string("http") : mode);
        appendOption(parts, "obfs_param=", text(pluginOptions, "host"));
    } else {
        warnField(warnings, path, "plugin",
                  format("Shadowsocks plugin '%s' has no QVNetKit equivalent; the proxy will not "
                         "connect without it",
                         plugin.c_str()));
    }
}

// Types refused with a reason.
const std::map<std::string, std::string>& refusedTypes() {
    static const std::map<std::string, std::string> kRefused = {
        {"snell", "Snell is a proprietary protocol QVNetKit does not implement"},
        {"hysteria", "Hysteria v1 is superseded by hysteria2, which QVNetKit implements"},
        {"mieru", "Mieru is not implemented"},
        {"juicity", "Juicity is not implemented"},
        {"shadowquic", "ShadowQUIC is not implemented"},
        {"trusttunnel", "TrustTunnel is not implemented"},
        {"openvpn", "OpenVPN is not implemented"},
        {"sudoku", "Sudoku is not implemented"},
        {"tailscale",
         "configure Tailscale once in the [Tailscale] section and reference the built-in "
         "TAILSCALE policy"},
        {"masque",
         "MASQUE is configured as a QVNetKit `masque` policy; the mihomo field layout differs and "
         "was not converted"},
        {"vmess-http", "HTTP-obfuscated VMess is not implemented"},
    };
    return kRefused;
}

// Values of a field taken as a list (a single present value is a one-element list).
std::vector<std::string> listTexts(const Json& proxy, const char* key) {
    std::vector<std::string> values;
    const Json* value = field(proxy, key);
    if (!value || value->is_null()) return values;
    if (value->is_array()) {
        for (const auto& element : *value)
            values.push_back(QVProviderPayloadConverter::stringValue(&element));
    } else {
        values.push_back(QVProviderPayloadConverter::stringValue(value));
    }
    return values;
}

// ---- What reaches the line --------------------------------------------------
//
// A "," in a password, a " #" in a path or a positional "tls=false" would end
// a value early, cut the line short or add an option the profile never named.
// Every value is checked before a line is begun: one that no form can carry
// skips the proxy, naming the field. Keyed values are quoted as they are
// written (appendOption); positional ones are replaced here by their written
// form, in a copy of the mapping.

// An entry of a composite option ("alpn=a|b", "ws-headers=Host:x|Y:z"), whose
// whole value is quoted when written, must not hold the entries' separator.
bool fitsInsideOption(const std::string& value) {
    return value.find('|') == std::string::npos && qvImportKeyedValueText(value).has_value();
}

// The fields of a proxy mapping written after "key=" on the line.
// clang-format off
constexpr const char* kKeyedFields[] = {
    "uuid", "servername", "sni", "client-fingerprint", "fingerprint", "flow", "obfs",
    "obfs-password", "obfs-param", "protocol", "protocol-param", "up", "down", "auth",
    "private-key", "public-key", "peer-public-key", "ip", "ipv6", "pre-shared-key",
    "preshared-key", "mtu", "keepalive", "persistent-keepalive", "reserved"};
// clang-format on

std::optional<Json> lineSafeProxy(const Json& original, const std::string& path,
                                  Warnings& warnings) {
    Json proxy = original;
    const std::string type = toLowerASCII(text(proxy, "type"));
    auto refuse = [&](const std::string& key) {
        warnField(warnings, path, keyText(key),
                  "the value holds characters a policy line cannot carry; the proxy was skipped");
        return std::optional<Json>();
    };
    // A positional value's written form replaces it; converters only ever
    // read it back through `text`, which folds line breaks the same way.
    auto fix = [](Json& object, const std::string& key, bool keyed) {
        auto it = object.find(key);
        if (it == object.end() || !it->is_string()) return true;
        const std::string folded = QVProviderPayloadConverter::stringValue(&*it);
        if (folded.empty()) return true;
        if (keyed) return qvImportKeyedValueText(folded).has_value();
        auto written = qvImportPositionalValueText(folded);
        if (written) *it = *written;
        return written.has_value();
    };
    auto plain = [](const Json& value) {
        return !value.is_string() ||
               fitsInsideOption(QVProviderPayloadConverter::stringValue(&value));
    };

    const bool positionalPassword =
        type == "ss" || type == "ssr" || type == "anytls" || type == "socks5" || type == "http";
    const bool positionalUsername = type == "socks5" || type == "http" || type == "ssh";
    // A list of reserved bytes is written as the one quoted text the line takes.
    if (auto it = proxy.find("reserved"); it != proxy.end() && it->is_array())
        *it = QVConfigImporter::sbJoinedReservedFromValue(&*it);
    for (const char* key : {"server", "port"})
        if (!fix(proxy, key, false)) return refuse(key);
    // Only a Shadowsocks method is written as it is; a VMess one is matched
    // against the known ciphers.
    if ((type == "ss" || type == "ssr") && !fix(proxy, "cipher", false)) return refuse("cipher");
    if (!fix(proxy, "password", !positionalPassword)) return refuse("password");
    if (!fix(proxy, "username", !positionalUsername)) return refuse("username");
    for (const char* key : kKeyedFields)
        if (!fix(proxy, key, true)) return refuse(key);
    if (const Json* alpn = field(proxy, "alpn")) {
        if (alpn->is_array()) {
            for (const auto& item : *alpn)
                if (!plain(item)) return refuse("alpn");
        } else if (!plain(*alpn)) {
            return refuse("alpn");
        }
    }
    for (const char* group : {"reality-opts", "ws-opts", "grpc-opts", "xhttp-opts"}) {
        auto it = proxy.find(group);
        if (it == proxy.end() || !it->is_object()) continue;
        for (const char* key :
             {"public-key", "short-id", "path", "grpc-service-name", "host", "mode"})
            if (!fix(*it, key, true)) return refuse(std::string(group) + "." + key);
        // A header holding the entries' separators is dropped where the
        // option is written (headersOption); here only what no quoting carries.
        if (auto headers = it->find("headers"); headers != it->end() && headers->is_object())
            for (const auto& [name, value] : headers->items())
                if (!fix(*headers, name, true))
                    return refuse(std::string(group) + ".headers." + name);
    }
    if (auto it = proxy.find("plugin-opts"); it != proxy.end() && it->is_object()) {
        // The v2ray plugin puts its host into a header list; the obfs plugin
        // takes it as an option value.
        std::vector<std::string> keys;
        for (const auto& item : it->items()) keys.push_back(item.key());
        for (const auto& key : keys) {
            const bool ok = toLowerASCII(key) == "host" ? plain((*it)[key]) : fix(*it, key, true);
            if (!ok) return refuse("plugin-opts." + key);
        }
    }
    return proxy;
}

}  // namespace

std::string QVProviderPayloadConverter::stringValue(const nlohmann::json* value) {
    if (!value || value->is_null() || value->is_array() || value->is_object()) return {};
    std::string raw;
    if (value->is_string()) {
        raw = value->get<std::string>();
    } else if (value->is_boolean()) {
        raw = value->get<bool>() ? "1" : "0";
    } else if (value->is_number_integer()) {
        raw = value->is_number_unsigned() ? std::to_string(value->get<uint64_t>())
                                          : std::to_string(value->get<int64_t>());
    } else {
        raw = value->dump();
    }
    if (raw.find_first_of("\n\v\f\r") == std::string::npos &&
        raw.find("\xC2\x85") == std::string::npos &&
        raw.find("\xE2\x80\xA8") == std::string::npos &&
        raw.find("\xE2\x80\xA9") == std::string::npos)
        return raw;
    // Multi-line text becomes one line: each line trimmed of spaces and tabs.
    std::string normalized = qv::detail::replaceAll(
        qv::detail::replaceAll(qv::detail::replaceAll(raw, "\xC2\x85", "\n"), "\xE2\x80\xA8", "\n"),
        "\xE2\x80\xA9", "\n");
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t i = 0; i <= normalized.size(); ++i) {
        if (i < normalized.size() &&
            std::string_view("\n\v\f\r").find(normalized[i]) == std::string_view::npos)
            continue;
        std::string_view line(normalized.data() + start, i - start);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
        if (!line.empty()) lines.emplace_back(line);
        start = i + 1;
    }
    return joined(lines, " ");
}

bool QVProviderPayloadConverter::isTruthy(const nlohmann::json* value) {
    if (!value || value->is_null()) return false;
    if (value->is_boolean()) return value->get<bool>();
    if (value->is_number()) return value->get<double>() != 0;
    if (value->is_string()) {
        const std::string lower = toLowerASCII(value->get<std::string>());
        return lower == "true" || lower == "yes" || lower == "1";
    }
    return false;
}

std::optional<std::string> QVProviderPayloadConverter::proxyLineForMihomoProxy(
    const nlohmann::json& original, const std::string& path, std::vector<std::string>& warnings) {
    const std::string name = text(original, "name");
    const std::string type = toLowerASCII(text(original, "type"));
    if (name.empty() || type.empty()) {
        warn(warnings, path, "proxy name/type is required");
        return std::nullopt;
    }
    const auto head = qvImportPolicyNameText(name);
    if (!head) {
        warn(warnings, path,
             "proxy name '" + name + "' cannot begin a line of the profile; the proxy was skipped");
        return std::nullopt;
    }
    const auto safe = lineSafeProxy(original, path, warnings);
    if (!safe) return std::nullopt;
    const Json& proxy = *safe;
    const std::string server = text(proxy, "server");
    const std::string port = text(proxy, "port");
    auto required = [&](std::initializer_list<std::string> values, const char* message) {
        for (const auto& value : values)
            if (value.empty()) {
                warn(warnings, path, message);
                return false;
            }
        return true;
    };
    Parts parts;
    if (type == "ss") {
        const std::string cipher = text(proxy, "cipher"), password = text(proxy, "password");
        if (!required({server, port, cipher, password},
                      "shadowsocks server/port/cipher/password is required"))
            return std::nullopt;
        parts = {"ss", server, port, cipher, password};
        if (truthy(proxy, "udp-over-tcp")) {
            parts.push_back("udp-over-tcp=true");
            const int64_t version = qv::detail::integerValue(text(proxy, "udp-over-tcp-version"));
            parts.push_back(format("udp-over-tcp-version=%ld", long(version == 2 ? 2 : 1)));
            if (uint64_t(version) >= 3)
                warnField(warnings, path, "udp-over-tcp-version",
                          format("%ld is not a UoT version; 1 was used", long(version)));
        }
        appendShadowsocksPlugin(proxy, parts, path, warnings);
        appendTransportOptions(proxy, parts, path, warnings);
    } else if (type == "anytls") {
        const std::string password = text(proxy, "password");
        if (!required({server, port, password}, "anytls server/port/password is required"))
            return std::nullopt;
        parts = {"anytls", server, port, password};
        appendTLSOptions(proxy, parts);
        appendCommonOptions(proxy, parts, path, warnings);
        for (const char* key :
             {"idle-session-check-interval", "idle-session-timeout", "min-idle-session"})
            if (present(proxy, key))
                warnField(
                    warnings, path, key,
                    "AnyTLS session pooling is managed by QVNetKit and the value was dropped");
    } else if (type == "ssr") {
        const std::string cipher = text(proxy, "cipher"), password = text(proxy, "password");
        if (!required({server, port, cipher, password},
                      "ssr server/port/cipher/password is required"))
            return std::nullopt;
        parts = {"ssr", server, port, cipher, password};
        appendOption(parts, "protocol=", text(proxy, "protocol"));
        appendOption(parts, "protocol_param=", text(proxy, "protocol-param"));
        appendOption(parts, "obfs=", text(proxy, "obfs"));
        appendOption(parts, "obfs_param=", text(proxy, "obfs-param"));
        appendTransportOptions(proxy, parts, path, warnings);
    } else if (type == "vmess") {
        const std::string uuid = text(proxy, "uuid");
        if (!required({server, port, uuid}, "vmess server/port/uuid is required"))
            return std::nullopt;
        parts = {"vmess", server, port};
        appendOption(parts, "uuid=", uuid);
        const std::string cipher = toLowerASCII(text(proxy, "cipher"));
        if (cipher == "none" || cipher == "aes-128-gcm" || cipher == "chacha20-poly1305") {
            parts.push_back("encrypt-method=" + cipher);
        } else if (!cipher.empty() && cipher != "auto") {
            warnField(warnings, path, "cipher",
                      format("unknown vmess cipher %s, using auto", cipher.c_str()));
        }
        if (const Json* alterId = field(proxy, "alterId");
            alterId && (alterId->is_string() || alterId->is_number()) &&
            qv::detail::integerValue(stringValue(alterId)) > 0)
            warnField(warnings, path, "alterId",
                      format("QVNetKit speaks VMess AEAD only; a non-zero alterId (%s) requires "
                             "the legacy MD5 handshake and will not connect",
                             stringValue(alterId).c_str()));
        appendTransportOptions(proxy, parts, path, warnings);
    } else if (type == "vless") {
        const std::string uuid = text(proxy, "uuid");
        if (!required({server, port, uuid}, "vless server/port/uuid is required"))
            return std::nullopt;
        parts = {"vless", server, port};
        appendOption(parts, "uuid=", uuid);
        if (std::string flow = toLowerASCII(text(proxy, "flow")); !flow.empty()) {
            parts.push_back("xtls=true");
            appendOption(parts, "flow=", flow);
        }
        appendTransportOptions(proxy, parts, path, warnings);
    } else if (type == "trojan") {
        const std::string password = text(proxy, "password");
        if (!required({server, port, password}, "trojan server/port/password is required"))
            return std::nullopt;
        parts = {"trojan", server, port};
        appendOption(parts, "password=", password);
        if (present(proxy, "ss-opts"))
            warnField(warnings, path, "ss-opts",
                      "Trojan-go ss-opts is not supported by this converter");
        appendTransportOptions(proxy, parts, path, warnings);
        if (std::find(parts.begin(), parts.end(), "tls=true") == parts.end())
            parts.push_back("tls=true");
        if (present(proxy, "tls") && !truthy(proxy, "tls"))
            warnField(warnings, path, "tls",
                      "mihomo's Trojan always uses TLS; tls: false was ignored and the policy "
                      "keeps tls=true");
    } else if (type == "http" || type == "socks5") {
        const bool http = type == "http";
        if (!required({server, port}, http ? "http proxy server/port is required"
                                           : "socks5 proxy server/port is required"))
            return std::nullopt;
        const bool tls = truthy(proxy, "tls");
        parts = {http ? (tls ? "https" : "http") : (tls ? "socks5-tls" : "socks5"), server, port,
                 text(proxy, "username"), text(proxy, "password")};
        if (tls) appendTLSOptions(proxy, parts);
        appendNetworkOptions(proxy, parts, path, warnings);
        appendCommonOptions(proxy, parts, path, warnings);
    } else if (type == "hysteria2") {
        std::string credential = text(proxy, "password");
        if (credential.empty()) credential = text(proxy, "auth");
        if (!required({server, port, credential},
                      "hysteria2 server/port/password(auth) is required"))
            return std::nullopt;
        parts = {"hysteria2", server, port};
        appendOption(parts, "auth=", credential);
        appendOption(parts, "obfs=", text(proxy, "obfs"));
        appendOption(parts, "obfs-password=", text(proxy, "obfs-password"));
        appendOption(parts, "up=", text(proxy, "up"));
        appendOption(parts, "down=", text(proxy, "down"));
        if (present(proxy, "ports"))
            warnField(warnings, path, "ports",
                      "port hopping is not implemented; only the primary port is used");
        appendTLSOptions(proxy, parts);
        appendCommonOptions(proxy, parts, path, warnings);
    } else if (type == "tuic") {
        const std::string uuid = text(proxy, "uuid"), password = text(proxy, "password");
        if (!required({server, port, uuid, password}, "tuic server/port/uuid/password is required"))
            return std::nullopt;
        parts = {"tuic", server, port};
        appendOption(parts, "uuid=", uuid);
        appendOption(parts, "password=", password);
        if (present(proxy, "heartbeat"))
            warnField(warnings, path, "heartbeat", "TUIC heartbeat is auto-managed by QVNetKit");
        appendTLSOptions(proxy, parts);
        appendCommonOptions(proxy, parts, path, warnings);
    } else if (type == "wireguard") {
        const std::string privateKey = text(proxy, "private-key");
        std::string peerKey = text(proxy, "public-key");
        if (peerKey.empty()) peerKey = text(proxy, "peer-public-key");
        if (privateKey.empty() && peerKey.empty()) {
            warn(warnings, path, "wireguard requires private-key or peer public-key");
            return std::nullopt;
        }
        parts = {"wireguard"};
        if (!server.empty()) parts.push_back(server);
        if (!port.empty()) parts.push_back(port);
        appendOption(parts, "private-key=", privateKey);
        appendOption(parts, "peer-public-key=", peerKey);
        appendOption(parts, "self-ip=", text(proxy, "ip"));
        appendOption(parts, "self-ip-v6=", text(proxy, "ipv6"));
        std::string preshared = text(proxy, "pre-shared-key");
        if (preshared.empty()) preshared = text(proxy, "preshared-key");
        appendOption(parts, "preshared-key=", preshared);
        appendOption(parts, "wg-mtu=", text(proxy, "mtu"));
        std::string keepalive = text(proxy, "keepalive");
        if (keepalive.empty()) keepalive = text(proxy, "persistent-keepalive");
        appendOption(parts, "keepalive=", keepalive);
        appendOption(parts, "reserved=", text(proxy, "reserved"));
        Parts allowed;
        for (auto& value : listTexts(proxy, "allowed-ips"))
            if (!value.empty() && value.find('"') == std::string::npos) allowed.push_back(value);
        if (!allowed.empty()) parts.push_back("allowed-ips=\"" + joined(allowed, ", ") + "\"");
        if (present(proxy, "workers"))
            warnField(warnings, path, "workers",
                      "multi-worker WireGuard configuration not supported by QVNetKit");
        if (present(proxy, "peers"))
            warnField(warnings, path, "peers",
                      "QVNetKit configures a single WireGuard peer; the peers list was dropped");
        appendCommonOptions(proxy, parts, path, warnings);
    } else if (type == "ssh") {
        const std::string username = text(proxy, "username");
        if (!required({server, port, username}, "ssh proxy server/port/username is required"))
            return std::nullopt;
        parts = {"ssh", server, port, username};
        appendOption(parts, "password=", text(proxy, "password"));
        appendOption(parts, "private-key=", text(proxy, "private-key"));
        if (const Json* hostKey = field(proxy, "host-key"); hostKey && hostKey->is_array()) {
            Parts kept;
            for (const auto& element : *hostKey) {
                std::string value = stringValue(&element);
                if (value.empty()) continue;
                if (value.find_first_of("\",") != std::string::npos) {
                    warnField(warnings, path, "host-key",
                              "a host-key entry contains a quote or comma and cannot be written "
                              "into the policy line; it was dropped");
                    continue;
                }
                kept.push_back(std::move(value));
            }
            if (!kept.empty()) parts.push_back("server-fingerprint=\"" + joined(kept, ", ") + "\"");
        } else if (std::string value = stringValue(hostKey); !value.empty()) {
            // A quote would end the quoted value early and let the rest of
            // the text stand as options of its own.
            if (value.find('"') == std::string::npos) {
                parts.push_back("server-fingerprint=\"" + value + "\"");
            } else {
                warnField(warnings, path, "host-key",
                          "a host-key entry contains a quote or comma and cannot be written "
                          "into the policy line; it was dropped");
            }
        }
        if (present(proxy, "public-key"))
            warnField(warnings, path, "public-key",
                      "SSH public-key is not needed; only private-key and host-key are required");
        appendTransportOptions(proxy, parts, path, warnings);
    } else {
        auto it = refusedTypes().find(type);
        if (it != refusedTypes().end()) {
            warn(warnings, path,
                 format("proxy type '%s' was skipped \u2014 %s", type.c_str(), it->second.c_str()));
        } else {
            warn(warnings, path, format("unsupported proxy type %s", type.c_str()));
        }
        return std::nullopt;
    }
    return *head + " = " + joined(parts, ", ");
}

void QVProviderPayloadConverter::appendTLSOptionsFromProxy(const nlohmann::json& proxy,
                                                           std::vector<std::string>& parts,
                                                           const std::string&,
                                                           std::vector<std::string>&) {
    appendTLSOptions(proxy, parts);
}

void QVProviderPayloadConverter::appendNetworkOptionsFromProxy(const nlohmann::json& proxy,
                                                               std::vector<std::string>& parts,
                                                               const std::string& sourcePath,
                                                               std::vector<std::string>& warnings) {
    appendNetworkOptions(proxy, parts, sourcePath, warnings);
}

void QVProviderPayloadConverter::appendRealityOptionsFromProxy(const nlohmann::json& proxy,
                                                               std::vector<std::string>& parts,
                                                               const std::string&,
                                                               std::vector<std::string>&) {
    appendRealityOptions(proxy, parts);
}

void QVProviderPayloadConverter::appendCommonOptionsFromProxy(const nlohmann::json& proxy,
                                                              std::vector<std::string>& parts,
                                                              const std::string& sourcePath,
                                                              std::vector<std::string>& warnings) {
    appendCommonOptions(proxy, parts, sourcePath, warnings);
}

void QVProviderPayloadConverter::appendTransportOptionsFromProxy(
    const nlohmann::json& proxy, std::vector<std::string>& parts, const std::string& sourcePath,
    std::vector<std::string>& warnings) {
    appendTransportOptions(proxy, parts, sourcePath, warnings);
}

void QVProviderPayloadConverter::appendShadowsocksPluginFromProxy(
    const nlohmann::json& proxy, std::vector<std::string>& parts, const std::string& sourcePath,
    std::vector<std::string>& warnings) {
    appendShadowsocksPlugin(proxy, parts, sourcePath, warnings);
}

std::optional<std::vector<std::string>> QVProviderPayloadConverter::v2rayPluginPartsFromOptions(
    const nlohmann::json& options, std::string& unusableMode,
    std::vector<std::string>& droppedKeys) {
    static const Json kEmpty = Json::object();
    return v2rayPluginParts(options.is_object() ? options : kEmpty, unusableMode, droppedKeys);
}
