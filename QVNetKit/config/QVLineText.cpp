#include "QVLineText.h"

#include <cstring>
#include <limits>

#include "QVLogManager.h"
#include "QVNetworkUtils.h"
#include "QVUtils.h"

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

bool isValidUTF8(std::string_view text) {
    size_t i = 0, n = text.size();
    while (i < n) {
        auto c = uint8_t(text[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        char32_t cp;
        if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > n) return false;
        for (size_t k = 1; k < len; ++k) {
            auto cc = uint8_t(text[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
            cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

std::vector<std::string> splitOnce(std::string_view text, std::string_view sep) {
    return QVUtils::stringSplitOnce(text, sep);
}

std::vector<std::string> splitAll(std::string_view text, std::string_view sep) {
    std::vector<std::string> out;
    if (sep.empty()) return {std::string(text)};
    size_t start = 0;
    while (true) {
        size_t at = text.find(sep, start);
        if (at == std::string_view::npos) {
            out.emplace_back(text.substr(start));
            return out;
        }
        out.emplace_back(text.substr(start, at - start));
        start = at + sep.size();
    }
}

std::string joined(const std::vector<std::string>& pieces, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i) out.append(sep);
        out.append(pieces[i]);
    }
    return out;
}

std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
    if (from.empty()) return std::string(text);
    std::string out;
    size_t start = 0;
    while (true) {
        size_t at = text.find(from, start);
        if (at == std::string_view::npos) break;
        out.append(text.substr(start, at - start));
        out.append(to);
        start = at + from.size();
    }
    out.append(text.substr(start));
    return out;
}

std::string removeAll(std::string_view text, char c) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text)
        if (ch != c) out.push_back(ch);
    return out;
}

namespace {
bool isAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
}  // namespace

int64_t integerValue(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && isAsciiSpace(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    uint64_t value = 0;
    bool overflow = false;
    const uint64_t limit = negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                                    : uint64_t(std::numeric_limits<int64_t>::max());
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        unsigned d = unsigned(text[i] - '0');
        if (!overflow) {
            if (value > (limit - d) / 10)
                overflow = true;
            else
                value = value * 10 + d;
        }
        ++i;
    }
    if (overflow)
        return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    if (negative) return value == limit ? std::numeric_limits<int64_t>::min() : -int64_t(value);
    return int64_t(value);
}

std::optional<int64_t> integerValueInRange(std::string_view text, int64_t min, int64_t max) {
    // Saturated readings are the extremes of the type, outside any narrower range.
    int64_t v = integerValue(text);
    if (v < min || v > max) return std::nullopt;
    return v;
}

bool boolValue(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && isAsciiSpace(text[i])) ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    while (i < text.size() && text[i] == '0') ++i;
    if (i >= text.size()) return false;
    char c = text[i];
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

std::optional<std::string> base64DecodeText(std::string_view text, bool urlSafe) {
    return QVUtils::base64Decode(text, urlSafe);
}

bool isIPv4(std::string_view text) { return QVNetworkUtils::isIPv4(text); }

bool isIPv6(std::string_view text) { return QVNetworkUtils::isIPv6(text); }

bool isIP(std::string_view text) { return QVNetworkUtils::isIP(text); }

std::string formatURLHost(std::string_view text) { return QVNetworkUtils::formatURLHost(text); }

bool stringLike(std::string_view text, std::string_view pattern) {
    return QVUtils::stringLike(text, pattern);
}

std::string regexForWildcard(std::string_view pattern) {
    return QVUtils::regexForWildcard(pattern);
}

std::string boundedString(std::string_view text, size_t limit) {
    return QVLogManager::boundedString(text, limit);
}

std::string redactedString(std::string_view text, size_t limit) {
    return QVLogManager::redactedString(text, limit);
}

std::string configSummary(std::string_view text, size_t limit) {
    return QVLogManager::configSummary(text, limit);
}

std::string lineSummary(std::string_view line) {
    if (line.empty()) return {};
    std::string summary = configSummary(line, 256);
    // As "^\s*[^=,]+\s*=\s*([^,\s]+)" would: the first "=" comes before any
    // comma and after something, and a type word follows it.
    size_t eq = summary.find_first_of("=,");
    if (eq == std::string::npos || summary[eq] != '=' || eq == 0) return "<redacted configuration>";
    auto isSpace = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    size_t j = eq + 1;
    while (j < summary.size() && isSpace(summary[j])) ++j;
    std::string word = typeWordForLog(std::string_view(summary).substr(j));
    if (word.empty()) return "<redacted configuration>";
    return "<redacted " + word + " configuration>";
}

std::string typeWordForLog(std::string_view text) {
    size_t n = 0;
    while (n < text.size() && n < 32) {
        char c = text[n];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_'))
            break;
        ++n;
    }
    return std::string(text.substr(0, n));
}

}  // namespace qv::detail

