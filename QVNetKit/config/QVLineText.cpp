#include "QVLineText.h"

namespace qv::detail {

char32_t codePointBefore(std::string_view text, size_t end) {
    if (end == 0 || end > text.size()) return 0;
    size_t start = end - 1;
    // Walk back over at most three continuation bytes.
    int steps = 0;
    while (start > 0 && steps < 3 && (uint8_t(text[start]) & 0xC0) == 0x80) {
        --start;
        ++steps;
    }
    auto lead = uint8_t(text[start]);
    size_t len = end - start;
    if (lead < 0x80) return len == 1 ? char32_t(lead) : U'\uFFFD';
    size_t expect = (lead & 0xE0) == 0xC0   ? 2
                    : (lead & 0xF0) == 0xE0 ? 3
                    : (lead & 0xF8) == 0xF0 ? 4
                                            : 0;
    if (expect != len) return U'\uFFFD';
    char32_t c = lead & (0x7F >> len);
    for (size_t i = start + 1; i < end; ++i) c = (c << 6) | (uint8_t(text[i]) & 0x3F);
    return c;
}

bool isWhitespaceOrNewline(char32_t c) {
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view trimSpaces(std::string_view text) {
    size_t b = 0, e = text.size();
    while (b < e && text[b] == ' ') ++b;
    while (e > b && text[e - 1] == ' ') --e;
    return text.substr(b, e - b);
}

namespace {
// Length of the white-space code point starting at `i`, or 0.
size_t whitespaceAt(std::string_view text, size_t i) {
    auto c = uint8_t(text[i]);
    size_t len = c < 0x80             ? 1
                 : (c & 0xE0) == 0xC0 ? 2
                 : (c & 0xF0) == 0xE0 ? 3
                 : (c & 0xF8) == 0xF0 ? 4
                                      : 1;
    if (i + len > text.size()) return 0;
    return isWhitespaceOrNewline(codePointBefore(text.substr(0, i + len), i + len)) ? len : 0;
}
}  // namespace

std::string_view trimWhitespaceAndNewlines(std::string_view text) {
    size_t b = 0;
    while (b < text.size()) {
        size_t n = whitespaceAt(text, b);
        if (!n) break;
        b += n;
    }
    size_t e = text.size();
    while (e > b) {
        char32_t c = codePointBefore(text, e);
        if (!isWhitespaceOrNewline(c)) break;
        size_t back = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
        e -= back;
    }
    return text.substr(b, e - b);
}

std::string toLowerASCII(std::string_view text) {
    std::string out(text);
    for (auto& ch : out)
        if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
    return out;
}

std::string toUpperASCII(std::string_view text) {
    std::string out(text);
    for (auto& ch : out)
        if (ch >= 'a' && ch <= 'z') ch = char(ch - 'a' + 'A');
    return out;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

bool startsWithIgnoreCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equalsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

size_t utf16Length(std::string_view text) {
    size_t n = 0;
    for (size_t i = 0; i < text.size();) {
        auto c = uint8_t(text[i]);
        if (c < 0x80) {
            ++n;
            ++i;
        } else if ((c & 0xE0) == 0xC0) {
            ++n;
            i += 2;
        } else if ((c & 0xF0) == 0xE0) {
            ++n;
            i += 3;
        } else if ((c & 0xF8) == 0xF0) {
            n += 2;
            i += 4;
        } else {
            ++n;
            ++i;
        }
    }
    return n;
}

}  // namespace qv::detail
