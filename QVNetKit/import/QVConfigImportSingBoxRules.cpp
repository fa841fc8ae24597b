// Logical and inverted sing-box rules as native combined rules.
//
// A sing-box rule ANDs its matcher keys and ORs the values of each key; a
// logical rule combines whole sub-rules. The native grammar writes both as
// AND/OR/NOT over parenthesised operands, so every value that lands inside
// one must be free of "(", ")" and ",". Nesting is cut at a fixed depth:
// the rules converter never walks further into a document than that, however
// deep the document goes.

#include <nlohmann/json.hpp>

#include "QVConfigImporter.h"
#include "QVProviderPayloadConverter.h"
#include "QVStringExtensions.h"

namespace {

constexpr size_t kLogicalDepthLimit = QVConfigImporter::kSingBoxLogicalDepthLimit;

const nlohmann::json* field(const nlohmann::json& dictionary, const char* key) {
    if (!dictionary.is_object()) return nullptr;
    const auto found = dictionary.find(key);
    return found == dictionary.end() ? nullptr : &*found;
}

std::string subRulePath(std::string_view sourcePath, size_t index) {
    std::string path(sourcePath);
    path.append(".rules[").append(std::to_string(index)).append("]");
    return path;
}

bool holdsCombinedRuleSeparator(std::string_view text) {
    return text.find_first_of("(),") != std::string_view::npos;
}

}  // namespace

const std::set<std::string>& QVConfigImporter::sbRouteRuleNonMatcherKeys() {
    static const std::set<std::string> keys{
        "type",
        "mode",
        "rules",
        "invert",
        "outbound",
        "action",
        "method",
        "no_drop",
        "override_address",
        "override_port",
        "network_strategy",
        "fallback_delay",
        "udp_disable_domain_unmapping",
        "udp_connect",
        "udp_timeout",
        "tls_fragment",
        "tls_fragment_fallback_delay",
        "tls_record_fragment",
        "rule_set_ip_cidr_match_source",
        "rule_set_ipcidr_match_source",
        "rule_set_ip_cidr_accept_empty",
    };
    return keys;
}

const std::vector<std::string>& QVConfigImporter::sbRouteOptionKeysWorthANotice() {
    static const std::vector<std::string> keys{
        "override_address",
        "override_port",
        "tls_fragment",
        "tls_record_fragment",
        "tls_fragment_fallback_delay",
        "udp_timeout",
        "udp_connect",
        "udp_disable_domain_unmapping",
        "network_strategy",
        "fallback_delay",
        "rule_set_ip_cidr_match_source",
        "rule_set_ipcidr_match_source",
    };
    return keys;
}

std::string QVConfigImporter::sbLogicalJoin(const std::vector<std::string>& expressions,
                                            std::string_view logicalOperator) {
    if (expressions.size() == 1) return expressions.front();
    std::string joined(logicalOperator);
    joined.append(",(");
    for (size_t i = 0; i < expressions.size(); ++i) {
        if (i) joined.push_back(',');
        joined.append("(").append(expressions[i]).append(")");
    }
    joined.push_back(')');
    return joined;
}

std::string QVConfigImporter::sbRuleLineForAlternative(std::string_view alternative,
                                                       std::string_view policy) {
    constexpr std::string_view kNoResolve = ",no-resolve";
    std::string line;
    if (alternative.starts_with("IP-CIDR,") && alternative.ends_with(kNoResolve)) {
        line.append(alternative.substr(0, alternative.size() - kNoResolve.size()));
        line.append(",").append(policy).append(kNoResolve);
        return line;
    }
    line.append(alternative).append(",").append(policy);
    return line;
}

std::optional<std::string> QVConfigImporter::sbLogicalExpressionForConditions(
    const std::vector<QVSingBoxRuleCondition>& conditions, std::string_view sourcePath,
    QVImportLines& warnings, QVImportLines& unsupportedFields) {
    std::vector<std::string> perCondition;
    perCondition.reserve(conditions.size());
    for (const auto& condition : conditions) {
        if (condition.unsafeKey) {
            addWarning(warnings, unsupportedFields, sourcePath,
                       *condition.unsafeKey + " value '" + condition.unsafeValue.value_or("") +
                           "' cannot be embedded in a combined (AND/OR/NOT) rule; the whole "
                           "rule was dropped");
            return std::nullopt;
        }
        perCondition.push_back(sbLogicalJoin(condition.alternatives, "OR"));
    }
    if (perCondition.empty()) return std::nullopt;
    return sbLogicalJoin(perCondition, "AND");
}

