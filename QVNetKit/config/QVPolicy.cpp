#include "QVPolicy.h"

#include <set>
#include <unordered_map>
#include <unordered_set>

#include "QVLineText.h"
#include "qv_config.h"
#include "qv_policy.h"
#include "ssh_host_key_pin.h"

using namespace qv::detail;

namespace {

// ---- Tables, built once ----

const std::unordered_set<std::string>& knownOptionKeys() {
    static const std::unordered_set<std::string> keys = {"alpn",
                                                         "auth",
                                                         "cert-fingerprint-sha256",
                                                         "cert-fp",
                                                         "client-fingerprint",
                                                         "down",
                                                         "download-bandwidth",
                                                         "encrypt-method",
                                                         "fingerprint",
                                                         "flow",
                                                         "grpc",
                                                         "grpc-multi-mode",
                                                         "grpc-service-name",
                                                         "idle-timeout",
                                                         "keepalive",
                                                         "masque-mode",
                                                         "masque-token",
                                                         "mode",
                                                         "mtu",
                                                         "multiplex",
                                                         "mux",
                                                         "obfs",
                                                         "obfs-host",
                                                         "obfs-param",
                                                         "obfs-password",
                                                         "obfs_param",
                                                         "password",
                                                         "peer-public-key",
                                                         "persistent-keepalive",
                                                         "preshared-key",
                                                         "private-key",
                                                         "protocol",
                                                         "protocol-param",
                                                         "protocol_param",
                                                         "public-key",
                                                         "reality",
                                                         "reserved",
                                                         "reuse",
                                                         "salamander-password",
                                                         "self-ip",
                                                         "self-ip-v6",
                                                         "server-cert-fingerprint-sha256",
                                                         "server-fingerprint",
                                                         "server-name",
                                                         "servername",
                                                         "short-id",
                                                         "skip-cert-verify",
                                                         "sni",
                                                         "spiderx",
                                                         "stop",
                                                         "test-url",
                                                         "tfo",
                                                         "tls",
                                                         "token",
                                                         "udp-over-tcp",
                                                         "udp-over-tcp-version",
                                                         "udp-relay",
                                                         "underlying-proxy",
                                                         "up",
                                                         "upload-bandwidth",
                                                         "username",
                                                         "uuid",
                                                         "wg-mtu",
                                                         "ws",
                                                         "ws-header",
                                                         "ws-headers",
                                                         "ws-mux",
                                                         "ws-path",
                                                         "xtls",
                                                         "jc",
                                                         "jmin",
                                                         "jmax",
                                                         "s1",
                                                         "s2",
                                                         "s3",
                                                         "s4",
                                                         "h1",
                                                         "h2",
                                                         "h3",
                                                         "h4",
                                                         "i1",
                                                         "i2",
                                                         "i3",
                                                         "i4",
                                                         "i5",
                                                         "ech",
                                                         "ech-config",
                                                         "ech-config-list",
                                                         "ech-public-name",
                                                         "xhttp",
                                                         "xhttp-mode",
                                                         "xhttp-path",
                                                         "xhttp-host",
                                                         "xhttp-headers",
                                                         "xhttp-max-post-bytes",
                                                         "xhttp-min-post-interval",
                                                         "xhttp-padding",
                                                         "xhttp-xmux-max-concurrency",
                                                         "xhttp-xmux-max-connections",
                                                         "xhttp-xmux-max-reuse-times",
                                                         "xhttp-xmux-max-lifetime",
                                                         "xhttp-download-server",
                                                         "xhttp-download-port",
                                                         "interface",
                                                         "allow-other-interface",
                                                         "dns-follow-interface",
                                                         "ip-version",
                                                         "hybrid",
                                                         "tos",
                                                         "ecn",
                                                         "block-quic",
                                                         "test-timeout",
                                                         "test-udp",
                                                         "no-error-alert",
                                                         "mptcp",
                                                         "client-cert",
                                                         "udp-port",
                                                         "server-cert-verify-name",
                                                         "skip-common-name-verify",
                                                         "allowinsecure",
                                                         "peer",
                                                         "obfsparam",
                                                         "obfs-uri",
                                                         "path",
                                                         "method",
                                                         "user",
                                                         "publickey",
                                                         "privatekey",
                                                         "ip",
                                                         "udp"};
    return keys;
}

const std::unordered_map<std::string, std::string>& keyAliases() {
    static const std::unordered_map<std::string, std::string> aliases = {
        {"server-cert-fingerprint-sha256", "cert-fingerprint-sha256"},
        {"servername", "sni"},
        {"obfs-host", "obfs_param"},
        {"obfs-param", "obfs_param"},
        {"protocol-param", "protocol_param"},
        {"persistent-keepalive", "keepalive"},
        {"mtu", "wg-mtu"},
        {"download-bandwidth", "down"},
        {"upload-bandwidth", "up"},
        {"salamander-password", "obfs-password"},
        {"ws-header", "ws-headers"},
        {"client-fingerprint", "fingerprint"},
        {"allowinsecure", "skip-cert-verify"},
        {"skip-common-name-verify", "skip-cert-verify"},
        {"peer", "sni"},
        {"method", "encrypt-method"},
        {"obfs-uri", "ws-path"},
        {"publickey", "peer-public-key"},
        {"privatekey", "private-key"},
        {"udp", "udp-relay"}};
    return aliases;
}

const std::set<std::string>& shadowsocksObfsSet() {
    static const std::set<std::string> set = {
        "http", "tls", "plain", "http_simple", "http_post", "tls1.2_ticket_auth", "none"};
    return set;
}

// ---- Field split and cleaning ----

std::string cleanField(std::string_view field) {
    auto parts = splitOnce(field, "=");
    if (parts.size() == 2) {
        std::string key = qv_policy_unquote_value(trimWhitespaceAndNewlines(parts[0]));
        key = QVPolicy::canonicalOptionKey(key);
        std::string value = qv_policy_unquote_value(trimWhitespaceAndNewlines(parts[1]));
        return key + "=" + value;
    }
    return qv_policy_unquote_value(trimWhitespaceAndNewlines(field));
}

struct Item {
    std::string key;    // as cleaned (alias replaced, letters as written)
    std::string lower;  // key in lower case
    std::string value;
};

// A field holding "=" split at its first one.
std::optional<Item> itemOf(const std::string& field) {
    auto parts = splitOnce(field, "=");
    if (parts.size() != 2) return std::nullopt;
    return Item{parts[0], toLowerASCII(parts[0]), parts[1]};
}

bool isOptionItem(const std::string& field) {
    auto parts = splitOnce(field, "=");
    if (parts.size() != 2) return false;
    std::string key = toLowerASCII(qv_policy_unquote_value(trimWhitespaceAndNewlines(parts[0])));
    return knownOptionKeys().count(key) > 0;
}

int64_t portOf(std::string_view field) { return integerValue(field); }

// ---- SSH host-key pins ----

// The error text for a pin that cannot name a host key; nullopt for a good one.
std::optional<std::string> sshHostKeyPinError(std::string_view pin) {
    std::string reason;
    if (ssh_host_key_pin_digest(pin, &reason)) return std::nullopt;
    return reason;
}

// Removes ",http(s)://... .module" runs: from the first such address to the
// last ".module" after it, as a greedy expression would.
std::string removeModuleAddresses(std::string text) {
    size_t a = text.find(",http://"), b = text.find(",https://");
    size_t start = std::min(a, b);
    if (start == std::string::npos) return text;
    size_t afterScheme = text.find("://", start) + 3;
    size_t mod = text.rfind(".module");
    if (mod == std::string::npos || mod < afterScheme) {
        // The earlier scheme had no ".module" after it; a later one cannot either.
        return text;
    }
    text.erase(start, mod + 7 - start);
    return text;
}

}  // namespace

