// sing-box "outbounds" and "endpoints" as native policy lines, policy-group
// lines, WireGuard sections and the one Tailscale section.

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>

#include "QVConfigImporter.h"
#include "QVImportJSON.h"
#include "QVImportPolicyParts.h"
#include "QVPolicyGroup.h"
#include "QVTailscaleConfig.h"

namespace {

using qvimport::field;
using qvimport::present;
using qvimport::text;
using qvimport::truthy;

using Json = nlohmann::json;
using Parts = std::vector<std::string>;

// An array whole, null or missing as nothing, any other value as one item.
std::vector<const Json*> listItems(const Json* value) {
    std::vector<const Json*> items;
    if (!value || value->is_null()) return items;
    if (value->is_array()) {
        for (const auto& item : *value) items.push_back(&item);
    } else {
        items.push_back(value);
    }
    return items;
}

// A value that would read back as other fields than its own.
constexpr const char* kUnwritableField =
    "the value cannot be written into a single field of a policy line (it holds quotes, a comment "
    "marker, a trailing backslash or, unquoted, an option key); the entry was skipped";

// The parts of one line head. A value the line cannot carry marks the whole
// line as unwritable: a password cut in two would fail or, worse, inject.
struct LineParts {
    Parts parts;
    std::string unwritableField;

