#include "QVHPKE.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "tls13_wire.h"

namespace {

constexpr size_t kHashLen = 32;
constexpr size_t kNonceLen = 12;
constexpr size_t kTagLen = 16;
constexpr size_t kX25519Len = 32;
constexpr char kVersionLabel[] = "HPKE-v1";

EVP_MAC* hmacAlgorithm() {
    // Fetched once: a fetch per call costs a provider lookup, and the
    // algorithm object is safe to share between threads.
    static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    return mac;
}

// An HMAC-SHA256 keyed with `key`, fed piece by piece so that no labelled
// copy of a secret is ever assembled.
class HmacSha256 {
public:
    HmacSha256(const uint8_t* key, size_t keyLen) {
        EVP_MAC* mac = hmacAlgorithm();
        if (mac == nullptr) return;
        ctx_ = EVP_MAC_CTX_new(mac);
        if (ctx_ == nullptr) return;
        char digest[] = "SHA256";
        const OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
            OSSL_PARAM_construct_end()};
        ok_ = EVP_MAC_init(ctx_, key, keyLen, params) == 1;
    }
    ~HmacSha256() { EVP_MAC_CTX_free(ctx_); }
    HmacSha256(const HmacSha256&) = delete;
    HmacSha256& operator=(const HmacSha256&) = delete;

    void update(const void* data, size_t len) {
        if (ok_ && len > 0) ok_ = EVP_MAC_update(ctx_, static_cast<const uint8_t*>(data), len) == 1;
    }
    bool final(uint8_t out[kHashLen]) {
        size_t outLen = 0;
        if (!ok_ || EVP_MAC_final(ctx_, out, &outLen, kHashLen) != 1 || outLen != kHashLen) {
            OPENSSL_cleanse(out, kHashLen);
            return false;
        }
        return true;
    }

private:
    EVP_MAC_CTX* ctx_ = nullptr;
    bool ok_ = false;
};

std::vector<uint8_t> kemSuiteId(uint16_t kem) {
    std::vector<uint8_t> id = {'K', 'E', 'M'};
    tls13::put16(id, kem);
    return id;
}

// Wipes a fixed buffer however the scope is left.
template <size_t N>
struct Wiped {
    uint8_t bytes[N] = {};
    ~Wiped() { OPENSSL_cleanse(bytes, N); }
};

}  // namespace

bool qv_hpke_labeled_extract(uint8_t out[32], const uint8_t* salt, size_t saltLen,
                             const uint8_t* suiteId, size_t suiteIdLen, const char* label,
                             const uint8_t* ikm, size_t ikmLen) {
    // HMAC pads its key with zeros, so this is the same MAC as an empty key,
    // without handing the MAC a zero-length key.
    static const uint8_t kZeroSalt[kHashLen] = {};
    if (saltLen == 0) {
        salt = kZeroSalt;
        saltLen = sizeof kZeroSalt;
    }
    HmacSha256 mac(salt, saltLen);
    mac.update(kVersionLabel, sizeof kVersionLabel - 1);
    mac.update(suiteId, suiteIdLen);
    mac.update(label, std::strlen(label));
    mac.update(ikm, ikmLen);
    return mac.final(out);
}

bool qv_hpke_labeled_expand(uint8_t* out, size_t outLen, const uint8_t prk[32],
                            const uint8_t* suiteId, size_t suiteIdLen, const char* label,
                            const uint8_t* info, size_t infoLen) {
    if (outLen > 255 * kHashLen) {
        OPENSSL_cleanse(out, outLen);
        return false;
    }
    const uint8_t lengthPrefix[2] = {static_cast<uint8_t>(outLen >> 8),
                                     static_cast<uint8_t>(outLen)};
    const size_t labelLen = std::strlen(label);
    Wiped<kHashLen> block;
    size_t done = 0;
    for (uint8_t counter = 1; done < outLen; ++counter) {
        HmacSha256 mac(prk, kHashLen);
        if (counter > 1) mac.update(block.bytes, kHashLen);
        mac.update(lengthPrefix, sizeof lengthPrefix);
        mac.update(kVersionLabel, sizeof kVersionLabel - 1);
        mac.update(suiteId, suiteIdLen);
        mac.update(label, labelLen);
        mac.update(info, infoLen);
        mac.update(&counter, 1);
        if (!mac.final(block.bytes)) {
            OPENSSL_cleanse(out, outLen);
            return false;
        }
        const size_t n = std::min(kHashLen, outLen - done);
        std::memcpy(out + done, block.bytes, n);
        done += n;
    }
    return true;
}

// --- the sender context

