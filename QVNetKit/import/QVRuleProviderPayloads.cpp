#include "QVProviderPayloadConverter.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "QVConfigImporter.h"
#include "QVImportText.h"
#include "QVRule.h"
#include "QVYAMLParser.h"

namespace {

using Json = nlohmann::json;

constexpr size_t kShownJSONWarnings = 20;
constexpr int64_t kKnownSingBoxVersion = 5;

std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* pattern, ...) {
    va_list args;
    va_start(args, pattern);
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, pattern, copy);
    va_end(copy);
    std::string out(n > 0 ? size_t(n) : 0, '\0');
    if (n > 0) std::vsnprintf(out.data(), out.size() + 1, pattern, args);
    va_end(args);
    return out;
}

std::string_view trimmed(std::string_view text, std::string_view set) {
    const size_t first = text.find_first_not_of(set);
    if (first == std::string_view::npos) return {};
    const size_t last = text.find_last_not_of(set);
    return text.substr(first, last - first + 1);
}

std::string_view trimSpacesAndTabs(std::string_view text) { return trimmed(text, " \t"); }

std::string lowered(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string uppered(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = char(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> out;
    while (true) {
        const size_t cut = text.find(separator);
        out.emplace_back(text.substr(0, cut));
        if (cut == std::string_view::npos) return out;
        text.remove_prefix(cut + 1);
    }
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += separator;
        out += parts[i];
    }
    return out;
}

// ---- YAML ----------------------------------------------------------------------------

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Skips [0-9_]* (or [0-7_]* / hex) from `i`; the index after them.
template <class Accept>
size_t skipWhile(std::string_view text, size_t i, Accept accept) {
    while (i < text.size() && accept(text[i])) ++i;
    return i;
}

// [eE][-+]?[0-9]+ at `i`, up to the end of the text.
bool isExponentToEnd(std::string_view text, size_t i) {
    if (i >= text.size() || text[i] != 'e') return false;
    ++i;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    const size_t digits = skipWhile(text, i, isDigit);
    return digits > i && digits == text.size();
}

// Whether YAML would read this plain scalar as null, a boolean or a number
// rather than as text, case-insensitively:
// ~|null|true|false|yes|no|on|off|[-+]?[0-9][0-9_]*|0x[0-9a-f_]+|0o?[0-7_]+|
// [-+]?([0-9][0-9_]*)?\.[0-9_]*([e][-+]?[0-9]+)?|[-+]?[0-9][0-9_]*[e][-+]?[0-9]+|
// [-+]?\.inf|\.nan
// Written out by hand: a backtracking regex engine recurses per character and
// an item may be long.
bool readsAsNonText(std::string_view item) {
    const std::string text = lowered(item);
    for (const char* word : {"~", "null", "true", "false", "yes", "no", "on", "off", ".nan"}) {
        if (text == word) return true;
    }
    const auto digitOrUnderscore = [](char c) { return isDigit(c) || c == '_'; };
    if (text.size() > 2 && text.starts_with("0x")) {
        const auto hex = [](char c) {
            return std::isxdigit(static_cast<unsigned char>(c)) || c == '_';
        };
        if (skipWhile(text, 2, hex) == text.size()) return true;
    }
    if (text.size() > 1 && text[0] == '0') {
        const size_t from = text[1] == 'o' ? 2 : 1;
        const auto octal = [](char c) { return (c >= '0' && c <= '7') || c == '_'; };
        if (from < text.size() && skipWhile(text, from, octal) == text.size()) return true;
    }
    size_t i = 0;
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) i = 1;
    if (text.substr(i) == ".inf") return true;
    size_t afterDigits = i;
    if (i < text.size() && isDigit(text[i]))
        afterDigits = skipWhile(text, i + 1, digitOrUnderscore);
    const bool haveDigits = afterDigits > i;
    if (haveDigits && afterDigits == text.size()) return true;
    if (afterDigits < text.size() && text[afterDigits] == '.') {
        const size_t fraction = skipWhile(text, afterDigits + 1, digitOrUnderscore);
        return fraction == text.size() || isExponentToEnd(text, fraction);
    }
    return haveDigits && isExponentToEnd(text, afterDigits);
}

