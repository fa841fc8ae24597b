#pragma once
// Datagram sockets for protocol code that sends UDP itself (the per-flow
// sockets of the SOCKS5 UDP adapter and the like). Without an upstream policy
// the datagrams leave through a raw socket; through an upstream they must
// leave through that policy's UDP adapter. So far only the raw case exists:
// a socket through a policy joins with the UDP relay's internal endpoints,
// and until then none is made, so nothing ever leaves directly instead.

#include <cstdint>
#include <memory>

#include "Dispatch.h"
#include "QVUDPSocketProtocol.h"

class QVAdapterFactory;

class QVPolicyUDPSocket {
public:
    QVPolicyUDPSocket() = delete;

    // Without `factory`, a raw datagram socket delivering to `delegate` on
    // `delegateQueue`; with one, a socket sending through that policy (none
    // yet). `routeChange` 1 follows group switches.
    static std::shared_ptr<QVUDPSocketProtocol> socketThroughPolicy(
        std::shared_ptr<QVAdapterFactory> factory, std::weak_ptr<QVUDPSocketDelegate> delegate,
        qv::dispatch::QueuePtr delegateQueue, int64_t routeChange);
};
