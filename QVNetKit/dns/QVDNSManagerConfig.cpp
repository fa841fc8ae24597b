// The upstream configuration: entry lists split into what each transport
// sends to, the published base and effective snapshots, the dedicated pools,
// the per-network override, the pool of each query role, the expansion of
// "system" and the always-real-IP patterns.

#include <algorithm>

#include "QVDNSManager.h"
#include "QVHTTP3Client.h"
#include "QVDNSManagerTypes.h"
#include "QVDNSTLSServer.h"
#include "QVEngineState.h"
#include "QVLineText.h"
#include "QVNetworkUtils.h"
#include "QVRegularExpression.h"
#include "QVRuleManager.h"
#include "QVSystemNetwork.h"
#include "QVUtils.h"

using Snapshot = QVDNSUpstreamConfigurationSnapshot;
using qv::detail::equalsIgnoreCase;
using qv::detail::joined;
using qv::detail::startsWithIgnoreCase;

// ---- Reading entry lists ----------------------------------------------------------------------

std::vector<std::string> QVDNSManager::systemDNS() {
    if (!systemDNS_) systemDNS_ = QVSystemNetwork::DNSServers();
    return *systemDNS_;
}

void QVDNSManager::_breakdownPlainServers(const std::vector<std::string>& entries,
                                          std::vector<std::string>* dns4,
                                          std::vector<std::string>* dns6,
                                          std::vector<std::string>* proxied,
                                          std::vector<std::string>* tcp, bool* useSysLib) {
    std::vector<std::string> v4, v6, viaProxy, tcpList;
    bool sysLib = false;
    auto appendOnce = [](std::vector<std::string>& list, const std::string& text) {
        if (list.size() >= kQVDNSEntriesPerTransport ||
            std::find(list.begin(), list.end(), text) != list.end())
            return false;
        list.push_back(text);
        return true;
    };
    for (const auto& W : entries) {
        const auto options = qv_dns_parse_upstream_options(W);
        const std::string& E = options.entry;
        if (options.viaProxy) {
            std::string text = W;
            if (startsWithIgnoreCase(text, "tcp://")) text.erase(0, 6);
            appendOnce(viaProxy, text);
            continue;
        }
        if (startsWithIgnoreCase(E, "tcp://")) {
            if (!qv_dns_parse_host_port(std::string_view(E).substr(6), nullptr, nullptr) ||
                !appendOnce(tcpList, W))
                QVLOG_SOURCE(*this, QVLogLevelWarning, "DNS TCP server entry unusable: %s",
                             QVLogManager::redactedString(W, 96).c_str());
            continue;
        }
        if (equalsIgnoreCase(E, "syslib")) {
            sysLib = true;
            continue;
        }
        std::vector<std::string> addresses;
        int64_t port = 53;
        if (equalsIgnoreCase(E, "system")) {
            addresses = systemDNS();
        } else {
            std::string address;
            if (!qv_dns_parse_host_port(E, &address, &port)) {
                QVLOG_SOURCE(*this, QVLogLevelWarning, "DNS server entry unusable: %s",
                             QVLogManager::redactedString(W, 96).c_str());
                continue;
            }
            addresses.push_back(std::move(address));
        }
        const size_t hash = W.find('#');
        const std::string suffix = hash == std::string::npos ? "" : W.substr(hash);
        for (const auto& A : addresses) {
            const bool isV6 = QVNetworkUtils::isIPv6(A);
            std::string text = port == 53 || port < 1 ? A
                               : isV6                 ? "[" + A + "]:" + std::to_string(port)
                                                      : A + ":" + std::to_string(port);
            text += suffix;
            if (isV6 && !QVNetworkUtils::isTUNIP(A)) {
                appendOnce(v6, text);
            } else if (QVNetworkUtils::isIPv4(A) && A != "198.18.0.2" && A != "0.0.0.0") {
                appendOnce(v4, text);
            }
        }
    }
    if (dns4) *dns4 = std::move(v4);
    if (dns6) *dns6 = std::move(v6);
    if (proxied) *proxied = std::move(viaProxy);
    if (tcp) *tcp = std::move(tcpList);
    if (useSysLib) *useSysLib = sysLib;
}

