// Routing of a parsed request: the fake address mapped back to its name, the
// outbound mode, the rule, and the resolution of the destination when the
// route needs an address. Every step runs on the relay queue.

#include "QVAdapterFactory.h"
#include "QVConnectSession.h"
#include "QVDirectAdapterFactory.h"
#include "QVEngineState.h"
#include "QVFakeDNSManager.h"
#include "QVNetworkUtils.h"
#include "QVReportManager.h"
#include "QVRule.h"
#include "QVRuleManager.h"
#include "QVTunnel.h"
#include "QVTunnelInternal.h"
#include "QVTunnelRecord.h"
#include "adapter_chain.h"

using namespace qv::detail;

namespace {

enum : uint64_t { kModeRule = 0, kModeDirect = 1, kModeProxy = 2 };
enum : int64_t { kRolePrimary = 0, kRoleDirect = 1 };

void setDNSSource(QVConnectSession& session, QVTunnelRecord& record, const char* source,
                  bool cacheHit) {
    session.dnsSource = source;
    session.dnsCacheHit = cacheHit;
    record.setDnsSource(source);
    record.setDnsCacheHit(cacheHit);
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += ", ";
        out += item;
    }
    return out;
}

// The address family's record type when the session has none yet.
void setAddress(QVConnectSession& session, const std::string& address) {
    session.ipAddress = address;
    session.ipAddressFromDestination = false;
    if (session.dnsRecordType.empty()) {
        session.dnsRecordType = QVNetworkUtils::dnsRecordTypeForAddress(address).value_or("");
    }
}

}  // namespace

bool QVTunnel::resolvesToDirect(const FactoryPtr& factory) {
    auto leaf = adapter_chain_resolve_leaf(factory);
    return leaf && QVDirectAdapterFactory::isDirectFactory(leaf.get());
}

void QVTunnel::didReceive(SessionPtr session, QVSocketProtocol* from) {
    // Only the inbound leg names the destination, once.
    if (!session || !from || from != proxySocket_.get()) return;
    async([session = std::move(session)](QVTunnel& self) { self.routeSession(session); });
}

