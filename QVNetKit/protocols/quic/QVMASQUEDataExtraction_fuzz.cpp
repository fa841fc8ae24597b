// Feeds arbitrary bytes, as a CONNECT stream after its head, to the DATA
// extraction, once whole and once in arrivals of a size the first byte
// picks. The payload must not depend on how the bytes arrived, never exceed
// what arrived, and only a cut-off frame header may wait in the buffer.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "QVMASQUEFraming.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t chunk = size_t{1} + data[0] % 31;
    const std::vector<uint8_t> input(data + 1, data + size);

    std::vector<uint8_t> whole = input;
    uint64_t wholeRemaining = 0;
    bool wholeIsData = false;
    const std::vector<uint8_t> once = qv_masque_extract_data(whole, wholeRemaining, wholeIsData);
    if (once.size() > input.size() || whole.size() > 15) std::abort();

    std::vector<uint8_t> buffer;
    std::vector<uint8_t> pieces;
    uint64_t remaining = 0;
    bool isData = false;
    for (size_t at = 0; at < input.size(); at += chunk) {
        const size_t n = std::min(chunk, input.size() - at);
        buffer.insert(buffer.end(), input.begin() + static_cast<std::ptrdiff_t>(at),
                      input.begin() + static_cast<std::ptrdiff_t>(at + n));
        const std::vector<uint8_t> got = qv_masque_extract_data(buffer, remaining, isData);
        if (buffer.size() > 15) std::abort();
        pieces.insert(pieces.end(), got.begin(), got.end());
    }
    if (pieces != once || buffer != whole || remaining != wholeRemaining || isData != wholeIsData)
        std::abort();
    return 0;
}
