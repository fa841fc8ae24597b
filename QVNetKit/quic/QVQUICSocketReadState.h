#pragma once
// The byte-stream side of QVQUICSocket: received bytes nobody has claimed
// and the one read request the owner keeps pending. Not thread-safe: it
// belongs to the socket's queue.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

class QVQUICSocketReadState {
public:
    using Bytes = std::vector<uint8_t>;

    // The most bytes ever buffered, and the largest length or terminator a
    // read request may name.
    static constexpr int64_t kReadBufferLimit = 16777216;

    // 0 whatever is available, 1 exact length, 2 up to a terminator, 3 at
    // most a length.
    int64_t readType() const { return readType_; }
    int64_t readLength() const { return readLength_; }
    const std::optional<Bytes>& readTerminator() const { return readTerminator_; }
    bool isReading() const { return isReading_; }
    uint64_t bufferedLength() const { return buffer_.size() - head_; }
    // The bytes not yet delivered.
    std::span<const uint8_t> readBuffer() const {
        return std::span<const uint8_t>(buffer_).subspan(head_);
    }

    // Replaces the pending request; the caller has checked its parameter.
    void request(int64_t type, int64_t length, std::optional<Bytes> terminator);
    // Appends the chunk when it and the buffer with it stay within the limit;
    // false (nothing appended) otherwise.
    bool append(std::span<const uint8_t> chunk);
    // The chunk the pending request takes now, clearing the request; none
    // while it has to wait.
    std::optional<Bytes> takeChunk();
    // Empties the buffer and clears the request.
    void clear();

private:
    Bytes take(size_t length);
    void clearRequest();

    int64_t readType_ = 0;
    int64_t readLength_ = 0;
    std::optional<Bytes> readTerminator_;
    bool isReading_ = false;
    // Delivered bytes leave from the front by moving `head_`; the storage is
    // compacted once they outweigh what is left, so partial reads of a large
    // buffer stay linear.
    Bytes buffer_;
    size_t head_ = 0;
    // How far the buffer has been searched for the pending terminator
    // without a match, so bytes arriving piecemeal are not searched again.
    size_t searchedLength_ = 0;
};