// The entries of a payload written only as a plain "payload:" list of
// one-line items, read without building a YAML document; nothing when the
// text holds anything a YAML reader might read differently.
std::optional<std::vector<std::string>> quickScanPayload(std::string_view text) {
    bool seen = false;
    bool refused = false;
    std::vector<std::string> items;
    // Each line either is taken (true) or ends the scan as refused.
    auto take = [&](std::string_view rawLine) {
        const std::string_view line = trimSpacesAndTabs(rawLine);
        if (line.empty() || line.front() == '#') return true;
        if (!seen) {
            if (line == "---") return true;
            seen = line == "payload:";
            return seen;
        }
        if (line != "-" && !line.starts_with("- ")) return false;
        const std::string_view item = trimSpacesAndTabs(line.substr(1));
        if (item.empty()) return false;
        if (item.front() == '\'' || item.front() == '"') {
            if (item.size() < 2 || item.back() != item.front() ||
                item.find('\\') != std::string_view::npos)
                return false;
            items.emplace_back(item.substr(1, item.size() - 2));
            return true;
        }
        if (item.find(": ") != std::string_view::npos ||
            std::string_view("[{&*|>-#").find(item.front()) != std::string_view::npos ||
            item.find(" #") != std::string_view::npos ||
            item.find("\t#") != std::string_view::npos || readsAsNonText(item))
            return false;
        items.emplace_back(item);
        return true;
    };
    qvForEachLine(text, QVLineBreaks::YAML, [&](std::string_view line) {
        refused = !take(line);
        return !refused;
    });
    if (refused) return std::nullopt;
    if (!seen || items.empty()) return std::nullopt;
    return items;
}

// ---- sing-box JSON --------------------------------------------------------------------

bool isEmptyValue(const Json* value) {
    if (!value || value->is_null()) return true;
    if (value->is_array() || value->is_string()) return value->empty();
    if (value->is_boolean()) return !value->get<bool>();
    return false;
}

struct ConditionRow {
    const char* key;
    const char* kind;
    const char* group;
};

constexpr ConditionRow kConditionRows[] = {
    {"domain_suffix", "DOMAIN-SUFFIX", "address"},
    {"domain", "DOMAIN", "address"},
    {"domain_keyword", "DOMAIN-KEYWORD", "address"},
    {"domain_regex", "DOMAIN-REGEX", "address"},
    {"ip_cidr", "IP-CIDR", "address"},
    {"geoip", "GEOIP", "address"},
    {"ip_is_private", "IP-CIDR", "address"},
    {"port", "DEST-PORT", "port"},
    {"port_range", "DEST-PORT", "port"},
    {"source_ip_cidr", "SRC-IP", "source-address"},
    {"source_ip_is_private", "SRC-IP", "source-address"},
    {"source_port", "SRC-PORT", "source-port"},
    {"source_port_range", "SRC-PORT", "source-port"},
    {"protocol", "PROTOCOL", "protocol"},
    {"network", "PROTOCOL", "network"},
    {"process_name", "PROCESS-NAME", "process_name"},
    {"process_path", "PROCESS-PATH", "process_path"},
};

constexpr const char* kPrivateBlocks[] = {"10.0.0.0/8",  "172.16.0.0/12",  "192.168.0.0/16",
                                          "127.0.0.0/8", "169.254.0.0/16", "fc00::/7",
                                          "::1/128",     "fe80::/10"};

bool isUnsafeInCombinedRule(std::string_view text) {
    return text.find_first_of("(),") != std::string_view::npos;
}

// A rule body the rule grammar takes once a policy is added.
bool ruleBodyIsAccepted(const std::string& body) {
    QVRule rule;
    return rule.initWithString(body + ",DIRECT");
}

// The version as a whole number the way it was written; one too large for
// any integer type is shown in exponent form instead of being cast.
std::string versionText(const Json& version) {
    if (version.is_number_unsigned()) return std::to_string(version.get<uint64_t>());
    if (version.is_number_integer()) return std::to_string(version.get<int64_t>());
    const double value = version.get<double>();
    if (value < 9.2e18 && value > -9.2e18) return std::to_string(int64_t(value));
    return format("%g", value);
}

}  // namespace

