#include "ss_cipher.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <sodium.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "idea_cfb.h"
#include "ss_test_bytes.h"

namespace {

using sstest::Bytes;
using sstest::fill;
using sstest::hex;
using sstest::pattern;
using sstest::take;

// Encrypts `plain` through one direction in the given call sizes.
Bytes encryptInPieces(const enc_env& env, enc_ctx* ctx, const Bytes& plain,
                      const std::vector<size_t>& pieces) {
    Bytes out;
    size_t off = 0;
    buffer b;
    for (size_t n : pieces) {
        fill(&b, Bytes(plain.begin() + off, plain.begin() + off + n));
        EXPECT_EQ(stream_encrypt(&env, &b, ctx, 64), 0);
        auto part = take(b);
        out.insert(out.end(), part.begin(), part.end());
        off += n;
    }
    return out;
}

Bytes decryptInPieces(const enc_env& env, enc_ctx* ctx, const Bytes& wire,
                      const std::vector<size_t>& pieces) {
    Bytes out;
    size_t off = 0;
    buffer b;
    for (size_t n : pieces) {
        fill(&b, Bytes(wire.begin() + off, wire.begin() + off + n));
        EXPECT_EQ(stream_decrypt(&env, &b, ctx, 64), 0);
        auto part = take(b);
        out.insert(out.end(), part.begin(), part.end());
        off += n;
    }
    return out;
}

// The same stream by the library alone: key from EVP_BytesToKey, the cipher
// run once over the whole text.
Bytes referenceLibraryStream(const char* name, const std::string& pass, const Bytes& iv,
                             const Bytes& plain) {
    OSSL_PROVIDER_load(nullptr, "legacy");
    OSSL_PROVIDER_load(nullptr, "default");
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
    EXPECT_NE(c, nullptr) << name;
    if (!c) return {};
    uint8_t key[64], ivout[64];
    int klen = EVP_BytesToKey(c, EVP_md5(), nullptr, reinterpret_cast<const uint8_t*>(pass.data()),
                              static_cast<int>(pass.size()), 1, key, ivout);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex2(ctx, c, nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_set_key_length(ctx, klen);
    EVP_EncryptInit_ex2(ctx, nullptr, key, iv.data(), nullptr);
    Bytes out(plain.size() + 32);
    int n = 0;
    EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(plain.size()));
    out.resize(static_cast<size_t>(n));
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(c);
    return out;
}

}  // namespace

TEST(SSCipher, KeyDerivationIsEVPBytesToKeyWithMD5) {
    struct Case {
        const char* method;
        const char* library;
        int keyLen;
    } cases[] = {{"aes-256-cfb", "AES-256-CFB", 32},
                 {"des-cfb", "DES-CFB", 8},
                 {"aes-192-ctr", "AES-192-CTR", 24},
                 {"rc4-md5", "RC4", 16}};
    for (const auto& c : cases) {
        enc_env env;
        ASSERT_GE(enc_env_init(&env, "barfoo!", c.method), 0);
        EXPECT_EQ(enc_env_key_len(&env), c.keyLen) << c.method;
        uint8_t expected[64], iv[64];
        EVP_CIPHER* lib = EVP_CIPHER_fetch(nullptr, c.library, nullptr);
        ASSERT_NE(lib, nullptr);
        EVP_BytesToKey(lib, EVP_md5(), nullptr, reinterpret_cast<const uint8_t*>("barfoo!"), 7, 1,
                       expected, iv);
        EVP_CIPHER_free(lib);
        EXPECT_EQ(0, std::memcmp(enc_env_key(&env), expected, static_cast<size_t>(c.keyLen)))
            << c.method;
        enc_env_release(&env);
    }
    // The first 16 bytes are MD5(password), the next MD5(MD5(password) || password).
    enc_env env;
    enc_env_init(&env, "pw", "aes-256-cfb");
    uint8_t d1[16], d2[16], chain[18];
    md5_digest(d1, reinterpret_cast<const uint8_t*>("pw"), 2);
    std::memcpy(chain, d1, 16);
    std::memcpy(chain + 16, "pw", 2);
    md5_digest(d2, chain, 18);
    EXPECT_EQ(0, std::memcmp(env.enc_key, d1, 16));
    EXPECT_EQ(0, std::memcmp(env.enc_key + 16, d2, 16));
}

