#include "ss_aead.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ss_test_bytes.h"

namespace {

using sstest::Bytes;
using sstest::fill;
using sstest::pattern;
using sstest::take;

const char* kMethods[] = {"aes-128-gcm",
                          "aes-192-gcm",
                          "aes-256-gcm",
                          "chacha20-ietf-poly1305",
                          "xchacha20-ietf-poly1305",
                          "aegis-128l",
                          "aegis-256"};

// Seals the data as pieces of the given sizes, one chunk each.
Bytes sealPieces(aead_ctx* ctx, const Bytes& data, const std::vector<size_t>& pieces) {
    Bytes wire;
    size_t off = 0;
    buffer b;
    for (size_t n : pieces) {
        fill(&b, Bytes(data.begin() + static_cast<long>(off),
                       data.begin() + static_cast<long>(off + n)));
        EXPECT_EQ(aead_encrypt_stream(&b, ctx, 16383), 0);
        Bytes part = take(b);
        wire.insert(wire.end(), part.begin(), part.end());
        off += n;
    }
    return wire;
}

// Opens the wire delivered in reads of the given sizes; -1 results add nothing.
Bytes openReads(aead_ctx* ctx, const Bytes& wire, const std::vector<size_t>& reads) {
    Bytes out;
    size_t off = 0;
    buffer b;
    for (size_t n : reads) {
        fill(&b, Bytes(wire.begin() + static_cast<long>(off),
                       wire.begin() + static_cast<long>(off + n)));
        int rc = aead_decrypt_stream(&b, ctx, 16383);
        EXPECT_NE(rc, -2);
        if (rc == 0) {
            Bytes part = take(b);
            out.insert(out.end(), part.begin(), part.end());
        }
        off += n;
    }
    return out;
}

// A chunk sealed by hand with the context's running nonce, for lengths the
// sealer never writes.
Bytes handChunk(aead_ctx* ctx, uint16_t lengthField, const Bytes& payload) {
    Bytes out(18 + payload.size() + 16);
    uint8_t len[2] = {static_cast<uint8_t>(lengthField >> 8), static_cast<uint8_t>(lengthField)};
    size_t n = 0;
    EXPECT_EQ(aead_cipher_encrypt(ctx, out.data(), &n, len, 2, ctx->nonce, ctx->skey), 0);
    sodium_increment(ctx->nonce, ctx->cipher->nonce_len);
    EXPECT_EQ(aead_cipher_encrypt(ctx, out.data() + 18, &n, payload.data(), payload.size(),
                                  ctx->nonce, ctx->skey),
              0);
    sodium_increment(ctx->nonce, ctx->cipher->nonce_len);
    return out;
}

}  // namespace

TEST(SSAead, MethodTable) {
    struct Case {
        const char* name;
        uint64_t key, nonce;
    } cases[] = {{"aes-128-gcm", 16, 12},
                 {"aes-192-gcm", 24, 12},
                 {"aes-256-gcm", 32, 12},
                 {"chacha20-ietf-poly1305", 32, 12},
                 {"xchacha20-ietf-poly1305", 32, 24},
                 {"aegis-128l", 16, 16},
                 {"aegis-256", 32, 32}};
    for (const auto& c : cases) {
        auto cipher = aead_cipher_for_name("pw", c.name);
        ASSERT_TRUE(cipher);
        EXPECT_EQ(cipher->key_len, c.key) << c.name;
        EXPECT_EQ(cipher->nonce_len, c.nonce) << c.name;
        EXPECT_EQ(cipher->tag_len, 16u);
    }
    EXPECT_EQ(aead_cipher_for_name("pw", "AES-128-GCM")->method, AEAD_CHACHA20_IETF_POLY1305);
    EXPECT_EQ(aead_cipher_for_name("pw", nullptr)->method, AEAD_AES_128_GCM);
}

TEST(SSAead, ChunkSizesAndNonce) {
    auto cipher = aead_cipher_for_name("pw", "aes-128-gcm");
    aead_ctx e;
    aead_ctx_init(cipher.get(), &e, 1);
    Bytes data = pattern(200);
    buffer b;
    fill(&b, Bytes(data.begin(), data.begin() + 100));
    ASSERT_EQ(aead_encrypt_stream(&b, &e, 16383), 0);
    EXPECT_EQ(b.len, 16u + 18u + 116u);
    EXPECT_EQ(0, std::memcmp(b.data, e.salt, 16)) << "the salt leads the first chunk";
    uint8_t two[12] = {2};
    EXPECT_EQ(0, std::memcmp(e.nonce, two, 12));
    fill(&b, Bytes(data.begin() + 100, data.end()));
    ASSERT_EQ(aead_encrypt_stream(&b, &e, 16383), 0);
    EXPECT_EQ(b.len, 134u);

    auto chacha = aead_cipher_for_name("pw", "chacha20-ietf-poly1305");
    aead_ctx c;
    aead_ctx_init(chacha.get(), &c, 1);
    fill(&b, pattern(16383));
    ASSERT_EQ(aead_encrypt_stream(&b, &c, 16383), 0);
    EXPECT_EQ(b.len, 32u + 18u + 16399u);
    // Empty input seals nothing; more than one chunk's worth is refused.
    buffer empty;
    EXPECT_EQ(aead_encrypt_stream(&empty, &c, 16383), 0);
    EXPECT_EQ(empty.len, 0u);
    fill(&b, pattern(16384));
    EXPECT_EQ(aead_encrypt_stream(&b, &c, 16383), -2);
}

