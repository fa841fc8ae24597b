#pragma once
// Small text helpers shared by the configuration line grammars.

#include <cstdint>
#include <string>
#include <string_view>

namespace qv::detail {

// Decodes the UTF-8 code point that ends just before byte `end`; U+FFFD for a
// broken sequence, 0 when `end` is 0.
char32_t codePointBefore(std::string_view text, size_t end);
// Unicode white space and line breaks (the set a line grammar treats as blank).
bool isWhitespaceOrNewline(char32_t c);
// Without leading and trailing U+0020 only.
std::string_view trimSpaces(std::string_view text);
// Without leading and trailing Unicode white space and line breaks.
std::string_view trimWhitespaceAndNewlines(std::string_view text);
std::string toLowerASCII(std::string_view text);
std::string toUpperASCII(std::string_view text);
bool equalsIgnoreCase(std::string_view a, std::string_view b);
bool startsWithIgnoreCase(std::string_view text, std::string_view prefix);
// Number of UTF-16 code units the text would take (invalid bytes count as one).
size_t utf16Length(std::string_view text);

}  // namespace qv::detail
