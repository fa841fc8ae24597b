#pragma once
// Where the WireGuard layer keeps its secrets and how it reaches libsodium:
// the once-only library start, guarded and locked buffers that are zeroed
// before they are freed, X25519 and XChaCha20-Poly1305.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

// Raised only when the crypto library cannot start or secure memory cannot
// be had; `name` says which ("WGSodiumInitError", "WGSecureBufferAllocError").
class WGException : public std::runtime_error {
public:
    WGException(std::string name, const std::string& reason)
        : std::runtime_error(reason), name_(std::move(name)) {}
    const std::string& name() const { return name_; }

private:
    std::string name_;
};

struct WGSodiumInit {
    static void ensure();
};

class WGSecureBuffer {
public:
    explicit WGSecureBuffer(size_t count);
    WGSecureBuffer(const void* bytes, size_t length);
    ~WGSecureBuffer();
    WGSecureBuffer(const WGSecureBuffer&) = delete;
    WGSecureBuffer& operator=(const WGSecureBuffer&) = delete;

    size_t count() const { return count_; }
    const uint8_t* bytes() const { return buffer_; }
    uint8_t* mutableBytes() { return buffer_; }
    std::vector<uint8_t> copyData() const { return {buffer_, buffer_ + count_}; }
    // Copies at most count() bytes; returns how many were copied.
    size_t getBytes(void* dst, size_t length) const;
    void wipe();

    static bool constantTimeEqual(const WGSecureBuffer& a, const WGSecureBuffer& b);
    static bool constantTimeEqualBytes(const void* a, size_t aLength, const void* b,
                                       size_t bLength);

    // Tests watch what a released buffer leaves behind: the hook sees the
    // bytes after they were zeroed and before they are freed.
    using ReleaseHook = void (*)(const uint8_t* bytes, size_t count);
    static void setReleaseHookForTesting(ReleaseHook hook);

private:
    uint8_t* buffer_ = nullptr;
    size_t count_ = 0;
};

struct WGX25519 {
    static void publicKeyFrom(const uint8_t privateKey[32], uint8_t publicKey[32]);
    static std::vector<uint8_t> publicKeyFromSecureBuffer(const WGSecureBuffer& privateKey);
    // False for a low-order peer key (an all-zero result).
    static bool sharedSecret(const uint8_t privateKey[32], const uint8_t publicKey[32],
                             uint8_t out[32]);
    static std::unique_ptr<WGSecureBuffer> generatePrivateKey();
    static void generateKeyPair(std::unique_ptr<WGSecureBuffer>& privateKey, uint8_t publicKey[32]);
};

struct WGXChaCha20Poly1305 {
    static int64_t sealPlaintext(const uint8_t* plaintext, size_t ptLen, const uint8_t nonce[24],
                                 const uint8_t key[32], const uint8_t* aad, size_t aadLen,
                                 uint8_t* out);
    static int64_t openCiphertext(const uint8_t* ciphertext, size_t ctLen, const uint8_t nonce[24],
                                  const uint8_t key[32], const uint8_t* aad, size_t aadLen,
                                  uint8_t* out);
    static void generateNonce(uint8_t nonce[24]);
};
