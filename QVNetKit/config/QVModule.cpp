#include "QVModule.h"

#include "QVLineText.h"
#include "QVUtils.h"

using qv::detail::toLowerASCII;
using qv::detail::trimWhitespaceAndNewlines;

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

std::string QVModule::currentPlatform() { return "macos"; }

std::optional<std::string> QVModule::lineByApplyingPlatformDirectives(std::string_view line,
                                                                      std::string_view platform) {
    static const std::pair<const char*, const char*> kDirectives[] = {
        {"#!ios-only", "ios"}, {"#!macos-only", "macos"}, {"#!tvos-only", "tvos"}};
    std::string_view trimmed = trimWhitespaceAndNewlines(line);
    std::string lower = toLowerASCII(trimmed);
    for (const auto& [directive, name] : kDirectives) {
        std::string_view d(directive);
        if (lower.compare(0, d.size(), d) != 0) continue;
        std::string_view after = trimmed.substr(d.size());
        std::string rest(trimWhitespaceAndNewlines(after));
        // "#!macos-onlyfoo" is a longer word, not the directive.
        if (!rest.empty() && !isBlank(after.front())) return std::string(line);
        if (toLowerASCII(platform) == name) return rest;
        return std::nullopt;
    }
    return std::string(line);
}

std::vector<std::string> QVModule::mitmHostsFromHostnameValue(std::string_view value) {
    std::vector<std::string> out;
    for (const auto& piece : qv::detail::splitAll(value, ",")) {
        std::string p(trimWhitespaceAndNewlines(piece));
        if (p.empty()) continue;
        std::string lower = toLowerASCII(p);
        if (lower.rfind("%append%", 0) == 0 || lower.rfind("%insert%", 0) == 0)
            p = std::string(trimWhitespaceAndNewlines(std::string_view(p).substr(8)));
        if (!p.empty()) out.push_back(std::move(p));
    }
    return out;
}

bool QVModule::isArgumentsLine(std::string_view line, std::string* body) {
    // "^\s*#!\s*arguments\s*=" on the trimmed text, without regard to case.
    std::string_view t = trimWhitespaceAndNewlines(line);
    size_t i = 0;
    if (t.size() < 2 || t[0] != '#' || t[1] != '!') return false;
    i = 2;
    while (i < t.size() && isBlank(t[i])) ++i;
    static constexpr std::string_view kWord = "arguments";
    if (t.size() - i < kWord.size() || toLowerASCII(t.substr(i, kWord.size())) != kWord)
        return false;
    i += kWord.size();
    while (i < t.size() && isBlank(t[i])) ++i;
    if (i >= t.size() || t[i] != '=') return false;
    if (body) {
        size_t eq = t.find('=');
        *body = std::string(t.substr(eq + 1));
    }
    return true;
}

void QVModule::parseModuleArgumentsBody(std::string_view body, Arguments& defaults) {
    std::vector<std::string> items;
    std::string current;
    bool quoted = false;
    for (char c : body) {
        if (c == '"') quoted = !quoted;
        if (c == ',' && !quoted) {
            if (!current.empty()) items.push_back(std::move(current));
            current.clear();
            continue;
        }
        current.push_back(c);
    }
    if (!current.empty()) items.push_back(std::move(current));

    for (const auto& item : items) {
        size_t colon = std::string::npos;
        bool q = false;
        for (size_t i = 0; i < item.size(); ++i) {
            if (item[i] == '"') q = !q;
            if (item[i] == ':' && !q) {
                colon = i;
                break;
            }
        }
        std::string name, value;
        if (colon == std::string::npos) {
            name = QVUtils::stringByRemovingFirstAndLastSpace(item);
        } else {
            name =
                QVUtils::stringByRemovingFirstAndLastSpace(std::string_view(item).substr(0, colon));
            value = QVUtils::stringByRemovingFirstAndLastSpace(
                std::string_view(item).substr(colon + 1));
            if (value.size() > 1 && value.front() == '"' && value.back() == '"')
                value = value.substr(1, value.size() - 2);
        }
        if (name.empty()) continue;
        defaults[name] = value;
    }
}

std::string QVModule::moduleVariableValueForName(const std::string& name,
                                                 const std::optional<Arguments>& arguments,
                                                 const Arguments& defaults) {
    if (arguments) {
        auto it = arguments->find(name);
        if (it != arguments->end()) return it->second;
    }
    auto it = defaults.find(name);
    if (it != defaults.end()) return it->second;
    return {};
}

std::string QVModule::resolvedLineByReplacingModuleVariables(
    std::string_view line, const std::optional<Arguments>& arguments, const Arguments& defaults) {
    if (line.find("{{{") == std::string_view::npos) return std::string(line);
    // "\{\{\{([^}]*)\}\}\}": after "{{{", a run without "}" closed by "}}}".
    std::string out;
    out.reserve(line.size());
    size_t i = 0;
    while (i < line.size()) {
        size_t open = line.find("{{{", i);
        if (open == std::string_view::npos) break;
        size_t close = line.find('}', open + 3);
        if (close == std::string_view::npos) break;
        if (line.compare(close, 3, "}}}") != 0) {
            // No match starting here; the next one can start one character on.
            out.append(line.substr(i, open + 1 - i));
            i = open + 1;
            continue;
        }
        out.append(line.substr(i, open - i));
        std::string name(line.substr(open + 3, close - open - 3));
        out += moduleVariableValueForName(name, arguments, defaults);
        i = close + 3;
    }
    out.append(line.substr(i));
    return out;
}
