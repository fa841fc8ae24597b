#include "QVRuleSupport.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include "QVLineText.h"
#include "cidr_addr.h"

namespace qv::detail {

namespace {

bool isASCII(std::string_view text) {
    for (unsigned char c : text) {
        if (c >= 0x80) return false;
    }
    return true;
}

std::string caseMapped(std::string_view text, bool upper) {
    if (isASCII(text)) {
        std::string out(text);
        for (char& c : out) {
            if (upper && c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
            if (!upper && c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        }
        return out;
    }
    icu::UnicodeString u =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
    if (upper) {
        u.toUpper(icu::Locale::getRoot());
    } else {
        u.toLower(icu::Locale::getRoot());
    }
    std::string out;
    u.toUTF8String(out);
    return out;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool decodesAsUTF8(std::string_view bytes) {
    int32_t i = 0;
    int32_t length = int32_t(bytes.size());
    const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
    while (i < length) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

}  // namespace

std::string ruleLower(std::string_view text) { return caseMapped(text, false); }

std::string ruleUpper(std::string_view text) { return caseMapped(text, true); }

std::string ruleLowerKeepingEscapes(std::string_view pattern) {
    std::string out;
    out.reserve(pattern.size());
    size_t runStart = 0;
    size_t i = 0;
    auto flushRun = [&](size_t end) {
        if (end > runStart) out += ruleLower(pattern.substr(runStart, end - runStart));
    };
    while (i < pattern.size()) {
        if (pattern[i] != '\\') {
            ++i;
            continue;
        }
        flushRun(i);
        size_t j = i + 1;
        if (j < pattern.size()) {
            // The escaped character, whole even when it takes several bytes.
            unsigned char c = static_cast<unsigned char>(pattern[j]);
            size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
            j = std::min(pattern.size(), j + len);
            // Braced arguments (\p{Lu}, \N{NAME}, \x{41}) stay as written too.
            char e = pattern[i + 1];
            if ((e == 'p' || e == 'P' || e == 'N' || e == 'x') && j < pattern.size() &&
                pattern[j] == '{') {
                size_t close = pattern.find('}', j);
                j = close == std::string_view::npos ? pattern.size() : close + 1;
            }
        }
        out.append(pattern.substr(i, j - i));
        i = j;
        runStart = j;
    }
    flushRun(pattern.size());
    return out;
}

std::string_view ruleTrim(std::string_view text) { return trimWhitespaceAndNewlines(text); }

std::vector<std::string> ruleSplit(std::string_view text, char separator) {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (true) {
        size_t at = text.find(separator, start);
        if (at == std::string_view::npos) {
            pieces.emplace_back(text.substr(start));
            return pieces;
        }
        pieces.emplace_back(text.substr(start, at - start));
        start = at + 1;
    }
}

std::string ruleJoin(const std::vector<std::string>& pieces, std::string_view separator) {
    std::string out;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i) out.append(separator);
        out.append(pieces[i]);
    }
    return out;
}

std::string ruleRemoveSpaces(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c != ' ') out.push_back(c);
    }
    return out;
}

bool ruleStartsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

bool ruleEndsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool ruleEqualsIgnoreCase(std::string_view a, std::string_view b) {
    if (isASCII(a) && isASCII(b)) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i) {
            if (std::tolower(static_cast<unsigned char>(a[i])) !=
                std::tolower(static_cast<unsigned char>(b[i]))) {
                return false;
            }
        }
        return true;
    }
    return ruleLower(a) == ruleLower(b);
}

std::string rulePercentDecoded(std::string_view text) {
    if (text.find('%') == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size()) return std::string(text);
        int hi = hexValue(text[i + 1]);
        int lo = hexValue(text[i + 2]);
        if (hi < 0 || lo < 0) return std::string(text);
        out.push_back(char(hi * 16 + lo));
        i += 2;
    }
    if (!decodesAsUTF8(out)) return std::string(text);
    return out;
}

int64_t ruleIntegerValue(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' ||
                               text[i] == '\r' || text[i] == '\f' || text[i] == '\v')) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    int64_t value = 0;
    bool saturated = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        int digit = text[i] - '0';
        if (!saturated) {
            if (value > (std::numeric_limits<int64_t>::max() - digit) / 10) {
                saturated = true;
            } else {
                value = value * 10 + digit;
            }
        }
    }
    if (saturated) {
        return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    }
    return negative ? -value : value;
}

cidr_addr* ruleParseBlock(std::string_view text) {
    if (text.empty() || text.find('\0') != std::string_view::npos) return nullptr;
    std::string s(text);
    return cidr_addr_parse(s.c_str());
}

double ruleDoubleValue(std::string_view text) {
    std::string s(text);
    const char* begin = s.c_str();
    char* end = nullptr;
    errno = 0;
    double d = std::strtod(begin, &end);
    if (end == begin) return 0;
    return d;
}

}  // namespace qv::detail
