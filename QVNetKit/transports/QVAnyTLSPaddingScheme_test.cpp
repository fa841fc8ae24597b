#include "QVAnyTLSPaddingScheme.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>

namespace {

std::string referenceMD5Hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), digest, &n, EVP_md5(), nullptr);
    std::string hex;
    for (unsigned i = 0; i < n; ++i) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

}  // namespace

TEST(AnyTLSPaddingInfo, ItemsParseOrAreRefused) {
    struct Case {
        const char* text;
        bool valid;
        bool isCheck;
        int64_t min, max;
    };
    const Case cases[] = {
        {"c", true, true, 0, 0},
        {" C ", true, true, 0, 0},
        {"100-400", true, false, 100, 400},
        {"1 0 - 2 0", true, false, 10, 20},
        {"0-0", true, false, 0, 0},
        {"16384-16384", true, false, 16384, 16384},
        {"0-16385", false, false, 0, 0},
        {"5-3", false, false, 0, 0},
        {"-1-5", false, false, 0, 0},
        {"1-2-3", false, false, 0, 0},
        {"10", false, false, 0, 0},
        {"", false, false, 0, 0},
        {"cc", false, false, 0, 0},
        {"99999999999999999999-1", false, false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto item = QVAnyTLSPaddingInfo::initWithString(c.text);
        ASSERT_EQ(item.has_value(), c.valid);
        if (!item) continue;
        EXPECT_EQ(item->isCheck, c.isCheck);
        EXPECT_EQ(item->minLength, c.min);
        EXPECT_EQ(item->maxLength, c.max);
    }
}

TEST(AnyTLSPaddingInfo, LengthsStayInsideTheRangeWithTheTopExcluded) {
    auto range = QVAnyTLSPaddingInfo::initWithString("100-400").value();
    bool sawLow = false;
    for (int i = 0; i < 5000; ++i) {
        int64_t l = range.length();
        ASSERT_GE(l, 100);
        ASSERT_LE(l, 399);
        sawLow = sawLow || l < 200;
    }
    EXPECT_TRUE(sawLow);
    EXPECT_EQ(QVAnyTLSPaddingInfo::initWithString("30-30")->length(), 30);
    EXPECT_EQ(QVAnyTLSPaddingInfo::initWithString("c")->length(), 0);
}

TEST(AnyTLSPaddingInfo, ALineKeepsItsValidItemsInOrder) {
    auto items = QVAnyTLSPaddingInfo::paddingsWithString("400-500,c+x,500-1000,9-1,c");
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0].minLength, 400);
    EXPECT_TRUE(items[1].isCheck);
    EXPECT_EQ(items[2].maxLength, 1000);
    EXPECT_TRUE(items[3].isCheck);
    EXPECT_TRUE(QVAnyTLSPaddingInfo::paddingsWithString("").empty());
}

TEST(AnyTLSPaddingScheme, TheDefaultTextParsesAndIsItsOwnCanonicalForm) {
    const auto& scheme = QVAnyTLSPaddingScheme::defaultScheme();
    EXPECT_EQ(scheme.paddingStopCount, 8);
    ASSERT_EQ(scheme.paddingScheme.size(), 8u);
    EXPECT_EQ(scheme.paddingScheme[0], "30-30");
    EXPECT_EQ(scheme.paddingScheme[2], "400-500+c+500-1000+c+500-1000+c+500-1000+c+500-1000");
    EXPECT_EQ(scheme.paddingScheme[3], "9-9+500-1000");
    EXPECT_EQ(QVAnyTLSPaddingScheme::canonicalText(scheme.paddingStopCount, scheme.paddingScheme),
              QVAnyTLSPaddingScheme::kDefaultText);
    EXPECT_EQ(QVAnyTLSPaddingScheme::canonicalMD5Hex(8, scheme.paddingScheme),
              referenceMD5Hex(QVAnyTLSPaddingScheme::kDefaultText));
}

TEST(AnyTLSPaddingScheme, TextsParseToSchemesOrAreRefused) {
    struct Case {
        const char* text;
        bool valid;
        int64_t stop;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"stop=2\n0=10-20\n1=c,30-40", true, 2, {"10-20", "c+30-40"}},
        {"STOP=1\n0=5-5", true, 1, {"5-5"}},
        {"stop=1\n0=anything", true, 1, {"anything"}},
        {"stop=0", true, 0, {}},
        {"", true, 0, {}},
        {"stop=-1\n0=1-2", true, -1, {}},
        {"stop=3\n0=1-2\n1=3-4", false, 0, {}},
        {"0=1-2\nstop=1", false, 0, {}},
        {"stop=1\n0=1-2\nstop=1", false, 0, {}},
        {"stop=2\n0=1-2\n2=3-4", false, 0, {}},
        {"stop=1\n0=", false, 0, {}},
        {"stop=1\n0=c,abc", false, 0, {}},
        {"stop=1\n0=c,1-2-3", false, 0, {}},
        {"stop=2\n0=1-2\n1=3-4\n5=6-7", false, 0, {}},
        {"stop=9223372036854775807\n0=1-1", false, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto scheme = QVAnyTLSPaddingScheme::parseText(c.text);
        ASSERT_EQ(scheme.has_value(), c.valid);
        if (!scheme) continue;
        EXPECT_EQ(scheme->paddingStopCount, c.stop);
        EXPECT_EQ(scheme->paddingScheme, c.lines);
    }
}

TEST(AnyTLSPaddingScheme, LinesWithoutAKeyAreReportedAndSkipped) {
    std::vector<std::string> bad;
    auto scheme = QVAnyTLSPaddingScheme::parseText("stop=1\ngarbage\n0=1-2", &bad);
    ASSERT_TRUE(scheme);
    EXPECT_EQ(scheme->paddingScheme, std::vector<std::string>{"1-2"});
    EXPECT_EQ(bad, std::vector<std::string>{"garbage"});
}

TEST(AnyTLSPaddingScheme, ValidPairs) {
    using Lines = std::optional<std::vector<std::string>>;
    struct Case {
        int64_t stop;
        Lines lines;
        bool valid;
    };
    const Case cases[] = {
        {0, std::nullopt, true},
        {0, Lines(std::vector<std::string>{}), true},
        {2, Lines{{"1-2", "c+3-4"}}, true},
        {3, Lines{{"1-2", "3-4"}}, false},
        {1, std::nullopt, false},
        {-1, Lines(std::vector<std::string>{}), false},
        {-1, std::nullopt, false},
        {2, Lines{{"1-2", ""}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stop);
        EXPECT_EQ(QVAnyTLSPaddingScheme::isValidPair(c.stop, c.lines), c.valid);
    }
}

TEST(AnyTLSPaddingScheme, CanonicalTextWritesEveryPlusAsAComma) {
    EXPECT_EQ(QVAnyTLSPaddingScheme::canonicalText(2, {"10-20", "c+30-40"}),
              "stop=2\n0=10-20\n1=c,30-40");
    EXPECT_EQ(QVAnyTLSPaddingScheme::canonicalText(0, {}), "stop=0");
}
