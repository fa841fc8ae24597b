#include "ss_cipher.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/provider.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "idea_cfb.h"
#include "ss_log.h"

namespace {

struct method_row {
    const char* name;
    const char* library;  // OpenSSL cipher name, or nullptr
    int key_len;
    int iv_len;
};

// Index, name, key and IV length, engine.
constexpr method_row kMethods[SS_STREAM_METHOD_COUNT] = {
    {"none", nullptr, 16, 0},
    {"table", nullptr, 0, 0},
    {"rc4", "RC4", 16, 0},
    {"rc4-md5-6", "RC4", 16, 6},
    {"rc4-md5", "RC4", 16, 16},
    {"aes-128-cfb", "AES-128-CFB", 16, 16},
    {"aes-192-cfb", "AES-192-CFB", 24, 16},
    {"aes-256-cfb", "AES-256-CFB", 32, 16},
    {"aes-128-ctr", "AES-128-CTR", 16, 16},
    {"aes-192-ctr", "AES-192-CTR", 24, 16},
    {"aes-256-ctr", "AES-256-CTR", 32, 16},
    {"bf-cfb", "BF-CFB", 16, 8},
    {"camellia-128-cfb", "CAMELLIA-128-CFB", 16, 16},
    {"camellia-192-cfb", "CAMELLIA-192-CFB", 24, 16},
    {"camellia-256-cfb", "CAMELLIA-256-CFB", 32, 16},
    {"cast5-cfb", "CAST5-CFB", 16, 8},
    {"des-cfb", "DES-CFB", 8, 8},
    {"idea-cfb", nullptr, 16, 8},
    {"rc2-cfb", "RC2-CFB", 16, 8},
    {"seed-cfb", "SEED-CFB", 16, 16},
    {"salsa20", nullptr, 32, 8},
    {"chacha20", nullptr, 32, 8},
    {"chacha20-ietf", nullptr, 32, 12},
};

bool is_sodium_method(int m) { return m >= SS_METHOD_SALSA20 && m <= SS_METHOD_CHACHA20_IETF; }
bool is_rc4_md5(int m) { return m == SS_METHOD_RC4_MD5_6 || m == SS_METHOD_RC4_MD5; }
// Methods keyed and run by a cipher context of ours or the library's.
bool has_context(int m) { return m >= SS_METHOD_RC4 && m < SS_METHOD_SALSA20; }

// The library ciphers, fetched once for the process after loading the legacy
// provider (CAST5, DES, RC2, SEED, Blowfish, RC4) and then the default one.
struct cipher_cache {
    EVP_CIPHER* ciphers[SS_STREAM_METHOD_COUNT] = {};
    EVP_MD* md5 = nullptr;
    EVP_MD* sha1 = nullptr;
    EVP_CIPHER* aes128_ecb = nullptr;
    bool sodium_ok = false;
};

const cipher_cache& cache() {
    static const cipher_cache* c = [] {
        auto* cc = new cipher_cache;
        OSSL_PROVIDER_load(nullptr, "legacy");
        OSSL_PROVIDER_load(nullptr, "default");
        for (int i = 0; i < SS_STREAM_METHOD_COUNT; ++i) {
            if (kMethods[i].library)
                cc->ciphers[i] = EVP_CIPHER_fetch(nullptr, kMethods[i].library, nullptr);
        }
        cc->md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
        cc->sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
        cc->aes128_ecb = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
        cc->sodium_ok = sodium_init() >= 0;
        return cc;
    }();
    return *c;
}

std::atomic<void (*)(void*, size_t)> g_random_source{nullptr};

void sodium_block_keystream(uint8_t block[64], const uint8_t* iv, uint64_t ic, const uint8_t* key,
                            int method) {
    std::memset(block, 0, 64);
    switch (method) {
        case SS_METHOD_SALSA20:
            crypto_stream_salsa20_xor_ic(block, block, 64, iv, ic, key);
            break;
        case SS_METHOD_CHACHA20:
            crypto_stream_chacha20_xor_ic(block, block, 64, iv, ic, key);
            break;
        default:
            crypto_stream_chacha20_ietf_xor_ic(block, block, 64, iv, static_cast<uint32_t>(ic),
                                               key);
            break;
    }
}

// XORs `len` bytes in place with the key stream from byte `counter` of the
// direction, whatever the call sizes were so far.
int sodium_xor_at(uint8_t* data, uint64_t len, const uint8_t* iv, uint64_t counter,
                  const uint8_t* key, int method) {
    if (len == 0) return 0;
    if (method == SS_METHOD_CHACHA20_IETF) {
        // libsodium aborts the process past the 32-bit block counter.
        uint64_t last_block = (counter + len - 1) / 64;
        if (last_block > UINT32_MAX) return -1;
    }
    uint64_t offset = counter % 64;
    uint64_t done = 0;
    if (offset != 0) {
        uint8_t block[64];
        sodium_block_keystream(block, iv, counter / 64, key, method);
        uint64_t n = std::min<uint64_t>(64 - offset, len);
        for (uint64_t i = 0; i < n; ++i) data[i] ^= block[offset + i];
        sodium_memzero(block, sizeof block);
        done = n;
    }
    if (done < len) {
        if (sodium_stream_xor(data + done, data + done, len - done, iv, (counter + done) / 64, key,
                              method) != 0)
            return -1;
    }
    return 0;
}

void table_substitute(uint8_t* data, uint64_t len, const uint8_t* table) {
    if (!table) return;
    for (uint64_t i = 0; i < len; ++i) data[i] = table[data[i]];
}

// Stable merge sort of the table by key64 mod (byte + round).
void merge_sort_table(uint8_t* a, uint8_t* tmp, size_t n, uint64_t key64, uint32_t round) {
    for (size_t width = 1; width < n; width *= 2) {
        for (size_t lo = 0; lo < n; lo += 2 * width) {
            size_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
            size_t i = lo, j = mid, k = lo;
            while (i < mid && j < hi) {
                uint64_t ki = key64 % (static_cast<uint64_t>(a[i]) + round);
                uint64_t kj = key64 % (static_cast<uint64_t>(a[j]) + round);
                tmp[k++] = (kj < ki) ? a[j++] : a[i++];
            }
            while (i < mid) tmp[k++] = a[i++];
            while (j < hi) tmp[k++] = a[j++];
        }
        std::memcpy(a, tmp, n);
    }
}

int evp_update(EVP_CIPHER_CTX* evp, uint8_t* out, const uint8_t* in, size_t len) {
    // EVP takes int lengths; callers work in pieces far below that, but a
    // large datagram buffer is still fed in bounded steps.
    while (len > 0) {
        int step = static_cast<int>(std::min<size_t>(len, 1 << 30));
        int outl = 0;
        if (!EVP_CipherUpdate(evp, out, &outl, in, step)) return -1;
        out += step;
        in += step;
        len -= static_cast<size_t>(step);
    }
    return 0;
}

// Runs the direction's cipher over `len` bytes from `in` to `out` (the same
// or disjoint). `enc` matters only for CFB.
int context_crypt(const enc_env* env, enc_ctx* ctx, const uint8_t* in, uint8_t* out, size_t len,
                  int enc) {
    int m = env->enc_method;
    if (len == 0) return 0;
    if (is_sodium_method(m)) {
        if (in != out) std::memmove(out, in, len);
        if (sodium_xor_at(out, len, ctx->cipher_ctx.iv, ctx->counter, env->enc_key, m) != 0)
            return -1;
        ctx->counter += len;
        return 0;
    }
    if (m == SS_METHOD_IDEA_CFB) {
        auto* st = static_cast<idea_cfb_state*>(ctx->cipher_ctx.idea);
        if (!st) return -1;
        idea_cfb64(st, in, out, len, enc);
        return 0;
    }
    if (!ctx->cipher_ctx.evp) return -1;
    return evp_update(ctx->cipher_ctx.evp, out, in, len);
}

}  // namespace

