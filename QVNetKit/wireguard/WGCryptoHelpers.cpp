#include "WGCryptoHelpers.h"

#include <sodium.h>

#include <cstring>

#include "WGSecureBuffer.h"

void WGCryptoHelpers::hash(const uint8_t* bytes, size_t length, uint8_t out[32]) {
    blake2s_digest(out, 32, bytes, length, nullptr, 0);
}

std::vector<uint8_t> WGCryptoHelpers::hash(const std::vector<uint8_t>& data) {
    std::vector<uint8_t> out(32);
    hash(data.data(), data.size(), out.data());
    return out;
}

std::vector<uint8_t> WGCryptoHelpers::hashA(const uint8_t* a, size_t aLen, const uint8_t* b,
                                            size_t bLen) {
    std::vector<uint8_t> out(32);
    blake2s_state s;
    blake2s_init(&s, 32);
    blake2s_update(&s, a, aLen);
    blake2s_update(&s, b, bLen);
    blake2s_final(&s, out.data(), 32);
    sodium_memzero(&s, sizeof(s));
    return out;
}

void WGCryptoHelpers::hmacWithKey(const uint8_t* key, size_t keyLen, const uint8_t* data,
                                  size_t dataLen, uint8_t out[32]) {
    uint8_t ipad[64];
    uint8_t opad[64];
    uint8_t hashedKey[32];
    uint8_t inner[32];
    std::memset(ipad, 0x36, sizeof(ipad));
    std::memset(opad, 0x5C, sizeof(opad));
    if (keyLen > 64) {
        hash(key, keyLen, hashedKey);
        key = hashedKey;
        keyLen = 32;
    }
    for (size_t i = 0; i < keyLen; ++i) {
        ipad[i] ^= key[i];
        opad[i] ^= key[i];
    }
    blake2s_state s;
    blake2s_init(&s, 32);
    blake2s_update(&s, ipad, 64);
    blake2s_update(&s, data, dataLen);
    blake2s_final(&s, inner, 32);
    blake2s_init(&s, 32);
    blake2s_update(&s, opad, 64);
    blake2s_update(&s, inner, 32);
    blake2s_final(&s, out, 32);
    sodium_memzero(&s, sizeof(s));
    sodium_memzero(ipad, sizeof(ipad));
    sodium_memzero(opad, sizeof(opad));
    sodium_memzero(inner, sizeof(inner));
    sodium_memzero(hashedKey, sizeof(hashedKey));
}

std::vector<uint8_t> WGCryptoHelpers::hmacWithKey(const std::vector<uint8_t>& key,
                                                  const std::vector<uint8_t>& data) {
    std::vector<uint8_t> out(32);
    hmacWithKey(key.data(), key.size(), data.data(), data.size(), out.data());
    return out;
}

namespace {

// t1, t2, t3 of the protocol's HKDF; a null output is not computed.
void kdf(const uint8_t* key, size_t keyLen, const uint8_t* data, size_t dataLen, uint8_t* t1,
         uint8_t* t2, uint8_t* t3) {
    uint8_t t0[32];
    uint8_t in[33];
    uint8_t prev[32];
    WGCryptoHelpers::hmacWithKey(key, keyLen, data, dataLen, t0);
    in[0] = 0x01;
    WGCryptoHelpers::hmacWithKey(t0, 32, in, 1, prev);
    std::memcpy(t1, prev, 32);
    if (t2) {
        std::memcpy(in, prev, 32);
        in[32] = 0x02;
        WGCryptoHelpers::hmacWithKey(t0, 32, in, 33, prev);
        std::memcpy(t2, prev, 32);
    }
    if (t2 && t3) {
        std::memcpy(in, prev, 32);
        in[32] = 0x03;
        WGCryptoHelpers::hmacWithKey(t0, 32, in, 33, prev);
        std::memcpy(t3, prev, 32);
    }
    sodium_memzero(t0, sizeof(t0));
    sodium_memzero(in, sizeof(in));
    sodium_memzero(prev, sizeof(prev));
}

}  // namespace

std::vector<uint8_t> WGCryptoHelpers::kdf1WithKey(const uint8_t* key, size_t keyLen,
                                                  const uint8_t* data, size_t dataLen) {
    std::vector<uint8_t> out(32);
    kdf(key, keyLen, data, dataLen, out.data(), nullptr, nullptr);
    return out;
}

void WGCryptoHelpers::kdf2WithKey(const uint8_t* key, size_t keyLen, const uint8_t* data,
                                  size_t dataLen, uint8_t out0[32], uint8_t out1[32]) {
    kdf(key, keyLen, data, dataLen, out0, out1, nullptr);
}

