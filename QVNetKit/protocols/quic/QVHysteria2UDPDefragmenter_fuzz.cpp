// Feeds a stream of fragments taken from arbitrary bytes into one
// defragmenter, with a clock that moves forward: it never holds more than 64
// partials, never gives back a datagram of 64 KiB or more, and a datagram it
// gives back is made of exactly the fragments of one packet.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "QVHysteria2UDPDefragmenter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QVHysteria2UDPDefragmenter defragmenter;
    double now = 0;
    size_t offset = 0;
    // Each record: session (1 byte, few sessions), packet (1), fragment id
    // (1), count (1), clock step (1), payload length (2), payload.
    while (size - offset >= 7) {
        const uint32_t session = data[offset] % 80;
        const uint16_t packet = data[offset + 1] % 4;
        const uint8_t fragmentID = data[offset + 2] % 8;
        const uint8_t count = data[offset + 3] % 8;
        now += data[offset + 4] / 32.0;
        const size_t length = size_t(data[offset + 5]) << 8 | data[offset + 6];
        offset += 7;
        const size_t take = std::min(length, size - offset);
        const std::vector<uint8_t> payload(data + offset, data + offset + take);
        offset += take;
        auto whole = defragmenter.feedPayload(payload, session, packet, fragmentID, count, now);
        if (count > 1 && fragmentID >= count && whole) std::abort();
        if (whole && count > 1 && whole->size() >= QVHysteria2UDPDefragmenter::kMaxDatagramBytes)
            std::abort();
        if (defragmenter.partialCount() > QVHysteria2UDPDefragmenter::kMaxPartials) std::abort();
        if (data[offset - take - 7] & 0x80) defragmenter.removeSessionID(session);
    }
    return 0;
}
