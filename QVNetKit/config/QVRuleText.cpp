// Writing rules back as profile lines and short descriptions; equality and
// copies.

#include <array>
#include <cstdio>

#include "QVRule.h"
#include "QVRuleSupport.h"

using namespace qv::detail;

namespace {

constexpr std::array<std::string_view, 30> kRuleTypeNames = {
    "DOMAIN",
    "DOMAIN-SUFFIX",
    "DOMAIN-KEYWORD",
    "IP-CIDR",
    "GEOIP",
    "USER-AGENT",
    "URL-REGEX",
    "PROCESS-NAME",
    "DEST-PORT",
    "SRC-IP",
    "IN-PORT",
    "RULE-SET",
    "DOMAIN-SET",
    "SRC-PORT",
    "DOMAIN-WILDCARD",
    "DOMAIN-REGEX",
    "PROCESS-PATH",
    "PROTOCOL",
    "AND",
    "OR",
    "NOT",
    "IP-ASN",
    "SUBNET",
    "PROCESS-NAME-REGEX",
    "HOSTNAME-TYPE",
    "IN-TYPE",
    "IN-USER",
    "IN-NAME",
    "SCRIPT",
    "FINAL",
};

constexpr std::array<std::string_view, 5> kSubnetKeyNames = {"TYPE", "BSSID", "SSID", "ROUTER",
                                                             "MCCMNC"};

std::string formatInterval(double seconds) {
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%.0f", seconds);
    return buf;
}

}  // namespace

std::string QVRule::nameForRuleType(uint64_t type) {
    if (type >= kRuleTypeNames.size()) return {};
    return std::string(kRuleTypeNames[type]);
}

std::optional<std::string> QVRule::subnetSelector() const {
    if (type_ != QVRuleTypeSubnet) return std::nullopt;
    std::string key = subnetKey_ < kSubnetKeyNames.size() ? std::string(kSubnetKeyNames[subnetKey_])
                                                          : std::string();
    return key + ":" + content_;
}

bool QVRule::takesForceRemoteDNS(uint64_t type) {
    switch (type) {
        case QVRuleTypeDomain:
        case QVRuleTypeDomainSuffix:
        case QVRuleTypeDomainKeyword:
        case QVRuleTypeUserAgent:
        case QVRuleTypeURLRegex:
        case QVRuleTypeProcessName:
        case QVRuleTypeDomainWildcard:
        case QVRuleTypeDomainRegex:
        case QVRuleTypeProcessPath:
        case QVRuleTypeProcessNameRegex:
            return true;
        default:
            return false;
    }
}

std::string QVRule::toString() const {
    const std::string name = nameForRuleType(type_);
    std::string out;
    switch (type_) {
        case QVRuleTypeIPCIDR:
        case QVRuleTypeGEOIP:
        case QVRuleTypeIPASN:
            out = name + "," + content_ + "," + direction;
            if (noResolve_) out += ",no-resolve";
            break;
        case QVRuleTypeSubnet:
            out = name + "," + subnetSelector().value_or(std::string()) + "," + direction;
            break;
        case QVRuleTypeRuleSet:
        case QVRuleTypeDomainSet:
            out = name + "," + content_ + "," + direction;
            if (updateInterval_ > 0) out += ",update-interval=" + std::to_string(updateInterval_);
            if (noResolve_) out += ",no-resolve";
            break;
        case QVRuleTypeAnd:
        case QVRuleTypeOr: {
            std::vector<std::string> parts;
            for (const auto& sub : subRules) {
                parts.push_back(sub ? qv_rule_strip_sub_marker(sub->toString()) : std::string());
            }
            out = name + ",((" + ruleJoin(parts, "),(") + "))," + direction;
            break;
        }
        case QVRuleTypeNot: {
            std::string part = !subRules.empty() && subRules[0]
                                   ? qv_rule_strip_sub_marker(subRules[0]->toString())
                                   : std::string();
            out = name + ",((" + part + "))," + direction;
            break;
        }
        case QVRuleTypeFinal:
            out = "FINAL," + direction;
            if (dnsFailed_) out += ",dns-failed";
            break;
        default:
            // The name and process types, DEST-PORT, SRC-IP, IN-PORT,
            // SRC-PORT, PROTOCOL, HOSTNAME-TYPE, IN-TYPE, IN-USER, IN-NAME,
            // SCRIPT
            out = name + "," + content_ + "," + direction;
            if (forceRemoteDNS_ && takesForceRemoteDNS(type_)) out += ",force-remote-dns";
            break;
    }
    if (extendedMatching_) out += ",extended-matching";
    if (preMatching_) out += ",pre-matching";
    if (notificationText_ && !notificationText_->empty()) {
        std::string text = *notificationText_;
        if (text.find(' ') != std::string::npos || text.find(',') != std::string::npos) {
            std::string escaped;
            for (char c : text) {
                if (c == ',') {
                    escaped += "%2C";
                } else {
                    escaped += c;
                }
            }
            text = "\"" + escaped + "\"";
        }
        out += ",notification-text=" + text;
        if (notificationInterval_ != 300) {
            out += ",notification-interval=" + formatInterval(notificationInterval_);
        }
    }
    if (comment && !comment->empty()) out += " // " + *comment;
    return out;
}

