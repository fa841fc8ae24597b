// A sing-box profile's "dns" block: its servers become the resolver of the
// [General] section and the values of [Host] entries, its rules become [Host]
// entries keyed on domain patterns or rule sets. Also the reader of sing-box
// duration values, which the group, WireGuard and rule-set conversions share.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "QVConfigImporter.h"
#include "QVHost.h"
#include "QVImportJSON.h"
#include "QVLineText.h"
#include "QVStringExtensions.h"

namespace {

using Json = nlohmann::json;

const auto member = qvimport::field;
using qvimport::present;
using qvimport::text;

std::string lowercased(std::string_view text) { return qv::detail::asciiLowercased(text); }

// An IPv6 literal needs brackets before a port or inside a URL, or its last
// group would be read as the port.
std::string urlHost(const std::string& host) {
    if (!host.starts_with('[') && qv::detail::isIPv6(host)) return "[" + host + "]";
    return host;
}

// The native resolver lists split at "," and read options after "#"; a value
// holding either would add a resolver or an option the profile never named.
bool fitsResolverList(std::string_view value) {
    return value.find_first_of(",#") == std::string_view::npos;
}

// The policy name as the "#proxy=" option carries it. The option reader
// percent-decodes the name and splits options at "&"; the list reader splits
// at ","; the line reader drops spaces and starts comments after white space.
// All of those are encoded, so the name arrives exactly as it is.
std::string detourFragment(std::string_view policy) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string fragment = "#proxy=";
    for (const char c : policy) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7F ||
            std::string_view("%&,#;\"'").find(c) != std::string_view::npos) {
            fragment.push_back('%');
            fragment.push_back(kHex[byte >> 4]);
            fragment.push_back(kHex[byte & 0x0F]);
        } else {
            fragment.push_back(c);
        }
    }
    return fragment;
}

// Items of a matcher key: a sequence whole, null or absent as none, any other
// value as one item.
std::vector<const Json*> items(const Json& rule, const char* key) {
    std::vector<const Json*> out;
    const Json* value = member(rule, key);
    if (!value || value->is_null()) return out;
    if (value->is_array()) {
        for (const auto& item : *value) out.push_back(&item);
    } else {
        out.push_back(value);
    }
    return out;
}

bool hostLineAccepted(const std::string& line) {
    QVHost host;
    return host.initWithString(line);
}

void warnHostLineRefused(QVSingBoxImportState& state, std::string_view sourcePath,
                         const std::string& line) {
    QVConfigImporter::addWarning(
        state.warnings, state.unsupportedFields, sourcePath,
        "[Host] entry '" + line + "' is not accepted by QVNetKit and was skipped");
}

struct Server {
    std::string key;
    std::string value;  // with the detour fragment
    std::string sourcePath;
};

const std::vector<std::string>& acceptedRuleKeys() {
    static const std::vector<std::string> keys = {
        "server",   "action", "disable_cache", "rewrite_ttl",    "client_subnet",
        "strategy", "domain", "domain_suffix", "domain_keyword", "rule_set"};
    return keys;
}

// One term's unit in seconds; nothing for a unit sing-box does not have.
std::optional<double> secondsPerUnit(std::string_view unit) {
    if (unit == "d") return 86400.0;
    if (unit == "h") return 3600.0;
    if (unit == "m") return 60.0;
    if (unit.empty() || unit == "s") return 1.0;
    if (unit == "ms") return 0.001;
    return std::nullopt;
}

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A decimal number at `at`: an optional sign, digits, an optional fraction.
std::optional<double> scanNumber(std::string_view text, size_t& at) {
    size_t i = at;
    const bool negative = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    const size_t digitsStart = i;
    while (i < text.size() && isDigit(text[i])) ++i;
    size_t digits = i - digitsStart;
    if (i < text.size() && text[i] == '.') {
        const size_t fractionStart = ++i;
        while (i < text.size() && isDigit(text[i])) ++i;
        digits += i - fractionStart;
        if (i == fractionStart) --i;  // a lone "." ends the number
    }
    if (digits == 0) return std::nullopt;
    // Read without the locale; a number too long for a double is as good as
    // endless, which no duration survives.
    double number = 0;
    const auto read = std::from_chars(text.data() + digitsStart, text.data() + i, number);
    if (read.ec == std::errc::result_out_of_range) number = HUGE_VAL;
    at = i;
    return negative ? -number : number;
}