Snapshot::Ptr QVDNSManager::_poolFromMixedEntries(const std::vector<std::string>& entries) {
    const auto mixed = qv_dns_capped_entries(entries, kQVDNSMixedEntries);
    std::vector<std::string> doh, doh3, dot, doq, plain;
    for (const auto& W : mixed) {
        const std::string E = qv::detail::toLowerASCII(qv_dns_entry_without_options(W));
        if (E.rfind("https://", 0) == 0)
            doh.push_back(W);
        else if (E.rfind("h3://", 0) == 0)
            doh3.push_back("https://" + W.substr(5));
        else if (E.rfind("tls://", 0) == 0)
            dot.push_back(W.substr(6));
        else if (E.rfind("quic://", 0) == 0)
            doq.push_back(W.substr(7));
        else
            plain.push_back(W);
    }
    auto pool = std::make_shared<Snapshot>();
    pool->originalDNSServers = mixed;
    _breakdownPlainServers(qv_dns_capped_entries(plain, kQVDNSEntriesPerTransport),
                           &pool->dnsServers, &pool->dns6Servers, &pool->proxiedDNSServers,
                           &pool->tcpServices, &pool->useSysLib);
    pool->doHServices = qv_dns_capped_entries(doh, kQVDNSEntriesPerTransport);
    pool->doH3Services = qv_dns_capped_entries(doh3, kQVDNSEntriesPerTransport);
    pool->doTServices = qv_dns_capped_entries(dot, kQVDNSEntriesPerTransport);
    pool->doQServices = qv_dns_capped_entries(doq, kQVDNSEntriesPerTransport);
    return pool;
}

// ---- Publication ------------------------------------------------------------------------------

Snapshot::Ptr QVDNSManager::upstreamConfiguration() const {
    std::lock_guard lock(monitor_);
    return upstreamConfiguration_;
}

void QVDNSManager::setUpstreamConfiguration(Snapshot::Ptr snapshot) {
    std::lock_guard lock(monitor_);
    upstreamConfiguration_ = std::move(snapshot);
}

Snapshot::Ptr QVDNSManager::effectiveUpstreamConfiguration() const { return effective_.load(); }

std::vector<std::string> QVDNSManager::oriDNSServers() const {
    auto base = upstreamConfiguration();
    return base ? base->originalDNSServers : std::vector<std::string>{};
}

std::vector<std::string> QVDNSManager::doQServices() const {
    auto base = upstreamConfiguration();
    return base ? base->doQServices : std::vector<std::string>{};
}

std::vector<std::string> QVDNSManager::doH3Services() const {
    auto base = upstreamConfiguration();
    return base ? base->doH3Services : std::vector<std::string>{};
}

Snapshot::Ptr QVDNSManager::_effectiveUpstreamConfigurationFromBase(const Snapshot::Ptr& base) {
    if (!base || !base->overrideActive) return base;
    auto effective = qv_dns_snapshot_successor(base);
    effective->generation = base->generation;
    if (base->overridePlainServers && !base->overridePlainServers->empty()) {
        auto plain = qv_dns_capped_entries(*base->overridePlainServers, kQVDNSEntriesPerTransport);
        _breakdownPlainServers(plain, &effective->dnsServers, &effective->dns6Servers,
                               &effective->proxiedDNSServers, &effective->tcpServices,
                               &effective->useSysLib);
        effective->originalDNSServers = std::move(plain);
    }
    if (base->overrideEncryptedOff) {
        effective->doHServices.clear();
        effective->doH3Services.clear();
        effective->doTServices.clear();
        effective->doQServices.clear();
    } else if (base->overrideEncryptedServers && !base->overrideEncryptedServers->empty()) {
        auto pool = _poolFromMixedEntries(*base->overrideEncryptedServers);
        effective->tcpServices = pool->tcpServices;
        effective->doHServices = pool->doHServices;
        effective->doH3Services = pool->doH3Services;
        effective->doTServices = pool->doTServices;
        effective->doQServices = pool->doQServices;
    }
    return effective;
}

