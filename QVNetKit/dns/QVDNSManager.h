#pragma once
// The resolver. So far the parts that the profile and its modules change: the
// upstream server list (split into plain IPv4 and IPv6 servers, proxied
// servers, TCP services and the system-resolver switch), the always-real-IP
// expressions and the host table. Queries, caches and the upstream clients
// join this class when the resolver is built. Thread-safe.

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

class QVDNSManager {
public:
    static QVDNSManager& sharedInstance();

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