void ss_crypto_init() { (void)cache(); }

// ---- buffer ----------------------------------------------------------------

buffer::~buffer() { buffer_free(this); }

buffer::buffer(buffer&& other) noexcept
    : idx(other.idx), len(other.len), capacity(other.capacity), data(other.data) {
    other.idx = other.len = other.capacity = 0;
    other.data = nullptr;
}

buffer& buffer::operator=(buffer&& other) noexcept {
    if (this != &other) {
        buffer_free(this);
        std::swap(idx, other.idx);
        std::swap(len, other.len);
        std::swap(capacity, other.capacity);
        std::swap(data, other.data);
    }
    return *this;
}

int buffer_alloc(buffer* buf, size_t capacity) {
    buffer_free(buf);
    if (capacity == 0) return 0;
    buf->data = static_cast<uint8_t*>(std::malloc(capacity));
    if (!buf->data) return -1;
    buf->capacity = capacity;
    return 0;
}

int64_t buffer_reserve(buffer* buf, size_t wanted, size_t floor) {
    if (!buf) return -1;
    size_t target = std::max(wanted, floor);
    if (buf->capacity < target) {
        auto* grown = static_cast<uint8_t*>(std::realloc(buf->data, target));
        if (!grown) return -1;
        buf->data = grown;
        buf->capacity = target;
    }
    return static_cast<int64_t>(buf->capacity);
}

