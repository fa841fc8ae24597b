// Provider payloads from arbitrary bytes: the YAML reader, the native line
// walk and the proxy definition conversion never crash, and every converted
// line is one the policy grammar accepts.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "QVPolicy.h"
#include "QVProviderPayloadConverter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    (void)QVProviderPayloadConverter::payloadLooksLikeNativePolicyList(text);
    for (const auto& result :
         {QVProviderPayloadConverter::convertNativeProxyProviderText(text, "fuzz"),
          QVProviderPayloadConverter::convertMihomoProxyProviderYAML(text, "fuzz")}) {
        if (result.convertedLines.size() != result.convertedObjects.size()) std::abort();
        for (const auto& line : result.convertedLines) {
            QVPolicy policy;
            if (!policy.initWithString(line)) std::abort();
        }
    }
    return 0;
}
