#include "QVSS2022Crypto.h"

#include <blake3.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "QVUtils.h"
#include "ss_cipher.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Opt = std::optional<Bytes>;

struct crypto_cache {
    EVP_CIPHER* ecb128 = nullptr;
    EVP_CIPHER* ecb256 = nullptr;
    EVP_CIPHER* gcm128 = nullptr;
    EVP_CIPHER* gcm256 = nullptr;
    EVP_CIPHER* chacha = nullptr;
};

const crypto_cache& cache() {
    static const crypto_cache* c = [] {
        ss_crypto_init();
        auto* cc = new crypto_cache;
        cc->ecb128 = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
        cc->ecb256 = EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr);
        cc->gcm128 = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
        cc->gcm256 = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
        cc->chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
        return cc;
    }();
    return *c;
}

const EVP_CIPHER* gcmCipher(size_t keyLength) {
    if (keyLength == 16) return cache().gcm128;
    if (keyLength == 32) return cache().gcm256;
    return nullptr;
}

// One AEAD seal or open over a prepared (keyed, 12-byte IV) context.
bool evpSeal(EVP_CIPHER_CTX* ctx, const uint8_t* in, size_t n, const uint8_t* nonce, uint8_t* out) {
    int outl = 0, finl = 0;
    return EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce, 1, nullptr) &&
           EVP_CipherUpdate(ctx, out, &outl, in, static_cast<int>(n)) &&
           EVP_CipherFinal_ex(ctx, out + outl, &finl) &&
           EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out + n);
}

bool evpOpen(EVP_CIPHER_CTX* ctx, const uint8_t* in, size_t n, const uint8_t* nonce, uint8_t* out) {
    if (n < 16) return false;
    size_t clen = n - 16;
    uint8_t tag[16];
    std::memcpy(tag, in + clen, 16);  // `out` may overlap the input
    int outl = 0, finl = 0;
    bool ok = EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce, 0, nullptr) &&
              EVP_CipherUpdate(ctx, out, &outl, in, static_cast<int>(clen)) &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag) &&
              EVP_CipherFinal_ex(ctx, out + outl, &finl) > 0;
    if (!ok && clen) sodium_memzero(out, clen);
    return ok;
}

EVP_CIPHER_CTX* prepare(const EVP_CIPHER* cipher, const uint8_t* key, bool encrypt) {
    if (!cipher) return nullptr;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx) return nullptr;
    if (!EVP_CipherInit_ex2(ctx, cipher, nullptr, nullptr, encrypt ? 1 : 0, nullptr) ||
        !EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) ||
        !EVP_CipherInit_ex2(ctx, nullptr, key, nullptr, encrypt ? 1 : 0, nullptr)) {
        EVP_CIPHER_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

Opt oneShot(const EVP_CIPHER* cipher, std::span<const uint8_t> in, std::span<const uint8_t> key,
            std::span<const uint8_t> nonce, bool encrypt) {
    if (!cipher || nonce.size() != 12) return std::nullopt;
    if (!encrypt && in.size() < 16) return std::nullopt;
    EVP_CIPHER_CTX* ctx = prepare(cipher, key.data(), encrypt);
    if (!ctx) return std::nullopt;
    Bytes out(encrypt ? in.size() + 16 : in.size() - 16);
    bool ok = encrypt ? evpSeal(ctx, in.data(), in.size(), nonce.data(), out.data())
                      : evpOpen(ctx, in.data(), in.size(), nonce.data(), out.data());
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return std::nullopt;
    return out;
}

Opt derive(std::string_view context, std::span<const uint8_t> a, std::span<const uint8_t> b) {
    blake3_hasher h;
    blake3_hasher_init_derive_key_raw(&h, context.data(), context.size());
    blake3_hasher_update(&h, a.data(), a.size());
    blake3_hasher_update(&h, b.data(), b.size());
    Bytes out(32);
    blake3_hasher_finalize(&h, out.data(), out.size());
    return out;
}

std::optional<Bytes> decodeKey(std::string_view component, size_t keyLength) {
    auto urlSafe = QVUtils::base64DecodeData(component, true, true);
    if (urlSafe && urlSafe->size() == keyLength + 1) urlSafe->resize(keyLength);
    if (urlSafe && urlSafe->size() == keyLength) return urlSafe;
    auto standard = QVUtils::base64DecodeData(component, false, true);
    if (standard && standard->size() == keyLength) return standard;
    return std::nullopt;
}

}  // namespace

