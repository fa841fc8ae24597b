// Turning a converter's collected lines and warnings into converted profile
// text, and finishing the import by parsing that text back: whatever the
// native parser refuses is commented out, so a converted profile always loads
// with what could be carried over.

#include <nlohmann/json.hpp>
#include <unordered_set>

#include "QVConfigImporter.h"
#include "QVConfiguration.h"

namespace {

// Each pass re-parses the whole text; a chain of drops (a policy, then the
// group that named only it, ...) rarely runs deeper than this.
constexpr int kMaxDropPasses = 8;

std::string_view trimmedSpacesAndTabs(std::string_view text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool holdsLineBreak(std::string_view text) {
    return text.find_first_of("\n\v\f\r") != std::string_view::npos ||
           text.find("\xC2\x85") != std::string_view::npos ||
           text.find("\xE2\x80\xA8") != std::string_view::npos ||
           text.find("\xE2\x80\xA9") != std::string_view::npos;
}

// Warnings quote foreign text (keys, names) that never went through
// stringValue; one of them must not start a line of its own in the profile.
std::string oneLine(std::string_view text) {
    if (!holdsLineBreak(text)) return std::string(text);
    const nlohmann::json value = std::string(text);
    return QVConfigImporter::stringValue(&value);
}

void appendWarningComment(std::string_view warning, std::string& text) {
    std::string_view tag = warning;
    std::string_view message = warning;
    if (const size_t colon = warning.find(": "); colon != std::string_view::npos) {
        tag = warning.substr(0, colon);
        message = warning.substr(colon + 2);
    }
    text.append("# QV-CONVERT-WARNING [")
        .append(oneLine(tag))
        .append("]: ")
        .append(oneLine(message))
        .append("\n");
}

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

void QVConfigImporter::appendSection(std::string_view section, const QVImportLines& lines,
                                     const QVImportLines& warnings, std::string_view prefix,
                                     std::string& text) {
    std::vector<std::string_view> selected;
    for (const auto& warning : warnings)
        if (startsWith(warning, prefix)) selected.push_back(warning);
    if (lines.empty() && selected.empty()) return;

    text.append("[").append(oneLine(section)).append("]\n");
    for (const auto& line : lines) text.append(oneLine(line)).append("\n");
    for (const auto warning : selected) appendWarningComment(warning, text);
    text.append("\n");
}

void QVConfigImporter::appendWarnings(const QVImportLines& warnings, std::string_view prefix,
                                      std::string& text) {
    bool wrote = false;
    for (const auto& warning : warnings) {
        if (!startsWith(warning, prefix)) continue;
        appendWarningComment(warning, text);
        wrote = true;
    }
    if (wrote) text.append("\n");
}

void QVConfigImporter::appendUnclaimedWarnings(const QVImportLines& warnings,
                                               const std::vector<std::string_view>& claimedPrefixes,
                                               std::string& text) {
    bool wrote = false;
    for (const auto& warning : warnings) {
        bool claimed = false;
        for (const auto prefix : claimedPrefixes) {
            if (startsWith(warning, prefix)) {
                claimed = true;
                break;
            }
        }
        if (claimed) continue;
        appendWarningComment(warning, text);
        wrote = true;
    }
    if (wrote) text.append("\n");
}

void QVConfigImporter::finalizeResult(QVConfigImportResult& result, std::string text,
                                      const QVImportLines& warnings,
                                      const QVImportLines& unsupportedFields) {
    QVImportLines finalWarnings = warnings;
    QVImportLines finalUnsupported = unsupportedFields;
    // Advisories repeat on every pass; each is reported once.
    std::unordered_set<std::string> knownWarnings(finalWarnings.begin(), finalWarnings.end());

    auto configuration = QVConfiguration::createWithContent(text);
    for (int pass = 0; pass < kMaxDropPasses; ++pass) {
        if (configuration->errorLines.empty()) break;

        std::unordered_set<std::string> dropped;
        for (const auto& line : configuration->errorLines) {
            if (!line) continue;
            const std::string trimmed(trimmedSpacesAndTabs(line->oriString));
            if (trimmed.empty()) continue;
            const std::string error = line->error.value_or("");
            if (line->errorIsAdvisory) {
                std::string warning =
                    "converted: " + (error.empty() ? std::string("unresolved reference") : error) +
                    " — '" + trimmed + "'";
                if (knownWarnings.insert(warning).second) {
                    finalWarnings.push_back(std::move(warning));
                    finalUnsupported.emplace_back("converted");
                }
                continue;
            }
            finalWarnings.push_back("converted: dropped unusable line '" + trimmed + "'" +
                                    (error.empty() ? std::string() : " (" + error + ")"));
            finalUnsupported.emplace_back("converted");
            dropped.insert(trimmed);
        }
        if (dropped.empty()) break;

        // Split the way the parser does, so a CR LF text matches the lines it reported.
        auto lines = QVConfiguration::linesOfText(text);
        bool matched = false;
        for (auto& line : lines) {
            const std::string_view trimmed = trimmedSpacesAndTabs(line);
            if (trimmed.empty() || !dropped.contains(std::string(trimmed))) continue;
            line = "# QV-CONVERT-DROPPED: " + std::string(trimmed);
            matched = true;
        }
        if (!matched) break;

        text.clear();
        for (size_t i = 0; i < lines.size(); ++i) {
            if (i) text.push_back('\n');
            text.append(lines[i]);
        }
        configuration = QVConfiguration::createWithContent(text);
    }

    result.convertedConfigurationText = std::move(text);
    result.warnings = std::move(finalWarnings);
    result.unsupportedFields = std::move(finalUnsupported);

    std::vector<std::string> errors;
    for (const auto& line : configuration->errorLines) {
        if (!line || line->errorIsAdvisory) continue;
        const std::string trimmed(trimmedSpacesAndTabs(line->oriString));
        const std::string error = line->error.value_or("");
        if (error.empty())
            errors.push_back(trimmed);
        else if (trimmed.empty())
            errors.push_back(error);
        else
            errors.push_back(error + ": " + trimmed);
    }
    if (errors.empty()) {
        result.configuration = std::move(configuration);
        result.errors.clear();
    } else {
        result.configuration = nullptr;
        result.errors = std::move(errors);
    }
}

std::optional<std::string> QVFindTemplatePlaceholder(std::string_view text) {
    // A brace pair around 1 to 40 characters (UTF-16 units, as the templates'
    // own tools count them) that are none of the characters below.
    constexpr size_t kMaxInnerUnits = 40;
    constexpr std::string_view kExcluded = "\"{}:,\n";
    for (size_t open = text.find('{'); open != std::string_view::npos;
         open = text.find('{', open + 1)) {
        size_t units = 0;
        size_t i = open + 1;
        for (; i < text.size() && units <= kMaxInnerUnits; ++i) {
            const auto byte = static_cast<unsigned char>(text[i]);
            if (kExcluded.find(text[i]) != std::string_view::npos) break;
            if ((byte & 0xC0) != 0x80) units += byte >= 0xF0 ? 2 : 1;
        }
        if (i >= text.size() || text[i] != '}' || units == 0 || units > kMaxInnerUnits) continue;
        const std::string_view inner = text.substr(open + 1, i - open - 1);
        if (inner.find_first_not_of("0123456789") == std::string_view::npos) continue;
        return std::string(text.substr(open, i - open + 1));
    }
    return std::nullopt;
}
