#include "WGNoiseHandshake.h"

#include <sodium.h>
#include <time.h>

#include <cstring>

#include "WGAmneziaConfig.h"
#include "WGConstants.h"
#include "WGCryptoHelpers.h"

namespace {

constexpr size_t kInitiationSize = 148;
constexpr size_t kResponseSize = 92;
constexpr size_t kCookieReplySize = 64;
constexpr uint64_t kTai64Base = 0x400000000000000Aull;

// Stack secrets that wipe themselves on every way out of a function.
template <size_t N>
struct Secret {
    uint8_t b[N] = {};
    ~Secret() { sodium_memzero(b, N); }
    uint8_t* data() { return b; }
};

void setError(QVError* error, int64_t code) {
    if (error) *error = WGErrorWithCode(code);
}

// h = HASH(h || bytes), in place.
void mixHash(uint8_t h[32], const uint8_t* bytes, size_t length) {
    auto next = WGCryptoHelpers::hashA(h, 32, bytes, length);
    std::memcpy(h, next.data(), 32);
    sodium_memzero(next.data(), next.size());
}

// ck = KDF1(ck, input), in place.
void mixKey1(uint8_t ck[32], const uint8_t* input, size_t length) {
    auto next = WGCryptoHelpers::kdf1WithKey(ck, 32, input, length);
    std::memcpy(ck, next.data(), 32);
    sodium_memzero(next.data(), next.size());
}

// (ck, k) = KDF2(ck, input).
void mixKey2(uint8_t ck[32], uint8_t k[32], const uint8_t* input, size_t length) {
    Secret<32> nextCk;
    WGCryptoHelpers::kdf2WithKey(ck, 32, input, length, nextCk.b, k);
    std::memcpy(ck, nextCk.b, 32);
}

// ck = KDF1(ck, DH(priv, pub)); false when the DH result is all zero.
bool mixDH(uint8_t ck[32], const uint8_t* priv, const uint8_t* pub) {
    Secret<32> shared;
    if (!WGX25519::sharedSecret(priv, pub, shared.b)) return false;
    mixKey1(ck, shared.b, 32);
    return true;
}

// (ck, k) = KDF2(ck, DH(priv, pub)).
bool mixDH2(uint8_t ck[32], uint8_t k[32], const uint8_t* priv, const uint8_t* pub) {
    Secret<32> shared;
    if (!WGX25519::sharedSecret(priv, pub, shared.b)) return false;
    mixKey2(ck, k, shared.b, 32);
    return true;
}

// HASH(label || key): the MAC1 and cookie keys are addressed to `key`.
void labelledKey(std::string_view label, const uint8_t* key, uint8_t out[32]) {
    auto h = WGCryptoHelpers::hashA(reinterpret_cast<const uint8_t*>(label.data()), label.size(),
                                    key, 32);
    std::memcpy(out, h.data(), 32);
}

uint32_t typeField(const uint8_t* message) {
    return WGDataUtils::readUInt32LEFromBuffer(message, 0);
}

bool typeMatches(const uint8_t* message, uint32_t type, const WGAmneziaConfig* amnezia) {
    const uint32_t value = typeField(message);
    return amnezia ? amnezia->headerMatchesType(value, type) : value == type;
}

uint32_t typeValue(uint32_t type, const WGAmneziaConfig* amnezia) {
    return amnezia ? amnezia->headerValueForType(type) : type;
}

// Steps shared by receiving an initiation and finding out its sender: opens
// the initiator's static key. `code` says why it failed.
bool consumeInitiationStart(const WGSecureBuffer& staticPrivate, const uint8_t* staticPublic,
                            const uint8_t* packet, uint8_t ck[32], uint8_t h[32],
                            uint8_t initiatorStatic[32], int64_t* code) {
    std::memcpy(ck, WGConstants::initialChainingKey().data(), 32);
    std::memcpy(h, WGConstants::initialHash().data(), 32);
    mixHash(h, staticPublic, 32);
    const uint8_t* ephemeral = packet + 8;
    mixKey1(ck, ephemeral, 32);
    mixHash(h, ephemeral, 32);
    Secret<32> k;
    if (!mixDH2(ck, k.b, staticPrivate.bytes(), ephemeral)) {
        *code = WGErrorInvalidKey;
        return false;
    }
    if (WGCryptoHelpers::aeadOpenWithKey(k.b, 0, packet + 40, 48, h, 32, initiatorStatic) != 32) {
        *code = WGErrorDecryptionFailed;
        return false;
    }
    mixHash(h, packet + 40, 48);
    return true;
}

}  // namespace

