// [General] and [Replica] keys.

#include <algorithm>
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

void QVConfiguration::setPortFromItem(const std::shared_ptr<QVLine>& line, std::string_view value,
                                      int64_t& port) {
    if (auto v = qv::detail::integerValueInRange(value, 0, 65535))
        port = *v;
    else
        reportError(line, "Illegal port");
}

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
    // What a key's handler works on.
    struct Item {
        QVConfiguration& c;
        const std::shared_ptr<QVLine>& line;
        const std::shared_ptr<QVConfigurationLineEntry>& entry;
        const std::string& key;
        const std::string& value;
        bool B() const { return qv_config_bool_value(value); }
    };
    // Built once for the process, not once per [General] line.
    static const std::unordered_map<std::string_view, void (*)(const Item&)> handlers = {
        {"ipv6", [](const Item& i) { i.c.IPv6Enabled = i.B(); }},
        {"network-framework", [](const Item& i) { i.c.networkFrameworkEnabled = i.B(); }},
        {"optimistic-dns", [](const Item& i) { i.c.optimisticDNS = i.B(); }},
        {"bypass-system", [](const Item& i) { i.c.bypassSystem = i.B(); }},
        {"loglevel", [](const Item& i) { i.c.processLogLevel(i.line, toLowerASCII(i.value)); }},
        {"skip-proxy", [](const Item& i) { i.c.skipProxy = qv::detail::splitAll(i.value, ","); }},
        {"hijack-dns", [](const Item& i) { i.c.processHijackDNS(i.line, i.value); }},
        {"tun-excluded-routes",
         [](const Item& i) { i.c.processTUNExcludeRoutes(i.line, i.value); }},
        {"tun-included-routes",
         [](const Item& i) { i.c.processTUNIncludeRoutes(i.line, i.value); }},
        {"interface", [](const Item& i) { i.c.httpInterface = i.value; }},
        {"port", [](const Item& i) { i.c.setPortFromItem(i.line, i.value, i.c.httpPort); }},
        {"socks-interface", [](const Item& i) { i.c.socksInterface = i.value; }},
        {"socks-port", [](const Item& i) { i.c.setPortFromItem(i.line, i.value, i.c.socksPort); }},
        {"http-auth", [](const Item& i) { i.c.authArray.push_back(i.value); }},
        {"dns-server", [](const Item& i) { i.c.processDNS(i.line, i.value); }},
        {"direct-dns-server", [](const Item& i) { i.c.processDirectDNSServer(i.line, i.value); }},
        {"proxy-dns-server", [](const Item& i) { i.c.processProxyDNSServer(i.line, i.value); }},
        {"encrypted-dns-server",
         [](const Item& i) { i.c.processEncryptedDNSServer(i.line, i.value); }},
        {"allow-dns-svcb", [](const Item& i) { i.c.allowDNSSVCB = i.B(); }},
        {"encrypted-dns-follow-outbound-mode",
         [](const Item& i) { i.c.encryptedDNSFollowOutboundMode = i.B(); }},
        {"dot", [](const Item& i) { i.c.processDoT(i.line, i.value); }},
        {"doh", [](const Item& i) { i.c.processDoH(i.line, i.value); }},
        {"doq", [](const Item& i) { i.c.processDoQ(i.line, i.value); }},
        {"doh3", [](const Item& i) { i.c.processDoH3(i.line, i.value); }},
        {"always-real-ip", [](const Item& i) { i.c.processAlwaysRealIP(i.line, i.value); }},
        {"bypass-tun", [](const Item& i) { i.c.processBypassTUN(i.line, i.value); }},
        {"show-error-page-for-reject", [](const Item& i) { i.c.showErrorPageForReject = i.B(); }},
        {"external-controller-access",
         [](const Item& i) { i.c.externalAccess = externalAccessURL(i.value); }},
        {"external-http-controller",
         [](const Item& i) {
             i.c.externalHTTPController = qv_config_listen_url(i.value);
             if (!i.c.externalHTTPController)
                 i.c.reportError(i.line, "Illegal external-http-controller address");
         }},
        {"external-http-secret", [](const Item& i) { i.c.externalHTTPSecret = i.value; }},
        {"external-http-ui", [](const Item& i) { i.c.externalHTTPUI = i.B(); }},
        {"external-http-cors", [](const Item& i) { i.c.externalHTTPCORS = i.B(); }},
        {"replica", [](const Item& i) { i.c.recordTraffic = i.B(); }},
        {"exclude-simple-hostnames", [](const Item& i) { i.c.excludeSimpleHostnames = i.B(); }},
        {"read-etc-hosts", [](const Item& i) { i.c.readSystemHosts = i.B(); }},
        {"allow-wifi-access", [](const Item& i) { i.c.allowWifiAccess = i.B(); }},
        {"menu-bar-show-speed", [](const Item& i) { i.c.showSpeedOnMenubar = i.B(); }},
        {"disable-db-record", [](const Item& i) { i.c.disableDB = i.B(); }},
        {"sniffing-enabled", [](const Item& i) { i.c.sniffingEnabled = i.B(); }},
        {"icmp-auto-reply", [](const Item& i) { i.c.icmpAutoReply = i.B(); }},
        {"sniffing-timeout",
         [](const Item& i) { i.c.sniffingTimeout = qv_config_double_value(i.value) / 1000.0; }},
        {"interrupt-exist-connections",
         [](const Item& i) { i.c.interruptExistConnections = i.B(); }},
        {"block-quic",
         [](const Item& i) {
             std::string word = toLowerASCII(qv_config_trim(i.value));
             if (word == "on" || word == "true" || word == "yes" || word == "1" || word == "all")
                 i.c.blockQUIC = 1;
             else if (word == "auto" || word == "all-proxy" || word == "per-policy")
                 i.c.blockQUIC = 2;
             else
                 i.c.blockQUIC = 0;
             i.c.blockQUICWrittenAs = word;
         }},
        {"doh-server",
         [](const Item& i) {
             i.entry->rawLine = "doh = " + i.value;
             i.c.processDoH(i.line, i.value);
         }},
        {"http-listen",
         [](const Item& i) { i.c.processListenAddress(i.line, i.entry, i.key, i.value); }},
        {"socks5-listen",
         [](const Item& i) { i.c.processListenAddress(i.line, i.entry, i.key, i.value); }},
        {"global-client-fingerprint", [](const Item& i) { i.c.globalClientFingerprint = i.value; }},
        {"global-underlying-proxy",
         [](const Item& i) {
             size_t b = i.value.find_first_not_of(" \t");
             size_t e = i.value.find_last_not_of(" \t");
             if (b == std::string::npos)
                 i.c.globalUnderlyingProxy.reset();
             else
                 i.c.globalUnderlyingProxy = i.value.substr(b, e - b + 1);
         }},
        {"close-if-proxy-chain-missing",
         [](const Item& i) {
             i.c.closeIfProxyChainMissing = i.B();
             if (!*i.c.closeIfProxyChainMissing)
                 i.c.notify(
                     "close-if-proxy-chain-missing=false is not followed: a chained proxy "
                     "whose hop is missing is refused, never dialled directly");
         }},
        {"proxy-test-url",
         [](const Item& i) {
             auto url = qv::detail::parseURL(i.value);
             if (url && !url->host.empty())
                 i.c.proxyTestURL = i.value;
             else
                 i.c.reportError(i.line, "Illegal proxy-test-url");
         }},
        {"internet-test-url", [](const Item& i) { i.c.internetTestURL = i.value; }},
        {"test-timeout",
         [](const Item& i) {
             if (auto v = qv::detail::integerValueInRange(i.value, 0, INT32_MAX))
                 i.c.testTimeout = *v;
             else
                 i.c.reportError(i.line, "Illegal test-timeout");
         }},
        {"udp-policy-not-supported-behaviour",
         [](const Item& i) {
             std::string upper = toUpperASCII(i.value);
             if (upper == "REJECT" || upper == "DIRECT")
                 i.c.udpPolicyNotSupportedBehaviour = upper;
             else
                 i.c.notify(
                     "udp-policy-not-supported-behaviour must be REJECT or DIRECT; ignored: %s",
                     QVLogManager::redactedString(i.value, 32).c_str());
         }},
        {"encrypted-dns-skip-cert-verification",
         [](const Item& i) { i.c.encryptedDNSSkipCertVerification = i.B(); }},
        {"fallback-dns-server",
         [](const Item& i) { i.c.processFallbackDNSServer(i.line, i.value); }},
        {"dns-direct-system",
         [](const Item& i) {
             if (i.B() && i.c.directDNSServers.empty()) {
                 i.c.directDNSServers = {"system"};
                 i.entry->rawLine = "direct-dns-server = system";
             }
         }},
        {"dns-fallback-system",
         [](const Item& i) {
             if (!i.B()) return;
             if (!i.c.fallbackDNSServers.empty()) {
                 if (std::find(i.c.fallbackDNSServers.begin(), i.c.fallbackDNSServers.end(),
                               "system") == i.c.fallbackDNSServers.end())
                     i.c.fallbackDNSServers.push_back("system");
             } else {
                 i.c.fallbackDNSServers = {"system"};
                 i.c.fallbackDNSSeededBySystemFlag = true;
                 i.entry->rawLine = "fallback-dns-server = system";
             }
         }},
        {"always-ip-address",
         [](const Item& i) {
             std::string v = QVUtils::stringByRemovingFirstAndLastSpace(i.value);
             std::string lower = toLowerASCII(v);
             if (lower == "true" || lower == "yes" || lower == "on" || lower == "1") {
                 i.entry->rawLine = "always-real-ip = *";
                 i.c.processAlwaysRealIP(i.line, "*");
             } else if (lower == "false" || lower == "no" || lower == "off" || lower == "0") {
                 // switched off: nothing to add
             } else {
                 i.entry->rawLine = "always-real-ip = " + v;
                 i.c.processAlwaysRealIP(i.line, v);
             }
         }},
        {"http-api",
         [](const Item& i) {
             std::string address = i.value;
             size_t at = i.value.find('@');
             if (at != std::string::npos) {
                 std::string secret = qv_config_trim(std::string_view(i.value).substr(0, at));
                 if (!secret.empty()) i.c.externalHTTPSecret = secret;
                 address = qv_config_trim(std::string_view(i.value).substr(at + 1));
             }
             i.c.externalHTTPController = qv_config_listen_url(address);
             if (i.c.externalHTTPController)
                 i.entry->rawLine = "external-http-controller = " + address;
             else
                 i.c.reportError(i.line, "Illegal http-api address");
         }},
        {"http-api-web-dashboard",
         [](const Item& i) {
             i.c.externalHTTPUI = i.B();
             i.entry->rawLine = "external-http-ui = " + i.value;
         }},
        {"http-api-secret",
         [](const Item& i) {
             i.c.externalHTTPSecret = i.value;
             i.entry->rawLine = "external-http-secret = " + i.value;
         }},
        {"http-api-cors",
         [](const Item& i) {
             i.c.externalHTTPCORS = i.B();
             i.entry->rawLine = "external-http-cors = " + i.value;
         }},
        {"http-api-tls",
         [](const Item& i) {
             i.c.notify("http-api-tls is not supported; the HTTP controller listens in plain HTTP");
         }},
        {"update-url",
         [](const Item& i) {
             if (i.c.configUrl.empty() && !i.value.empty()) i.c.configUrl = i.value;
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
    it->second(Item{*this, line, entry, key, value});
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