    void word(std::string text) { parts.push_back(std::move(text)); }
    void positional(const std::string& value, const char* name) {
        if (auto written = qvImportPositionalValueText(value)) {
            parts.push_back(std::move(*written));
        } else if (unwritableField.empty()) {
            unwritableField = name;
        }
    }
    void keyed(const char* key, const std::string& value, const char* name) {
        if (value.empty()) return;
        if (auto written = qvImportKeyedValueText(value)) {
            parts.push_back(std::string(key) + "=" + *written);
        } else if (unwritableField.empty()) {
            unwritableField = name;
        }
    }
    // A value the grammar takes from the raw line with its spaces removed
    // (an SSH private key): quotes would stay in the value, so it is written
    // bare and must hold nothing a bare value cannot.
    void bare(const char* key, const std::string& value, const char* name) {
        if (value.empty()) return;
        if (value.find_first_of(",\"'") == std::string::npos &&
            QVLine::commentMarkerRangeInString(value).location == QVNotFound &&
            qvImportKeyedValueText(qv::detail::removeAll(value, ' '))) {
            parts.push_back(std::string(key) + "=" + value);
        } else if (unwritableField.empty()) {
            unwritableField = name;
        }
    }
    // A list value the grammar reads inside one pair of double quotes.
    void quotedList(const char* key, const std::string& value, const char* name) {
        if (value.empty()) return;
        auto written = qvImportKeyedValueText(value);
        if (written && written->find('"') == std::string::npos) written = "\"" + *written + "\"";
        if (written && qvImportKeyedValueText(value) &&
            qv_policy_unquote_value(*written) == value) {
            parts.push_back(std::string(key) + "=" + *written);
        } else if (unwritableField.empty()) {
            unwritableField = name;
        }
    }
};

// The UDP-over-TCP switch and version of a "udp_over_tcp" value.
struct UoT {
    bool enabled = false;
    int64_t version = 0;
};

UoT udpOverTCP(const Json& outbound) {
    UoT uot;
    const Json* value = field(outbound, "udp_over_tcp");
    if (!value || value->is_null()) return uot;
    if (value->is_object()) {
        uot.enabled = truthy(*value, "enabled");
        uot.version = qv::detail::integerValue(text(*value, "version"));
    } else {
        uot.enabled = QVConfigImporter::sbIsTruthy(value);
    }
    return uot;
}

bool contains(const Parts& parts, std::string_view part) {
    return std::find(parts.begin(), parts.end(), part) != parts.end();
}

std::string indexedPath(const char* section, size_t index) {
    return std::string(section) + "[" + std::to_string(index) + "]";
}

void convertGroup(const Json& outbound, const std::string& type, const std::string& name,
                  const std::string& at, QVSingBoxImportState& state) {
    auto warn = [&](const std::string& where, const std::string& message) {
        QVConfigImporter::addWarning(state.warnings, state.unsupportedFields, where, message);
    };
    const Json* outbounds = field(outbound, "outbounds");
    if (name.empty() || !outbounds || !outbounds->is_array() || outbounds->empty()) {
        warn(at, "selector/urltest requires tag and a non-empty outbounds list");
        return;
    }
    const auto head = qvImportPolicyNameText(name);
    if (!head) {
        warn(at, "policy name '" + name +
                     "' cannot begin a line of the profile; the group was skipped");
        return;
    }
    Parts parts{type == "selector" ? "select" : "url-test"};
    Parts members;
    for (const auto& item : *outbounds) {
        const std::string reference = QVConfigImporter::stringValue(&item);
        if (reference.empty()) continue;
        const std::string member =
            QVConfigImporter::resolvedPolicyReference(reference, state.names);
        const auto written = qvImportGroupMemberText(member);
        if (!written) {
            warn(at + ".outbounds",
                 "member '" + reference + "' cannot be written into a group line and was dropped");
            continue;
        }
        members.push_back(member);
        parts.push_back(*written);
    }
    // The grammar reads option values raw up to the next comma.
    auto optionFits = [](const std::string& value) {
        return value.find_first_of(",\" \t") == std::string::npos &&
               QVLine::commentMarkerRangeInString(value).location == QVNotFound;
    };
    if (type == "urltest") {
        std::string url = text(outbound, "url");
        if (!url.empty() && !optionFits(url)) {
            warn(at + ".url",
                 "the URL cannot be written into a group line; the default test URL "
                 "was used");
            url.clear();
        }
        parts.push_back("url=" + (url.empty() ? std::string(QVPolicyGroupDefaultTestURL) : url));
        if (auto interval = QVConfigImporter::singBoxDurationSeconds(field(outbound, "interval")))
            parts.push_back("interval=" + *interval);
        if (const std::string tolerance = text(outbound, "tolerance"); !tolerance.empty()) {
            if (optionFits(tolerance))
                parts.push_back("tolerance=" + tolerance);
            else
                warn(at + ".tolerance",
                     "the value cannot be written into a group line and was "
                     "dropped");
        }
    } else {
        const std::string fallback =
            QVConfigImporter::resolvedPolicyReference(text(outbound, "default"), state.names);
        if (!fallback.empty()) {
            auto found = std::find(members.begin(), members.end(), fallback);
            if (found != members.end())
                parts.push_back("default=" + std::to_string(found - members.begin()));
        }
    }
    std::string line = *head + " = ";
    for (size_t i = 0; i < parts.size(); ++i) line += (i ? ", " : "") + parts[i];
    state.groupLines.push_back(std::move(line));
}

}  // namespace

