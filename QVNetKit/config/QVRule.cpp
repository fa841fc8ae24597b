// The full rule-line parser, the trailing options and the run-time fields.

#include "QVRule.h"

#include <algorithm>
#include <array>
#include <cinttypes>

#include "QVNetworkUtils.h"
#include "QVRegularExpression.h"
#include "QVRuleExpression.h"
#include "QVRuleSupport.h"
#include "QVUtils.h"
#include "cidr_addr.h"

using namespace qv::detail;

namespace {

constexpr double kDefaultNotificationInterval = 300;

const std::array<std::string_view, 13> kProtocols = {
    "HTTP",    "HTTPS", "TLS", "TCP",  "UDP", "QUIC", "STUN",
    "MTPROTO", "DNS",   "DOH", "DOH3", "DOQ", "DOT",
};

bool isURLValue(std::string_view value) {
    std::string lower = ruleLower(value);
    return ruleStartsWith(lower, "http://") || ruleStartsWith(lower, "https://");
}

bool startsWithOption(std::string_view option, std::string_view prefix) {
    return option.size() >= prefix.size() &&
           ruleEqualsIgnoreCase(option.substr(0, prefix.size()), prefix);
}

}  // namespace

void QVRule::CidrDeleter::operator()(cidr_addr* block) const { cidr_addr_free(block); }

QVRule::QVRule() = default;
QVRule::~QVRule() = default;

std::shared_ptr<QVAdapterFactoryProtocol> QVRule::directionFactory() const {
    std::lock_guard lock(runtimeMutex_);
    return directionFactory_;
}

void QVRule::setDirectionFactory(std::shared_ptr<QVAdapterFactoryProtocol> factory) {
    std::lock_guard lock(runtimeMutex_);
    directionFactory_ = std::move(factory);
}

std::string QVRule::ruleSetMark() const {
    std::lock_guard lock(runtimeMutex_);
    return ruleSetMark_;
}

void QVRule::setRuleSetMark(std::string mark) {
    std::lock_guard lock(runtimeMutex_);
    ruleSetMark_ = std::move(mark);
}

void QVRule::resetParsedFields() {
    type_ = 0;
    content_.clear();
    noResolve_ = forceRemoteDNS_ = extendedMatching_ = preMatching_ = dnsFailed_ = false;
    updateInterval_ = 0;
    notificationText_.reset();
    notificationInterval_ = 0;
    subnetKey_ = 0;
    portRanges_.clear();
    inboundAlternatives_.clear();
    processNamePathPattern_.reset();
    ipcidr_.reset();
    matchExpression_.reset();
    direction.clear();
    subRules.clear();
    regexContent.clear();
    regex.reset();
    error.reset();
}

void QVRule::warn(const char* message) {
    // The refusal reason also stays on the (discarded) object, so that
    // callers holding it can show why the line was refused.
    error = std::string(message);
    QVLOG_SOURCE(*this, QVLogLevelWarning, "%s", message);
}

std::shared_ptr<QVRule> QVRule::createWithFastString(std::string_view text,
                                                     std::string_view direction) {
    auto rule = std::make_shared<QVRule>();
    if (!rule->initWithFastString(text, direction)) return nullptr;
    return rule;
}

std::shared_ptr<QVRule> QVRule::createWithFastDomainSetValue(std::string_view value,
                                                             std::string_view direction) {
    auto rule = std::make_shared<QVRule>();
    rule->initWithFastDomainSetValue(value, direction);
    return rule;
}

// ---- Full parser ----

