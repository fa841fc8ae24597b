#include "QVConfiguration.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <unordered_set>

#include "QVBodyRewrite.h"
#include "QVHeaderRewrite.h"
#include "QVHost.h"
#include "QVLineText.h"
#include "QVMock.h"
#include "QVModule.h"
#include "QVPolicy.h"
#include "QVPolicyGroup.h"
#include "QVRule.h"
#include "QVRuleProvider.h"
#include "QVSJSScript.h"
#include "QVSSIDSuspend.h"
#include "QVTailscaleConfig.h"
#include "QVURLRewrite.h"
#include "QVUtils.h"
#include "qv_config.h"
#include "qv_config_text.h"
#include "qv_policy.h"

using qv::detail::startsWithIgnoreCase;
using qv::detail::toLowerASCII;
using qv::detail::trimWhitespaceAndNewlines;

namespace {

// Section numbers of the line loop.
enum Section : int {
    kSectionNone = 0,
    kSectionGeneral = 1,
    kSectionReplica = 2,
    kSectionProxy = 3,
    kSectionProxyGroup = 4,
    kSectionRuleProvider = 5,
    kSectionProxyProvider = 6,
    kSectionRule = 7,
    kSectionHost = 8,
    kSectionURLRewrite = 9,
    kSectionHeaderRewrite = 10,
    kSectionMitM = 11,
    kSectionMapLocal = 12,
    kSectionBodyRewrite = 13,
    kSectionScript = 14,
    kSectionSSIDSetting = 15,
    kSectionWireGuard = 16,
    kSectionTailscale = 17,
    kSectionModule = 18,
    kSectionUnsupported = 19,
    kSectionDNS = 20,
    kSectionRuleset = 21,
};

bool isRegexSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
bool isLineTerminator(char c) { return c == '\n' || c == '\r'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// "\[[a-z]+(\s.*)?\]" over the whole cleaned text, without regard to case.
bool matchesGenericHeader(std::string_view s) {
    if (s.size() < 3 || s.front() != '[' || s.back() != ']') return false;
    size_t i = 1;
    while (i < s.size() - 1 && isAlpha(s[i])) ++i;
    if (i == 1) return false;
    if (i == s.size() - 1) return true;
    if (!isRegexSpace(s[i])) return false;
    for (size_t j = i + 1; j < s.size() - 1; ++j)
        if (isLineTerminator(s[j])) return false;
    return true;
}

// Matches "^\[\s*WORD\s+" at the start; returns the index after the blanks
// that follow the word, or npos.
size_t matchHeaderWord(std::string_view s, std::string_view word) {
    if (s.size() < 2 || s.front() != '[' || s.back() != ']') return std::string_view::npos;
    size_t i = 1;
    while (i < s.size() && isRegexSpace(s[i])) ++i;
    if (s.size() - i < word.size() || toLowerASCII(s.substr(i, word.size())) != word)
        return std::string_view::npos;
    i += word.size();
    size_t blanks = i;
    while (i < s.size() && isRegexSpace(s[i])) ++i;
    if (i == blanks) return std::string_view::npos;
    return i;
}

// "^\[\s*(wireguard|amneziawg)\s+(.+)\s*\]$": kind and name (trimmed).
bool matchWireGuardHeader(std::string_view s, std::string* kind, std::string* name) {
    for (std::string_view word : {std::string_view("wireguard"), std::string_view("amneziawg")}) {
        size_t i = matchHeaderWord(s, word);
        if (i == std::string_view::npos) continue;
        // The blank run may give back one character so that ".+" has one.
        size_t end = s.size() - 1;  // index of the final "]"
        size_t start = i < end ? i : end - 1;
        if (start < 1 + word.size() + 1 || start >= end) return false;
        std::string_view captured = s.substr(start, end - start);
        for (char c : captured)
            if (isLineTerminator(c)) return false;
        if (kind) *kind = std::string(word);
        if (name) *name = std::string(qv::detail::trimSpaces(captured));
        return true;
    }
    return false;
}

// "^\[\s*ruleset\s+([^\]]+?)\s*\]$": the name (trimmed).
bool matchRulesetHeader(std::string_view s, std::string* name) {
    size_t i = matchHeaderWord(s, "ruleset");
    size_t end = s.size() - 1;
    if (i == std::string_view::npos) return false;
    if (i >= end) {
        // Only blanks between the word and "]": one of them is the name.
        if (end - (1 + 7) < 2) return false;
        i = end - 1;
    }
    std::string_view captured = s.substr(i, end - i);
    if (captured.find(']') != std::string_view::npos) return false;
    if (name) *name = std::string(qv::detail::trimSpaces(trimWhitespaceAndNewlines(captured)));
    return true;
}

// "^\[\s*tailscale\s+[^\]]+\]$"
bool matchTailscaleHeader(std::string_view s) {
    size_t i = matchHeaderWord(s, "tailscale");
    if (i == std::string_view::npos) return false;
    size_t end = s.size() - 1;
    if (i >= end) i = end - 1;  // a blank gives itself back as the name
    if (i <= 1 + 9) return false;
    return s.substr(i, end - i).find(']') == std::string_view::npos;
}

const char* sectionKeyForNumber(int section) {
    switch (section) {
        case kSectionGeneral:
            return "general";
        case kSectionReplica:
            return "replica";
        case kSectionProxy:
            return "proxy";
        case kSectionProxyGroup:
            return "proxygroup";
        case kSectionRuleProvider:
            return "ruleprovider";
        case kSectionProxyProvider:
            return "proxyprovider";
        case kSectionRule:
            return "rule";
        case kSectionHost:
            return "host";
        case kSectionURLRewrite:
            return "urlrewrite";
        case kSectionHeaderRewrite:
            return "headerrewrite";
        case kSectionMitM:
            return "mitm";
        case kSectionMapLocal:
            return "maplocal";
        case kSectionBodyRewrite:
            return "bodyrewrite";
        case kSectionScript:
            return "script";
        case kSectionSSIDSetting:
            return "ssidsetting";
        case kSectionTailscale:
            return "tailscale";
        case kSectionModule:
            return "module";
        case kSectionUnsupported:
            return "advisory-skip";
        case kSectionDNS:
            return "dns";
        default:
            return "unknown";
    }
}

// How many log lines one read of a profile may write before the rest are
// only counted.
constexpr size_t kLoggedProblemLimit = 100;

}  // namespace

// ---- Construction and entry points ---------------------------------------------

QVConfiguration::QVConfiguration() = default;
QVConfiguration::~QVConfiguration() = default;

std::vector<std::string> QVConfiguration::linesOfText(std::string_view text) {
    return *qv_config_split_lines(text, SIZE_MAX, nullptr);
}

std::shared_ptr<QVConfiguration> QVConfiguration::createWithFilePath(const std::string& filePath,
                                                                     QVError* error) {
    auto file = qv_config_read_text_file(filePath, QVConfigurationMaxFileBytes);
    if (!file.text) {
        QVLOG(QVLogSectionConfiguration, QVLogLevelWarning,
              "Read configuration file fail: %s error: %s",
              QVLogManager::redactedString(filePath, 256).c_str(),
              QVLogManager::redactedString(file.error, 160).c_str());
        if (error) *error = QVError{"QVConfigurationErrorDomain", 1, "profile " + file.error};
        return nullptr;
    }
    std::string base = std::filesystem::path(filePath).parent_path().string();
    if (base.empty()) base = ".";
    auto config = std::make_shared<QVConfiguration>();
    config->initWithText(*file.text, std::nullopt, base, filePath);
    config->path = filePath;
    return config;
}

std::shared_ptr<QVConfiguration> QVConfiguration::createWithContent(
    std::string_view content, const std::optional<Arguments>& arguments) {
    auto config = std::make_shared<QVConfiguration>();
    config->initWithText(content, arguments, std::nullopt, std::nullopt);
    return config;
}

void QVConfiguration::initWithText(std::string_view text, const std::optional<Arguments>& arguments,
                                   const std::optional<std::string>& basePath,
                                   const std::optional<std::string>& sourcePath) {
    std::string problem;
    auto split = qv_config_split_lines(text, QVConfigurationMaxLines, &problem);
    if (split) {
        initWithLines(*split, arguments, basePath, sourcePath);
        return;
    }
    // Nothing of such a text is read: a part of it could mean something else
    // than the whole.
    QVLogManager::LogBudgetScope budget(QVLogSectionConfiguration, kLoggedProblemLimit,
                                        "Reading the profile");
    initWithLines({}, arguments, basePath, sourcePath);
    reportError(QVLine::createWithString(""), problem);
}

std::shared_ptr<QVConfiguration> QVConfiguration::createWithLines(
    const std::vector<std::string>& sourceLines, const std::optional<Arguments>& arguments,
    const std::optional<std::string>& basePath, const std::optional<std::string>& sourcePath) {
    auto config = std::make_shared<QVConfiguration>();
    config->initWithLines(sourceLines, arguments, basePath, sourcePath);
    return config;
}

// ---- Reporting -------------------------------------------------------------------

void QVConfiguration::reportError(const std::shared_ptr<QVLine>& line, const std::string& message,
                                  bool reasonLogged) {
    QVLOG(QVLogSectionConfiguration, reasonLogged ? QVLogLevelTrace : QVLogLevelWarning,
          "Configuration error: %s", QVLogManager::redactedString(message, 192).c_str());
    if (!line) return;
    line->error = message;
    errorLines.push_back(line);
}

void QVConfiguration::reportAdvisory(const std::shared_ptr<QVLine>& line,
                                     const std::string& message, int64_t level) {
    QVLOG(QVLogSectionConfiguration, level, "Configuration advisory: %s",
          QVLogManager::redactedString(message, 192).c_str());
    if (!line) return;
    line->error = message;
    line->errorIsAdvisory = true;
    errorLines.push_back(line);
}

namespace {

// The line the pass over a profile's lines is at on this thread, 0 outside
// it: a notice written meanwhile names it ("line N: ..."), so the user can
// find the line. A profile read while another is parsed (a module) keeps
// the outer one's line for when it is done.
thread_local int64_t gParsingLineNum = 0;

struct ParsingLineScope {
    int64_t saved = gParsingLineNum;
    ~ParsingLineScope() { gParsingLineNum = saved; }
};

}  // namespace

void QVConfiguration::notify(const char* format, ...) {
    auto& lm = QVLogManager::sharedInstance();
    if (!lm.checkLogSection(QVLogSectionConfiguration, QVLogLevelNotify)) return;
    va_list args;
    va_start(args, format);
    if (gParsingLineNum <= 0) {
        lm.QVLogFromV(QVLogSectionConfiguration, QVLogLevelNotify, format, args);
    } else {
        char text[1024];
        std::vsnprintf(text, sizeof text, format, args);
        lm.QVLogFrom(QVLogSectionConfiguration, QVLogLevelNotify, "line %lld: %s",
                     static_cast<long long>(gParsingLineNum), text);
    }
    va_end(args);
}

// ---- Parsing -----------------------------------------------------------------------

void QVConfiguration::initWithLines(const std::vector<std::string>& sourceLines,
                                    const std::optional<Arguments>& arguments,
                                    const std::optional<std::string>& basePath,
                                    const std::optional<std::string>& sourcePath) {
    QVLogManager::LogBudgetScope budget(QVLogSectionConfiguration, kLoggedProblemLimit,
                                        "Reading the profile");
    IncludeExpansion expansion;
    if (sourcePath && !sourcePath->empty()) {
        std::string identity = qv_config_file_identity(*sourcePath);
        if (!identity.empty()) expansion.visited.insert(identity);
    }
    expansion.lineBudget = sourceLines.size() < QVConfigurationMaxLines
                               ? QVConfigurationMaxLines - sourceLines.size()
                               : 0;
    std::set<size_t> included;
    lines = _linesByExpandingIncludesIn(sourceLines, basePath, 0, expansion, included);
    if (!included.empty()) includedLineIndexes = included;
    moduleArguments = arguments;
    _moduleArgumentDefaults.clear();
    expandedBytes_ = 0;

    for (const auto& problem : expansion.problems) {
        auto line = QVLine::createWithString(problem.directive, int64_t(problem.index) + 1);
        if (problem.reason) {
            reportError(line, *problem.reason);
            continue;
        }
        QVLOG(QVLogSectionConfiguration, QVLogLevelWarning,
              "Configuration include not expanded: %s",
              QVLogManager::redactedString(problem.directive, 192).c_str());
        line->error =
            "this profile includes another file, which QVNetKit cannot read here; paste the "
            "included content into the profile";
        line->errorIsAdvisory = true;
        errorLines.push_back(line);
    }

    for (const auto& line : *lines) {
        std::string body;
        if (QVModule::isArgumentsLine(line, &body))
            QVModule::parseModuleArgumentsBody(body, _moduleArgumentDefaults);
    }

    lineEntries.reserve(lines->size());
    {
        ParsingLineScope scope;
        for (size_t i = 0; i < lines->size(); ++i) {
            gParsingLineNum = int64_t(i) + 1;
            parseLine(i, (*lines)[i]);
        }
    }

    _finishInlineRulesetSection();

    // Each section's line numbers are gathered once: a profile holds tens of
    // thousands of rules, and a walk of the section per line grows with their square.
    ParsedLineNumberCache parsedLineNumbers;
    for (const auto& entry : lineEntries) {
        if (entry->kind != QVConfigurationLineKindItem || !entry->sectionName) continue;
        std::string key = toLowerASCII(*entry->sectionName);
        if (isOrderedObjectSection(key))
            entry->hadParsedObject =
                sourcePreservingOrderedEntryHasParsedObject(*entry, key, parsedLineNumbers);
    }

    bool hasFinal = false;
    for (const auto& rule : rules) {
        if (rule && rule->type() == QVRuleTypeFinal) {
            hasFinal = true;
            break;
        }
    }
    if (!hasFinal) {
        if (auto rule = QVLine::createWithString<QVRule>("FINAL, DIRECT")) {
            rule->synthetic = true;
            rules.push_back(rule);
        }
    }

    resolveWireGuardPolicySections();
    validateTailscaleSection();
    _materializePolicyGroupExtensions();
    _validatePolicyReferences();
    _reportPolicyGroupCycles();
    applyClientFingerprint(globalClientFingerprint, policies);
    for (const auto& provider : proxyProviders)
        if (provider) provider->setGlobalClientFingerprint(globalClientFingerprint);

    // Parser state is not needed once the object is complete.
    _currentWireGuardSectionName.reset();
    _currentWireGuardSectionKind.reset();
    _wireGuardSectionsWithPeer.clear();
    _aliasSeededDNSKeys.clear();
    for (auto* names : {&policyNames_, &policyGroupNames_, &ruleProviderNames_, &ruleProviderKeys_,
                        &proxyProviderNames_})
        std::unordered_set<std::string>().swap(*names);
}

void QVConfiguration::parseLine(size_t index, const std::string& raw) {
    const int64_t lineNumber = int64_t(index) + 1;
    std::string trimmed(trimWhitespaceAndNewlines(raw));

    std::optional<std::string> directive;
    std::string text = raw;
    bool excluded = false;
    if (trimmed.rfind("#!", 0) == 0 || trimmed.rfind("//!", 0) == 0) {
        auto applied =
            QVModule::lineByApplyingPlatformDirectives(trimmed, QVModule::currentPlatform());
        if (!applied) {
            excluded = true;
        } else if (*applied != trimmed) {
            text = *applied;
            if (trimmed.size() >= applied->size() &&
                trimmed.compare(trimmed.size() - applied->size(), applied->size(), *applied) == 0)
                directive = trimmed.substr(0, trimmed.size() - applied->size());
        }
    }
    // A line that cannot be read is kept as written (the writer gives it back
    // unchanged) but not interpreted.
    std::optional<std::string> problem;
    if (!excluded) problem = qv_config_line_problem(raw);
    if (!excluded && !problem) {
        std::string why;
        if (auto resolved = QVModule::boundedResolvedLine(
                text, moduleArguments, _moduleArgumentDefaults, expandedBytes_, &why))
            text = std::move(*resolved);
        else
            problem = std::move(why);
    }
    if (problem) {
        auto line = std::make_shared<QVLine>();
        line->lineNum = lineNumber;
        auto entry = std::make_shared<QVConfigurationLineEntry>();
        entry->rawLine = raw;
        entry->lineNum = lineNumber;
        entry->parsedLine = line;
        entry->kind = QVConfigurationLineKindComment;
        entry->includedFromFile = includedLineIndexes && includedLineIndexes->count(index);
        lineEntries.push_back(entry);
        reportError(line, *problem);
        return;
    }

    auto line = QVLine::createWithString(text, lineNumber);
    auto entry = std::make_shared<QVConfigurationLineEntry>();
    entry->rawLine = raw;
    entry->lineNum = lineNumber;
    entry->parsedLine = line;
    entry->hasModuleVariables = raw.find("{{{") != std::string::npos;
    entry->platformDirective = directive;
    entry->includedFromFile = includedLineIndexes && includedLineIndexes->count(index);
    lineEntries.push_back(entry);

    if (excluded) {
        entry->kind = QVConfigurationLineKindComment;
        return;
    }
    if (includeDirectivePath(raw, !sawOwnSectionHeader_)) {
        entry->kind = QVConfigurationLineKindComment;
        return;
    }
    std::string fullText(trimWhitespaceAndNewlines(text));
    if (fullText.size() >= 16 && fullText.compare(0, 16, "#!MANAGED-CONFIG") == 0) {
        entry->kind = QVConfigurationLineKindManagedHeader;
        readManagedHeader(fullText, line);
        return;
    }
    if (line->string.empty()) {
        entry->kind =
            trimmed.empty() ? QVConfigurationLineKindBlank : QVConfigurationLineKindComment;
        return;
    }
    if (line->string.front() == '[' &&
        (matchesGenericHeader(line->string) || matchWireGuardHeader(fullText, nullptr, nullptr) ||
         matchRulesetHeader(fullText, nullptr))) {
        entry->kind = QVConfigurationLineKindSectionHeader;
        handleSectionHeader(line, fullText, entry, entry->includedFromFile);
        return;
    }
    entry->kind = QVConfigurationLineKindItem;
    dispatchItem(line, entry);
}

void QVConfiguration::readManagedHeader(const std::string& trimmed,
                                        const std::shared_ptr<QVLine>& line) {
    std::vector<std::string> tokens;
    std::string current;
    for (char c : trimmed) {
        if (c == ' ' || c == '\t') {
            tokens.push_back(std::move(current));
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    tokens.push_back(std::move(current));
    if (tokens.size() < 2) {
        QVLOG(QVLogSectionConfiguration, QVLogLevelWarning, "Configuration error: %s",
              "Unknow MANAGE-CONFIG format");
        line->error = "Unknow MANAGE-CONFIG format";
        line->errorIsAdvisory = true;
        errorLines.push_back(line);
        return;
    }
    for (size_t i = 1; i < tokens.size(); ++i) {
        const std::string& token = tokens[i];
        if (token.empty()) continue;
        if (configUrl.empty()) {
            configUrl = token;
        } else if (token.rfind("interval=", 0) == 0) {
            auto parts = QVUtils::stringSplitOnce(token, "=");
            if (parts.size() == 2) configInterval = qv_config_integer_value(parts[1]);
        } else if (token.rfind("strict=", 0) == 0) {
            auto parts = QVUtils::stringSplitOnce(token, "=");
            configStrict = parts.size() == 2 && qv_config_bool_value(parts[1]);
        }
    }
}

void QVConfiguration::handleSectionHeader(const std::shared_ptr<QVLine>& line,
                                          const std::string& fullText,
                                          const std::shared_ptr<QVConfigurationLineEntry>& entry,
                                          bool included) {
    _finishInlineRulesetSection();
    if (!included) sawOwnSectionHeader_ = true;
    _currentWireGuardSectionName.reset();
    _currentWireGuardSectionKind.reset();

    std::string lower = toLowerASCII(line->string);
    std::string name, kind;
    if (matchRulesetHeader(fullText, &name)) {
        currentSection_ = kSectionRuleset;
        entry->sectionName = "ruleset " + name;
        _beginInlineRulesetSection(name, line);
        return;
    }
    if (matchWireGuardHeader(fullText, &kind, &name)) {
        currentSection_ = kSectionWireGuard;
        entry->sectionName = kind + " " + name;
        _currentWireGuardSectionName = name;
        _currentWireGuardSectionKind = kind;
        wireGuardSections[name] = KeyTable();
        wireGuardSectionKinds[name] = kind;
        return;
    }
    static const std::pair<const char*, int> kHeaders[] = {
        {"[general]", kSectionGeneral},
        {"[replica]", kSectionReplica},
        {"[proxy]", kSectionProxy},
        {"[proxygroup]", kSectionProxyGroup},
        {"[ruleprovider]", kSectionRuleProvider},
        {"[proxyprovider]", kSectionProxyProvider},
        {"[rule]", kSectionRule},
        {"[host]", kSectionHost},
        {"[urlrewrite]", kSectionURLRewrite},
        {"[headerrewrite]", kSectionHeaderRewrite},
        {"[mitm]", kSectionMitM},
        {"[maplocal]", kSectionMapLocal},
        {"[bodyrewrite]", kSectionBodyRewrite},
        {"[script]", kSectionScript},
        {"[ssidsetting]", kSectionSSIDSetting},
        {"[ssidsuspend]", kSectionSSIDSetting},
    };
    for (const auto& [header, section] : kHeaders) {
        if (lower == header) {
            currentSection_ = section;
            entry->sectionName = sectionKeyForNumber(section);
            return;
        }
    }
    if (lower == "[tailscale]" || matchTailscaleHeader(fullText)) {
        currentSection_ = kSectionTailscale;
        entry->sectionName = "tailscale";
        if (lower != "[tailscale]") {
            notify(
                "Section %s is read as the global [Tailscale] section; the instance name is "
                "ignored",
                QVLogManager::redactedString(fullText, 64).c_str());
        }
        if (tailscaleConfig) {
            reportError(line,
                        "Duplicate [Tailscale] section \xE2\x80\x94 only one Tailscale instance "
                        "is allowed");
        } else {
            tailscaleConfig = std::make_shared<QVTailscaleConfig>();
        }
        return;
    }
    if (lower == "[dns]") {
        currentSection_ = kSectionDNS;
        entry->sectionName = "dns";
        return;
    }
    if (lower == "[module]") {
        currentSection_ = kSectionModule;
        entry->sectionName = "module";
        return;
    }
    static const char* const kUnsupported[] = {"[panel]",    "[ponte]",          "[mtproto]",
                                               "[keystore]", "[portforwarding]", "[testing]",
                                               "[dhcp]",     "[snellserver]"};
    for (const char* header : kUnsupported) {
        if (lower == header) {
            currentSection_ = kSectionUnsupported;
            entry->sectionName = lower.substr(1, lower.size() - 2);
            notify("Section %s is not supported by QVNetKit; its lines are kept but ignored",
                   QVLogManager::redactedString(fullText, 64).c_str());
            return;
        }
    }
    currentSection_ = kSectionNone;
    reportError(line, "Read unknow section");
}

void QVConfiguration::dispatchItem(const std::shared_ptr<QVLine>& line,
                                   const std::shared_ptr<QVConfigurationLineEntry>& entry) {
    switch (currentSection_) {
        case kSectionRuleset:
            entry->sectionName =
                _currentInlineRuleset ? "ruleset " + _currentInlineRuleset->name : "ruleset";
            if (_currentInlineRuleset && !line->string.empty())
                _currentInlineRulesetLines.push_back(line->string);
            return;
        case kSectionWireGuard:
            entry->sectionName = _currentWireGuardSectionKind.value_or("wireguard") +
                                 (_currentWireGuardSectionName ? " " + *_currentWireGuardSectionName
                                                               : std::string());
            processWireGuardSection(line);
            return;
        case kSectionNone:
            entry->sectionName = "unknown";
            reportError(line, "Unknow section");
            return;
        default:
            entry->sectionName = sectionKeyForNumber(currentSection_);
            break;
    }
    switch (currentSection_) {
        case kSectionGeneral:
            processGeneral(line, entry);
            break;
        case kSectionReplica:
            processReplica(line, entry);
            break;
        case kSectionProxy:
            processPolicy(line);
            break;
        case kSectionProxyGroup:
            processPolicyGroup(line);
            break;
        case kSectionRuleProvider:
            processRuleProvider(line);
            break;
        case kSectionProxyProvider:
            processProxyProvider(line);
            break;
        case kSectionRule:
            processRule(line);
            break;
        case kSectionHost:
            processHost(line);
            break;
        case kSectionURLRewrite:
            processURLRewrite(line);
            break;
        case kSectionHeaderRewrite:
            processHeaderRewrite(line);
            break;
        case kSectionMitM:
            processMitM(line);
            break;
        case kSectionMapLocal:
            processMock(line);
            break;
        case kSectionBodyRewrite:
            processBodyRewrite(line);
            break;
        case kSectionScript:
            processScript(line);
            break;
        case kSectionSSIDSetting:
            processSSIDSetting(line);
            break;
        case kSectionTailscale:
            processTailscaleSection(line);
            break;
        case kSectionDNS:
            processDNSSection(line, entry);
            break;
        case kSectionModule:
            processModule(line);
            break;
        default:
            break;  // kept, not interpreted
    }
}

// ---- Includes ---------------------------------------------------------------------------

std::optional<std::string> QVConfiguration::includeDirectivePath(std::string_view line,
                                                                 bool bareAllowed) {
    std::string_view trimmed = trimWhitespaceAndNewlines(line);
    size_t skip = 0;
    if (startsWithIgnoreCase(trimmed, "#!include")) {
        skip = 9;
    } else if (bareAllowed && trimmed.size() > 7 && startsWithIgnoreCase(trimmed, "include") &&
               (trimmed[7] == ' ' || trimmed[7] == '\t' || trimmed[7] == '=')) {
        skip = 7;
    } else {
        return std::nullopt;
    }
    std::string_view rest = trimWhitespaceAndNewlines(trimmed.substr(skip));
    if (!rest.empty() && rest.front() == '=') rest = trimWhitespaceAndNewlines(rest.substr(1));
    if (rest.empty()) return std::nullopt;
    return std::string(rest);
}

std::vector<std::string> QVConfiguration::_filesForIncludePath(
    std::string_view includePath, const std::optional<std::string>& basePath) {
    namespace fs = std::filesystem;
    if (includePath.empty() || !basePath || basePath->empty()) return {};
    std::string p(includePath);
    if (p.size() > 1 && p.front() == '"' && p.back() == '"') p = p.substr(1, p.size() - 2);
    std::string full = p.rfind('/', 0) == 0 ? p : (fs::path(*basePath) / p).string();
    std::error_code ec;
    if (full.find('*') == std::string::npos) {
        if (fs::exists(full, ec)) return {full};
        return {};
    }
    fs::path fp(full);
    std::string folder = fp.parent_path().string();
    std::string pattern = fp.filename().string();
    std::vector<std::string> names;
    fs::directory_iterator it(folder.empty() ? "." : folder, ec);
    if (ec) return {};
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    std::vector<std::string> out;
    for (const auto& n : names)
        if (QVUtils::stringLike(n, pattern)) out.push_back((fs::path(folder) / n).string());
    return out;
}

std::vector<std::string> QVConfiguration::_linesByExpandingIncludesIn(
    const std::vector<std::string>& input, const std::optional<std::string>& basePath,
    int64_t depth, IncludeExpansion& expansion, std::set<size_t>& includedIndexes) {
    if (input.empty()) return input;
    std::vector<std::string> out;
    bool bareAllowed = true;
    bool found = false;
    for (const auto& line : input) {
        auto includePath = includeDirectivePath(line, bareAllowed);
        if (trimWhitespaceAndNewlines(line).substr(0, 1) == "[") bareAllowed = false;
        if (!includePath) {
            out.push_back(line);
            continue;
        }
        found = true;
        std::string directive(trimWhitespaceAndNewlines(line));
        const size_t at = out.size();
        auto problem = [&](std::optional<std::string> reason) {
            expansion.problems.push_back({directive, at, std::move(reason)});
        };
        // Each directive and each file a pattern matches counts once.
        auto tooManyResolutions = [&] {
            if (++expansion.resolutions <= QVConfigurationMaxIncludeResolutions) return false;
            problem("the profile resolves more than " +
                    std::to_string(QVConfigurationMaxIncludeResolutions) +
                    " include directives and matches");
            return true;
        };
        out.push_back(line);
        if (tooManyResolutions()) continue;
        std::vector<std::string> files;
        if (depth < 8) files = _filesForIncludePath(*includePath, basePath);
        if (files.empty()) problem(std::nullopt);
        for (const auto& file : files) {
            if (tooManyResolutions()) break;
            uint64_t room = expansion.includedBytes < QVConfigurationMaxIncludedBytes
                                ? QVConfigurationMaxIncludedBytes - expansion.includedBytes
                                : 0;
            // A file is known by its identity, so that links and paths that
            // reach it include it once.
            std::string identity = qv_config_file_identity(file);
            if (!identity.empty() && !expansion.visited.insert(identity).second) continue;
            auto read = qv_config_read_text_file(file, std::min(room, QVConfigurationMaxFileBytes));
            if (!read.text) {
                // Missing, out of reach or a folder: what the user can mend by
                // pasting the content. Anything else broke a bound.
                using Failure = QVConfigurationFileText::Failure;
                if (read.failure == Failure::Unreachable || read.failure == Failure::Folder) {
                    problem(std::nullopt);
                } else if (read.failure == Failure::TooLarge &&
                           room < QVConfigurationMaxFileBytes) {
                    problem("the files this profile includes hold more than " +
                            std::to_string(QVConfigurationMaxIncludedBytes) + " bytes together");
                } else {
                    problem("included file " + file + " " + read.error);
                }
                continue;
            }
            if (read.text->empty()) {
                problem(std::nullopt);
                continue;
            }
            expansion.includedBytes += read.text->size();
            auto fileLines = qv_config_split_lines(*read.text, expansion.lineBudget, nullptr);
            if (!fileLines) {
                problem("the files this profile includes hold more lines than the " +
                        std::to_string(QVConfigurationMaxLines) + " a profile may hold");
                continue;
            }
            expansion.lineBudget -= fileLines->size();
            std::set<size_t> nested;
            std::string folder = std::filesystem::path(file).parent_path().string();
            const size_t problemsBefore = expansion.problems.size();
            auto block =
                _linesByExpandingIncludesIn(*fileLines, folder, depth + 1, expansion, nested);
            // Problems found inside the block name positions within it.
            for (size_t k = problemsBefore; k < expansion.problems.size(); ++k)
                expansion.problems[k].index += out.size();
            for (size_t k = 0; k < block.size(); ++k) includedIndexes.insert(out.size() + k);
            out.insert(out.end(), std::make_move_iterator(block.begin()),
                       std::make_move_iterator(block.end()));
        }
    }
    if (!found) return input;
    return out;
}

// ---- Module arguments ---------------------------------------------------------------------

std::string QVConfiguration::_moduleVariableValueForName(const std::string& name) const {
    return QVModule::moduleVariableValueForName(name, moduleArguments, _moduleArgumentDefaults);
}

std::string QVConfiguration::_resolvedLineByReplacingModuleVariables(std::string_view line) const {
    return QVModule::resolvedLineByReplacingModuleVariables(line, moduleArguments,
                                                            _moduleArgumentDefaults);
}

// ---- Inline rule sets ------------------------------------------------------------------------

void QVConfiguration::_beginInlineRulesetSection(std::string_view name,
                                                 const std::shared_ptr<QVLine>& line) {
    _currentInlineRuleset.reset();
    _currentInlineRulesetLines.clear();
    auto provider =
        QVRuleProvider::createInlineSection(name, std::vector<std::string>{}, line->lineNum);
    if (!provider) {
        reportError(line, "Build inline rule set error: empty name");
        return;
    }
    std::string key = qv_policy_clean_value(provider->name);
    if (ruleProviderKeys_.count(key)) {
        reportError(line, "Duplicate rule provider error");
        return;
    }
    ruleProviderKeys_.insert(key);
    ruleProviderNames_.insert(provider->name);
    provider->comment = line->comment;
    _currentInlineRuleset = provider;
    ruleProviders.push_back(provider);
}

void QVConfiguration::_finishInlineRulesetSection() {
    if (_currentInlineRuleset) {
        _currentInlineRuleset->rules = _currentInlineRulesetLines;
        _inlineRulesetSourceSnapshots[_currentInlineRuleset->lineNum] = {
            _currentInlineRuleset->name, _currentInlineRuleset->rules};
        _currentInlineRuleset.reset();
    }
    _currentInlineRulesetLines.clear();
}

std::shared_ptr<QVRuleProvider> QVConfiguration::_inlineRulesetProviderWithSourceLineNum(
    int64_t number) const {
    for (const auto& p : ruleProviders)
        if (p && p->isInlineSection && p->lineNum == number) return p;
    return nullptr;
}

// ---- Ordered sections
// ----------------------------------------------------------------------------

bool QVConfiguration::isOrderedObjectSection(std::string_view sectionKey) {
    if (sectionKey.empty()) return false;
    static const char* const kOrdered[] = {
        "proxy",  "proxygroup",  "ruleprovider",  "proxyprovider", "rule",
        "host",   "urlrewrite",  "headerrewrite", "maplocal",      "bodyrewrite",
        "script", "ssidsetting", "module"};
    std::string lower = toLowerASCII(sectionKey);
    for (const char* k : kOrdered)
        if (lower == k) return true;
    return false;
}

std::unordered_set<int64_t> QVConfiguration::lineNumbersOfSectionObjects(
    std::string_view sectionKey) const {
    std::unordered_set<int64_t> numbers;
    auto collect = [&numbers](const auto& list) {
        for (const auto& o : list)
            if (o) numbers.insert(o->lineNum);
    };
    if (sectionKey == "proxy")
        collect(policies);
    else if (sectionKey == "proxygroup")
        collect(policyGroups);
    else if (sectionKey == "ruleprovider")
        collect(ruleProviders);
    else if (sectionKey == "proxyprovider")
        collect(proxyProviders);
    else if (sectionKey == "rule")
        collect(rules);
    else if (sectionKey == "host")
        collect(hosts);
    else if (sectionKey == "urlrewrite")
        collect(URLRewrites);
    else if (sectionKey == "headerrewrite")
        collect(headerRewrites);
    else if (sectionKey == "maplocal")
        collect(mocks);
    else if (sectionKey == "bodyrewrite")
        collect(bodyRewrites);
    else if (sectionKey == "script")
        collect(scripts);
    else if (sectionKey == "ssidsetting")
        collect(suspends);
    return numbers;
}

bool QVConfiguration::sourcePreservingOrderedEntryHasParsedObject(
    const QVConfigurationLineEntry& entry, std::string_view sectionKey) const {
    ParsedLineNumberCache cache;
    return sourcePreservingOrderedEntryHasParsedObject(entry, sectionKey, cache);
}

bool QVConfiguration::sourcePreservingOrderedEntryHasParsedObject(
    const QVConfigurationLineEntry& entry, std::string_view sectionKey,
    ParsedLineNumberCache& cache) const {
    std::string key = toLowerASCII(sectionKey);
    if (key == "module") {
        auto location = moduleLocationForReference(QVLine::contentStringOfString(
            entry.parsedLine ? entry.parsedLine->oriString : entry.rawLine));
        if (!location) return false;
        for (const auto& m : modules)
            if (m.absoluteString == location->absoluteString) return true;
        return false;
    }
    auto it = cache.find(key);
    if (it == cache.end()) it = cache.emplace(key, lineNumbersOfSectionObjects(key)).first;
    return it->second.count(entry.lineNum) > 0;
}
