#pragma once
// The resolver. So far the parts that the profile and its modules change: the
// upstream server list (split into plain IPv4 and IPv6 servers, proxied
// servers, TCP services and the system-resolver switch), the always-real-IP
// expressions and the host table. Queries, caches and the upstream clients
// join this class when the resolver is built. Thread-safe.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class QVHost;
class QVRegularExpression;

// The upstream configuration published by `setDNSServer`.
struct QVDNSUpstreamConfiguration {
    std::vector<std::string> IPv4Servers;     // "address" or "address:port"
    std::vector<std::string> IPv6Servers;     // "[address]:port" or the bare address
    std::vector<std::string> proxiedServers;  // entries with a proxy option, as given
    std::vector<std::string> TCPServices;     // "tcp://" entries, as given
    bool useSystemResolver = false;
};

// Called with the address a connection finally used, so later lookups of the
// name prefer it.
using QVDNSUsedAddressReporter = std::function<void(const std::string& address)>;
// success, answered locally (script or cache), addresses (empty on failure),
// reporter (only for upstream answers).
using QVDNSLookupCompletion = std::function<void(bool success, bool answeredLocally,
                                                 std::vector<std::string> addresses,
                                                 QVDNSUsedAddressReporter reporter)>;

class QVDNSManager {
public:
    static QVDNSManager& sharedInstance();

    // Record types: 1 any family, 2 IPv4 only, 3 IPv6 only (0 reads as 1).
    // Roles: 0 primary, 1 direct, 2 proxy-server.
    void queryIPsForDomain(const std::string& domain, uint64_t recordType, int64_t role,
                           QVDNSLookupCompletion complete);
    void queryIPsForDomain(const std::string& domain, QVDNSLookupCompletion complete);
    void queryIPsForDomain(const std::string& domain, uint64_t recordType,
                           QVDNSLookupCompletion complete);
    void queryIPsForPolicyServerDomain(const std::string& domain, QVDNSLookupCompletion complete);

    // The server list as last set, or empty.
    std::vector<std::string> oriDNSServers() const;
    void setDNSServer(const std::vector<std::string>& servers);
    QVDNSUpstreamConfiguration upstreamConfiguration() const;

    // Each wildcard text becomes a case-insensitive expression over the whole
    // name; a text that does not compile is logged and left out.
    void setAlwaysRealIPs(const std::vector<std::string>& patterns);
    std::vector<std::shared_ptr<const QVRegularExpression>> alwaysRealIPExpressions() const;

    // Appends the entries to the host table (nothing for an empty list).
    void addHosts(const std::vector<std::shared_ptr<QVHost>>& hosts);
    // Removes every table entry that is one of the given objects (the same
    // object, not an equal one).
    void removeHosts(const std::vector<std::shared_ptr<QVHost>>& hosts);
    std::vector<std::shared_ptr<QVHost>> hosts() const;

    void cleanAll();

private:
    QVDNSManager() = default;
    mutable std::mutex lock_;
    std::vector<std::string> servers_;
    QVDNSUpstreamConfiguration upstream_;
    std::vector<std::shared_ptr<const QVRegularExpression>> alwaysRealIPs_;
    mutable std::mutex hostLock_;
    std::vector<std::shared_ptr<QVHost>> hosts_;
};
