#include "QVMASQUEAdapterFactory.h"

#include "QVConnectionPoolManager.h"
#include "QVMASQUEAdapterSocket.h"
#include "QVPolicyTransferOptions.h"

std::shared_ptr<QVMASQUEAdapterFactory> QVMASQUEAdapterFactory::initWithHost(
    std::string host, int64_t port, const std::string& token, uint64_t mode,
    const QVPolicyTransferOptions& options) {
    auto f = std::make_shared<QVMASQUEAdapterFactory>();
    f->transportNeedsUpstreamUDP = true;
    f->udpChainingSupported = true;
    f->peerName_ = options.sni.empty() ? host : options.sni;
    f->setServerHost(std::move(host));
    f->serverPort = port;
    f->token_ = token;
    f->mode_ = mode;
    f->skipVerify_ = options.skipVerify;
    f->certFingerprint_ = options.certFingerprint;
    f->alpn_ = options.alpn.empty() ? std::vector<std::string>{"h3"} : options.alpn;
    f->usesConnectionPool = options.mux;
    f->afterInitWithTransferOptions(options);
    return f;
}

std::shared_ptr<QVMASQUEAdapterSocket> QVMASQUEAdapterFactory::newAdapterSocket() {
    auto s = QVMASQUEAdapterSocket::initWithHost(serverHost(), serverPort, 1, token_, peerName_,
                                                 skipVerify_, alpn_, certFingerprint_);
    s->setName(name);
    return s;
}

std::shared_ptr<QVAdapterSocket> QVMASQUEAdapterFactory::getAdapterSocket() {
    if (auto refused = adapterSocketRefusingUnsupportedChain()) return refused;
    if (usesConnectionPool) {
        auto& pool = QVConnectionPoolManager::sharedInstance();
        const std::string key = QVConnectionPoolManager::endpointKeyForSession(nullptr, *this);
        if (auto stream = pool.acquireStreamForEndpointKey(key)) {
            auto s = newAdapterSocket();
            s->setPoolStream(std::move(stream));
            s->setPoolRouteSignature(upstreamRouteSignature().value_or(""));
            return s;
        }
    }
    auto s = newAdapterSocket();
    s->setFactory(std::static_pointer_cast<QVMASQUEAdapterFactory>(shared_from_this()));
    return s;
}

bool QVMASQUEAdapterFactory::registerQUICSocketFromAdapter(
    const std::shared_ptr<QVMASQUEAdapterSocket>&) {
    return false;
}
