#include "QVMASQUEAdapterFactory.h"

#include "QVConnectionPoolManager.h"
#include "QVMASQUEAdapterSocket.h"
#include "QVMASQUEPooledConnection.h"
#include "QVMASQUEUDPAdapter.h"
#include "QVPolicyTransferOptions.h"
#include "QVQUICSocket.h"
#include "QVTimerManager.h"
#include "adapter_chain.h"

std::shared_ptr<QVMASQUEAdapterFactory> QVMASQUEAdapterFactory::initWithHost(
    std::string host, int64_t port, const std::string& token, uint64_t mode,
    const QVPolicyTransferOptions& options) {
    auto f = std::make_shared<QVMASQUEAdapterFactory>();
    f->transportNeedsUpstreamUDP = true;
    f->udpChainingSupported = true;
    f->peerName_ = options.sni.empty() ? host : options.sni;
    f->setServerHost(std::move(host));
    f->serverPort = port;
    f->token_ = token;
    f->mode_ = mode;
    f->skipVerify_ = options.skipVerify;
    f->certFingerprint_ = options.certFingerprint;
    f->alpn_ = options.alpn.empty() ? std::vector<std::string>{"h3"} : options.alpn;
    f->usesConnectionPool = options.mux;
    f->afterInitWithTransferOptions(options);
    return f;
}

std::shared_ptr<QVMASQUEAdapterSocket> QVMASQUEAdapterFactory::newAdapterSocket() {
    auto s = QVMASQUEAdapterSocket::initWithHost(serverHost(), serverPort, 1, token_, peerName_,
                                                 skipVerify_, alpn_, certFingerprint_);
    s->setName(name);
    return s;
}

std::shared_ptr<QVAdapterSocket> QVMASQUEAdapterFactory::getAdapterSocket() {
    if (auto refused = adapterSocketRefusingUnsupportedChain()) return refused;
    if (usesConnectionPool) {
        auto& pool = QVConnectionPoolManager::sharedInstance();
        const std::string key = QVConnectionPoolManager::endpointKeyForSession(nullptr, *this);
        if (auto stream = pool.acquireStreamForEndpointKey(key)) {
            auto s = newAdapterSocket();
            s->setPoolStream(std::move(stream));
            s->setPoolRouteSignature(upstreamRouteSignature().value_or(""));
            return s;
        }
    }
    auto s = newAdapterSocket();
    s->setFactory(std::static_pointer_cast<QVMASQUEAdapterFactory>(shared_from_this()));
    return s;
}

std::shared_ptr<QVMASQUEPooledConnection> QVMASQUEAdapterFactory::pooledConnection() const {
    std::lock_guard lock(poolLock_);
    return pooledConnection_.lock();
}

bool QVMASQUEAdapterFactory::registerQUICSocketFromAdapter(
    const std::shared_ptr<QVMASQUEAdapterSocket>& adapter) {
    if (!usesConnectionPool || !adapter) return false;
    auto quic = std::dynamic_pointer_cast<QVQUICSocket>(adapter->socket());
    if (!quic) return false;
    const std::string mine =
        adapter_chain_route_signature(adapter->underlyingProxyFactory()).value_or("");
    if (mine != upstreamRouteSignature().value_or("")) return false;

    std::lock_guard lock(poolLock_);
    if (auto held = pooledConnection_.lock(); held && !held->isClosed()) return false;
    auto& pool = QVConnectionPoolManager::sharedInstance();
    const std::string key = QVConnectionPoolManager::endpointKeyForSession(nullptr, *this);
    auto connection = QVMASQUEPooledConnection::initWithQUICSocket(
        quic, key, pool.maxStreamsPerConnection(), token_, 1, serverHost(), serverPort);
    if (pool.registerPooledConnection(connection, adapter)) {
        pooledConnection_ = connection;
        return true;
    }
    connection->restorePreviousQUICSocketDelegate();
    return false;
}

// ---- UDP --------------------------------------------------------------------

std::shared_ptr<QVBaseUDPAdapter> QVMASQUEAdapterFactory::getUDPAdapter() { return udpSocket(); }

std::shared_ptr<QVBaseUDPAdapter> QVMASQUEAdapterFactory::udpSocket() {
    {
        std::lock_guard lock(udpLock_);
        if (udpSocket_) return udpSocket_;
        if (QVTimerManager::sharedInstance().time() < udpRebuildBlockedUntil_) return nullptr;
    }
    auto self = std::static_pointer_cast<QVMASQUEAdapterFactory>(shared_from_this());
    auto made = newUDPAdapterThroughUpstream(underlyingProxyFactory(),
                                             std::weak_ptr<QVUDPAdapterFactoryDelegate>(self));
    std::shared_ptr<QVBaseUDPAdapter> loser;
    std::shared_ptr<QVBaseUDPAdapter> kept;
    {
        // Two first users at once keep the one stored first.
        std::lock_guard lock(udpLock_);
        if (!udpSocket_)
            udpSocket_ = std::move(made);
        else
            loser = std::move(made);
        kept = udpSocket_;
    }
    if (loser) loser->disconnect();
    return kept;
}

void QVMASQUEAdapterFactory::setUdpSocket(std::shared_ptr<QVBaseUDPAdapter> adapter) {
    std::lock_guard lock(udpLock_);
    udpSocket_ = std::move(adapter);
}

double QVMASQUEAdapterFactory::udpRebuildBlockedUntil() const {
    std::lock_guard lock(udpLock_);
    return udpRebuildBlockedUntil_;
}

std::shared_ptr<QVBaseUDPAdapter> QVMASQUEAdapterFactory::newUDPAdapterThroughUpstream(
    std::shared_ptr<QVAdapterFactory> upstream,
    std::weak_ptr<QVUDPAdapterFactoryDelegate> factoryDelegate) {
    auto adapter = QVMASQUEUDPAdapter::initWithHost(
        serverHost(), serverPort, token_, peerName_, skipVerify_, alpn_, certFingerprint_,
        std::move(upstream), std::move(factoryDelegate));
    adapter->setName(name);
    return adapter;
}

void QVMASQUEAdapterFactory::didDisconnect(QVBaseUDPAdapter* adapter) {
    std::shared_ptr<QVBaseUDPAdapter> lost;
    {
        std::lock_guard lock(udpLock_);
        if (!adapter || udpSocket_.get() != adapter) return;
        lost = std::move(udpSocket_);
        udpRebuildBlockedUntil_ = QVTimerManager::sharedInstance().time() + 2;
    }
    lost->disconnect();
}
