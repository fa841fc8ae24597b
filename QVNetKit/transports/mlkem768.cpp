#include "mlkem768.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>
#include <span>
#include <vector>

namespace {

constexpr int kN = 256;
constexpr int kK = 3;
constexpr uint32_t kQ = 3329;
constexpr unsigned kDu = 10;
constexpr unsigned kDv = 4;
constexpr size_t kPolyBytes = 384;                   // one polynomial in 12-bit form
constexpr size_t kPolyVecBytes = kK * kPolyBytes;    // 1152: t-hat, s-hat
constexpr size_t kCiphertextUBytes = kK * 32 * kDu;  // 960
constexpr size_t kCiphertextVBytes = 32 * kDv;       // 128
constexpr size_t kSymBytes = 32;
constexpr size_t kShake128Rate = 168;

static_assert(kPolyVecBytes + kSymBytes == QV_MLKEM768_ENCAPSULATION_KEY_BYTES);
static_assert(kCiphertextUBytes + kCiphertextVBytes == QV_MLKEM768_CIPHERTEXT_BYTES);
static_assert(kPolyVecBytes + QV_MLKEM768_ENCAPSULATION_KEY_BYTES + 2 * kSymBytes ==
              QV_MLKEM768_DECAPSULATION_KEY_BYTES);

// Coefficients are kept canonical, in [0, q).
using Poly = std::array<uint16_t, kN>;
using PolyVec = std::array<Poly, kK>;

// --- arithmetic modulo q, without data-dependent division or branches

// floor(a / q) for any 32-bit a: the multiply-shift is off by at most one,
// and the correction is a mask, so the timing does not depend on a.
constexpr uint32_t divq(uint32_t a) {
    uint32_t t = uint32_t((uint64_t(a) * 1290167u) >> 32);  // floor(2^32 / q)
    uint32_t r = a - t * kQ;                                // in [0, 2q)
    return t + ((kQ - 1 - r) >> 31);
}

constexpr uint16_t reduce(uint32_t a) { return uint16_t(a - divq(a) * kQ); }

// x in [0, 2q) to [0, q).
constexpr uint16_t subtractQIfNeeded(uint32_t x) {
    uint32_t y = x - kQ;
    return uint16_t(y + (kQ & (0u - (y >> 31))));
}

constexpr uint16_t addq(uint16_t a, uint16_t b) { return subtractQIfNeeded(uint32_t(a) + b); }
constexpr uint16_t subq(uint16_t a, uint16_t b) { return subtractQIfNeeded(uint32_t(a) + kQ - b); }
constexpr uint16_t mulq(uint32_t a, uint32_t b) { return reduce(a * b); }

constexpr uint32_t powq(uint32_t base, unsigned e) {
    uint32_t r = 1;
    for (unsigned i = 0; i < e; ++i) r = r * base % kQ;
    return r;
}

constexpr unsigned bitReverse7(unsigned i) {
    unsigned r = 0;
    for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1u) << (6 - b);
    return r;
}

// 17 is the primitive 256th root of unity modulo q the standard fixes.
constexpr uint32_t kZeta = 17;

// zeta^BitRev7(i), the twiddles of the NTT and its inverse.
constexpr std::array<uint16_t, 128> kZetas = [] {
    std::array<uint16_t, 128> z{};
    for (unsigned i = 0; i < 128; ++i) z[i] = uint16_t(powq(kZeta, bitReverse7(i)));
    return z;
}();

// zeta^(2 BitRev7(i) + 1), the moduli X^2 - gamma of the base-case products.
constexpr std::array<uint16_t, 128> kGammas = [] {
    std::array<uint16_t, 128> g{};
    for (unsigned i = 0; i < 128; ++i) g[i] = uint16_t(powq(kZeta, 2 * bitReverse7(i) + 1));
    return g;
}();

static_assert(kZetas[1] == 1729 && kGammas[0] == 17 && kGammas[1] == kQ - 17);

