// The UDP relay: routing of every datagram, the flow memo, the records in
// flight with their limits, send results, replies and internal endpoints.
// QUIC holding is in QVUDPTunnelManagerQUIC.cpp.

#include "QVUDPTunnelManager.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "QVConnectSession.h"
#include "QVDBManager.h"
#include "QVDNSManager.h"
#include "QVDirectAdapterFactory.h"
#include "QVEngineState.h"
#include "QVFakeDNSManager.h"
#include "QVNetworkUtils.h"
#include "QVProtocolSniffer.h"
#include "QVQueueManager.h"
#include "QVRejectAdapterFactory.h"
#include "QVReportManager.h"
#include "QVRule.h"
#include "QVRuleManager.h"
#include "QVSSLManager.h"
#include "QVTimerManager.h"
#include "QVTrafficManager.h"
#include "QVTunnelInternal.h"
#include "QVUDPTunnelManagerInternal.h"
#include "QVUDPTunnelRecord.h"
#include "QVUtils.h"
#include "adapter_chain.h"

using qv::detail::boundedHost;

namespace {

enum : uint64_t { kModeRule = 0, kModeDirect = 1, kModeProxy = 2 };
enum : int64_t { kRolePrimary = 0, kRoleDirect = 1 };

bool isDirect(const std::shared_ptr<QVAdapterFactory>& factory) {
    auto leaf = adapter_chain_resolve_leaf(factory);
    return leaf && QVDirectAdapterFactory::isDirectFactory(leaf.get());
}

std::shared_ptr<QVAdapterFactory> appliedOf(const std::shared_ptr<QVAdapterFactory>& factory) {
    if (!factory) return nullptr;
    auto applied = adapter_chain_resolve_leaf(factory);
    return applied ? applied : factory;
}

bool isReject(const std::shared_ptr<QVAdapterFactory>& factory) {
    return dynamic_cast<QVRejectAdapterFactory*>(factory.get()) != nullptr;
}

bool isSocks5Source(const std::string& host) {
    return host == QVUDPSocks5SourceIPv4 || host == QVUDPSocks5SourceIPv6;
}

// What both entries fill alike: transport, inbound side, the endpoints.
std::shared_ptr<QVConnectSession> newUDPSession(const std::string& fromHost, int64_t fromPort,
                                                const std::string& host, int64_t port,
                                                const std::string& clientDestination) {
    auto session = std::make_shared<QVConnectSession>();
    session->transport = 2;
    session->inboundType = isSocks5Source(fromHost) ? "SOCKS5" : "TUN";
    session->src_ip = fromHost;
    session->src_port = fromPort;
    session->setHost(host);
    session->port = port;
    session->tunClientDestination = clientDestination;
    return session;
}

std::string policyNameCut(const std::shared_ptr<QVAdapterFactory>& factory) {
    return QVLogManager::boundedString(factory ? factory->name : std::string(), 96);
}

#define UDP_LOG(level, ...) QVLOG(QVLogSectionUDP, level, __VA_ARGS__)

}  // namespace

// One datagram on its way through routing: the payload, its session and
// its record travel together through the asynchronous steps.
struct QVUDPTunnelManager::Datagram {
    std::vector<uint8_t> payload;
    SessionPtr session;
    RecordPtr record;
    // Set when an address-only adapter sent the datagram back to resolution.
    std::shared_ptr<QVBaseUDPAdapter> adapter;
    // The flow memo chose the policy; the address it held then.
    bool fromMemo = false;
    std::string memoAddress;
};

// ---- Lifecycle ------------------------------------------------------------------------

const std::shared_ptr<QVUDPTunnelManager>& QVUDPTunnelManager::sharedInstance() {
    static const auto* instance = [] {
        auto* relay = new std::shared_ptr<QVUDPTunnelManager>(
            new QVUDPTunnelManager(&QVUDPInternalEndpoints::sharedInstance()));
        (*relay)->start();
        QVBaseUDPAdapter::setDefaultDelegate(*relay);
        return relay;
    }();
    return *instance;
}

std::shared_ptr<QVUDPTunnelManager> QVUDPTunnelManager::create() {
    std::shared_ptr<QVUDPTunnelManager> relay(new QVUDPTunnelManager(nullptr));
    relay->start();
    return relay;
}

QVUDPTunnelManager::QVUDPTunnelManager(QVUDPInternalEndpoints* endpoints)
    : recordQueue_(QVQueueManager::createQueueWithLabel("QVQM.UDPTunnel.Record.Queue")),
      ownEndpoints_(endpoints ? nullptr : std::make_unique<QVUDPInternalEndpoints>()),
      internalEndpoints_(endpoints ? endpoints : ownEndpoints_.get()) {}

QVUDPTunnelManager::~QVUDPTunnelManager() {
    if (notificationObserver_) {
        qv::NotificationCenter::defaultCenter().removeObserver(notificationObserver_);
    }
    if (memoryPressureSource_) memoryPressureSource_->cancel();
}

