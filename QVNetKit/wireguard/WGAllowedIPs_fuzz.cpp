// Allowed-IPs entries arrive as text from configuration: every line of the
// input is read as a CIDR entry, and what parses is inserted, looked up and
// removed again. Nothing may crash or read past an address.
#include <string_view>

#include "WGAllowedIPs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    WGAllowedIPs table;
    std::vector<std::pair<WGAllowedIPs::Bytes, uint8_t>> inserted;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(start, end - start);
        (void)WGAllowedIPs::parseIPv4(line);
        (void)WGAllowedIPs::parseIPv6(line);
        WGAllowedIPs::Bytes address;
        uint8_t prefix = 0;
        if (WGAllowedIPs::parseCIDR(line, &address, &prefix)) {
            table.insertAddress(address, prefix, WGAllowedIPs::Bytes(1, prefix));
            if (!table.lookupAddress(address)) __builtin_trap();
            inserted.emplace_back(std::move(address), prefix);
        }
        start = end + 1;
    }
    for (const auto& [address, prefix] : inserted) table.removeAddress(address, prefix);
    for (const auto& [address, prefix] : inserted) {
        if (table.lookupAddress(address)) __builtin_trap();
    }
    return 0;
}
