// Object sections: one line object per line, or fields ([MITM]) or module
// locations ([Module]).

#include <unistd.h>

#include "QVBodyRewrite.h"
#include "QVConfiguration.h"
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
#include "QVURLRewrite.h"
#include "QVUtils.h"
#include "qv_config.h"
#include "qv_policy.h"

using qv::detail::toLowerASCII;

namespace {

// The text as read, or the clean text when the line has none.
const std::string& textAsRead(const QVLine& line) {
    return line.oriString.empty() ? line.string : line.oriString;
}

// The line number is set first so that the entry's own messages can name it.
std::shared_ptr<QVSSIDSuspend> makeSuspend(std::string_view text, int64_t lineNum) {
    auto suspend = std::make_shared<QVSSIDSuspend>();
    suspend->lineNum = lineNum;
    if (!suspend->initWithString(text, lineNum)) return nullptr;
    return suspend;
}

}  // namespace

bool QVConfiguration::protocolIsKnownButUnimplemented(std::string_view protocol) {
    static const char* const kNames[] = {
        "snell",    "external", "h2-connect", "h2connect",   "trust-tunnel", "trusttunnel",
        "hysteria", "juicity",  "sudoku",     "openconnect", "mieru",        "brook",
        "lua",      "http2",    "http3",      "relay",       "subscribe",    "tailscale"};
    for (const char* n : kNames)
        if (protocol == n) return true;
    return false;
}

std::vector<std::string> QVConfiguration::mitmHostsFromHostnameValue(std::string_view value) {
    return QVModule::mitmHostsFromHostnameValue(value);
}

std::optional<QVModuleLocation> QVConfiguration::moduleLocationForReference(
    std::string_view reference) {
    std::string trimmed = QVUtils::stringByRemovingFirstAndLastSpace(reference);
    if (trimmed.empty()) return std::nullopt;
    QVModuleLocation location;
    if (trimmed.front() == '/' || trimmed.front() == '~') {
        std::string p = trimmed;
        if (p.front() == '~') {
            const char* home = std::getenv("HOME");
            p = std::string(home ? home : "") + p.substr(1);
        }
        location.isFile = true;
        location.path = p;
        location.absoluteString = "file://" + p;
        return location;
    }
    // A URL (absolute, or a relative reference); text that no URL can hold is
    // no location.
    for (unsigned char c : reference)
        if (c <= 0x20 || c == 0x7f || c == '<' || c == '>' || c == '"' || c == '{' || c == '}' ||
            c == '|' || c == '\\' || c == '^' || c == '`')
            return std::nullopt;
    if (reference.rfind("file://", 0) == 0) {
        location.isFile = true;
        location.path = std::string(reference.substr(7));
    }
    location.absoluteString = std::string(reference);
    return location;
}

namespace {

// Makes the line object; a refused line leaves the object's own reason (the
// one it logged) in *reason, so the error line says why, not only which kind
// of line failed.
template <class T>
std::shared_ptr<T> buildLineObject(const std::shared_ptr<QVLine>& line, std::string* reason) {
    auto object = std::make_shared<T>();
    if (static_cast<QVLine&>(*object).initWithLine(line)) return object;
    if (object->error && !object->error->empty()) *reason = *object->error;
    return nullptr;
}

}  // namespace

void QVConfiguration::processPolicy(const std::shared_ptr<QVLine>& line) {
    std::string reason;
    auto policy = buildLineObject<QVPolicy>(line, &reason);
    if (policy) {
        if (!policyNames_.insert(policy->name).second) {
            reportError(line, "Duplicate policy error");
            return;
        }
        policies.push_back(policy);
        return;
    }
    auto parts = qv_config_split_key_value(line->string);
    std::string typeWord;
    if (parts.size() == 2)
        typeWord = toLowerASCII(qv_config_trim(qv::detail::splitOnce(parts[1], ",")[0]));
    if (protocolIsKnownButUnimplemented(typeWord)) {
        notify("Policy dropped, protocol not implemented: %s",
               QVLogManager::redactedString(typeWord, 32).c_str());
        return;
    }
    reportError(line, reason.empty() ? "Build policy error" : reason, true);
}

