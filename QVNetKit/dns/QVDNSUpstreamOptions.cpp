#include "QVDNSUpstreamOptions.h"

#include <unordered_set>

#include "QVHost.h"
#include "QVLineText.h"
#include "QVLogManager.h"

using qv::detail::toLowerASCII;
using qv::detail::trimWhitespaceAndNewlines;

bool qv_dns_option_flag(const std::optional<std::string>& value) {
    if (!value || value->empty()) return true;
    const std::string v = toLowerASCII(*value);
    return !(v == "false" || v == "0" || v == "no" || v == "off");
}

QVDNSUpstreamOptions qv_dns_parse_upstream_options(std::string_view text) {
    QVDNSUpstreamOptions options;
    const std::string_view trimmed = trimWhitespaceAndNewlines(text);
    const size_t hash = trimmed.find('#');
    if (hash == std::string_view::npos) {
        options.entry = std::string(trimmed);
        return options;
    }
    options.entry = std::string(trimWhitespaceAndNewlines(trimmed.substr(0, hash)));
    for (const auto& rawItem : qv::detail::splitAll(trimmed.substr(hash + 1), "&")) {
        const std::string_view item = trimWhitespaceAndNewlines(rawItem);
        if (item.empty()) continue;
        const size_t eq = item.find('=');
        const std::string key = toLowerASCII(trimWhitespaceAndNewlines(item.substr(0, eq)));
        std::optional<std::string> value;
        if (eq != std::string_view::npos)
            value = std::string(trimWhitespaceAndNewlines(item.substr(eq + 1)));
        if (key == "proxy") {
            options.viaProxy = true;
            if (value && !value->empty()) {
                const std::string decoded = qv::detail::percentDecode(*value).value_or(*value);
                const std::string_view name = trimWhitespaceAndNewlines(decoded);
                if (!name.empty()) options.policyName = std::string(name);
            }
        } else if (key == "h3") {
            options.useH3 = qv_dns_option_flag(value);
        } else if (key == "skip-cert-verify" || key == "skip-certificate-verify") {
            options.skipCertVerify = qv_dns_option_flag(value);
        } else if (key == "disable-ipv4") {
            if (qv_dns_option_flag(value)) options.disabledQTypes.push_back(1);
        } else if (key == "disable-ipv6") {
            if (qv_dns_option_flag(value)) options.disabledQTypes.push_back(28);
        } else if (key.rfind("disable-qtype", 0) == 0) {
            std::string list = value.value_or("");
            // "disable-qtype-65" names the type in the key itself.
            if (list.empty() && key.size() > 13) {
                list = key.substr(13);
                if (!list.empty() && list[0] == '-') list.erase(0, 1);
            }
            for (const auto& item : qv::detail::splitAll(list, ",")) {
                const int64_t type = qv::detail::integerValue(trimWhitespaceAndNewlines(item));
                if (type > 0) options.disabledQTypes.push_back(type);
            }
        }
    }
    return options;
}

std::string qv_dns_entry_without_options(std::string_view text,
                                         std::optional<std::string>* policyName, bool* viaProxy) {
    auto options = qv_dns_parse_upstream_options(text);
    if (policyName) *policyName = options.policyName;
    if (viaProxy) *viaProxy = options.viaProxy;
    return options.entry;
}

bool qv_dns_parse_host_port(std::string_view text, std::string* address, int64_t* port) {
    std::string a;
    int64_t p = 0;
    if (!QVHost::parseServerEntry(text, &a, &p)) return false;
    if (address) *address = std::move(a);
    if (port) *port = p <= 0 ? 53 : p;
    return true;
}

bool qv_dns_entry_allows_qtype(std::string_view entry, int64_t qtype) {
    if (entry.find('#') == std::string_view::npos) return true;
    for (int64_t disabled : qv_dns_parse_upstream_options(entry).disabledQTypes)
        if (disabled == qtype) return false;
    return true;
}

bool qv_dns_entries_name_system(const std::vector<std::string>& entries) {
    for (const auto& entry : entries)
        if (qv::detail::equalsIgnoreCase(qv_dns_entry_without_options(entry), "system"))
            return true;
    return false;
}

std::vector<std::string> qv_dns_capped_entries(const std::vector<std::string>& list, size_t cap) {
    std::vector<std::string> kept;
    std::unordered_set<std::string> seen;
    for (size_t i = 0; i < list.size(); ++i) {
        if (kept.size() == cap) {
            QVLOG(QVLogSectionDNS, QVLogLevelWarning,
                  "DNS endpoint list truncated: %lu configured entries dropped beyond the "
                  "%lu-per-transport cap",
                  static_cast<unsigned long>(list.size() - i), static_cast<unsigned long>(cap));
            break;
        }
        const std::string_view item = trimWhitespaceAndNewlines(list[i]);
        if (item.empty() || !seen.insert(toLowerASCII(item)).second) continue;
        kept.emplace_back(item);
    }
    return kept;
}

QVDNSUpstreamConfigurationSnapshot::Ptr QVDNSUpstreamConfigurationSnapshot::emptySnapshot() {
    return std::make_shared<const QVDNSUpstreamConfigurationSnapshot>();
}

std::shared_ptr<QVDNSUpstreamConfigurationSnapshot> qv_dns_snapshot_successor(
    const QVDNSUpstreamConfigurationSnapshot::Ptr& snapshot) {
    auto next = snapshot ? std::make_shared<QVDNSUpstreamConfigurationSnapshot>(*snapshot)
                         : std::make_shared<QVDNSUpstreamConfigurationSnapshot>();
    next->generation = snapshot ? snapshot->generation + 1 : 1;
    return next;
}

bool qv_dns_pool_is_usable(const QVDNSUpstreamConfigurationSnapshot::Ptr& pool) {
    if (!pool) return false;
    return pool->useSysLib || !pool->dnsServers.empty() || !pool->dns6Servers.empty() ||
           !pool->proxiedDNSServers.empty() || !pool->tcpServices.empty() ||
           !pool->doHServices.empty() || !pool->doH3Services.empty() ||
           !pool->doTServices.empty() || !pool->doQServices.empty();
}
