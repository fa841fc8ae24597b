#include "QVNETunnelProvider.h"

using qv::detail::NWConnection;

std::shared_ptr<NWConnection> QVNETunnelProvider::createTCPConnectionToEndpoint(
    const std::string& host, uint16_t port, qv::detail::NWParameters parameters) {
    parameters.datagram = false;
    parameters.prohibitOtherInterface = true;
    return NWConnection::create(qv::detail::NWEndpoint{host, "", port}, std::move(parameters));
}

std::shared_ptr<NWConnection> QVNETunnelProvider::createUDPSessionToEndpoint(
    const std::string& host, uint16_t port) {
    qv::detail::NWParameters parameters;
    parameters.datagram = true;
    parameters.prohibitOtherInterface = true;
    return NWConnection::create(qv::detail::NWEndpoint{host, "", port}, std::move(parameters));
}