void QVConfiguration::processPolicyGroup(const std::shared_ptr<QVLine>& line) {
    std::string reason;
    auto group = buildLineObject<QVPolicyGroup>(line, &reason);
    if (!group) {
        reportError(line, reason.empty() ? "Build policy group error" : reason, true);
        return;
    }
    if (!policyGroupNames_.insert(group->name).second) {
        reportError(line, "Duplicate policy group error");
        return;
    }
    policyGroups.push_back(group);
}

void QVConfiguration::processRuleProvider(const std::shared_ptr<QVLine>& line) {
    auto provider = QVRuleProvider::createWithLine(line);
    if (!provider) {
        reportError(line, "Build rule provider error");
        return;
    }
    if (ruleProviderNames_.count(provider->name)) {
        reportError(line, "Duplicate rule provider error");
        return;
    }
    ruleProviderNames_.insert(provider->name);
    ruleProviderKeys_.insert(qv_policy_clean_value(provider->name));
    ruleProviders.push_back(provider);
}

void QVConfiguration::processProxyProvider(const std::shared_ptr<QVLine>& line) {
    auto provider = QVProxyProvider::createWithLine(line);
    if (!provider) {
        reportError(line, "Build proxy provider error");
        return;
    }
    if (!proxyProviderNames_.insert(provider->name).second) {
        reportError(line, "Duplicate proxy provider error");
        return;
    }
    proxyProviders.push_back(provider);
}

void QVConfiguration::processRule(const std::shared_ptr<QVLine>& line) {
    std::string reason;
    auto rule = buildLineObject<QVRule>(line, &reason);
    if (!rule) {
        if (reason.empty())
            reportError(line, "Build rule error");
        else
            reportError(line, reason, true);
        return;
    }
    rules.push_back(rule);
}

void QVConfiguration::processHost(const std::shared_ptr<QVLine>& line) {
    std::string content = QVLine::contentStringOfString(textAsRead(*line));
    auto parts = qv_config_split_key_value(content);
    if (parts.size() == 2 && toLowerASCII(parts[0]).rfind("ssid:", 0) == 0) {
        std::string network = qv_config_trim(std::string_view(parts[0]).substr(5));
        std::string value = parts[1];
        if (qv::detail::startsWithIgnoreCase(value, "server:")) value = value.substr(7);
        auto entries = qv_config_split_server_list(value);
        std::shared_ptr<QVSSIDSuspend> suspend;
        if (!network.empty() && !entries.empty()) {
            std::string text = "\"" + network + "\" dns-server=" + qv::detail::joined(entries, ",");
            suspend = makeSuspend(text, line->lineNum);
        }
        if (!suspend) {
            reportError(line, "Build host error");
            return;
        }
        suspends.push_back(suspend);
        notify("[Host] ssid:%s applied as an [SSID Setting] dns-server override",
               QVLogManager::redactedString(network, 64).c_str());
        return;
    }
    std::string reason;
    auto host = buildLineObject<QVHost>(line, &reason);
    if (!host) {
        if (reason.empty())
            reportError(line, "Build host error");
        else
            reportError(line, reason, true);
        return;
    }
    hosts.push_back(host);
}

void QVConfiguration::processURLRewrite(const std::shared_ptr<QVLine>& line) {
    auto rewrite = QVLine::createWithString<QVURLRewrite>(line->oriString, line->lineNum);
    if (!rewrite) {
        reportError(line, "Build URL rewrite error");
        return;
    }
    URLRewrites.push_back(rewrite);
}

void QVConfiguration::processHeaderRewrite(const std::shared_ptr<QVLine>& line) {
    auto rewrite = QVLine::createWithString<QVHeaderRewrite>(line->oriString, line->lineNum);
    if (!rewrite) {
        reportError(line, "Build header rewrite error");
        return;
    }
    headerRewrites.push_back(rewrite);
}

void QVConfiguration::processMock(const std::shared_ptr<QVLine>& line) {
    auto mock = QVLine::createWithString<QVMock>(line->oriString, line->lineNum);
    if (!mock) {
        reportError(line, "Build mock error");
        return;
    }
    mocks.push_back(mock);
}

