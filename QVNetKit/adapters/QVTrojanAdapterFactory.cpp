#include "QVTrojanAdapterFactory.h"

#include <cctype>

#include "QVDataExtensions.h"
#include "QVPolicy.h"
#include "QVPolicyTransferOptions.h"
#include "QVStreamProtocolFactory.h"
#include "QVTrojanUDPAdapter.h"

std::string QVTrojanAdapterFactory::credentialForPassword(const std::string& password) {
    std::string hex = HEXString(sha224(std::span<const uint8_t>(
        reinterpret_cast<const uint8_t*>(password.data()), password.size())));
    for (char& c : hex) c = char(std::tolower(static_cast<unsigned char>(c)));
    return hex;
}

std::shared_ptr<QVTrojanAdapterFactory> QVTrojanAdapterFactory::initHost(
    std::string host, int64_t port, const std::string& password,
    const QVPolicyTransferOptions& options) {
    auto factory = std::make_shared<QVTrojanAdapterFactory>();
    auto& s = factory->settings_;
    // Trojan has TLS only when the line asks for it (the parser warns when
    // it does not): the type forces nothing. REALITY is VLESS's alone.
    static_cast<QVTransportSettings&>(s) = QVTransportSettings::fromOptions(host, port, options);
    s.reality = false;
    factory->setServerHost(std::move(host));
    factory->serverPort = port;
    s.password = credentialForPassword(password);
    factory->udpChainingSupported = true;
    factory->unavailableTransport_ = QVTransportUnavailable(options);
    // HTTP/3 XHTTP runs its own QUIC handshake; the UDP adapter's TLS then
    // gets no fingerprint of its own.
    bool onlyH3 = options.alpn.size() == 1;
    if (onlyH3) {
        std::string alpn = options.alpn.front();
        for (char& c : alpn) c = char(std::tolower(static_cast<unsigned char>(c)));
        onlyH3 = alpn == "h3";
    }
    factory->udpFingerprint_ =
        options.xhttpEnable && options.tls && onlyH3 ? std::string() : s.fingerprint;
    factory->usesConnectionPool = options.mux && options.connectionPoolMuxAllowed();
    factory->refusedFingerprint =
        options.refusedFingerprintForPolicyType(QVPolicyTypeTrojan).value_or(std::string());
    factory->afterInitWithTransferOptions(options);
    return factory;
}

QVTrojanSettings QVTrojanAdapterFactory::settings() const {
    QVTrojanSettings s = settings_;
    s.serverHost = serverHost();
    s.serverPort = serverPort;
    return s;
}

std::shared_ptr<QVAdapterSocket> QVTrojanAdapterFactory::getAdapterSocket() {
    if (!unavailableTransport_.empty())
        return QVUnavailableTransportLeg(*this, "Trojan", name, unavailableTransport_);
    auto socket = QVTrojanAdapterSocket::initWithSettings(settings());
    socket->setName(name);
    return wrapMuxAdapterIfNeeded(socket);
}

std::shared_ptr<QVBaseUDPAdapter> QVTrojanAdapterFactory::getUDPAdapter() {
    if (udp_.failed()) return nullptr;
    return udpSocket();
}

std::shared_ptr<QVTrojanUDPAdapter> QVTrojanAdapterFactory::udpSocket() {
    return std::static_pointer_cast<QVTrojanUDPAdapter>(udp_.adapter([this] {
        auto self = std::static_pointer_cast<QVTrojanAdapterFactory>(shared_from_this());
        return newUDPAdapterThroughUpstream(underlyingProxyFactory(),
                                            std::weak_ptr<QVUDPAdapterFactoryDelegate>(self));
    }));
}

void QVTrojanAdapterFactory::setUdpSocket(std::shared_ptr<QVTrojanUDPAdapter> adapter) {
    udp_.setAdapter(std::move(adapter));
}

std::shared_ptr<QVBaseUDPAdapter> QVTrojanAdapterFactory::newUDPAdapterThroughUpstream(
    std::shared_ptr<QVAdapterFactory> upstream,
    std::weak_ptr<QVUDPAdapterFactoryDelegate> factoryDelegate) {
    QVTrojanSettings udp = settings();
    udp.fingerprint = udpFingerprint_;
    auto adapter = QVTrojanUDPAdapter::initWithSettings(std::move(udp), std::move(upstream),
                                                        std::move(factoryDelegate));
    adapter->setName(name);
    return adapter;
}
