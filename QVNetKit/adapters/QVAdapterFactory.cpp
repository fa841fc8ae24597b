#include "QVAdapterFactory.h"

#include <nlohmann/json.hpp>

#include "QVAdapterTestTunnel.h"
#include "QVBaseUDPAdapter.h"
#include "QVConnectionPoolManager.h"
#include "QVDNSManager.h"
#include "QVDirectAdapterSocket.h"
#include "QVDirectUDPAdapter.h"
#include "QVFailAdapterSocket.h"
#include "QVMuxedAdapterSocket.h"
#include "QVNetworkUtils.h"
#include "QVPingManager.h"
#include "QVPolicyTCPSocket.h"
#include "QVPolicyTransferOptions.h"
#include "QVPolicyUDPSocket.h"
#include "QVRejectAdapterFactory.h"
#include "QVRejectAdapterSocket.h"
#include "adapter_chain.h"

namespace {

// Posted by the system network monitor when the network type changes.
constexpr const char* kSystemNetworkTypeChanged = "QVSystemNetworkTypeChangedNotification";

std::atomic<uint64_t>& generationCounter() {
    static std::atomic<uint64_t> counter{0};
    return counter;
}

uint64_t nextGeneration() {
    uint64_t value = generationCounter().fetch_add(1) + 1;
    // All ones wraps to 0, which never names a factory.
    while (value == 0) value = generationCounter().fetch_add(1) + 1;
    return value;
}

// How deep `_udpRidesUpstream` evaluations nest on this thread.
thread_local int tUDPRideDepth = 0;

const char* nameOr(const std::shared_ptr<QVAdapterFactory>& factory, const char* fallback) {
    return factory && !factory->name.empty() ? factory->name.c_str() : fallback;
}

}  // namespace

QVAdapterFactory::QVAdapterFactory() : connectionPoolGeneration_(nextGeneration()) {}

QVAdapterFactory::~QVAdapterFactory() {
    if (auto token = networkObserver_.load())
        qv::NotificationCenter::defaultCenter().removeObserver(token);
}

std::string QVAdapterFactory::serverHost() const {
    std::lock_guard lock(mutex_);
    return serverHost_;
}

void QVAdapterFactory::setServerHost(std::string host) {
    std::lock_guard lock(mutex_);
    serverHost_ = std::move(host);
}

double QVAdapterFactory::ping() const { return ping_.load(); }

void QVAdapterFactory::setPing(double ping) { ping_.store(ping); }

std::shared_ptr<QVAdapterFactory> QVAdapterFactory::underlyingProxyFactory() const {
    std::lock_guard lock(mutex_);
    return upstream_;
}

void QVAdapterFactory::setUnderlyingProxyFactory(std::shared_ptr<QVAdapterFactory> factory) {
    std::lock_guard lock(mutex_);
    upstream_ = std::move(factory);
}

// ---- Making and configuring -------------------------------------------------

void QVAdapterFactory::afterInitWithTransferOptions(const QVPolicyTransferOptions& options) {
    if (!options.underlyingProxy.empty() || options.reachedThroughRelay)
        declaresUnderlyingProxy_ = true;
    if (options.awaitsGlobalUnderlyingProxy && !declaresUnderlyingProxy_)
        initialPingDeferred_ = true;
    afterInit();
}

void QVAdapterFactory::afterInit() {
    if (!initialPingDeferred_) _pingService();
    if (networkObserver_.load()) return;
    std::weak_ptr<QVAdapterFactory> weak = weak_from_this();
    networkObserver_ = qv::NotificationCenter::defaultCenter().addObserver(
        kSystemNetworkTypeChanged, nullptr, [weak](const qv::Notification&) {
            if (auto self = weak.lock()) self->_pingService();
        });
}

void QVAdapterFactory::resumeDeferredPing() {
    if (initialPingDeferred_.exchange(false)) _pingService();
}

void QVAdapterFactory::_pingService() {
    const std::string host = serverHost();
    if (!refusedFingerprint.empty() || declaresUnderlyingProxy_ || underlyingProxyFactory() ||
        host.empty() || serverPort <= 0) {
        setPing(-1.0);
        return;
    }
    std::weak_ptr<QVAdapterFactory> weak = weak_from_this();
    QVPingManager::sharedInstance().TCPPing(host, serverPort, [weak](int64_t code, double latency) {
        if (auto self = weak.lock()) self->setPing(code == 0 ? latency : -1.0);
    });
}

