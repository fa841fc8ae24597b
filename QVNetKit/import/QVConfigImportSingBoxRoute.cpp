// The "route" of a sing-box profile: rule sets become rule providers or
// inline rule-set sections, rules become [Rule] lines, and "final" the
// closing FINAL rule.
//
// Rule sets are read before any rule so that a rule naming a set that could
// not be carried over is narrowed or dropped instead of pointing at nothing.
// Native rule and provider lines split their fields at every comma, so a
// foreign value holding one is never written where it would start a field of
// its own.

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "QVConfigImporter.h"
#include "QVImportJSON.h"
#include "QVLine.h"
#include "QVNetworkUtils.h"
#include "QVProviderPayloadConverter.h"
#include "QVRule.h"
#include "QVStringExtensions.h"
#include "qv_policy.h"

namespace {

using qvimport::field;
using qvimport::text;

using Json = nlohmann::json;

constexpr const char* kDefaultRuleSetInterval = "86400";

std::string lowered(const Json& dictionary, const char* key) {
    return qv::detail::asciiLowercased(text(dictionary, key));
}

std::string indexedPath(const char* base, size_t index) {
    return std::string(base) + "[" + std::to_string(index) + "]";
}

// Whether a rule-set tag can name a provider line, head a "[Ruleset ...]"
// section and stand in a RULE-SET rule without the reader cutting it short.
bool ruleSetTagFits(std::string_view tag) {
    return QVConfigImporter::nameFitsLineStart(tag) && tag.find(']') == std::string_view::npos &&
           QVLine::commentMarkerRangeInString(tag).location == QVNotFound;
}

// A provider-line part holding a comma would end early and give its rest as
// parts of their own; one holding a comment marker would cut the line.
bool providerPartFits(std::string_view part) {
    return part.find(',') == std::string_view::npos &&
           QVLine::commentMarkerRangeInString(part).location == QVNotFound;
}

// The value of an alternative ("DOMAIN,a.com" gives "a.com"); the private
// blocks carry their own no-resolve option, which is not part of the value.
std::string_view alternativeValue(std::string_view alternative) {
    constexpr std::string_view kNoResolve = ",no-resolve";
    const size_t comma = alternative.find(',');
    std::string_view value =
        comma == std::string_view::npos ? std::string_view() : alternative.substr(comma + 1);
    if (alternative.starts_with("IP-CIDR,") && value.ends_with(kNoResolve))
        value.remove_suffix(kNoResolve.size());
    return value;
}

struct RouteContext {
    std::unordered_map<std::string, std::string> clientDetours;
    std::string defaultClient;
    std::string finalReference;
};

class RouteConverter {
public:
    RouteConverter(const RouteContext& context, QVSingBoxImportState& state)
        : context_(context), state_(state) {}

    void convertRuleSet(const Json& entry, size_t index);
    void markUndefinedRuleSets(const Json& rules, const std::string& base, size_t depth);
    void convertRule(const Json& entry, size_t index);
    void convertFinal();

private:
    void warn(std::string_view path, const std::string& message) {
        QVConfigImporter::addWarning(state_.warnings, state_.unsupportedFields, path, message);
    }
    void fail(const std::string& tag) { state_.failedRuleSetTags.insert(tag); }
    void appendLine(const std::string& line, std::string_view path) {
        QVConfigImporter::appendRuleLine(line, state_.ruleLines, path, state_.warnings,
                                         state_.unsupportedFields);
    }
    std::optional<std::string> downloadPolicy(const Json& entry, const std::string& path);
    void convertInlineRuleSet(const Json& entry, const std::string& tag, const std::string& path);
    void convertPlainRule(const Json& entry, const std::string& policy, const std::string& path);
    bool policyFits(const std::string& policy, std::string_view path);

