#pragma once
// The metadata of one proxied connection or UDP flow: where it goes, where it
// comes from, which listener, user and local process it belongs to, the
// network the machine is on, the detected protocol, and what the rule engine
// and the resolver decided. A plain value: the inbound side fills it, rules
// read it, the tunnel completes it.
//
// A session has no lock of its own. The creating leg fills it on its queue
// before handing it on; later writers (tunnel, UDP relay) work on theirs.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class QVHTTPHeader;
class QVRule;

// Bits of the rule-cache key mask: one per field that some rule in use reads.
enum : uint64_t {
    QVRuleCacheFieldSourceIP = 1,
    QVRuleCacheFieldSourcePort = 2,
    QVRuleCacheFieldProxyPort = 4,
    QVRuleCacheFieldMatchURL = 8,
    QVRuleCacheFieldUserAgent = 16,
    QVRuleCacheFieldHostHeader = 32,
    QVRuleCacheFieldPort = 64,
    QVRuleCacheFieldAll = 127,
};

class QVConnectSession {
public:
    // Every text empty, every number 0, every flag false, no objects.
    QVConnectSession() = default;
    // Copies are shallow: the header object and the matched rule are shared.
    QVConnectSession(const QVConnectSession&) = default;
    QVConnectSession& operator=(const QVConnectSession&) = default;
    virtual ~QVConnectSession() = default;

    std::shared_ptr<QVConnectSession> copy() const {
        return std::make_shared<QVConnectSession>(*this);
    }

    // Fields, in declaration order. Texts treat absent and empty alike.
    bool fromTUN = false;
    std::string processName;
    std::string processPath;
    std::string detectedProtocol;  // "http", "tls", "quic", ...
    uint64_t transport = 0;        // 1 TCP, 2 UDP, 0 unset
    std::string networkType;
    std::string wifiBSSID;
    std::string wifiSSID;
    std::string routerIP;
    std::string dnsRecordType;  // "A" or "AAAA" for an address destination
    std::string inboundType;    // "HTTP", "SOCKS5" or "TUN"
    std::string inboundUser;
    std::string inboundName;
    std::string src_ip;
    int64_t src_port = 0;
    int64_t proxy_port = 0;  // port of the listener that accepted the client
    std::string url;
    std::string matchURL;  // absolute request URL for URL rules; empty for CONNECT
    std::string ipAddress;
    std::string tunClientDestination;
    std::string requestedHost;

    // Always stored lower-cased (an empty text is stored as it is).
    const std::string& host() const { return host_; }
    void setHost(std::string_view host);

    std::shared_ptr<QVHTTPHeader> HTTPheader;
    int64_t port = 0;
    uint64_t disconnectedBy = 0;
    bool oriIsIP = false;
    bool ipAddressFromDestination = false;
    std::shared_ptr<QVRule> applyRule;
    std::string dnsSource;  // "fake", "origin-ip", "pre-resolved", "skipped", "cache", ...
    bool dnsCacheHit = false;

    // The first value of a field of the request head (case-insensitive name);
    // nothing without a head or when the field is missing.
    std::optional<std::string> HTTPheaderField(std::string_view name) const;

    // Derived answers on `ipAddress`.
    bool resolvedIsIPv4() const;
    bool resolvedIsIPv6() const;

    // The text under which the rule engine caches its decision for this
    // session. Fields whose bit is clear in `mask` are left out; the fields
    // every session carries are always in. Length-prefixed items make the
    // key unambiguous without escaping.
    std::string qv_ruleCacheKeyWithFieldMask(uint64_t mask) const;

private:
    std::string host_;
};