void buffer_free(buffer* buf) {
    if (!buf) return;
    std::free(buf->data);
    buf->data = nullptr;
    buf->idx = buf->len = buf->capacity = 0;
}

// ---- methods -----------------------------------------------------------------

const char* ss_stream_method_name(int method) {
    if (method < 0 || method >= SS_STREAM_METHOD_COUNT) return nullptr;
    return kMethods[method].name;
}

int ss_stream_method_index(const char* name) {
    if (!name) return -1;
    for (int i = 0; i < SS_STREAM_METHOD_COUNT; ++i)
        if (std::strcmp(name, kMethods[i].name) == 0) return i;
    return -1;
}

const EVP_CIPHER* get_cipher_type(int method) {
    if (method < 0 || method >= SS_STREAM_METHOD_COUNT) {
        SSR_LOG(QVLogLevelWarning, "get_cipher_type(): Illegal method");
        return nullptr;
    }
    return cache().ciphers[method];
}

int cipher_info_iv_len(const cipher_kt* info) {
    if (info->cipher && !is_rc4_md5(info->method)) return EVP_CIPHER_get_iv_length(info->cipher);
    return info->iv_len;
}

int cipher_info_key_len(const cipher_kt* info) {
    if (info->cipher) return EVP_CIPHER_get_key_length(info->cipher);
    return info->key_len;
}

// ---- set-up ------------------------------------------------------------------

int derive_key_md5(const cipher_kt* info, const char* pass, uint8_t* key) {
    int n = info ? cipher_info_key_len(info) : 16;
    if (n <= 0) return 0;
    size_t plen = pass ? std::strlen(pass) : 0;
    uint8_t d[16];
    int have = 0;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    if (!md) return 0;
    for (int round = 0; have < n; ++round) {
        if (!EVP_DigestInit_ex2(md, cache().md5, nullptr) ||
            (round > 0 && !EVP_DigestUpdate(md, d, sizeof d)) ||
            !EVP_DigestUpdate(md, pass ? pass : "", plen) || !EVP_DigestFinal_ex(md, d, nullptr)) {
            EVP_MD_CTX_free(md);
            return 0;
        }
        int take = std::min(16, n - have);
        std::memcpy(key + have, d, static_cast<size_t>(take));
        have += take;
    }
    EVP_MD_CTX_free(md);
    return n;
}

