#include "QVUtils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <set>

#include "Dispatch.h"
#include "QVQueueManager.h"
#include "QVRegularExpression.h"

namespace {

using Strings = std::vector<std::string>;
using Bytes = std::vector<uint8_t>;

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(QVUtilsStrings, SplitOnce) {
    struct Case {
        std::optional<std::string_view> text;
        std::string_view separator;
        Strings expected;
    };
    const Case cases[] = {
        {"key=value", "=", {"key", "value"}},
        {"a=b=c", "=", {"a", "b=c"}},  // the second separator stays in the rest
        {"novalue", "=", {"novalue"}},
        {"", "=", {""}},
        {std::nullopt, "=", {}},
        {"=", "=", {"", ""}},
        {"k=", "=", {"k", ""}},
        {"=v", "=", {"", "v"}},
        {"a, b, c", ", ", {"a", "b, c"}},  // multi-character separator
        {"a,,b", ",,", {"a", "b"}},
        {"abc", "", {"abc"}},
        {"x = y", "=", {"x ", " y"}},  // no trimming here
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QVUtils::stringSplitOnce(c.text, c.separator), c.expected)
            << (c.text ? std::string(*c.text) : "<nil>");
    }
}

TEST(QVUtilsStrings, RemoveFirstAndLastSpace) {
    struct Case {
        std::string_view text;
        std::string_view expected;
    };
    const Case cases[] = {
        {"  foo   bar  ", "foo   bar"},
        {"\tfoo\t", "\tfoo\t"},  // only U+0020 is trimmed
        {" \tfoo\n ", "\tfoo\n"},
        {"    ", ""},
        {"", ""},
        {"plain", "plain"},
        {" a b c ", "a b c"},
        {" \xC2\xA0x\xC2\xA0 ", "\xC2\xA0x\xC2\xA0"},  // no-break space is not U+0020
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QVUtils::stringByRemovingFirstAndLastSpace(c.text), c.expected)
            << "[" << c.text << "]";
    }
}

TEST(QVUtilsStrings, ValueForURLKey) {
    const std::vector<QVURLQueryItem> items = {
        {"a", "1"}, {"flag", std::nullopt}, {"A", "upper"}, {"a", "2"}};
    EXPECT_EQ(QVUtils::valueForURLKey("a", items), "1");  // first wins
    EXPECT_EQ(QVUtils::valueForURLKey("A", items), "upper");
    EXPECT_EQ(QVUtils::valueForURLKey("flag", items), std::nullopt);
    EXPECT_EQ(QVUtils::valueForURLKey("missing", items), std::nullopt);
    EXPECT_EQ(QVUtils::valueForURLKey("a", {}), std::nullopt);
}

TEST(QVUtilsIdentity, NameAndVersion) {
    QVUtils::setAppName(std::nullopt);
    QVUtils::setAppVersion(std::nullopt);
    EXPECT_EQ(QVUtils::appName(), "QVNetKit");
    EXPECT_EQ(QVUtils::appVersion(), "");
    EXPECT_EQ(QVUtils::appNameVersion(), "QVNetKit");

    QVUtils::setAppName("Veyra");
    QVUtils::setAppVersion("1.2");
    EXPECT_EQ(QVUtils::appName(), "Veyra");
    EXPECT_EQ(QVUtils::appNameVersion(), "Veyra 1.2");

    QVUtils::setAppName("");
    EXPECT_EQ(QVUtils::appName(), "QVNetKit");
    EXPECT_EQ(QVUtils::appNameVersion(), "QVNetKit 1.2");

    QVUtils::setAppName(std::nullopt);
    QVUtils::setAppVersion(std::nullopt);
    EXPECT_EQ(QVUtils::logSection(), int64_t{1} << 16);
}

TEST(QVUtilsStrings, IsPureNum) {
    struct Case {
        std::optional<std::string_view> text;
        bool expected;
    };
    const Case cases[] = {
        {"42", true},
        {"-7", true},
        {"+7", true},
        {" 12 \n", true},
        {"\t0\r", true},
        {"007", true},
        {"\xC2\xA0"
         "5",
         true},                          // no-break space
        {"99999999999999999999", true},  // too large still reads as one integer
        {"", false},
        {"   ", false},
        {"-", false},
        {"1.5", false},
        {"12a", false},
        {"a12", false},
        {"1 2", false},
        {"- 1", false},
        {"0x10", false},
        {"\xFF"
         "1",
         false},  // not UTF-8
        {"\xE3\x80\x80"
         "8\xE2\x80\xA8",
         true},  // ideographic space, line separator
        {"\xC0\xA0"
         "8",
         false},  // an overlong space is no space
        {std::nullopt, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QVUtils::isPureNum(c.text), c.expected)
            << (c.text ? std::string(*c.text) : "<nil>");
    }
}

