#include "WGBlake2sRoutines.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "WGConstants.h"

namespace {

std::string hex(const uint8_t* p, size_t n) { return WGDataUtils::toHex(p, n); }

// RFC 7693 Appendix E: the deterministic input generator of its self-test.
void selftestSequence(uint8_t* out, size_t len, uint32_t seed) {
    uint32_t a = 0xDEAD4BAD * seed;
    uint32_t b = 1;
    for (size_t i = 0; i < len; i++) {
        const uint32_t t = a + b;
        a = b;
        b = t;
        out[i] = uint8_t(t >> 24);
    }
}

// OpenSSL's BLAKE2s, keyed through its MAC when a key is given.
std::vector<uint8_t> openssl(const std::vector<uint8_t>& in, const std::vector<uint8_t>& key,
                             size_t outlen) {
    std::vector<uint8_t> out(outlen);
    if (key.empty()) {
        EXPECT_EQ(outlen, 32u);
        unsigned int n = 0;
        EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
        EXPECT_TRUE(EVP_Digest(in.data(), in.size(), out.data(), &n, md, nullptr));
        EVP_MD_free(md);
        return out;
    }
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    size_t size = outlen;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_END};
    EXPECT_TRUE(EVP_MAC_init(ctx, key.data(), key.size(), params));
    EXPECT_TRUE(EVP_MAC_update(ctx, in.data(), in.size()));
    size_t written = 0;
    EXPECT_TRUE(EVP_MAC_final(ctx, out.data(), &written, out.size()));
    EXPECT_EQ(written, outlen);
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    return out;
}

}  // namespace

TEST(Blake2sRoutines, PublishedDigests) {
    uint8_t md[32];
    ASSERT_EQ(blake2s_digest(md, 32, "", 0, nullptr, 0), 0);
    EXPECT_EQ(hex(md, 32), "69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9");
    ASSERT_EQ(blake2s_digest(md, 32, "abc", 3, nullptr, 0), 0);
    EXPECT_EQ(hex(md, 32), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
}

TEST(Blake2sRoutines, RFC7693SelfTestGrandHash) {
    const size_t mdLengths[] = {16, 20, 28, 32};
    const size_t inLengths[] = {0, 3, 64, 65, 255, 1024};
    uint8_t in[1024];
    uint8_t md[32];
    uint8_t key[32];
    blake2s_state grand;
    ASSERT_EQ(blake2s_init(&grand, 32), 0);
    for (size_t outlen : mdLengths) {
        for (size_t inlen : inLengths) {
            selftestSequence(in, inlen, uint32_t(inlen));
            ASSERT_EQ(blake2s_digest(md, outlen, in, inlen, nullptr, 0), 0);
            blake2s_update(&grand, md, outlen);
            selftestSequence(key, outlen, uint32_t(outlen));
            ASSERT_EQ(blake2s_digest(md, outlen, in, inlen, key, outlen), 0);
            blake2s_update(&grand, md, outlen);
        }
    }
    ASSERT_EQ(blake2s_final(&grand, md, 32), 0);
    EXPECT_EQ(hex(md, 32), "6a411f08ce25adcdfb02aba641451cec53c598b24f4fc787fbdc88797f4c1dfe");
}

TEST(Blake2sRoutines, AgreesWithOpenSSLAcrossBlockBoundariesAndPieces) {
    std::mt19937 rng(7);
    for (size_t len : {0, 1, 63, 64, 65, 127, 128, 129, 1000}) {
        std::vector<uint8_t> in(len);
        for (auto& b : in) b = uint8_t(rng());
        for (size_t keyLen : {0, 1, 16, 32}) {
            std::vector<uint8_t> key(keyLen);
            for (auto& b : key) b = uint8_t(rng());
            for (size_t outlen : {16, 32}) {
                if (keyLen == 0 && outlen != 32) continue;
                SCOPED_TRACE(testing::Message() << len << "/" << keyLen << "/" << outlen);
                // Fed in uneven pieces, so buffered and direct paths both run.
                blake2s_state s;
                ASSERT_EQ(keyLen ? blake2s_init_keyed(&s, outlen, key.data(), keyLen)
                                 : blake2s_init(&s, outlen),
                          0);
                size_t off = 0;
                while (off < len) {
                    const size_t piece = std::min<size_t>(len - off, 1 + rng() % 70);
                    ASSERT_EQ(blake2s_update(&s, in.data() + off, piece), 0);
                    off += piece;
                }
                std::vector<uint8_t> got(outlen);
                ASSERT_EQ(blake2s_final(&s, got.data(), got.size()), 0);
                EXPECT_EQ(got, openssl(in, key, outlen));
            }
        }
    }
}

TEST(Blake2sRoutines, RefusesBadLengthsAndArguments) {
    blake2s_state s;
    uint8_t key[33] = {};
    uint8_t md[32];
    EXPECT_EQ(blake2s_init(&s, 0), -1);
    EXPECT_EQ(blake2s_init(&s, 33), -1);
    EXPECT_EQ(blake2s_init_keyed(&s, 32, nullptr, 16), -1);
    EXPECT_EQ(blake2s_init_keyed(&s, 32, key, 0), -1);
    EXPECT_EQ(blake2s_init_keyed(&s, 32, key, 33), -1);
    ASSERT_EQ(blake2s_init(&s, 32), 0);
    EXPECT_EQ(blake2s_final(&s, md, 16), -1);
    EXPECT_EQ(blake2s_final(&s, nullptr, 32), -1);
    EXPECT_EQ(blake2s_digest(md, 32, nullptr, 1, nullptr, 0), -1);
    EXPECT_EQ(blake2s_digest(md, 0, "", 0, nullptr, 0), -1);
    EXPECT_EQ(blake2s_digest(md, 33, "", 0, nullptr, 0), -1);
    EXPECT_EQ(blake2s_digest(nullptr, 32, "", 0, nullptr, 0), -1);
    EXPECT_EQ(blake2s_digest(md, 32, "", 0, key, 33), -1);
    EXPECT_EQ(blake2s_digest(md, 32, "", 0, nullptr, 4), -1);
}
