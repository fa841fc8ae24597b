// last-run.json of any content, as a start finds it left by the run before
// (the file is the program's own, but a crash may leave it cut short and
// anything may have written over it): judging it without adopting it, and
// adopting it as the previous run's, which logs from its fields and hands
// it on in the exit summary. Nothing crashes, the summary always serialises,
// and a found marker is always an unclean exit.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "QVCrashMarker.h"
#include "QVLogManager.h"

namespace {

// The texts outlive every static: the folder is removed when the run ends.
const std::string& folder() {
    static const std::string* path = [] {
        auto* p = new std::string(
            (std::filesystem::temp_directory_path() / "qvfuzz-markerXXXXXX").string());
        if (!mkdtemp(p->data())) abort();
        atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(folder(), ec);
        });
        return p;
    }();
    return *path;
}

const std::string& markerPath() {
    static const std::string* path = new std::string(folder() + "/last-run.json");
    return *path;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The adopted marker's fields are logged at warning level; the check
    // that they reach the log line bounded is in the unit tests.
    QVLogManager::sharedInstance().setLogLevel(QVLogLevelNone);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 64 * 1024) return 0;
    const std::string& path = markerPath();
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), std::streamsize(size));

    const auto judged = QVCrashMarker::summaryOfMarkerAtPath(path);
    (void)judged.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

    auto& marker = QVCrashMarker::sharedInstance();
    marker.resetForTesting();
    marker.beginRunWithMarkerPath(path, "fuzz-run", "0.0");
    const auto summary = marker.lastExitSummary();
    (void)summary.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // An empty file reads as no marker at all.
    if (size > 0 && marker.lastExitKind() == QVCrashMarker::ExitClean) std::abort();
    marker.endRunCleanly();
    return 0;
}