TEST(QVUtilsStrings, AndArray) {
    const Strings a = {"x", "y", "z", "y"};
    EXPECT_EQ(QVUtils::andArray(a, Strings{"y", "z"}), (Strings{"y", "z", "y"}));
    EXPECT_EQ(QVUtils::andArray(a, Strings{"q"}), Strings{});
    EXPECT_EQ(QVUtils::andArray(a, Strings{}), Strings{});
    EXPECT_EQ(QVUtils::andArray(Strings{}, a), Strings{});
}

TEST(QVUtilsBase64, Encode) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(QVUtils::base64Encode(plain), encoded);
        EXPECT_EQ(QVUtils::base64EncodeData(bytesOf(plain)), encoded);
    }
    const Bytes binary = {0xFB, 0xFF, 0xBF, 0x00};
    EXPECT_EQ(QVUtils::base64EncodeData(binary), "+/+/AA==");
    // No line breaks however long the input.
    EXPECT_EQ(QVUtils::base64Encode(std::string(200, 'a')).find('\n'), std::string::npos);
}

TEST(QVUtilsBase64, DecodeData) {
    struct Case {
        std::string_view text;
        bool urlSafe;
        bool padding;
        std::optional<Bytes> expected;
    };
    const Case cases[] = {
        {"YWJj", false, true, bytesOf("abc")},
        {"YWJ", false, true, bytesOf("ab")},  // padding restored
        {"YQ", false, true, bytesOf("a")},
        {"YWJ", false, false, std::nullopt},  // no padding, none restored
        {"YWJ=", false, false, bytesOf("ab")},
        {"", false, true, Bytes{}},
        {"-_-_", true, true, Bytes{0xFB, 0xFF, 0xBF}},
        {"+/+/", true, true, Bytes{0xFB, 0xFF, 0xBF}},  // standard characters still read
        {"-_-_", false, true, Bytes{}},                 // "-" and "_" ignored when not URL-safe
        {"YW\nJj", false, true, bytesOf("abc")},        // unknown characters ignored
        {"YW Jj\r\n", false, true, bytesOf("abc")},
        // Line-broken text: padding counts the line feeds, so it may run long.
        {"YWJj\nZGVm", false, true, bytesOf("abcdef")},
        {"YWJj\nZGVm\nZw==", false, true, bytesOf("abcdefg")},
        {"YWJj\nZg", false, true, std::nullopt},  // one "=" restored, two needed
        {"YQ==YQ==", false, true, std::nullopt},  // data after padding
        {"Y", false, true, std::nullopt},         // one character cannot form a byte
        {"YWJjZ", false, true, std::nullopt},
        {"====", false, true, Bytes{}},
        {"!!!!", false, true, Bytes{}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QVUtils::base64DecodeData(c.text, c.urlSafe, c.padding), c.expected)
            << c.text << " urlSafe=" << c.urlSafe << " padding=" << c.padding;
    }
    EXPECT_EQ(QVUtils::base64DecodeData("YWJ", false), bytesOf("ab"));  // padding by default
}