TEST(SSAead, EveryMethodRoundTripsWhateverTheReadBoundaries) {
    Bytes data = pattern(50000, 4);
    for (const char* name : kMethods) {
        auto cipher = aead_cipher_for_name("secret", name);
        aead_ctx e, d;
        aead_ctx_init(cipher.get(), &e, 1);
        aead_ctx_init(cipher.get(), &d, 0);
        Bytes wire = sealPieces(&e, data, {1, 16383, 16383, 16383, 850});
        std::vector<size_t> reads;
        std::mt19937 rng(11);
        for (size_t off = 0; off < wire.size();) {
            size_t n = std::min<size_t>(wire.size() - off, 1 + rng() % 9000);
            reads.push_back(n);
            off += n;
        }
        EXPECT_EQ(openReads(&d, wire, reads), data) << name;
        EXPECT_EQ(d.init, 2u);
    }
}

TEST(SSAead, IncompleteChunkWaitsAndOpensWithTheSameNonce) {
    auto cipher = aead_cipher_for_name("pw", "chacha20-ietf-poly1305");
    aead_ctx e, d;
    aead_ctx_init(cipher.get(), &e, 1);
    aead_ctx_init(cipher.get(), &d, 0);
    Bytes data = pattern(300);
    Bytes wire = sealPieces(&e, data, {300});
    buffer b;
    // Salt and the length block, no payload yet.
    fill(&b, Bytes(wire.begin(), wire.begin() + 32 + 18));
    EXPECT_EQ(aead_decrypt_stream(&b, &d, 16383), -1);
    EXPECT_EQ(d.nonce[0], 0) << "the nonce waits for the whole chunk";
    fill(&b, Bytes(wire.begin() + 50, wire.end()));
    ASSERT_EQ(aead_decrypt_stream(&b, &d, 16383), 0);
    EXPECT_EQ(take(b), data);
    EXPECT_EQ(d.nonce[0], 2);
}

TEST(SSAead, TwoChunksInOneReadAndAThirdHeldBack) {
    auto cipher = aead_cipher_for_name("pw", "aes-256-gcm");
    aead_ctx e, d;
    aead_ctx_init(cipher.get(), &e, 1);
    aead_ctx_init(cipher.get(), &d, 0);
    Bytes data = pattern(3000);
    Bytes wire = sealPieces(&e, data, {1000, 1000, 1000});
    buffer b;
    // Two whole chunks and part of the third in one read.
    size_t upTo = 32 + 2 * (18 + 1000 + 16) + 40;
    fill(&b, Bytes(wire.begin(), wire.begin() + static_cast<long>(upTo)));
    ASSERT_EQ(aead_decrypt_stream(&b, &d, 16383), 0);
    EXPECT_EQ(take(b), Bytes(data.begin(), data.begin() + 2000));
    EXPECT_EQ(d.chunk.len, 40u);
    fill(&b, Bytes(wire.begin() + static_cast<long>(upTo), wire.end()));
    ASSERT_EQ(aead_decrypt_stream(&b, &d, 16383), 0);
    EXPECT_EQ(take(b), Bytes(data.begin() + 2000, data.end()));
}

TEST(SSAead, LengthFieldHighBitsAreMaskedAndZeroIsRefused) {
    auto cipher = aead_cipher_for_name("pw", "aes-128-gcm");
    aead_ctx forge, d;
    aead_ctx_init(cipher.get(), &forge, 1);
    aead_ctx_init(cipher.get(), &d, 0);
    ASSERT_EQ(aead_set_subkey(&forge, 1), 0);
    Bytes wire(forge.salt, forge.salt + 16);
    Bytes chunk = handChunk(&forge, 0xC005, {1, 2, 3, 4, 5});
    wire.insert(wire.end(), chunk.begin(), chunk.end());
    buffer b;
    fill(&b, wire);
    ASSERT_EQ(aead_decrypt_stream(&b, &d, 16383), 0);
    EXPECT_EQ(take(b), (Bytes{1, 2, 3, 4, 5}));

    Bytes zero = handChunk(&forge, 0, Bytes(20, 9));
    fill(&b, zero);
    EXPECT_EQ(aead_decrypt_stream(&b, &d, 16383), -2);
}

