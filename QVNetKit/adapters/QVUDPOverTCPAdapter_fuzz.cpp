// Fuzz target for the UDP-over-TCP reply splitter of both versions, fed in
// pieces of varying size; the buffer it keeps is bounded by one record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "QVUDPOverTCPAdapter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const int64_t version = (data[0] & 1) ? 1 : 2;
    const size_t piece = size_t(data[0] >> 1) + 1;
    std::vector<uint8_t> buffer;
    for (size_t offset = 1; offset < size; offset += piece) {
        buffer.insert(buffer.end(), data + offset, data + std::min(size, offset + piece));
        bool malformed = false;
        (void)QVUDPOverTCPAdapter::datagramsFromBuffer(buffer, version, malformed);
        if (malformed) return 0;
        // At most one incomplete record stays: address, length, payload.
        if (buffer.size() > 259 + 2 + 65535) std::abort();
    }
    return 0;
}
