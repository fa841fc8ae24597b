// bench-links: qv_shadowsocks
// Shadowsocks per-byte path: sealing and opening one full chunk (16383
// payload bytes) per method through the cipher layer, beside the raw
// library doing the same AEAD over the same bytes with a context prepared
// once (OpenSSL EVP for AES-GCM and ChaCha20-Poly1305, libsodium for
// XChaCha20-Poly1305), in the same run. Bytes/s are payload bytes; the
// ratio of a method to its baseline is the framing's cost.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <cstring>
#include <vector>

#include "ss_aead.h"
#include "ss_cipher.h"

namespace {

constexpr size_t kChunk = 16383;

std::vector<uint8_t> payload() {
    std::vector<uint8_t> p(kChunk);
    for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i * 7);
    return p;
}

const char* kAeadMethods[] = {
    "aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305",
    "aegis-128l",  "aegis-256"};

void BM_ChunkSeal(benchmark::State& state) {
    const char* method = kAeadMethods[state.range(0)];
    state.SetLabel(method);
    auto cipher = aead_cipher_for_name("bench", method);
    aead_ctx e;
    aead_ctx_init(cipher.get(), &e, 1);
    auto in = payload();
    std::vector<uint8_t> out(aead_chunk_sealed_size(&e, kChunk));
    for (auto _ : state) {
        size_t n = 0;
        if (aead_chunk_seal(&e, in.data(), kChunk, out.data(), &n) != 0)
            state.SkipWithError("seal");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_ChunkSeal)->DenseRange(0, 5);

// A stream of chunks opened as it would arrive: reads of 64 KiB that cut
// chunks anywhere. One connection for the whole run, as with sealing: each
// round seals the next chunks untimed and opens them timed.
void BM_StreamOpen(benchmark::State& state) {
    const char* method = kAeadMethods[state.range(0)];
    state.SetLabel(method);
    auto cipher = aead_cipher_for_name("bench", method);
    auto in = payload();
    constexpr int kChunks = 8;  // the stream and its output stay in cache, like the seal loop
    aead_ctx e, d;
    aead_ctx_init(cipher.get(), &e, 1);
    aead_ctx_init(cipher.get(), &d, 0);
    std::vector<uint8_t> wire;
    wire.reserve((aead_chunk_sealed_size(&e, kChunk) + 64) * kChunks);
    buffer out;
    buffer_reserve(&out, 65536 + 2 * 16448, 0);
    for (auto _ : state) {
        state.PauseTiming();
        wire.clear();
        for (int i = 0; i < kChunks; ++i) {
            size_t at = wire.size(), n = 0;
            wire.resize(at + aead_chunk_sealed_size(&e, kChunk));
            aead_chunk_seal(&e, in.data(), kChunk, wire.data() + at, &n);
            wire.resize(at + n);
        }
        state.ResumeTiming();
        for (size_t off = 0; off < wire.size(); off += 65536) {
            size_t n = std::min<size_t>(65536, wire.size() - off);
            out.len = 0;
            if (aead_decrypt_stream_into(&d, wire.data() + off, n, &out, 0) == -2)
                state.SkipWithError("open");
            benchmark::DoNotOptimize(out.data);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunks * kChunk));
}
BENCHMARK(BM_StreamOpen)->DenseRange(0, 5);

// Baselines: the same AEAD straight through the library, nonce reloaded per
// seal as the framing does, no framing.
void evpBaseline(benchmark::State& state, const char* name, size_t keyLen, bool encrypt) {
    state.SetLabel(std::string(name) + (encrypt ? " seal" : " open"));
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::vector<uint8_t> key(keyLen, 3), nonce(12, 0);
    EVP_CipherInit_ex2(ctx, c, key.data(), nullptr, encrypt ? 1 : 0, nullptr);
    auto in = payload();
    std::vector<uint8_t> sealed(kChunk + 16), out(kChunk + 16);
    {
        EVP_CIPHER_CTX* s = EVP_CIPHER_CTX_new();
        EVP_CipherInit_ex2(s, c, key.data(), nonce.data(), 1, nullptr);
        int l = 0;
        EVP_CipherUpdate(s, sealed.data(), &l, in.data(), kChunk);
        EVP_CipherFinal_ex(s, sealed.data() + l, &l);
        EVP_CIPHER_CTX_ctrl(s, EVP_CTRL_AEAD_GET_TAG, 16, sealed.data() + kChunk);
        EVP_CIPHER_CTX_free(s);
    }
    for (auto _ : state) {
        int l = 0;
        EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce.data(), encrypt ? 1 : 0, nullptr);
        if (encrypt) {
            EVP_CipherUpdate(ctx, out.data(), &l, in.data(), kChunk);
            EVP_CipherFinal_ex(ctx, out.data() + l, &l);
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + kChunk);
        } else {
            EVP_CipherUpdate(ctx, out.data(), &l, sealed.data(), kChunk);
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, sealed.data() + kChunk);
            if (EVP_CipherFinal_ex(ctx, out.data() + l, &l) <= 0) state.SkipWithError("tag");
        }
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(c);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}

