#include "WGNoiseSession.h"

#include <sodium.h>

#include <cstring>

#include "WGAmneziaConfig.h"
#include "WGConstants.h"
#include "WGCryptoHelpers.h"

namespace {

constexpr size_t kOverhead = 32;  // 16-byte header and 16-byte tag
constexpr double kExpiredAge = 540;

void setError(QVError* error, int64_t code) {
    if (error) *error = WGErrorWithCode(code);
}

}  // namespace

WGNoiseSession::WGNoiseSession(std::unique_ptr<WGSecureBuffer> sendKey,
                               std::unique_ptr<WGSecureBuffer> receiveKey, uint32_t sendIndex,
                               uint32_t receiveIndex, bool isInitiator)
    : sendKey_(std::move(sendKey)),
      receiveKey_(std::move(receiveKey)),
      sendIndex_(sendIndex),
      receiveIndex_(receiveIndex),
      isInitiator_(isInitiator),
      birthdate_(WGClock::now()) {}

double WGNoiseSession::age() const { return WGClock::now() - birthdate_; }

bool WGNoiseSession::isExpired() const { return age() >= kExpiredAge; }

bool WGNoiseSession::shouldRekey() const {
    return isInitiator_ && (age() >= WGConstants::rekeyAfterTime() ||
                            sendCounter_ > WGConstants::rekeyAfterMessages() - 1);
}

int64_t WGNoiseSession::seal(const uint8_t* src, size_t srcLen, uint8_t* dst, size_t dstLen,
                             double age) {
    if (sendCounter_ >= WGConstants::rejectAfterMessages()) return -1;
    if (dstLen < kOverhead || dstLen - kOverhead < srcLen) return -1;
    if (age >= WGConstants::rejectAfterTime()) return -1;
    const uint32_t type = WGConstants::messageTypeTransportData();
    WGDataUtils::writeUInt32LE(amnezia_ ? amnezia_->headerValueForType(type) : type, dst, 0);
    WGDataUtils::writeUInt32LE(receiveIndex_, dst, 4);
    WGDataUtils::writeUInt64LE(sendCounter_, dst, 8);
    const int64_t sealed = WGCryptoHelpers::aeadSealWithKey(sendKey_->bytes(), sendCounter_, src,
                                                            srcLen, nullptr, 0, dst + 16);
    if (sealed < 0) return -1;
    ++sendCounter_;
    txBytes_ += srcLen;
    return sealed + 16;
}

int64_t WGNoiseSession::formatPacketData(const uint8_t* src, size_t srcLen, uint8_t* dst,
                                         size_t dstLen) {
    return seal(src, srcLen, dst, dstLen, age());
}

int64_t WGNoiseSession::receivePacketData(const uint8_t* src, size_t srcLen, uint8_t* dst,
                                          size_t dstLen, QVError* error) {
    if (srcLen < kOverhead) {
        setError(error, WGErrorInvalidPacket);
        return -1;
    }
    const uint64_t counter = WGDataUtils::readUInt64LEFromBuffer(src, 8);
    if (!counterValidator_.willAccept(counter)) {
        setError(error, WGErrorInvalidCounter);
        return -1;
    }
    if (age() >= WGConstants::rejectAfterTime()) {
        setError(error, WGErrorConnectionExpired);
        return -1;
    }
    // The open writes the whole plaintext; a short destination is refused
    // rather than overrun.
    if (dstLen < srcLen - kOverhead) {
        setError(error, WGErrorDestinationBufferTooSmall);
        return -1;
    }
    const int64_t opened = WGCryptoHelpers::aeadOpenWithKey(receiveKey_->bytes(), counter, src + 16,
                                                            srcLen - 16, nullptr, 0, dst);
    if (opened < 0) {
        setError(error, WGErrorDecryptionFailed);
        return -1;
    }
    if (!counterValidator_.markReceived(counter)) {
        setError(error, WGErrorInvalidCounter);
        return -1;
    }
    rxBytes_ += uint64_t(opened);
    return opened;
}

void WGNoiseSession::getPacketCounts(uint64_t* expected, uint64_t* received) const {
    if (fastCounter_.hasReceived) {
        if (expected) *expected = fastCounter_.highest + 1;
        if (received) *received = fastCounter_.receiveCount;
        return;
    }
    if (expected) *expected = counterValidator_.nextCounter();
    if (received) *received = counterValidator_.receiveCount();
}

int64_t WGNoiseSession::formatPacketFast(const uint8_t* src, size_t srcLen, uint8_t* dst,
                                         size_t dstLen, double now) {
    return seal(src, srcLen, dst, dstLen, now - birthdate_);
}

bool WGNoiseSession::fastWillAccept(uint64_t counter) const {
    const auto& f = fastCounter_;
    if (!f.hasReceived || counter > f.highest) return true;
    const uint64_t d = f.highest - counter;
    return d <= 1023 && !((f.bitmap[d / 64] >> (d % 64)) & 1);
}

void WGNoiseSession::fastMark(uint64_t counter) {
    auto& f = fastCounter_;
    if (!f.hasReceived) {
        std::memset(f.bitmap, 0, sizeof(f.bitmap));
        f.highest = counter;
        f.bitmap[0] = 1;
        f.hasReceived = true;
        f.receiveCount = 1;
        return;
    }
    if (counter > f.highest) {
        const uint64_t n = counter - f.highest;
        if (n >= 1024) {
            std::memset(f.bitmap, 0, sizeof(f.bitmap));
        } else {
            const size_t words = n / 64;
            const unsigned bits = n % 64;
            for (size_t w = 16; w-- > 0;) {
                uint64_t v = w >= words ? f.bitmap[w - words] << bits : 0;
                if (bits && w >= words + 1) v |= f.bitmap[w - words - 1] >> (64 - bits);
                f.bitmap[w] = v;
            }
        }
        f.highest = counter;
        f.bitmap[0] |= 1;
    } else {
        const uint64_t d = f.highest - counter;
        f.bitmap[d / 64] |= uint64_t(1) << (d % 64);
    }
    ++f.receiveCount;
}

int64_t WGNoiseSession::receivePacketFast(const uint8_t* src, size_t srcLen, uint8_t* dst,
                                          size_t dstLen, double now, int64_t* outErrorCode) {
    auto fail = [&](int64_t code) {
        if (outErrorCode) *outErrorCode = code;
        return int64_t(-1);
    };
    if (srcLen < kOverhead) return fail(WGErrorInvalidPacket);
    const uint64_t counter = WGDataUtils::readUInt64LEFromBuffer(src, 8);
    if (counter >= WGConstants::rejectAfterMessages() || !fastWillAccept(counter))
        return fail(WGErrorInvalidCounter);
    if (now - birthdate_ >= WGConstants::rejectAfterTime()) return fail(WGErrorConnectionExpired);
    if (dstLen < srcLen - kOverhead) return fail(WGErrorDestinationBufferTooSmall);
    uint8_t nonce[12];
    WGChaCha20Poly1305::makeNonceWithCounter(counter, nonce);
    unsigned long long written = 0;
    if (crypto_aead_chacha20poly1305_ietf_decrypt(dst, &written, nullptr, src + 16, srcLen - 16,
                                                  nullptr, 0, nonce, receiveKey_->bytes()) != 0)
        return fail(WGErrorDecryptionFailed);
    fastMark(counter);
    rxBytes_ += written;
    return int64_t(written);
}
