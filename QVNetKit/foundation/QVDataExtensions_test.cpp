#include "QVDataExtensions.h"

#include <gtest/gtest.h>

#include "QVStringExtensions.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::string hexLower(const Bytes& b) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (uint8_t v : b) {
        out.push_back(digits[v >> 4]);
        out.push_back(digits[v & 15]);
    }
    return out;
}

const QVRange kNotFound{QVNotFound, 0};

TEST(QVDataExtensions, ForwardSearch) {
    const Bytes data = bytesOf("abcabc");
    struct Case {
        std::optional<Bytes> needle;
        QVRange range;
        QVRange expected;
    };
    const Case cases[] = {
        {bytesOf("bc"), {0, 6}, {1, 2}},
        {bytesOf("bc"), {2, 4}, {4, 2}},
        {bytesOf("bc"), {0, 100}, {1, 2}},  // range cut to the data
        {bytesOf("bc"), {3, 100}, {4, 2}},
        {bytesOf("bc"), {0, 3}, {1, 2}},
        {bytesOf("bc"), {0, 2}, kNotFound},       // [1, 3) crosses the range's end
        {bytesOf("bc"), {2, 2}, kNotFound},       // "ca" holds no "bc"
        {bytesOf("c"), {6, 0}, kNotFound},        // range starting at the end
        {bytesOf("c"), {7, 1}, kNotFound},        // beyond the data
        {bytesOf("abcabcx"), {0, 6}, kNotFound},  // needle longer than the data
        {bytesOf("zz"), {0, 6}, kNotFound},
        {std::nullopt, {0, 6}, kNotFound},
        {Bytes{}, {0, 6}, kNotFound},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        std::optional<std::span<const uint8_t>> needle;
        if (c.needle) needle = std::span<const uint8_t>(*c.needle);
        EXPECT_EQ(forwardSearchRangeOfdata(data, needle, c.range), c.expected) << "case " << i;
    }
}

TEST(QVDataExtensions, SafeSubData) {
    const Bytes data = {1, 2, 3, 4};
    struct Case {
        QVRange range;
        std::optional<Bytes> expected;
    };
    const Case cases[] = {
        {{0, 4}, Bytes{1, 2, 3, 4}},     {{1, 2}, Bytes{2, 3}},           {{4, 0}, Bytes{}},
        {{3, 2}, std::nullopt},          {{5, 0}, std::nullopt},          {{0, 5}, std::nullopt},
        {{QVNotFound, 0}, std::nullopt}, {{1, UINT64_MAX}, std::nullopt},  // no overflow in
                                                                           // location + length
    };
    for (const auto& c : cases) {
        EXPECT_EQ(safeSubDataWithRange(data, c.range), c.expected)
            << c.range.location << "+" << c.range.length;
    }
}

