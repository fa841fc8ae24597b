// A Clash/Mihomo profile's settings as native [General] and [Host] lines:
// the top-level keys, the TUN block, the hosts block and the DNS block.
// Whatever the native profile cannot say becomes a warning under
// general.*, tun.*, dns.* or sniffer.*.

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "QVConfigImporter.h"
#include "QVImportJSON.h"
#include "QVLineText.h"
#include "QVStringExtensions.h"

namespace {

using Json = nlohmann::json;

std::string_view trimmedSpacesAndTabs(std::string_view text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::string joinedWith(const std::vector<std::string>& pieces, std::string_view separator) {
    std::string text;
    for (const auto& piece : pieces) {
        if (!text.empty()) text.append(separator);
        text.append(piece);
    }
    return text;
}

std::vector<std::string_view> piecesBetween(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    for (size_t start = 0;;) {
        const size_t end = text.find(separator, start);
        pieces.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) return pieces;
        start = end + 1;
    }
}

const auto member = qvimport::field;
// Present: the key exists with a value other than null.
using qvimport::present;
using qvimport::text;

bool on(const Json& mapping, const char* key) {
    return QVConfigImporter::sbIsTruthy(member(mapping, key));
}

std::vector<std::string> list(const Json& mapping, const char* key) {
    return QVConfigImporter::stringListValue(member(mapping, key));
}

// A mapping key read like any other value, so that a key holding a line break
// cannot start a line of its own in the converted text.
std::string keyText(const std::string& key) {
    const Json value(key);
    return QVConfigImporter::stringValue(&value);
}

std::string lowercased(std::string_view text) { return qv::detail::asciiLowercased(text); }

// A value list without repeats, in first-seen order.
struct UniqueList {
    std::vector<std::string> items;
    std::unordered_set<std::string> seen;
    void add(const std::string& item) {
        if (seen.insert(item).second) items.push_back(item);
    }
};

// The percent-decoded policy name, or the name as written when it does not
// decode. A decoded line break or other control character would let the name
// break the line it is written into, so such a name stays encoded.
std::string decodedPolicyName(std::string_view name) {
    const auto decoded = qv::detail::percentDecode(name);
    if (!decoded) return std::string(name);
    for (const char c : *decoded) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) return std::string(name);
    }
    for (const char* lineBreak : {"\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"})
        if (decoded->find(lineBreak) != std::string::npos) return std::string(name);
    return *decoded;
}

// The fragment options the native resolver lists understand: only the policy
// a query goes through.
std::string withNativeFragment(std::string_view resolver) {
    const size_t hash = resolver.find('#');
    if (hash == std::string_view::npos) return std::string(resolver);
    const std::string_view address = trimmedSpacesAndTabs(resolver.substr(0, hash));
    std::vector<std::string> kept;
    for (const auto piece : piecesBetween(resolver.substr(hash + 1), '&')) {
        const std::string_view parameter = trimmedSpacesAndTabs(piece);
        if (parameter.empty()) continue;
        const std::string lower = lowercased(parameter);
        if (lower.starts_with("proxy=")) {
            kept.emplace_back(parameter);
        } else if (lower == "rules" || lower == "h3" || lower == "skip-cert-verify" ||
                   lower == "disable-ipv4" || lower == "disable-ipv6" ||
                   lower.starts_with("disable-qtype-") ||
                   parameter.find('=') != std::string_view::npos) {
            continue;
        } else {
            // A bare word names the policy, "Proxy" included.
            kept.push_back("proxy=" + decodedPolicyName(parameter));
        }
    }
    if (kept.empty() || address.empty()) return std::string(address);
    return std::string(address) + "#" + joinedWith(kept, "&");
}

std::string withoutHTTPSScheme(const std::string& value) {
    return value.starts_with("https://") ? value.substr(8) : value;
}

void warnResolverDropped(QVImportLines& warnings, QVImportLines& unsupportedFields,
                         const std::string& sourcePath, const std::string& resolver) {
    QVConfigImporter::addWarning(
        warnings, unsupportedFields, sourcePath,
        "resolver '" + resolver + "' is not a kind QVNetKit can dial and was dropped");
}

