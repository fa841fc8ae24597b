#pragma once
// Text helpers shared by the HTTP parsers: the white-space classes of the
// platform's character sets (horizontal white space, and white space with
// line breaks), ASCII case folding and decimal scanning. UTF-8 throughout;
// bytes that do not decode are never white space.

#include <cstdint>
#include <string>
#include <string_view>

namespace qv::detail {

// Length in bytes of the horizontal white-space character at `i` (space, tab
// and the Unicode space separators), or 0.
size_t httpWhitespaceAt(std::string_view s, size_t i);
// The same for white space or a line break (LF, CR, VT, FF, NEL, LS, PS).
size_t httpWhitespaceOrNewlineAt(std::string_view s, size_t i);
// Length of the white-space character that ends at `end` (exclusive), or 0.
size_t httpWhitespaceBefore(std::string_view s, size_t end, bool newlines);

std::string_view httpTrimWhitespace(std::string_view s);
std::string_view httpTrimWhitespaceAndNewlines(std::string_view s);
// Only U+0020 and tab.
std::string_view httpTrimSpacesAndTabs(std::string_view s);

inline char httpLower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
inline char httpUpper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }
std::string httpLowercased(std::string_view s);
std::string httpUppercased(std::string_view s);
bool httpEqualsIgnoringCase(std::string_view a, std::string_view b);
bool httpStartsWithIgnoringCase(std::string_view text, std::string_view prefix);

// Reads like the platform's integer value of a text: leading white space, an
// optional sign, then the leading decimal digits; saturates; 0 without digits.
int64_t httpLeadingIntegerValue(std::string_view s);
// True when the text is non-empty and all decimal digits.
bool httpAllDigits(std::string_view s);
// Digits only, saturating at INT64_MAX.
int64_t httpDigitsValueSaturating(std::string_view digits);

}  // namespace qv::detail
