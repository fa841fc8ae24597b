// Endpoint texts come from configuration: any input must parse or be refused,
// and what parses must name the same host and port when written back.
#include <string>
#include <string_view>

#include "WGUDPSocket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string host;
    uint16_t port = 0;
    if (!WGUDPSocket::parseEndpoint(text, &host, &port)) return 0;
    if (port == 0) __builtin_trap();
    const std::string again = host.find(':') != std::string::npos
                                  ? "[" + host + "]:" + std::to_string(port)
                                  : host + ":" + std::to_string(port);
    std::string host2;
    uint16_t port2 = 0;
    if (host.find_first_of("[]") == std::string::npos &&
        (!WGUDPSocket::parseEndpoint(again, &host2, &port2) || host2 != host || port2 != port)) {
        __builtin_trap();
    }
    return 0;
}
