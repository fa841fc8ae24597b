#include "QVRegularExpression.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <cctype>

namespace {

// The end of the character class that starts at `at` (a "["), or npos when
// it is not one this reader is sure of.
size_t classEnd(std::string_view p, size_t at) {
    size_t j = at + 1;
    if (j < p.size() && p[j] == '^') ++j;
    if (j < p.size() && p[j] == ']') return std::string_view::npos;
    int depth = 1;
    while (j < p.size()) {
        if (p[j] == '\\') {
            j += 2;
            continue;
        }
        if (p[j] == '[') ++depth;
        if (p[j] == ']' && --depth == 0) return j + 1;
        ++j;
    }
    return std::string_view::npos;
}

// The longest run of plain ASCII characters that every match of the
// pattern contains, read from the top level of the pattern only: groups and
// classes end a run, a character under "?", "*" or "{" is left out, and a
// pattern with top-level alternation, inline flags, quoting or escapes with
// arguments gives "" (nothing is known). Wrongly leaving text out only costs
// speed; taking text in that a match may lack would lose matches, so any
// doubt gives "".
std::string requiredLiteralOf(std::string_view p) {
    if (p.find("(?") != std::string_view::npos) return {};
    std::string best, run;
    auto endRun = [&] {
        if (run.size() > best.size()) best = run;
        run.clear();
    };
    size_t i = 0;
    while (i < p.size()) {
        const unsigned char c = static_cast<unsigned char>(p[i]);
        if (c == '\\') {
            if (i + 1 >= p.size()) return {};
            const unsigned char d = static_cast<unsigned char>(p[i + 1]);
            if (d >= 0x80) return {};
            if (std::isalnum(d)) {
                // Classes and boundaries without arguments; anything else
                // (\x41, \p{L}, \Q, back references) is not read.
                if (std::string_view("dDwWsSbB").find(char(d)) == std::string_view::npos) return {};
                endRun();
            } else {
                run.push_back(char(d));
            }
            i += 2;
            continue;
        }
        if (c >= 0x80) {
            endRun();
            ++i;
            while (i < p.size() && (static_cast<unsigned char>(p[i]) & 0xC0) == 0x80) ++i;
            continue;
        }
        switch (c) {
            case '(': {
                endRun();
                int depth = 1;
                size_t j = i + 1;
                while (j < p.size() && depth > 0) {
                    if (p[j] == '\\') {
                        j += 2;
                        continue;
                    }
                    if (p[j] == '[') {
                        j = classEnd(p, j);
                        if (j == std::string_view::npos) return {};
                        continue;
                    }
                    if (p[j] == '(') ++depth;
                    if (p[j] == ')') --depth;
                    ++j;
                }
                if (depth > 0) return {};
                i = j;
                continue;
            }
            case '[':
                endRun();
                i = classEnd(p, i);
                if (i == std::string_view::npos) return {};
                continue;
            case '?':
            case '*':
                if (!run.empty()) run.pop_back();
                endRun();
                break;
            case '+':
            case '.':
            case '^':
            case '$':
                endRun();
                break;
            case '|':
            case '{':
            case '}':
            case ')':
            case ']':
                return {};
            default:
                run.push_back(char(c));
                break;
        }
        ++i;
    }
    endRun();
    return best.size() >= 3 ? best : std::string();
}

char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }

}  // namespace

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
    : pattern_(std::move(pattern)), options_(options), impl_(std::move(impl)) {
    requiredLiteral_ = requiredLiteralOf(pattern_);
    if (options_ & CaseInsensitive)
        for (auto& c : requiredLiteral_) c = lowerASCII(c);
}

bool QVRegularExpression::mayMatch(std::string_view text) const {
    const std::string& needle = requiredLiteral_;
    if (needle.empty()) return true;
    if (!(options_ & CaseInsensitive)) return text.find(needle) != std::string_view::npos;
    // Unicode case folding lets some non-ASCII characters match ASCII
    // letters (the Kelvin sign matches "k"): such texts are searched.
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return true;
    if (text.size() < needle.size()) return false;
    for (size_t at = 0; at + needle.size() <= text.size(); ++at) {
        size_t k = 0;
        while (k < needle.size() && lowerASCII(text[at + k]) == needle[k]) ++k;
        if (k == needle.size()) return true;
    }
    return false;
}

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
