#include "ss_aead.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "aegis.h"
#include "ss_log.h"

namespace {

struct aead_row {
    const char* name;
    const char* library;  // OpenSSL name (methods 0-3)
    uint64_t key_len;
    uint64_t nonce_len;
};

constexpr aead_row kAead[AEAD_METHOD_COUNT] = {
    {"aes-128-gcm", "AES-128-GCM", 16, 12},
    {"aes-192-gcm", "AES-192-GCM", 24, 12},
    {"aes-256-gcm", "AES-256-GCM", 32, 12},
    {"chacha20-ietf-poly1305", "ChaCha20-Poly1305", 32, 12},
    {"xchacha20-ietf-poly1305", nullptr, 32, 24},
    {"aegis-128l", nullptr, 16, 16},
    {"aegis-256", nullptr, 32, 32},
};

constexpr size_t kLenBlock = CHUNK_SIZE_LEN + AEAD_TAG_LEN;  // 18

// Methods sealed by an OpenSSL context: AES-GCM, and ChaCha20-Poly1305,
// whose OpenSSL implementation outruns libsodium's on this path.
constexpr int kLibraryMethods = 4;
bool is_library_method(int m) { return m >= 0 && m < kLibraryMethods; }

struct aead_cache {
    EVP_CIPHER* ciphers[kLibraryMethods] = {};
    EVP_KDF* hkdf = nullptr;
};

const aead_cache& cache() {
    static const aead_cache* c = [] {
        ss_crypto_init();
        auto* cc = new aead_cache;
        for (int i = 0; i < kLibraryMethods; ++i)
            cc->ciphers[i] = EVP_CIPHER_fetch(nullptr, kAead[i].library, nullptr);
        cc->hkdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
        return cc;
    }();
    return *c;
}

int hkdf_sha1(const uint8_t* key, size_t key_len, const uint8_t* salt, size_t salt_len,
              uint8_t* out, size_t out_len) {
    const aead_cache& c = cache();
    if (!c.hkdf) return -1;
    EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(c.hkdf);
    if (!kctx) return -1;
    static char digest[] = "SHA1";
    static unsigned char info[] = "ss-subkey";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(key), key_len),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt),
                                          salt_len),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info, 9),
        OSSL_PARAM_construct_end(),
    };
    int ok = EVP_KDF_derive(kctx, out, out_len, params);
    EVP_KDF_CTX_free(kctx);
    return ok == 1 ? 0 : -1;
}

// The chunk header and payload seals of one chunk; `out` receives 18 + len +
// 16 bytes. The nonce advances by two only when both seals succeed.
int seal_chunk_body(aead_ctx* ctx, const uint8_t* in, size_t len, uint8_t* out) {
    const aead_cipher* c = ctx->cipher;
    uint8_t len_buf[CHUNK_SIZE_LEN] = {static_cast<uint8_t>((len >> 8) & 0x3F),
                                       static_cast<uint8_t>(len)};
    uint8_t saved[32];
    std::memcpy(saved, ctx->nonce, c->nonce_len);
    size_t n = 0;
    if (aead_cipher_encrypt(ctx, out, &n, len_buf, CHUNK_SIZE_LEN, ctx->nonce, ctx->skey) != 0)
        return -2;
    sodium_increment(ctx->nonce, c->nonce_len);
    if (aead_cipher_encrypt(ctx, out + kLenBlock, &n, in, len, ctx->nonce, ctx->skey) != 0) {
        std::memcpy(ctx->nonce, saved, c->nonce_len);
        return -2;
    }
    sodium_increment(ctx->nonce, c->nonce_len);
    return 0;
}

// Opens the payload length from an 18-byte length block, without moving the
// nonce. The length, or -2.
int open_chunk_length(aead_ctx* ctx, const uint8_t* p) {
    uint8_t len_buf[CHUNK_SIZE_LEN];
    size_t n = 0;
    if (aead_cipher_decrypt(ctx, len_buf, &n, p, kLenBlock, ctx->nonce, ctx->skey) != 0) return -2;
    int len = ((len_buf[0] << 8) | len_buf[1]) & CHUNK_SIZE_MASK;
    return len == 0 ? -2 : len;
}

