#include "websocket_mask.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

void websocket_mask_bytes(uint8_t* buffer, size_t length, const uint8_t key[4]) {
    const size_t head = (16 - (reinterpret_cast<uintptr_t>(buffer) & 15)) & 15;
    if (length < head + 32) {
        for (size_t i = 0; i < length; ++i) buffer[i] ^= key[i & 3];
        return;
    }
    // The key repeated, in the phase the first aligned byte needs.
    alignas(16) uint8_t pattern[32];
    for (size_t i = 0; i < sizeof pattern; ++i) pattern[i] = key[(head + i) & 3];
    for (size_t i = 0; i < head; ++i) buffer[i] ^= key[i & 3];

    uint8_t* block = buffer + head;
    const size_t blocks = (length - head) / 32;
#if defined(__SSE2__)
    const __m128i mask = _mm_load_si128(reinterpret_cast<const __m128i*>(pattern));
    for (size_t b = 0; b < blocks; ++b, block += 32) {
        auto* low = reinterpret_cast<__m128i*>(block);
        auto* high = reinterpret_cast<__m128i*>(block + 16);
        _mm_store_si128(low, _mm_xor_si128(_mm_load_si128(low), mask));
        _mm_store_si128(high, _mm_xor_si128(_mm_load_si128(high), mask));
    }
#else
    uint64_t mask;
    std::memcpy(&mask, pattern, sizeof mask);
    for (size_t b = 0; b < blocks; ++b, block += 32) {
        for (size_t w = 0; w < 32; w += 8) {
            uint64_t word;
            std::memcpy(&word, block + w, sizeof word);
            word ^= mask;
            std::memcpy(block + w, &word, sizeof word);
        }
    }
#endif
    const size_t tail = (length - head) % 32;
    for (size_t i = 0; i < tail; ++i) block[i] ^= pattern[i & 3];
}
