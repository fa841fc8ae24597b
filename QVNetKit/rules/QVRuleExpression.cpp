#include "QVRuleExpression.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include "QVLogManager.h"

namespace qv::detail {

struct RuleExpression::Impl {
    std::unique_ptr<icu::RegexPattern> pattern;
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
    return std::shared_ptr<const RuleExpression>(
        new RuleExpression(std::string(pattern), std::move(impl)));
}

bool RuleExpression::matchesWholeText(std::string_view text) const {
    if (text.empty() || text.size() > size_t(INT32_MAX)) return false;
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
