// [General], [Replica] and [MITM] in source-preserving output: lines are
// treated by key. A known key's first line is rewritten with the setting's
// current value (key as written, comment kept), its further lines are dropped,
// unknown keys stay as read, and known keys that differ from their default
// without a line of their own are added at the end of the section.

#include <functional>
#include <unordered_set>

#include "QVConfiguration.h"
#include "QVConfigurationWriter.h"
#include "QVLineText.h"
#include "QVUtils.h"

using qv::detail::boolText;
using qv::detail::joinedListValue;
using qv::detail::kRedactedMarker;
using qv::detail::toLowerASCII;
using qv::detail::trimWhitespaceAndNewlines;

namespace {

// One known key: when its line is added although no source line defines it.
struct KnownKey {
    const char* key;
    bool (*asked)(const QVConfiguration&);
};

bool always(const QVConfiguration&) { return true; }

// The rows in the order in which missing keys are added.
const std::vector<KnownKey>& generalKeys() {
    static const std::vector<KnownKey> kKeys = {
        {"ipv6", [](const QVConfiguration& c) { return !c.IPv6Enabled; }},
        {"network-framework", [](const QVConfiguration& c) { return !c.networkFrameworkEnabled; }},
        {"optimistic-dns", [](const QVConfiguration& c) { return !c.optimisticDNS; }},
        {"bypass-system", [](const QVConfiguration& c) { return !c.bypassSystem; }},
        {"loglevel", [](const QVConfiguration& c) { return c.logLevel != 2; }},
        {"skip-proxy", always},
        {"hijack-dns", always},
        {"tun-excluded-routes", always},
        {"tun-included-routes", always},
        {"interface", [](const QVConfiguration& c) { return c.httpInterface != "127.0.0.1"; }},
        {"port", [](const QVConfiguration& c) { return c.httpPort != 8118; }},
        {"socks-interface",
         [](const QVConfiguration& c) { return c.socksInterface != "127.0.0.1"; }},
        {"socks-port", [](const QVConfiguration& c) { return c.socksPort != 8119; }},
        {"http-auth", always},
        {"dns-server", always},
        {"dot", always},
        {"doh", always},
        {"doq", always},
        {"doh3", always},
        {"direct-dns-server", always},
        {"proxy-dns-server", always},
        {"fallback-dns-server", always},
        {"allow-dns-svcb", [](const QVConfiguration& c) { return c.allowDNSSVCB; }},
        {"encrypted-dns-follow-outbound-mode",
         [](const QVConfiguration& c) { return c.encryptedDNSFollowOutboundMode; }},
        {"encrypted-dns-skip-cert-verification",
         [](const QVConfiguration& c) { return c.encryptedDNSSkipCertVerification; }},
        {"always-real-ip", always},
        {"bypass-tun", always},
        {"external-controller-access", always},
        {"external-http-controller", always},
        {"external-http-secret", always},
        {"external-http-ui",
         [](const QVConfiguration& c) {
             return qv::detail::externalControllerValue(c.externalHTTPController).has_value() &&
                    !c.externalHTTPUI;
         }},
        {"external-http-cors", [](const QVConfiguration& c) { return c.externalHTTPCORS; }},
        {"show-error-page-for-reject",
         [](const QVConfiguration& c) { return c.showErrorPageForReject; }},
        {"menu-bar-show-speed", [](const QVConfiguration& c) { return c.showSpeedOnMenubar; }},
        {"exclude-simple-hostnames",
         [](const QVConfiguration& c) { return c.excludeSimpleHostnames; }},
        {"read-etc-hosts", [](const QVConfiguration& c) { return !c.readSystemHosts; }},
        {"allow-wifi-access", [](const QVConfiguration& c) { return c.allowWifiAccess; }},
        {"replica", [](const QVConfiguration& c) { return c.recordTraffic; }},
        {"disable-db-record", [](const QVConfiguration& c) { return c.disableDB; }},
        {"sniffing-enabled", [](const QVConfiguration& c) { return c.sniffingEnabled; }},
        {"icmp-auto-reply", [](const QVConfiguration& c) { return !c.icmpAutoReply; }},
        {"sniffing-timeout",
         [](const QVConfiguration& c) {
             return qv::detail::wholeMillisecondsOfSeconds(c.sniffingTimeout) != 100;
         }},
        {"interrupt-exist-connections",
         [](const QVConfiguration& c) { return c.interruptExistConnections; }},
        {"block-quic", [](const QVConfiguration& c) { return c.blockQUIC != 0; }},
        {"global-client-fingerprint", always},
        {"global-underlying-proxy", always},
        {"close-if-proxy-chain-missing", always},
        {"proxy-test-url", always},
        {"internet-test-url", always},
        {"test-timeout", always},
        {"udp-policy-not-supported-behaviour", always},
    };
    return kKeys;
}

const std::vector<KnownKey>& replicaKeys() {
    static const std::vector<KnownKey> kKeys = {
        {"hide-apple-request", [](const QVConfiguration& c) { return c.hideAppleRequest; }},
        {"hide-udp", [](const QVConfiguration& c) { return c.hideUDP; }},
        {"hide-crashlytics-request",
         [](const QVConfiguration& c) { return c.hideCrashlyticsRequest; }},
        {"use-keyword-filter", [](const QVConfiguration& c) { return c.keywordFilter; }},
        {"keyword-filter", always},
        {"keyword-filter-type", always},
    };
    return kKeys;
}

const std::vector<KnownKey>& mitmKeys() {
    static const std::vector<KnownKey> kKeys = {
        {"enable", [](const QVConfiguration& c) { return c.mitm_Enabled; }},
        {"skip-server-cert-verify", [](const QVConfiguration& c) { return c.mitm_SkipCertVerify; }},
        {"ca-p12", always},
        {"ca-passphrase", always},
        {"hostname", always},
        {"hostname-disabled", always},
        {"h2", [](const QVConfiguration& c) { return !c.mitm_H2Enabled; }},
        {"auto-quic-block", [](const QVConfiguration& c) { return c.mitm_AutoQUICBlock; }},
    };
    return kKeys;
}

const std::vector<KnownKey>* keysOfSection(std::string_view section) {
    if (section == "general") return &generalKeys();
    if (section == "replica") return &replicaKeys();
    if (section == "mitm") return &mitmKeys();
    return nullptr;
}

// The key of a key-value line as written (trimmed) and its comment; no key
// unless the content splits in two at the first "=".
struct KeyValueLine {
    std::optional<std::string> key;
    std::optional<std::string> comment;
};

KeyValueLine readKeyValueLine(const std::string& rawLine) {
    KeyValueLine out;
    // Content and comment split as a profile line splits them, without
    // building the line object: the writer reads every key-value line twice.
    std::string_view content = rawLine;
    const QVRange marker = QVLine::commentMarkerRangeInString(content);
    if (marker.location != QVNotFound) {
        const auto at = size_t(marker.location);
        out.comment =
            std::string(qv::detail::trimSpaces(content.substr(at + size_t(marker.length))));
        content = content.substr(0, at);
    }
    auto parts = QVUtils::stringSplitOnce(content, "=");
    if (parts.size() != 2) return out;
    out.key = std::string(trimWhitespaceAndNewlines(parts[0]));
    return out;
}

std::optional<std::string> nonEmpty(const std::string& value) {
    if (value.empty()) return std::nullopt;
    return value;
}

std::optional<std::string> nonEmpty(const std::optional<std::string>& value) {
    if (!value || value->empty()) return std::nullopt;
    return value;
}

std::optional<std::string> listValue(const std::vector<std::string>& list) {
    if (list.empty()) return std::nullopt;
    return joinedListValue(list, ", ");
}

}  // namespace

