#include "QVSocks5AdapterFactory.h"

#include "QVSocks5AdapterSocket.h"
#include "QVSocks5UDPAdapter.h"

std::shared_ptr<QVSocks5AdapterFactory> QVSocks5AdapterFactory::initHost(
    std::string host, int64_t port, std::string username, std::string password,
    const QVPolicyTransferOptions& options) {
    auto factory = std::make_shared<QVSocks5AdapterFactory>();
    factory->leg_ =
        QVProxyLegSettings::ofPolicy(host, std::move(username), std::move(password), options);
    factory->setServerHost(std::move(host));
    factory->serverPort = port;
    factory->usesConnectionPool = options.mux;
    factory->udpChainingSupported = true;
    // Behind an upstream, UDP rides only on the upstream's own UDP.
    factory->udpRelayNeedsUpstreamUDP = true;
    factory->afterInitWithTransferOptions(options);
    return factory;
}

std::shared_ptr<QVSocks5AdapterFactory> QVSocks5AdapterFactory::initHost(std::string host,
                                                                         int64_t port,
                                                                         std::string username,
                                                                         std::string password) {
    return initHost(std::move(host), port, std::move(username), std::move(password),
                    QVPolicyTransferOptions());
}

std::shared_ptr<QVAdapterSocket> QVSocks5AdapterFactory::getAdapterSocket() {
    auto socket = QVSocks5AdapterSocket::initHost(serverHost(), serverPort, leg_);
    socket->setName(name);
    return wrapMuxAdapterIfNeeded(socket);
}

std::shared_ptr<QVBaseUDPAdapter> QVSocks5AdapterFactory::getUDPAdapter() {
    if (udp_.failed()) return nullptr;
    return udpSocket();
}

std::shared_ptr<QVSocks5UDPAdapter> QVSocks5AdapterFactory::udpSocket() {
    return std::static_pointer_cast<QVSocks5UDPAdapter>(udp_.adapter([this] {
        auto self = std::static_pointer_cast<QVSocks5AdapterFactory>(shared_from_this());
        return newUDPAdapterThroughUpstream(underlyingProxyFactory(),
                                            std::weak_ptr<QVUDPAdapterFactoryDelegate>(self));
    }));
}

std::shared_ptr<QVBaseUDPAdapter> QVSocks5AdapterFactory::newUDPAdapterThroughUpstream(
    std::shared_ptr<QVAdapterFactory> upstream,
    std::weak_ptr<QVUDPAdapterFactoryDelegate> factoryDelegate) {
    auto adapter = QVSocks5UDPAdapter::initWithHost(
        serverHost(), serverPort, leg_, std::move(upstream), std::move(factoryDelegate));
    adapter->setName(name);
    return adapter;
}
