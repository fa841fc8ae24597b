#include "WGSecureBuffer.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <vector>

namespace {

std::vector<uint8_t> gReleased;
size_t gReleasedCount = 0;

void recordRelease(const uint8_t* bytes, size_t count) {
    gReleased.assign(bytes, bytes + count);
    gReleasedCount = count;
}

}  // namespace

TEST(SecureBuffer, StartsZeroedCopiesAndIsZeroedBeforeItIsFreed) {
    {
        WGSecureBuffer empty(16);
        EXPECT_EQ(std::vector<uint8_t>(16, 0), empty.copyData());
    }
    std::vector<uint8_t> secret(48);
    for (size_t i = 0; i < secret.size(); ++i) secret[i] = uint8_t(0xA0 + i);
    WGSecureBuffer::setReleaseHookForTesting(recordRelease);
    {
        WGSecureBuffer buffer(secret.data(), secret.size());
        EXPECT_EQ(buffer.count(), 48u);
        EXPECT_EQ(buffer.copyData(), secret);
        EXPECT_EQ(std::memcmp(buffer.bytes(), secret.data(), 48), 0);
    }
    WGSecureBuffer::setReleaseHookForTesting(nullptr);
    EXPECT_EQ(gReleasedCount, 48u);
    EXPECT_EQ(gReleased, std::vector<uint8_t>(48, 0));
}

TEST(SecureBuffer, GetBytesCopiesAtMostItsLengthAndWipeZeroes) {
    std::vector<uint8_t> key(32, 0x5A);
    WGSecureBuffer buffer(key.data(), key.size());
    std::vector<uint8_t> dst(64, 0xEE);
    EXPECT_EQ(buffer.getBytes(dst.data(), 64), 32u);
    EXPECT_TRUE(std::equal(key.begin(), key.end(), dst.begin()));
    EXPECT_EQ(dst[32], 0xEE);
    EXPECT_EQ(buffer.getBytes(dst.data(), 3), 3u);
    buffer.wipe();
    EXPECT_EQ(buffer.copyData(), std::vector<uint8_t>(32, 0));
}

TEST(SecureBuffer, ConstantTimeEqualityNeedsEqualLengthsAndBytes) {
    const uint8_t a[] = {1, 2, 3, 4};
    const uint8_t b[] = {1, 2, 3, 5};
    EXPECT_TRUE(WGSecureBuffer::constantTimeEqualBytes(a, 4, a, 4));
    EXPECT_FALSE(WGSecureBuffer::constantTimeEqualBytes(a, 4, b, 4));
    EXPECT_FALSE(WGSecureBuffer::constantTimeEqualBytes(a, 3, a, 4));
    EXPECT_TRUE(WGSecureBuffer::constantTimeEqualBytes(a, 0, b, 0));
    WGSecureBuffer x(a, 4), y(a, 4), z(b, 4);
    EXPECT_TRUE(WGSecureBuffer::constantTimeEqual(x, y));
    EXPECT_FALSE(WGSecureBuffer::constantTimeEqual(x, z));
}

TEST(X25519, RFC7748KeyAgreementAndLowOrderRefusal) {
    // RFC 7748 section 6.1.
    auto bytes = [](const char* hex) {
        std::vector<uint8_t> out(32);
        sodium_hex2bin(out.data(), 32, hex, 64, nullptr, nullptr, nullptr);
        return out;
    };
    auto alicePriv = bytes("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    auto alicePub = bytes("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    auto bobPriv = bytes("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    auto bobPub = bytes("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    auto shared = bytes("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");

    WGSecureBuffer alice(alicePriv.data(), 32);
    EXPECT_EQ(WGX25519::publicKeyFromSecureBuffer(alice), alicePub);
    uint8_t pub[32];
    WGX25519::publicKeyFrom(bobPriv.data(), pub);
    EXPECT_EQ(std::vector<uint8_t>(pub, pub + 32), bobPub);
    uint8_t out[32];
    ASSERT_TRUE(WGX25519::sharedSecret(alicePriv.data(), bobPub.data(), out));
    EXPECT_EQ(std::vector<uint8_t>(out, out + 32), shared);

    const uint8_t zero[32] = {};
    EXPECT_FALSE(WGX25519::sharedSecret(alicePriv.data(), zero, out));
}

TEST(X25519, GeneratedKeysAgree) {
    std::unique_ptr<WGSecureBuffer> a, b;
    uint8_t aPub[32], bPub[32], s1[32], s2[32];
    WGX25519::generateKeyPair(a, aPub);
    WGX25519::generateKeyPair(b, bPub);
    ASSERT_EQ(a->count(), 32u);
    ASSERT_TRUE(WGX25519::sharedSecret(a->bytes(), bPub, s1));
    ASSERT_TRUE(WGX25519::sharedSecret(b->bytes(), aPub, s2));
    EXPECT_EQ(std::memcmp(s1, s2, 32), 0);
    EXPECT_NE(WGX25519::generatePrivateKey()->copyData(), a->copyData());
}

TEST(XChaCha20Poly1305, RoundTripsAndRefusesAnyFlippedBit) {
    uint8_t key[32], nonce[24];
    for (int i = 0; i < 32; ++i) key[i] = uint8_t(i);
    WGXChaCha20Poly1305::generateNonce(nonce);
    const uint8_t pt[] = "cookie-sixteen-b";
    const uint8_t aad[] = {9, 9, 9};
    uint8_t ct[16 + 16];
    ASSERT_EQ(WGXChaCha20Poly1305::sealPlaintext(pt, 16, nonce, key, aad, 3, ct), 32);
    uint8_t back[16];
    ASSERT_EQ(WGXChaCha20Poly1305::openCiphertext(ct, 32, nonce, key, aad, 3, back), 16);
    EXPECT_EQ(std::memcmp(back, pt, 16), 0);
    for (size_t bit : {0u, 130u, 255u}) {  // body, body, tag
        SCOPED_TRACE(bit);
        ct[bit / 8] ^= uint8_t(1 << (bit % 8));
        EXPECT_EQ(WGXChaCha20Poly1305::openCiphertext(ct, 32, nonce, key, aad, 3, back), -1);
        ct[bit / 8] ^= uint8_t(1 << (bit % 8));
    }
    EXPECT_EQ(WGXChaCha20Poly1305::openCiphertext(ct, 32, nonce, key, aad, 2, back), -1);
    EXPECT_EQ(WGXChaCha20Poly1305::openCiphertext(ct, 15, nonce, key, aad, 3, back), -1);
}