void QVDNSManager::_publishUpstreamConfiguration(Snapshot::Ptr base) {
    if (!base) base = Snapshot::emptySnapshot();
    const auto old = effective_.load();
    auto effective = _effectiveUpstreamConfigurationFromBase(base);
    setUpstreamConfiguration(base);
    effective_.store(effective);
    useSysLib_ = effective->useSysLib;
    if (!base->overrideActive && !(old && old->overrideActive)) return;
    // Held by pointer: the empty snapshot is a fresh object each time.
    const auto beforeSnapshot = old ? old : Snapshot::emptySnapshot();
    const auto& before = *beforeSnapshot;
    if (effective->doTServices != before.doTServices) restartTransport(QVDNSTransportStream);
    if (effective->doQServices != before.doQServices) restartTransport(QVDNSTransportQUIC);
    if (effective->doH3Services != before.doH3Services) restartTransport(QVDNSTransportDoH3);
}

// Ends what is in flight on a transport whose service list changed (on the
// redirect queue).
void QVDNSManager::restartTransport(int64_t transport) {
    std::shared_ptr<QVDNDServerProtocol> client;
    {
        std::lock_guard lock(monitor_);
        if (transport == QVDNSTransportStream) client = tlsServer_;
        if (transport == QVDNSTransportQUIC) client = quicServer_;
    }
    if (transport == QVDNSTransportDoH3) {
        _settleOutstandingAttemptsForTransport(transport);
        auto clients = std::move(h3Clients_);
        h3Clients_.clear();
        for (auto& [key, h3] : clients) h3->disconnect();
        return;
    }
    if (!client) return;
    _settleOutstandingAttemptsForTransport(transport);
    client->networkChanged();
}

void QVDNSManager::changeBase(const std::function<void(Snapshot&)>& change) {
    QVUtils::runBlockInQueue(redirectQueue_, [&] {
        auto next = qv_dns_snapshot_successor(upstreamConfiguration());
        change(*next);
        _publishUpstreamConfiguration(std::move(next));
    });
}

// ---- Setters ----------------------------------------------------------------------------------

void QVDNSManager::setDNSServer(const std::vector<std::string>& servers) {
    const auto list = qv_dns_capped_entries(servers, kQVDNSEntriesPerTransport);
    Snapshot::Ptr published;
    changeBase([&](Snapshot& s) {
        s.originalDNSServers = list;
        _breakdownPlainServers(list, &s.dnsServers, &s.dns6Servers, &s.proxiedDNSServers,
                               &s.tcpServices, &s.useSysLib);
    });
    published = upstreamConfiguration();
    if (!published->dnsServers.empty())
        QVLOG_SOURCE(*this, QVLogLevelNotify, "IPv4 DNS: %s",
                     joined(published->dnsServers, ", ").c_str());
    if (!published->proxiedDNSServers.empty())
        QVLOG_SOURCE(*this, QVLogLevelNotify, "DNS over policy (TCP): %s",
                     joined(published->proxiedDNSServers, ", ").c_str());
    if (!published->dns6Servers.empty())
        QVLOG_SOURCE(*this, QVLogLevelNotify, "IPv6 DNS: %s",
                     joined(published->dns6Servers, ", ").c_str());
}

void QVDNSManager::setEncryptedList(int64_t transport, const std::vector<std::string>& services) {
    std::vector<std::string> Snapshot::*field = &Snapshot::doHServices;
    const char* word = "DoH";
    switch (transport) {
        case QVDNSTransportStream:
            field = &Snapshot::doTServices;
            word = "DoT";
            break;
        case QVDNSTransportQUIC:
            field = &Snapshot::doQServices;
            word = "DoQ";
            break;
        case QVDNSTransportDoH3:
            field = &Snapshot::doH3Services;
            word = "DoH3";
            break;
    }
    const auto list = qv_dns_capped_entries(services, kQVDNSEntriesPerTransport);
    QVUtils::runBlockInQueue(redirectQueue_, [&] {
        bool changed = false;
        changeBase([&](Snapshot& s) {
            changed = s.*field != list;
            s.*field = list;
        });
        if (changed && transport != QVDNSTransportDoH) restartTransport(transport);
    });
    if (!list.empty())
        QVLOG_SOURCE(*this, QVLogLevelNotify, "%s: %s", word, joined(list, ", ").c_str());
}