// ---- QVPolicy ----

QVPolicy::QVPolicy() : tranOptions(std::make_shared<QVPolicyTransferOptions>()) {}

QVPolicy::QVPolicy(const QVPolicy& other)
    : QVLine(other),
      type(other.type),
      name(other.name),
      host(other.host),
      port(other.port),
      username(other.username),
      password(other.password),
      method(other.method),
      protocol(other.protocol),
      protocol_param(other.protocol_param),
      obfs(other.obfs),
      obfs_param(other.obfs_param),
      tranOptions(std::make_shared<QVPolicyTransferOptions>(
          other.tranOptions ? *other.tranOptions : QVPolicyTransferOptions())) {}

QVPolicy& QVPolicy::operator=(const QVPolicy& other) {
    if (this == &other) return *this;
    QVLine::operator=(other);
    type = other.type;
    name = other.name;
    host = other.host;
    port = other.port;
    username = other.username;
    password = other.password;
    method = other.method;
    protocol = other.protocol;
    protocol_param = other.protocol_param;
    obfs = other.obfs;
    obfs_param = other.obfs_param;
    tranOptions = std::make_shared<QVPolicyTransferOptions>(
        other.tranOptions ? *other.tranOptions : QVPolicyTransferOptions());
    return *this;
}

bool QVPolicy::isKnownOptionKey(std::string_view lowerKey) {
    return knownOptionKeys().count(std::string(lowerKey)) > 0;
}

std::string QVPolicy::canonicalOptionKey(std::string_view key) {
    auto it = keyAliases().find(toLowerASCII(key));
    return it == keyAliases().end() ? std::string(key) : it->second;
}

void QVPolicy::resetPolicyFields() {
    type = 0;
    name.clear();
    host.clear();
    port = 0;
    username.clear();
    password.clear();
    method.clear();
    protocol.clear();
    protocol_param.clear();
    obfs.clear();
    obfs_param.clear();
    tranOptions = std::make_shared<QVPolicyTransferOptions>();
    error.reset();
    errorIsAdvisory = false;
}

void QVPolicy::setHost(std::string_view text) { host = formatURLHost(text); }

std::string QVPolicy::rawSummary() const { return lineSummary(oriString); }

bool QVPolicy::refuse(std::string message) {
    QVLOG_SOURCE(*this, QVLogLevelWarning, "%s", message.c_str());
    error = std::move(message);
    errorIsAdvisory = false;
    return false;
}

void QVPolicy::passItem(std::string_view key, std::string_view value) {
    tranOptions->setWithConfig(key, value);
}

void QVPolicy::passLegacyWebSocketItem(std::string_view key, std::string_view value) {
    std::string k = toLowerASCII(trimWhitespaceAndNewlines(key));
    if (k == "obfs") {
        std::string v = toLowerASCII(value);
        if (v == "websocket" || v == "ws") return passItem("ws", "true");
    } else if (k == "path") {
        return passItem("ws-path", value);
    }
    passItem(key, value);
}

