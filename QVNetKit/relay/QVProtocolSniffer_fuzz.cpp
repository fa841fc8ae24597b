// Fuzz target for the protocol sniffer: any first bytes of a TCP flow, and
// any datagram as QUIC.
#include <cstddef>
#include <cstdint>
#include <span>

#include "QVProtocolSniffer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> input(data, size);
    (void)QVProtocolSniffer::sniffData(input);
    (void)QVProtocolSniffer::isQUICData(input, 443);
    return 0;
}
