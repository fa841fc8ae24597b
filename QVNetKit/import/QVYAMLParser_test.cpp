#include "QVYAMLParser.h"

#include <gtest/gtest.h>
#include <yaml.h>

#include <limits>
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

TEST(YAMLParserTest, TaggedFloatsReadOnlyDecimalNumbers) {
    const double max = std::numeric_limits<double>::max();
    struct Case {
        const char* yaml;
        double expected;
    } cases[] = {
        {"!!float ' +2.5'", 2.5}, {"!!float .5", 0.5},     {"!!float 1.5e", 1.5},
        {"!!float 1e2x", 100.0},  {"!!float 0x10", 0.0},   {"!!float .inf", 0.0},
        {"!!float inf", 0.0},     {"!!float nan", 0.0},    {"!!float 1e999", max},
        {"!!float -1e999", -max}, {"!!float 1e-999", 0.0}, {"!!float -.", 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.yaml);
        const Json value = parse(c.yaml);
        ASSERT_TRUE(value.is_number_float()) << value;
        EXPECT_EQ(value.get<double>(), c.expected);
    }
    // Past the double range only through leading zeros, and the other way.
    EXPECT_EQ(parse("!!float 0." + std::string(400, '0') + "1").get<double>(), 0.0);
    EXPECT_EQ(parse("!!float 0." + std::string(400, '0') + "1e800").get<double>(), max);
}

