#pragma once
// The HPKE sender (RFC 9180) that Encrypted Client Hello seals the inner
// ClientHello with: base mode, DHKEM(X25519, HKDF-SHA256), HKDF-SHA256, and
// AES-128-GCM or ChaCha20-Poly1305. Only what a client needs: no receiver,
// no PSK or authenticated modes, no secret export. Setup and sealing answer
// none on every failure and log nothing, since every value here is a secret
// or derived from one.

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

inline constexpr uint16_t QVHPKEKemX25519HkdfSha256 = 0x0020;
inline constexpr uint16_t QVHPKEKdfHkdfSha256 = 0x0001;
inline constexpr uint16_t QVHPKEAeadAes128Gcm = 0x0001;
inline constexpr uint16_t QVHPKEAeadChaCha20Poly1305 = 0x0003;

class QVHPKESenderContext {
public:
    using Bytes = std::vector<uint8_t>;

    ~QVHPKESenderContext();
    QVHPKESenderContext(const QVHPKESenderContext&) = delete;
    QVHPKESenderContext& operator=(const QVHPKESenderContext&) = delete;

    // The ciphertext followed by the 16-byte tag, sealed with the nonce of
    // the current `seq`, which then advances; none (and `seq` unchanged) on
    // any failure, including a sequence number that could not advance
    // without repeating a nonce.
    std::optional<Bytes> seal(std::span<const uint8_t> aad, std::span<const uint8_t> plaintext);

    const Bytes& enc() const { return enc_; }
    const Bytes& exporterSecret() const { return exporterSecret_; }
    const EVP_CIPHER* aeadCipher() const { return aeadCipher_; }
    uint64_t keyLen() const { return keyLen_; }
    const Bytes& key() const { return key_; }
    const Bytes& baseNonce() const { return baseNonce_; }
    uint64_t seq() const { return seq_; }
    // Moves the count of a context, so that a reproducible context can
    // stand at any point of its sequence; a seal refuses once the count can
    // no longer advance.
    void setSeq(uint64_t seq) { seq_ = seq; }

private:
    friend class QVHPKE;
    QVHPKESenderContext() = default;

    Bytes enc_;
    Bytes exporterSecret_;
    const EVP_CIPHER* aeadCipher_ = nullptr;
    uint64_t keyLen_ = 0;
    Bytes key_;
    Bytes baseNonce_;
    uint64_t seq_ = 0;
};

class QVHPKE {
public:
    using Bytes = std::vector<uint8_t>;

    QVHPKE() = delete;

    // SetupBaseS with a fresh ephemeral key; none when the key or the suite
    // is not one this sender supports, or when the key agreement fails.
    static std::unique_ptr<QVHPKESenderContext> setupBaseS(std::span<const uint8_t> serverPublicKey,
                                                           uint16_t kem, uint16_t kdf,
                                                           uint16_t aead,
                                                           std::span<const uint8_t> info);
    // The same with a given 32-byte ephemeral private key, so that the result
    // is reproducible.
    static std::unique_ptr<QVHPKESenderContext> testSetupBaseS(
        std::span<const uint8_t> serverPublicKey, std::span<const uint8_t> senderPriv, uint16_t kem,
        uint16_t kdf, uint16_t aead, std::span<const uint8_t> info);
    // DeriveKeyPair of DHKEM(X25519, HKDF-SHA256); for any other KEM nothing
    // is written.
    static void testDeriveKeyPairFromIkm(std::span<const uint8_t> ikm, uint16_t kem,
                                         std::array<uint8_t, 32>& outPriv,
                                         std::array<uint8_t, 32>& outPub);

private:
    // `senderPriv` none: a fresh ephemeral key.
    static std::unique_ptr<QVHPKESenderContext> setupBaseSWithKey(
        std::span<const uint8_t> serverPublicKey,
        std::optional<std::span<const uint8_t>> senderPriv, uint16_t kem, uint16_t kdf,
        uint16_t aead, std::span<const uint8_t> info);
    static bool validateSuite(uint16_t kem, uint16_t kdf, uint16_t aead,
                              const EVP_CIPHER** aeadCipher, uint64_t* keyLen);
};

// RFC 9180 LabeledExtract with HMAC-SHA256: 32 bytes into `out`. An empty
// salt stands for the hash length of zero bytes, as in HKDF. False only when
// the MAC fails.
bool qv_hpke_labeled_extract(uint8_t out[32], const uint8_t* salt, size_t saltLen,
                             const uint8_t* suiteId, size_t suiteIdLen, const char* label,
                             const uint8_t* ikm, size_t ikmLen);
// RFC 9180 LabeledExpand with HMAC-SHA256 from a 32-byte PRK: `outLen` bytes
// into `out`. False when `outLen` is beyond what HKDF-SHA256 can give
// (255 * 32) or the MAC fails; `out` is then wiped.
bool qv_hpke_labeled_expand(uint8_t* out, size_t outLen, const uint8_t prk[32],
                            const uint8_t* suiteId, size_t suiteIdLen, const char* label,
                            const uint8_t* info, size_t infoLen);
