// The measured side of the profile import benchmark: reads a Clash/Mihomo
// YAML or a sing-box JSON profile and converts it as the import does, then
// prints how long each took and the sizes of what came out.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include "QVConfigImporter.h"
#include "QVConfiguration.h"
#include "QVLogManager.h"

int main(int argc, char** argv) {
    const std::string_view format = argc == 4 ? argv[2] : "";
    if (argc != 4 || std::string_view(argv[1]) != "--format" ||
        (format != "yaml" && format != "singbox")) {
        std::fprintf(stderr, "usage: %s --format yaml|singbox PROFILE\n", argv[0]);
        return 2;
    }
    const char* path = argv[3];
    // The converted profile is parsed again; its refusals would be logged
    // line by line, which is not the conversion's cost.
    QVLogManager::sharedInstance().setLogLevel(QVLogLevelNone);
    using Clock = std::chrono::steady_clock;
    auto ms = [](Clock::duration d) {
        return std::chrono::duration<double, std::milli>(d).count();
    };
    auto start = Clock::now();
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::string text(in ? size_t(in.tellg()) : 0, '\0');
    if (!in || !in.seekg(0).read(text.data(), std::streamsize(text.size()))) {
        std::fprintf(stderr, "%s: cannot read %s\n", argv[0], path);
        return 1;
    }
    auto read = Clock::now();
    const auto result = format == "yaml" ? QVConfigImporter::importClashMihomoYAML(text)
                                         : QVConfigImporter::importSingBoxJSON(text);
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
