#include "WGConstants.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

TEST(WGConstants, InitialChainingKeyAndHashAreTheBlake2sDigestsOfTheNames) {
    auto digest = [](const std::vector<uint8_t>& in) {
        std::vector<uint8_t> out(32);
        unsigned int n = 0;
        EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
        EVP_Digest(in.data(), in.size(), out.data(), &n, md, nullptr);
        EVP_MD_free(md);
        return out;
    };
    const std::string construction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
    const auto& ck = WGConstants::initialChainingKey();
    EXPECT_EQ(ck, digest({construction.begin(), construction.end()}));
    EXPECT_EQ(&ck, &WGConstants::initialChainingKey());
    std::vector<uint8_t> joined = ck;
    const auto id = WGConstants::wireGuardIdentifier();
    joined.insert(joined.end(), id.begin(), id.end());
    EXPECT_EQ(WGConstants::initialHash(), digest(joined));
    EXPECT_EQ(WGConstants::rejectAfterMessages(), 18446744073709543423ull);
    EXPECT_EQ(WGConstants::rekeyAfterMessages(), 1152921504606846976ull);
}

TEST(WGConstants, ErrorDomainsAndMessages) {
    struct Case {
        int64_t code;
        const char* wg;
        const char* bt;
    };
    for (auto c :
         {Case{1, "No current session", "No current session"},
          Case{2, "Lock failed", "Lock acquisition failed"},
          Case{13, "Destination buffer too small", "Destination buffer too small"},
          Case{17, "Invalid handshake", "Invalid handshake"},
          Case{18, "Invalid MAC", "Unknown error"}, Case{0, "Unknown error", "Unknown error"},
          Case{19, "Unknown error", "Unknown error"}, Case{-4, "Unknown error", "Unknown error"}}) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(WGErrorWithCode(c.code), (QVError{"com.boringtun.wireguard", c.code, c.wg}));
        EXPECT_EQ(BTErrorWithCode(c.code), (QVError{"com.boringtun.error", c.code, c.bt}));
    }
}

TEST(WGDataUtils, HexTable) {
    struct Case {
        const char* text;
        std::optional<std::vector<uint8_t>> bytes;
    };
    for (const auto& c :
         {Case{"", std::vector<uint8_t>{}}, Case{"0A1b", std::vector<uint8_t>{0x0A, 0x1B}},
          Case{"abc", std::nullopt}, Case{"zz", std::nullopt}, Case{"0g", std::nullopt},
          Case{"ffFF00", std::vector<uint8_t>{255, 255, 0}}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(WGDataUtils::fromHex(c.text), c.bytes);
    }
    const uint8_t bytes[] = {0xAB, 0x01};
    EXPECT_EQ(WGDataUtils::toHex(bytes, 2), "ab01");
}

TEST(WGDataUtils, Base64AndLittleEndianAndZeroes) {
    const uint8_t bytes[] = {0xFB, 0xFF, 0x00, 0x61};
    EXPECT_EQ(WGDataUtils::toBase64(bytes, 4), "+/8AYQ==");
    EXPECT_EQ(WGDataUtils::fromBase64("+/8AYQ=="), (std::vector<uint8_t>{0xFB, 0xFF, 0x00, 0x61}));
    EXPECT_EQ(WGDataUtils::fromBase64(""), std::vector<uint8_t>{});
    for (const char* bad : {"+/8AYQ", "+/8A YQ==", "-_8AYQ==", "+/8AYQ=", "====", "+/8AYQ==AA",
                            "\xff\xff\xff\xff", "+/8\xc3YQ==", "+/8AYR=="}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(WGDataUtils::fromBase64(bad));
    }
    uint8_t buf[13] = {};
    WGDataUtils::writeUInt32LE(0x11223344, buf, 1);
    WGDataUtils::writeUInt64LE(0x8877665544332211ull, buf, 5);
    EXPECT_EQ(buf[1], 0x44);
    EXPECT_EQ(buf[4], 0x11);
    EXPECT_EQ(buf[5], 0x11);
    EXPECT_EQ(buf[12], 0x88);
    EXPECT_EQ(WGDataUtils::readUInt32LEFromBuffer(buf, 1), 0x11223344u);
    EXPECT_EQ(WGDataUtils::readUInt64LEFromBuffer(buf, 5), 0x8877665544332211ull);
    EXPECT_TRUE(WGDataUtils::isAllZero(buf, 0));
    EXPECT_TRUE(WGDataUtils::isAllZero(buf, 1));
    EXPECT_FALSE(WGDataUtils::isAllZero(buf, 2));
}

TEST(WGClock, MockTimeIsRestoredAfterTheBlock) {
    const double before = WGClock::now();
    EXPECT_GE(WGClock::now(), before);
    WGClock::withMockTime([] { return 42.0; },
                          [] {
                              EXPECT_EQ(WGClock::now(), 42.0);
                              WGClock::withMockTime([] { return 7.0; },
                                                    [] { EXPECT_EQ(WGClock::now(), 7.0); });
                              EXPECT_EQ(WGClock::now(), 42.0);
                          });
    EXPECT_NE(WGClock::now(), 42.0);
    EXPECT_GE(WGClock::now(), before);
    WGClock::setNowProvider([] { return 1.5; });
    EXPECT_EQ(WGClock::nowProvider()(), 1.5);
    WGClock::setNowProvider(nullptr);
    EXPECT_GE(WGClock::now(), before);
}

TEST(WGLog, HandlerReceivesLinesAndNoneDropsThem) {
    WGLog::log(2, "nobody listens");  // must not crash
    std::vector<std::pair<int64_t, std::string>> lines;
    BTLogger::setHandler(
        [&](int64_t level, const std::string& m) { lines.emplace_back(level, m); });
    WGLog::log(3, "Handshake initiation sent");
    ASSERT_TRUE(WGLog::handler());
    BTLogger::setHandler(nullptr);
    WGLog::log(0, "dropped");
    EXPECT_FALSE(WGLog::handler());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], (std::pair<int64_t, std::string>{3, "Handshake initiation sent"}));
}