void md5_key_chain(const uint8_t* text, size_t text_len, uint8_t* out, size_t size) {
    uint8_t tmp[16 + 112];
    text_len = std::min<size_t>(text_len, 112);
    md5_digest(out, text, text_len);
    for (size_t off = 16; off + 16 <= size; off += 16) {
        std::memcpy(tmp, out + off - 16, 16);
        std::memcpy(tmp + 16, text, text_len);
        md5_digest(out + off, tmp, 16 + text_len);
    }
}

void table_cipher_init(enc_env* env, int method, const char* pass) {
    size_t plen = pass ? std::strlen(pass) : 0;
    uint8_t digest[16];
    md5_digest(digest, reinterpret_cast<const uint8_t*>(pass ? pass : ""), plen);
    uint64_t key64 = 0;
    for (int i = 7; i >= 0; --i) key64 = (key64 << 8) | digest[i];

    enc_env_release(env);
    // Only "table" substitutes; "none" would never read the tables, and
    // sorting them costs milliseconds per set-up.
    if (method == SS_METHOD_TABLE) {
        env->enc_table = static_cast<uint8_t*>(std::malloc(256));
        env->dec_table = static_cast<uint8_t*>(std::malloc(256));
    }
    if (env->enc_table && env->dec_table) {
        uint8_t tmp[256];
        for (int i = 0; i < 256; ++i) env->enc_table[i] = static_cast<uint8_t>(i);
        for (uint32_t round = 1; round < 1024; ++round)
            merge_sort_table(env->enc_table, tmp, 256, key64, round);
        for (int i = 0; i < 256; ++i) env->dec_table[env->enc_table[i]] = static_cast<uint8_t>(i);
    }

    env->kt = cipher_kt{nullptr, method, kMethods[method].key_len, 0};
    if (method == SS_METHOD_TABLE) {
        size_t n = std::min<size_t>(plen, sizeof env->enc_key);
        if (n) std::memcpy(env->enc_key, pass, n);
        env->enc_key_len = static_cast<int32_t>(n);
        env->kt.key_len = static_cast<int>(n);
    } else {
        env->enc_key_len = derive_key_md5(nullptr, pass, env->enc_key);
        if (env->enc_key_len == 0) SSR_LOG(QVLogLevelFatal, "Cannot generate key and IV");
    }
    env->enc_iv_len = 0;
    env->enc_method = method;
}

void enc_key_init(enc_env* env, int method, const char* pass) {
    if (method < SS_METHOD_RC4 || method >= SS_STREAM_METHOD_COUNT) {
        SSR_LOG(QVLogLevelWarning, "enc_key_init(): Illegal method");
        return;
    }
    const cipher_cache& c = cache();
    if (!c.sodium_ok) SSR_LOG(QVLogLevelFatal, "Failed to initialize sodium");

    cipher_kt kt{nullptr, method, kMethods[method].key_len, kMethods[method].iv_len};
    if (kMethods[method].library) {
        kt.cipher = get_cipher_type(method);
        if (!kt.cipher) {
            SSR_LOG(QVLogLevelWarning, "Cipher %s not found in crypto library",
                    kMethods[method].name);
            SSR_LOG(QVLogLevelFatal, "Cannot initialize cipher");
        }
    }
    if (!c.md5) SSR_LOG(QVLogLevelFatal, "MD5 Digest not found in crypto library");

    env->kt = kt;
    env->enc_key_len = derive_key_md5(&kt, pass, env->enc_key);
    if (env->enc_key_len == 0) SSR_LOG(QVLogLevelFatal, "Cannot generate key and IV");
    env->enc_iv_len = cipher_info_iv_len(&kt);
    env->enc_method = method;
}

int enc_env_init(enc_env* env, const char* pass, const char* method) {
    int m = SS_METHOD_NONE;
    if (method) {
        m = ss_stream_method_index(method);
        if (m < 0) {
            SSR_LOG(QVLogLevelWarning, "Invalid cipher name: %s, use rc4-md5 instead", method);
            m = SS_METHOD_RC4_MD5;
        }
    }
    if (m <= SS_METHOD_TABLE)
        table_cipher_init(env, m, pass);
    else
        enc_key_init(env, m, pass);
    env->enc_method = m;
    return m;
}