TEST(SSCipher, MethodTableLengthsAndNames) {
    struct Case {
        const char* name;
        int index, key, iv;
    } cases[] = {
        {"rc4", 2, 16, 0},
        {"rc4-md5-6", 3, 16, 6},
        {"rc4-md5", 4, 16, 16},
        {"aes-128-cfb", 5, 16, 16},
        {"aes-256-ctr", 10, 32, 16},
        {"bf-cfb", 11, 16, 8},
        {"camellia-192-cfb", 13, 24, 16},
        {"cast5-cfb", 15, 16, 8},
        {"des-cfb", 16, 8, 8},
        {"idea-cfb", 17, 16, 8},
        {"rc2-cfb", 18, 16, 8},
        {"seed-cfb", 19, 16, 16},
        {"salsa20", 20, 32, 8},
        {"chacha20", 21, 32, 8},
        {"chacha20-ietf", 22, 32, 12},
    };
    for (const auto& c : cases) {
        enc_env env;
        EXPECT_EQ(enc_env_init(&env, "p", c.name), c.index) << c.name;
        EXPECT_EQ(enc_env_key_len(&env), c.key) << c.name;
        EXPECT_EQ(enc_env_iv_len(&env), c.iv) << c.name;
        if (c.index < 20 && c.index != 17) {
            EXPECT_NE(get_cipher_type(c.index), nullptr) << c.name;
        }
    }
    // Names are matched exactly: upper case falls back to rc4-md5.
    enc_env env;
    EXPECT_EQ(enc_env_init(&env, "p", "AES-128-CFB"), SS_METHOD_RC4_MD5);
    EXPECT_EQ(enc_env_init(&env, "p", nullptr), SS_METHOD_NONE);
}

TEST(SSCipher, LibraryMethodsMatchTheLibraryRunOnceOverTheWholeStream) {
    const char* methods[][2] = {
        {"aes-128-cfb", "AES-128-CFB"},
        {"aes-192-cfb", "AES-192-CFB"},
        {"aes-256-cfb", "AES-256-CFB"},
        {"aes-128-ctr", "AES-128-CTR"},
        {"aes-192-ctr", "AES-192-CTR"},
        {"aes-256-ctr", "AES-256-CTR"},
        {"bf-cfb", "BF-CFB"},
        {"camellia-128-cfb", "CAMELLIA-128-CFB"},
        {"camellia-192-cfb", "CAMELLIA-192-CFB"},
        {"camellia-256-cfb", "CAMELLIA-256-CFB"},
        {"cast5-cfb", "CAST5-CFB"},
        {"des-cfb", "DES-CFB"},
        {"rc2-cfb", "RC2-CFB"},
        {"seed-cfb", "SEED-CFB"},
    };
    Bytes plain = pattern(5000);
    for (auto& m : methods) {
        enc_env env;
        enc_env_init(&env, "secret", m[0]);
        enc_ctx e;
        enc_ctx_setup(&env, &e, 1, nullptr);
        Bytes wire = encryptInPieces(env, &e, plain, {1, 99, 1000, 3900});
        size_t ivLen = static_cast<size_t>(enc_env_iv_len(&env));
        ASSERT_EQ(wire.size(), plain.size() + ivLen) << m[0];
        Bytes iv(wire.begin(), wire.begin() + ivLen);
        Bytes body(wire.begin() + ivLen, wire.end());
        EXPECT_EQ(body, referenceLibraryStream(m[1], "secret", iv, plain)) << m[0];

        enc_ctx d;
        enc_ctx_setup(&env, &d, 0, nullptr);
        EXPECT_EQ(decryptInPieces(env, &d, wire, {3, ivLen, 700, wire.size() - 703 - ivLen}), plain)
            << m[0];
    }
}