void QVConfiguration::processBodyRewrite(const std::shared_ptr<QVLine>& line) {
    std::string trimmed = qv_config_trim(line->oriString);
    size_t end = 0;
    while (end < trimmed.size() && trimmed[end] != ' ' && trimmed[end] != '\t') ++end;
    std::string word = toLowerASCII(std::string_view(trimmed).substr(0, end));
    bool jq = word == "http-request-jq" || word == "http-response-jq";
    auto rewrite = QVLine::createWithString<QVBodyRewrite>(line->oriString, line->lineNum);
    if (rewrite) {
        bodyRewrites.push_back(rewrite);
        return;
    }
    if (!jq) {
        reportError(line, "Build body rewrite error");
        return;
    }
    static const char* const kReason = "the jq program is invalid; the rule was skipped";
    notify("Body rewrite dropped, %s: %s", kReason,
           QVLogManager::configSummary(line->oriString, 160).c_str());
    line->error = kReason;
    line->errorIsAdvisory = true;
    errorLines.push_back(line);
}

void QVConfiguration::processScript(const std::shared_ptr<QVLine>& line) {
    std::string content = QVLine::contentStringOfString(textAsRead(*line));
    if (content.empty()) {
        reportError(line, "Build script error: empty line");
        return;
    }
    size_t eq = content.find('=');
    if (eq == std::string::npos) {
        reportError(line, "Build script error: missing '=' separator");
        return;
    }
    std::string name = QVUtils::stringByRemovingFirstAndLastSpace(content.substr(0, eq));
    std::string value = QVUtils::stringByRemovingFirstAndLastSpace(content.substr(eq + 1));
    if (name.empty() || value.empty()) {
        reportError(line, "Build script error: empty name or value");
        return;
    }
    auto script = QVSJSScript::createWithName(name, value, line->lineNum);
    if (!script) {
        reportError(line, "Build script error");
        return;
    }
    scripts.push_back(script);
}

void QVConfiguration::processSSIDSetting(const std::shared_ptr<QVLine>& line) {
    auto suspend = makeSuspend(line->oriString, line->lineNum);
    if (!suspend) {
        reportError(line, "Build SSID Setting entry error");
        return;
    }
    suspends.push_back(suspend);
}

void QVConfiguration::processMitM(const std::shared_ptr<QVLine>& line) {
    auto parts = qv_config_split_key_value(line->string);
    if (parts.size() < 2) {
        reportError(line, "MitM paramaters error");
        return;
    }
    std::string key = toLowerASCII(parts[0]);
    const std::string& value = parts[1];
    if (key == "enable") {
        mitm_Enabled = qv_config_bool_value(value);
    } else if (key == "skip-server-cert-verify") {
        mitm_SkipCertVerify = qv_config_bool_value(value);
    } else if (key == "ca-p12") {
        mitm_P12 = value;
    } else if (key == "ca-passphrase") {
        mitm_Pass = value;
    } else if (key == "hostname") {
        mitm_Hosts = mitmHostsFromHostnameValue(value);
    } else if (key == "hostname-disabled") {
        mitm_HostnameDisabled = mitmHostsFromHostnameValue(value);
    } else if (key == "h2") {
        mitm_H2Enabled = qv_config_bool_value(value);
    } else if (key == "auto-quic-block") {
        mitm_AutoQUICBlock = qv_config_bool_value(value);
    } else {
        notify("MITM ignored unsupported key: %s", QVLogManager::redactedString(key, 64).c_str());
    }
}

void QVConfiguration::processModule(const std::shared_ptr<QVLine>& line) {
    const std::string& reference = line->string;
    if (reference.empty()) return;
    auto location = moduleLocationForReference(reference);
    if (!location) return;
    if (location->isFile && access(location->path.c_str(), R_OK) != 0) {
        QVLOG(QVLogSectionConfiguration, QVLogLevelWarning, "Configuration error: %s",
              QVLogManager::redactedString("module file cannot be read: " + location->path, 192)
                  .c_str());
    }
    modules.push_back(*location);
}
