#include "QVTransportStack.h"

#include "QVGRPCSocket.h"
#include "QVOSTLSSocket.h"
#include "QVPolicyTransferOptions.h"
#include "QVREALITYTLSSocket.h"
#include "QVShadowTLSSocket.h"
#include "QVShadowsocksMuxCoolSocket.h"
#include "QVWebSocket.h"
#include "QVuTLSSocket.h"

QVTransportSettings QVTransportSettings::fromOptions(std::string host, int64_t port,
                                                     const QVPolicyTransferOptions& options,
                                                     bool forceTLS) {
    QVTransportSettings s;
    s.serverName = options.sni.empty() ? host : options.sni;
    s.serverHost = std::move(host);
    s.serverPort = port;
    s.tfo = options.fastOpen;
    s.tls = options.tls || forceTLS;
    s.alpn = options.alpn;
    s.skipVerify = options.skipVerify;
    s.certFingerprint = options.certFingerprint;
    s.fingerprint = options.effectiveFingerprint();
    s.ech = options.ech;
    s.echConfig = options.echConfig;
    s.echPublicName = options.echPublicName;
    s.reality = options.reality;
    s.realityServerName = options.serverName.empty() ? s.serverName : options.serverName;
    s.realityPublicKey = options.publicKey;
    s.realityShortId = options.shortId;
    s.realitySpiderX = options.spiderX;
    s.webSocket = options.wsEnable;
    const std::string& path = options.wsPath;
    s.webSocketPath = path.empty() ? "/" : (path.front() == '/' ? path : "/" + path);
    s.webSocketHeader = options.wsHeader;
    s.grpc = options.grpcEnable;
    s.grpcServiceName = options.grpcServiceName;
    s.grpcMultiMode = options.grpcMultiMode;
    return s;
}

namespace {

// The security layer over `socket`, or null when the socket's own TLS
// serves (TLS off, or on with nothing a layer must add).
std::shared_ptr<QVTCPSocketProtocol> securityLayer(
    const std::shared_ptr<QVTCPSocketProtocol>& socket, const QVTransportSettings& s) {
    if (s.reality)
        return QVREALITYTLSSocket::initWithSocket(socket, s.realityServerName, s.realityShortId,
                                                  s.realityPublicKey, s.fingerprint,
                                                  s.realitySpiderX);
    if (!s.tls) return nullptr;
    std::vector<std::string> alpn = s.alpn;
    if (s.webSocket) alpn = {"http/1.1"};
    if (auto fingerprinted = QVuTLSSocket::socketWrapping(socket, s.serverName, s.skipVerify,
                                                          s.fingerprint, alpn, s.ech, s.echConfig,
                                                          s.echPublicName, s.certFingerprint))
        return fingerprinted;
    // A WebSocket's http/1.1 alone asks for no layer: without a fingerprint
    // the dialled socket runs TLS under it and offers no ALPN, so a server
    // that selects none still connects (the layer insists on a selection).
    // A pin, or a socket that cannot run TLS, needs the layer (the socket's
    // TLS flag carries no pin) but offers what the socket would have offered.
    if (s.alpn.empty() && s.certFingerprint.empty() && !s.tlsLayer) return nullptr;
    if (s.alpn.empty()) alpn.clear();
    return QVOSTLSSocket::create(socket, std::move(alpn), s.certFingerprint);
}

}  // namespace

QVTransportStack QVTransportStack::build(std::shared_ptr<QVTCPSocketProtocol> socket,
                                         const QVTransportSettings& s,
                                         const QVTransportSecurityLayer& protocolLayer) {
    QVTransportStack stack;
    if (!socket) return stack;
    auto top = socket;
    if (s.grpc) {
        // The call always runs on a TLS layer of its own offering only "h2":
        // the engine's fingerprinted client when a fingerprint is set.
        QVTransportSettings tls = s;
        tls.tls = tls.tlsLayer = true;
        tls.alpn = {"h2"};
        tls.reality = tls.webSocket = tls.ech = false;
        top = QVGRPCSocket::initWithSocket(securityLayer(socket, tls), s.grpcServiceName,
                                           s.grpcMultiMode);
    } else if (auto layer = securityLayer(socket, s))
        top = std::move(layer);
    else
        stack.socketTLS = s.tls && !s.reality;
    if (s.webSocket && !s.grpc)
        top = QVWebSocket::initWithSocket(std::move(top), s.webSocketPath, s.webSocketHeader);
    if (s.muxCool) top = QVShadowsocksMuxCoolSocket::initWithSocket(std::move(top));
    if (protocolLayer) top = protocolLayer(std::move(top));
    stack.top = std::move(top);
    return stack;
}

void QVTransportStack::connect(const QVTransportSettings& s) const {
    if (!top) return;
    top->connectTo(s.serverHost, s.serverPort, socketTLS, s.serverName, s.skipVerify, s.tfo);
}

std::shared_ptr<QVTCPSocketProtocol> QVTransportStack::overPolicySocket(
    std::shared_ptr<QVTCPSocketProtocol> socket, bool tls) {
    QVTransportSettings settings;
    settings.tls = tls;
    settings.tlsLayer = true;
    return build(std::move(socket), settings).top;
}

std::shared_ptr<QVTCPSocketProtocol> QVTransportStack::shadowTLSOver(
    std::shared_ptr<QVTCPSocketProtocol> socket, const std::string& password,
    const std::string& serverName, const std::string& fingerprint, bool skipVerify) {
    if (!socket) return nullptr;
    return QVShadowTLSSocket::initWithSocket(std::move(socket), password, serverName, fingerprint,
                                             skipVerify);
}

void QVTransportStack::setECHConfigLookup(ECHConfigLookup lookup) {
    QVuTLSSocket::setECHConfigLookup(std::move(lookup));
}

std::string QVTransportUnavailable(const QVPolicyTransferOptions& options) {
    if (options.xhttpEnable) return "XHTTP";
    return {};
}
