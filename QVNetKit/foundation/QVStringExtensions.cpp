#include "QVStringExtensions.h"

#include <arpa/inet.h>

#include <string>

namespace {

bool converts(int family, std::string_view text) {
    // An embedded NUL would cut the text short of what the caller holds.
    if (text.find('\0') != std::string_view::npos) return false;
    const std::string terminated(text);
    unsigned char buffer[16];
    return inet_pton(family, terminated.c_str(), buffer) == 1;
}

}  // namespace

bool isValidIPv4Address(std::string_view text) { return converts(AF_INET, text); }

bool isValidIPv6Address(std::string_view text) { return converts(AF_INET6, text); }

bool isValidIPAddress(std::string_view text) {
    return isValidIPv4Address(text) || isValidIPv6Address(text);
}

std::string qv::detail::commaJoined(const std::vector<std::string>& texts) {
    std::string out;
    for (const auto& text : texts) {
        if (!out.empty()) out += ", ";
        out += text;
    }
    return out;
}

std::string qv::detail::asciiLowercased(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = asciiLower(c);
    return out;
}
