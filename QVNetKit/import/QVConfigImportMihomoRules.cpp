// The rules of a Clash/Mihomo profile as native [Rule] lines.
//
// Most rules carry over word for word once their type and policy are
// renamed. Three kinds need more: SUB-RULE references become plain rules
// that carry the sub-rule's condition, RULE-SET rules naming an inline
// provider become one rule per payload entry, and GEOSITE and GEOIP rules
// whose data the engine lacks become generated rule sets. Every line is put
// to the native rule parser before it is kept.

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "QVConfigImporter.h"
#include "QVRule.h"
#include "QVStringExtensions.h"
#include "qv_config_text.h"

namespace {

// Where the generated geo rule sets come from: one YAML rule-provider file
// per name under geosite/ and geoip/.
constexpr std::string_view kGeoRuleSetBaseURL =
    "https://raw.githubusercontent.com/MetaCubeX/meta-rules-dat/meta/geo";

// A reference at this depth is one level past the deepest a profile may nest.
constexpr size_t kSubRuleDepthLimit = 9;

constexpr std::array<std::string_view, 10> kTypesWithoutNativeForm = {
    "IP-SUFFIX", "SRC-IP-SUFFIX", "SRC-GEOIP",          "SRC-IP-ASN", "DSCP",
    "UID",       "SUB-RULE",      "PROCESS-PATH-REGEX", "IP-ACCEPT",  "REMATCH-NAME"};

std::string_view trimmedSpacesAndTabs(std::string_view text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::string asciiUppercased(std::string_view text) {
    std::string upper(text);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return upper;
}

std::vector<std::string> splitAtEveryComma(std::string_view text) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        fields.emplace_back(text.substr(start, comma - start));
        if (comma == std::string_view::npos) return fields;
        start = comma + 1;
    }
}

std::string joinedWithCommas(const std::vector<std::string>& fields) {
    std::string text;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) text += ',';
        text += fields[i];
    }
    return text;
}

const QVImportNameMap& mappingOrEmpty(const QVImportNameMap* mapping) {
    static const QVImportNameMap kEmpty;
    return mapping ? *mapping : kEmpty;
}

// The value as one path segment of the geo URL: a value holding "/", a
// space or "%" must not reach another file or break the provider line.
std::string geoURLSegment(std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string segment;
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') ||
                           std::string_view("-._~!@").find(c) != std::string_view::npos;
        if (plain) {
            segment += c;
        } else {
            segment += '%';
            segment += kHex[byte >> 4];
            segment += kHex[byte & 0x0F];
        }
    }
    return segment;
}

// Takes one entry's share of the budget; the first refusal says why the
// expansion stops there.
bool spend(QVConfigImporter::MihomoExpansionBudget& budget, size_t bytes,
           std::string_view sourcePath, QVImportLines& warnings, QVImportLines& unsupportedFields) {
    if (budget.exhausted) return false;
    if (budget.entriesUsed < budget.entryLimit && bytes <= budget.byteLimit - budget.bytesUsed) {
        ++budget.entriesUsed;
        budget.bytesUsed += bytes;
        return true;
    }
    budget.exhausted = true;
    QVConfigImporter::addWarning(
        warnings, unsupportedFields, sourcePath,
        "sub-rule and inline rule-provider expansion reached its limit of " +
            std::to_string(budget.entryLimit) + " entries or " + std::to_string(budget.byteLimit) +
            " bytes; the rest of the expansion was skipped");
    return false;
}

// Expansion may give some multiple of what it starts from (a sub-rule used
// by a few branches, its condition repeated in every line), plus room for a
// small profile. Past that it is a fan-out: a few lines naming each other
// can ask for millions of rules, and even the native profile's own bounds
// would take long to fill and longer to parse again.
constexpr size_t kExpansionFactor = 16;
constexpr size_t kExpansionFloorEntries = 16384;
constexpr size_t kExpansionFloorBytes = 512 * 1024;

