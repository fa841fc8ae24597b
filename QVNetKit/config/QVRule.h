#pragma once
// One routing rule of a profile: a kind, a value, the policy that a matching
// connection takes, and trailing options. Built from a profile line by the
// full parser (`initWithString`), from rule-set and domain-set lines by the
// fast constructors, and asked whether it matches a connection
// (`canHandleSession`). Logical rules (AND, OR, NOT) hold sub-rules.
//
// Nothing here throws: a line that cannot be parsed gives no rule and one
// warning line that names the reason.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QVLine.h"

class QVAdapterFactoryProtocol;
class QVConnectSession;
class QVRegularExpression;
struct cidr_addr;
namespace qv::detail {
class RuleExpression;
}

enum : uint64_t {
    QVRuleTypeDomain = 0,
    QVRuleTypeDomainSuffix = 1,
    QVRuleTypeDomainKeyword = 2,
    QVRuleTypeIPCIDR = 3,
    QVRuleTypeGEOIP = 4,
    QVRuleTypeUserAgent = 5,
    QVRuleTypeURLRegex = 6,
    QVRuleTypeProcessName = 7,
    QVRuleTypeDestPort = 8,
    QVRuleTypeSrcIP = 9,
    QVRuleTypeInPort = 10,
    QVRuleTypeRuleSet = 11,
    QVRuleTypeDomainSet = 12,
    QVRuleTypeSrcPort = 13,
    QVRuleTypeDomainWildcard = 14,
    QVRuleTypeDomainRegex = 15,
    QVRuleTypeProcessPath = 16,
    QVRuleTypeProtocol = 17,
    QVRuleTypeAnd = 18,
    QVRuleTypeOr = 19,
    QVRuleTypeNot = 20,
    QVRuleTypeIPASN = 21,
    QVRuleTypeSubnet = 22,
    QVRuleTypeProcessNameRegex = 23,
    QVRuleTypeHostnameType = 24,
    QVRuleTypeInType = 25,
    QVRuleTypeInUser = 26,
    QVRuleTypeInName = 27,
    QVRuleTypeScript = 28,
    QVRuleTypeFinal = 29,
};

// SUBNET selector keys.
enum : uint64_t {
    QVRuleSubnetKeyType = 0,
    QVRuleSubnetKeyBSSID = 1,
    QVRuleSubnetKeySSID = 2,
    QVRuleSubnetKeyRouter = 3,
    QVRuleSubnetKeyMCCMNC = 4,
};

// Ports first .. first + count - 1.
struct QVRulePortRange {
    int64_t first = 0;
    int64_t count = 0;
    friend bool operator==(const QVRulePortRange&, const QVRulePortRange&) = default;
};

// The nesting limit of logical rules, per thread.
inline constexpr int64_t QVRuleMaxLogicalDepth = 8;
// The policy name of sub-rules inside a logical rule.
inline constexpr std::string_view QVRuleSubRuleMarker = "__sub__";

class QVRule;

// Answers nested RULE-SET, DOMAIN-SET and SCRIPT sub-rules of logical rules;
// the rule manager adopts it.
class QVRuleNestedMatchResolver {
public:
    virtual ~QVRuleNestedMatchResolver() = default;
    virtual bool nestedRuleSetRule(const QVRule& rule, const QVConnectSession& session) = 0;
    virtual bool nestedScriptRule(const QVRule& rule, const QVConnectSession& session) = 0;
};

// Stores the process-wide resolver, held weakly; replaces an earlier one.
void qv_rule_set_nested_match_resolver(const std::weak_ptr<QVRuleNestedMatchResolver>& resolver);

// Answers the address lookups of GEOIP and IP-ASN rules from the databases
// the GeoIP service holds, which sits above the profile lines.
class QVRuleAddressLookup {
public:
    virtual ~QVRuleAddressLookup() = default;
    virtual std::optional<std::string> countryCode(std::string_view address) = 0;
    virtual std::optional<uint32_t> asn(std::string_view address) = 0;
};

