#include "QVConfigImporter.h"

#include <array>

#include "QVImportText.h"
#include "QVNetworkUtils.h"
#include "QVStringExtensions.h"

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::string_view trimSpacesAndTabs(std::string_view text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool startsWithIgnoringASCIICase(std::string_view text, std::string_view lowerPrefix) {
    return text.size() >= lowerPrefix.size() &&
           qv::detail::asciiLowercased(text.substr(0, lowerPrefix.size())) == lowerPrefix;
}

// What the file name alone says, when it has an extension this importer knows.
std::optional<QVConfigImportFormat> formatForFilename(std::string_view filename) {
    while (!filename.empty() && filename.back() == '/') filename.remove_suffix(1);
    const size_t slash = filename.rfind('/');
    if (slash != std::string_view::npos) filename.remove_prefix(slash + 1);
    const size_t dot = filename.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string extension = qv::detail::asciiLowercased(filename.substr(dot + 1));
    if (extension == "conf") return QVConfigImportFormatNative;
    if (extension == "json") return QVConfigImportFormatSingBoxJSON;
    if (extension == "yaml" || extension == "yml") return QVConfigImportFormatClashMihomoYAML;
    return std::nullopt;
}

// The first line that says something about the format decides it: a
// managed-profile header or a section header is native, a top-level key of
// a Clash/Mihomo profile is YAML.
std::optional<QVConfigImportFormat> formatForLine(std::string_view line) {
    static constexpr std::array<std::string_view, 5> kYAMLKeys = {
        "proxies:", "proxy-groups:", "rules:", "proxy-providers:", "rule-providers:"};
    line = trimSpacesAndTabs(line);
    if (line.empty() || line.front() == '#') {
        if (startsWithIgnoringASCIICase(line, "#!managed-config"))
            return QVConfigImportFormatNative;
        return std::nullopt;
    }
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']')
        return QVConfigImportFormatNative;
    for (const auto key : kYAMLKeys)
        if (line.starts_with(key)) return QVConfigImportFormatClashMihomoYAML;
    return std::nullopt;
}

}  // namespace

QVConfigImportResult QVConfigImportResult::resultWithFormat(QVConfigImportFormat format) {
    QVConfigImportResult result;
    result.sourceFormat = format;
    return result;
}

QVConfigImportFormat QVConfigImporter::detectFormatForContent(std::string_view content,
                                                              std::string_view filename) {
    // Editors on other systems save JSON and YAML with a byte-order mark; the
    // native parser drops it too, so it says nothing about the format.
    if (content.starts_with(kByteOrderMark)) content.remove_prefix(kByteOrderMark.size());

    const std::string_view trimmed = qv::detail::trimWhitespaceAndNewlines(content);
    if (trimmed.empty()) return QVConfigImportFormatNative;
    if (trimmed.front() == '{') return QVConfigImportFormatSingBoxJSON;
    if (const auto byName = formatForFilename(filename)) return *byName;

    std::optional<QVConfigImportFormat> format;
    qvForEachLine(content, QVLineBreaks::Text, [&](std::string_view line) {
        format = formatForLine(line);
        return !format;
    });
    if (format) return *format;
    return QVConfigImportFormatNative;
}

std::optional<QVConfigImportResult> QVConfigImporter::importConfigurationString(
    std::string_view text, QVConfigImportFormat format) {
    switch (format) {
        case QVConfigImportFormatNative: {
            auto result = QVConfigImportResult::resultWithFormat(QVConfigImportFormatNative);
            result.errors.emplace_back(QVConfigImportNativeProfileError);
            return result;
        }
        case QVConfigImportFormatClashMihomoYAML:
            return importClashMihomoYAML(text);
        case QVConfigImportFormatSingBoxJSON:
            return importSingBoxJSON(text);
        default:
            return std::nullopt;
    }
}


std::string QVStripJSONComments(std::string_view text) {
    if (text.find("//") == std::string_view::npos && text.find("/*") == std::string_view::npos)
        return std::string(text);

    std::string out;
    out.reserve(text.size());
    bool inString = false;
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (inString) {
            out.push_back(c);
            ++i;
            if (c == '"') {
                inString = false;
            } else if (c == '\\' && i < text.size()) {
                out.push_back(text[i]);
                ++i;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
            out.push_back(c);
            ++i;
            continue;
        }
        if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
            const size_t close = text.find("*/", i + 2);
            if (close == std::string_view::npos) break;
            i = close + 2;
            continue;
        }
        if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
            const size_t lineEnd = text.find_first_of("\r\n", i + 2);
            if (lineEnd == std::string_view::npos) break;
            i = lineEnd;
            continue;
        }
        out.push_back(c);
        ++i;
    }
    return out;
}
