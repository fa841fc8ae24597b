#include "QVRelayAdapterFactory.h"

#include "QVAdapterSocket.h"
#include "QVFailAdapterSocket.h"
#include "QVRejectAdapterSocket.h"
#include "QVTimerManager.h"
#include "adapter_chain.h"

std::shared_ptr<QVRelayAdapterFactory> QVRelayAdapterFactory::initWithHops(const Factories& hops,
                                                                           size_t index) {
    if (index >= hops.size() || index >= kMaximumHops || hops.size() > kMaximumHops) return nullptr;
    for (const auto& hop : hops)
        if (!hop) return nullptr;
    auto hop = std::make_shared<QVRelayAdapterFactory>();
    hop->memberFactory_ = hops[index];
    if (index + 1 < hops.size()) {
        hop->nextFactory_ = initWithHops(hops, index + 1);
        hop->setUnderlyingProxyFactory(hop->nextFactory_);
    }
    hop->relayMembers_.assign(hops.rbegin(), hops.rend());
    hop->setServerHost(hop->memberFactory_->serverHost());
    hop->serverPort = hop->memberFactory_->serverPort;
    hop->egressInterfaceName = hop->memberFactory_->egressInterfaceName;
    hop->allowOtherInterface = hop->memberFactory_->allowOtherInterface;
    hop->usesConnectionPool = false;
    return hop;
}

std::string QVRelayAdapterFactory::sessionHost() const {
    std::lock_guard lock(lock_);
    return sessionHost_;
}

void QVRelayAdapterFactory::setSessionHost(std::string host) {
    std::lock_guard lock(lock_);
    sessionHost_ = std::move(host);
}

// A relay hop is its own leaf.
std::shared_ptr<QVAdapterFactory> QVRelayAdapterFactory::applyFactory() {
    return shared_from_this();
}

std::shared_ptr<QVAdapterFactory> QVRelayAdapterFactory::applyFactoryForSessionHost(
    const std::string&) {
    return shared_from_this();
}

std::string QVRelayAdapterFactory::endpointName() {
    return name.empty() ? memberFactory_->endpointName() : name;
}

std::shared_ptr<QVAdapterFactory> QVRelayAdapterFactory::relayEntryMemberForWalk() {
    return isEntryHop() ? memberFactory_ : nullptr;
}

std::vector<std::shared_ptr<QVAdapterFactory>> QVRelayAdapterFactory::memberFactoriesForWalk() {
    return {memberFactory_};
}

bool QVRelayAdapterFactory::effectiveProxyChainingSupported() {
    return memberFactory_->effectiveProxyChainingSupported();
}

bool QVRelayAdapterFactory::effectiveConnectionChainingSupported() {
    return memberFactory_->effectiveConnectionChainingSupported();
}

void QVRelayAdapterFactory::prepareForSessionHost(const std::string& host) {
    setSessionHost(host);
    memberFactory_->prepareForSessionHost(host);
}

std::shared_ptr<QVAdapterSocket> QVRelayAdapterFactory::prepareAdapterSocket(
    std::shared_ptr<QVAdapterSocket> socket) {
    return socket;
}

std::shared_ptr<QVAdapterFactory> QVRelayAdapterFactory::memberForRequest() {
    auto member = memberFactory_->applyFactoryForSessionHost(sessionHost());
    return member ? member : memberFactory_;
}

std::shared_ptr<QVAdapterFactory> QVRelayAdapterFactory::_currentMemberLeaf() {
    return adapter_chain_resolve_leaf(memberFactory_);
}

std::shared_ptr<QVAdapterSocket> QVRelayAdapterFactory::failSocketFor(
    const std::shared_ptr<QVAdapterFactory>& member) {
    auto fail = std::make_shared<QVFailAdapterSocket>();
    fail->setName(name.empty() && member ? member->name : name);
    return fail;
}

void QVRelayAdapterFactory::nameSocket(const std::shared_ptr<QVAdapterSocket>& socket) {
    if (socket && !name.empty()) socket->setName(name);
}

std::shared_ptr<QVAdapterSocket> QVRelayAdapterFactory::_refusalBeforeDialing(
    const std::shared_ptr<QVAdapterFactory>& member) {
    if (isEntryHop()) return nullptr;
    auto leaf = adapter_chain_resolve_leaf(member);
    if (dynamic_cast<QVRelayAdapterFactory*>(leaf.get())) {
        QVLOG_SOURCE(*this, QVLogLevelWarning,
                     "Relay %s: member %s currently resolves to relay %s, whose hops cannot "
                     "follow the earlier ones; refusing the connection",
                     name.c_str(), member->name.c_str(), leaf->name.c_str());
        return failSocketFor(member);
    }
    if (member->effectiveConnectionChainingSupported()) return nullptr;
    QVLOG_SOURCE(*this, QVLogLevelWarning,
                 "Relay %s: member %s cannot reach its server through the earlier hops (its "
                 "transport cannot be given them per connection); refusing the connection instead "
                 "of dialing directly",
                 name.c_str(), member->name.c_str());
    return failSocketFor(member);
}