void QVConfigImporter::convertSingBoxOutbound(const nlohmann::json& outbound, size_t index,
                                              QVSingBoxImportState& state) {
    if (!outbound.is_object()) return;
    const std::string at = indexedPath("outbounds", index);
    const std::string type = qv::detail::asciiLowercased(text(outbound, "type"));
    const std::string name = resolvedPolicyReference(text(outbound, "tag"), state.names);
    const std::string server = text(outbound, "server");
    const std::string port = text(outbound, "server_port");
    auto warn = [&](const std::string& where, const std::string& message) {
        addWarning(state.warnings, state.unsupportedFields, where, message);
    };

    if (type == "selector" || type == "urltest") {
        convertGroup(outbound, type, name, at, state);
        return;
    }
    if (type == "direct" || type == "block" || type == "dns") return;

    LineParts line;
    auto required = [&](std::initializer_list<std::string_view> values, const char* message) {
        bool complete = !name.empty();
        for (auto value : values) complete = complete && !value.empty();
        if (!complete) warn(at, message);
        return complete;
    };
    // Every branch builds its head here; options come after.
    enum class Options { TransportTLS, TLS, None };
    Options options = Options::None;
    bool runTLS = true;
    bool trojan = false;
    bool shadowsocks = false;
    std::vector<std::function<void()>> afterHead;

    if (type == "shadowsocks") {
        const std::string method = text(outbound, "method");
        const std::string password = text(outbound, "password");
        if (!required({server, port, method, password},
                      "shadowsocks requires tag/server/server_port/method/password"))
            return;
        line.word("ss");
        line.positional(server, "server");
        line.positional(port, "server_port");
        line.positional(method, "method");
        line.positional(password, "password");
        if (const UoT uot = udpOverTCP(outbound); uot.enabled) {
            line.word("udp-over-tcp=true");
            if (uot.version == 1) {
                line.word("udp-over-tcp-version=1");
            } else if (uot.version != 0 && uot.version != 2) {
                afterHead.push_back([&, version = uot.version] {
                    warn(at + ".udp_over_tcp.version",
                         std::to_string(version) + " is not a UoT version; 2 was used");
                });
            }
        }
        shadowsocks = true;
    } else if (type == "vmess" || type == "vless") {
        const std::string uuid = text(outbound, "uuid");
        if (!required({server, port, uuid}, type == "vmess"
                                                ? "vmess requires tag/server/server_port/uuid"
                                                : "vless requires tag/server/server_port/uuid"))
            return;
        line.word(type);
        line.positional(server, "server");
        line.positional(port, "server_port");
        line.keyed("uuid", uuid, "uuid");
        if (type == "vmess") {
            const std::string security = qv::detail::asciiLowercased(text(outbound, "security"));
            if (security == "none" || security == "aes-128-gcm" || security == "chacha20-poly1305")
                line.word("encrypt-method=" + security);
        } else if (const std::string flow = text(outbound, "flow"); !flow.empty()) {
            line.word("xtls=true");
            line.keyed("flow", flow, "flow");
        }
        options = Options::TransportTLS;
    } else if (type == "trojan") {
        const std::string password = text(outbound, "password");
        if (!required({server, port, password}, "trojan requires tag/server/server_port/password"))
            return;
        line.word("trojan");
        line.positional(server, "server");
        line.positional(port, "server_port");
        line.keyed("password", password, "password");
        options = Options::TransportTLS;
        trojan = true;
    } else if (type == "hysteria2") {
        const std::string password = text(outbound, "password");
        if (!required({server, port, password},
                      "hysteria2 requires tag/server/server_port/password"))
            return;
        line.word("hysteria2");
        line.positional(server, "server");
        line.positional(port, "server_port");
        line.keyed("auth", password, "password");
        line.keyed("up", text(outbound, "up_mbps"), "up_mbps");
        line.keyed("down", text(outbound, "down_mbps"), "down_mbps");
        if (const Json* obfs = field(outbound, "obfs"); obfs && obfs->is_object()) {
            line.keyed("obfs", text(*obfs, "type"), "obfs.type");
            line.keyed("obfs-password", text(*obfs, "password"), "obfs.password");
        } else {
            line.keyed("obfs", stringValue(obfs), "obfs");
        }
        options = Options::TLS;
    } else if (type == "tuic") {
        const std::string uuid = text(outbound, "uuid");
        const std::string password = text(outbound, "password");
        if (!required({server, port, uuid, password},
                      "tuic requires tag/server/server_port/uuid/password"))
            return;
        line.word("tuic");
        line.positional(server, "server");
        line.positional(port, "server_port");
        line.keyed("uuid", uuid, "uuid");
        line.keyed("password", password, "password");
        options = Options::TLS;
    } else if (type == "wireguard") {
        const std::string privateKey = text(outbound, "private_key");
        const std::string peerPublicKey = text(outbound, "peer_public_key");
        if (privateKey.empty() && !text(outbound, "system_interface").empty()) {
            warn(at,
                 "wireguard system_interface is not supported by QVNetKit; configure "
                 "private_key directly");
            return;
        }
        if (name.empty() || (privateKey.empty() && peerPublicKey.empty())) {
            warn(at, "wireguard requires tag and private_key or peer_public_key");
            return;
        }
        line.word("wireguard");
        // The grammar takes the field after the type word for the server, so
        // a port is written only behind one.
        if (!server.empty()) {
            line.positional(server, "server");
            if (!port.empty()) line.positional(port, "server_port");
        }
        line.keyed("private-key", privateKey, "private_key");
        line.keyed("peer-public-key", peerPublicKey, "peer_public_key");
        const auto self = sbSelfAddressesFromValue(field(outbound, "local_address"));
        if (auto v4 = self.find("v4"); v4 != self.end())
            line.keyed("self-ip", v4->second, "local_address");
        if (auto v6 = self.find("v6"); v6 != self.end())
            line.keyed("self-ip-v6", v6->second, "local_address");
        line.keyed("wg-mtu", text(outbound, "mtu"), "mtu");
        line.keyed("preshared-key", text(outbound, "pre_shared_key"), "pre_shared_key");
        line.quotedList("reserved", sbJoinedReservedFromValue(field(outbound, "reserved")),
                        "reserved");
        if (present(outbound, "peers"))
            afterHead.push_back([&] {
                warn(at + ".peers",
                     "QVNetKit configures a single WireGuard peer; the peers list was dropped");
            });
        runTLS = false;
    } else if (type == "http" || type == "socks") {
        if (!required({server, port}, type == "http"
                                          ? "http outbound requires tag/server/server_port"
                                          : "socks outbound requires tag/server/server_port"))
            return;
        const Json* tls = field(outbound, "tls");
        const bool secure = tls && tls->is_object() && truthy(*tls, "enabled");
        line.word(type == "http" ? (secure ? "https" : "http")
                                 : (secure ? "socks5-tls" : "socks5"));
        line.positional(server, "server");
        line.positional(port, "server_port");
        line.positional(text(outbound, "username"), "username");
        line.positional(text(outbound, "password"), "password");
        if (type == "socks" && udpOverTCP(outbound).enabled)
            afterHead.push_back([&] {
                warn(at + ".udp_over_tcp",
                     "UDP over TCP is not available for a SOCKS policy; its UDP uses the server's "
                     "SOCKS5 UDP relay instead");
            });
        options = Options::TLS;
        runTLS = secure;
    } else if (type == "shadowtls") {
        const std::string password = text(outbound, "password");
        if (!required({server, port, password},
                      "shadowtls requires tag/server/server_port/password"))
            return;
        afterHead.push_back([&, version = text(outbound, "version")] {
            if (version.empty()) {
                warn(at + ".version",
                     "sing-box defaults ShadowTLS to version 1, which is not implemented; this "
                     "outbound was converted as v3 -- set version: 3 on the server to match");
            } else if (version != "3") {
                warn(at + ".version", "ShadowTLS v" + version +
                                          " is not implemented; QVNetKit speaks v3 only, and "
                                          "this outbound was converted as v3");
            }
        });
        line.word("shadowtls");
        line.positional(server, "server");
        line.positional(port, "server_port");
        line.keyed("password", password, "password");
        options = Options::TLS;
    } else if (type == "anytls") {
        const std::string password = text(outbound, "password");
        if (!required({server, port, password}, "anytls requires tag/server/server_port/password"))
            return;
        line.word("anytls");
        line.positional(server, "server");
        line.positional(port, "server_port");
        line.positional(password, "password");
        options = Options::TLS;
    } else if (type == "ssh") {
        std::string user = text(outbound, "user");
        if (user.empty()) user = text(outbound, "username");
        if (!required({server, port, user}, "ssh outbound requires tag/server/server_port/user"))
            return;
        line.word("ssh");
        line.positional(server, "server");
        line.positional(port, "server_port");
        line.positional(user, "user");
        line.keyed("password", text(outbound, "password"), "password");
        line.bare("private-key", text(outbound, "private_key"), "private_key");
        Parts hostKeys;
        size_t droppedHostKeys = 0;
        for (const Json* item : listItems(field(outbound, "host_key"))) {
            std::string key = stringValue(item);
            if (key.empty()) continue;
            if (key.find_first_of("\",") != std::string::npos) {
                ++droppedHostKeys;
                continue;
            }
            hostKeys.push_back(std::move(key));
        }
        if (!hostKeys.empty()) {
            std::string joined;
            for (const auto& key : hostKeys) joined += (joined.empty() ? "" : ", ") + key;
            line.quotedList("server-fingerprint", joined, "host_key");
        }
        afterHead.push_back([&, droppedHostKeys] {
            for (size_t i = 0; i < droppedHostKeys; ++i)
                warn(at + ".host_key",
                     "a host_key entry contains a quote or comma and cannot be written into the "
                     "policy line; it was dropped");
            for (const char* key : {"private_key_path", "private_key_passphrase",
                                    "host_key_algorithms", "client_version"})
                if (present(outbound, key))
                    warn(at + "." + key, std::string("ssh option '") + key +
                                             "' has no QVNetKit equivalent and was dropped");
        });
        runTLS = false;
    } else {
        warn(at, "unsupported outbound type " + type);
        return;
    }

    if (!line.unwritableField.empty()) {
        warn(at + "." + line.unwritableField, kUnwritableField);
        return;
    }
    const auto head = qvImportPolicyNameText(name);
    if (!head) {
        warn(at, "policy name '" + name +
                     "' cannot begin a line of the profile; the outbound was skipped");
        return;
    }
    for (auto& step : afterHead) step();
    Parts& parts = line.parts;
    if (options == Options::TransportTLS)
        appendSBTransportOptions(outbound, parts, at, state.warnings);
    if (options != Options::None && runTLS) appendSBTLSOptions(outbound, parts, at, state.warnings);
    if (trojan && !contains(parts, "tls=true") && !contains(parts, "grpc=true"))
        state.warnings.push_back(at +
                                 ": trojan without tls.enabled is imported without TLS; add "
                                 "tls=true unless the server really speaks plaintext");
    if (shadowsocks)
        appendSBShadowsocksPlugin(outbound, parts, at, state.warnings, state.unsupportedFields);
    appendSBCommonOptions(outbound, parts, at, state.names, state.warnings,
                          state.unsupportedFields);
    std::string text = *head + " = ";
    for (size_t i = 0; i < parts.size(); ++i) text += (i ? ", " : "") + parts[i];
    state.proxyLines.push_back(std::move(text));
}

