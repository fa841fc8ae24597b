#include "QVHTTPSAdapterFactory.h"

#include "QVHTTPSAdapterSocket.h"
#include "QVPolicyTransferOptions.h"

std::shared_ptr<QVHTTPSAdapterFactory> QVHTTPSAdapterFactory::initHost(
    std::string host, int64_t port, std::string username, std::string password,
    const QVPolicyTransferOptions& options) {
    auto factory = std::make_shared<QVHTTPSAdapterFactory>();
    factory->peerName_ = options.sni.empty() ? host : options.sni;
    factory->setServerHost(std::move(host));
    factory->serverPort = port;
    factory->username_ = std::move(username);
    factory->password_ = std::move(password);
    factory->enableTLS_ = options.tls;
    factory->skipVerify_ = options.skipVerify;
    factory->tfo_ = options.fastOpen;
    factory->usesConnectionPool = options.mux;
    factory->afterInitWithTransferOptions(options);
    return factory;
}

std::shared_ptr<QVAdapterSocket> QVHTTPSAdapterFactory::getAdapterSocket() {
    auto socket = QVHTTPSAdapterSocket::initHost(serverHost(), serverPort, username_, password_,
                                                 enableTLS_, peerName_, skipVerify_, tfo_);
    socket->setName(name);
    return wrapMuxAdapterIfNeeded(socket);
}
