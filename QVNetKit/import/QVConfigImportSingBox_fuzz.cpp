// sing-box profiles are downloaded from subscription links: the whole
// conversion must take any bytes, answer with a result of its own format,
// and never hand back both a configuration and errors.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "QVConfigImporter.h"
#include "QVLogManager.h"

// Converted profiles are parsed again, and every refused line is logged:
// formatted, written out and kept among the recent entries, which leaves
// allocations behind each input and makes libFuzzer run it again looking
// for a leak. Kept out, the run stays fast.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QVLogManager::sharedInstance().setLogLevel(QVLogLevelNone);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto result = QVConfigImporter::importSingBoxJSON(text);
    if (result.sourceFormat != QVConfigImportFormatSingBoxJSON) std::abort();
    // A profile whose sections are all empty converts to an empty text, which
    // is a profile too; what may never happen is a configuration beside errors.
    if (result.configuration && !result.errors.empty()) std::abort();
    // Every text of the result is read once, as a caller showing it would.
    size_t total = result.convertedConfigurationText.size();
    for (const auto* list : {&result.warnings, &result.unsupportedFields, &result.errors}) {
        for (const auto& entry : *list) total += entry.size();
    }
    if (total == SIZE_MAX) std::abort();
    return 0;
}
