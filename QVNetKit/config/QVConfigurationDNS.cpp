// DNS keys and the [DNS] section; hijack-dns, always-real-ip, TUN routes and
// loglevel.

#include "QVConfiguration.h"
#include "QVHost.h"
#include "QVLineText.h"
#include "QVNetworkUtils.h"
#include "QVUtils.h"
#include "qv_config.h"

using qv::detail::toLowerASCII;

namespace {

enum class EntryForm { Unsupported, Plain, Encrypted };

std::string withoutOptions(std::string_view entry) {
    size_t hash = entry.find('#');
    return qv_config_trim(hash == std::string_view::npos ? entry : entry.substr(0, hash));
}

bool startsWithCI(std::string_view text, std::string_view prefix) {
    return qv::detail::startsWithIgnoreCase(text, prefix);
}

EntryForm classify(std::string_view entry) {
    std::string base = withoutOptions(entry);
    if (startsWithCI(base, "https://")) {
        auto url = qv::detail::parseURL(base);
        return url && !url->host.empty() ? EntryForm::Encrypted : EntryForm::Unsupported;
    }
    if (startsWithCI(base, "h3://") || startsWithCI(base, "tls://") ||
        startsWithCI(base, "quic://"))
        return EntryForm::Encrypted;
    if (startsWithCI(base, "tcp://"))
        return QVHost::parseServerEntry(qv_config_trim(entry).substr(6)) ? EntryForm::Plain
                                                                         : EntryForm::Unsupported;
    if (startsWithCI(base, "http://")) return EntryForm::Unsupported;
    return QVHost::parseServerEntry(entry) ? EntryForm::Plain : EntryForm::Unsupported;
}

}  // namespace

std::optional<std::vector<std::string>> QVConfiguration::_parseDNSPoolValue(std::string_view value,
                                                                            std::string_view key) {
    std::vector<std::string> kept;
    for (auto& entry : qv_config_split_server_list(value)) {
        if (classify(entry) != EntryForm::Unsupported) {
            kept.push_back(std::move(entry));
        } else {
            notify("%s ignored unsupported resolver: %s", std::string(key).c_str(),
                   QVLogManager::redactedString(entry, 96).c_str());
        }
    }
    if (kept.empty()) return std::nullopt;
    return kept;
}

void QVConfiguration::_markAliasSeedForKey(const std::string& key) {
    _aliasSeededDNSKeys.insert(key);
}

bool QVConfiguration::_consumeAliasSeedForKey(const std::string& key) {
    return _aliasSeededDNSKeys.erase(key) > 0;
}

void QVConfiguration::_mergeEncryptedDNSEntries(const std::vector<std::string>& entries,
                                                std::string_view logKey) {
    std::vector<std::string> doh, dot, doq, doh3;
    for (const auto& entry : entries) {
        std::string base = withoutOptions(entry);
        if (startsWithCI(base, "https://")) {
            doh.push_back(entry);
        } else if (startsWithCI(base, "h3://")) {
            doh3.push_back("https://" + entry.substr(5));
        } else if (startsWithCI(base, "tls://")) {
            dot.push_back(entry.substr(6));
        } else if (startsWithCI(base, "quic://")) {
            doq.push_back(entry.substr(7));
        } else {
            notify("%s ignored unsupported resolver: %s", std::string(logKey).c_str(),
                   QVLogManager::redactedString(entry, 96).c_str());
        }
    }
    auto merge = [&](std::vector<std::string>& target, const std::vector<std::string>& bucket,
                     const char* key) {
        if (bucket.empty()) return;
        if (target.empty()) _markAliasSeedForKey(key);
        target = qv_merge_server_lists(target, bucket);
    };
    merge(dohServices, doh, "doh");
    merge(dotServices, dot, "dot");
    merge(doqServers, doq, "doq");
    merge(doh3Services, doh3, "doh3");
}

void QVConfiguration::processDNS(const std::shared_ptr<QVLine>& line, std::string_view value) {
    if (!dnsServers.empty()) {
        reportError(line, "Multiple DNS Configuration");
        return;
    }
    auto entries = qv_config_split_server_list(value);
    if (entries.empty()) {
        reportError(line, "DNS config no server address");
        return;
    }
    std::vector<std::string> plain, encrypted;
    for (auto& entry : entries) {
        switch (classify(entry)) {
            case EntryForm::Plain:
                plain.push_back(std::move(entry));
                break;
            case EntryForm::Encrypted:
                encrypted.push_back(std::move(entry));
                break;
            default:
                notify("dns-server ignored unsupported resolver: %s",
                       QVLogManager::redactedString(entry, 96).c_str());
        }
    }
    if (plain.empty() && encrypted.empty()) {
        reportError(line, "DNS config wrong server address");
        return;
    }
    if (!encrypted.empty()) _mergeEncryptedDNSEntries(encrypted, "dns-server");
    if (!plain.empty()) dnsServers = std::move(plain);
}

