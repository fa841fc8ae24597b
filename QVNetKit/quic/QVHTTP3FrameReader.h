#pragma once
// The HTTP/3 frames of one response stream, as the HTTP/3 client reads them:
// a type and a length (QUIC variable-length integers), then the payload.
//
// Every bound is tested as soon as a frame's length is known, before its
// payload has arrived, so a frame that could never be accepted fails at once
// instead of filling the buffer first:
// - HEADERS at most 65,536 bytes;
// - DATA at most 1,114,144 bytes on a streaming request, and on a buffered
//   request at most what is left of the response body limit;
// - every other type at most 1,114,144 bytes (its payload is skipped);
// - at most 1,114,144 unparsed bytes held at any time.
// The errors are the HTTP/3 client's ("QVHTTP3Client" domain).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "QVError.h"

class QVHTTP3FrameReader {
public:
    static constexpr uint64_t kFrameTypeData = 0x00;
    static constexpr uint64_t kFrameTypeHeaders = 0x01;
    static constexpr uint64_t kFrameTypeSettings = 0x04;

    static constexpr uint64_t kMaximumBufferedBytes = 1114144;
    static constexpr uint64_t kMaximumFrameBytes = 1114144;
    static constexpr uint64_t kMaximumHeadersFrameBytes = 65536;

    static inline const std::string kErrorDomain = "QVHTTP3Client";
    static QVError error(int64_t code, std::string message);

    // A complete frame; an error it returns ends the pass with that error.
    using FrameHandler =
        std::function<std::optional<QVError>(uint64_t type, std::span<const uint8_t> payload)>;

    // `streaming` selects the DATA bound; `maximumBodyBytes` is the response
    // body limit of a buffered request (unused when streaming).
    QVHTTP3FrameReader(bool streaming, uint64_t maximumBodyBytes);

    // -8 when `length` more unparsed bytes would pass the bound; nothing
    // is taken then.
    std::optional<QVError> checkRoomFor(uint64_t length) const;
    // Appends after `checkRoomFor` said yes.
    void append(std::span<const uint8_t> bytes);

    // One pass from the start of the unparsed bytes: every complete frame,
    // in order, goes to `handler`; parsed frames leave the buffer once, at
    // the end of the pass. The first error stops the pass. With `final` (the
    // stream has ended) bytes of an unfinished frame give -14.
    std::optional<QVError> parse(const FrameHandler& handler, bool final = false);

    // DATA payload bytes handed to the handler so far.
    uint64_t deliveredBodyBytes() const { return deliveredBodyBytes_; }
    const std::vector<uint8_t>& buffer() const { return buffer_; }
    bool streaming() const { return streaming_; }
    uint64_t maximumBodyBytes() const { return maximumBodyBytes_; }
    // Drops the unparsed bytes. Called from inside `parse`'s handler, it
    // ends that pass at once, with no error.
    void clear();

    // The QUIC variable-length integer at `offset`: its value, with the
    // bytes it takes in `consumed`; 0 and 0 when the offset lies at or past
    // the end or the integer is cut off.
    static uint64_t decodeVarint(std::span<const uint8_t> bytes, uint64_t offset,
                                 uint64_t* consumed);

private:
    std::optional<QVError> checkFrameLength(uint64_t type, uint64_t length) const;

    bool streaming_;
    uint64_t maximumBodyBytes_;
    uint64_t deliveredBodyBytes_ = 0;
    uint64_t clearCount_ = 0;
    std::vector<uint8_t> buffer_;
};