std::string numberText(const Json& number) {
    if (number.is_number_float()) {
        const double value = number.get<double>();
        // A whole float reads like the integer it is ("30.0" is 30).
        if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 9.0e15)
            return std::to_string(static_cast<int64_t>(value));
    }
    return QVConfigImporter::stringValue(&number);
}

}  // namespace

std::optional<std::string> QVConfigImporter::singBoxDNSGeneralKeyFor(const nlohmann::json& entry,
                                                                     std::string& value) {
    std::optional<std::string> key;
    std::string found;
    const std::string type = lowercased(text(entry, "type"));
    const std::string server = text(entry, "server");
    if (entry.is_object() && !type.empty() && !server.empty()) {
        const std::string port = text(entry, "server_port");
        const bool hasPort = !port.empty() && qv::detail::integerValue(port) > 0;
        const std::string hostPort = hasPort ? urlHost(server) + ":" + port : server;
        if (type == "https" || type == "h3") {
            std::string path = text(entry, "path");
            if (path.empty()) path = "/dns-query";
            key = type == "https" ? "doh" : "doh3";
            found = "https://" + (hasPort ? hostPort : urlHost(server)) + path;
        } else if (type == "tls") {
            key = "dot";
            found = hostPort;
        } else if (type == "quic") {
            key = "doq";
            found = hostPort;
        } else if (type == "udp" || type == "tcp") {
            key = "dns-server";
            found = hostPort;
        }
    } else {
        const std::string address =
            entry.is_object() ? text(entry, "address") : stringValue(&entry);
        auto after = [&](std::string_view prefix) { return address.substr(prefix.size()); };
        if (address.empty()) {
        } else if (address.starts_with("https://")) {
            key = "doh";
            found = address;
        } else if (address.starts_with("h3://")) {
            key = "doh3";
            found = "https://" + after("h3://");
        } else if (address.starts_with("tls://")) {
            key = "dot";
            found = after("tls://");
        } else if (address.starts_with("quic://")) {
            key = "doq";
            found = after("quic://");
        } else if (address.starts_with("udp://")) {
            key = "dns-server";
            found = after("udp://");
        } else if (address.starts_with("tcp://")) {
            key = "dns-server";
            found = after("tcp://");
        } else if (address == "local" || address.starts_with("dhcp://") ||
                   address.starts_with("rcode://") || address == "fakeip") {
        } else {
            key = "dns-server";
            found = address;
        }
    }
    if (!key || !fitsResolverList(found)) return std::nullopt;
    value = std::move(found);
    return key;
}

bool QVConfigImporter::sbDNSServerEntryIsLocal(const nlohmann::json& entry) {
    if (entry.is_object())
        return lowercased(text(entry, "type")) == "local" ||
               lowercased(text(entry, "address")) == "local";
    return lowercased(stringValue(&entry)) == "local";
}

std::string QVConfigImporter::sbHostValueForDNSKey(std::string_view key, std::string_view value,
                                                   std::string_view fragment,
                                                   std::string_view sourcePath,
                                                   QVImportLines& warnings,
                                                   QVImportLines& unsupportedFields) {
    const std::string withFragment = std::string(value) + std::string(fragment);
    if (key == "dns-server" || key == "doh") return "server:" + withFragment;
    if (key == "doh3") {
        const std::string_view url = value.starts_with("https://")
                                         ? value.substr(std::string_view("https://").size())
                                         : value;
        return "doh3:" + std::string(url) + std::string(fragment);
    }
    if (key == "doq") return "doq:" + withFragment;
    if (!fragment.empty())
        addWarning(warnings, unsupportedFields, sourcePath,
                   "a [Host] entry can carry a detour only for plain, DoH, DoQ and DoH3 "
                   "resolvers; DNS rules naming this resolver use it without the detour");
    return std::string(key) + ":" + std::string(value);
}