TEST(YAMLParserTest, MergeKeyForms) {
    struct Case {
        const char* yaml;
        Json expected;
    } cases[] = {
        // One mapping instead of a list, and the key quoted.
        {"b: &b {x: 1, y: 1}\nm: {'<<': *b, y: 2}\n", {{"x", "1"}, {"y", "2"}}},
        // An explicit key before the merge still wins.
        {"b: &b {x: 1, y: 1}\nm: {y: 2, <<: *b}\n", {{"x", "1"}, {"y", "2"}}},
        // What is not a mapping adds nothing.
        {"b: &b {x: 1}\nm: {<<: [text, [1], *b]}\n", {{"x", "1"}}},
        {"m: {<<: text, k: v}\n", {{"k", "v"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.yaml);
        EXPECT_EQ(parse(c.yaml)["m"], c.expected);
    }
}

TEST(YAMLParserTest, LineBreaksStayInsideTheirValue) {
    auto value = parse(
        "quoted: \"a\\nb: c\\r\\n- d\"\n"
        "block: |\n  one\n  two: 2\n"
        "? \"key\\nwith: break\"\n: v\n");
    EXPECT_EQ(value, (Json{{"quoted", "a\nb: c\r\n- d"},
                           {"block", "one\ntwo: 2\n"},
                           {"key\nwith: break", "v"}}));
}

TEST(YAMLParserTest, ErrorsOfTheTable) {
    QVError error;
    EXPECT_FALSE(QVYAMLParser::parseYAMLString(static_cast<const char*>(nullptr), &error));
    EXPECT_EQ(error.domain, QVYAMLParserErrorDomain);
    EXPECT_EQ(error.code, 1);
    EXPECT_EQ(error.message, "YAML input is nil");
    EXPECT_EQ(QVYAMLParser::parseYAMLString("a: b"), (Json{{"a", "b"}}));

    EXPECT_FALSE(QVYAMLParser::parseYAMLString(std::string("ok: \xc3\x28"), &error));
    EXPECT_EQ(error.code, 2);
    EXPECT_EQ(error.message, "YAML input is not valid UTF-8");

    // A token that cannot start on the third line, fifth column.
    EXPECT_FALSE(QVYAMLParser::parseYAMLString("a: 1\nb: 2\nc:  @x\n", &error));
    EXPECT_EQ(error.code, 4);
    EXPECT_NE(error.message.find(" at line 3, column 5"), std::string::npos) << error.message;
    EXPECT_NE(error.message.rfind("found character that cannot start any token", 0),
              std::string::npos)
        << error.message;
}

std::string refused(const std::string& yaml) {
    QVError error;
    const bool failed = !QVYAMLParser::parseYAMLString(yaml, &error);
    EXPECT_TRUE(failed);
    EXPECT_EQ(error.code, 4);
    return error.message;
}

TEST(YAMLParserTest, DeepNestingIsRefused) {
    auto nested = [](int levels, const char* inner) {
        return std::string(size_t(levels), '[') + inner + std::string(size_t(levels), ']');
    };
    // 128 levels of sequences are read, 129 are not, nor far deeper ones
    // that would exhaust the stack if they were walked.
    Json inner = "x";
    for (int i = 0; i < 128; ++i) inner = Json::array({inner});
    EXPECT_EQ(parse(nested(128, "x")), inner);
    EXPECT_EQ(parse(nested(128, "")).is_array(), true);
    EXPECT_NE(refused(nested(129, "x")).find("nests or expands too far"), std::string::npos);
    EXPECT_NE(refused(nested(129, "")).find("nests or expands too far"), std::string::npos);
    EXPECT_NE(refused(nested(1000000, "x")).find("nests or expands too far"), std::string::npos);
    refused("- " + nested(1000000, "{k: "));
}

TEST(YAMLParserTest, DeepBlockNestingIsRefused) {
    std::string dashes;
    for (int i = 0; i < 1000000; ++i) dashes += "- ";
    EXPECT_NE(refused(dashes + "x").find("nests or expands too far"), std::string::npos);
    std::string blocks;
    for (int i = 0; i < 129; ++i) blocks += std::string(size_t(i), ' ') + "k:\n";
    refused(blocks);
}

TEST(YAMLParserTest, AliasBombsAndCyclesAreRefused) {
    // Nesting built from aliases counts as deeply as written out.
    std::string chain = "a0: &a0 [x]\n";
    for (int i = 1; i < 130; ++i)
        chain += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [*a" +
                 std::to_string(i - 1) + "]\n";
    refused(chain);

    // An alias inside the node it names.
    EXPECT_NE(refused("a: &a [x, *a]\n").find("nests or expands too far"), std::string::npos);
    refused("a: &a {k: *a}\n");
    refused("a: &a {<<: *a}\n");

    // Doubling aliases: 2^40 values if built.
    std::string doubling = "a0: &a0 [x, x]\n";
    for (int i = 1; i <= 40; ++i) {
        const std::string previous = "*a" + std::to_string(i - 1);
        doubling += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + previous + ", " +
                    previous + "]\n";
    }
    refused(doubling);
}

TEST(YAMLParserTest, LargeDocumentIsRefused) {
    // Larger than any profile: refused before the library loads it.
    std::string large = "k: ";
    large.resize(50u << 20, 'x');
    EXPECT_NE(refused(large).find("larger than 16 MB"), std::string::npos);
}

TEST(YAMLParserTest, LongTextWithMultibyteCharactersReadsWhole) {
    std::string yaml;
    Json expected = Json::object();
    for (int i = 0; i < 3000; ++i) {
        const std::string key = "ключ" + std::to_string(i);
        yaml += key + ": \"値 😀 " + std::to_string(i) + "\"\n";
        expected[key] = "値 😀 " + std::to_string(i);
    }
    EXPECT_EQ(parse(yaml), expected);
}

TEST(YAMLParserTest, NodeAndScalarConversion) {
    auto withDocument = [](const std::string& yaml, auto&& body) {
        yaml_parser_t parser;
        ASSERT_TRUE(yaml_parser_initialize(&parser));
        yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(yaml.data()),
                                     yaml.size());
        yaml_document_t document;
        ASSERT_TRUE(yaml_parser_load(&parser, &document));
        body(&document);
        yaml_document_delete(&document);
        yaml_parser_delete(&parser);
    };
    withDocument("a: [!!int 5, ~]\nb: &b {c: d}\ne: *b\n", [](yaml_document_t* document) {
        yaml_node_t* root = yaml_document_get_root_node(document);
        EXPECT_EQ(QVYAMLParser::objectForNode(root, document),
                  (Json{{"a", {5, nullptr}}, {"b", {{"c", "d"}}}, {"e", {{"c", "d"}}}}));
        EXPECT_EQ(QVYAMLParser::objectForNode(nullptr, document), nullptr);
        EXPECT_EQ(QVYAMLParser::objectForScalarNode(root), nullptr);
        EXPECT_EQ(QVYAMLParser::objectForScalarNode(nullptr), nullptr);
        yaml_node_t* key = yaml_document_get_node(document, root->data.mapping.pairs.start->key);
        EXPECT_EQ(QVYAMLParser::objectForScalarNode(key), "a");
        // A node that does not belong to the document.
        yaml_node_t stray = *key;
        EXPECT_EQ(QVYAMLParser::objectForNode(&stray, document), nullptr);
    });
    withDocument("a: &a [x, *a]\n", [](yaml_document_t* document) {
        EXPECT_EQ(QVYAMLParser::objectForNode(yaml_document_get_root_node(document), document),
                  nullptr);
    });
}

}  // namespace

// Mappings used as keys of keys: each level escapes the one below again, so
// their text would double per level; past a bound the document is refused.
TEST(YAMLParserTest, KeysNestedInKeysAreBounded) {
    QVError error;
    auto small = QVYAMLParser::parseYAMLString("? {a: 1}\n: v\n", &error);
    ASSERT_TRUE(small);
    EXPECT_EQ(*small, (nlohmann::json{{"{\"a\":\"1\"}", "v"}}));
    std::string text = "x";
    for (int i = 0; i < 40; ++i) text = "{? " + text + " : v}";
    EXPECT_FALSE(QVYAMLParser::parseYAMLString(text, &error));
    EXPECT_EQ(error.code, 4);
    EXPECT_EQ(error.message, "YAML mapping key is too long");
}
