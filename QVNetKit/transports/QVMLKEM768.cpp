#include "QVMLKEM768.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include <algorithm>

std::shared_ptr<QVMLKEM768> QVMLKEM768::create() {
    qv_mlkem768_seed seed;
    if (RAND_bytes(seed.data(), int(seed.size())) != 1 &&
        getrandom(seed.data(), seed.size(), 0) != ssize_t(seed.size())) {
        return nullptr;
    }
    auto kem = createWithSeed(seed);
    OPENSSL_cleanse(seed.data(), seed.size());
    return kem;
}

std::shared_ptr<QVMLKEM768> QVMLKEM768::createWithSeed(std::span<const uint8_t> seed) {
    if (seed.size() != QV_MLKEM768_SEED_BYTES) return nullptr;
    qv_mlkem768_seed fixedSeed;
    std::copy(seed.begin(), seed.end(), fixedSeed.begin());
    std::shared_ptr<QVMLKEM768> kem(new QVMLKEM768());
    qv_mlkem768_encapsulation_key key;
    qv_mlkem768_keypair_from_seed(key, kem->secretKey_, fixedSeed);
    OPENSSL_cleanse(fixedSeed.data(), fixedSeed.size());
    kem->encapsulationKey_.assign(key.begin(), key.end());
    kem->seed_.assign(seed.begin(), seed.end());
    return kem;
}

QVMLKEM768::~QVMLKEM768() {
    OPENSSL_cleanse(secretKey_.data(), secretKey_.size());
    // The seed regenerates the secret key, so it goes the same way.
    OPENSSL_cleanse(seed_.data(), seed_.size());
}

std::optional<QVMLKEM768::Bytes> QVMLKEM768::decapsulate(
    std::span<const uint8_t> ciphertext) const {
    if (ciphertext.size() != QV_MLKEM768_CIPHERTEXT_BYTES) return std::nullopt;
    qv_mlkem768_ciphertext fixedCiphertext;
    std::copy(ciphertext.begin(), ciphertext.end(), fixedCiphertext.begin());
    qv_mlkem768_shared_secret secret;
    qv_mlkem768_decaps(secret, fixedCiphertext, secretKey_);
    Bytes out(secret.begin(), secret.end());
    OPENSSL_cleanse(secret.data(), secret.size());
    return out;
}

bool QVMLKEM768::encapsulate(std::span<const uint8_t> key, Bytes& ciphertext, Bytes& sharedSecret) {
    if (key.size() != QV_MLKEM768_ENCAPSULATION_KEY_BYTES) return false;
    qv_mlkem768_encapsulation_key fixedKey;
    std::copy(key.begin(), key.end(), fixedKey.begin());
    qv_mlkem768_ciphertext fixedCiphertext;
    qv_mlkem768_shared_secret secret;
    qv_mlkem768_encaps(fixedCiphertext, secret, fixedKey);
    ciphertext.assign(fixedCiphertext.begin(), fixedCiphertext.end());
    sharedSecret.assign(secret.begin(), secret.end());
    OPENSSL_cleanse(secret.data(), secret.size());
    return true;
}

bool QVMLKEM768::encapsulate(std::span<const uint8_t> key, std::span<const uint8_t> coins,
                             Bytes& ciphertext, Bytes& sharedSecret) {
    if (key.size() != QV_MLKEM768_ENCAPSULATION_KEY_BYTES ||
        coins.size() != QV_MLKEM768_COINS_BYTES) {
        return false;
    }
    qv_mlkem768_encapsulation_key fixedKey;
    std::copy(key.begin(), key.end(), fixedKey.begin());
    qv_mlkem768_coins fixedCoins;
    std::copy(coins.begin(), coins.end(), fixedCoins.begin());
    qv_mlkem768_ciphertext fixedCiphertext;
    qv_mlkem768_shared_secret secret;
    qv_mlkem768_encaps_with_coins(fixedCiphertext, secret, fixedKey, fixedCoins);
    OPENSSL_cleanse(fixedCoins.data(), fixedCoins.size());
    ciphertext.assign(fixedCiphertext.begin(), fixedCiphertext.end());
    sharedSecret.assign(secret.begin(), secret.end());
    OPENSSL_cleanse(secret.data(), secret.size());
    return true;
}