void appendPortsFrom(const Json& root, QVImportLines& lines, QVImportLines& warnings,
                     QVImportLines& unsupportedFields) {
    auto counting = [&](const char* key) -> std::optional<std::string> {
        std::string port = text(root, key);
        if (port.empty() || qv::detail::integerValue(port) <= 0) return std::nullopt;
        return port;
    };
    const auto mixedPort = counting("mixed-port");
    const auto socksPort = counting("socks-port");
    if (mixedPort) {
        lines.push_back("port = " + *mixedPort);
        if (!socksPort)
            QVConfigImporter::addWarning(warnings, unsupportedFields, "general.mixed-port",
                                         "mixed-port was mapped to the HTTP listener; QVNetKit "
                                         "needs a separate socks-port for SOCKS5");
    } else if (const auto httpPort = counting("port")) {
        lines.push_back("port = " + *httpPort);
    }
    if (socksPort) lines.push_back("socks-port = " + *socksPort);
}

void appendListenersFrom(const Json& root, QVImportLines& lines, QVImportLines& warnings,
                         QVImportLines& unsupportedFields) {
    const bool allowLANPresent = present(root, "allow-lan");
    if (allowLANPresent)
        lines.push_back(std::string("allow-wifi-access = ") +
                        (on(root, "allow-lan") ? "true" : "false"));

    if (const std::string bindAddress = text(root, "bind-address"); !bindAddress.empty()) {
        const std::string address = bindAddress == "*" ? "0.0.0.0" : bindAddress;
        lines.push_back("interface = " + address);
        lines.push_back("socks-interface = " + address);
        if (allowLANPresent && on(root, "allow-lan") && address != "0.0.0.0")
            QVConfigImporter::addWarning(
                warnings, unsupportedFields, "general.bind-address",
                "bind-address '" + bindAddress +
                    "' was written, but allow-lan is on and QVNetKit's allow-wifi-access binds "
                    "every address; drop allow-wifi-access to keep the narrower bind");
    }

    for (const auto& entry : list(root, "authentication")) {
        if (entry.find(':') != std::string::npos)
            lines.push_back("http-auth = " + entry);
        else
            QVConfigImporter::addWarning(warnings, unsupportedFields, "general.authentication",
                                         "an authentication entry has no ':' separating user "
                                         "from password and was dropped");
    }
}

void appendControllerFrom(const Json& root, QVImportLines& lines, QVImportLines& warnings,
                          QVImportLines& unsupportedFields) {
    if (const std::string controller = text(root, "external-controller"); !controller.empty()) {
        lines.push_back("external-http-controller = " + controller);
        if (const std::string secret = text(root, "secret"); !secret.empty())
            lines.push_back("external-http-secret = " + secret);
    }
    if (present(root, "external-ui")) lines.push_back("external-http-ui = true");

    const Json* cors = member(root, "external-controller-cors");
    if (!cors || !cors->is_object()) return;
    const auto origins = list(*cors, "allow-origins");
    if (origins.empty() || std::find(origins.begin(), origins.end(), "*") != origins.end()) {
        lines.push_back("external-http-cors = true");
        if (cors->contains("allow-private-network"))
            QVConfigImporter::addWarning(
                warnings, unsupportedFields, "general.external-controller-cors",
                "external-http-cors carries no allow-private-network switch; the header is not "
                "sent");
    } else {
        QVConfigImporter::addWarning(
            warnings, unsupportedFields, "general.external-controller-cors",
            "external-controller-cors names " + std::to_string(origins.size()) +
                " allowed origin(s); QVNetKit's external-http-cors is all-or-nothing, so it was "
                "left off rather than opened to every origin");
    }
}