void enc_env_release(enc_env* env) {
    std::free(env->enc_table);
    std::free(env->dec_table);
    env->enc_table = env->dec_table = nullptr;
}

int enc_env_iv_len(const enc_env* env) { return env->enc_iv_len; }
const uint8_t* enc_env_key(const enc_env* env) { return env->enc_key; }
int enc_env_key_len(const enc_env* env) { return env->enc_key_len; }

void cipher_context_init(const enc_env* env, cipher_ctx_t* ctx, int enc) {
    int m = env->enc_method;
    if (m < 0 || m >= SS_STREAM_METHOD_COUNT) {
        SSR_LOG(QVLogLevelWarning, "cipher_context_init(): Illegal method");
        return;
    }
    if (!has_context(m)) return;
    if (m == SS_METHOD_IDEA_CFB) {
        ctx->idea = std::calloc(1, sizeof(idea_cfb_state));
        if (!ctx->idea) SSR_LOG(QVLogLevelFatal, "Cannot initialize cipher");
        return;
    }
    const EVP_CIPHER* cipher = env->kt.cipher;
    if (!cipher) {
        SSR_LOG(QVLogLevelWarning, "Cipher %s not found in OpenSSL library", kMethods[m].name);
        SSR_LOG(QVLogLevelFatal, "Cannot initialize cipher");
        return;
    }
    ctx->evp = EVP_CIPHER_CTX_new();
    if (!ctx->evp || !EVP_CipherInit_ex2(ctx->evp, cipher, nullptr, nullptr, enc, nullptr)) {
        SSR_LOG(QVLogLevelFatal, "Cannot initialize cipher %s", kMethods[m].name);
        EVP_CIPHER_CTX_free(ctx->evp);
        ctx->evp = nullptr;
        return;
    }
    if (!EVP_CIPHER_CTX_set_key_length(ctx->evp, env->enc_key_len)) {
        EVP_CIPHER_CTX_free(ctx->evp);
        ctx->evp = nullptr;
        SSR_LOG(QVLogLevelFatal, "Invalid key length: %d", env->enc_key_len);
        return;
    }
    if (m >= 5) EVP_CIPHER_CTX_set_padding(ctx->evp, 1);
}

void cipher_context_set_iv(const enc_env* env, cipher_ctx_t* ctx, const uint8_t* iv, size_t iv_len,
                           int enc) {
    if (!iv) {
        SSR_LOG(QVLogLevelWarning, "cipher_context_set_iv(): IV is null");
        return;
    }
    iv_len = std::min(iv_len, sizeof ctx->iv);
    if (!enc && ctx->iv != iv) std::memcpy(ctx->iv, iv, iv_len);
    int m = env->enc_method;
    if (m >= SS_METHOD_SALSA20) return;
    if (m == SS_METHOD_IDEA_CFB) {
        if (!ctx->idea) {
            SSR_LOG(QVLogLevelWarning, "cipher_context_set_iv(): Cipher context is null");
            return;
        }
        idea_cfb_init(static_cast<idea_cfb_state*>(ctx->idea), env->enc_key, iv);
        return;
    }
    const uint8_t* key = env->enc_key;
    uint8_t md5_key[16];
    if (is_rc4_md5(m)) {
        uint8_t material[16 + 16];
        std::memcpy(material, env->enc_key, 16);
        std::memcpy(material + 16, iv, iv_len);
        md5_digest(md5_key, material, 16 + iv_len);
        key = md5_key;
    }
    if (!ctx->evp) {
        SSR_LOG(QVLogLevelWarning, "cipher_context_set_iv(): Cipher context is null");
        return;
    }
    // RC4 takes no IV; the others take the connection's.
    const uint8_t* evp_iv = (m <= SS_METHOD_RC4_MD5) ? nullptr : iv;
    if (!EVP_CipherInit_ex2(ctx->evp, nullptr, key, evp_iv, enc, nullptr)) {
        EVP_CIPHER_CTX_free(ctx->evp);
        ctx->evp = nullptr;
        SSR_LOG(QVLogLevelFatal, "Cannot set key and IV");
    }
    sodium_memzero(md5_key, sizeof md5_key);
}