std::string QVRule::ruleInfo() const {
    switch (type_) {
        case QVRuleTypeSubnet:
            return "SUBNET " + subnetSelector().value_or(std::string());
        case QVRuleTypeAnd:
        case QVRuleTypeOr: {
            std::vector<std::string> parts;
            for (const auto& sub : subRules) parts.push_back(sub ? sub->ruleInfo() : std::string());
            return nameForRuleType(type_) + " (" + ruleJoin(parts, ", ") + ")";
        }
        case QVRuleTypeNot:
            return "NOT (" +
                   (!subRules.empty() && subRules[0] ? subRules[0]->ruleInfo() : std::string()) +
                   ")";
        case QVRuleTypeFinal:
            return "FINAL";
        case QVRuleTypeScript:
            return {};
        default:
            if (type_ >= kRuleTypeNames.size()) return {};
            return nameForRuleType(type_) + " " + content_;
    }
}

bool QVRule::isEqual(const QVRule& other) const {
    if (type_ != other.type_) return false;
    if (content_ != other.content_) return false;
    if (direction != other.direction) return false;
    if (subRules.size() != other.subRules.size()) return false;
    for (size_t i = 0; i < subRules.size(); ++i) {
        const auto& a = subRules[i];
        const auto& b = other.subRules[i];
        if (!a || !b || !a->isEqual(*b)) return false;
    }
    return true;
}

std::shared_ptr<QVLine> QVRule::copy() const { return copyRule(); }

std::shared_ptr<QVRule> QVRule::copyRule() const {
    auto line = QVLine::copy();
    auto rule = std::dynamic_pointer_cast<QVRule>(line);
    if (!rule) return nullptr;
    rule->noResolve_ = noResolve_;
    rule->forceRemoteDNS_ = forceRemoteDNS_;
    rule->extendedMatching_ = extendedMatching_;
    rule->preMatching_ = preMatching_;
    rule->updateInterval_ = updateInterval_;
    rule->portRanges_ = portRanges_;
    rule->inboundAlternatives_ = inboundAlternatives_;
    rule->processNamePathPattern_ = processNamePathPattern_;
    rule->notificationText_ = notificationText_;
    rule->dnsFailed_ = dnsFailed_;
    rule->notificationInterval_ = notificationInterval_;
    rule->synthetic = synthetic;
    rule->runtimeRegion = runtimeRegion;
    rule->setRuleSetMark(ruleSetMark());
    rule->direction = direction;
    rule->setDirectionFactory(directionFactory());
    rule->matchSource = matchSource;
    rule->ruleSetSource = ruleSetSource;
    rule->scriptRuleResult = scriptRuleResult;
    return rule;
}