QVHPKESenderContext::~QVHPKESenderContext() {
    OPENSSL_cleanse(key_.data(), key_.size());
    OPENSSL_cleanse(baseNonce_.data(), baseNonce_.size());
    OPENSSL_cleanse(exporterSecret_.data(), exporterSecret_.size());
}

std::optional<QVHPKESenderContext::Bytes> QVHPKESenderContext::seal(
    std::span<const uint8_t> aad, std::span<const uint8_t> plaintext) {
    // The sequence number could not advance past this one: sealing with it
    // would leave the next seal to repeat nonce 0.
    if (seq_ == UINT64_MAX) return std::nullopt;
    if (aeadCipher_ == nullptr || key_.size() != keyLen_ || baseNonce_.size() != kNonceLen)
        return std::nullopt;
    if (plaintext.size() > static_cast<size_t>(INT_MAX) - kTagLen ||
        aad.size() > static_cast<size_t>(INT_MAX))
        return std::nullopt;

    Wiped<kNonceLen> nonce;
    std::memcpy(nonce.bytes, baseNonce_.data(), kNonceLen);
    for (size_t i = 0; i < 8; ++i)
        nonce.bytes[kNonceLen - 1 - i] ^= static_cast<uint8_t>(seq_ >> (8 * i));

    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) return std::nullopt;
    Bytes out(plaintext.size() + kTagLen);
    int len = 0;
    int total = 0;
    bool ok = EVP_EncryptInit_ex(ctx, aeadCipher_, nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(kNonceLen),
                                  nullptr) == 1 &&
              EVP_EncryptInit_ex(ctx, nullptr, nullptr, key_.data(), nonce.bytes) == 1;
    if (ok && !aad.empty())
        ok = EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1;
    if (ok && !plaintext.empty()) {
        ok = EVP_EncryptUpdate(ctx, out.data(), &len, plaintext.data(),
                               static_cast<int>(plaintext.size())) == 1;
        total = len;
    }
    if (ok) {
        ok = EVP_EncryptFinal_ex(ctx, out.data() + total, &len) == 1;
        total += len;
    }
    ok = ok && static_cast<size_t>(total) == plaintext.size() &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagLen),
                             out.data() + total) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return std::nullopt;
    ++seq_;
    return out;
}

// --- setup

bool QVHPKE::validateSuite(uint16_t kem, uint16_t kdf, uint16_t aead, const EVP_CIPHER** aeadCipher,
                           uint64_t* keyLen) {
    if (kem != QVHPKEKemX25519HkdfSha256 || kdf != QVHPKEKdfHkdfSha256) return false;
    if (aead == QVHPKEAeadAes128Gcm) {
        *aeadCipher = EVP_aes_128_gcm();
        *keyLen = 16;
    } else if (aead == QVHPKEAeadChaCha20Poly1305) {
        *aeadCipher = EVP_chacha20_poly1305();
        *keyLen = 32;
    } else {
        return false;
    }
    return *aeadCipher != nullptr;
}

std::unique_ptr<QVHPKESenderContext> QVHPKE::setupBaseS(std::span<const uint8_t> serverPublicKey,
                                                        uint16_t kem, uint16_t kdf, uint16_t aead,
                                                        std::span<const uint8_t> info) {
    return setupBaseSWithKey(serverPublicKey, std::nullopt, kem, kdf, aead, info);
}

std::unique_ptr<QVHPKESenderContext> QVHPKE::testSetupBaseS(
    std::span<const uint8_t> serverPublicKey, std::span<const uint8_t> senderPriv, uint16_t kem,
    uint16_t kdf, uint16_t aead, std::span<const uint8_t> info) {
    return setupBaseSWithKey(serverPublicKey, senderPriv, kem, kdf, aead, info);
}