void ntt(Poly& f) {
    unsigned i = 1;
    for (int len = 128; len >= 2; len /= 2) {
        for (int start = 0; start < kN; start += 2 * len) {
            const uint16_t zeta = kZetas[i++];
            for (int j = start; j < start + len; ++j) {
                const uint16_t t = mulq(zeta, f[j + len]);
                f[j + len] = subq(f[j], t);
                f[j] = addq(f[j], t);
            }
        }
    }
}

void inverseNtt(Poly& f) {
    unsigned i = 127;
    for (int len = 2; len <= 128; len *= 2) {
        for (int start = 0; start < kN; start += 2 * len) {
            const uint16_t zeta = kZetas[i--];
            for (int j = start; j < start + len; ++j) {
                const uint16_t t = f[j];
                f[j] = addq(t, f[j + len]);
                f[j + len] = mulq(zeta, subq(f[j + len], t));
            }
        }
    }
    for (auto& c : f) c = mulq(c, 3303);  // 128^-1 mod q
}

// h += f * g in the NTT domain: 128 products modulo X^2 - gamma.
void multiplyNttsAccumulate(Poly& h, const Poly& f, const Poly& g) {
    for (int i = 0; i < 128; ++i) {
        const uint32_t a0 = f[2 * i], a1 = f[2 * i + 1], b0 = g[2 * i], b1 = g[2 * i + 1];
        const uint16_t c0 = reduce(a0 * b0 + uint32_t(mulq(a1, b1)) * kGammas[i]);
        const uint16_t c1 = reduce(a0 * b1 + a1 * b0);
        h[2 * i] = addq(h[2 * i], c0);
        h[2 * i + 1] = addq(h[2 * i + 1], c1);
    }
}

void addTo(Poly& f, const Poly& g) {
    for (int i = 0; i < kN; ++i) f[i] = addq(f[i], g[i]);
}

// --- encodings

// ByteEncode_d: d-bit integers packed little-endian, 32 d bytes.
void byteEncode(uint8_t* out, const Poly& f, unsigned d) {
    uint64_t acc = 0;
    unsigned bits = 0;
    for (int i = 0; i < kN; ++i) {
        acc |= uint64_t(f[i]) << bits;
        bits += d;
        while (bits >= 8) {
            *out++ = uint8_t(acc);
            acc >>= 8;
            bits -= 8;
        }
    }
}

// ByteDecode_d; 12-bit values are taken modulo q, as the standard does.
void byteDecode(Poly& f, const uint8_t* in, unsigned d) {
    uint64_t acc = 0;
    unsigned bits = 0;
    const uint32_t mask = (1u << d) - 1;
    for (int i = 0; i < kN; ++i) {
        while (bits < d) {
            acc |= uint64_t(*in++) << bits;
            bits += 8;
        }
        const uint32_t v = uint32_t(acc) & mask;
        f[i] = d == 12 ? subtractQIfNeeded(v) : uint16_t(v);
        acc >>= d;
        bits -= d;
    }
}

// round(2^d x / q) mod 2^d; q is odd, so no value lies half-way.
void compress(Poly& f, unsigned d) {
    for (auto& c : f) c = uint16_t(divq((uint32_t(c) << d) + kQ / 2) & ((1u << d) - 1));
}

// round(q y / 2^d).
void decompress(Poly& f, unsigned d) {
    for (auto& c : f) c = uint16_t((uint32_t(c) * kQ + (1u << (d - 1))) >> d);
}

// --- hashes (FIPS 202, from OpenSSL)

[[noreturn]] void hashContextUnavailable() { _exit(111); }

const EVP_MD* fetched(const char* name) {
    const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    if (!md) hashContextUnavailable();
    return md;
}

const EVP_MD* sha3_256() {
    static const EVP_MD* md = fetched("SHA3-256");
    return md;
}
const EVP_MD* sha3_512() {
    static const EVP_MD* md = fetched("SHA3-512");
    return md;
}
const EVP_MD* shake128() {
    static const EVP_MD* md = fetched("SHAKE128");
    return md;
}
const EVP_MD* shake256() {
    static const EVP_MD* md = fetched("SHAKE256");
    return md;
}