void QVConfiguration::processDirectDNSServer(const std::shared_ptr<QVLine>& line,
                                             std::string_view value) {
    if (!directDNSServers.empty()) {
        reportError(line, "Multiple direct-dns-server Configuration");
        return;
    }
    auto list = _parseDNSPoolValue(value, "direct-dns-server");
    if (!list) {
        notify("direct-dns-server has no usable server address; line ignored");
        return;
    }
    directDNSServers = std::move(*list);
}

void QVConfiguration::processProxyDNSServer(const std::shared_ptr<QVLine>& line,
                                            std::string_view value) {
    if (!proxyDNSServers.empty()) {
        reportError(line, "Multiple proxy-dns-server Configuration");
        return;
    }
    auto list = _parseDNSPoolValue(value, "proxy-dns-server");
    if (!list) {
        notify("proxy-dns-server has no usable server address; line ignored");
        return;
    }
    proxyDNSServers = std::move(*list);
}

void QVConfiguration::processFallbackDNSServer(const std::shared_ptr<QVLine>& line,
                                               std::string_view value) {
    if (!fallbackDNSServers.empty() && !fallbackDNSSeededBySystemFlag) {
        reportError(line, "Multiple fallback-dns-server Configuration");
        return;
    }
    auto list = _parseDNSPoolValue(value, "fallback-dns-server");
    if (!list) {
        notify("fallback-dns-server has no usable server address; line ignored");
        return;
    }
    if (fallbackDNSSeededBySystemFlag) {
        if (std::find(list->begin(), list->end(), "system") == list->end())
            list->push_back("system");
        fallbackDNSSeededBySystemFlag = false;
    }
    fallbackDNSServers = std::move(*list);
}

void QVConfiguration::processEncryptedDNSServer(const std::shared_ptr<QVLine>&,
                                                std::string_view value) {
    auto entries = qv_config_split_server_list(value);
    if (entries.empty()) {
        notify("encrypted-dns-server has no server address; line ignored");
        return;
    }
    _mergeEncryptedDNSEntries(entries, "encrypted-dns-server");
}

void QVConfiguration::processDoTLike(const std::shared_ptr<QVLine>& line, std::string_view value,
                                     std::vector<std::string>& list, const std::string& seedKey,
                                     const char* label) {
    bool seeded = _consumeAliasSeedForKey(seedKey);
    if (!list.empty() && !seeded) {
        reportError(line, std::string("Multiple ") + label + " Configuration");
        return;
    }
    auto entries = qv_config_split_server_list(value);
    if (entries.empty()) {
        reportError(line, std::string(label) + " config no service address");
        return;
    }
    if (seedKey == "doh" || seedKey == "doh3") {
        for (const auto& entry : entries) {
            bool ok = false;
            if (seedKey == "doh" &&
                (entry == "cloudflare" || entry == "1111" || entry == "google" ||
                 entry == "securedns" || entry == "dnssb")) {
                ok = true;
            } else {
                std::string text = seedKey == "doh3" ? toLowerASCII(entry) : entry;
                if (text.find("://") == std::string::npos) text = "https://" + text;
                auto url = qv::detail::parseURL(text);
                ok = url && !url->host.empty();
            }
            if (!ok) {
                reportError(line, std::string("Illegal ") + label + " Service");
                return;
            }
        }
    }
    list = seeded ? qv_merge_server_lists(list, entries) : std::move(entries);
}

void QVConfiguration::processDoT(const std::shared_ptr<QVLine>& line, std::string_view value) {
    processDoTLike(line, value, dotServices, "dot", "DoT");
}
void QVConfiguration::processDoQ(const std::shared_ptr<QVLine>& line, std::string_view value) {
    processDoTLike(line, value, doqServers, "doq", "DoQ");
}
void QVConfiguration::processDoH(const std::shared_ptr<QVLine>& line, std::string_view value) {
    processDoTLike(line, value, dohServices, "doh", "DoH");
}
void QVConfiguration::processDoH3(const std::shared_ptr<QVLine>& line, std::string_view value) {
    processDoTLike(line, value, doh3Services, "doh3", "DoH3");
}

