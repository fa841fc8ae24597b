#include "QVModule.h"

#include <algorithm>
#include <unordered_set>

#include "QVBodyRewrite.h"
#include "QVHeaderRewrite.h"
#include "QVHost.h"
#include "QVLineText.h"
#include "QVLogManager.h"
#include "QVMock.h"
#include "QVRule.h"
#include "QVSJSScript.h"
#include "QVURLRewrite.h"
#include "QVUtils.h"
#include "qv_config_text.h"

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
    return *resolvedLineByReplacingModuleVariables(line, arguments, defaults, SIZE_MAX);
}

std::optional<std::string> QVModule::resolvedLineByReplacingModuleVariables(
    std::string_view line, const std::optional<Arguments>& arguments, const Arguments& defaults,
    size_t maxLength) {
    if (line.find("{{{") == std::string_view::npos) {
        if (line.size() > maxLength) return std::nullopt;
        return std::string(line);
    }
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
        if (out.size() > maxLength) return std::nullopt;
        i = close + 3;
    }
    out.append(line.substr(i));
    if (out.size() > maxLength) return std::nullopt;
    return out;
}

std::optional<std::string> QVModule::boundedResolvedLine(std::string_view line,
                                                         const std::optional<Arguments>& arguments,
                                                         const Arguments& defaults,
                                                         uint64_t& expanded, std::string* problem) {
    auto resolved = resolvedLineByReplacingModuleVariables(line, arguments, defaults,
                                                           QVConfigurationMaxLineBytes);
    if (!resolved) {
        *problem = "module arguments make the line longer than " +
                   std::to_string(QVConfigurationMaxLineBytes) + " bytes";
        return std::nullopt;
    }
    if (resolved->size() > line.size() &&
        (expanded += resolved->size() - line.size()) > QVConfigurationMaxExpandedBytes) {
        *problem = "module arguments add more than " +
                   std::to_string(QVConfigurationMaxExpandedBytes) + " bytes to the text";
        return std::nullopt;
    }
    return resolved;
}

// ---- Module files ------------------------------------------------------------------------

namespace {

// White space without line breaks, as the module grammar trims "of
// whitespace" (spaces and tabs).
std::string_view trimSpacesAndTabs(std::string_view text) {
    size_t b = text.find_first_not_of(" \t");
    if (b == std::string_view::npos) return {};
    size_t e = text.find_last_not_of(" \t");
    return text.substr(b, e - b + 1);
}

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

std::string nameForLog(const std::optional<std::string>& name, size_t limit) {
    return QVLogManager::redactedString(name ? *name : std::string("?"), limit);
}

}  // namespace

QVModule::QVModule() = default;
QVModule::~QVModule() = default;

const std::vector<std::string>& QVModule::mergeableGeneralKeys() {
    static const std::vector<std::string> kKeys = {
        "skip-proxy", "tun-excluded-routes", "tun-included-routes", "dns-server", "always-real-ip"};
    return kKeys;
}

std::shared_ptr<QVModule> QVModule::createWithString(std::string_view text,
                                                     const std::optional<Arguments>& arguments) {
    auto module = std::make_shared<QVModule>();
    module->moduleArguments_ = arguments;
    module->argumentDefaults_.clear();
    module->_parseModuleString(text);
    return module;
}

std::shared_ptr<QVModule> QVModule::createWithFileURL(std::string_view url,
                                                      const std::optional<Arguments>& arguments,
                                                      QVError* error,
                                                      const RemoteFetcher& fetchRemote) {
    std::string text(trimWhitespaceAndNewlines(url));
    std::optional<std::string> content;
    std::string problem;
    std::string lower = toLowerASCII(text);
    if (lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0) {
        if (fetchRemote) content = fetchRemote(text);
        if (!content)
            problem = "cannot be downloaded";
        else if (content->size() > QVConfigurationMaxFileBytes)
            problem = "is larger than " + std::to_string(QVConfigurationMaxFileBytes) + " bytes";
        else if (!qv::detail::isValidUTF8(*content))
            problem = "is not UTF-8 text";
        if (!problem.empty()) content.reset();
    } else {
        std::string path = text;
        if (lower.rfind("file://", 0) == 0) {
            path = text.substr(7);
            if (auto decoded = qv::detail::percentDecode(path)) path = *decoded;
        }
        if (!path.empty() && path.front() == '~') {
            const char* home = std::getenv("HOME");
            path = std::string(home ? home : "") + path.substr(1);
        }
        auto file = qv_config_read_text_file(path, QVConfigurationMaxFileBytes);
        content = std::move(file.text);
        problem = std::move(file.error);
    }
    if (!content) {
        QVLOG(QVLogSectionNone, QVLogLevelWarning, "Module %s cannot be read: it %s",
              QVLogManager::URLSummary(text, 160).c_str(),
              QVLogManager::redactedString(problem, 160).c_str());
        if (error) *error = QVError{"QVModuleErrorDomain", 1, "module " + problem};
        return nullptr;
    }
    return createWithString(*content, arguments);
}

