// Turning outside values (hosts, URLs, header fields, errors, profile lines)
// into short texts without credentials before they reach a log line.

#include <unicode/brkiter.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "QVLogManager.h"
#include "QVQueueManager.h"

namespace {

constexpr uint64_t kDefaultLimit = 256;

uint64_t effectiveLimit(uint64_t limit) { return limit == 0 ? kDefaultLimit : limit; }

icu::UnicodeString toUnicode(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(
        text.data(), static_cast<int32_t>(std::min<size_t>(text.size(), INT32_MAX))));
}

std::string toUTF8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// End of the composed character sequence that contains unit `end - 1`, so
// that cutting at the result never splits a character from its combining
// marks or a surrogate pair.
int32_t composedBoundaryAtOrAfter(const icu::UnicodeString& text, int32_t end) {
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> it(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status)) it.reset();
        return it;
    }();
    if (iterator) {
        iterator->setText(text);
        int32_t boundary = iterator->following(end - 1);
        // Release the iterator's hold on `text` before it goes away.
        iterator->setText(icu::UnicodeString());
        if (boundary != icu::BreakIterator::DONE) return boundary;
    }
    if (end < text.length() && U16_IS_TRAIL(text.charAt(end)) && U16_IS_LEAD(text.charAt(end - 1)))
        return end + 1;
    return end;
}

struct RedactionPatterns {
    std::unique_ptr<icu::RegexPattern> header;
    // Only the key and separator part of the key-value pattern; the value
    // that follows is read by keyValueEnd below.
    std::unique_ptr<icu::RegexPattern> keyValuePrefix;
    std::unique_ptr<icu::RegexPattern> bareValue;
    std::unique_ptr<icu::RegexPattern> urlUser;
    bool ok = false;
};

const RedactionPatterns& patterns() {
    // Never destroyed: pool threads may still log while the process exits.
    static const RedactionPatterns* const compiled = [] {
        auto* made = new RedactionPatterns();
        RedactionPatterns& p = *made;
        auto compile = [](const char* source) {
            UErrorCode status = U_ZERO_ERROR;
            UParseError parseError;
            std::unique_ptr<icu::RegexPattern> pattern(icu::RegexPattern::compile(
                icu::UnicodeString::fromUTF8(source), 0, parseError, status));
            if (U_FAILURE(status)) pattern.reset();
            return pattern;
        };
        p.header = compile(
            R"re((?im)(\b(?:authorization|proxy-authorization|cookie|set-cookie)\s*[=:]\s*)[^\r\n]*)re");
        p.keyValuePrefix = compile(
            R"re((?i)(["']?\b(?:password|passwd|token|secret|api[-_]?key|auth(?:[-_]?key)?|uuid|private[-_]?key|preshared[-_]?key|peer[-_]?public[-_]?key|client[-_]?secret)\b["']?\s*[=:]\s*))re");
        p.bareValue = compile(R"re([^,;&\s}\r\n]+)re");
        p.urlUser = compile(R"re(://[^@/\s]*@)re");
        p.ok = p.header && p.keyValuePrefix && p.bareValue && p.urlUser;
        return made;
    }();
    return *compiled;
}

bool replaceAll(const icu::RegexPattern& pattern, const icu::UnicodeString& replacement,
                icu::UnicodeString& text) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(text, status));
    if (U_FAILURE(status)) return false;
    icu::UnicodeString result = matcher->replaceAll(replacement, status);
    if (U_FAILURE(status)) return false;
    text = std::move(result);
    return true;
}

// Units that "." does not match.
bool isLineTerminator(char16_t c) {
    return c == u'\n' || c == u'\r' || c == 0x0b || c == 0x0c || c == 0x85 || c == 0x2028 ||
           c == 0x2029;
}

// End of the quoted value that starts with the quote at `start`, or -1.
//
// The value is "quote, then escapes (backslash and any character but a line
// break) or other characters, then quote", as a regular expression with
// backtracking reads it: escapes are taken first; when that finds no closing
// quote, the backtracking ends up closing at the last quote of the text,
// which it reaches only after exponential work on runs of backslashes. This
// reads the same value in linear time.
int32_t quotedValueEnd(const icu::UnicodeString& text, int32_t start) {
    const char16_t quote = text.charAt(start);
    const int32_t length = text.length();
    for (int32_t i = start + 1; i < length;) {
        char16_t c = text.charAt(i);
        if (c == quote) return i + 1;
        if (c == u'\\' && i + 1 < length && !isLineTerminator(text.charAt(i + 1))) {
            i += 2;
        } else {
            ++i;
        }
    }
    int32_t last = text.lastIndexOf(quote);
    return last > start ? last + 1 : -1;
}

