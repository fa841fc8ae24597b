#pragma once
// Datagram sockets for protocol code that sends UDP itself (the per-flow
// sockets of the SOCKS5 UDP adapter, QUIC-based DNS upstreams and the like).
// Without an upstream policy (or with DIRECT) the datagrams leave through a
// raw socket; through an upstream they leave through a UDP adapter of the
// policy's own, one flow per socket, so nothing ever leaves directly
// instead. A policy that carries no UDP gives a socket whose connect fails.

#include <cstdint>
#include <memory>

#include "Dispatch.h"
#include "QVUDPSocketProtocol.h"

class QVAdapterFactory;

class QVPolicyUDPSocket {
public:
    QVPolicyUDPSocket() = delete;

    // Without `factory`, a raw datagram socket delivering to `delegate` on
    // `delegateQueue`; with one, a socket sending through that policy.
    // `routeChange` 1 follows group switches (not yet: the member applied at
    // connect time carries the socket).
    static std::shared_ptr<QVUDPSocketProtocol> socketThroughPolicy(
        std::shared_ptr<QVAdapterFactory> factory, std::weak_ptr<QVUDPSocketDelegate> delegate,
        qv::dispatch::QueuePtr delegateQueue, int64_t routeChange);
};