void QVConfigImporter::sbAppendHostLinesForDNSRule(
    const nlohmann::json& rule, const std::unordered_map<std::string, std::string>& hostValueByTag,
    std::string_view sourcePath, QVSingBoxImportState& state) {
    auto refuse = [&](const std::string& message) {
        addWarning(state.warnings, state.unsupportedFields, sourcePath, message);
    };

    if (const std::string action = lowercased(text(rule, "action"));
        !action.empty() && action != "route")
        return refuse("DNS rule action '" + action + "' has no [Host] equivalent and was skipped");
    if (present(rule, "rcode"))
        return refuse(
            "a DNS rule answering with an rcode has no [Host] equivalent and was skipped");

    const bool domainMatcher = present(rule, "domain") || present(rule, "domain_suffix") ||
                               present(rule, "domain_keyword");
    const bool ruleSetMatcher = present(rule, "rule_set");
    if (domainMatcher && ruleSetMatcher)
        return refuse(
            "a DNS rule that matches a rule_set AND a domain is an AND a [Host] key "
            "cannot hold; the rule was skipped");

    const auto& accepted = acceptedRuleKeys();
    for (const auto& [key, value] : rule.items()) {
        if (std::find(accepted.begin(), accepted.end(), key) == accepted.end()) {
            const Json keyValue(key);
            return refuse("DNS rule matcher '" + stringValue(&keyValue) +
                          "' has no [Host] equivalent; the rule was skipped");
        }
    }

    const std::string server = text(rule, "server");
    if (server.empty()) return refuse("DNS rule names no server and was skipped");
    std::string hostValue;
    if (const auto found = hostValueByTag.find(server); found != hostValueByTag.end()) {
        hostValue = found->second;
    } else if (const std::string lower = lowercased(server);
               lower == "local" || lower == "system") {
        hostValue = "server:system";
    } else {
        return refuse("DNS rule names server '" + server +
                      "', which was not converted; the rule was skipped");
    }

    if (ruleSetMatcher) {
        bool appended = false;
        for (const Json* item : items(rule, "rule_set")) {
            std::string tag = stringValue(item);
            if (tag.empty()) continue;
            state.pendingRuleSetHostEntries.push_back(
                {std::move(tag), hostValue, std::string(sourcePath)});
            appended = true;
        }
        if (!appended) refuse("DNS rule names an empty rule_set and was skipped");
        return;
    }

    std::vector<std::string> patterns;
    auto forEachItem = [&](const char* key, auto&& use) {
        for (const Json* item : items(rule, key)) {
            const std::string name = lowercased(stringValue(item));
            if (!name.empty() && name.find_first_of("= ") == std::string::npos) use(name);
        }
    };
    forEachItem("domain", [&](const std::string& name) { patterns.push_back(name); });
    forEachItem("domain_suffix", [&](const std::string& name) {
        const bool dotted = name.starts_with('.');
        const std::string rest = dotted ? name.substr(1) : name;
        if (rest.empty()) return;
        patterns.push_back("*." + rest);
        if (!dotted) patterns.push_back(rest);
    });
    forEachItem("domain_keyword",
                [&](const std::string& name) { patterns.push_back("*" + name + "*"); });
    if (patterns.empty()) return refuse("DNS rule has no domain matcher and was skipped");

    for (const auto& pattern : patterns) {
        const std::string line = pattern + " = " + hostValue;
        if (hostLineAccepted(line))
            state.addHostLine(line);
        else
            warnHostLineRefused(state, sourcePath, line);
    }
}

