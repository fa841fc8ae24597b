#pragma once
// The fake-address map of the TUN stack: each queried name gets a synthetic
// address of its own (198.18.0.0/15 for IPv4, fd12:1:1:1::/64 for IPv6),
// answered with a time-to-live of 60 seconds, and the address maps back to
// the name when a connection arrives for it. Names matching the
// always-real-IP patterns keep their real addresses.
//
// Thread-safe: the records and counters live on the serial queue
// "QV.DNS.Fake.RecordQueue", the real-address map on "QV.DNS.Fake.IPQueue";
// the hijack and always-real-IP lists are swapped whole, so readers on other
// queues always see one complete list.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "Dispatch.h"

class QVRegularExpression;

class QVFakeDNSManager {
public:
    static QVFakeDNSManager& sharedInstance();

    // The pattern texts as last set; nullopt until set.
    std::optional<std::vector<std::string>> alwaysRealIPPatterns() const;
    // Replaces the texts (all of them) and the compiled expressions: each
    // wildcard text becomes a case-insensitive expression over the whole
    // name; a text that does not compile is logged and gets none.
    void setAlwaysRealIPs(const std::vector<std::string>& patterns);
    // The compiled expressions, in the order of the texts that compiled.
    std::vector<std::shared_ptr<const QVRegularExpression>> alwaysRealIPExpressions() const;
    // Replaces the servers whose DNS traffic the engine takes over: entries
    // "a.b.c.d:port", "*:port" (that port on every address) and
    // "[v6address]:port"; anything else is skipped. The built-in servers
    // (198.18.0.2:53, [fd12:1:1:1::2]:53) are always taken over.
    void setHijackDNS(const std::vector<std::string>& servers);
    // The entries in effect, built-in servers excluded: "*:port" first, then
    // "host:port", then "[address]:port".
    std::vector<std::string> hijackDNS() const;
    void cleanAll();

    // The resolver's path: the fake answer to an A, AAAA or ANY query with
    // one question; none for what is left to real DNS (SVCB and HTTPS, other
    // types, the names of policy servers, packets that do not parse). The
    // always-real-IP patterns are the resolver's to apply.
    std::optional<std::vector<uint8_t>> fakeDNSRecordForDNSRequest(std::span<const uint8_t> packet);
    // The TUN path: the same for a query (not a response) from the TUN, with
    // the always-real-IP patterns applied; the completion runs before the
    // call returns. False when the query is not taken.
    bool fakeDNSQueryData(std::span<const uint8_t> packet,
                          const std::function<void(std::vector<uint8_t>)>& complete);
    // Whether a datagram to that endpoint is a DNS query the engine answers
    // itself: the built-in servers and the hijack entries.
    bool needFakeDNS(const std::string& host, int64_t port) const;
    // Whether the endpoint is one of the two built-in servers.
    static bool toLocalDNS(const std::string& host, int64_t port);
    // The name a fake address stands for.
    std::optional<std::string> domainOfFakeIP(const std::string& address);
    // Notes, asynchronously, the real address a flow to `fakeIP` was sent to,
    // so that replies from it can be given the fake source again.
    void setRealIP(const std::string& realIP, const std::string& fakeIP);
    // The fake address recorded for `realIP`; empty when none.
    std::string getFakeIPForRealIP(const std::string& realIP);
    // A well-formed query with exactly one question of type SVCB or HTTPS.
    static bool isServiceBindingQuery(std::span<const uint8_t> packet);

    // The maps, for diagnostics and tests.
    std::unordered_map<std::string, std::string> records();
    std::unordered_map<std::string, std::string> reverse();
    std::unordered_map<std::string, std::string> realIP();

    // A manager of its own, in the state of a fresh process (tests).
    static std::unique_ptr<QVFakeDNSManager> makeForTesting();

    static constexpr size_t kMaxRecords = 5000;
    static constexpr size_t kTrimmedRecords = 4500;

private:
    QVFakeDNSManager();
    std::optional<std::vector<uint8_t>> answer(std::span<const uint8_t> packet, bool fromTUN);
    std::string findOrCreate(const std::string& name, int64_t qtype);
    std::string fakeIPv4();
    std::string fakeIPv6();
    void trimRecordsIfNeeded();

    struct HijackLists {
        std::vector<std::pair<std::string, int64_t>> v4;  // (host, port); built-in first
        std::vector<std::pair<std::string, int64_t>> v6;  // (canonical address, port)
        std::vector<int64_t> allPorts;
    };
    std::shared_ptr<const HijackLists> hijackLists() const;
    void trimRealIPsIfNeeded();

    mutable std::mutex lock_;
    std::optional<std::vector<std::string>> patterns_;
    std::shared_ptr<const HijackLists> hijack_;
    std::vector<std::shared_ptr<const QVRegularExpression>> expressions_;

    // The record queue's state.
    qv::dispatch::QueuePtr recordQueue_;
    int64_t v4Value_ = 0xC612000A;  // 198.18.0.10: the first handed out is .11
    int64_t v6First_ = 0;
    int64_t v6Second_ = 0;
    std::unordered_map<std::string, std::string> records_;  // "name_type" -> address
    std::unordered_map<std::string, std::string> reverse_;  // address -> name
    std::deque<std::string> insertOrder_;
    // The IP queue's state.
    qv::dispatch::QueuePtr realIPQueue_;
    std::unordered_map<std::string, std::string> fakeOfReal_;  // real address -> fake
};
