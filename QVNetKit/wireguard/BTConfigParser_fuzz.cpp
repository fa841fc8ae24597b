// wg-quick texts come from users: any input must give a configuration or
// none, never a crash, and what it gives must keep to its types' bounds.
#include <string_view>

#include "BTConfigParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto config = BTConfigParser::parseWGQuickConfig(text);
    if (!config) return 0;
    if (config->privateKey().size() != 32) __builtin_trap();
    for (const auto& peer : config->peers()) {
        for (const auto& entry : peer.allowedIPs()) {
            if (entry.empty()) __builtin_trap();
        }
        (void)peer.presharedKey();
    }
    return 0;
}
