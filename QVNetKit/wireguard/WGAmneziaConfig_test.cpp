#include "WGAmneziaConfig.h"

#include <gtest/gtest.h>

#include <ctime>
#include <set>

#include "WGConstants.h"
#include "WireGuardTestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Texts = std::vector<std::optional<std::string>>;

struct Params {
    uint16_t jc, jmin, jmax;
    std::array<uint16_t, 4> s;
    Texts h;
    Texts i;
    Params(uint16_t jc = 0, uint16_t jmin = 0, uint16_t jmax = 0, std::array<uint16_t, 4> s = {},
           Texts h = {}, Texts i = {})
        : jc(jc), jmin(jmin), jmax(jmax), s(s), h(std::move(h)), i(std::move(i)) {}
};

std::shared_ptr<WGAmneziaConfig> make(const Params& p, QVError* error = nullptr) {
    return WGAmneziaConfig::initWithJunkCount(p.jc, p.jmin, p.jmax, p.s, p.h, p.i, error);
}

// A message of canonical type `type` as the wire carries it under `config`:
// padding, then the type field, then the rest of the plain message.
Bytes wireMessage(const WGAmneziaConfig& config, int64_t type, size_t plainSize) {
    Bytes m(config.paddingForType(type) + plainSize, 0xEE);
    WGDataUtils::writeUInt32LE(config.headerValueForType(type), m.data(),
                               config.paddingForType(type));
    return m;
}

constexpr size_t kPlainSizes[5] = {0, 148, 92, 64, 16};

TEST(WGAmneziaConfig, RefusedParameters) {
    struct Case {
        Params p;
        const char* message;
    };
    const Case cases[] = {
        {{3, 0, 10}, "Jmin and Jmax must be set when Jc is non-zero"},
        {{3, 10, 0}, "Jmin and Jmax must be set when Jc is non-zero"},
        {{3, 20, 10}, "Jmax must not be smaller than Jmin"},
        {{129, 10, 20}, "Jc must not exceed 128"},
        {{0, 0, 0, {65, 0, 0, 0}}, "S1 must not exceed 64"},
        {{0, 0, 0, {0, 65, 0, 0}}, "S2 must not exceed 64"},
        {{0, 0, 0, {0, 0, 65, 0}}, "S3 must not exceed 64"},
        {{0, 0, 0, {0, 0, 0, 33}}, "S4 must not exceed 32"},
        {{0, 0, 0, {65, 0, 0, 33}}, "S1 must not exceed 64"},
        // The limits are checked first: S2 = S1 + 56 within them needs S1 <= 8.
        {{0, 0, 0, {20, 76, 0, 0}}, "S2 must not exceed 64"},
        {{0, 0, 0, {8, 64, 0, 0}}, "S1 + 148 must not equal S2 + 92"},
        {{0, 0, 0, {0, 56, 0, 0}}, "S1 + 148 must not equal S2 + 92"},
        {{0, 0, 0, {}, {"4"}}, "H1 must be greater than 4"},
        {{0, 0, 0, {}, {"", "0-10"}}, "H2 must be greater than 4"},
        {{0, 0, 0, {}, {"7-3"}}, "H1 range ends before it starts"},
        {{0, 0, 0, {}, {"1-2-3"}}, "H1 is not a value or a start-end range"},
        {{0, 0, 0, {}, {"", "", "abc"}}, "H3 is not a decimal number"},
        {{0, 0, 0, {}, {"", "", "", "-5"}}, "H4 is not a decimal number"},
        {{0, 0, 0, {}, {"5-"}}, "H1 is not a decimal number"},
        {{0, 0, 0, {}, {"+5"}}, "H1 is not a decimal number"},
        {{0, 0, 0, {}, {"0x10"}}, "H1 is not a decimal number"},
        {{0, 0, 0, {}, {"4294967296"}}, "H1 exceeds 32 bits"},
        {{0, 0, 0, {}, {"5-99999999999999999999999"}}, "H1 exceeds 32 bits"},
        {{0, 0, 0, {}, {"10-20", "15"}}, "H1 and H2 overlap"},
        {{0, 0, 0, {}, {"10-20", "30", "20"}}, "H1 and H3 overlap"},
        {{0, 0, 0, {}, {"10", "20", "30-40", "5-40"}}, "H1 and H4 overlap"},
        {{0, 0, 0, {}, {"", "100-200", "150-300"}}, "H2 and H3 overlap"},
        {{0, 0, 0, {}, {}, {"<b 0x12>", "<x>"}}, "I2 is invalid: unknown template tag <x>"},
        {{0, 0, 0, {}, {}, {"", "", "", "", "<r 0>"}},
         "I5 is invalid: <r> tag length must be in 1...65535"},
    };
    for (const auto& c : cases) {
        QVError error;
        EXPECT_FALSE(make(c.p, &error)) << c.message;
        EXPECT_EQ(error, (QVError{"com.boringtun.wireguard", 9, c.message}));
    }
}