void QVUDPTunnelManager::start() {
    std::weak_ptr<QVUDPTunnelManager> weak = weak_from_this();
    notificationObserver_ = qv::NotificationCenter::defaultCenter().addObserver(
        QVTimerNotification, nullptr, [weak](const qv::Notification&) {
            if (auto self = weak.lock()) self->_activeCheck();
        });
    memoryPressureSource_ = qv::dispatch::MemoryPressureSource::create(
        qv::dispatch::Queue::global(),
        qv::dispatch::MemoryPressureSource::Warning | qv::dispatch::MemoryPressureSource::Critical);
    memoryPressureSource_->setEventHandler([weak](qv::dispatch::MemoryPressureSource::Level) {
        if (auto self = weak.lock()) self->_handleMemoryPressure();
    });
    memoryPressureSource_->resume();
}

double QVUDPTunnelManager::now() const {
    const double testTime = testTime_.load();
    return testTime >= 0 ? testTime : QVTimerManager::sharedInstance().time();
}

void QVUDPTunnelManager::setTimeForTesting(double seconds) { testTime_ = seconds; }

// ---- Receivers ------------------------------------------------------------------------

std::shared_ptr<QVUDPTunnelManagerDelegate> QVUDPTunnelManager::delegate() const {
    std::lock_guard lock(delegateLock_);
    return delegate_.lock();
}

void QVUDPTunnelManager::setDelegate(std::weak_ptr<QVUDPTunnelManagerDelegate> delegate) {
    std::lock_guard lock(delegateLock_);
    delegate_ = std::move(delegate);
}

std::shared_ptr<QVUDPTunnelManagerDelegate> QVUDPTunnelManager::socks5Delegate() const {
    std::lock_guard lock(delegateLock_);
    return socks5Delegate_.lock();
}

void QVUDPTunnelManager::setSocks5Delegate(std::weak_ptr<QVUDPTunnelManagerDelegate> delegate) {
    std::lock_guard lock(delegateLock_);
    socks5Delegate_ = std::move(delegate);
}

QVUDPTunnelManager::RejectHandler QVUDPTunnelManager::udpRejectHandler() const {
    std::lock_guard lock(delegateLock_);
    return udpRejectHandler_;
}

void QVUDPTunnelManager::setUdpRejectHandler(RejectHandler handler) {
    std::lock_guard lock(delegateLock_);
    udpRejectHandler_ = std::move(handler);
}

namespace {
std::atomic<bool> gQUICSniffingEnabled{false};
}  // namespace

bool QVUDPTunnelManager::quicSniffingEnabled() { return gQUICSniffingEnabled.load(); }

void QVUDPTunnelManager::setQUICSniffingEnabled(bool enabled) { gQUICSniffingEnabled = enabled; }

// ---- Entries --------------------------------------------------------------------------

void QVUDPTunnelManager::writeData(std::vector<uint8_t> data, const std::string& fromHost,
                                   int64_t fromPort, const std::string& toHost, int64_t toPort) {
    const std::string reverseName = QVDNSManager::sharedInstance().domainForIP(toHost).value_or("");
    const bool quic = QVProtocolSniffer::isQUICData(data, uint16_t(toPort));
    if (quic && reverseName.empty() && quicSniffingEnabled()) {
        _holdQUICDatagram(std::move(data), fromHost, fromPort, toHost, toPort);
        return;
    }
    _forwardDatagram(std::move(data), fromHost, fromPort, toHost, toPort, reverseName, quic,
                     std::string());
}

void QVUDPTunnelManager::writeDataToDomain(std::vector<uint8_t> data, const std::string& fromHost,
                                           int64_t fromPort, const std::string& toDomain,
                                           int64_t toPort, const std::string& clientDestination) {
    auto session = newUDPSession(fromHost, fromPort, toDomain, toPort, clientDestination);
    session->oriIsIP = false;
    session->dnsRecordType =
        QVNetworkUtils::dnsRecordTypeForAddress(clientDestination).value_or("");
    if (QVProtocolSniffer::isQUICData(data, uint16_t(toPort))) session->detectedProtocol = "quic";
    _writeData(std::move(data), std::move(session));
}

QVUDPTunnelManager::SessionPtr QVUDPTunnelManager::_sessionForDatagram(
    const std::string& fromHost, int64_t fromPort, const std::string& toHost, int64_t toPort,
    const std::string& reverseName, bool quic, const std::string& serverName) {
    auto session = newUDPSession(fromHost, fromPort, toHost, toPort, toHost);
    session->dnsRecordType = QVNetworkUtils::dnsRecordTypeForAddress(toHost).value_or("");
    session->oriIsIP = reverseName.empty();
    if (!reverseName.empty()) session->setHost(reverseName);
    session->ipAddress = toHost;
    session->ipAddressFromDestination = true;
    if (quic) {
        session->detectedProtocol = "quic";
        if (!serverName.empty()) {
            session->setHost(serverName);
            session->oriIsIP = false;
        }
    }
    return session;
}

void QVUDPTunnelManager::_forwardDatagram(std::vector<uint8_t> data, const std::string& fromHost,
                                          int64_t fromPort, const std::string& toHost,
                                          int64_t toPort, const std::string& reverseName, bool quic,
                                          const std::string& serverName) {
    _writeData(std::move(data), _sessionForDatagram(fromHost, fromPort, toHost, toPort, reverseName,
                                                    quic, serverName));
}