TEST(QVUtilsBase64, DecodeStrictRefusesAnythingButPaddedStandardText) {
    const std::pair<std::string_view, std::optional<Bytes>> cases[] = {
        {"", Bytes{}},
        {"YWJj", bytesOf("abc")},
        {"YWI=", bytesOf("ab")},
        {"YQ==", bytesOf("a")},
        {"+/+/", Bytes{0xFB, 0xFF, 0xBF}},
        {"YWJ", std::nullopt},       // a missing pad
        {"YW\nJj", std::nullopt},    // a line break
        {"YW Jj", std::nullopt},
        {"-_-_", std::nullopt},      // the URL-safe alphabet
        {"YQ=a", std::nullopt},      // data after a pad
        {"Y===", std::nullopt},
        {"YQ==YQ==", std::nullopt},  // padding before the end
        {"\xC3\xA9==", std::nullopt},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(QVUtils::base64DecodeStrict(text), expected) << text;
}

TEST(QVUtilsBase64, DecodeText) {
    const std::string withBreaks = QVUtils::base64Encode("line1\nline2\n");
    EXPECT_EQ(QVUtils::base64Decode(withBreaks, false), "line1line2");
    EXPECT_EQ(QVUtils::base64Decode(withBreaks, false, false), "line1\nline2\n");
    // Line feeds of the input are not text: they are ignored by the decoder.
    EXPECT_EQ(QVUtils::base64Decode("YW\nJj", false, false), "abc");
    EXPECT_EQ(QVUtils::base64Decode("_w", true), std::nullopt);  // 0xFF is not UTF-8
    EXPECT_EQ(QVUtils::base64Decode("Y", false), std::nullopt);
    EXPECT_EQ(QVUtils::base64Decode(QVUtils::base64Encode("h\xC3\xA9"), true), "h\xC3\xA9");
}

TEST(QVUtilsRandom, Strings) {
    const std::string lower = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    const std::string upper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    const std::string s = QVUtils::randomStringWithLength(4000);
    ASSERT_EQ(s.size(), 4000u);
    EXPECT_EQ(s.find_first_not_of(lower), std::string::npos);
    // 4000 draws from 62 characters leave none unused unless the draw is broken.
    EXPECT_EQ(std::set<char>(s.begin(), s.end()).size(), 62u);
    const std::string u = QVUtils::randomUppercaseStringWithLength(2000);
    ASSERT_EQ(u.size(), 2000u);
    EXPECT_EQ(u.find_first_not_of(upper), std::string::npos);
    EXPECT_EQ(std::set<char>(u.begin(), u.end()).size(), 36u);
    for (int64_t n : {0, -1, -100}) {
        EXPECT_EQ(QVUtils::randomStringWithLength(n), "");
        EXPECT_EQ(QVUtils::randomUppercaseStringWithLength(n), "");
    }
}

TEST(QVUtilsRandom, DataAndRanges) {
    for (int64_t n : {int64_t{0}, int64_t{-1}, int64_t{16385}, INT64_MAX}) {
        EXPECT_EQ(QVUtils::randomDataWithLength(n), std::nullopt) << n;
    }
    for (int64_t n : {1, 16, 16384}) {
        auto data = QVUtils::randomDataWithLength(n);
        ASSERT_TRUE(data) << n;
        EXPECT_EQ(data->size(), static_cast<size_t>(n));
    }
    EXPECT_NE(QVUtils::randomDataWithLength(32), QVUtils::randomDataWithLength(32));

    // Version 4, RFC variant, upper-case canonical text.
    const std::string uuid = QVUtils::newUUIDString();
    ASSERT_EQ(uuid.size(), 36u);
    for (size_t i = 0; i < uuid.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            EXPECT_EQ(uuid[i], '-');
        } else {
            EXPECT_TRUE(std::isdigit(uint8_t(uuid[i])) || (uuid[i] >= 'A' && uuid[i] <= 'F'));
        }
    }
    EXPECT_EQ(uuid[14], '4');
    EXPECT_NE(std::string("89AB").find(uuid[19]), std::string::npos);
    EXPECT_NE(uuid, QVUtils::newUUIDString());

    EXPECT_EQ(QVUtils::randomIn({7, 0}), 7u);
    EXPECT_EQ(QVUtils::randomIn({7, 1}), 7u);
    std::set<uint64_t> seen;
    for (int i = 0; i < 400; ++i) {
        const uint64_t v = QVUtils::randomIn({100, 4});
        ASSERT_GE(v, 100u);
        ASSERT_LT(v, 104u);
        seen.insert(v);
    }
    EXPECT_EQ(seen.size(), 4u);

    EXPECT_EQ(QVUtils::paddingDataWithLength(3), (Bytes{0, 0, 0}));
    EXPECT_EQ(QVUtils::paddingDataWithLength(0), Bytes{});
    EXPECT_EQ(QVUtils::paddingDataWithLength(-5), Bytes{});
}

