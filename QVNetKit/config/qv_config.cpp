#include "qv_config.h"

#include <cctype>
#include <cstdlib>

#include "QVLineText.h"
#include "QVNetworkUtils.h"
#include "QVRule.h"

using qv::detail::toLowerASCII;
using qv::detail::trimWhitespaceAndNewlines;

std::string qv_config_trim(std::string_view text) {
    return std::string(trimWhitespaceAndNewlines(text));
}

namespace {

// After a comma inside an entry's options: does the text up to the next "&",
// "," or the end hold a digit and otherwise only white space?
bool commaContinuesFragment(std::string_view text, size_t afterComma) {
    bool digit = false;
    for (size_t i = afterComma; i < text.size(); ++i) {
        char c = text[i];
        if (c == '&' || c == ',') break;
        if (c >= '0' && c <= '9') {
            digit = true;
        } else if (!std::isspace(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return digit;
}

}  // namespace

std::vector<std::string> qv_config_split_server_list(std::string_view text) {
    std::vector<std::string> out;
    std::string current;
    bool fragment = false;
    auto finish = [&] {
        std::string t = qv_config_trim(current);
        if (!t.empty()) out.push_back(std::move(t));
        current.clear();
        fragment = false;
    };
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '#') fragment = true;
        if (c == ',') {
            if (fragment && commaContinuesFragment(text, i + 1)) {
                current.push_back(c);
                continue;
            }
            finish();
            continue;
        }
        current.push_back(c);
    }
    finish();
    return out;
}

std::vector<std::string> qv_config_split_key_value(std::string_view text) {
    auto parts = qv::detail::splitOnce(text, "=");
    if (parts.size() != 2) return parts;
    return {qv_config_trim(parts[0]), qv_config_trim(parts[1])};
}

std::optional<std::string> qv_config_listen_url(std::string_view value) {
    std::string text;
    if (!value.empty() && value.front() != '[' && QVNetworkUtils::isIPv6(value)) {
        text = "[" + std::string(value) + "]";
    } else {
        size_t colon = value.rfind(':');
        if (colon == std::string_view::npos) {
            text = std::string(value);
        } else {
            std::string host(value.substr(0, colon));
            std::string port(value.substr(colon));
            if (host == "*") host = "0.0.0.0";
            if (host.find(':') != std::string::npos && (host.empty() || host.front() != '['))
                host = "[" + host + "]";
            text = host + port;
        }
    }
    std::string url = "http://" + text;
    auto parts = qv::detail::parseURL(url);
    if (!parts || parts->host.empty()) return std::nullopt;
    return url;
}

std::vector<std::string> qv_merge_server_lists(const std::vector<std::string>& existing,
                                               const std::vector<std::string>& entries) {
    std::vector<std::string> result = existing;
    std::vector<std::string> keys;
    keys.reserve(result.size() + entries.size());
    for (const auto& e : result) keys.push_back(toLowerASCII(qv_config_trim(e)));
    for (const auto& e : entries) {
        std::string key = toLowerASCII(qv_config_trim(e));
        if (key.empty()) continue;
        bool present = false;
        for (const auto& k : keys) {
            if (k == key) {
                present = true;
                break;
            }
        }
        if (present) continue;
        keys.push_back(key);
        result.push_back(e);
    }
    return result;
}

std::vector<std::string> qv_split_top_level_commas(std::string_view text) {
    return qv_split_commas(text, true);
}

std::vector<std::string> qv_split_commas(std::string_view text, bool parenthesesGroup) {
    std::vector<std::string> out;
    std::string current;
    bool escape = false, inSingle = false, inDouble = false;
    int depth = 0;
    for (char c : text) {
        if (escape) {
            current.push_back(c);
            escape = false;
            continue;
        }
        if (c == '\\') {
            current.push_back(c);
            escape = true;
            continue;
        }
        if (c == '\'' && !inDouble) {
            inSingle = !inSingle;
        } else if (c == '"' && !inSingle) {
            inDouble = !inDouble;
        } else if (!inSingle && !inDouble) {
            if (parenthesesGroup && c == '(') {
                ++depth;
            } else if (parenthesesGroup && c == ')') {
                if (depth > 0) --depth;
            } else if (c == ',' && depth == 0) {
                out.push_back(std::move(current));
                current.clear();
                continue;
            }
        }
        current.push_back(c);
    }
    out.push_back(std::move(current));
    return out;
}

std::string qv_config_canonical_policy_name(std::string_view name) {
    if (name.empty()) return std::string(name);
    auto reject = qv_rule_reject_policy_name(name);
    return reject ? *reject : std::string(name);
}

bool qv_config_bool_value(std::string_view text) { return qv::detail::boolValue(text); }

int64_t qv_config_integer_value(std::string_view text) { return qv::detail::integerValue(text); }

double qv_config_double_value(std::string_view text) {
    std::string copy(text);
    const char* s = copy.c_str();
    while (*s && std::isspace(static_cast<unsigned char>(*s))) ++s;
    // strtod also reads hexadecimal, "inf" and "nan"; the profile's numbers
    // are plain decimals, so anything else reads as 0.
    const char* p = s;
    if (*p == '+' || *p == '-') ++p;
    if (!(std::isdigit(static_cast<unsigned char>(*p)) ||
          (*p == '.' && std::isdigit(static_cast<unsigned char>(p[1])))))
        return 0;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) return 0;
    char* end = nullptr;
    double v = std::strtod(s, &end);
    if (end == s) return 0;
    return v;
}