void QVDNSManager::setDoHService(const std::vector<std::string>& services) {
    setEncryptedList(QVDNSTransportDoH, services);
}

void QVDNSManager::setDoTService(const std::vector<std::string>& services) {
    setEncryptedList(QVDNSTransportStream, services);
}

void QVDNSManager::setDoQService(const std::vector<std::string>& services) {
    setEncryptedList(QVDNSTransportQUIC, services);
}

void QVDNSManager::setDoH3Service(const std::vector<std::string>& services) {
    setEncryptedList(QVDNSTransportDoH3, services);
}

void QVDNSManager::setDedicatedPool(int64_t role, const std::vector<std::string>& entries) {
    struct Kind {
        Snapshot::Ptr Snapshot::*pool;
        std::optional<std::vector<std::string>> Snapshot::*entries;
        const char* present;
        const char* unusable;
    };
    static const Kind kinds[] = {
        {},
        {&Snapshot::directPool, &Snapshot::directPoolEntries, "Direct DNS pool: %s",
         "direct-dns-server has no usable upstream; the primary pool answers direct domains"},
        {&Snapshot::proxyPool, &Snapshot::proxyPoolEntries, "Proxy-server DNS pool: %s",
         "proxy-dns-server has no usable upstream; the primary pool resolves proxy servers"},
        {&Snapshot::fallbackPool, &Snapshot::fallbackPoolEntries, "Fallback DNS pool: %s",
         "fallback-dns-server has no usable upstream; a failed primary lookup fails"},
    };
    const Kind& kind = kinds[role];
    Snapshot::Ptr pool;
    changeBase([&](Snapshot& s) {
        if (!entries.empty()) pool = _poolFromMixedEntries(entries);
        s.*kind.pool = qv_dns_pool_is_usable(pool) ? pool : nullptr;
        s.*kind.entries = entries.empty() ? std::nullopt : std::optional(entries);
    });
    if (entries.empty()) return;
    if (qv_dns_pool_is_usable(pool))
        QVLOG_SOURCE(*this, QVLogLevelNotify, kind.present,
                     joined(pool->originalDNSServers, ", ").c_str());
    else
        QVLOG_SOURCE(*this, QVLogLevelWarning, "%s", kind.unusable);
}

void QVDNSManager::setDirectDNSServers(const std::vector<std::string>& entries) {
    setDedicatedPool(QVDNSRoleDirect, entries);
}

void QVDNSManager::setProxyDNSServers(const std::vector<std::string>& entries) {
    setDedicatedPool(QVDNSRoleProxyServer, entries);
}

void QVDNSManager::setFallbackDNSServers(const std::vector<std::string>& entries) {
    setDedicatedPool(QVDNSRoleFallback, entries);
}

void QVDNSManager::setNetworkOverridePlainServers(const std::vector<std::string>& plain,
                                                  const std::vector<std::string>& encrypted,
                                                  bool encryptedOff) {
    changeBase([&](Snapshot& s) {
        s.overrideActive = true;
        s.overridePlainServers = plain.empty() ? std::nullopt : std::optional(plain);
        s.overrideEncryptedServers = encrypted.empty() ? std::nullopt : std::optional(encrypted);
        s.overrideEncryptedOff = encryptedOff;
    });
    QVLOG_SOURCE(*this, QVLogLevelNotify, "Network DNS override active: plain=%s encrypted=%s",
                 plain.empty() ? "<configured>" : joined(plain, ", ").c_str(),
                 encryptedOff        ? "off"
                 : encrypted.empty() ? "<configured>"
                                     : joined(encrypted, ", ").c_str());
}

void QVDNSManager::clearNetworkOverride() {
    bool cleared = false;
    QVUtils::runBlockInQueue(redirectQueue_, [&] {
        auto base = upstreamConfiguration();
        if (!base || !base->overrideActive) return;
        auto next = qv_dns_snapshot_successor(base);
        next->overrideActive = false;
        next->overrideEncryptedOff = false;
        next->overridePlainServers.reset();
        next->overrideEncryptedServers.reset();
        _publishUpstreamConfiguration(std::move(next));
        cleared = true;
    });
    if (cleared) QVLOG_SOURCE(*this, QVLogLevelNotify, "Network DNS override cleared");
}