// ---- QVSS2022Method ---------------------------------------------------------

QVSS2022Method::QVSS2022Method(std::string name, size_t keyLength, size_t tcpNonceLength,
                               size_t udpNonceLength, bool supportsIdentityHeaders,
                               bool usesUDPSeparateHeader)
    : name_(std::move(name)),
      keyLength_(keyLength),
      saltLength_(keyLength),
      tcpNonceLength_(tcpNonceLength),
      udpNonceLength_(udpNonceLength),
      isChacha20Poly1305_(name_ == "2022-blake3-chacha20-poly1305"),
      supportsIdentityHeaders_(supportsIdentityHeaders),
      usesUDPSeparateHeader_(usesUDPSeparateHeader) {}

std::shared_ptr<const QVSS2022Method> QVSS2022Method::methodWithName(std::string_view name) {
    static const auto aes128 =
        std::make_shared<const QVSS2022Method>("2022-blake3-aes-128-gcm", 16, 12, 12, true, true);
    static const auto aes256 =
        std::make_shared<const QVSS2022Method>("2022-blake3-aes-256-gcm", 32, 12, 12, true, true);
    static const auto chacha = std::make_shared<const QVSS2022Method>(
        "2022-blake3-chacha20-poly1305", 32, 12, 24, false, false);
    std::string lower(name);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& m : {aes128, aes256, chacha})
        if (m->name() == lower) return m;
    return nullptr;
}

bool QVSS2022Method::isSupportedMethod(std::string_view name) {
    return methodWithName(name) != nullptr;
}

// ---- QVSS2022KeySet ---------------------------------------------------------

QVSS2022KeySet::QVSS2022KeySet(std::vector<Bytes> keys,
                               std::shared_ptr<const QVSS2022Method> method)
    : method_(std::move(method)),
      keys_(std::move(keys)),
      hasIdentityHeaders_(method_->supportsIdentityHeaders() && keys_.size() >= 2) {}

QVSS2022KeySet::~QVSS2022KeySet() {
    for (auto& k : keys_) sodium_memzero(k.data(), k.size());
}

std::shared_ptr<const QVSS2022KeySet> QVSS2022KeySet::initWithKeys(
    std::vector<Bytes> keys, std::shared_ptr<const QVSS2022Method> method) {
    if (!method || keys.empty()) return nullptr;
    if (method->isChacha20Poly1305() && keys.size() > 1) return nullptr;
    for (const auto& k : keys)
        if (k.size() != method->keyLength()) return nullptr;
    return std::make_shared<const QVSS2022KeySet>(std::move(keys), std::move(method));
}