TEST(SSAead, WrongPasswordTamperedTagAndTruncation) {
    Bytes data = pattern(500);
    for (const char* name : kMethods) {
        auto right = aead_cipher_for_name("right", name);
        auto wrong = aead_cipher_for_name("wrong", name);
        aead_ctx e;
        aead_ctx_init(right.get(), &e, 1);
        Bytes wire = sealPieces(&e, data, {500});
        buffer b;

        aead_ctx w;
        aead_ctx_init(wrong.get(), &w, 0);
        fill(&b, wire);
        EXPECT_EQ(aead_decrypt_stream(&b, &w, 16383), -2) << name << ": wrong password";

        for (size_t flip : {wire.size() - 1, right->key_len + 17, right->key_len + 20}) {
            aead_ctx d;
            aead_ctx_init(right.get(), &d, 0);
            Bytes bad = wire;
            bad[flip] ^= 0x01;
            fill(&b, bad);
            EXPECT_EQ(aead_decrypt_stream(&b, &d, 16383), -2) << name << ": byte " << flip;
        }

        aead_ctx t;
        aead_ctx_init(right.get(), &t, 0);
        fill(&b, Bytes(wire.begin(), wire.end() - 1));
        EXPECT_EQ(aead_decrypt_stream(&b, &t, 16383), -1) << name << ": truncated chunk";
    }
}

TEST(SSAead, LibraryOpenZeroesWhatItWroteOnAWrongTag) {
    auto cipher = aead_cipher_for_name("pw", "aes-128-gcm");
    uint8_t key[16] = {1}, nonce[12] = {2};
    Bytes plain = pattern(64), sealed(80), out(64, 0xEE);
    ASSERT_EQ(evp_aead_seal(nullptr, plain.data(), 64, nullptr, 0, key, nonce, 12, sealed.data(),
                            AEAD_AES_128_GCM),
              0);
    ASSERT_EQ(evp_aead_open(nullptr, sealed.data(), 80, nullptr, 0, key, nonce, 12, out.data(),
                            AEAD_AES_128_GCM),
              0);
    EXPECT_EQ(out, plain);
    sealed[79] ^= 1;
    EXPECT_EQ(evp_aead_open(nullptr, sealed.data(), 80, nullptr, 0, key, nonce, 12, out.data(),
                            AEAD_AES_128_GCM),
              -1);
    EXPECT_EQ(out, Bytes(64, 0));
    EXPECT_EQ(evp_aead_open(nullptr, sealed.data(), 15, nullptr, 0, key, nonce, 12, out.data(),
                            AEAD_AES_128_GCM),
              -1);
}

TEST(SSAead, Datagrams) {
    for (const char* name : kMethods) {
        auto cipher = aead_cipher_for_name("pw", name);
        Bytes plain = pattern(1400, 2);
        buffer b;
        fill(&b, plain);
        ASSERT_EQ(aead_encrypt_all(&b, cipher.get(), 65536), 0) << name;
        EXPECT_EQ(b.len, cipher->key_len + plain.size() + 16);
        Bytes sealed = take(b);
        ASSERT_EQ(aead_decrypt_all(&b, cipher.get(), 65536), 0) << name;
        EXPECT_EQ(take(b), plain);

        // A tampered datagram fails and leaves the buffer as it was.
        sealed[sealed.size() / 2] ^= 4;
        fill(&b, sealed);
        EXPECT_EQ(aead_decrypt_all(&b, cipher.get(), 65536), -2) << name;
        EXPECT_EQ(take(b), sealed);

        // Exactly salt + tag carries nothing and is refused; one byte more opens.
        buffer one;
        fill(&one, {0x42});
        ASSERT_EQ(aead_encrypt_all(&one, cipher.get(), 64), 0);
        Bytes oneSealed = take(one);
        EXPECT_EQ(oneSealed.size(), cipher->key_len + 17);
        fill(&b, Bytes(oneSealed.begin(), oneSealed.end() - 1));
        EXPECT_EQ(aead_decrypt_all(&b, cipher.get(), 64), -2);
        fill(&b, oneSealed);
        ASSERT_EQ(aead_decrypt_all(&b, cipher.get(), 64), 0);
        EXPECT_EQ(take(b), Bytes{0x42});
    }
}

TEST(SSAead, FastPathWritesChunksIntoTheCallersOutput) {
    auto cipher = aead_cipher_for_name("pw", "aegis-128l");
    aead_ctx e, d;
    aead_ctx_init(cipher.get(), &e, 1);
    aead_ctx_init(cipher.get(), &d, 0);
    Bytes data = pattern(20000);
    Bytes wire(aead_chunk_sealed_size(&e, 16383) + 3617 + 34);
    size_t a = 0, b = 0;
    ASSERT_EQ(aead_chunk_seal(&e, data.data(), 16383, wire.data(), &a), 0);
    ASSERT_EQ(aead_chunk_seal(&e, data.data() + 16383, 3617, wire.data() + a, &b), 0);
    EXPECT_EQ(a + b, wire.size());
    buffer out;
    ASSERT_EQ(aead_decrypt_stream_into(&d, wire.data(), wire.size(), &out, 0), 0);
    EXPECT_EQ(take(out), data);
}