bool QVRule::initWithString(std::string_view text) {
    resetParsedFields();
    if (!QVLine::initWithString(text)) return false;
    notificationInterval_ = kDefaultNotificationInterval;

    std::vector<std::string> fields = ruleSplit(string, ',');
    if (fields.empty()) return false;
    std::string keyword = ruleUpper(fields[0]);

    if (keyword == "AND" || keyword == "OR" || keyword == "NOT") {
        std::string_view prepared = string;
        return _initLogicalWithType(keyword, prepared);
    }

    bool policyOptional = keyword == "FINAL" || keyword == "RULE-SET" || keyword == "DOMAIN-SET";
    // A line needs a value and, except for the three kinds above, a policy;
    // those three still need a value, which is checked here as well.
    if (fields.size() <= 2 && (!policyOptional || fields.size() < 2)) {
        warn("Rule entry has too few fields");
        QVLOG_SOURCE(*this, QVLogLevelTrace, "Rule parser field count=%lu detail=%s",
                     static_cast<unsigned long>(fields.size()), oriString.c_str());
        return false;
    }

    noResolve_ = false;
    content_ = fields[1];
    if (content_.empty()) {
        warn("Rule entry has empty content");
        QVLOG_SOURCE(*this, QVLogLevelTrace, "Rule parser detail: %s", oriString.c_str());
        return false;
    }

    bool handled = false;
    bool urlFormDone = false;
    if (!applyKindStep(keyword, fields, false, &handled, &urlFormDone)) {
        if (!handled) {
            // The type word as written (letters, digits, '-' and '_', at most
            // 32), so a mistyped one can be spotted in the message.
            std::string word;
            for (char c : ruleTrim(fields[0])) {
                bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '_';
                if (!ok || word.size() >= 32) break;
                word += c;
            }
            warn(("Rule entry has an unknown type: '" + word + "'").c_str());
            QVLOG_SOURCE(*this, QVLogLevelTrace, "Rule parser type=%s detail=%s", keyword.c_str(),
                         oriString.c_str());
        }
        return false;
    }
    if (urlFormDone) return true;

    size_t policyIndex = type_ == QVRuleTypeFinal ? 1 : 2;
    if (policyIndex >= fields.size()) {
        // RULE-SET with a name or SYSTEM/LAN and nothing after it.
        warn("Rule entry has too few fields");
        QVLOG_SOURCE(*this, QVLogLevelTrace, "Rule parser field count=%lu detail=%s",
                     static_cast<unsigned long>(fields.size()), oriString.c_str());
        return false;
    }
    direction = fields[policyIndex];

    for (size_t i = policyIndex + 1; i < fields.size(); ++i) {
        std::string option = ruleLower(ruleTrim(fields[i]));
        if (option == "no-resolve") {
            if (type_ == QVRuleTypeIPCIDR || type_ == QVRuleTypeGEOIP ||
                type_ == QVRuleTypeRuleSet || type_ == QVRuleTypeDomainSet ||
                type_ == QVRuleTypeIPASN) {
                noResolve_ = true;
            }
        } else if (option == "force-remote-dns") {
            if (takesForceRemoteDNS(type_)) forceRemoteDNS_ = true;
        } else if (option == "requires-resolve") {
            // Accepted; resolution is the default already.
        } else {
            _applyTrailingOption(fields[i]);
        }
    }
    return true;
}

