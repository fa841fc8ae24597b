// The route of a sing-box profile becomes rule-provider, rule-set and rule
// lines: whatever the text, nothing crashes, logical nesting is cut at its
// limit, and no converted line holds a line break that would start a line of
// its own in the profile.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "QVConfigImporter.h"

namespace {

bool holdsLineBreak(std::string_view text) {
    return text.find_first_of("\n\r\v\f") != std::string_view::npos ||
           text.find("\xC2\x85") != std::string_view::npos ||
           text.find("\xE2\x80\xA8") != std::string_view::npos ||
           text.find("\xE2\x80\xA9") != std::string_view::npos;
}

void checkLines(const QVImportLines& lines) {
    for (const auto& line : lines)
        if (holdsLineBreak(line)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto root = nlohmann::json::parse(text, nullptr, false);
    if (root.is_discarded() || !root.is_object()) return 0;

    QVSingBoxImportState state;
    state.names.set("proxy", "Proxy");
    state.names.set("direct", "DIRECT");
    QVConfigImporter::convertSingBoxRoute(root, state);

    checkLines(state.ruleLines);
    checkLines(state.ruleProviderLines);
    // Warnings may quote a foreign key as it is; the assembly folds them.
    for (const auto& section : state.inlineRuleSets) {
        if (holdsLineBreak(section.name)) __builtin_trap();
        checkLines(section.lines);
    }
    return 0;
}