std::optional<std::string> QVConfigImporter::sbLogicalExpressionForRule(
    const nlohmann::json& rule, std::string_view sourcePath, QVImportLines& warnings,
    QVImportLines& unsupportedFields, const std::unordered_set<std::string>& droppedRuleSetTags,
    size_t depth) {
    if (depth >= kLogicalDepthLimit) {
        addWarning(warnings, unsupportedFields, sourcePath,
                   "logical rule nests deeper than QVNetKit can express and was dropped");
        return std::nullopt;
    }
    const bool invert = sbIsTruthy(field(rule, "invert"));
    const std::string type = qv::detail::asciiLowercased(stringValue(field(rule, "type")));

    std::string expression;
    if (type == "logical") {
        const std::string mode = qv::detail::asciiLowercased(stringValue(field(rule, "mode")));
        const auto* rules = field(rule, "rules");
        if ((mode != "and" && mode != "or") || !rules || !rules->is_array() || rules->empty()) {
            addWarning(warnings, unsupportedFields, sourcePath,
                       "logical rule requires mode and/or and a non-empty rules list; it was "
                       "dropped");
            return std::nullopt;
        }
        std::vector<std::string> parts;
        parts.reserve(rules->size());
        for (size_t j = 0; j < rules->size(); ++j) {
            const auto& subRule = (*rules)[j];
            const std::string path = subRulePath(sourcePath, j);
            if (!subRule.is_object()) {
                addWarning(warnings, unsupportedFields, path,
                           "logical sub-rule is not a mapping; the whole logical rule was dropped");
                return std::nullopt;
            }
            auto part = sbLogicalExpressionForRule(subRule, path, warnings, unsupportedFields,
                                                   droppedRuleSetTags, depth + 1);
            if (!part || part->empty()) return std::nullopt;
            parts.push_back(std::move(*part));
        }
        expression = sbLogicalJoin(parts, mode == "and" ? "AND" : "OR");
    } else {
        std::vector<std::string> ruleSetAlternatives;
        std::optional<std::string> unsafeTag;
        const auto* ruleSet = field(rule, "rule_set");
        std::vector<std::string> tags;
        if (ruleSet && ruleSet->is_string()) {
            tags.push_back(stringValue(ruleSet));
        } else if (ruleSet && ruleSet->is_array()) {
            for (const auto& item : *ruleSet) tags.push_back(stringValue(&item));
        }
        for (const auto& tag : tags) {
            if (tag.empty()) continue;
            if (droppedRuleSetTags.contains(tag)) {
                addWarning(warnings, unsupportedFields, sourcePath,
                           "the rule naming rule_set '" + tag +
                               "' was dropped because that set could not be imported");
                return std::nullopt;
            }
            if (!unsafeTag && holdsCombinedRuleSeparator(tag)) unsafeTag = tag;
            ruleSetAlternatives.push_back("RULE-SET," + tag);
        }

        std::set<std::string> ignored = sbRouteRuleNonMatcherKeys();
        ignored.insert("rule_set");
        auto conditions = QVProviderPayloadConverter::singBoxConditionsForRule(
            rule, ignored, true, [&](const std::string& message) {
                addWarning(warnings, unsupportedFields, sourcePath, message);
            });
        if (!conditions) return std::nullopt;
        if (!ruleSetAlternatives.empty()) {
            QVSingBoxRuleCondition condition;
            condition.group = "rule_set";
            condition.alternatives = std::move(ruleSetAlternatives);
            // A rule-set name is written into the expression like any value.
            if (unsafeTag) {
                condition.unsafeKey = "rule_set";
                condition.unsafeValue = *unsafeTag;
            }
            conditions->push_back(std::move(condition));
        }
        if (conditions->empty()) {
            addWarning(warnings, unsupportedFields, sourcePath,
                       "logical sub-rule has no matcher; the whole logical rule was dropped");
            return std::nullopt;
        }
        auto combined =
            sbLogicalExpressionForConditions(*conditions, sourcePath, warnings, unsupportedFields);
        if (!combined || combined->empty()) return std::nullopt;
        expression = std::move(*combined);
    }
    if (invert) return "NOT,((" + expression + "))";
    return expression;
}