bool QVRule::applyKindStep(const std::string& keyword, const std::vector<std::string>& fields,
                           bool fast, bool* handled, bool* urlFormDone) {
    *handled = true;
    const std::string value = fields[1];
    auto compile = [&](const std::string& pattern, const char* message) {
        regex = QVRegularExpression::create(pattern, QVRegularExpression::CaseInsensitive);
        if (!regex) {
            warn(message);
            return false;
        }
        matchExpression_ = RuleExpression::compile(pattern);
        return true;
    };

    if (keyword == "DOMAIN") {
        type_ = QVRuleTypeDomain;
        content_ = ruleLower(value);
    } else if (keyword == "DOMAIN-SUFFIX") {
        type_ = QVRuleTypeDomainSuffix;
        content_ = ruleLower(value);
        regexContent = "." + content_;
    } else if (keyword == "DOMAIN-KEYWORD" || keyword == "DOMAIN-MATCH") {
        type_ = QVRuleTypeDomainKeyword;
        content_ = ruleLower(value);
    } else if (keyword == "DOMAIN-WILDCARD") {
        type_ = QVRuleTypeDomainWildcard;
        content_ = ruleLower(value);
        std::string anchored(1, '^');
        anchored += QVUtils::regexForWildcard(content_);
        anchored.push_back('$');
        regexContent = std::move(anchored);
        if (!compile(regexContent, "DOMAIN-WILDCARD Rule parser fail, illegal pattern")) {
            return false;
        }
    } else if (keyword == "DOMAIN-REGEX") {
        type_ = QVRuleTypeDomainRegex;
        content_ = ruleLowerKeepingEscapes(value);
        if (!compile(content_, "DOMAIN-REGEX Rule parser fail, illegal regex")) return false;
        regexContent = content_;
    } else if (keyword == "IP-CIDR" || keyword == "IP-CIDR6") {
        type_ = QVRuleTypeIPCIDR;
        ipcidr_.reset(ruleParseBlock(value));
        if (!ipcidr_) {
            warn("IP-CIDR Rule parser fail, IP-CIDR format error");
            return false;
        }
    } else if (keyword == "GEOIP") {
        type_ = QVRuleTypeGEOIP;
        content_ = ruleUpper(value);
        if (content_ != "UNKNOWN" && !qv_rule_is_country_code(content_)) {
            warn("GEOIP Rule parser fail, illegal country code");
            return false;
        }
    } else if (keyword == "USER-AGENT") {
        type_ = QVRuleTypeUserAgent;
        regexContent = QVUtils::regexForWildcard(value);
        if (!compile(regexContent, "USER-AGENT Rule parser fail, illegal regex")) return false;
    } else if (keyword == "URL-REGEX") {
        type_ = QVRuleTypeURLRegex;
        if (!compile(value, "URL-REGEX Rule parser fail, illegal regex")) return false;
        regexContent = QVUtils::regexForWildcard(value);
    } else if (keyword == "PROCESS-NAME") {
        type_ = QVRuleTypeProcessName;
        processNamePathPattern_ = qv_rule_process_path_pattern(value);
        regexContent = QVUtils::regexForWildcard(processNamePathPattern_.value_or(value));
        matchExpression_ = RuleExpression::compile(regexContent);
    } else if (keyword == "PROCESS-PATH") {
        type_ = QVRuleTypeProcessPath;
        regexContent = QVUtils::regexForWildcard(value);
        matchExpression_ = RuleExpression::compile(regexContent);
    } else if (keyword == "PROCESS-NAME-REGEX") {
        type_ = QVRuleTypeProcessNameRegex;
        if (!compile(value, "PROCESS-NAME-REGEX Rule parser fail, illegal regex")) return false;
        regexContent = value;
    } else if (keyword == "PROTOCOL" || keyword == "NETWORK") {
        type_ = QVRuleTypeProtocol;
        content_ = ruleUpper(value);
        if (std::find(kProtocols.begin(), kProtocols.end(), content_) == kProtocols.end()) {
            warn("Unknown rule protocol");
            return false;
        }
    } else if (keyword == "IP-ASN") {
        type_ = QVRuleTypeIPASN;
        std::string rest = value;
        if (rest.size() > 2 && ruleEqualsIgnoreCase(rest.substr(0, 2), "AS")) rest = rest.substr(2);
        if (ruleUpper(rest) == "UNKNOWN") {
            content_ = "UNKNOWN";
        } else {
            int64_t n = ruleIntegerValue(rest);
            std::string decimal = std::to_string(n);
            if (n < 1 || decimal != rest) {
                warn("IP-ASN Rule parser fail, illegal ASN");
                return false;
            }
            content_ = decimal;
        }
    } else if (keyword == "SUBNET") {
        type_ = QVRuleTypeSubnet;
        auto colon = value.find(':');
        if (colon == std::string::npos) {
            warn("SUBNET Rule parser fail, missing colon separator");
            return false;
        }
        std::string key = ruleUpper(value.substr(0, colon));
        std::string selector = value.substr(colon + 1);
        if (selector.empty()) {
            warn("SUBNET Rule parser fail, empty value");
            return false;
        }
        if (key == "TYPE") {
            subnetKey_ = QVRuleSubnetKeyType;
        } else if (key == "BSSID") {
            subnetKey_ = QVRuleSubnetKeyBSSID;
        } else if (key == "SSID") {
            subnetKey_ = QVRuleSubnetKeySSID;
        } else if (key == "ROUTER") {
            subnetKey_ = QVRuleSubnetKeyRouter;
        } else if (key == "MCCMNC") {
            subnetKey_ = QVRuleSubnetKeyMCCMNC;
            if (!fast) {
                QVLOG_SOURCE(*this, QVLogLevelNotify,
                             "SUBNET rule selector MCCMNC: is not supported and never matches");
            }
        } else {
            warn("Invalid subnet rule key");
            return false;
        }
        content_ = selector;
    } else if (keyword == "HOSTNAME-TYPE") {
        type_ = QVRuleTypeHostnameType;
        auto kind = qv_rule_hostname_type_value(value);
        if (!kind) {
            warn(
                "HOSTNAME-TYPE Rule parser fail, value must be A, AAAA, IPv4, IPv6, DOMAIN or "
                "SIMPLE");
            return false;
        }
        content_ = *kind;
    } else if (keyword == "IN-TYPE") {
        type_ = QVRuleTypeInType;
        content_ = ruleUpper(value);
        inboundAlternatives_ = qv_rule_split_alternatives(content_);
    } else if (keyword == "IN-USER") {
        type_ = QVRuleTypeInUser;
        inboundAlternatives_ = qv_rule_split_alternatives(value);
    } else if (keyword == "IN-NAME") {
        type_ = QVRuleTypeInName;
    } else if (keyword == "SCRIPT") {
        type_ = QVRuleTypeScript;
    } else if (keyword == "DEST-PORT" || keyword == "DST-PORT" || keyword == "SRC-PORT" ||
               keyword == "IN-PORT") {
        const char* message = "DEST-PORT Rule parser fail, illegal port number";
        type_ = QVRuleTypeDestPort;
        if (keyword == "SRC-PORT") {
            type_ = QVRuleTypeSrcPort;
            message = "SRC-PORT Rule parser fail, illegal port number";
        } else if (keyword == "IN-PORT") {
            type_ = QVRuleTypeInPort;
            message = "IN-PORT Rule parser fail, illegal port number";
        }
        auto ranges = qv_rule_parse_port_ranges(value);
        if (!ranges) {
            warn(message);
            return false;
        }
        portRanges_ = std::move(*ranges);
    } else if (keyword == "SRC-IP") {
        type_ = QVRuleTypeSrcIP;
        if (QVNetworkUtils::isIPv4(value) || QVNetworkUtils::isIPv6(value)) {
            content_ = ruleLower(value);
        } else if (QVNetworkUtils::LIBCIDR_isIPCIDR(value)) {
            ipcidr_.reset(ruleParseBlock(value));
            if (!ipcidr_) {
                warn("Invalid source IP rule");
                return false;
            }
        } else {
            warn("SRC-IP Rule parser fail, illegal IP");
            return false;
        }
    } else if (keyword == "RULE-SET" || keyword == "DOMAIN-SET") {
        bool isRuleSet = keyword == "RULE-SET";
        type_ = isRuleSet ? QVRuleTypeRuleSet : QVRuleTypeDomainSet;
        updateInterval_ = -1;
        const char* unknown = isRuleSet ? "RULE-SET Rule parser fail, unknown rule set"
                                        : "DOMAIN-SET Rule parser fail, unknown rule set";
        std::string lower = ruleLower(value);
        if (isRuleSet && (lower == "system" || lower == "lan")) {
            content_ = lower == "system" ? "SYSTEM" : "LAN";
        } else if (isURLValue(value)) {
            // URL values are read from the line as written, so that the
            // fields after them keep their own comments.
            std::vector<std::string> original = ruleSplit(oriString, ',');
            if (original.size() <= 2) {
                warn(unknown);
                return false;
            }
            content_ = ruleRemoveSpaces(original[1]);
            _applyDirectionAndTrailingOptionsFromOriginalFields(original);
            *urlFormDone = true;
        } else if (isRuleSet) {
            content_ = QVUtils::stringByRemovingFirstAndLastSpace(value);
        } else {
            warn(unknown);
            return false;
        }
    } else if (keyword == "FINAL") {
        type_ = QVRuleTypeFinal;
        content_ = value;
    } else {
        *handled = false;
        return false;
    }
    return true;
}

