// Takes apart arbitrary datagrams as Salamander-obfuscated packets, with a
// key taken from the input. A datagram of 8 bytes or less, or an empty key,
// passes unchanged; any other gives a packet 8 bytes shorter, which the same
// salt and key turn back into the datagram.
//
// data[0]: key length (capped at the bytes that follow); then the key, then
// the datagram.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "QVSalamanderObfuscation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t keyLength = std::min<size_t>(data[0], size - 1);
    // Exact-size copies, so that AddressSanitizer sees any read past the end.
    const std::vector<uint8_t> key(data + 1, data + 1 + keyLength);
    const std::vector<uint8_t> datagram(data + 1 + keyLength, data + size);
    const auto packet = QVSalamanderObfuscation::deobfuscatePayload(datagram, key);
    if (!packet) std::abort();
    if (datagram.size() <= 8 || key.empty()) {
        if (*packet != datagram) std::abort();
        return 0;
    }
    if (packet->size() != datagram.size() - 8) std::abort();
    // XOR with the same mask is its own inverse.
    std::vector<uint8_t> again(datagram.begin(), datagram.begin() + 8);
    again.insert(again.end(), packet->begin(), packet->end());
    const auto back = QVSalamanderObfuscation::deobfuscatePayload(again, key);
    if (!back || back->size() != packet->size() ||
        !std::equal(back->begin(), back->end(), datagram.begin() + 8))
        std::abort();
    return 0;
}
