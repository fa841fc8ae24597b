#pragma once
// The front door of profile import: which format a text is in, and the
// conversion of a foreign profile into native profile text.
//
// The import service asks for the format first and converts only foreign
// formats; a native profile is parsed with QVConfiguration directly. Content
// that nothing recognises is taken for a native profile, so detection never
// fails.
//
// Stateless: every operation may run on any thread.

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class QVConfiguration;
struct QVSingBoxRuleCondition;

using QVConfigImportFormat = uint64_t;
enum : QVConfigImportFormat {
    QVConfigImportFormatNative = 0,
    QVConfigImportFormatClashMihomoYAML = 1,
    QVConfigImportFormatSingBoxJSON = 2,
};

inline constexpr const char* QVConfigImportNativeProfileError =
    "Native profile: no conversion applies, parse it with QVConfiguration instead";

// One conversion's outcome. Each warning reads "<source path>: <message>",
// the source path naming the place in the foreign profile ("proxies[3]",
// "dns.fallback", "rules[12]").
struct QVConfigImportResult {
    // Parsed from `convertedConfigurationText`; set only when that text
    // parses without errors.
    std::shared_ptr<QVConfiguration> configuration;
    std::string convertedConfigurationText;
    std::vector<std::string> warnings;
    // Source paths whose content was dropped or only partly carried over;
    // a path may appear more than once.
    std::vector<std::string> unsupportedFields;
    // Anything here makes the conversion unusable.
    std::vector<std::string> errors;
    QVConfigImportFormat sourceFormat = QVConfigImportFormatNative;

    static QVConfigImportResult resultWithFormat(QVConfigImportFormat format);
    bool usable() const { return errors.empty() && configuration != nullptr; }
};

// Foreign policy names and the native names they are written as. Every
// converter of one profile shares one map, so a reference written anywhere
// follows a rename made anywhere.
struct QVImportNameMap {
    std::unordered_map<std::string, std::string> nativeNameFor;
    // Every native name given out, DIRECT and REJECT included.
    std::unordered_set<std::string> givenNames;

    const std::string* find(std::string_view foreignName) const;
    void set(const std::string& foreignName, const std::string& nativeName);
};

using QVImportLines = std::vector<std::string>;

// What one sing-box profile import collects on its way to the text; every
// step fills its part, and the driver assembles the sections from it.
struct QVSingBoxImportState {
    struct Section {
        std::string name;
        QVImportLines lines;
    };
    struct PendingHostEntry {
        std::string tag;
        std::string value;
        std::string source;
    };

    QVImportLines warnings;
    QVImportLines unsupportedFields;
    QVImportLines generalLines;
    QVImportLines proxyLines;
    QVImportLines groupLines;
    std::vector<Section> wireGuardSections;
    std::unordered_set<std::string> usedWireGuardSectionNames;
    QVImportLines tailscaleLines;
    QVImportLines ruleProviderLines;
    std::vector<Section> inlineRuleSets;
    std::unordered_set<std::string> convertedRuleSetTags;
    std::unordered_set<std::string> failedRuleSetTags;
    QVImportLines ruleLines;
    std::vector<PendingHostEntry> pendingRuleSetHostEntries;
    QVImportNameMap names;

    const QVImportLines& hostLines() const { return hostLines_; }
    // Host lines are kept without repeats, in first-seen order.
    void addHostLine(const std::string& line) {
        if (hostLineSet_.insert(line).second) hostLines_.push_back(line);
    }

private:
    QVImportLines hostLines_;
    std::unordered_set<std::string> hostLineSet_;
};

class QVConfigImporter {
public:
    QVConfigImporter() = delete;

    // The format of a profile from its content (empty when absent) and its
    // file name or name hint (empty when there is none). Never fails.
    static QVConfigImportFormat detectFormatForContent(std::string_view content,
                                                       std::string_view filename);

    // The conversion for a foreign format; a native profile is refused with
    // QVConfigImportNativeProfileError and nothing else set. Nothing for a
    // value that is no known format.
    static std::optional<QVConfigImportResult> importConfigurationString(
        std::string_view text, QVConfigImportFormat format);