// ---- Public operations ----------------------------------------------------------------

std::optional<std::vector<QVSingBoxRuleCondition>>
QVProviderPayloadConverter::singBoxConditionsForRule(
    const nlohmann::json& rule, const std::set<std::string>& ignoredKeys, bool validate,
    const std::function<void(const std::string&)>& warning) {
    std::vector<QVSingBoxRuleCondition> conditions;
    if (!rule.is_object()) return conditions;
    std::vector<std::string> groups;
    std::map<std::string, std::vector<std::string>> alternatives;
    std::map<std::string, std::vector<std::string>> unsupported;
    std::map<std::string, std::pair<std::string, std::string>> unsafe;
    std::set<std::string> consumed = ignoredKeys;
    auto ensureGroup = [&](const std::string& group) {
        if (alternatives.emplace(group, std::vector<std::string>()).second) groups.push_back(group);
    };
    auto valueOf = [&rule](const std::string& key) -> const Json* {
        auto it = rule.find(key);
        return it == rule.end() ? nullptr : &*it;
    };

    for (const auto& row : kConditionRows) {
        const std::string key = row.key;
        const std::string group = row.group;
        const Json* value = valueOf(key);
        if (consumed.count(key) || isEmptyValue(value)) continue;
        consumed.insert(key);
        if (key == "ip_is_private" || key == "source_ip_is_private") {
            if (!isTruthy(value)) continue;
            ensureGroup(group);
            for (const char* block : kPrivateBlocks) {
                alternatives[group].push_back(key == "ip_is_private"
                                                  ? format("IP-CIDR,%s,no-resolve", block)
                                                  : format("SRC-IP,%s", block));
            }
            continue;
        }
        std::vector<const Json*> items;
        if (value->is_array()) {
            for (const auto& item : *value) items.push_back(&item);
        } else {
            items.push_back(value);
        }
        const std::string kind = row.kind;
        for (const Json* item : items) {
            std::string text = stringValue(item);
            if (kind == "DEST-PORT" || kind == "SRC-PORT") {
                text = singBoxKernelPortValue(text);
            } else if (key == "domain_suffix" && text.starts_with(".")) {
                text.erase(0, 1);
            }
            if (text.empty()) continue;
            const std::string body = kind + "," + text;
            if (!validate || ruleBodyIsAccepted(body)) {
                ensureGroup(group);
                alternatives[group].push_back(body);
                if (!unsafe.count(group) && isUnsafeInCombinedRule(text))
                    unsafe[group] = {key, text};
            } else {
                warning(format("%s value '%s' has no QVNetKit equivalent and was dropped",
                               key.c_str(), text.c_str()));
                ensureGroup(group);
                unsupported[group].push_back(format("%s value '%s'", key.c_str(), text.c_str()));
            }
        }
    }
    if (const Json* mode = valueOf("clash_mode"); !isEmptyValue(mode)) {
        consumed.insert("clash_mode");
        if (!(mode->is_string() && lowered(mode->get<std::string>()) == "rule")) {
            ensureGroup("clash_mode");
            unsupported["clash_mode"].push_back("matcher 'clash_mode'");
        }
    }
    const bool strategy = !isEmptyValue(valueOf("network_strategy"));
    // The mapping's keys come in ascending order.
    for (auto it = rule.begin(); it != rule.end(); ++it) {
        const std::string& key = it.key();
        if (consumed.count(key)) continue;
        consumed.insert(key);
        if (strategy && (key == "network_type" || key == "fallback_network_type")) continue;
        if (isEmptyValue(&it.value())) continue;
        const std::string group = key == "geosite"        ? "address"
                                  : key == "source_geoip" ? "source-address"
                                                          : key;
        ensureGroup(group);
        unsupported[group].push_back("matcher '" + key + "'");
    }

    for (const auto& group : groups) {
        if (alternatives[group].empty()) {
            warning(
                format("%s has no QVNetKit equivalent and nothing else satisfies that condition; "
                       "the rule was dropped",
                       joined(unsupported[group], ", ").c_str()));
            return std::nullopt;
        }
        for (const auto& description : unsupported[group]) {
            if (description.starts_with("matcher '")) {
                warning(
                    format("%s has no QVNetKit equivalent and was dropped; the rule matches less "
                           "than in sing-box",
                           description.c_str()));
            }
        }
        QVSingBoxRuleCondition condition;
        condition.group = group;
        condition.alternatives = alternatives[group];
        if (auto pair = unsafe.find(group); pair != unsafe.end()) {
            condition.unsafeKey = pair->second.first;
            condition.unsafeValue = pair->second.second;
        }
        conditions.push_back(std::move(condition));
    }
    return conditions;
}