// ---- Choosing the policy ---------------------------------------------------------------

QVUDPTunnelManager::RecordPtr QVUDPTunnelManager::_newRecord() {
    auto record = std::make_shared<QVUDPTunnelRecord>();
    record->id_ = number_.fetch_add(1);
    record->t_time = now();
    return record;
}

void QVUDPTunnelManager::_writeData(std::vector<uint8_t> data, SessionPtr session) {
    auto datagram = std::make_shared<Datagram>();
    datagram->payload = std::move(data);
    datagram->session = std::move(session);
    auto& s = *datagram->session;
    auto record = datagram->record = _newRecord();
    record->direction = QVUDPTunnelRecord::DirectionOutgoing;
    record->fromHost = s.src_ip;
    record->fromPort = s.src_port;
    record->host = s.host();
    record->port = s.port;

    auto& policies = QVEngineState::shared();
    switch (policies.outboundMode()) {
        case kModeDirect:
            record->outboundMode = "DIRECT MODE";
            record->t_rule_found = now();
            _resolveSession(std::move(datagram), QVDirectAdapterFactory::sharedInstance());
            return;
        case kModeProxy: {
            record->outboundMode = "PROXY MODE";
            record->t_rule_found = now();
            auto factory = QVAdapterFactory::fromPolicy(policies.selectPolicyFactory());
            if (isDirect(factory)) {
                _resolveSession(std::move(datagram), std::move(factory));
            } else {
                UDP_LOG(QVLogLevelTrace, "[RESOLVE] Not resolve due to all proxy mode");
                _writeDataToSession(std::move(datagram), std::move(factory));
            }
            return;
        }
        default:
            break;
    }

    if (auto memo = _flowMemoForSession(s); memo && memo->rule && memo->rule->directionFactory()) {
        record->t_rule_found = now();
        s.applyRule = memo->rule;
        if (s.ipAddress.empty() && !memo->ipAddress.empty()) s.ipAddress = memo->ipAddress;
        datagram->fromMemo = true;
        datagram->memoAddress = std::move(memo->ipAddress);
        flowMemoHits_.fetch_add(1);
        auto factory = QVAdapterFactory::fromPolicy(memo->rule->directionFactory());
        if (isDirect(factory)) {
            _resolveSession(std::move(datagram), std::move(factory));
        } else {
            _writeDataToSession(std::move(datagram), std::move(factory));
        }
        return;
    }
    auto& rules = QVRuleManager::sharedInstance();
    auto rule = rules.ruleNoFinalOfSession(s);
    if (!rule) {
        // Only FINAL would match, and every rule was reached: it is decided
        // once the address is known when a rule may test the address or
        // FINAL dials it; otherwise no look-up could change the answer, and
        // the name goes no further than FINAL's policy.
        if (isDirect(QVAdapterFactory::fromPolicy(rules.finalAdapterFactory())) ||
            rules.rulesTestResolvedAddress()) {
            _resolveSession(std::move(datagram), nullptr);
            return;
        }
        rule = rules.ruleOfSession(s);
        if (!rule) {
            _writeDataToSession(std::move(datagram), nullptr);  // no FINAL: refused there
            return;
        }
    }
    record->t_rule_found = now();
    s.applyRule = rule;
    if (const auto& text = rule->notificationText(); text && !text->empty()) {
        QVReportManager::sharedInstance().recordRuleNotificationForRule(*rule, s);
    }
    auto factory = QVAdapterFactory::fromPolicy(rule->directionFactory());
    if (isDirect(factory)) {
        _resolveSession(std::move(datagram), std::move(factory));
        return;
    }
    UDP_LOG(QVLogLevelTrace, "[RESOLVE] Not resolve due to proxy rule");
    _writeDataToSession(std::move(datagram), std::move(factory));
}

// ---- Resolving ----------------------------------------------------------------------------