TEST(QVUtilsByteOrder, Packing) {
    EXPECT_EQ(QVUtils::byteFromUInt8(0xAB), Bytes{0xAB});
    EXPECT_EQ(QVUtils::bytesFromUInt16(0x0102), (Bytes{1, 2}));
    EXPECT_EQ(QVUtils::bytesFromUInt16(0x0102, true), (Bytes{1, 2}));
    EXPECT_EQ(QVUtils::bytesFromUInt16(0x0102, false), (Bytes{2, 1}));
    EXPECT_EQ(QVUtils::bytesFromUInt32(1), (Bytes{0, 0, 0, 1}));
    EXPECT_EQ(QVUtils::bytesFromUInt32(1, true), (Bytes{0, 0, 0, 1}));
    EXPECT_EQ(QVUtils::bytesFromUInt32(1, false), (Bytes{1, 0, 0, 0}));
    EXPECT_EQ(QVUtils::bytesFromUInt64(0x0102030405060708ull), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(QVUtils::bytesFromUInt64(0x0102030405060708ull, false),
              (Bytes{8, 7, 6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(QVUtils::bytesFromIPv6UInt32({0x00010203, 0x04050607, 0x08090A0B, 0x0C0D0E0F}),
              (Bytes{0x0F, 0x0E, 0x0D, 0x0C, 0x0B, 0x0A, 0x09, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03,
                     0x02, 0x01, 0x00}));
}

TEST(QVUtilsByteOrder, Reading) {
    EXPECT_EQ(QVUtils::uint8FromBytes(Bytes{}), 0);
    EXPECT_EQ(QVUtils::uint8FromBytes(Bytes{9, 8}), 9);

    struct Case16 {
        Bytes data;
        uint16_t big, little;
    };
    const Case16 cases16[] = {
        {{1, 2}, 258, 513},    {{0xFF, 0x00}, 0xFF00, 0x00FF}, {{1, 2, 3}, 0xFFFF, 0xFFFF},
        {{1}, 0xFFFF, 0xFFFF}, {{}, 0xFFFF, 0xFFFF},
    };
    for (const auto& c : cases16) {
        EXPECT_EQ(QVUtils::uint16FromBytes(c.data), c.big);
        EXPECT_EQ(QVUtils::uint16FromBytes(c.data, true), c.big);
        EXPECT_EQ(QVUtils::uint16FromBytes(c.data, false), c.little);
    }

    EXPECT_EQ(QVUtils::uint32FromBytes(Bytes{0, 0, 1, 2}), 258u);
    EXPECT_EQ(QVUtils::uint32FromBytes(Bytes{0, 0, 1, 2}, true), 258u);
    EXPECT_EQ(QVUtils::uint32FromBytes(Bytes{0, 0, 1, 2}, false), 0x02010000u);
    EXPECT_EQ(QVUtils::uint32FromBytes(Bytes{1, 2, 3, 4, 5}), 0x01020304u);  // first four
    // Reversed reads the reversed data's first four bytes: the last four, big-endian.
    EXPECT_EQ(QVUtils::uint32FromBytes(Bytes{9, 1, 2, 3, 4}, true), 0x01020304u);
    EXPECT_EQ(QVUtils::uint32FromBytes(Bytes{1, 2, 3}), 0xFFFFFFFFu);
    EXPECT_EQ(QVUtils::uint32FromBytes(Bytes{1, 2, 3}, false), 0xFFFFFFFFu);

    EXPECT_EQ(QVUtils::QV_DataWithReverse(Bytes{1, 2, 3}), (Bytes{3, 2, 1}));
    EXPECT_EQ(QVUtils::dataWithReverse(Bytes{1, 2, 3}), (Bytes{3, 2, 1}));
    EXPECT_EQ(QVUtils::dataWithReverse(Bytes{}), Bytes{});
}

TEST(QVUtilsByteOrder, OctetsValue) {
    const std::pair<std::string_view, int64_t> cases[] = {
        {"1F", 31},
        {"ff", 255},
        {"10zz", 16},  // reading stops at the first non-hex character
        {"", 0},
        {"zz", 0},
        {" 1", 0},
        {"-1", 0},
        {"0x10", 0},  // as after "0x": the second "x" stops the reading
        {"7fffffffffffffff", INT64_MAX},
        {"8000000000000000", INT64_MAX},  // saturates instead of wrapping
        {"ffffffffffffffffff", INT64_MAX},
        {"\xFF"
         "1",
         0},  // not UTF-8
    };
    for (const auto& [text, value] : cases) {
        EXPECT_EQ(QVUtils::octetsValueFromData(bytesOf(text)), value) << text;
    }
}

TEST(QVUtilsHex, Texts) {
    EXPECT_EQ(QVUtils::hexStringOfData(Bytes{0x00, 0xAB, 0x1F}), "00AB1F");
    EXPECT_EQ(QVUtils::hexStringOfData(Bytes{}), "");
    EXPECT_EQ(QVUtils::dataToBitString(Bytes{0x80, 0x05}), "1000000000000101");
    EXPECT_EQ(QVUtils::dataToBitString(Bytes{}), "");

    const std::pair<std::string_view, Bytes> lenient[] = {
        {"0x1F", {0x00, 0x1F}},  // the 0 pairs with the x
        {"ab 12", {0xAB, 0x12}},
        {"abc", {0xAB}},  // a lone last character is ignored
        {"AB", {0xAB}},
        {"a?", {0x0A}},
        {"zzab", {0xAB}},
        {"z", {}},
        {"", {}},
        {"a", {}},
        {"a\xC3\xA9"
         "b",
         {0x0A}},  // a digit pairs with a multi-byte character
        {"\xC3\xA9"
         "12",
         {0x12}},
    };
    for (const auto& [text, bytes] : lenient) {
        EXPECT_EQ(QVUtils::dataFromHexString(text), bytes) << text;
    }
}

TEST(QVUtilsUTF8, Clean) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"plain ascii", "plain ascii"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"a\xFF"
         "b",
         "ab"},
        {"a\x80\x80"
         "b",
         "ab"},                    // stray continuation bytes
        {"\xC0\xAF", ""},          // overlong
        {"\xE0\x80\xAF", ""},      // overlong three-byte form
        {"\xED\xA0\x80", ""},      // surrogate
        {"\xF4\x90\x80\x80", ""},  // above U+10FFFF
        {"x\xE2\x82"
         "A",
         "xA"},                        // broken sequence, the next character kept
        {"x\xE2\x82", "x"},            // incomplete at the end
        {"\xC3\xC3\xA9", "\xC3\xA9"},  // a lead byte followed by a valid sequence
        {std::string_view("a\0b", 3), std::string_view("a\0b", 3)},
        {"", ""},
    };
    for (const auto& [in, out] : cases) {
        const Bytes cleaned = QVUtils::cleanUTF8(bytesOf(in));
        EXPECT_EQ(cleaned, bytesOf(out)) << QVUtils::hexStringOfData(bytesOf(in));
        EXPECT_LE(cleaned.size(), in.size());
        // Well-formed exactly when cleaning keeps every byte.
        EXPECT_EQ(QVUtils::isValidUTF8(in), in == out) << QVUtils::hexStringOfData(bytesOf(in));
    }
}

TEST(QVUtilsMatching, Like) {
    struct Case {
        std::string_view text, pattern;
        bool expected;
    };
    const Case cases[] = {
        {"abc", "a?c", false},  // no star: plain equality
        {"a?c", "a?c", true},
        {"abc", "a*", true},
        {"abc", "*", true},
        {"abc", "*c", true},
        {"abc", "a*c", true},
        {"abc", "a*b", false},
        {"abc", "a?*", true},
        {"ac", "a?*c", false},
        {"ABC", "a*", false},  // case-sensitive
        {"abc", "abc", true},
        {"", "*", false},  // empty text never matches
        {"www.example.com", "*.example.com", true},
        {"example.com", "*.example.com", false},
        {"a.b.example.com", "*.example.com", true},
        {"xyz", "x*y*z*", true},
        {"\xF0\x9F\x98\x80x", "??x*", true},  // "?" is one UTF-16 code unit
        {"\xF0\x9F\x98\x80x", "?x*", false},
        {"\xE2\x82x", "?x*", true},  // a broken sequence is one character
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QVUtils::stringLike(c.text, c.pattern), c.expected)
            << c.text << " LIKE " << c.pattern;
        const QVLikePredicate predicate(c.pattern);
        EXPECT_EQ(QVUtils::stringLike(c.text, c.pattern, &predicate), c.expected)
            << c.text << " LIKE (compiled) " << c.pattern;
    }
    EXPECT_FALSE(QVUtils::stringLike("abc", "a*", nullptr));
}

