// Stored and exchanged record texts decoded from arbitrary bytes must never
// fault, and a decoded record must encode and decode again.
#include <cstdint>
#include <string_view>

#include "QVTunnelRecord.h"
#include "QVUDPTunnelRecord.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto record = QVTunnelRecord::createWithJSON(text)) {
        (void)record->toDescription();
        (void)record->ipDescription();
        auto json = record->toJSON();
        if (!json || !QVTunnelRecord::createWithJSON(*json)) __builtin_trap();
    }
    if (auto flow = QVUDPTunnelRecord::createWithJSON(text)) {
        auto json = flow->toJSON();
        if (!json || !QVUDPTunnelRecord::createWithJSON(*json)) __builtin_trap();
    }
    return 0;
}
