#include "QVPolicyTransferOptions.h"

#include <functional>
#include <unordered_map>

#include "QVFingerprintNames.h"
#include "QVLine.h"
#include "QVLineText.h"
#include "qv_policy.h"

using namespace qv::detail;

namespace {

// The udp-over-tcp-version warning has no line object to speak for it.
struct OptionsLogSource : QVLogProtocol {
    int64_t logSection() const override { return QVLogSectionConfiguration; }
};

// "true" only, in any case.
bool trueOnly(std::string_view v) { return toLowerASCII(v) == "true"; }

// "true", "yes", "1" or "on", in any case.
bool flag(std::string_view v) {
    auto l = toLowerASCII(v);
    return l == "true" || l == "yes" || l == "1" || l == "on";
}

uint64_t count(std::string_view v) {
    int64_t n = integerValue(v);
    return n < 1 ? 0 : uint64_t(n);
}

std::string_view trimSpacesAndTabs(std::string_view t) {
    size_t b = 0, e = t.size();
    while (b < e && (t[b] == ' ' || t[b] == '\t')) ++b;
    while (e > b && (t[e - 1] == ' ' || t[e - 1] == '\t')) --e;
    return t.substr(b, e - b);
}

std::vector<std::string> listValue(std::string_view v, std::string_view sep) {
    std::vector<std::string> out;
    for (auto& piece : splitAll(v, sep)) {
        auto t = trimSpacesAndTabs(piece);
        if (!t.empty()) out.emplace_back(t);
    }
    return out;
}

bool allDigits(std::string_view t) {
    if (t.empty()) return false;
    for (char c : t)
        if (c < '0' || c > '9') return false;
    return true;
}

using Action = std::function<void(QVPolicyTransferOptions&, std::string_view)>;

const std::unordered_map<std::string, Action>& keyTable() {
    using O = QVPolicyTransferOptions;
    static const std::unordered_map<std::string, Action> table = [] {
        std::unordered_map<std::string, Action> t;
        auto text = [](std::string O::*field) {
            return [field](O& o, std::string_view v) { o.*field = std::string(v); };
        };
        auto lower = [](std::string O::*field) {
            return [field](O& o, std::string_view v) { o.*field = toLowerASCII(v); };
        };
        auto only = [](bool O::*field) {
            return [field](O& o, std::string_view v) { o.*field = trueOnly(v); };
        };
        auto integer = [](int64_t O::*field) {
            return [field](O& o, std::string_view v) { o.*field = integerValue(v); };
        };
        auto counted = [](uint64_t O::*field) {
            return [field](O& o, std::string_view v) { o.*field = count(v); };
        };

        // Transport and TLS.
        t["tls"] = only(&O::tls);
        t["sni"] = lower(&O::sni);
        t["alpn"] = [](O& o, std::string_view v) { o.alpn = listValue(v, "|"); };
        t["skip-cert-verify"] = [](O& o, std::string_view v) { o.skipVerify = flag(v); };
        t["cert-fingerprint-sha256"] = t["cert-fp"] = text(&O::certFingerprint);
        t["fingerprint"] = [](O& o, std::string_view v) {
            o.fingerprint = std::string(v);
            o.inheritedFingerprint.clear();
        };
        t["ech"] = [](O& o, std::string_view v) { o.ech = toLowerASCII(v) == "true" || v == "1"; };
        t["ech-config"] = t["ech-config-list"] = [](O& o, std::string_view v) {
            o.echConfig = std::string(v);
            o.ech = true;
        };
        t["ech-public-name"] = text(&O::echPublicName);
        t["ws"] = only(&O::wsEnable);
        t["ws-path"] = text(&O::wsPath);
        t["ws-headers"] = [](O& o, std::string_view v) {
            o.wsHeader = O::headerDictionaryFromString(v);
        };
        t["ws-mux"] = [](O& o, std::string_view v) { o.wsMuxDisabled = !flag(v); };
        t["grpc"] = only(&O::grpcEnable);
        t["grpc-service-name"] = text(&O::grpcServiceName);
        t["grpc-multi-mode"] = only(&O::grpcMultiMode);
        t["xhttp"] = only(&O::xhttpEnable);
        t["xhttp-mode"] = lower(&O::xhttpMode);
        t["xhttp-path"] = text(&O::xhttpPath);
        t["xhttp-host"] = text(&O::xhttpHost);
        t["xhttp-headers"] = [](O& o, std::string_view v) {
            o.xhttpHeader = O::headerDictionaryFromString(v);
        };
        t["xhttp-max-post-bytes"] = counted(&O::xhttpMaxPostBytes);
        t["xhttp-min-post-interval"] = counted(&O::xhttpMinPostIntervalMs);
        t["xhttp-padding"] = text(&O::xhttpPadding);
        t["xhttp-xmux-max-concurrency"] = counted(&O::xhttpXmuxMaxConcurrency);
        t["xhttp-xmux-max-connections"] = counted(&O::xhttpXmuxMaxConnections);
        t["xhttp-xmux-max-reuse-times"] = counted(&O::xhttpXmuxMaxReuseTimes);
        t["xhttp-xmux-max-lifetime"] = counted(&O::xhttpXmuxMaxLifetimeSeconds);
        t["xhttp-download-server"] = text(&O::xhttpDownloadServer);
        t["xhttp-download-port"] = [](O& o, std::string_view v) {
            o.xhttpDownloadPort = int64_t(count(v));
        };

        // Connection.
        t["tfo"] = only(&O::fastOpen);
        t["mux"] = t["multiplex"] = t["reuse"] = only(&O::mux);
        t["interface"] = text(&O::egressInterfaceName);
        t["allow-other-interface"] = [](O& o, std::string_view v) {
            o.allowOtherInterface = boolValue(v);
        };
        t["udp-relay"] = [](O& o, std::string_view v) { o.udpRelayDisabled = !flag(v); };
        t["udp-over-tcp"] = [](O& o, std::string_view v) { o.udpOverTCP = flag(v); };
        t["udp-over-tcp-version"] = [](O& o, std::string_view v) {
            auto trimmed = trimSpacesAndTabs(v);
            int64_t n = integerValue(trimmed);
            if (n == 1 || n == 2) {
                o.udpOverTCPVersion = n;
            } else {
                OptionsLogSource source;
                std::string shown = boundedString(trimmed, 16);
                QVLOG_SOURCE(source, QVLogLevelWarning,
                             "udp-over-tcp-version=%s is neither 1 nor 2; version 2 is used",
                             shown.c_str());
                o.udpOverTCPVersion = 0;
            }
            o.udpOverTCPVersionWritten = std::string(trimmed);
        };
        t["underlying-proxy"] = [](O& o, std::string_view v) {
            o.underlyingProxy = qv_policy_unquote_value(v);
        };
        t["test-url"] = text(&O::testURL);

        // VLESS, REALITY and SSH.
        t["xtls"] = only(&O::xtls);
        t["flow"] = text(&O::flow);
        t["reality"] = only(&O::reality);
        t["public-key"] = text(&O::publicKey);
        t["short-id"] = text(&O::shortId);
        t["server-name"] = text(&O::serverName);
        t["spiderx"] = text(&O::spiderX);
        t["private-key"] = text(&O::privateKey);
        t["server-fingerprint"] = [](O& o, std::string_view v) {
            o.serverFingerprintConfigured = true;
            o.fingerPrints = listValue(v, ",");
        };
        t["idle-timeout"] = integer(&O::idle_timeout);

        // AnyTLS, Hysteria2 and MASQUE.
        t["stop"] = [](O& o, std::string_view v) {
            o.paddingStopCount = integerValue(v);
            o.paddingSchemeDic.emplace();
        };
        t["obfs"] = text(&O::obfs);
        t["obfs-password"] = text(&O::obfsPassword);
        t["up"] = [](O& o, std::string_view v) { o.upMbps = uint64_t(integerValue(v)); };
        t["down"] = [](O& o, std::string_view v) { o.downMbps = uint64_t(integerValue(v)); };
        t["token"] = t["masque-token"] = text(&O::masqueToken);
        t["mode"] = t["masque-mode"] = lower(&O::masqueMode);

        // WireGuard and AmneziaWG.
        t["peer-public-key"] = text(&O::peerPublicKey);
        t["preshared-key"] = text(&O::presharedKey);
        t["self-ip"] = text(&O::selfIP);
        t["self-ip-v6"] = text(&O::selfIPv6);
        t["allowed-ips"] = [](O& o, std::string_view v) { o.allowedIPs = listValue(v, ","); };
        t["keepalive"] = integer(&O::keepalive);
        t["wg-mtu"] = integer(&O::wgMTU);
        t["reserved"] = text(&O::reservedBits);
        t["jc"] = integer(&O::awgJc);
        t["jmin"] = integer(&O::awgJmin);
        t["jmax"] = integer(&O::awgJmax);
        t["s1"] = integer(&O::awgS1);
        t["s2"] = integer(&O::awgS2);
        t["s3"] = integer(&O::awgS3);
        t["s4"] = integer(&O::awgS4);
        t["h1"] = text(&O::awgH1);
        t["h2"] = text(&O::awgH2);
        t["h3"] = text(&O::awgH3);
        t["h4"] = text(&O::awgH4);
        t["i1"] = text(&O::awgI1);
        t["i2"] = text(&O::awgI2);
        t["i3"] = text(&O::awgI3);
        t["i4"] = text(&O::awgI4);
        t["i5"] = text(&O::awgI5);
        return t;
    }();
    return table;
}

}  // namespace