// Stores the process-wide lookup, which must live as long as the process;
// replaces an earlier one. Without one every address is unknown, as with no
// database open.
void qv_rule_set_address_lookup(QVRuleAddressLookup* lookup);

class QVRule : public QVLine {
public:
    QVRule();
    ~QVRule() override;
    QVRule(const QVRule&) = delete;
    QVRule& operator=(const QVRule&) = delete;

    // ---- Construction ----
    using QVLine::initWithString;
    // The full parser of a profile rule line.
    bool initWithString(std::string_view text) override;
    // One rule-set line (KIND,value and options, no policy) with the set's
    // policy. No line preparation and no detail logging.
    bool initWithFastString(std::string_view text, std::string_view direction);
    // One domain-set entry ("+.name", ".name" or "name"); never fails.
    void initWithFastDomainSetValue(std::string_view value, std::string_view direction);

    static std::shared_ptr<QVRule> create(std::string_view text) {
        return createWithString<QVRule>(text);
    }
    static std::shared_ptr<QVRule> createWithFastString(std::string_view text,
                                                        std::string_view direction);
    static std::shared_ptr<QVRule> createWithFastDomainSetValue(std::string_view value,
                                                                std::string_view direction);

    // ---- Parsed fields (set only by the constructors) ----
    uint64_t type() const { return type_; }
    const std::string& content() const { return content_; }
    bool noResolve() const { return noResolve_; }
    bool forceRemoteDNS() const { return forceRemoteDNS_; }
    bool extendedMatching() const { return extendedMatching_; }
    bool preMatching() const { return preMatching_; }
    int64_t updateInterval() const { return updateInterval_; }  // -1 when not given
    bool dnsFailed() const { return dnsFailed_; }
    const std::optional<std::string>& notificationText() const { return notificationText_; }
    double notificationInterval() const { return notificationInterval_; }
    uint64_t subnetKey() const { return subnetKey_; }
    const std::vector<QVRulePortRange>& portRanges() const { return portRanges_; }
    const std::vector<std::string>& inboundAlternatives() const { return inboundAlternatives_; }
    const std::optional<std::string>& processNamePathPattern() const {
        return processNamePathPattern_;
    }
    const cidr_addr* ipcidr() const { return ipcidr_.get(); }
    // KEY:value of a SUBNET rule; nothing for other kinds.
    std::optional<std::string> subnetSelector() const;

    // ---- Read-write fields ----
    std::string direction;  // the policy name
    std::string matchSource;
    std::string ruleSetSource;
    std::string scriptRuleResult;
    bool synthetic = false;
    uint64_t runtimeRegion = 0;  // 0 profile, 1 front, 2 module
    std::vector<std::shared_ptr<QVRule>> subRules;
    std::string regexContent;
    std::shared_ptr<QVRegularExpression> regex;

    // Atomic: the rule manager rebinds these while other threads read them.
    std::shared_ptr<QVAdapterFactoryProtocol> directionFactory() const;
    void setDirectionFactory(std::shared_ptr<QVAdapterFactoryProtocol> factory);
    std::string ruleSetMark() const;
    void setRuleSetMark(std::string mark);

    // ---- Matching ----
    // Whether the rule matches the connection. `nested` is true only when a
    // logical rule asks its sub-rules. Reads only.
    bool canHandleSession(const QVConnectSession& session, bool nested = false) const;

    // ---- Text forms, equality, copies ----
    std::string toString() const override;
    std::string ruleInfo() const;
    static std::string nameForRuleType(uint64_t type);
    // The types matched on a name (or on what the application says), where
    // "force-remote-dns" can keep the name unresolved.
    static bool takesForceRemoteDNS(uint64_t type);
    // Same kind, value, policy and (recursively) sub-rules.
    bool isEqual(const QVRule& other) const;
    // Re-parses the text form, then carries over options and run-time fields.
    std::shared_ptr<QVLine> copy() const override;
    std::shared_ptr<QVRule> copyRule() const;

