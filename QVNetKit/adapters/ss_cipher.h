#pragma once
// Classic Shadowsocks cipher layer: the method table and password-to-key
// derivation, the per-direction stream-cipher state of a connection, the
// whole-datagram form used over UDP, and the growable `buffer` every transform
// of the family works in. Plain records and functions returning status codes
// (0 success, -1 failure); messages go to the log section SSR and the calling
// adapter decides what to do.
//
// Library ciphers come from OpenSSL 3 (the legacy provider is loaded for the
// old block ciphers), the salsa20/chacha20 family from libsodium, IDEA from
// our own code (idea_cfb.h). Ciphers are fetched once per process; a
// direction keeps one cipher context for the life of its connection and works
// in place, so the per-byte path allocates nothing.
//
// Also here: the digests, one-block AES, random bytes, base64 and FNV-1a that
// the ShadowsocksR members, simple-obfs and the VMess command checksum use.

#include <cstddef>
#include <cstdint>

typedef struct evp_cipher_st EVP_CIPHER;
typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

// Loads the OpenSSL providers (legacy, then default), fetches the ciphers and
// digests and initialises libsodium, once per process. Every entry point
// below calls it; other files of the family call it before fetching.
void ss_crypto_init();

// ---- buffer ----------------------------------------------------------------

// A growable byte buffer. `idx` is kept 0 by this layer; callers reset it with
// the length. Owns `data`; movable, not copyable.
struct buffer {
    uint64_t idx = 0;
    uint64_t len = 0;
    uint64_t capacity = 0;
    uint8_t* data = nullptr;

    buffer() = default;
    ~buffer();
    buffer(const buffer&) = delete;
    buffer& operator=(const buffer&) = delete;
    buffer(buffer&& other) noexcept;
    buffer& operator=(buffer&& other) noexcept;
};

// Zeroes the record and allocates `capacity` bytes. 0, or -1 when the
// allocation failed.
int buffer_alloc(buffer* buf, size_t capacity);
// Grows the storage to max(wanted, floor) when the capacity is smaller,
// keeping the content. The new capacity, or -1 without a buffer or memory.
int64_t buffer_reserve(buffer* buf, size_t wanted, size_t floor);
// Releases the storage and zeroes the record.
void buffer_free(buffer* buf);

// ---- methods -----------------------------------------------------------------

enum : int {
    SS_METHOD_NONE = 0,
    SS_METHOD_TABLE = 1,
    SS_METHOD_RC4 = 2,
    SS_METHOD_RC4_MD5_6 = 3,
    SS_METHOD_RC4_MD5 = 4,
    SS_METHOD_IDEA_CFB = 17,
    SS_METHOD_SALSA20 = 20,
    SS_METHOD_CHACHA20 = 21,
    SS_METHOD_CHACHA20_IETF = 22,
    SS_STREAM_METHOD_COUNT = 23,
};

// The method's name in the table ("none" ... "chacha20-ietf"), or nullptr.
const char* ss_stream_method_name(int method);
// The index of an exactly matching name (lower case), or -1.
int ss_stream_method_index(const char* name);

// What a method's key and IV lengths come from: the library cipher when it
// has one, else the stored lengths.
struct cipher_kt {
    const EVP_CIPHER* cipher = nullptr;  // fetched once per process; never freed
    int method = 0;
    int key_len = 0;
    int iv_len = 0;
};

// The stream-cipher settings of one policy set-up.
struct enc_env {
    uint8_t* enc_table = nullptr;  // substitution table (methods none and table)
    uint8_t* dec_table = nullptr;  // its inverse
    uint8_t enc_key[64] = {};      // derived key (or, for table, the password)
    int32_t enc_key_len = 0;
    int32_t enc_iv_len = 0;
    int32_t enc_method = 0;
    cipher_kt kt;  // the method's cipher description
};

// The cipher context of one direction.
struct cipher_ctx_t {
    EVP_CIPHER_CTX* evp = nullptr;  // library cipher context, or none
    void* idea = nullptr;           // our IDEA-CFB state (idea-cfb only)
    uint8_t iv[16] = {};
};

// The state of one direction of a stream connection.
struct enc_ctx {
    uint8_t init = 0;      // started: the IV has been sent or taken
    uint64_t counter = 0;  // bytes processed (libsodium methods)
    uint8_t iv_have = 0;   // IV bytes of a first input that was shorter than the IV
    cipher_ctx_t cipher_ctx;

    enc_ctx() = default;
    ~enc_ctx();
    enc_ctx(const enc_ctx&) = delete;
    enc_ctx& operator=(const enc_ctx&) = delete;
};

// ---- set-up and state --------------------------------------------------------

