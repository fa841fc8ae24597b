#pragma once
// A compiled regular expression in ICU syntax (the syntax profiles and rules
// are written in). Immutable once made, so one instance may be shared across
// threads. Match ranges count UTF-16 code units of the text.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QVError.h"
#include "QVRange.h"

class QVRegularExpression {
public:
    enum Options : uint32_t {
        None = 0,
        CaseInsensitive = 1u << 0,
        // Each search gives up after kTimeLimitSteps of ICU's work units, so
        // that a pattern from outside (one that backtracks exponentially,
        // such as "(a|aa)*c") cannot hold a thread for long.
        TimeLimited = 1u << 1,
    };
    // ICU's steps take roughly half a millisecond each on a current
    // processor: a search gives up after about a tenth of a second.
    static constexpr int32_t kTimeLimitSteps = 200;
    // The options of a pattern a user or a downloaded file wrote: without
    // regard to case, within the time limit.
    static constexpr uint32_t kUserPattern = CaseInsensitive | TimeLimited;

    // nullptr when the pattern does not compile; `error` (when given)
    // receives the reason.
    static std::shared_ptr<QVRegularExpression> create(std::string_view pattern,
                                                       uint32_t options = None,
                                                       QVError* error = nullptr);
    ~QVRegularExpression();
    QVRegularExpression(const QVRegularExpression&) = delete;
    QVRegularExpression& operator=(const QVRegularExpression&) = delete;

    const std::string& pattern() const { return pattern_; }
    uint32_t options() const { return options_; }

    // The ranges of successive matches in `text`, at most `limit` of them.
    // An empty match right after a match (at the end of the text, say) counts
    // as a match of its own. A search that runs out of time (TimeLimited) or
    // of backtracking room ends the list; `stopped`, when given, says so.
    std::vector<QVRange> matchRanges(std::string_view text, size_t limit = SIZE_MAX,
                                     bool* stopped = nullptr) const;
    size_t numberOfMatches(std::string_view text) const { return matchRanges(text).size(); }
    // `text` with every match replaced by `replacement` read as a template:
    // "$0" is the whole match and "$1" to "$9" its groups (empty for a group
    // that took no part or does not exist), a backslash takes the next
    // character as it is, and any other "$" stays. nullopt when the search
    // ran out of time (`stopped` then says so) or the result would be longer
    // than `maxBytes`: a short template applied to many matches multiplies
    // the text. `replaced`, when given, receives the number of matches.
    std::optional<std::string> replacingMatches(std::string_view text, std::string_view replacement,
                                                size_t maxBytes = SIZE_MAX,
                                                size_t* replaced = nullptr,
                                                bool* stopped = nullptr) const;
    // False only when `text` lacks a piece of plain text that every match
    // contains, so that a caller holding many patterns skips most searches
    // with one substring test. True whenever that is not known.
    bool mayMatch(std::string_view text) const;
    // That piece of text (lower-cased for a case-insensitive pattern); empty
    // when none was found in the pattern.
    const std::string& requiredLiteral() const { return requiredLiteral_; }
    // True the first time it is asked after a search was stopped, false
    // afterwards: callers log a pattern that keeps running out of time once.
    bool takeFirstStop() const;

    struct Impl;

private:
    QVRegularExpression(std::string pattern, uint32_t options, std::unique_ptr<Impl> impl);
    std::string pattern_;
    uint32_t options_;
    std::string requiredLiteral_;
    std::unique_ptr<Impl> impl_;
    mutable std::atomic<int> stops_{0};  // 0 none, 1 stopped, 2 reported
};
