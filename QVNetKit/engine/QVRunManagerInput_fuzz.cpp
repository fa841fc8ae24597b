// What the run manager reads from outside: a managed profile's served text
// (its format is detected before it is parsed) and the defaults file.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "QVRunManager.h"
#include "QVUserDefaults.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    int format = QVRunManager::detectProfileFormat(text);
    if (format < 0 || format > 2) std::abort();

    static const auto path = std::filesystem::temp_directory_path() / "veyra-defaults-fuzz.json";
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(text.data(), std::streamsize(size));
    auto& defaults = QVUserDefaults::standardUserDefaults();
    defaults.setFilePathForTesting(path);
    defaults.stringArrayForKey("history");
    return 0;
}