bool QVPolicy::initWithString(std::string_view text) {
    resetPolicyFields();
    if (!QVLine::initWithString(text)) return false;

    auto head = splitOnce(string, "=");
    if (head.size() < 2)
        return refuse(
            format("Policy parser fail: could not split name and type (expected "
                   "'name=type,...' format). Raw: %s",
                   rawSummary().c_str()));
    name = qv_policy_unquote_value(trimSpaces(splitOnce(oriString, "=")[0]));

    std::vector<std::string> fields;
    for (auto& f : qv_split_commas(head[1], false)) fields.push_back(cleanField(f));
    std::string typeWord = toLowerASCII(fields[0]);
    if (!parseFieldForm(typeWord, fields)) return false;
    // Every grammar reads the port as an integer; one that no port can have
    // (negative, above 65535, too long for 64 bits) is refused rather than
    // kept or written back as another number.
    if (port < 0 || port > 65535)
        return refuse(format("%s policy parser fail: the port is outside 0 to 65535. Raw: %s",
                             typeString().c_str(), rawSummary().c_str()));
    return true;
}

bool QVPolicy::parseFieldForm(const std::string& typeWord, const std::vector<std::string>& fields) {
    auto& opts = *tranOptions;
    const size_t count = fields.size();
    size_t positionalEnd = count;
    for (size_t i = 1; i < count; ++i) {
        if (isOptionItem(fields[i])) {
            positionalEnd = i;
            break;
        }
    }
    auto hostAndPort = [&] {
        setHost(fields[1]);
        port = portOf(fields[2]);
    };
    // The summary costs a redaction pass: made only for a message.
    auto raw = [this] { return rawSummary(); };

    if (typeWord == "direct" || typeWord == "reject") {
        type = typeWord == "direct" ? QVPolicyTypeDirect : QVPolicyTypeReject;
        for (size_t i = 1; i < count; ++i) {
            std::string key = toLowerASCII(splitOnce(fields[i], "=")[0]);
            if (!key.empty()) opts.recordUnsupportedOptionKey(key);
        }
        return true;
    }

    if (typeWord == "http" || typeWord == "https" || typeWord == "socks5" ||
        typeWord == "socks5-tls") {
        const char* label = "HTTP";
        if (typeWord == "http") {
            type = QVPolicyTypeHTTP;
        } else if (typeWord == "https") {
            type = QVPolicyTypeHTTPS;
            label = "HTTPS";
            opts.tls = true;
        } else if (typeWord == "socks5") {
            type = QVPolicyTypeSOCKS5;
            label = "SOCKS5";
        } else {
            type = QVPolicyTypeSOCKS5TLS;
            label = "SOCKS5-TLS";
            opts.tls = true;
        }
        if (positionalEnd < 3)
            return refuse(
                format("%s policy parser fail: expected a host and port before any "
                       "option, got %lu field(s). Raw: %s",
                       label, (unsigned long)positionalEnd, raw().c_str()));
        hostAndPort();
        std::vector<std::string> unnamed;
        for (size_t i = 3; i < count; ++i) {
            if (!isOptionItem(fields[i])) {
                unnamed.push_back(fields[i]);
                continue;
            }
            auto item = *itemOf(fields[i]);
            if (item.lower == "username") username = item.value;
            if (item.lower == "password") password = item.value;
            passItem(item.key, item.value);
        }
        if (unnamed.size() >= 3)
            return refuse(format(
                "%s policy parser fail: %lu unnamed fields after the port, "
                "expected at most a username and password. Raw: %s",
                toUpperASCII(typeWord).c_str(), (unsigned long)unnamed.size(), raw().c_str()));
        if (unnamed.size() >= 1) username = unnamed[0];
        if (unnamed.size() == 2) password = unnamed[1];
        return true;
    }

    if (typeWord == "trojan" || typeWord == "vmess" || typeWord == "vless") {
        const char* label = typeWord == "trojan"  ? "Trojan"
                            : typeWord == "vmess" ? "VMess"
                                                  : "VLESS";
        const char* credential = typeWord == "trojan" ? "password=X" : "uuid=X";
        if (count < 4)
            return refuse(
                format("%s policy parser fail: expected at least 4 fields "
                       "(type,host,port,%s), got %lu. Raw: %s",
                       label, credential, (unsigned long)count, raw().c_str()));
        type = typeWord == "trojan"  ? QVPolicyTypeTrojan
               : typeWord == "vmess" ? QVPolicyTypeVMess
                                     : QVPolicyTypeVLESS;
        hostAndPort();
        for (size_t i = 3; i < count; ++i) {
            auto item = itemOf(fields[i]);
            if (!item) continue;
            if (type == QVPolicyTypeTrojan) {
                if (item->lower == "password") password = item->value;
            } else if (type == QVPolicyTypeVMess) {
                if (item->lower == "uuid" || item->lower == "username" || item->lower == "password")
                    password = item->value;
                if (item->lower == "encrypt-method") method = toLowerASCII(item->value);
            } else {
                if (item->lower == "uuid" || item->lower == "password") password = item->value;
            }
            passLegacyWebSocketItem(item->key, item->value);
        }
        if (password.empty()) {
            if (type == QVPolicyTypeTrojan)
                return refuse(format("Trojan policy with no password raw=%s", raw().c_str()));
            return refuse(format("%s policy with no UUID raw=%s", label, raw().c_str()));
        }
        // Trojan has no TLS unless the line asks for it; sni= or
        // skip-cert-verify= alone do not turn it on, so the mistake is easy
        // and the cost (the password readable on the wire) is high.
        if (type == QVPolicyTypeTrojan && !opts.tls)
            QVLOG_SOURCE(*this, QVLogLevelWarning,
                         "Trojan policy %s has no tls=true: its password travels in the clear",
                         redactedString(name, 64).c_str());
        opts.recordMuxRefusedForXHTTP();
        return true;
    }

    if (typeWord == "ssh") {
        if (count < 4)
            return refuse(
                format("SSH policy parser fail: expected at least 4 fields "
                       "(type,host,port,username), got %lu. Raw: %s",
                       (unsigned long)count, raw().c_str()));
        type = QVPolicyTypeSSH;
        hostAndPort();
        size_t start = 3;
        if (!isOptionItem(fields[3])) {
            username = fields[3];
            start = 4;
        }
        for (size_t i = start; i < count; ++i) {
            auto item = itemOf(fields[i]);
            if (!item) continue;
            if (item->lower == "password") {
                password = item->value;
            } else if (item->lower == "username") {
                username = item->value;
            } else if (item->lower == "server-fingerprint") {
                // The comma split cut a pin list apart: gather the fields up to
                // the next option item.
                std::vector<std::string> texts{item->value};
                while (i + 1 < count && !isOptionItem(fields[i + 1])) texts.push_back(fields[++i]);
                std::vector<std::string> pins;
                for (auto& t : texts)
                    for (auto& piece : splitAll(t, ",")) {
                        auto p = trimSpaces(piece);
                        if (!p.empty()) pins.emplace_back(p);
                    }
                size_t usable = 0;
                for (auto& pin : pins) {
                    if (auto err = sshHostKeyPinError(pin)) {
                        QVLOG_SOURCE(*this, QVLogLevelWarning,
                                     "SSH policy %s: server-fingerprint entry ignored, %s: %s",
                                     redactedString(name, 64).c_str(), err->c_str(),
                                     boundedString(pin, 64).c_str());
                    } else {
                        ++usable;
                    }
                }
                if (usable == 0)
                    QVLOG_SOURCE(*this, QVLogLevelWarning,
                                 "SSH policy %s: server-fingerprint has no usable entry; every "
                                 "connection through it will be refused",
                                 redactedString(name, 64).c_str());
                opts.setWithConfig("server-fingerprint", pins);
            } else if (item->lower == "private-key") {
                // Keys hold characters the field cleaning would alter, so they
                // are taken from the line as read (without its comment).
                for (auto& piece : splitAll(contentStringOfString(oriString), ",")) {
                    if (toLowerASCII(piece).find("private-key") == std::string::npos) continue;
                    auto kv = splitOnce(piece, "=");
                    if (kv.size() == 2) passItem("private-key", removeAll(kv[1], ' '));
                }
            } else {
                passItem(item->key, item->value);
            }
        }
        if (username.empty())
            return refuse(format("SSH policy requires a username raw=%s", raw().c_str()));
        return true;
    }

    if (typeWord == "anytls") {
        if (count < 4)
            return refuse(
                format("AnyTLS policy parser fail: expected at least 4 fields "
                       "(type,host,port,password), got %lu. Raw: %s",
                       (unsigned long)count, raw().c_str()));
        type = QVPolicyTypeAnyTLS;
        hostAndPort();
        size_t start = 3;
        if (!isOptionItem(fields[3])) {
            password = fields[3];
            start = 4;
        }
        opts.paddingStopCount = -1;
        for (size_t i = start; i < count; ++i) {
            auto item = itemOf(fields[i]);
            if (!item) continue;
            if (item->lower == "password") password = item->value;
            passItem(item->key, item->value);
        }
        if (password.empty())
            return refuse(format("AnyTLS policy requires a password raw=%s", raw().c_str()));
        if (!opts.completeCheck())
            return refuse(format("AnyTLS policy padding scheme parser fail raw=%s", raw().c_str()));
        return true;
    }

    if (typeWord == "tuic" || typeWord == "tuic-v5") {
        if (count < 4)
            return refuse(
                format("TUIC policy parser fail: expected at least 4 fields "
                       "(type,host,port,uuid=X), got %lu. Raw: %s",
                       (unsigned long)count, raw().c_str()));
        type = QVPolicyTypeTUIC;
        hostAndPort();
        bool hasToken = false;
        for (size_t i = 3; i < count; ++i) {
            auto item = itemOf(fields[i]);
            if (!item) continue;
            if (item->lower == "uuid" || item->lower == "user") username = item->value;
            if (item->lower == "password") password = item->value;
            if (item->lower == "token") hasToken = true;
            passItem(item->key, item->value);
        }
        if (username.empty() || password.empty()) {
            if (hasToken)
                return refuse(
                    format("TUIC policy uses the v4 `token` form, which QVNetKit does "
                           "not implement; use TUIC v5 (uuid= and password=) raw=%s",
                           raw().c_str()));
            return refuse(format("TUIC policy requires uuid and password raw=%s", raw().c_str()));
        }
        return true;
    }

    if (typeWord == "hysteria2") {
        if (count < 4)
            return refuse(
                format("Hysteria2 policy parser fail: expected at least 4 fields "
                       "(type,host,port,auth=X), got %lu. Raw: %s",
                       (unsigned long)count, raw().c_str()));
        type = QVPolicyTypeHysteria2;
        hostAndPort();
        for (size_t i = 3; i < count; ++i) {
            auto item = itemOf(fields[i]);
            if (!item) continue;
            if (item->lower == "auth" || item->lower == "password") password = item->value;
            if (item->lower == "obfsparam")
                passItem("obfs-password", item->value);
            else
                passItem(item->key, item->value);
        }
        if (password.empty())
            return refuse(format("Hysteria2 policy requires auth raw=%s", raw().c_str()));
        if (!opts.obfsPassword.empty() && opts.obfs.empty()) opts.obfs = "salamander";
        return true;
    }

    if (typeWord == "wireguard" || typeWord == "amneziawg" || typeWord == "awg") {
        type = typeWord == "wireguard" ? QVPolicyTypeWireGuard : QVPolicyTypeAmneziaWG;
        for (size_t i = 1; i < count; ++i) {
            auto item = itemOf(fields[i]);
            if (!item) {
                if (i == 1) setHost(fields[i]);
                if (i == 2) port = portOf(fields[i]);
                continue;
            }
            std::string k = toLowerASCII(trimWhitespaceAndNewlines(item->key));
            if (k == "section-name") method = item->value;
            if (k == "private-key") password = item->value;
            if (k == "server") setHost(item->value);
            if (k == "port") port = portOf(item->value);
            if (k == "ip")
                passItem("self-ip", item->value);
            else
                passItem(item->key, item->value);
        }
        const char* label = type == QVPolicyTypeWireGuard ? "WireGuard" : "AmneziaWG";
        if (password.empty() && method.empty())
            return refuse(format("%s policy requires private-key or section-name raw=%s", label,
                                 raw().c_str()));
        if (opts.peerPublicKey.empty() && method.empty())
            return refuse(format("%s policy requires peer-public-key or section-name raw=%s", label,
                                 raw().c_str()));
        return true;
    }

    if (typeWord == "shadowtls") {
        if (count < 4)
            return refuse(
                format("ShadowTLS policy parser fail: expected at least 4 fields "
                       "(type,host,port,password=X), got %lu. Raw: %s",
                       (unsigned long)count, raw().c_str()));
        type = QVPolicyTypeShadowTLS;
        hostAndPort();
        for (size_t i = 3; i < count; ++i) {
            auto item = itemOf(fields[i]);
            if (!item) continue;
            if (item->lower == "password") password = item->value;
            passItem(item->key, item->value);
        }
        if (password.empty())
            return refuse(format("ShadowTLS policy requires password raw=%s", raw().c_str()));
        return true;
    }

    if (typeWord == "masque") {
        if (count < 3)
            return refuse(
                format("MASQUE policy parser fail: expected at least 3 fields "
                       "(type,host,port), got %lu. Raw: %s",
                       (unsigned long)count, raw().c_str()));
        type = QVPolicyTypeMASQUE;
        hostAndPort();
        for (size_t i = 3; i < count; ++i) {
            auto item = itemOf(fields[i]);
            if (!item) continue;
            if (item->lower == "token" || item->lower == "masque-token") password = item->value;
            passItem(item->key, item->value);
        }
        if (opts.masqueMode.empty()) opts.masqueMode = "connect-udp";
        return true;
    }

    if (typeWord == "tailscale")
        return refuse(
            format("'tailscale' is not a policy type — configure the [Tailscale] "
                   "section and reference the built-in TAILSCALE identifier instead "
                   "raw=%s",
                   raw().c_str()));

    if (typeWord == "custom") {
        std::string cleaned =
            removeModuleAddresses(removeAll(contentStringOfString(oriString), ' '));
        string = cleaned;
        auto parts = splitOnce(cleaned, "=");
        if (parts.size() < 2)
            return refuse(
                format("CUSTOM policy parser fail: could not split name and type after "
                       "cleanup. Raw: %s",
                       raw().c_str()));
        name = parts[0];
        std::vector<std::string> cf;
        for (auto& piece : splitAll(parts[1], ",")) cf.push_back(cleanField(piece));
        if (cf.size() < 5)
            return refuse(
                format("CUSTOM policy parser fail: expected at least 5 fields "
                       "(type,host,port,method,password), got %lu. Raw: %s",
                       (unsigned long)cf.size(), raw().c_str()));
        type = QVPolicyTypeSS;
        setHost(cf[1]);
        port = portOf(cf[2]);
        method = cf[3];
        password = cf[4];
        for (size_t i = 5; i < cf.size(); ++i) {
            auto item = itemOf(cf[i]);
            if (!item) continue;
            if (item->lower == "obfs") {
                obfs = toLowerASCII(item->value);
                continue;
            }
            if (item->lower == "obfs-host" || item->lower == "obfs_param")
                obfs_param = toLowerASCII(item->value);
            passItem(item->key, item->value);
        }
        return true;
    }

    if (typeWord == "ss") {
        bool named = count >= 4 && isOptionItem(fields[3]);
        if (!named && count < 5)
            return refuse(
                format("SS policy parser fail: expected at least 5 fields "
                       "(type,host,port,method,password), got %lu. Raw: %s",
                       (unsigned long)count, raw().c_str()));
        type = QVPolicyTypeSS;
        hostAndPort();
        size_t start = 3;
        if (!named) {
            method = fields[3];
            password = fields[4];
            start = 5;
        }
        for (size_t i = start; i < count; ++i) {
            auto item = itemOf(fields[i]);
            if (!item) continue;
            const std::string& k = item->lower;
            if (k == "obfs") {
                obfs = toLowerASCII(item->value);
            } else if (k == "obfs_param" || k == "obfsparam") {
                obfs_param = toLowerASCII(item->value);
            } else if (k == "path") {
                passItem("ws-path", item->value);
            } else if (k == "plugin" && toLowerASCII(item->value) == "none") {
                // "no plugin" says nothing.
            } else {
                if (k == "encrypt-method") method = toLowerASCII(item->value);
                if (k == "password") password = item->value;
                passItem(item->key, item->value);
            }
        }
        if (named && (method.empty() || password.empty()))
            return refuse(
                format("SS policy parser fail: named form requires encrypt-method and "
                       "password. Raw: %s",
                       raw().c_str()));
        if (obfs == "websocket" || obfs == "ws") {
            passItem("ws", "true");
            if (!obfs_param.empty()) {
                auto headers = opts.wsHeader;
                bool hasHost = false;
                for (auto& [k, v] : headers)
                    if (equalsIgnoreCase(k, "Host")) hasHost = true;
                if (!hasHost) headers["Host"] = obfs_param;
                opts.wsHeader = std::move(headers);
            }
            obfs.clear();
            obfs_param.clear();
        }
        if (!opts.wsEnable) {
            if (!obfs.empty() && !shadowsocksObfsSet().count(obfs)) {
                error = format(
                    "Shadowsocks over WebSocket (the v2ray-plugin transport) is written "
                    "ws=true, with ws-path= and ws-headers=; obfs=%s is not read, so "
                    "this policy would connect as plain Shadowsocks",
                    obfs.c_str());
                errorIsAdvisory = true;
                QVLOG_SOURCE(*this, QVLogLevelWarning,
                             "SS policy asks for obfs=%s; Shadowsocks over WebSocket is written "
                             "ws=true raw=%s",
                             redactedString(obfs, 64).c_str(), raw().c_str());
            } else if (opts.tls) {
                error =
                    "Shadowsocks tls=true only applies with ws=true (the v2ray-plugin "
                    "transport); this policy connects without TLS";
                errorIsAdvisory = true;
            }
        } else if (!obfs.empty()) {
            opts.recordUnsupportedOptionKey("obfs");
        }
        return true;
    }

    if (typeWord == "ssr") {
        if (count < 5)
            return refuse(
                format("SSR policy parser fail: expected at least 5 fields "
                       "(type,host,port,method,password), got %lu. Raw: %s",
                       (unsigned long)count, raw().c_str()));
        type = QVPolicyTypeSSR;
        hostAndPort();
        method = fields[3];
        password = fields[4];
        for (size_t i = 5; i < count; ++i) {
            auto item = itemOf(fields[i]);
            if (!item) continue;
            const std::string& k = item->lower;
            if (k == "obfs") {
                obfs = toLowerASCII(item->value);
                continue;
            }
            if (k == "protocol") protocol = toLowerASCII(item->value);
            if (k == "protocol_param") protocol_param = item->value;
            if (k == "obfs_param") obfs_param = toLowerASCII(item->value);
            passItem(item->key, item->value);
        }
        return true;
    }

    if (typeWord == "scheme") return parseLinkForm();

    return refuse(format("Unsupported policy type: '%s'. Raw: %s", typeWordForLog(typeWord).c_str(),
                         raw().c_str()));
}