namespace qv::detail {

namespace {

// Whether the text, placed in a field of a line, reads back as itself.
bool readsBack(std::string_view v, bool isName) {
    if (v.empty()) return true;
    if (v.size() > 1 &&
        ((v.front() == '"' && v.back() == '"') || (v.front() == '\'' && v.back() == '\'')))
        return false;
    if (isName) {
        if (v.front() == ' ' || v.back() == ' ') return false;
    } else {
        if (trimWhitespaceAndNewlines(v).size() != v.size()) return false;
    }
    return forEachUnquotedByte(v, [&](size_t i) {
        char c = v[i];
        if (c == '\n' || c == '\r') return false;
        if (!isName && (c == ' ' || c == ',')) return false;
        return commentMarkerLengthAt(v, i) == 0;
    });
}

std::string quoted(std::string_view v) {
    // Inside quotes a backslash still escapes the next character, so a value
    // ending in one would swallow the closing quote; such values stay as they are.
    if (!v.empty() && v.back() == '\\') return std::string(v);
    if (v.find('"') == std::string_view::npos) return "\"" + std::string(v) + "\"";
    if (v.find('\'') == std::string_view::npos) return "'" + std::string(v) + "'";
    return std::string(v);
}

}  // namespace

size_t commentMarkerLengthAt(std::string_view text, size_t at) {
    if (at >= text.size()) return 0;
    size_t len = 0;
    if (text[at] == '#' || text[at] == ';')
        len = 1;
    else if (text[at] == '/' && at + 1 < text.size() && text[at + 1] == '/')
        len = 2;
    if (len && (at == 0 || isWhitespaceOrNewline(codePointBefore(text, at)))) return len;
    return 0;
}

std::string lineValue(std::string_view value) {
    return readsBack(value, false) ? std::string(value) : quoted(value);
}

std::string lineName(std::string_view name) {
    return readsBack(name, true) ? std::string(name) : quoted(name);
}

}  // namespace qv::detail

#include <cstdarg>

namespace qv::detail {

std::string format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    va_list copy;
    va_copy(copy, args);
    int n = vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string out;
    if (n > 0) {
        out.resize(size_t(n) + 1);
        vsnprintf(out.data(), out.size(), fmt, args);
        out.resize(size_t(n));
    }
    va_end(args);
    return out;
}

std::optional<std::string> base64DecodeStrict(std::string_view text) {
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= 'a' && c <= 'z')
            v = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            v = c - '0' + 52;
        else if (c == '+')
            v = 62;
        else if (c == '/')
            v = 63;
        else
            return std::nullopt;
        acc = (acc << 6) | uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(char((acc >> bits) & 0xFF));
        }
    }
    return out;
}

}  // namespace qv::detail