// Replaces every credential value after a credential key by "<redacted>".
bool replaceKeyValues(const RedactionPatterns& p, icu::UnicodeString& text) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> key(p.keyValuePrefix->matcher(text, status));
    std::unique_ptr<icu::RegexMatcher> bare(p.bareValue->matcher(text, status));
    if (U_FAILURE(status)) return false;
    static const icu::UnicodeString kRedacted = icu::UnicodeString::fromUTF8("<redacted>");
    icu::UnicodeString out;
    int32_t copied = 0;  // text before this is in `out`
    int32_t from = 0;
    const int32_t length = text.length();
    while (from < length && key->find(from, status) && U_SUCCESS(status)) {
        int32_t matchStart = key->start(status);
        int32_t valueStart = key->end(status);
        int32_t valueEnd = -1;
        if (valueStart < length) {
            char16_t c = text.charAt(valueStart);
            if (c == u'"' || c == u'\'') valueEnd = quotedValueEnd(text, valueStart);
            if (valueEnd < 0) {
                bare->region(valueStart, length, status);
                if (bare->lookingAt(status)) valueEnd = bare->end(status);
            }
        }
        if (U_FAILURE(status)) return false;
        if (valueEnd < 0) {
            // No value here: this start gives no match; look further on.
            from = matchStart + 1;
            continue;
        }
        out.append(text, copied, valueStart - copied);
        out.append(kRedacted);
        copied = valueEnd;
        from = valueEnd;
    }
    if (U_FAILURE(status)) return false;
    out.append(text, copied, length - copied);
    text = std::move(out);
    return true;
}

std::string redact(std::string_view input) {
    const auto& p = patterns();
    // Without working patterns nothing could be hidden: show nothing at all.
    if (!p.ok) return "<redacted>";
    icu::UnicodeString text = toUnicode(input);
    static const icu::UnicodeString kKept = icu::UnicodeString::fromUTF8("$1<redacted>");
    static const icu::UnicodeString kUser = icu::UnicodeString::fromUTF8("://<redacted>@");
    if (!replaceAll(*p.header, kKept, text) || !replaceKeyValues(p, text) ||
        !replaceAll(*p.urlUser, kUser, text))
        return "<redacted>";
    return toUTF8(text);
}

struct URLParts {
    std::optional<std::string> scheme;
    std::optional<std::string> authority;
    std::string path;
    std::optional<std::string> query;
};

bool isSchemeChar(char c, bool first) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

// Splits a URL text into its generic components, without resolving it
// against anything. Texts with white space or control characters are no URL.
std::optional<URLParts> splitURL(std::string_view url) {
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7f) return std::nullopt;
    URLParts parts;
    std::string_view rest = url;
    auto fragment = rest.find('#');
    if (fragment != std::string_view::npos) rest = rest.substr(0, fragment);
    auto colon = rest.find(':');
    if (colon != std::string_view::npos && colon > 0) {
        std::string_view scheme = rest.substr(0, colon);
        bool valid = true;
        for (size_t i = 0; i < scheme.size(); ++i) valid = valid && isSchemeChar(scheme[i], i == 0);
        if (valid && scheme.find_first_of("/?") == std::string_view::npos) {
            parts.scheme = std::string(scheme);
            rest.remove_prefix(colon + 1);
        }
    }
    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        auto end = rest.find_first_of("/?");
        std::string_view authority = rest.substr(0, end);
        rest.remove_prefix(authority.size());
        auto at = authority.rfind('@');
        if (at != std::string_view::npos) authority.remove_prefix(at + 1);
        parts.authority = std::string(authority);
    }
    auto question = rest.find('?');
    parts.path = std::string(rest.substr(0, question));
    if (question != std::string_view::npos) parts.query = std::string(rest.substr(question + 1));
    return parts;
}

std::unordered_map<std::string, double>& warningTimes() {
    static auto* map = new std::unordered_map<std::string, double>();
    return *map;
}

double monotonicSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string summarizeHeaderNames(std::vector<std::string> names, size_t total, uint64_t limit) {
    for (auto& name : names) name = QVLogManager::redactedString(name, 64);
    std::sort(names.begin(), names.end());
    std::string joined;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) joined += ", ";
        joined += names[i];
    }
    std::string summary = "<" + std::to_string(total) + " header(s); names=" + joined +
                          (total > 32 ? ", \u2026" : "") + ">";
    return QVLogManager::boundedString(summary, limit);
}

}  // namespace

std::string QVLogManager::boundedString(std::string_view text, uint64_t limit) {
    if (text.empty()) return {};
    uint64_t n = effectiveLimit(limit);
    // UTF-8 never has fewer bytes than UTF-16 has units.
    if (text.size() <= n) return std::string(text);
    icu::UnicodeString unicode = toUnicode(text);
    auto length = static_cast<uint64_t>(unicode.length());
    if (length <= n) return std::string(text);
    int32_t end = composedBoundaryAtOrAfter(unicode, static_cast<int32_t>(n));
    std::string out = toUTF8(unicode.tempSubString(0, end));
    out += "\u2026 (" + std::to_string(length) + " chars)";
    return out;
}

std::string QVLogManager::redactedText(std::string_view text) {
    if (text.empty()) return {};
    return redact(text);
}

std::string QVLogManager::redactedString(std::string_view text, uint64_t limit) {
    if (text.empty()) return {};
    uint64_t n = effectiveLimit(limit);
    // Cut generously first, so a credential near the cut is still seen whole.
    uint64_t preLimit = std::clamp<uint64_t>(n > UINT64_MAX / 4 ? UINT64_MAX : n * 4, 1024, 4096);
    return boundedString(redact(boundedString(text, preLimit)), n);
}

std::string QVLogManager::configSummary(std::string_view text, uint64_t limit) {
    return redactedString(text, limit);
}

std::string QVLogManager::URLSummary(std::string_view url, uint64_t limit) {
    if (url.empty()) return {};
    auto parts = splitURL(url);
    if (!parts) return redactedString(url, limit);
    std::string out;
    if (parts->scheme) out += *parts->scheme + ":";
    if (parts->authority) out += "//" + *parts->authority;
    out += parts->path;
    if (parts->query && !parts->query->empty()) out += "?%3Credacted%3E";
    return redactedString(out, limit);
}

std::string QVLogManager::errorSummary(const std::optional<QVError>& error, uint64_t limit) {
    if (!error) return {};
    std::string text = error->domain + " (" + std::to_string(error->code) + "): " + error->message;
    return redactedString(text, limit);
}

std::string QVLogManager::dataSummary(std::span<const uint8_t> data) {
    return "<" + std::to_string(data.size()) + " bytes>";
}

std::string QVLogManager::dataSummary(const std::vector<uint8_t>* data) {
    return data ? dataSummary(std::span<const uint8_t>(*data)) : std::string();
}

std::string QVLogManager::headerSummary(
    const std::vector<std::pair<std::string, std::string>>& fields, uint64_t limit) {
    if (fields.empty()) return "{}";
    std::vector<std::string> names;
    for (size_t i = 0; i < fields.size() && i < 32; ++i) names.push_back(fields[i].first);
    return summarizeHeaderNames(std::move(names), fields.size(), limit);
}

std::string QVLogManager::headerSummary(const nlohmann::json& fields, uint64_t limit) {
    if (!fields.is_object() || fields.empty()) return "{}";
    std::vector<std::string> names;
    for (auto it = fields.begin(); it != fields.end() && names.size() < 32; ++it)
        names.push_back(it.key());
    return summarizeHeaderNames(std::move(names), fields.size(), limit);
}

bool QVLogManager::shouldLogWarningForKey(std::string_view key, double interval) {
    if (key.empty()) return true;
    // Made once and never destroyed: a worker may still log while the
    // process exits, after function-local objects are gone.
    static const auto& queue =
        *new qv::dispatch::QueuePtr(QVQueueManager::createQueueWithLabel("QVLM.WarningSuppression"));
    bool allowed = true;
    QVQueueManager::executeOnInstanceQueueSynchronizedly(queue, [&] {
        auto& times = warningTimes();
        double now = monotonicSeconds();
        std::string k(key);
        auto it = times.find(k);
        if (it != times.end() && interval > 0 && now - it->second < interval) {
            allowed = false;
            return;
        }
        if (it == times.end() && times.size() >= 256) times.clear();
        times[k] = now;
    });
    return allowed;
}