TEST(SSCipher, Rc4Md5KeysRc4WithMD5OfKeyAndIV) {
    for (const char* name : {"rc4-md5", "rc4-md5-6"}) {
        enc_env env;
        enc_env_init(&env, "k", name);
        enc_ctx e;
        enc_ctx_setup(&env, &e, 1, nullptr);
        Bytes plain = pattern(300, 7);
        Bytes wire = encryptInPieces(env, &e, plain, {300});
        size_t ivLen = static_cast<size_t>(enc_env_iv_len(&env));
        ASSERT_EQ(wire.size(), 300 + ivLen);
        uint8_t material[32], rc4key[16];
        std::memcpy(material, env.enc_key, 16);
        std::memcpy(material + 16, wire.data(), ivLen);
        md5_digest(rc4key, material, 16 + ivLen);
        EVP_CIPHER* rc4 = EVP_CIPHER_fetch(nullptr, "RC4", nullptr);
        EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
        EVP_EncryptInit_ex2(c, rc4, rc4key, nullptr, nullptr);
        Bytes expected(300);
        int n = 0;
        EVP_EncryptUpdate(c, expected.data(), &n, plain.data(), 300);
        EVP_CIPHER_CTX_free(c);
        EVP_CIPHER_free(rc4);
        EXPECT_EQ(Bytes(wire.begin() + ivLen, wire.end()), expected) << name;
    }
}

TEST(SSCipher, SodiumMethodsRunOnAcrossCallsOfAnySize) {
    struct Case {
        const char* name;
        size_t iv;
    } cases[] = {{"salsa20", 8}, {"chacha20", 8}, {"chacha20-ietf", 12}};
    Bytes plain = pattern(110 + 4096, 3);
    for (const auto& c : cases) {
        enc_env env;
        enc_env_init(&env, "secret", c.name);
        EXPECT_EQ(static_cast<size_t>(enc_env_iv_len(&env)), c.iv);
        enc_ctx a, b;
        enc_ctx_setup(&env, &a, 1, nullptr);
        enc_ctx_setup(&env, &b, 1, a.cipher_ctx.iv);  // same IV, no prefix
        Bytes split = encryptInPieces(env, &a, plain, {10, 100, 63, 1, 4032});
        Bytes whole = encryptInPieces(env, &b, plain, {plain.size()});
        ASSERT_EQ(split.size(), plain.size() + c.iv);
        EXPECT_EQ(Bytes(split.begin() + c.iv, split.end()), whole) << c.name;

        // Against libsodium over the whole text from block 0.
        Bytes ref(plain.size());
        sodium_stream_xor(ref.data(), plain.data(), plain.size(), a.cipher_ctx.iv, 0, env.enc_key,
                          env.enc_method);
        EXPECT_EQ(whole, ref) << c.name;

        enc_ctx d;
        enc_ctx_setup(&env, &d, 0, nullptr);
        EXPECT_EQ(decryptInPieces(env, &d, split, {5, 70, split.size() - 75}), plain) << c.name;
    }
}

TEST(SSCipher, ChachaIetfRefusesToRunPastItsBlockCounter) {
    enc_env env;
    enc_env_init(&env, "secret", "chacha20-ietf");
    enc_ctx e;
    enc_ctx_setup(&env, &e, 1, nullptr);
    buffer b;
    fill(&b, pattern(10));
    ASSERT_EQ(stream_encrypt(&env, &b, &e, 64), 0);
    e.counter = (uint64_t{1} << 32) * 64 - 64;  // the last block
    fill(&b, pattern(64));
    EXPECT_EQ(stream_encrypt(&env, &b, &e, 64), 0);
    fill(&b, pattern(1));
    EXPECT_EQ(stream_encrypt(&env, &b, &e, 64), -1);
}

