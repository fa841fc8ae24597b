#pragma once
// Address syntax checks on text, by the system's presentation-to-network
// conversion.

#include <string_view>

bool isValidIPv4Address(std::string_view text);  // dotted quad
bool isValidIPv6Address(std::string_view text);
bool isValidIPAddress(std::string_view text);  // either of the above
