// Received QUIC datagrams are outside input: the quarter-stream-ID reader
// must bound every access and give a stream ID that names a real stream
// number (non-negative, a multiple of four) with the payload inside the
// datagram.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "QVQUICSocketDatagram.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> datagram(data, size);
    const auto parsed = qv::detail::parseQUICSocketHTTPDatagram(datagram);
    if (!parsed) return 0;
    if (parsed->streamID < 0 || parsed->streamID % 4 != 0) abort();
    if (parsed->payload.data() < data ||
        parsed->payload.data() + parsed->payload.size() != data + size)
        abort();
    volatile uint8_t sink = 0;
    for (uint8_t b : parsed->payload) sink = sink ^ b;
    (void)sink;
    return 0;
}