void cipher_context_release(const enc_env* env, cipher_ctx_t* ctx) {
    (void)env;
    EVP_CIPHER_CTX_free(ctx->evp);
    ctx->evp = nullptr;
    if (ctx->idea) {
        sodium_memzero(ctx->idea, sizeof(idea_cfb_state));
        std::free(ctx->idea);
        ctx->idea = nullptr;
    }
}

enc_ctx::~enc_ctx() { cipher_context_release(nullptr, &cipher_ctx); }

void enc_ctx_setup(const enc_env* env, enc_ctx* ctx, int enc, const uint8_t* iv) {
    enc_ctx_release(env, ctx);
    cipher_context_init(env, &ctx->cipher_ctx, enc);
    size_t n = static_cast<size_t>(std::clamp(env->enc_iv_len, 0, 16));
    if (iv) {
        // A direction whose IV both ends know already (the ShadowsocksR
        // sub-ciphers): keyed now, nothing sent or taken in front.
        std::memcpy(ctx->cipher_ctx.iv, iv, n);
        cipher_context_set_iv(env, &ctx->cipher_ctx, ctx->cipher_ctx.iv, n, enc);
        ctx->init = 1;
    } else if (enc) {
        random_fill(ctx->cipher_ctx.iv, n);
    }
}

void enc_ctx_release(const enc_env* env, enc_ctx* ctx) {
    cipher_context_release(env, &ctx->cipher_ctx);
    ctx->init = 0;
    ctx->counter = 0;
    ctx->iv_have = 0;
    sodium_memzero(ctx->cipher_ctx.iv, sizeof ctx->cipher_ctx.iv);
}

// ---- data ----------------------------------------------------------------------

int sodium_stream_xor(uint8_t* out, const uint8_t* in, uint64_t len, const uint8_t* iv, uint64_t ic,
                      const uint8_t* key, int method) {
    switch (method) {
        case SS_METHOD_SALSA20:
            return crypto_stream_salsa20_xor_ic(out, in, len, iv, ic, key);
        case SS_METHOD_CHACHA20:
            return crypto_stream_chacha20_xor_ic(out, in, len, iv, ic, key);
        case SS_METHOD_CHACHA20_IETF:
            if (ic + (len + 63) / 64 > (uint64_t{1} << 32)) return -1;
            return crypto_stream_chacha20_ietf_xor_ic(out, in, len, iv, static_cast<uint32_t>(ic),
                                                      key);
        default:
            return -1;
    }
}

int stream_encrypt(const enc_env* env, buffer* plaintext, enc_ctx* ctx, size_t capacity) {
    int m = env->enc_method;
    if (!ctx || m <= SS_METHOD_TABLE) {
        if (m == SS_METHOD_TABLE) table_substitute(plaintext->data, plaintext->len, env->enc_table);
        return 0;
    }
    size_t iv_len = ctx->init ? 0 : static_cast<size_t>(env->enc_iv_len);
    if (buffer_reserve(plaintext, plaintext->len + iv_len, capacity) < 0) return -1;
    if (!ctx->init) {
        cipher_context_set_iv(env, &ctx->cipher_ctx, ctx->cipher_ctx.iv, iv_len, 1);
        ctx->counter = 0;
    }
    uint8_t* body = plaintext->data + iv_len;
    if (iv_len) std::memmove(body, plaintext->data, plaintext->len);
    if (context_crypt(env, ctx, body, body, plaintext->len, 1) != 0) {
        if (iv_len) std::memmove(plaintext->data, body, plaintext->len);
        return -1;
    }
    if (!ctx->init) {
        std::memcpy(plaintext->data, ctx->cipher_ctx.iv, iv_len);
        ctx->init = 1;
    }
    plaintext->len += iv_len;
    return 0;
}

