// Fuzzes what a server's bytes do to ML-KEM-768: every input is offered to
// decapsulation as it is (only exactly 1088 bytes may be accepted) and, cut
// or padded to 1088 bytes, as a ciphertext, which must open to 32 bytes, the
// same both times. Cut or padded to 1184 bytes it is also an encapsulation
// key, whose coefficients may lie above q.

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "QVMLKEM768.h"

namespace {

using Bytes = QVMLKEM768::Bytes;

const QVMLKEM768& fixedKeyPair() {
    static const auto kem = [] {
        Bytes seed(64);
        for (size_t i = 0; i < seed.size(); ++i) seed[i] = uint8_t(i);
        return QVMLKEM768::createWithSeed(seed);
    }();
    if (!kem) std::abort();
    return *kem;
}

Bytes resized(const uint8_t* data, size_t size, size_t length) {
    Bytes out(data, data + std::min(size, length));
    out.resize(length, 0);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QVMLKEM768& kem = fixedKeyPair();
    auto asGiven = kem.decapsulate({data, size});
    if (asGiven.has_value() != (size == QV_MLKEM768_CIPHERTEXT_BYTES)) std::abort();

    const Bytes ciphertext = resized(data, size, QV_MLKEM768_CIPHERTEXT_BYTES);
    auto secret = kem.decapsulate(ciphertext);
    if (!secret || secret->size() != QV_MLKEM768_SHARED_SECRET_BYTES) std::abort();
    if (asGiven && asGiven != secret) std::abort();

    const Bytes key = resized(data, size, QV_MLKEM768_ENCAPSULATION_KEY_BYTES);
    Bytes encapsulated, sharedSecret;
    if (!QVMLKEM768::encapsulate(key, Bytes(32, 0x2A), encapsulated, sharedSecret) ||
        encapsulated.size() != QV_MLKEM768_CIPHERTEXT_BYTES ||
        sharedSecret.size() != QV_MLKEM768_SHARED_SECRET_BYTES) {
        std::abort();
    }
    return 0;
}
