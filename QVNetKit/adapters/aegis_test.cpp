#include "aegis.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "ss_test_bytes.h"

namespace {

using sstest::Bytes;
using sstest::hex;

struct Vector {
    const char* key;
    const char* nonce;
    const char* ad;
    const char* msg;
    const char* ct;
    const char* tag128;
    const char* tag256;
};

// The CFRG AEGIS draft's test vectors 1-5 (authentic) of each variant.
const Vector k128L[] = {
    {"10010000000000000000000000000000", "10000200000000000000000000000000", "",
     "00000000000000000000000000000000", "c1c0e58bd913006feba00f4b3cc3594e",
     "abe0ece80c24868a226a35d16bdae37a",
     "25835bfbb21632176cf03840687cb968cace4617af1bd0f7d064c639a5c79ee4"},
    {"10010000000000000000000000000000", "10000200000000000000000000000000", "", "", "",
     "c2b879a67def9d74e6c14f708bbcc9b4",
     "1360dc9db8ae42455f6e5b6a9d488ea4f2184c4e12120249335c4ee84bafe25d"},
    {"10010000000000000000000000000000", "10000200000000000000000000000000", "0001020304050607",
     "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "79d94593d8c2119d7e8fd9b8fc77845c5c077a05b2528b6ac54b563aed8efe84",
     "cc6f3372f6aa1bb82388d695c3962d9a",
     "022cb796fe7e0ae1197525ff67e309484cfbab6528ddef89f17d74ef8ecd82b3"},
    {"10010000000000000000000000000000", "10000200000000000000000000000000", "0001020304050607",
     "000102030405060708090a0b0c0d", "79d94593d8c2119d7e8fd9b8fc77",
     "5c04b3dba849b2701effbe32c7f0fab7",
     "86f1b80bfb463aba711d15405d094baf4a55a15dbfec81a76f35ed0b9c8b04ac"},
    {"10010000000000000000000000000000", "10000200000000000000000000000000",
     "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20212223242526272829",
     "101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f3031323334353637",
     "b31052ad1cca4e291abcf2df3502e6bdb1bfd6db36798be3607b1f94d34478aa7ede7f7a990fec10",
     "7542a745733014f9474417b337399507",
     "b91e2947a33da8bee89b6794e647baf0fc835ff574aca3fc27c33be0db2aff98"},
};

const Vector k256[] = {
    {"1001000000000000000000000000000000000000000000000000000000000000",
     "1000020000000000000000000000000000000000000000000000000000000000", "",
     "00000000000000000000000000000000", "754fc3d8c973246dcc6d741412a4b236",
     "3fe91994768b332ed7f570a19ec5896e",
     "1181a1d18091082bf0266f66297d167d2e68b845f61a3b0527d31fc7b7b89f13"},
    {"1001000000000000000000000000000000000000000000000000000000000000",
     "1000020000000000000000000000000000000000000000000000000000000000", "", "", "",
     "e3def978a0f054afd1e761d7553afba3",
     "6a348c930adbd654896e1666aad67de989ea75ebaa2b82fb588977b1ffec864a"},
    {"1001000000000000000000000000000000000000000000000000000000000000",
     "1000020000000000000000000000000000000000000000000000000000000000", "0001020304050607",
     "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "f373079ed84b2709faee373584585d60accd191db310ef5d8b11833df9dec711",
     "8d86f91ee606e9ff26a01b64ccbdd91d",
     "b7d28d0c3c0ebd409fd22b44160503073a547412da0854bfb9723020dab8da1a"},
    {"1001000000000000000000000000000000000000000000000000000000000000",
     "1000020000000000000000000000000000000000000000000000000000000000", "0001020304050607",
     "000102030405060708090a0b0c0d", "f373079ed84b2709faee37358458",
     "c60b9c2d33ceb058f96e6dd03c215652",
     "8c1cc703c81281bee3f6d9966e14948b4a175b2efbdc31e61a98b4465235c2d9"},
    {"1001000000000000000000000000000000000000000000000000000000000000",
     "1000020000000000000000000000000000000000000000000000000000000000",
     "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20212223242526272829",
     "101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f3031323334353637",
     "57754a7d09963e7c787583a2e7b859bb24fa1e04d49fd550b2511a358e3bca252a9b1b8b30cc4a67",
     "ab8a7d53fd0e98d727accca94925e128",
     "a3aca270c006094d71c20e6910b5161c0826df233d08919a566ec2c05990f734"},
};

// The CFRG draft's vectors 6-9: each must fail to open.
struct Forgery {
    const char* key;
    const char* nonce;
    const char* ad;
    const char* ct;
    const char* tag128;
    const char* tag256;
};
const Forgery k128LBad[] = {
    {"10000200000000000000000000000000", "10010000000000000000000000000000", "0001020304050607",
     "79d94593d8c2119d7e8fd9b8fc77", "5c04b3dba849b2701effbe32c7f0fab7",
     "86f1b80bfb463aba711d15405d094baf4a55a15dbfec81a76f35ed0b9c8b04ac"},
    {"10010000000000000000000000000000", "10000200000000000000000000000000", "0001020304050607",
     "79d94593d8c2119d7e8fd9b8fc78", "5c04b3dba849b2701effbe32c7f0fab7",
     "86f1b80bfb463aba711d15405d094baf4a55a15dbfec81a76f35ed0b9c8b04ac"},
    {"10010000000000000000000000000000", "10000200000000000000000000000000", "0001020304050608",
     "79d94593d8c2119d7e8fd9b8fc77", "5c04b3dba849b2701effbe32c7f0fab7",
     "86f1b80bfb463aba711d15405d094baf4a55a15dbfec81a76f35ed0b9c8b04ac"},
    {"10010000000000000000000000000000", "10000200000000000000000000000000", "0001020304050607",
     "79d94593d8c2119d7e8fd9b8fc77", "6c04b3dba849b2701effbe32c7f0fab8",
     "86f1b80bfb463aba711d15405d094baf4a55a15dbfec81a76f35ed0b9c8b04ad"},
};
const Forgery k256Bad[] = {
    {"1000020000000000000000000000000000000000000000000000000000000000",
     "1001000000000000000000000000000000000000000000000000000000000000", "0001020304050607",
     "f373079ed84b2709faee37358458", "c60b9c2d33ceb058f96e6dd03c215652",
     "8c1cc703c81281bee3f6d9966e14948b4a175b2efbdc31e61a98b4465235c2d9"},
    {"1001000000000000000000000000000000000000000000000000000000000000",
     "1000020000000000000000000000000000000000000000000000000000000000", "0001020304050607",
     "f373079ed84b2709faee37358459", "c60b9c2d33ceb058f96e6dd03c215652",
     "8c1cc703c81281bee3f6d9966e14948b4a175b2efbdc31e61a98b4465235c2d9"},
    {"1001000000000000000000000000000000000000000000000000000000000000",
     "1000020000000000000000000000000000000000000000000000000000000000", "0001020304050608",
     "f373079ed84b2709faee37358458", "c60b9c2d33ceb058f96e6dd03c215652",
     "8c1cc703c81281bee3f6d9966e14948b4a175b2efbdc31e61a98b4465235c2d9"},
    {"1001000000000000000000000000000000000000000000000000000000000000",
     "1000020000000000000000000000000000000000000000000000000000000000", "0001020304050607",
     "f373079ed84b2709faee37358458", "c60b9c2d33ceb058f96e6dd03c215653",
     "8c1cc703c81281bee3f6d9966e14948b4a175b2efbdc31e61a98b4465235c2da"},
};

using SealFn = int (*)(uint8_t*, size_t, const uint8_t*, size_t, const uint8_t*, size_t,
                       const uint8_t*, const uint8_t*);
using OpenFn = int (*)(uint8_t*, const uint8_t*, size_t, size_t, const uint8_t*, size_t,
                       const uint8_t*, const uint8_t*);

void checkVectors(const Vector* vs, size_t n, SealFn seal, OpenFn open) {
    for (size_t i = 0; i < n; ++i) {
        const Vector& v = vs[i];
        Bytes key = hex(v.key), nonce = hex(v.nonce), ad = hex(v.ad), msg = hex(v.msg);
        for (const char* tagHex : {v.tag128, v.tag256}) {
            Bytes tag = hex(tagHex);
            Bytes out(msg.size() + tag.size());
            ASSERT_EQ(seal(out.data(), tag.size(), msg.data(), msg.size(), ad.data(), ad.size(),
                           nonce.data(), key.data()),
                      0);
            Bytes expected = hex(v.ct);
            expected.insert(expected.end(), tag.begin(), tag.end());
            EXPECT_EQ(out, expected) << "vector " << i + 1 << " tag " << tag.size();
            Bytes back(msg.size());
            EXPECT_EQ(open(back.data(), expected.data(), expected.size(), tag.size(), ad.data(),
                           ad.size(), nonce.data(), key.data()),
                      0);
            EXPECT_EQ(back, msg) << "vector " << i + 1;
        }
    }
}

void checkForgeries(const Forgery* fs, size_t n, OpenFn open) {
    for (size_t i = 0; i < n; ++i) {
        const Forgery& f = fs[i];
        Bytes key = hex(f.key), nonce = hex(f.nonce), ad = hex(f.ad);
        for (const char* tagHex : {f.tag128, f.tag256}) {
            Bytes in = hex(f.ct), tag = hex(tagHex);
            in.insert(in.end(), tag.begin(), tag.end());
            Bytes out(in.size() - tag.size(), 0xAA);
            EXPECT_EQ(open(out.data(), in.data(), in.size(), tag.size(), ad.data(), ad.size(),
                           nonce.data(), key.data()),
                      -1)
                << "forgery " << i + 6;
            EXPECT_EQ(out, Bytes(out.size(), 0)) << "a failed open leaves only zeros";
        }
    }
}

class AEGIS : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { aegis_force_software_for_testing(GetParam()); }
    void TearDown() override { aegis_force_software_for_testing(false); }
};

}  // namespace

