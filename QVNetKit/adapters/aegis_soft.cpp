// AEGIS with the AES round computed in software, in constant time: the
// S-box is the GF(2^8) inverse by exponentiation with masked arithmetic
// followed by the affine map, so no table is indexed by secret bytes. Serves
// processors without AES instructions.

#include "aegis_impl.h"

namespace qv::detail {
namespace {

inline uint8_t xtime(uint8_t a) {
    return static_cast<uint8_t>((a << 1) ^ (0x1b & static_cast<uint8_t>(-(a >> 7))));
}

inline uint8_t gf_mul(uint8_t a, uint8_t b) {
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i) {
        r ^= static_cast<uint8_t>(a & static_cast<uint8_t>(-(b & 1)));
        b >>= 1;
        a = xtime(a);
    }
    return r;
}

inline uint8_t rotl8(uint8_t x, int n) { return static_cast<uint8_t>((x << n) | (x >> (8 - n))); }

inline uint8_t sbox(uint8_t x) {
    // x^254 (0 maps to 0): 254 = 0b11111110.
    uint8_t x2 = gf_mul(x, x);
    uint8_t x3 = gf_mul(x2, x);
    uint8_t x6 = gf_mul(x3, x3);
    uint8_t x12 = gf_mul(x6, x6);
    uint8_t x15 = gf_mul(x12, x3);
    uint8_t x30 = gf_mul(x15, x15);
    uint8_t x60 = gf_mul(x30, x30);
    uint8_t x120 = gf_mul(x60, x60);
    uint8_t x240 = gf_mul(x120, x120);
    uint8_t x252 = gf_mul(x240, x12);
    uint8_t inv = gf_mul(x252, x2);
    return static_cast<uint8_t>(inv ^ rotl8(inv, 1) ^ rotl8(inv, 2) ^ rotl8(inv, 3) ^
                                rotl8(inv, 4) ^ 0x63);
}

struct SoftOps {
    struct block {
        uint8_t b[16];
    };
    static block load(const uint8_t* p) {
        block r;
        std::memcpy(r.b, p, 16);
        return r;
    }
    static void store(uint8_t* p, const block& v) { std::memcpy(p, v.b, 16); }
    static block xor_(const block& a, const block& c) {
        block r;
        for (int i = 0; i < 16; ++i) r.b[i] = a.b[i] ^ c.b[i];
        return r;
    }
    static block and_(const block& a, const block& c) {
        block r;
        for (int i = 0; i < 16; ++i) r.b[i] = a.b[i] & c.b[i];
        return r;
    }
    // SubBytes, ShiftRows, MixColumns, AddRoundKey; bytes in column order.
    static block round(const block& in, const block& rk) {
        uint8_t t[16];
        for (int c = 0; c < 4; ++c)
            for (int r = 0; r < 4; ++r) t[4 * c + r] = sbox(in.b[4 * ((c + r) % 4) + r]);
        block out;
        for (int c = 0; c < 4; ++c) {
            uint8_t a0 = t[4 * c], a1 = t[4 * c + 1], a2 = t[4 * c + 2], a3 = t[4 * c + 3];
            uint8_t all = a0 ^ a1 ^ a2 ^ a3;
            out.b[4 * c] = static_cast<uint8_t>(a0 ^ all ^ xtime(a0 ^ a1)) ^ rk.b[4 * c];
            out.b[4 * c + 1] = static_cast<uint8_t>(a1 ^ all ^ xtime(a1 ^ a2)) ^ rk.b[4 * c + 1];
            out.b[4 * c + 2] = static_cast<uint8_t>(a2 ^ all ^ xtime(a2 ^ a3)) ^ rk.b[4 * c + 2];
            out.b[4 * c + 3] = static_cast<uint8_t>(a3 ^ all ^ xtime(a3 ^ a0)) ^ rk.b[4 * c + 3];
        }
        return out;
    }
};

}  // namespace

const aegis_implementation aegis_soft_implementation = make_aegis_implementation<SoftOps>("soft");

}  // namespace qv::detail