void QVRule::_applyDirectionAndTrailingOptionsFromOriginalFields(
    const std::vector<std::string>& fields) {
    if (fields.size() > 2) {
        QVLine policy;
        policy.initWithString(fields[2]);
        direction = policy.string;
        if (policy.comment) comment = policy.comment;
    }
    for (size_t i = 3; i < fields.size(); ++i) {
        QVLine option;
        option.initWithString(fields[i]);
        if (option.comment) comment = option.comment;
        if (!option.string.empty()) _applyTrailingOption(option.string);
    }
}

bool QVRule::_applyTrailingOption(std::string_view option) {
    if (option.empty()) return true;
    std::string_view written = ruleTrim(option);
    std::string lower = ruleLower(written);
    if (lower == "extended-matching") {
        extendedMatching_ = true;
    } else if (lower == "pre-matching") {
        if (qv_rule_is_reject_policy(direction)) preMatching_ = true;
    } else if (lower == "no-resolve") {
        noResolve_ = true;
    } else if (lower == "force-remote-dns") {
        forceRemoteDNS_ = true;
    } else if (lower == "requires-resolve") {
        noResolve_ = false;
    } else if (lower == "dns-failed") {
        if (type_ == QVRuleTypeFinal) dnsFailed_ = true;
    } else if (startsWithOption(written, "notification-text=")) {
        std::string text = qv_rule_clean_option_value(
            written.substr(std::string_view("notification-text=").size()));
        if (text.empty()) {
            notificationText_.reset();
        } else {
            notificationText_ = std::move(text);
        }
    } else if (startsWithOption(written, "notification-interval=")) {
        double interval =
            ruleDoubleValue(written.substr(std::string_view("notification-interval=").size()));
        notificationInterval_ = interval > 0 ? interval : kDefaultNotificationInterval;
    } else if (startsWithOption(written, "update-interval=")) {
        if (type_ == QVRuleTypeRuleSet || type_ == QVRuleTypeDomainSet) {
            updateInterval_ =
                ruleIntegerValue(written.substr(std::string_view("update-interval=").size()));
        }
    } else if (startsWithOption(written, "always-capture=")) {
        // Accepted for compatibility; capture is decided elsewhere.
    } else {
        return false;
    }
    return true;
}