// Moves input into `held` until it has `want` bytes (its storage already
// large enough), consuming what it takes. Whether `held` now has them.
bool top_up(buffer* held, size_t want, const uint8_t*& in, size_t& len) {
    if (held->len >= want) return true;
    size_t take = std::min(want - held->len, len);
    std::memcpy(held->data + held->len, in, take);
    held->len += take;
    in += take;
    len -= take;
    return held->len >= want;
}

// The first `len` bytes of `from` become `into`'s by swapping their storage;
// `into`'s old storage stays with `from`, to be reused next time.
void take_storage(buffer* into, buffer* from, size_t len) {
    std::swap(into->data, from->data);
    std::swap(into->capacity, from->capacity);
    into->len = len;
    from->len = 0;
}

// Opens one whole chunk (its length already known) into `out`. 0 or -2.
int open_chunk_payload(aead_ctx* ctx, const uint8_t* p, int len, uint8_t* out) {
    const aead_cipher* c = ctx->cipher;
    sodium_increment(ctx->nonce, c->nonce_len);
    size_t n = 0;
    if (aead_cipher_decrypt(ctx, out, &n, p + kLenBlock, static_cast<size_t>(len) + AEAD_TAG_LEN,
                            ctx->nonce, ctx->skey) != 0)
        return -2;
    sodium_increment(ctx->nonce, c->nonce_len);
    return 0;
}

}  // namespace

const char* ss_aead_method_name(int method) {
    if (method < 0 || method >= AEAD_METHOD_COUNT) return nullptr;
    return kAead[method].name;
}

int ss_aead_method_index(const char* name) {
    if (!name) return -1;
    for (int i = 0; i < AEAD_METHOD_COUNT; ++i)
        if (std::strcmp(name, kAead[i].name) == 0) return i;
    return -1;
}

aead_cipher::~aead_cipher() { sodium_memzero(key, sizeof key); }

int derive_aead_key(const char* pass, uint8_t* key, int key_len) {
    cipher_kt kt;
    kt.key_len = key_len;
    return derive_key_md5(&kt, pass, key);
}

const EVP_CIPHER* aead_get_cipher_type(int method) {
    if (is_library_method(method)) return cache().ciphers[method];
    if (method >= kLibraryMethods && method < AEAD_METHOD_COUNT)
        SSR_LOG(QVLogLevelFatal, "Not support method");
    else
        SSR_LOG(QVLogLevelFatal, "aead_get_cipher_type(): Illegal method");
    return nullptr;
}

std::unique_ptr<aead_cipher> aead_key_init(int method, const char* pass) {
    if (method < 0 || method >= AEAD_METHOD_COUNT) {
        SSR_LOG(QVLogLevelFatal, "aead_key_init(): Illegal method");
        return nullptr;
    }
    auto cipher = std::make_unique<aead_cipher>();
    if (is_library_method(method)) {
        cipher->cipher = aead_get_cipher_type(method);
        if (!cipher->cipher) {
            SSR_LOG(QVLogLevelFatal, "Cipher %s not found in crypto library", kAead[method].name);
            SSR_LOG(QVLogLevelWarning, "Cannot initialize cipher");
        }
    } else {
        (void)cache();
    }
    cipher->key_len = kAead[method].key_len;
    if (derive_aead_key(pass, cipher->key, static_cast<int>(cipher->key_len)) == 0)
        SSR_LOG(QVLogLevelWarning, "Cannot generate key and nonce");
    cipher->nonce_len = kAead[method].nonce_len;
    cipher->tag_len = AEAD_TAG_LEN;
    cipher->method = method;
    return cipher;
}