TEST(WGAmneziaConfig, AcceptedParameters) {
    QVError error;
    // Jc 0 leaves the sizes unchecked.
    EXPECT_TRUE(make({0, 0, 0}, &error)) << error.message;
    EXPECT_TRUE(make({0, 50, 10}, &error)) << error.message;
    EXPECT_TRUE(make({128, 1, 1}, &error)) << error.message;
    EXPECT_TRUE(make({0, 0, 0, {64, 64, 64, 32}}, &error)) << error.message;
    EXPECT_TRUE(make({0, 0, 0, {0, 55, 0, 0}}, &error)) << error.message;
    // 5-5 and 5 are the same range; white space around parts is trimmed.
    auto a = make({0, 0, 0, {}, {"5-5"}});
    auto b = make({0, 0, 0, {}, {" 5\n"}});
    auto c = make({0, 0, 0, {}, {" 6 - 9 ", "\t10-4294967295"}});
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->headers(), b->headers());
    EXPECT_EQ(a->headers()[0], (WGAmneziaHeaderRange{5, 5}));
    EXPECT_EQ(a->headers()[1], (WGAmneziaHeaderRange{2, 2}));
    EXPECT_EQ(c->headers()[0], (WGAmneziaHeaderRange{6, 9}));
    EXPECT_EQ(c->headers()[1], (WGAmneziaHeaderRange{10, 4294967295u}));
    EXPECT_EQ(c->headers()[3], (WGAmneziaHeaderRange{4, 4}));
    // Null entries count as empty.
    auto n = make({0, 0, 0, {}, {std::nullopt, "7"}, {std::nullopt}});
    ASSERT_TRUE(n);
    EXPECT_EQ(n->headers()[0], (WGAmneziaHeaderRange{1, 1}));
    EXPECT_EQ(n->headers()[1], (WGAmneziaHeaderRange{7, 7}));
    EXPECT_TRUE(n->ipackets().empty());
}

TEST(WGAmneziaConfig, EnabledOnlyWhenSomethingDiffersFromPlainWireGuard) {
    struct Case {
        Params p;
        bool enabled;
    };
    const Case cases[] = {
        {{}, false},
        {{0, 10, 20}, false},  // sizes without a count change nothing
        {{0, 0, 0, {}, {"", " ", "\n", std::nullopt}}, false},
        {{0, 0, 0, {}, {}, {"", " \n", std::nullopt}}, false},
        {{1, 10, 10}, true},
        {{0, 0, 0, {0, 0, 0, 1}}, true},
        {{0, 0, 0, {}, {"", "", "", "5"}}, true},
        {{0, 0, 0, {}, {}, {"<t>"}}, true},
    };
    for (const auto& c : cases) {
        auto config = make(c.p);
        ASSERT_TRUE(config);
        EXPECT_EQ(config->enabled(), c.enabled);
    }
}

