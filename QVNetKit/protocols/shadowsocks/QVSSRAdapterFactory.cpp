#include "QVSSRAdapterFactory.h"

#include "QVFailAdapterSocket.h"
#include "QVPolicy.h"
#include "QVPolicyTransferOptions.h"
#include "QVQueueManager.h"
#include "QVSS2022AdapterSocket.h"
#include "QVSS2022UDPAdapter.h"
#include "QVSSRAdapterSocket.h"
#include "QVSSRUDPAdapter.h"
#include "QVTransportStack.h"
#include "QVUDPOverTCPAdapter.h"
#include "ss_methods.h"

bool QVSSRAdapterFactory::isSupportedMethod(const std::string& method) {
    const std::string lower = ss_lower(method);
    return ss_is_stream_method(lower) || ss_is_aead_method(lower) ||
           QVSS2022Method::isSupportedMethod(lower);
}

std::shared_ptr<QVSSRAdapterFactory> QVSSRAdapterFactory::initHost(
    std::string host, int64_t port, const std::string& method, const std::string& password,
    const std::string& protocol, const std::string& protocolParam, const std::string& obfs,
    const std::string& obfsParam, const QVPolicyTransferOptions& options) {
    auto f = std::make_shared<QVSSRAdapterFactory>();
    f->serverPort = port;
    f->method_ = method;
    f->password_ = password;
    f->protocol_ = protocol;
    f->protocolParam_ = protocolParam;
    f->obfs_ = obfs;
    f->obfsParam_ = obfsParam;
    f->tfo_ = options.fastOpen;
    if (options.wsEnable) {
        // TLS only ever runs under the WebSocket here, and Mux.Cool rides it
        // unless the line turns it off. A Shadowsocks line's ALPN list and
        // REALITY options shape nothing: the WebSocket settles what its TLS
        // offers, and REALITY is no Shadowsocks transport.
        auto settings = QVTransportSettings::fromOptions(host, port, options);
        settings.alpn.clear();
        settings.reality = false;
        settings.muxCool = !options.wsMuxDisabled;
        f->transportSettings_ = std::make_shared<const QVTransportSettings>(std::move(settings));
        // simple-obfs never runs inside a WebSocket; ShadowsocksR
        // obfuscations do.
        const std::string lowerObfs = ss_lower(obfs);
        if (lowerObfs == "http" || lowerObfs == "tls") {
            f->obfs_.clear();
            f->obfsParam_.clear();
        }
    }
    f->setServerHost(std::move(host));
    f->usesConnectionPool = options.mux;
    f->udpOverTCP_ = options.udpOverTCP;
    f->udpOverTCPVersion_ = options.udpOverTCPVersion;
    f->udpChainingSupported = true;
    f->udpRelayNeedsUpstreamUDP = !f->udpOverTCP_;
    f->refusedFingerprint =
        options.refusedFingerprintForPolicyType(QVPolicyTypeSS).value_or(std::string());
    f->afterInitWithTransferOptions(options);
    return f;
}

std::shared_ptr<QVAdapterSocket> QVSSRAdapterFactory::_newStreamSocket() {
    if (!isSupportedMethod(method_)) {
        QVLOG_SOURCE(*this, QVLogLevelWarning,
                     "Shadowsocks policy %s names the unknown method %s; refusing the connection",
                     name.c_str(), QVLogManager::boundedString(method_, 64).c_str());
        auto refused = std::make_shared<QVFailAdapterSocket>();
        refused->setName(name);
        return refused;
    }
    auto queue = QVQueueManager::createQueueWithLabel(kShadowsocksTCPQueueLabel);
    std::shared_ptr<QVAdapterSocket> socket;
    if (QVSS2022Method::isSupportedMethod(method_)) {
        auto s = QVSS2022AdapterSocket::initHost(serverHost(), serverPort, method_, password_, tfo_,
                                                 std::move(queue));
        s->setTransportSettings(transportSettings_);
        socket = std::move(s);
    } else {
        auto s =
            QVSSRAdapterSocket::initHost(serverHost(), serverPort, method_, password_, protocol_,
                                         protocolParam_, obfs_, obfsParam_, tfo_, std::move(queue));
        s->setTransportSettings(transportSettings_);
        socket = std::move(s);
    }
    socket->setName(name);
    return socket;
}

std::shared_ptr<QVAdapterSocket> QVSSRAdapterFactory::getAdapterSocket() {
    return wrapMuxAdapterIfNeeded(_newStreamSocket());
}

bool QVSSRAdapterFactory::udpAvailable() { return !udp_.failed() && isSupportedMethod(method_); }

std::shared_ptr<QVBaseUDPAdapter> QVSSRAdapterFactory::getUDPAdapter() {
    if (!udpAvailable()) return nullptr;
    auto adapter = udpSocket();
    return adapter && adapter->isReady() ? adapter : nullptr;
}

std::shared_ptr<QVBaseUDPAdapter> QVSSRAdapterFactory::udpSocket() {
    return udp_.adapter([this] {
        auto self = std::static_pointer_cast<QVSSRAdapterFactory>(shared_from_this());
        return newUDPAdapterThroughUpstream(underlyingProxyFactory(),
                                            std::weak_ptr<QVUDPAdapterFactoryDelegate>(self));
    });
}

void QVSSRAdapterFactory::setUdpSocket(std::shared_ptr<QVBaseUDPAdapter> adapter) {
    udp_.setAdapter(std::move(adapter));
}

std::shared_ptr<QVBaseUDPAdapter> QVSSRAdapterFactory::newUDPAdapterThroughUpstream(
    std::shared_ptr<QVAdapterFactory> upstream,
    std::weak_ptr<QVUDPAdapterFactoryDelegate> factoryDelegate) {
    if (!isSupportedMethod(method_)) return nullptr;
    if (udpOverTCP_) {
        // Every flow rides a stream of this policy, with its cipher and
        // transport; the adapter puts the chain's upstream under each one.
        std::weak_ptr<QVSSRAdapterFactory> weak =
            std::static_pointer_cast<QVSSRAdapterFactory>(shared_from_this());
        auto adapter = QVUDPOverTCPAdapter::initWithVersion(
            udpOverTCPVersion_, [weak](const std::string&, int64_t) {
                auto self = weak.lock();
                return self ? self->_newStreamSocket() : nullptr;
            });
        adapter->setUnderlyingProxyFactory(std::move(upstream));
        adapter->setName(name);
        return adapter;
    }
    auto queue = QVQueueManager::createQueueWithLabel(kShadowsocksUDPQueueLabel);
    std::shared_ptr<QVBaseUDPAdapter> adapter;
    if (QVSS2022Method::isSupportedMethod(method_)) {
        adapter = QVSS2022UDPAdapter::initHost(serverHost(), serverPort, method_, password_,
                                               std::move(upstream), std::move(factoryDelegate),
                                               std::move(queue));
    } else {
        adapter =
            QVSSRUDPAdapter::initHost(serverHost(), serverPort, method_, password_, protocol_,
                                      protocolParam_, std::move(factoryDelegate), std::move(queue));
        adapter->setUnderlyingProxyFactory(std::move(upstream));
    }
    adapter->setName(name);
    return adapter;
}