QVConfigImporter::MihomoExpansionBudget budgetForProfile(
    const nlohmann::json& rules, const QVConfigImporter::MihomoRuleContext& context) {
    size_t entries = 0;
    size_t bytes = 0;
    auto measure = [&](const nlohmann::json& list) {
        if (!list.is_array()) return;
        for (const auto& element : list) {
            ++entries;
            if (element.is_string()) bytes += element.get_ref<const std::string&>().size();
        }
    };
    measure(rules);
    if (context.subRules && context.subRules->is_object()) {
        for (const auto& entry : *context.subRules) {
            measure(entry);
            if (entry.is_object()) {
                for (const char* key : {"rules", "payload"})
                    if (const auto found = entry.find(key); found != entry.end()) measure(*found);
            }
        }
    }
    if (context.inlineProviders) {
        for (const auto& [name, provider] : *context.inlineProviders)
            if (const auto found = provider.find("payload"); found != provider.end())
                measure(*found);
    }
    const QVConfigImporter::MihomoExpansionBudget ceiling;
    return {std::min(ceiling.entryLimit, kExpansionFloorEntries + kExpansionFactor * entries),
            std::min(ceiling.byteLimit, kExpansionFloorBytes + kExpansionFactor * bytes)};
}

bool skippedEntry(std::string_view text) { return text.empty() || text.front() == '#'; }

// A RULE-SET rule names a rule provider of the profile. One that became a
// provider line is read as it is; an inline one is expanded where the rules
// list names it, but a sub-rule's line cannot hold its expansion. Any other
// name would reach the native profile as a set that never loads, and the
// rule would silently match nothing: it is skipped with a warning instead.
bool ruleSetReferenceResolves(const std::vector<std::string>& fields,
                              const QVConfigImporter::MihomoRuleContext& context,
                              bool inlineExpands, std::string_view sourcePath,
                              QVImportLines& warnings, QVImportLines& unsupportedFields) {
    if (!context.ruleProviders || fields.size() < 2 || asciiUppercased(fields[0]) != "RULE-SET")
        return true;
    const std::string name(trimmedSpacesAndTabs(fields[1]));
    if (context.ruleProviders->contains(name)) return true;
    const bool isInline = context.inlineProviders && context.inlineProviders->contains(name);
    if (isInline && inlineExpands) return true;
    QVConfigImporter::addWarning(
        warnings, unsupportedFields, sourcePath,
        isInline ? "inline rule-provider '" + name +
                       "' is expanded only where the rules list names it, not inside a "
                       "sub-rule; the rule was skipped"
                 : "mihomo rule-provider '" + name +
                       "' is not defined or was not converted; the rule was skipped");
    return false;
}

}  // namespace

QVConfigImporter::MihomoExpansionBudget::MihomoExpansionBudget()
    : entryLimit(QVConfigurationMaxLines), byteLimit(QVConfigurationMaxFileBytes) {}

std::vector<std::string> QVConfigImporter::mihomoTopLevelFields(std::string_view text) {
    std::vector<std::string> fields;
    std::string current;
    size_t depth = 0;
    char quote = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quote) {
            current += c;
            if (c == '\\' && i + 1 < text.size()) {
                current += text[++i];
            } else if (c == quote) {
                quote = 0;
            }
            continue;
        }
        if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '(') {
            ++depth;
        } else if (c == ')') {
            if (depth > 0) --depth;
        } else if (c == ',' && depth == 0) {
            fields.emplace_back(trimmedSpacesAndTabs(current));
            current.clear();
            continue;
        }
        current += c;
    }
    fields.emplace_back(trimmedSpacesAndTabs(current));
    return fields;
}

std::string QVConfigImporter::mihomoStrippingOuterParentheses(std::string_view text) {
    text = trimmedSpacesAndTabs(text);
    // One scan pairs the parentheses of the leading run, so that peeling
    // layer after layer costs no more than the text's length: a condition
    // nested a hundred thousand deep must not take a scan per layer.
    const size_t leading = std::min(text.find_first_not_of("( \t"), text.size());
    std::vector<size_t> closingFor(leading, std::string_view::npos);
    std::vector<size_t> open;
    char quote = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quote) {
            if (c == '\\') {
                ++i;
            } else if (c == quote) {
                quote = 0;
            }
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '(') {
            open.push_back(i);
        } else if (c == ')') {
            // A stray ")" or, below, an unclosed "(": no layer encloses the whole text.
            if (open.empty()) return std::string(text);
            if (open.back() < leading) closingFor[open.back()] = i;
            open.pop_back();
        }
    }
    if (!open.empty()) return std::string(text);

    size_t first = 0;
    size_t end = text.size();
    while (end - first >= 2 && text[first] == '(' && closingFor[first] == end - 1) {
        ++first;
        --end;
        while (first < end && (text[first] == ' ' || text[first] == '\t')) ++first;
        while (end > first && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
    }
    return std::string(text.substr(first, end - first));
}

