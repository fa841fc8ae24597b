#pragma once
// QVNETCPSocket and QVNEUDPSocket: the tunnel-provider variants of the
// network-framework family's stream and datagram sockets. They behave as
// QVNWTCPSocket and QVNWUDPSocket do (reads from a prefix buffer, bounded
// delimiter reads, write admission, a graceful close within 15 seconds;
// queued datagrams with deadlines, one in flight), but every connection
// comes from their tunnel provider, held weakly: once it is gone a TCP
// connect makes no connection and reports nothing, and a UDP connect
// answers NO.

#include <memory>

#include "QVNETunnelProvider.h"
#include "QVNWTCPSocket.h"
#include "QVNWUDPSocket.h"

class QVNETCPSocket : public QVNWTCPSocket {
public:
    static std::shared_ptr<QVNETCPSocket> initWithTunnelProvider(
        std::weak_ptr<QVNETunnelProvider> provider);

private:
    QVNETCPSocket() = default;
    Connection makeConnection(const std::string& host, uint16_t port,
                              qv::detail::NWParameters parameters) override;

    std::weak_ptr<QVNETunnelProvider> tunnelProvider_;
};

class QVNEUDPSocket : public QVNWUDPSocket {
public:
    static std::shared_ptr<QVNEUDPSocket> initWithTunnelProvider(
        std::weak_ptr<QVNETunnelProvider> provider, std::weak_ptr<QVUDPSocketDelegate> delegate,
        QueuePtr delegateQueue);

private:
    QVNEUDPSocket() = default;
    Connection makeConnection(const std::string& host, uint16_t port,
                              qv::detail::NWParameters parameters) override;

    std::weak_ptr<QVNETunnelProvider> tunnelProvider_;
};