TEST(QVUtilsMatching, RegexForWildcard) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"*.a.b", "(.*)\\.a\\.b"},
        {"a?c", "a.c"},
        {"plain", "plain"},
        {"a+b[1]", "a+b[1]"},  // other characters keep their meaning
        {"", ""},
    };
    for (const auto& [wildcard, regex] : cases) {
        EXPECT_EQ(QVUtils::regexForWildcard(wildcard), regex);
    }
    EXPECT_FALSE(QVUtils::useNSPredicate());
}

TEST(QVUtilsMatching, WholeTextMatch) {
    struct Case {
        std::string_view text, regex;
        bool expected;
    };
    const Case cases[] = {
        {"X.A.B", "(.*)\\.a\\.b", true},  // case-insensitive
        {"x.a.b.c", "(.*)\\.a\\.b", false},
        {"zx.a.b", "(.*)\\.a\\.b", true},
        {"abc", "b", false},    // one match, but not the whole text
        {"abab", "ab", false},  // two matches
        {"abc", "[a-c]+", true},
        {"", ".*", false},
        {"abc", "(", false},  // does not compile
        // "." takes a whole code point; the match length counts its two
        // UTF-16 code units against the text's.
        {"\xF0\x9F\x98\x80", ".", true},
        {"\xF0\x9F\x98\x80", "..", false},
        {"h\xC3\xA9llo", "h.llo", true},
        // A pattern that can also match empty text finds a second, empty
        // match at the end, so it never passes the one-match rule.
        {"abc", "(.*)", false},
        {"abc", "abc|", false},
        // A broken sequence reads as one replacement character, the same for
        // the expression and for the length check.
        {"\xE2\x82x", ".x", true},
        {"\xE2\x82x", "..x", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QVUtils::stringMatch(c.text, c.regex), c.expected) << c.text << " ~ " << c.regex;
    }

    const auto sensitive = QVRegularExpression::create("(.*)\\.a\\.b");
    ASSERT_TRUE(sensitive);
    EXPECT_TRUE(QVUtils::stringMatchExpression("x.a.b", sensitive.get()));
    EXPECT_FALSE(QVUtils::stringMatchExpression("X.A.B", sensitive.get()));  // caller's options
    EXPECT_FALSE(QVUtils::stringMatchExpression("", sensitive.get()));
    EXPECT_FALSE(QVUtils::stringMatchExpression("x.a.b", nullptr));
}