// One hash of the concatenated parts; `out` is filled whole, by squeezing
// for the SHAKEs.
void digest(const EVP_MD* md, std::initializer_list<std::span<const uint8_t>> parts,
            std::span<uint8_t> out) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx || EVP_DigestInit_ex(ctx, md, nullptr) != 1) hashContextUnavailable();
    for (auto part : parts) {
        if (EVP_DigestUpdate(ctx, part.data(), part.size()) != 1) hashContextUnavailable();
    }
    const bool xof = (EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF) != 0;
    const int ok = xof ? EVP_DigestFinalXOF(ctx, out.data(), out.size())
                       : EVP_DigestFinal_ex(ctx, out.data(), nullptr);
    EVP_MD_CTX_free(ctx);
    if (ok != 1) hashContextUnavailable();
}

std::span<const uint8_t> bytes(const uint8_t* p, size_t n) { return {p, n}; }

// --- sampling

// The squeezed stream is the one heap block besides OpenSSL's contexts, and
// runs out of memory the same way.
void resizeStream(std::vector<uint8_t>& stream, size_t length) {
    try {
        stream.resize(length);
    } catch (const std::bad_alloc&) {
        hashContextUnavailable();
    }
}

// SampleNTT(rho || j || i): rejection sampling of 12-bit candidates from
// SHAKE128. OpenSSL 3.0 squeezes once per context, so when the first output
// runs short a longer one is computed and parsing resumes where it stopped;
// the prefix is the same stream.
void sampleNtt(Poly& a, const uint8_t* rho, uint8_t j, uint8_t i) {
    uint8_t input[kSymBytes + 2];
    std::memcpy(input, rho, kSymBytes);
    input[kSymBytes] = j;
    input[kSymBytes + 1] = i;
    std::vector<uint8_t> stream;
    resizeStream(stream, 3 * kShake128Rate);
    size_t pos = 0;
    int count = 0;
    for (;;) {
        digest(shake128(), {bytes(input, sizeof input)}, stream);
        for (; count < kN && pos + 3 <= stream.size(); pos += 3) {
            const uint32_t d1 = stream[pos] | uint32_t(stream[pos + 1] & 0x0F) << 8;
            const uint32_t d2 = stream[pos + 1] >> 4 | uint32_t(stream[pos + 2]) << 4;
            if (d1 < kQ) a[count++] = uint16_t(d1);
            if (d2 < kQ && count < kN) a[count++] = uint16_t(d2);
        }
        if (count == kN) return;
        resizeStream(stream, stream.size() + 2 * kShake128Rate);
    }
}

using Matrix = std::array<PolyVec, kK>;

void generateMatrix(Matrix& a, const uint8_t* rho) {
    for (int i = 0; i < kK; ++i)
        for (int j = 0; j < kK; ++j) sampleNtt(a[i][j], rho, uint8_t(j), uint8_t(i));
}

// SamplePolyCBD_2(PRF_2(seed, n)).
void sampleCbd2(Poly& f, const uint8_t* seed, uint8_t n) {
    uint8_t buf[64 * 2];
    digest(shake256(), {bytes(seed, kSymBytes), bytes(&n, 1)}, buf);
    for (int i = 0; i < kN; ++i) {
        const unsigned nibble = (buf[i / 2] >> (4 * (i & 1))) & 0x0F;
        const unsigned x = (nibble & 1) + ((nibble >> 1) & 1);
        const unsigned y = ((nibble >> 2) & 1) + ((nibble >> 3) & 1);
        f[i] = subtractQIfNeeded(x + kQ - y);
    }
    OPENSSL_cleanse(buf, sizeof buf);
}

// --- K-PKE

