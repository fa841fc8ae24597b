// Rule-set and domain-set lines: many lines that share the policy of the rule
// naming the set, parsed without line preparation or detail logging.

#include "QVNetworkUtils.h"
#include "QVRule.h"
#include "QVRuleSupport.h"

using namespace qv::detail;

bool QVRule::initWithFastString(std::string_view text, std::string_view policy) {
    resetParsedFields();
    initWithNoCommentString("");
    oriString.clear();
    comment.reset();
    lineNum = 0;
    std::string u = ruleRemoveSpaces(text);

    auto comma = u.find(',');
    if (comma == std::string::npos) {
        // A bare address block stands for an IP-CIDR line.
        ipcidr_.reset(ruleParseBlock(u));
        if (!ipcidr_) return false;
        type_ = QVRuleTypeIPCIDR;
        content_ = u;
        direction = std::string(policy);
        return true;
    }

    std::string keyword = ruleUpper(std::string_view(u).substr(0, comma));
    std::string value = u.substr(comma + 1);
    if (value.find(',') != std::string::npos) {
        // Options are dropped from the end only; anything else stays part
        // of the value.
        std::vector<std::string> pieces = ruleSplit(value, ',');
        while (pieces.size() > 1 && qv_rule_is_trailing_option(pieces.back())) pieces.pop_back();
        value = ruleJoin(pieces, ",");
    }
    content_ = value;
    direction = std::string(policy);

    if (keyword == "AND" || keyword == "OR" || keyword == "NOT" || keyword == "DOMAIN-SET" ||
        keyword == "SCRIPT" || keyword == "FINAL") {
        return false;
    }
    auto has = [&](std::string_view name) { return u.find(name) != std::string::npos; };

    if (keyword == "RULE-SET") {
        std::string lower = ruleLower(value);
        if (lower != "system" && lower != "lan") {
            warn("RULE-SET Rule parser fail, unknown rule set");
            return false;
        }
        type_ = QVRuleTypeRuleSet;
        content_ = lower == "system" ? "SYSTEM" : "LAN";
    } else {
        if (keyword == "IP-CIDR" || keyword == "IP-CIDR6" || keyword == "IP-ASN") {
            auto cut = value.find(',');
            if (cut != std::string::npos) value.resize(cut);
            content_ = value;
        }
        bool handled = false;
        bool urlFormDone = false;
        if (!applyKindStep(keyword, {keyword, value}, true, &handled, &urlFormDone)) return false;
    }

    switch (type_) {
        case QVRuleTypeDomain:
        case QVRuleTypeDomainSuffix:
        case QVRuleTypeDomainKeyword:
        case QVRuleTypeDomainWildcard:
        case QVRuleTypeDomainRegex:
            forceRemoteDNS_ = has("force-remote-dns");
            extendedMatching_ = has("extended-matching");
            break;
        case QVRuleTypeIPCIDR:
        case QVRuleTypeGEOIP:
        case QVRuleTypeIPASN:
            noResolve_ = has("no-resolve");
            break;
        case QVRuleTypeUserAgent:
        case QVRuleTypeURLRegex:
        case QVRuleTypeProcessName:
        case QVRuleTypeProcessPath:
        case QVRuleTypeProcessNameRegex:
            forceRemoteDNS_ = has("force-remote-dns");
            break;
        default:
            break;
    }
    preMatching_ = qv_rule_is_reject_policy(direction) && has("pre-matching");
    return true;
}

void QVRule::initWithFastDomainSetValue(std::string_view value, std::string_view policy) {
    resetParsedFields();
    initWithNoCommentString("");
    oriString.clear();
    comment.reset();
    lineNum = 0;
    direction = std::string(policy);
    if (ruleStartsWith(value, "+.")) {
        type_ = QVRuleTypeDomainSuffix;
        content_ = ruleLower(value.substr(2));
        regexContent = "." + content_;
    } else if (ruleStartsWith(value, ".")) {
        type_ = QVRuleTypeDomainSuffix;
        content_ = std::string(value.substr(1));
        regexContent = ruleLower(value);
    } else {
        type_ = QVRuleTypeDomain;
        content_ = ruleLower(value);
    }
}
