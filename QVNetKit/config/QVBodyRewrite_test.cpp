#include "QVBodyRewrite.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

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

// Lines with one program (a reloaded profile, two URL patterns) may share
// its compiled filter: bodies of both, from several threads at once, each
// get their own result.
TEST(QVBodyRewrite, LinesOfOneProgramRunSideBySide) {
    auto a = make("http-response-jq ^http://a/ '.n + 1'");
    auto b = make("http-request-jq ^http://b/ '.n + 1'");
    ASSERT_TRUE(a && b);
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            auto& line = t % 2 ? *a : *b;
            for (int i = 0; i < 200; ++i) {
                const int n = t * 1000 + i;
                const std::string body = "{\"n\":" + std::to_string(n) + "}";
                if ((apply)(line, body) != std::to_string(n + 1)) ++wrong;
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

// A program that does not compile is refused every time, with the same
// reason, whether it was compiled just now or refused before.
TEST(QVBodyRewrite, ARefusedProgramIsRefusedAgainWithItsReason) {
    std::string first, again;
    EXPECT_FALSE(QVJQFilter::filterWithProgram("nosuchfunction(1)", &first));
    EXPECT_FALSE(QVJQFilter::filterWithProgram("nosuchfunction(1)", &again));
    EXPECT_NE(first.find("nosuchfunction"), std::string::npos) << first;
    EXPECT_EQ(again, first);
    EXPECT_FALSE(make("http-response-jq ^http://a/ 'nosuchfunction(1)'"));
    // The refusal is kept for that text alone: a program that defines the
    // function compiles.
    std::string error;
    EXPECT_TRUE(
        QVJQFilter::filterWithProgram("def nosuchfunction(f): f; nosuchfunction(1)", &error))
        << error;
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
