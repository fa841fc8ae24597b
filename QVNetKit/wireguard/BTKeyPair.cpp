#include "BTKeyPair.h"

#include <sodium.h>

#include "WGConstants.h"
#include "WGSecureBuffer.h"

namespace {

bool validPrivateKey(std::span<const uint8_t> key, QVError* error) {
    if (key.size() == 32 && !WGDataUtils::isAllZero(key.data(), key.size())) return true;
    if (error) *error = BTErrorWithCode(WGErrorInvalidKey);
    return false;
}

}  // namespace

BTKeyPair::BTKeyPair() = default;
BTKeyPair::~BTKeyPair() = default;

std::unique_ptr<BTKeyPair> BTKeyPair::initInternal() {
    return std::unique_ptr<BTKeyPair>(new BTKeyPair());
}

std::unique_ptr<BTKeyPair> BTKeyPair::generate() {
    auto pair = initInternal();
    pair->privateKey_ = WGX25519::generatePrivateKey();
    pair->publicKey_ = WGX25519::publicKeyFromSecureBuffer(*pair->privateKey_);
    return pair;
}

std::unique_ptr<BTKeyPair> BTKeyPair::initWithPrivateKeyData(std::span<const uint8_t> privateKey,
                                                             QVError* error) {
    if (!validPrivateKey(privateKey, error)) return nullptr;
    auto pair = initInternal();
    pair->privateKey_ = std::make_unique<WGSecureBuffer>(privateKey.data(), privateKey.size());
    pair->publicKey_ = WGX25519::publicKeyFromSecureBuffer(*pair->privateKey_);
    return pair;
}

std::optional<std::vector<uint8_t>> BTKeyPair::publicKeyFromPrivateKey(
    std::span<const uint8_t> privateKey, QVError* error) {
    if (!validPrivateKey(privateKey, error)) return std::nullopt;
    std::vector<uint8_t> out(32);
    WGX25519::publicKeyFrom(privateKey.data(), out.data());
    return out;
}

std::unique_ptr<BTKeyPair> BTKeyPair::fromBase64PrivateKey(std::string_view text, QVError* error) {
    std::optional<std::vector<uint8_t>> raw = WGDataUtils::fromBase64(text);
    std::unique_ptr<BTKeyPair> pair;
    if (raw && raw->size() == 32) {
        pair = initWithPrivateKeyData(*raw, error);
    } else if (error) {
        *error = BTErrorWithCode(WGErrorInvalidKey);
    }
    // The decoded copy sat in ordinary memory.
    if (raw) sodium_memzero(raw->data(), raw->size());
    return pair;
}

std::span<const uint8_t> BTKeyPair::privateKey() const {
    return {privateKey_->bytes(), privateKey_->count()};
}

std::string BTKeyPair::privateKeyBase64() const {
    return WGDataUtils::toBase64(privateKey_->bytes(), privateKey_->count());
}

std::string BTKeyPair::publicKeyBase64() const {
    return WGDataUtils::toBase64(publicKey_.data(), publicKey_.size());
}

std::string BTKeyPair::privateKeyHex() const {
    return WGDataUtils::toHex(privateKey_->bytes(), privateKey_->count());
}

std::string BTKeyPair::publicKeyHex() const {
    return WGDataUtils::toHex(publicKey_.data(), publicKey_.size());
}

std::string BTKeyPair::description() const {
    return "BTKeyPair(public: " + publicKeyBase64() + ")";
}
