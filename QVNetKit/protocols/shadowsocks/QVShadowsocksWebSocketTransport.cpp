#include "QVShadowsocksWebSocketTransport.h"

#include "QVShadowsocksMuxCoolSocket.h"
#include "QVWebSocket.h"
#include "QVuTLSSocket.h"

std::shared_ptr<const QVShadowsocksWebSocketTransport>
QVShadowsocksWebSocketTransport::initWithPath(const std::string& path, const Header& header,
                                              bool muxCool, bool tls, const std::string& peerName,
                                              bool skipVerify, const std::string& fingerprint,
                                              bool ech, const std::string& echConfig,
                                              const std::string& echPublicName) {
    auto t = std::make_shared<QVShadowsocksWebSocketTransport>();
    t->path_ = path.empty() ? "/" : (path.front() == '/' ? path : "/" + path);
    t->header_ = header;
    t->muxCool_ = muxCool;
    t->tls_ = tls;
    t->peerName_ = peerName;
    t->skipVerify_ = skipVerify;
    t->fingerprint_ = fingerprint;
    t->ech_ = ech;
    t->echConfig_ = echConfig;
    t->echPublicName_ = echPublicName;
    return t;
}

std::shared_ptr<QVTCPSocketProtocol> QVShadowsocksWebSocketTransport::socketWrapping(
    std::shared_ptr<QVTCPSocketProtocol> raw, bool* platformTLS) const {
    std::shared_ptr<QVTCPSocketProtocol> inner = raw;
    bool rawDoesTLS = false;
    if (tls_) {
        if (auto layer = QVuTLSSocket::socketWrapping(raw, peerName_, skipVerify_, fingerprint_,
                                                      std::vector<std::string>{"http/1.1"}, ech_,
                                                      echConfig_, echPublicName_))
            inner = std::move(layer);
        else
            rawDoesTLS = true;
    }
    if (platformTLS) *platformTLS = rawDoesTLS;
    std::shared_ptr<QVTCPSocketProtocol> ws = QVWebSocket::initWithSocket(inner, path_, header_);
    if (!muxCool_) return ws;
    return QVShadowsocksMuxCoolSocket::initWithSocket(std::move(ws));
}
