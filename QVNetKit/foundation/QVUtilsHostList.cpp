// Host-list keywords: "<ip-address>", "<ipv4-address>", "<ipv6-address>" and
// "<simple-hostname>" name classes of hosts in interception host lists.

#include "QVNetworkUtils.h"
#include "QVStringExtensions.h"
#include "QVUtils.h"

bool QVUtils::hostListKeywordPattern(std::string_view pattern, std::string_view host,
                                     bool* matches) {
    if (pattern.size() < 3 || pattern.front() != '<' || pattern.back() != '>') return false;
    const std::string keyword = qv::detail::asciiLowercased(pattern.substr(1, pattern.size() - 2));

    if (host.size() >= 3 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);

    bool result;
    if (keyword == "ip-address") {
        result = QVNetworkUtils::isIPv4(host) || QVNetworkUtils::isIPv6(host);
    } else if (keyword == "ipv4-address") {
        result = QVNetworkUtils::isIPv4(host);
    } else if (keyword == "ipv6-address") {
        result = QVNetworkUtils::isIPv6(host);
    } else if (keyword == "simple-hostname") {
        result = !host.empty() && host.find('.') == std::string_view::npos &&
                 !QVNetworkUtils::isIP(host);
    } else {
        return false;
    }
    if (matches) *matches = result;
    return true;
}