void appendSnifferFrom(const Json& root, QVImportLines& lines, QVImportLines& warnings,
                       QVImportLines& unsupportedFields) {
    const Json* sniffer = member(root, "sniffer");
    if (!sniffer || !sniffer->is_object()) return;
    if (on(*sniffer, "enable")) lines.push_back("sniffing-enabled = true");
    for (const char* option :
         {"force-domain", "skip-domain", "skip-dst-address", "skip-src-address",
          "override-destination", "parse-pure-ip", "sniff", "force-dns-mapping"}) {
        if (present(*sniffer, option))
            QVConfigImporter::addWarning(warnings, unsupportedFields,
                                         std::string("sniffer.") + option,
                                         std::string("Clash sniffer option '") + option +
                                             "' has no QVNetKit equivalent; sniffing applies to "
                                             "every connection it can read");
    }
}

// The DNS block's resolver lists, appended in the order they are written.
struct ResolverLists {
    UniqueList dnsServer, doh, dot, doq, doh3;
    UniqueList* forKey(const std::string& key) {
        if (key == "dns-server") return &dnsServer;
        if (key == "doh") return &doh;
        if (key == "dot") return &dot;
        if (key == "doq") return &doq;
        if (key == "doh3") return &doh3;
        return nullptr;
    }
};

void collectResolvers(const Json& dns, const char* key, ResolverLists& lists,
                      QVImportLines& warnings, QVImportLines& unsupportedFields) {
    const Json* resolvers = member(dns, key);
    if (!resolvers || !resolvers->is_array()) return;
    for (const auto& element : *resolvers) {
        const std::string resolver = QVConfigImporter::stringValue(&element);
        std::string value;
        const auto nativeKey = QVConfigImporter::mihomoDNSGeneralKeyFor(resolver, value);
        UniqueList* target = nativeKey ? lists.forKey(*nativeKey) : nullptr;
        if (!target || value.empty()) {
            warnResolverDropped(warnings, unsupportedFields, std::string("dns.") + key, resolver);
            continue;
        }
        target->add(value);
    }
}

void appendPoolFrom(const Json& dns, const char* key, const char* nativeKey, QVImportLines& lines,
                    QVImportLines& warnings, QVImportLines& unsupportedFields) {
    const Json* resolvers = member(dns, key);
    if (!resolvers || !resolvers->is_array() || resolvers->empty()) return;
    UniqueList entries;
    for (const auto& element : *resolvers) {
        const std::string resolver = QVConfigImporter::stringValue(&element);
        if (const auto entry = QVConfigImporter::mihomoDNSPoolEntryFor(resolver))
            entries.add(*entry);
        else
            warnResolverDropped(warnings, unsupportedFields, std::string("dns.") + key, resolver);
    }
    if (!entries.items.empty())
        lines.push_back(std::string(nativeKey) + " = " + joinedWith(entries.items, ", "));
}

// A host name begins its line as it is written; one the reader would take
// for a comment, a directive or a header cannot be carried.
bool hostPatternFits(const std::string& pattern, const std::string& path, QVImportLines& warnings,
                     QVImportLines& unsupportedFields) {
    if (QVConfigImporter::nameFitsLineStart(pattern)) return true;
    QVConfigImporter::addWarning(
        warnings, unsupportedFields, path,
        "host name '" + pattern + "' cannot begin a line of the profile and was dropped");
    return false;
}

void appendHostsFrom(const Json& root, QVImportLines& hostLines, QVImportLines& warnings,
                     QVImportLines& unsupportedFields) {
    const Json* hosts = member(root, "hosts");
    if (!hosts || !hosts->is_object()) return;
    for (const auto& [key, value] : hosts->items()) {
        const std::string pattern = QVConfigImporter::mihomoDomainPattern(keyText(key));
        std::string address;
        if (value.is_array()) {
            std::vector<std::string> addresses;
            for (const auto& element : value)
                if (std::string item = QVConfigImporter::stringValue(&element); !item.empty())
                    addresses.push_back(std::move(item));
            address = joinedWith(addresses, ", ");
        } else {
            address = QVConfigImporter::stringValue(&value);
        }
        if (!pattern.empty() && !address.empty() &&
            hostPatternFits(pattern, "hosts", warnings, unsupportedFields))
            hostLines.push_back(pattern + " = " + address);
    }
}

