// Section-by-section rendering of a configuration that holds no source lines
// (built in memory, or started over from its objects): one renderer per
// section, each giving the whole section with its closing empty line, or ""
// when the section has nothing to say.

#include <algorithm>

#include "QVBodyRewrite.h"
#include "QVConfiguration.h"
#include "QVConfigurationWriter.h"
#include "QVHeaderRewrite.h"
#include "QVHost.h"
#include "QVMock.h"
#include "QVPolicy.h"
#include "QVPolicyGroup.h"
#include "QVRule.h"
#include "QVRuleProvider.h"
#include "QVSJSScript.h"
#include "QVSSIDSuspend.h"
#include "QVTailscaleConfig.h"
#include "QVURLRewrite.h"

using qv::detail::boolText;
using qv::detail::joinedListValue;
using qv::detail::kRedactedMarker;

namespace {

template <class List>
std::string objectSection(const char* header, const List& list) {
    if (list.empty()) return {};
    std::string out = header;
    for (const auto& object : list)
        if (object) out += object->toString() + "\n";
    out += "\n";
    return out;
}

void addLine(std::string& out, const char* key, std::string_view value) {
    out += key;
    out += " = ";
    out += value;
    out += "\n";
}

void addBool(std::string& out, const char* key, bool value) { addLine(out, key, boolText(value)); }

void addList(std::string& out, const char* key, const std::vector<std::string>& list) {
    if (!list.empty()) addLine(out, key, joinedListValue(list, ", "));
}

void addText(std::string& out, const char* key, const std::optional<std::string>& value) {
    if (value && !value->empty()) addLine(out, key, *value);
}

}  // namespace

// ---- Shared value forms ---------------------------------------------------------------------

std::string QVConfiguration::logLevelNameForWriting(int64_t level) {
    switch (level) {
        case 1:
            return "fatal";
        case 2:
            return "warning";
        case 4:
            return "info";
        case 5:
            return "verbose";
        case 6:
            return "qv_tracemode";
        case 7:
            return "qv_5384_tuningmode";
        default:
            return "notify";
    }
}

std::string QVConfiguration::blockQUICValueForWriting() const {
    if (blockQUICWrittenAs && !blockQUICWrittenAs->empty()) {
        const std::string& w = *blockQUICWrittenAs;
        int64_t reads = 0;
        if (w == "on" || w == "true" || w == "yes" || w == "1" || w == "all")
            reads = 1;
        else if (w == "auto" || w == "all-proxy" || w == "per-policy")
            reads = 2;
        if (reads == blockQUIC) return w;
    }
    if (blockQUIC == 1) return "on";
    if (blockQUIC == 2) return "auto";
    return "off";
}

std::string QVConfiguration::moduleLocationString(const QVModuleLocation& location) {
    return location.isFile ? location.path : location.absoluteString;
}

// ---- [General]
// -----------------------------------------------------------------------------------

std::string QVConfiguration::generalString() const { return generalStringWithExportMode(0); }