std::shared_ptr<QVAdapterTestTunnel> QVAdapterFactory::testTunnelWithHTTPSURL(
    const std::string& url, double timeout,
    std::function<void(const QVAdapterTestTunnelResult&)> completion) {
    auto parsed = QVURL::URLWithString(url);
    if (!parsed) return nullptr;
    return QVAdapterTestTunnel::initWithFactory(shared_from_this(), std::move(parsed), timeout,
                                                std::move(completion));
}

std::shared_ptr<QVAdapterTestTunnel> QVAdapterFactory::startTestTunnelWithHTTPSURL(
    const std::string& url, double timeout,
    std::function<void(const QVAdapterTestTunnelResult&)> completion) {
    auto probe = testTunnelWithHTTPSURL(url, timeout, std::move(completion));
    if (probe) probe->start();
    return probe;
}

// ---- What the rule engine and the resolver see ------------------------------

bool QVAdapterFactory::relaysUDP() {
    if (!effectiveUDPAvailable()) return false;
    auto applied = applyFactory();
    return !(applied ? applied->udpRelayDisabled : udpRelayDisabled);
}

std::shared_ptr<QVTCPSocketProtocol> QVAdapterFactory::newPolicyTCPSocket() {
    return QVPolicyTCPSocket::create(shared_from_this());
}

std::shared_ptr<QVUDPSocketProtocol> QVAdapterFactory::newPolicyUDPSocket(
    std::weak_ptr<QVUDPSocketDelegate> delegate, qv::dispatch::QueuePtr delegateQueue,
    int64_t routeChange) {
    return QVPolicyUDPSocket::socketThroughPolicy(shared_from_this(), std::move(delegate),
                                                  std::move(delegateQueue), routeChange);
}

// ---- Overridable operations -------------------------------------------------

bool QVAdapterFactory::udpAvailable() { return true; }

std::shared_ptr<QVAdapterSocket> QVAdapterFactory::getAdapterSocket() {
    auto socket = std::make_shared<QVDirectAdapterSocket>();
    socket->setName("DIRECT");
    return socket;
}

void QVAdapterFactory::resolveServerThen(std::function<void()> next) {
    const std::string host = serverHost();
    // With an upstream the name travels unresolved to it.
    if (host.empty() || QVNetworkUtils::isIP(host) || underlyingProxyFactory()) {
        next();
        return;
    }
    std::weak_ptr<QVAdapterFactory> weak = weak_from_this();
    QVDNSManager::sharedInstance().queryIPsForPolicyServerDomain(
        host, [weak, next = std::move(next)](bool success, bool, std::vector<std::string> addresses,
                                             QVDNSUsedAddressReporter reporter) {
            auto self = weak.lock();
            if (!self) return;
            if (success && !addresses.empty()) {
                std::string chosen =
                    QVNetworkUtils::preferredServerIPFromIPs(addresses).value_or(addresses.front());
                self->setServerHost(chosen);
                if (reporter) reporter(chosen);
            }
            next();
        });
}

void QVAdapterFactory::getAdapterSocketAsync(QVAdapterSocketCompletion completion) {
    if (!completion) return;
    // The completion must not keep the factory alive across the lookup.
    std::weak_ptr<QVAdapterFactory> weak = weak_from_this();
    auto shared = std::make_shared<QVAdapterSocketCompletion>(std::move(completion));
    resolveServerThen([weak, shared, raw = this] {
        auto self = weak.lock();
        (*shared)(self ? self->getAdapterSocket() : raw->getAdapterSocket());
    });
}

std::string QVAdapterFactory::endpointName() { return name; }

std::shared_ptr<QVBaseUDPAdapter> QVAdapterFactory::getUDPAdapter() {
    const auto& adapter = QVDirectUDPAdapter::sharedInstance();
    adapter->setName(endpointName());
    return adapter;
}