    // Single option steps, shared by the grammars.
    bool _applyTrailingOption(std::string_view option);
    void _applyDirectionAndTrailingOptionsFromOriginalFields(
        const std::vector<std::string>& fields);
    // Logical rules: the prepared line after the keyword is parsed here.
    bool _initLogicalWithType(std::string_view keyword, std::string_view rawString);
    static std::vector<std::string> splitLogicalSubRulesFromInner(std::string_view inner);

protected:
    std::shared_ptr<QVLine> newInstance() const override { return std::make_shared<QVRule>(); }

private:
    struct CidrDeleter {
        void operator()(cidr_addr* block) const;
    };

    void resetParsedFields();
    // The kind step shared by both parsers; false when the line is refused
    // (the warning is written). `handled` is false for an unknown keyword.
    // `fast` selects the rule-set line variant.
    bool applyKindStep(const std::string& keyword, const std::vector<std::string>& fields,
                       bool fast, bool* handled, bool* urlFormDone);
    void warn(const char* message);

    bool matchesDomainKinds(const QVConnectSession& session) const;
    bool matchesHostText(std::string_view host) const;
    bool matchesAddressKinds(const QVConnectSession& session) const;
    // Whole-text test of `pattern`, through the expression compiled at parse
    // time when it is that pattern.
    bool wholeMatch(std::string_view text, std::string_view pattern) const;

    uint64_t type_ = 0;
    std::string content_;
    bool noResolve_ = false;
    bool forceRemoteDNS_ = false;
    bool extendedMatching_ = false;
    bool preMatching_ = false;
    int64_t updateInterval_ = 0;
    bool dnsFailed_ = false;
    std::optional<std::string> notificationText_;
    double notificationInterval_ = 0;
    uint64_t subnetKey_ = 0;
    std::vector<QVRulePortRange> portRanges_;
    std::vector<std::string> inboundAlternatives_;
    std::optional<std::string> processNamePathPattern_;
    std::unique_ptr<cidr_addr, CidrDeleter> ipcidr_;
    // The budgeted matcher of the wildcard and expression kinds.
    std::shared_ptr<const qv::detail::RuleExpression> matchExpression_;

    mutable std::mutex runtimeMutex_;
    std::shared_ptr<QVAdapterFactoryProtocol> directionFactory_;
    std::string ruleSetMark_;
};

// ---- Value functions shared by the grammars ----

// The REJECT-family name of a policy (trimmed, upper-cased), or nothing.
std::optional<std::string> qv_rule_reject_policy_name(std::string_view policy);
bool qv_rule_is_reject_policy(std::string_view policy);
// "80/443/>=8000/1000-2000" into ranges; nothing when any item is bad.
std::optional<std::vector<QVRulePortRange>> qv_rule_parse_port_ranges(std::string_view text);
bool qv_rule_parse_port_number(std::string_view text, int64_t* number);
std::vector<std::string> qv_rule_split_alternatives(std::string_view text);
std::optional<std::string> qv_rule_process_path_pattern(std::string_view text);
std::optional<std::string> qv_rule_hostname_type_value(std::string_view text);
std::string qv_rule_clean_option_value(std::string_view text);
bool qv_rule_is_trailing_option(std::string_view text);
std::string qv_rule_strip_sub_marker(std::string_view text);
std::optional<std::string> qv_rule_host_from_host_header(std::string_view value);
bool qv_rule_port_in_ranges(const std::vector<QVRulePortRange>& ranges, int64_t port);
// The country codes a GEOIP rule may name: the assigned ISO 3166-1 alpha-2
// codes and those the GeoIP databases use beside them, sorted after A1, A2, O1.
const std::vector<std::string>& qv_rule_country_codes();
bool qv_rule_is_country_code(std::string_view code);