    // Whole-profile conversions; each always gives a result of its own format.
    static QVConfigImportResult importClashMihomoYAML(std::string_view text);
    static QVConfigImportResult importSingBoxJSON(std::string_view text);

    // ---- Shared by the converters --------------------------------------
    // Reading foreign values. Absent, null, sequences and mappings read as
    // the empty text; a text with line breaks becomes its trimmed non-empty
    // lines joined by spaces.
    static std::string stringValue(const nlohmann::json* value);
    // True for non-zero numbers and "true", "yes", "1" in any letter case.
    static bool sbIsTruthy(const nlohmann::json* value);
    // A sequence gives its items' trimmed texts without the empty ones; any
    // other value at most its own trimmed text. Commas do not split.
    static std::vector<std::string> stringListValue(const nlohmann::json* value);

    // "direct" gives DIRECT, "block" and "reject" give REJECT (any case).
    static std::string normalizedPolicyName(std::string_view name);
    // The native name a foreign policy gets: reserved characters replaced,
    // collisions numbered, each rename a "names:" warning.
    static std::string sanitizedPolicyName(std::string_view name, QVImportNameMap& mapping,
                                           QVImportLines& warnings);
    // Whether a foreign name can begin a line of the profile as it is: no
    // line break or "=", and nothing the reader takes for a comment, a
    // directive ("#!MANAGED-CONFIG ...") or a section header.
    static bool nameFitsLineStart(std::string_view name);
    static std::string resolvedPolicyReference(std::string_view reference,
                                               const QVImportNameMap& mapping);
    // The policy a download goes through; nothing when it goes direct.
    static std::optional<std::string> downloadPolicyReference(std::string_view reference,
                                                              const QVImportNameMap& mapping);

    // "<sourcePath>: <message>" into the warnings, the path into the unsupported fields.
    static void addWarning(QVImportLines& warnings, QVImportLines& unsupportedFields,
                           std::string_view sourcePath, std::string_view message);
    // Appends a rule line the rule grammar accepts; a rejected one becomes a warning.
    static bool appendRuleLine(const std::string& line, QVImportLines& rules,
                               std::string_view sourcePath, QVImportLines& warnings,
                               QVImportLines& unsupportedFields);

    // Text assembly: a section with its lines and the warnings that begin with
    // `prefix` as comments; the matching warnings alone; the warnings no prefix claims.
    static void appendSection(std::string_view section, const QVImportLines& lines,
                              const QVImportLines& warnings, std::string_view prefix,
                              std::string& text);
    static void appendWarnings(const QVImportLines& warnings, std::string_view prefix,
                               std::string& text);
    static void appendUnclaimedWarnings(const QVImportLines& warnings,
                                        const std::vector<std::string_view>& claimedPrefixes,
                                        std::string& text);
    // Re-parses the text as a native profile, comments out what the parser
    // rejects (at most eight passes) and fills the result.
    static void finalizeResult(QVConfigImportResult& result, std::string text,
                               const QVImportLines& warnings,
                               const QVImportLines& unsupportedFields);

    // Provider lines for the "Proxy Provider" and "Rule Provider" sections;
    // nothing, with a warning, when the entry cannot be carried over.
    static std::optional<std::string> proxyProviderLineForName(
        std::string_view name, const nlohmann::json& dictionary, std::string_view sourcePath,
        const QVImportNameMap& nameMap, QVImportLines& warnings, QVImportLines& unsupportedFields);
    static std::optional<std::string> ruleProviderLineForName(
        std::string_view name, const nlohmann::json& dictionary, std::string_view sourcePath,
        const QVImportNameMap& nameMap, QVImportLines& warnings, QVImportLines& unsupportedFields);
    // The text form published beside a binary rule set (".mrs" -> ".yaml").
    static std::optional<std::string> textFormURLForBinaryURL(std::string_view url,
                                                              std::string_view binaryExtension,
                                                              std::string_view textExtension);
    static bool binaryRuleSetRewriteAllowed() { return true; }

