// Decodes arbitrary bytes as a field section of a request stream. Whatever
// arrives, the decoder refuses or answers, never crashes or reads out of
// bounds; and whatever it answers encodes again to a section that decodes
// to the same fields.
//
// data[0]: the low two bits pick the stream ID (0, 4, 2^62 - 1, -1); the
// rest of the input is the section.

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "QVQPACKEncoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static const int64_t kStreamIDs[] = {0, 4, (int64_t{1} << 62) - 1, -1};
    const int64_t streamID = kStreamIDs[data[0] & 3];
    // An exact-size copy, so that AddressSanitizer sees any read past the end.
    const std::vector<uint8_t> section(data + 1, data + size);
    QVQPACKEncoder codec;
    const auto fields = codec.decodeHeaders(section, streamID);
    if (!fields) return 0;
    if (streamID < 0) std::abort();
    QVQPACKEncoder::HeaderList list(fields->begin(), fields->end());
    const auto again = codec.encodeHeaders(list);
    if (!again) std::abort();
    if (codec.decodeHeaders(*again, 0) != fields) std::abort();
    return 0;
}
