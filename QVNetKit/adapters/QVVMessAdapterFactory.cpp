#include "QVVMessAdapterFactory.h"

#include "QVPolicy.h"
#include "QVPolicyTransferOptions.h"
#include "QVVMessUDPAdapter.h"

std::shared_ptr<QVVMessAdapterFactory> QVVMessAdapterFactory::initHost(
    std::string host, int64_t port, const std::string& method, const std::string& uuid,
    const QVPolicyTransferOptions& options) {
    auto factory = std::make_shared<QVVMessAdapterFactory>();
    factory->udpChainingSupported = true;
    auto& s = factory->settings_;
    s.takeOptions(host, port, options);
    s.method = method;
    s.uuid = uuid;
    factory->setServerHost(std::move(host));
    factory->serverPort = port;
    factory->unavailableTransport_ = QVStreamTransportUnavailable(options, false);
    factory->usesConnectionPool = options.mux && options.connectionPoolMuxAllowed();
    factory->refusedFingerprint =
        options.refusedFingerprintForPolicyType(QVPolicyTypeVMess).value_or(std::string());
    factory->afterInitWithTransferOptions(options);
    return factory;
}

QVVMessSettings QVVMessAdapterFactory::settings() const {
    QVVMessSettings s = settings_;
    s.serverHost = serverHost();
    s.serverPort = serverPort;
    return s;
}

std::shared_ptr<QVVMessAdapterSocket> QVVMessAdapterFactory::newLeg() {
    auto socket = QVVMessAdapterSocket::initWithSettings(settings());
    socket->setName(name);
    return socket;
}

std::shared_ptr<QVAdapterSocket> QVVMessAdapterFactory::getAdapterSocket() {
    if (!unavailableTransport_.empty())
        return QVStreamTransportRefusal(*this, "VMess", name, unavailableTransport_);
    return wrapMuxAdapterIfNeeded(newLeg());
}

std::shared_ptr<QVVMessAdapterSocket> QVVMessAdapterFactory::newUDPStreamSocket() {
    if (!unavailableTransport_.empty()) return nullptr;
    return newLeg();
}

std::shared_ptr<QVBaseUDPAdapter> QVVMessAdapterFactory::newUDPAdapterThroughUpstream(
    std::shared_ptr<QVAdapterFactory> upstream, std::weak_ptr<QVUDPAdapterFactoryDelegate>) {
    auto adapter = QVVMessUDPAdapter::initWithFactory(
        std::static_pointer_cast<QVVMessAdapterFactory>(shared_from_this()));
    adapter->setName(name);
    adapter->setUnderlyingProxyFactory(std::move(upstream));
    return adapter;
}

std::shared_ptr<QVBaseUDPAdapter> QVVMessAdapterFactory::getUDPAdapter() {
    return udp_.adapter(
        [this] { return newUDPAdapterThroughUpstream(underlyingProxyFactory(), {}); });
}