bool QVPolicy::parseLinkForm() {
    // The summary costs a redaction pass: made only for a message.
    auto raw = [this] { return rawSummary(); };
    auto pieces = splitAll(oriString, "://");
    if (pieces.size() < 2)
        return refuse(
            format("SCHEME policy parser fail: no '://' separator found. Raw: %s", raw().c_str()));
    std::string head = removeAll(pieces[0], ' ');
    auto headParts = splitOnce(head, "=");
    if (headParts.size() < 2)
        return refuse(
            format("SCHEME policy parser fail: could not parse header name (expected "
                   "'name=scheme'). Raw: %s",
                   raw().c_str()));
    auto headFields = splitAll(headParts[1], ",");
    if (headFields.size() < 2)
        return refuse(
            format("SCHEME policy parser fail: header has insufficient comma-separated "
                   "fields (%lu). Raw: %s",
                   (unsigned long)headFields.size(), raw().c_str()));
    const std::string& scheme = headFields[1];
    std::string body = pieces[1];
    if (size_t c = body.find(" //"); c != std::string::npos) body.resize(c);
    body = removeAll(body, ' ');

    auto& opts = *tranOptions;
    auto handOnQuery = [&](const URLParts& u) {
        for (auto& [itemName, value] : u.queryItems) {
            std::string key = itemName == "insecure" ? std::string("skip-cert-verify") : itemName;
            passItem(canonicalOptionKey(key), value);
        }
    };
    auto withoutFragment = [](const std::string& t) { return splitOnce(t, "#")[0]; };

    if (scheme == "ss") {
        std::string text = withoutFragment(body);
        auto decoded = base64DecodeText(text, false);
        URLParts u;
        if (decoded && !decoded->empty() && decoded->find('@') != std::string::npos &&
            decoded->find(':') != std::string::npos) {
            u = parseAuthorityURL(*decoded);
            method = u.user;
            password = u.password;
        } else {
            u = parseAuthorityURL(text);
            // The user information still percent-encoded, then decoded as a whole.
            std::string userinfo;
            if (u.valid) {
                std::string_view authority =
                    std::string_view(text).substr(0, text.find_first_of("/?#"));
                if (size_t at = authority.rfind('@'); at != std::string_view::npos)
                    userinfo = percentDecode(authority.substr(0, at)).value_or("");
            }
            auto parts = splitOnce(userinfo, ":");
            if (parts.size() == 2) {
                method = parts[0];
                password = parts[1];
            } else if (auto dec = base64DecodeText(userinfo, true)) {
                auto p2 = splitOnce(*dec, ":");
                if (p2.size() == 2) {
                    method = p2[0];
                    password = p2[1];
                }
            }
        }
        type = QVPolicyTypeSS;
        setHost(u.host);
        port = u.port;
        return true;
    }

    if (scheme == "ssr") {
        // Share links encode every part with the URL-safe alphabet, which
        // also reads standard base64, so that alphabet is used throughout.
        std::string decoded = base64DecodeText(body, true).value_or("");
        auto parts = splitAll(decoded, "/?");
        std::string main = parts[0];
        std::optional<std::string> query;
        if (parts.size() == 2) query = parts[1];
        std::vector<std::string> fieldsOfMain;
        std::string ssrHost;
        if (!main.empty() && main.front() == '[') {
            auto br = splitAll(main, "]");
            if (br.size() != 2)
                return refuse(
                    format("SCHEME-SSR policy parser fail: could not parse "
                           "bracket-delimited header. Raw: %s",
                           raw().c_str()));
            ssrHost = br[0].substr(1);
            std::string rest = br[1];
            if (!rest.empty() && rest.front() == ':') rest.erase(0, 1);
            fieldsOfMain.push_back(ssrHost);
            for (auto& f : splitAll(rest, ":")) fieldsOfMain.push_back(f);
        } else {
            fieldsOfMain = splitAll(main, ":");
        }
        if (fieldsOfMain.size() != 6)
            return refuse(
                format("SCHEME-SSR policy parser fail: expected 6 colon-separated "
                       "fields, got %lu. Raw: %s",
                       (unsigned long)fieldsOfMain.size(), raw().c_str()));
        type = QVPolicyTypeSSR;
        setHost(fieldsOfMain[0]);
        port = integerValue(fieldsOfMain[1]);
        protocol = fieldsOfMain[2];
        method = fieldsOfMain[3];
        obfs = fieldsOfMain[4];
        password = base64DecodeText(fieldsOfMain[5], true).value_or("");
        if (query) {
            std::optional<std::string> obfsParam, protoParam;
            for (auto& piece : splitAll(*query, "&")) {
                auto kv = splitOnce(piece, "=");
                std::string value = kv.size() == 2 ? kv[1] : "";
                if (kv[0] == "obfsparam" && !obfsParam) obfsParam = value;
                if (kv[0] == "protoparam" && !protoParam) protoParam = value;
            }
            obfs_param = base64DecodeText(obfsParam.value_or(""), true).value_or("");
            protocol_param = base64DecodeText(protoParam.value_or(""), true).value_or("");
        }
        return true;
    }

    if (scheme == "anytls") {
        type = QVPolicyTypeAnyTLS;
        URLParts u = parseAuthorityURL(withoutFragment(body));
        password = u.user;
        setHost(u.host);
        port = u.port;
        opts.paddingStopCount = -1;
        handOnQuery(u);
        if (!opts.completeCheck())
            return refuse(format("AnyTLS policy padding scheme parser fail raw=%s", raw().c_str()));
        return true;
    }

    if (scheme == "tuic") {
        type = QVPolicyTypeTUIC;
        URLParts u = parseAuthorityURL(withoutFragment(body));
        username = u.user;
        password = u.password;
        setHost(u.host);
        port = u.port;
        handOnQuery(u);
        if (username.empty() || password.empty())
            return refuse(
                format("TUIC scheme policy requires uuid and password raw=%s", raw().c_str()));
        return true;
    }

    if (scheme == "hysteria2" || scheme == "shadowtls") {
        bool hy2 = scheme == "hysteria2";
        type = hy2 ? QVPolicyTypeHysteria2 : QVPolicyTypeShadowTLS;
        URLParts u = parseAuthorityURL(body);
        password = u.user;
        setHost(u.host);
        port = u.port;
        handOnQuery(u);
        if (password.empty())
            return refuse(
                hy2 ? format("Hysteria2 scheme policy requires auth raw=%s", raw().c_str())
                    : format("ShadowTLS scheme policy requires password raw=%s", raw().c_str()));
        return true;
    }

    return refuse(format("Unsupported SCHEME type: '%s'. Raw: %s", typeWordForLog(scheme).c_str(),
                         raw().c_str()));
}

