// Downloaded rule sets and domain sets are stored unchanged and indexed: both
// index builders and the cache-key scan must take any bytes. (The readers
// only ever see what these builders write; the unit tests drive them.)

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "QVDomainSetIndex.h"
#include "QVRuleSetIndex.h"
#include "QVRuleSetManager.h"

namespace {

// Under the temporary folder (the fuzz runner points it at a folder of its
// own, removed after the run).
const std::string& folder() {
    static const std::string made = [] {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "veyra-fuzz-XXXXXX").string();
        const char* path = mkdtemp(pattern.data());
        return std::string(path ? path : ".");
    }();
    return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string file = folder() + "/set";
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), std::streamsize(size));
    if (!QVDomainSetIndex::buildIndexForRuleFile(file, file + ".domainset.sqlite"))
        __builtin_trap();
    const std::string ruleIndex = QVRuleSetIndex::indexPathForRuleFile(file);
    if (!QVRuleSetIndex::buildIndexForRuleFile(file, ruleIndex)) __builtin_trap();
    if (!QVRuleSetIndex::indexAtPathIsCurrent(ruleIndex)) __builtin_trap();
    (void)QVRuleSetManager::cacheKeyFieldMaskOfFile(file);
    return 0;
}