std::shared_ptr<QVBaseUDPAdapter> QVAdapterFactory::newUDPAdapterThroughUpstream(
    std::shared_ptr<QVAdapterFactory>, std::weak_ptr<QVUDPAdapterFactoryDelegate>) {
    return nullptr;
}

void QVAdapterFactory::getUDPAdapterAsync(QVUDPAdapterCompletion completion) {
    if (!completion) return;
    if (udpAvailable() && !udpRelayDisabled && _udpRidesUpstream()) {
        std::weak_ptr<QVAdapterFactory> weak = weak_from_this();
        auto shared = std::make_shared<QVUDPAdapterCompletion>(std::move(completion));
        resolveServerThen([weak, shared] {
            auto self = weak.lock();
            (*shared)(self ? self->getUDPAdapter() : nullptr);
        });
        return;
    }
    auto& log = QVLogManager::sharedInstance();
    if (log.checkLogSection(logSection(), QVLogLevelInfo)) {
        std::string through;
        if (auto upstream = underlyingProxyFactory())
            through = std::string(" through ") + nameOr(upstream, "its upstream");
        log.QVLogFromSource(*this, QVLogLevelInfo,
                            "Policy %s does not carry UDP%s; the datagram is not sent",
                            name.c_str(), through.c_str());
    }
    completion(nullptr);
}

std::shared_ptr<QVAdapterFactory> QVAdapterFactory::applyFactory() {
    // A factory not owned by a shared pointer has no shared self to hand out.
    return weak_from_this().lock();
}

std::shared_ptr<QVAdapterFactory> QVAdapterFactory::applyFactoryForSessionHost(const std::string&) {
    return applyFactory();
}

std::shared_ptr<QVAdapterFactory> QVAdapterFactory::appliedOther() {
    auto applied = applyFactory();
    return applied.get() == this ? nullptr : applied;
}

bool QVAdapterFactory::effectiveUDPAvailable() {
    if (auto other = appliedOther()) return other->effectiveUDPAvailable();
    return udpAvailable() && _udpRidesUpstream();
}

bool QVAdapterFactory::effectiveProxyChainingSupported() {
    if (auto other = appliedOther()) return other->effectiveProxyChainingSupported();
    return proxyChainingSupported;
}

bool QVAdapterFactory::effectiveConnectionChainingSupported() {
    if (auto other = appliedOther()) return other->effectiveConnectionChainingSupported();
    return proxyChainingSupported && !chainsOwnTransport;
}

void QVAdapterFactory::prepareForSessionHost(const std::string&) {}

std::vector<std::shared_ptr<QVAdapterFactory>> QVAdapterFactory::memberFactoriesForWalk() {
    return {};
}

std::shared_ptr<QVAdapterFactory> QVAdapterFactory::relayEntryMemberForWalk() { return nullptr; }

std::shared_ptr<QVAdapterFactory> QVAdapterFactory::relayMemberForWalk() { return nullptr; }

std::shared_ptr<QVAdapterSocket> QVAdapterFactory::wrapMuxAdapterIfNeeded(
    std::shared_ptr<QVAdapterSocket> socket) {
    return wrapMuxAdapter(std::move(socket), nullptr);
}

std::shared_ptr<QVAdapterSocket> QVAdapterFactory::wrapMuxAdapter(
    std::shared_ptr<QVAdapterSocket> socket, std::shared_ptr<QVMuxFramer> framer) {
    if (!socket || !usesConnectionPool || dynamic_cast<QVMuxedAdapterSocket*>(socket.get()))
        return socket;
    auto& pool = QVConnectionPoolManager::sharedInstance();
    std::string key = QVConnectionPoolManager::endpointKeyForSession(nullptr, *this);
    const uint64_t cap = pool.maxStreamsPerConnection();
    auto muxed = framer ? QVMuxedAdapterSocket::initWithInnerAdapter(socket, std::move(key), cap,
                                                                     std::move(framer))
                        : QVMuxedAdapterSocket::initWithInnerAdapter(socket, std::move(key), cap);
    muxed->setName(socket->name());
    return muxed;
}

// ---- Chains -------------------------------------------------------------------

