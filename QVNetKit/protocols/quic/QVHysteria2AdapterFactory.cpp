#include "QVHysteria2AdapterFactory.h"

#include "QVConnectionPoolManager.h"
#include "QVHysteria2AdapterSocket.h"
#include "QVHysteria2PooledConnection.h"
#include "QVHysteria2UDPAdapter.h"
#include "QVPolicyTransferOptions.h"
#include "QVQUICSocket.h"
#include "adapter_chain.h"

std::shared_ptr<QVHysteria2AdapterFactory> QVHysteria2AdapterFactory::initWithHost(
    std::string host, int64_t port, const std::string& auth,
    const QVPolicyTransferOptions& options) {
    auto f = std::make_shared<QVHysteria2AdapterFactory>();
    f->transportNeedsUpstreamUDP = true;
    f->udpChainingSupported = true;
    f->peerName_ = options.sni.empty() ? host : options.sni;
    f->setServerHost(std::move(host));
    f->serverPort = port;
    f->auth_ = auth;
    f->skipVerify_ = options.skipVerify;
    f->alpn_ = options.alpn.empty() ? std::vector<std::string>{"h3"} : options.alpn;
    f->upMbps_ = options.upMbps;
    f->downMbps_ = options.downMbps;
    if (f->upMbps_ != 0)
        QVLOG_SOURCE(*f, QVLogLevelNotify,
                     "Hysteria2 `up=` is accepted but not used: this kernel does not run Brutal "
                     "congestion control");
    f->usesConnectionPool = options.mux;
    if (options.obfs == "salamander" && !options.obfsPassword.empty())
        f->obfsKey_.assign(options.obfsPassword.begin(), options.obfsPassword.end());
    f->afterInitWithTransferOptions(options);
    return f;
}

std::shared_ptr<QVHysteria2AdapterSocket> QVHysteria2AdapterFactory::newAdapterSocket() {
    auto s =
        QVHysteria2AdapterSocket::initWithHost(serverHost(), serverPort, auth_, peerName_,
                                               skipVerify_, alpn_, obfsKey_, upMbps_, downMbps_);
    s->setName(name);
    return s;
}

std::shared_ptr<QVAdapterSocket> QVHysteria2AdapterFactory::getAdapterSocket() {
    if (auto refused = adapterSocketRefusingUnsupportedChain()) return refused;
    auto self = std::static_pointer_cast<QVHysteria2AdapterFactory>(shared_from_this());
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
    s->setFactory(self);
    return s;
}

std::shared_ptr<QVHysteria2PooledConnection> QVHysteria2AdapterFactory::pooledConnection() const {
    std::lock_guard lock(lock_);
    return pooledConnection_.lock();
}

bool QVHysteria2AdapterFactory::registerQUICSocketFromAdapter(
    const std::shared_ptr<QVHysteria2AdapterSocket>& adapter) {
    if (!usesConnectionPool || !adapter) return false;
    auto quic = std::dynamic_pointer_cast<QVQUICSocket>(adapter->socket());
    if (!quic) return false;
    const std::string mine =
        adapter_chain_route_signature(adapter->underlyingProxyFactory()).value_or("");
    if (mine != upstreamRouteSignature().value_or("")) return false;

    std::lock_guard lock(lock_);
    if (auto held = pooledConnection_.lock(); held && !held->isClosed()) return false;
    auto& pool = QVConnectionPoolManager::sharedInstance();
    const std::string key = QVConnectionPoolManager::endpointKeyForSession(nullptr, *this);
    auto connection = QVHysteria2PooledConnection::initWithQUICSocket(
        quic, key, pool.maxStreamsPerConnection(), auth_);
    connection->setDownMbps(downMbps_);
    if (pool.registerPooledConnection(connection, adapter)) {
        pooledConnection_ = connection;
        return true;
    }
    connection->restorePreviousQUICSocketDelegate();
    return false;
}

// ---- UDP --------------------------------------------------------------------

bool QVHysteria2AdapterFactory::udpAvailable() {
    std::lock_guard lock(lock_);
    return !udpFailed_;
}

std::shared_ptr<QVBaseUDPAdapter> QVHysteria2AdapterFactory::udpSocket() {
    {
        std::lock_guard lock(lock_);
        if (udpSocket_) return udpSocket_;
    }
    auto self = std::static_pointer_cast<QVHysteria2AdapterFactory>(shared_from_this());
    auto made = newUDPAdapterThroughUpstream(underlyingProxyFactory(),
                                             std::weak_ptr<QVUDPAdapterFactoryDelegate>(self));
    std::shared_ptr<QVBaseUDPAdapter> loser;
    std::lock_guard lock(lock_);
    // Two first users at once keep the one stored first.
    if (!udpSocket_)
        udpSocket_ = std::move(made);
    else
        loser = std::move(made);
    if (loser) loser->disconnect();
    return udpSocket_;
}

void QVHysteria2AdapterFactory::setUdpSocket(std::shared_ptr<QVBaseUDPAdapter> adapter) {
    std::lock_guard lock(lock_);
    udpSocket_ = std::move(adapter);
}

std::shared_ptr<QVBaseUDPAdapter> QVHysteria2AdapterFactory::getUDPAdapter() {
    if (!udpAvailable()) return nullptr;
    return udpSocket();
}

std::shared_ptr<QVBaseUDPAdapter> QVHysteria2AdapterFactory::newUDPAdapterThroughUpstream(
    std::shared_ptr<QVAdapterFactory> upstream,
    std::weak_ptr<QVUDPAdapterFactoryDelegate> factoryDelegate) {
    auto adapter = QVHysteria2UDPAdapter::initWithHost(
        serverHost(), serverPort, auth_, peerName_, skipVerify_, alpn_, obfsKey_, upMbps_,
        downMbps_, std::move(upstream), std::move(factoryDelegate));
    adapter->setName(name);
    return adapter;
}

void QVHysteria2AdapterFactory::didDisconnect(QVBaseUDPAdapter* adapter) {
    std::shared_ptr<QVBaseUDPAdapter> failed;
    {
        std::lock_guard lock(lock_);
        if (!adapter || udpSocket_.get() != adapter) return;
        udpFailed_ = true;
        failed = udpSocket_;
    }
    failed->disconnect();
}