void appendNameserverPolicyFrom(const Json& root, const Json& policy, QVImportLines& hostLines,
                                QVImportLines& warnings, QVImportLines& unsupportedFields) {
    std::unordered_set<std::string> inlineProviders, definedProviders;
    if (const Json* providers = member(root, "rule-providers");
        providers && providers->is_object()) {
        for (const auto& [name, provider] : providers->items()) {
            if (name.empty() || !provider.is_object()) continue;
            if (lowercased(text(provider, "type")) == "inline")
                inlineProviders.insert(name);
            else
                definedProviders.insert(name);
        }
    }

    const char* path = "dns.nameserver-policy";
    for (const auto& [rawKey, value] : policy.items()) {
        const std::string key = keyText(rawKey);
        std::vector<std::string> resolvers;
        if (value.is_array()) {
            for (const auto& element : value)
                resolvers.push_back(QVConfigImporter::stringValue(&element));
        } else {
            resolvers.push_back(QVConfigImporter::stringValue(&value));
        }
        const auto hostValue = QVConfigImporter::mihomoHostDNSValueForResolvers(
            resolvers, std::string(path) + "." + key, warnings, unsupportedFields);
        if (!hostValue || hostValue->empty()) {
            QVConfigImporter::addWarning(
                warnings, unsupportedFields, path,
                "resolver '" + (resolvers.empty() ? std::string() : resolvers.front()) + "' for '" +
                    key + "' cannot be expressed as a [Host] entry and was dropped");
            continue;
        }
        for (const auto piece : piecesBetween(key, ',')) {
            const std::string part(qv::detail::trimWhitespaceAndNewlines(piece));
            if (part.empty()) continue;
            const std::string lower = lowercased(part);
            if (lower.starts_with("geosite:")) {
                QVConfigImporter::addWarning(warnings, unsupportedFields, path,
                                             "nameserver-policy key '" + part +
                                                 "' needs GEOSITE, which QVNetKit does not "
                                                 "support; the entry was dropped");
            } else if (lower.starts_with("rule-set:")) {
                const std::string name(
                    qv::detail::trimWhitespaceAndNewlines(std::string_view(part).substr(9)));
                if (inlineProviders.contains(name)) {
                    QVConfigImporter::addWarning(
                        warnings, unsupportedFields, path,
                        "nameserver-policy key '" + part +
                            "' refers to an inline rule-provider, which is expanded into [Rule] "
                            "lines and has no set a [Host] entry can reference; the entry was "
                            "dropped");
                } else if (definedProviders.contains(name)) {
                    hostLines.push_back("RULE-SET:" + name + " = " + *hostValue);
                } else {
                    QVConfigImporter::addWarning(warnings, unsupportedFields, path,
                                                 "nameserver-policy key '" + part +
                                                     "' refers to a rule-provider that is not "
                                                     "defined; the entry was dropped");
                }
            } else if (const std::string pattern = QVConfigImporter::mihomoDomainPattern(part);
                       !pattern.empty() &&
                       hostPatternFits(pattern, path, warnings, unsupportedFields)) {
                hostLines.push_back(pattern + " = " + *hostValue);
            }
        }
    }
}

