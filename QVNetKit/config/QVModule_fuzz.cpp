// Module text of any content parses into a module without crashing, with and
// without caller arguments, given as text and read from a module file (by
// path and by file URL). Parsing only: applying touches the process-wide
// managers, which a fuzzing run should not fill.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "QVBodyRewrite.h"
#include "QVHeaderRewrite.h"
#include "QVLogManager.h"
#include "QVMock.h"
#include "QVModule.h"
#include "QVRule.h"
#include "QVURLRewrite.h"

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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 64 * 1024) return 0;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    for (bool withArguments : {false, true}) {
        std::optional<QVModule::Arguments> arguments;
        if (withArguments) arguments = QVModule::Arguments{{"zone", "{{{zone}}}"}, {"a", ""}};
        auto module = QVModule::createWithString(text, arguments);
        for (const auto& r : module->rules()) (void)r->toString();
        for (const auto& r : module->urlRewrites()) (void)r->toString();
        for (const auto& r : module->headerRewrites()) (void)r->toString();
        for (const auto& m : module->mocks()) (void)m->toString();
        for (const auto& r : module->bodyRewrites()) (void)r->toString();
    }
    // The text outlives every static: the file is removed when the run ends.
    static const std::string& path =
        *new std::string((std::filesystem::temp_directory_path() /
                          ("qvfuzz-" + std::to_string(getpid()) + ".module"))
                             .string());
    static const bool removeAtExit = atexit([] { unlink(path.c_str()); }) == 0;
    (void)removeAtExit;
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), std::streamsize(size));
    if (auto module = QVModule::createWithFileURL(path)) (void)module->errors();
    (void)QVModule::createWithFileURL("file://" + path);
    return 0;
}
