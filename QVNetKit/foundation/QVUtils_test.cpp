#include "QVUtils.h"

#include <gtest/gtest.h>

namespace {

using Strings = std::vector<std::string>;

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

}  // namespace