void QVUDPTunnelManager::_resolveSession(DatagramPtr datagram, FactoryPtr factory) {
    auto next = [this](DatagramPtr d, FactoryPtr f) {
        // An address-only adapter sent it here: back to the hand-off.
        if (auto adapter = std::move(d->adapter)) {
            _handOff(std::move(d), std::move(f), std::move(adapter));
        } else {
            _writeDataToSession(std::move(d), std::move(f));
        }
    };
    if (!datagram->session->ipAddress.empty()) {
        next(std::move(datagram), std::move(factory));
        return;
    }
    const std::string host = datagram->session->host();
    const int64_t role = isDirect(factory) ? kRoleDirect : kRolePrimary;
    std::weak_ptr<QVUDPTunnelManager> weak = weak_from_this();
    qv::detail::tunnelLookup(
        host, 1, role,
        [weak, datagram = std::move(datagram), factory = std::move(factory), next](
            bool success, bool, std::vector<std::string> addresses,
            QVDNSUsedAddressReporter reporter) mutable {
            auto self = weak.lock();
            if (!self) return;
            auto& session = *datagram->session;
            auto& record = *datagram->record;
            if (success && !addresses.empty()) {
                std::string chosen =
                    QVNetworkUtils::preferredServerIPFromIPs(addresses).value_or(addresses.front());
                if (reporter) reporter(chosen);
                if (QVNetworkUtils::isTUNIP(session.tunClientDestination)) {
                    QVFakeDNSManager::sharedInstance().setRealIP(chosen,
                                                                 session.tunClientDestination);
                }
                session.ipAddress = chosen;
                session.ipAddressFromDestination = false;
                if (session.dnsRecordType.empty()) {
                    session.dnsRecordType =
                        QVNetworkUtils::dnsRecordTypeForAddress(chosen).value_or("");
                }
                next(std::move(datagram), std::move(factory));
                return;
            }
            auto& rules = QVRuleManager::sharedInstance();
            auto finalRule = rules.publishedFinalRule();
            auto finalFactory = QVAdapterFactory::fromPolicy(rules.finalAdapterFactory());
            // FINAL's dns-failed hands the name to a proxy; an adapter that
            // sent the datagram here because it takes addresses only cannot
            // use it, and would only send it back here again.
            if (!datagram->adapter && finalRule && finalRule->dnsFailed() && finalFactory &&
                !isDirect(finalFactory) && QVEngineState::shared().outboundMode() == kModeRule) {
                UDP_LOG(QVLogLevelInfo,
                        "UDP(%ld) DNS failed for %s; FINAL,%s,dns-failed takes the flow",
                        long(record.id_), boundedHost(session.host()).c_str(),
                        finalRule->direction.c_str());
                session.applyRule = finalRule;
                next(std::move(datagram), std::move(finalFactory));
                return;
            }
            UDP_LOG(QVLogLevelInfo,
                    "UDP(%ld) from %s:%ld to %s:%ld not sent: DNS resolution failed.",
                    long(record.id_), boundedHost(record.fromHost).c_str(), long(record.fromPort),
                    boundedHost(record.host).c_str(), long(session.port));
            UDP_LOG(QVLogLevelTuning, "UDP(%ld) resolution failed destination=%s:%ld",
                    long(record.id_), session.host().c_str(), long(session.port));
            self->_refuse(datagram->record, true);
        });
}

// ---- Sending ---------------------------------------------------------------------------------

void QVUDPTunnelManager::_writeDataToSession(DatagramPtr datagram, FactoryPtr factory) {
    auto& session = *datagram->session;
    auto& record = datagram->record;
    if (!factory) {
        auto rule = QVRuleManager::sharedInstance().ruleOfSession(session);
        record->t_rule_found = now();
        session.applyRule = rule;
        if (rule) {
            factory = QVAdapterFactory::fromPolicy(rule->directionFactory());
            if (const auto& text = rule->notificationText(); text && !text->empty()) {
                QVReportManager::sharedInstance().recordRuleNotificationForRule(*rule, session);
            }
        }
    }
    // A memo that answered was refreshed by its lookup; storing it again
    // changes it only when the address it would keep is a new one.
    const bool memoCurrent = datagram->fromMemo && (session.ipAddress.empty() ||
                                                    session.ipAddress == datagram->memoAddress);
    if (session.applyRule && factory && !memoCurrent) {
        _storeFlowMemoForSession(session, session.applyRule);
    }

    if (session.detectedProtocol == "quic" && _shouldBlockQUICForFactory(factory, session)) {
        UDP_LOG(QVLogLevelInfo, "UDP(%ld) to %s:%ld not sent: QUIC blocked by policy.",
                long(record->id_), boundedHost(record->host).c_str(), long(session.port));
        record->policyName = "REJECT";
        _refuse(record, true);
        _notifyUDPRejected(session);
        return;
    }

    auto applied = appliedOf(factory);
    bool disabled = applied && applied->udpRelayDisabled;
    bool available = factory && factory->effectiveUDPAvailable();
    if ((disabled || !available) &&
        QVEngineState::shared().udpUnsupportedPolicyFallsBackToDirect() && applied &&
        !isDirect(applied) && !isReject(applied)) {
        UDP_LOG(QVLogLevelInfo,
                "UDP(%ld) to %s:%ld: policy %s has no UDP relay, sending direct per "
                "udp-policy-not-supported-behaviour.",
                long(record->id_), boundedHost(record->host).c_str(), long(session.port),
                policyNameCut(factory).c_str());
        factory = QVDirectAdapterFactory::sharedInstance();
        disabled = false;
        available = factory->effectiveUDPAvailable();
    }
    if (!disabled && available) {
        _pushAndWriteUDPTunnelRecord(record);
        std::weak_ptr<QVUDPTunnelManager> weak = weak_from_this();
        factory->getUDPAdapterAsync(
            [weak, datagram, factory](std::shared_ptr<QVBaseUDPAdapter> adapter) mutable {
                if (auto self = weak.lock()) {
                    self->_handOff(std::move(datagram), std::move(factory), std::move(adapter));
                }
            });
        return;
    }
    UDP_LOG(QVLogLevelInfo, "UDP(%ld) from %s:%ld to %s:%ld not sent: policy %s %s.",
            long(record->id_), boundedHost(record->fromHost).c_str(), long(record->fromPort),
            boundedHost(record->host).c_str(), long(session.port), policyNameCut(factory).c_str(),
            disabled ? "has UDP relay disabled by configuration" : "does not support UDP");
    UDP_LOG(QVLogLevelTuning, "UDP(%ld) send skipped policy=%s", long(record->id_),
            factory ? factory->name.c_str() : "");
    _refuse(record, false);
    _notifyUDPRejected(session, factory);
}