int stream_decrypt(const enc_env* env, buffer* ciphertext, enc_ctx* ctx, size_t capacity) {
    int m = env->enc_method;
    if (!ctx || m <= SS_METHOD_TABLE) {
        if (m == SS_METHOD_TABLE)
            table_substitute(ciphertext->data, ciphertext->len, env->dec_table);
        return 0;
    }
    (void)capacity;
    size_t skip = 0;
    if (!ctx->init) {
        // The IV may arrive over several reads; it is gathered first.
        size_t iv_len = static_cast<size_t>(env->enc_iv_len);
        size_t take = std::min<size_t>(iv_len - ctx->iv_have, ciphertext->len);
        std::memcpy(ctx->cipher_ctx.iv + ctx->iv_have, ciphertext->data, take);
        ctx->iv_have = static_cast<uint8_t>(ctx->iv_have + take);
        skip = take;
        if (ctx->iv_have < iv_len) {
            ciphertext->len = 0;
            return 0;
        }
        cipher_context_set_iv(env, &ctx->cipher_ctx, ctx->cipher_ctx.iv, iv_len, 0);
        ctx->counter = 0;
        ctx->init = 1;
    }
    size_t n = ciphertext->len - skip;
    if (skip && n) std::memmove(ciphertext->data, ciphertext->data + skip, n);
    ciphertext->len = n;
    if (context_crypt(env, ctx, ciphertext->data, ciphertext->data, n, 0) != 0) {
        ciphertext->len = 0;
        return -1;
    }
    return 0;
}

int stream_encrypt_packet(const enc_env* env, buffer* plaintext, size_t capacity) {
    int m = env->enc_method;
    if (m <= SS_METHOD_TABLE) {
        if (m == SS_METHOD_TABLE) table_substitute(plaintext->data, plaintext->len, env->enc_table);
        return 0;
    }
    enc_ctx ctx;
    enc_ctx_setup(env, &ctx, 1, nullptr);
    int rc = stream_encrypt(env, plaintext, &ctx, capacity);
    enc_ctx_release(env, &ctx);
    if (rc != 0) plaintext->len = 0;
    return rc;
}

int stream_decrypt_packet(const enc_env* env, buffer* ciphertext, size_t capacity) {
    int m = env->enc_method;
    if (m <= SS_METHOD_TABLE) {
        if (m == SS_METHOD_TABLE)
            table_substitute(ciphertext->data, ciphertext->len, env->dec_table);
        return 0;
    }
    if (ciphertext->len <= static_cast<uint64_t>(env->enc_iv_len)) return -1;
    enc_ctx ctx;
    enc_ctx_setup(env, &ctx, 0, nullptr);
    int rc = stream_decrypt(env, ciphertext, &ctx, capacity);
    enc_ctx_release(env, &ctx);
    if (rc != 0) ciphertext->len = 0;
    return rc;
}

int stream_encrypt_bytes(const enc_env* env, enc_ctx* ctx, const uint8_t* in, size_t in_len,
                         uint8_t* out, size_t* out_len) {
    int m = env->enc_method;
    if (ctx && ctx->init && m > SS_METHOD_TABLE) {
        // A running direction: straight from input to output.
        if (context_crypt(env, ctx, in, out, in_len, 1) != 0) return -1;
        *out_len = in_len;
        return 0;
    }
    buffer tmp;
    if (buffer_alloc(&tmp, in_len + 32) != 0) return -1;
    if (in_len) std::memcpy(tmp.data, in, in_len);
    tmp.len = in_len;
    if (stream_encrypt(env, &tmp, ctx, in_len + 32) != 0) return -1;
    if (tmp.len) std::memcpy(out, tmp.data, tmp.len);
    *out_len = tmp.len;
    return 0;
}

