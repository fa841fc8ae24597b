#include "QVTUICAdapterFactory.h"

#include "QVPolicyTransferOptions.h"
#include "QVTUICAdapterSocket.h"
#include "QVTUICUDPAdapter.h"

std::shared_ptr<QVTUICAdapterFactory> QVTUICAdapterFactory::initWithHost(
    std::string host, int64_t port, std::string uuid, std::string password,
    const QVPolicyTransferOptions& options) {
    auto factory = std::make_shared<QVTUICAdapterFactory>();
    factory->transportNeedsUpstreamUDP = true;
    factory->udpChainingSupported = true;
    factory->peerName_ = options.sni.empty() ? host : options.sni;
    factory->setServerHost(std::move(host));
    factory->serverPort = port;
    factory->uuid_ = std::move(uuid);
    factory->password_ = std::move(password);
    factory->skipVerify_ = options.skipVerify;
    factory->alpn_ = options.alpn.empty() ? std::vector<std::string>{"h3"} : options.alpn;
    factory->afterInitWithTransferOptions(options);
    return factory;
}

bool QVTUICAdapterFactory::udpAvailable() { return !udpFailed_.load(); }

std::shared_ptr<QVAdapterSocket> QVTUICAdapterFactory::getAdapterSocket() {
    if (auto refused = adapterSocketRefusingUnsupportedChain()) return refused;
    auto socket = QVTUICAdapterSocket::initWithHost(serverHost(), serverPort, uuid_, password_,
                                                    peerName_, skipVerify_, alpn_);
    socket->setName(name);
    return socket;
}

std::shared_ptr<QVBaseUDPAdapter> QVTUICAdapterFactory::udpSocket() {
    std::lock_guard lock(udpLock_);
    if (!udpSocket_) {
        udpSocket_ = newUDPAdapterThroughUpstream(
            underlyingProxyFactory(),
            std::static_pointer_cast<QVTUICAdapterFactory>(shared_from_this()));
    }
    return udpSocket_;
}

void QVTUICAdapterFactory::setUdpSocket(std::shared_ptr<QVBaseUDPAdapter> adapter) {
    std::lock_guard lock(udpLock_);
    udpSocket_ = std::move(adapter);
}

std::shared_ptr<QVBaseUDPAdapter> QVTUICAdapterFactory::getUDPAdapter() {
    if (udpFailed_.load()) return nullptr;
    return udpSocket();
}

std::shared_ptr<QVBaseUDPAdapter> QVTUICAdapterFactory::newUDPAdapterThroughUpstream(
    std::shared_ptr<QVAdapterFactory> upstream,
    std::weak_ptr<QVUDPAdapterFactoryDelegate> factoryDelegate) {
    auto adapter = QVTUICUDPAdapter::initWithHost(serverHost(), serverPort, uuid_, password_,
                                                  peerName_, skipVerify_, alpn_,
                                                  std::move(upstream), std::move(factoryDelegate));
    adapter->setName(name);
    return adapter;
}

void QVTUICAdapterFactory::didDisconnect(QVBaseUDPAdapter* adapter) {
    std::shared_ptr<QVBaseUDPAdapter> failed;
    {
        std::lock_guard lock(udpLock_);
        if (adapter && udpSocket_.get() == adapter) failed = udpSocket_;
    }
    if (!failed) return;
    udpFailed_ = true;
    failed->disconnect();
}