void QVUDPTunnelManager::_handOff(DatagramPtr datagram, FactoryPtr factory,
                                  std::shared_ptr<QVBaseUDPAdapter> adapter) {
    auto& session = *datagram->session;
    auto record = datagram->record;
    const std::string destination = session.ipAddress.empty() ? session.host() : session.ipAddress;
    if (!adapter) {
        UDP_LOG(QVLogLevelInfo, "UDP(%ld) from %s:%ld to %s:%ld rejected: no adapter.",
                long(record->id_), boundedHost(record->fromHost).c_str(), long(record->fromPort),
                boundedHost(record->host).c_str(), long(session.port));
        UDP_LOG(QVLogLevelTuning, "UDP(%ld) rejected policy=REJECT", long(record->id_));
        record->policyName = "REJECT";
        _refuse(record, true);
        _notifyUDPRejected(session);
        return;
    }
    if (adapter->requiresIPDestination() && session.ipAddress.empty() &&
        !QVNetworkUtils::isIP(destination)) {
        datagram->adapter = std::move(adapter);
        _resolveSession(std::move(datagram), std::move(factory));
        return;
    }
    record->policyName = adapter->name();
    record->chainPath = adapter_chain_path_description(factory).value_or("");
    recordQueue_->async([self = shared_from_this(), datagram = std::move(datagram),
                         adapter = std::move(adapter), destination] {
        const auto& record = datagram->record;
        if (!self->_admitRecord(record)) return;
        const auto& session = *datagram->session;
        const int64_t length = int64_t(datagram->payload.size());
        const std::string name = adapter->name();
        adapter->writeUDPData(std::move(datagram->payload), session.src_ip, session.src_port,
                              destination, session.port, record->id_);
        QVTrafficManager::sharedInstance().recordTXDataLength(length, name);
        UDP_LOG(QVLogLevelTuning, "UDP(%ld) sent source=%s:%ld destination=%s:%ld policy=%s",
                long(record->id_), session.src_ip.c_str(), long(session.src_port),
                destination.c_str(), long(session.port), name.c_str());
    });
}

void QVUDPTunnelManager::_refuse(const RecordPtr& record, bool push) {
    record->t_end = now();
    record->status = QVUDPTunnelRecord::StatusFailed;
    _writeRow(*record, true, false);
    if (push) {
        _pushAndWriteUDPTunnelRecord(record);
    } else {
        _postUDPTunnelRecordUpdateNotification(record);
    }
}

bool QVUDPTunnelManager::_shouldBlockQUICForFactory(const FactoryPtr& factory,
                                                    const QVConnectSession& session) {
    auto& ssl = QVSSLManager::sharedInstance();
    if (ssl.autoQUICBlock() && ssl.enable() && !session.host().empty() &&
        ssl.shouldMitM(session.host(), session.port)) {
        return true;
    }
    switch (QVEngineState::shared().blockQUIC()) {
        case 1:
            return true;
        case 2: {
            auto applied = appliedOf(factory);
            return !(applied && (isDirect(applied) || isReject(applied)));
        }
        default:
            return false;
    }
}

// ---- Rejection notice ---------------------------------------------------------------------

void QVUDPTunnelManager::_notifyUDPRejected(const QVConnectSession& session) {
    if (session.detectedProtocol == "quic") _sendUDPRejectICMPForSession(session);
}

void QVUDPTunnelManager::_notifyUDPRejected(const QVConnectSession& session,
                                            const FactoryPtr& factory) {
    auto applied = appliedOf(factory);
    auto* reject = dynamic_cast<QVRejectAdapterFactory*>(applied.get());
    if (!reject) {
        _notifyUDPRejected(session);
        return;
    }
    switch (reject->rejectMode) {
        case 1:
            return;
        case 0:
        case 3:
            if (QVRejectAdapterFactory::recordRejectionAndCheckEscalationForHost(session.host())) {
                return;
            }
            [[fallthrough]];
        default:
            _sendUDPRejectICMPForSession(session);
    }
}

void QVUDPTunnelManager::_sendUDPRejectICMPForSession(const QVConnectSession& session) {
    if (session.tunClientDestination.empty() || session.src_ip.empty()) return;
    auto handler = udpRejectHandler();
    if (handler)
        handler(session.src_ip, session.src_port, session.tunClientDestination, session.port);
}

// ---- Flow memo ------------------------------------------------------------------------------