TEST(WGAmneziaConfig, PlainParametersLeaveMessagesAsPlainWireGuard) {
    auto config = make({});
    ASSERT_TRUE(config);
    EXPECT_FALSE(config->enabled());
    EXPECT_TRUE(config->generateJunkPackets().empty());
    EXPECT_TRUE(config->ipackets().empty());
    for (int64_t type = 1; type <= 4; ++type) {
        EXPECT_EQ(config->paddingForType(type), 0);
        EXPECT_EQ(config->headerValueForType(type), static_cast<uint32_t>(type));
        EXPECT_TRUE(config->headerMatchesType(static_cast<uint32_t>(type), type));
        EXPECT_FALSE(config->headerMatchesType(static_cast<uint32_t>(type) + 1, type));
        // A plain message reads as its own type with no padding.
        Bytes m(kPlainSizes[type], 0);
        m[0] = static_cast<uint8_t>(type);
        uint16_t padding = 99;
        EXPECT_EQ(config->classifyPacket(m.data(), m.size(), &padding), type);
        EXPECT_EQ(padding, 0);
    }
    Bytes data(200, 0);
    data[0] = 4;
    EXPECT_EQ(config->classifyPacket(data.data(), data.size(), nullptr), 4);
}

TEST(WGAmneziaConfig, PaddingAndHeaderValues) {
    auto config = make({0, 0, 0, {10, 20, 30, 5}, {"100-103", "200", "300-300", "1000-1001"}});
    ASSERT_TRUE(config);
    EXPECT_EQ(config->paddingForType(1), 10);
    EXPECT_EQ(config->paddingForType(4), 5);
    EXPECT_EQ(config->paddingForType(0), 0);
    EXPECT_EQ(config->paddingForType(5), 0);
    EXPECT_EQ(config->headerValueForType(2), 200u);
    EXPECT_EQ(config->headerValueForType(3), 300u);
    EXPECT_EQ(config->headerValueForType(7), 7u);
    std::set<uint32_t> seen;
    // Every value of a four-value range shows up within a few hundred draws
    // (a miss has odds below 1e-30), and none outside it.
    for (int i = 0; i < 400; ++i) {
        const uint32_t v = config->headerValueForType(1);
        ASSERT_GE(v, 100u);
        ASSERT_LE(v, 103u);
        seen.insert(v);
    }
    EXPECT_EQ(seen.size(), 4u);
    EXPECT_TRUE(config->headerMatchesType(1001, 4));
    EXPECT_FALSE(config->headerMatchesType(1002, 4));
    EXPECT_FALSE(config->headerMatchesType(4, 4));
    EXPECT_FALSE(config->headerMatchesType(100, 0));
    EXPECT_FALSE(config->headerMatchesType(100, 5));

    auto wide = make({0, 0, 0, {}, {"5-4294967295"}});
    ASSERT_TRUE(wide);
    for (int i = 0; i < 100; ++i) EXPECT_GE(wide->headerValueForType(1), 5u);
}

TEST(WGAmneziaConfig, ClassifiesEveryMessageTypeUnderObfuscation) {
    auto config = make({0, 0, 0, {17, 3, 64, 32}, {"100-199", "200-299", "300", "400-4000"}});
    ASSERT_TRUE(config);
    for (int round = 0; round < 50; ++round) {
        for (int64_t type = 1; type <= 4; ++type) {
            const Bytes m = wireMessage(*config, type, kPlainSizes[type] + (type == 4 ? 32 : 0));
            uint16_t padding = 0;
            ASSERT_EQ(config->classifyPacket(m.data(), m.size(), &padding), type);
            EXPECT_EQ(padding, config->paddingForType(type));
        }
    }
    // Right header, wrong length; right length, wrong header; too short.
    Bytes init = wireMessage(*config, 1, 148);
    init.push_back(0);
    EXPECT_EQ(config->classifyPacket(init.data(), init.size(), nullptr), 0);
    Bytes resp = wireMessage(*config, 2, 92);
    WGDataUtils::writeUInt32LE(2, resp.data(), 3);  // the plain type is no longer valid
    EXPECT_EQ(config->classifyPacket(resp.data(), resp.size(), nullptr), 0);
    Bytes data = wireMessage(*config, 4, 15);
    EXPECT_EQ(config->classifyPacket(data.data(), data.size(), nullptr), 0);
    EXPECT_EQ(config->classifyPacket(data.data(), 0, nullptr), 0);
    EXPECT_EQ(config->classifyPacket(nullptr, 0, nullptr), 0);
    // Shorter than any padding plus a type field: never read past the end.
    const Bytes tiny{0x90, 0x01};
    EXPECT_EQ(config->classifyPacket(tiny.data(), tiny.size(), nullptr), 0);
}