void QVConfigImporter::convertSingBoxEndpoint(const nlohmann::json& endpoint, size_t index,
                                              QVSingBoxImportState& state) {
    if (!endpoint.is_object()) return;
    const std::string at = indexedPath("endpoints", index);
    const std::string type = qv::detail::asciiLowercased(text(endpoint, "type"));
    const std::string tag = text(endpoint, "tag");
    const std::string name = resolvedPolicyReference(tag, state.names);
    auto warn = [&](const std::string& where, const std::string& message) {
        addWarning(state.warnings, state.unsupportedFields, where, message);
    };

    if (type == "wireguard") {
        if (truthy(endpoint, "system")) {
            warn(at,
                 "a system WireGuard interface is not supported by QVNetKit; configure "
                 "private_key directly");
            return;
        }
        const std::string privateKey = text(endpoint, "private_key");
        const Json* peer = nullptr;
        size_t peerCount = 0;
        size_t peerIndex = 0;
        if (const Json* peers = field(endpoint, "peers"); peers && peers->is_array()) {
            for (size_t i = 0; i < peers->size(); ++i) {
                if (!(*peers)[i].is_object()) continue;
                if (!peer) {
                    peer = &(*peers)[i];
                    peerIndex = i;
                }
                ++peerCount;
            }
        }
        const std::string address = peer ? text(*peer, "address") : "";
        const std::string port = peer ? text(*peer, "port") : "";
        const std::string publicKey = peer ? text(*peer, "public_key") : "";
        if (name.empty() || privateKey.empty() || !peer || address.empty() || port.empty() ||
            publicKey.empty()) {
            warn(at,
                 "wireguard endpoint requires tag, private_key and a peer with address, port "
                 "and public_key");
            return;
        }
        const auto head = qvImportPolicyNameText(name);
        if (!head) {
            warn(at, "policy name '" + name +
                         "' cannot begin a line of the profile; the endpoint was skipped");
            return;
        }
        std::string detour;
        if (const std::string written = text(endpoint, "detour"); !written.empty()) {
            detour = resolvedPolicyReference(written, state.names);
            if (qv::detail::asciiLowercased(detour) == "direct") detour.clear();
        }
        std::optional<std::string> detourText;
        if (!detour.empty() && !(detourText = qvImportKeyedValueText(detour))) {
            warn(at + ".detour", kUnwritableField);
            return;
        }
        if (peerCount > 1)
            warn(at + ".peers", "QVNetKit configures a single WireGuard peer; " +
                                    std::to_string(peerCount - 1) + " extra peer(s) were dropped");
        Parts allowedIPs;
        for (const Json* item : listItems(field(*peer, "allowed_ips"))) {
            std::string ip = stringValue(item);
            if (ip.empty()) continue;
            // The section reads the list split at commas: one entry must not
            // become several, such as a default route the peer never named.
            if (ip.find(',') != std::string::npos) {
                warn(at + ".peers[" + std::to_string(peerIndex) + "].allowed_ips",
                     "an allowed_ips entry holds a comma, which the allowed-ips list would read "
                     "as several entries; it was dropped");
                continue;
            }
            allowedIPs.push_back(std::move(ip));
        }

        // The section name is drawn from the policy name, so it can hold
        // what the policy name holds; it is checked before it is taken.
        std::unordered_set<std::string> trial = state.usedWireGuardSectionNames;
        const auto sectionText =
            qvImportKeyedValueText(sbWireGuardSectionNameForPolicyName(name, trial));
        if (!sectionText) {
            warn(at + ".tag", kUnwritableField);
            return;
        }
        const std::string section =
            sbWireGuardSectionNameForPolicyName(name, state.usedWireGuardSectionNames);
        QVImportLines lines;
        auto add = [&](const char* key, const std::string& value) {
            if (!value.empty()) lines.push_back(std::string(key) + " = " + value);
        };
        add("server", address);
        add("port", port);
        add("private-key", privateKey);
        add("peer-public-key", publicKey);
        const auto self = sbSelfAddressesFromValue(field(endpoint, "address"));
        if (auto v4 = self.find("v4"); v4 != self.end()) add("self-ip", v4->second);
        if (auto v6 = self.find("v6"); v6 != self.end()) add("self-ip-v6", v6->second);
        add("preshared-key", text(*peer, "pre_shared_key"));
        if (auto keepalive = QVConfigImporter::singBoxDurationSeconds(field(*peer, "persistent_keepalive_interval")))
            add("keepalive", *keepalive);
        add("wg-mtu", text(endpoint, "mtu"));
        add("reserved", sbJoinedReservedFromValue(field(*peer, "reserved")));
        std::string joinedIPs;
        for (const auto& ip : allowedIPs) joinedIPs += (joinedIPs.empty() ? "" : ", ") + ip;
        add("allowed-ips", joinedIPs);
        state.wireGuardSections.push_back({section, std::move(lines)});

        std::string line = *head + " = wireguard, section-name=" + *sectionText;
        if (detourText) line += ", underlying-proxy=" + *detourText;
        state.proxyLines.push_back(std::move(line));
        return;
    }

    if (type == "tailscale") {
        const std::string* mapped = state.names.find(tag);
        if (tag.empty() || !mapped || *mapped != "TAILSCALE" || !state.tailscaleLines.empty()) {
            warn(at,
                 "QVNetKit runs one Tailscale instance per profile; this second tailscale "
                 "endpoint was dropped and references to it stay unresolved");
            return;
        }
        if (const std::string detour = text(endpoint, "detour"); !detour.empty()) {
            const std::string resolved = resolvedPolicyReference(detour, state.names);
            if (!resolved.empty() && qv::detail::asciiLowercased(resolved) != "direct") {
                warn(at + ".detour",
                     "tailscale endpoint dials through '" + detour +
                         "', which QVNetKit's Tailscale cannot do; no [Tailscale] section was "
                         "emitted and references to it are refused rather than connecting "
                         "directly");
                return;
            }
        }
        const std::string authKey = text(endpoint, "auth_key");
        const std::string controlURL = text(endpoint, "control_url");
        if (authKey.empty()) {
            warn(at,
                 "tailscale endpoint has no auth_key; QVNetKit cannot log in interactively, "
                 "so no [Tailscale] section was emitted and references to it stay "
                 "unresolved");
            return;
        }
        // The section's own check decides, so an imported key is refused here
        // exactly when the section would refuse it.
        std::map<std::string, std::string> entries{{"auth-key", authKey}};
        if (!controlURL.empty()) entries["control-server"] = controlURL;
        if (auto config = QVTailscaleConfig::configWithDictionary(entries);
            !config || !config->authKeyUsable()) {
            warn(at + ".auth_key", std::string("auth_key must be a ") +
                                       QVTailscaleOfficialAuthKeyPrefix +
                                       " pre-authenticated key when using the official control "
                                       "plane; no [Tailscale] section was emitted");
            return;
        }
        QVImportLines& lines = state.tailscaleLines;
        lines.push_back("auth-key = " + authKey);
        if (!controlURL.empty()) lines.push_back("control-server = " + controlURL);
        if (const std::string hostname = text(endpoint, "hostname"); !hostname.empty())
            lines.push_back("hostname = " + hostname);
        if (const std::string exitNode = text(endpoint, "exit_node"); !exitNode.empty())
            lines.push_back("exit-node = " + exitNode);
        if (present(endpoint, "accept_routes"))
            lines.push_back(std::string("accept-routes = ") +
                            (truthy(endpoint, "accept_routes") ? "true" : "false"));
        if (present(endpoint, "advertise_exit_node"))
            lines.push_back(std::string("advertise-exit-node = ") +
                            (truthy(endpoint, "advertise_exit_node") ? "true" : "false"));
        if (const Json* routes = field(endpoint, "advertise_routes");
            routes && routes->is_array()) {
            std::string joined;
            for (const auto& route : *routes) {
                std::string value = stringValue(&route);
                if (value.empty()) continue;
                // Split at commas by the section, one entry could advertise
                // routes the profile never listed.
                if (value.find(',') != std::string::npos) {
                    warn(at + ".advertise_routes",
                         "an advertise_routes entry holds a comma, which the advertise-routes "
                         "list would read as several routes; it was dropped");
                    continue;
                }
                joined += (joined.empty() ? "" : ", ") + value;
            }
            if (!joined.empty()) lines.push_back("advertise-routes = " + joined);
        }
        for (const char* key :
             {"state_directory", "ephemeral", "exit_node_allow_lan_access", "udp_timeout"})
            if (present(endpoint, key))
                warn(at + "." + key, std::string("tailscale option '") + key +
                                         "' has no QVNetKit equivalent and was dropped");
        return;
    }

    warn(at, "endpoint type '" + (type.empty() ? std::string("(missing)") : type) +
                 "' has no QVNetKit equivalent; references to it stay unresolved");
}
