#include "QVShadowTLSAdapterFactory.h"

#include "QVPolicy.h"
#include "QVPolicyTransferOptions.h"
#include "QVShadowTLSAdapterSocket.h"

std::shared_ptr<QVShadowTLSAdapterFactory> QVShadowTLSAdapterFactory::initWithHost(
    std::string host, int64_t port, std::string password, const QVPolicyTransferOptions& options) {
    auto factory = std::make_shared<QVShadowTLSAdapterFactory>();
    const bool noSNI = options.sni.empty();
    factory->peerName_ = noSNI ? host : options.sni;
    factory->skipVerify_ = options.skipVerify || noSNI;
    factory->skipBecauseNoSNI_ = !options.skipVerify && noSNI;
    factory->setServerHost(std::move(host));
    factory->serverPort = port;
    factory->password_ = std::move(password);
    const std::string fingerprint = options.effectiveFingerprint();
    factory->fingerprint_ = fingerprint.empty() ? std::string("chrome") : fingerprint;
    factory->tfo_ = options.fastOpen;
    factory->usesConnectionPool = options.mux;
    factory->refusedFingerprint =
        options.refusedFingerprintForPolicyType(QVPolicyTypeShadowTLS).value_or(std::string());
    factory->afterInitWithTransferOptions(options);
    return factory;
}

std::shared_ptr<QVAdapterSocket> QVShadowTLSAdapterFactory::getAdapterSocket() {
    const std::string host = serverHost();
    if (skipBecauseNoSNI_)
        std::call_once(noSNIWarningToken_, [&] {
            QVLOG_SOURCE(
                *this, QVLogLevelWarning,
                "ShadowTLS %s: no sni= is configured, so the fronting site's certificate is not "
                "verified - there is no name to check it against (%s is the relay, not the cover "
                "site). Add sni=<cover site> to turn verification on, or skip-cert-verify=true to "
                "say so explicitly.",
                name.empty() ? "policy" : QVLogManager::boundedString(name, 64).c_str(),
                host.empty() ? "server" : QVLogManager::boundedString(host, 253).c_str());
        });
    auto socket = QVShadowTLSAdapterSocket::initHost(host, serverPort, password_, peerName_,
                                                     fingerprint_, skipVerify_, tfo_);
    socket->setName(name);
    return wrapMuxAdapterIfNeeded(socket);
}
