#pragma once
// IDEA (Lai and Massey's 64-bit block cipher with a 128-bit key) in 64-bit
// cipher feedback mode, for the Shadowsocks method "idea-cfb". Debian's
// OpenSSL leaves IDEA out, so the cipher is ours.

#include <cstddef>
#include <cstdint>

struct idea_cfb_state {
    uint16_t ek[52];  // encryption subkeys (CFB only ever encrypts the block)
    uint8_t iv[8];    // the feedback register
    unsigned num;     // bytes of the register used so far
};

// Expands a 16-byte key into the 52 encryption subkeys.
void idea_set_encrypt_key(const uint8_t key[16], uint16_t ek[52]);
// Encrypts one 8-byte block (in and out may be the same).
void idea_encrypt_block(const uint16_t ek[52], const uint8_t in[8], uint8_t out[8]);

void idea_cfb_init(idea_cfb_state* st, const uint8_t key[16], const uint8_t iv[8]);
// Encrypts (enc != 0) or decrypts `len` bytes; in place allowed.
void idea_cfb64(idea_cfb_state* st, const uint8_t* in, uint8_t* out, size_t len, int enc);
