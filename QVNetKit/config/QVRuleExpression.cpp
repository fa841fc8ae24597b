#include "QVRuleExpression.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <optional>

#include "QVLogManager.h"

namespace qv::detail {

namespace {

bool isPlainCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
           c == '_' || c == '-' || c == '/';
}

// Process and user-agent rules are wildcards turned into expressions
// ("(.*)" for '*', "." for '?', "\." for a dot). Read back, such an
// expression is matched without the expression engine, which costs
// microseconds per test. The wildcard uses '*' and '?' as written; nothing
// for any other expression.
std::optional<std::string> wildcardOfExpression(std::string_view expression) {
    std::string wildcard;
    for (size_t i = 0; i < expression.size();) {
        const std::string_view rest = expression.substr(i);
        if (rest.substr(0, 4) == "(.*)") {
            wildcard += '*';
            i += 4;
        } else if (rest.substr(0, 2) == "\\.") {
            wildcard += '.';
            i += 2;
        } else if (rest[0] == '.') {
            wildcard += '?';
            ++i;
        } else if (isPlainCharacter(rest[0])) {
            wildcard += rest[0];
            ++i;
        } else {
            return std::nullopt;
        }
    }
    return wildcard;
}

// Without line breaks or other characters whose matching by the engine
// depends on more than ASCII case.
bool isPrintableASCII(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// Whole-text wildcard match, ASCII case ignored; on a miss it retries from
// the last '*' one character further.
bool wildcardMatches(std::string_view wildcard, std::string_view text) {
    size_t w = 0;
    size_t t = 0;
    size_t star = std::string_view::npos;
    size_t resume = 0;
    while (t < text.size()) {
        if (w < wildcard.size() && wildcard[w] == '*') {
            star = w++;
            resume = t;
        } else if (w < wildcard.size() &&
                   (wildcard[w] == '?' || lowerASCII(wildcard[w]) == lowerASCII(text[t]))) {
            ++w;
            ++t;
        } else if (star != std::string_view::npos) {
            w = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (w < wildcard.size() && wildcard[w] == '*') ++w;
    return w == wildcard.size();
}

}  // namespace

struct RuleExpression::Impl {
    std::unique_ptr<icu::RegexPattern> pattern;
    std::optional<std::string> wildcard;
};

RuleExpression::RuleExpression(std::string pattern, std::unique_ptr<Impl> impl)
    : pattern_(std::move(pattern)), impl_(std::move(impl)) {}

RuleExpression::~RuleExpression() = default;

std::shared_ptr<const RuleExpression> RuleExpression::compile(std::string_view pattern) {
    if (pattern.size() > size_t(INT32_MAX)) return nullptr;
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError{};
    icu::UnicodeString source =
        icu::UnicodeString::fromUTF8(icu::StringPiece(pattern.data(), int32_t(pattern.size())));
    std::unique_ptr<icu::RegexPattern> compiled(
        icu::RegexPattern::compile(source, UREGEX_CASE_INSENSITIVE, parseError, status));
    if (U_FAILURE(status) || !compiled) return nullptr;
    auto impl = std::make_unique<Impl>();
    impl->pattern = std::move(compiled);
    impl->wildcard = wildcardOfExpression(pattern);
    return std::shared_ptr<const RuleExpression>(
        new RuleExpression(std::string(pattern), std::move(impl)));
}

bool RuleExpression::matchesWholeText(std::string_view text) const {
    if (text.empty() || text.size() > size_t(INT32_MAX)) return false;
    if (impl_->wildcard && isPrintableASCII(text)) {
        // Greedy stars make the engine's first match cover the text exactly
        // when the wildcard does. A wildcard of stars alone also matches the
        // empty rest of the text, a second match, so it never counts.
        const std::string& wildcard = *impl_->wildcard;
        return wildcard.find_first_not_of('*') != std::string::npos &&
               wildcardMatches(wildcard, text);
    }
    icu::UnicodeString input =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(impl_->pattern->matcher(input, status));
    if (U_FAILURE(status) || !matcher) return false;
    matcher->setTimeLimit(kStepBudget, status);
    if (U_FAILURE(status)) return false;

    // The first match must cover the text, and there must be no second one
    // (an empty match at the end counts).
    bool whole = false;
    if (matcher->find(status) && U_SUCCESS(status)) {
        int32_t start = matcher->start(status);
        int32_t end = matcher->end(status);
        whole = U_SUCCESS(status) && start == 0 && end == input.length();
        if (whole && matcher->find(status)) whole = false;
    }
    if (status == U_REGEX_TIME_OUT) {
        if (QVLogManager::shouldLogWarningForKey(pattern_, 60)) {
            QVLOG(QVLogSectionTunnel, QVLogLevelWarning,
                  "Rule expression gave up after its match budget pattern=%s",
                  QVLogManager::boundedString(pattern_, 96).c_str());
        }
        return false;
    }
    return whole && U_SUCCESS(status);
}

bool RuleExpression::patternMatchesWholeText(std::string_view pattern, std::string_view text) {
    if (text.empty()) return false;
    auto expression = compile(pattern);
    return expression && expression->matchesWholeText(text);
}

}  // namespace qv::detail
