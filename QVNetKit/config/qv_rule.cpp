// Value functions shared by the rule grammars and matching.

#include <algorithm>
#include <array>

#include "QVRule.h"
#include "QVRuleSupport.h"

using namespace qv::detail;

namespace {

const std::array<std::string_view, 9>& rejectFamily() {
    static const std::array<std::string_view, 9> names = {
        "REJECT",      "REJECT-DROP",  "REJECT-NO-DROP", "REJECT-TINYGIF", "REJECT-IMG",
        "REJECT-DICT", "REJECT-ARRAY", "REJECT-200",     "REJECT-VIDEO",
    };
    return names;
}

// Every officially assigned ISO 3166-1 alpha-2 code, in order.
constexpr std::array<const char*, 249> kISOCountryCodes = {
    "AD", "AE", "AF", "AG", "AI", "AL", "AM", "AO", "AQ", "AR", "AS", "AT", "AU", "AW", "AX", "AZ",
    "BA", "BB", "BD", "BE", "BF", "BG", "BH", "BI", "BJ", "BL", "BM", "BN", "BO", "BQ", "BR", "BS",
    "BT", "BV", "BW", "BY", "BZ", "CA", "CC", "CD", "CF", "CG", "CH", "CI", "CK", "CL", "CM", "CN",
    "CO", "CR", "CU", "CV", "CW", "CX", "CY", "CZ", "DE", "DJ", "DK", "DM", "DO", "DZ", "EC", "EE",
    "EG", "EH", "ER", "ES", "ET", "FI", "FJ", "FK", "FM", "FO", "FR", "GA", "GB", "GD", "GE", "GF",
    "GG", "GH", "GI", "GL", "GM", "GN", "GP", "GQ", "GR", "GS", "GT", "GU", "GW", "GY", "HK", "HM",
    "HN", "HR", "HT", "HU", "ID", "IE", "IL", "IM", "IN", "IO", "IQ", "IR", "IS", "IT", "JE", "JM",
    "JO", "JP", "KE", "KG", "KH", "KI", "KM", "KN", "KP", "KR", "KW", "KY", "KZ", "LA", "LB", "LC",
    "LI", "LK", "LR", "LS", "LT", "LU", "LV", "LY", "MA", "MC", "MD", "ME", "MF", "MG", "MH", "MK",
    "ML", "MM", "MN", "MO", "MP", "MQ", "MR", "MS", "MT", "MU", "MV", "MW", "MX", "MY", "MZ", "NA",
    "NC", "NE", "NF", "NG", "NI", "NL", "NO", "NP", "NR", "NU", "NZ", "OM", "PA", "PE", "PF", "PG",
    "PH", "PK", "PL", "PM", "PN", "PR", "PS", "PT", "PW", "PY", "QA", "RE", "RO", "RS", "RU", "RW",
    "SA", "SB", "SC", "SD", "SE", "SG", "SH", "SI", "SJ", "SK", "SL", "SM", "SN", "SO", "SR", "SS",
    "ST", "SV", "SX", "SY", "SZ", "TC", "TD", "TF", "TG", "TH", "TJ", "TK", "TL", "TM", "TN", "TO",
    "TR", "TT", "TV", "TW", "TZ", "UA", "UG", "UM", "US", "UY", "UZ", "VA", "VC", "VE", "VG", "VI",
    "VN", "VU", "WF", "WS", "YE", "YT", "ZA", "ZM", "ZW",
};

// Codes MaxMind databases use outside the standard's assigned set.
constexpr std::array<const char*, 3> kLeadingCodes = {"A1", "A2", "O1"};
constexpr std::array<const char*, 2> kExtraCodes = {"AP", "EU"};

std::vector<std::string> buildCountryCodeArray() {
    std::vector<std::string> rest(kISOCountryCodes.begin(), kISOCountryCodes.end());
    rest.insert(rest.end(), kExtraCodes.begin(), kExtraCodes.end());
    std::sort(rest.begin(), rest.end());
    std::vector<std::string> all(kLeadingCodes.begin(), kLeadingCodes.end());
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
}

}  // namespace

std::optional<std::string> qv_rule_reject_policy_name(std::string_view policy) {
    if (policy.empty()) return std::nullopt;
    std::string name = ruleUpper(ruleTrim(policy));
    for (auto candidate : rejectFamily()) {
        if (name == candidate) return name;
    }
    return std::nullopt;
}

bool qv_rule_is_reject_policy(std::string_view policy) {
    return qv_rule_reject_policy_name(policy).has_value();
}

bool qv_rule_parse_port_number(std::string_view text, int64_t* number) {
    std::string_view t = ruleTrim(text);
    if (t.empty() || t.size() > 5) return false;
    int64_t value = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (value >= 65536) return false;
    if (number) *number = value;
    return true;
}

