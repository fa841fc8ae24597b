// The helpers every foreign-profile converter shares: reading loose foreign
// values, the one policy-name map, and recording what could not be carried
// over.

#include <nlohmann/json.hpp>

#include "QVConfigImporter.h"
#include "QVLineText.h"
#include "QVNetworkUtils.h"
#include "QVProviderPayloadConverter.h"
#include "QVRule.h"
#include "QVStringExtensions.h"

namespace {

std::string_view trimmedSpacesAndTabs(std::string_view text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The reader ends a line's content at a comment marker that begins the line
// or follows white space, so such a marker in a name would cut the line short
// ("HK #1 = ...") or make it a comment or a directive altogether
// ("#!MANAGED-CONFIG <url> = ..."). The markers go, as reserved characters do.
std::string withoutCommentMarkers(const std::string& name) {
    std::string out;
    out.reserve(name.size());
    for (size_t i = 0; i < name.size();) {
        if (const size_t marker = qv::detail::commentMarkerLengthAt(name, i)) {
            i += marker;
            continue;
        }
        out.push_back(name[i++]);
    }
    return out;
}

}  // namespace

bool QVConfigImporter::nameFitsLineStart(std::string_view name) {
    if (name.find_first_of("=\n\v\f\r") != std::string_view::npos ||
        name.find("\xC2\x85") != std::string_view::npos ||
        name.find("\xE2\x80\xA8") != std::string_view::npos ||
        name.find("\xE2\x80\xA9") != std::string_view::npos)
        return false;
    const std::string_view trimmed = qv::detail::trimWhitespaceAndNewlines(name);
    return !trimmed.empty() && !trimmed.starts_with('#') && !trimmed.starts_with(';') &&
           !trimmed.starts_with("//") && !trimmed.starts_with('[');
}

const std::string* QVImportNameMap::find(std::string_view foreignName) const {
    const auto found = nativeNameFor.find(std::string(foreignName));
    return found == nativeNameFor.end() ? nullptr : &found->second;
}

void QVImportNameMap::set(const std::string& foreignName, const std::string& nativeName) {
    nativeNameFor[foreignName] = nativeName;
    givenNames.insert(nativeName);
}

std::string QVConfigImporter::stringValue(const nlohmann::json* value) {
    return QVProviderPayloadConverter::stringValue(value);
}

bool QVConfigImporter::sbIsTruthy(const nlohmann::json* value) {
    return QVProviderPayloadConverter::isTruthy(value);
}

std::vector<std::string> QVConfigImporter::stringListValue(const nlohmann::json* value) {
    std::vector<std::string> list;
    auto add = [&](const nlohmann::json* item) {
        const std::string text = stringValue(item);
        if (const auto trimmed = trimmedSpacesAndTabs(text); !trimmed.empty())
            list.emplace_back(trimmed);
    };
    if (value && value->is_array()) {
        for (const auto& item : *value) add(&item);
    } else {
        add(value);
    }
    return list;
}

std::string QVConfigImporter::normalizedPolicyName(std::string_view name) {
    const std::string lower = qv::detail::asciiLowercased(name);
    if (lower == "direct") return "DIRECT";
    if (lower == "block" || lower == "reject") return "REJECT";
    return std::string(name);
}

std::string QVConfigImporter::sanitizedPolicyName(std::string_view name, QVImportNameMap& mapping,
                                                  QVImportLines& warnings) {
    if (name.empty()) return {};
    if (const auto* known = mapping.find(name)) return *known;

    std::string candidate(name);
    const char* reason = "collides with another converted policy name";
    std::string uncommented = withoutCommentMarkers(candidate);
    if (candidate.find_first_of(",=") != std::string::npos || uncommented != candidate) {
        candidate = std::move(uncommented);
        for (char& c : candidate) {
            if (c == ',') c = ' ';
            if (c == '=') c = '-';
        }
        candidate = std::string(trimmedSpacesAndTabs(candidate));
        if (candidate.empty()) candidate = "policy";
        reason = "contains a character the config format reserves";
    }
    // The reader takes DIRECT and the REJECT family in any letter case for the
    // built-in policies, so a proxy of such a name would never be used.
    auto taken = [&](const std::string& name) {
        return mapping.givenNames.contains(name) ||
               qv::detail::asciiLowercased(name) == "direct" || qv_rule_is_reject_policy(name);
    };
    if (taken(candidate)) {
        for (long number = 2;; ++number) {
            std::string numbered = candidate + " " + std::to_string(number);
            if (!taken(numbered)) {
                candidate = std::move(numbered);
                break;
            }
        }
    }
    if (candidate != name)
        warnings.push_back("names: policy name '" + std::string(name) + "' " + reason +
                           "; renamed to '" + candidate + "'");
    mapping.set(std::string(name), candidate);
    return candidate;
}

std::string QVConfigImporter::resolvedPolicyReference(std::string_view reference,
                                                      const QVImportNameMap& mapping) {
    if (reference.empty()) return {};
    if (const auto* known = mapping.find(reference)) return *known;
    return normalizedPolicyName(reference);
}

std::optional<std::string> QVConfigImporter::downloadPolicyReference(
    std::string_view reference, const QVImportNameMap& mapping) {
    reference = qv::detail::trimWhitespaceAndNewlines(reference);
    if (reference.empty()) return std::nullopt;
    std::string resolved = resolvedPolicyReference(reference, mapping);
    if (resolved.empty() || qv::detail::asciiLowercased(resolved) == "direct") return std::nullopt;
    return resolved;
}

void QVConfigImporter::addWarning(QVImportLines& warnings, QVImportLines& unsupportedFields,
                                  std::string_view sourcePath, std::string_view message) {
    std::string warning;
    warning.reserve(sourcePath.size() + 2 + message.size());
    warning.append(sourcePath).append(": ").append(message);
    warnings.push_back(std::move(warning));
    unsupportedFields.emplace_back(sourcePath);
}

bool QVConfigImporter::appendRuleLine(const std::string& line, QVImportLines& rules,
                                      std::string_view sourcePath, QVImportLines& warnings,
                                      QVImportLines& unsupportedFields) {
    if (line.empty()) return false;
    QVRule rule;
    if (!rule.initWithString(line)) {
        addWarning(warnings, unsupportedFields, sourcePath,
                   "rule '" + line + "' has no QVNetKit equivalent and was skipped");
        return false;
    }
    rules.push_back(line);
    return true;
}
