#pragma once
// ML-KEM-768 (FIPS 203): the post-quantum half of the X25519MLKEM768 key
// share. Plain functions over fixed-size arrays; the array types carry the
// lengths, so nothing here checks them and every call succeeds (0). They keep
// no shared state and may run concurrently on different keys.
//
// SHA3 and SHAKE come from OpenSSL; when OpenSSL cannot allocate a hash
// context the process ends with exit status 111, as there is no failure to
// report to a caller that was promised success.

#include <array>
#include <cstddef>
#include <cstdint>

inline constexpr size_t QV_MLKEM768_ENCAPSULATION_KEY_BYTES = 1184;
inline constexpr size_t QV_MLKEM768_DECAPSULATION_KEY_BYTES = 2400;
inline constexpr size_t QV_MLKEM768_CIPHERTEXT_BYTES = 1088;
inline constexpr size_t QV_MLKEM768_SHARED_SECRET_BYTES = 32;
// d (the first 32 bytes), then z (the last 32 bytes).
inline constexpr size_t QV_MLKEM768_SEED_BYTES = 64;
inline constexpr size_t QV_MLKEM768_COINS_BYTES = 32;

using qv_mlkem768_encapsulation_key = std::array<uint8_t, QV_MLKEM768_ENCAPSULATION_KEY_BYTES>;
using qv_mlkem768_decapsulation_key = std::array<uint8_t, QV_MLKEM768_DECAPSULATION_KEY_BYTES>;
using qv_mlkem768_ciphertext = std::array<uint8_t, QV_MLKEM768_CIPHERTEXT_BYTES>;
using qv_mlkem768_shared_secret = std::array<uint8_t, QV_MLKEM768_SHARED_SECRET_BYTES>;
using qv_mlkem768_seed = std::array<uint8_t, QV_MLKEM768_SEED_BYTES>;
using qv_mlkem768_coins = std::array<uint8_t, QV_MLKEM768_COINS_BYTES>;

// ML-KEM.KeyGen_internal(d, z). The decapsulation key is the K-PKE
// decryption key, the encapsulation key, SHA3-256 of it, and z.
int qv_mlkem768_keypair_from_seed(qv_mlkem768_encapsulation_key& encapsulationKey,
                                  qv_mlkem768_decapsulation_key& decapsulationKey,
                                  const qv_mlkem768_seed& seed);
// The same with a fresh random seed.
int qv_mlkem768_keypair(qv_mlkem768_encapsulation_key& encapsulationKey,
                        qv_mlkem768_decapsulation_key& decapsulationKey);

// ML-KEM.Encaps_internal(ek, m) with `coins` as m. The key's coefficients are
// reduced, not refused, when they are not canonical.
int qv_mlkem768_encaps_with_coins(qv_mlkem768_ciphertext& ciphertext,
                                  qv_mlkem768_shared_secret& sharedSecret,
                                  const qv_mlkem768_encapsulation_key& encapsulationKey,
                                  const qv_mlkem768_coins& coins);
// The same with fresh random coins.
int qv_mlkem768_encaps(qv_mlkem768_ciphertext& ciphertext, qv_mlkem768_shared_secret& sharedSecret,
                       const qv_mlkem768_encapsulation_key& encapsulationKey);

// ML-KEM.Decaps_internal: a ciphertext that does not re-encrypt to itself
// yields SHAKE256(z || ciphertext) instead, chosen without branching on it.
int qv_mlkem768_decaps(qv_mlkem768_shared_secret& sharedSecret,
                       const qv_mlkem768_ciphertext& ciphertext,
                       const qv_mlkem768_decapsulation_key& decapsulationKey);
