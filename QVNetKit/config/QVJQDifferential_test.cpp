// Body rewrites by jq program compared with the jq 1.6 command line: for
// generated (program, document) pairs, the rewritten body is jq -c's output
// (lines joined by "\n"), and where jq -c fails or prints nothing the body
// stays as it was; a program jq -c cannot compile refuses its line. Programs come from a small grammar with a fixed seed.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>

#include "JQTestSupport.h"
#include "QVBodyRewrite.h"
#include "QVLogManager.h"

namespace {

using json = nlohmann::json;

class Grammar {
public:
    explicit Grammar(uint32_t seed) : rng_(seed) {}

    std::string program() { return pipe(0); }

    json document() { return value(0); }

private:
    uint32_t pick(uint32_t n) { return rng_() % n; }
    std::string key() {
        static const char* keys[] = {"a", "b", "c", "name", "list"};
        return keys[pick(5)];
    }

    std::string pipe(int depth) {
        std::string p = term(depth);
        for (int n = int(pick(2)); n > 0; --n) p += " | " + term(depth);
        return p;
    }

    std::string condition(int depth) {
        switch (pick(5)) {
            case 0: return "type == \"number\"";
            case 1: return "type == \"object\"";
            case 2: return "(" + term(depth) + ") != null";
            case 3: return "length > " + std::to_string(pick(3));
            default: return ". == " + std::to_string(pick(5));
        }
    }

    std::string term(int depth) {
        const uint32_t choices = depth > 2 ? 14 : 30;
        switch (pick(choices)) {
            case 0: return ".";
            case 1: return "." + key();
            case 2: return "." + key() + "." + key();
            case 3: return ".[" + std::to_string(pick(4)) + "]";
            case 4: return ".[]";
            case 5: return ".[]?";
            case 6: return "length";
            case 7: return "keys";
            case 8: return "to_entries";
            case 9: return "tostring";
            case 10: return "type";
            case 11: return "..";
            case 12: return std::to_string(pick(10));
            case 13: return "\"s" + std::to_string(pick(3)) + "\"";
            case 14: return "map(" + pipe(depth + 1) + ")";
            case 15: return "select(" + condition(depth + 1) + ")";
            case 16: return "[" + pipe(depth + 1) + "]";
            case 17: return "{" + key() + ": " + term(depth + 1) + ", k: " + term(depth + 1) + "}";
            case 18: return "(" + term(depth + 1) + ") + (" + term(depth + 1) + ")";
            case 19: return "(" + term(depth + 1) + ") * " + std::to_string(pick(4));
            case 20: return "ascii_downcase";
            case 21: return "split(\"a\")";
            case 22: return "join(\",\")";
            case 23: return "[..] | length";
            case 24: return "to_entries | map(.value)";
            case 25: return "with_entries(.value |= tostring)";
            case 26: return "(" + pipe(depth + 1) + ")?";
            case 27: return "if " + condition(depth + 1) + " then " + term(depth + 1) + " else " +
                            term(depth + 1) + " end";
            case 28: return "del(." + key() + ")";
            default: return "." + key() + " // " + term(depth + 1);
        }
    }

    json value(int depth) {
        switch (pick(depth > 2 ? 4 : 7)) {
            case 0: return int(pick(100)) - 20;
            case 1: return std::string(pick(2) ? "Abc" : "xa ya");
            case 2: return pick(2) == 0;
            case 3: return nullptr;
            case 4:
            case 5: {
                json o = json::object();
                for (int n = int(pick(4)); n > 0; --n) o[key()] = value(depth + 1);
                return o;
            }
            default: {
                json a = json::array();
                for (int n = int(pick(4)); n > 0; --n) a.push_back(value(depth + 1));
                return a;
            }
        }
    }

    std::mt19937 rng_;
};

struct CLIResult {
    int status = -1;
    std::string output;
};

CLIResult runJQ(const std::filesystem::path& dir, const std::string& program,
                const std::string& input) {
    std::ofstream(dir / "program.jq") << program;
    std::ofstream(dir / "input.json") << input;
    const std::string command = "jq -c -f " + (dir / "program.jq").string() + " " +
                                (dir / "input.json").string() + " 2>/dev/null";
    CLIResult r;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return r;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) r.output.append(buffer, n);
    const int status = ::pclose(pipe);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (!r.output.empty() && r.output.back() == '\n') r.output.pop_back();
    return r;
}

}  // namespace

TEST(QVJQDifferential, GeneratedProgramsAgreeWithTheJQCommandLine) {
    if (std::system("jq --version 2>/dev/null | grep -q '^jq-1.6'") != 0)
        GTEST_SKIP() << "the jq 1.6 command line is missing (scripts/install-deps.sh installs it)";
    // Failing programs log one warning each; the comparison needs none.
    const int64_t level = QVLogManager::sharedInstance().currentNSLogLevel();
    QVLogManager::sharedInstance().setNSLogLevel(QVLogLevelNone);
    auto dir = std::filesystem::temp_directory_path() / ("qv-jq-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    Grammar grammar(44);
    size_t pairs = 0, outputs = 0, failures = 0, refused = 0;
    while (pairs < 240) {
        const std::string program = grammar.program();
        auto line = QVLine::createWithString<QVBodyRewrite>("http-response-jq ^http://a/ '" +
                                                            program + "'");
        if (!line) {
            // A program jq does not compile refuses its line.
            const CLIResult cli = runJQ(dir, program, "null");
            EXPECT_EQ(cli.status, 3) << "refused program " << program;
            ++refused;
            continue;
        }
        for (int k = 0; k < 2; ++k, ++pairs) {
            const std::string input = grammar.document().dump();
            const CLIResult cli = runJQ(dir, program, input);
            ASSERT_GE(cli.status, 0) << program;
            auto out = line->applyToData(std::span<const uint8_t>(
                reinterpret_cast<const uint8_t*>(input.data()), input.size()));
            const std::string ours(out.begin(), out.end());
            if (cli.status != 0 || cli.output.empty()) {
                failures += cli.status != 0;
                EXPECT_EQ(ours, input) << "program " << program << " input " << input
                                       << " (jq exit " << cli.status << ")";
            } else {
                ++outputs;
                EXPECT_EQ(ours, cli.output) << "program " << program << " input " << input;
            }
        }
    }
    QVLogManager::sharedInstance().setNSLogLevel(level);
    std::filesystem::remove_all(dir);
    // The grammar must give both sides of the comparison in number.
    EXPECT_GT(outputs, pairs / 3);
    EXPECT_GT(failures, pairs / 20);
    std::printf("jq differential: %zu pairs, %zu with output, %zu failing in jq, %zu programs "
                "refused\n",
                pairs, outputs, failures, refused);
}
