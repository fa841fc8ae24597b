#include "QVRuleProvider.h"

#include <functional>

#include "QVLineText.h"
#include "QVUtils.h"
#include "qv_policy.h"

using qv::detail::configSummary;
using qv::detail::toLowerASCII;

namespace {

struct ProviderFields {
    std::string name;
    std::vector<std::pair<std::string, std::string>> items;  // lower-case key, value
};

// Shared grammar of both provider lines; nullopt after logging when the line
// has no "=" or an empty name. `kind` is "Rule" or "Proxy" for the messages.
std::optional<ProviderFields> readProviderLine(const QVLine& line, std::string_view text,
                                               const char* kind, bool unquoteName) {
    std::string content = QVLine::contentStringOfString(text);
    auto parts = QVUtils::stringSplitOnce(content, "=");
    if (parts.size() < 2) {
        QVLOG_SOURCE(line, QVLogLevelWarning, "%s provider parser fail: %s", kind,
                     configSummary(content, 160).c_str());
        return std::nullopt;
    }
    ProviderFields f;
    f.name = QVUtils::stringByRemovingFirstAndLastSpace(parts[0]);
    if (unquoteName) f.name = qv_policy_unquote_value(f.name);
    if (f.name.empty()) {
        QVLOG_SOURCE(line, QVLogLevelWarning, "%s provider parser fail, empty name: %s", kind,
                     configSummary(content, 160).c_str());
        return std::nullopt;
    }
    for (const auto& item : qv::detail::splitAll(parts[1], ",")) {
        auto kv = QVUtils::stringSplitOnce(item, "=");
        if (kv.size() < 2) continue;
        f.items.emplace_back(toLowerASCII(QVUtils::stringByRemovingFirstAndLastSpace(kv[0])),
                             QVUtils::stringByRemovingFirstAndLastSpace(kv[1]));
    }
    return f;
}

std::optional<std::string> downloadPolicyValue(std::string_view value) {
    std::string v = qv_policy_unquote_value(value);
    if (v.empty()) return std::nullopt;
    return v;
}

void appendComment(std::string& s, const std::optional<std::string>& comment) {
    if (comment && !comment->empty()) s += " // " + *comment;
}

}  // namespace

// ---- QVProviderLine ----------------------------------------------------------

bool QVProviderLine::readProviderText(std::string_view text, int64_t lineNumber, const char* kind,
                                      bool unquoteName) {
    QVLine::initWithString(text, lineNumber);
    auto f = readProviderLine(*this, text, kind, unquoteName);
    if (!f) return false;
    name = f->name;
    for (const auto& [key, value] : f->items) {
        if (key == "type") {
            type = toLowerASCII(value);
        } else if (key == "url") {
            url = value;
        } else if (key == "path") {
            path = value;
        } else if (key == "interval") {
            interval = qv::detail::integerValue(value);
        } else if (key == "format") {
            format = payloadFormat = toLowerASCII(value);
        } else if (key == "policy") {
            downloadPolicy = downloadPolicyValue(value);
        } else {
            readOwnItem(key, value);
        }
    }
    if (type == "http" && url.empty()) {
        QVLOG_SOURCE(*this, QVLogLevelWarning, "%s provider has no URL", kind);
        QVLOG_SOURCE(*this, QVLogLevelTrace, "%s provider name=%s", kind, name.c_str());
        return false;
    }
    return true;
}

void QVProviderLine::appendSource(std::vector<std::string>& parts) const {
    if (!url.empty()) parts.push_back("url=" + url);
    if (!path.empty()) parts.push_back("path=" + path);
    parts.push_back("interval=" + std::to_string(interval));
    parts.push_back("format=" + (format.empty() ? std::string("mihomo-yaml") : format));
}

void QVProviderLine::appendDownloadPolicy(std::vector<std::string>& parts) const {
    if (downloadPolicy && !downloadPolicy->empty())
        parts.push_back("policy=" + qv_policy_quote_value(*downloadPolicy));
}

// ---- QVRuleProvider ----------------------------------------------------------

bool QVRuleProvider::initWithProviderText(std::string_view text, int64_t lineNumber) {
    *this = QVRuleProvider();
    return readProviderText(text, lineNumber, "Rule", false);
}