bool QVConfiguration::sourcePreservingKnowsKey(std::string_view key, std::string_view section) {
    const auto* keys = keysOfSection(section);
    if (!keys) return false;
    for (const auto& k : *keys)
        if (key == k.key) return true;
    return false;
}

std::optional<std::string> QVConfiguration::sourcePreservingValueForSection(
    std::string_view section, std::string_view key, uint64_t mode) const {
    auto value = valueForSection(section, key, mode);
    // Test and server URLs carry credentials too.
    if (value && section == "general") return redactedCredentialsForMode(*value, mode);
    return value;
}

std::optional<std::string> QVConfiguration::valueForSection(std::string_view section,
                                                            std::string_view key,
                                                            uint64_t mode) const {
    const bool redact = shouldRedactForMode(mode);
    if (section == "general") {
        if (key == "ipv6") return boolText(IPv6Enabled);
        if (key == "network-framework") return boolText(networkFrameworkEnabled);
        if (key == "optimistic-dns") return boolText(optimisticDNS);
        if (key == "bypass-system") return boolText(bypassSystem);
        if (key == "loglevel") return logLevelNameForWriting(logLevel);
        if (key == "skip-proxy") return listValue(skipProxy);
        if (key == "hijack-dns") return listValue(hijackDNS);
        if (key == "tun-excluded-routes") return listValue(tunExcludedRoutes);
        if (key == "tun-included-routes") return listValue(tunIncludedRoutes);
        if (key == "interface") return nonEmpty(httpInterface);
        if (key == "port") return std::to_string(httpPort);
        if (key == "socks-interface") return nonEmpty(socksInterface);
        if (key == "socks-port") return std::to_string(socksPort);
        if (key == "http-auth") {
            if (authArray.empty()) return std::nullopt;
            if (redact) return std::string(kRedactedMarker);
            return qv::detail::joined(authArray, "\n");
        }
        if (key == "dns-server") return listValue(dnsServers);
        if (key == "dot") return listValue(dotServices);
        if (key == "doh") return listValue(dohServices);
        if (key == "doq") return listValue(doqServers);
        if (key == "doh3") return listValue(doh3Services);
        if (key == "direct-dns-server") return listValue(directDNSServers);
        if (key == "proxy-dns-server") return listValue(proxyDNSServers);
        if (key == "fallback-dns-server") return listValue(fallbackDNSServers);
        if (key == "allow-dns-svcb") return boolText(allowDNSSVCB);
        if (key == "encrypted-dns-follow-outbound-mode")
            return boolText(encryptedDNSFollowOutboundMode);
        if (key == "encrypted-dns-skip-cert-verification")
            return boolText(encryptedDNSSkipCertVerification);
        if (key == "always-real-ip") return listValue(alwaysRealIPs);
        if (key == "bypass-tun") return listValue(bypassTUN);
        if (key == "external-controller-access")
            return qv::detail::externalAccessValue(externalAccess, redact);
        if (key == "external-http-controller")
            return qv::detail::externalControllerValue(externalHTTPController);
        if (key == "external-http-secret") {
            if (externalHTTPSecret.empty()) return std::nullopt;
            return redact ? std::string(kRedactedMarker) : externalHTTPSecret;
        }
        if (key == "external-http-ui") return boolText(externalHTTPUI);
        if (key == "external-http-cors") return boolText(externalHTTPCORS);
        if (key == "show-error-page-for-reject") return boolText(showErrorPageForReject);
        if (key == "menu-bar-show-speed") return boolText(showSpeedOnMenubar);
        if (key == "exclude-simple-hostnames") return boolText(excludeSimpleHostnames);
        if (key == "read-etc-hosts") return boolText(readSystemHosts);
        if (key == "allow-wifi-access") return boolText(allowWifiAccess);
        if (key == "replica") return boolText(recordTraffic);
        if (key == "disable-db-record") return boolText(disableDB);
        if (key == "sniffing-enabled") return boolText(sniffingEnabled);
        if (key == "icmp-auto-reply") return boolText(icmpAutoReply);
        if (key == "sniffing-timeout")
            return std::to_string(qv::detail::wholeMillisecondsOfSeconds(sniffingTimeout));
        if (key == "interrupt-exist-connections") return boolText(interruptExistConnections);
        if (key == "block-quic") return blockQUICValueForWriting();
        if (key == "global-client-fingerprint") return nonEmpty(globalClientFingerprint);
        if (key == "global-underlying-proxy") return nonEmpty(globalUnderlyingProxy);
        if (key == "close-if-proxy-chain-missing") {
            if (!closeIfProxyChainMissing) return std::nullopt;
            return boolText(*closeIfProxyChainMissing);
        }
        if (key == "proxy-test-url") return nonEmpty(proxyTestURL);
        if (key == "internet-test-url") return nonEmpty(internetTestURL);
        if (key == "test-timeout") {
            if (testTimeout < 1) return std::nullopt;
            return std::to_string(testTimeout);
        }
        if (key == "udp-policy-not-supported-behaviour")
            return nonEmpty(udpPolicyNotSupportedBehaviour);
        return std::nullopt;
    }
    if (section == "replica") {
        if (key == "hide-apple-request") return boolText(hideAppleRequest);
        if (key == "hide-udp") return boolText(hideUDP);
        if (key == "hide-crashlytics-request") return boolText(hideCrashlyticsRequest);
        if (key == "use-keyword-filter") return boolText(keywordFilter);
        if (key == "keyword-filter") {
            if (!keywords || keywords->empty()) return std::nullopt;
            return joinedListValue(*keywords, ",");
        }
        if (key == "keyword-filter-type") return nonEmpty(keywordFilterType);
        return std::nullopt;
    }
    if (section == "mitm") {
        if (key == "enable") return boolText(mitm_Enabled);
        if (key == "skip-server-cert-verify") return boolText(mitm_SkipCertVerify);
        if (key == "ca-p12") {
            if (mitm_P12.empty()) return std::nullopt;
            return redact ? std::string(kRedactedMarker) : mitm_P12;
        }
        if (key == "ca-passphrase") {
            if (mitm_Pass.empty()) return std::nullopt;
            return redact ? std::string(kRedactedMarker) : mitm_Pass;
        }
        if (key == "hostname") return listValue(mitm_Hosts);
        if (key == "hostname-disabled") return listValue(mitm_HostnameDisabled);
        if (key == "h2") return boolText(mitm_H2Enabled);
        if (key == "auto-quic-block") return boolText(mitm_AutoQUICBlock);
        return std::nullopt;
    }
    return std::nullopt;
}