std::shared_ptr<const QVSS2022KeySet> QVSS2022KeySet::keySetWithPassword(
    std::string_view password, std::shared_ptr<const QVSS2022Method> method) {
    if (!method) return nullptr;
    std::vector<Bytes> keys;
    size_t start = 0;
    for (;;) {
        size_t colon = password.find(':', start);
        std::string_view component = password.substr(
            start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
        if (component.empty()) return nullptr;
        auto key = decodeKey(component, method->keyLength());
        if (!key) return nullptr;
        keys.push_back(std::move(*key));
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    return initWithKeys(std::move(keys), std::move(method));
}

// ---- QVSS2022Crypto ---------------------------------------------------------

Opt QVSS2022Crypto::randomDataWithLength(size_t n) {
    Bytes out(n);
    if (n) random_fill(out.data(), n);
    return out;
}

Opt QVSS2022Crypto::deriveWithContext(std::string_view context,
                                      std::span<const uint8_t> keyMaterial) {
    return derive(context, keyMaterial, {});
}

Opt QVSS2022Crypto::sessionSubkeyWithKey(std::span<const uint8_t> key,
                                         std::span<const uint8_t> salt) {
    return derive("shadowsocks 2022 session subkey", key, salt);
}

Opt QVSS2022Crypto::identitySubkeyWithKey(std::span<const uint8_t> key,
                                          std::span<const uint8_t> salt) {
    return derive("shadowsocks 2022 identity subkey", key, salt);
}

Opt QVSS2022Crypto::hashPrefixForKey(std::span<const uint8_t> key) {
    blake3_hasher h;
    blake3_hasher_init(&h);
    blake3_hasher_update(&h, key.data(), key.size());
    Bytes out(16);
    blake3_hasher_finalize(&h, out.data(), out.size());
    return out;
}

Opt QVSS2022Crypto::aesBlockCrypt(std::span<const uint8_t> block, std::span<const uint8_t> key,
                                  bool encrypt) {
    if (block.size() != 16) return std::nullopt;
    const EVP_CIPHER* c = key.size() == 16   ? cache().ecb128
                          : key.size() == 32 ? cache().ecb256
                                             : nullptr;
    if (!c) return std::nullopt;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx) return std::nullopt;
    Bytes out(16);
    int outl = 0;
    bool ok = EVP_CipherInit_ex2(ctx, c, key.data(), nullptr, encrypt ? 1 : 0, nullptr) &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) &&
              EVP_CipherUpdate(ctx, out.data(), &outl, block.data(), 16) && outl == 16;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return std::nullopt;
    return out;
}

Opt QVSS2022Crypto::aesBlockEncrypt(std::span<const uint8_t> block, std::span<const uint8_t> key) {
    return aesBlockCrypt(block, key, true);
}

Opt QVSS2022Crypto::aesBlockDecrypt(std::span<const uint8_t> block, std::span<const uint8_t> key) {
    return aesBlockCrypt(block, key, false);
}

Opt QVSS2022Crypto::gcmEncryptPlaintext(std::span<const uint8_t> plaintext,
                                        std::span<const uint8_t> key,
                                        std::span<const uint8_t> nonce) {
    return oneShot(gcmCipher(key.size()), plaintext, key, nonce, true);
}

Opt QVSS2022Crypto::gcmDecryptCiphertext(std::span<const uint8_t> ciphertext,
                                         std::span<const uint8_t> key,
                                         std::span<const uint8_t> nonce) {
    return oneShot(gcmCipher(key.size()), ciphertext, key, nonce, false);
}

Opt QVSS2022Crypto::chacha20EncryptPlaintext(std::span<const uint8_t> plaintext,
                                             std::span<const uint8_t> key,
                                             std::span<const uint8_t> nonce) {
    if (key.size() != 32 || nonce.size() != 12) return std::nullopt;
    Bytes out(plaintext.size() + 16);
    crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), nullptr, plaintext.data(),
                                              plaintext.size(), nullptr, 0, nullptr, nonce.data(),
                                              key.data());
    return out;
}

Opt QVSS2022Crypto::chacha20DecryptCiphertext(std::span<const uint8_t> ciphertext,
                                              std::span<const uint8_t> key,
                                              std::span<const uint8_t> nonce) {
    if (key.size() != 32 || nonce.size() != 12 || ciphertext.size() < 16) return std::nullopt;
    Bytes out(ciphertext.size() - 16);
    if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), nullptr, nullptr, ciphertext.data(),
                                                  ciphertext.size(), nullptr, 0, nonce.data(),
                                                  key.data()) != 0)
        return std::nullopt;
    return out;
}

