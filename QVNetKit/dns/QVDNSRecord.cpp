#include "QVDNSRecord.h"

#include <nlohmann/json.hpp>

#include "QVNetworkUtils.h"

std::vector<std::string> QVDNSRecord::returnIPs(uint64_t recordType, bool useLast) const {
    bool (*family)(std::string_view) = recordType == 3   ? &QVNetworkUtils::isIPv6
                                       : recordType == 2 ? &QVNetworkUtils::isIPv4
                                                         : nullptr;
    if (useLast && !lastIP.empty() && (!family || family(lastIP))) return {lastIP};
    if (!family) return ips;
    std::vector<std::string> out;
    for (const auto& ip : ips)
        if (family(ip)) out.push_back(ip);
    return out;
}

nlohmann::json QVDNSRecord::toCOMDictionary() const {
    return {{"domain", domain},
            {"ips", ips},
            {"dns", dnsServer},
            {"ttl", std::max<int64_t>(ttl, 600)},
            {"comment", ""}};
}
