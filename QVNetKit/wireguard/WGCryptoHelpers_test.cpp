#include "WGCryptoHelpers.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes randomBytes(std::mt19937& rng, size_t n) {
    Bytes out(n);
    for (auto& b : out) b = uint8_t(rng());
    return out;
}

Bytes opensslHmac(const Bytes& key, const Bytes& data) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    char digest[] = "BLAKE2S-256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_END};
    static const uint8_t kEmpty = 0;  // a null key would mean "no key" to OpenSSL
    EXPECT_TRUE(EVP_MAC_init(ctx, key.empty() ? &kEmpty : key.data(), key.size(), params));
    EXPECT_TRUE(EVP_MAC_update(ctx, data.data(), data.size()));
    Bytes out(32);
    size_t n = 0;
    EXPECT_TRUE(EVP_MAC_final(ctx, out.data(), &n, out.size()));
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    return out;
}

// The protocol's KDF is HKDF with the chaining key as salt and no info.
Bytes opensslHkdf(const Bytes& salt, const Bytes& ikm, size_t length) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    char digest[] = "BLAKE2S-256";
    static uint8_t kEmpty = 0;  // OpenSSL refuses a null input key
    uint8_t* empty = &kEmpty;
    auto* ikmData = const_cast<uint8_t*>(ikm.data());
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_octet_string(
                               OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()), salt.size()),
                           OSSL_PARAM_construct_octet_string(
                               OSSL_KDF_PARAM_KEY, ikm.empty() ? empty : ikmData, ikm.size()),
                           OSSL_PARAM_END};
    Bytes out(length);
    EXPECT_TRUE(EVP_KDF_derive(ctx, out.data(), out.size(), params) > 0);
    EVP_KDF_CTX_free(ctx);
    EVP_KDF_free(kdf);
    return out;
}

}  // namespace

TEST(CryptoHelpers, HmacAgreesWithOpenSSLForEveryKeyShape) {
    std::mt19937 rng(3);
    for (size_t keyLen : {0, 1, 32, 63, 64, 65, 200}) {
        for (size_t dataLen : {0, 1, 33, 64, 500}) {
            SCOPED_TRACE(testing::Message() << keyLen << "/" << dataLen);
            auto key = randomBytes(rng, keyLen);
            auto data = randomBytes(rng, dataLen);
            EXPECT_EQ(WGCryptoHelpers::hmacWithKey(key, data), opensslHmac(key, data));
        }
    }
}

TEST(CryptoHelpers, LongKeysAreHashedFirstAndA64ByteKeyIsNot) {
    std::mt19937 rng(4);
    auto data = randomBytes(rng, 20);
    auto key65 = randomBytes(rng, 65);
    EXPECT_EQ(WGCryptoHelpers::hmacWithKey(key65, data),
              WGCryptoHelpers::hmacWithKey(WGCryptoHelpers::hash(key65), data));
    auto key64 = randomBytes(rng, 64);
    EXPECT_NE(WGCryptoHelpers::hmacWithKey(key64, data),
              WGCryptoHelpers::hmacWithKey(WGCryptoHelpers::hash(key64), data));
}

TEST(CryptoHelpers, KdfOutputsAreHkdfBlocksAndShareTheirPrefix) {
    std::mt19937 rng(5);
    for (size_t inLen : {0, 32, 100}) {
        SCOPED_TRACE(inLen);
        auto ck = randomBytes(rng, 32);
        auto input = randomBytes(rng, inLen);
        const Bytes expected = opensslHkdf(ck, input, 96);
        Bytes t1(32), t2(32), t3(32), u1(32), u2(32);
        WGCryptoHelpers::kdf3WithKey(ck.data(), 32, input.data(), input.size(), t1.data(),
                                     t2.data(), t3.data());
        WGCryptoHelpers::kdf2WithKey(ck.data(), 32, input.data(), input.size(), u1.data(),
                                     u2.data());
        EXPECT_EQ(t1, Bytes(expected.begin(), expected.begin() + 32));
        EXPECT_EQ(t2, Bytes(expected.begin() + 32, expected.begin() + 64));
        EXPECT_EQ(t3, Bytes(expected.begin() + 64, expected.end()));
        EXPECT_EQ(u1, t1);
        EXPECT_EQ(u2, t2);
        EXPECT_EQ(WGCryptoHelpers::kdf1WithKey(ck.data(), 32, input.data(), input.size()), t1);
    }
}

