// The Clash/Mihomo YAML profile import: the frame that reads the document,
// names every policy before any line is written (so a reference resolves
// wherever it stands), converts proxies, groups and providers, hands the
// settings and the rules to their own steps, and assembles the native text.

#include <algorithm>
#include <nlohmann/json.hpp>

#include "QVConfigImporter.h"
#include "QVImportJSON.h"
#include "QVImportPolicyParts.h"
#include "QVLineText.h"
#include "QVPolicyGroup.h"
#include "QVProviderPayloadConverter.h"
#include "QVStringExtensions.h"
#include "QVYAMLParser.h"

namespace {

using qvimport::field;
using qvimport::present;
using qvimport::text;

using Json = nlohmann::json;

constexpr const char* kParseFailedPrefix = "Clash/mihomo YAML parse failed: ";

// Everything one conversion collects on its way to the text.
struct MihomoConversion {
    QVImportLines warnings;
    QVImportLines unsupported;
    QVImportLines generalLines;
    QVImportLines proxyLines;
    QVImportLines proxyProviderLines;
    QVImportLines groupLines;
    QVImportLines ruleProviderLines;
    QVImportLines ruleLines;
    QVImportLines hostLines;
    QVImportNameMap names;
    std::unordered_map<std::string, std::string> geoProviders;
    std::unordered_map<std::string, Json> inlineRuleProviders;
    std::unordered_set<std::string> convertedRuleProviders;
};

// A mapping key read like any other text: line breaks fold to spaces.
std::string keyText(const std::string& key) {
    const Json value(key);
    return QVConfigImporter::stringValue(&value);
}

std::string indexed(const char* base, size_t index) {
    return std::string(base) + "[" + std::to_string(index) + "]";
}

bool isDirectLike(const std::string& lowerType) {
    return lowerType == "direct" || lowerType == "reject" || lowerType == "dns";
}

// Names are decided before any line is written: a group may name a proxy or
// group that stands after it.
void registerPolicyNames(const Json& root, MihomoConversion& conversion) {
    if (const Json* proxies = field(root, "proxies"); proxies && proxies->is_array()) {
        for (const auto& proxy : *proxies) {
            if (!proxy.is_object()) continue;
            const std::string type = qv::detail::asciiLowercased(text(proxy, "type"));
            const std::string name = text(proxy, "name");
            if (type == "direct") {
                if (!name.empty()) conversion.names.set(name, "DIRECT");
            } else if (type == "reject" || type == "dns") {
                if (!name.empty()) conversion.names.set(name, "REJECT");
            } else {
                QVConfigImporter::sanitizedPolicyName(name, conversion.names, conversion.warnings);
            }
        }
    }
    if (const Json* groups = field(root, "proxy-groups"); groups && groups->is_array())
        for (const auto& group : *groups)
            if (group.is_object())
                QVConfigImporter::sanitizedPolicyName(text(group, "name"), conversion.names,
                                                      conversion.warnings);
}

void convertProxies(const Json& proxies, MihomoConversion& conversion) {
    for (size_t i = 0; i < proxies.size(); ++i) {
        const Json& proxy = proxies[i];
        const std::string path = indexed("proxies", i);
        if (!proxy.is_object()) {
            conversion.warnings.push_back(path + ": unsupported non-mapping proxy entry");
            conversion.unsupported.push_back(path);
            continue;
        }
        if (isDirectLike(qv::detail::asciiLowercased(text(proxy, "type")))) continue;

        const Json* entry = &proxy;
        Json renamed;
        auto edit = [&]() -> Json& {
            if (entry != &renamed) {
                renamed = proxy;
                entry = &renamed;
            }
            return renamed;
        };
        const std::string name = text(proxy, "name");
        const std::string outputName =
            QVConfigImporter::sanitizedPolicyName(name, conversion.names, conversion.warnings);
        if (outputName != name) edit()["name"] = outputName;
        if (const std::string dialer = text(proxy, "dialer-proxy"); !dialer.empty()) {
            const std::string resolved =
                QVConfigImporter::resolvedPolicyReference(dialer, conversion.names);
            if (resolved != dialer) edit()["dialer-proxy"] = resolved;
        }
        if (auto line = QVProviderPayloadConverter::proxyLineForMihomoProxy(*entry, path,
                                                                            conversion.warnings);
            line && !line->empty()) {
            conversion.proxyLines.push_back(std::move(*line));
        } else {
            conversion.unsupported.push_back(path);
        }
    }
}

// A filter travels as a quoted value of a comma-separated line, so it cannot
// hold the separator or the quote itself.
bool carriesIntoLine(const std::string& value) {
    return value.find_first_of(",\"") == std::string::npos;
}

void convertGroup(const Json& root, const Json& group, const std::string& path,
                  MihomoConversion& conversion) {
    auto warnAt = [&](const std::string& at, const std::string& message) {
        QVConfigImporter::addWarning(conversion.warnings, conversion.unsupported, at, message);
    };
    const std::string name = text(group, "name");
    const std::string type = qv::detail::asciiLowercased(text(group, "type"));
    const Json* members = field(group, "proxies");
    const bool hasMembers = members && members->is_array() && !members->empty();
    const Json* uses = field(group, "use");
    const bool hasUses = uses && uses->is_array() && !uses->empty();
    const bool includeAll = QVConfigImporter::sbIsTruthy(field(group, "include-all"));
    const bool includeAllProxies =
        includeAll || QVConfigImporter::sbIsTruthy(field(group, "include-all-proxies"));
    const bool includeAllProviders =
        includeAll || QVConfigImporter::sbIsTruthy(field(group, "include-all-providers"));

    if (name.empty() || type.empty() ||
        !(hasMembers || hasUses || includeAllProxies || includeAllProviders)) {
        conversion.warnings.push_back(
            path + ": group name/type and at least one of proxies/use/include-all are required");
        conversion.unsupported.push_back(path);
        return;
    }
    const std::string outputName =
        QVConfigImporter::sanitizedPolicyName(name, conversion.names, conversion.warnings);
    const bool tested = type == "url-test" || type == "fallback" || type == "load-balance";
    if (!tested && type != "select" && type != "relay") {
        conversion.warnings.push_back(path + ": unsupported group type " + type);
        conversion.unsupported.push_back(path);
        return;
    }

    const auto head = qvImportPolicyNameText(outputName);
    if (!head) {
        conversion.warnings.push_back(
            path + ": policy name '" + outputName +
            "' cannot begin a line of the profile; the group was skipped");
        conversion.unsupported.push_back(path);
        return;
    }

    std::vector<std::string> parts{type};
    // Include-all adds each name once; listed members keep their repeats.
    std::unordered_set<std::string> added{type};
    // A name with a quote or a comma is written quoted, as the group grammar
    // reads it back; one that no form reads back is left out.
    auto addMember = [&](const std::string& member, bool once) {
        if (!added.insert(member).second && once) return;
        if (const auto written = qvImportGroupMemberText(member))
            parts.push_back(*written);
        else
            warnAt(path,
                   "member '" + member + "' cannot be written into a group line and was dropped");
    };
    if (hasMembers) {
        for (const auto& member : *members) {
            const std::string memberName = QVConfigImporter::stringValue(&member);
            if (memberName.empty()) continue;
            if (qv::detail::asciiLowercased(memberName) == "pass") {
                warnAt(path,
                       "mihomo's PASS member has no QVNetKit equivalent and was dropped from the "
                       "group; it would otherwise reject the traffic it is meant to pass on");
                continue;
            }
            addMember(QVConfigImporter::resolvedPolicyReference(memberName, conversion.names),
                      false);
        }
    }
    if (includeAllProxies) {
        if (const Json* proxies = field(root, "proxies"); proxies && proxies->is_array()) {
            for (const auto& proxy : *proxies) {
                if (!proxy.is_object()) continue;
                const std::string resolved = QVConfigImporter::resolvedPolicyReference(
                    text(proxy, "name"), conversion.names);
                if (resolved.empty() || resolved == "DIRECT" || resolved == "REJECT") continue;
                addMember(resolved, true);
            }
        }
    }
    if (hasUses) {
        for (const auto& use : *uses) {
            const std::string provider = QVConfigImporter::stringValue(&use);
            if (provider.empty()) continue;
            std::string part = "policy-provider:" + provider;
            added.insert(part);
            parts.push_back(std::move(part));
        }
    }
    if (includeAllProviders) {
        if (const Json* providers = field(root, "proxy-providers");
            providers && providers->is_object()) {
            for (const auto& [key, value] : providers->items())
                if (!key.empty() && added.insert("policy-provider:" + key).second)
                    parts.push_back("policy-provider:" + key);
        }
    }
    // Option values are read raw up to the next comma, so one holding a
    // comma, a quote or a comment marker would add parts of its own.
    auto optionText = [&](const char* key) {
        std::string value = text(group, key);
        if (value.empty() || (carriesIntoLine(value) &&
                              QVLine::commentMarkerRangeInString(value).location == QVNotFound))
            return value;
        warnAt(path + "." + key, std::string("group option '") + key +
                                     "' holds a comma, quote or comment marker, which the "
                                     "config line format cannot carry; it was dropped");
        return std::string();
    };
    if (tested) {
        const std::string url = optionText("url");
        parts.push_back("url=" + (url.empty() ? std::string(QVPolicyGroupDefaultTestURL) : url));
        for (const char* key : {"interval", "timeout", "max-failed-times", "expected-status"})
            if (const std::string value = optionText(key); !value.empty())
                parts.push_back(std::string(key) + "=" + value);
        if (present(group, "lazy"))
            parts.push_back(
                std::string("lazy=") +
                (QVConfigImporter::sbIsTruthy(field(group, "lazy")) ? "true" : "false"));
    }
    if (type == "url-test")
        if (const std::string tolerance = optionText("tolerance"); !tolerance.empty())
            parts.push_back("tolerance=" + tolerance);
    if (type == "load-balance") {
        if (const std::string strategy = qv::detail::asciiLowercased(text(group, "strategy"));
            !strategy.empty()) {
            if (strategy == "round-robin" || strategy == "consistent-hashing" ||
                strategy == "sticky-sessions")
                parts.push_back("strategy=" + strategy);
            else
                warnAt(path + ".strategy", "unknown load-balance strategy " + strategy +
                                               "; falling back to round-robin");
        }
    }
    if (QVConfigImporter::sbIsTruthy(field(group, "hidden"))) parts.push_back("HIDDEN=true");
    for (const char* key : {"filter", "exclude-filter"}) {
        const std::string value = text(group, key);
        if (value.empty()) continue;
        if (carriesIntoLine(value))
            parts.push_back(std::string(key) + "=\"" + value + "\"");
        else
            warnAt(path + "." + key,
                   "the filter regex contains a comma or quote, which the config line format "
                   "cannot carry; the filter was dropped");
    }
    if (const std::string value = text(group, "exclude-type"); !value.empty()) {
        if (carriesIntoLine(value))
            parts.push_back("exclude-type=" + value);
        else
            warnAt(path + ".exclude-type",
                   "exclude-type contains a comma or quote, which the config line format cannot "
                   "carry; it was dropped");
    }
    for (const char* key : {"disable-udp", "interface-name", "routing-mark"})
        if (present(group, key))
            warnAt(path + "." + key, std::string("group option '") + key +
                                         "' has no QVNetKit equivalent and was dropped");

    conversion.groupLines.push_back(*head + " = " + qv::detail::joined(parts, ", "));
}

void convertGroups(const Json& root, const Json& groups, MihomoConversion& conversion) {
    for (size_t i = 0; i < groups.size(); ++i) {
        const std::string path = indexed("proxy-groups", i);
        if (!groups[i].is_object()) {
            conversion.warnings.push_back(path + ": unsupported non-mapping group entry");
            conversion.unsupported.push_back(path);
            continue;
        }
        convertGroup(root, groups[i], path, conversion);
    }
}

void convertProviders(const Json& root, MihomoConversion& conversion) {
    if (const Json* providers = field(root, "proxy-providers");
        providers && providers->is_object()) {
        for (const auto& [key, value] : providers->items()) {
            const std::string name = keyText(key);
            const std::string path = "proxy-providers." + name;
            if (!value.is_object()) {
                QVConfigImporter::addWarning(conversion.warnings, conversion.unsupported, path,
                                             "proxy-provider entry is not a mapping");
                continue;
            }
            if (auto line = QVConfigImporter::proxyProviderLineForName(
                    name, value, path, conversion.names, conversion.warnings,
                    conversion.unsupported);
                line && !line->empty())
                conversion.proxyProviderLines.push_back(std::move(*line));
        }
    }
    if (const Json* providers = field(root, "rule-providers");
        providers && providers->is_object()) {
        for (const auto& [key, value] : providers->items()) {
            const std::string name = keyText(key);
            const std::string path = "rule-providers." + name;
            if (!value.is_object()) {
                QVConfigImporter::addWarning(conversion.warnings, conversion.unsupported, path,
                                             "rule-provider entry is not a mapping");
                continue;
            }
            const Json* payload = field(value, "payload");
            if (qv::detail::asciiLowercased(text(value, "type")) == "inline" && payload &&
                payload->is_array()) {
                conversion.inlineRuleProviders[name] = value;
                continue;
            }
            if (auto line = QVConfigImporter::ruleProviderLineForName(
                    name, value, path, conversion.names, conversion.warnings,
                    conversion.unsupported);
                line && !line->empty()) {
                conversion.ruleProviderLines.push_back(std::move(*line));
                conversion.convertedRuleProviders.insert(name);
            }
        }
    }
}

bool hasSection(const Json& root, const char* key, bool sequence) {
    const Json* value = field(root, key);
    return value && (sequence ? value->is_array() : value->is_object());
}

std::string assembledText(const MihomoConversion& conversion) {
    std::string out;
    const auto& warnings = conversion.warnings;
    QVConfigImporter::appendSection("General", conversion.generalLines, warnings, "dns.", out);
    for (const char* prefix : {"general.", "tun.", "names:"})
        QVConfigImporter::appendWarnings(warnings, prefix, out);
    QVConfigImporter::appendSection("Proxy", conversion.proxyLines, warnings, "proxies", out);
    QVConfigImporter::appendSection("Proxy Provider", conversion.proxyProviderLines, warnings,
                                    "proxy-providers", out);
    QVConfigImporter::appendSection("ProxyGroup", conversion.groupLines, warnings, "proxy-groups",
                                    out);

    QVImportLines ruleProviderLines = conversion.ruleProviderLines;
    std::vector<std::pair<std::string, std::string>> generated(conversion.geoProviders.begin(),
                                                               conversion.geoProviders.end());
    std::sort(generated.begin(), generated.end());
    for (auto& entry : generated) ruleProviderLines.push_back(std::move(entry.second));
    QVConfigImporter::appendSection("Rule Provider", ruleProviderLines, warnings, "rule-providers",
                                    out);
    QVConfigImporter::appendSection("Rule", conversion.ruleLines, warnings, "rules", out);
    if (!conversion.hostLines.empty())
        QVConfigImporter::appendSection("Host", conversion.hostLines, warnings, "hosts", out);
    QVConfigImporter::appendUnclaimedWarnings(
        warnings,
        {"dns.", "general.", "tun.", "names:", "proxies", "proxy-providers", "proxy-groups",
         "rule-providers", "rules", "hosts", "sub-rules"},
        out);
    return out;
}

}  // namespace