void QVTunnel::routeSession(const SessionPtr& session) {
    const double now = tunnelEngineTime();
    const std::string host = session->host();
    const int64_t port = session->port;
    {
        std::lock_guard lock(lock_);
        if (!isOpenLocked()) return;
        setStatusLocked(QVTunnelStatusConnecting);
        record_->setT_server_ready(now);
        record_->setHost(host);
        record_->setPort(port);
        pushRecordLocked();
    }
    lastActiveTime_ = tunnelEngineTime();
    QVLOG_SOURCE(*this, QVLogLevelVerbose, "New session to: %s:%ld", host.c_str(), long(port));

    if (session->oriIsIP && QVNetworkUtils::isTUNIP(host)) {
        auto domain = QVFakeDNSManager::sharedInstance().domainOfFakeIP(host);
        QVLOG_SOURCE(*this, QVLogLevelTrace, "Fake IP %s -> %s", host.c_str(),
                     domain ? domain->c_str() : "");
        if (!domain || domain->empty()) {
            QVLOG_SOURCE(*this, QVLogLevelWarning,
                         "Resolve failed: fake IP %s has no mapped domain for %s:%ld",
                         QVLogManager::boundedString(host, 64).c_str(), hostForLog().c_str(),
                         long(port));
            QVLOG_SOURCE(*this, QVLogLevelTrace, "[RESOLVE] Fake IP: %s with no domain",
                         host.c_str());
            forceClose(QVTunnelCloseReasonResolveFail);
            return;
        }
        session->oriIsIP = false;
        session->setHost(*domain);
        setDNSSource(*session, *record_, "fake", true);
        QVLOG_SOURCE(*this, QVLogLevelTrace, "[RESOLVE] Fake IP: %s Domain: %s", host.c_str(),
                     domain->c_str());
    }

    switch (QVEngineState::shared().outboundMode()) {
        case kModeDirect: {
            record_->setOutboundMode("DIRECT MODE");
            record_->setRuleMatchSource("direct-mode");
            record_->setSelectedPolicyName("DIRECT");
            record_->setT_rule_found(now);
            resolveSessionOnQueue(session, QVDirectAdapterFactory::sharedInstance());
            return;
        }
        case kModeProxy: {
            record_->setOutboundMode("PROXY MODE");
            record_->setRuleMatchSource("proxy-mode");
            record_->setT_rule_found(now);
            auto factory =
                QVAdapterFactory::fromPolicy(QVEngineState::shared().selectPolicyFactory());
            record_->setSelectedPolicyName(factory ? factory->name : std::string());
            if (resolvesToDirect(factory)) {
                resolveSessionOnQueue(session, factory);
            } else {
                QVLOG_SOURCE(*this, QVLogLevelTrace, "[RESOLVE] Not resolve due to all proxy mode");
                _openAdapterForSession(session, factory);
            }
            return;
        }
        default:
            break;
    }

    record_->setOutboundMode("RULE MODE");
    auto& rules = QVRuleManager::sharedInstance();
    if (session->oriIsIP) {
        QVLOG_SOURCE(*this, QVLogLevelTrace, "Use origin IP");
        session->ipAddress = session->host();
        session->ipAddressFromDestination = true;
        setDNSSource(*session, *record_, "origin-ip", false);
        record_->setIpAddr(session->ipAddress);
        record_->setT_dns_resolved(now);
        auto rule = rules.ruleOfSession(*session);
        QVLOG_SOURCE(*this, QVLogLevelTrace, "RULE: A %s, %s", session->host().c_str(),
                     rule ? rule->ruleInfo().c_str() : "");
        applyRule(rule, session, now);
        _openAdapterForSession(
            session, rule ? QVAdapterFactory::fromPolicy(rule->directionFactory()) : nullptr);
        return;
    }
    auto rule = rules.ruleNoFinalOfSession(*session);
    QVLOG_SOURCE(*this, QVLogLevelTrace, "RULE: B %s, %s", session->host().c_str(),
                 rule ? rule->ruleInfo().c_str() : "");
    if (!rule) {
        // Only the final rule would match, and every rule was reached. The
        // name is resolved first, and matched fully after, when a rule may
        // test the address or the final policy dials it; otherwise no
        // look-up could change the answer, and the name goes no further
        // than the final policy (nowhere, for REJECT).
        if (resolvesToDirect(QVAdapterFactory::fromPolicy(rules.finalAdapterFactory())) ||
            rules.rulesTestResolvedAddress()) {
            resolveSessionOnQueue(session, nullptr);
            return;
        }
        rule = rules.ruleOfSession(*session);
        QVLOG_SOURCE(*this, QVLogLevelTrace, "RULE: C %s, %s", session->host().c_str(),
                     rule ? rule->ruleInfo().c_str() : "");
        if (!rule) {
            _openAdapterForSession(session, nullptr);  // no final rule: refused there
            return;
        }
    }
    applyRule(rule, session, now);
    auto factory = QVAdapterFactory::fromPolicy(rule->directionFactory());
    if (resolvesToDirect(factory)) {
        resolveSessionOnQueue(session, factory);
        return;
    }
    QVLOG_SOURCE(*this, QVLogLevelTrace, "[RESOLVE] Not resolve due to proxy rule");
    setDNSSource(*session, *record_, "skipped", false);
    record_->setT_dns_resolved(now);
    {
        std::lock_guard lock(lock_);
        session_ = session;
    }
    _openAdapterForSession(session, factory);
}

void QVTunnel::applyRule(const std::shared_ptr<QVRule>& rule, const SessionPtr& session,
                         double now) {
    record_->setT_rule_found(now);
    session->applyRule = rule;
    _applyRuleExplanation(rule, std::string(), session);
}

