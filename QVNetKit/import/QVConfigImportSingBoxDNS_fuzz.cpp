// The "dns" block of a downloaded sing-box profile: whatever it holds, the
// step writes only whole lines of a known key, and the duration reader gives
// a plain decimal or nothing.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "QVConfigImporter.h"

namespace {

bool holdsLineBreak(const std::string& line) {
    return line.find_first_of("\r\n\v\f") != std::string::npos ||
           line.find("\xE2\x80\xA8") != std::string::npos ||
           line.find("\xE2\x80\xA9") != std::string::npos ||
           line.find("\xC2\x85") != std::string::npos;
}

bool isDecimal(const std::string& text) {
    if (text.empty()) return false;
    for (const char c : text)
        if (!(c >= '0' && c <= '9') && c != '-' && c != '.' && c != 'e' && c != 'E' && c != '+')
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 16 * 1024) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    const nlohmann::json text = std::string(input);
    if (const auto seconds = QVConfigImporter::singBoxDurationSeconds(&text);
        seconds && !isDecimal(*seconds))
        __builtin_trap();

    const auto dns = nlohmann::json::parse(input, nullptr, false);
    if (dns.is_discarded()) return 0;
    QVSingBoxImportState state;
    state.names.set("relay", "Relay");
    QVConfigImporter::convertSingBoxDNS(nlohmann::json{{"dns", dns}}, state);
    // Every other pending set counts as imported.
    bool imported = true;
    for (const auto& entry : state.pendingRuleSetHostEntries) {
        if (imported) state.convertedRuleSetTags.insert(entry.tag);
        imported = !imported;
    }
    QVConfigImporter::appendSingBoxPendingRuleSetHosts(state);

    if (state.generalLines.size() > 1) __builtin_trap();
    for (const auto& line : state.generalLines) {
        const bool known = line.starts_with("dns-server = ") || line.starts_with("doh = ") ||
                           line.starts_with("doh3 = ") || line.starts_with("dot = ") ||
                           line.starts_with("doq = ");
        if (!known || holdsLineBreak(line)) __builtin_trap();
    }
    for (const auto& line : state.hostLines())
        if (holdsLineBreak(line)) __builtin_trap();
    if (state.warnings.size() != state.unsupportedFields.size()) __builtin_trap();
    return 0;
}