std::optional<std::string> QVConfigImporter::mihomoRuleLineFor(
    std::string_view text, const QVImportNameMap* mapping,
    std::unordered_map<std::string, std::string>* geoProviders, std::string_view sourcePath,
    QVImportLines& warnings, QVImportLines& unsupportedFields) {
    std::vector<std::string> fields = splitAtEveryComma(text);
    const std::string type = asciiUppercased(trimmedSpacesAndTabs(fields[0]));

    if (type == "AND" || type == "OR" || type == "NOT") {
        // The nested rules stay as written; the policy is a reference like any
        // other, so it follows a rename, and one that only skips rules skips this one.
        std::vector<std::string> top = mihomoTopLevelFields(text);
        if (top.size() < 3) return std::string(text);
        const std::string_view policy = trimmedSpacesAndTabs(top[2]);
        const std::string resolved = resolvedPolicyReference(policy, mappingOrEmpty(mapping));
        const std::string upper = asciiUppercased(resolved);
        if (upper == "PASS" || upper == "COMPATIBLE") {
            addWarning(warnings, unsupportedFields, sourcePath,
                       "mihomo policy '" + std::string(policy) +
                           "' has no QVNetKit equivalent; the rule was skipped");
            return std::nullopt;
        }
        if (resolved == policy) return std::string(text);
        top[2] = resolved;
        return joinedWithCommas(top);
    }
    for (const std::string_view unsupported : kTypesWithoutNativeForm) {
        if (type == unsupported) {
            addWarning(warnings, unsupportedFields, sourcePath,
                       "mihomo rule type " + type + " has no QVNetKit equivalent and was skipped");
            return std::nullopt;
        }
    }

    if (type == "GEOSITE" || type == "GEOIP") {
        const std::string value(fields.size() > 1 ? trimmedSpacesAndTabs(fields[1]) : "");
        const bool native =
            value.empty() || (type == "GEOIP" && qv_rule_is_country_code(asciiUppercased(value)));
        if (!native) {
            const std::string lowerValue = qv::detail::asciiLowercased(value);
            std::string ruleSet;
            if (type == "GEOIP" && (lowerValue == "private" || lowerValue == "lan")) {
                ruleSet = "LAN";
            } else if (geoProviders) {
                const std::string folder = type == "GEOSITE" ? "geosite" : "geoip";
                ruleSet = folder + "-" + lowerValue;
                if (!geoProviders->contains(ruleSet)) {
                    const std::string url = std::string(kGeoRuleSetBaseURL) + "/" + folder + "/" +
                                            geoURLSegment(lowerValue) + ".yaml";
                    (*geoProviders)[ruleSet] = ruleSet + " = type=http, behavior=" +
                                               (type == "GEOSITE" ? "domain" : "ipcidr") +
                                               ", format=mihomo-yaml, interval=86400, url=" + url;
                    addWarning(warnings, unsupportedFields, sourcePath,
                               type + "," + value + " has no built-in equivalent; it became the " +
                                   "rule set '" + ruleSet + "' fetched from " +
                                   std::string(kGeoRuleSetBaseURL));
                }
            } else {
                addWarning(warnings, unsupportedFields, sourcePath,
                           type + "," + value +
                               " cannot be expanded inside a rule-set payload and was skipped");
                return std::nullopt;
            }
            // A RULE-SET line is no geo rule, so this goes one level deep only.
            fields[0] = "RULE-SET";
            fields[1] = ruleSet;
            return mihomoRuleLineFor(joinedWithCommas(fields), mapping, geoProviders, sourcePath,
                                     warnings, unsupportedFields);
        }
    }

    std::string nativeType = type;
    if (type == "MATCH") nativeType = "FINAL";
    if (type == "DST-PORT") nativeType = "DEST-PORT";
    if (type == "SRC-IP-CIDR") nativeType = "SRC-IP";
    if (type == "PROCESS-NAME-WILDCARD") nativeType = "PROCESS-NAME";
    if (type == "PROCESS-PATH-WILDCARD") nativeType = "PROCESS-PATH";

    if (nativeType == "FINAL") {
        // The whole rest is the policy, so a policy name with commas survives.
        const size_t comma = text.find(',');
        const std::string_view rest = comma == std::string_view::npos
                                          ? std::string_view{}
                                          : trimmedSpacesAndTabs(text.substr(comma + 1));
        if (rest.empty()) return std::nullopt;
        return "FINAL," + resolvedPolicyReference(rest, mappingOrEmpty(mapping));
    }

    fields[0] = nativeType;
    if (fields.size() >= 3) {
        const std::string_view policy = trimmedSpacesAndTabs(fields[2]);
        std::string resolved = resolvedPolicyReference(policy, mappingOrEmpty(mapping));
        const std::string upper = asciiUppercased(resolved);
        if (upper == "PASS" || upper == "COMPATIBLE") {
            addWarning(warnings, unsupportedFields, sourcePath,
                       "mihomo policy '" + std::string(policy) +
                           "' has no QVNetKit equivalent; the rule was skipped");
            return std::nullopt;
        }
        fields[2] = upper == "REJECT-DROP" || upper == "REJECT-TINYGIF" ? upper : resolved;
        for (size_t i = 3; i < fields.size(); ++i) {
            if (qv::detail::asciiLowercased(trimmedSpacesAndTabs(fields[i])) == "src") {
                addWarning(warnings, unsupportedFields, sourcePath,
                           "the mihomo 'src' rule modifier is not supported; the rule was skipped");
                return std::nullopt;
            }
        }
    }
    return joinedWithCommas(fields);
}