const std::set<std::string>& QVPolicyTransferOptions::recognizedOptionKeys() {
    static const std::set<std::string> keys = [] {
        std::set<std::string> k;
        for (auto& [key, action] : keyTable()) k.insert(key);
        // Read by the line grammar itself; recognised so they are never reported.
        for (const char* extra :
             {"uuid", "username", "password", "auth", "encrypt-method", "protocol",
              "protocol_param", "obfs_param", "section-name", "server", "port"})
            k.insert(extra);
        return k;
    }();
    return keys;
}

void QVPolicyTransferOptions::setWithConfig(std::string_view key, std::string_view value) {
    std::string lowered = toLowerASCII(key);
    auto& table = keyTable();
    if (auto it = table.find(lowered); it != table.end()) it->second(*this, value);
    if (paddingStopCount != 0 && allDigits(key) && paddingSchemeDic)
        (*paddingSchemeDic)[integerValue(key)] = std::string(value);
    if (!recognizedOptionKeys().count(lowered) && !allDigits(key)) {
        recordUnsupportedOptionKey(lowered);
        carryOption(key, value);
    }
}

void QVPolicyTransferOptions::setWithConfig(std::string_view key,
                                            const std::vector<std::string>& listValue) {
    if (toLowerASCII(key) != "server-fingerprint") return;
    serverFingerprintConfigured = true;
    fingerPrints = listValue;
}

