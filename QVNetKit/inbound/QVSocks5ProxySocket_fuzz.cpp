// Fuzz target for the SOCKS5 leg's handshake: greeting, method choice, the
// user name and password exchange and the request, read field by field with
// exact-length reads, then relayed payload both ways.
#include <cstddef>
#include <cstdint>

#include "InboundFuzzSupport.h"
#include "QVSocks5ProxySocket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto input = inboundfuzz::Input::split(data, size);
    std::shared_ptr<QVAuthArray> auths;
    if (input.credentials) {
        auths = std::make_shared<QVAuthArray>();
        auths->addAuth(QVAuth("user", "pass"));
    }
    auto socket = std::make_shared<inboundfuzz::MemorySocket>(input.client, input.piece);
    auto tunnel = std::make_shared<inboundfuzz::StandInTunnel>(input.upstream, input.piece);
    auto leg = QVSocks5ProxySocket::create(socket, "127.0.0.1", 6153, auths);
    tunnel->attach(leg);
    leg->setDelegate(tunnel);
    leg->openSocket();
    socket->pump();
    return 0;
}