std::string QVConfiguration::generalStringWithExportMode(uint64_t mode) const {
    const bool redact = shouldRedactForMode(mode);
    std::string out = "[General]\n";
    addBool(out, "ipv6", IPv6Enabled);
    addBool(out, "network-framework", networkFrameworkEnabled);
    addBool(out, "optimistic-dns", optimisticDNS);
    addBool(out, "bypass-system", bypassSystem);
    addText(out, "global-client-fingerprint", globalClientFingerprint);
    addText(out, "global-underlying-proxy", globalUnderlyingProxy);
    if (closeIfProxyChainMissing)
        addBool(out, "close-if-proxy-chain-missing", *closeIfProxyChainMissing);
    addLine(out, "loglevel", logLevelNameForWriting(logLevel));
    addList(out, "skip-proxy", skipProxy);
    addList(out, "hijack-dns", hijackDNS);
    addList(out, "tun-excluded-routes", tunExcludedRoutes);
    addList(out, "tun-included-routes", tunIncludedRoutes);
    addText(out, "interface", httpInterface);
    addLine(out, "port", std::to_string(httpPort));
    addText(out, "socks-interface", socksInterface);
    addLine(out, "socks-port", std::to_string(socksPort));
    for (const auto& credential : authArray)
        addLine(out, "http-auth", redact ? std::string(kRedactedMarker) : credential);
    addList(out, "dns-server", dnsServers);
    addList(out, "dot", dotServices);
    addList(out, "doh", dohServices);
    addList(out, "doq", doqServers);
    addList(out, "doh3", doh3Services);
    addList(out, "direct-dns-server", directDNSServers);
    addList(out, "proxy-dns-server", proxyDNSServers);
    if (allowDNSSVCB) out += "allow-dns-svcb = true\n";
    if (encryptedDNSFollowOutboundMode) out += "encrypted-dns-follow-outbound-mode = true\n";
    addList(out, "fallback-dns-server", fallbackDNSServers);
    if (encryptedDNSSkipCertVerification) out += "encrypted-dns-skip-cert-verification = true\n";
    addText(out, "proxy-test-url", proxyTestURL);
    addText(out, "internet-test-url", internetTestURL);
    if (testTimeout > 0) addLine(out, "test-timeout", std::to_string(testTimeout));
    addText(out, "udp-policy-not-supported-behaviour", udpPolicyNotSupportedBehaviour);
    addList(out, "always-real-ip", alwaysRealIPs);
    addList(out, "bypass-tun", bypassTUN);
    if (auto access = qv::detail::externalAccessValue(externalAccess, redact))
        addLine(out, "external-controller-access", *access);
    if (auto controller = qv::detail::externalControllerValue(externalHTTPController)) {
        addLine(out, "external-http-controller", *controller);
        if (!externalHTTPSecret.empty())
            addLine(out, "external-http-secret",
                    redact ? std::string(kRedactedMarker) : externalHTTPSecret);
        addBool(out, "external-http-ui", externalHTTPUI);
        addBool(out, "external-http-cors", externalHTTPCORS);
    }
    addBool(out, "show-error-page-for-reject", showErrorPageForReject);
    addBool(out, "menu-bar-show-speed", showSpeedOnMenubar);
    addBool(out, "exclude-simple-hostnames", excludeSimpleHostnames);
    if (!readSystemHosts) out += "read-etc-hosts = false\n";
    addBool(out, "allow-wifi-access", allowWifiAccess);
    addBool(out, "replica", recordTraffic);
    addBool(out, "disable-db-record", disableDB);
    addBool(out, "sniffing-enabled", sniffingEnabled);
    if (!icmpAutoReply) out += "icmp-auto-reply = false\n";
    addLine(out, "sniffing-timeout",
            std::to_string(qv::detail::wholeMillisecondsOfSeconds(sniffingTimeout)));
    addBool(out, "interrupt-exist-connections", interruptExistConnections);
    addLine(out, "block-quic", blockQUICValueForWriting());
    out += "\n";
    return out;
}

// ---- [Replica]
// -----------------------------------------------------------------------------------

std::string QVConfiguration::replicaString() const {
    std::string out = "[Replica]\n";
    addBool(out, "hide-apple-request", hideAppleRequest);
    addBool(out, "hide-udp", hideUDP);
    addBool(out, "hide-crashlytics-request", hideCrashlyticsRequest);
    addBool(out, "use-keyword-filter", keywordFilter);
    if (keywords && !keywords->empty())
        addLine(out, "keyword-filter", joinedListValue(*keywords, ","));
    addText(out, "keyword-filter-type", keywordFilterType);
    out += "\n";
    return out;
}

// ---- WireGuard and Tailscale -------------------------------------------------------------------

std::string QVConfiguration::wireGuardString() const { return wireGuardStringWithExportMode(0); }

std::string QVConfiguration::wireGuardStringWithExportMode(uint64_t mode) const {
    std::string out;
    // std::map keeps the names in plain ascending order.
    for (const auto& [name, table] : wireGuardSections)
        out += wireGuardSectionHeader(name) + wireGuardKeyLines(table, mode) + "\n";
    return out;
}

std::string QVConfiguration::wireGuardSectionHeader(const std::string& name) const {
    auto kind = wireGuardSectionKinds.find(name);
    bool amnezia = kind != wireGuardSectionKinds.end() && kind->second == "amneziawg";
    return std::string("[") + (amnezia ? "AmneziaWG" : "WireGuard") + " " + name + "]\n";
}

std::string QVConfiguration::wireGuardKeyLines(const KeyTable& table, uint64_t mode,
                                               const std::set<std::string>& skip) {
    KeyTable sorted = table;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string out;
    for (const auto& [key, value] : sorted)
        if (!skip.count(key)) out += key + " = " + redactedWireGuardValue(value, key, mode) + "\n";
    return out;
}

std::string QVConfiguration::tailscaleString() const { return tailscaleStringWithExportMode(0); }

std::string QVConfiguration::tailscaleStringWithExportMode(uint64_t mode) const {
    if (!tailscaleConfig) return {};
    auto table = tailscaleConfig->dictionaryRepresentation();
    if (table.empty()) return {};
    std::string out = "[Tailscale]\n";
    for (const auto& [key, value] : table)
        out += key + " = " + redactedTailscaleValue(value, key, mode) + "\n";
    out += "\n";
    return out;
}