// ---- Roles ------------------------------------------------------------------------------------

Snapshot::Ptr QVDNSManager::_poolForRole(int64_t role) const {
    const auto base = upstreamConfiguration();
    auto fallback = effective_.load();
    if (!fallback) fallback = base ? base : Snapshot::emptySnapshot();
    if (!base) return fallback;
    switch (role) {
        case QVDNSRoleDirect:
            return base->directPool ? base->directPool : fallback;
        case QVDNSRoleProxyServer:
            return base->proxyPool ? base->proxyPool : fallback;
        case QVDNSRoleFallback:
            return base->fallbackPool ? base->fallbackPool : fallback;
        default:
            return fallback;
    }
}

bool QVDNSManager::_roleHasDedicatedPool(int64_t role) const {
    const auto base = upstreamConfiguration();
    if (!base) return false;
    return (role == QVDNSRoleDirect && base->directPool) ||
           (role == QVDNSRoleProxyServer && base->proxyPool);
}

bool QVDNSManager::_domainIsDirectBound(std::string_view domain) const {
    switch (QVEngineState::shared().outboundMode()) {
        case 1:
            return true;
        case 2:
            return false;
        default:
            return QVRuleManager::sharedInstance().domainNeedResolve(domain);
    }
}

// ---- "system" ---------------------------------------------------------------------------------

void QVDNSManager::reloadSystemDNS() {
    const auto servers = oriDNSServers();
    if (std::find(servers.begin(), servers.end(), "system") != servers.end()) {
        std::weak_ptr<QVDNSManager> weak = weak_from_this();
        redirectQueue_->async([weak] {
            auto self = weak.lock();
            if (!self) return;
            self->systemDNS_.reset();
            self->setDNSServer(self->oriDNSServers());
        });
    }
    _reexpandSystemDNSInPools();
}

void QVDNSManager::_reexpandSystemDNSInPools() {
    std::weak_ptr<QVDNSManager> weak = weak_from_this();
    redirectQueue_->async([weak] {
        auto self = weak.lock();
        if (!self) return;
        auto base = self->upstreamConfiguration();
        if (!base) return;
        if (base->directPoolEntries && qv_dns_entries_name_system(*base->directPoolEntries)) {
            self->systemDNS_.reset();
            self->setDirectDNSServers(*base->directPoolEntries);
        }
        if (base->proxyPoolEntries && qv_dns_entries_name_system(*base->proxyPoolEntries)) {
            self->systemDNS_.reset();
            self->setProxyDNSServers(*base->proxyPoolEntries);
        }
        base = self->upstreamConfiguration();
        if (base->overrideActive && base->overridePlainServers &&
            qv_dns_entries_name_system(*base->overridePlainServers)) {
            self->systemDNS_.reset();
            self->_publishUpstreamConfiguration(qv_dns_snapshot_successor(base));
        }
    });
}

// ---- Always-real-IP patterns ------------------------------------------------------------------

void QVDNSManager::setAlwaysRealIPs(const std::vector<std::string>& patterns) {
    auto expressions = std::make_shared<std::vector<std::shared_ptr<const QVRegularExpression>>>();
    for (const auto& pattern : patterns) {
        auto expression = QVRegularExpression::create(QVUtils::regexForWildcard(pattern),
                                                      QVRegularExpression::CaseInsensitive);
        if (!expression) {
            QVLOG_SOURCE(*this, QVLogLevelWarning, "Error processing always-real-IP domain: %s",
                         QVLogManager::redactedString(pattern, 96).c_str());
            continue;
        }
        expressions->push_back(std::move(expression));
    }
    alwaysRealIPs_.store(std::move(expressions));
}

std::vector<std::shared_ptr<const QVRegularExpression>> QVDNSManager::alwaysRealIPExpressions()
    const {
    return *alwaysRealIPs_.load();
}