namespace qv::detail {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isUnreserved(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}
bool isSubDelim(char c) {
    return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

// Every character allowed in the component, percent escapes well formed.
bool componentValid(std::string_view text, std::string_view extra) {
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            if (i + 2 >= text.size() || hexValue(text[i + 1]) < 0 || hexValue(text[i + 2]) < 0)
                return false;
            i += 2;
            continue;
        }
        if (isUnreserved(c) || isSubDelim(c) || extra.find(c) != std::string_view::npos) continue;
        return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        int h = hexValue(text[i + 1]), l = hexValue(text[i + 2]);
        if (h < 0 || l < 0) return std::nullopt;
        out.push_back(char(h * 16 + l));
        i += 2;
    }
    if (!isValidUTF8(out)) return std::nullopt;
    return out;
}

// The standard component split of "http://" + body, RFC 3986 rules. An
// unreadable body gives valid=false and every part empty.
URLParts parseAuthorityURL(std::string_view body) {
    URLParts u;
    size_t authEnd = body.find_first_of("/?#");
    std::string_view authority = body.substr(0, authEnd);
    std::string_view rest =
        authEnd == std::string_view::npos ? std::string_view() : body.substr(authEnd);
    std::string_view path = rest, query, fragment;
    bool hasQuery = false, hasFragment = false;
    if (size_t h = rest.find('#'); h != std::string_view::npos) {
        fragment = rest.substr(h + 1);
        hasFragment = true;
        path = rest.substr(0, h);
    }
    if (size_t q = path.find('?'); q != std::string_view::npos) {
        query = path.substr(q + 1);
        hasQuery = true;
        path = path.substr(0, q);
    }
    std::string_view userinfo, hostport = authority;
    bool hasUser = false;
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
        userinfo = authority.substr(0, at);
        hostport = authority.substr(at + 1);
        hasUser = true;
    }
    std::string_view hostText, portText;
    bool hasPort = false;
    if (!hostport.empty() && hostport.front() == '[') {
        size_t close = hostport.find(']');
        if (close == std::string_view::npos) return {};
        hostText = hostport.substr(0, close + 1);
        auto after = hostport.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return {};
            portText = after.substr(1);
            hasPort = true;
        }
        if (!isIPv6(hostText)) return {};
    } else {
        size_t colon = hostport.find(':');
        hostText = hostport.substr(0, colon);
        if (colon != std::string_view::npos) {
            portText = hostport.substr(colon + 1);
            hasPort = true;
        }
        if (!componentValid(hostText, "")) return {};
    }
    for (char c : portText)
        if (c < '0' || c > '9') return {};
    if (!componentValid(userinfo, ":") || !componentValid(path, ":@/") ||
        !componentValid(query, ":@/?") || !componentValid(fragment, ":@/?"))
        return {};

    u.valid = true;
    if (hasUser) {
        auto parts = splitOnce(userinfo, ":");
        u.user = percentDecode(parts[0]).value_or("");
        if (parts.size() == 2) u.password = percentDecode(parts[1]).value_or("");
    }
    u.host = percentDecode(hostText).value_or("");
    u.port = hasPort && !portText.empty() ? integerValue(portText) : 0;
    if (hasFragment) u.fragment = percentDecode(fragment).value_or("");
    if (hasQuery) {
        u.hasQuery = true;
        for (auto& piece : splitAll(query, "&")) {
            auto kv = splitOnce(piece, "=");
            std::string name = percentDecode(kv[0]).value_or("");
            std::string value = kv.size() == 2 ? percentDecode(kv[1]).value_or("") : "";
            u.queryItems.emplace_back(std::move(name), std::move(value));
        }
    }
    return u;
}

std::optional<URLParts> parseURL(std::string_view url) {
    size_t sep = url.find("://");
    if (sep == std::string_view::npos || sep == 0) return std::nullopt;
    for (size_t i = 0; i < sep; ++i) {
        char c = url[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                  (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
        if (!ok) return std::nullopt;
    }
    URLParts parts = parseAuthorityURL(url.substr(sep + 3));
    if (!parts.valid) return std::nullopt;
    return parts;
}

}  // namespace qv::detail
