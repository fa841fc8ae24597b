// The DoQ reply reader on streams of any content, cut into reads at points
// the input names: it never reads out of bounds, never holds more than one
// maximal frame, hands out at most one message over its life, and that
// message is exactly what its length prefix announced.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "QVDNSDoQMessageDecoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 256 * 1024) return 0;
    // The first byte picks the read size (1 to 256 bytes; 0 means "all").
    const size_t step = data[0] == 0 ? size : data[0];
    const std::span<const uint8_t> stream(data + 1, size - 1);
    QVDNSDoQMessageDecoder decoder;
    size_t taken = 0;
    for (size_t offset = 0; offset < stream.size(); offset += step) {
        const auto read = stream.subspan(offset, std::min(step, stream.size() - offset));
        for (const auto& message : decoder.appendData(read)) {
            if (++taken > 1) std::abort();
            const size_t length = size_t(stream[0]) << 8 | stream[1];
            if (message.size() != length || message.size() < 12) std::abort();
            if (!std::equal(message.begin(), message.end(), stream.begin() + 2)) std::abort();
        }
        if (decoder.retainedByteCount() > QVDNSDoQMessageDecoder::kMaxRetainedBytes) std::abort();
        if (decoder.protocolError() && decoder.retainedByteCount() != 0) std::abort();
    }
    if (taken == 1 && !decoder.protocolError() && !decoder.isComplete()) std::abort();
    return 0;
}