    const RouteContext& context_;
    QVSingBoxImportState& state_;
};

std::optional<std::string> RouteConverter::downloadPolicy(const Json& entry,
                                                          const std::string& path) {
    std::string detour;
    const Json* client = field(entry, "http_client");
    if (client && client->is_object()) {
        detour = text(*client, "detour");
    } else if (client && client->is_string() && !client->get_ref<const std::string&>().empty()) {
        const std::string name = QVConfigImporter::stringValue(client);
        if (const auto found = context_.clientDetours.find(name);
            found != context_.clientDetours.end()) {
            detour = found->second;
        } else {
            warn(path + ".http_client",
                 "http_client '" + name +
                     "' is not defined in http_clients; the set is fetched through the default "
                     "outbound");
            detour = context_.finalReference;
        }
    } else if (std::string own = text(entry, "download_detour"); !own.empty()) {
        detour = std::move(own);
    } else if (!context_.defaultClient.empty()) {
        if (const auto found = context_.clientDetours.find(context_.defaultClient);
            found != context_.clientDetours.end())
            detour = found->second;
    } else {
        detour = context_.finalReference;
    }
    return QVConfigImporter::downloadPolicyReference(detour, state_.names);
}

void RouteConverter::convertInlineRuleSet(const Json& entry, const std::string& tag,
                                          const std::string& path) {
    QVImportLines lines;
    if (const Json* rules = field(entry, "rules"); rules && rules->is_array()) {
        for (size_t j = 0; j < rules->size(); ++j) {
            const std::string itemPath = path + ".rules[" + std::to_string(j) + "]";
            const Json& item = (*rules)[j];
            if (!item.is_object()) {
                warn(itemPath, "inline rule is not a mapping and was dropped");
                continue;
            }
            auto payload = QVProviderPayloadConverter::singBoxPayloadLinesForHeadlessRule(
                item, true, [&](const std::string& message) { warn(itemPath, message); });
            if (payload) lines.insert(lines.end(), payload->begin(), payload->end());
        }
    }
    if (lines.empty())
        warn(path, "inline rule_set '" + tag +
                       "' has no convertible rule; references to it match nothing");
    state_.inlineRuleSets.push_back({tag, std::move(lines)});
    state_.convertedRuleSetTags.insert(tag);
}

void RouteConverter::convertRuleSet(const Json& entry, size_t index) {
    const std::string path = indexedPath("route.rule_set", index);
    const std::string tag = text(entry, "tag");
    const std::string type = lowered(entry, "type");
    std::string format = lowered(entry, "format");
    if (tag.empty()) {
        warn(path, "rule_set requires a tag");
        return;
    }
    if (!ruleSetTagFits(tag)) {
        warn(path, "rule_set tag '" + tag +
                       "' holds '=', ']' or a comment marker, or begins like a comment or "
                       "section header, which a rule-set name cannot carry; the set was skipped");
        fail(tag);
        return;
    }
    if (type == "inline") {
        convertInlineRuleSet(entry, tag, path);
        return;
    }

    if (format.empty()) {
        std::string location = lowered(entry, type == "local" ? "path" : "url");
        location = location.substr(0, location.find_first_of("?#"));
        format = location.ends_with(".srs") ? "binary" : "source";
    }
    std::optional<std::string> textFormURL;
    if (format == "binary") {
        if (type == "remote")
            textFormURL =
                QVConfigImporter::textFormURLForBinaryURL(text(entry, "url"), ".srs", ".json");
        if (!textFormURL) {
            fail(tag);
            warn(path, "rule_set '" + tag +
                           "' uses the binary .srs format, which QVNetKit cannot read; point it "
                           "at the source (.json) form of the same set instead");
            return;
        }
        warn(path, "rule_set '" + tag +
                       "' uses the binary .srs format, which QVNetKit cannot read; the provider "
                       "was pointed at the source payload published beside it (" +
                       *textFormURL + ")");
        format = "source";
    }
    if (format != "source") {
        warn(path, "rule_set '" + tag + "' has unknown format '" + format + "' and was skipped");
        fail(tag);
        return;
    }

    // Each part with the foreign key it came from, for the message when it cannot be written.
    std::vector<std::pair<std::string, std::string>> parts;
    if (type == "remote") {
        const std::string url = textFormURL ? *textFormURL : text(entry, "url");
        if (url.empty()) {
            warn(path, "remote rule_set requires url");
            fail(tag);
            return;
        }
        const std::string interval =
            QVConfigImporter::singBoxDurationSeconds(field(entry, "update_interval")).value_or(kDefaultRuleSetInterval);
        parts = {{"type", "type=http"},
                 {"url", "url=" + url},
                 {"update_interval", "interval=" + interval}};
        if (const auto policy = downloadPolicy(entry, path))
            parts.push_back({"download_detour", "policy=" + qv_policy_quote_value(*policy)});
    } else if (type == "local") {
        const std::string localPath = text(entry, "path");
        if (localPath.empty()) {
            warn(path, "local rule_set requires path");
            fail(tag);
            return;
        }
        parts = {{"type", "type=file"}, {"path", "path=" + localPath}, {"", "interval=86400"}};
    } else {
        warn(path, "rule_set type '" + type + "' is not supported");
        fail(tag);
        return;
    }
    parts.push_back({"", "behavior=classical"});
    parts.push_back({"", "format=sing-box-source"});

    std::string line = tag + " = ";
    for (size_t i = 0; i < parts.size(); ++i) {
        const auto& [key, part] = parts[i];
        if (!providerPartFits(part)) {
            warn(path, "rule_set '" + tag + "' has a " + key +
                           " holding a comma or a comment marker, which a provider line cannot "
                           "carry; the set was skipped");
            fail(tag);
            return;
        }
        if (i) line.append(", ");
        line.append(part);
    }
    state_.ruleProviderLines.push_back(std::move(line));
    state_.convertedRuleSetTags.insert(tag);
}

bool RouteConverter::policyFits(const std::string& policy, std::string_view path) {
    if (policy.find(',') == std::string::npos) return true;
    warn(path, "outbound '" + policy +
                   "' holds a comma, which a rule line would read as another field; the rule "
                   "was skipped");
    return false;
}

void RouteConverter::convertPlainRule(const Json& entry, const std::string& policy,
                                      const std::string& path) {
    std::set<std::string> ignored = QVConfigImporter::sbRouteRuleNonMatcherKeys();
    ignored.insert("rule_set");
    for (const auto& key : QVConfigImporter::sbRouteOptionKeysWorthANotice()) {
        const Json* option = field(entry, key.c_str());
        if (!option || option->is_null()) continue;
        warn(path, "sing-box route option '" + key +
                       "' has no QVNetKit equivalent and was dropped; the rule still routes, but "
                       "not the way the source profile asked");
    }

    // The native GEOIP matcher reads country codes only; the rest of the
    // list is dropped and the rule converted from what remains.
    const Json* rule = &entry;
    Json narrowed;
    std::vector<std::string> accepted;
    std::vector<std::string> refused;
    for (const auto& code : QVConfigImporter::stringListValue(field(entry, "geoip"))) {
        std::string upper = code;
        for (char& c : upper)
            if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
        (qv_rule_is_country_code(upper) ? accepted : refused).push_back(code);
    }
    std::string refusedCodes;
    for (size_t i = 0; i < refused.size(); ++i) refusedCodes += (i ? ", " : "") + refused[i];
    if (!refused.empty()) {
        narrowed = entry;
        if (accepted.empty())
            narrowed.erase("geoip");
        else
            narrowed["geoip"] = accepted;
        rule = &narrowed;
        warn(path, "geoip category '" + refusedCodes +
                       "' is not an ISO country code, which is all the QVNetKit GEOIP matcher "
                       "reads; that part of the rule was dropped -- use ip_is_private for the "
                       "private space, or a rule_set for the rest");
    }

    auto conditions = QVProviderPayloadConverter::singBoxConditionsForRule(
        *rule, ignored, true, [&](const std::string& message) { warn(path, message); });
    if (!conditions) return;
    // With every code refused and no other address matcher, the address
    // condition can never hold: converting the rest would widen the rule
    // (geoip private plus port 443 would send all of port 443).
    if (!refused.empty() && accepted.empty() &&
        std::none_of(conditions->begin(), conditions->end(),
                     [](const QVSingBoxRuleCondition& c) { return c.group == "address"; })) {
        warn(path, "geoip category '" + refusedCodes +
                       "' has no QVNetKit equivalent and nothing else satisfies that "
                       "condition; the rule was dropped");
        return;
    }

    std::vector<std::string> tags;
    if (const Json* ruleSet = field(entry, "rule_set"); ruleSet && ruleSet->is_string()) {
        if (!ruleSet->get_ref<const std::string&>().empty())
            tags.push_back(QVConfigImporter::stringValue(ruleSet));
    } else if (ruleSet && ruleSet->is_array()) {
        for (const auto& item : *ruleSet)
            if (item.is_string() && !item.get_ref<const std::string&>().empty())
                tags.push_back(QVConfigImporter::stringValue(&item));
    }
    if (!tags.empty()) {
        QVSingBoxRuleCondition condition;
        condition.group = "rule_set";
        for (const auto& tag : tags) {
            if (state_.failedRuleSetTags.contains(tag)) {
                warn(path, "the rule naming rule_set '" + tag +
                               "' was dropped because that set could not be imported");
                continue;
            }
            if (!condition.unsafeKey && tag.find_first_of("(),") != std::string::npos) {
                condition.unsafeKey = "rule_set";
                condition.unsafeValue = tag;
            }
            condition.alternatives.push_back("RULE-SET," + tag);
        }
        if (condition.alternatives.empty()) return;
        conditions->push_back(std::move(condition));
    }

    if (conditions->empty()) {
        warn(path,
             "rule has no matcher (sing-box matches every connection with it) and was skipped; "
             "use route.final for a catch-all");
    } else if (conditions->size() == 1) {
        const auto& condition = conditions->front();
        for (const auto& alternative : condition.alternatives) {
            const std::string_view value = alternativeValue(alternative);
            if (value.find(',') != std::string_view::npos) {
                const std::string key = condition.unsafeKey && condition.unsafeValue == value
                                            ? *condition.unsafeKey
                                            : condition.group;
                warn(path, key + " value '" + std::string(value) +
                               "' holds a comma, which a rule line would read as another field; "
                               "that value was dropped");
                continue;
            }
            appendLine(QVConfigImporter::sbRuleLineForAlternative(alternative, policy), path);
        }
    } else {
        const auto expression = QVConfigImporter::sbLogicalExpressionForConditions(
            *conditions, path, state_.warnings, state_.unsupportedFields);
        if (expression && !expression->empty()) appendLine(*expression + "," + policy, path);
    }
}

// sing-box refuses a rule naming a set that route.rule_set does not define.
// Kept, the rule would name a set that never loads and match nothing without
// a word; the tag is reported once and counted with the sets that failed, so
// every rule naming it is dropped as theirs are.
void RouteConverter::markUndefinedRuleSets(const Json& rules, const std::string& base,
                                           size_t depth) {
    for (size_t i = 0; i < rules.size(); ++i) {
        const Json& rule = rules[i];
        if (!rule.is_object()) continue;
        const std::string path = base + "[" + std::to_string(i) + "]";
        const Json* ruleSet = field(rule, "rule_set");
        std::vector<const Json*> named;
        if (ruleSet && ruleSet->is_array()) {
            for (const auto& item : *ruleSet) named.push_back(&item);
        } else if (ruleSet) {
            named.push_back(ruleSet);
        }
        for (const Json* item : named) {
            if (!item->is_string() || item->get_ref<const std::string&>().empty()) continue;
            const std::string tag = QVConfigImporter::stringValue(item);
            if (state_.convertedRuleSetTags.contains(tag) || state_.failedRuleSetTags.contains(tag))
                continue;
            warn(path + ".rule_set", "rule_set '" + tag + "' is not defined in route.rule_set");
            fail(tag);
        }
        // Past the depth limit the logical rule itself is refused.
        if (const Json* inner = field(rule, "rules");
            inner && inner->is_array() && lowered(rule, "type") == "logical" &&
            depth + 1 < QVConfigImporter::kSingBoxLogicalDepthLimit)
            markUndefinedRuleSets(*inner, path + ".rules", depth + 1);
    }
}

void RouteConverter::convertRule(const Json& entry, size_t index) {
    const std::string path = indexedPath("route.rules", index);
    std::string action = lowered(entry, "action");
    if (action.empty()) action = "route";
    std::string policy;
    if (action == "route" || action == "bypass") {
        policy = QVConfigImporter::resolvedPolicyReference(text(entry, "outbound"), state_.names);
    } else if (action == "reject") {
        policy = lowered(entry, "method") == "drop" ? "REJECT-DROP" : "REJECT";
    } else if (action == "hijack-dns" || action == "sniff" || action == "resolve") {
        return;
    } else {
        warn(path, "rule action '" + action + "' has no QVNetKit equivalent and was skipped");
        return;
    }
    if (policy.empty() || !policyFits(policy, path)) return;

    if (lowered(entry, "type") == "logical" ||
        QVConfigImporter::sbIsTruthy(field(entry, "invert"))) {
        const auto expression = QVConfigImporter::sbLogicalExpressionForRule(
            entry, path, state_.warnings, state_.unsupportedFields, state_.failedRuleSetTags, 0);
        if (expression && !expression->empty()) appendLine(*expression + "," + policy, path);
        return;
    }
    convertPlainRule(entry, policy, path);
}

void RouteConverter::convertFinal() {
    const std::string policy =
        QVConfigImporter::resolvedPolicyReference(context_.finalReference, state_.names);
    if (policy.empty() || !policyFits(policy, "route.final")) return;
    appendLine("FINAL," + policy, "route.final");
}

}  // namespace