TEST(WGAmneziaConfig, JunkPacketsCountAndSizes) {
    auto config = make({5, 40, 43});
    ASSERT_TRUE(config);
    std::set<size_t> sizes;
    for (int round = 0; round < 100; ++round) {
        const auto junk = config->generateJunkPackets();
        ASSERT_EQ(junk.size(), 5u);
        for (const auto& p : junk) {
            ASSERT_GE(p.size(), 40u);
            ASSERT_LE(p.size(), 43u);
            sizes.insert(p.size());
        }
    }
    EXPECT_EQ(sizes.size(), 4u) << "every size of the range is drawn";
    auto fixed = make({3, 1280, 1280});
    const auto junk = fixed->generateJunkPackets();
    ASSERT_EQ(junk.size(), 3u);
    for (const auto& p : junk) EXPECT_EQ(p.size(), 1280u);
    EXPECT_NE(junk[0], junk[1]) << "filled with random bytes";
}

TEST(WGAmneziaConfig, IPacketEntriesKeepTheirOrderWithoutGaps) {
    auto config = make({0, 0, 0, {}, {}, {"<b 01>", "", "<b 03>", " ", "<b 05>", "<b 06>"}});
    ASSERT_TRUE(config);
    ASSERT_EQ(config->ipackets().size(), 3u);  // the sixth entry is never read
    EXPECT_EQ(config->ipackets()[0]->generatePacket(), Bytes{1});
    EXPECT_EQ(config->ipackets()[1]->generatePacket(), Bytes{3});
    EXPECT_EQ(config->ipackets()[2]->generatePacket(), Bytes{5});
    EXPECT_EQ(config->ipackets()[1]->spec(), "<b 03>");
    QVError error;
    EXPECT_TRUE(make({0, 0, 0, {}, {}, {"", "", "", "", "", "<nonsense>"}}, &error));
}

// ---- templates --------------------------------------------------------------

TEST(WGObfChain, BuildsPacketsAsTheTemplateSays) {
    QVError error;
    auto chain = WGObfChain::chainWithSpec("<b 0x1234><r 4><t>", &error);
    ASSERT_TRUE(chain) << error.message;
    EXPECT_EQ(chain->packetLength(), 10u);
    ASSERT_EQ(chain->elements().size(), 3u);
    EXPECT_EQ(chain->elements()[0].kind, WGObfElement::kindStaticBytes);
    EXPECT_EQ(chain->elements()[1].kind, WGObfElement::kindRandomBytes);
    EXPECT_EQ(chain->elements()[2].kind, WGObfElement::kindTimestamp);
    const uint32_t before = static_cast<uint32_t>(std::time(nullptr));
    const Bytes a = chain->generatePacket();
    const uint32_t after = static_cast<uint32_t>(std::time(nullptr));
    const Bytes b = chain->generatePacket();
    ASSERT_EQ(a.size(), 10u);
    EXPECT_EQ(a[0], 0x12);
    EXPECT_EQ(a[1], 0x34);
    const uint32_t stamp = uint32_t(a[6]) << 24 | uint32_t(a[7]) << 16 | uint32_t(a[8]) << 8 | a[9];
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    // Four random bytes repeat by chance once in 2^32.
    EXPECT_NE(Bytes(a.begin() + 2, a.begin() + 6), Bytes(b.begin() + 2, b.begin() + 6));
}

