#pragma once
// The gate before the handshake: checks MAC1, counts accepted handshake
// messages per period and, once too many came, lets through only messages
// whose MAC2 carries the sender's current cookie, answering the rest with a
// cookie reply.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "WGSecureBuffer.h"

class WGRateLimiter {
public:
    enum Verdict : int64_t {
        verdictAccept = 0,
        verdictUnderLoad = 1,
        verdictCookieReply = 2,
        verdictBadMac1 = 3,
    };

    explicit WGRateLimiter(const std::vector<uint8_t>& ownPublicKey, int64_t deviceLimit = 100,
                           int64_t peerLimit = 10);

    // `peerPublicKey` plays no part; MAC1 is addressed to this side's key.
    Verdict verifyPacket(std::optional<std::string_view> source, const uint8_t* packet,
                         size_t packetLen, const std::vector<uint8_t>& peerPublicKey,
                         std::optional<std::vector<uint8_t>>* cookieReply);
    void resetCounts();

    bool isUnderLoad(std::optional<std::string_view> source) const;
    void incrementCount(std::optional<std::string_view> source);
    void rotateCookieSecretIfNeeded();
    std::vector<uint8_t> currentCookieForSource(std::string_view source);
    // None for a message shorter than 8 bytes.
    std::optional<std::vector<uint8_t>> formatCookieReply(const uint8_t* packet, size_t packetLen,
                                                          std::string_view source,
                                                          const std::vector<uint8_t>& cookie);

    int64_t deviceLimit() const { return deviceLimit_; }
    void setDeviceLimit(int64_t v) { deviceLimit_ = v; }
    int64_t peerLimit() const { return peerLimit_; }
    void setPeerLimit(int64_t v) { peerLimit_ = v; }
    int64_t deviceCount() const { return deviceCount_; }
    double lastReset() const { return lastReset_; }
    double lastCookieRotation() const { return lastCookieRotation_; }

private:
    int64_t deviceLimit_;
    int64_t peerLimit_;
    int64_t deviceCount_ = 0;
    std::map<std::string, int64_t, std::less<>> peerCounts_;
    double lastReset_;
    std::vector<uint8_t> ownPublicKey_;
    std::unique_ptr<WGSecureBuffer> cookieSecret_;
    double lastCookieRotation_;
    std::mutex lock_;
};
