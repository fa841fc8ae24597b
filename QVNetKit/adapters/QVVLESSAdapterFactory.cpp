#include "QVVLESSAdapterFactory.h"

#include "QVPolicy.h"
#include "QVPolicyTransferOptions.h"
#include "QVVLESSUDPAdapter.h"

std::shared_ptr<QVVLESSAdapterFactory> QVVLESSAdapterFactory::initHost(
    std::string host, int64_t port, const std::string& uuid,
    const QVPolicyTransferOptions& options) {
    auto factory = std::make_shared<QVVLESSAdapterFactory>();
    factory->udpChainingSupported = true;
    auto& s = factory->settings_;
    s.takeOptions(host, port, options);
    s.uuid = uuid;
    s.flow = options.flow;
    s.xtls = options.xtls;
    factory->setServerHost(std::move(host));
    factory->serverPort = port;
    factory->unavailableTransport_ = QVStreamTransportUnavailable(options, true);
    factory->usesConnectionPool = options.mux && options.connectionPoolMuxAllowed();
    factory->refusedFingerprint =
        options.refusedFingerprintForPolicyType(QVPolicyTypeVLESS).value_or(std::string());
    factory->afterInitWithTransferOptions(options);
    return factory;
}

QVVLESSSettings QVVLESSAdapterFactory::settings() const {
    QVVLESSSettings s = settings_;
    s.serverHost = serverHost();
    s.serverPort = serverPort;
    return s;
}

std::shared_ptr<QVVLESSAdapterSocket> QVVLESSAdapterFactory::newLeg() {
    auto socket = QVVLESSAdapterSocket::initWithSettings(settings());
    socket->setName(name);
    return socket;
}

std::shared_ptr<QVAdapterSocket> QVVLESSAdapterFactory::getAdapterSocket() {
    if (!unavailableTransport_.empty())
        return QVStreamTransportRefusal(*this, "VLESS", name, unavailableTransport_);
    return wrapMuxAdapterIfNeeded(newLeg());
}

std::shared_ptr<QVVLESSAdapterSocket> QVVLESSAdapterFactory::newUDPStreamSocket() {
    if (!unavailableTransport_.empty()) return nullptr;
    return newLeg();
}

std::shared_ptr<QVBaseUDPAdapter> QVVLESSAdapterFactory::newUDPAdapterThroughUpstream(
    std::shared_ptr<QVAdapterFactory> upstream, std::weak_ptr<QVUDPAdapterFactoryDelegate>) {
    auto adapter = QVVLESSUDPAdapter::initWithFactory(
        std::static_pointer_cast<QVVLESSAdapterFactory>(shared_from_this()));
    adapter->setName(name);
    adapter->setUnderlyingProxyFactory(std::move(upstream));
    return adapter;
}

std::shared_ptr<QVBaseUDPAdapter> QVVLESSAdapterFactory::getUDPAdapter() {
    return udp_.adapter(
        [this] { return newUDPAdapterThroughUpstream(underlyingProxyFactory(), {}); });
}