TEST(CryptoHelpers, HashOfTwoRangesEqualsHashOfTheirJoin) {
    std::mt19937 rng(6);
    auto a = randomBytes(rng, 32);
    auto b = randomBytes(rng, 91);
    Bytes joined = a;
    joined.insert(joined.end(), b.begin(), b.end());
    EXPECT_EQ(WGCryptoHelpers::hashA(a.data(), a.size(), b.data(), b.size()),
              WGCryptoHelpers::hash(joined));
    EXPECT_EQ(WGBlake2s::hash(joined), WGCryptoHelpers::hash(joined));
}

TEST(CryptoHelpers, MacIsTheFirstSixteenBytesOfKeyedBlake2s) {
    std::mt19937 rng(8);
    auto key = randomBytes(rng, 32);
    auto data = randomBytes(rng, 116);
    uint8_t mac[16];
    WGCryptoHelpers::mac(key.data(), key.size(), data.data(), data.size(), mac);
    uint8_t keyed16[16];
    ASSERT_EQ(WGBlake2s::keyedHash(data.data(), data.size(), key.data(), 32, 16, keyed16), 0);
    EXPECT_EQ(std::memcmp(mac, keyed16, 16), 0);
    WGBlake2sStream stream(key.data(), 32, 16);
    stream.update(data.data(), 50);
    stream.update(data.data() + 50, data.size() - 50);
    auto streamed = stream.finalize();
    EXPECT_EQ(streamed, Bytes(mac, mac + 16));
    EXPECT_TRUE(stream.finalize().empty());
}

TEST(CryptoHelpers, CounterNonceAndAeadAgreeWithOpenSSL) {
    uint8_t nonce[12];
    WGChaCha20Poly1305::makeNonceWithCounter(1, nonce);
    EXPECT_EQ(Bytes(nonce, nonce + 12), (Bytes{0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}));

    std::mt19937 rng(9);
    auto key = randomBytes(rng, 32);
    auto pt = randomBytes(rng, 77);
    auto aad = randomBytes(rng, 32);
    const uint64_t counter = 0x0102030405060708ull;
    Bytes ct(pt.size() + 16);
    ASSERT_EQ(WGCryptoHelpers::aeadSealWithKey(key.data(), counter, pt.data(), pt.size(),
                                               aad.data(), aad.size(), ct.data()),
              int64_t(ct.size()));

    // OpenSSL opens what libsodium sealed under the same nonce.
    WGChaCha20Poly1305::makeNonceWithCounter(counter, nonce);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ASSERT_TRUE(EVP_DecryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nonce));
    int n = 0;
    ASSERT_TRUE(EVP_DecryptUpdate(ctx, nullptr, &n, aad.data(), int(aad.size())));
    Bytes opened(pt.size());
    ASSERT_TRUE(EVP_DecryptUpdate(ctx, opened.data(), &n, ct.data(), int(pt.size())));
    ASSERT_TRUE(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, ct.data() + pt.size()));
    ASSERT_TRUE(EVP_DecryptFinal_ex(ctx, opened.data() + n, &n));
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_EQ(opened, pt);

    Bytes back(pt.size());
    EXPECT_EQ(WGCryptoHelpers::aeadOpenWithKey(key.data(), counter, ct.data(), ct.size(),
                                               aad.data(), aad.size(), back.data()),
              int64_t(pt.size()));
    EXPECT_EQ(back, pt);
    ct[5] ^= 0x10;
    EXPECT_EQ(WGCryptoHelpers::aeadOpenWithKey(key.data(), counter, ct.data(), ct.size(),
                                               aad.data(), aad.size(), back.data()),
              -1);
    ct[5] ^= 0x10;
    EXPECT_EQ(WGCryptoHelpers::aeadOpenWithKey(key.data(), counter + 1, ct.data(), ct.size(),
                                               aad.data(), aad.size(), back.data()),
              -1);

    uint8_t tagOnly[16];
    EXPECT_EQ(WGCryptoHelpers::aeadSealWithKey(key.data(), 0, nullptr, 0, nullptr, 0, tagOnly), 16);
    uint8_t none[1];
    EXPECT_EQ(WGCryptoHelpers::aeadOpenWithKey(key.data(), 0, tagOnly, 16, nullptr, 0, none), 0);
}
