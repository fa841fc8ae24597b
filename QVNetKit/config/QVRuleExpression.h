#pragma once
// The matcher behind the wildcard and regular-expression rule kinds. Patterns
// come from profiles and from downloaded rule sets, so one evaluation gets a
// bounded amount of backtracking: a pattern that exceeds it on a text counts
// as not matching (and is logged), instead of stalling rule evaluation.
// Expressions that are plain wildcards ("(.*)", ".", "\." and plain
// characters) are matched on printable ASCII texts without the engine, in
// time bounded by text and pattern length, so they need no budget.
// Internal to the rules area.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace qv::detail {

class RuleExpression {
public:
    // Backtracking budget of one evaluation, in steps of 10,000 operations of
    // the match engine (a fraction of a millisecond each).
    static constexpr int32_t kStepBudget = 50;

    // Compiled without regard to case; nullptr when the pattern does not compile.
    static std::shared_ptr<const RuleExpression> compile(std::string_view pattern);
    ~RuleExpression();
    RuleExpression(const RuleExpression&) = delete;
    RuleExpression& operator=(const RuleExpression&) = delete;

    const std::string& pattern() const { return pattern_; }

    // True when the expression finds exactly one match in the text and that
    // match covers the whole text; false for an empty text and when the
    // budget runs out.
    bool matchesWholeText(std::string_view text) const;

    // Compiles `pattern` for this one test.
    static bool patternMatchesWholeText(std::string_view pattern, std::string_view text);

private:
    struct Impl;
    RuleExpression(std::string pattern, std::unique_ptr<Impl> impl);
    std::string pattern_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qv::detail
