#pragma once
// An X25519 key pair of the multi-peer device, in its binary, base64 and
// hex forms. The private key lives in a secure buffer and never appears in
// a description.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "QVError.h"

class WGSecureBuffer;

class BTKeyPair {
public:
    ~BTKeyPair();
    BTKeyPair(const BTKeyPair&) = delete;
    BTKeyPair& operator=(const BTKeyPair&) = delete;

    // A fresh random pair.
    static std::unique_ptr<BTKeyPair> generate();
    // Keeps a copy of the key and derives its public key. A key of other
    // than 32 bytes, or all zero, gives null and error 4 ("Invalid key") of
    // the device domain.
    static std::unique_ptr<BTKeyPair> initWithPrivateKeyData(std::span<const uint8_t> privateKey,
                                                             QVError* error);
    static std::optional<std::vector<uint8_t>> publicKeyFromPrivateKey(
        std::span<const uint8_t> privateKey, QVError* error);
    // Standard base64 of exactly 32 bytes, then as initWithPrivateKeyData.
    static std::unique_ptr<BTKeyPair> fromBase64PrivateKey(std::string_view text, QVError* error);

    std::span<const uint8_t> privateKey() const;
    const std::vector<uint8_t>& publicKey() const { return publicKey_; }

    std::string privateKeyBase64() const;
    std::string publicKeyBase64() const;
    std::string privateKeyHex() const;
    std::string publicKeyHex() const;
    // "BTKeyPair(public: <base64>)".
    std::string description() const;

private:
    // Plain creation; the factories set both keys.
    static std::unique_ptr<BTKeyPair> initInternal();
    BTKeyPair();

    std::unique_ptr<WGSecureBuffer> privateKey_;
    std::vector<uint8_t> publicKey_;
};
