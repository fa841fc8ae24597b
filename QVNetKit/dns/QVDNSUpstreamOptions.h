#pragma once
// Upstream DNS server entries as a profile writes them, and the records the
// resolver queries from.
//
// An entry names one upstream: "https://…" (DNS over HTTPS), "h3://…" (over
// HTTP/3), "tls://service" and "quic://service" (host, optional port,
// optional name to verify), "tcp://address", "system" (every server the
// operating system is configured with), "syslib" (the system's resolver
// library) or an IP address with an optional port. Options may follow the
// first "#", separated by "&":
//
//   "192.0.2.53#proxy=Office%20HTTP&disable-ipv6&disable-qtype=65,28"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The options of one entry, read afresh each time an entry is used.
struct QVDNSUpstreamOptions {
    bool viaProxy = false;  // "proxy", with or without a policy name
    bool useH3 = false;     // "h3"
    bool skipCertVerify = false;
    std::optional<std::string> policyName;
    std::vector<int64_t> disabledQTypes;  // query types never sent to this upstream
    std::string entry;                    // the text before the first "#", trimmed
};

// Absent or empty is true; "false", "0", "no", "off" (any case) are false.
bool qv_dns_option_flag(const std::optional<std::string>& value);
QVDNSUpstreamOptions qv_dns_parse_upstream_options(std::string_view text);
// The entry without its options; the outputs, when given, receive the
// policy name and whether the entry goes through a policy.
std::string qv_dns_entry_without_options(std::string_view text,
                                         std::optional<std::string>* policyName = nullptr,
                                         bool* viaProxy = nullptr);
// An IP address with an optional port (53 when none); false for anything else.
bool qv_dns_parse_host_port(std::string_view text, std::string* address, int64_t* port);
// Whether the entry may be asked questions of that type.
bool qv_dns_entry_allows_qtype(std::string_view entry, int64_t qtype);
// Whether an entry of the list is "system" (options ignored, any case).
bool qv_dns_entries_name_system(const std::vector<std::string>& entries);

// Trimmed, without empty items and case-insensitive duplicates (the first
// spelling stays), at most `cap` items; a longer list logs how many it lost.
std::vector<std::string> qv_dns_capped_entries(const std::vector<std::string>& list, size_t cap);
inline constexpr size_t kQVDNSEntriesPerTransport = 64;
inline constexpr size_t kQVDNSMixedEntries = 320;

// The resolver's upstream configuration, or one pool of it. Filled once by
// its maker and never changed after it is published: every change makes a
// successor.
struct QVDNSUpstreamConfigurationSnapshot {
    using Ptr = std::shared_ptr<const QVDNSUpstreamConfigurationSnapshot>;

    bool useSysLib = false;
    bool overrideActive = false;                  // base configuration only
    bool overrideEncryptedOff = false;            // the override switches encrypted DNS off
    std::vector<std::string> originalDNSServers;  // the plain entry list (a pool: its mixed list)
    std::vector<std::string> dnsServers;          // "address" or "address:port", plus options
    std::vector<std::string> dns6Servers;         // "address" or "[address]:port", plus options
    std::vector<std::string> doTServices;         // services without "tls://", options kept
    std::vector<std::string> doHServices;         // "https://" URLs
    std::vector<std::string> doQServices;         // services without "quic://"
    std::vector<std::string> doH3Services;        // written as "https://" URLs
    std::vector<std::string> tcpServices;         // "tcp://" entries as written
    std::vector<std::string> proxiedDNSServers;   // entries with "proxy", without "tcp://"
    uint64_t generation = 1;
    Ptr directPool;
    std::optional<std::vector<std::string>> directPoolEntries;
    Ptr proxyPool;
    std::optional<std::vector<std::string>> proxyPoolEntries;
    Ptr fallbackPool;
    std::optional<std::vector<std::string>> fallbackPoolEntries;
    std::optional<std::vector<std::string>> overridePlainServers;
    std::optional<std::vector<std::string>> overrideEncryptedServers;

    static Ptr emptySnapshot();
};

// A copy with the next generation (1 after none); pools and lists are shared.
std::shared_ptr<QVDNSUpstreamConfigurationSnapshot> qv_dns_snapshot_successor(
    const QVDNSUpstreamConfigurationSnapshot::Ptr& snapshot);
// Whether the pool has any upstream at all.
bool qv_dns_pool_is_usable(const QVDNSUpstreamConfigurationSnapshot::Ptr& pool);