void QVConfigImporter::convertSingBoxRoute(const nlohmann::json& root,
                                           QVSingBoxImportState& state) {
    const Json* route = field(root, "route");
    if (!route || !route->is_object()) return;

    RouteContext context;
    std::string firstClient;
    if (const Json* clients = field(root, "http_clients"); clients && clients->is_array()) {
        for (const auto& client : *clients) {
            if (!client.is_object()) continue;
            const std::string tag = text(client, "tag");
            if (tag.empty()) continue;
            context.clientDetours[tag] = text(client, "detour");
            if (firstClient.empty()) firstClient = tag;
        }
    }
    context.defaultClient = text(*route, "default_http_client");
    if (context.defaultClient.empty()) context.defaultClient = firstClient;
    context.finalReference = text(*route, "final");

    RouteConverter converter(context, state);
    if (const Json* sets = field(*route, "rule_set"); sets && sets->is_array()) {
        for (size_t i = 0; i < sets->size(); ++i)
            if ((*sets)[i].is_object()) converter.convertRuleSet((*sets)[i], i);
    }
    if (const Json* rules = field(*route, "rules"); rules && rules->is_array()) {
        converter.markUndefinedRuleSets(*rules, "route.rules", 0);
        for (size_t i = 0; i < rules->size(); ++i)
            if ((*rules)[i].is_object()) converter.convertRule((*rules)[i], i);
    }
    converter.convertFinal();
}