bool QVPolicyTransferOptions::completeCheck() {
    recordMuxRefusedForXHTTP();
    if (paddingStopCount < 1) return true;
    const auto& dic = paddingSchemeDic;
    if (!dic || int64_t(dic->size()) != paddingStopCount) return false;
    std::vector<std::string> entries;
    for (int64_t i = 0; i < paddingStopCount; ++i) {
        auto it = dic->find(i);
        if (it == dic->end() || it->second.empty()) return false;
        const std::string& entry = it->second;
        if (entry.find('+') != std::string::npos) {
            for (auto& part : splitAll(entry, "+")) {
                if (part == "c") continue;
                if (part.find('-') == std::string::npos || splitAll(part, "-").size() != 2)
                    return false;
            }
        }
        entries.push_back(entry);
    }
    paddingScheme = std::move(entries);
    return true;
}

void QVPolicyTransferOptions::recordUnsupportedOptionKey(std::string_view key) {
    if (key.empty()) return;
    for (auto& k : unsupportedOptionKeys)
        if (k == key) return;
    unsupportedOptionKeys.emplace_back(key);
}

void QVPolicyTransferOptions::carryOption(std::string_view key, std::string_view value) {
    if (key.empty()) return;
    std::string item = std::string(key) + "=" + std::string(value);
    for (auto& c : carriedOptions)
        if (c == item) return;
    carriedOptions.push_back(std::move(item));
}

std::map<std::string, std::string> QVPolicyTransferOptions::headerDictionaryFromString(
    std::string_view text) {
    std::map<std::string, std::string> map;
    for (auto& piece : splitAll(text, "|")) {
        auto parts = splitOnce(piece, ":");
        if (parts.size() != 2) continue;
        map[parts[0]] = parts[1];
    }
    return map;
}

std::string QVPolicyTransferOptions::headerStringFromDictionary(
    const std::map<std::string, std::string>& map) {
    std::string out;
    for (auto& [name, value] : map) {
        if (!out.empty()) out += "|";
        out += name + ":" + value;
    }
    return out;
}

void QVPolicyTransferOptions::recordMuxRefusedForXHTTP() {
    if (xhttpEnable && mux) recordUnsupportedOptionKey("mux");
}

