// A rule provider's payload in any of its forms (native lines, YAML, JSON,
// detected by content) becomes lines, and nested RULE-SET lines expand. Every
// step must take any bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "QVRuleProvider.h"
#include "QVRuleSetManager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // No folder: payloads never touch the cache.
    static const auto manager = QVRuleSetManager::create("", false);
    static const char* const kFormats[] = {"native", "", "mihomo-yaml", "sing-box"};
    const char* format = kFormats[data[0] % 4];
    const bool domainSet = (data[0] >> 2) & 1;
    std::string_view payload(reinterpret_cast<const char*>(data + 1), size - 1);

    auto result = manager->_ruleProviderPayloadResultForContent(payload, format, "classical", "F");
    auto nested = std::make_shared<QVRuleProvider>();
    nested->name = "N";
    nested->type = "inline";
    nested->rules = {"DOMAIN,n.test", "RULE-SET,F"};
    QVRuleSetManager::ProviderRegistry registry = {{"N", nested}};
    std::vector<std::string> warnings;
    auto lines = manager->_expandNestedRuleSetLines(result.convertedLines, "F", domainSet, registry,
                                                    warnings);
    if (!result.usable() && !lines.empty()) __builtin_trap();

    return 0;
}