std::unique_ptr<aead_cipher> aead_cipher_for_name(const char* pass, const char* method) {
    int m = AEAD_AES_128_GCM;
    if (method) {
        m = ss_aead_method_index(method);
        if (m < 0) {
            SSR_LOG(QVLogLevelWarning,
                    "Invalid cipher name: %s, use chacha20-ietf-poly1305 instead", method);
            m = AEAD_CHACHA20_IETF_POLY1305;
        }
    }
    return aead_key_init(m, pass);
}

int evp_aead_bind(EVP_CIPHER_CTX* evp, int method, size_t nonce_len, int enc) {
    const EVP_CIPHER* c = is_library_method(method) ? cache().ciphers[method] : nullptr;
    if (!c) {
        SSR_LOG(QVLogLevelFatal, "[OPENSSL] AEAD cipher %s not found",
                ss_aead_method_name(method) ? ss_aead_method_name(method) : "?");
        return -1;
    }
    if (!EVP_CipherInit_ex2(evp, c, nullptr, nullptr, enc, nullptr)) {
        SSR_LOG(QVLogLevelFatal, "[OPENSSL] AEAD set cipher fail");
        return -1;
    }
    if (!EVP_CIPHER_CTX_ctrl(evp, EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce_len), nullptr)) {
        SSR_LOG(QVLogLevelFatal, "[OPENSSL] AEAD set iv length fail");
        return -1;
    }
    return 0;
}

void aead_ctx_init(const aead_cipher* cipher, aead_ctx* ctx, int enc) {
    aead_ctx_release(ctx);
    ctx->cipher = cipher;
    if (!cipher) return;
    int m = cipher->method;
    if (m < 0 || m >= AEAD_METHOD_COUNT) {
        SSR_LOG(QVLogLevelFatal, "cipher_context_init(): Illegal method");
        return;
    }
    if (is_library_method(m)) {
        if (!cipher->cipher) {
            SSR_LOG(QVLogLevelFatal, "Cipher %s not found in OpenSSL library", kAead[m].name);
            SSR_LOG(QVLogLevelFatal, "Cannot initialize cipher");
        } else {
            ctx->evp = EVP_CIPHER_CTX_new();
            if (!ctx->evp) {
                SSR_LOG(QVLogLevelFatal, "[OPENSSL] AEAD ctx create fail");
            } else if (evp_aead_bind(ctx->evp, m, cipher->nonce_len, enc) != 0) {
                SSR_LOG(QVLogLevelFatal, "[OPENSSL] AEAD ctx bind cipher fail");
            }
        }
    }
    if (enc) random_fill(ctx->salt, cipher->key_len);
}

aead_ctx::~aead_ctx() { aead_ctx_release(this); }

void aead_ctx_release(aead_ctx* ctx) {
    EVP_CIPHER_CTX_free(ctx->evp);
    ctx->evp = nullptr;
    buffer_free(&ctx->chunk);
    buffer_free(&ctx->scratch);
    sodium_memzero(ctx->skey, sizeof ctx->skey);
    ctx->init = 0;
    ctx->salt_have = 0;
    ctx->cipher = nullptr;
    std::memset(ctx->nonce, 0, sizeof ctx->nonce);
}

int aead_set_subkey(aead_ctx* ctx, int enc) {
    const aead_cipher* c = ctx->cipher;
    if (!c) return -1;
    if (hkdf_sha1(c->key, c->key_len, ctx->salt, c->key_len, ctx->skey, c->key_len) != 0) {
        SSR_LOG(QVLogLevelWarning, "Unable to generate subkey");
        return -1;
    }
    std::memset(ctx->nonce, 0, sizeof ctx->nonce);
    if (!is_library_method(c->method)) return 0;
    if (!ctx->evp) return -1;
    if (!EVP_CIPHER_CTX_set_key_length(ctx->evp, static_cast<int>(c->key_len))) {
        SSR_LOG(QVLogLevelWarning, "Cannot set openssl cipher key length");
        return -1;
    }
    if (!EVP_CipherInit_ex2(ctx->evp, nullptr, ctx->skey, nullptr, enc, nullptr)) {
        SSR_LOG(QVLogLevelWarning, "Cannot set openssl cipher key");
        return -1;
    }
    return 0;
}