std::optional<std::vector<std::string>>
QVProviderPayloadConverter::singBoxPayloadLinesForHeadlessRule(
    const nlohmann::json& rule, bool validate,
    const std::function<void(const std::string&)>& warning) {
    if (rule.is_object()) {
        if (auto type = rule.find("type");
            type != rule.end() && lowered(stringValue(&*type)) == "logical") {
            warning("a logical rule cannot be a rule-set payload line and was dropped");
            return std::nullopt;
        }
        if (auto invert = rule.find("invert"); invert != rule.end() && isTruthy(&*invert)) {
            warning("an inverted rule cannot be a rule-set payload line and was dropped");
            return std::nullopt;
        }
    }
    auto conditions = singBoxConditionsForRule(rule, {"type", "invert"}, validate, warning);
    if (!conditions) return std::nullopt;
    if (conditions->empty()) {
        warning("rule has no matcher and was dropped");
        return std::nullopt;
    }
    if (conditions->size() > 1) {
        std::vector<std::string> groups;
        for (const auto& condition : *conditions) groups.push_back(condition.group);
        warning(
            format("a rule combining several matchers of different kinds (%s) is an AND that a "
                   "rule-set payload line cannot hold; the rule was dropped",
                   joined(groups, " + ").c_str()));
        return std::nullopt;
    }
    return std::move(conditions->front().alternatives);
}

std::optional<std::string> QVProviderPayloadConverter::ruleProviderLineForLine(
    std::string_view entry, std::string_view behavior, std::string_view sourcePath,
    std::vector<std::string>& warnings) {
    if (lowered(behavior) != "classical") return std::string(entry);
    const auto fields = split(entry, ',');
    const std::string head = uppered(trimSpacesAndTabs(fields.front()));
    if (head == "MATCH" || head == "FINAL") {
        warnings.push_back(
            format("%.*s: %s cannot be stored in a provider payload without a policy",
                   int(sourcePath.size()), sourcePath.data(), head.c_str()));
        return std::nullopt;
    }
    if (fields.size() < 3 || head == "AND" || head == "OR" || head == "NOT" || head == "SUB-RULE" ||
        head.ends_with("-REGEX")) {
        return std::string(entry);
    }
    std::vector<std::string> kept = {fields[0], fields[1]};
    for (size_t i = 2; i < fields.size(); ++i) {
        const std::string_view option = trimSpacesAndTabs(fields[i]);
        if (lowered(option) == "no-resolve") kept.emplace_back(option);
    }
    return joined(kept, ",");
}

std::string QVProviderPayloadConverter::singBoxKernelPortValue(std::string_view textIn) {
    const std::string_view text = trimSpacesAndTabs(textIn);
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::string(text);
    const std::string_view left = text.substr(0, colon);
    const std::string_view right = text.substr(colon + 1);
    if (!left.empty() && !right.empty()) return std::string(left) + "-" + std::string(right);
    if (!left.empty()) return ">=" + std::string(left);
    if (!right.empty()) return "<=" + std::string(right);
    return std::string(text);
}

