// Upstreams through policies: an entry with the "#proxy" option is asked
// through the named policy (or the default route), and with
// "encrypted-dns-follow-outbound-mode" encrypted upstreams follow the
// engine's outbound mode. Routes that cannot work are refused (REJECT, no
// UDP for QUIC-based upstreams, a proxy server's own name), never replaced
// by a direct query. DNS over TCP and TLS through a policy rides the stream
// client on a transport the policy makes. Runs on the redirect queue.

#include "QVAdapterFactoryProtocol.h"
#include "QVConnectSession.h"
#include "QVDNSManager.h"
#include "QVDNSManagerTypes.h"
#include "QVDNSTLSServer.h"
#include "QVEngineState.h"
#include "QVLineText.h"
#include "QVNetworkUtils.h"
#include "QVRule.h"
#include "QVRuleManager.h"
#include "QVTransportStack.h"

namespace {

std::shared_ptr<QVAdapterFactoryProtocol> applied(
    const std::shared_ptr<QVAdapterFactoryProtocol>& factory) {
    if (!factory) return nullptr;
    auto a = factory->appliedPolicyFactory();
    return a ? a : factory;
}

bool isReject(const std::shared_ptr<QVAdapterFactoryProtocol>& factory) {
    return factory && factory->isRejectPolicy();
}

}  // namespace

std::string qv_dns_policy_route_key(const std::optional<std::string>& policyName) {
    return policyName && !policyName->empty() ? *policyName : "default-outbound";
}

std::string qv_dns_outbound_route_key(const std::shared_ptr<QVAdapterFactoryProtocol>& factory) {
    return factory && !factory->policyName().empty() ? "outbound:" + factory->policyName()
                                                     : "outbound";
}

bool qv_dns_factory_relays_udp(const std::shared_ptr<QVAdapterFactoryProtocol>& factory) {
    return factory && factory->relaysUDP();
}

bool QVDNSManager::_shouldBypassProxiedUpstreamsForName(const std::string& name) const {
    return QVEngineState::shared().isPolicyServerHost(name);
}

std::shared_ptr<QVAdapterFactoryProtocol> QVDNSManager::_upstreamFactoryForPolicyName(
    const std::optional<std::string>& name) {
    auto& policies = QVEngineState::shared();
    std::shared_ptr<QVAdapterFactoryProtocol> factory;
    if (name && !name->empty()) {
        factory = policies.getFactoryOfPolicy(*name, std::string_view("DNS #proxy upstream"));
    } else {
        factory = policies.selectPolicyFactory();
        if (!factory) factory = QVRuleManager::sharedInstance().finalAdapterFactory();
    }
    if (factory && !isReject(applied(factory))) return factory;
    const bool named = name && !name->empty();
    if (QVLogManager::shouldLogWarningForKey("dns-proxy-route-" + (named ? *name : "default"), 60))
        QVLOG_SOURCE(*this, QVLogLevelWarning,
                     "DNS upstream #proxy=%s resolves to no usable outbound; upstream skipped",
                     named ? name->c_str() : "<default>");
    return nullptr;
}

QVDNSStreamProvider QVDNSManager::_transportProviderForFactory(
    const std::shared_ptr<QVAdapterFactoryProtocol>& factory) {
    // The stream client connects what this gives with no TLS flag, and the
    // policy's socket cannot run TLS itself: TLS, when asked, is a layer,
    // which takes its server name and verification from that connect.
    return [factory](bool enableTLS) -> std::shared_ptr<QVTCPSocketProtocol> {
        return QVTransportStack::overPolicySocket(factory->newPolicyTCPSocket(), enableTLS);
    };
}

bool QVDNSManager::_queryDNSOverPolicyWithHost(const std::string& host, int64_t port,
                                               const std::string& peerName, bool enableTLS,
                                               bool skipCertVerify, const std::string& policyName,
                                               const QVDNSQuestion& Q,
                                               const std::shared_ptr<QVDNSObject>& M) {
    if (!_isRedirectActive(_redirectForUpstreamID(M->id_num())) || host.empty()) return false;
    if (_shouldBypassProxiedUpstreamsForName(Q.qname)) {
        QVLOG_SOURCE(*this, QVLogLevelTrace,
                     "%s is a policy server host; proxied upstream %s:%ld skipped", Q.qname.c_str(),
                     host.c_str(), long(port));
        return false;
    }
    const std::optional<std::string> name =
        policyName.empty() ? std::nullopt : std::optional(policyName);
    auto factory = _upstreamFactoryForPolicyName(name);
    if (!factory) return false;
    return _queryDNSOverPolicyWithHost(host, port, peerName, enableTLS, skipCertVerify, factory,
                                       qv_dns_policy_route_key(name), Q, M);
}

bool QVDNSManager::_queryDNSOverPolicyWithHost(
    const std::string& host, int64_t port, const std::string& peerName, bool enableTLS,
    bool skipCertVerify, const std::shared_ptr<QVAdapterFactoryProtocol>& factory,
    const std::string& routeKey, const QVDNSQuestion& Q, const std::shared_ptr<QVDNSObject>& M) {
    if (!factory || host.empty()) return false;
    return startAttempt(
        QVDNSTransportStream, host, port, peerName, routeKey, Q, M,
        [&](const QVDNSBytes& bytes) {
            tlsServer()->sendData(bytes, host, port, peerName, enableTLS,
                                  _transportProviderForFactory(factory), routeKey, skipCertVerify);
        },
        enableTLS ? "DoT" : "TCP");
}

