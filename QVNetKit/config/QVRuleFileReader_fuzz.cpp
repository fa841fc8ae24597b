// Rule-set files of any content: the reader maps the file and hands out its
// lines; each line is then read as the rule-set payloads read it (a rule
// without a policy, and one with).

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "QVLogManager.h"
#include "QVRule.h"
#include "QVRuleFileReader.h"

// Profile lines of any content are mostly errors, and every error is
// logged: formatted, written out and kept among the recent entries, which
// leaves allocations behind each input and makes libFuzzer run it again
// looking for a leak. Kept out, the run stays fast.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QVLogManager::sharedInstance().setLogLevel(QVLogLevelNone);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 256 * 1024) return 0;
    // The text outlives every static: the file is removed when the run ends.
    static const std::string& path = *new std::string(
        (std::filesystem::temp_directory_path() / ("qvfuzz-rules-" + std::to_string(getpid())))
            .string());
    static const bool removeAtExit = atexit([] { unlink(path.c_str()); }) == 0;
    (void)removeAtExit;
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), std::streamsize(size));
    auto reader = QVRuleFileReader::initWithFilePath(path);
    if (!reader) return 0;
    size_t lines = 0;
    reader->readLineWithBlock([&](std::string_view line) {
        if (++lines > 2000) return true;
        (void)QVLine::createWithString<QVRule>(line);
        (void)QVLine::createWithString<QVRule>(std::string(line) + ",REJECT");
        return false;
    });
    reader->close();
    return 0;
}
