// Profile files read from disk, with their includes: the input is cut into
// up to four files at each "\n@@@\n" (main.conf, a.conf, sub/b.conf,
// c.conf) in a folder that also holds links to itself and to "sub", a FIFO
// and a path to /dev/zero, so that includes by name, pattern, link, quote
// and depth all run against the bounds of the reader.

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "QVConfiguration.h"
#include "QVLogManager.h"

// Profile lines of any content are mostly errors, and every error is
// logged: formatted, written out and kept among the recent entries, which
// leaves allocations behind each input and makes libFuzzer run it again
// looking for a leak. Kept out, the run stays fast.
// Each input allocates and frees much (every line an object, every writer a
// text). AddressSanitizer's defaults fill each new block with garbage and
// keep 256 MiB of freed blocks unused, so that nearly every allocation
// faults in a fresh page; a smaller quarantine still catches a use after
// free within the input, which is where the parser's lifetimes end.
// Every allocation also records its call stack, the larger part of what an
// allocation costs here; five frames still name the parser's function (the
// faulting access keeps its whole stack, and a crash input can be run again
// with ASAN_OPTIONS=malloc_context_size=30 for longer ones).
extern "C" const char* __asan_default_options() {
    return "max_malloc_fill_size=0:quarantine_size_mb=32:malloc_context_size=5";
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QVLogManager::sharedInstance().setLogLevel(QVLogLevelNone);
    return 0;
}

namespace {

// Made once; removed when the run ends (the text outlives every static).
const std::string& folder() {
    static const std::string* path = [] {
        auto* p = new std::string(
            (std::filesystem::temp_directory_path() / "qvfuzz-profileXXXXXX").string());
        if (!mkdtemp(p->data())) abort();
        std::filesystem::create_directory(*p + "/sub");
        std::filesystem::create_directory_symlink(".", *p + "/self");
        std::filesystem::create_directory_symlink("sub", *p + "/down");
        std::filesystem::create_symlink("/dev/zero", *p + "/zero.conf");
        mkfifo((*p + "/fifo.conf").c_str(), 0600);
        atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(folder(), ec);
        });
        return p;
    }();
    return *path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 64 * 1024) return 0;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    static const char* const kNames[] = {"main.conf", "a.conf", "sub/b.conf", "c.conf"};
    const std::string& dir = folder();
    for (size_t i = 0; i < 4; ++i) {
        size_t cut = i < 3 ? text.find("\n@@@\n") : std::string_view::npos;
        std::ofstream(dir + "/" + kNames[i], std::ios::binary | std::ios::trunc)
            << text.substr(0, cut);
        text = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 5);
    }
    auto config = QVConfiguration::createWithFilePath(dir + "/main.conf");
    if (!config) return 0;
    (void)config->generateConfigurationStringWithExportMode(0);
    (void)config->generateConfigurationStringWithExportMode(1);
    return 0;
}
