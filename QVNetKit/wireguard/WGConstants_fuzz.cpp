// Feeds arbitrary text to the hex and base64 readers that key text goes
// through. Whatever is read back must write out as the same text (hex in
// lower case), and refused text must be refused without a crash.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "WGConstants.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto bytes = WGDataUtils::fromHex(text)) {
        std::string lower(text);
        for (auto& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
        if (WGDataUtils::toHex(bytes->data(), bytes->size()) != lower) std::abort();
    }
    if (auto bytes = WGDataUtils::fromBase64(text)) {
        if (WGDataUtils::toBase64(bytes->data(), bytes->size()) != text) std::abort();
    }
    return 0;
}
