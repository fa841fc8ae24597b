#include "idea_cfb.h"

#include <cstring>

namespace {

// Multiplication modulo 2^16 + 1, where 0 stands for 2^16.
inline uint16_t mul(uint16_t a, uint16_t b) {
    if (a == 0) return static_cast<uint16_t>(1 - b);
    if (b == 0) return static_cast<uint16_t>(1 - a);
    uint32_t p = static_cast<uint32_t>(a) * b;
    uint16_t lo = static_cast<uint16_t>(p);
    uint16_t hi = static_cast<uint16_t>(p >> 16);
    return static_cast<uint16_t>(lo - hi + (lo < hi ? 1 : 0));
}

inline uint16_t load16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline void store16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

}  // namespace

void idea_set_encrypt_key(const uint8_t key[16], uint16_t ek[52]) {
    // Subkeys are successive 16-bit slices of the key, rotated left by 25
    // bits after every eight.
    uint8_t k[16];
    std::memcpy(k, key, 16);
    for (int i = 0; i < 52; ++i) {
        if (i > 0 && i % 8 == 0) {
            uint8_t r[16];
            for (int j = 0; j < 16; ++j) {
                // Rotate by 25 = 3 bytes + 1 bit.
                uint8_t hi = k[(j + 3) % 16];
                uint8_t lo = k[(j + 4) % 16];
                r[j] = static_cast<uint8_t>((hi << 1) | (lo >> 7));
            }
            std::memcpy(k, r, 16);
        }
        ek[i] = load16(k + 2 * (i % 8));
    }
}

void idea_encrypt_block(const uint16_t ek[52], const uint8_t in[8], uint8_t out[8]) {
    uint16_t x1 = load16(in), x2 = load16(in + 2), x3 = load16(in + 4), x4 = load16(in + 6);
    const uint16_t* z = ek;
    for (int round = 0; round < 8; ++round, z += 6) {
        x1 = mul(x1, z[0]);
        x2 = static_cast<uint16_t>(x2 + z[1]);
        x3 = static_cast<uint16_t>(x3 + z[2]);
        x4 = mul(x4, z[3]);
        uint16_t t = mul(x1 ^ x3, z[4]);
        uint16_t u = mul(static_cast<uint16_t>((x2 ^ x4) + t), z[5]);
        t = static_cast<uint16_t>(t + u);
        x1 ^= u;
        x4 ^= t;
        uint16_t swap = x2 ^ t;
        x2 = x3 ^ u;
        x3 = swap;
    }
    // The last round's swap is undone in the output transformation.
    store16(out, mul(x1, z[0]));
    store16(out + 2, static_cast<uint16_t>(x3 + z[1]));
    store16(out + 4, static_cast<uint16_t>(x2 + z[2]));
    store16(out + 6, mul(x4, z[3]));
}

void idea_cfb_init(idea_cfb_state* st, const uint8_t key[16], const uint8_t iv[8]) {
    idea_set_encrypt_key(key, st->ek);
    std::memcpy(st->iv, iv, 8);
    st->num = 0;
}

void idea_cfb64(idea_cfb_state* st, const uint8_t* in, uint8_t* out, size_t len, int enc) {
    unsigned n = st->num;
    for (size_t i = 0; i < len; ++i) {
        if (n == 0) idea_encrypt_block(st->ek, st->iv, st->iv);
        uint8_t c = in[i];
        if (enc) {
            c ^= st->iv[n];
            out[i] = c;
            st->iv[n] = c;
        } else {
            out[i] = c ^ st->iv[n];
            st->iv[n] = c;
        }
        n = (n + 1) & 7;
    }
    st->num = n;
}