std::unique_ptr<WGNoiseHandshake> WGNoiseHandshake::create(
    std::shared_ptr<const WGSecureBuffer> staticPrivate, const std::vector<uint8_t>& staticPublic,
    const std::vector<uint8_t>& peerStaticPublic,
    std::shared_ptr<const WGSecureBuffer> presharedKey,
    std::shared_ptr<const WGAmneziaConfig> amnezia) {
    if (!staticPrivate || staticPrivate->count() != 32 || staticPublic.size() != 32 ||
        peerStaticPublic.size() != 32)
        return nullptr;
    if (presharedKey && presharedKey->count() != 32) return nullptr;
    std::unique_ptr<WGNoiseHandshake> made(new WGNoiseHandshake());
    made->staticPrivate_ = std::move(staticPrivate);
    made->staticPublic_ = staticPublic;
    made->peerStaticPublic_ = peerStaticPublic;
    made->presharedKey_ =
        presharedKey ? std::move(presharedKey) : std::make_shared<const WGSecureBuffer>(size_t(32));
    made->amnezia_ = std::move(amnezia);
    return made;
}

WGNoiseHandshake::~WGNoiseHandshake() {
    sodium_memzero(pendingPeerEphPub_, sizeof(pendingPeerEphPub_));
    sodium_memzero(cookie_, sizeof(cookie_));
}

bool WGNoiseHandshake::hasFreshCookie() const {
    return hasCookie_ && WGClock::now() - cookieTimestamp_ < WGConstants::cookieExpirationTime();
}

void WGNoiseHandshake::clearCookie() {
    hasCookie_ = false;
    cookieTimestamp_ = 0;
    sodium_memzero(cookie_, sizeof(cookie_));
}

void WGNoiseHandshake::reset() {
    state_ = StateIdle;
    currentInitSent_.reset();
    previousInitSent_.reset();
    hasPendingResponse_ = false;
    pendingChainingKey_.reset();
    pendingHash_.reset();
}

WGTai64n WGNoiseHandshake::currentTai64n() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return WGTai64n{kTai64Base + uint64_t(ts.tv_sec), uint32_t(ts.tv_nsec)};
}

void WGNoiseHandshake::writeTai64n(const WGTai64n& stamp, uint8_t out[12]) {
    for (int i = 0; i < 8; ++i) out[i] = uint8_t(stamp.seconds >> (56 - 8 * i));
    for (int i = 0; i < 4; ++i) out[8 + i] = uint8_t(stamp.nanoseconds >> (24 - 8 * i));
}

std::optional<WGTai64n> WGNoiseHandshake::readTai64n(const uint8_t* bytes, size_t length) {
    if (!bytes || length < 12) return std::nullopt;
    WGTai64n stamp;
    for (int i = 0; i < 8; ++i) stamp.seconds = stamp.seconds << 8 | bytes[i];
    for (int i = 0; i < 4; ++i) stamp.nanoseconds = stamp.nanoseconds << 8 | bytes[8 + i];
    return stamp;
}

void WGNoiseHandshake::writeMacs(uint8_t* message, size_t length) const {
    Secret<32> mac1Key;
    labelledKey(WGConstants::labelMac1(), peerStaticPublic_.data(), mac1Key.b);
    WGCryptoHelpers::mac(mac1Key.b, 32, message, length - 32, message + length - 32);
    if (hasFreshCookie())
        WGCryptoHelpers::mac(cookie_, 16, message, length - 16, message + length - 16);
    else
        std::memset(message + length - 16, 0, 16);
}

