#pragma once
// The symmetric primitives of the WireGuard protocol on fixed-size buffers:
// HASH, HMAC and the protocol's HKDF over BLAKE2s, the keyed MAC, and
// ChaCha20-Poly1305 with the counter nonce. Callers size every output.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "WGBlake2sRoutines.h"

struct WGCryptoHelpers {
    static void hash(const uint8_t* bytes, size_t length, uint8_t out[32]);
    static std::vector<uint8_t> hash(const std::vector<uint8_t>& data);
    // HASH(a || b) without joining the inputs.
    static std::vector<uint8_t> hashA(const uint8_t* a, size_t aLen, const uint8_t* b, size_t bLen);
    static void hmacWithKey(const uint8_t* key, size_t keyLen, const uint8_t* data, size_t dataLen,
                            uint8_t out[32]);
    static std::vector<uint8_t> hmacWithKey(const std::vector<uint8_t>& key,
                                            const std::vector<uint8_t>& data);
    static std::vector<uint8_t> kdf1WithKey(const uint8_t* key, size_t keyLen, const uint8_t* data,
                                            size_t dataLen);
    static void kdf2WithKey(const uint8_t* key, size_t keyLen, const uint8_t* data, size_t dataLen,
                            uint8_t out0[32], uint8_t out1[32]);
    static void kdf3WithKey(const uint8_t* key, size_t keyLen, const uint8_t* data, size_t dataLen,
                            uint8_t out0[32], uint8_t out1[32], uint8_t out2[32]);
    static void mac(const uint8_t* key, size_t keyLen, const uint8_t* data, size_t dataLen,
                    uint8_t out[16]);
    static int64_t aeadSealWithKey(const uint8_t key[32], uint64_t counter,
                                   const uint8_t* plaintext, size_t ptLen, const uint8_t* aad,
                                   size_t aadLen, uint8_t* out);
    static int64_t aeadOpenWithKey(const uint8_t key[32], uint64_t counter,
                                   const uint8_t* ciphertext, size_t ctLen, const uint8_t* aad,
                                   size_t aadLen, uint8_t* out);
};

struct WGChaCha20Poly1305 {
    static int64_t sealPlaintext(const uint8_t* plaintext, size_t ptLen, const uint8_t nonce[12],
                                 const uint8_t key[32], const uint8_t* aad, size_t aadLen,
                                 uint8_t* out);
    static int64_t openCiphertext(const uint8_t* ciphertext, size_t ctLen, const uint8_t nonce[12],
                                  const uint8_t key[32], const uint8_t* aad, size_t aadLen,
                                  uint8_t* out);
    // Four zero bytes, then the counter little-endian.
    static void makeNonceWithCounter(uint64_t counter, uint8_t nonce[12]);
};

struct WGBlake2s {
    static void hash(const uint8_t* bytes, size_t length, uint8_t out[32]);
    static std::vector<uint8_t> hash(const std::vector<uint8_t>& data);
    static int keyedHash(const uint8_t* bytes, size_t length, const uint8_t* key, size_t keyLen,
                         size_t outputLength, uint8_t* out);
};

class WGBlake2sStream {
public:
    WGBlake2sStream();
    // An invalid key or output length leaves a stream that yields nothing.
    WGBlake2sStream(const uint8_t* key, size_t keyLen, size_t outputLength);
    ~WGBlake2sStream();
    WGBlake2sStream(const WGBlake2sStream&) = delete;
    WGBlake2sStream& operator=(const WGBlake2sStream&) = delete;

    void update(const uint8_t* bytes, size_t length);
    // Writes the digest once; later calls write nothing and return false.
    bool finalizeInto(uint8_t* out, size_t length);
    // The digest, or empty data once the stream was finalised.
    std::vector<uint8_t> finalize();

private:
    blake2s_state state_{};
    bool finalized_ = false;
};
