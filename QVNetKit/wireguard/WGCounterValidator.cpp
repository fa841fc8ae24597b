#include "WGCounterValidator.h"

#include <sodium.h>

#include <cstring>

#include "WGConstants.h"

bool WGCounterValidator::willAccept(uint64_t counter) const {
    if (counter >= WGConstants::rejectAfterMessages()) return false;
    if (!hasReceived_) return true;
    if (counter > highestCounter_) return true;
    const uint64_t d = highestCounter_ - counter;
    return d < uint64_t(kWindowBits) && !getBit(int32_t(d));
}

bool WGCounterValidator::markReceived(uint64_t counter) {
    if (counter >= WGConstants::rejectAfterMessages()) return false;
    if (!hasReceived_) {
        std::memset(bitmap_, 0, sizeof(bitmap_));
        highestCounter_ = counter;
        hasReceived_ = true;
        setBit(0);
    } else if (counter <= highestCounter_) {
        const uint64_t d = highestCounter_ - counter;
        if (d >= uint64_t(kWindowBits) || getBit(int32_t(d))) return false;
        setBit(int32_t(d));
    } else {
        const uint64_t n = counter - highestCounter_;
        if (n >= uint64_t(kWindowBits)) {
            std::memset(bitmap_, 0, sizeof(bitmap_));
        } else {
            for (uint64_t i = 0; i < n; ++i) shiftBitmapLeft();
        }
        highestCounter_ = counter;
        setBit(0);
    }
    ++receiveCount_;
    return true;
}

bool WGCounterValidator::getBit(int32_t index) const {
    if (index < 0 || index >= kWindowBits) return false;
    return (bitmap_[index / 64] >> (index % 64)) & 1;
}

void WGCounterValidator::setBit(int32_t index) {
    if (index < 0 || index >= kWindowBits) return;
    bitmap_[index / 64] |= uint64_t(1) << (index % 64);
}

void WGCounterValidator::shiftBitmapLeft() {
    for (int w = kWindowBits / 64 - 1; w > 0; --w)
        bitmap_[w] = (bitmap_[w] << 1) | (bitmap_[w - 1] >> 63);
    bitmap_[0] <<= 1;
}

namespace {

uint32_t randomSeed() {
    WGSodiumInit::ensure();
    uint32_t r = 0;
    randombytes_buf(&r, sizeof(r));
    return (r & 0xFFFFFE) | 1;  // bits 1 to 23, odd and so never zero
}

}  // namespace

WGIndexGenerator::WGIndexGenerator() : lfsr_(randomSeed()) {}

WGIndexGenerator::WGIndexGenerator(uint32_t seed)
    : lfsr_(seed ? seed & WGConstants::peerIndexMask() : randomSeed()) {}

uint32_t WGIndexGenerator::next() {
    uint32_t r = lfsr_;
    const uint32_t feedback = ((r >> 23) ^ (r >> 22) ^ (r >> 21) ^ (r >> 16)) & 1;
    r = ((r << 1) & WGConstants::peerIndexMask()) | feedback;
    if (r == 0) r = 1;
    lfsr_ = r;
    return r;
}
