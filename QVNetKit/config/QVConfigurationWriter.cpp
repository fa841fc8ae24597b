// The writer's two entry points, the export modes, the managed-profile header
// and the redaction of the lines and values that can hold secrets.

#include "QVConfigurationWriter.h"

#include <cmath>

#include "QVConfiguration.h"
#include "QVLineText.h"
#include "QVTailscaleConfig.h"
#include "QVUtils.h"

using qv::detail::kRedactedMarker;
using qv::detail::toLowerASCII;

// ---- Shared value forms --------------------------------------------------------------

namespace qv::detail {

std::string joinedListValue(const std::vector<std::string>& entries, std::string_view separator) {
    std::string out;
    bool first = true;
    for (const auto& e : entries) {
        if (!first) out += separator;
        first = false;
        out += trimWhitespaceAndNewlines(e);
    }
    return out;
}

int64_t wholeMillisecondsOfSeconds(double seconds) {
    double ms = seconds * 1000.0;
    if (!std::isfinite(ms)) return 0;
    if (ms >= 9.2e18) return INT64_MAX;
    if (ms <= -9.2e18) return INT64_MIN;
    double nearest = std::round(ms);
    if (std::fabs(ms - nearest) < 1e-6) return int64_t(nearest);
    return int64_t(std::trunc(ms));
}

std::optional<std::string> externalAccessValue(const std::optional<std::string>& url, bool redact) {
    if (!url || url->empty()) return std::nullopt;
    auto parts = parseURL(*url);
    if (!parts) return std::nullopt;
    return (redact ? std::string(kRedactedMarker) : parts->password) + "@" + parts->host + ":" +
           std::to_string(parts->port);
}

std::optional<std::string> externalControllerValue(const std::optional<std::string>& url) {
    if (!url || url->empty()) return std::nullopt;
    auto parts = parseURL(*url);
    if (!parts) return std::nullopt;
    return parts->host + ":" + std::to_string(parts->port);
}

}  // namespace qv::detail

// ---- Redaction helpers ------------------------------------------------------------------

namespace {

bool isPlainWord(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_'))
            return false;
    return true;
}

// A [Proxy] line written as read is one the policy class could not read (a
// protocol known but not implemented, a line with an error), so no class
// renders it redacted. Its credentials can stand anywhere after the type
// word, so everything after that word is hidden; name and type stay for the
// reader of a diagnostics export.
std::string redactedUnparsedPolicyLine(const std::string& line) {
    std::string content = QVLine::contentStringOfString(line);
    if (qv::detail::trimWhitespaceAndNewlines(content).empty()) return line;
    auto parsed = QVLine::createWithString(line);
    std::string suffix;
    if (parsed->comment && !parsed->comment->empty()) suffix = " // " + *parsed->comment;
    size_t eq = content.find('=');
    if (eq == std::string::npos) return std::string(kRedactedMarker) + suffix;
    std::string name(
        qv::detail::trimWhitespaceAndNewlines(std::string_view(content).substr(0, eq)));
    std::string_view rest = std::string_view(content).substr(eq + 1);
    std::string_view type = qv::detail::trimWhitespaceAndNewlines(rest.substr(0, rest.find(',')));
    if (isPlainWord(type) && type.size() == qv::detail::trimWhitespaceAndNewlines(rest).size())
        return line;  // "name = direct": nothing to hide
    if (!isPlainWord(type)) return name + " = " + kRedactedMarker + suffix;
    return name + " = " + std::string(type) + ", " + kRedactedMarker + suffix;
}

}  // namespace

// ---- Entry points -------------------------------------------------------------------------

bool QVConfiguration::shouldRedactForMode(uint64_t mode) { return mode == 1 || mode == 2; }

bool QVConfiguration::isDiagnosticMode(uint64_t mode) { return mode == 2; }

std::string QVConfiguration::generateConfigurationString() const {
    return generateConfigurationStringWithExportMode(0);
}