std::string QVConfiguration::lineWithKey(std::string_view key, std::string_view value,
                                         const std::optional<std::string>& comment) {
    const bool withComment = comment && !comment->empty();
    std::string out;
    bool first = true;
    for (const auto& piece : qv::detail::splitAll(value, "\n")) {
        if (!first) out += "\n";
        out += std::string(key) + " = " + piece;
        if (first && withComment) out += " # " + *comment;
        first = false;
    }
    return out;
}

std::string QVConfiguration::contentLineOfEntry(const QVConfigurationLineEntry& entry) {
    if (!entry.platformDirective || entry.platformDirective->empty()) return entry.rawLine;
    std::string_view trimmed = trimWhitespaceAndNewlines(entry.rawLine);
    const std::string& directive = *entry.platformDirective;
    if (trimmed.compare(0, directive.size(), directive) != 0) return entry.rawLine;
    return std::string(trimmed.substr(directive.size()));
}

const QVConfiguration::KeyValueLineIndex::Key* QVConfiguration::KeyValueLineIndex::find(
    std::string_view section, std::string_view key) const {
    auto it = keys.find(std::string(section) + "\n" + std::string(key));
    return it == keys.end() ? nullptr : &it->second;
}

QVConfiguration::KeyValueLineIndex QVConfiguration::keyValueLineIndex() const {
    KeyValueLineIndex index;
    for (const auto& entry : lineEntries) {
        if (entry->kind != QVConfigurationLineKindItem || !entry->sectionName) continue;
        std::string section = toLowerASCII(*entry->sectionName);
        if (!keysOfSection(section)) continue;
        auto line = readKeyValueLine(contentLineOfEntry(*entry));
        if (!line.key) continue;
        auto& key = index.keys[section + "\n" + toLowerASCII(*line.key)];
        const bool directive = entry->platformDirective && !entry->platformDirective->empty();
        if (!directive && key.firstUnconditional < 0) key.firstUnconditional = entry->lineNum;
        key.effective = entry->lineNum;
        key.effectiveHasDirective = directive;
    }
    return index;
}

