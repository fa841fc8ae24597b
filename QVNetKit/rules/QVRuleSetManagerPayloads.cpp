// Rule-provider payloads: recognising the format, calling the foreign-format
// converters, falling back to a plain list of native lines, and replacing
// RULE-SET lines inside a payload by the lines of the inline sets they name.

#include <algorithm>
#include <set>

#include "QVRuleManager.h"
#include "QVRuleProvider.h"
#include "QVRuleSetFile.h"
#include "QVRuleSetManager.h"
#include "QVRuleSupport.h"
#include "qv_policy.h"

using namespace qv::detail;

namespace {

constexpr unsigned kMaximumNestingDepth = 8;
constexpr uint64_t kLoggedNameLimit = 96;

std::string_view trimSpacesAndTabs(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Every piece between line breaks.
template <class Body>
void forEachPayloadLine(std::string_view payload, Body&& body) {
    while (true) {
        const size_t cut = payload.find_first_of("\r\n");
        body(payload.substr(0, cut));
        if (cut == std::string_view::npos) return;
        payload.remove_prefix(cut + 1);
    }
}

QVProviderPayloadResult nativeLineList(std::string_view payload,
                                       std::vector<std::string> warnings = {}) {
    QVProviderPayloadResult result;
    forEachPayloadLine(payload, [&](std::string_view line) {
        line = trimSpacesAndTabs(line);
        if (!line.empty()) result.convertedLines.emplace_back(line);
    });
    result.warnings = std::move(warnings);
    return result;
}

// The first character that is neither a byte-order mark nor blank.
char firstSignificantCharacter(std::string_view payload) {
    size_t i = 0;
    while (i < payload.size()) {
        if (payload.substr(i).starts_with("\xEF\xBB\xBF")) {
            i += 3;
        } else if (std::string_view(" \t\r\n\f\v").find(payload[i]) != std::string_view::npos) {
            ++i;
        } else {
            return payload[i];
        }
    }
    return '\0';
}

}  // namespace

QVProviderPayloadResult QVRuleSetManager::_ruleProviderPayloadResultForContent(
    std::string_view content, std::string_view formatText, std::string_view behavior,
    std::string_view providerName) const {
    const std::string format = ruleLower(formatText);
    if (format == "native" || format == "veyra") return nativeLineList(content);
    if (isSingBoxPayloadFormat(format)) {
        return QVProviderPayloadConverter::convertSingBoxRuleSetSourceJSON(content, providerName);
    }
    const std::string shownName = QVLogManager::boundedString(providerName, kLoggedNameLimit);
    if (firstSignificantCharacter(content) == '{') {
        auto json =
            QVProviderPayloadConverter::convertSingBoxRuleSetSourceJSON(content, providerName);
        if (json.usable()) {
            QVLOG_SOURCE(*this, QVLogLevelNotify,
                         "Rule provider %s payload is a sing-box source rule set; read as such",
                         shownName.c_str());
            json.warnings.insert(
                json.warnings.begin(),
                "payload is a sing-box source rule set; read as format=sing-box-source");
            return json;
        }
    }
    auto yaml =
        QVProviderPayloadConverter::convertMihomoRuleProviderYAML(content, behavior, providerName);
    if (yaml.usable()) return yaml;
    bool sawLine = false;
    bool looksLikeYAML = false;
    forEachPayloadLine(content, [&](std::string_view line) {
        line = trimSpacesAndTabs(line);
        if (line.empty() || line.starts_with("#") || line.starts_with("//") ||
            line.starts_with(";")) {
            return;
        }
        sawLine = true;
        if (line.starts_with("- ") || line.starts_with("-\t") ||
            ruleEqualsIgnoreCase(line.substr(0, 8), "payload:")) {
            looksLikeYAML = true;
        }
    });
    if (looksLikeYAML || !sawLine) return yaml;
    QVLOG_SOURCE(*this, QVLogLevelNotify,
                 "Rule provider %s payload is not mihomo YAML; read as a native rule list",
                 shownName.c_str());
    return nativeLineList(content, {"payload is not mihomo YAML; read as a native rule list"});
}

std::vector<std::string> QVRuleSetManager::_expandNestedRuleSetLines(
    const std::vector<std::string>& lines, std::string_view provider, bool isDomainSet,
    const ProviderRegistry& registry, std::vector<std::string>& warnings) const {
    if (isDomainSet || lines.empty()) return lines;
    const bool nests = std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        if (line.size() <= 8) return false;
        const char c = line[0];
        if (c != '\t' && c != ' ' && c != 'D' && c != 'R' && c != 'd' && c != 'r') return false;
        const std::string head = ruleUpper(trimSpacesAndTabs(line).substr(0, 11));
        return head.starts_with("RULE-SET,") || head.starts_with("DOMAIN-SET,");
    });
    if (!nests) return lines;
    std::set<std::string> visited = {qv_policy_clean_value(provider)};
    return expandNestedStep(lines, provider, registry, 0, visited, warnings);
}

