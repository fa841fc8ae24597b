#pragma once
// The protocol engine for one peer: its handshake, a ring of eight
// sessions, the timers, the packets waiting for a session and the rate
// limiter. Each entry returns what the caller must do with the bytes; the
// engine never touches a socket.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "WGNoiseHandshake.h"
#include "WGNoiseSession.h"
#include "WGNoiseTimers.h"
#include "WGRateLimiter.h"
#include "WGSecureBuffer.h"

class WGAmneziaConfig;

class WGTunnResult {
public:
    enum Type : int64_t {
        typeDone = 0,
        typeWriteToNetwork = 1,
        typeError = 2,
        typeWriteToTunnelV4 = 4,
        typeWriteToTunnelV6 = 6,
    };

    WGTunnResult(int64_t type, std::optional<std::vector<uint8_t>> data, int64_t errorCode)
        : type_(type), data_(std::move(data)), errorCode_(errorCode) {}

    static WGTunnResult done() { return {typeDone, std::nullopt, 0}; }
    static WGTunnResult error(int64_t code) { return {typeError, std::nullopt, code}; }
    static WGTunnResult writeToNetwork(std::vector<uint8_t> data) {
        return {typeWriteToNetwork, std::move(data), 0};
    }
    // Every datagram the tunnel sends: under AmneziaWG the canonical type's
    // padding (1 initiation, 2 response, 3 cookie reply, 4 transport) goes
    // in front of the message as random bytes.
    static WGTunnResult writeToNetwork(std::vector<uint8_t> message, const WGAmneziaConfig* amnezia,
                                       int64_t canonicalType);
    static WGTunnResult writeToTunnelV4(std::vector<uint8_t> data) {
        return {typeWriteToTunnelV4, std::move(data), 0};
    }
    static WGTunnResult writeToTunnelV6(std::vector<uint8_t> data) {
        return {typeWriteToTunnelV6, std::move(data), 0};
    }

    int64_t type() const { return type_; }
    const std::optional<std::vector<uint8_t>>& data() const { return data_; }
    int64_t errorCode() const { return errorCode_; }

private:
    int64_t type_;
    std::optional<std::vector<uint8_t>> data_;
    int64_t errorCode_;
};

class WGPacketQueue {
public:
    explicit WGPacketQueue(int64_t capacity = 256);

    bool push(const uint8_t* bytes, size_t length);
    std::optional<std::vector<uint8_t>> pop();
    void clear();
    bool isEmpty() const { return count_ == 0; }
    bool isFull() const { return count_ == capacity_; }
    int64_t count() const { return count_; }

private:
    std::vector<std::vector<uint8_t>> buffer_;
    int64_t capacity_;
    int64_t head_ = 0;
    int64_t tail_ = 0;
    int64_t count_ = 0;
};

class WGNoiseTunnel {
public:
    // Null when the keys are refused. Without a limiter the tunnel makes its
    // own for the local public key.
    static std::unique_ptr<WGNoiseTunnel> create(
        std::shared_ptr<const WGSecureBuffer> staticPrivate,
        const std::vector<uint8_t>& staticPublic, const std::vector<uint8_t>& peerStaticPublic,
        std::shared_ptr<const WGSecureBuffer> presharedKey, uint16_t persistentKeepalive,
        uint32_t peerIndex, std::shared_ptr<WGRateLimiter> rateLimiter,
        std::shared_ptr<const WGAmneziaConfig> amnezia = nullptr);
    WGNoiseTunnel(const WGNoiseTunnel&) = delete;
    WGNoiseTunnel& operator=(const WGNoiseTunnel&) = delete;

    WGTunnResult encapsulate(const uint8_t* src, size_t srcLen, uint8_t* dst, size_t dstLen);
    WGTunnResult decapsulate(std::optional<std::string_view> srcAddr, const uint8_t* src,
                             size_t srcLen, uint8_t* dst, size_t dstLen,
                             bool skipRateLimitCheck = false);
    WGTunnResult startHandshake(uint8_t* dst, size_t dstLen);
    WGTunnResult forceHandshake(uint8_t* dst, size_t dstLen) { return startHandshake(dst, dstLen); }
    WGTunnResult sendQueuedPacket(uint8_t* dst, size_t dstLen);
    // At most 256 datagrams, in queue order.
    std::vector<std::vector<uint8_t>> drainQueuedPackets(uint8_t* dst, size_t dstLen);
    WGTunnResult updateTimers(uint8_t* dst, size_t dstLen);

