#pragma once
// A growable byte buffer consumed from the front, shared by the stream
// socket and the TLS session. Internal to the socket layer.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qv::detail {

// Growable byte buffer consumed from the front; never wraps, never moves data
// to the front while bytes remain. Its memory is taken on first use: most
// sockets never need it.
class GCDStreamSocketPreBuffer {
public:
    explicit GCDStreamSocketPreBuffer(size_t capacity) : initialCapacity_(capacity) {}
    size_t availableBytes() const { return writePos_ - readPos_; }
    const uint8_t* readBuffer() const { return buffer_.data() + readPos_; }
    size_t availableSpace() const { return buffer_.size() - writePos_; }
    uint8_t* writeBuffer() { return buffer_.data() + writePos_; }
    void ensureCapacityForWrite(size_t n) {
        if (availableSpace() < n)
            buffer_.resize(std::max(buffer_.size() + (n - availableSpace()), initialCapacity_));
    }
    void didRead(size_t n) {
        readPos_ += n;
        if (readPos_ >= writePos_) readPos_ = writePos_ = 0;
    }
    void didWrite(size_t n) { writePos_ += n; }
    void reset() { readPos_ = writePos_ = 0; }
    // Gives the memory back while nothing is buffered.
    void release() {
        if (availableBytes() == 0) {
            buffer_ = {};
            readPos_ = writePos_ = 0;
        }
    }

private:
    size_t initialCapacity_;
    std::vector<uint8_t> buffer_;
    size_t readPos_ = 0;
    size_t writePos_ = 0;
};

}  // namespace qv::detail