// ---- Writing ----

std::string QVPolicy::typeStringForType(uint64_t t) {
    static const char* const names[] = {
        "DIRECT",    "REJECT",    "HTTP",      "HTTPS",  "SOCKS5",   "SOCKS5 TLS", "SS",
        "SSR",       "TROJAN",    "VMESS",     "VLESS",  "SSH",      "AnyTLS",     "TUIC",
        "Hysteria2", "WireGuard", "SHADOWTLS", "MASQUE", "AmneziaWG"};
    return t <= 18 ? names[t] : "UNKNOW";
}

std::string QVPolicy::typeString() const { return typeStringForType(type); }

std::string QVPolicy::toString() const { return toStringRedactingSensitive(false, false); }

std::string QVPolicy::toStringRedactingSensitive(bool redact, bool diagnostic) const {
    // A secret the policy does not have stays absent: a marker in its place
    // would read back as that secret.
    const std::string S = redact && !password.empty() ? std::string("<redacted>") : password;
    const std::string U = redact && diagnostic && type == QVPolicyTypeTUIC && !username.empty()
                              ? "<redacted>"
                              : username;
    auto v = [](const std::string& value) { return lineValue(value); };
    const std::string h = v(host), p = std::to_string(port);

    std::string s = lineName(name) + " = ";
    static const char* const httpWords[] = {"http", "https", "socks5", "socks5-tls"};
    bool sectionForm = false;
    switch (type) {
        case QVPolicyTypeDirect:
            s += "DIRECT";
            break;
        case QVPolicyTypeReject:
            s += "REJECT";
            break;
        case QVPolicyTypeHTTP:
        case QVPolicyTypeHTTPS:
        case QVPolicyTypeSOCKS5:
        case QVPolicyTypeSOCKS5TLS:
            s += std::string(httpWords[type - 2]) + ", " + h + ", " + p + ", " + v(username) +
                 ", " + v(S);
            break;
        case QVPolicyTypeSS:
        case QVPolicyTypeSSR:
            s += std::string(type == QVPolicyTypeSS ? "ss" : "ssr") + ", " + h + ", " + p + ", " +
                 v(method) + ", " + v(S);
            if (!obfs.empty()) s += ", obfs=" + v(obfs);
            if (!obfs_param.empty()) s += ", obfs_param=" + v(obfs_param);
            if (type == QVPolicyTypeSSR) {
                if (!protocol.empty()) s += ", protocol=" + v(protocol);
                if (!protocol_param.empty()) s += ", protocol_param=" + v(protocol_param);
            }
            break;
        case QVPolicyTypeTrojan:
            s += "trojan, " + h + ", " + p + ", password=" + v(S);
            break;
        case QVPolicyTypeVMess:
            s += "vmess, " + h + ", " + p + ", uuid=" + v(S);
            if (!method.empty()) s += ", encrypt-method=" + v(method);
            break;
        case QVPolicyTypeVLESS:
            s += "vless, " + h + ", " + p + ", uuid=" + v(S);
            break;
        case QVPolicyTypeSSH:
            s += "ssh, " + h + ", " + p + ", " + v(username);
            if (!password.empty()) s += ", password=" + v(S);
            break;
        case QVPolicyTypeAnyTLS:
            s += "anytls, " + h + ", " + p + ", " + v(S);
            break;
        case QVPolicyTypeTUIC:
            s += "tuic, " + h + ", " + p + ", uuid=" + v(U) + ", password=" + v(S);
            break;
        case QVPolicyTypeHysteria2:
            s += "hysteria2, " + h + ", " + p + ", auth=" + v(S);
            break;
        case QVPolicyTypeWireGuard:
        case QVPolicyTypeAmneziaWG: {
            const char* word = type == QVPolicyTypeWireGuard ? "wireguard" : "amneziawg";
            if (!method.empty()) {
                s += std::string(word) + ", section-name=" + v(method);
                sectionForm = true;
            } else {
                s += std::string(word) + ", " + h + ", " + p + ", private-key=" + v(S);
            }
            break;
        }
        case QVPolicyTypeShadowTLS:
            s += "shadowtls, " + h + ", " + p + ", password=" + v(S);
            break;
        case QVPolicyTypeMASQUE:
            s += "masque, " + h + ", " + p;
            break;
        default:
            break;
    }
    if (tranOptions) {
        if (sectionForm) {
            s += tranOptions->policyLineOptionsString(redact);
        } else {
            bool tlsByType = type == QVPolicyTypeHTTPS || type == QVPolicyTypeSOCKS5TLS;
            bool hideTLS = tlsByType || type == QVPolicyTypeAnyTLS;
            // These types read with TLS on; a line that turned it off must say
            // so again, or the written line would connect with TLS.
            if (tlsByType && !tranOptions->tls) s += ", tls=false";
            s += tranOptions->toConfigStringHideTLS(hideTLS, redact, diagnostic);
        }
    }
    if (comment && !comment->empty()) s += " // " + *comment;
    return s;
}

bool QVPolicy::equals(const QVPolicy& o) const {
    auto optionsEqual = [&] {
        if (!tranOptions || !o.tranOptions) return tranOptions == o.tranOptions;
        return *tranOptions == *o.tranOptions;
    };
    return type == o.type && name == o.name && host == o.host && port == o.port &&
           username == o.username && password == o.password && method == o.method &&
           protocol == o.protocol && protocol_param == o.protocol_param && obfs == o.obfs &&
           obfs_param == o.obfs_param && comment.value_or("") == o.comment.value_or("") &&
           error == o.error && errorIsAdvisory == o.errorIsAdvisory && optionsEqual();
}