std::optional<std::string> QVConfigImporter::mihomoSubRuleCondition(
    std::string_view condition, const QVImportNameMap* mapping,
    std::unordered_map<std::string, std::string>* geoProviders, std::string_view sourcePath,
    QVImportLines& warnings, QVImportLines& unsupportedFields) {
    const std::string stripped = mihomoStrippingOuterParentheses(condition);
    if (stripped.empty()) {
        addWarning(warnings, unsupportedFields, sourcePath,
                   "SUB-RULE condition is empty and was skipped");
        return std::nullopt;
    }
    std::vector<std::string> fields = mihomoTopLevelFields(stripped);
    if (fields.size() < 2 || fields[0].empty()) {
        addWarning(warnings, unsupportedFields, sourcePath,
                   "SUB-RULE condition is malformed and was skipped");
        return std::nullopt;
    }
    const std::string type = asciiUppercased(fields[0]);
    if (type == "AND" || type == "OR" || type == "NOT") return stripped;

    // The rule conversion wants a policy; DIRECT stands in and is taken out again.
    fields.insert(fields.begin() + 2, "DIRECT");
    const auto line = mihomoRuleLineFor(joinedWithCommas(fields), mapping, geoProviders, sourcePath,
                                        warnings, unsupportedFields);
    if (!line || line->empty()) return std::nullopt;
    std::vector<std::string> converted = mihomoTopLevelFields(*line);
    if (converted[0] == "FINAL") return std::string("FINAL");
    if (converted.size() > 2) {
        converted.erase(converted.begin() + 2);
        return joinedWithCommas(converted);
    }
    return line;
}