// ---- Object sections
// -------------------------------------------------------------------------------

std::string QVConfiguration::policyString() const { return policyStringWithExportMode(0); }

std::string QVConfiguration::policyStringWithExportMode(uint64_t mode) const {
    if (policies.empty()) return {};
    std::string out = "[Proxy]\n";
    for (const auto& policy : policies)
        if (policy)
            out += policy->toStringRedactingSensitive(shouldRedactForMode(mode),
                                                      isDiagnosticMode(mode)) +
                   "\n";
    out += "\n";
    return out;
}

std::string QVConfiguration::policyGroupString() const {
    return objectSection("[Proxy Group]\n", policyGroups);
}

std::string QVConfiguration::ruleProviderString() const {
    std::vector<std::shared_ptr<QVRuleProvider>> lineProviders;
    for (const auto& p : ruleProviders)
        if (p && !p->isInlineSection) lineProviders.push_back(p);
    return objectSection("[Rule Provider]\n", lineProviders);
}

std::string QVConfiguration::inlineRulesetString() const {
    std::string out;
    for (const auto& p : ruleProviders)
        if (p && p->isInlineSection) out += p->inlineSectionString() + "\n";
    return out;
}

std::string QVConfiguration::proxyProviderString() const {
    std::vector<std::shared_ptr<QVProxyProvider>> lineProviders;
    for (const auto& p : proxyProviders)
        if (p && !p->synthesizedFromGroup) lineProviders.push_back(p);
    return objectSection("[Proxy Provider]\n", lineProviders);
}

std::string QVConfiguration::ruleString() const {
    if (rules.empty()) return {};
    std::string out = "[Rule]\n";
    for (const auto& rule : rules)
        if (rule && !rule->synthetic) out += rule->toString() + "\n";
    out += "\n";
    return out;
}

std::string QVConfiguration::hostString() const { return objectSection("[Host]\n", hosts); }

std::string QVConfiguration::URLRewriteString() const {
    return objectSection("[URL Rewrite]\n", URLRewrites);
}

std::string QVConfiguration::headerRewriteString() const {
    return objectSection("[Header Rewrite]\n", headerRewrites);
}

std::string QVConfiguration::mockString() const { return objectSection("[Map Local]\n", mocks); }

std::string QVConfiguration::bodyRewriteString() const {
    return objectSection("[Body Rewrite]\n", bodyRewrites);
}

std::string QVConfiguration::scriptString() const { return objectSection("[Script]\n", scripts); }

std::string QVConfiguration::suspendString() const {
    return objectSection("[SSID Setting]\n", suspends);
}

std::string QVConfiguration::moduleString() const {
    if (modules.empty()) return {};
    std::string out = "[Module]\n";
    for (const auto& location : modules) out += moduleLocationString(location) + "\n";
    out += "\n";
    return out;
}

// ---- [MITM]
// -------------------------------------------------------------------------------------------

std::string QVConfiguration::mitmString() const { return mitmStringWithExportMode(0); }

std::string QVConfiguration::mitmStringWithExportMode(uint64_t mode) const {
    const bool caPair = !mitm_P12.empty() && !mitm_Pass.empty();
    if (mitm_HostnameDisabled.empty() && mitm_H2Enabled && mitm_Hosts.empty() && !caPair &&
        !mitm_AutoQUICBlock && !mitm_Enabled)
        return {};
    const bool redact = shouldRedactForMode(mode);
    std::string out = "[MITM]\n";
    addBool(out, "enable", mitm_Enabled);
    addBool(out, "skip-server-cert-verify", mitm_SkipCertVerify);
    if (caPair) {
        addLine(out, "ca-p12", redact ? std::string(kRedactedMarker) : mitm_P12);
        addLine(out, "ca-passphrase", redact ? std::string(kRedactedMarker) : mitm_Pass);
    }
    addList(out, "hostname", mitm_Hosts);
    addList(out, "hostname-disabled", mitm_HostnameDisabled);
    if (!mitm_H2Enabled) out += "h2 = false\n";
    if (mitm_AutoQUICBlock) out += "auto-quic-block = true\n";
    out += "\n";
    return out;
}

// ---- Summary
// ------------------------------------------------------------------------------------------

std::string QVConfiguration::info() const {
    std::string out;
    if (!policies.empty()) out += std::to_string(policies.size()) + " Policies, ";
    if (!policyGroups.empty()) out += std::to_string(policyGroups.size()) + " Policy Groups, ";
    size_t count = rules.size() + hosts.size() + URLRewrites.size() + headerRewrites.size() +
                   mocks.size() + bodyRewrites.size() + scripts.size();
    if (count > 0) out += std::to_string(count) + " Rules";
    return out;
}