    // ---- YAML profile: general, TUN, hosts and DNS -------------------------
    static void appendMihomoGeneralFrom(const nlohmann::json& root, QVImportLines& lines,
                                        QVImportLines& warnings, QVImportLines& unsupportedFields);
    // The hosts block first, then the DNS block.
    static void appendMihomoDNSFrom(const nlohmann::json& root, QVImportLines& generalLines,
                                    QVImportLines& hostLines, QVImportLines& warnings,
                                    QVImportLines& unsupportedFields);
    // Runs after the rules; appends to the general lines.
    static void appendMihomoTUNFrom(const nlohmann::json& root, QVImportLines& generalLines,
                                    QVImportLines& warnings, QVImportLines& unsupportedFields);
    // The native key a resolver text belongs under ("dns-server", "doh", "dot",
    // "doq" or "doh3") with its value; nothing for a kind the native profile
    // cannot dial. Fragment options the native side has no use for are dropped.
    static std::optional<std::string> mihomoDNSGeneralKeyFor(std::string_view resolver,
                                                             std::string& value);
    // The resolver as an entry of a pool list such as direct-dns-server.
    static std::optional<std::string> mihomoDNSPoolEntryFor(std::string_view resolver);
    // The resolver as the value of a [Host] line ("server:...", "doh:...", ...).
    static std::optional<std::string> mihomoHostDNSValueFor(std::string_view resolver);
    // One [Host] value for a list of resolvers; a list the value cannot hold
    // keeps its first usable member, with a warning under `sourcePath`.
    static std::optional<std::string> mihomoHostDNSValueForResolvers(
        const std::vector<std::string>& resolvers, std::string_view sourcePath,
        QVImportLines& warnings, QVImportLines& unsupportedFields);
    // "+.example.com" gives "*.example.com"; other patterns only lose their
    // surrounding spaces and tabs.
    static std::string mihomoDomainPattern(std::string_view domain);

    // ---- YAML profile: rules -------------------------------------------
    // What the rule conversion needs of the rest of the profile.
    struct MihomoRuleContext {
        const QVImportNameMap* mapping = nullptr;
        // Generated geo rule-set name -> its provider line; filled here.
        std::unordered_map<std::string, std::string>* geoProviders = nullptr;
        // Inline rule providers by name (their YAML mappings).
        const std::unordered_map<std::string, nlohmann::json>* inlineProviders = nullptr;
        // The profile's sub-rules mapping, when it is one.
        const nlohmann::json* subRules = nullptr;
        // Names of the rule providers that became provider lines; with it, a
        // RULE-SET rule naming any other provider is skipped with a warning.
        const std::unordered_set<std::string>* ruleProviders = nullptr;
    };
    // The whole rules sequence, entry by entry, into rule lines.
    static void appendMihomoRulesFrom(const nlohmann::json& rules,
                                      const MihomoRuleContext& context, QVImportLines& ruleLines,
                                      QVImportLines& warnings, QVImportLines& unsupportedFields);

    // One rule at a time. A geo table of nullptr refuses the GEOSITE and GEOIP
    // rules that would need a generated rule set (inside a rule-set payload
    // there is nowhere to put one); a mapping of nullptr resolves built-in
    // names only.
    static std::optional<std::string> mihomoRuleLineFor(
        std::string_view text, const QVImportNameMap* mapping,
        std::unordered_map<std::string, std::string>* geoProviders, std::string_view sourcePath,
        QVImportLines& warnings, QVImportLines& unsupportedFields);
    // Split at commas outside parentheses and quotes; each field trimmed of
    // spaces and tabs. Never empty: "" gives one empty field.
    static std::vector<std::string> mihomoTopLevelFields(std::string_view text);
    // "((X))" gives "X"; "(A),(B)" stays whole.
    static std::string mihomoStrippingOuterParentheses(std::string_view text);
    // A SUB-RULE condition as a native rule without a policy; nothing, with a
    // warning, when it cannot be written.
    static std::optional<std::string> mihomoSubRuleCondition(
        std::string_view condition, const QVImportNameMap* mapping,
        std::unordered_map<std::string, std::string>* geoProviders, std::string_view sourcePath,
        QVImportLines& warnings, QVImportLines& unsupportedFields);