std::string QVUDPTunnelManager::_flowMemoKeyForSession(const QVConnectSession& session) {
    std::string key;
    key.reserve(session.src_ip.size() + session.host().size() + 32);
    key += session.src_ip;
    key += '|';
    key += std::to_string(session.src_port);
    key += '|';
    key += session.host();
    key += '|';
    key += std::to_string(session.port);
    key += '|';
    key += session.detectedProtocol;
    return key;
}

std::optional<QVUDPTunnelManager::FlowMemo> QVUDPTunnelManager::_flowMemoForSession(
    const QVConnectSession& session) {
    const std::string key = _flowMemoKeyForSession(session);
    const uint64_t generation = QVRuleManager::sharedInstance().matchGeneration();
    const double time = now();
    std::lock_guard lock(flowMemoLock_);
    auto found = flowMemos_.find(key);
    if (found == flowMemos_.end()) return std::nullopt;
    if (found->second.generation != generation ||
        time - found->second.lastUsed > kFlowMemoLifetime) {
        flowMemos_.erase(found);
        return std::nullopt;
    }
    found->second.lastUsed = time;
    return found->second;
}

void QVUDPTunnelManager::_storeFlowMemoForSession(const QVConnectSession& session,
                                                  const std::shared_ptr<QVRule>& rule) {
    std::string key = _flowMemoKeyForSession(session);
    const uint64_t generation = QVRuleManager::sharedInstance().matchGeneration();
    const double time = now();
    std::lock_guard lock(flowMemoLock_);
    auto found = flowMemos_.find(key);
    if (found != flowMemos_.end() && found->second.generation == generation) {
        found->second.lastUsed = time;
        if (!session.ipAddress.empty()) found->second.ipAddress = session.ipAddress;
        return;
    }
    if (found == flowMemos_.end() && flowMemos_.size() >= kFlowMemoCapacity) {
        _evictFlowMemosLocked(time);
    }
    flowMemos_[std::move(key)] = FlowMemo{rule, session.ipAddress, generation, time};
}

void QVUDPTunnelManager::_evictFlowMemosLocked(double time) {
    std::erase_if(flowMemos_, [time](const auto& item) {
        return time - item.second.lastUsed > kFlowMemoLifetime;
    });
    if (flowMemos_.size() < kFlowMemoCapacity) return;
    std::vector<std::pair<double, std::string>> byAge;
    byAge.reserve(flowMemos_.size());
    for (const auto& [key, memo] : flowMemos_) byAge.emplace_back(memo.lastUsed, key);
    const size_t count = std::min(kFlowMemoEviction, byAge.size());
    std::partial_sort(byAge.begin(), byAge.begin() + ptrdiff_t(count), byAge.end());
    for (size_t i = 0; i < count; ++i) flowMemos_.erase(byAge[i].second);
}

void QVUDPTunnelManager::_sweepFlowMemosIfDue() {
    if ((flowMemoSweepTick_.fetch_add(1) + 1) % 10 != 0) return;
    const double time = now();
    std::lock_guard lock(flowMemoLock_);
    std::erase_if(flowMemos_, [time](const auto& item) {
        return time - item.second.lastUsed > kFlowMemoLifetime;
    });
}

void QVUDPTunnelManager::_dropAllFlowMemos() {
    std::lock_guard lock(flowMemoLock_);
    flowMemos_.clear();
}

uint64_t QVUDPTunnelManager::flowMemoCountForTesting() const {
    std::lock_guard lock(flowMemoLock_);
    return flowMemos_.size();
}

void QVUDPTunnelManager::resetFlowMemosForTesting() {
    _dropAllFlowMemos();
    flowMemoHits_ = 0;
    std::lock_guard lock(quicLock_);
    quicServerNames_.clear();
    quicHoldingFlowCount_ = 0;
}

// ---- Records ----------------------------------------------------------------------------------

void QVUDPTunnelManager::_writeRow(const QVUDPTunnelRecord& record, bool complete, bool success) {
    auto& db = QVDBManager::sharedInstance();
    if (!db.isEnabled()) return;
    if (auto json = record.toJSON()) db.writeUDPTunnelInfo(*json, record.id_, complete, success);
}

void QVUDPTunnelManager::_markRow(int64_t id, bool complete, bool success) {
    auto& db = QVDBManager::sharedInstance();
    if (db.isEnabled()) db.updateUDPTunnelId(id, complete, success);
}

void QVUDPTunnelManager::_pushAndWriteUDPTunnelRecord(const RecordPtr& record) {
    QVReportManager::sharedInstance().recordUDPConnectionResult(*record);
    _postUDPTunnelRecordUpdateNotification(record);
}

void QVUDPTunnelManager::_postUDPTunnelRecordUpdateNotification(const RecordPtr& record) {
    auto& center = qv::NotificationCenter::defaultCenter();
    if (!center.hasObservers(QVUDPTunnelRecordUpdateNotification, this)) return;
    // Observers get a snapshot: the live record goes on changing on the queue.
    std::shared_ptr<const QVUDPTunnelRecord> snapshot =
        std::make_shared<const QVUDPTunnelRecord>(*record);
    center.post(QVUDPTunnelRecordUpdateNotification, std::move(snapshot), {}, this);
}