namespace {

// A context bound and keyed for one call, when the caller has none.
EVP_CIPHER_CTX* temp_context(int method, size_t nonce_len, const uint8_t* key, int enc) {
    EVP_CIPHER_CTX* evp = EVP_CIPHER_CTX_new();
    if (!evp) {
        SSR_LOG(QVLogLevelFatal, enc ? "[OPENSSL] AEAD encrypt CTX create fail"
                                     : "[OPENSSL] AEAD decrypt CTX create fail");
        return nullptr;
    }
    if (evp_aead_bind(evp, method, nonce_len, enc) != 0 ||
        !EVP_CipherInit_ex2(evp, nullptr, key, nullptr, enc, nullptr)) {
        SSR_LOG(QVLogLevelFatal, enc ? "[OPENSSL] AEAD set encrypt key fail"
                                     : "[OPENSSL] AEAD decrypt set key fail");
        EVP_CIPHER_CTX_free(evp);
        return nullptr;
    }
    return evp;
}

}  // namespace

int evp_aead_seal(EVP_CIPHER_CTX* evp, const uint8_t* in, size_t in_len, const uint8_t* ad,
                  size_t ad_len, const uint8_t* key, const uint8_t* nonce, size_t nonce_len,
                  uint8_t* out, int method) {
    EVP_CIPHER_CTX* temp = nullptr;
    if (!evp) {
        evp = temp = temp_context(method, nonce_len, key, 1);
        if (!evp) return -1;
    }
    int rc = -1, outl = 0, finl = 0;
    if (!EVP_CipherInit_ex2(evp, nullptr, nullptr, nonce, 1, nullptr)) {
        SSR_LOG(QVLogLevelFatal, "[OPENSSL] AEAD set encrypt iv fail");
    } else if (ad && ad_len &&
               !EVP_CipherUpdate(evp, nullptr, &outl, ad, static_cast<int>(ad_len))) {
        SSR_LOG(QVLogLevelFatal, "[OPENSSL] AEAD encrypt update ADD fail.");
    } else if (!EVP_CipherUpdate(evp, out, &outl, in, static_cast<int>(in_len))) {
        SSR_LOG(QVLogLevelFatal, "[OPENSSL] AEAD encrypt update plaintext fail.");
    } else if (!EVP_CipherFinal_ex(evp, out + outl, &finl)) {
        SSR_LOG(QVLogLevelFatal, "[OPENSSL] AEAD encrypt plaintext fail.");
    } else if (!EVP_CIPHER_CTX_ctrl(evp, EVP_CTRL_AEAD_GET_TAG, AEAD_TAG_LEN, out + outl + finl)) {
        SSR_LOG(QVLogLevelFatal, "[OPENSSL] AEAD encrypt get tag fail.");
    } else {
        rc = 0;
    }
    EVP_CIPHER_CTX_free(temp);
    return rc;
}

