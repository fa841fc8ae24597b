// The measured side of the YAML profile import benchmark: reads a Clash/Mihomo
// profile and converts it as the import does, then prints how long each took
// and the sizes of what came out.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "QVConfigImporter.h"
#include "QVConfiguration.h"
#include "QVLogManager.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s PROFILE\n", argv[0]);
        return 2;
    }
    // The converted profile is parsed again; its refusals would be logged
    // line by line, which is not the conversion's cost.
    QVLogManager::sharedInstance().setLogLevel(QVLogLevelNone);
    using Clock = std::chrono::steady_clock;
    auto ms = [](Clock::duration d) {
        return std::chrono::duration<double, std::milli>(d).count();
    };
    auto start = Clock::now();
    std::ifstream in(argv[1], std::ios::binary | std::ios::ate);
    std::string text(in ? size_t(in.tellg()) : 0, '\0');
    if (!in || !in.seekg(0).read(text.data(), std::streamsize(text.size()))) {
        std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[1]);
        return 1;
    }
    auto read = Clock::now();
    const auto result = QVConfigImporter::importClashMihomoYAML(text);
    auto converted = Clock::now();
    const auto* configuration = result.configuration.get();
    std::printf(
        "read_ms=%.3f convert_ms=%.3f bytes=%zu text_bytes=%zu warnings=%zu unsupported=%zu "
        "errors=%zu policies=%zu groups=%zu rules=%zu\n",
        ms(read - start), ms(converted - read), text.size(),
        result.convertedConfigurationText.size(), result.warnings.size(),
        result.unsupportedFields.size(), result.errors.size(),
        configuration ? configuration->policies.size() : 0,
        configuration ? configuration->policyGroups.size() : 0,
        configuration ? configuration->rules.size() : 0);
    if (!result.errors.empty()) std::fprintf(stderr, "first error: %s\n", result.errors[0].c_str());
    return 0;
}
