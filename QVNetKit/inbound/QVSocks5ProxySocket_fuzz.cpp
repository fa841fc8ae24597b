// Fuzz target for the SOCKS5 leg's handshake: greeting, method choice, the
// user name and password exchange and the request, read field by field with
// exact-length reads, then relayed payload both ways.
#include <cstddef>
#include <cstdint>

#include "InboundFuzzSupport.h"
#include "QVSocks5ProxySocket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    inboundfuzz::drive<QVSocks5ProxySocket>(data, size, 6153);
    return 0;
}
