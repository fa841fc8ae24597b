#pragma once
// RFC 6455 client masking: payload byte i becomes byte i XOR key[i mod 4],
// in place. Any length (0 included) and any alignment of `buffer`; the bulk
// of a large payload is processed 32 bytes at a time on 16-byte-aligned
// addresses, without allocating.

#include <cstddef>
#include <cstdint>

void websocket_mask_bytes(uint8_t* buffer, size_t length, const uint8_t key[4]);
