#pragma once
// HTTP datagrams (RFC 9297) as QVQUICSocket receives them: a QUIC
// variable-length integer naming the quarter stream ID, then the payload.
// Kept apart from the socket so the parser of these outside bytes can be
// fuzzed on its own.

#include <cstdint>
#include <optional>
#include <span>

namespace qv::detail {

struct QUICSocketHTTPDatagram {
    // Four times the quarter stream ID.
    int64_t streamID = 0;
    // The bytes after the integer, possibly empty; a view into the datagram.
    std::span<const uint8_t> payload;
};

// None for an empty or truncated datagram, and for an 8-byte integer of
// 2^61 or more, whose stream ID would not fit a signed 64-bit value.
std::optional<QUICSocketHTTPDatagram> parseQUICSocketHTTPDatagram(
    std::span<const uint8_t> datagram);

}  // namespace qv::detail