namespace {

std::shared_ptr<QVAdapterSocket> failSocketNamed(std::string name) {
    auto fail = std::make_shared<QVFailAdapterSocket>();
    fail->setName(std::move(name));
    return fail;
}

void logChainRefusal(const QVAdapterFactory& factory,
                     const std::shared_ptr<QVAdapterFactory>& upstream) {
    QVLOG_SOURCE(factory, QVLogLevelWarning,
                 "Policy %s cannot reach its server through %s: its transport is not a TCP "
                 "stream; refusing the connection instead of dialing directly",
                 factory.name.c_str(), nameOr(upstream, "its upstream"));
}

}  // namespace

std::shared_ptr<QVAdapterSocket> QVAdapterFactory::prepareAdapterSocket(
    std::shared_ptr<QVAdapterSocket> socket) {
    auto upstream = underlyingProxyFactory();
    if (!upstream || !socket || dynamic_cast<QVFailAdapterSocket*>(socket.get()) ||
        dynamic_cast<QVRejectAdapterSocket*>(socket.get()))
        return socket;
    if (proxyChainingSupported) {
        if (socket->supportsUnderlyingProxy()) {
            socket->setUnderlyingProxyFactory(upstream);
            return socket;
        }
        if (chainsOwnTransport) return socket;
    }
    logChainRefusal(*this, upstream);
    socket->setDelegate(std::weak_ptr<QVSocketDelegate>());
    socket->forceDisconnect();
    std::string socketName = socket->name();
    return failSocketNamed(socketName.empty() ? name : socketName);
}

std::shared_ptr<QVAdapterSocket> QVAdapterFactory::adapterSocketRefusingUnsupportedChain() {
    auto upstream = underlyingProxyFactory();
    if (!upstream) return nullptr;
    if (dynamic_cast<QVRejectAdapterFactory*>(upstream.get())) {
        QVLOG_SOURCE(*this, QVLogLevelVerbose,
                     "Policy %s: its upstream is not usable yet (or refused); the connection is "
                     "refused",
                     name.c_str());
        return failSocketNamed(name);
    }
    if (proxyChainingSupported) return nullptr;
    logChainRefusal(*this, upstream);
    return failSocketNamed(name);
}

bool QVAdapterFactory::_udpRidesUpstream() {
    auto upstream = underlyingProxyFactory();
    if (!upstream) return true;
    if (dynamic_cast<QVRejectAdapterFactory*>(upstream.get()) || !udpChainingSupported)
        return false;
    if (!transportNeedsUpstreamUDP && !udpRelayNeedsUpstreamUDP) return true;
    if (tUDPRideDepth >= kAdapterChainWalkLimit) return false;
    ++tUDPRideDepth;
    const bool rides = upstream->effectiveUDPAvailable();
    --tUDPRideDepth;
    return rides;
}

std::optional<std::string> QVAdapterFactory::upstreamRouteSignature() {
    auto upstream = underlyingProxyFactory();
    if (!upstream) return std::nullopt;
    return adapter_chain_route_signature(upstream);
}

// ---- Group helpers --------------------------------------------------------------

std::shared_ptr<QVAdapterSocket> QVAdapterFactory::preparedSocketOf(
    const std::shared_ptr<QVAdapterFactory>& member) {
    if (!member) return nullptr;
    return member->prepareAdapterSocket(member->getAdapterSocket());
}

void QVAdapterFactory::preparedSocketOfAsync(const std::shared_ptr<QVAdapterFactory>& member,
                                             QVAdapterSocketCompletion completion) {
    if (!completion) return;
    if (!member) {
        completion(nullptr);
        return;
    }
    member->getAdapterSocketAsync(
        [member, completion = std::move(completion)](std::shared_ptr<QVAdapterSocket> socket) {
            completion(member->prepareAdapterSocket(std::move(socket)));
        });
}

void QVAdapterFactory::postPrimaryAdapterChange(const char* type,
                                                const std::shared_ptr<QVAdapterFactory>& from,
                                                const std::shared_ptr<QVAdapterFactory>& to) {
    nlohmann::json object = {{"name", name},
                             {"type", type},
                             {"from", from ? from->name : std::string()},
                             {"to", to ? to->name : std::string()}};
    qv::NotificationCenter::defaultCenter().post(QVFactoryPrimaryAdapterChange, std::move(object),
                                                 {}, this);
}