void BM_EVP_AES128GCM_Seal(benchmark::State& s) { evpBaseline(s, "AES-128-GCM", 16, true); }
void BM_EVP_AES128GCM_Open(benchmark::State& s) { evpBaseline(s, "AES-128-GCM", 16, false); }
void BM_EVP_AES256GCM_Seal(benchmark::State& s) { evpBaseline(s, "AES-256-GCM", 32, true); }
void BM_EVP_AES256GCM_Open(benchmark::State& s) { evpBaseline(s, "AES-256-GCM", 32, false); }
void BM_EVP_ChaCha20Poly1305_Seal(benchmark::State& s) {
    evpBaseline(s, "ChaCha20-Poly1305", 32, true);
}
void BM_EVP_ChaCha20Poly1305_Open(benchmark::State& s) {
    evpBaseline(s, "ChaCha20-Poly1305", 32, false);
}
BENCHMARK(BM_EVP_AES128GCM_Seal);
BENCHMARK(BM_EVP_AES128GCM_Open);
BENCHMARK(BM_EVP_AES256GCM_Seal);
BENCHMARK(BM_EVP_AES256GCM_Open);
BENCHMARK(BM_EVP_ChaCha20Poly1305_Seal);
BENCHMARK(BM_EVP_ChaCha20Poly1305_Open);

void BM_Sodium_XChaCha20Poly1305_Seal(benchmark::State& state) {
    if (sodium_init() < 0) state.SkipWithError("sodium");
    std::vector<uint8_t> key(32, 3), nonce(24, 0), out(kChunk + 16);
    auto in = payload();
    for (auto _ : state) {
        crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), nullptr, in.data(), kChunk, nullptr,
                                                   0, nullptr, nonce.data(), key.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_Sodium_XChaCha20Poly1305_Seal);

// Stream methods: one piece through a running direction, in place.
const char* kStreamMethods[] = {"aes-128-cfb", "aes-256-ctr", "chacha20-ietf", "rc4-md5"};

void BM_StreamEncrypt(benchmark::State& state) {
    const char* method = kStreamMethods[state.range(0)];
    state.SetLabel(method);
    enc_env env;
    enc_env_init(&env, "bench", method);
    enc_ctx e;
    enc_ctx_setup(&env, &e, 1, nullptr);
    auto in = payload();
    buffer b;
    buffer_reserve(&b, kChunk + 32, 0);
    for (auto _ : state) {
        std::memcpy(b.data, in.data(), kChunk);
        b.len = kChunk;
        stream_encrypt(&env, &b, &e, kChunk);
        benchmark::DoNotOptimize(b.data);
    }
    enc_ctx_release(&env, &e);
    enc_env_release(&env);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_StreamEncrypt)->DenseRange(0, 3);

}  // namespace
