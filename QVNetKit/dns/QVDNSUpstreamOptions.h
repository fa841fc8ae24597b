#pragma once
// The options of one DNS server entry of a profile list:
//
//   "192.0.2.53#proxy=Office%20HTTP&disable-ipv6&disable-qtype=65,28"
//
// The part before the first "#" is the server; the items after it are split
// at "&", each a key with an optional "=value".

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

struct QVDNSUpstreamOptions {
    std::string server;                      // the entry before "#", trimmed
    std::optional<std::string> proxyPolicy;  // "" means the default policy
    bool h3 = false;
    bool skipCertVerify = false;
    std::set<int64_t> disabledQueryTypes;

    static QVDNSUpstreamOptions optionsWithEntry(std::string_view entry);
};