int64_t WGNoiseHandshake::formatHandshakeInitiation(uint8_t* dst, size_t dstLen,
                                                    uint32_t localIndex) {
    if (!dst || dstLen < kInitiationSize) return -1;
    uint8_t message[kInitiationSize] = {};
    Secret<32> ck, h, k;
    std::memcpy(ck.b, WGConstants::initialChainingKey().data(), 32);
    std::memcpy(h.b, WGConstants::initialHash().data(), 32);
    mixHash(h.b, peerStaticPublic_.data(), 32);

    auto ephemeralPrivate = WGX25519::generatePrivateKey();
    uint8_t ephemeralPublic[32];
    WGX25519::publicKeyFrom(ephemeralPrivate->bytes(), ephemeralPublic);

    WGDataUtils::writeUInt32LE(
        typeValue(WGConstants::messageTypeHandshakeInitiation(), amnezia_.get()), message, 0);
    WGDataUtils::writeUInt32LE(localIndex, message, 4);
    std::memcpy(message + 8, ephemeralPublic, 32);
    mixKey1(ck.b, ephemeralPublic, 32);
    mixHash(h.b, ephemeralPublic, 32);

    if (!mixDH2(ck.b, k.b, ephemeralPrivate->bytes(), peerStaticPublic_.data())) return -1;
    if (WGCryptoHelpers::aeadSealWithKey(k.b, 0, staticPublic_.data(), 32, h.b, 32, message + 40) !=
        48)
        return -1;
    mixHash(h.b, message + 40, 48);

    if (!mixDH2(ck.b, k.b, staticPrivate_->bytes(), peerStaticPublic_.data())) return -1;
    const WGTai64n now = currentTai64n();
    uint8_t stamp[12];
    writeTai64n(now, stamp);
    if (WGCryptoHelpers::aeadSealWithKey(k.b, 0, stamp, 12, h.b, 32, message + 88) != 28) return -1;
    mixHash(h.b, message + 88, 28);
    writeMacs(message, kInitiationSize);

    auto record = std::make_unique<WGInitSentState>();
    record->hasSentTimestamp = true;
    record->localIndex = localIndex;
    record->ephemeralPrivate = std::move(ephemeralPrivate);
    record->chainingHash = std::make_unique<WGSecureBuffer>(h.b, 32);
    record->chainingKey = std::make_unique<WGSecureBuffer>(ck.b, 32);
    record->sentTimestamp = now;
    previousInitSent_ = state_ == StateInitiationSent ? std::move(currentInitSent_) : nullptr;
    currentInitSent_ = std::move(record);
    state_ = StateInitiationSent;
    std::memcpy(dst, message, kInitiationSize);
    return int64_t(kInitiationSize);
}

bool WGNoiseHandshake::receiveHandshakeInitiation(const uint8_t* packet, size_t packetLen,
                                                  uint32_t* peerIndex, QVError* error) {
    if (!packet || packetLen != kInitiationSize) {
        setError(error, WGErrorInvalidPacket);
        return false;
    }
    if (!typeMatches(packet, WGConstants::messageTypeHandshakeInitiation(), amnezia_.get())) {
        setError(error, WGErrorWrongPacketType);
        return false;
    }
    Secret<32> ck, h, k, initiatorStatic;
    int64_t code = 0;
    if (!consumeInitiationStart(*staticPrivate_, staticPublic_.data(), packet, ck.b, h.b,
                                initiatorStatic.b, &code)) {
        setError(error, code);
        return false;
    }
    if (!WGSecureBuffer::constantTimeEqualBytes(initiatorStatic.b, 32, peerStaticPublic_.data(),
                                                32)) {
        setError(error, WGErrorInvalidKey);
        return false;
    }
    if (!mixDH2(ck.b, k.b, staticPrivate_->bytes(), peerStaticPublic_.data())) {
        setError(error, WGErrorInvalidKey);
        return false;
    }
    uint8_t stampBytes[12];
    if (WGCryptoHelpers::aeadOpenWithKey(k.b, 0, packet + 88, 28, h.b, 32, stampBytes) != 12) {
        setError(error, WGErrorDecryptionFailed);
        return false;
    }
    const auto stamp = readTai64n(stampBytes, sizeof(stampBytes));
    if (!stamp || (hasLastTimestamp_ && !(*stamp > lastTimestamp_))) {
        setError(error, WGErrorInvalidTai64nTimestamp);
        return false;
    }
    mixHash(h.b, packet + 88, 28);

    std::memcpy(pendingPeerEphPub_, packet + 8, 32);
    pendingChainingKey_ = std::make_unique<WGSecureBuffer>(ck.b, 32);
    pendingHash_ = std::make_unique<WGSecureBuffer>(h.b, 32);
    pendingPeerIndex_ = WGDataUtils::readUInt32LEFromBuffer(packet, 4);
    hasPendingResponse_ = true;
    state_ = StateInitiationReceived;
    lastTimestamp_ = *stamp;
    hasLastTimestamp_ = true;
    if (peerIndex) *peerIndex = pendingPeerIndex_;
    return true;
}

