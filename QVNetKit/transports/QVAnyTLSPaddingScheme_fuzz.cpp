// Fuzzes the padding-scheme text a server may push: whatever the text, the
// parser either refuses it or gives a scheme whose stop count names exactly
// its lines, and every line's items stay inside their bounds.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "QVAnyTLSPaddingScheme.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> bad;
    auto scheme = QVAnyTLSPaddingScheme::parseText(text, &bad);
    if (!scheme) return 0;
    if (scheme->paddingStopCount >= 1 &&
        int64_t(scheme->paddingScheme.size()) != scheme->paddingStopCount)
        std::abort();
    for (const auto& line : scheme->paddingScheme) {
        for (const auto& item : QVAnyTLSPaddingInfo::paddingsWithString(line)) {
            int64_t l = item.length();
            if (l < 0 || l > QVAnyTLSPaddingInfo::kMaximumLength) std::abort();
        }
    }
    (void)QVAnyTLSPaddingScheme::canonicalMD5Hex(scheme->paddingStopCount, scheme->paddingScheme);
    return 0;
}