std::string QVPolicyTransferOptions::toConfigStringHideTLS(bool hideTLS, bool redact,
                                                           bool /*diagnostic*/) const {
    std::string s;
    auto piece = [&s](std::string_view key, std::string_view value) {
        s += ", ";
        s += key;
        s += "=";
        s += lineValue(value);
    };
    auto text = [&](std::string_view key, const std::string& value) {
        if (!value.empty()) piece(key, value);
    };
    auto secret = [&](std::string_view key, const std::string& value) {
        if (!value.empty()) piece(key, redact ? std::string("<redacted>") : value);
    };
    // Texts that may hold credentials among other things (a URL's user
    // information, an authorization header).
    auto hiding = [redact](const std::string& value) {
        return redact ? QVLogManager::redactedText(value) : value;
    };
    auto on = [&](std::string_view key, bool value) {
        if (value) piece(key, "true");
    };
    auto unsignedNumber = [&](std::string_view key, uint64_t value) {
        if (value != 0) piece(key, std::to_string(value));
    };
    auto signedNumber = [&](std::string_view key, int64_t value) {
        if (value > 0) piece(key, std::to_string(value));
    };
    auto quotedList = [&](std::string_view key, const std::vector<std::string>& list) {
        s += ", ";
        s += key;
        s += "=\"" + joined(list, ", ") + "\"";
    };

    on("tfo", fastOpen);
    on("mux", mux);
    on("tls", tls && !hideTLS);
    text("sni", sni);
    if (!alpn.empty()) piece("alpn", joined(alpn, "|"));
    on("skip-cert-verify", skipVerify);
    text("cert-fingerprint-sha256", certFingerprint);
    on("ws", wsEnable);
    text("ws-path", wsPath);
    text("ws-headers", hiding(webSocketHeaderString()));
    if (wsMuxDisabled) piece("ws-mux", "false");
    on("grpc", grpcEnable);
    text("grpc-service-name", grpcServiceName);
    on("grpc-multi-mode", grpcMultiMode);
    on("xhttp", xhttpEnable);
    text("xhttp-mode", xhttpMode);
    text("xhttp-path", xhttpPath);
    text("xhttp-host", xhttpHost);
    text("xhttp-headers", hiding(xhttpHeaderString()));
    unsignedNumber("xhttp-max-post-bytes", xhttpMaxPostBytes);
    unsignedNumber("xhttp-min-post-interval", xhttpMinPostIntervalMs);
    text("xhttp-padding", xhttpPadding);
    unsignedNumber("xhttp-xmux-max-concurrency", xhttpXmuxMaxConcurrency);
    unsignedNumber("xhttp-xmux-max-connections", xhttpXmuxMaxConnections);
    unsignedNumber("xhttp-xmux-max-reuse-times", xhttpXmuxMaxReuseTimes);
    unsignedNumber("xhttp-xmux-max-lifetime", xhttpXmuxMaxLifetimeSeconds);
    text("xhttp-download-server", xhttpDownloadServer);
    signedNumber("xhttp-download-port", xhttpDownloadPort);
    on("xtls", xtls);
    text("flow", flow);
    text("public-key", publicKey);
    secret("private-key", privateKey);
    if (!fingerPrints.empty() || serverFingerprintConfigured)
        quotedList("server-fingerprint", fingerPrints);
    signedNumber("idle-timeout", idle_timeout);
    if (paddingStopCount > 0) {
        piece("stop", std::to_string(paddingStopCount));
        for (size_t i = 0; i < paddingScheme.size(); ++i)
            piece(std::to_string(i), paddingScheme[i]);
    }
    text("obfs", obfs);
    secret("obfs-password", obfsPassword);
    unsignedNumber("up", upMbps);
    unsignedNumber("down", downMbps);
    on("reality", reality);
    text("short-id", shortId);
    text("server-name", serverName);
    text("fingerprint", fingerprint);
    on("ech", ech);
    text("ech-config", echConfig);
    text("ech-public-name", echPublicName);
    text("spiderx", spiderX);
    text("peer-public-key", peerPublicKey);
    secret("preshared-key", presharedKey);
    text("self-ip", selfIP);
    text("self-ip-v6", selfIPv6);
    if (!allowedIPs.empty()) quotedList("allowed-ips", allowedIPs);
    text("interface", egressInterfaceName);
    on("allow-other-interface", allowOtherInterface);
    signedNumber("keepalive", keepalive);
    signedNumber("wg-mtu", wgMTU);
    text("reserved", reservedBits);
    signedNumber("jc", awgJc);
    signedNumber("jmin", awgJmin);
    signedNumber("jmax", awgJmax);
    signedNumber("s1", awgS1);
    signedNumber("s2", awgS2);
    signedNumber("s3", awgS3);
    signedNumber("s4", awgS4);
    text("h1", awgH1);
    text("h2", awgH2);
    text("h3", awgH3);
    text("h4", awgH4);
    text("i1", awgI1);
    text("i2", awgI2);
    text("i3", awgI3);
    text("i4", awgI4);
    text("i5", awgI5);
    secret("token", masqueToken);
    text("mode", masqueMode);
    if (udpRelayDisabled) piece("udp-relay", "false");
    on("udp-over-tcp", udpOverTCP);
    if (udpOverTCPVersion == 1 || udpOverTCPVersion == 2)
        piece("udp-over-tcp-version", std::to_string(udpOverTCPVersion));
    else
        text("udp-over-tcp-version", udpOverTCPVersionWritten);
    if (!underlyingProxy.empty())
        s += ", underlying-proxy=" + qv_policy_quote_value(underlyingProxy);
    // Without this piece a saved profile would silently lose the test URL.
    text("test-url", hiding(testURL));
    s += carriedOptionsString(redact);
    return s;
}

