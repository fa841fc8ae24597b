// Whether one rule matches one connection. Reads only: neither the rule nor
// the session changes, so any number of threads may ask at once.

#include <algorithm>
#include <atomic>

#include "QVConnectSession.h"
#include "QVNetworkUtils.h"
#include "QVRegularExpression.h"
#include "QVRule.h"
#include "QVRuleExpression.h"
#include "QVRuleSupport.h"

using namespace qv::detail;

namespace qv::detail {
std::shared_ptr<QVRuleNestedMatchResolver> currentNestedMatchResolver();
}

namespace {

// Read on every address match, so no lock: the lookup lives as long as the
// process.
std::atomic<QVRuleAddressLookup*> gAddressLookup{nullptr};

// Hosts are mostly names, and parsing one as an address costs more than the
// rest of the test. An address text is digits and dots (IPv4) or holds a
// colon (IPv6, bracketed or with a zone), so any other name is no address.
bool hostIsAddress(std::string_view host) {
    const bool v4Characters = std::all_of(
        host.begin(), host.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
    if (!v4Characters && host.find(':') == std::string_view::npos) return false;
    return QVNetworkUtils::dnsRecordTypeForAddress(host).has_value();
}

}  // namespace

bool QVRule::wholeMatch(std::string_view text, std::string_view pattern) const {
    if (matchExpression_ && matchExpression_->pattern() == pattern) {
        return matchExpression_->matchesWholeText(text);
    }
    return RuleExpression::patternMatchesWholeText(pattern, text);
}

bool QVRule::matchesHostText(std::string_view host) const {
    switch (type_) {
        case QVRuleTypeDomain:
            return host == content_;
        case QVRuleTypeDomainSuffix:
            return ruleEndsWith(host, regexContent) || host == content_;
        case QVRuleTypeDomainKeyword:
            return host.find(content_) != std::string_view::npos;
        case QVRuleTypeDomainWildcard:
        case QVRuleTypeDomainRegex:
            return regex && wholeMatch(host, regex->pattern());
        default:
            return false;
    }
}

bool QVRule::matchesDomainKinds(const QVConnectSession& session) const {
    const std::string& host = session.host();
    if (host.empty()) return false;
    if (!session.oriIsIP && matchesHostText(host)) return true;
    if (extendedMatching_) {
        // The request's own Host field, as sent (no case folding).
        auto field = session.HTTPheaderField("Host");
        if (field) {
            auto headerHost = qv_rule_host_from_host_header(*field);
            if (headerHost && !headerHost->empty() && matchesHostText(*headerHost)) return true;
        }
    }
    return false;
}

void qv_rule_set_address_lookup(QVRuleAddressLookup* lookup) {
    gAddressLookup.store(lookup, std::memory_order_release);
}

bool QVRule::matchesAddressKinds(const QVConnectSession& session) const {
    // A no-resolve rule never uses an address that resolution produced.
    if (noResolve_ && !session.oriIsIP && !session.ipAddressFromDestination) return false;
    const std::string& address = session.ipAddress;
    if (address.empty()) return false;
    switch (type_) {
        case QVRuleTypeIPCIDR:
            return QVNetworkUtils::LIBCIDR_IPCIDR(ipcidr_.get(), address);
        case QVRuleTypeGEOIP: {
            auto* lookup = gAddressLookup.load(std::memory_order_acquire);
            auto code = lookup ? lookup->countryCode(address) : std::nullopt;
            if (content_ == "UNKNOWN") return !code || code->empty();
            return code && *code == content_;
        }
        case QVRuleTypeIPASN: {
            auto* lookup = gAddressLookup.load(std::memory_order_acquire);
            auto asn = lookup ? lookup->asn(address) : std::nullopt;
            if (content_ == "UNKNOWN") return !asn || *asn == 0;
            return asn && int64_t(*asn) == ruleIntegerValue(content_);
        }
        default:
            return false;
    }
}

bool QVRule::canHandleSession(const QVConnectSession& session, bool nested) const {
    switch (type_) {
        case QVRuleTypeDomain:
        case QVRuleTypeDomainSuffix:
        case QVRuleTypeDomainKeyword:
        case QVRuleTypeDomainWildcard:
        case QVRuleTypeDomainRegex:
            return matchesDomainKinds(session);

        case QVRuleTypeIPCIDR:
        case QVRuleTypeGEOIP:
        case QVRuleTypeIPASN:
            return matchesAddressKinds(session);

        case QVRuleTypeSrcIP:
            if (session.src_ip.empty()) return false;
            if (ipcidr_) return QVNetworkUtils::LIBCIDR_IPCIDR(ipcidr_.get(), session.src_ip);
            return session.src_ip == content_;

        case QVRuleTypeDestPort:
            return qv_rule_port_in_ranges(portRanges_, session.port);
        case QVRuleTypeSrcPort:
            return qv_rule_port_in_ranges(portRanges_, session.src_port);
        case QVRuleTypeInPort:
            return qv_rule_port_in_ranges(portRanges_, session.proxy_port);

        case QVRuleTypeUserAgent: {
            auto agent = session.HTTPheaderField("User-Agent");
            if (!agent || agent->empty()) return false;
            return wholeMatch(*agent, regex ? std::string_view(regex->pattern()) : regexContent);
        }
        case QVRuleTypeURLRegex:
            if (session.matchURL.empty()) return false;
            return wholeMatch(session.matchURL,
                              regex ? std::string_view(regex->pattern()) : regexContent);

        case QVRuleTypeProcessName:
            if (processNamePathPattern_) {
                if (session.processPath.empty()) return false;
                return wholeMatch(session.processPath, regexContent);
            }
            if (session.processName.empty()) return false;
            return wholeMatch(session.processName, regexContent);
        case QVRuleTypeProcessPath:
            if (session.processPath.empty()) return false;
            return wholeMatch(session.processPath, regexContent);
        case QVRuleTypeProcessNameRegex:
            if (session.processName.empty() || !regex) return false;
            return wholeMatch(session.processName, regex->pattern());

        case QVRuleTypeProtocol: {
            if (content_.empty()) return false;
            if (ruleEqualsIgnoreCase(content_, "TCP")) return session.transport == 1;
            if (ruleEqualsIgnoreCase(content_, "UDP")) return session.transport == 2;
            const std::string& detected = session.detectedProtocol;
            if (detected.empty()) return false;
            if (ruleEqualsIgnoreCase(content_, detected)) return true;
            return content_ == "HTTPS" && ruleEqualsIgnoreCase(detected, "tls");
        }

        case QVRuleTypeSubnet: {
            const std::string* field = nullptr;
            switch (subnetKey_) {
                case QVRuleSubnetKeyType:
                    field = &session.networkType;
                    break;
                case QVRuleSubnetKeyBSSID:
                    field = &session.wifiBSSID;
                    break;
                case QVRuleSubnetKeySSID:
                    field = &session.wifiSSID;
                    break;
                case QVRuleSubnetKeyRouter:
                    field = &session.routerIP;
                    break;
                default:
                    return false;  // MCCMNC is not available here
            }
            if (field->empty()) return false;
            return ruleUpper(*field) == ruleUpper(content_);
        }

        case QVRuleTypeHostnameType: {
            if (content_ == "DOMAIN" || content_ == "SIMPLE") {
                const std::string& host = session.host();
                if (host.empty()) return false;
                if (hostIsAddress(host)) return false;
                if (content_ == "DOMAIN") return true;
                return host.find('.') == std::string::npos;
            }
            if (session.dnsRecordType.empty()) return false;
            return ruleUpper(session.dnsRecordType) == content_;
        }

        case QVRuleTypeInType: {
            if (session.inboundType.empty()) return false;
            std::string upper = ruleUpper(session.inboundType);
            for (const auto& alternative : inboundAlternatives_) {
                if (upper == alternative) return true;
            }
            return false;
        }
        case QVRuleTypeInUser:
            if (session.inboundUser.empty()) return false;
            for (const auto& alternative : inboundAlternatives_) {
                if (session.inboundUser == alternative) return true;
            }
            return false;
        case QVRuleTypeInName:
            if (session.inboundName.empty()) return false;
            return session.inboundName == content_;

        case QVRuleTypeAnd:
            if (subRules.empty()) return false;
            for (const auto& sub : subRules) {
                if (!sub || !sub->canHandleSession(session, true)) return false;
            }
            return true;
        case QVRuleTypeOr:
            for (const auto& sub : subRules) {
                if (sub && sub->canHandleSession(session, true)) return true;
            }
            return false;
        case QVRuleTypeNot:
            if (subRules.size() != 1 || !subRules[0]) return false;
            return !subRules[0]->canHandleSession(session, true);

        case QVRuleTypeRuleSet:
        case QVRuleTypeDomainSet: {
            // Top-level sets are evaluated by the rule manager itself.
            if (!nested) return false;
            auto resolver = currentNestedMatchResolver();
            return resolver && resolver->nestedRuleSetRule(*this, session);
        }
        case QVRuleTypeScript: {
            // Top-level scripts run in the rule manager, which asks here first.
            if (!nested) return true;
            auto resolver = currentNestedMatchResolver();
            return resolver && resolver->nestedScriptRule(*this, session);
        }

        case QVRuleTypeFinal:
        default:
            return false;
    }
}