std::string QVConfiguration::generateConfigurationStringWithExportMode(uint64_t mode) const {
    if (!lineEntries.empty()) return sourcePreservingConfigurationStringWithExportMode(mode);
    std::string text;
    text += managedConfigHeaderStringWithExportMode(mode);
    // Policy lines hide their own secrets; every other section written from
    // the model holds no secret key, only credentials inside URLs.
    auto hidden = [mode](const std::string& section) {
        return redactedCredentialsForMode(section, mode);
    };
    text += hidden(generalStringWithExportMode(mode));
    text += replicaString();
    text += wireGuardStringWithExportMode(mode);
    text += tailscaleStringWithExportMode(mode);
    text += policyStringWithExportMode(mode);
    text += hidden(policyGroupString());
    text += hidden(ruleProviderString());
    text += hidden(inlineRulesetString());
    text += hidden(proxyProviderString());
    text += hidden(ruleString());
    text += hidden(hostString());
    text += hidden(URLRewriteString());
    text += hidden(headerRewriteString());
    text += hidden(mockString());
    text += hidden(bodyRewriteString());
    text += hidden(scriptString());
    text += mitmStringWithExportMode(mode);
    text += hidden(moduleString());
    text += hidden(suspendString());
    return text;
}

// ---- Managed-profile header -----------------------------------------------------------------

std::string QVConfiguration::managedConfigHeaderString() const {
    return managedConfigHeaderStringWithExportMode(0);
}

std::string QVConfiguration::managedConfigHeaderStringWithExportMode(uint64_t) const {
    if (configUrl.empty()) return {};
    int64_t interval = configInterval < 1 ? 86400 : configInterval;
    return "#!MANAGED-CONFIG " + configUrl + " interval=" + std::to_string(interval) +
           " strict=" + qv::detail::boolText(configStrict) + "\n";
}

// ---- Redaction ---------------------------------------------------------------------------------

std::string QVConfiguration::redactedLineForRawLine(const std::optional<std::string>& rawLine,
                                                    std::string_view section, uint64_t mode) {
    std::string line = rawLine.value_or("");
    if (!shouldRedactForMode(mode)) return line;
    static const std::set<std::string> kGeneral = {"http-auth", "external-http-secret",
                                                   "external-controller-access", "http-api",
                                                   "http-api-secret"};
    static const std::set<std::string> kMitM = {"ca-p12", "ca-passphrase"};
    static const std::set<std::string> kWireGuard = {"private-key", "preshared-key"};
    std::string key = toLowerASCII(section);
    if (key == "general") return redactedKeyValueLineForRawLine(line, kGeneral);
    if (key == "mitm") return redactedKeyValueLineForRawLine(line, kMitM);
    if (key == "proxy") return redactedUnparsedPolicyLine(line);
    if (key.rfind("wireguard", 0) == 0 || key.rfind("amneziawg", 0) == 0)
        return redactedKeyValueLineForRawLine(line, kWireGuard);
    if (key == "managed") return line;
    return redactedCredentialsForMode(line, mode);
}

std::string QVConfiguration::redactedCredentialsForMode(std::string_view text, uint64_t mode) {
    // Every credential the redaction knows follows a ":" or "=" (a key, a
    // header name, a URL's scheme); most lines of a profile have neither.
    if (!shouldRedactForMode(mode) || text.find_first_of(":=") == std::string_view::npos)
        return std::string(text);
    return QVLogManager::redactedText(text);
}

std::string QVConfiguration::redactedKeyValueLineForRawLine(
    const std::optional<std::string>& rawLine, const std::set<std::string>& sensitiveKeys) {
    std::string line = rawLine.value_or("");
    auto parsed = QVLine::createWithString(line);
    auto parts = QVUtils::stringSplitOnce(QVLine::contentStringOfString(parsed->oriString), "=");
    if (parts.size() != 2) return line;
    std::string key(qv::detail::trimWhitespaceAndNewlines(parts[0]));
    if (!sensitiveKeys.count(toLowerASCII(key))) return line;
    std::string out = key + " = " + kRedactedMarker;
    if (parsed->comment && !parsed->comment->empty()) out += " // " + *parsed->comment;
    return out;
}

std::string QVConfiguration::redactedWireGuardValue(const std::string& value, std::string_view key,
                                                    uint64_t mode) {
    if (!shouldRedactForMode(mode) || value.empty()) return value;
    std::string lower = toLowerASCII(key);
    if (lower == "private-key" || lower == "preshared-key") return kRedactedMarker;
    // Any other key, known or not, may still name a secret ("api-token") or
    // hold a URL with one: the value is hidden as it would be behind its key.
    std::string withKey = lower + "=";
    return redactedCredentialsForMode(withKey + value, mode).substr(withKey.size());
}

std::string QVConfiguration::redactedTailscaleValue(const std::string& value, std::string_view key,
                                                    uint64_t mode) const {
    // An absent secret stays absent: a marker would read back as a secret.
    if (value.empty()) return value;
    return redactedCredentialsForMode(
        QVTailscaleConfig::redactedValue(value, key, shouldRedactForMode(mode)), mode);
}