TEST(QVUtilsQueues, RunBlockInQueue) {
    const auto queue = QVQueueManager::createQueueWithLabel("QVUtilsTest.run");
    QVUtils::runBlockInQueue(queue, nullptr);  // nothing happens
    QVUtils::runBlockInQueue(queue, nullptr, true);

    bool ranOnQueue = false;
    QVUtils::runBlockInQueue(queue, [&] { ranOnQueue = QVQueueManager::isCurrentQueue(queue); });
    EXPECT_TRUE(ranOnQueue);

    // From the queue itself the synchronous form runs inline instead of
    // waiting on itself.
    std::vector<int> order;
    QVUtils::runBlockInQueue(queue, [&] {
        order.push_back(1);
        QVUtils::runBlockInQueue(queue, [&] { order.push_back(2); });
        order.push_back(3);
    });
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));

    // The asynchronous form runs after the current block, even from the queue.
    std::vector<int> asyncOrder;
    qv::dispatch::Semaphore done;
    QVUtils::runBlockInQueue(queue, [&] {
        QVUtils::runBlockInQueue(
            queue,
            [&] {
                asyncOrder.push_back(2);
                done.signal();
            },
            true);
        asyncOrder.push_back(1);
    });
    done.wait();
    EXPECT_EQ(asyncOrder, (std::vector<int>{1, 2}));

    // No queue means the shared processing queue.
    bool onShared = false;
    QVUtils::runBlockInQueue(nullptr, [&] { onShared = QVQueueManager::onQueue(); });
    EXPECT_TRUE(onShared);
}

TEST(QVUtilsUsage, MemoryAndCPU) {
    const double memory = QVUtils::memoryUasge();
    EXPECT_GT(memory, 0.0);
    EXPECT_LT(memory, 1024.0 * 1024.0);
    // Some work between samples; the figure is a percentage over all threads.
    volatile uint64_t sink = 0;
    for (uint64_t i = 0; i < 2000000; ++i) sink = sink + i;
    const double first = QVUtils::cpuUsage();
    const double second = QVUtils::cpuUsage();
    EXPECT_GE(first, 0.0);
    EXPECT_GE(second, 0.0);
}

}  // namespace
