#include "blake2b.h"

#include <cstring>

namespace {

constexpr uint64_t kIV[8] = {
    0x6A09E667F3BCC908ULL, 0xBB67AE8584CAA73BULL, 0x3C6EF372FE94F82BULL, 0xA54FF53A5F1D36F1ULL,
    0x510E527FADE682D1ULL, 0x9B05688C2B3E6C1FULL, 0x1F83D9ABFB41BD6BULL, 0x5BE0CD19137E2179ULL,
};

constexpr uint8_t kSigma[12][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
    // Rounds 10 and 11 reuse the first two permutations.
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
};

constexpr size_t kBlockBytes = 128;

struct State {
    uint64_t h[8];
    uint64_t t[2];
    uint64_t f[2];
    uint8_t buf[kBlockBytes];
    size_t buflen;
    size_t outlen;
};

inline uint64_t rotr64(uint64_t x, unsigned n) { return (x >> n) | (x << (64 - n)); }

inline uint64_t load64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

inline void store64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

inline void mix(uint64_t v[16], int a, int b, int c, int d, uint64_t x, uint64_t y) {
    v[a] = v[a] + v[b] + x;
    v[d] = rotr64(v[d] ^ v[a], 32);
    v[c] = v[c] + v[d];
    v[b] = rotr64(v[b] ^ v[c], 24);
    v[a] = v[a] + v[b] + y;
    v[d] = rotr64(v[d] ^ v[a], 16);
    v[c] = v[c] + v[d];
    v[b] = rotr64(v[b] ^ v[c], 63);
}

void compress(State& s, const uint8_t block[kBlockBytes]) {
    uint64_t m[16];
    uint64_t v[16];
    for (int i = 0; i < 16; ++i) m[i] = load64(block + 8 * i);
    for (int i = 0; i < 8; ++i) {
        v[i] = s.h[i];
        v[i + 8] = kIV[i];
    }
    v[12] ^= s.t[0];
    v[13] ^= s.t[1];
    v[14] ^= s.f[0];
    v[15] ^= s.f[1];
    for (const auto& sg : kSigma) {
        mix(v, 0, 4, 8, 12, m[sg[0]], m[sg[1]]);
        mix(v, 1, 5, 9, 13, m[sg[2]], m[sg[3]]);
        mix(v, 2, 6, 10, 14, m[sg[4]], m[sg[5]]);
        mix(v, 3, 7, 11, 15, m[sg[6]], m[sg[7]]);
        mix(v, 0, 5, 10, 15, m[sg[8]], m[sg[9]]);
        mix(v, 1, 6, 11, 12, m[sg[10]], m[sg[11]]);
        mix(v, 2, 7, 8, 13, m[sg[12]], m[sg[13]]);
        mix(v, 3, 4, 9, 14, m[sg[14]], m[sg[15]]);
    }
    for (int i = 0; i < 8; ++i) s.h[i] ^= v[i] ^ v[i + 8];
}

void incrementCounter(State& s, uint64_t n) {
    s.t[0] += n;
    if (s.t[0] < n) ++s.t[1];
}

void update(State& s, const uint8_t* in, size_t len) {
    while (len > 0) {
        // The block in the buffer is compressed only once more input shows
        // it is not the last one.
        if (s.buflen == kBlockBytes) {
            incrementCounter(s, kBlockBytes);
            compress(s, s.buf);
            s.buflen = 0;
        }
        size_t take = kBlockBytes - s.buflen;
        if (take > len) take = len;
        std::memcpy(s.buf + s.buflen, in, take);
        s.buflen += take;
        in += take;
        len -= take;
    }
}

void init(State& s, size_t outlen, const uint8_t* key, size_t keylen) {
    std::memset(&s, 0, sizeof s);
    for (int i = 0; i < 8; ++i) s.h[i] = kIV[i];
    s.h[0] ^= 0x01010000ULL ^ (static_cast<uint64_t>(keylen) << 8) ^ outlen;
    s.outlen = outlen;
    if (keylen > 0) {
        uint8_t block[kBlockBytes] = {};
        std::memcpy(block, key, keylen);
        update(s, block, kBlockBytes);
    }
}

void finish(State& s, uint8_t* out) {
    incrementCounter(s, s.buflen);
    s.f[0] = ~uint64_t{0};
    std::memset(s.buf + s.buflen, 0, kBlockBytes - s.buflen);
    compress(s, s.buf);
    uint8_t full[64];
    for (int i = 0; i < 8; ++i) store64(full + 8 * i, s.h[i]);
    std::memcpy(out, full, s.outlen);
}

}  // namespace

int qv_blake2b_keyed(uint8_t* out, size_t outlen, const void* data, size_t datalen, const void* key,
                     size_t keylen) {
    if (out == nullptr || outlen == 0 || outlen > 64) return -1;
    if (key == nullptr)
        keylen = 0;
    else if (keylen == 0 || keylen > 64)
        return -1;
    if (data == nullptr && datalen != 0) return -1;

    State s;
    init(s, outlen, static_cast<const uint8_t*>(key), keylen);
    if (datalen > 0) update(s, static_cast<const uint8_t*>(data), datalen);
    finish(s, out);
    return 0;
}