Opt QVSS2022Crypto::xchachaEncryptPlaintext(std::span<const uint8_t> plaintext,
                                            std::span<const uint8_t> key,
                                            std::span<const uint8_t> nonce) {
    if (key.size() != 32 || nonce.size() != 24) return std::nullopt;
    Bytes out(plaintext.size() + 16);
    crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), nullptr, plaintext.data(),
                                               plaintext.size(), nullptr, 0, nullptr, nonce.data(),
                                               key.data());
    return out;
}

Opt QVSS2022Crypto::xchachaDecryptCiphertext(std::span<const uint8_t> ciphertext,
                                             std::span<const uint8_t> key,
                                             std::span<const uint8_t> nonce) {
    if (key.size() != 32 || nonce.size() != 24 || ciphertext.size() < 16) return std::nullopt;
    Bytes out(ciphertext.size() - 16);
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), nullptr, nullptr, ciphertext.data(),
                                                   ciphertext.size(), nullptr, 0, nonce.data(),
                                                   key.data()) != 0)
        return std::nullopt;
    return out;
}

Opt QVSS2022Crypto::aeadEncryptPlaintext(std::span<const uint8_t> plaintext,
                                         std::span<const uint8_t> key,
                                         std::span<const uint8_t> nonce,
                                         const QVSS2022Method& method) {
    if (method.isChacha20Poly1305()) {
        return nonce.size() == 24 ? xchachaEncryptPlaintext(plaintext, key, nonce)
                                  : chacha20EncryptPlaintext(plaintext, key, nonce);
    }
    return gcmEncryptPlaintext(plaintext, key, nonce);
}

Opt QVSS2022Crypto::aeadDecryptCiphertext(std::span<const uint8_t> ciphertext,
                                          std::span<const uint8_t> key,
                                          std::span<const uint8_t> nonce,
                                          const QVSS2022Method& method) {
    if (method.isChacha20Poly1305()) {
        return nonce.size() == 24 ? xchachaDecryptCiphertext(ciphertext, key, nonce)
                                  : chacha20DecryptCiphertext(ciphertext, key, nonce);
    }
    return gcmDecryptCiphertext(ciphertext, key, nonce);
}

void QVSS2022Crypto::incrementNonce(std::span<uint8_t> nonce) {
    for (auto& b : nonce)
        if (++b != 0) break;
}