uint64_t QVUDPTunnelManager::_recordSoftLimit() {
    return _isUnderMemoryPressure() ? kRecordSoftLimit / 2 : kRecordSoftLimit;
}
uint64_t QVUDPTunnelManager::_recordHardLimit() {
    return _isUnderMemoryPressure() ? kRecordHardLimit / 2 : kRecordHardLimit;
}
uint64_t QVUDPTunnelManager::_recordAbsoluteLimit() {
    return _isUnderMemoryPressure() ? kRecordAbsoluteLimit / 2 : kRecordAbsoluteLimit;
}

bool QVUDPTunnelManager::_isUnderMemoryPressure() { return now() < memoryPressureUntil_; }

void QVUDPTunnelManager::_updateMemoryPressureState() {
    if (memoryPressureUntil_ != 0 && !_isUnderMemoryPressure()) memoryPressureUntil_ = 0;
}

bool QVUDPTunnelManager::_admitRecord(const RecordPtr& record) {
    _updateMemoryPressureState();
    const uint64_t limit = _recordAbsoluteLimit();
    if (records_.size() >= limit) {
        UDP_LOG(QVLogLevelWarning,
                "UDP record count %lu exceeds absolute limit %lu, rejecting packet",
                static_cast<unsigned long>(records_.size()), static_cast<unsigned long>(limit));
        UDP_LOG(QVLogLevelTuning, "UDP record limit rejected packet id=%ld destination=%s:%ld",
                long(record->id_), record->host.c_str(), long(record->port));
        _refuse(record, true);
        return false;
    }
    _trimRecordsIfNeededForNewRecord();
    records_[record->id_] = record;
    _writeRow(*record, false, false);
    return true;
}

void QVUDPTunnelManager::_trimRecordsIfNeededForNewRecord() {
    _updateMemoryPressureState();
    const uint64_t count = records_.size();
    const uint64_t soft = _recordSoftLimit();
    const uint64_t hard = _recordHardLimit();
    if (count <= soft) return;
    const uint64_t target = count > hard ? soft : (soft < 17 ? 0 : soft - 16);
    const uint64_t toEvict = std::max<uint64_t>(1, count - target);
    std::vector<RecordPtr> byAge;
    byAge.reserve(records_.size());
    for (const auto& [id, record] : records_) byAge.push_back(record);
    const size_t evict = std::min<size_t>(toEvict, byAge.size());
    std::partial_sort(byAge.begin(), byAge.begin() + ptrdiff_t(evict), byAge.end(),
                      [](const RecordPtr& a, const RecordPtr& b) {
                          return a->t_time != b->t_time ? a->t_time < b->t_time : a->id_ < b->id_;
                      });
    const double time = now();
    for (size_t i = 0; i < evict; ++i) {
        const auto& record = byAge[i];
        record->t_end = time;
        record->status = QVUDPTunnelRecord::StatusTimedOut;
        records_.erase(record->id_);
        _markRow(record->id_, true, false);
        _postUDPTunnelRecordUpdateNotification(record);
    }
    UDP_LOG(QVLogLevelWarning, "UDP records trimmed: evicted %lu, count %lu -> %lu",
            static_cast<unsigned long>(evict), static_cast<unsigned long>(count),
            static_cast<unsigned long>(records_.size()));
    if (evict > 0) {
        nlohmann::json info = {{"evicted", uint64_t(evict)},
                               {"remaining", uint64_t(records_.size())}};
        qv::NotificationCenter::defaultCenter().post(QVUDPTunnelRecordsTrimmedNotification,
                                                     static_cast<const QVUDPTunnelManager*>(this),
                                                     std::move(info), this);
    }
}

void QVUDPTunnelManager::_activeCheck() {
    _sweepFlowMemosIfDue();
    _sweepQUICFlows();
    std::weak_ptr<QVUDPTunnelManager> weak = weak_from_this();
    recordQueue_->async([weak] {
        if (auto self = weak.lock()) self->_timeOutRecords();
    });
}

void QVUDPTunnelManager::_timeOutRecords() {
    const double time = now();
    std::vector<RecordPtr> expired;
    for (const auto& [id, record] : records_) {
        if (record->t_time > 0 && time - record->t_time > kRecordTimeout) expired.push_back(record);
    }
    for (const auto& record : expired) {
        UDP_LOG(QVLogLevelInfo, "UDP(%ld) from %s:%ld to %s:%ld timed out.", long(record->id_),
                boundedHost(record->fromHost).c_str(), long(record->fromPort),
                boundedHost(record->host).c_str(), long(record->port));
        UDP_LOG(QVLogLevelTuning, "UDP(%ld) send timed out policy=%s", long(record->id_),
                record->policyName.c_str());
        record->t_end = time;
        record->status = QVUDPTunnelRecord::StatusTimedOut;
        _markRow(record->id_, true, false);
        records_.erase(record->id_);
        _pushAndWriteUDPTunnelRecord(record);
    }
}

void QVUDPTunnelManager::_handleMemoryPressure() {
    _dropAllFlowMemos();
    _releaseQUICFlowBuffers();
    std::weak_ptr<QVUDPTunnelManager> weak = weak_from_this();
    recordQueue_->async([weak] {
        auto self = weak.lock();
        if (!self) return;
        self->memoryPressureUntil_ = self->now() + kMemoryPressureWindow;
        self->_trimRecordsIfNeededForNewRecord();
    });
}