int evp_aead_open(EVP_CIPHER_CTX* evp, const uint8_t* in, size_t in_len, const uint8_t* ad,
                  size_t ad_len, const uint8_t* key, const uint8_t* nonce, size_t nonce_len,
                  uint8_t* out, int method) {
    if (in_len < AEAD_TAG_LEN) {
        SSR_LOG(QVLogLevelWarning, "[OPENSSL] AEAD decrypt short input %d",
                static_cast<int>(in_len));
        return -1;
    }
    EVP_CIPHER_CTX* temp = nullptr;
    if (!evp) {
        evp = temp = temp_context(method, nonce_len, key, 0);
        if (!evp) return -1;
    }
    size_t clen = in_len - AEAD_TAG_LEN;
    int rc = -1, outl = 0, finl = 0;
    if (!EVP_CipherInit_ex2(evp, nullptr, nullptr, nonce, 0, nullptr)) {
        SSR_LOG(QVLogLevelFatal, "[OPENSSL] AEAD decrypt set iv fail");
    } else if (ad && ad_len &&
               !EVP_CipherUpdate(evp, nullptr, &outl, ad, static_cast<int>(ad_len))) {
        SSR_LOG(QVLogLevelFatal, "[OPENSSL] AEAD decrypt update ADD fail.");
    } else if (!EVP_CipherUpdate(evp, out, &outl, in, static_cast<int>(clen))) {
        SSR_LOG(QVLogLevelFatal, "[OPENSSL] AEAD decrypt update ciphertext fail.");
    } else if (!EVP_CIPHER_CTX_ctrl(evp, EVP_CTRL_AEAD_SET_TAG, AEAD_TAG_LEN,
                                    const_cast<uint8_t*>(in + clen))) {
        SSR_LOG(QVLogLevelFatal, "[OPENSSL] AEAD decrypt set tag fail.");
    } else if (EVP_CipherFinal_ex(evp, out + outl, &finl) <= 0) {
        // Nothing of an unauthenticated message may leave.
        if (clen) sodium_memzero(out, clen);
        SSR_LOG(QVLogLevelWarning, "[OPENSSL] AEAD decrypt tag mismatch, rejecting %d bytes",
                static_cast<int>(clen));
    } else {
        rc = 0;
    }
    EVP_CIPHER_CTX_free(temp);
    return rc;
}

namespace {

// One dispatch by method for both directions: `seal` picks the direction.
// `out` receives in_len + 16 bytes sealing, in_len - 16 opening. 0 or -1.
int method_crypt(const aead_ctx* ctx, bool seal, uint8_t* out, const uint8_t* in, size_t in_len,
                 const uint8_t* nonce, const uint8_t* key) {
    const aead_cipher* c = ctx->cipher;
    unsigned long long n = 0;
    int rc = -1;
    switch (c->method) {
        case AEAD_AES_128_GCM:
        case AEAD_AES_192_GCM:
        case AEAD_AES_256_GCM:
        case AEAD_CHACHA20_IETF_POLY1305:
            rc = (seal ? evp_aead_seal : evp_aead_open)(ctx->evp, in, in_len, nullptr, 0, key,
                                                        nonce, c->nonce_len, out, c->method);
            break;
        case AEAD_XCHACHA20_IETF_POLY1305:
            rc = seal ? crypto_aead_xchacha20poly1305_ietf_encrypt(out, &n, in, in_len, nullptr, 0,
                                                                   nullptr, nonce, key)
                      : crypto_aead_xchacha20poly1305_ietf_decrypt(out, &n, nullptr, in, in_len,
                                                                   nullptr, 0, nonce, key);
            break;
        case AEAD_AEGIS_128L:
            rc = seal ? aegis128l_encrypt(out, AEAD_TAG_LEN, in, in_len, nullptr, 0, nonce, key)
                      : aegis128l_decrypt(out, in, in_len, AEAD_TAG_LEN, nullptr, 0, nonce, key);
            break;
        case AEAD_AEGIS_256:
            rc = seal ? aegis256_encrypt(out, AEAD_TAG_LEN, in, in_len, nullptr, 0, nonce, key)
                      : aegis256_decrypt(out, in, in_len, AEAD_TAG_LEN, nullptr, 0, nonce, key);
            break;
        default:
            break;
    }
    return rc == 0 ? 0 : -1;
}

bool known_method(const aead_cipher* c) {
    return c && c->method >= 0 && c->method < AEAD_METHOD_COUNT;
}

}  // namespace

int aead_cipher_encrypt(aead_ctx* ctx, uint8_t* out, size_t* out_len, const uint8_t* in,
                        size_t in_len, const uint8_t* nonce, const uint8_t* key) {
    if (!known_method(ctx->cipher)) return -2;
    int rc = method_crypt(ctx, true, out, in, in_len, nonce, key);
    *out_len = in_len + AEAD_TAG_LEN;
    return rc;
}