void kpkeKeyGen(uint8_t* ek, uint8_t* dkPke, const uint8_t* d) {
    uint8_t rhoSigma[64];
    const uint8_t k = kK;
    digest(sha3_512(), {bytes(d, kSymBytes), bytes(&k, 1)}, rhoSigma);
    const uint8_t* rho = rhoSigma;
    const uint8_t* sigma = rhoSigma + kSymBytes;

    Matrix a;
    generateMatrix(a, rho);
    PolyVec s, e;
    uint8_t n = 0;
    for (auto& p : s) sampleCbd2(p, sigma, n++);
    for (auto& p : e) sampleCbd2(p, sigma, n++);
    for (auto& p : s) ntt(p);
    for (auto& p : e) ntt(p);

    for (int i = 0; i < kK; ++i) {
        Poly t = e[i];
        for (int j = 0; j < kK; ++j) multiplyNttsAccumulate(t, a[i][j], s[j]);
        byteEncode(ek + i * kPolyBytes, t, 12);
        byteEncode(dkPke + i * kPolyBytes, s[i], 12);
    }
    std::memcpy(ek + kPolyVecBytes, rho, kSymBytes);
    OPENSSL_cleanse(rhoSigma, sizeof rhoSigma);
    OPENSSL_cleanse(s.data(), sizeof s);
    OPENSSL_cleanse(e.data(), sizeof e);
}

void kpkeEncrypt(uint8_t* c, const uint8_t* ek, const uint8_t* m, const uint8_t* r) {
    PolyVec t;
    for (int i = 0; i < kK; ++i) byteDecode(t[i], ek + i * kPolyBytes, 12);
    Matrix a;
    generateMatrix(a, ek + kPolyVecBytes);

    PolyVec y, e1;
    Poly e2;
    uint8_t n = 0;
    for (auto& p : y) sampleCbd2(p, r, n++);
    for (auto& p : e1) sampleCbd2(p, r, n++);
    sampleCbd2(e2, r, n);
    for (auto& p : y) ntt(p);

    for (int i = 0; i < kK; ++i) {
        Poly u{};
        for (int j = 0; j < kK; ++j) multiplyNttsAccumulate(u, a[j][i], y[j]);
        inverseNtt(u);
        addTo(u, e1[i]);
        compress(u, kDu);
        byteEncode(c + i * 32 * kDu, u, kDu);
    }

    Poly v{};
    for (int j = 0; j < kK; ++j) multiplyNttsAccumulate(v, t[j], y[j]);
    inverseNtt(v);
    addTo(v, e2);
    Poly mu;
    byteDecode(mu, m, 1);
    decompress(mu, 1);
    addTo(v, mu);
    compress(v, kDv);
    byteEncode(c + kCiphertextUBytes, v, kDv);

    OPENSSL_cleanse(y.data(), sizeof y);
    OPENSSL_cleanse(e1.data(), sizeof e1);
    OPENSSL_cleanse(e2.data(), sizeof e2);
    OPENSSL_cleanse(mu.data(), sizeof mu);
    OPENSSL_cleanse(v.data(), sizeof v);
}

void kpkeDecrypt(uint8_t* m, const uint8_t* dkPke, const uint8_t* c) {
    Poly w{};
    for (int i = 0; i < kK; ++i) {
        Poly u, s;
        byteDecode(u, c + i * 32 * kDu, kDu);
        decompress(u, kDu);
        ntt(u);
        byteDecode(s, dkPke + i * kPolyBytes, 12);
        multiplyNttsAccumulate(w, s, u);
        OPENSSL_cleanse(s.data(), sizeof s);
    }
    inverseNtt(w);
    Poly v;
    byteDecode(v, c + kCiphertextUBytes, kDv);
    decompress(v, kDv);
    for (int i = 0; i < kN; ++i) w[i] = subq(v[i], w[i]);
    compress(w, 1);
    byteEncode(m, w, 1);
    OPENSSL_cleanse(w.data(), sizeof w);
}

// arc4random_buf cannot fail: when neither source gives randomness the
// process stops rather than go on with predictable keys.
void randomBytes(uint8_t* out, size_t length) {
    if (RAND_bytes(out, int(length)) == 1) return;
    if (getrandom(out, length, 0) == ssize_t(length)) return;
    std::abort();
}

}  // namespace

