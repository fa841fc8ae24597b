#include "QVHTTPSAdapterFactory.h"

#include "QVHTTPSAdapterSocket.h"

std::shared_ptr<QVHTTPSAdapterFactory> QVHTTPSAdapterFactory::initHost(
    std::string host, int64_t port, std::string username, std::string password,
    const QVPolicyTransferOptions& options) {
    auto factory = std::make_shared<QVHTTPSAdapterFactory>();
    factory->leg_ =
        QVProxyLegSettings::ofPolicy(host, std::move(username), std::move(password), options);
    factory->setServerHost(std::move(host));
    factory->serverPort = port;
    factory->usesConnectionPool = options.mux;
    factory->afterInitWithTransferOptions(options);
    return factory;
}

std::shared_ptr<QVAdapterSocket> QVHTTPSAdapterFactory::getAdapterSocket() {
    auto socket = QVHTTPSAdapterSocket::initHost(serverHost(), serverPort, leg_);
    socket->setName(name);
    return wrapMuxAdapterIfNeeded(socket);
}