void QVConfigImporter::expandMihomoSubRuleReference(
    std::string_view reference, std::optional<std::string_view> inheritedCondition,
    const MihomoRuleContext& context, std::string_view sourcePath, QVImportLines& warnings,
    QVImportLines& unsupportedFields, QVImportLines& rules, size_t depth,
    std::unordered_set<std::string>& visiting, MihomoExpansionBudget& budget) {
    if (depth >= kSubRuleDepthLimit) {
        addWarning(warnings, unsupportedFields, sourcePath,
                   "mihomo SUB-RULE nesting exceeds the maximum depth of " +
                       std::to_string(kSubRuleDepthLimit - 1) + "; branch was skipped");
        return;
    }
    const std::vector<std::string> fields = mihomoTopLevelFields(reference);
    if (fields.size() <= 2 || asciiUppercased(fields[0]) != "SUB-RULE") {
        addWarning(warnings, unsupportedFields, sourcePath,
                   "mihomo SUB-RULE reference is malformed and was skipped");
        return;
    }
    const std::string& name = fields[2];
    const nlohmann::json* entry = nullptr;
    if (context.subRules && context.subRules->is_object()) {
        if (const auto found = context.subRules->find(name); found != context.subRules->end())
            entry = &*found;
    }
    if (!entry || !(entry->is_object() || entry->is_array())) {
        addWarning(warnings, unsupportedFields, sourcePath,
                   "mihomo SUB-RULE '" + name + "' is not defined and was skipped");
        return;
    }
    if (visiting.contains(name)) {
        addWarning(warnings, unsupportedFields, sourcePath,
                   "mihomo SUB-RULE '" + name + "' forms a cycle and was skipped");
        return;
    }
    const nlohmann::json* list = entry->is_array() ? entry : nullptr;
    if (entry->is_object()) {
        for (const char* key : {"rules", "payload"}) {
            if (const auto found = entry->find(key); found != entry->end() && found->is_array()) {
                list = &*found;
                break;
            }
        }
    }
    if (!list) {
        addWarning(warnings, unsupportedFields, sourcePath,
                   "mihomo SUB-RULE '" + name + "' has no rules list and was skipped");
        return;
    }
    const auto condition = mihomoSubRuleCondition(fields[1], context.mapping, context.geoProviders,
                                                  sourcePath, warnings, unsupportedFields);
    if (!condition) return;
    const std::string combined =
        inheritedCondition ? "AND,((" + std::string(*inheritedCondition) + "),(" + *condition + "))"
                           : *condition;

    visiting.insert(name);
    for (size_t j = 0; j < list->size(); ++j) {
        const std::string elementPath =
            std::string(sourcePath) + "." + name + "[" + std::to_string(j) + "]";
        const std::string raw = stringValue(&(*list)[j]);
        // Each entry costs its text, its path and the condition its line carries.
        if (!spend(budget, raw.size() + elementPath.size() + combined.size(), elementPath, warnings,
                   unsupportedFields))
            break;
        const std::string_view text = trimmedSpacesAndTabs(raw);
        if (skippedEntry(text)) continue;
        const std::vector<std::string> entryFields = mihomoTopLevelFields(text);
        if (!ruleSetReferenceResolves(entryFields, context, false, elementPath, warnings,
                                      unsupportedFields))
            continue;
        if (asciiUppercased(entryFields[0]) == "SUB-RULE") {
            expandMihomoSubRuleReference(text, combined, context, elementPath, warnings,
                                         unsupportedFields, rules, depth + 1, visiting, budget);
            continue;
        }
        const auto line = mihomoRuleLineFor(text, context.mapping, context.geoProviders,
                                            elementPath, warnings, unsupportedFields);
        if (!line || line->empty()) continue;
        std::vector<std::string> lineFields = mihomoTopLevelFields(*line);
        std::optional<std::string> policy;
        std::string rulePart;
        if (lineFields.size() > 1) {
            if (lineFields[0] == "FINAL") {
                policy = lineFields[1];
            } else if (lineFields.size() >= 3) {
                policy = lineFields[2];
                lineFields.erase(lineFields.begin() + 2);
                rulePart = joinedWithCommas(lineFields);
            }
        }
        if (!policy) {
            addWarning(warnings, unsupportedFields, elementPath,
                       "mihomo SUB-RULE entry has no policy and was skipped");
            continue;
        }
        const std::string nested = rulePart.empty()
                                       ? combined + "," + *policy
                                       : "AND,((" + combined + "),(" + rulePart + "))," + *policy;
        appendRuleLine(nested, rules, elementPath, warnings, unsupportedFields);
    }
    visiting.erase(name);
}