int stream_decrypt_bytes(const enc_env* env, enc_ctx* ctx, const uint8_t* in, size_t in_len,
                         uint8_t* out, size_t* out_len) {
    int m = env->enc_method;
    if (ctx && ctx->init && m > SS_METHOD_TABLE) {
        if (context_crypt(env, ctx, in, out, in_len, 0) != 0) return -1;
        *out_len = in_len;
        return 0;
    }
    buffer tmp;
    if (buffer_alloc(&tmp, in_len + 32) != 0) return -1;
    if (in_len) std::memcpy(tmp.data, in, in_len);
    tmp.len = in_len;
    if (stream_decrypt(env, &tmp, ctx, in_len + 32) != 0) return -1;
    if (tmp.len) std::memcpy(out, tmp.data, tmp.len);
    *out_len = tmp.len;
    return 0;
}

// ---- utilities -----------------------------------------------------------------

void md5_digest(uint8_t out[16], const uint8_t* msg, size_t len) {
    EVP_Digest(msg, len, out, nullptr, cache().md5, nullptr);
}

void sha1_digest(uint8_t out[20], const uint8_t* msg, size_t len) {
    EVP_Digest(msg, len, out, nullptr, cache().sha1, nullptr);
}

void hmac_md5_digest(uint8_t out[16], const uint8_t* msg, size_t len, const uint8_t* key,
                     size_t key_len) {
    HMAC(cache().md5, key, static_cast<int>(key_len), msg, len, out, nullptr);
}

void hmac_sha1_digest(uint8_t out[20], const uint8_t* msg, size_t len, const uint8_t* key,
                      size_t key_len) {
    HMAC(cache().sha1, key, static_cast<int>(key_len), msg, len, out, nullptr);
}

void aes128_cbc_encrypt_block(const uint8_t in[16], uint8_t out[16], const uint8_t key[16]) {
    // CBC with a zero IV over one block is the block cipher itself.
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int outl = 0;
    if (c && EVP_EncryptInit_ex2(c, cache().aes128_ecb, key, nullptr, nullptr)) {
        EVP_CIPHER_CTX_set_padding(c, 0);
        EVP_EncryptUpdate(c, out, &outl, in, 16);
    }
    EVP_CIPHER_CTX_free(c);
}

int random_fill(void* out, size_t len) {
    if (auto source = g_random_source.load(std::memory_order_relaxed)) {
        source(out, len);
        return 0;
    }
    (void)cache();
    randombytes_buf(out, len);
    return 0;
}

void ss_set_random_source_for_testing(void (*source)(void* out, size_t len)) {
    g_random_source.store(source);
}

void base64_encode_raw(const uint8_t* in, size_t len, char* out) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    size_t i = 0;
    for (; i + 3 <= len; i += 3) {
        uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
        *out++ = kAlphabet[v >> 18];
        *out++ = kAlphabet[(v >> 12) & 63];
        *out++ = kAlphabet[(v >> 6) & 63];
        *out++ = kAlphabet[v & 63];
    }
    size_t rest = len - i;
    if (rest) {
        uint32_t v = uint32_t{in[i]} << 16;
        if (rest == 2) v |= uint32_t{in[i + 1]} << 8;
        *out++ = kAlphabet[v >> 18];
        *out++ = kAlphabet[(v >> 12) & 63];
        *out++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        *out++ = '=';
    }
}

char* base64_encode_bounded(char* out, size_t out_size, const uint8_t* in, size_t in_len) {
    if (in_len > 1073741822) return nullptr;
    size_t encoded = (in_len + 2) / 3 * 4;
    if (encoded >= out_size) return nullptr;
    base64_encode_raw(in, in_len, out);
    out[encoded] = '\0';
    return out;
}

uint32_t ss_fnv1a_32(const void* data, size_t len, uint32_t start) {
    const auto* p = static_cast<const uint8_t*>(data);
    uint32_t h = start;
    for (size_t i = 0; i < len; ++i) {
        h ^= p[i];
        h *= 16777619u;
    }
    return h;
}

uint32_t ss_fnv1a_32_string(const char* text, uint32_t start) {
    return text ? ss_fnv1a_32(text, std::strlen(text), start) : start;
}
