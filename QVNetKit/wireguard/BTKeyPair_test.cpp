#include "BTKeyPair.h"

#include <gtest/gtest.h>

#include "WGConstants.h"
#include "WireGuardTestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(BTKeyPair, DerivesThePublicKeyThatWgDerives) {
    if (!wgtest::wgAvailable()) GTEST_SKIP() << "wireguard-tools not installed";
    for (int i = 0; i < 4; ++i) {
        const std::string priv = wgtest::wgGenkey();
        ASSERT_EQ(priv.size(), 44u);
        QVError error;
        auto pair = BTKeyPair::fromBase64PrivateKey(priv, &error);
        ASSERT_TRUE(pair) << error.message;
        EXPECT_EQ(pair->publicKeyBase64(), wgtest::wgPubkey(priv));
        EXPECT_EQ(pair->privateKeyBase64(), priv);
        const auto pub = BTKeyPair::publicKeyFromPrivateKey(pair->privateKey(), &error);
        ASSERT_TRUE(pub);
        EXPECT_EQ(*pub, pair->publicKey());
    }
}

TEST(BTKeyPair, GeneratedPairsAreReadByWg) {
    if (!wgtest::wgAvailable()) GTEST_SKIP() << "wireguard-tools not installed";
    auto a = BTKeyPair::generate();
    auto b = BTKeyPair::generate();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->publicKey(), b->publicKey());
    EXPECT_EQ(a->privateKey().size(), 32u);
    EXPECT_EQ(wgtest::wgPubkey(a->privateKeyBase64()), a->publicKeyBase64());
}

TEST(BTKeyPair, HexAndDescriptionForms) {
    // The RFC 7748 test key of Alice.
    const auto priv =
        WGDataUtils::fromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    QVError error;
    auto pair = BTKeyPair::initWithPrivateKeyData(*priv, &error);
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->publicKeyHex(),
              "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(pair->privateKeyHex(),
              "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const std::string d = pair->description();
    EXPECT_EQ(d, "BTKeyPair(public: " + pair->publicKeyBase64() + ")");
    EXPECT_EQ(d.find(pair->privateKeyBase64()), std::string::npos);
    EXPECT_EQ(d.find(pair->privateKeyHex()), std::string::npos);
}

TEST(BTKeyPair, RefusesKeysThatAreNot32NonZeroBytes) {
    const Bytes cases[] = {Bytes(31, 1), Bytes(33, 1), Bytes{}, Bytes(32, 0)};
    for (const Bytes& key : cases) {
        QVError error;
        EXPECT_FALSE(BTKeyPair::initWithPrivateKeyData(key, &error)) << key.size();
        EXPECT_EQ(error.domain, "com.boringtun.error");
        EXPECT_EQ(error.code, 4);
        EXPECT_EQ(error.message, "Invalid key");
        QVError error2;
        EXPECT_FALSE(BTKeyPair::publicKeyFromPrivateKey(key, &error2));
        EXPECT_EQ(error2, error);
    }
    EXPECT_FALSE(BTKeyPair::initWithPrivateKeyData(Bytes(3, 1), nullptr));
}

TEST(BTKeyPair, Base64KeysMustDecodeToExactly32Bytes) {
    const std::string cases[] = {
        WGDataUtils::toBase64(Bytes(31, 7).data(), 31),
        WGDataUtils::toBase64(Bytes(33, 7).data(), 33),
        "not base64 at all!",
        "",
        WGDataUtils::toBase64(Bytes(32, 0).data(), 32),
    };
    for (const std::string& text : cases) {
        QVError error;
        EXPECT_FALSE(BTKeyPair::fromBase64PrivateKey(text, &error)) << text;
        EXPECT_EQ(error, (QVError{"com.boringtun.error", 4, "Invalid key"})) << text;
    }
}

}  // namespace