void QVTunnel::_applyRuleExplanation(const std::shared_ptr<QVRule>& rule, const std::string& source,
                                     const SessionPtr& session) {
    if (!rule) return;
    const std::string matchSource = !source.empty()              ? source
                                    : !rule->matchSource.empty() ? rule->matchSource
                                                                 : std::string("normal");
    const std::string text = rule->toString();
    std::string typeName = QVRule::nameForRuleType(rule->type());
    if (typeName.empty()) typeName = "UNKNOWN";
    const std::string scriptResult =
        rule->scriptRuleResult.empty() ? std::string("none") : rule->scriptRuleResult;
    const std::string info = rule->ruleInfo();
    const std::string dnsSource = session ? session->dnsSource : std::string();
    const bool cacheHit = session && session->dnsCacheHit;
    {
        std::lock_guard lock(lock_);
        if (isOpenLocked()) {
            record_->setRuleMatchSource(matchSource);
            record_->setMatchedRuleString(text);
            record_->setMatchedRuleType(typeName);
            record_->setRuleSetSource(rule->ruleSetSource);
            record_->setScriptRuleResult(scriptResult);
            record_->setRuleInfo(info);
            record_->setSelectedPolicyName(rule->direction);
            if (!dnsSource.empty()) {
                record_->setDnsSource(dnsSource);
            } else if (record_->dnsSource().empty()) {
                record_->setDnsSource("unknown");
            }
            record_->setDnsCacheHit(cacheHit);
        }
    }
    QVLOG_SOURCE(*this, QVLogLevelTrace,
                 "Tunnel rule explanation id=%ld source=%s type=%s rule=%s policy=%s dns=%s "
                 "cache=%d",
                 long(recordId()), matchSource.c_str(), typeName.c_str(), text.c_str(),
                 rule->direction.c_str(), dnsSource.empty() ? "unknown" : dnsSource.c_str(),
                 int(cacheHit));
    const auto& notification = rule->notificationText();
    if (notification && !notification->empty() && session) {
        QVReportManager::sharedInstance().recordRuleNotificationForRule(*rule, *session);
    }
}

// ---- Resolution --------------------------------------------------------------------

void QVTunnel::_resolveSession(SessionPtr session, FactoryPtr factory) {
    if (!session) return;
    async([session = std::move(session), factory = std::move(factory)](QVTunnel& self) {
        self.resolveSessionOnQueue(session, factory);
    });
}

void QVTunnel::resolveSessionOnQueue(const SessionPtr& session, const FactoryPtr& factory) {
    if (isCancelled()) return;
    QVLOG_SOURCE(*this, QVLogLevelTrace, "[RESOLVE] Start");
    // A destination given as an address needs no look-up in any mode; asking
    // the resolver for it would fail where no DNS server answers.
    if (session->ipAddress.empty() && session->oriIsIP) {
        session->ipAddress = session->host();
        session->ipAddressFromDestination = true;
    }
    if (!session->ipAddress.empty()) {
        QVLOG_SOURCE(*this, QVLogLevelTrace, "Use pre-resolved IP %s for %s",
                     session->ipAddress.c_str(), session->host().c_str());
        record_->setIps({session->ipAddress});
        setDNSSource(*session, *record_, session->oriIsIP ? "origin-ip" : "pre-resolved", false);
        record_->setT_dns_resolved(tunnelEngineTime());
        _openAdapterForSession(session, factory);
        return;
    }
    const int64_t role = resolvesToDirect(factory) ? kRoleDirect : kRolePrimary;
    const uint64_t issued = tunnelUptimeNs();
    std::weak_ptr<QVTunnel> weak = weak_from_this();
    tunnelLookup(session->host(), 1, role,
                 [weak, session, factory, issued](bool success, bool fromCache,
                                                  std::vector<std::string> addresses,
                                                  QVDNSUsedAddressReporter reporter) {
                     auto self = weak.lock();
                     if (!self) return;
                     self->async([session, factory, issued, success, fromCache,
                                  addresses = std::move(addresses),
                                  reporter = std::move(reporter)](QVTunnel& tunnel) mutable {
                         tunnel.resolverAnswered(session, factory, double(issued), success,
                                                 fromCache, std::move(addresses),
                                                 std::move(reporter));
                     });
                 });
}

