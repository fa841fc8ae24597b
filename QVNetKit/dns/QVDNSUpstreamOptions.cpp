#include "QVDNSUpstreamOptions.h"

#include "QVLineText.h"

using qv::detail::toLowerASCII;
using qv::detail::trimWhitespaceAndNewlines;

namespace {

// Flags are on unless their value says off.
bool flagValue(const std::optional<std::string>& value) {
    if (!value) return true;
    std::string v = toLowerASCII(*value);
    return !(v == "false" || v == "0" || v == "no" || v == "off");
}

}  // namespace

QVDNSUpstreamOptions QVDNSUpstreamOptions::optionsWithEntry(std::string_view entry) {
    QVDNSUpstreamOptions options;
    std::string_view text = trimWhitespaceAndNewlines(entry);
    size_t hash = text.find('#');
    options.server = std::string(trimWhitespaceAndNewlines(text.substr(0, hash)));
    if (hash == std::string_view::npos) return options;
    for (const auto& rawItem : qv::detail::splitAll(text.substr(hash + 1), "&")) {
        std::string_view item = trimWhitespaceAndNewlines(rawItem);
        if (item.empty()) continue;
        size_t eq = item.find('=');
        std::string key = toLowerASCII(trimWhitespaceAndNewlines(item.substr(0, eq)));
        std::optional<std::string> value;
        if (eq != std::string_view::npos)
            value = std::string(trimWhitespaceAndNewlines(item.substr(eq + 1)));
        if (key == "proxy") {
            std::string decoded = value ? qv::detail::percentDecode(*value).value_or(*value) : "";
            options.proxyPolicy = std::string(trimWhitespaceAndNewlines(decoded));
        } else if (key == "h3") {
            options.h3 = flagValue(value);
        } else if (key == "skip-cert-verify" || key == "skip-certificate-verify") {
            options.skipCertVerify = flagValue(value);
        } else if (key == "disable-ipv4") {
            if (flagValue(value)) options.disabledQueryTypes.insert(1);
        } else if (key == "disable-ipv6") {
            if (flagValue(value)) options.disabledQueryTypes.insert(28);
        } else if (key.rfind("disable-qtype", 0) == 0) {
            if (!value) continue;
            for (const auto& code : qv::detail::splitAll(*value, ",")) {
                std::string_view p = trimWhitespaceAndNewlines(code);
                if (p.empty() || p.size() > 9 || p.find_first_not_of("0123456789") != p.npos)
                    continue;
                int64_t n = std::stoll(std::string(p));
                if (n > 0) options.disabledQueryTypes.insert(n);
            }
        }
    }
    return options;
}
