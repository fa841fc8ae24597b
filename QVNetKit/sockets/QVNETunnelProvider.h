#pragma once
// QVNETunnelProvider: what a tunnel provider offers for its own traffic, the
// platform connections that leave outside the tunnel by construction. The
// tunnel-provider socket variants (QVNETCPSocket, QVNEUDPSocket) take every
// connection from one, so they apply no egress-interface rule of their own.
//
// Its default connections are the network-framework layer's, kept off the
// engine's tunnel interface; a provider that routes differently overrides
// the two makers. The raw socket manager never hands out these variants and
// no engine component holds a provider yet.

#include <cstdint>
#include <memory>
#include <string>

#include "NWConnection.h"

class QVNETunnelProvider {
public:
    virtual ~QVNETunnelProvider() = default;

    // A TCP connection to the host-name endpoint, with TLS when
    // `parameters.tls` says so; null when none can be made.
    virtual std::shared_ptr<qv::detail::NWConnection> createTCPConnectionToEndpoint(
        const std::string& host, uint16_t port, qv::detail::NWParameters parameters);
    // A UDP session to the host-name endpoint, no local endpoint.
    virtual std::shared_ptr<qv::detail::NWConnection> createUDPSessionToEndpoint(
        const std::string& host, uint16_t port);
};