void appendDNSBlockFrom(const Json& root, const Json& dns, QVImportLines& generalLines,
                        QVImportLines& hostLines, QVImportLines& warnings,
                        QVImportLines& unsupportedFields) {
    auto warn = [&](const char* key, const std::string& message) {
        QVConfigImporter::addWarning(warnings, unsupportedFields, std::string("dns.") + key,
                                     message);
    };

    ResolverLists resolvers;
    collectResolvers(dns, "nameserver", resolvers, warnings, unsupportedFields);
    collectResolvers(dns, "fallback", resolvers, warnings, unsupportedFields);
    if (const Json* fallback = member(dns, "fallback");
        fallback && fallback->is_array() && !fallback->empty())
        warn("fallback",
             "QVNetKit queries every configured resolver concurrently, so fallback servers were "
             "merged into the primary list");
    for (const char* key : {"dns-server", "doh", "dot", "doq", "doh3"}) {
        const UniqueList* values = resolvers.forKey(key);
        if (!values->items.empty())
            generalLines.push_back(std::string(key) + " = " + joinedWith(values->items, ", "));
    }

    appendPoolFrom(dns, "direct-nameserver", "direct-dns-server", generalLines, warnings,
                   unsupportedFields);
    appendPoolFrom(dns, "proxy-server-nameserver", "proxy-dns-server", generalLines, warnings,
                   unsupportedFields);

    if (const Json* filter = member(dns, "fake-ip-filter");
        filter && filter->is_array() && !filter->empty()) {
        std::vector<std::string> patterns;
        for (const auto& element : *filter) {
            std::string pattern =
                QVConfigImporter::mihomoDomainPattern(QVConfigImporter::stringValue(&element));
            if (!pattern.empty()) patterns.push_back(std::move(pattern));
        }
        if (!patterns.empty())
            generalLines.push_back("always-real-ip = " + joinedWith(patterns, ", "));
    }

    if (const std::string mode = lowercased(text(dns, "fake-ip-filter-mode"));
        !mode.empty() && mode != "blacklist")
        warn("fake-ip-filter-mode",
             "fake-ip-filter-mode '" + mode +
                 "' inverts the filter; QVNetKit's always-real-ip is a blacklist only, so the "
                 "list was kept as a blacklist and every other domain still gets a fake IP");

    if (present(dns, "use-system-hosts") && !on(dns, "use-system-hosts"))
        generalLines.push_back("read-etc-hosts = false");

    if (present(dns, "use-hosts") && !on(dns, "use-hosts"))
        warn("use-hosts",
             "use-hosts is off in the source profile; QVNetKit always consults its [Host] table "
             "and has no switch to turn that off (use-system-hosts, which covers /etc/hosts, "
             "does have one)");

    if (const Json* policy = member(dns, "nameserver-policy"); policy && policy->is_object())
        appendNameserverPolicyFrom(root, *policy, hostLines, warnings, unsupportedFields);

    if (present(dns, "enhanced-mode"))
        warn("enhanced-mode",
             "QVNetKit's fake-IP mode is a runtime setting rather than a config key; enable it in "
             "the client if the source profile used fake-ip");
    if (present(dns, "fallback-filter"))
        warn("fallback-filter",
             "Clash decides between the main and fallback pools with fallback-filter (geoip / "
             "geosite / ipcidr / domain); QVNetKit has no equivalent gate, so the fallback "
             "servers were merged into one pool and every answer is accepted");

    if (const auto bootstrap = list(dns, "default-nameserver"); !bootstrap.empty())
        warn("default-nameserver",
             "default-nameserver (" + qv::detail::commaJoined(bootstrap) +
                 ") was dropped; QVNetKit resolves the host names of its resolvers through the "
                 "system resolver instead. To keep the bootstrap servers, add one [Host] line per "
                 "encrypted resolver that maps its host name to server:" +
                 bootstrap.front() + " (for example 'dns.example = server:" + bootstrap.front() +
                 "')");

    for (const char* key : {"fake-ip-range", "respect-rules", "prefer-h3", "cache-algorithm",
                            "direct-nameserver-follow-policy", "ipv6-timeout", "listen"}) {
        if (present(dns, key))
            warn(key, std::string("Clash DNS option '") + key +
                          "' has no QVNetKit equivalent and was dropped");
    }
}

}  // namespace