int aead_cipher_decrypt(aead_ctx* ctx, uint8_t* out, size_t* out_len, const uint8_t* in,
                        size_t in_len, const uint8_t* nonce, const uint8_t* key) {
    if (!known_method(ctx->cipher)) return -2;
    if (in_len < AEAD_TAG_LEN) return -2;
    int rc = method_crypt(ctx, false, out, in, in_len, nonce, key);
    *out_len = in_len - AEAD_TAG_LEN;
    return rc;
}

// ---- stream -------------------------------------------------------------------

size_t aead_chunk_sealed_size(const aead_ctx* ctx, size_t len) {
    size_t salt = (ctx->init == 0 && ctx->cipher) ? ctx->cipher->key_len : 0;
    return salt + kLenBlock + len + AEAD_TAG_LEN;
}

int aead_chunk_seal(aead_ctx* ctx, const uint8_t* in, size_t len, uint8_t* out, size_t* out_len) {
    if (!ctx || !ctx->cipher) return -2;
    if (len == 0 || len > CHUNK_SIZE_MASK) return -2;
    size_t salt_len = 0;
    if (ctx->init == 0) {
        if (aead_set_subkey(ctx, 1) != 0) return -2;
        salt_len = ctx->cipher->key_len;
        std::memcpy(out, ctx->salt, salt_len);
    }
    if (seal_chunk_body(ctx, in, len, out + salt_len) != 0) return -2;
    if (ctx->init == 0) ctx->init = 1;
    *out_len = salt_len + kLenBlock + len + AEAD_TAG_LEN;
    return 0;
}

size_t aead_stream_open_bound(const aead_ctx* ctx, size_t len) { return len + ctx->chunk.len; }

int aead_decrypt_stream_to(aead_ctx* ctx, const uint8_t* in, size_t len, uint8_t* out,
                           size_t* out_len) {
    *out_len = 0;
    if (!ctx || !ctx->cipher) return -2;
    const aead_cipher* c = ctx->cipher;
    bool opened = false;
    size_t produced = 0;

    if (ctx->init == 0) {
        size_t take = std::min<size_t>(c->key_len - ctx->salt_have, len);
        std::memcpy(ctx->salt + ctx->salt_have, in, take);
        ctx->salt_have = static_cast<uint8_t>(ctx->salt_have + take);
        in += take;
        len -= take;
        if (ctx->salt_have < c->key_len) return -1;
        if (aead_set_subkey(ctx, 0) != 0) return -2;
        ctx->init = 1;
    }

    // Complete the chunk held back from earlier input, taking only what it
    // still lacks.
    if (ctx->chunk.len > 0) {
        buffer* held = &ctx->chunk;
        if (!top_up(held, kLenBlock, in, len)) return -1;
        int plen = open_chunk_length(ctx, held->data);
        if (plen < 0) return -2;
        size_t want = kLenBlock + static_cast<size_t>(plen) + AEAD_TAG_LEN;
        if (buffer_reserve(held, want, 0) < 0) return -2;
        if (!top_up(held, want, in, len)) return -1;
        if (open_chunk_payload(ctx, held->data, plen, out) != 0) return -2;
        produced += static_cast<size_t>(plen);
        held->len = 0;
        opened = true;
    }

    // Whole chunks straight from the input.
    while (len >= kLenBlock) {
        int plen = open_chunk_length(ctx, in);
        if (plen < 0) return -2;
        size_t whole = kLenBlock + static_cast<size_t>(plen) + AEAD_TAG_LEN;
        if (len < whole) break;
        if (open_chunk_payload(ctx, in, plen, out + produced) != 0) return -2;
        produced += static_cast<size_t>(plen);
        in += whole;
        len -= whole;
        opened = true;
    }

    if (len > 0) {
        // At most one chunk is ever held back.
        if (buffer_reserve(&ctx->chunk, len, kLenBlock + CHUNK_SIZE_MASK + AEAD_TAG_LEN) < 0)
            return -2;
        std::memcpy(ctx->chunk.data, in, len);
        ctx->chunk.len = len;
    }
    *out_len = produced;
    if (!opened) return -1;
    if (ctx->init == 1) ctx->init = 2;
    return 0;
}