std::vector<std::string> QVRuleSetManager::expandNestedStep(
    const std::vector<std::string>& lines, std::string_view providerText,
    const ProviderRegistry& registry, unsigned depth, std::set<std::string>& visited,
    std::vector<std::string>& warnings) const {
    const std::string provider(providerText);
    std::vector<std::string> out;
    out.reserve(lines.size());
    // Fills the "%@" places of `pattern` in order; the values are not
    // scanned again.
    auto drop = [&](std::string_view pattern, const std::string& target, const std::string& third) {
        const std::string* values[] = {&provider, &target, &third};
        std::string message;
        size_t next = 0;
        while (true) {
            const size_t at = pattern.find("%@");
            message += pattern.substr(0, at);
            if (at == std::string_view::npos) break;
            if (next < 3) message += *values[next++];
            pattern.remove_prefix(at + 2);
        }
        warnings.push_back(std::move(message));
    };
    for (const auto& line : lines) {
        const std::string_view trimmed = trimSpacesAndTabs(line);
        const std::string upper = ruleUpper(trimmed.substr(0, 11));
        const bool isRuleSet = upper.starts_with("RULE-SET,");
        const bool isDomainSet = upper.starts_with("DOMAIN-SET,");
        if (!isRuleSet && !isDomainSet) {
            out.push_back(line);
            continue;
        }
        const auto fields = ruleSplit(trimmed, ',');
        const std::string target =
            fields.size() > 1 ? std::string(trimSpacesAndTabs(fields[1])) : std::string();
        if (isDomainSet) {
            drop("%@: nested DOMAIN-SET,%@ is not supported inside a rule set; line dropped",
                 target, {});
            continue;
        }
        const std::string upperTarget = ruleUpper(target);
        if (upperTarget == "SYSTEM" || upperTarget == "LAN") {
            for (std::string builtin : QVRuleManager::builtinRuleSetLines(upperTarget)) {
                const size_t at = builtin.find(",%DIRECTION");
                if (at != std::string::npos) builtin.erase(at, 11);
                out.push_back(std::move(builtin));
            }
            continue;
        }
        if (depth >= kMaximumNestingDepth) {
            drop("%@: RULE-SET,%@ nests deeper than 8 levels; line dropped", target, {});
            continue;
        }
        auto found = registry.find(qv_policy_clean_value(target));
        if (found == registry.end() || !found->second) {
            drop("%@: RULE-SET,%@ references an unknown rule set; line dropped", target, {});
            continue;
        }
        const QVRuleProvider& nested = *found->second;
        const std::string key = qv_policy_clean_value(nested.name.empty() ? target : nested.name);
        if (visited.count(key)) {
            drop("%@: RULE-SET,%@ forms a cycle; line dropped", target, {});
            continue;
        }
        if (ruleLower(nested.type) != "inline") {
            drop("%@: RULE-SET,%@ is a %@ set; only inline sets can be nested; line dropped",
                 target, nested.type.empty() ? std::string("remote") : nested.type);
            continue;
        }
        if (ruleLower(nested.behavior) == "domain") {
            drop("%@: RULE-SET,%@ is a domain set; only classical sets can be nested; line dropped",
                 target, {});
            continue;
        }
        std::optional<QVProviderPayloadResult> result;
        if (!nested.rules.empty()) {
            result = _ruleProviderPayloadResultForContent(
                ruleJoin(nested.rules, "\n"), nested.format, nested.behavior, nested.name);
        }
        if (result && result->usable()) {
            visited.insert(key);
            auto expanded = expandNestedStep(result->convertedLines, nested.name, registry,
                                             depth + 1, visited, warnings);
            visited.erase(key);
            for (auto& expandedLine : expanded) out.push_back(std::move(expandedLine));
            continue;
        }
        const std::string reason =
            result && !result->errors.empty() ? joinedPayloadErrors(result->errors) : "empty";
        drop("%@: RULE-SET,%@ could not be read (%@); line dropped", target, reason);
    }
    return out;
}
