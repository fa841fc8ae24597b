#pragma once
// The front door of profile import: which format a text is in, and the
// conversion of a foreign profile into native profile text.
//
// The import service asks for the format first and converts only foreign
// formats; a native profile is parsed with QVConfiguration directly. Content
// that nothing recognises is taken for a native profile, so detection never
// fails.
//
// Stateless: every operation may run on any thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QVConfiguration;

using QVConfigImportFormat = uint64_t;
enum : QVConfigImportFormat {
    QVConfigImportFormatNative = 0,
    QVConfigImportFormatClashMihomoYAML = 1,
    QVConfigImportFormatSingBoxJSON = 2,
};

inline constexpr const char* QVConfigImportNativeProfileError =
    "Native profile: no conversion applies, parse it with QVConfiguration instead";

// One conversion's outcome. Each warning reads "<source path>: <message>",
// the source path naming the place in the foreign profile ("proxies[3]",
// "dns.fallback", "rules[12]").
struct QVConfigImportResult {
    // Parsed from `convertedConfigurationText`; set only when that text
    // parses without errors.
    std::shared_ptr<QVConfiguration> configuration;
    std::string convertedConfigurationText;
    std::vector<std::string> warnings;
    // Source paths whose content was dropped or only partly carried over;
    // a path may appear more than once.
    std::vector<std::string> unsupportedFields;
    // Anything here makes the conversion unusable.
    std::vector<std::string> errors;
    QVConfigImportFormat sourceFormat = QVConfigImportFormatNative;

    static QVConfigImportResult resultWithFormat(QVConfigImportFormat format);
    bool usable() const { return errors.empty() && configuration != nullptr; }
};

class QVConfigImporter {
public:
    QVConfigImporter() = delete;

    // The format of a profile from its content (empty when absent) and its
    // file name or name hint (empty when there is none). Never fails.
    static QVConfigImportFormat detectFormatForContent(std::string_view content,
                                                       std::string_view filename);

    // The conversion for a foreign format; a native profile is refused with
    // QVConfigImportNativeProfileError and nothing else set. Nothing for a
    // value that is no known format.
    static std::optional<QVConfigImportResult> importConfigurationString(
        std::string_view text, QVConfigImportFormat format);

    // Whole-profile conversions; each always gives a result of its own format.
    static QVConfigImportResult importClashMihomoYAML(std::string_view text);
    static QVConfigImportResult importSingBoxJSON(std::string_view text);
};

// The JSON text without its // and /* */ comments; text inside strings is
// kept as it is. A removed comment leaves nothing behind, but a line
// comment's line break stays.
std::string QVStripJSONComments(std::string_view text);