std::unordered_set<std::string> QVConfiguration::sourceKeysOfSection(
    std::string_view section) const {
    std::unordered_set<std::string> keys;
    for (const auto& entry : lineEntries) {
        if (entry->kind != QVConfigurationLineKindItem || !entry->sectionName) continue;
        if (!qv::detail::equalsIgnoreCase(*entry->sectionName, section)) continue;
        auto line = readKeyValueLine(contentLineOfEntry(*entry));
        if (line.key) keys.insert(toLowerASCII(*line.key));
    }
    return keys;
}

bool QVConfiguration::sourceContainsKey(std::string_view key, std::string_view section) const {
    return sourceKeysOfSection(section).count(toLowerASCII(key)) > 0;
}

bool QVConfiguration::sourceEntryIsFirstKey(std::string_view key, std::string_view section,
                                            int64_t lineNum) const {
    std::string wanted = toLowerASCII(key);
    for (const auto& entry : lineEntries) {
        if (entry->kind != QVConfigurationLineKindItem || !entry->sectionName) continue;
        if (!qv::detail::equalsIgnoreCase(*entry->sectionName, section)) continue;
        auto line = readKeyValueLine(contentLineOfEntry(*entry));
        if (line.key && toLowerASCII(*line.key) == wanted) return entry->lineNum == lineNum;
    }
    return true;
}

