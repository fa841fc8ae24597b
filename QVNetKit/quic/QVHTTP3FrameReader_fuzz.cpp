// Fuzzes the HTTP/3 client's reading of a response stream: the input picks a
// streaming or buffered request and a body limit, then is fed in pieces of
// sizes it also picks, with a pass after each piece and a final one. Whatever
// arrives, the reader must refuse or hand out frames, never crash, read out of
// bounds or break its bounds: no HEADERS payload over 65,536 bytes, no DATA
// beyond the body limit, never more than 1,114,144 unparsed bytes.
//
// data[0]: bit 0 streaming; data[1..2]: body limit in KiB (buffered);
// data[3]: piece size (0: 1 byte), data[4]: bit 0 clears from the handler
// on the first DATA frame.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "QVHTTP3FrameReader.h"

namespace {
uint64_t gChecksum = 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5) return 0;
    const bool streaming = data[0] & 1;
    const uint64_t bodyLimit = (uint64_t{data[1]} << 8 | data[2]) * 1024;
    const size_t piece = data[3] ? data[3] : 1;
    const bool clearOnData = data[4] & 1;
    std::span<const uint8_t> input(data + 5, size - 5);

    QVHTTP3FrameReader reader(streaming, bodyLimit);
    uint64_t body = 0;
    bool cleared = false;
    uint64_t checksum = 0;
    auto handler = [&](uint64_t type, std::span<const uint8_t> payload) {
        if (type == QVHTTP3FrameReader::kFrameTypeHeaders &&
            payload.size() > QVHTTP3FrameReader::kMaximumHeadersFrameBytes)
            abort();
        // Touch every payload byte, so a payload reaching past its bytes shows.
        uint8_t sum = 0;
        for (uint8_t b : payload) sum = static_cast<uint8_t>(sum + b);
        checksum += sum;
        if (type == QVHTTP3FrameReader::kFrameTypeData) {
            body += payload.size();
            if (!streaming && body > bodyLimit) abort();
            if (clearOnData) {
                reader.clear();
                cleared = true;
            }
        }
        return std::optional<QVError>();
    };
    size_t at = 0;
    while (at < input.size() && !cleared) {
        const size_t n = std::min(piece, input.size() - at);
        if (reader.checkRoomFor(n)) return 0;
        reader.append(input.subspan(at, n));
        at += n;
        if (reader.buffer().size() > QVHTTP3FrameReader::kMaximumBufferedBytes) abort();
        if (reader.parse(handler)) return 0;
    }
    if (!cleared) (void)reader.parse(handler, true);
    if (body != reader.deliveredBodyBytes()) abort();
    gChecksum = checksum;
    return 0;
}
