// Every YAML profile and provider payload passes through the reader first:
// any text must give a value or a code-4-or-lower error, within the nesting
// and expansion bounds, never a crash.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "QVYAMLParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QVError error;
    auto value = QVYAMLParser::parseYAMLString(
        std::string_view(reinterpret_cast<const char*>(data), size), &error);
    if (!value && (error.code < 2 || error.code > 4)) __builtin_trap();
    return 0;
}