QVProviderPayloadResult QVProviderPayloadConverter::convertMihomoRuleProviderYAML(
    std::string_view payloadText, std::string_view behavior, std::string_view providerName) {
    QVProviderPayloadResult result;
    auto convert = [&](std::string_view entry, size_t index) {
        if (auto line = ruleProviderLineForLine(entry, behavior, format("payload[%zu]", index),
                                                result.warnings);
            line && !line->empty()) {
            result.convertedLines.push_back(std::move(*line));
        }
    };
    if (const auto items = quickScanPayload(payloadText)) {
        for (size_t i = 0; i < items->size(); ++i) convert((*items)[i], i);
        return result;
    }

    const std::string name(providerName);
    QVError error;
    const auto root = QVYAMLParser::parseYAMLString(payloadText, &error);
    if (!root || !root->is_object()) {
        result.errors.push_back(format(
            "rule-provider %s YAML parse failed: %s", name.c_str(),
            !root && !error.message.empty() ? error.message.c_str() : "root is not a mapping"));
        return result;
    }
    const auto payload = root->find("payload");
    if (payload == root->end() || !payload->is_array()) {
        result.errors.push_back(
            format("rule-provider %s payload is missing or not an array", name.c_str()));
        return result;
    }
    for (size_t i = 0; i < payload->size(); ++i) {
        const Json& entry = (*payload)[i];
        if (!entry.is_string()) {
            result.warnings.push_back(format("payload[%zu]: unsupported non-string rule entry", i));
            continue;
        }
        // A quoted entry may hold line breaks; folded like every other value,
        // so that one entry never becomes two lines.
        const std::string text = QVProviderPayloadConverter::stringValue(&entry);
        const std::string_view entryText = trimmed(text, " \t\r\n");
        if (!entryText.empty()) convert(entryText, i);
    }
    return result;
}

QVProviderPayloadResult QVProviderPayloadConverter::convertSingBoxRuleSetSourceJSON(
    std::string_view payload, std::string_view providerName) {
    QVProviderPayloadResult result;
    const std::string name(providerName);
    Json root;
    std::string parseError;
    auto parse = [&](std::string_view text) {
        try {
            root = Json::parse(text.begin(), text.end());
            parseError.clear();
        } catch (const Json::exception& error) {
            parseError = error.what();
        }
    };
    parse(payload);
    if (!parseError.empty() && !payload.empty() &&
        (payload.find("//") != std::string_view::npos ||
         payload.find("/*") != std::string_view::npos)) {
        // The first parse's error stays the one reported when this one succeeds.
        const std::string firstError = parseError;
        parse(QVStripJSONComments(payload));
        if (parseError.empty()) parseError = firstError;
    }
    if (!root.is_object()) {
        result.errors.push_back(
            format("rule-set %s is not a sing-box source rule set: %s", name.c_str(),
                   parseError.empty() ? "root is not a JSON object" : parseError.c_str()));
        return result;
    }
    auto rules = root.find("rules");
    if (rules == root.end() || !rules->is_array() || root.contains("payload")) {
        result.errors.push_back(
            format("rule-set %s is not a sing-box source rule set: no rules list", name.c_str()));
        return result;
    }
    size_t hidden = 0;
    auto warn = [&](const std::string& message) {
        if (result.warnings.size() < kShownJSONWarnings) {
            result.warnings.push_back(message);
        } else {
            ++hidden;
        }
    };
    if (auto version = root.find("version");
        version != root.end() && version->is_number() &&
        version->get<double>() > double(kKnownSingBoxVersion)) {
        warn(
            format("rule-set version %s is newer than QVNetKit knows (5); rules using matchers it "
                   "does not know are dropped",
                   versionText(*version).c_str()));
    }
    for (size_t i = 0; i < rules->size(); ++i) {
        const Json& rule = (*rules)[i];
        const std::string path = format("rules[%zu]", i);
        if (!rule.is_object()) {
            warn(path + ": rule is not an object and was dropped");
            continue;
        }
        auto lines = singBoxPayloadLinesForHeadlessRule(
            rule, false, [&](const std::string& message) { warn(path + ": " + message); });
        if (!lines) continue;
        for (auto& line : *lines) result.convertedLines.push_back(std::move(line));
    }
    if (hidden) result.warnings.push_back(format("%zu more warnings not shown", hidden));
    return result;
}