int aead_decrypt_stream_into(aead_ctx* ctx, const uint8_t* in, size_t len, buffer* out,
                             size_t capacity) {
    if (!ctx || !ctx->cipher) return -2;
    // Opened payloads never exceed the input plus what was held back.
    if (buffer_reserve(out, out->len + aead_stream_open_bound(ctx, len), capacity) < 0) return -2;
    size_t n = 0;
    int rc = aead_decrypt_stream_to(ctx, in, len, out->data + out->len, &n);
    out->len += n;
    return rc;
}

int aead_encrypt_stream(buffer* plaintext, aead_ctx* ctx, size_t capacity) {
    if (!ctx) return -2;
    if (plaintext->len == 0) return 0;
    if (plaintext->len > CHUNK_SIZE_MASK) return -2;
    buffer* out = &ctx->scratch;
    size_t need = aead_chunk_sealed_size(ctx, plaintext->len);
    if (buffer_reserve(out, need, capacity) < 0) return -2;
    size_t n = 0;
    if (aead_chunk_seal(ctx, plaintext->data, plaintext->len, out->data, &n) != 0) return -2;
    take_storage(plaintext, out, n);
    return 0;
}

int aead_decrypt_stream(buffer* ciphertext, aead_ctx* ctx, size_t capacity) {
    if (!ctx) return -2;
    buffer* out = &ctx->scratch;
    out->len = 0;
    int rc = aead_decrypt_stream_into(ctx, ciphertext->data, ciphertext->len, out, capacity);
    if (rc != 0) return rc;
    take_storage(ciphertext, out, out->len);
    return 0;
}

// ---- datagrams ----------------------------------------------------------------

int aead_encrypt_all(buffer* plaintext, const aead_cipher* cipher, size_t capacity) {
    if (!cipher) return -2;
    aead_ctx ctx;
    aead_ctx_init(cipher, &ctx, 1);
    int rc = -2;
    size_t salt_len = cipher->key_len;
    size_t n = plaintext->len;
    if (aead_set_subkey(&ctx, 1) == 0 &&
        buffer_reserve(&ctx.scratch, salt_len + n + AEAD_TAG_LEN, capacity) >= 0) {
        std::memcpy(ctx.scratch.data, ctx.salt, salt_len);
        size_t clen = 0;
        if (aead_cipher_encrypt(&ctx, ctx.scratch.data + salt_len, &clen, plaintext->data, n,
                                ctx.nonce, ctx.skey) == 0) {
            take_storage(plaintext, &ctx.scratch, salt_len + clen);
            rc = 0;
        }
    }
    aead_ctx_release(&ctx);
    return rc;
}

int aead_decrypt_all(buffer* ciphertext, const aead_cipher* cipher, size_t capacity) {
    if (!cipher) return -2;
    size_t salt_len = cipher->key_len;
    if (ciphertext->len <= salt_len + AEAD_TAG_LEN) return -2;
    aead_ctx ctx;
    aead_ctx_init(cipher, &ctx, 0);
    int rc = -2;
    std::memcpy(ctx.salt, ciphertext->data, salt_len);
    size_t clen = ciphertext->len - salt_len;
    if (aead_set_subkey(&ctx, 0) == 0 &&
        buffer_reserve(&ctx.scratch, clen - AEAD_TAG_LEN, capacity) >= 0) {
        size_t mlen = 0;
        if (aead_cipher_decrypt(&ctx, ctx.scratch.data, &mlen, ciphertext->data + salt_len, clen,
                                ctx.nonce, ctx.skey) == 0) {
            take_storage(ciphertext, &ctx.scratch, mlen);
            rc = 0;
        }
    }
    aead_ctx_release(&ctx);
    return rc;
}
