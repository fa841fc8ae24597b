// Profile text of any content parses into a configuration without crashing.
// Includes cannot resolve here (no base folder), so the run stays in memory.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "QVConfiguration.h"
#include "QVLogManager.h"
#include "QVRule.h"

// Most inputs are full of errors, and every error is logged: formatted,
// written to the console and kept among the recent entries, which makes
// each input leave allocations behind and libFuzzer run it a second time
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
    auto config = QVConfiguration::createWithContent(text);
    // Touch what the writer and the engine read, so their paths run too.
    for (const auto& entry : config->lineEntries) (void)entry->parsedLine->toString();
    for (const auto& rule : config->rules) (void)rule->toString();
    (void)config->tailscaleExitNodeUnrouted();
    // Both writers: from the source lines and from the objects alone. The
    // written text must read back without trouble too.
    std::string written = config->generateConfigurationStringWithExportMode(0);
    (void)config->generateConfigurationStringWithExportMode(1);
    (void)QVConfiguration::createWithContent(written)->generateConfigurationString();
    config->rebuildConfigurationStringFromObjects();
    (void)config->generateConfigurationStringWithExportMode(2);
    return 0;
}
