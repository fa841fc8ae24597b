// Downloaded profiles and their names are told apart before anything else
// reads them: detection must take any bytes under any name, and comment
// removal may only ever drop bytes, never add or change them.
//
// Input: one byte giving the name's length, the name, then the content.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "QVConfigImporter.h"

namespace {

bool isSubsequence(std::string_view part, std::string_view whole) {
    size_t at = 0;
    for (const char c : part) {
        at = whole.find(c, at);
        if (at == std::string_view::npos) return false;
        ++at;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 65536) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t nameLength = std::min<size_t>(static_cast<uint8_t>(input[0]), size - 1);
    const std::string_view filename = input.substr(1, nameLength);
    const std::string_view content = input.substr(1 + nameLength);

    const auto format = QVConfigImporter::detectFormatForContent(content, filename);
    if (format > QVConfigImportFormatSingBoxJSON) std::abort();
    // What the content says first is never overruled by the name.
    const auto unnamed = QVConfigImporter::detectFormatForContent(content, "");
    if (unnamed == QVConfigImportFormatSingBoxJSON && format != unnamed) std::abort();

    const auto result = QVConfigImporter::importConfigurationString(content, format);
    if (!result || result->sourceFormat != format) std::abort();
    // Only a native profile is always refused; the foreign ones may convert.
    if (format == QVConfigImportFormatNative && result->errors.empty()) std::abort();

    const std::string stripped = QVStripJSONComments(content);
    if (stripped.size() > content.size() || !isSubsequence(stripped, content)) std::abort();
    if (content.find("//") == std::string_view::npos &&
        content.find("/*") == std::string_view::npos && stripped != content)
        std::abort();
    return 0;
}