TEST_P(AEGIS, PublishedVectors) {
    if (GetParam()) {
        EXPECT_STREQ(aegis_implementation_name(), "soft");
    } else if (__builtin_cpu_supports("aes")) {
        EXPECT_STREQ(aegis_implementation_name(), "aesni");
    }
    checkVectors(k128L, std::size(k128L), aegis128l_encrypt, aegis128l_decrypt);
    checkVectors(k256, std::size(k256), aegis256_encrypt, aegis256_decrypt);
    checkForgeries(k128LBad, std::size(k128LBad), aegis128l_decrypt);
    checkForgeries(k256Bad, std::size(k256Bad), aegis256_decrypt);
}

TEST_P(AEGIS, LongMessagesInPlaceAgreeWithOutOfPlace) {
    Bytes key(32, 7), nonce(32, 9), msg(1000 + 13);
    for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i * 31);
    Bytes a(msg.size() + 16);
    ASSERT_EQ(aegis256_encrypt(a.data(), 16, msg.data(), msg.size(), nullptr, 0, nonce.data(),
                               key.data()),
              0);
    Bytes b = msg;
    b.resize(msg.size() + 16);
    ASSERT_EQ(
        aegis256_encrypt(b.data(), 16, b.data(), msg.size(), nullptr, 0, nonce.data(), key.data()),
        0);
    EXPECT_EQ(a, b);
    ASSERT_EQ(
        aegis256_decrypt(b.data(), b.data(), b.size(), 16, nullptr, 0, nonce.data(), key.data()),
        0);
    EXPECT_EQ(Bytes(b.begin(), b.begin() + static_cast<long>(msg.size())), msg);
}

