// Reads MASQUE variable-length integers from arbitrary bytes at every offset:
// a read never passes the end, a cut-off integer consumes nothing, and every
// value read encodes again in at most the bytes it came from and decodes back
// to itself.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "QVMASQUEFraming.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact-size copy, so that AddressSanitizer sees any read past the end.
    const std::vector<uint8_t> input(data, data + size);
    const std::span<const uint8_t> bytes(input);
    for (size_t offset = 0; offset <= size + 1; ++offset) {
        size_t consumed = 99;
        const uint64_t value = qv_masque_varint_decode(bytes, offset, consumed);
        if (consumed == 0) {
            if (value != 0) std::abort();
            if (offset < size && size - offset >= (size_t{1} << (input[offset] >> 6))) std::abort();
            continue;
        }
        if (offset >= size || consumed > size - offset) std::abort();
        if (consumed != (size_t{1} << (input[offset] >> 6))) std::abort();
        const std::vector<uint8_t> again = qv_masque_varint_encode(value);
        if (again.empty() || again.size() > consumed) std::abort();
        size_t back = 0;
        if (qv_masque_varint_decode(again, 0, back) != value || back != again.size()) std::abort();
    }
    return 0;
}
