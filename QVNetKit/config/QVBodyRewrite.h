#pragma once
// One line of the profile's [Body Rewrite] section:
//
//   <url regex> [response|request] regex "<pattern>" "<replacement>" ...
//   http-response|http-request <url regex> [regex] "<pattern>" "<replacement>" ...
//   <url regex> jsonpath-response|jsonpath-request jsonpath "<path>" [value]
//   http-response-jq|http-request-jq <url regex> '<jq program>'
//
// jq programs are compiled when the line is read (a program that does not
// compile refuses the line) and run by QVJQFilter.

#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "QVLine.h"

class QVRegularExpression;

// One compiled jq program. Any thread may call; runs of one filter may
// overlap, each in a process of its own.
class QVJQFilter {
public:
    // nullptr with "the program is empty" for an empty program.
    static std::shared_ptr<QVJQFilter> filterWithProgram(std::string_view program,
                                                         std::string* error);
    // nullptr with the compile messages (or a fixed text) in `error`.
    static std::shared_ptr<QVJQFilter> create(std::string_view program, std::string* error);
    ~QVJQFilter();
    QVJQFilter(const QVJQFilter&) = delete;
    QVJQFilter& operator=(const QVJQFilter&) = delete;

    const std::string& program() const { return program_; }
    // The program's outputs as compact JSON joined with "\n"; nullopt when
    // the body is not one JSON value, the run fails or gives no output.
    std::optional<std::string> applyToJSONData(std::span<const uint8_t> data);

    // Every run happens in a runner process that is killed when the run
    // passes the deadline or its output passes the cap; either leaves the
    // body alone with a warning. Process-wide; tests shorten them.
    static constexpr double kDefaultDeadlineSeconds = 1.0;
    static constexpr size_t kDefaultOutputCap = size_t{1} << 20;
    static void setRunLimits(double deadlineSeconds, size_t outputCap);
    static double deadlineSeconds();
    static size_t outputCap();
    // Runner processes waiting for the next run of their program, over all
    // filters (at most a few).
    static int idleRunnerCount();

    struct RunResult {
        enum Kind { NotJSON, Output, NoOutput, Failed, Expired, Capped } kind = NotJSON;
        // The joined outputs, or why the run failed.
        std::string text;
    };
    // applyToJSONData with the reason a run gave nothing.
    RunResult run(std::span<const uint8_t> data);

    struct State;

private:
    struct Runners;
    QVJQFilter() = default;
    void endIdleRunners();
    std::string program_;
    std::unique_ptr<State> state_;
    std::unique_ptr<Runners> runners_;
};

enum : uint64_t {
    QVBodyRewriteTypeResponse = 0,
    QVBodyRewriteTypeRequest = 1,
    QVBodyRewriteTypeJSONPathResponse = 2,
    QVBodyRewriteTypeJSONPathRequest = 3,
    QVBodyRewriteTypeJQResponse = 4,
    QVBodyRewriteTypeJQRequest = 5,
};

class QVBodyRewrite : public QVLine {
public:
    QVBodyRewrite();
    QVBodyRewrite(const QVBodyRewrite& other);
    QVBodyRewrite& operator=(const QVBodyRewrite& other);
    ~QVBodyRewrite() override;

    std::string urlRegex;
    std::shared_ptr<const QVRegularExpression> urlRegexObj;
    uint64_t type = QVBodyRewriteTypeResponse;
    std::string pattern;
    std::string replacement;
    std::shared_ptr<const QVRegularExpression> regex;
    std::optional<std::vector<std::string>> additionalPatterns;
    std::optional<std::vector<std::string>> additionalReplacements;
    std::string jsonPath;
    // nullptr until set; a JSON null is the "remove" marker.
    std::shared_ptr<const nlohmann::json> jsonValue;
    std::string jqProgram;
    std::shared_ptr<QVJQFilter> jqFilter;

    using QVLine::initWithString;
    bool initWithString(std::string_view text) override;
    std::string toString() const override;
    bool canHandleURLString(std::string_view url) const;
    bool isRequestType() const { return type == 1 || type == 3 || type == 5; }
    // The rewritten body; the same body when nothing applies.
    std::vector<uint8_t> applyToData(std::span<const uint8_t> data) const;
    // Compact JSON with every space written as "\u0020"; "null" when it
    // cannot be serialised.
    static std::string compactJSONStringOfContainer(const nlohmann::json& container);

protected:
    std::shared_ptr<QVLine> newInstance() const override {
        return std::make_shared<QVBodyRewrite>();
    }

private:
    std::vector<std::shared_ptr<const QVRegularExpression>> additionalRegexes_;
};

