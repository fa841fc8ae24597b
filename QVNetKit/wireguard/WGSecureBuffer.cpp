#include "WGSecureBuffer.h"

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {
std::atomic<WGSecureBuffer::ReleaseHook> gReleaseHook{nullptr};
}  // namespace

void WGSodiumInit::ensure() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] { ok = sodium_init() >= 0; });
    if (!ok) throw WGException("WGSodiumInitError", "Failed to initialize libsodium");
}

WGSecureBuffer::WGSecureBuffer(size_t count) : count_(count) {
    WGSodiumInit::ensure();
    // The guarded allocator refuses zero bytes on some builds; one spare byte
    // keeps an empty buffer valid.
    buffer_ = static_cast<uint8_t*>(sodium_malloc(count ? count : 1));
    if (!buffer_) {
        char reason[64];
        std::snprintf(reason, sizeof(reason), "sodium_malloc failed for %zu bytes", count);
        throw WGException("WGSecureBufferAllocError", reason);
    }
    (void)sodium_mlock(buffer_, count ? count : 1);  // locking is best effort
    sodium_memzero(buffer_, count ? count : 1);
}

WGSecureBuffer::WGSecureBuffer(const void* bytes, size_t length) : WGSecureBuffer(length) {
    if (length) std::memcpy(buffer_, bytes, length);
}

WGSecureBuffer::~WGSecureBuffer() {
    const size_t n = count_ ? count_ : 1;
    sodium_memzero(buffer_, n);
    if (auto hook = gReleaseHook.load()) hook(buffer_, count_);
    sodium_munlock(buffer_, n);
    sodium_free(buffer_);
}

size_t WGSecureBuffer::getBytes(void* dst, size_t length) const {
    const size_t n = std::min(length, count_);
    if (n) std::memcpy(dst, buffer_, n);
    return n;
}

void WGSecureBuffer::wipe() { sodium_memzero(buffer_, count_); }

bool WGSecureBuffer::constantTimeEqual(const WGSecureBuffer& a, const WGSecureBuffer& b) {
    return constantTimeEqualBytes(a.bytes(), a.count(), b.bytes(), b.count());
}

bool WGSecureBuffer::constantTimeEqualBytes(const void* a, size_t aLength, const void* b,
                                            size_t bLength) {
    if (aLength != bLength) return false;
    if (aLength == 0) return true;
    WGSodiumInit::ensure();
    return sodium_memcmp(a, b, aLength) == 0;
}

void WGSecureBuffer::setReleaseHookForTesting(ReleaseHook hook) { gReleaseHook.store(hook); }

void WGX25519::publicKeyFrom(const uint8_t privateKey[32], uint8_t publicKey[32]) {
    WGSodiumInit::ensure();
    crypto_scalarmult_base(publicKey, privateKey);
}

std::vector<uint8_t> WGX25519::publicKeyFromSecureBuffer(const WGSecureBuffer& privateKey) {
    std::vector<uint8_t> pub(32);
    if (privateKey.count() == 32) publicKeyFrom(privateKey.bytes(), pub.data());
    return pub;
}

bool WGX25519::sharedSecret(const uint8_t privateKey[32], const uint8_t publicKey[32],
                            uint8_t out[32]) {
    WGSodiumInit::ensure();
    return crypto_scalarmult(out, privateKey, publicKey) == 0;
}

std::unique_ptr<WGSecureBuffer> WGX25519::generatePrivateKey() {
    auto key = std::make_unique<WGSecureBuffer>(32);
    randombytes_buf(key->mutableBytes(), 32);
    return key;
}

void WGX25519::generateKeyPair(std::unique_ptr<WGSecureBuffer>& privateKey, uint8_t publicKey[32]) {
    privateKey = generatePrivateKey();
    publicKeyFrom(privateKey->bytes(), publicKey);
}

int64_t WGXChaCha20Poly1305::sealPlaintext(const uint8_t* plaintext, size_t ptLen,
                                           const uint8_t nonce[24], const uint8_t key[32],
                                           const uint8_t* aad, size_t aadLen, uint8_t* out) {
    WGSodiumInit::ensure();
    unsigned long long written = 0;
    if (crypto_aead_xchacha20poly1305_ietf_encrypt(out, &written, plaintext, ptLen, aad, aadLen,
                                                   nullptr, nonce, key) != 0)
        return -1;
    return int64_t(written);
}

int64_t WGXChaCha20Poly1305::openCiphertext(const uint8_t* ciphertext, size_t ctLen,
                                            const uint8_t nonce[24], const uint8_t key[32],
                                            const uint8_t* aad, size_t aadLen, uint8_t* out) {
    WGSodiumInit::ensure();
    if (ctLen < crypto_aead_xchacha20poly1305_ietf_ABYTES) return -1;
    unsigned long long written = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(out, &written, nullptr, ciphertext, ctLen, aad,
                                                   aadLen, nonce, key) != 0)
        return -1;
    return int64_t(written);
}

void WGXChaCha20Poly1305::generateNonce(uint8_t nonce[24]) {
    WGSodiumInit::ensure();
    randombytes_buf(nonce, 24);
}
