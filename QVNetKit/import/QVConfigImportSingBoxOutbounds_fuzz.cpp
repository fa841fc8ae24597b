// Outbounds and endpoints come from downloaded profiles: whatever they hold,
// every line written must stay one line, and every policy line must keep its
// quotes balanced so that no value runs into the fields after it.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "QVConfigImporter.h"
#include "QVLineText.h"

namespace {

void checkLine(const std::string& line) {
    if (line.find_first_of("\r\n\v\f") != std::string::npos) __builtin_trap();
}

void checkPolicyLine(const std::string& line) {
    checkLine(line);
    const size_t equals = line.find(" = ");
    if (equals == std::string::npos) __builtin_trap();
    if (!QVConfigImporter::nameFitsLineStart(line.substr(0, equals))) __builtin_trap();
    if (!qv::detail::forEachUnquotedByte(line.substr(equals + 3), [](size_t) { return true; }))
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const nlohmann::json list = nlohmann::json::parse(text, nullptr, false);
    if (!list.is_array()) return 0;
    QVSingBoxImportState state;
    // The driver's name pass, as far as the steps rely on it.
    for (const auto& entry : list) {
        if (!entry.is_object() || !entry.contains("tag")) continue;
        const std::string tag = QVConfigImporter::stringValue(&entry["tag"]);
        if (tag.empty() || QVConfigImporter::normalizedPolicyName(tag) != tag) continue;
        QVConfigImporter::sanitizedPolicyName(tag, state.names, state.warnings);
    }
    for (size_t i = 0; i < list.size(); ++i) {
        QVConfigImporter::convertSingBoxOutbound(list[i], i, state);
        QVConfigImporter::convertSingBoxEndpoint(list[i], i, state);
    }
    for (const auto& line : state.proxyLines) checkPolicyLine(line);
    for (const auto& line : state.groupLines) checkPolicyLine(line);
    for (const auto& section : state.wireGuardSections) {
        checkLine(section.name);
        for (const auto& line : section.lines) checkLine(line);
    }
    for (const auto& line : state.tailscaleLines) checkLine(line);
    for (const auto& warning : state.warnings) checkLine(warning);
    return 0;
}