void QVConfigImporter::expandInlineRuleProvider(
    const nlohmann::json& provider, std::string_view name, std::string_view policy, bool noResolve,
    QVImportLines& rules, std::string_view sourcePath, QVImportLines& warnings,
    QVImportLines& unsupportedFields, MihomoExpansionBudget& budget) {
    if (policy.empty() || !provider.is_object()) return;
    const auto payload = provider.find("payload");
    if (payload == provider.end() || !payload->is_array()) return;
    const auto behaviorValue = provider.find("behavior");
    std::string behavior = qv::detail::asciiLowercased(
        stringValue(behaviorValue == provider.end() ? nullptr : &*behaviorValue));
    if (behavior.empty()) behavior = "domain";
    const std::string suffix = "," + std::string(policy);

    for (const auto& element : *payload) {
        const std::string raw = stringValue(&element);
        if (!spend(budget, raw.size() + suffix.size() + sourcePath.size(), sourcePath, warnings,
                   unsupportedFields))
            return;
        const std::string_view value = trimmedSpacesAndTabs(raw);
        if (skippedEntry(value)) continue;
        std::string line;
        if (behavior == "domain") {
            if (value.starts_with("+.")) {
                line = "DOMAIN-SUFFIX," + std::string(value.substr(2)) + suffix;
            } else if (value.starts_with(".")) {
                line = "DOMAIN-SUFFIX," + std::string(value.substr(1)) + suffix;
            } else if (value.find('*') != std::string_view::npos) {
                line = "DOMAIN-WILDCARD," + std::string(value) + suffix;
            } else {
                line = "DOMAIN," + std::string(value) + suffix;
            }
        } else if (behavior == "ipcidr") {
            line = "IP-CIDR," + std::string(value) + suffix + (noResolve ? ",no-resolve" : "");
        } else {
            // A logical entry keeps its nested rules whole, so the policy goes
            // after them rather than into the first one.
            const std::string type =
                asciiUppercased(trimmedSpacesAndTabs(value.substr(0, value.find(','))));
            std::vector<std::string> fields = type == "AND" || type == "OR" || type == "NOT"
                                                  ? mihomoTopLevelFields(value)
                                                  : splitAtEveryComma(value);
            if (fields.size() == 1) {
                addWarning(warnings, unsupportedFields, sourcePath,
                           "inline provider " + std::string(name) +
                               ": malformed classical entry '" + std::string(value) + "'");
                continue;
            }
            fields.insert(fields.begin() + 2, std::string(policy));
            // No mapping: the policy is resolved already. No geo table: a
            // payload entry cannot add a rule set.
            line = mihomoRuleLineFor(joinedWithCommas(fields), nullptr, nullptr, sourcePath,
                                     warnings, unsupportedFields)
                       .value_or("");
        }
        appendRuleLine(line, rules, sourcePath, warnings, unsupportedFields);
    }
}

void QVConfigImporter::appendMihomoRulesFrom(const nlohmann::json& rules,
                                             const MihomoRuleContext& context,
                                             QVImportLines& ruleLines, QVImportLines& warnings,
                                             QVImportLines& unsupportedFields) {
    if (!rules.is_array()) return;
    MihomoExpansionBudget budget = budgetForProfile(rules, context);
    for (size_t i = 0; i < rules.size(); ++i) {
        const std::string sourcePath = "rules[" + std::to_string(i) + "]";
        const std::string text = stringValue(&rules[i]);
        if (text.empty()) continue;
        const std::vector<std::string> fields = mihomoTopLevelFields(text);
        const std::string type = asciiUppercased(fields[0]);

        if (type == "SUB-RULE") {
            if (context.subRules && context.subRules->is_object()) {
                std::unordered_set<std::string> visiting;
                expandMihomoSubRuleReference(text, std::nullopt, context, sourcePath, warnings,
                                             unsupportedFields, ruleLines, 0, visiting, budget);
            } else {
                addWarning(warnings, unsupportedFields, sourcePath,
                           "mihomo SUB-RULE has no sub-rules mapping and was skipped");
            }
            continue;
        }

        if (!ruleSetReferenceResolves(fields, context, true, sourcePath, warnings,
                                      unsupportedFields))
            continue;
        if (fields.size() > 2 && type == "RULE-SET" && context.inlineProviders) {
            if (const auto provider = context.inlineProviders->find(fields[1]);
                provider != context.inlineProviders->end()) {
                const std::string policy =
                    resolvedPolicyReference(fields[2], mappingOrEmpty(context.mapping));
                if (policy.empty()) {
                    addWarning(warnings, unsupportedFields, sourcePath,
                               "rule '" + text + "' has no QVNetKit equivalent and was skipped");
                    continue;
                }
                // The expanded lines name the policy directly, so a policy that
                // only skips rules must skip them here as in any other rule.
                if (const std::string upper = asciiUppercased(policy);
                    upper == "PASS" || upper == "COMPATIBLE") {
                    addWarning(warnings, unsupportedFields, sourcePath,
                               "mihomo policy '" + fields[2] +
                                   "' has no QVNetKit equivalent; the rule was skipped");
                    continue;
                }
                const bool noResolve =
                    fields.size() > 3 &&
                    qv::detail::asciiLowercased(fields[3]).find("no-resolve") != std::string::npos;
                expandInlineRuleProvider(provider->second, fields[1], policy, noResolve, ruleLines,
                                         sourcePath, warnings, unsupportedFields, budget);
                continue;
            }
        }

        if (const auto line = mihomoRuleLineFor(text, context.mapping, context.geoProviders,
                                                sourcePath, warnings, unsupportedFields))
            appendRuleLine(*line, ruleLines, sourcePath, warnings, unsupportedFields);
    }
}
