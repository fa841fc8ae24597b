#pragma once
// AEGIS-128L and AEGIS-256 authenticated encryption (the CFRG draft of the
// AEGIS family), for the Shadowsocks AEAD methods "aegis-128l" and
// "aegis-256". Neither Debian's OpenSSL nor its libsodium has them.
//
// Two implementations behind one table of functions, chosen once: the AES
// round through the processor's AES instructions where it has them, else a
// constant-time software AES round (no table look-ups). Both give the same
// bytes; the tests run each against the published vectors.
//
// All functions return 0 or -1. Tag lengths are 16 or 32 bytes; any other
// length fails with errno EINVAL and writes nothing. A failed opening writes
// zeros over the message buffer.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

size_t aegis128l_keybytes();       // 16
size_t aegis128l_npubbytes();      // 16
size_t aegis128l_abytes_min();     // 16
size_t aegis128l_abytes_max();     // 32
size_t aegis128l_tailbytes_max();  // 31
size_t aegis256_keybytes();        // 32
size_t aegis256_npubbytes();       // 32
size_t aegis256_abytes_min();      // 16
size_t aegis256_abytes_max();      // 32
size_t aegis256_tailbytes_max();   // 15

// Ciphertext (mlen bytes) followed by the tag. `c` may equal `m`.
int aegis128l_encrypt(uint8_t* c, size_t maclen, const uint8_t* m, size_t mlen, const uint8_t* ad,
                      size_t adlen, const uint8_t* npub, const uint8_t* k);
// `c` holds the ciphertext and its tag (clen bytes); the message is clen -
// maclen bytes. `m` may equal `c`.
int aegis128l_decrypt(uint8_t* m, const uint8_t* c, size_t clen, size_t maclen, const uint8_t* ad,
                      size_t adlen, const uint8_t* npub, const uint8_t* k);
int aegis128l_encrypt_detached(uint8_t* c, uint8_t* mac, size_t maclen, const uint8_t* m,
                               size_t mlen, const uint8_t* ad, size_t adlen, const uint8_t* npub,
                               const uint8_t* k);
int aegis128l_decrypt_detached(uint8_t* m, const uint8_t* c, size_t clen, const uint8_t* mac,
                               size_t maclen, const uint8_t* ad, size_t adlen, const uint8_t* npub,
                               const uint8_t* k);

int aegis256_encrypt(uint8_t* c, size_t maclen, const uint8_t* m, size_t mlen, const uint8_t* ad,
                     size_t adlen, const uint8_t* npub, const uint8_t* k);
int aegis256_decrypt(uint8_t* m, const uint8_t* c, size_t clen, size_t maclen, const uint8_t* ad,
                     size_t adlen, const uint8_t* npub, const uint8_t* k);
int aegis256_encrypt_detached(uint8_t* c, uint8_t* mac, size_t maclen, const uint8_t* m,
                              size_t mlen, const uint8_t* ad, size_t adlen, const uint8_t* npub,
                              const uint8_t* k);
int aegis256_decrypt_detached(uint8_t* m, const uint8_t* c, size_t clen, const uint8_t* mac,
                              size_t maclen, const uint8_t* ad, size_t adlen, const uint8_t* npub,
                              const uint8_t* k);

// Which implementation serves: "aesni" or "soft". Tests can force the
// software one (true) or go back to the choice by processor (false).
const char* aegis_implementation_name();
void aegis_force_software_for_testing(bool force);

// A small object wrapper: ciphertext || 16-byte tag, or the message. Nothing
// when the key or nonce has the wrong length, an input to open is shorter
// than the tag, or the call fails.
class QVAEGIS {
public:
    using Bytes = std::vector<uint8_t>;
    static std::optional<Bytes> aegis128lEncrypt(const Bytes& plaintext, const Bytes& key,
                                                 const Bytes& nonce, const Bytes& associatedData);
    static std::optional<Bytes> aegis128lDecrypt(const Bytes& ciphertext, const Bytes& key,
                                                 const Bytes& nonce, const Bytes& associatedData);
    static std::optional<Bytes> aegis256Encrypt(const Bytes& plaintext, const Bytes& key,
                                                const Bytes& nonce, const Bytes& associatedData);
    static std::optional<Bytes> aegis256Decrypt(const Bytes& ciphertext, const Bytes& key,
                                                const Bytes& nonce, const Bytes& associatedData);

private:
    static std::optional<Bytes> _encrypt128l(bool is128l, const Bytes& plaintext, const Bytes& key,
                                             const Bytes& nonce, const Bytes& associatedData);
    static std::optional<Bytes> _decrypt128l(bool is128l, const Bytes& ciphertext, const Bytes& key,
                                             const Bytes& nonce, const Bytes& associatedData);
};