void WGCryptoHelpers::kdf3WithKey(const uint8_t* key, size_t keyLen, const uint8_t* data,
                                  size_t dataLen, uint8_t out0[32], uint8_t out1[32],
                                  uint8_t out2[32]) {
    kdf(key, keyLen, data, dataLen, out0, out1, out2);
}

void WGCryptoHelpers::mac(const uint8_t* key, size_t keyLen, const uint8_t* data, size_t dataLen,
                          uint8_t out[16]) {
    uint8_t scratch[32];
    blake2s_digest(scratch, 16, data, dataLen, key, keyLen);
    std::memcpy(out, scratch, 16);
    sodium_memzero(scratch, sizeof(scratch));
}

int64_t WGCryptoHelpers::aeadSealWithKey(const uint8_t key[32], uint64_t counter,
                                         const uint8_t* plaintext, size_t ptLen, const uint8_t* aad,
                                         size_t aadLen, uint8_t* out) {
    uint8_t nonce[12];
    WGChaCha20Poly1305::makeNonceWithCounter(counter, nonce);
    return WGChaCha20Poly1305::sealPlaintext(plaintext, ptLen, nonce, key, aad, aadLen, out);
}

int64_t WGCryptoHelpers::aeadOpenWithKey(const uint8_t key[32], uint64_t counter,
                                         const uint8_t* ciphertext, size_t ctLen,
                                         const uint8_t* aad, size_t aadLen, uint8_t* out) {
    uint8_t nonce[12];
    WGChaCha20Poly1305::makeNonceWithCounter(counter, nonce);
    return WGChaCha20Poly1305::openCiphertext(ciphertext, ctLen, nonce, key, aad, aadLen, out);
}

int64_t WGChaCha20Poly1305::sealPlaintext(const uint8_t* plaintext, size_t ptLen,
                                          const uint8_t nonce[12], const uint8_t key[32],
                                          const uint8_t* aad, size_t aadLen, uint8_t* out) {
    WGSodiumInit::ensure();
    unsigned long long written = 0;
    if (crypto_aead_chacha20poly1305_ietf_encrypt(out, &written, plaintext, ptLen, aad, aadLen,
                                                  nullptr, nonce, key) != 0)
        return -1;
    return int64_t(written);
}

int64_t WGChaCha20Poly1305::openCiphertext(const uint8_t* ciphertext, size_t ctLen,
                                           const uint8_t nonce[12], const uint8_t key[32],
                                           const uint8_t* aad, size_t aadLen, uint8_t* out) {
    WGSodiumInit::ensure();
    if (ctLen < crypto_aead_chacha20poly1305_ietf_ABYTES) return -1;
    unsigned long long written = 0;
    if (crypto_aead_chacha20poly1305_ietf_decrypt(out, &written, nullptr, ciphertext, ctLen, aad,
                                                  aadLen, nonce, key) != 0)
        return -1;
    return int64_t(written);
}

void WGChaCha20Poly1305::makeNonceWithCounter(uint64_t counter, uint8_t nonce[12]) {
    std::memset(nonce, 0, 4);
    for (int i = 0; i < 8; ++i) nonce[4 + i] = uint8_t(counter >> (8 * i));
}

void WGBlake2s::hash(const uint8_t* bytes, size_t length, uint8_t out[32]) {
    blake2s_digest(out, 32, bytes, length, nullptr, 0);
}

std::vector<uint8_t> WGBlake2s::hash(const std::vector<uint8_t>& data) {
    std::vector<uint8_t> out(32);
    hash(data.data(), data.size(), out.data());
    return out;
}

int WGBlake2s::keyedHash(const uint8_t* bytes, size_t length, const uint8_t* key, size_t keyLen,
                         size_t outputLength, uint8_t* out) {
    return blake2s_digest(out, outputLength, bytes, length, key, keyLen);
}

WGBlake2sStream::WGBlake2sStream() { blake2s_init(&state_, 32); }

WGBlake2sStream::WGBlake2sStream(const uint8_t* key, size_t keyLen, size_t outputLength) {
    const int r = keyLen ? blake2s_init_keyed(&state_, outputLength, key, keyLen)
                         : blake2s_init(&state_, outputLength);
    if (r != 0) finalized_ = true;
}

WGBlake2sStream::~WGBlake2sStream() { sodium_memzero(&state_, sizeof(state_)); }

void WGBlake2sStream::update(const uint8_t* bytes, size_t length) {
    if (!finalized_) blake2s_update(&state_, bytes, length);
}

bool WGBlake2sStream::finalizeInto(uint8_t* out, size_t length) {
    if (finalized_) return false;
    if (blake2s_final(&state_, out, length) != 0) return false;
    finalized_ = true;
    return true;
}

std::vector<uint8_t> WGBlake2sStream::finalize() {
    if (finalized_) return {};
    std::vector<uint8_t> out(state_.outlen);
    finalizeInto(out.data(), out.size());
    return out;
}