std::optional<std::vector<QVRulePortRange>> qv_rule_parse_port_ranges(std::string_view text) {
    std::vector<QVRulePortRange> ranges;
    for (const auto& piece : ruleSplit(text, '/')) {
        std::string_view item = ruleTrim(piece);
        if (item.empty()) return std::nullopt;
        int64_t n = 0;
        if (ruleStartsWith(item, ">=")) {
            if (!qv_rule_parse_port_number(item.substr(2), &n)) return std::nullopt;
            ranges.push_back({n, 65536 - n});
        } else if (ruleStartsWith(item, "<=")) {
            if (!qv_rule_parse_port_number(item.substr(2), &n)) return std::nullopt;
            ranges.push_back({0, n + 1});
        } else if (ruleStartsWith(item, ">")) {
            if (!qv_rule_parse_port_number(item.substr(1), &n) || n > 65534) return std::nullopt;
            ranges.push_back({n + 1, 65535 - n});
        } else if (ruleStartsWith(item, "<")) {
            if (!qv_rule_parse_port_number(item.substr(1), &n) || n < 1) return std::nullopt;
            ranges.push_back({0, n});
        } else if (auto dash = item.find('-'); dash != std::string_view::npos) {
            int64_t a = 0, b = 0;
            if (!qv_rule_parse_port_number(item.substr(0, dash), &a) ||
                !qv_rule_parse_port_number(item.substr(dash + 1), &b) || a > b) {
                return std::nullopt;
            }
            ranges.push_back({a, b - a + 1});
        } else {
            if (!qv_rule_parse_port_number(item, &n)) return std::nullopt;
            ranges.push_back({n, 1});
        }
    }
    return ranges;
}

std::vector<std::string> qv_rule_split_alternatives(std::string_view text) {
    if (text.empty()) return {};
    if (text.find('/') == std::string_view::npos) return {std::string(text)};
    std::vector<std::string> out;
    for (const auto& piece : ruleSplit(text, '/')) {
        std::string_view t = ruleTrim(piece);
        if (!t.empty()) out.emplace_back(t);
    }
    return out;
}

std::optional<std::string> qv_rule_process_path_pattern(std::string_view text) {
    if (text.find('/') == std::string_view::npos) return std::nullopt;
    if (ruleEndsWith(text, "/")) return std::string(text) + "*";
    return std::string(text);
}

std::optional<std::string> qv_rule_hostname_type_value(std::string_view text) {
    std::string upper = ruleUpper(text);
    if (upper == "A" || upper == "IPV4") return std::string("A");
    if (upper == "AAAA" || upper == "IPV6") return std::string("AAAA");
    if (upper == "DOMAIN" || upper == "SIMPLE") return upper;
    return std::nullopt;
}

std::string qv_rule_clean_option_value(std::string_view text) {
    std::string_view t = ruleTrim(text);
    if (t.size() > 1 && t.front() == '"' && t.back() == '"') t = t.substr(1, t.size() - 2);
    return rulePercentDecoded(t);
}

bool qv_rule_is_trailing_option(std::string_view text) {
    std::string option = ruleLower(ruleTrim(text));
    static constexpr std::array<std::string_view, 6> kFlags = {
        "no-resolve",       "requires-resolve", "extended-matching",
        "force-remote-dns", "pre-matching",     "dns-failed"};
    static constexpr std::array<std::string_view, 4> kPrefixes = {
        "notification-text=", "notification-interval=", "update-interval=", "always-capture="};
    for (auto flag : kFlags) {
        if (option == flag) return true;
    }
    for (auto prefix : kPrefixes) {
        if (ruleStartsWith(option, prefix)) return true;
    }
    return false;
}

std::string qv_rule_strip_sub_marker(std::string_view text) {
    if (text.find(QVRuleSubRuleMarker) == std::string_view::npos) return std::string(text);
    std::vector<std::string> kept;
    for (auto& field : ruleSplit(text, ',')) {
        if (ruleTrim(field) == QVRuleSubRuleMarker) continue;
        kept.push_back(std::move(field));
    }
    return ruleJoin(kept, ",");
}

std::optional<std::string> qv_rule_host_from_host_header(std::string_view value) {
    if (value.empty()) return std::nullopt;
    std::string_view t = ruleTrim(value);
    if (t.empty()) return std::nullopt;
    if (t.front() == '[') {
        auto close = t.find(']');
        if (close != std::string_view::npos) return std::string(t.substr(0, close + 1));
    }
    auto colon = t.find(':');
    if (colon != std::string_view::npos) return std::string(t.substr(0, colon));
    return std::string(t);
}

bool qv_rule_port_in_ranges(const std::vector<QVRulePortRange>& ranges, int64_t port) {
    if (port < 0) return false;
    for (const auto& range : ranges) {
        if (range.first <= port && port < range.first + range.count) return true;
    }
    return false;
}

const std::vector<std::string>& qv_rule_country_codes() {
    static const std::vector<std::string> codes = buildCountryCodeArray();
    return codes;
}

bool qv_rule_is_country_code(std::string_view code) {
    const auto& all = qv_rule_country_codes();
    return std::find(all.begin(), all.end(), code) != all.end();
}
