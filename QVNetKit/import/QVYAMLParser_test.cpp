#include "QVYAMLParser.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::json;

Json parse(const std::string& text) {
    QVError error;
    auto value = QVYAMLParser::parseYAMLString(text, &error);
    EXPECT_TRUE(value) << error.message;
    return value.value_or(Json("(failed)"));
}

TEST(YAMLParserTest, ScalarsStayTextUnlessTagged) {
    struct Case {
        const char* yaml;
        Json expected;
    } cases[] = {
        {"", nullptr},
        {"# only a comment\n\n", nullptr},
        {"a: true\nb: on\nc: 7890\nd: 1.5\ne:\n",
         {{"a", "true"}, {"b", "on"}, {"c", "7890"}, {"d", "1.5"}, {"e", ""}}},
        {"[!!bool yes, !!bool on, !!bool TRUE, !!bool off, !!bool no]", {1, 1, 1, 0, 0}},
        {"[!!int 0x10, !!int 99999999999999999999, !!int -12abc, !!int x]", {0, INT64_MAX, -12, 0}},
        {"[!!float 2.5e1, !!float nope]", {25.0, 0.0}},
        {"[NULL, Null, ~, 'null', !!null value]", {nullptr, nullptr, nullptr, nullptr, nullptr}},
        {"{!!int 7: a, 'k': b}", {{"7", "a"}, {"k", "b"}}},
        {"a: 1\na: 2\n", {{"a", "2"}}},
        {"--- first\n--- second\n", "first"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.yaml);
        EXPECT_EQ(parse(c.yaml), c.expected);
    }
}

TEST(YAMLParserTest, MergeKeysAndAliases) {
    auto value = parse(
        "base: &base {x: 1, y: 1}\n"
        "other: &other {y: 2, z: 2}\n"
        "m:\n  w: 0\n  <<: [*base, *other]\n  x: own\n"
        "copy: *base\n");
    EXPECT_EQ(value["m"], (Json{{"w", "0"}, {"x", "own"}, {"y", "1"}, {"z", "2"}}));
    EXPECT_EQ(value["copy"], (Json{{"x", "1"}, {"y", "1"}}));
}

TEST(YAMLParserTest, FailuresCarryTheirPosition) {
    QVError error;
    EXPECT_FALSE(QVYAMLParser::parseYAMLString("a: 1\nb: 2\nc: [1, 2\n", &error));
    EXPECT_EQ(error.domain, QVYAMLParserErrorDomain);
    EXPECT_EQ(error.code, 4);
    EXPECT_NE(error.message.find(" at line "), std::string::npos) << error.message;
    EXPECT_FALSE(QVYAMLParser::parseYAMLString("a: *missing\n", &error));
    EXPECT_EQ(error.code, 4);
    EXPECT_FALSE(QVYAMLParser::parseYAMLString(std::string("a: \xff\xfe\n"), &error));
    EXPECT_EQ(error.code, 2);

    // An alias bomb expands past the bound and is refused, not built.
    std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
    for (int i = 1; i < 9; ++i)
        bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" +
                std::string("*a" + std::to_string(i - 1) + ", ") + "*a" + std::to_string(i - 1) +
                ", *a" + std::to_string(i - 1) + ", *a" + std::to_string(i - 1) + ", *a" +
                std::to_string(i - 1) + ", *a" + std::to_string(i - 1) + ", *a" +
                std::to_string(i - 1) + ", *a" + std::to_string(i - 1) + "]\n";
    EXPECT_FALSE(QVYAMLParser::parseYAMLString(bomb, &error));
    EXPECT_NE(error.message.find("expands too far"), std::string::npos) << error.message;
    std::string deep(200, '[');
    EXPECT_FALSE(QVYAMLParser::parseYAMLString(deep + std::string(200, ']'), &error));
}

}  // namespace
