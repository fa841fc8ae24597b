#include "QVSocks5AdapterFactory.h"

#include "QVSocks5AdapterSocket.h"

std::shared_ptr<QVSocks5AdapterFactory> QVSocks5AdapterFactory::initHost(std::string host,
                                                                         int64_t port,
                                                                         std::string username,
                                                                         std::string password) {
    auto factory = std::make_shared<QVSocks5AdapterFactory>();
    factory->setServerHost(std::move(host));
    factory->serverPort = port;
    factory->username_ = std::move(username);
    factory->password_ = std::move(password);
    return factory;
}

std::shared_ptr<QVAdapterSocket> QVSocks5AdapterFactory::getAdapterSocket() {
    auto socket = QVSocks5AdapterSocket::initHost(serverHost(), serverPort, username_, password_,
                                                  false, "", false, false);
    socket->setName(name);
    return wrapMuxAdapterIfNeeded(socket);
}
