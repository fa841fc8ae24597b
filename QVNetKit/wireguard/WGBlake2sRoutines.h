#pragma once
// BLAKE2s (RFC 7693) as a small routine set with an explicit state, so the
// handshake can hash incrementally and keyed without an allocation. Every
// routine returns 0 or -1.

#include <cstddef>
#include <cstdint>

struct blake2s_state {
    uint32_t h[8];
    uint32_t t[2];
    uint32_t f[2];
    uint8_t buf[64];
    uint64_t buflen;
    uint8_t outlen;
};

int blake2s_init(blake2s_state* state, size_t outlen);
int blake2s_init_keyed(blake2s_state* state, size_t outlen, const void* key, size_t keylen);
int blake2s_update(blake2s_state* state, const void* in, size_t inlen);
int blake2s_compress(blake2s_state* state, const uint8_t block[64]);
int blake2s_final(blake2s_state* state, void* out, size_t outlen);
int blake2s_digest(void* out, size_t outlen, const void* in, size_t inlen, const void* key,
                   size_t keylen);
