// Fuzz target for the HTTP proxy leg's intake: request heads, credentials,
// bodies (Content-Length and chunked), pipelined bytes and CONNECT payload
// from the client, and the upstream's response bytes in pieces, through the
// leg's own read scheduler and response path.
#include <cstddef>
#include <cstdint>

#include "InboundFuzzSupport.h"
#include "QVHTTPProxySocket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto input = inboundfuzz::Input::split(data, size);
    std::shared_ptr<QVAuthArray> auths;
    if (input.credentials) {
        auths = std::make_shared<QVAuthArray>();
        auths->addAuth(QVAuth("user", "pass"));
    }
    auto socket = std::make_shared<inboundfuzz::MemorySocket>(input.client, input.piece);
    auto tunnel = std::make_shared<inboundfuzz::StandInTunnel>(input.upstream, input.piece);
    auto leg = QVHTTPProxySocket::create(socket, "127.0.0.1", 6152, auths);
    tunnel->attach(leg);
    leg->setDelegate(tunnel);
    leg->openSocket();
    socket->pump();
    return 0;
}
