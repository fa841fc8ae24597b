#pragma once
// The AEGIS algorithms once, over a block type supplied by an
// implementation (processor AES instructions or constant-time software).
// Included only by the implementation files.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qv::detail {

struct aegis_implementation {
    const char* name;
    int (*encrypt128l)(uint8_t* c, uint8_t* mac, size_t maclen, const uint8_t* m, size_t mlen,
                       const uint8_t* ad, size_t adlen, const uint8_t* npub, const uint8_t* k);
    int (*decrypt128l)(uint8_t* m, const uint8_t* c, size_t clen, const uint8_t* mac, size_t maclen,
                       const uint8_t* ad, size_t adlen, const uint8_t* npub, const uint8_t* k);
    int (*encrypt256)(uint8_t* c, uint8_t* mac, size_t maclen, const uint8_t* m, size_t mlen,
                      const uint8_t* ad, size_t adlen, const uint8_t* npub, const uint8_t* k);
    int (*decrypt256)(uint8_t* m, const uint8_t* c, size_t clen, const uint8_t* mac, size_t maclen,
                      const uint8_t* ad, size_t adlen, const uint8_t* npub, const uint8_t* k);
};

extern const aegis_implementation aegis_soft_implementation;
// Null where the build has no AES-instruction implementation.
extern const aegis_implementation* const aegis_aesni_implementation;

inline constexpr uint8_t kAegisC0[16] = {0x00, 0x01, 0x01, 0x02, 0x03, 0x05, 0x08, 0x0d,
                                         0x15, 0x22, 0x37, 0x59, 0x90, 0xe9, 0x79, 0x62};
inline constexpr uint8_t kAegisC1[16] = {0xdb, 0x3d, 0x18, 0x55, 0x6d, 0xc2, 0x2f, 0xf1,
                                         0x20, 0x11, 0x31, 0x42, 0x73, 0xb5, 0x28, 0xdd};

inline bool aegis_ct_equal(const uint8_t* a, const uint8_t* b, size_t n) {
    volatile uint8_t d = 0;
    for (size_t i = 0; i < n; ++i) d = static_cast<uint8_t>(d | (a[i] ^ b[i]));
    return d == 0;
}

