#include "QVRegularExpression.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

struct QVRegularExpression::Impl {
    std::unique_ptr<icu::RegexPattern> pattern;
};

std::shared_ptr<QVRegularExpression> QVRegularExpression::create(std::string_view pattern,
                                                                 uint32_t options, QVError* error) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError{};
    uint32_t flags = 0;
    if (options & CaseInsensitive) flags |= UREGEX_CASE_INSENSITIVE;
    const icu::UnicodeString source = icu::UnicodeString::fromUTF8(
        icu::StringPiece(pattern.data(), static_cast<int32_t>(pattern.size())));
    std::unique_ptr<icu::RegexPattern> compiled(
        icu::RegexPattern::compile(source, flags, parseError, status));
    if (U_FAILURE(status) || !compiled) {
        if (error) {
            *error = QVError{"QVRegularExpressionErrorDomain", static_cast<int64_t>(status),
                             std::string("Invalid regular expression: ") + u_errorName(status)};
        }
        return nullptr;
    }
    auto impl = std::make_unique<Impl>();
    impl->pattern = std::move(compiled);
    return std::shared_ptr<QVRegularExpression>(
        new QVRegularExpression(std::string(pattern), options, std::move(impl)));
}

QVRegularExpression::QVRegularExpression(std::string pattern, uint32_t options,
                                         std::unique_ptr<Impl> impl)
    : pattern_(std::move(pattern)), options_(options), impl_(std::move(impl)) {}

QVRegularExpression::~QVRegularExpression() = default;

std::vector<QVRange> QVRegularExpression::matchRanges(std::string_view text, size_t limit,
                                                      bool* stopped) const {
    std::vector<QVRange> ranges;
    if (stopped) *stopped = false;
    if (limit == 0 || text.size() > static_cast<size_t>(INT32_MAX)) return ranges;
    const icu::UnicodeString input = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(impl_->pattern->matcher(input, status));
    if (U_FAILURE(status) || !matcher) return ranges;
    if (options_ & TimeLimited) matcher->setTimeLimit(kTimeLimitSteps, status);
    while (ranges.size() < limit && matcher->find(status) && U_SUCCESS(status)) {
        const int32_t start = matcher->start(status);
        const int32_t end = matcher->end(status);
        if (U_FAILURE(status)) break;
        ranges.push_back({static_cast<uint64_t>(start), static_cast<uint64_t>(end - start)});
    }
    if (status == U_REGEX_TIME_OUT || status == U_REGEX_STACK_OVERFLOW) {
        if (stopped) *stopped = true;
        int none = 0;
        stops_.compare_exchange_strong(none, 1);
    }
    return ranges;
}

std::optional<std::string> QVRegularExpression::replacingMatches(std::string_view text,
                                                                std::string_view replacement,
                                                                size_t maxBytes, size_t* replaced,
                                                                bool* stopped) const {
    if (replaced) *replaced = 0;
    if (stopped) *stopped = false;
    if (text.size() > static_cast<size_t>(INT32_MAX) ||
        replacement.size() > static_cast<size_t>(INT32_MAX))
        return std::nullopt;
    const icu::UnicodeString input = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    const icu::UnicodeString templ = icu::UnicodeString::fromUTF8(
        icu::StringPiece(replacement.data(), static_cast<int32_t>(replacement.size())));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(impl_->pattern->matcher(input, status));
    if (U_FAILURE(status) || !matcher) return std::nullopt;
    if (options_ & TimeLimited) matcher->setTimeLimit(kTimeLimitSteps, status);
    const int32_t groups = matcher->groupCount();
    icu::UnicodeString out;
    int32_t last = 0;
    size_t count = 0;
    // Every UTF-16 unit becomes at least one UTF-8 byte, so a result longer
    // than the bound in units is longer in bytes too.
    auto tooLong = [&] { return static_cast<size_t>(out.length()) > maxBytes; };
    while (matcher->find(status) && U_SUCCESS(status)) {
        const int32_t start = matcher->start(status);
        const int32_t end = matcher->end(status);
        if (U_FAILURE(status)) break;
        out.append(input, last, start - last);
        for (int32_t i = 0; i < templ.length(); ++i) {
            const char16_t c = templ.charAt(i);
            if (c == u'\\' && i + 1 < templ.length()) {
                out.append(templ.charAt(++i));
            } else if (c == u'$' && i + 1 < templ.length() && templ.charAt(i + 1) >= u'0' &&
                       templ.charAt(i + 1) <= u'9') {
                const int32_t group = templ.charAt(++i) - u'0';
                if (group <= groups) {
                    UErrorCode groupStatus = U_ZERO_ERROR;
                    const int32_t gs = matcher->start(group, groupStatus);
                    const int32_t ge = matcher->end(group, groupStatus);
                    if (U_SUCCESS(groupStatus) && gs >= 0) out.append(input, gs, ge - gs);
                }
            } else {
                out.append(c);
            }
        }
        last = end;
        ++count;
        if (tooLong()) return std::nullopt;
    }
    if (status == U_REGEX_TIME_OUT || status == U_REGEX_STACK_OVERFLOW) {
        if (stopped) *stopped = true;
        int none = 0;
        stops_.compare_exchange_strong(none, 1);
        return std::nullopt;
    }
    if (U_FAILURE(status)) return std::nullopt;
    out.append(input, last, input.length() - last);
    if (tooLong()) return std::nullopt;
    std::string result;
    out.toUTF8String(result);
    if (result.size() > maxBytes) return std::nullopt;
    if (replaced) *replaced = count;
    return result;
}

bool QVRegularExpression::takeFirstStop() const {
    int stopped = 1;
    return stops_.compare_exchange_strong(stopped, 2);
}