// ---- Send results ---------------------------------------------------------------------------

void QVUDPTunnelManager::didSendUDPTag(int64_t tag) { _finishSendReport(tag, true); }

void QVUDPTunnelManager::didNotSendUDPTag(int64_t tag) { _finishSendReport(tag, false); }

void QVUDPTunnelManager::_finishSendReport(int64_t tag, bool sent) {
    if (tag == -1) return;
    std::weak_ptr<QVUDPTunnelManager> weak = weak_from_this();
    recordQueue_->async([weak, tag, sent] {
        auto self = weak.lock();
        if (!self) return;
        auto found = self->records_.find(tag);
        if (found == self->records_.end()) {
            UDP_LOG(QVLogLevelInfo, sent ? "Unknown UDP(%ld) send" : "Unknown UDP(%ld) not send",
                    long(tag));
            return;
        }
        auto record = found->second;
        if (sent) {
            UDP_LOG(QVLogLevelTuning, "UDP(%ld) sent destination=%s:%ld policy=%s", long(tag),
                    record->host.c_str(), long(record->port), record->policyName.c_str());
        } else {
            UDP_LOG(QVLogLevelInfo, "UDP(%ld) from %s:%ld to %s:%ld failed to send.", long(tag),
                    boundedHost(record->fromHost).c_str(), long(record->fromPort),
                    boundedHost(record->host).c_str(), long(record->port));
            UDP_LOG(QVLogLevelTuning, "UDP(%ld) send failed policy=%s", long(tag),
                    record->policyName.c_str());
        }
        record->t_end = self->now();
        record->status = sent ? QVUDPTunnelRecord::StatusSent : QVUDPTunnelRecord::StatusFailed;
        self->_markRow(tag, true, sent);
        self->records_.erase(found);
        self->_pushAndWriteUDPTunnelRecord(record);
    });
}

// ---- Replies ----------------------------------------------------------------------------------

void QVUDPTunnelManager::didReceiveData(std::vector<uint8_t> data, const std::string& fromHost,
                                        int64_t fromPort, const std::string& toHost, int64_t toPort,
                                        QVBaseUDPAdapter* by) {
    if (internalEndpoints_->deliverReply(data, fromHost, fromPort, toHost, toPort, by)) return;
    auto record = _newRecord();
    record->direction = QVUDPTunnelRecord::DirectionIncoming;
    record->fromHost = fromHost;
    record->fromPort = fromPort;
    record->host = toHost;
    record->port = toPort;
    const std::string name = by ? by->name() : std::string();
    QVTrafficManager::sharedInstance().recordRXDataLength(int64_t(data.size()), name);
    if (!data.empty()) {
        const bool socks5 = isSocks5Source(toHost);
        if (auto receiver = socks5 ? socks5Delegate() : delegate()) {
            UDP_LOG(QVLogLevelTuning,
                    socks5 ? "SOCKS5 UDP packet received id=%ld source=%s:%ld destination=%s:%ld "
                             "policy=%s"
                           : "UDP tunnel packet received id=%ld source=%s:%ld destination=%s:%ld "
                             "policy=%s",
                    long(record->id_), fromHost.c_str(), long(fromPort), toHost.c_str(),
                    long(toPort), name.c_str());
            receiver->didReceiveData(std::move(data), fromHost, fromPort, toHost, toPort);
        }
    }
    _pushAndWriteUDPTunnelRecord(record);
    _writeRow(*record, true, true);
}

// ---- Internal endpoints -----------------------------------------------------------------------

int64_t QVUDPTunnelManager::registerInternalEndpoint(
    const std::shared_ptr<QVUDPInternalEndpoint>& endpoint) {
    return internalEndpoints_->registerInternalEndpoint(endpoint);
}

void QVUDPTunnelManager::unregisterInternalEndpointPort(int64_t port,
                                                        const QVUDPInternalEndpoint* endpoint) {
    internalEndpoints_->unregisterInternalEndpointPort(port, endpoint);
}

uint64_t QVUDPTunnelManager::internalEndpointCountForTesting() const {
    return internalEndpoints_->internalEndpointCountForTesting();
}

// ---- Inspection ---------------------------------------------------------------------------------

std::vector<std::string> QVUDPTunnelManager::currentUDPTunnelRecordJSONs() {
    std::vector<std::string> out;
    QVUtils::runBlockInQueue(recordQueue_, [&] {
        for (const auto& [id, record] : records_) {
            if (auto json = record->toJSON(); json && !json->empty()) out.push_back(*json);
        }
    });
    return out;
}

uint64_t QVUDPTunnelManager::recordCountForTesting() {
    uint64_t count = 0;
    QVUtils::runBlockInQueue(recordQueue_, [&] { count = records_.size(); });
    return count;
}

void QVUDPTunnelManager::drainRecordQueueForTesting() {
    QVUtils::runBlockInQueue(recordQueue_, [] {});
}