TEST(SSCipher, NoneAndTable) {
    enc_env none;
    EXPECT_EQ(enc_env_init(&none, "pw", "none"), SS_METHOD_NONE);
    EXPECT_EQ(enc_env_iv_len(&none), 0);
    buffer b;
    Bytes plain = pattern(50);
    fill(&b, plain);
    EXPECT_EQ(stream_encrypt(&none, &b, nullptr, 64), 0);
    EXPECT_EQ(take(b), plain);
    EXPECT_EQ(stream_encrypt_packet(&none, &b, 64), 0);
    EXPECT_EQ(take(b), plain);

    enc_env table;
    EXPECT_EQ(enc_env_init(&table, "foobar!", "table"), SS_METHOD_TABLE);
    EXPECT_EQ(enc_env_key_len(&table), 7);
    ASSERT_NE(table.enc_table, nullptr);
    bool seen[256] = {};
    for (int i = 0; i < 256; ++i) {
        seen[table.enc_table[i]] = true;
        EXPECT_EQ(table.dec_table[table.enc_table[i]], i);
    }
    for (bool s : seen) EXPECT_TRUE(s);
    fill(&b, plain);
    stream_encrypt(&table, &b, nullptr, 64);
    EXPECT_NE(take(b), plain);
    stream_decrypt(&table, &b, nullptr, 64);
    EXPECT_EQ(take(b), plain);
    enc_env_release(&table);
}

TEST(SSCipher, FirstReplyShorterThanTheIVWaitsForTheRest) {
    enc_env env;
    enc_env_init(&env, "pw", "aes-128-ctr");
    enc_ctx e, d;
    enc_ctx_setup(&env, &e, 1, nullptr);
    enc_ctx_setup(&env, &d, 0, nullptr);
    Bytes plain = pattern(40);
    Bytes wire = encryptInPieces(env, &e, plain, {40});
    buffer b;
    fill(&b, Bytes(wire.begin(), wire.begin() + 5));
    EXPECT_EQ(stream_decrypt(&env, &b, &d, 64), 0);
    EXPECT_EQ(b.len, 0u);
    EXPECT_EQ(d.init, 0);
    fill(&b, Bytes(wire.begin() + 5, wire.end()));
    EXPECT_EQ(stream_decrypt(&env, &b, &d, 64), 0);
    EXPECT_EQ(take(b), plain);
}

TEST(SSCipher, Datagrams) {
    for (const char* name : {"aes-256-cfb", "chacha20-ietf", "rc4-md5", "idea-cfb", "bf-cfb"}) {
        enc_env env;
        enc_env_init(&env, "pw", name);
        Bytes plain = pattern(1200, 9);
        buffer b;
        fill(&b, plain);
        ASSERT_EQ(stream_encrypt_packet(&env, &b, 64), 0) << name;
        size_t iv = static_cast<size_t>(enc_env_iv_len(&env));
        EXPECT_EQ(b.len, plain.size() + iv);
        Bytes first = take(b);
        fill(&b, plain);
        stream_encrypt_packet(&env, &b, 64);
        EXPECT_NE(take(b), first) << "a fresh IV per packet";
        fill(&b, first);
        ASSERT_EQ(stream_decrypt_packet(&env, &b, 64), 0) << name;
        EXPECT_EQ(take(b), plain) << name;
        // A datagram of exactly the IV's length carries nothing and fails.
        fill(&b, Bytes(first.begin(), first.begin() + static_cast<long>(iv)));
        EXPECT_EQ(stream_decrypt_packet(&env, &b, 64), -1) << name;
    }
}

