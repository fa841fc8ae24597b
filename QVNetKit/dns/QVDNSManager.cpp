#include "QVDNSManager.h"

#include <algorithm>

#include "QVDNSUpstreamOptions.h"
#include "QVHost.h"
#include "QVLineText.h"
#include "QVLogManager.h"
#include "QVRegularExpression.h"
#include "QVUtils.h"

using qv::detail::toLowerASCII;

QVDNSManager& QVDNSManager::sharedInstance() {
    static QVDNSManager* instance = new QVDNSManager();
    return *instance;
}

// Until the resolver's caches and upstream clients exist, only address
// literals answer; every name fails, so callers take their failure path.
void QVDNSManager::queryIPsForDomain(const std::string& domain, uint64_t recordType, int64_t,
                                     QVDNSLookupCompletion complete) {
    if (!complete) return;
    if (recordType == 0) recordType = 1;
    const bool v4 = qv::detail::isIPv4(domain), v6 = qv::detail::isIPv6(domain);
    const bool fits = (v4 && recordType != 3) || (v6 && recordType != 2);
    if (fits) {
        complete(true, true, {domain}, nullptr);
    } else {
        complete(false, false, {}, nullptr);
    }
}

void QVDNSManager::queryIPsForDomain(const std::string& domain, QVDNSLookupCompletion complete) {
    queryIPsForDomain(domain, 1, 0, std::move(complete));
}

void QVDNSManager::queryIPsForDomain(const std::string& domain, uint64_t recordType,
                                     QVDNSLookupCompletion complete) {
    queryIPsForDomain(domain, recordType, 0, std::move(complete));
}

void QVDNSManager::queryIPsForPolicyServerDomain(const std::string& domain,
                                                 QVDNSLookupCompletion complete) {
    queryIPsForDomain(domain, 1, 2, std::move(complete));
}

std::vector<std::string> QVDNSManager::oriDNSServers() const {
    std::lock_guard<std::mutex> lock(lock_);
    return servers_;
}

void QVDNSManager::setDNSServer(const std::vector<std::string>& servers) {
    QVDNSUpstreamConfiguration upstream;
    for (const auto& entry : servers) {
        auto options = QVDNSUpstreamOptions::optionsWithEntry(entry);
        const std::string lower = toLowerASCII(options.server);
        if (lower == "system" || lower == "syslib" || lower == "force-syslib") {
            upstream.useSystemResolver = true;
            continue;
        }
        if (options.proxyPolicy) {
            upstream.proxiedServers.push_back(entry);
            continue;
        }
        if (lower.rfind("tcp://", 0) == 0) {
            upstream.TCPServices.push_back(entry);
            continue;
        }
        std::string address;
        int64_t port = 0;
        if (!QVHost::parseServerEntry(options.server, &address, &port)) continue;
        if (qv::detail::isIPv4(address)) {
            upstream.IPv4Servers.push_back(port > 0 ? address + ":" + std::to_string(port)
                                                    : address);
        } else if (qv::detail::isIPv6(address)) {
            upstream.IPv6Servers.push_back(port > 0 ? "[" + address + "]:" + std::to_string(port)
                                                    : address);
        }
    }
    std::lock_guard<std::mutex> lock(lock_);
    servers_ = servers;
    upstream_ = std::move(upstream);
}

QVDNSUpstreamConfiguration QVDNSManager::upstreamConfiguration() const {
    std::lock_guard<std::mutex> lock(lock_);
    return upstream_;
}

void QVDNSManager::setAlwaysRealIPs(const std::vector<std::string>& patterns) {
    std::vector<std::shared_ptr<const QVRegularExpression>> expressions;
    for (const auto& pattern : patterns) {
        auto expression =
            QVRegularExpression::create("^(?:" + QVUtils::regexForWildcard(pattern) + ")$",
                                        QVRegularExpression::CaseInsensitive);
        if (!expression) {
            QVLOG(QVLogSectionDNS, QVLogLevelWarning, "Error processing always-real-IP domain: %s",
                  QVLogManager::redactedString(pattern, 96).c_str());
            continue;
        }
        expressions.push_back(std::move(expression));
    }
    std::lock_guard<std::mutex> lock(lock_);
    alwaysRealIPs_ = std::move(expressions);
}

std::vector<std::shared_ptr<const QVRegularExpression>> QVDNSManager::alwaysRealIPExpressions()
    const {
    std::lock_guard<std::mutex> lock(lock_);
    return alwaysRealIPs_;
}

void QVDNSManager::addHosts(const std::vector<std::shared_ptr<QVHost>>& hosts) {
    if (hosts.empty()) return;
    std::lock_guard<std::mutex> lock(hostLock_);
    for (const auto& host : hosts)
        if (host) hosts_.push_back(host);
}

void QVDNSManager::removeHosts(const std::vector<std::shared_ptr<QVHost>>& hosts) {
    if (hosts.empty()) return;
    std::lock_guard<std::mutex> lock(hostLock_);
    std::erase_if(hosts_, [&](const std::shared_ptr<QVHost>& entry) {
        return std::find(hosts.begin(), hosts.end(), entry) != hosts.end();
    });
}

std::vector<std::shared_ptr<QVHost>> QVDNSManager::hosts() const {
    std::lock_guard<std::mutex> lock(hostLock_);
    return hosts_;
}

void QVDNSManager::cleanAll() {
    {
        std::lock_guard<std::mutex> lock(lock_);
        servers_.clear();
        upstream_ = {};
        alwaysRealIPs_.clear();
    }
    std::lock_guard<std::mutex> lock(hostLock_);
    hosts_.clear();
}
