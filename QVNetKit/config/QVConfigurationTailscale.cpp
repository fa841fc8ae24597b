// The [Tailscale] section and the questions other parts ask about it.

#include "QVConfiguration.h"
#include "QVLineText.h"
#include "QVPolicyGroup.h"
#include "QVRule.h"
#include "QVTailscaleConfig.h"
#include "QVUtils.h"

using qv::detail::toLowerASCII;
using qv::detail::toUpperASCII;

void QVConfiguration::processTailscaleSection(const std::shared_ptr<QVLine>& line) {
    auto parts = QVUtils::stringSplitOnce(line->string, "=");
    if (parts.size() < 2) {
        errorLines.push_back(line);
        return;
    }
    std::string key = toLowerASCII(QVUtils::stringByRemovingFirstAndLastSpace(parts[0]));
    std::string value = QVUtils::stringByRemovingFirstAndLastSpace(parts[1]);
    if (tailscaleConfig) tailscaleConfig->setEntryValue(value, key);
}

void QVConfiguration::validateTailscaleSection() {
    if (!tailscaleConfig || tailscaleConfig->isEmpty()) return;
    auto logBoth = [](const std::string& message) {
        QVLOG(QVLogSectionConfiguration, QVLogLevelWarning,
              "Tailscale configuration is invalid: %s", message.c_str());
        QVLOG(QVLogSectionConfiguration, QVLogLevelTrace, "Tailscale configuration detail: %s",
              message.c_str());
    };
    for (const auto& message : tailscaleConfig->validationErrors()) {
        auto line = QVLine::createWithString("[Tailscale]");
        line->error = message;
        logBoth(message);
        errorLines.push_back(line);
    }
    for (const auto& message : tailscaleConfig->validationWarnings()) logBoth(message);
    for (const auto& key : tailscaleConfig->unknownKeys()) {
        QVLOG(QVLogSectionConfiguration, QVLogLevelWarning,
              "Tailscale configuration contains an unknown key");
        QVLOG(QVLogSectionConfiguration, QVLogLevelTrace, "Tailscale unknown key: %s", key.c_str());
    }
    const std::string& server = tailscaleConfig->controlServer;
    if (!server.empty()) {
        size_t colon = server.find(':');
        std::string scheme =
            colon == std::string::npos ? "" : toLowerASCII(server.substr(0, colon));
        if (scheme == "http") {
            QVLOG(QVLogSectionConfiguration, QVLogLevelWarning,
                  "Tailscale control server uses cleartext HTTP");
            QVLOG(QVLogSectionConfiguration, QVLogLevelTrace,
                  "Tailscale cleartext control server: %s", server.c_str());
        }
    }
}

bool QVConfiguration::tailscaleConfigured() const {
    return tailscaleConfig && tailscaleConfig->authKeyUsable();
}

bool QVConfiguration::tailscaleReferencedByRules() const {
    auto isTailscale = [](const std::string& name) { return toUpperASCII(name) == "TAILSCALE"; };
    for (const auto& rule : rules)
        if (rule && !rule->synthetic && isTailscale(rule->direction)) return true;
    for (const auto& group : policyGroups) {
        if (!group) continue;
        for (const auto& member : group->policyNames)
            if (isTailscale(member)) return true;
        if (group->type == QVPolicyGroupTypeSSID) {
            for (const auto& [selector, policy] : group->SSIDPolicy)
                if (isTailscale(policy)) return true;
            if (isTailscale(group->defaultPolicyName) || isTailscale(group->cellularPolicyName))
                return true;
        }
    }
    return false;
}

bool QVConfiguration::tailscaleExitNodeUnrouted() const {
    if (!tailscaleConfigured()) return false;
    if (tailscaleConfig->exitNode.empty()) return false;
    return !tailscaleReferencedByRules();
}
