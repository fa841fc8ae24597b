// sing-box source rule sets are downloaded: the reader must refuse any text
// cleanly and turn what it accepts into plain lines, warnings capped.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "QVProviderPayloadConverter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view payload(reinterpret_cast<const char*>(data), size);
    auto result = QVProviderPayloadConverter::convertSingBoxRuleSetSourceJSON(payload, "F");
    if (!result.errors.empty() && !result.convertedLines.empty()) __builtin_trap();
    if (result.warnings.size() > 21) __builtin_trap();
    for (const auto& line : result.convertedLines) {
        if (line.find_first_of("\r\n") != std::string::npos) __builtin_trap();
    }
    return 0;
}
