#pragma once
// The Noise_IKpsk2 handshake state of one local interface towards one peer:
// writes and reads the initiation, the response and the cookie reply, and
// yields a session for every completed handshake. MAC1 and MAC2 of received
// messages are checked by the rate limiter before they reach this object.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "QVError.h"
#include "WGCounterValidator.h"
#include "WGNoiseSession.h"
#include "WGSecureBuffer.h"

class WGAmneziaConfig;

class WGNoiseHandshake {
public:
    enum State : int64_t { StateIdle = 0, StateInitiationSent = 1, StateInitiationReceived = 2 };

    // Null unless both public keys are 32 bytes. No preshared key means 32
    // zero bytes. Under AmneziaWG the type fields written carry header
    // values and those read must lie in their type's range; the padding is
    // the tunnel's business, this object sees bare messages.
    static std::unique_ptr<WGNoiseHandshake> create(
        std::shared_ptr<const WGSecureBuffer> staticPrivate,
        const std::vector<uint8_t>& staticPublic, const std::vector<uint8_t>& peerStaticPublic,
        std::shared_ptr<const WGSecureBuffer> presharedKey,
        std::shared_ptr<const WGAmneziaConfig> amnezia = nullptr);
    ~WGNoiseHandshake();
    WGNoiseHandshake(const WGNoiseHandshake&) = delete;
    WGNoiseHandshake& operator=(const WGNoiseHandshake&) = delete;

    int64_t state() const { return state_; }
    bool isInProgress() const { return state_ == StateInitiationSent; }
    bool hasCookie() const { return hasCookie_; }
    bool hasFreshCookie() const;
    void clearCookie();
    void reset();

    // 148, or -1.
    int64_t formatHandshakeInitiation(uint8_t* dst, size_t dstLen, uint32_t localIndex);
    bool receiveHandshakeInitiation(const uint8_t* packet, size_t packetLen, uint32_t* peerIndex,
                                    QVError* error);
    // The response is always 92 bytes.
    std::unique_ptr<WGNoiseSession> formatHandshakeResponse(uint8_t* dst, size_t dstLen,
                                                            uint32_t localIndex, QVError* error);
    std::unique_ptr<WGNoiseSession> receiveHandshakeResponse(const uint8_t* packet,
                                                             size_t packetLen, QVError* error);
    bool receiveCookieReply(const uint8_t* packet, size_t packetLen, const uint8_t lastSentMac1[16],
                            QVError* error);

    // The initiator's static public key opened from an initiation, or none.
    static std::optional<std::vector<uint8_t>> parseHandshakeAnon(
        const WGSecureBuffer& staticPrivate, const std::vector<uint8_t>& staticPublic,
        const uint8_t* packet, size_t packetLen, const WGAmneziaConfig* amnezia = nullptr);

    const std::shared_ptr<const WGAmneziaConfig>& amnezia() const { return amnezia_; }

    // TAI64N: big-endian seconds since the epoch plus 2^62 + 10, then
    // big-endian nanoseconds.
    static WGTai64n currentTai64n();
    static void writeTai64n(const WGTai64n& stamp, uint8_t out[12]);
    static std::optional<WGTai64n> readTai64n(const uint8_t* bytes, size_t length);

    const std::vector<uint8_t>& staticPublic() const { return staticPublic_; }
    const std::vector<uint8_t>& peerStaticPublic() const { return peerStaticPublic_; }

private:
    WGNoiseHandshake() = default;
    void writeMacs(uint8_t* message, size_t length) const;

    std::shared_ptr<const WGSecureBuffer> staticPrivate_;
    std::vector<uint8_t> staticPublic_;
    std::vector<uint8_t> peerStaticPublic_;
    std::shared_ptr<const WGSecureBuffer> presharedKey_;
    std::shared_ptr<const WGAmneziaConfig> amnezia_;
    WGTai64n lastTimestamp_;
    bool hasLastTimestamp_ = false;
    int64_t state_ = StateIdle;
    std::unique_ptr<WGInitSentState> currentInitSent_;
    std::unique_ptr<WGInitSentState> previousInitSent_;
    uint8_t pendingPeerEphPub_[32] = {};
    std::unique_ptr<WGSecureBuffer> pendingChainingKey_;
    std::unique_ptr<WGSecureBuffer> pendingHash_;
    uint32_t pendingPeerIndex_ = 0;
    bool hasPendingResponse_ = false;
    uint8_t cookie_[16] = {};
    bool hasCookie_ = false;
    double cookieTimestamp_ = 0;
};
