// Provider payloads from arbitrary bytes: the YAML reader, the native line
// walk and the proxy definition conversion never crash, and every converted
// line is one the policy grammar accepts.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "QVLogManager.h"
#include "QVPolicy.h"
#include "QVProviderPayloadConverter.h"

// Profile lines of any content are mostly errors, and every error is
// logged: formatted, written out and kept among the recent entries, which
// leaves allocations behind each input and makes libFuzzer run it again
// looking for a leak. Kept out, the run stays fast.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QVLogManager::sharedInstance().setLogLevel(QVLogLevelNone);
    return 0;
}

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
