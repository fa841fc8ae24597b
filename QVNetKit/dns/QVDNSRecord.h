#pragma once
// One name in the resolver's cache: the addresses learned for it, the
// upstream that gave them, when the entry expires, the address a connection
// last used, and an optional negative answer (NXDOMAIN) with the SOA data
// that came with it.
//
// Records are immutable once stored: the cache replaces a record to change
// it, so a reader may keep the one it got while the cache moves on.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

struct QVDNSRecord {
    bool isDoH = false;            // the last answer came over DNS over HTTPS
    bool nxdomain = false;         // carries a negative answer
    std::string domain;            // lower case
    std::vector<std::string> ips;  // IPv4 and IPv6 mixed, in the order learned
    std::string dnsServer;         // the upstream label of the last answer, or "script"
    int64_t ttl = 0;               // seconds
    double updateDate = 0;         // engine seconds: the moment the entry expires
    std::string lastIP;            // the address a connection last reported; "" until one was
    double nxdomainExpire = 0;
    std::vector<uint8_t> soaRData;

    // Record types: 3 the IPv6 addresses, 2 the IPv4 addresses, anything
    // else all of them. With `useLast` the last used address alone when it is
    // of the asked family.
    std::vector<std::string> returnIPs(uint64_t recordType, bool useLast) const;
    // {"domain", "ips", "dns", "ttl" (at least 600), "comment"} for the
    // control interfaces.
    nlohmann::json toCOMDictionary() const;
};
