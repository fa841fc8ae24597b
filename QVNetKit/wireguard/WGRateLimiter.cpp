#include "WGRateLimiter.h"

#include <sodium.h>

#include <cstring>

#include "WGConstants.h"
#include "WGCryptoHelpers.h"

namespace {

constexpr size_t kSmallestHandshake = 92;

void labelledKey(std::string_view label, const std::vector<uint8_t>& key, uint8_t out[32]) {
    auto h = WGCryptoHelpers::hashA(reinterpret_cast<const uint8_t*>(label.data()), label.size(),
                                    key.data(), key.size());
    std::memcpy(out, h.data(), 32);
}

}  // namespace

WGRateLimiter::WGRateLimiter(const std::vector<uint8_t>& ownPublicKey, int64_t deviceLimit,
                             int64_t peerLimit)
    : deviceLimit_(deviceLimit),
      peerLimit_(peerLimit),
      lastReset_(WGClock::now()),
      ownPublicKey_(ownPublicKey),
      cookieSecret_(std::make_unique<WGSecureBuffer>(size_t(32))),
      lastCookieRotation_(WGClock::now()) {
    WGSodiumInit::ensure();
    randombytes_buf(cookieSecret_->mutableBytes(), 32);
}

bool WGRateLimiter::isUnderLoad(std::optional<std::string_view> source) const {
    if (deviceCount_ >= deviceLimit_) return true;
    if (!source) return false;
    auto it = peerCounts_.find(*source);
    return it != peerCounts_.end() && it->second >= peerLimit_;
}

void WGRateLimiter::incrementCount(std::optional<std::string_view> source) {
    ++deviceCount_;
    if (!source) return;
    auto it = peerCounts_.find(*source);
    if (it == peerCounts_.end())
        peerCounts_.emplace(std::string(*source), 1);
    else
        ++it->second;
}

void WGRateLimiter::rotateCookieSecretIfNeeded() {
    const double now = WGClock::now();
    if (now - lastCookieRotation_ < WGConstants::cookieRefreshTime()) return;
    randombytes_buf(cookieSecret_->mutableBytes(), 32);
    lastCookieRotation_ = now;
}

std::vector<uint8_t> WGRateLimiter::currentCookieForSource(std::string_view source) {
    rotateCookieSecretIfNeeded();
    std::vector<uint8_t> cookie(16);
    WGCryptoHelpers::mac(cookieSecret_->bytes(), 32,
                         reinterpret_cast<const uint8_t*>(source.data()), source.size(),
                         cookie.data());
    return cookie;
}

std::optional<std::vector<uint8_t>> WGRateLimiter::formatCookieReply(
    const uint8_t* packet, size_t packetLen, std::string_view /*source*/,
    const std::vector<uint8_t>& cookie) {
    // MAC1 sits 32 bytes from the end; anything shorter has none to bind to.
    if (!packet || packetLen < 32 || cookie.size() != 16) return std::nullopt;
    std::vector<uint8_t> reply(WGConstants::cookieReplySize(), 0);
    WGDataUtils::writeUInt32LE(WGConstants::messageTypeCookieReply(), reply.data(), 0);
    std::memcpy(reply.data() + 4, packet + 4, 4);
    WGXChaCha20Poly1305::generateNonce(reply.data() + 8);
    uint8_t key[32];
    labelledKey(WGConstants::labelCookie(), ownPublicKey_, key);
    const int64_t sealed = WGXChaCha20Poly1305::sealPlaintext(
        cookie.data(), 16, reply.data() + 8, key, packet + packetLen - 32, 16, reply.data() + 32);
    sodium_memzero(key, sizeof(key));
    if (sealed != 32) return std::nullopt;
    return reply;
}

WGRateLimiter::Verdict WGRateLimiter::verifyPacket(
    std::optional<std::string_view> source, const uint8_t* packet, size_t packetLen,
    const std::vector<uint8_t>& /*peerPublicKey*/,
    std::optional<std::vector<uint8_t>>* cookieReply) {
    std::lock_guard guard(lock_);
    if (cookieReply) cookieReply->reset();
    if (!packet || packetLen < kSmallestHandshake) return verdictBadMac1;
    uint8_t key[32];
    uint8_t mac[16];
    labelledKey(WGConstants::labelMac1(), ownPublicKey_, key);
    WGCryptoHelpers::mac(key, 32, packet, packetLen - 32, mac);
    sodium_memzero(key, sizeof(key));
    if (!WGSecureBuffer::constantTimeEqualBytes(mac, 16, packet + packetLen - 32, 16))
        return verdictBadMac1;
    if (!isUnderLoad(source)) {
        incrementCount(source);
        return verdictAccept;
    }
    if (!source) return verdictUnderLoad;
    const auto cookie = currentCookieForSource(*source);
    WGCryptoHelpers::mac(cookie.data(), 16, packet, packetLen - 16, mac);
    if (WGSecureBuffer::constantTimeEqualBytes(mac, 16, packet + packetLen - 16, 16)) {
        incrementCount(source);
        return verdictAccept;
    }
    auto reply = formatCookieReply(packet, packetLen, *source, cookie);
    if (!reply) return verdictUnderLoad;
    if (cookieReply) *cookieReply = std::move(reply);
    return verdictCookieReply;
}

void WGRateLimiter::resetCounts() {
    std::lock_guard guard(lock_);
    const double now = WGClock::now();
    if (now - lastReset_ < 1.0) return;
    deviceCount_ = 0;
    peerCounts_.clear();
    lastReset_ = now;
}
