#pragma once
// BLAKE2b (RFC 7693), one-shot, unkeyed or keyed.

#include <cstddef>
#include <cstdint>

// Writes `outlen` bytes (1...64) of the BLAKE2b digest of `data` to `out`.
// A non-null `key` of 1...64 bytes makes it keyed BLAKE2b; a null key means
// unkeyed whatever `keylen` says. `data` may be null only when `datalen` is 0.
// Returns 0 on success and -1 on a parameter error (nothing is written).
int qv_blake2b_keyed(uint8_t* out, size_t outlen, const void* data, size_t datalen, const void* key,
                     size_t keylen);