// Sets up the method named (none -> "none"); an unknown name logs a warning
// and sets up rc4-md5. Returns the method index.
int enc_env_init(enc_env* env, const char* pass, const char* method);
void table_cipher_init(enc_env* env, int method, const char* pass);
void enc_key_init(enc_env* env, int method, const char* pass);
void enc_env_release(enc_env* env);
int enc_env_iv_len(const enc_env* env);
const uint8_t* enc_env_key(const enc_env* env);
int enc_env_key_len(const enc_env* env);

// The library cipher of a method (process-wide, fetched once), or nullptr.
const EVP_CIPHER* get_cipher_type(int method);
int cipher_info_iv_len(const cipher_kt* info);
int cipher_info_key_len(const cipher_kt* info);

void cipher_context_init(const enc_env* env, cipher_ctx_t* ctx, int enc);
void cipher_context_set_iv(const enc_env* env, cipher_ctx_t* ctx, const uint8_t* iv, size_t iv_len,
                           int enc);
void cipher_context_release(const enc_env* env, cipher_ctx_t* ctx);

// Zeroes the record and makes its cipher context. Without an IV an
// encrypting direction draws a random one (sent in front of its first output)
// and a decrypting one takes it from the front of its first input. With an IV
// given, the direction is keyed and counts as started in either direction:
// nothing is sent or taken in front.
void enc_ctx_setup(const enc_env* env, enc_ctx* ctx, int enc, const uint8_t* iv);
void enc_ctx_release(const enc_env* env, enc_ctx* ctx);

// ---- data ----------------------------------------------------------------------

// In place on a running connection. Encrypting puts the IV in front of the
// first output. Decrypting takes the IV from the front of the first input(s):
// while fewer than IV-length bytes have arrived the output is empty and the
// result 0. -1 on a library failure (decrypting then empties the buffer), and
// when a chacha20-ietf direction would run past its 32-bit block counter.
int stream_encrypt(const enc_env* env, buffer* plaintext, enc_ctx* ctx, size_t capacity);
int stream_decrypt(const enc_env* env, buffer* ciphertext, enc_ctx* ctx, size_t capacity);
// One whole datagram: a fresh random IV in front / the IV taken from the front.
int stream_encrypt_packet(const enc_env* env, buffer* plaintext, size_t capacity);
int stream_decrypt_packet(const enc_env* env, buffer* ciphertext, size_t capacity);
// The same over a byte range; `out` (room for len + the IV) and `out_len` are
// written only on success.
int stream_encrypt_bytes(const enc_env* env, enc_ctx* ctx, const uint8_t* in, size_t in_len,
                         uint8_t* out, size_t* out_len);
int stream_decrypt_bytes(const enc_env* env, enc_ctx* ctx, const uint8_t* in, size_t in_len,
                         uint8_t* out, size_t* out_len);
// libsodium's salsa20 / chacha20 / chacha20-ietf XOR from block `ic`. -1 when
// chacha20-ietf would pass its 32-bit block counter.
int sodium_stream_xor(uint8_t* out, const uint8_t* in, uint64_t len, const uint8_t* iv, uint64_t ic,
                      const uint8_t* key, int method);

// ---- keys and utilities --------------------------------------------------------

// OpenSSL's EVP_BytesToKey with MD5, no salt, one iteration: the key length of
// the description (16 without one). Returns the key length.
int derive_key_md5(const cipher_kt* info, const char* pass, uint8_t* key);
// MD5(text), then MD5(previous block || text) for each further 16-byte block
// below `size` (a multiple of 16). `text_len` at most 112.
void md5_key_chain(const uint8_t* text, size_t text_len, uint8_t* out, size_t size);

void md5_digest(uint8_t out[16], const uint8_t* msg, size_t len);
void sha1_digest(uint8_t out[20], const uint8_t* msg, size_t len);
void hmac_md5_digest(uint8_t out[16], const uint8_t* msg, size_t len, const uint8_t* key,
                     size_t key_len);
void hmac_sha1_digest(uint8_t out[20], const uint8_t* msg, size_t len, const uint8_t* key,
                      size_t key_len);
// AES-128-CBC with an all-zero IV over exactly one block.
void aes128_cbc_encrypt_block(const uint8_t in[16], uint8_t out[16], const uint8_t key[16]);

// Cryptographically secure random bytes. 0.
int random_fill(void* out, size_t len);
// Tests replace the random source to get reproducible packets; nullptr
// restores the real one.
void ss_set_random_source_for_testing(void (*source)(void* out, size_t len));

// Standard base64 with "=" padding, no NUL; `out` holds 4 * ceil(len / 3).
void base64_encode_raw(const uint8_t* in, size_t len, char* out);
// NUL-terminated standard base64 into `out`; nullptr when the input is longer
// than 1073741822 bytes or the encoding does not fit below `out_size`.
char* base64_encode_bounded(char* out, size_t out_size, const uint8_t* in, size_t in_len);

// FNV-1a over the bytes from `start`.
uint32_t ss_fnv1a_32(const void* data, size_t len, uint32_t start);
uint32_t ss_fnv1a_32_string(const char* text, uint32_t start);
