// Fuzz target for the SOCKS5 UDP ASSOCIATE handshake's reading of the
// server's answers, fed in the lengths the handshake asks for.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "QVSocks5UDPAssociation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    QVProxyLegSettings leg;
    if (data[0] & 1) {
        leg.username = "user";
        leg.password = "secret";
    }
    const std::span<const uint8_t> server(data + 1, size - 1);
    QVSocks5UDPAssociation handshake("192.0.2.1", leg);
    using Next = QVSocks5UDPAssociation::Next;
    Next next = handshake.start();
    size_t offset = 0;
    while (true) {
        if (next.kind == Next::Write) {
            next = handshake.didWriteTag(next.tag);
        } else if (next.kind == Next::Read && offset < server.size()) {
            if (next.length < 1 || next.length > 257) __builtin_trap();
            const size_t length = std::min(size_t(next.length), server.size() - offset);
            next = handshake.didRead(server.subspan(offset, length));
            offset += length;
        } else {
            break;
        }
    }
    if (next.kind == Next::Grant && (next.relayPort < 0 || next.relayPort > 65535))
        __builtin_trap();
    return 0;
}
