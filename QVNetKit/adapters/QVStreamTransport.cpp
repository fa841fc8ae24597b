#include "QVStreamTransport.h"

#include "QVAdapterSocket.h"
#include "QVFailAdapterSocket.h"
#include "QVPolicyTransferOptions.h"
#include "QVWebSocket.h"
#include "QVuTLSSocket.h"

void QVStreamTransportSettings::takeOptions(std::string host, int64_t port,
                                            const QVPolicyTransferOptions& options) {
    peerName = options.sni.empty() ? host : options.sni;
    serverHost = std::move(host);
    serverPort = port;
    enableTLS = options.tls;
    skipVerify = options.skipVerify;
    tfo = options.fastOpen;
    wsEnable = options.wsEnable;
    wsPath = options.wsPath;
    wsHeader = options.wsHeader;
    fingerprint = options.effectiveFingerprint();
    ech = options.ech;
    echConfig = options.echConfig;
    echPublicName = options.echPublicName;
}

void QVStreamTransportConnect(QVAdapterSocket& adapter, const QVStreamTransportSettings& s,
                              const QVStreamSecurityLayer& securityLayer) {
    const auto base = adapter.socket();
    if (!base) return;
    auto top = base;
    bool enableTLS = s.enableTLS;
    const auto engineTLS = [&](std::optional<std::vector<std::string>> alpn) {
        return QVuTLSSocket::socketWrapping(base, s.peerName, s.skipVerify, s.fingerprint,
                                            std::move(alpn), s.ech, s.echConfig, s.echPublicName);
    };
    if (s.wsEnable) {
        // Without an engine TLS layer, TLS (when on) comes from the socket
        // layer under the WebSocket.
        auto below = base;
        if (enableTLS) {
            if (auto tls = engineTLS(std::vector<std::string>{"http/1.1"})) {
                below = std::move(tls);
                enableTLS = false;
            }
        }
        top = QVWebSocket::initWithSocket(std::move(below), s.wsPath, s.wsHeader);
    } else if (enableTLS) {
        if (auto tls = engineTLS(std::nullopt)) {
            top = std::move(tls);
            enableTLS = false;
        }
    }
    if (securityLayer) top = securityLayer(std::move(top));
    if (top != base) {
        top->setDelegate(std::weak_ptr<QVTCPSocketDelegate>(adapter.shared_from_this()));
        adapter.setSocket(top);
    }
    adapter.applyHalfClose();
    top->connectTo(s.serverHost, s.serverPort, enableTLS, s.peerName, s.skipVerify, s.tfo);
}

std::string QVStreamTransportUnavailable(const QVPolicyTransferOptions& options,
                                         bool realityCounts) {
    if (options.grpcEnable) return "gRPC";
    if (options.xhttpEnable) return "XHTTP";
    if (realityCounts && options.reality) return "REALITY";
    return {};
}

std::shared_ptr<QVAdapterSocket> QVStreamTransportRefusal(const QVLogProtocol& factory,
                                                          const char* protocol,
                                                          const std::string& policyName,
                                                          const std::string& transport) {
    QVLOG_SOURCE(factory, QVLogLevelWarning,
                 "%s policy %s asks for the %s transport, which this build cannot carry yet; "
                 "refusing the connection",
                 protocol, policyName.c_str(), transport.c_str());
    auto refused = std::make_shared<QVFailAdapterSocket>();
    refused->setName(policyName);
    return refused;
}