inline void aegis_le64(uint8_t* out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Ops: `block` type; load(p), store(p, b), xor_(a, b), and_(a, b),
// round(in, rk) (one AES encryption round with round key rk).
template <class Ops>
struct Aegis128L {
    using B = typename Ops::block;
    static constexpr size_t kRate = 32;
    B s[8];

    void update(B m0, B m1) {
        B n0 = Ops::round(s[7], Ops::xor_(s[0], m0));
        B n1 = Ops::round(s[0], s[1]);
        B n2 = Ops::round(s[1], s[2]);
        B n3 = Ops::round(s[2], s[3]);
        B n4 = Ops::round(s[3], Ops::xor_(s[4], m1));
        B n5 = Ops::round(s[4], s[5]);
        B n6 = Ops::round(s[5], s[6]);
        B n7 = Ops::round(s[6], s[7]);
        s[0] = n0, s[1] = n1, s[2] = n2, s[3] = n3, s[4] = n4, s[5] = n5, s[6] = n6, s[7] = n7;
    }

    void init(const uint8_t* key, const uint8_t* nonce) {
        B k = Ops::load(key), n = Ops::load(nonce);
        B c0 = Ops::load(kAegisC0), c1 = Ops::load(kAegisC1);
        s[0] = Ops::xor_(k, n);
        s[1] = c1;
        s[2] = c0;
        s[3] = c1;
        s[4] = Ops::xor_(k, n);
        s[5] = Ops::xor_(k, c0);
        s[6] = Ops::xor_(k, c1);
        s[7] = Ops::xor_(k, c0);
        for (int i = 0; i < 10; ++i) update(n, k);
    }

    void absorb(const uint8_t* a) { update(Ops::load(a), Ops::load(a + 16)); }

    void enc(uint8_t* out, const uint8_t* in) {
        B z0 = Ops::xor_(Ops::xor_(s[6], s[1]), Ops::and_(s[2], s[3]));
        B z1 = Ops::xor_(Ops::xor_(s[2], s[5]), Ops::and_(s[6], s[7]));
        B t0 = Ops::load(in), t1 = Ops::load(in + 16);
        Ops::store(out, Ops::xor_(t0, z0));
        Ops::store(out + 16, Ops::xor_(t1, z1));
        update(t0, t1);
    }

    void dec(uint8_t* out, const uint8_t* in) {
        B z0 = Ops::xor_(Ops::xor_(s[6], s[1]), Ops::and_(s[2], s[3]));
        B z1 = Ops::xor_(Ops::xor_(s[2], s[5]), Ops::and_(s[6], s[7]));
        B o0 = Ops::xor_(Ops::load(in), z0), o1 = Ops::xor_(Ops::load(in + 16), z1);
        Ops::store(out, o0);
        Ops::store(out + 16, o1);
        update(o0, o1);
    }

    void dec_partial(uint8_t* out, const uint8_t* in, size_t n) {
        uint8_t pad[32] = {};
        std::memcpy(pad, in, n);
        B z0 = Ops::xor_(Ops::xor_(s[6], s[1]), Ops::and_(s[2], s[3]));
        B z1 = Ops::xor_(Ops::xor_(s[2], s[5]), Ops::and_(s[6], s[7]));
        Ops::store(pad, Ops::xor_(Ops::load(pad), z0));
        Ops::store(pad + 16, Ops::xor_(Ops::load(pad + 16), z1));
        std::memcpy(out, pad, n);
        std::memset(pad + n, 0, 32 - n);
        update(Ops::load(pad), Ops::load(pad + 16));
    }

    void finalize(uint8_t* mac, size_t maclen, uint64_t adlen, uint64_t mlen) {
        uint8_t lens[16];
        aegis_le64(lens, adlen * 8);
        aegis_le64(lens + 8, mlen * 8);
        B t = Ops::xor_(s[2], Ops::load(lens));
        for (int i = 0; i < 7; ++i) update(t, t);
        if (maclen == 16) {
            B tag = Ops::xor_(Ops::xor_(Ops::xor_(s[0], s[1]), Ops::xor_(s[2], s[3])),
                              Ops::xor_(Ops::xor_(s[4], s[5]), s[6]));
            Ops::store(mac, tag);
        } else {
            Ops::store(mac, Ops::xor_(Ops::xor_(s[0], s[1]), Ops::xor_(s[2], s[3])));
            Ops::store(mac + 16, Ops::xor_(Ops::xor_(s[4], s[5]), Ops::xor_(s[6], s[7])));
        }
    }
};

template <class Ops>
struct Aegis256 {
    using B = typename Ops::block;
    static constexpr size_t kRate = 16;
    B s[6];

    void update(B m) {
        B n0 = Ops::round(s[5], Ops::xor_(s[0], m));
        B n1 = Ops::round(s[0], s[1]);
        B n2 = Ops::round(s[1], s[2]);
        B n3 = Ops::round(s[2], s[3]);
        B n4 = Ops::round(s[3], s[4]);
        B n5 = Ops::round(s[4], s[5]);
        s[0] = n0, s[1] = n1, s[2] = n2, s[3] = n3, s[4] = n4, s[5] = n5;
    }

    void init(const uint8_t* key, const uint8_t* nonce) {
        B k0 = Ops::load(key), k1 = Ops::load(key + 16);
        B n0 = Ops::load(nonce), n1 = Ops::load(nonce + 16);
        B c0 = Ops::load(kAegisC0), c1 = Ops::load(kAegisC1);
        B kn0 = Ops::xor_(k0, n0), kn1 = Ops::xor_(k1, n1);
        s[0] = kn0;
        s[1] = kn1;
        s[2] = c1;
        s[3] = c0;
        s[4] = Ops::xor_(k0, c0);
        s[5] = Ops::xor_(k1, c1);
        for (int i = 0; i < 4; ++i) {
            update(k0);
            update(k1);
            update(kn0);
            update(kn1);
        }
    }

    void absorb(const uint8_t* a) { update(Ops::load(a)); }

    B keystream() const {
        return Ops::xor_(Ops::xor_(Ops::xor_(s[1], s[4]), s[5]), Ops::and_(s[2], s[3]));
    }

    void enc(uint8_t* out, const uint8_t* in) {
        B z = keystream();
        B t = Ops::load(in);
        Ops::store(out, Ops::xor_(t, z));
        update(t);
    }

    void dec(uint8_t* out, const uint8_t* in) {
        B x = Ops::xor_(Ops::load(in), keystream());
        Ops::store(out, x);
        update(x);
    }

    void dec_partial(uint8_t* out, const uint8_t* in, size_t n) {
        uint8_t pad[16] = {};
        std::memcpy(pad, in, n);
        Ops::store(pad, Ops::xor_(Ops::load(pad), keystream()));
        std::memcpy(out, pad, n);
        std::memset(pad + n, 0, 16 - n);
        update(Ops::load(pad));
    }

    void finalize(uint8_t* mac, size_t maclen, uint64_t adlen, uint64_t mlen) {
        uint8_t lens[16];
        aegis_le64(lens, adlen * 8);
        aegis_le64(lens + 8, mlen * 8);
        B t = Ops::xor_(s[3], Ops::load(lens));
        for (int i = 0; i < 7; ++i) update(t);
        if (maclen == 16) {
            B tag = Ops::xor_(Ops::xor_(Ops::xor_(s[0], s[1]), Ops::xor_(s[2], s[3])),
                              Ops::xor_(s[4], s[5]));
            Ops::store(mac, tag);
        } else {
            Ops::store(mac, Ops::xor_(Ops::xor_(s[0], s[1]), s[2]));
            Ops::store(mac + 16, Ops::xor_(Ops::xor_(s[3], s[4]), s[5]));
        }
    }
};

// The message walk both variants share: associated data then the message,
// each in whole blocks of the variant's rate with a zero-padded tail.
// State: kRate, init, absorb, enc, dec, dec_partial, finalize.
template <class State>
void aegis_absorb_all(State& st, const uint8_t* ad, size_t adlen) {
    constexpr size_t R = State::kRate;
    size_t i = 0;
    for (; i + R <= adlen; i += R) st.absorb(ad + i);
    if (i < adlen) {
        uint8_t pad[R] = {};
        std::memcpy(pad, ad + i, adlen - i);
        st.absorb(pad);
    }
}

template <class State>
int aegis_encrypt(uint8_t* c, uint8_t* mac, size_t maclen, const uint8_t* m, size_t mlen,
                  const uint8_t* ad, size_t adlen, const uint8_t* npub, const uint8_t* k) {
    constexpr size_t R = State::kRate;
    State st;
    st.init(k, npub);
    aegis_absorb_all(st, ad, adlen);
    size_t i = 0;
    for (; i + R <= mlen; i += R) st.enc(c + i, m + i);
    if (i < mlen) {
        uint8_t pad[R] = {};
        std::memcpy(pad, m + i, mlen - i);
        st.enc(pad, pad);
        std::memcpy(c + i, pad, mlen - i);
    }
    st.finalize(mac, maclen, adlen, mlen);
    return 0;
}

template <class State>
int aegis_decrypt(uint8_t* m, const uint8_t* c, size_t clen, const uint8_t* mac, size_t maclen,
                  const uint8_t* ad, size_t adlen, const uint8_t* npub, const uint8_t* k) {
    constexpr size_t R = State::kRate;
    State st;
    st.init(k, npub);
    aegis_absorb_all(st, ad, adlen);
    size_t i = 0;
    for (; i + R <= clen; i += R) st.dec(m + i, c + i);
    if (i < clen) st.dec_partial(m + i, c + i, clen - i);
    uint8_t expected[32];
    st.finalize(expected, maclen, adlen, clen);
    if (!aegis_ct_equal(expected, mac, maclen)) {
        if (clen) std::memset(m, 0, clen);
        return -1;
    }
    return 0;
}

template <class Ops>
constexpr aegis_implementation make_aegis_implementation(const char* name) {
    return {name, &aegis_encrypt<Aegis128L<Ops>>, &aegis_decrypt<Aegis128L<Ops>>,
            &aegis_encrypt<Aegis256<Ops>>, &aegis_decrypt<Aegis256<Ops>>};
}

}  // namespace qv::detail
