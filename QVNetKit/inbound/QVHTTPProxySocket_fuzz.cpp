// Fuzz target for the HTTP proxy leg's intake: request heads, credentials,
// bodies (Content-Length and chunked), pipelined bytes and CONNECT payload
// from the client, and the upstream's response bytes in pieces, through the
// leg's own read scheduler and response path.
#include <cstddef>
#include <cstdint>

#include "InboundFuzzSupport.h"
#include "QVHTTPProxySocket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    inboundfuzz::drive<QVHTTPProxySocket>(data, size, 6152);
    return 0;
}