std::optional<std::string> QVConfiguration::sourcePreservingKeyValueLineForEntry(
    const QVConfigurationLineEntry& entry, uint64_t mode) const {
    return sourcePreservingKeyValueLineForEntry(entry, mode, keyValueLineIndex());
}

std::optional<std::string> QVConfiguration::sourcePreservingKeyValueLineForEntry(
    const QVConfigurationLineEntry& entry, uint64_t mode, const KeyValueLineIndex& index) const {
    const std::string section = toLowerASCII(entry.sectionName.value_or(""));
    // The platform directive is not part of what is returned: the writer
    // puts it back in front.
    const std::string content = contentLineOfEntry(entry);
    auto line = readKeyValueLine(content);
    std::string key = line.key ? toLowerASCII(*line.key) : std::string();
    const auto* lines = line.key ? index.find(section, key) : nullptr;
    if (!lines || !sourcePreservingKnowsKey(key, section))
        return redactedLineForRawLine(content, section, mode);
    const bool directive = entry.platformDirective && !entry.platformDirective->empty();
    bool rewrite = false;
    if (lines->effectiveHasDirective) {
        // The value is this platform's own; every other line of the key is
        // what other platforms read.
        if (entry.lineNum != lines->effective)
            return redactedLineForRawLine(content, section, mode);
        rewrite = true;
    } else {
        if (directive) return redactedLineForRawLine(content, section, mode);
        rewrite = entry.lineNum == lines->firstUnconditional;
    }
    if (!rewrite) return std::nullopt;
    if (auto value = sourcePreservingValueForSection(section, key, mode))
        return lineWithKey(*line.key, *value, line.comment);
    return std::nullopt;
}

std::vector<std::string> QVConfiguration::missingSourcePreservingLinesForSection(
    std::string_view section, uint64_t mode) const {
    return missingSourcePreservingLinesForSection(section, mode, keyValueLineIndex());
}

std::vector<std::string> QVConfiguration::missingSourcePreservingLinesForSection(
    std::string_view section, uint64_t mode, const KeyValueLineIndex& index) const {
    std::vector<std::string> out;
    const auto* keys = keysOfSection(section);
    if (!keys) return out;
    for (const auto& k : *keys) {
        if (!k.asked(*this)) continue;
        if (index.find(section, k.key)) continue;
        if (auto value = sourcePreservingValueForSection(section, k.key, mode))
            out.push_back(lineWithKey(k.key, *value, std::nullopt));
    }
    return out;
}

void QVConfiguration::appendMissingSourcePreservingKeyValuesToString(
    std::string& text, uint64_t mode, const SourceSectionNames& sections,
    const KeyValueLineIndex& index) const {
    static const std::pair<const char*, const char*> kSections[] = {
        {"general", "[General]"}, {"replica", "[Replica]"}, {"mitm", "[MITM]"}};
    for (const auto& [section, header] : kSections) {
        if (sections.all.count(section)) continue;
        auto lines = missingSourcePreservingLinesForSection(section, mode, index);
        if (lines.empty()) continue;
        text += "\n" + std::string(header) + "\n" + qv::detail::joined(lines, "\n") + "\n";
    }
}
