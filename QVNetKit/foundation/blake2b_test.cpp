#include "blake2b.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

namespace {

std::string hexOf(const uint8_t* p, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

std::string digestHex(size_t outlen, const std::vector<uint8_t>& data,
                      const std::vector<uint8_t>* key = nullptr) {
    uint8_t out[64];
    int rc = qv_blake2b_keyed(out, outlen, data.data(), data.size(), key ? key->data() : nullptr,
                              key ? key->size() : 0);
    EXPECT_EQ(rc, 0);
    return hexOf(out, outlen);
}

std::vector<uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<uint8_t> counting(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i);
    return v;
}

// The byte sequence generator of RFC 7693 Appendix E.
std::vector<uint8_t> selftestSeq(size_t len, uint32_t seed) {
    std::vector<uint8_t> out(len);
    uint32_t a = 0xDEAD4BAD * seed, b = 1;
    for (size_t i = 0; i < len; ++i) {
        uint32_t t = a + b;
        a = b;
        b = t;
        out[i] = static_cast<uint8_t>(t >> 24);
    }
    return out;
}

TEST(Blake2bTest, PublishedDigests) {
    struct {
        const char* name;
        size_t outlen;
        std::vector<uint8_t> data;
        const char* hex;
    } cases[] = {
        {"RFC 7693 abc", 64, bytesOf("abc"),
         "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
         "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923"},
        {"empty",
         64,
         {},
         "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419"
         "d25e1031afee585313896444934eb04b903a685b1448b755d56f701afe9be2ce"},
        {"BLAKE2b-256 abc", 32, bytesOf("abc"),
         "bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319"},
        {"BLAKE2b-256 empty",
         32,
         {},
         "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8"},
        {"one block", 64, counting(128),
         "2319e3789c47e2daa5fe807f61bec2a1a6537fa03f19ff32e87eecbfd64b7e0e"
         "8ccff439ac333b040f19b0c4ddd11a61e24ac1fe0f10a039806c5dcc0da3d115"},
        {"two blocks", 64, counting(256),
         "1ecc896f34d3f9cac484c73f75f6a5fb58ee6784be41b35f46067b9c65c63a67"
         "94d3d744112c653f73dd7deb6666204c5a9bfa5b46081fc10fdbe7884fa5cbf8"},
        {"one byte output", 1, bytesOf("abc"), "6b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(digestHex(c.outlen, c.data), c.hex);
    }
}

TEST(Blake2bTest, KeyedDigest) {
    auto key = bytesOf("k");
    EXPECT_EQ(digestHex(20, bytesOf("The quick brown fox jumps over the lazy dog"), &key),
              "92d81d9d7553f2e306242a9ccff58d0a5b5c35b7");
}

// RFC 7693 Appendix E: the hash of the digests of every combination of
// output length, input length and key/no key.
TEST(Blake2bTest, RfcSelfTestGrandHash) {
    std::vector<uint8_t> all;
    for (size_t outlen : {20, 32, 48, 64}) {
        for (size_t inlen : {0, 3, 128, 129, 255, 1024}) {
            auto in = selftestSeq(inlen, static_cast<uint32_t>(inlen));
            auto key = selftestSeq(outlen, static_cast<uint32_t>(outlen));
            uint8_t md[64];
            ASSERT_EQ(qv_blake2b_keyed(md, outlen, in.data(), inlen, nullptr, 0), 0);
            all.insert(all.end(), md, md + outlen);
            ASSERT_EQ(qv_blake2b_keyed(md, outlen, in.data(), inlen, key.data(), outlen), 0);
            all.insert(all.end(), md, md + outlen);
        }
    }
    EXPECT_EQ(digestHex(32, all),
              "c23a7800d98123bd10f506c61e29da5603d763b8bbad2e737f5e765a7bccd475");
}

// libsodium's generic hash is BLAKE2b for output and key lengths from 16.
TEST(Blake2bTest, AgreesWithLibsodium) {
    ASSERT_GE(sodium_init(), 0);
    auto data = counting(700);
    for (size_t len : {0, 1, 127, 128, 129, 255, 256, 257, 700}) {
        for (size_t outlen : {16, 32, 64}) {
            for (size_t keylen : {0, 16, 64}) {
                SCOPED_TRACE(testing::Message() << len << "/" << outlen << "/" << keylen);
                auto key = selftestSeq(keylen, 9);
                uint8_t ours[64], theirs[64];
                ASSERT_EQ(qv_blake2b_keyed(ours, outlen, data.data(), len,
                                           keylen ? key.data() : nullptr, keylen),
                          0);
                ASSERT_EQ(crypto_generichash(theirs, outlen, data.data(), len,
                                             keylen ? key.data() : nullptr, keylen),
                          0);
                EXPECT_EQ(hexOf(ours, outlen), hexOf(theirs, outlen));
            }
        }
    }
}

TEST(Blake2bTest, ParameterErrors) {
    uint8_t out[65] = {};
    uint8_t key[65] = {};
    const char* d = "abc";
    EXPECT_EQ(qv_blake2b_keyed(out, 0, d, 3, nullptr, 0), -1);
    EXPECT_EQ(qv_blake2b_keyed(out, 65, d, 3, nullptr, 0), -1);
    EXPECT_EQ(qv_blake2b_keyed(nullptr, 32, d, 3, nullptr, 0), -1);
    EXPECT_EQ(qv_blake2b_keyed(out, 32, d, 3, key, 65), -1);
    EXPECT_EQ(qv_blake2b_keyed(out, 32, d, 3, key, 0), -1);
    EXPECT_EQ(qv_blake2b_keyed(out, 32, nullptr, 1, nullptr, 0), -1);
    // Nothing written on error.
    for (uint8_t b : out) EXPECT_EQ(b, 0);

    // Without a key the key length does not matter; null data of length 0 is
    // the empty message.
    uint8_t a[32], b[32];
    EXPECT_EQ(qv_blake2b_keyed(a, 32, nullptr, 0, nullptr, 99), 0);
    EXPECT_EQ(hexOf(a, 32), "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8");
    EXPECT_EQ(qv_blake2b_keyed(b, 32, d, 3, key, 1), 0);
    EXPECT_EQ(qv_blake2b_keyed(a, 32, d, 3, key, 64), 0);
    EXPECT_NE(hexOf(a, 32), hexOf(b, 32));
}

}  // namespace
