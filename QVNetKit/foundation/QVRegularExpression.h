#pragma once
// A compiled regular expression in ICU syntax (the syntax profiles and rules
// are written in). Immutable once made, so one instance may be shared across
// threads. Match ranges count UTF-16 code units of the text.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "QVRange.h"
#include "QVError.h"

class QVRegularExpression {
public:
    enum Options : uint32_t {
        None = 0,
        CaseInsensitive = 1u << 0,
    };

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
    // as a match of its own.
    std::vector<QVRange> matchRanges(std::string_view text, size_t limit = SIZE_MAX) const;
    size_t numberOfMatches(std::string_view text) const { return matchRanges(text).size(); }

    struct Impl;

private:
    QVRegularExpression(std::string pattern, uint32_t options, std::unique_ptr<Impl> impl);
    std::string pattern_;
    uint32_t options_;
    std::unique_ptr<Impl> impl_;
};