void QVConfigImporter::appendMihomoGeneralFrom(const nlohmann::json& root, QVImportLines& lines,
                                               QVImportLines& warnings,
                                               QVImportLines& unsupportedFields) {
    if (!root.is_object()) return;
    auto warn = [&](const char* key, const std::string& message) {
        addWarning(warnings, unsupportedFields, std::string("general.") + key, message);
    };

    appendPortsFrom(root, lines, warnings, unsupportedFields);
    appendListenersFrom(root, lines, warnings, unsupportedFields);
    if (present(root, "ipv6"))
        lines.push_back(std::string("ipv6 = ") + (on(root, "ipv6") ? "true" : "false"));

    static const std::pair<const char*, const char*> kLogLevels[] = {{"silent", "none"},
                                                                     {"error", "fatal"},
                                                                     {"warning", "warning"},
                                                                     {"info", "info"},
                                                                     {"debug", "verbose"}};
    const std::string logLevel = lowercased(text(root, "log-level"));
    for (const auto& [clashLevel, nativeLevel] : kLogLevels)
        if (logLevel == clashLevel) lines.push_back(std::string("loglevel = ") + nativeLevel);

    appendControllerFrom(root, lines, warnings, unsupportedFields);
    appendSnifferFrom(root, lines, warnings, unsupportedFields);

    if (const std::string mode = lowercased(text(root, "mode")); !mode.empty() && mode != "rule")
        warn("mode", "Clash operating mode '" + mode +
                         "' is a runtime switch in QVNetKit, not a config key; the converted "
                         "profile uses rule mode");
    if (const std::string fingerprint = text(root, "global-client-fingerprint");
        !fingerprint.empty())
        lines.push_back("global-client-fingerprint = " + fingerprint);
    if (present(root, "tcp-concurrent"))
        warn("tcp-concurrent",
             "tcp-concurrent has no switch in QVNetKit; on iOS and tvOS the kernel already races "
             "up to five resolved addresses of a destination, and on macOS it connects to the "
             "first");

    for (const char* key : {"interface-name",
                            "routing-mark",
                            "geodata-mode",
                            "geox-url",
                            "find-process-mode",
                            "unified-delay",
                            "keep-alive-interval",
                            "profile",
                            "tproxy-port",
                            "redir-port",
                            "lan-allowed-ips",
                            "keep-alive-idle",
                            "global-ua",
                            "etag-support",
                            "geo-auto-update",
                            "geo-update-interval",
                            "external-controller-tls",
                            "skip-auth-prefixes",
                            "listeners",
                            "tunnels",
                            "ntp"}) {
        if (present(root, key))
            warn(key, std::string("Clash option '") + key +
                          "' has no QVNetKit equivalent and was dropped");
    }
}

void QVConfigImporter::appendMihomoDNSFrom(const nlohmann::json& root, QVImportLines& generalLines,
                                           QVImportLines& hostLines, QVImportLines& warnings,
                                           QVImportLines& unsupportedFields) {
    if (!root.is_object()) return;
    appendHostsFrom(root, hostLines, warnings, unsupportedFields);
    if (const Json* dns = member(root, "dns"); dns && dns->is_object())
        appendDNSBlockFrom(root, *dns, generalLines, hostLines, warnings, unsupportedFields);
}

void QVConfigImporter::appendMihomoTUNFrom(const nlohmann::json& root, QVImportLines& generalLines,
                                           QVImportLines& warnings,
                                           QVImportLines& unsupportedFields) {
    const Json* tun = member(root, "tun");
    if (!tun || !tun->is_object()) return;
    auto warn = [&](const char* key, const std::string& message) {
        addWarning(warnings, unsupportedFields, std::string("tun.") + key, message);
    };

    if (present(*tun, "stack"))
        warn("stack", "Clash TUN stack option cannot be mapped by this converter");

    std::vector<std::string> hijacks = list(*tun, "dns-hijack");
    for (auto& entry : hijacks)
        if (lowercased(entry).starts_with("any:")) entry = "*" + entry.substr(3);
    if (!hijacks.empty()) generalLines.push_back("hijack-dns = " + joinedWith(hijacks, ", "));
    if (const auto routes = list(*tun, "route-address"); !routes.empty())
        generalLines.push_back("tun-included-routes = " + joinedWith(routes, ", "));
    if (const auto routes = list(*tun, "route-exclude-address"); !routes.empty())
        generalLines.push_back("tun-excluded-routes = " + joinedWith(routes, ", "));

    for (const char* key : {"auto-route", "auto-detect-interface", "auto-redirect", "mtu",
                            "strict-route", "endpoint-independent-nat", "device", "inet4-address",
                            "inet6-address", "udp-timeout", "gso"}) {
        if (present(*tun, key))
            warn(key, std::string("Clash TUN option '") + key +
                          "' is decided by the Network Extension in QVNetKit and was dropped");
    }
}