TEST(WGObfChain, DigitsLettersAndTagSpelling) {
    QVError error;
    auto chain = WGObfChain::chainWithSpec(
        "GET <B 4142> text between tags is ignored <RD 300>\n<rc\t300 extra pieces><b 0X0a>",
        &error);
    ASSERT_TRUE(chain) << error.message;
    EXPECT_EQ(chain->packetLength(), 603u);
    const Bytes p = chain->generatePacket();
    ASSERT_EQ(p.size(), 603u);
    EXPECT_EQ(p[0], 'A');
    EXPECT_EQ(p[1], 'B');
    std::set<uint8_t> digits, letters;
    for (size_t i = 2; i < 302; ++i) {
        ASSERT_TRUE(p[i] >= '0' && p[i] <= '9') << i;
        digits.insert(p[i]);
    }
    for (size_t i = 302; i < 602; ++i) {
        ASSERT_TRUE((p[i] >= 'a' && p[i] <= 'z') || (p[i] >= 'A' && p[i] <= 'Z')) << i;
        letters.insert(p[i]);
    }
    EXPECT_EQ(p[602], 0x0a);
    EXPECT_EQ(digits.size(), 10u);
    EXPECT_GT(letters.size(), 40u);
    auto timestamp = WGObfChain::chainWithSpec("<t ignored argument>", &error);
    ASSERT_TRUE(timestamp);
    EXPECT_EQ(timestamp->packetLength(), 4u);
    auto longest = WGObfChain::chainWithSpec("<r 65535>", &error);
    ASSERT_TRUE(longest);
    EXPECT_EQ(longest->generatePacket().size(), 65535u);
    auto plus = WGObfChain::chainWithSpec("<r +7>", &error);
    ASSERT_TRUE(plus);
    EXPECT_EQ(plus->packetLength(), 7u);
}

TEST(WGObfChain, RefusedTemplates) {
    struct Case {
        const char* spec;
        const char* message;
    };
    const Case cases[] = {
        {"", "empty template spec"},
        {"no tags here", "template spec contains no tags"},
        {"   ", "template spec contains no tags"},
        {"<b 12", "template spec has a '<' with no matching '>'"},
        {"<b 12><r 4", "template spec has a '<' with no matching '>'"},
        {"<>", "template spec contains an empty tag"},
        {"< \n\t>", "template spec contains an empty tag"},
        {"<b>", "<b> tag has an empty argument"},
        {"<b 0x>", "<b> tag has an empty argument"},
        {"<b 123>", "<b> tag has an odd number of hex digits"},
        {"<b 0x1>", "<b> tag has an odd number of hex digits"},
        {"<b 12\xc3\xa9>", "<b> tag contains non-ASCII characters"},
        {"<b 12zz>", "<b> tag contains a non-hex character"},
        {"<b 0x0x12>", "<b> tag contains a non-hex character"},
        {"<r>", "<r> tag is missing its length"},
        {"<RD>", "<rd> tag is missing its length"},
        {"<rc abc>", "<rc> tag has a non-numeric length"},
        {"<r 12abc>", "<r> tag has a non-numeric length"},
        {"<r 4.5>", "<r> tag has a non-numeric length"},
        {"<r ->", "<r> tag has a non-numeric length"},
        {"<r 0>", "<r> tag length must be in 1...65535"},
        {"<rd 65536>", "<rd> tag length must be in 1...65535"},
        {"<rc -3>", "<rc> tag length must be in 1...65535"},
        {"<r 999999999999999999999999999>", "<r> tag length must be in 1...65535"},
        {"<d>", "<d> is an AmneziaWG 2.0 data tag and is not supported"},
        {"<DS 4>", "<ds> is an AmneziaWG 2.0 data tag and is not supported"},
        {"<dz>", "<dz> is an AmneziaWG 2.0 data tag and is not supported"},
        {"<Q 4>", "unknown template tag <q>"},
        {"<b 12><rr 4>", "unknown template tag <rr>"},
        // More than one datagram can carry.
        {"<r 65535><b 00>", "template spec produces a packet longer than 65535 bytes"},
        {"<r 40000><r 40000><r 40000>", "template spec produces a packet longer than 65535 bytes"},
    };
    for (const auto& c : cases) {
        QVError error;
        EXPECT_FALSE(WGObfChain::chainWithSpec(c.spec, &error)) << c.spec;
        EXPECT_EQ(error, (QVError{"com.boringtun.wireguard", 9, c.message})) << c.spec;
    }
}

}  // namespace