std::unique_ptr<WGNoiseSession> WGNoiseHandshake::formatHandshakeResponse(uint8_t* dst,
                                                                          size_t dstLen,
                                                                          uint32_t localIndex,
                                                                          QVError* error) {
    if (!dst || dstLen < kResponseSize) {
        setError(error, WGErrorDestinationBufferTooSmall);
        return nullptr;
    }
    if (state_ != StateInitiationReceived || !hasPendingResponse_ || !pendingChainingKey_ ||
        !pendingHash_) {
        setError(error, WGErrorInvalidHandshake);
        return nullptr;
    }
    uint8_t message[kResponseSize] = {};
    Secret<32> ck, h, k, t;
    std::memcpy(ck.b, pendingChainingKey_->bytes(), 32);
    std::memcpy(h.b, pendingHash_->bytes(), 32);
    WGDataUtils::writeUInt32LE(
        typeValue(WGConstants::messageTypeHandshakeResponse(), amnezia_.get()), message, 0);
    WGDataUtils::writeUInt32LE(localIndex, message, 4);
    WGDataUtils::writeUInt32LE(pendingPeerIndex_, message, 8);

    auto ephemeralPrivate = WGX25519::generatePrivateKey();
    WGX25519::publicKeyFrom(ephemeralPrivate->bytes(), message + 12);
    mixKey1(ck.b, message + 12, 32);
    mixHash(h.b, message + 12, 32);
    if (!mixDH(ck.b, ephemeralPrivate->bytes(), pendingPeerEphPub_) ||
        !mixDH(ck.b, ephemeralPrivate->bytes(), peerStaticPublic_.data())) {
        setError(error, WGErrorInvalidKey);
        return nullptr;
    }
    {
        Secret<32> nextCk;
        WGCryptoHelpers::kdf3WithKey(ck.b, 32, presharedKey_->bytes(), 32, nextCk.b, t.b, k.b);
        std::memcpy(ck.b, nextCk.b, 32);
    }
    mixHash(h.b, t.b, 32);
    if (WGCryptoHelpers::aeadSealWithKey(k.b, 0, nullptr, 0, h.b, 32, message + 44) != 16) {
        setError(error, WGErrorInvalidHandshake);
        return nullptr;
    }
    mixHash(h.b, message + 44, 16);
    writeMacs(message, kResponseSize);

    auto t1 = std::make_unique<WGSecureBuffer>(size_t(32));
    auto t2 = std::make_unique<WGSecureBuffer>(size_t(32));
    WGCryptoHelpers::kdf2WithKey(ck.b, 32, nullptr, 0, t1->mutableBytes(), t2->mutableBytes());
    auto session = std::make_unique<WGNoiseSession>(std::move(t2), std::move(t1), localIndex,
                                                    pendingPeerIndex_, false);
    state_ = StateIdle;
    hasPendingResponse_ = false;
    pendingChainingKey_.reset();
    pendingHash_.reset();
    std::memcpy(dst, message, kResponseSize);
    return session;
}

