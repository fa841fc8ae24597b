// Placeholders for converter steps that are being written; replaced as each lands.
#include <nlohmann/json.hpp>

#include "QVConfigImporter.h"
#include "QVConfiguration.h"

void QVConfigImporter::appendMihomoRulesFrom(const nlohmann::json& rules, const MihomoRuleContext&,
                                             QVImportLines& ruleLines, QVImportLines& warnings,
                                             QVImportLines& unsupportedFields) {
    for (const auto& rule : rules)
        appendRuleLine(stringValue(&rule), ruleLines, "rules", warnings, unsupportedFields);
}
