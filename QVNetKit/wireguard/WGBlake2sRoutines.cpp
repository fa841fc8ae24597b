#include "WGBlake2sRoutines.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr uint32_t kIV[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                             0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

constexpr uint8_t kSigma[10][16] = {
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
};

inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline uint32_t load32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void store32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

void initParams(blake2s_state* s, size_t outlen, size_t keylen) {
    std::memset(s, 0, sizeof(*s));
    std::memcpy(s->h, kIV, sizeof(kIV));
    // Parameter block word 0: digest length, key length, fanout 1, depth 1.
    s->h[0] ^= 0x01010000u ^ uint32_t(keylen << 8) ^ uint32_t(outlen);
    s->outlen = uint8_t(outlen);
}

void incrementCounter(blake2s_state* s, uint32_t inc) {
    s->t[0] += inc;
    if (s->t[0] < inc) s->t[1]++;
}

}  // namespace

int blake2s_init(blake2s_state* state, size_t outlen) {
    if (!state || outlen == 0 || outlen > 32) return -1;
    initParams(state, outlen, 0);
    return 0;
}

int blake2s_init_keyed(blake2s_state* state, size_t outlen, const void* key, size_t keylen) {
    if (!state || !key || outlen == 0 || outlen > 32 || keylen == 0 || keylen > 32) return -1;
    initParams(state, outlen, keylen);
    uint8_t block[64] = {};
    std::memcpy(block, key, keylen);
    blake2s_update(state, block, sizeof(block));
    sodium_memzero(block, sizeof(block));
    return 0;
}

int blake2s_compress(blake2s_state* s, const uint8_t block[64]) {
    uint32_t m[16];
    uint32_t v[16];
    for (int i = 0; i < 16; ++i) m[i] = load32(block + 4 * i);
    for (int i = 0; i < 8; ++i) v[i] = s->h[i];
    for (int i = 0; i < 8; ++i) v[i + 8] = kIV[i];
    v[12] ^= s->t[0];
    v[13] ^= s->t[1];
    v[14] ^= s->f[0];
    v[15] ^= s->f[1];
    auto g = [&](int a, int b, int c, int d, uint32_t x, uint32_t y) {
        v[a] = v[a] + v[b] + x;
        v[d] = rotr(v[d] ^ v[a], 16);
        v[c] = v[c] + v[d];
        v[b] = rotr(v[b] ^ v[c], 12);
        v[a] = v[a] + v[b] + y;
        v[d] = rotr(v[d] ^ v[a], 8);
        v[c] = v[c] + v[d];
        v[b] = rotr(v[b] ^ v[c], 7);
    };
    for (const auto& s_ : kSigma) {
        g(0, 4, 8, 12, m[s_[0]], m[s_[1]]);
        g(1, 5, 9, 13, m[s_[2]], m[s_[3]]);
        g(2, 6, 10, 14, m[s_[4]], m[s_[5]]);
        g(3, 7, 11, 15, m[s_[6]], m[s_[7]]);
        g(0, 5, 10, 15, m[s_[8]], m[s_[9]]);
        g(1, 6, 11, 12, m[s_[10]], m[s_[11]]);
        g(2, 7, 8, 13, m[s_[12]], m[s_[13]]);
        g(3, 4, 9, 14, m[s_[14]], m[s_[15]]);
    }
    for (int i = 0; i < 8; ++i) s->h[i] ^= v[i] ^ v[i + 8];
    sodium_memzero(m, sizeof(m));
    sodium_memzero(v, sizeof(v));
    return 0;
}

int blake2s_update(blake2s_state* s, const void* in, size_t inlen) {
    if (!s || (!in && inlen != 0)) return -1;
    const auto* p = static_cast<const uint8_t*>(in);
    while (inlen > 0) {
        // A full block waits until more input shows it is not the last one.
        if (s->buflen == 64) {
            incrementCounter(s, 64);
            blake2s_compress(s, s->buf);
            s->buflen = 0;
        }
        const size_t take = std::min<size_t>(64 - s->buflen, inlen);
        std::memcpy(s->buf + s->buflen, p, take);
        s->buflen += take;
        p += take;
        inlen -= take;
    }
    return 0;
}

int blake2s_final(blake2s_state* s, void* out, size_t outlen) {
    if (!s || !out || outlen < s->outlen) return -1;
    incrementCounter(s, uint32_t(s->buflen));
    s->f[0] = 0xFFFFFFFFu;
    std::memset(s->buf + s->buflen, 0, 64 - s->buflen);
    blake2s_compress(s, s->buf);
    uint8_t full[32];
    for (int i = 0; i < 8; ++i) store32(full + 4 * i, s->h[i]);
    std::memcpy(out, full, s->outlen);
    sodium_memzero(full, sizeof(full));
    return 0;
}

int blake2s_digest(void* out, size_t outlen, const void* in, size_t inlen, const void* key,
                   size_t keylen) {
    if ((!in && inlen != 0) || outlen == 0 || outlen > 32 || !out || keylen > 32 ||
        (!key && keylen != 0))
        return -1;
    blake2s_state s;
    const int started =
        keylen ? blake2s_init_keyed(&s, outlen, key, keylen) : blake2s_init(&s, outlen);
    if (started != 0) return -1;
    blake2s_update(&s, in, inlen);
    const int r = blake2s_final(&s, out, outlen);
    sodium_memzero(&s, sizeof(s));
    return r;
}
