// What the run manager reads from outside: a managed profile's served text
// (its format is detected before it is parsed) and the defaults file.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "QVLogManager.h"
#include "QVRunManager.h"
#include "QVUserDefaults.h"

// Profile lines of any content are mostly errors, and every error is
// logged: formatted, written out and kept among the recent entries, which
// leaves allocations behind each input and makes libFuzzer run it again
// looking for a leak. Kept out, the run stays fast.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QVLogManager::sharedInstance().setLogLevel(QVLogLevelNone);
    return 0;
}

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