void QVModule::_addError(std::string message) {
    QVLOG(QVLogSectionNone, QVLogLevelWarning, "Module %s: %s", nameForLog(name, 80).c_str(),
          QVLogManager::redactedString(message, 192).c_str());
    errors_.push_back(std::move(message));
}

void QVModule::_parseModuleString(std::string_view text) {
    QVLogManager::LogBudgetScope budget(QVLogSectionNone, 100, "Reading the module");
    std::string tooMany;
    auto split = qv_config_split_lines(text, QVConfigurationMaxLines, &tooMany);
    if (!split) {
        _addError(tooMany);
        return;
    }
    const auto& lines = *split;

    // Defaults first, so that an arguments line serves the lines above it.
    for (const auto& line : lines) {
        std::string body;
        if (isArgumentsLine(line, &body)) parseModuleArgumentsBody(body, argumentDefaults_);
    }

    std::optional<std::string> section;
    std::vector<std::string> sectionLines;
    std::vector<size_t> sectionLineNumbers;
    uint64_t expanded = 0;
    for (size_t index = 0; index < lines.size(); ++index) {
        const std::string& line = lines[index];
        auto lineError = [&](const std::string& what) {
            _addError("line " + std::to_string(index + 1) + ": " + what);
        };
        if (auto problem = qv_config_line_problem(line)) {
            lineError(*problem);
            continue;
        }
        std::string trimmed(trimWhitespaceAndNewlines(line));
        if (trimmed.empty()) continue;
        auto applied = lineByApplyingPlatformDirectives(trimmed, currentPlatform());
        if (!applied) continue;
        std::string effective = *applied == trimmed ? line : *applied;
        std::string test(trimWhitespaceAndNewlines(effective));
        if (test.empty()) continue;
        if (startsWith(test, "#!") || startsWith(test, "//!")) {
            _parseMetadata(test);
            continue;
        }
        if (startsWith(test, "#") || startsWith(test, ";") || startsWith(test, "//")) continue;
        if (test.front() == '[' && test.back() == ']' && test.size() >= 2) {
            _flushSection(section, sectionLines, sectionLineNumbers);
            section = test.substr(1, test.size() - 2);
            continue;
        }
        std::string problem;
        auto resolved =
            boundedResolvedLine(effective, moduleArguments_, argumentDefaults_, expanded, &problem);
        if (!resolved) {
            lineError(problem);
            continue;
        }
        sectionLines.push_back(std::move(*resolved));
        sectionLineNumbers.push_back(index + 1);
    }
    _flushSection(section, sectionLines, sectionLineNumbers);
}

void QVModule::_flushSection(const std::optional<std::string>& section,
                             std::vector<std::string>& lines, std::vector<size_t>& lineNumbers) {
    if (!section || lines.empty()) {
        lines.clear();
        lineNumbers.clear();
        return;
    }
    const std::string key = toLowerASCII(*section);
    auto parseObjects = [&](auto& list) {
        using Pointer = typename std::decay_t<decltype(list)>::value_type;
        using Object = typename Pointer::element_type;
        for (size_t i = 0; i < lines.size(); ++i) {
            if (auto object = QVLine::createWithString<Object>(lines[i]))
                list.push_back(object);
            else  // the line class has logged why
                _addError("line " + std::to_string(lineNumbers[i]) + ": the [" + *section +
                          "] line was refused and is left out");
        }
    };
    if (key == "general") {
        _parseGeneralSection(lines);
    } else if (key == "mitm") {
        _parseMITMSection(lines);
    } else if (key == "script") {
        _parseScriptSection(lines);
    } else if (key == "url rewrite") {
        parseObjects(urlRewrites_);
    } else if (key == "header rewrite") {
        parseObjects(headerRewrites_);
    } else if (key == "map local") {
        parseObjects(mocks_);
    } else if (key == "body rewrite") {
        parseObjects(bodyRewrites_);
    } else if (key == "rule") {
        parseObjects(rules_);
    } else if (key == "host" || key == "dns") {
        _parseHostSection(lines);
    } else {
        QVLOG(QVLogSectionNone, QVLogLevelNotify,
              "Module %s section [%s] has no QVNetKit equivalent; its %lu line(s) were not applied",
              nameForLog(name, 80).c_str(), QVLogManager::redactedString(*section, 48).c_str(),
              static_cast<unsigned long>(lines.size()));
    }
    lines.clear();
    lineNumbers.clear();
}

