#include "QVHTTPText.h"

#include <limits>

namespace qv::detail {
namespace {

// Decodes the code point at `i`; 0 bytes when the sequence is not UTF-8.
size_t decodeAt(std::string_view s, size_t i, uint32_t* cp) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
        *cp = b;
        return 1;
    }
    size_t n = (b >= 0xF0) ? 4 : (b >= 0xE0) ? 3 : (b >= 0xC0) ? 2 : 0;
    if (n == 0 || i + n > s.size()) return 0;
    uint32_t v = b & (0xFF >> (n + 1));
    for (size_t k = 1; k < n; ++k) {
        auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) return 0;
        v = (v << 6) | (c & 0x3F);
    }
    *cp = v;
    return n;
}

bool isHorizontalSpace(uint32_t cp) {
    return cp == 0x20 || cp == 0x09 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

bool isNewline(uint32_t cp) {
    return cp == 0x0A || cp == 0x0B || cp == 0x0C || cp == 0x0D || cp == 0x85 || cp == 0x2028 ||
           cp == 0x2029;
}

size_t classAt(std::string_view s, size_t i, bool newlines) {
    if (i >= s.size()) return 0;
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
        if (b == ' ' || b == '\t') return 1;
        return (newlines && b >= 0x0A && b <= 0x0D) ? 1 : 0;
    }
    uint32_t cp = 0;
    size_t n = decodeAt(s, i, &cp);
    if (n == 0) return 0;
    if (isHorizontalSpace(cp) || (newlines && isNewline(cp))) return n;
    return 0;
}

}  // namespace

size_t httpWhitespaceAt(std::string_view s, size_t i) { return classAt(s, i, false); }
size_t httpWhitespaceOrNewlineAt(std::string_view s, size_t i) { return classAt(s, i, true); }

size_t httpWhitespaceBefore(std::string_view s, size_t end, bool newlines) {
    // White-space characters are at most 3 bytes long.
    for (size_t n = 1; n <= 3 && n <= end; ++n) {
        size_t start = end - n;
        if (n > 1 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) continue;
        size_t len = classAt(s, start, newlines);
        return len == n ? n : 0;
    }
    return 0;
}

namespace {
std::string_view trim(std::string_view s, bool newlines) {
    size_t b = 0;
    while (b < s.size()) {
        size_t n = classAt(s, b, newlines);
        if (n == 0) break;
        b += n;
    }
    size_t e = s.size();
    while (e > b) {
        size_t n = httpWhitespaceBefore(s, e, newlines);
        if (n == 0) break;
        e -= n;
    }
    return s.substr(b, e - b);
}
}  // namespace

std::string_view httpTrimWhitespace(std::string_view s) { return trim(s, false); }
std::string_view httpTrimWhitespaceAndNewlines(std::string_view s) { return trim(s, true); }

std::string_view httpTrimSpacesAndTabs(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return s.substr(b, e - b);
}

std::string httpLowercased(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = httpLower(c);
    return out;
}

std::string httpUppercased(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = httpUpper(c);
    return out;
}

bool httpEqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (httpLower(a[i]) != httpLower(b[i])) return false;
    return true;
}

bool httpStartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           httpEqualsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

int64_t httpLeadingIntegerValue(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        size_t n = classAt(s, i, true);
        if (n == 0) break;
        i += n;
    }
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        ++i;
    }
    uint64_t v = 0;
    bool saturated = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        if (saturated) continue;
        v = v * 10 + uint64_t(s[i] - '0');
        if (v > uint64_t(std::numeric_limits<int64_t>::max())) saturated = true;
    }
    if (saturated)
        return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    return negative ? -int64_t(v) : int64_t(v);
}

bool httpAllDigits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

int64_t httpDigitsValueSaturating(std::string_view digits) {
    uint64_t v = 0;
    for (char c : digits) {
        v = v * 10 + uint64_t(c - '0');
        if (v > uint64_t(std::numeric_limits<int64_t>::max()))
            return std::numeric_limits<int64_t>::max();
    }
    return int64_t(v);
}

}  // namespace qv::detail
