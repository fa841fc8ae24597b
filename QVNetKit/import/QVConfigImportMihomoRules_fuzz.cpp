// The rules of a YAML profile, with its sub-rules and inline rule providers,
// become rule lines: whatever the text, nothing crashes, expansion stays
// within its budget, and no line or warning holds a line break that would
// start a line of its own in the converted profile.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "QVConfigImporter.h"
#include "QVYAMLParser.h"

namespace {

bool holdsLineBreak(std::string_view text) {
    return text.find_first_of("\n\r\v\f") != std::string_view::npos ||
           text.find("\xC2\x85") != std::string_view::npos ||
           text.find("\xE2\x80\xA8") != std::string_view::npos ||
           text.find("\xE2\x80\xA9") != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)QVConfigImporter::mihomoTopLevelFields(text);
    (void)QVConfigImporter::mihomoStrippingOuterParentheses(text);

    const auto root = QVYAMLParser::parseYAMLString(text);
    if (!root || !root->is_object()) return 0;
    const auto rules = root->find("rules");
    if (rules == root->end()) return 0;

    QVImportNameMap mapping;
    mapping.set("Proxy", "Proxy");
    std::unordered_map<std::string, nlohmann::json> inlineProviders;
    if (const auto providers = root->find("rule-providers");
        providers != root->end() && providers->is_object()) {
        for (const auto& [name, provider] : providers->items()) {
            if (provider.is_object() && provider.contains("payload") &&
                provider["payload"].is_array())
                inlineProviders.emplace(name, provider);
        }
    }
    const auto subRules = root->find("sub-rules");
    std::unordered_map<std::string, std::string> geo;
    const QVConfigImporter::MihomoRuleContext context{
        &mapping, &geo, &inlineProviders,
        subRules != root->end() && subRules->is_object() ? &*subRules : nullptr};
    QVImportLines lines, warnings, unsupported;
    QVConfigImporter::appendMihomoRulesFrom(*rules, context, lines, warnings, unsupported);

    for (const auto* list : {&lines, &warnings}) {
        for (const auto& line : *list)
            if (holdsLineBreak(line)) __builtin_trap();
    }
    for (const auto& [name, line] : geo)
        if (holdsLineBreak(line)) __builtin_trap();
    return 0;
}
