#pragma once
// Reads the reply side of one DNS-over-QUIC stream: exactly one DNS message
// behind a two-byte big-endian length, and nothing after it. Anything else
// (a length too short for a DNS header, a second message, stray bytes, more
// than one maximal frame held at once) fails the stream for good; the first
// failure is kept and the buffer is let go.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "QVError.h"

inline constexpr const char* kQVDNSDoQMessageDecoderErrorDomain =
    "QVDNSDoQMessageDecoderErrorDomain";

class QVDNSDoQMessageDecoder {
public:
    // One maximal frame: the length prefix and 65,535 bytes of message.
    static constexpr size_t kMaxRetainedBytes = 65537;

    // Complete messages taken from the stream so far (at most one, over the
    // decoder's life); empty when none is complete yet or on failure.
    std::vector<std::vector<uint8_t>> appendData(std::span<const uint8_t> data);

    const std::optional<QVError>& protocolError() const { return _protocolError; }
    size_t retainedByteCount() const { return _buffer.size(); }
    bool isComplete() const { return _complete; }

    // The shared budget of all decoders ran out while this one held bytes.
    void _failRetainedByteBudget();
    void _failWithCode(int64_t code, std::string description);

private:
    std::vector<uint8_t> _buffer;
    std::optional<QVError> _protocolError;
    bool _complete = false;
};