std::optional<std::string> QVConfigImporter::mihomoDNSGeneralKeyFor(std::string_view resolver,
                                                                    std::string& value) {
    value.clear();
    const std::string_view trimmed = trimmedSpacesAndTabs(resolver);
    if (trimmed.empty()) return std::nullopt;
    const std::string text = withNativeFragment(trimmed);

    if (text.starts_with("https://")) {
        value = text;
        return "doh";
    }
    if (text.starts_with("h3://")) {
        value = "https://" + text.substr(5);
        return "doh3";
    }
    if (text.starts_with("tls://")) {
        value = text.substr(6);
        return "dot";
    }
    if (text.starts_with("quic://")) {
        value = text.substr(7);
        return "doq";
    }
    if (text.starts_with("dhcp://") || text.starts_with("rcode://") || text == "system" ||
        text.starts_with("system://"))
        return std::nullopt;
    // Plain DNS is UDP already, and the native reader knows no "udp://":
    // kept, the scheme would cost the profile its resolver line.
    value = text.starts_with("udp://") ? text.substr(6) : text;
    return "dns-server";
}

std::optional<std::string> QVConfigImporter::mihomoDNSPoolEntryFor(std::string_view resolver) {
    const std::string_view trimmed = trimmedSpacesAndTabs(resolver);
    if (trimmed.empty()) return std::nullopt;
    if (const std::string lower = lowercased(trimmed); lower == "system" || lower == "system://")
        return "system";
    std::string value;
    const auto key = mihomoDNSGeneralKeyFor(trimmed, value);
    if (!key || value.empty()) return std::nullopt;
    if (*key == "doh3") return "h3://" + withoutHTTPSScheme(value);
    if (*key == "dot") return "tls://" + value;
    if (*key == "doq") return "quic://" + value;
    return value;
}

std::optional<std::string> QVConfigImporter::mihomoHostDNSValueFor(std::string_view resolver) {
    std::string value;
    const auto key = mihomoDNSGeneralKeyFor(resolver, value);
    if (!key || value.empty()) return std::nullopt;
    if (*key == "dns-server") return "server:" + value;
    if (*key == "doh" || *key == "doh3") return *key + ":" + withoutHTTPSScheme(value);
    return *key + ":" + value;
}

std::optional<std::string> QVConfigImporter::mihomoHostDNSValueForResolvers(
    const std::vector<std::string>& resolvers, std::string_view sourcePath, QVImportLines& warnings,
    QVImportLines& unsupportedFields) {
    if (resolvers.empty()) return std::nullopt;
    if (resolvers.size() == 1) return mihomoHostDNSValueFor(resolvers.front());

    // A "server:" list holds plain resolvers and DoH URLs, nothing else.
    std::vector<std::string> servers;
    for (const auto& resolver : resolvers) {
        std::string value;
        const auto key = mihomoDNSGeneralKeyFor(resolver, value);
        if (!key || (*key != "dns-server" && *key != "doh") || value.empty()) break;
        servers.push_back(std::move(value));
    }
    if (servers.size() == resolvers.size()) return "server:" + joinedWith(servers, ", ");

    for (const auto& resolver : resolvers) {
        if (auto hostValue = mihomoHostDNSValueFor(resolver)) {
            addWarning(warnings, unsupportedFields, sourcePath,
                       "a [Host] server list holds plain and DoH resolvers only; DoT/DoQ/DoH3 "
                       "members cannot be listed, so only the first usable resolver was kept");
            return hostValue;
        }
    }
    return std::nullopt;
}

std::string QVConfigImporter::mihomoDomainPattern(std::string_view domain) {
    const std::string_view pattern = trimmedSpacesAndTabs(domain);
    if (pattern.starts_with("+.")) return "*." + std::string(pattern.substr(2));
    return std::string(pattern);
}