void QVModule::_parseMetadata(const std::string& line) {
    auto valueAfterEquals = [&](std::string* out) {
        size_t eq = line.find('=');
        if (eq == std::string::npos) return false;
        *out = std::string(trimSpacesAndTabs(std::string_view(line).substr(eq + 1)));
        return true;
    };
    std::string value;
    if (startsWith(line, "#!name") || startsWith(line, "#! name")) {
        if (valueAfterEquals(&value)) name = value;
        return;
    }
    if (startsWith(line, "#!desc") || startsWith(line, "#! desc")) {
        if (valueAfterEquals(&value)) desc = value;
        return;
    }
    if (startsWith(line, "#!system_version") || startsWith(line, "#! system_version")) {
        if (valueAfterEquals(&value)) systemVersion = value;
        return;
    }
    if (startsWith(line, "#!system") || startsWith(line, "#! system")) {
        if (valueAfterEquals(&value)) systems = qv::detail::splitAll(value, ",");
        return;
    }
    std::string lower = toLowerASCII(line);
    bool hashForm = startsWith(lower, "#!requirement");
    if (hashForm || startsWith(lower, "//!requirement")) {
        std::string_view rest =
            trimSpacesAndTabs(std::string_view(line).substr(hashForm ? 13 : 14));
        if (!rest.empty() && rest.front() == '=') rest = trimSpacesAndTabs(rest.substr(1));
        QVLOG(QVLogSectionNone, QVLogLevelVerbose, "Module %s declares a requirement (%s); ignored",
              nameForLog(name, 80).c_str(), QVLogManager::redactedString(rest, 128).c_str());
        if (!requirement) requirement = std::string(rest);
    }
}

void QVModule::_parseGeneralSection(const std::vector<std::string>& lines) {
    const auto& mergeable = mergeableGeneralKeys();
    for (const auto& raw : lines) {
        std::string line(trimSpacesAndTabs(QVLine::contentStringOfString(raw)));
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = toLowerASCII(trimSpacesAndTabs(std::string_view(line).substr(0, eq)));
        if (key.empty()) continue;
        std::string value(trimSpacesAndTabs(std::string_view(line).substr(eq + 1)));
        std::string mode;
        std::string lowerValue = toLowerASCII(value);
        if (startsWith(lowerValue, "%append%")) {
            mode = "append";
            value = value.substr(8);
        } else if (startsWith(lowerValue, "%insert%")) {
            mode = "insert";
            value = value.substr(8);
        }
        if (std::find(mergeable.begin(), mergeable.end(), key) == mergeable.end()) {
            if (unsupportedKeySet_.insert(key).second) {
                unsupportedGeneralKeys_.push_back(key);
                QVLOG(QVLogSectionNone, QVLogLevelNotify,
                      "Module [General] key '%s' cannot be merged into the running configuration "
                      "and was ignored",
                      QVLogManager::redactedString(key, 64).c_str());
            }
            continue;
        }
        if (mode.empty()) {
            QVLOG(QVLogSectionNone, QVLogLevelNotify,
                  "Module [General] '%s' has no %%APPEND%%/%%INSERT%% directive; a wholesale "
                  "override is not supported, merging as append",
                  QVLogManager::redactedString(key, 64).c_str());
            mode = "append";
        }
        std::vector<std::string> values;
        std::unordered_set<std::string> taken;
        for (const auto& piece : qv::detail::splitAll(value, ",")) {
            std::string v(trimSpacesAndTabs(piece));
            if (v.empty() || !taken.insert(v).second) continue;
            values.push_back(std::move(v));
        }
        if (!values.empty()) generalEntries_.push_back({key, mode, std::move(values)});
    }
}

void QVModule::_parseMITMSection(const std::vector<std::string>& lines) {
    for (const auto& raw : lines) {
        std::string line(trimSpacesAndTabs(QVLine::contentStringOfString(raw)));
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        // Only the key itself: "hostname-disabled" names hosts that must not
        // be intercepted, so reading it as a host list would do the opposite.
        if (toLowerASCII(trimSpacesAndTabs(std::string_view(line).substr(0, eq))) != "hostname")
            continue;
        std::string value(trimSpacesAndTabs(std::string_view(line).substr(eq + 1)));
        for (auto& host : mitmHostsFromHostnameValue(value)) mitmHosts_.push_back(std::move(host));
    }
}

void QVModule::_parseScriptSection(const std::vector<std::string>& lines) {
    for (const auto& raw : lines) {
        std::string line(trimSpacesAndTabs(raw));
        if (!line.empty()) scripts_.push_back(std::move(line));
    }
}

void QVModule::_parseHostSection(const std::vector<std::string>& lines) {
    for (const auto& raw : lines) {
        std::string_view line = trimSpacesAndTabs(raw);
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string hostName(trimSpacesAndTabs(line.substr(0, eq)));
        std::string value(trimSpacesAndTabs(line.substr(eq + 1)));
        if (hostName.empty() || value.empty()) continue;
        auto [at, added] = hostIndex_.emplace(hostName, hosts_.size());
        if (added)
            hosts_.emplace_back(std::move(hostName), std::move(value));
        else
            hosts_[at->second].second = std::move(value);
    }
}