TEST(QVDataExtensions, StrictHex) {
    const std::pair<std::string_view, std::optional<Bytes>> cases[] = {
        {"", Bytes{}},
        {"00ff10", Bytes{0x00, 0xFF, 0x10}},
        {"ABcd", Bytes{0xAB, 0xCD}},
        {"abcd", Bytes{0xAB, 0xCD}},
        {"abc", std::nullopt},
        {"ab cd", std::nullopt},
        {"ab c", std::nullopt},
        {"0x", std::nullopt},
        {"gg", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(dataWithHexString(text), expected) << text;
    }
}

TEST(QVDataExtensions, UUIDBytes) {
    const Bytes canonical = {0x55, 0x0e, 0x84, 0x00, 0xe2, 0x9b, 0x41, 0xd4,
                             0xa7, 0x16, 0x44, 0x66, 0x55, 0x44, 0x00, 0x00};
    EXPECT_EQ(dataWithUUIDString("550e8400-e29b-41d4-a716-446655440000"), canonical);
    EXPECT_EQ(dataWithUUIDString("550E8400E29B41D4A716446655440000"), canonical);
    EXPECT_EQ(dataWithUUIDString("550e-8400e29b41d4a716446655440000--"), canonical);

    // Any other text: version 5 in the all-zero namespace.
    const std::pair<std::optional<std::string_view>, std::string_view> named[] = {
        {"hello", "b7502f40115259f2ba1069aeed522cdf"},
        {"", "e129f27c51035c5c844bcdf0a15e160d"},
        {std::nullopt, "e129f27c51035c5c844bcdf0a15e160d"},
        // 32 characters that are not all hex digits.
        {"not-a-uuid-at-all-but-32-chars!!", "da3b37656a565c5c941ba0e080133660"},
    };
    for (const auto& [text, hex] : named) {
        const Bytes uuid = dataWithUUIDString(text);
        ASSERT_EQ(uuid.size(), 16u);
        EXPECT_EQ(hexLower(uuid), hex);
        EXPECT_EQ(uuid[6] >> 4, 5);
        EXPECT_EQ(uuid[8] >> 6, 2);
    }
}

TEST(QVDataExtensions, Texts) {
    EXPECT_EQ(HEXString(Bytes{0x0A, 0xFF}), "0AFF");
    EXPECT_EQ(HEXString(Bytes{}), "");
    EXPECT_EQ(HEXDebug(Bytes{1, 2, 3}), "");
    EXPECT_EQ(BYTEString(Bytes{0xA5}), "10100101");
    EXPECT_EQ(sha1String(Bytes{}), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(sha1String(bytesOf("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(QVDataExtensions, Digests) {
    using Digest = std::vector<uint8_t> (*)(std::span<const uint8_t>);
    struct Case {
        Digest digest;
        std::string_view input;
        std::string_view hex;
    };
    const Case cases[] = {
        {md2, "", "8350e5a3e24c153df2275c9f80692773"},
        {md2, "abc", "da853b0d3f88d99b30283a69e6ded6bb"},
        {md4, "", "31d6cfe0d16ae931b73c59d7e0c089c0"},
        {md4, "abc", "a448017aaf21d8525fc10ae87aa6729d"},
        {md5, "", "d41d8cd98f00b204e9800998ecf8427e"},
        {md5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {sha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {sha224, "abc", "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
        {sha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {sha384, "abc",
         "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca1"
         "34c825a7"},
        {sha512, "abc",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c2"
         "3a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hexLower(c.digest(bytesOf(c.input))), c.hex) << c.hex;
    }
}

TEST(QVDataExtensions, DispatchDataSharesWithoutCopy) {
    Bytes data(1000, 7);
    const uint8_t* storage = data.data();
    const QVDispatchData shared = dispatchData(std::move(data));
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->data(), storage);
    EXPECT_EQ(shared->size(), 1000u);
}

TEST(QVStringExtensions, AddressSyntax) {
    struct Case {
        std::string_view text;
        bool v4, v6;
    };
    const Case cases[] = {
        {"192.0.2.1", true, false},
        {"0.0.0.0", true, false},
        {"255.255.255.255", true, false},
        {"256.1.1.1", false, false},
        {"1.2.3", false, false},
        {"1.2.3.4.5", false, false},
        {" 1.2.3.4", false, false},
        {"::1", false, true},
        {"::", false, true},
        {"2001:db8::1", false, true},
        {"::ffff:192.0.2.1", false, true},
        {"fe80::1%eth0", false, false},  // the conversion takes no scope
        {"[::1]", false, false},
        {"example.com", false, false},
        {"", false, false},
        {std::string_view("1.2.3.4\0x", 9), false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isValidIPv4Address(c.text), c.v4) << c.text;
        EXPECT_EQ(isValidIPv6Address(c.text), c.v6) << c.text;
        EXPECT_EQ(isValidIPAddress(c.text), c.v4 || c.v6) << c.text;
    }
}

TEST(QVStringExtensions, ASCIILowercase) {
    EXPECT_EQ(qv::detail::asciiLowercased("AZaz09-@[`{"), "azaz09-@[`{");
    // Bytes of multi-byte characters are never letters: "Ä" and "É" stay as written.
    EXPECT_EQ(qv::detail::asciiLowercased("X\xC3\x84\xC3\x89y"), "x\xC3\x84\xC3\x89y");
    EXPECT_EQ(qv::detail::asciiLowercased(std::string_view("A\0B", 3)), std::string("a\0b", 3));
    EXPECT_EQ(qv::detail::asciiLowercased(""), "");
    EXPECT_EQ(qv::detail::asciiLower('Q'), 'q');
    EXPECT_EQ(qv::detail::asciiLower('\xC3'), '\xC3');
}

}  // namespace
