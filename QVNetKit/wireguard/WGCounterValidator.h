#pragma once
// Small stateful helpers of the protocol layer: the replay window of one
// session, the 24-bit index register of a device, and the record of one
// handshake initiation that may still be answered.

#include <cstdint>
#include <memory>

#include "WGSecureBuffer.h"

class WGCounterValidator {
public:
    static constexpr int kWindowBits = 1024;

    WGCounterValidator() = default;

    bool willAccept(uint64_t counter) const;
    bool markReceived(uint64_t counter);
    bool validate(uint64_t counter) { return markReceived(counter); }
    uint64_t receiveCount() const { return receiveCount_; }
    uint64_t nextCounter() const { return hasReceived_ ? highestCounter_ + 1 : 0; }

    bool getBit(int32_t index) const;
    void setBit(int32_t index);
    void shiftBitmapLeft();

private:
    uint64_t bitmap_[kWindowBits / 64] = {};
    uint64_t highestCounter_ = 0;
    bool hasReceived_ = false;
    uint64_t receiveCount_ = 0;
};

class WGIndexGenerator {
public:
    WGIndexGenerator();
    // Zero seeds randomly, as the default constructor does.
    explicit WGIndexGenerator(uint32_t seed);

    uint32_t next();
    uint32_t lfsr() const { return lfsr_; }
    void setLfsr(uint32_t value) { lfsr_ = value; }

private:
    uint32_t lfsr_ = 0;
};

struct WGTai64n {
    uint64_t seconds = 0;
    uint32_t nanoseconds = 0;

    friend auto operator<=>(const WGTai64n&, const WGTai64n&) = default;
};

struct WGInitSentState {
    bool hasSentTimestamp = false;
    uint32_t localIndex = 0;
    std::unique_ptr<WGSecureBuffer> ephemeralPrivate;
    std::unique_ptr<WGSecureBuffer> chainingHash;
    std::unique_ptr<WGSecureBuffer> chainingKey;
    WGTai64n sentTimestamp;
};