std::unique_ptr<WGNoiseSession> WGNoiseHandshake::receiveHandshakeResponse(const uint8_t* packet,
                                                                           size_t packetLen,
                                                                           QVError* error) {
    if (!packet || packetLen != kResponseSize) {
        setError(error, WGErrorInvalidPacket);
        return nullptr;
    }
    if (!typeMatches(packet, WGConstants::messageTypeHandshakeResponse(), amnezia_.get())) {
        setError(error, WGErrorWrongPacketType);
        return nullptr;
    }
    if (state_ != StateInitiationSent || !currentInitSent_) {
        setError(error, WGErrorInvalidHandshake);
        return nullptr;
    }
    const uint32_t receiverIndex = WGDataUtils::readUInt32LEFromBuffer(packet, 8);
    const WGInitSentState* record = nullptr;
    if (currentInitSent_->localIndex == receiverIndex)
        record = currentInitSent_.get();
    else if (previousInitSent_ && previousInitSent_->localIndex == receiverIndex)
        record = previousInitSent_.get();
    if (!record) {
        setError(error, WGErrorWrongSessionIndex);
        return nullptr;
    }
    Secret<32> ck, h, k, t;
    std::memcpy(ck.b, record->chainingKey->bytes(), 32);
    std::memcpy(h.b, record->chainingHash->bytes(), 32);
    const uint8_t* responderEphemeral = packet + 12;
    mixKey1(ck.b, responderEphemeral, 32);
    mixHash(h.b, responderEphemeral, 32);
    if (!mixDH(ck.b, record->ephemeralPrivate->bytes(), responderEphemeral) ||
        !mixDH(ck.b, staticPrivate_->bytes(), responderEphemeral)) {
        setError(error, WGErrorInvalidKey);
        return nullptr;
    }
    {
        Secret<32> nextCk;
        WGCryptoHelpers::kdf3WithKey(ck.b, 32, presharedKey_->bytes(), 32, nextCk.b, t.b, k.b);
        std::memcpy(ck.b, nextCk.b, 32);
    }
    mixHash(h.b, t.b, 32);
    uint8_t empty[1];
    if (WGCryptoHelpers::aeadOpenWithKey(k.b, 0, packet + 44, 16, h.b, 32, empty) != 0) {
        setError(error, WGErrorDecryptionFailed);
        return nullptr;
    }
    mixHash(h.b, packet + 44, 16);

    auto t1 = std::make_unique<WGSecureBuffer>(size_t(32));
    auto t2 = std::make_unique<WGSecureBuffer>(size_t(32));
    WGCryptoHelpers::kdf2WithKey(ck.b, 32, nullptr, 0, t1->mutableBytes(), t2->mutableBytes());
    auto session =
        std::make_unique<WGNoiseSession>(std::move(t1), std::move(t2), record->localIndex,
                                         WGDataUtils::readUInt32LEFromBuffer(packet, 4), true);
    state_ = StateIdle;
    currentInitSent_.reset();
    previousInitSent_.reset();
    return session;
}

bool WGNoiseHandshake::receiveCookieReply(const uint8_t* packet, size_t packetLen,
                                          const uint8_t lastSentMac1[16], QVError* error) {
    if (!packet || packetLen != kCookieReplySize) {
        setError(error, WGErrorInvalidPacket);
        return false;
    }
    if (!typeMatches(packet, WGConstants::messageTypeCookieReply(), amnezia_.get())) {
        setError(error, WGErrorWrongPacketType);
        return false;
    }
    Secret<32> key;
    Secret<16> cookie;
    labelledKey(WGConstants::labelCookie(), peerStaticPublic_.data(), key.b);
    if (WGXChaCha20Poly1305::openCiphertext(packet + 32, 32, packet + 8, key.b, lastSentMac1, 16,
                                            cookie.b) != 16) {
        setError(error, WGErrorDecryptionFailed);
        return false;
    }
    std::memcpy(cookie_, cookie.b, 16);
    hasCookie_ = true;
    cookieTimestamp_ = WGClock::now();
    return true;
}

std::optional<std::vector<uint8_t>> WGNoiseHandshake::parseHandshakeAnon(
    const WGSecureBuffer& staticPrivate, const std::vector<uint8_t>& staticPublic,
    const uint8_t* packet, size_t packetLen, const WGAmneziaConfig* amnezia) {
    if (!packet || packetLen != kInitiationSize || staticPublic.size() != 32 ||
        staticPrivate.count() != 32 ||
        !typeMatches(packet, WGConstants::messageTypeHandshakeInitiation(), amnezia))
        return std::nullopt;
    Secret<32> ck, h, initiatorStatic;
    int64_t code = 0;
    if (!consumeInitiationStart(staticPrivate, staticPublic.data(), packet, ck.b, h.b,
                                initiatorStatic.b, &code))
        return std::nullopt;
    return std::vector<uint8_t>(initiatorStatic.b, initiatorStatic.b + 32);
}
