#include "QVAnyTLSAdapterFactory.h"

#include "QVAnyTLSAdapterSocket.h"
#include "QVAnyTLSClient.h"
#include "QVAnyTLSUDPAdapter.h"
#include "QVPolicyTransferOptions.h"

std::shared_ptr<QVAnyTLSAdapterFactory> QVAnyTLSAdapterFactory::initWithHost(
    std::string host, int64_t port, const std::string& password,
    const QVPolicyTransferOptions& options) {
    auto factory = std::make_shared<QVAnyTLSAdapterFactory>();
    factory->udpChainingSupported = true;
    const std::string peerName = options.sni.empty() ? host : options.sni;
    factory->setServerHost(std::move(host));
    factory->serverPort = port;
    factory->client_ = QVAnyTLSClient::initWithPassword(
        password, peerName, options.skipVerify, options.paddingStopCount, options.paddingScheme);
    factory->afterInitWithTransferOptions(options);
    return factory;
}

std::shared_ptr<QVUDPAdapterFactoryDelegate> QVAnyTLSAdapterFactory::sharedDelegate() {
    return std::static_pointer_cast<QVAnyTLSAdapterFactory>(shared_from_this());
}

// ---- TCP ------------------------------------------------------------------

std::shared_ptr<QVAdapterSocket> QVAnyTLSAdapterFactory::getAdapterSocket() {
    if (auto refused = adapterSocketRefusingUnsupportedChain()) return refused;
    auto socket = QVAnyTLSAdapterSocket::initWithClient(client_, serverHost(), serverPort);
    socket->setName(name);
    return socket;
}

// ---- UDP ------------------------------------------------------------------

bool QVAnyTLSAdapterFactory::udpAvailable() { return udpFailCount_.load() < kUDPFailureLimit; }

std::shared_ptr<QVBaseUDPAdapter> QVAnyTLSAdapterFactory::udpSocket() const {
    std::lock_guard lock(udpLock_);
    return udpSocket_;
}

void QVAnyTLSAdapterFactory::setUdpSocket(std::shared_ptr<QVBaseUDPAdapter> adapter) {
    std::lock_guard lock(udpLock_);
    udpSocket_ = std::move(adapter);
}

std::shared_ptr<QVBaseUDPAdapter> QVAnyTLSAdapterFactory::getUDPAdapter() {
    if (auto existing = udpSocket()) return existing;
    auto made = newUDPAdapterThroughUpstream(underlyingProxyFactory(), sharedDelegate());
    std::lock_guard lock(udpLock_);
    // Two first users at once keep the one stored first.
    if (!udpSocket_) udpSocket_ = std::move(made);
    return udpSocket_;
}

std::shared_ptr<QVBaseUDPAdapter> QVAnyTLSAdapterFactory::newUDPAdapterThroughUpstream(
    std::shared_ptr<QVAdapterFactory> upstream,
    std::weak_ptr<QVUDPAdapterFactoryDelegate> factoryDelegate) {
    auto session = client_->getSessionWithHost(serverHost(), serverPort, upstream);
    auto adapter = QVAnyTLSUDPAdapter::initWithSession(session, std::move(factoryDelegate));
    if (!adapter) return nullptr;
    adapter->setName(name);
    adapter->setUnderlyingProxyFactory(std::move(upstream));
    return adapter;
}

void QVAnyTLSAdapterFactory::didConnect(QVBaseUDPAdapter*) { udpFailCount_ = 0; }

void QVAnyTLSAdapterFactory::didDisconnect(QVBaseUDPAdapter* adapter) {
    std::shared_ptr<QVBaseUDPAdapter> failed;
    {
        std::lock_guard lock(udpLock_);
        if (adapter && udpSocket_.get() == adapter) failed = udpSocket_;
    }
    if (failed) failed->disconnect();
    const int64_t before = udpFailCount_.fetch_add(1);
    if (before >= kUDPFailureLimit - 1) return;
    auto rebuilt = newUDPAdapterThroughUpstream(underlyingProxyFactory(), sharedDelegate());
    setUdpSocket(std::move(rebuilt));
}
