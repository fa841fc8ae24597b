#include "QVBodyRewrite.h"
#include "JQTestSupport.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <cerrno>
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

TEST(QVBodyRewrite, RegularExpressionAndJSONPathBodies) {
    struct Case {
        std::string line;
        std::string body;
        std::string result;
    } cases[] = {
        {"^http://a/ response regex \"(\\w+)@(\\w+)\" \"$2 at $1\"", "mail bob@host now",
         "mail host at bob now"},
        {"^http://a/ request regex \"AD\" \"\" \"x+\" \"\\$1\"", "ad xx Ad ba", " $1  ba"},
        {"http-response ^http://a/ \"a\" \"b\" \"bb\" \"c\"", "aab", "cb"},
        {"^http://a/ response regex \"a\" \"b\"", std::string("a\xff"), std::string("a\xff")},
        {"^http://a/ response regex \"(a|aa)*c\" \"x\"", std::string(40, 'a'),
         std::string(40, 'a')},
        {"^http://a/ response regex \"\" \"-\"", "ab", "-a-b-"},
        // Every position taking a long template would pass the output cap.
        {"^http://a/ response regex \"\" \"" + std::string(600, 'x') + "\"",
         std::string(2000, 'a'), std::string(2000, 'a')},
        {"^http://a/ jsonpath-response jsonpath $.a.b 5", R"({"a":{"b":1},"c":[1, 2]})",
         R"({"a":{"b":5},"c":[1,2]})"},
        {"^http://a/ jsonpath-response jsonpath $.x 5", R"({ "a" : 1 })", R"({"a":1,"x":5})"},
        {"^http://a/ jsonpath-response jsonpath $.items[*].ad", R"({"items":[{"ad":1,"k":2},{}]})",
         R"({"items":[{"k":2},{}]})"},
        {"^http://a/ jsonpath-response jsonpath $.a {\"k\": [1, 2]}", R"({"a":0})",
         R"({"a":{"k":[1,2]}})"},
        {"^http://a/ jsonpath-response jsonpath $ 5", R"({"a":0})", R"({"a":0})"},
        {"^http://a/ jsonpath-response jsonpath $ [1]", R"({"a":0})", "[1]"},
        {"^http://a/ jsonpath-response jsonpath $.a 1", "\"text\"", "\"text\""},
        {"^http://a/ jsonpath-response jsonpath $.a 1", "not json", "not json"},
        {"^http://a/ jsonpath-response jsonpath $.a 1", std::string(300, '[') + std::string(300, ']'),
         std::string(300, '[') + std::string(300, ']')},
        {"^http://a/ jsonpath-response jsonpath nopath 1", R"({"a": 0})", R"({"a": 0})"},
    };
    for (const auto& c : cases) {
        auto r = make(c.line);
        ASSERT_TRUE(r) << c.line;
        EXPECT_EQ((apply)(*r, c.body), c.result) << c.line;
    }
}

namespace {

using RunLimits = QVJQRunLimits;

std::span<const uint8_t> bytes(const std::string& s) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Every run's child has been reaped: the only children left are the runners
// waiting for their program's next run.
bool noChildren() {
    int children = 0;
    const std::string self = std::to_string(::getpid());
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // pid (comm) state ppid ...: the name may hold spaces, not ")".
        std::istringstream rest(line.substr(line.rfind(')') + 1));
        std::string state, parent;
        if (rest >> state >> parent && parent == self) ++children;
    }
    return children == QVJQFilter::idleRunnerCount();
}

}  // namespace

// Programs that never end are stopped at the deadline, the body stays as it
// was, and the child is gone.
TEST(QVBodyRewrite, JQRunsStopAtTheDeadline) {
    RunLimits limits(0.3, 1 << 20);
    for (const char* program : {"def f: f; f", "[range(1e12)]", "last(range(1e12))",
                                "def f: [f]; f"}) {
        std::string error;
        auto filter = QVJQFilter::filterWithProgram(program, &error);
        ASSERT_TRUE(filter) << error;
        auto result = filter->run(bytes("{\"a\":1}"));
        // A program that exhausts the memory a run may use fails earlier.
        EXPECT_TRUE(result.kind == QVJQFilter::RunResult::Expired ||
                    result.kind == QVJQFilter::RunResult::Failed)
            << program << " " << result.kind << " " << result.text;
        EXPECT_TRUE(noChildren()) << program;
    }
    auto r = make("http-response-jq ^http://a/ 'def f: f; f'");
    ASSERT_TRUE(r);
    EXPECT_EQ((apply)(*r, "{\"a\":1}"), "{\"a\":1}");
    EXPECT_TRUE(noChildren());
}

TEST(QVBodyRewrite, JQOutputIsCapped) {
    RunLimits limits(30, 1000);
    struct Case {
        const char* program;
        QVJQFilter::RunResult::Kind kind;
    } cases[] = {
        {"repeat(.)", QVJQFilter::RunResult::Capped},
        {"[range(1000)]", QVJQFilter::RunResult::Capped},
        {"range(1000)", QVJQFilter::RunResult::Capped},
        {"[range(100)]", QVJQFilter::RunResult::Output},
        {"error(\"x\" * 5000)", QVJQFilter::RunResult::Failed},
        {"empty", QVJQFilter::RunResult::NoOutput},
    };
    for (const auto& c : cases) {
        std::string error;
        auto filter = QVJQFilter::filterWithProgram(c.program, &error);
        ASSERT_TRUE(filter) << error;
        auto result = filter->run(bytes("{}"));
        EXPECT_EQ(result.kind, c.kind) << c.program << " " << result.text.substr(0, 100);
        if (result.kind == QVJQFilter::RunResult::Failed) {
            EXPECT_LE(result.text.size(), 1000u) << c.program;
        }
        EXPECT_TRUE(noChildren()) << c.program;
    }
    auto r = make("http-response-jq ^http://a/ 'repeat(.)'");
    ASSERT_TRUE(r);
    EXPECT_EQ((apply)(*r, "[1]"), "[1]");
}

TEST(QVBodyRewrite, JQHaltAndErrors) {
    struct Case {
        const char* program;
        const char* body;
        const char* result;
    } cases[] = {
        {".a, error(\"x\"), 3", "{\"a\":1}", "{\"a\":1}"},
        {"halt_error", "{\"a\":1}", "{\"a\":1}"},
        {".a, halt", "{\"a\":1}", "1"},
        {"input", "{\"a\":1}", "{\"a\":1}"},
        {"[.[] | tostring]", "[1,\"x\",null,{\"k\":[]}]", "[\"1\",\"x\",\"null\",\"{\\\"k\\\":[]}\"]"},
        {".a", "1 2", "1 2"},
    };
    for (const auto& c : cases) {
        auto r = make(std::string("http-response-jq ^http://a/ '") + c.program + "'");
        ASSERT_TRUE(r) << c.program;
        EXPECT_EQ((apply)(*r, c.body), c.result) << c.program;
    }
}
