#pragma once
// QVMLKEM768: one ML-KEM-768 key pair for one TLS handshake. The handshake
// sends `encapsulationKey()` in its X25519MLKEM768 share and decapsulates the
// server's ciphertext; encapsulation is for the server side and tests.
//
// Only lengths are checked: the encapsulation key's coefficients are not
// checked for being canonical, nor the decapsulation key against its stored
// hash. Wrong lengths give none or false and are not logged. No lock: one
// object is used from one queue.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "mlkem768.h"

class QVMLKEM768 {
public:
    using Bytes = std::vector<uint8_t>;

    // A key pair from 64 fresh random bytes; none when randomness fails.
    static std::shared_ptr<QVMLKEM768> create();
    // A key pair from d (the first 32 bytes) and z (the last 32); none unless
    // `seed` is exactly 64 bytes.
    static std::shared_ptr<QVMLKEM768> createWithSeed(std::span<const uint8_t> seed);

    ~QVMLKEM768();
    QVMLKEM768(const QVMLKEM768&) = delete;
    QVMLKEM768& operator=(const QVMLKEM768&) = delete;

    // The 32-byte shared secret; none unless `ciphertext` is exactly 1088
    // bytes. A ciphertext that does not decrypt consistently still gives 32
    // bytes, the implicit-rejection value.
    std::optional<Bytes> decapsulate(std::span<const uint8_t> ciphertext) const;

    // Writes the 1088-byte ciphertext and the 32-byte shared secret for `key`
    // (exactly 1184 bytes) with fresh random coins. False, and nothing
    // written, for a key of another length.
    static bool encapsulate(std::span<const uint8_t> key, Bytes& ciphertext, Bytes& sharedSecret);
    // The same with the 32 coins given (exactly 32, else false).
    static bool encapsulate(std::span<const uint8_t> key, std::span<const uint8_t> coins,
                            Bytes& ciphertext, Bytes& sharedSecret);

    const Bytes& encapsulationKey() const { return encapsulationKey_; }
    const Bytes& seed() const { return seed_; }

private:
    QVMLKEM768() = default;

    qv_mlkem768_decapsulation_key secretKey_{};
    Bytes encapsulationKey_;
    Bytes seed_;
};