std::shared_ptr<QVAdapterSocket> QVRelayAdapterFactory::_attachHopsTo(
    std::shared_ptr<QVAdapterSocket> socket, const std::shared_ptr<QVAdapterFactory>& member) {
    if (isEntryHop() || !socket || dynamic_cast<QVFailAdapterSocket*>(socket.get()) ||
        dynamic_cast<QVRejectAdapterSocket*>(socket.get()))
        return socket;
    if (socket->supportsUnderlyingProxy()) {
        // Replaces any upstream the member's own preparation attached.
        socket->setUnderlyingProxyFactory(nextFactory_);
        return socket;
    }
    QVLOG_SOURCE(*this, QVLogLevelWarning,
                 "Relay %s: member %s cannot reach its server through the earlier hops (its "
                 "transport is not a TCP stream); refusing the connection instead of dialing "
                 "directly",
                 name.c_str(), member->name.c_str());
    socket->setDelegate(std::weak_ptr<QVSocketDelegate>());
    socket->forceDisconnect();
    return failSocketFor(member);
}

std::shared_ptr<QVAdapterSocket> QVRelayAdapterFactory::_adapterSocketFromMember(
    const std::shared_ptr<QVAdapterFactory>& member) {
    if (auto refusal = _refusalBeforeDialing(member)) return refusal;
    auto socket = _attachHopsTo(preparedSocketOf(member), member);
    nameSocket(socket);
    return socket;
}

std::shared_ptr<QVAdapterSocket> QVRelayAdapterFactory::getAdapterSocket() {
    return _adapterSocketFromMember(memberForRequest());
}

void QVRelayAdapterFactory::getAdapterSocketAsync(QVAdapterSocketCompletion completion) {
    if (!completion) return;
    auto member = memberForRequest();
    if (!isEntryHop()) {
        completion(_adapterSocketFromMember(member));
        return;
    }
    // The entry member resolves its own server name and keeps its own upstream.
    auto self = std::static_pointer_cast<QVRelayAdapterFactory>(shared_from_this());
    preparedSocketOfAsync(member, [self, completion = std::move(completion)](
                                      std::shared_ptr<QVAdapterSocket> socket) {
        self->nameSocket(socket);
        completion(std::move(socket));
    });
}

// ---- UDP ----------------------------------------------------------------------

bool QVRelayAdapterFactory::udpAvailable() { return effectiveUDPAvailable(); }

bool QVRelayAdapterFactory::effectiveUDPAvailable() {
    auto leaf = _currentMemberLeaf();
    if (!leaf || dynamic_cast<QVRelayAdapterFactory*>(leaf.get()) || !leaf->udpAvailable() ||
        leaf->udpRelayDisabled)
        return false;
    if (isEntryHop()) return leaf->effectiveUDPAvailable();
    if (!leaf->udpChainingSupported || !leaf->proxyChainingSupported || leaf->chainsOwnTransport)
        return false;
    if (leaf->transportNeedsUpstreamUDP || leaf->udpRelayNeedsUpstreamUDP)
        return nextFactory_->effectiveUDPAvailable();
    return true;
}

std::shared_ptr<QVBaseUDPAdapter> QVRelayAdapterFactory::getUDPAdapter() {
    if (!effectiveUDPAvailable()) return nullptr;
    if (isEntryHop()) return _currentMemberLeaf()->getUDPAdapter();
    return _relayUDPAdapter();
}

std::shared_ptr<QVBaseUDPAdapter> QVRelayAdapterFactory::_relayUDPAdapter() {
    auto leaf = _currentMemberLeaf();
    std::shared_ptr<QVBaseUDPAdapter> stale;
    std::shared_ptr<QVBaseUDPAdapter> adapter;
    {
        std::lock_guard lock(lock_);
        if (udpAdapter_ && udpAdapterLeaf_ == leaf && !udpAdapter_->isTerminated())
            return udpAdapter_;
        stale = std::move(udpAdapter_);
        udpAdapter_.reset();
        udpAdapterLeaf_.reset();
        if (QVTimerManager::sharedInstance().time() < udpRebuildAfter_) {
            adapter = nullptr;
        } else {
            auto self = std::static_pointer_cast<QVRelayAdapterFactory>(shared_from_this());
            adapter = leaf->newUDPAdapterThroughUpstream(
                nextFactory_, std::weak_ptr<QVUDPAdapterFactoryDelegate>(self));
            if (adapter) {
                adapter->setName(name.empty() ? leaf->name : name);
                udpAdapter_ = adapter;
                udpAdapterLeaf_ = leaf;
            }
        }
    }
    if (stale) stale->disconnect();
    return adapter;
}

void QVRelayAdapterFactory::didDisconnect(QVBaseUDPAdapter* adapter) {
    if (!adapter) return;
    std::shared_ptr<QVBaseUDPAdapter> held;
    {
        std::lock_guard lock(lock_);
        if (udpAdapter_.get() == adapter) {
            held = std::move(udpAdapter_);
            udpAdapter_.reset();
            udpAdapterLeaf_.reset();
            udpRebuildAfter_ = QVTimerManager::sharedInstance().time() + kUDPRebuildDelay;
        }
    }
    adapter->disconnect();
}

void QVRelayAdapterFactory::getUDPAdapterAsync(QVUDPAdapterCompletion completion) {
    if (!completion) return;
    if (!effectiveUDPAvailable()) {
        QVLOG_SOURCE(*this, QVLogLevelInfo,
                     "Relay %s cannot carry UDP through its hops; the datagram is not sent",
                     name.c_str());
        completion(nullptr);
        return;
    }
    if (isEntryHop()) {
        _currentMemberLeaf()->getUDPAdapterAsync(std::move(completion));
        return;
    }
    completion(_relayUDPAdapter());
}
