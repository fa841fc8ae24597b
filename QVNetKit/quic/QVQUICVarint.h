#pragma once
// QUIC variable-length integers (RFC 9000, section 16): the two top bits of
// the first byte give the length (1, 2, 4 or 8 bytes), the remaining bits
// the value, big-endian. One codec for every QUIC-family component.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// The largest value the encoding can carry: 2^62 - 1.
inline constexpr uint64_t kQVQUICVarintMax = (uint64_t{1} << 62) - 1;

// `value` in the shortest form: 1 byte up to 63, 2 up to 16,383, 4 up to
// 1,073,741,823, else 8. A value above kQVQUICVarintMax has no encoding and
// gives no bytes, so a caller can never put a corrupted length on the wire.
std::vector<uint8_t> qv_quic_varint_encode(uint64_t value);

// The integer that starts at `offset` of `data`; `consumed` is set to its
// length in bytes. When the offset is at or past the end, or the integer is
// cut off by the end of the data, `consumed` is 0 and the value 0. Longer
// forms than needed are read as they are.
uint64_t qv_quic_varint_decode(std::span<const uint8_t> data, size_t offset, size_t& consumed);
