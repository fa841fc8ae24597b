#pragma once
// One pair of transport keys from a completed handshake: seals IP packets
// into transport data messages, opens received ones behind a replay window,
// and knows when its keys have grown too old.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "QVError.h"
#include "WGCounterValidator.h"
#include "WGSecureBuffer.h"

class WGAmneziaConfig;

class WGNoiseSession {
public:
    // Both keys are 32 bytes.
    WGNoiseSession(std::unique_ptr<WGSecureBuffer> sendKey,
                   std::unique_ptr<WGSecureBuffer> receiveKey, uint32_t sendIndex,
                   uint32_t receiveIndex, bool isInitiator);
    WGNoiseSession(const WGNoiseSession&) = delete;
    WGNoiseSession& operator=(const WGNoiseSession&) = delete;

    const WGSecureBuffer& sendKey() const { return *sendKey_; }
    const WGSecureBuffer& receiveKey() const { return *receiveKey_; }
    uint32_t sendIndex() const { return sendIndex_; }
    uint32_t receiveIndex() const { return receiveIndex_; }
    bool isInitiator() const { return isInitiator_; }
    double birthdate() const { return birthdate_; }
    uint64_t txBytes() const { return txBytes_; }
    uint64_t rxBytes() const { return rxBytes_; }
    uint64_t currentSendCounter() const { return sendCounter_; }
    double age() const;
    // Under AmneziaWG every sealed message carries a header value for the
    // transport type instead of the plain 4.
    const std::shared_ptr<const WGAmneziaConfig>& amnezia() const { return amnezia_; }
    void setAmnezia(std::shared_ptr<const WGAmneziaConfig> amnezia) {
        amnezia_ = std::move(amnezia);
    }
    bool isExpired() const;
    bool shouldRekey() const;

    // The message length, or -1 (counter exhausted, destination short, keys
    // 180 seconds old or more, seal failure).
    int64_t formatPacketData(const uint8_t* src, size_t srcLen, uint8_t* dst, size_t dstLen);
    // The payload length, or -1 with the error.
    int64_t receivePacketData(const uint8_t* src, size_t srcLen, uint8_t* dst, size_t dstLen,
                              QVError* error);
    void getPacketCounts(uint64_t* expected, uint64_t* received) const;

    // The same with the time given by the caller and the error as a code.
    int64_t formatPacketFast(const uint8_t* src, size_t srcLen, uint8_t* dst, size_t dstLen,
                             double now);
    int64_t receivePacketFast(const uint8_t* src, size_t srcLen, uint8_t* dst, size_t dstLen,
                              double now, int64_t* outErrorCode);

private:
    struct FastCounter {
        uint64_t bitmap[16] = {};
        uint64_t highest = 0;
        uint64_t receiveCount = 0;
        bool hasReceived = false;
    };
    bool fastWillAccept(uint64_t counter) const;
    void fastMark(uint64_t counter);
    int64_t seal(const uint8_t* src, size_t srcLen, uint8_t* dst, size_t dstLen, double age);

    std::unique_ptr<WGSecureBuffer> sendKey_;
    std::unique_ptr<WGSecureBuffer> receiveKey_;
    uint32_t sendIndex_;
    uint32_t receiveIndex_;
    bool isInitiator_;
    double birthdate_;
    uint64_t sendCounter_ = 0;
    WGCounterValidator counterValidator_;
    uint64_t txBytes_ = 0;
    uint64_t rxBytes_ = 0;
    FastCounter fastCounter_;
    std::shared_ptr<const WGAmneziaConfig> amnezia_;
};