INSTANTIATE_TEST_SUITE_P(Implementations, AEGIS, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Software" : "Native"; });

TEST(AEGISEdges, EmptyMessageIsOnlyTheTagAndOddTagLengthsFail) {
    Bytes key(16, 1), nonce(16, 2);
    Bytes out(16);
    ASSERT_EQ(aegis128l_encrypt(out.data(), 16, nullptr, 0, nullptr, 0, nonce.data(), key.data()),
              0);
    Bytes wide(64, 0x5A);
    errno = 0;
    EXPECT_EQ(aegis128l_encrypt(wide.data(), 24, nullptr, 0, nullptr, 0, nonce.data(), key.data()),
              -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(wide, Bytes(64, 0x5A)) << "nothing written";
    // Shorter than the tag.
    EXPECT_EQ(
        aegis128l_decrypt(wide.data(), out.data(), 15, 16, nullptr, 0, nonce.data(), key.data()),
        -1);
}

TEST(AEGISEdges, ObjectWrapper) {
    Bytes key16(16, 1), key32(32, 1), nonce16(16, 2), nonce32(32, 2), msg{1, 2, 3};
    EXPECT_FALSE(QVAEGIS::aegis128lEncrypt(msg, key16, nonce32, {}));
    EXPECT_FALSE(QVAEGIS::aegis256Encrypt(msg, key16, nonce32, {}));
    auto sealed = QVAEGIS::aegis128lEncrypt(msg, key16, nonce16, {9});
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->size(), 3u + 16u);
    EXPECT_EQ(QVAEGIS::aegis128lDecrypt(*sealed, key16, nonce16, {9}), msg);
    EXPECT_FALSE(QVAEGIS::aegis128lDecrypt(*sealed, key16, nonce16, {8}));
    EXPECT_FALSE(QVAEGIS::aegis128lDecrypt(Bytes(15), key16, nonce16, {}));
    auto sealed256 = QVAEGIS::aegis256Encrypt(msg, key32, nonce32, {});
    ASSERT_TRUE(sealed256);
    EXPECT_EQ(QVAEGIS::aegis256Decrypt(*sealed256, key32, nonce32, {}), msg);
}