    // Obfuscation datagrams wait ahead of the next initiation only under
    // AmneziaWG; a plain tunnel never has any.
    std::optional<std::vector<uint8_t>> takePendingObfuscationDatagram();
    uint64_t peekPendingObfuscationDatagramLength() const;

    void setStaticPrivate(std::shared_ptr<const WGSecureBuffer> staticPrivate,
                          std::shared_ptr<const WGSecureBuffer> presharedKey,
                          std::shared_ptr<WGRateLimiter> rateLimiter);
    void setPersistentKeepalive(uint16_t seconds) { timers_.setPersistentKeepalive(seconds); }
    float estimateLoss() const;

    uint64_t txBytes() const { return txBytes_; }
    uint64_t rxBytes() const { return rxBytes_; }
    uint64_t handshakeAttempts() const { return handshakeAttempts_; }
    double lastHandshakeRTT() const { return lastHandshakeRTT_; }
    bool isExpired() const;
    double timeSinceLastHandshake() const;
    uint32_t nextSessionIndex();
    int64_t queuedPacketCount() const { return packetQueue_.count(); }
    const WGNoiseHandshake& handshake() const { return *handshake_; }
    // Kept only when enabled: a configuration of plain values is plain
    // WireGuard.
    const std::shared_ptr<const WGAmneziaConfig>& amnezia() const { return amnezia_; }

    static std::optional<std::vector<uint8_t>> parseHandshakeInitiationPeer(
        const WGSecureBuffer& staticPrivate, const std::vector<uint8_t>& staticPublic,
        const uint8_t* packet, size_t packetLen);
    static bool srcAddressFromPacket(const uint8_t* packet, size_t packetLen, bool* isIPv4,
                                     uint8_t* address, size_t* addrLen);
    static bool dstAddressFromPacket(const uint8_t* packet, size_t packetLen, bool* isIPv4,
                                     uint8_t* address, size_t* addrLen);
    static std::optional<WGTunnResult> parseIncomingPacket(const uint8_t* src, size_t srcLen);

private:
    WGNoiseTunnel(uint16_t persistentKeepalive, uint32_t peerIndex);

    WGNoiseSession* currentSession() const { return sessions_[size_t(currentSessionIndex_)].get(); }
    void installSession(std::unique_ptr<WGNoiseSession> session);
    int64_t sessionSlotForReceiverIndex(uint32_t receiverIndex) const;
    void setCurrentSession(int64_t slot);
    WGTunnResult handleHandshakeInit(const uint8_t* src, size_t srcLen, uint8_t* dst,
                                     size_t dstLen);
    WGTunnResult handleHandshakeResponse(const uint8_t* src, size_t srcLen, uint8_t* dst,
                                         size_t dstLen);
    WGTunnResult handleCookieReply(const uint8_t* src, size_t srcLen);
    WGTunnResult handleTransportData(const uint8_t* src, size_t srcLen, uint8_t* dst,
                                     size_t dstLen);
    // A keepalive on the current session, or done.
    WGTunnResult sendKeepalive(uint8_t* dst, size_t dstLen);
    WGTunnResult toNetwork(const uint8_t* message, size_t length, int64_t canonicalType) const;
    void rebuildObfuscationDatagrams();

    std::unique_ptr<WGNoiseHandshake> handshake_;
    std::array<std::unique_ptr<WGNoiseSession>, 8> sessions_;
    int64_t currentSessionIndex_ = 0;
    WGNoiseTimers timers_;
    WGPacketQueue packetQueue_;
    uint32_t peerIndex_;
    std::vector<uint8_t> staticPublicData_;
    std::vector<uint8_t> peerStaticPublicData_;
    std::shared_ptr<WGRateLimiter> rateLimiter_;
    uint64_t txBytes_ = 0;
    uint64_t rxBytes_ = 0;
    uint64_t handshakeAttempts_ = 0;
    double lastHandshakeRTT_ = -1;
    uint8_t lastSentMac1_[16] = {};
    uint32_t lastSentIndex_ = 0;
    uint8_t sessionCounter_ = 0;
    std::shared_ptr<const WGAmneziaConfig> amnezia_;
    std::deque<std::vector<uint8_t>> pendingObfuscationDatagrams_;
};