void QVConfiguration::processDNSSection(const std::shared_ptr<QVLine>& line,
                                        const std::shared_ptr<QVConfigurationLineEntry>& entry) {
    auto parts = qv_config_split_key_value(line->string);
    if (parts.size() < 2) {
        reportError(line, "Build DNS error: missing '=' separator");
        return;
    }
    std::string key = toLowerASCII(parts[0]);
    const std::string& value = parts[1];
    auto general = [&] { entry->sectionName = "general"; };
    if (key == "dns-server") {
        general();
        processDNS(line, value);
    } else if (key == "direct-dns-server") {
        general();
        processDirectDNSServer(line, value);
    } else if (key == "proxy-dns-server") {
        general();
        processProxyDNSServer(line, value);
    } else if (key == "encrypted-dns-server") {
        general();
        processEncryptedDNSServer(line, value);
    } else if (key == "fallback-dns-server") {
        general();
        processFallbackDNSServer(line, value);
    } else if (key == "dot") {
        general();
        processDoT(line, value);
    } else if (key == "doq") {
        general();
        processDoQ(line, value);
    } else if (key == "doh3") {
        general();
        processDoH3(line, value);
    } else if (key == "doh" || key == "doh-server" || key == "doh-service") {
        general();
        entry->rawLine = "doh = " + value;
        processDoH(line, value);
    } else if (key == "allow-dns-svcb") {
        general();
        allowDNSSVCB = qv_config_bool_value(value);
    } else if (key == "encrypted-dns-follow-outbound-mode") {
        general();
        encryptedDNSFollowOutboundMode = qv_config_bool_value(value);
    } else if (key == "encrypted-dns-skip-cert-verification") {
        general();
        encryptedDNSSkipCertVerification = qv_config_bool_value(value);
    } else if (key == "hijack-dns") {
        general();
        processHijackDNS(line, value);
    } else if (key == "always-real-ip") {
        general();
        processAlwaysRealIP(line, value);
    } else {
        auto host = QVLine::createWithLine<QVHost>(line);
        if (host) {
            entry->sectionName = "host";
            hosts.push_back(host);
        } else {
            notify("DNS ignored unsupported key: %s",
                   QVLogManager::redactedString(key, 64).c_str());
        }
    }
}

// ---- hijack-dns, always-real-ip, TUN routes, loglevel ---------------------------------

std::optional<std::string> QVConfiguration::_hijackDNSEntryWithDefaultPort(std::string_view text) {
    if (text.empty()) return std::nullopt;
    if (text == "*") return std::string("*:53");
    if ((text.front() == '[' && text.back() == ']') || QVNetworkUtils::isIPv4(text))
        return std::string(text) + ":53";
    if (QVNetworkUtils::isIPv6(text)) return "[" + std::string(text) + "]:53";
    return std::nullopt;
}

void QVConfiguration::processHijackDNS(const std::shared_ptr<QVLine>& line,
                                       std::string_view value) {
    std::vector<std::string> accepted, ignored;
    for (const auto& piece : qv::detail::splitAll(value, ",")) {
        std::string item = QVUtils::stringByRemovingFirstAndLastSpace(piece);
        if (item.empty()) continue;
        if (QVNetworkUtils::isDNSPortFormat(item)) {
            accepted.push_back(item);
            continue;
        }
        auto normalised = _hijackDNSEntryWithDefaultPort(item);
        if (normalised && QVNetworkUtils::isDNSPortFormat(*normalised))
            accepted.push_back(*normalised);
        else
            ignored.push_back(item);
    }
    for (const auto& item : ignored)
        notify("hijack-dns entry ignored, not an address[:port]: %s",
               QVLogManager::redactedString(item, 64).c_str());
    if (!accepted.empty()) {
        hijackDNS.insert(hijackDNS.end(), accepted.begin(), accepted.end());
        return;
    }
    hijackDNS.clear();
    reportError(line, "Invalid hijack-dns value: " +
                          (ignored.empty() ? std::string(value) : ignored.front()));
}

void QVConfiguration::processAlwaysRealIP(const std::shared_ptr<QVLine>&, std::string_view value) {
    for (auto& piece : qv::detail::splitAll(value, ",")) alwaysRealIPs.push_back(std::move(piece));
}

void QVConfiguration::processRouteList(const std::shared_ptr<QVLine>& line, std::string_view value,
                                       std::vector<std::string>& list) {
    for (auto& piece : qv::detail::splitAll(value, ",")) {
        if (!QVNetworkUtils::LIBCIDR_isIPCIDR(piece)) {
            list.clear();
            reportError(line, "Unknow TUN exclude routes IPCIDR");
            return;
        }
        list.push_back(std::move(piece));
    }
}

void QVConfiguration::processTUNExcludeRoutes(const std::shared_ptr<QVLine>& line,
                                              std::string_view value) {
    processRouteList(line, value, tunExcludedRoutes);
}
void QVConfiguration::processTUNIncludeRoutes(const std::shared_ptr<QVLine>& line,
                                              std::string_view value) {
    processRouteList(line, value, tunIncludedRoutes);
}
void QVConfiguration::processBypassTUN(const std::shared_ptr<QVLine>& line,
                                       std::string_view value) {
    processRouteList(line, value, bypassTUN);
}

void QVConfiguration::processLogLevel(const std::shared_ptr<QVLine>& line, std::string_view value) {
    static const std::pair<const char*, int64_t> kLevels[] = {
        {"none", QVLogLevelNone},          {"fatal", QVLogLevelFatal},
        {"warning", QVLogLevelWarning},    {"notify", QVLogLevelNotify},
        {"info", QVLogLevelInfo},          {"verbose", QVLogLevelVerbose},
        {"qv_tracemode", QVLogLevelTrace}, {"qv_5384_tuningmode", QVLogLevelTuning}};
    for (const auto& [name, level] : kLevels) {
        if (value == name) {
            logLevel = level;
            return;
        }
    }
    reportError(line, "Unknow log level");
}