std::unique_ptr<QVHPKESenderContext> QVHPKE::setupBaseSWithKey(
    std::span<const uint8_t> serverPublicKey, std::optional<std::span<const uint8_t>> senderPriv,
    uint16_t kem, uint16_t kdf, uint16_t aead, std::span<const uint8_t> info) {
    const EVP_CIPHER* aeadCipher = nullptr;
    uint64_t keyLen = 0;
    if (serverPublicKey.size() != kX25519Len) return nullptr;
    if (!validateSuite(kem, kdf, aead, &aeadCipher, &keyLen)) return nullptr;
    if (sodium_is_zero(serverPublicKey.data(), kX25519Len)) return nullptr;
    if (sodium_init() < 0) return nullptr;

    Wiped<kX25519Len> ephemeralPriv;
    if (senderPriv) {
        if (senderPriv->size() != kX25519Len) return nullptr;
        std::memcpy(ephemeralPriv.bytes, senderPriv->data(), kX25519Len);
    } else if (RAND_bytes(ephemeralPriv.bytes, kX25519Len) != 1) {
        return nullptr;
    }

    std::unique_ptr<QVHPKESenderContext> context(new QVHPKESenderContext());
    context->enc_.resize(kX25519Len);
    Wiped<kX25519Len> dh;
    if (crypto_scalarmult_base(context->enc_.data(), ephemeralPriv.bytes) != 0) return nullptr;
    // libsodium refuses an all-zero result itself; the check stays so that a
    // low-order server key can never yield a predictable secret.
    if (crypto_scalarmult(dh.bytes, ephemeralPriv.bytes, serverPublicKey.data()) != 0 ||
        sodium_is_zero(dh.bytes, kX25519Len))
        return nullptr;

    // ExtractAndExpand of the DH-based KEM.
    const std::vector<uint8_t> kemId = kemSuiteId(kem);
    uint8_t kemContext[2 * kX25519Len];
    std::memcpy(kemContext, context->enc_.data(), kX25519Len);
    std::memcpy(kemContext + kX25519Len, serverPublicKey.data(), kX25519Len);
    Wiped<kHashLen> eaePrk;
    Wiped<kHashLen> sharedSecret;
    if (!qv_hpke_labeled_extract(eaePrk.bytes, nullptr, 0, kemId.data(), kemId.size(), "eae_prk",
                                 dh.bytes, kX25519Len) ||
        !qv_hpke_labeled_expand(sharedSecret.bytes, kHashLen, eaePrk.bytes, kemId.data(),
                                kemId.size(), "shared_secret", kemContext, sizeof kemContext))
        return nullptr;

    // The key schedule, base mode.
    std::vector<uint8_t> suiteId = {'H', 'P', 'K', 'E'};
    tls13::put16(suiteId, kem);
    tls13::put16(suiteId, kdf);
    tls13::put16(suiteId, aead);
    uint8_t keyScheduleContext[1 + 2 * kHashLen];
    keyScheduleContext[0] = 0x00;
    Wiped<kHashLen> secret;
    if (!qv_hpke_labeled_extract(keyScheduleContext + 1, nullptr, 0, suiteId.data(), suiteId.size(),
                                 "psk_id_hash", nullptr, 0) ||
        !qv_hpke_labeled_extract(keyScheduleContext + 1 + kHashLen, nullptr, 0, suiteId.data(),
                                 suiteId.size(), "info_hash", info.data(), info.size()) ||
        !qv_hpke_labeled_extract(secret.bytes, sharedSecret.bytes, kHashLen, suiteId.data(),
                                 suiteId.size(), "secret", nullptr, 0))
        return nullptr;

    context->aeadCipher_ = aeadCipher;
    context->keyLen_ = keyLen;
    context->key_.resize(keyLen);
    context->baseNonce_.resize(kNonceLen);
    context->exporterSecret_.resize(kHashLen);
    if (!qv_hpke_labeled_expand(context->key_.data(), keyLen, secret.bytes, suiteId.data(),
                                suiteId.size(), "key", keyScheduleContext,
                                sizeof keyScheduleContext) ||
        !qv_hpke_labeled_expand(context->baseNonce_.data(), kNonceLen, secret.bytes, suiteId.data(),
                                suiteId.size(), "base_nonce", keyScheduleContext,
                                sizeof keyScheduleContext) ||
        !qv_hpke_labeled_expand(context->exporterSecret_.data(), kHashLen, secret.bytes,
                                suiteId.data(), suiteId.size(), "exp", keyScheduleContext,
                                sizeof keyScheduleContext))
        return nullptr;
    context->seq_ = 0;
    return context;
}

void QVHPKE::testDeriveKeyPairFromIkm(std::span<const uint8_t> ikm, uint16_t kem,
                                      std::array<uint8_t, 32>& outPriv,
                                      std::array<uint8_t, 32>& outPub) {
    if (kem != QVHPKEKemX25519HkdfSha256 || sodium_init() < 0) return;
    const std::vector<uint8_t> kemId = kemSuiteId(kem);
    Wiped<kHashLen> dkpPrk;
    Wiped<kX25519Len> priv;
    std::array<uint8_t, 32> pub{};
    if (!qv_hpke_labeled_extract(dkpPrk.bytes, nullptr, 0, kemId.data(), kemId.size(), "dkp_prk",
                                 ikm.data(), ikm.size()) ||
        !qv_hpke_labeled_expand(priv.bytes, kX25519Len, dkpPrk.bytes, kemId.data(), kemId.size(),
                                "sk", nullptr, 0) ||
        crypto_scalarmult_base(pub.data(), priv.bytes) != 0)
        return;
    std::memcpy(outPriv.data(), priv.bytes, kX25519Len);
    outPub = pub;
}
