// Placeholders for converter steps that are being written; replaced as each lands.
#include <nlohmann/json.hpp>

#include "QVConfigImporter.h"
#include "QVConfiguration.h"

void QVConfigImporter::appendSection(std::string_view section, const QVImportLines& lines,
                                     const QVImportLines& warnings, std::string_view prefix,
                                     std::string& text) {
    if (lines.empty()) return;
    (void)warnings;
    (void)prefix;
    text.append("[").append(section).append("]\n");
    for (const auto& line : lines) text.append(line).append("\n");
    text.append("\n");
}
void QVConfigImporter::appendWarnings(const QVImportLines&, std::string_view, std::string&) {}
void QVConfigImporter::appendUnclaimedWarnings(const QVImportLines&,
                                               const std::vector<std::string_view>&, std::string&) {
}
void QVConfigImporter::finalizeResult(QVConfigImportResult& result, std::string text,
                                      const QVImportLines& warnings,
                                      const QVImportLines& unsupportedFields) {
    result.configuration = QVConfiguration::createWithContent(text);
    result.convertedConfigurationText = std::move(text);
    result.warnings = warnings;
    result.unsupportedFields = unsupportedFields;
}
std::optional<std::string> QVConfigImporter::proxyProviderLineForName(
    std::string_view, const nlohmann::json&, std::string_view, const QVImportNameMap&,
    QVImportLines&, QVImportLines&) {
    return std::nullopt;
}
std::optional<std::string> QVConfigImporter::ruleProviderLineForName(
    std::string_view, const nlohmann::json&, std::string_view, const QVImportNameMap&,
    QVImportLines&, QVImportLines&) {
    return std::nullopt;
}
std::optional<std::string> QVFindTemplatePlaceholder(std::string_view) { return std::nullopt; }
void QVConfigImporter::appendMihomoRulesFrom(const nlohmann::json& rules, const MihomoRuleContext&,
                                             QVImportLines& ruleLines, QVImportLines& warnings,
                                             QVImportLines& unsupportedFields) {
    for (const auto& rule : rules)
        appendRuleLine(stringValue(&rule), ruleLines, "rules", warnings, unsupportedFields);
}