void QVTunnel::resolverAnswered(const SessionPtr& session, const FactoryPtr& givenFactory,
                                double issued, bool success, bool fromCache,
                                std::vector<std::string> addresses,
                                QVDNSUsedAddressReporter reporter) {
    {
        std::lock_guard lock(lock_);
        // A late answer from upstream loses to a leg already selected.
        if ((adapterSocket_ && !fromCache) || isCancelled() || closeFinalized()) return;
        resultBlock_ = reporter;
    }
    const std::string host = session->host();
    const double now = tunnelEngineTime();
    if (success && !addresses.empty()) {
        QVLOG_SOURCE(*this, QVLogLevelVerbose, "DNS resolved %s with %lu result(s) in %.3fs",
                     host.c_str(), static_cast<unsigned long>(addresses.size()),
                     (double(tunnelUptimeNs()) - issued) / 1e9);
        QVLOG_SOURCE(*this, QVLogLevelTrace, "Resolved IPs for %s: %s", host.c_str(),
                     joined(addresses).c_str());
        auto ordered = QVNetworkUtils::orderIPsForCurrentNetwork(addresses);
        record_->setIps(ordered);
        setDNSSource(*session, *record_, fromCache ? "cache" : "udp", fromCache);
        record_->setT_dns_resolved(now);
        if (allowOptimisticDNS()) {
            std::vector<SessionPtr> raced;
            for (size_t i = 0; i < ordered.size() && i < kMaxRacedAddresses; ++i) {
                auto copy = session->copy();
                setAddress(*copy, ordered[i]);
                raced.push_back(std::move(copy));
            }
            std::vector<SessionPtr> all;
            {
                std::lock_guard lock(lock_);
                sessions_.insert(sessions_.end(), raced.begin(), raced.end());
                all = sessions_;
            }
            for (const auto& each : all) _openAdapterForSession(each, givenFactory);
            return;
        }
        QVLOG_SOURCE(*this, QVLogLevelVerbose, "No optimistic DNS for: %s", host.c_str());
        setAddress(*session, ordered.front());
        if (reporter) reporter(ordered.front());
        {
            std::lock_guard lock(lock_);
            resultBlock_ = nullptr;
        }
        _openAdapterForSession(session, givenFactory);
        return;
    }

    QVLOG_SOURCE(*this, QVLogLevelWarning, "[RESOLVE] Fail resolve IP for %s", host.c_str());
    setDNSSource(*session, *record_, fromCache ? "cache" : "unknown", fromCache);
    record_->setT_dns_resolved(now);
    FactoryPtr factory = givenFactory;
    auto& rules = QVRuleManager::sharedInstance();
    auto finalRule = rules.publishedFinalRule();
    auto finalFactory = QVAdapterFactory::fromPolicy(rules.finalAdapterFactory());
    if (finalRule && finalRule->dnsFailed() && finalFactory && !resolvesToDirect(finalFactory) &&
        QVEngineState::shared().outboundMode() == kModeRule) {
        QVLOG_SOURCE(*this, QVLogLevelInfo,
                     "DNS failed for %s; FINAL,%s,dns-failed takes the request",
                     boundedHost(host).c_str(), finalRule->direction.c_str());
        factory = finalFactory;
        session->applyRule = finalRule;
        _applyRuleExplanation(finalRule, "dns-failed", session);
    }
    // A DIRECT leg without an address then fails; a proxy gets the name.
    _openAdapterForSession(session, factory);
}