std::shared_ptr<QVAdapterFactoryProtocol> QVDNSManager::_followOutboundFactoryForHost(
    const std::string& host, int64_t port, const std::string& protocol, const std::string& qname,
    bool* skipUpstream) {
    if (skipUpstream) *skipUpstream = false;
    if (!encryptedDNSFollowOutboundMode_ || host.empty() ||
        _shouldBypassProxiedUpstreamsForName(qname))
        return nullptr;
    auto& policies = QVEngineState::shared();
    const uint64_t mode = policies.outboundMode();
    if (mode == 1) return nullptr;
    std::shared_ptr<QVAdapterFactoryProtocol> factory;
    std::string label;
    if (mode == 2) {
        factory = policies.selectPolicyFactory();
        label = "proxy-mode";
    } else {
        const std::string upper = qv::detail::toLowerASCII(protocol);
        QVConnectSession session;
        session.transport = upper == "doq" || upper == "doh3" ? 2 : 1;
        session.setHost(host);
        session.port = port;
        session.oriIsIP = QVNetworkUtils::isIP(host);
        if (session.oriIsIP) {
            session.ipAddress = host;
            session.ipAddressFromDestination = true;
        }
        session.detectedProtocol = protocol;
        auto& rules = QVRuleManager::sharedInstance();
        auto rule = rules.ruleOfSession(session);
        factory = rule ? rule->directionFactory() : nullptr;
        if (!factory) factory = rules.finalAdapterFactory();
        label = rule ? rule->ruleInfo() : "FINAL";
    }
    auto target = applied(factory);
    if (!target) return nullptr;
    if (isReject(target)) {
        if (skipUpstream) *skipUpstream = true;
        if (QVLogManager::shouldLogWarningForKey(
                "dns-follow-reject-" + host + ":" + std::to_string(port), 60))
            QVLOG_SOURCE(*this, QVLogLevelWarning,
                         "%s upstream %s:%ld is rejected by %s (encrypted-dns-follow-outbound-"
                         "mode); upstream skipped",
                         protocol.c_str(), host.c_str(), long(port), label.c_str());
        return nullptr;
    }
    if (target->isDirectPolicy()) return nullptr;
    QVLOG_SOURCE(*this, QVLogLevelTrace, "%s upstream %s:%ld follows %s → %s", protocol.c_str(),
                 host.c_str(), long(port), label.c_str(), factory->policyName().c_str());
    return factory;
}

std::shared_ptr<QVAdapterFactoryProtocol> QVDNSManager::_datagramRouteForUpstream(
    const QVDNSUpstreamOptions& options, const std::string& host, int64_t port,
    const std::string& protocol, const std::string& qname, std::string* routeKey,
    bool* skipUpstream) {
    if (routeKey) routeKey->clear();
    if (skipUpstream) *skipUpstream = false;
    auto skip = [&]() -> std::shared_ptr<QVAdapterFactoryProtocol> {
        if (skipUpstream) *skipUpstream = true;
        return nullptr;
    };
    if (options.viaProxy) {
        if (_shouldBypassProxiedUpstreamsForName(qname)) {
            QVLOG_SOURCE(*this, QVLogLevelTrace,
                         "[%s] %s is a policy server host; proxied upstream %s:%ld skipped",
                         protocol.c_str(), qname.c_str(), host.c_str(), long(port));
            return skip();
        }
        auto factory = _upstreamFactoryForPolicyName(options.policyName);
        if (!factory) return skip();
        if (qv_dns_factory_relays_udp(factory)) {
            if (routeKey) *routeKey = qv_dns_policy_route_key(options.policyName);
            return factory;
        }
        const std::string name = options.policyName.value_or("");
        if (QVLogManager::shouldLogWarningForKey("dns-proxy-udp-" +
                                                     (name.empty() ? "default" : name) + "-" +
                                                     host + ":" + std::to_string(port),
                                                 60))
            QVLOG_SOURCE(*this, QVLogLevelWarning,
                         "%s upstream %s:%ld: #proxy=%s relays no UDP, which QUIC needs; upstream "
                         "skipped rather than asked directly",
                         protocol.c_str(), host.c_str(), long(port),
                         (name.empty() ? factory->policyName() : name).c_str());
        return skip();
    }
    if (!encryptedDNSFollowOutboundMode_) return nullptr;
    bool followSkip = false;
    auto factory = _followOutboundFactoryForHost(host, port, protocol, qname, &followSkip);
    if (followSkip) return skip();
    if (!factory) return nullptr;
    if (qv_dns_factory_relays_udp(factory)) {
        if (routeKey) *routeKey = qv_dns_outbound_route_key(factory);
        return factory;
    }
    const bool direct = QVEngineState::shared().udpUnsupportedPolicyFallsBackToDirect();
    if (QVLogManager::shouldLogWarningForKey("dns-follow-udp-" + host + ":" + std::to_string(port),
                                             300))
        QVLOG_SOURCE(*this, QVLogLevelWarning,
                     "%s upstream %s:%ld follows policy %s, which relays no UDP; %s per "
                     "udp-policy-not-supported-behaviour",
                     protocol.c_str(), host.c_str(), long(port), factory->policyName().c_str(),
                     direct ? "sent direct" : "upstream skipped");
    return direct ? nullptr : skip();
}