void QVConfigImporter::convertSingBoxDNS(const nlohmann::json& root, QVSingBoxImportState& state) {
    const Json* dns = member(root, "dns");
    if (!dns || !dns->is_object()) return;

    std::unordered_map<std::string, std::string> hostValueByTag;
    if (const Json* servers = member(*dns, "servers"); servers && servers->is_array()) {
        std::unordered_map<std::string, Server> serverByTag;
        std::optional<Server> first;
        for (size_t i = 0; i < servers->size(); ++i) {
            const Json& entry = (*servers)[i];
            const std::string path = "dns.servers[" + std::to_string(i) + "]";
            const std::string tag = entry.is_object() ? text(entry, "tag") : std::string();
            std::string value;
            const auto key = singBoxDNSGeneralKeyFor(entry, value);
            std::optional<Server> server;
            std::string hostValue;
            if (key && !value.empty()) {
                std::string fragment;
                if (const std::string detour = text(entry, "detour");
                    !detour.empty() && lowercased(detour) != "direct")
                    fragment = detourFragment(resolvedPolicyReference(detour, state.names));
                server = Server{*key, value + fragment, path};
                if (!tag.empty())
                    hostValue = sbHostValueForDNSKey(*key, value, fragment, path, state.warnings,
                                                     state.unsupportedFields);
            } else if (sbDNSServerEntryIsLocal(entry)) {
                server = Server{"dns-server", "system", path};
                hostValue = "server:system";
            } else {
                addWarning(state.warnings, state.unsupportedFields, path,
                           "resolver is not a kind QVNetKit can dial and was dropped");
                continue;
            }
            if (!tag.empty()) {
                serverByTag[tag] = *server;
                hostValueByTag[tag] = hostValue;
            }
            if (i == 0) first = server;
        }

        const std::string finalTag = text(*dns, "final");
        const Server* chosen = nullptr;
        if (!finalTag.empty()) {
            if (const auto found = serverByTag.find(finalTag); found != serverByTag.end())
                chosen = &found->second;
        } else if (first) {
            chosen = &*first;
        }
        if (chosen) {
            state.generalLines.push_back(chosen->key + " = " + chosen->value);
        } else if (!finalTag.empty()) {
            addWarning(state.warnings, state.unsupportedFields, "dns.final",
                       "dns.final names '" + finalTag +
                           "', which is not a resolver QVNetKit can dial; names no DNS rule "
                           "covers use Veyra's default resolver");
        } else if (!servers->empty()) {
            addWarning(state.warnings, state.unsupportedFields, "dns.final",
                       "the first DNS server is not a resolver QVNetKit can dial; names no DNS "
                       "rule covers use Veyra's default resolver");
        }
    }

    const Json* rules = member(*dns, "rules");
    if (!rules || !rules->is_array()) return;
    for (size_t i = 0; i < rules->size(); ++i) {
        const Json& rule = (*rules)[i];
        const std::string path = "dns.rules[" + std::to_string(i) + "]";
        if (!rule.is_object()) {
            addWarning(state.warnings, state.unsupportedFields, path,
                       "DNS rule is not a mapping and was dropped");
            continue;
        }
        sbAppendHostLinesForDNSRule(rule, hostValueByTag, path, state);
    }
}

void QVConfigImporter::appendSingBoxPendingRuleSetHosts(QVSingBoxImportState& state) {
    for (const auto& entry : state.pendingRuleSetHostEntries) {
        if (!state.convertedRuleSetTags.contains(entry.tag)) {
            addWarning(state.warnings, state.unsupportedFields, entry.source,
                       "the DNS rule naming rule_set '" + entry.tag +
                           "' was dropped because that set could not be imported");
            continue;
        }
        const std::string line = "RULE-SET:" + entry.tag + " = " + entry.value;
        // The key ends at the first "=", and the set's rule is read with its
        // name between commas: a tag holding either would name another set or
        // steer the value.
        if (entry.tag.find_first_of(",=") == std::string::npos && hostLineAccepted(line))
            state.addHostLine(line);
        else
            warnHostLineRefused(state, entry.source, line);
    }
}

std::optional<std::string> QVConfigImporter::singBoxDurationSeconds(const nlohmann::json* value) {
    if (!value || value->is_null() || value->is_array() || value->is_object() ||
        value->is_boolean())
        return std::nullopt;
    if (value->is_number()) return numberText(*value);
    if (!value->is_string()) return std::nullopt;

    const std::string lower = lowercased(value->get<std::string>());
    const std::string_view duration = qv::detail::trimWhitespaceAndNewlines(lower);
    if (duration.empty()) return std::nullopt;
    double total = 0;
    bool anyTerm = false;
    size_t at = 0;
    auto skipSpaces = [&] {
        while (at < duration.size() && isSpace(duration[at])) ++at;
    };
    while (true) {
        skipSpaces();
        if (at >= duration.size()) break;
        const auto number = scanNumber(duration, at);
        if (!number) break;
        skipSpaces();
        const size_t unitStart = at;
        while (at < duration.size() && isLetter(duration[at])) ++at;
        const auto factor = secondsPerUnit(duration.substr(unitStart, at - unitStart));
        if (!factor) return std::nullopt;
        total += *number * *factor;
        anyTerm = true;
    }
    // A total beyond what a count of seconds can hold is no duration either.
    if (!anyTerm || !(total > 0) || total >= 9.0e18) return std::nullopt;
    return std::to_string(static_cast<int64_t>(std::llround(total)));
}
