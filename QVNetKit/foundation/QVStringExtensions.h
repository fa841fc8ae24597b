#pragma once
// Address syntax checks on text, by the system's presentation-to-network
// conversion, and the ASCII case folding the engine's keyword and host
// comparisons share.

#include <string>
#include <string_view>
#include <vector>

bool isValidIPv4Address(std::string_view text);  // dotted quad
bool isValidIPv6Address(std::string_view text);
bool isValidIPAddress(std::string_view text);  // either of the above

namespace qv::detail {
// A-Z folded to a-z; every other byte, UTF-8 sequences included, unchanged.
inline char asciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string asciiLowercased(std::string_view text);
// The texts in order, separated by ", " (a list in a message).
std::string commaJoined(const std::vector<std::string>& texts);
}  // namespace qv::detail
