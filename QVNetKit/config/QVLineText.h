#pragma once
// Small text helpers shared by the configuration line grammars.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::detail {

// Decodes the UTF-8 code point that ends just before byte `end`; U+FFFD for a
// broken sequence, 0 when `end` is 0.
char32_t codePointBefore(std::string_view text, size_t end);
// Unicode white space and line breaks (the set a line grammar treats as blank).
bool isWhitespaceOrNewline(char32_t c);
// Without leading and trailing U+0020 only.
std::string_view trimSpaces(std::string_view text);
// Without leading and trailing Unicode white space and line breaks (the
// foundation's own, declared with the network utilities).
std::string_view trimWhitespaceAndNewlines(std::string_view text);
std::string toLowerASCII(std::string_view text);
std::string toUpperASCII(std::string_view text);
bool equalsIgnoreCase(std::string_view a, std::string_view b);
bool startsWithIgnoreCase(std::string_view text, std::string_view prefix);
// Number of UTF-16 code units the text would take (invalid bytes count as one).
size_t utf16Length(std::string_view text);
bool isValidUTF8(std::string_view text);

// The whole text as one piece when `sep` does not occur, else the parts
// before and after its first occurrence. Nothing is trimmed.
std::vector<std::string> splitOnce(std::string_view text, std::string_view sep);
// Every piece between separators, empty ones kept.
std::vector<std::string> splitAll(std::string_view text, std::string_view sep);
std::string joined(const std::vector<std::string>& pieces, std::string_view sep);
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to);
std::string removeAll(std::string_view text, char c);

// Decimal reading of a text as the line grammars use it: leading white space,
// an optional sign, then the leading digits; 0 without digits; saturates at
// the 64-bit limits.
int64_t integerValue(std::string_view text);
// integerValue, or nullopt when it lies outside [min, max] (a number too long
// for 64 bits included), so that a setting never takes a value other than the
// one the text says.
std::optional<int64_t> integerValueInRange(std::string_view text, int64_t min, int64_t max);
// The boolean reading of a text: after leading white space, an optional sign
// and zeros, the first character is Y, y, T, t or a digit 1 to 9.
bool boolValue(std::string_view text);

// Base64 text decoding as the share links need it: pads with "=" to a
// multiple of four, takes the URL-safe alphabet when asked, ignores characters
// outside the alphabet, drops line feeds; nullopt when the bytes are not UTF-8.
std::optional<std::string> base64DecodeText(std::string_view text, bool urlSafe);

bool isIPv4(std::string_view text);
// Brackets and a zone are allowed.
bool isIPv6(std::string_view text);
bool isIP(std::string_view text);
// "[v6]" gives "v6" when the inside is an IPv6 literal; otherwise unchanged.
std::string formatURLHost(std::string_view text);

// Whether `text` matches the wildcard `pattern` ("*" any run, "?" one
// character); exact comparison when the pattern holds no "*".
bool stringLike(std::string_view text, std::string_view pattern);
// "." -> "\.", "*" -> "(.*)", "?" -> "."; nothing else is escaped.
std::string regexForWildcard(std::string_view pattern);

// The first `limit` UTF-16 units of the text (never splitting a character)
// followed by "… (N chars)" when it is longer; 0 means 256.
std::string boundedString(std::string_view text, size_t limit);
// A text fit for a log line: credentials hidden, then bounded.
std::string redactedString(std::string_view text, size_t limit);
// A configuration line fit for a log line.
std::string configSummary(std::string_view text, size_t limit);
// What messages about a refused line show instead of the line:
// "<redacted TYPE configuration>" with the type word after the first "=", or
// "<redacted configuration>"; empty for an empty line.
std::string lineSummary(std::string_view line);
// The leading type word of a text, as a log line may show it: letters,
// digits, "-" and "_", at most 32 of them. What follows ("://" and a share
// link, "user:password@...") can hold credentials and is never shown.
std::string typeWordForLog(std::string_view text);

}  // namespace qv::detail

namespace qv::detail {

// Walks the text with the quoting of the profile's line grammar: a backslash
// escapes the next byte, and single and double quotes pair up (either one is
// plain inside the other). Calls `plain(i)` for every byte outside quotes that
// is not escaped and is not itself a quote or backslash; stops as soon as it
// answers false. True when the walk reached the end outside quotes with no
// escape pending, false when it stopped early or the quoting is left open.
template <class Visit>
bool forEachUnquotedByte(std::string_view text, Visit plain) {
    bool escape = false, inSingle = false, inDouble = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (escape) {
            escape = false;
        } else if (c == '\\') {
            escape = true;
        } else if (c == '\'' && !inDouble) {
            inSingle = !inSingle;
        } else if (c == '"' && !inSingle) {
            inDouble = !inDouble;
        } else if (!inSingle && !inDouble && !plain(i)) {
            return false;
        }
    }
    return !escape && !inSingle && !inDouble;
}

// Length of the comment marker ("#", ";" or "//") at byte `at` when it stands
// at the start of the text or after white space, else 0. A marker elsewhere is
// part of a value, so that "a#b", "a://b" and "k=v;w" stay plain.
size_t commentMarkerLengthAt(std::string_view text, size_t at);

// A value as the line writers put it after "key=": unchanged when it reads
// back as itself, otherwise wrapped in a pair of quotes that the grammar
// removes again (double, or single when the value holds a double quote).
std::string lineValue(std::string_view value);
// The same for the name before " = ", where commas and inner spaces are safe.
std::string lineName(std::string_view name);

}  // namespace qv::detail

namespace qv::detail {

// printf-style formatting into a std::string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Standard base64 (padding optional); nullopt on a character outside the
// alphabet or a bad length.
std::optional<std::string> base64DecodeStrict(std::string_view text);

}  // namespace qv::detail

namespace qv::detail {

// The parts of "scheme://" + body split by the standard URL component rules
// (RFC 3986): user and password percent-decoded, host (brackets kept), port
// (0 when absent), fragment, query items in order (an item without "=" has
// an empty value). An unreadable body gives valid=false and every part empty.
struct URLParts {
    bool valid = false;
    std::string user, password, host, fragment;
    int64_t port = 0;
    bool hasQuery = false;
    std::vector<std::pair<std::string, std::string>> queryItems;
};
URLParts parseAuthorityURL(std::string_view body);
// A whole URL with its scheme; nullopt when it does not read.
std::optional<URLParts> parseURL(std::string_view url);
std::optional<std::string> percentDecode(std::string_view text);

}  // namespace qv::detail