Bytes QVSS2022Crypto::uint16BE(uint16_t v) {
    return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

Bytes QVSS2022Crypto::uint64BE(uint64_t v) {
    Bytes out(8);
    for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
    return out;
}

uint16_t QVSS2022Crypto::readUInt16BE(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

uint64_t QVSS2022Crypto::readUInt64BE(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

Opt QVSS2022Crypto::tcpIdentityHeadersWithKeySet(const QVSS2022KeySet& keySet,
                                                 std::span<const uint8_t> salt) {
    Bytes out;
    const auto& keys = keySet.keys();
    size_t keyLength = keySet.method().keyLength();
    for (size_t i = 0; i < keySet.identityHeaderCount(); ++i) {
        auto subkey = identitySubkeyWithKey(keys[i], salt);
        auto plain = hashPrefixForKey(keys[i + 1]);
        if (!subkey || !plain) return std::nullopt;
        auto header = aesBlockEncrypt(*plain, std::span(subkey->data(), keyLength));
        sodium_memzero(subkey->data(), subkey->size());
        if (!header) return std::nullopt;
        out.insert(out.end(), header->begin(), header->end());
    }
    return out;
}

Opt QVSS2022Crypto::udpIdentityHeadersWithKeySet(const QVSS2022KeySet& keySet,
                                                 std::span<const uint8_t> separateHeader) {
    if (separateHeader.size() != 16) return std::nullopt;
    Bytes out;
    const auto& keys = keySet.keys();
    for (size_t i = 0; i < keySet.identityHeaderCount(); ++i) {
        auto plain = hashPrefixForKey(keys[i + 1]);
        if (!plain) return std::nullopt;
        for (size_t j = 0; j < 16; ++j) (*plain)[j] ^= separateHeader[j];
        auto header = aesBlockEncrypt(*plain, keys[i]);
        if (!header) return std::nullopt;
        out.insert(out.end(), header->begin(), header->end());
    }
    return out;
}

Opt QVSS2022Crypto::encryptSeparateHeader(std::span<const uint8_t> header,
                                          const QVSS2022KeySet& keySet) {
    return aesBlockEncrypt(header, keySet.headerKey());
}

Opt QVSS2022Crypto::decryptSeparateHeader(std::span<const uint8_t> header,
                                          const QVSS2022KeySet& keySet) {
    return aesBlockDecrypt(header, keySet.headerKey());
}

// ---- QVSS2022AEADContext ----------------------------------------------------

QVSS2022AEADContext::QVSS2022AEADContext(std::span<const uint8_t> key,
                                         std::shared_ptr<const QVSS2022Method> method, bool encrypt)
    : key_(key.begin(), key.end()), method_(std::move(method)), encrypt_(encrypt) {
    if (!method_) return;
    const EVP_CIPHER* c = method_->isChacha20Poly1305() ? cache().chacha : gcmCipher(key.size());
    if (method_->isChacha20Poly1305() && key.size() != 32) c = nullptr;
    ctx_ = prepare(c, key_.data(), encrypt_);
}

QVSS2022AEADContext::~QVSS2022AEADContext() {
    EVP_CIPHER_CTX_free(ctx_);
    sodium_memzero(key_.data(), key_.size());
}

bool QVSS2022AEADContext::seal(const uint8_t* in, size_t n, const uint8_t* nonce,
                               size_t nonceLength, uint8_t* out) {
    if (ctx_ && encrypt_ && nonceLength == 12) return evpSeal(ctx_, in, n, nonce, out);
    if (!method_) return false;
    auto sealed = QVSS2022Crypto::aeadEncryptPlaintext(std::span(in, n), key_,
                                                       std::span(nonce, nonceLength), *method_);
    if (!sealed) return false;
    std::memcpy(out, sealed->data(), sealed->size());
    return true;
}

bool QVSS2022AEADContext::open(const uint8_t* in, size_t n, const uint8_t* nonce,
                               size_t nonceLength, uint8_t* out) {
    if (n < 16) return false;
    if (ctx_ && !encrypt_ && nonceLength == 12) return evpOpen(ctx_, in, n, nonce, out);
    if (!method_) return false;
    auto opened = QVSS2022Crypto::aeadDecryptCiphertext(std::span(in, n), key_,
                                                        std::span(nonce, nonceLength), *method_);
    if (!opened) {
        if (n > 16) sodium_memzero(out, n - 16);
        return false;
    }
    if (!opened->empty()) std::memcpy(out, opened->data(), opened->size());
    return true;
}

std::optional<QVSS2022AEADContext::Bytes> QVSS2022AEADContext::sealPlaintext(
    std::span<const uint8_t> plaintext, std::span<const uint8_t> nonce) {
    Bytes out(plaintext.size() + 16);
    if (!seal(plaintext.data(), plaintext.size(), nonce.data(), nonce.size(), out.data()))
        return std::nullopt;
    return out;
}

std::optional<QVSS2022AEADContext::Bytes> QVSS2022AEADContext::openCiphertext(
    std::span<const uint8_t> ciphertext, std::span<const uint8_t> nonce) {
    if (ciphertext.size() < 16) return std::nullopt;
    Bytes out(ciphertext.size() - 16);
    if (!open(ciphertext.data(), ciphertext.size(), nonce.data(), nonce.size(), out.data()))
        return std::nullopt;
    return out;
}
