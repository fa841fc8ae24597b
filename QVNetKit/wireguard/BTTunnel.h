#pragma once
// One peer's protocol engine behind a lock, answering with result objects
// rather than lengths and operation codes, and the snapshot of its
// counters. The multi-peer device answers with the same records.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "QVError.h"

class WGNoiseTunnel;
class WGTunnResult;

class BTTunnelResult {
public:
    enum Type : int64_t {
        typeDone = 0,
        typeWriteToNetwork = 1,
        typeError = 2,
        typeWriteToTunnelV4 = 4,
        typeWriteToTunnelV6 = 6,
    };

    BTTunnelResult(int64_t type, std::optional<std::vector<uint8_t>> data, int64_t errorCode,
                   std::optional<std::string> errorMessage);

    // The one shared done result.
    static std::shared_ptr<const BTTunnelResult> doneResult();
    static std::shared_ptr<const BTTunnelResult> resultFromTunnResult(const WGTunnResult& result);

    int64_t type() const { return type_; }
    const std::optional<std::vector<uint8_t>>& data() const { return data_; }
    int64_t errorCode() const { return errorCode_; }
    const std::optional<std::string>& errorMessage() const { return errorMessage_; }
    std::string description() const;

private:
    int64_t type_;
    std::optional<std::vector<uint8_t>> data_;
    int64_t errorCode_;
    std::optional<std::string> errorMessage_;
};

using BTTunnelResultRef = std::shared_ptr<const BTTunnelResult>;

class BTStatistics {
public:
    BTStatistics(uint64_t rxBytes, uint64_t txBytes, uint64_t handshakeAttempts,
                 std::optional<std::chrono::system_clock::time_point> lastHandshakeTimestamp,
                 double timeSinceLastHandshake, float estimatedLoss, double lastHandshakeRTT);

    uint64_t rxBytes() const { return rxBytes_; }
    uint64_t txBytes() const { return txBytes_; }
    uint64_t handshakeAttempts() const { return handshakeAttempts_; }
    const std::optional<std::chrono::system_clock::time_point>& lastHandshakeTimestamp() const {
        return lastHandshakeTimestamp_;
    }
    // Seconds; negative when there was no handshake.
    double timeSinceLastHandshake() const { return timeSinceLastHandshake_; }
    float estimatedLoss() const { return estimatedLoss_; }
    double lastHandshakeRTT() const { return lastHandshakeRTT_; }
    std::string description() const;

    // Read from a tunnel object whose lock the caller holds.
    static std::shared_ptr<const BTStatistics> fromNoiseTunnel(const WGNoiseTunnel& tunnel);

private:
    float estimatedLoss_;
    uint64_t rxBytes_;
    uint64_t txBytes_;
    uint64_t handshakeAttempts_;
    std::optional<std::chrono::system_clock::time_point> lastHandshakeTimestamp_;
    double timeSinceLastHandshake_;
    double lastHandshakeRTT_;
};

class BTTunnel {
public:
    static constexpr size_t kBufferSize = 65536;

    // Null with error 4 ("Invalid key") when a key is not 32 bytes or a
    // static key is all zero; null without an error when memory is short.
    static std::unique_ptr<BTTunnel> initWithPrivateKey(
        std::span<const uint8_t> privateKey, std::span<const uint8_t> peerPublicKey,
        std::optional<std::span<const uint8_t>> presharedKey, uint16_t keepAliveInterval,
        uint32_t peerIndex, QVError* error);
    ~BTTunnel();
    BTTunnel(const BTTunnel&) = delete;
    BTTunnel& operator=(const BTTunnel&) = delete;

    BTTunnelResultRef encapsulate(std::span<const uint8_t> packet);
    BTTunnelResultRef decapsulate(std::span<const uint8_t> datagram,
                                  std::optional<std::string> from);
    BTTunnelResultRef decapsulate(std::span<const uint8_t> datagram) {
        return decapsulate(datagram, std::nullopt);
    }
    BTTunnelResultRef updateTimers();
    BTTunnelResultRef forceHandshake();
    std::vector<BTTunnelResultRef> drainQueuedPackets();
    std::shared_ptr<const BTStatistics> statistics() const;
    bool setStaticPrivateKey(std::span<const uint8_t> privateKey,
                             std::optional<std::span<const uint8_t>> presharedKey);
    void invalidate();
    bool isInvalidated() const;

private:
    BTTunnel() = default;
    BTTunnelResultRef expired() const;

    std::unique_ptr<WGNoiseTunnel> tunnel_;
    mutable std::mutex lock_;
    std::unique_ptr<uint8_t[]> dstBuffer_;
    bool invalidated_ = false;
};