    // What sub-rule and inline-provider expansion may produce in one
    // conversion. A sub-rule used by several branches, or an inline provider
    // named by many rules, multiplies its input. The default is what one
    // native profile can hold; the rules step takes less for a small profile.
    struct MihomoExpansionBudget {
        MihomoExpansionBudget();
        MihomoExpansionBudget(size_t entries, size_t bytes)
            : entryLimit(entries), byteLimit(bytes) {}
        size_t entryLimit;
        size_t byteLimit;
        size_t entriesUsed = 0;
        size_t bytesUsed = 0;
        // Set when spent; the warning about it is given once.
        bool exhausted = false;
    };
    // One SUB-RULE reference into rule lines that carry its condition (and
    // the inherited one). `visiting` holds the sub-rules being expanded on the
    // current path, so only a cycle is refused, not a sub-rule used twice.
    static void expandMihomoSubRuleReference(
        std::string_view reference, std::optional<std::string_view> inheritedCondition,
        const MihomoRuleContext& context, std::string_view sourcePath, QVImportLines& warnings,
        QVImportLines& unsupportedFields, QVImportLines& rules, size_t depth,
        std::unordered_set<std::string>& visiting, MihomoExpansionBudget& budget);
    // An inline rule provider's payload as rules of one (resolved) policy.
    static void expandInlineRuleProvider(const nlohmann::json& provider, std::string_view name,
                                         std::string_view policy, bool noResolve,
                                         QVImportLines& rules, std::string_view sourcePath,
                                         QVImportLines& warnings, QVImportLines& unsupportedFields,
                                         MihomoExpansionBudget& budget);

    // ---- sing-box profile: the steps the driver runs --------------------
    // "dns": servers, the final resolver line and the DNS rules.
    static void convertSingBoxDNS(const nlohmann::json& root, QVSingBoxImportState& state);
    // The rule-set host entries the DNS rules left pending, once the route
    // step has converted the rule sets.
    static void appendSingBoxPendingRuleSetHosts(QVSingBoxImportState& state);
    // One dictionary entry of "outbounds" or "endpoints", with its index.
    static void convertSingBoxOutbound(const nlohmann::json& outbound, size_t index,
                                       QVSingBoxImportState& state);
    static void convertSingBoxEndpoint(const nlohmann::json& endpoint, size_t index,
                                       QVSingBoxImportState& state);
    // "route": HTTP clients, rule sets, rules and the final policy.
    static void convertSingBoxRoute(const nlohmann::json& root, QVSingBoxImportState& state);

    // ---- sing-box: DNS servers, DNS rules and durations --------------------
    // The native general key ("dns-server", "doh", "doh3", "dot" or "doq") of
    // one "dns.servers" entry, a mapping or a plain address, with its value;
    // nothing for a resolver the native profile cannot dial. `value` is set
    // only when a key comes back.
    static std::optional<std::string> singBoxDNSGeneralKeyFor(const nlohmann::json& entry,
                                                              std::string& value);
    // The system's own resolver ("local"), in either form.
    static bool sbDNSServerEntryIsLocal(const nlohmann::json& entry);
    // The [Host] value that sends names to that resolver. DoT entries cannot
    // carry the detour `fragment` ("#proxy=..."); it is left off with a warning.
    static std::string sbHostValueForDNSKey(std::string_view key, std::string_view value,
                                            std::string_view fragment,
                                            std::string_view sourcePath, QVImportLines& warnings,
                                            QVImportLines& unsupportedFields);
    // One "dns.rules" mapping into [Host] lines, or, for a rule naming rule
    // sets, into the entries left pending until the route step has run.
    // `hostValueByTag`: server tag -> its [Host] value.
    static void sbAppendHostLinesForDNSRule(
        const nlohmann::json& rule,
        const std::unordered_map<std::string, std::string>& hostValueByTag,
        std::string_view sourcePath, QVSingBoxImportState& state);
    // A duration ("30s", "1h30m", "500ms" or a number of seconds) in whole
    // seconds as decimal text; a number comes back as written. Nothing for a
    // value that is no duration.
    static std::optional<std::string> singBoxDurationSeconds(const nlohmann::json* value);

