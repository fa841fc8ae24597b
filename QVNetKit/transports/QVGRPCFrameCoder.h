#pragma once
// The message framing of a byte stream carried in one gRPC call: each
// message is the gRPC length-prefixed frame (flag 0, big-endian length)
// around a protobuf body whose field 1 (bytes) holds a chunk of the stream.
// Single mode carries one chunk per message ("Tun"), multi mode several as
// repeated field 1 ("TunMulti").
//
// Encoding is stateless; decoding keeps the message being assembled and the
// decoded chunks. Bounds: a body of 16 MiB, 4096 fields per body, 4096
// chunks and 16 MiB waiting. The first failure is kept and later input is
// ignored until `reset`. No I/O and no locking: the owner calls it from one
// queue.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "QVError.h"

class QVGRPCFrameCoder {
public:
    static constexpr uint64_t kMaximumBodyBytes = 16777216;
    static constexpr uint64_t kMaximumChunks = 4096;
    static constexpr uint64_t kMaximumFields = 4096;
    static inline const std::string kErrorDomain = "QVGRPCFrameCoder";
    enum : int64_t { kMalformed = 1, kSizeLimit = 2, kCountLimit = 3 };

    // One message with `data` as its single field 1; none past the body bound.
    static std::optional<std::vector<uint8_t>> encodeFrame(std::span<const uint8_t> data);
    // One message with every chunk as field 1, in order; none past 4096
    // chunks or the body bound.
    static std::optional<std::vector<uint8_t>> encodeMultiFrame(
        const std::vector<std::vector<uint8_t>>& chunks);

    // Multi mode.
    QVGRPCFrameCoder() : QVGRPCFrameCoder(true) {}
    explicit QVGRPCFrameCoder(bool multiMode) : multiMode_(multiMode) {}
    static QVGRPCFrameCoder initWithMultiMode(bool multiMode) {
        return QVGRPCFrameCoder(multiMode);
    }

    // Input is read in place; nothing of it is kept but what is buffered.
    void feedBytes(std::span<const uint8_t> bytes);
    std::optional<std::vector<uint8_t>> nextFrame();
    bool hasBufferedData() const;
    void reset();
    const std::optional<QVError>& decoderError() const { return decoderError_; }

    // Steps of `feedBytes` (public for tests).
    bool _decodePayload(const uint8_t* body, size_t length, QVError* error);
    void _failWithError(QVError error);

private:
    std::vector<uint8_t> buffer_;
    std::vector<std::vector<uint8_t>> pendingFrames_;
    uint64_t pendingFrameOffset_ = 0;
    uint64_t pendingFrameBytes_ = 0;
    std::optional<QVError> decoderError_;
    bool multiMode_ = true;
};
