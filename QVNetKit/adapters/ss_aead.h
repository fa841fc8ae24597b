#pragma once
// Shadowsocks AEAD framing: the AEAD method table, the key record of a
// policy (`aead_cipher`), the per-direction state (`aead_ctx`), the TCP chunk
// stream and the UDP packet. Results: 0 success, -1 more input needed, -2
// failure.
//
// Stream, one direction: [salt] then chunks of
//   sealed(payload length, 2 bytes BE masked with 0x3FFF) || sealed(payload)
// each sealed with the running nonce (little-endian, +1 after every seal or
// open) under HKDF-SHA1(key, salt, "ss-subkey"). Datagram: salt ||
// sealed(payload) with a zero nonce.
//
// Engines: OpenSSL AES-GCM and ChaCha20-Poly1305 (one context per direction,
// keyed once, only the nonce reloaded per seal), libsodium
// XChaCha20-Poly1305, and our AEGIS.
//
// Fast path for adapters: `aead_chunk_seal` writes one chunk straight into
// the caller's output, and `aead_decrypt_stream_into` opens every whole chunk
// of an input straight into the caller's output, keeping only an incomplete
// tail (at most one chunk) in the context. Neither allocates once the buffers
// have grown.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "ss_cipher.h"

#define CHUNK_SIZE_LEN 2
#define CHUNK_SIZE_MASK 0x3FFF
#define AEAD_TAG_LEN 16

enum : int {
    AEAD_AES_128_GCM = 0,
    AEAD_AES_192_GCM = 1,
    AEAD_AES_256_GCM = 2,
    AEAD_CHACHA20_IETF_POLY1305 = 3,
    AEAD_XCHACHA20_IETF_POLY1305 = 4,
    AEAD_AEGIS_128L = 5,
    AEAD_AEGIS_256 = 6,
    AEAD_METHOD_COUNT = 7,
};

// The table's name of a method, or nullptr; the index of a name, or -1.
const char* ss_aead_method_name(int method);
int ss_aead_method_index(const char* name);

// The key record of one policy set-up.
struct aead_cipher {
    const EVP_CIPHER* cipher = nullptr;  // methods 0-3; process-wide, never freed
    uint64_t key_len = 0;
    int32_t method = 0;
    uint64_t nonce_len = 0;
    uint64_t tag_len = AEAD_TAG_LEN;
    uint8_t key[64] = {};
    ~aead_cipher();
};

// The state of one direction.
struct aead_ctx {
    EVP_CIPHER_CTX* evp = nullptr;        // library context (methods 0-2), keyed once
    uint32_t init = 0;                    // 0 no salt yet, 1 salt sent or taken, 2 a chunk opened
    const aead_cipher* cipher = nullptr;  // not owned; outlives the context
    buffer chunk;                         // incomplete input (opening side)
    buffer scratch;                       // output of the in-place buffer forms
    uint8_t salt_have = 0;                // salt bytes gathered so far (opening side)
    uint8_t salt[32] = {};
    uint8_t skey[32] = {};
    uint8_t nonce[32] = {};

    aead_ctx() = default;
    ~aead_ctx();
};

// No name -> method 0; a name of the table -> its method; any other name
// logs a warning and gives chacha20-ietf-poly1305.
std::unique_ptr<aead_cipher> aead_cipher_for_name(const char* pass, const char* method);
std::unique_ptr<aead_cipher> aead_key_init(int method, const char* pass);
// EVP_BytesToKey with MD5 to `key_len` bytes. Returns the key length.
int derive_aead_key(const char* pass, uint8_t* key, int key_len);
const EVP_CIPHER* aead_get_cipher_type(int method);

void aead_ctx_init(const aead_cipher* cipher, aead_ctx* ctx, int enc);
void aead_ctx_release(aead_ctx* ctx);
// Derives the direction's subkey from the salt and zeroes the nonce. 0 or -1.
int aead_set_subkey(aead_ctx* ctx, int enc);

// One seal (out: in_len + 16) or open (out: in_len - 16) with the method's
// engine, the given nonce and key, no associated data. 0, -1 (library or
// authentication failure) or -2 (bad method or short input).
int aead_cipher_encrypt(aead_ctx* ctx, uint8_t* out, size_t* out_len, const uint8_t* in,
                        size_t in_len, const uint8_t* nonce, const uint8_t* key);
int aead_cipher_decrypt(aead_ctx* ctx, uint8_t* out, size_t* out_len, const uint8_t* in,
                        size_t in_len, const uint8_t* nonce, const uint8_t* key);

// The OpenSSL engine. A null context makes a temporary one for the call.
int evp_aead_bind(EVP_CIPHER_CTX* evp, int method, size_t nonce_len, int enc);
int evp_aead_seal(EVP_CIPHER_CTX* evp, const uint8_t* in, size_t in_len, const uint8_t* ad,
                  size_t ad_len, const uint8_t* key, const uint8_t* nonce, size_t nonce_len,
                  uint8_t* out, int method);
int evp_aead_open(EVP_CIPHER_CTX* evp, const uint8_t* in, size_t in_len, const uint8_t* ad,
                  size_t ad_len, const uint8_t* key, const uint8_t* nonce, size_t nonce_len,
                  uint8_t* out, int method);

// ---- stream -------------------------------------------------------------------

// Bytes `aead_chunk_seal` writes for a payload of `len` bytes.
size_t aead_chunk_sealed_size(const aead_ctx* ctx, size_t len);
// Seals 1..16383 payload bytes as one chunk into `out` (room for
// aead_chunk_sealed_size), with the salt in front of the direction's first
// chunk. 0, or -2 (nothing usable written, the nonce unchanged).
int aead_chunk_seal(aead_ctx* ctx, const uint8_t* in, size_t len, uint8_t* out, size_t* out_len);
// Opens every whole chunk of the input into `out` (appended; grows to at
// least `capacity`). 0 when at least one payload was opened, -1 when the
// input only completed part of a chunk (held by the context), -2 on a bad
// length or tag (the direction is then unusable).
int aead_decrypt_stream_into(aead_ctx* ctx, const uint8_t* in, size_t len, buffer* out,
                             size_t capacity);
// The same into a caller's array with room for `aead_stream_open_bound`
// bytes; `out_len` gets the opened length (0 unless the result is 0).
size_t aead_stream_open_bound(const aead_ctx* ctx, size_t len);
int aead_decrypt_stream_to(aead_ctx* ctx, const uint8_t* in, size_t len, uint8_t* out,
                           size_t* out_len);

// The buffer forms: the buffer's bytes are replaced by the sealed chunk /
// the opened payloads. A payload of more than 16383 bytes is refused (-2).
int aead_encrypt_stream(buffer* plaintext, aead_ctx* ctx, size_t capacity);
int aead_decrypt_stream(buffer* ciphertext, aead_ctx* ctx, size_t capacity);

// ---- datagrams ----------------------------------------------------------------

// salt || sealed(payload). -2 with the buffer unchanged on failure.
int aead_encrypt_all(buffer* plaintext, const aead_cipher* cipher, size_t capacity);
// A datagram of at most key length + 16 bytes, or one that fails to open,
// gives -2 with the buffer unchanged.
int aead_decrypt_all(buffer* ciphertext, const aead_cipher* cipher, size_t capacity);