    // ---- sing-box: route rules, rule sets and logical expressions -------
    // The keys of a route rule that are not matchers, and the route options
    // whose loss changes how a matching connection goes out.
    static const std::set<std::string>& sbRouteRuleNonMatcherKeys();
    static const std::vector<std::string>& sbRouteOptionKeysWorthANotice();
    // Sub-rules are read at the depth of their parent plus one; a rule read
    // at this depth is past what the converter writes.
    static constexpr size_t kSingBoxLogicalDepthLimit = 3;
    // A native rule body without a policy for a logical or inverted rule;
    // nothing, after a warning, when the rule cannot be written. Nesting
    // stops at a fixed depth, so any document is read in bounded time.
    static std::optional<std::string> sbLogicalExpressionForRule(
        const nlohmann::json& rule, std::string_view sourcePath, QVImportLines& warnings,
        QVImportLines& unsupportedFields,
        const std::unordered_set<std::string>& droppedRuleSetTags, size_t depth);
    // The AND of the conditions, each the OR of its alternatives.
    static std::optional<std::string> sbLogicalExpressionForConditions(
        const std::vector<QVSingBoxRuleCondition>& conditions, std::string_view sourcePath,
        QVImportLines& warnings, QVImportLines& unsupportedFields);
    // One expression stays bare; more become "<operator>,((A),(B),...)".
    static std::string sbLogicalJoin(const std::vector<std::string>& expressions,
                                     std::string_view logicalOperator);
    static std::string sbRuleLineForAlternative(std::string_view alternative,
                                                std::string_view policy);

    // ---- sing-box: outbound options and outbounds ------------------------
    // Each appends its "key=value" parts to a policy line's parts; a value the
    // line cannot carry is dropped with a warning under `sourcePath`.
    static void appendSBTLSOptions(const nlohmann::json& outbound, std::vector<std::string>& parts,
                                   std::string_view sourcePath, QVImportLines& warnings);
    static void appendSBTransportOptions(const nlohmann::json& outbound,
                                         std::vector<std::string>& parts,
                                         std::string_view sourcePath, QVImportLines& warnings);
    static void appendSBCommonOptions(const nlohmann::json& outbound,
                                      std::vector<std::string>& parts, std::string_view sourcePath,
                                      const QVImportNameMap& nameMap, QVImportLines& warnings,
                                      QVImportLines& unsupported);
    static void appendSBShadowsocksPlugin(const nlohmann::json& outbound,
                                          std::vector<std::string>& parts,
                                          std::string_view sourcePath, QVImportLines& warnings,
                                          QVImportLines& unsupported);
    // The base64 ECHConfigList of a config value (PEM markers dropped); empty
    // when there is none or it is not base64.
    static std::string echConfigBase64FromValue(const nlohmann::json* value);
    // The first IPv4 ("v4") and IPv6 ("v6") address of a local-address value,
    // without prefix lengths.
    static std::unordered_map<std::string, std::string> sbSelfAddressesFromValue(
        const nlohmann::json* value);
    // WireGuard reserved bytes as "a,b,c"; empty when an entry is empty.
    static std::string sbJoinedReservedFromValue(const nlohmann::json* value);
    // A section name unique among `usedNames`, which gets it.
    static std::string sbWireGuardSectionNameForPolicyName(
        std::string_view policyName, std::unordered_set<std::string>& usedNames);
};

// The first subscription-template placeholder ("{name}") in a foreign
// profile, braces included; braces around digits only are passed over.
std::optional<std::string> QVFindTemplatePlaceholder(std::string_view text);

// The JSON text without its // and /* */ comments; text inside strings is
// kept as it is. A removed comment leaves nothing behind, but a line
// comment's line break stays.
std::string QVStripJSONComments(std::string_view text);
