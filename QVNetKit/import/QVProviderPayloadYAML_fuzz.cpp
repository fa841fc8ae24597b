// YAML rule-provider payloads are downloaded: the reader must refuse any
// text cleanly, within bounded nesting, and what it accepts are plain lines.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "QVProviderPayloadConverter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static const char* const kBehaviors[] = {"domain", "ipcidr", "classical", "Classical"};
    const char* behavior = kBehaviors[data[0] % 4];
    std::string_view payload(reinterpret_cast<const char*>(data + 1), size - 1);
    auto result = QVProviderPayloadConverter::convertMihomoRuleProviderYAML(payload, behavior, "F");
    if (!result.errors.empty() && !result.convertedLines.empty()) __builtin_trap();
    for (const auto& line : result.convertedLines) {
        // One entry is one stored line, whatever its quoting held.
        if (line.empty() || line.find_first_of("\r\n") != std::string::npos) __builtin_trap();
    }
    return 0;
}