void QVRuleProvider::readOwnItem(const std::string& key, const std::string& value) {
    if (key == "behavior") behavior = toLowerASCII(value);
}

std::shared_ptr<QVRuleProvider> QVRuleProvider::createInlineSection(
    std::string_view sectionName, const std::optional<std::vector<std::string>>& lines,
    int64_t lineNumber) {
    auto p = std::make_shared<QVRuleProvider>();
    p->name = QVUtils::stringByRemovingFirstAndLastSpace(sectionName);
    if (p->name.empty()) {
        QVLOG_SOURCE(*p, QVLogLevelWarning, "Inline rule set section has an empty name");
        return nullptr;
    }
    p->type = "inline";
    p->format = p->payloadFormat = "native";
    p->behavior = "classical";
    p->interval = -1;
    p->rules = lines.value_or(std::vector<std::string>{});
    p->isInlineSection = true;
    p->lineNum = lineNumber;
    p->oriString = "[Ruleset " + p->name + "]";
    return p;
}

std::string QVRuleProvider::inlineSectionString() const {
    std::string s = "[Ruleset " + name + "]\n";
    for (const auto& r : rules)
        if (!r.empty()) s += r + "\n";
    return s;
}

std::string QVRuleProvider::toString() const {
    std::string s;
    if (isInlineSection) {
        s = name + " = type=inline, format=native";
    } else {
        std::vector<std::string> parts;
        parts.push_back("type=" + (type.empty() ? std::string("http") : type));
        parts.push_back("behavior=" + (behavior.empty() ? std::string("classical") : behavior));
        appendSource(parts);
        appendDownloadPolicy(parts);
        s = name + " = " + qv::detail::joined(parts, ", ");
    }
    appendComment(s, comment);
    return s;
}

bool QVRuleProvider::isEqual(const QVRuleProvider& other) const {
    return toString() == other.toString() && rules == other.rules;
}

size_t QVRuleProvider::hash() const {
    size_t h = std::hash<std::string>()(toString());
    size_t r = 0;
    for (const auto& rule : rules) r = r * 31 + std::hash<std::string>()(rule);
    return h ^ r;
}

// ---- QVProxyProvider ---------------------------------------------------------

bool QVProxyProvider::initWithProviderText(std::string_view text, int64_t lineNumber) {
    *this = QVProxyProvider();
    return readProviderText(text, lineNumber, "Proxy", true);
}

void QVProxyProvider::readOwnItem(const std::string& key, const std::string& value) {
    if (key == "filter") {
        filter = value;
    } else if (key == "exclude-filter") {
        excludeFilter = value;
    } else if (key == "underlying-proxy") {
        underlyingProxy = qv_policy_unquote_value(value);
    }
}

std::string QVProxyProvider::toString() const {
    std::vector<std::string> parts;
    parts.push_back("type=" + (type.empty() ? std::string("http") : type));
    appendSource(parts);
    if (!filter.empty()) parts.push_back("filter=" + filter);
    if (!excludeFilter.empty()) parts.push_back("exclude-filter=" + excludeFilter);
    if (!underlyingProxy.empty())
        parts.push_back("underlying-proxy=" + qv_policy_quote_value(underlyingProxy));
    appendDownloadPolicy(parts);
    std::string s = name + " = " + qv::detail::joined(parts, ", ");
    appendComment(s, comment);
    return s;
}

bool QVProxyProvider::isEqual(const QVProxyProvider& other) const {
    if (toString() != other.toString()) return false;
    if (policies.size() != other.policies.size()) return false;
    for (size_t i = 0; i < policies.size(); ++i) {
        const auto& a = policies[i];
        const auto& b = other.policies[i];
        if (a == b) continue;
        if (!a || !b || a->toString() != b->toString()) return false;
    }
    return true;
}

size_t QVProxyProvider::hash() const {
    size_t h = std::hash<std::string>()(toString());
    size_t r = 0;
    for (const auto& p : policies) r = r * 31 + (p ? std::hash<std::string>()(p->toString()) : 0);
    return h ^ r;
}
