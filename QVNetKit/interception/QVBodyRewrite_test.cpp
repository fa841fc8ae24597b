#include "QVBodyRewrite.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

std::shared_ptr<QVBodyRewrite> make(const std::string& line) {
    return QVLine::createWithString<QVBodyRewrite>(line);
}

std::string apply(const QVBodyRewrite& r, const std::string& body) {
    auto out = r.applyToData(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
    return std::string(out.begin(), out.end());
}

}  // namespace

TEST(QVBodyRewrite, LineForms) {
    struct Case {
        const char* line;
        const char* written;  // nullptr: refused
        uint64_t type;
    } cases[] = {
        {"^http://a/ regex \"x\" \"y\"", "^http://a/ response regex \"x\" \"y\"", 0},
        {"http-request ^http://a/ \"x\" \"\" // c", "^http://a/ request regex \"x\" \"\" // c", 1},
        {"http-response ^http://a/ regex x", nullptr, 0},
        {"^http://a/ response notregex x y", nullptr, 0},
        {"^http://a/ response regex x y z", "^http://a/ response regex \"x\" \"y\"", 0},
        {"^http://a/ response regex \"\\\"ads\\\":true\" \"\\\"ads\\\":false\"",
         "^http://a/ response regex \"\\\"ads\\\":true\" \"\\\"ads\\\":false\"", 0},
        {"^http://a/ response regex x y ( z w v",
         "^http://a/ response regex \"x\" \"y\" \"w\" \"v\"", 0},
        {"^http://a/ jsonpath-response jsonpath $.a",
         "^http://a/ jsonpath-response jsonpath \"$.a\" null", 2},
        {"^http://a/ jsonpath-request jsonpath $.a \"123\"",
         "^http://a/ jsonpath-request jsonpath \"$.a\" 123", 3},
        {"^http://a/ jsonpath-response jsonpath $.a {\"k\": [1, 2]}",
         "^http://a/ jsonpath-response jsonpath \"$.a\" {\"k\":[1,2]}", 2},
        {"^http://a/ jsonpath-response path $.a 1", nullptr, 0},
        {"http-response-jq ^http://a/ 'del(.ads) # kept' # dropped",
         "http-response-jq ^http://a/ 'del(.ads) # kept' // dropped", 4},
        {"http-request-jq ^http://a/ 'not a (program'", nullptr, 0},
        {"http-request-jq ^http://a/", nullptr, 0},
        {"^http://a/ \"unterminated", nullptr, 0},
        {"# only a comment", nullptr, 0},
    };
    for (const auto& k : cases) {
        auto r = make(k.line);
        if (!k.written) {
            EXPECT_FALSE(r) << k.line;
            continue;
        }
        ASSERT_TRUE(r) << k.line;
        EXPECT_EQ(r->type, k.type) << k.line;
        EXPECT_EQ(r->toString(), k.written) << k.line;
    }
}

TEST(QVBodyRewrite, JQRuns) {
    auto r = make("http-response-jq ^http://a/ '.items[] | .id'");
    ASSERT_TRUE(r);
    EXPECT_EQ(apply(*r, "{\"items\":[{\"id\":1},{\"id\":\"b\"}]}"), "1\n\"b\"");
    EXPECT_EQ(apply(*r, "not json"), "not json");
    EXPECT_EQ(apply(*r, "{\"items\":3}"), "{\"items\":3}");  // a runtime error leaves it alone
    auto empty = make("http-response-jq ^http://a/ 'empty'");
    ASSERT_TRUE(empty);
    EXPECT_EQ(apply(*empty, "{}"), "{}");
    EXPECT_EQ(QVBodyRewrite::compactJSONStringOfContainer(nlohmann::json::parse("{\"a\":\"b c\"}")),
              "{\"a\":\"b\\u0020c\"}");
}