int qv_mlkem768_keypair_from_seed(qv_mlkem768_encapsulation_key& encapsulationKey,
                                  qv_mlkem768_decapsulation_key& decapsulationKey,
                                  const qv_mlkem768_seed& seed) {
    uint8_t* dk = decapsulationKey.data();
    kpkeKeyGen(encapsulationKey.data(), dk, seed.data());
    std::memcpy(dk + kPolyVecBytes, encapsulationKey.data(), encapsulationKey.size());
    uint8_t* h = dk + kPolyVecBytes + encapsulationKey.size();
    digest(sha3_256(), {encapsulationKey}, {h, kSymBytes});
    std::memcpy(h + kSymBytes, seed.data() + kSymBytes, kSymBytes);
    return 0;
}

int qv_mlkem768_keypair(qv_mlkem768_encapsulation_key& encapsulationKey,
                        qv_mlkem768_decapsulation_key& decapsulationKey) {
    qv_mlkem768_seed seed;
    randomBytes(seed.data(), seed.size());
    qv_mlkem768_keypair_from_seed(encapsulationKey, decapsulationKey, seed);
    OPENSSL_cleanse(seed.data(), seed.size());
    return 0;
}

int qv_mlkem768_encaps_with_coins(qv_mlkem768_ciphertext& ciphertext,
                                  qv_mlkem768_shared_secret& sharedSecret,
                                  const qv_mlkem768_encapsulation_key& encapsulationKey,
                                  const qv_mlkem768_coins& coins) {
    uint8_t h[kSymBytes];
    digest(sha3_256(), {encapsulationKey}, h);
    uint8_t kr[64];
    digest(sha3_512(), {coins, bytes(h, sizeof h)}, kr);
    kpkeEncrypt(ciphertext.data(), encapsulationKey.data(), coins.data(), kr + kSymBytes);
    std::memcpy(sharedSecret.data(), kr, kSymBytes);
    OPENSSL_cleanse(kr, sizeof kr);
    return 0;
}

int qv_mlkem768_encaps(qv_mlkem768_ciphertext& ciphertext, qv_mlkem768_shared_secret& sharedSecret,
                       const qv_mlkem768_encapsulation_key& encapsulationKey) {
    qv_mlkem768_coins coins;
    randomBytes(coins.data(), coins.size());
    qv_mlkem768_encaps_with_coins(ciphertext, sharedSecret, encapsulationKey, coins);
    OPENSSL_cleanse(coins.data(), coins.size());
    return 0;
}

int qv_mlkem768_decaps(qv_mlkem768_shared_secret& sharedSecret,
                       const qv_mlkem768_ciphertext& ciphertext,
                       const qv_mlkem768_decapsulation_key& decapsulationKey) {
    const uint8_t* dkPke = decapsulationKey.data();
    const uint8_t* ek = dkPke + kPolyVecBytes;
    const uint8_t* h = ek + QV_MLKEM768_ENCAPSULATION_KEY_BYTES;
    const uint8_t* z = h + kSymBytes;

    uint8_t m[kSymBytes];
    kpkeDecrypt(m, dkPke, ciphertext.data());
    uint8_t kr[64];
    digest(sha3_512(), {bytes(m, sizeof m), bytes(h, kSymBytes)}, kr);
    uint8_t rejection[kSymBytes];
    digest(shake256(), {bytes(z, kSymBytes), ciphertext}, rejection);
    qv_mlkem768_ciphertext reencrypted;
    kpkeEncrypt(reencrypted.data(), ek, m, kr + kSymBytes);

    // All ones when the ciphertexts differ; the barrier keeps the compiler
    // from turning the select below into a branch on it.
    uint32_t differ =
        uint32_t(CRYPTO_memcmp(ciphertext.data(), reencrypted.data(), ciphertext.size()));
    uint32_t mask = 0u - ((differ | (0u - differ)) >> 31);
    __asm__("" : "+r"(mask));
    for (size_t i = 0; i < kSymBytes; ++i) {
        sharedSecret[i] = uint8_t(kr[i] ^ (uint8_t(mask) & (kr[i] ^ rejection[i])));
    }
    OPENSSL_cleanse(m, sizeof m);
    OPENSSL_cleanse(kr, sizeof kr);
    OPENSSL_cleanse(rejection, sizeof rejection);
    return 0;
}