QVConfigImportResult QVConfigImporter::importClashMihomoYAML(std::string_view yamlText) {
    auto result = QVConfigImportResult::resultWithFormat(QVConfigImportFormatClashMihomoYAML);

    QVError error;
    const auto root = QVYAMLParser::parseYAMLString(yamlText, &error);
    if (!root || !root->is_object()) {
        result.errors.push_back(kParseFailedPrefix +
                                (root ? std::string("root is not a mapping") : error.message));
        return result;
    }
    if (!hasSection(*root, "proxies", true) && !hasSection(*root, "proxy-groups", true) &&
        !hasSection(*root, "rules", true) && !hasSection(*root, "proxy-providers", false) &&
        !hasSection(*root, "rule-providers", false)) {
        result.errors.push_back(std::string(kParseFailedPrefix) +
                                "no proxies, proxy-groups, rules or proxy-providers section — "
                                "this does not look like a Clash/mihomo profile");
        return result;
    }

    MihomoConversion conversion;
    if (const auto placeholder = QVFindTemplatePlaceholder(yamlText))
        addWarning(conversion.warnings, conversion.unsupported, "template",
                   "'" + *placeholder +
                       "' is a subscription generator's placeholder, not a policy name: this file "
                       "is a template that has to be filled in before it can be imported, and "
                       "every reference to a placeholder is reported below as undefined");

    registerPolicyNames(*root, conversion);
    appendMihomoGeneralFrom(*root, conversion.generalLines, conversion.warnings,
                            conversion.unsupported);
    appendMihomoDNSFrom(*root, conversion.generalLines, conversion.hostLines, conversion.warnings,
                        conversion.unsupported);
    if (const Json* proxies = field(*root, "proxies"); proxies && proxies->is_array())
        convertProxies(*proxies, conversion);
    if (const Json* groups = field(*root, "proxy-groups"); groups && groups->is_array())
        convertGroups(*root, *groups, conversion);
    convertProviders(*root, conversion);

    const Json* subRules = field(*root, "sub-rules");
    if (subRules && !subRules->is_object()) {
        addWarning(conversion.warnings, conversion.unsupported, "sub-rules",
                   "mihomo sub-rules must be a mapping of names to rule lists and were skipped");
        subRules = nullptr;
    }
    if (const Json* rules = field(*root, "rules"); rules && rules->is_array()) {
        MihomoRuleContext context;
        context.mapping = &conversion.names;
        context.geoProviders = &conversion.geoProviders;
        context.inlineProviders = &conversion.inlineRuleProviders;
        context.subRules = subRules;
        context.ruleProviders = &conversion.convertedRuleProviders;
        appendMihomoRulesFrom(*rules, context, conversion.ruleLines, conversion.warnings,
                              conversion.unsupported);
    }
    appendMihomoTUNFrom(*root, conversion.generalLines, conversion.warnings,
                        conversion.unsupported);

    finalizeResult(result, assembledText(conversion), conversion.warnings, conversion.unsupported);
    return result;
}
