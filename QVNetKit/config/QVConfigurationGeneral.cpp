// [General] and [Replica] keys.

#include <functional>
#include <unordered_map>

#include "QVConfiguration.h"
#include "QVLineText.h"
#include "QVUtils.h"
#include "qv_config.h"

using qv::detail::toLowerASCII;
using qv::detail::toUpperASCII;

namespace {

std::optional<std::string> externalAccessURL(std::string_view value) {
    std::string text;
    size_t at = value.find('@');
    if (at == std::string_view::npos) {
        text = "http://username:" + std::string(value);
    } else {
        size_t colon = value.find(':');
        if (colon != std::string_view::npos && colon < at)
            text = "http://" + std::string(value);
        else
            text = "http://username:" + std::string(value);
    }
    if (!qv::detail::parseURL(text)) return std::nullopt;
    return text;
}

bool isDigits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

void QVConfiguration::processListenAddress(const std::shared_ptr<QVLine>& line,
                                           const std::shared_ptr<QVConfigurationLineEntry>& entry,
                                           const std::string& key, std::string_view rawValue) {
    std::string value(rawValue);
    size_t at = value.rfind('@');
    if (at != std::string::npos) {
        value = qv_config_trim(std::string_view(value).substr(at + 1));
        notify("%s listener password ignored; set http-auth to require credentials", key.c_str());
    }
    std::string host;
    std::optional<std::string> portText;
    if (!value.empty() && value.front() == '[') {
        size_t close = value.find(']');
        if (close != std::string::npos) {
            host = value.substr(1, close - 1);
            std::string rest = value.substr(close + 1);
            if (!rest.empty() && rest.front() == ':') portText = rest.substr(1);
        } else {
            size_t b = value.find_first_not_of("[]");
            size_t e = value.find_last_not_of("[]");
            host = b == std::string::npos ? "" : value.substr(b, e - b + 1);
        }
    } else {
        size_t colons = std::count(value.begin(), value.end(), ':');
        if (colons == 0) {
            if (isDigits(value))
                portText = value;
            else
                host = value;
        } else if (colons == 1) {
            size_t c = value.find(':');
            host = qv_config_trim(std::string_view(value).substr(0, c));
            portText = value.substr(c + 1);
        } else {
            host = value;
        }
    }
    bool http = key == "http-listen";
    int64_t port = portText ? qv_config_integer_value(*portText) : (http ? 6152 : 6153);
    if (port < 1 || port > 65535) {
        reportError(line, "Illegal listen address");
        return;
    }
    (http ? httpPort : socksPort) = port;
    if (host == "0.0.0.0" || host == "::" || host == "*") {
        allowWifiAccess = true;
    } else if (host.empty() || host == "127.0.0.1" || host == "::1" || host == "localhost") {
        // the loopback default stays
    } else {
        (http ? httpInterface : socksInterface) = host;
    }
    entry->rawLine =
        (http ? std::string("port") : std::string("socks-port")) + " = " + std::to_string(port);
}

void QVConfiguration::processGeneral(const std::shared_ptr<QVLine>& line,
                                     const std::shared_ptr<QVConfigurationLineEntry>& entry) {
    auto parts = qv_config_split_key_value(line->string);
    if (parts.size() < 2) {
        errorLines.push_back(line);
        return;
    }
    const std::string key = toLowerASCII(parts[0]);
    const std::string& value = parts[1];
    auto B = [&] { return qv_config_bool_value(value); };

    using Handler = std::function<void()>;
    const std::unordered_map<std::string, Handler> handlers = {
        {"ipv6", [&] { IPv6Enabled = B(); }},
        {"network-framework", [&] { networkFrameworkEnabled = B(); }},
        {"optimistic-dns", [&] { optimisticDNS = B(); }},
        {"bypass-system", [&] { bypassSystem = B(); }},
        {"loglevel", [&] { processLogLevel(line, toLowerASCII(value)); }},
        {"skip-proxy", [&] { skipProxy = qv::detail::splitAll(value, ","); }},
        {"hijack-dns", [&] { processHijackDNS(line, value); }},
        {"tun-excluded-routes", [&] { processTUNExcludeRoutes(line, value); }},
        {"tun-included-routes", [&] { processTUNIncludeRoutes(line, value); }},
        {"interface", [&] { httpInterface = value; }},
        {"port", [&] { httpPort = qv_config_integer_value(value); }},
        {"socks-interface", [&] { socksInterface = value; }},
        {"socks-port", [&] { socksPort = qv_config_integer_value(value); }},
        {"http-auth", [&] { authArray.push_back(value); }},
        {"dns-server", [&] { processDNS(line, value); }},
        {"direct-dns-server", [&] { processDirectDNSServer(line, value); }},
        {"proxy-dns-server", [&] { processProxyDNSServer(line, value); }},
        {"encrypted-dns-server", [&] { processEncryptedDNSServer(line, value); }},
        {"allow-dns-svcb", [&] { allowDNSSVCB = B(); }},
        {"encrypted-dns-follow-outbound-mode", [&] { encryptedDNSFollowOutboundMode = B(); }},
        {"dot", [&] { processDoT(line, value); }},
        {"doh", [&] { processDoH(line, value); }},
        {"doq", [&] { processDoQ(line, value); }},
        {"doh3", [&] { processDoH3(line, value); }},
        {"always-real-ip", [&] { processAlwaysRealIP(line, value); }},
        {"bypass-tun", [&] { processBypassTUN(line, value); }},
        {"show-error-page-for-reject", [&] { showErrorPageForReject = B(); }},
        {"external-controller-access", [&] { externalAccess = externalAccessURL(value); }},
        {"external-http-controller",
         [&] {
             externalHTTPController = qv_config_listen_url(value);
             if (!externalHTTPController)
                 reportError(line, "Illegal external-http-controller address");
         }},
        {"external-http-secret", [&] { externalHTTPSecret = value; }},
        {"external-http-ui", [&] { externalHTTPUI = B(); }},
        {"external-http-cors", [&] { externalHTTPCORS = B(); }},
        {"replica", [&] { recordTraffic = B(); }},
        {"exclude-simple-hostnames", [&] { excludeSimpleHostnames = B(); }},
        {"read-etc-hosts", [&] { readSystemHosts = B(); }},
        {"allow-wifi-access", [&] { allowWifiAccess = B(); }},
        {"menu-bar-show-speed", [&] { showSpeedOnMenubar = B(); }},
        {"disable-db-record", [&] { disableDB = B(); }},
        {"sniffing-enabled", [&] { sniffingEnabled = B(); }},
        {"icmp-auto-reply", [&] { icmpAutoReply = B(); }},
        {"sniffing-timeout", [&] { sniffingTimeout = qv_config_double_value(value) / 1000.0; }},
        {"interrupt-exist-connections", [&] { interruptExistConnections = B(); }},
        {"block-quic",
         [&] {
             std::string word = toLowerASCII(qv_config_trim(value));
             if (word == "on" || word == "true" || word == "yes" || word == "1" || word == "all")
                 blockQUIC = 1;
             else if (word == "auto" || word == "all-proxy" || word == "per-policy")
                 blockQUIC = 2;
             else
                 blockQUIC = 0;
             blockQUICWrittenAs = word;
         }},
        {"doh-server",
         [&] {
             entry->rawLine = "doh = " + value;
             processDoH(line, value);
         }},
        {"http-listen", [&] { processListenAddress(line, entry, key, value); }},
        {"socks5-listen", [&] { processListenAddress(line, entry, key, value); }},
        {"global-client-fingerprint", [&] { globalClientFingerprint = value; }},
        {"global-underlying-proxy",
         [&] {
             size_t b = value.find_first_not_of(" \t");
             size_t e = value.find_last_not_of(" \t");
             if (b == std::string::npos)
                 globalUnderlyingProxy.reset();
             else
                 globalUnderlyingProxy = value.substr(b, e - b + 1);
         }},
        {"close-if-proxy-chain-missing",
         [&] {
             closeIfProxyChainMissing = B();
             if (!*closeIfProxyChainMissing)
                 notify(
                     "close-if-proxy-chain-missing=false is not followed: a chained proxy "
                     "whose hop is missing is refused, never dialled directly");
         }},
        {"proxy-test-url",
         [&] {
             auto url = qv::detail::parseURL(value);
             if (url && !url->host.empty())
                 proxyTestURL = value;
             else
                 reportError(line, "Illegal proxy-test-url");
         }},
        {"internet-test-url", [&] { internetTestURL = value; }},
        {"test-timeout", [&] { testTimeout = qv_config_integer_value(value); }},
        {"udp-policy-not-supported-behaviour",
         [&] {
             std::string upper = toUpperASCII(value);
             if (upper == "REJECT" || upper == "DIRECT")
                 udpPolicyNotSupportedBehaviour = upper;
             else
                 notify("udp-policy-not-supported-behaviour must be REJECT or DIRECT; ignored: %s",
                        QVLogManager::redactedString(value, 32).c_str());
         }},
        {"encrypted-dns-skip-cert-verification", [&] { encryptedDNSSkipCertVerification = B(); }},
        {"fallback-dns-server", [&] { processFallbackDNSServer(line, value); }},
        {"dns-direct-system",
         [&] {
             if (B() && directDNSServers.empty()) {
                 directDNSServers = {"system"};
                 entry->rawLine = "direct-dns-server = system";
             }
         }},
        {"dns-fallback-system",
         [&] {
             if (!B()) return;
             if (!fallbackDNSServers.empty()) {
                 if (std::find(fallbackDNSServers.begin(), fallbackDNSServers.end(), "system") ==
                     fallbackDNSServers.end())
                     fallbackDNSServers.push_back("system");
             } else {
                 fallbackDNSServers = {"system"};
                 fallbackDNSSeededBySystemFlag = true;
                 entry->rawLine = "fallback-dns-server = system";
             }
         }},
        {"always-ip-address",
         [&] {
             std::string v = QVUtils::stringByRemovingFirstAndLastSpace(value);
             std::string lower = toLowerASCII(v);
             if (lower == "true" || lower == "yes" || lower == "on" || lower == "1") {
                 entry->rawLine = "always-real-ip = *";
                 processAlwaysRealIP(line, "*");
             } else if (lower == "false" || lower == "no" || lower == "off" || lower == "0") {
                 // switched off: nothing to add
             } else {
                 entry->rawLine = "always-real-ip = " + v;
                 processAlwaysRealIP(line, v);
             }
         }},
        {"http-api",
         [&] {
             std::string address = value;
             size_t at = value.find('@');
             if (at != std::string::npos) {
                 std::string secret = qv_config_trim(std::string_view(value).substr(0, at));
                 if (!secret.empty()) externalHTTPSecret = secret;
                 address = qv_config_trim(std::string_view(value).substr(at + 1));
             }
             externalHTTPController = qv_config_listen_url(address);
             if (externalHTTPController)
                 entry->rawLine = "external-http-controller = " + address;
             else
                 reportError(line, "Illegal http-api address");
         }},
        {"http-api-web-dashboard",
         [&] {
             externalHTTPUI = B();
             entry->rawLine = "external-http-ui = " + value;
         }},
        {"http-api-secret",
         [&] {
             externalHTTPSecret = value;
             entry->rawLine = "external-http-secret = " + value;
         }},
        {"http-api-cors",
         [&] {
             externalHTTPCORS = B();
             entry->rawLine = "external-http-cors = " + value;
         }},
        {"http-api-tls",
         [&] {
             notify("http-api-tls is not supported; the HTTP controller listens in plain HTTP");
         }},
        {"update-url",
         [&] {
             if (configUrl.empty() && !value.empty()) configUrl = value;
         }},
    };
    std::string lookup = key;
    if (lookup == "doh-service") lookup = "doh-server";
    if (lookup == "http-api-ui") lookup = "http-api-web-dashboard";
    auto it = handlers.find(lookup);
    if (it == handlers.end()) {
        notify("General ignored unsupported key: %s",
               QVLogManager::redactedString(key, 64).c_str());
        return;
    }
    it->second();
}

void QVConfiguration::processReplica(const std::shared_ptr<QVLine>& line,
                                     const std::shared_ptr<QVConfigurationLineEntry>& entry) {
    auto parts = qv_config_split_key_value(line->string);
    if (parts.size() < 2) {
        errorLines.push_back(line);
        return;
    }
    const std::string key = toLowerASCII(parts[0]);
    const std::string value = toLowerASCII(parts[1]);
    bool b = qv_config_bool_value(value);
    if (key == "hide-apple-request") {
        hideAppleRequest = b;
    } else if (key == "hide-udp") {
        hideUDP = b;
    } else if (key == "use-keyword-filter") {
        keywordFilter = b;
    } else if (key == "keyword-filter") {
        keywords = qv::detail::splitAll(value, ",");
    } else if (key == "hide-crashlytics-request") {
        hideCrashlyticsRequest = b;
    } else if (key == "hide-crash-reporter-request") {
        entry->rawLine = "hide-crashlytics-request = " + value;
        hideCrashlyticsRequest = b;
    } else if (key == "keyword-filter-type") {
        if (value == "whitelist" || value == "blacklist")
            keywordFilterType = value;
        else
            notify("keyword-filter-type must be whitelist or blacklist; ignored: %s",
                   QVLogManager::redactedString(value, 32).c_str());
    } else {
        notify("Replica ignored unsupported key: %s",
               QVLogManager::redactedString(key, 64).c_str());
    }
}