TEST(SSCipher, IdeaPublishedVectorAndCFB) {
    // Lai's thesis: key 0001 0002 ... 0008, plaintext 0000 0001 0002 0003.
    uint16_t ek[52];
    idea_set_encrypt_key(hex("00010002000300040005000600070008").data(), ek);
    uint8_t block[8];
    idea_encrypt_block(ek, hex("0000000100020003").data(), block);
    EXPECT_EQ(Bytes(block, block + 8), hex("11fbed2b01986de5"));

    // CFB-64: the first block is the plaintext XOR E(IV), the next XOR
    // E(first ciphertext block).
    Bytes key = pattern(16, 5), iv = pattern(8, 6), plain = pattern(20, 8);
    idea_cfb_state st;
    idea_cfb_init(&st, key.data(), iv.data());
    Bytes ct(20);
    idea_cfb64(&st, plain.data(), ct.data(), 3, 1);
    idea_cfb64(&st, plain.data() + 3, ct.data() + 3, 17, 1);
    idea_set_encrypt_key(key.data(), ek);
    uint8_t k0[8], k1[8];
    idea_encrypt_block(ek, iv.data(), k0);
    idea_encrypt_block(ek, ct.data(), k1);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(ct[i], plain[i] ^ k0[i]);
        EXPECT_EQ(ct[8 + i], plain[8 + i] ^ k1[i]);
    }
    idea_cfb_init(&st, key.data(), iv.data());
    Bytes back(20);
    idea_cfb64(&st, ct.data(), back.data(), 20, 0);
    EXPECT_EQ(back, plain);

    // Through the cipher layer, in pieces.
    enc_env env;
    enc_env_init(&env, "pw", "idea-cfb");
    enc_ctx e, d;
    enc_ctx_setup(&env, &e, 1, nullptr);
    enc_ctx_setup(&env, &d, 0, nullptr);
    Bytes big = pattern(1000);
    Bytes wire = encryptInPieces(env, &e, big, {13, 987});
    EXPECT_EQ(decryptInPieces(env, &d, wire, {4, 500, wire.size() - 504}), big);
}

TEST(SSCipher, Base64) {
    char out[16];
    const uint8_t in[] = {'f', 'o', 'o', 'b', 'a', 'r', 'x'};
    base64_encode_raw(in, 6, out);
    EXPECT_EQ(std::string(out, 8), "Zm9vYmFy");
    base64_encode_raw(in, 4, out);
    EXPECT_EQ(std::string(out, 8), "Zm9vYg==");
    base64_encode_raw(in, 5, out);
    EXPECT_EQ(std::string(out, 8), "Zm9vYmE=");
    char small[5];
    EXPECT_EQ(base64_encode_bounded(small, 4, in, 3), nullptr);
    ASSERT_NE(base64_encode_bounded(small, 5, in, 3), nullptr);
    EXPECT_STREQ(small, "Zm9v");
}

TEST(SSCipher, Fnv1aAndDigests) {
    EXPECT_EQ(ss_fnv1a_32("", 0, 12345u), 12345u);
    EXPECT_EQ(ss_fnv1a_32("a", 1, 2166136261u), 0xe40c292cu);
    EXPECT_EQ(ss_fnv1a_32_string("foobar", 2166136261u), 0xbf9cf968u);
    uint8_t d[20];
    sha1_digest(d, reinterpret_cast<const uint8_t*>("abc"), 3);
    EXPECT_EQ(Bytes(d, d + 20), hex("a9993e364706816aba3e25717850c26c9cd0d89d"));
    hmac_md5_digest(d, reinterpret_cast<const uint8_t*>("what do ya want for nothing?"), 28,
                    reinterpret_cast<const uint8_t*>("Jefe"), 4);
    EXPECT_EQ(Bytes(d, d + 16), hex("750c783e6ab0b503eaa86e310a5db738"));  // RFC 2104
    // FIPS-197 appendix C.1 with AES-128.
    uint8_t block[16];
    aes128_cbc_encrypt_block(hex("00112233445566778899aabbccddeeff").data(), block,
                             hex("000102030405060708090a0b0c0d0e0f").data());
    EXPECT_EQ(Bytes(block, block + 16), hex("69c4e0d86a7b0430d8cdb78070b4c55a"));
}