std::string QVPolicyTransferOptions::carriedOptionsString(bool redact) const {
    // Items written as read; one may still name a secret.
    std::string s;
    for (auto& item : carriedOptions)
        s += ", " + (redact ? QVLogManager::redactedText(item) : item);
    return s;
}

std::string QVPolicyTransferOptions::policyLineOptionsString(bool redact) const {
    std::string s;
    if (!egressInterfaceName.empty()) s += ", interface=" + lineValue(egressInterfaceName);
    if (allowOtherInterface) s += ", allow-other-interface=true";
    if (udpRelayDisabled) s += ", udp-relay=false";
    if (!underlyingProxy.empty())
        s += ", underlying-proxy=" + qv_policy_quote_value(underlyingProxy);
    if (!testURL.empty())
        s += ", test-url=" + lineValue(redact ? QVLogManager::redactedText(testURL) : testURL);
    s += carriedOptionsString(redact);
    return s;
}

std::optional<std::string> QVPolicyTransferOptions::refusedFingerprintForPolicyType(
    uint64_t policyType) const {
    uint64_t choice = qv_fingerprint_choice_for_name(fingerprint);
    if (choice == QVuTLSFingerprintChoiceEmpty || choice == QVuTLSFingerprintChoicePreset)
        return std::nullopt;
    bool quicXHTTP = xhttpEnable && tls && alpn.size() == 1 && toLowerASCII(alpn.front()) == "h3";
    bool shaped = false, mandatory = false;
    switch (policyType) {
        case 6:  // SS
        case 7:  // SSR
            shaped = wsEnable && tls;
            break;
        case 8:  // TROJAN
        case 9:  // VMESS
            if (quicXHTTP) return std::nullopt;
            shaped = tls || grpcEnable;
            break;
        case 10:  // VLESS
            if (reality) {
                mandatory = !grpcEnable;
                shaped = mandatory || !quicXHTTP;
            } else {
                if (quicXHTTP) return std::nullopt;
                if (grpcEnable)
                    shaped = true;
                else if (!tls)
                    return std::nullopt;
                else
                    shaped = xtls ? xhttpEnable : true;
            }
            break;
        case 16:  // SHADOWTLS
            shaped = mandatory = true;
            break;
        default:
            return std::nullopt;
    }
    if (!shaped) return std::nullopt;
    if (choice == QVuTLSFingerprintChoiceUnknown ||
        (choice == QVuTLSFingerprintChoiceNone && mandatory))
        return fingerprint;
    return std::nullopt;
}

bool QVPolicyTransferOptions::hasAmneziaWGParameters() const {
    return awgJc > 0 || awgJmin > 0 || awgJmax > 0 || awgS1 > 0 || awgS2 > 0 || awgS3 > 0 ||
           awgS4 > 0 || !awgH1.empty() || !awgH2.empty() || !awgH3.empty() || !awgH4.empty() ||
           !awgI1.empty() || !awgI2.empty() || !awgI3.empty() || !awgI4.empty() || !awgI5.empty();
}

std::string QVPolicyTransferOptions::paddingSchemeString() const {
    if (paddingStopCount < 1) return {};
    std::string s = "stop=" + std::to_string(paddingStopCount);
    for (size_t i = 0; i < paddingScheme.size(); ++i)
        s += "\n" + std::to_string(i) + "=" + replaceAll(paddingScheme[i], "+", ",");
    return s;
}
