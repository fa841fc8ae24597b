// Fuzz target for the SOCKS5 UDP request header: any datagram a client may
// send to the relay port. A header that parses is framed back as a reply
// from the same destination, which must parse to the same port and payload
// (and the same address, when the client sent an address).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "QVUDPProxyServer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> input(data, size);
    std::string warning;
    auto request = QVUDPProxyServer::parseRequestHeader(input, "127.0.0.1", 40000, &warning);
    if (!request) {
        if (warning.empty()) __builtin_trap();
        return 0;
    }
    if (request->headerLength > size) __builtin_trap();
    const auto payload = input.subspan(request->headerLength);
    const auto reply =
        QVUDPProxyServer::_buildDataWithSockHeader(payload, request->host, request->port);
    auto again = QVUDPProxyServer::parseRequestHeader(reply, "127.0.0.1", 40000, nullptr);
    if (!again || again->port != request->port) __builtin_trap();
    if (!request->isDomain && again->host != request->host) __builtin_trap();
    if (!std::equal(payload.begin(), payload.end(),
                    reply.begin() + static_cast<ptrdiff_t>(again->headerLength), reply.end()) ||
        reply.size() - again->headerLength != payload.size())
        __builtin_trap();
    return 0;
}
