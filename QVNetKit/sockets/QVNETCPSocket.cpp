#include "QVNETCPSocket.h"

#include "QVLogManager.h"

std::shared_ptr<QVNETCPSocket> QVNETCPSocket::initWithTunnelProvider(
    std::weak_ptr<QVNETunnelProvider> provider) {
    std::shared_ptr<QVNETCPSocket> s(new QVNETCPSocket());
    prepare(*s);
    s->tunnelProvider_ = std::move(provider);
    return s;
}

QVNETCPSocket::Connection QVNETCPSocket::makeConnection(const std::string& host, uint16_t port,
                                                        qv::detail::NWParameters parameters) {
    auto provider = tunnelProvider_.lock();
    if (!provider) return nullptr;
    if (parameters.tls && parameters.tlsVerifyBlock) {
        // Verification skipped: said once per connection.
        std::string peer =
            QVLogManager::boundedString(!parameters.tlsServerName.empty() ? parameters.tlsServerName
                                        : !host.empty()                   ? host
                                                        : std::string("unknown host"),
                                        253);
        parameters.tlsVerifyBlock = [peer](const std::vector<std::vector<uint8_t>>&) {
            QVLOG(QVLogSectionTLSOS, QVLogLevelWarning,
                  "TLS certificate verification skipped for %s", peer.c_str());
            return true;
        };
    }
    return provider->createTCPConnectionToEndpoint(host, port, std::move(parameters));
}

std::shared_ptr<QVNEUDPSocket> QVNEUDPSocket::initWithTunnelProvider(
    std::weak_ptr<QVNETunnelProvider> provider, std::weak_ptr<QVUDPSocketDelegate> delegate,
    QueuePtr delegateQueue) {
    std::shared_ptr<QVNEUDPSocket> s(new QVNEUDPSocket());
    prepare(*s, std::move(delegate), std::move(delegateQueue));
    s->tunnelProvider_ = std::move(provider);
    return s;
}

QVNEUDPSocket::Connection QVNEUDPSocket::makeConnection(const std::string& host, uint16_t port,
                                                        qv::detail::NWParameters) {
    auto provider = tunnelProvider_.lock();
    return provider ? provider->createUDPSessionToEndpoint(host, port) : nullptr;
}
