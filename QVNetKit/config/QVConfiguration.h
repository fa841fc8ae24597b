#pragma once
// One parsed native profile: every directive, the line objects of every
// section, the source line entries and the lines that carry errors or
// advisories. Parsing never fails as a whole (only an unreadable file gives
// no configuration) and never throws; problems stay on the line objects and
// in `errorLines`.
//
//   auto config = QVConfiguration::createWithContent(text);
//   for (auto& line : config->errorLines) ...

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "QVConfigurationLineEntry.h"
#include "QVError.h"
#include "QVLine.h"
#include "QVLogManager.h"

class QVPolicy;
class QVPolicyGroup;
class QVRule;
class QVHost;
class QVRuleProvider;
class QVProxyProvider;
class QVURLRewrite;
class QVHeaderRewrite;
class QVMock;
class QVBodyRewrite;
class QVSJSScript;
class QVSSIDSuspend;
class QVTailscaleConfig;

// Where a [Module] line points: a local file or a URL.
struct QVModuleLocation {
    bool isFile = false;
    std::string path;            // file locations
    std::string absoluteString;  // "file://..." for files, the URL text otherwise
    friend bool operator==(const QVModuleLocation&, const QVModuleLocation&) = default;
};

class QVConfiguration {
public:
    using Arguments = std::map<std::string, std::string>;
    // Key tables of WireGuard sections keep the order keys were first set.
    using KeyTable = std::vector<std::pair<std::string, std::string>>;

    QVConfiguration();
    ~QVConfiguration();
    QVConfiguration(const QVConfiguration&) = delete;
    QVConfiguration& operator=(const QVConfiguration&) = delete;

    // ---- Entry points --------------------------------------------------
    // nullptr when the file cannot be read as text: missing, not a regular
    // file, larger than QVConfigurationMaxFileBytes or not UTF-8 (`error`, when
    // given, says which). A text past the other bounds of qv_config_text.h
    // still gives a configuration, with the problem on its error lines.
    static std::shared_ptr<QVConfiguration> createWithFilePath(const std::string& path,
                                                               QVError* error = nullptr);
    static std::shared_ptr<QVConfiguration> createWithContent(
        std::string_view content, const std::optional<Arguments>& moduleArguments = std::nullopt);
    static std::shared_ptr<QVConfiguration> createWithLines(
        const std::vector<std::string>& lines,
        const std::optional<Arguments>& moduleArguments = std::nullopt,
        const std::optional<std::string>& basePath = std::nullopt,
        const std::optional<std::string>& sourcePath = std::nullopt);
    // The lines of a text: a leading byte-order mark is dropped, and CR LF, LF
    // and a lone CR each end a line (a trailing line break gives a last, empty
    // line). Not bounded: the entry points above bound what they split.
    static std::vector<std::string> linesOfText(std::string_view text);

    // Parses into this freshly constructed object; call once.
    void initWithLines(const std::vector<std::string>& lines,
                       const std::optional<Arguments>& moduleArguments,
                       const std::optional<std::string>& basePath,
                       const std::optional<std::string>& sourcePath);

    // ---- 1. Source and bookkeeping ---------------------------------------
    std::optional<std::vector<std::string>> lines;
    std::vector<std::shared_ptr<QVConfigurationLineEntry>> lineEntries;
    std::optional<std::set<size_t>> includedLineIndexes;  // zero-based
    std::optional<std::string> path;
    std::vector<std::shared_ptr<QVLine>> errorLines;
    std::optional<Arguments> moduleArguments;
    Arguments _moduleArgumentDefaults;
    std::optional<std::string> _sha1Value;
    bool fallbackDNSSeededBySystemFlag = false;

    // ---- 2. Managed profile ------------------------------------------------
    std::string configUrl;
    int64_t configInterval = 0;
    bool configStrict = false;

    // ---- 3. General settings ------------------------------------------------
    int64_t logLevel = QVLogLevelWarning;
    int64_t logSection = 0;  // log section mask
    bool IPv6Enabled = true;
    bool networkFrameworkEnabled = true;
    bool optimisticDNS = true;
    bool bypassSystem = true;
    std::vector<std::string> skipProxy;
    std::vector<std::string> hijackDNS;
    std::vector<std::string> tunExcludedRoutes;
    std::vector<std::string> tunIncludedRoutes;
    std::vector<std::string> bypassTUN;
    std::string httpInterface = "127.0.0.1";
    int64_t httpPort = 8118;
    std::string socksInterface = "127.0.0.1";
    int64_t socksPort = 8119;
    std::vector<std::string> authArray;
    std::vector<std::string> dnsServers;
    std::vector<std::string> dotServices;
    std::vector<std::string> dohServices;
    std::vector<std::string> doqServers;
    std::vector<std::string> doh3Services;
    std::vector<std::string> directDNSServers;
    std::vector<std::string> proxyDNSServers;
    std::vector<std::string> fallbackDNSServers;
    std::vector<std::string> alwaysRealIPs;
    bool allowDNSSVCB = false;
    bool encryptedDNSFollowOutboundMode = false;
    bool encryptedDNSSkipCertVerification = false;
    int64_t dnsPort = 0;
    std::optional<std::string> externalAccess;          // URL text
    std::optional<std::string> externalHTTPController;  // URL text
    std::string externalHTTPSecret;
    bool externalHTTPUI = true;
    bool externalHTTPCORS = false;
    bool recordTraffic = false;
    bool excludeSimpleHostnames = false;
    bool readSystemHosts = true;
    bool showErrorPageForReject = false;
    bool allowWifiAccess = false;
    bool showSpeedOnMenubar = false;
    bool disableDB = false;
    bool sniffingEnabled = false;
    double sniffingTimeout = 0.1;
    bool icmpAutoReply = true;
    bool interruptExistConnections = false;
    int64_t blockQUIC = 0;  // 0 off, 1 all, 2 per policy
    std::optional<std::string> blockQUICWrittenAs;
    std::optional<std::string> globalClientFingerprint;
    std::optional<std::string> globalUnderlyingProxy;
    std::optional<bool> closeIfProxyChainMissing;
    std::optional<std::string> proxyTestURL;
    std::optional<std::string> internetTestURL;
    int64_t testTimeout = 0;
    std::optional<std::string> udpPolicyNotSupportedBehaviour;

    // ---- 4. Replica ----------------------------------------------------------
    bool hideAppleRequest = false;
    bool hideCrashlyticsRequest = false;
    bool hideUDP = false;
    bool keywordFilter = false;
    std::optional<std::vector<std::string>> keywords;
    std::optional<std::string> keywordFilterType;

    // ---- 5. Interception -------------------------------------------------------
    bool mitm_Enabled = false;
    bool mitm_SkipCertVerify = false;
    bool mitm_H2Enabled = true;
    bool mitm_AutoQUICBlock = false;
    std::string mitm_P12;
    std::string mitm_Pass;
    std::vector<std::string> mitm_Hosts;
    std::vector<std::string> mitm_HostnameDisabled;

    // ---- 6. Object collections -------------------------------------------------
    std::vector<std::shared_ptr<QVPolicy>> policies;
    std::vector<std::shared_ptr<QVPolicyGroup>> policyGroups;
    std::vector<std::shared_ptr<QVRuleProvider>> ruleProviders;
    std::vector<std::shared_ptr<QVProxyProvider>> proxyProviders;
    std::vector<std::shared_ptr<QVRule>> rules;
    std::vector<std::shared_ptr<QVHost>> hosts;
    std::vector<std::shared_ptr<QVURLRewrite>> URLRewrites;
    std::vector<std::shared_ptr<QVHeaderRewrite>> headerRewrites;
    std::vector<std::shared_ptr<QVMock>> mocks;
    std::vector<std::shared_ptr<QVBodyRewrite>> bodyRewrites;
    std::vector<std::shared_ptr<QVSJSScript>> scripts;
    std::vector<std::shared_ptr<QVSSIDSuspend>> suspends;
    std::vector<QVModuleLocation> modules;

    // ---- 7. WireGuard and Tailscale -----------------------------------------------
    std::map<std::string, KeyTable> wireGuardSections;
    std::map<std::string, std::string> wireGuardSectionKinds;  // "wireguard" or "amneziawg"
    std::shared_ptr<QVTailscaleConfig> tailscaleConfig;

    // ---- Directive processors (value: text after the first "=", trimmed) --------
    void processDNS(const std::shared_ptr<QVLine>& line, std::string_view value);
    void processDirectDNSServer(const std::shared_ptr<QVLine>& line, std::string_view value);
    void processProxyDNSServer(const std::shared_ptr<QVLine>& line, std::string_view value);
    void processFallbackDNSServer(const std::shared_ptr<QVLine>& line, std::string_view value);
    void processEncryptedDNSServer(const std::shared_ptr<QVLine>& line, std::string_view value);
    void processDoT(const std::shared_ptr<QVLine>& line, std::string_view value);
    void processDoQ(const std::shared_ptr<QVLine>& line, std::string_view value);
    void processDoH(const std::shared_ptr<QVLine>& line, std::string_view value);
    void processDoH3(const std::shared_ptr<QVLine>& line, std::string_view value);
    void processDNSSection(const std::shared_ptr<QVLine>& line,
                           const std::shared_ptr<QVConfigurationLineEntry>& entry);
    void processHijackDNS(const std::shared_ptr<QVLine>& line, std::string_view value);
    static std::optional<std::string> _hijackDNSEntryWithDefaultPort(std::string_view text);
    void processAlwaysRealIP(const std::shared_ptr<QVLine>& line, std::string_view value);
    void processTUNExcludeRoutes(const std::shared_ptr<QVLine>& line, std::string_view value);
    void processTUNIncludeRoutes(const std::shared_ptr<QVLine>& line, std::string_view value);
    void processBypassTUN(const std::shared_ptr<QVLine>& line, std::string_view value);
    void processLogLevel(const std::shared_ptr<QVLine>& line, std::string_view value);

    // ---- Section handlers ---------------------------------------------------------
    void processGeneral(const std::shared_ptr<QVLine>& line,
                        const std::shared_ptr<QVConfigurationLineEntry>& entry);
    void processReplica(const std::shared_ptr<QVLine>& line,
                        const std::shared_ptr<QVConfigurationLineEntry>& entry);
    void processPolicy(const std::shared_ptr<QVLine>& line);
    void processPolicyGroup(const std::shared_ptr<QVLine>& line);
    void processRuleProvider(const std::shared_ptr<QVLine>& line);
    void processProxyProvider(const std::shared_ptr<QVLine>& line);
    void processRule(const std::shared_ptr<QVLine>& line);
    void processHost(const std::shared_ptr<QVLine>& line);
    void processURLRewrite(const std::shared_ptr<QVLine>& line);
    void processHeaderRewrite(const std::shared_ptr<QVLine>& line);
    void processMitM(const std::shared_ptr<QVLine>& line);
    void processMock(const std::shared_ptr<QVLine>& line);
    void processBodyRewrite(const std::shared_ptr<QVLine>& line);
    void processScript(const std::shared_ptr<QVLine>& line);
    void processSSIDSetting(const std::shared_ptr<QVLine>& line);
    void processModule(const std::shared_ptr<QVLine>& line);
    void processWireGuardSection(const std::shared_ptr<QVLine>& line);
    void applyNativeWireGuardPeerValue(std::string_view value, KeyTable& section,
                                       const std::shared_ptr<QVLine>& line);
    void processTailscaleSection(const std::shared_ptr<QVLine>& line);

    // A file location for a reference that, trimmed of spaces, starts with "/"
    // or "~" ("~" expanded); otherwise the reference read as a URL; nullopt
    // when it is neither.
    static std::optional<QVModuleLocation> moduleLocationForReference(std::string_view reference);
    static bool protocolIsKnownButUnimplemented(std::string_view protocol);
    static std::vector<std::string> mitmHostsFromHostnameValue(std::string_view value);

    // ---- Post-passes and questions ---------------------------------------------------
    void resolveWireGuardPolicySections();
    void validateTailscaleSection();
    bool tailscaleConfigured() const;
    bool tailscaleReferencedByRules() const;
    bool tailscaleExitNodeUnrouted() const;
    void _materializePolicyGroupExtensions();
    void _validatePolicyReferences();
    // Groups that reach themselves through their members (A -> B -> A, C ->
    // C): each gets an error line naming the cycle; the registry resolves
    // them to REJECT, as it does every name it cannot resolve.
    void _reportPolicyGroupCycles();
    static void applyClientFingerprint(const std::optional<std::string>& fingerprint,
                                       const std::vector<std::shared_ptr<QVPolicy>>& policies);

    // ---- Includes and module arguments ---------------------------------------------------
    // A directive that brought nothing: `index` is the directive's position in
    // the expanded lines. Without a reason the file was missing, empty, a
    // folder or out of reach (an advisory); with one it broke a bound.
    struct IncludeProblem {
        std::string directive;
        size_t index = 0;
        std::optional<std::string> reason;
    };
    // What one expansion has used up: files by identity (so that links and
    // paths that reach one file include it once), bytes, resolutions, lines.
    struct IncludeExpansion {
        std::set<std::string> visited;
        std::vector<IncludeProblem> problems;
        uint64_t includedBytes = 0;
        size_t resolutions = 0;
        size_t lineBudget = 0;  // lines included files may still add
    };
    static std::vector<std::string> _linesByExpandingIncludesIn(
        const std::vector<std::string>& lines, const std::optional<std::string>& basePath,
        int64_t depth, IncludeExpansion& expansion, std::set<size_t>& includedIndexes);
    static std::vector<std::string> _filesForIncludePath(
        std::string_view includePath, const std::optional<std::string>& basePath);
    // The path of an include directive line, or nullopt when the line is not
    // one; `bareAllowed` admits the "include path" form.
    static std::optional<std::string> includeDirectivePath(std::string_view line, bool bareAllowed);
    std::string _moduleVariableValueForName(const std::string& name) const;
    // Unbounded; the reader fills lines in with QVModule::boundedResolvedLine.
    std::string _resolvedLineByReplacingModuleVariables(std::string_view line) const;

    // ---- Inline rule sets -------------------------------------------------------------------
    void _beginInlineRulesetSection(std::string_view name, const std::shared_ptr<QVLine>& line);
    void _finishInlineRulesetSection();
    std::shared_ptr<QVRuleProvider> _inlineRulesetProviderWithSourceLineNum(int64_t lineNum) const;
    // Header line number -> (name, rules as read).
    std::map<int64_t, std::pair<std::string, std::vector<std::string>>>
        _inlineRulesetSourceSnapshots;

    // ---- Source-preserving bookkeeping ------------------------------------------------------
    static bool isOrderedObjectSection(std::string_view sectionKey);
    bool sourcePreservingOrderedEntryHasParsedObject(const QVConfigurationLineEntry& entry,
                                                     std::string_view sectionKey) const;
    // Lower-case section key -> line numbers of the section's objects, filled
    // on first use, for asking about many entries at once.
    using ParsedLineNumberCache = std::map<std::string, std::unordered_set<int64_t>, std::less<>>;
    bool sourcePreservingOrderedEntryHasParsedObject(const QVConfigurationLineEntry& entry,
                                                     std::string_view sectionKey,
                                                     ParsedLineNumberCache& cache) const;
    // Line numbers of the objects of an ordered section's list ("module" has none).
    std::unordered_set<int64_t> lineNumbersOfSectionObjects(std::string_view sectionKey) const;

    // ---- Writing (export modes: 0 full, 1 secrets redacted, 2 redacted with
    // policy lines in their diagnostic form; any other value behaves as 0) ----
    // Source-preserving when the configuration holds line entries, otherwise
    // section by section. Never fails; the configuration is only read.
    std::string generateConfigurationString() const;
    std::string generateConfigurationStringWithExportMode(uint64_t mode) const;
    static bool shouldRedactForMode(uint64_t mode);
    static bool isDiagnosticMode(uint64_t mode);
    // "#!MANAGED-CONFIG url interval=N strict=B\n", or "" without a managed URL.
    // The mode has no influence: the header is never redacted.
    std::string managedConfigHeaderString() const;
    std::string managedConfigHeaderStringWithExportMode(uint64_t mode) const;

    // Redaction of lines written as read, by section key.
    static std::string redactedLineForRawLine(const std::optional<std::string>& rawLine,
                                              std::string_view section, uint64_t mode);
    static std::string redactedKeyValueLineForRawLine(const std::optional<std::string>& rawLine,
                                                      const std::set<std::string>& sensitiveKeys);
    static std::string redactedWireGuardValue(const std::string& value, std::string_view key,
                                              uint64_t mode);
    // In the redacting modes, the text with every credential inside it hidden
    // (URL user information, password/token/secret/key values): subscription,
    // provider, module and test URLs carry them as often as secret keys do.
    // Unchanged otherwise.
    static std::string redactedCredentialsForMode(std::string_view text, uint64_t mode);
    std::string redactedTailscaleValue(const std::string& value, std::string_view key,
                                       uint64_t mode) const;

    // ---- Section renderers (a whole section with its closing empty line, or "") ----
    std::string generalString() const;
    std::string generalStringWithExportMode(uint64_t mode) const;
    std::string replicaString() const;
    std::string wireGuardString() const;
    std::string wireGuardStringWithExportMode(uint64_t mode) const;
    // "[WireGuard name]\n", or "[AmneziaWG name]\n" for a section read as one.
    std::string wireGuardSectionHeader(const std::string& name) const;
    // "key = value\n" for each key of the table in ascending key order (keys
    // of equal name in table order), values redacted for `mode`; keys in
    // `skip` are left out.
    static std::string wireGuardKeyLines(const KeyTable& table, uint64_t mode,
                                         const std::set<std::string>& skip = {});
    std::string tailscaleString() const;
    std::string tailscaleStringWithExportMode(uint64_t mode) const;
    std::string policyString() const;
    std::string policyStringWithExportMode(uint64_t mode) const;
    std::string policyGroupString() const;
    std::string ruleProviderString() const;
    std::string inlineRulesetString() const;
    std::string proxyProviderString() const;
    std::string ruleString() const;
    std::string hostString() const;
    std::string URLRewriteString() const;
    std::string headerRewriteString() const;
    std::string mockString() const;
    std::string bodyRewriteString() const;
    std::string scriptString() const;
    std::string mitmString() const;
    std::string mitmStringWithExportMode(uint64_t mode) const;
    std::string moduleString() const;
    std::string suspendString() const;
    // "N Policies, N Policy Groups, N Rules" with the zero parts left out.
    std::string info() const;
    // The name of a log level as the profile writes it ("notify" for any
    // level without a name of its own).
    static std::string logLevelNameForWriting(int64_t level);
    // The block-quic word: as read while it still reads as the setting.
    std::string blockQUICValueForWriting() const;
    static std::string moduleLocationString(const QVModuleLocation& location);

    // ---- Source-preserving regeneration ----
    // Working tables of one run: used rendered lines per ordered section and
    // the rendered lines themselves, computed once per run.
    using EmittedLineCounts = std::map<std::string, size_t>;
    using RenderedLinesCache = std::map<std::string, std::vector<std::string>>;

    std::string sourcePreservingConfigurationStringWithExportMode(uint64_t mode) const;
    // The keys (lower-cased) of the source's section headers: of every
    // file, and of the main file alone; one walk of the source answers every
    // section a rendering asks about.
    struct SourceSectionNames {
        std::unordered_set<std::string> all;
        std::unordered_set<std::string> mainText;
    };
    SourceSectionNames sourceSectionNames() const;
    std::vector<std::string> orderedRenderedLinesForSection(std::string_view sectionKey,
                                                            uint64_t mode) const;
    const std::vector<std::string>& orderedRenderedLinesForSection(std::string_view sectionKey,
                                                                   uint64_t mode,
                                                                   RenderedLinesCache& cache) const;
    std::optional<std::string> sourcePreservingOrderedLineForSection(
        std::string_view sectionKey, uint64_t mode, EmittedLineCounts& counts,
        RenderedLinesCache& cache) const;
    void appendRemainingOrderedLinesForSection(std::string_view sectionKey, std::string& text,
                                               EmittedLineCounts& counts, uint64_t mode,
                                               RenderedLinesCache& cache) const;
    // Every rendered object of the section whose identifier is not consumed.
    void appendNonConsumedOrderedObjectsForSection(std::string_view sectionKey, std::string& text,
                                                   uint64_t mode,
                                                   const std::set<std::string>& consumed) const;
    static std::optional<std::string> _lineRestoringPlatformDirective(
        const std::optional<std::string>& line, const QVConfigurationLineEntry& entry);
    struct KeyValueLineIndex;
    // `keyValues` (built once by a caller that renders many entries) spares
    // a walk of the source for each key-value line.
    std::optional<std::string> renderedLineForEntry(
        const QVConfigurationLineEntry& entry, uint64_t mode,
        const KeyValueLineIndex* keyValues = nullptr) const;
    static std::optional<std::string> wireGuardSectionNameForEntrySectionName(
        std::string_view sectionKey);
    const KeyTable* wireGuardSectionForEntrySectionName(std::string_view sectionKey) const;
    std::optional<std::string> sourcePreservingWireGuardLineForEntry(
        const QVConfigurationLineEntry& entry, uint64_t mode, std::set<std::string>& emitted) const;
    void appendMissingWireGuardKeysForEntrySectionName(std::string_view sectionKey,
                                                       std::string& text, uint64_t mode,
                                                       const std::set<std::string>& emitted) const;
    std::optional<std::string> sourcePreservingTailscaleLineForEntry(
        const QVConfigurationLineEntry& entry, uint64_t mode, std::set<std::string>& emitted) const;
    void appendMissingTailscaleKeysToString(std::string& text, uint64_t mode,
                                            const std::set<std::string>& emitted) const;
    void appendNewSourcePreservingObjectsToString(std::string& text, uint64_t mode,
                                                  const SourceSectionNames& sections,
                                                  const KeyValueLineIndex& keyValues) const;
    static bool configurationObjectWasLoadedFromSource(const QVLine& object);
    static std::optional<std::string> moduleIdentifierForSourceString(std::string_view text);
    static std::string moduleIdentifierForURL(const QVModuleLocation& location);
    std::optional<std::string> sourcePreservingConsumedIdentifierForEntry(
        const QVConfigurationLineEntry& entry, std::string_view sectionKey) const;
    static std::string stringForSection(int section);

    // ---- Key-value sections ([General], [Replica], [MITM]) in source-preserving output ----
    // Where the lines of each key stand. The model holds one value per key,
    // the one of the last line read for this platform; a line limited to a
    // platform by a directive keeps its directive, and the lines beside it
    // that other platforms read stay as they are.
    struct KeyValueLineIndex {
        struct Key {
            int64_t firstUnconditional = -1;  // line numbers; -1 for none
            int64_t effective = -1;           // the last line read
            bool effectiveHasDirective = false;
        };
        // "section\nkey", both lower-cased.
        std::unordered_map<std::string, Key> keys;
        const Key* find(std::string_view section, std::string_view key) const;
    };
    KeyValueLineIndex keyValueLineIndex() const;
    // The entry's line as the section handler read it: without the platform
    // directive that limited it.
    static std::string contentLineOfEntry(const QVConfigurationLineEntry& entry);
    std::optional<std::string> sourcePreservingKeyValueLineForEntry(
        const QVConfigurationLineEntry& entry, uint64_t mode) const;
    std::optional<std::string> sourcePreservingKeyValueLineForEntry(
        const QVConfigurationLineEntry& entry, uint64_t mode, const KeyValueLineIndex& index) const;
    static bool sourcePreservingKnowsKey(std::string_view key, std::string_view section);
    std::optional<std::string> sourcePreservingValueForSection(std::string_view section,
                                                               std::string_view key,
                                                               uint64_t mode) const;
    // The same before the credentials inside URLs are hidden.
    std::optional<std::string> valueForSection(std::string_view section, std::string_view key,
                                               uint64_t mode) const;
    static std::string lineWithKey(std::string_view key, std::string_view value,
                                   const std::optional<std::string>& comment);
    bool sourceContainsKey(std::string_view key, std::string_view section) const;
    // Every key (lower-cased) that some content entry of the section defines.
    std::unordered_set<std::string> sourceKeysOfSection(std::string_view section) const;
    bool sourceEntryIsFirstKey(std::string_view key, std::string_view section,
                               int64_t lineNum) const;
    std::vector<std::string> missingSourcePreservingLinesForSection(std::string_view section,
                                                                    uint64_t mode) const;
    std::vector<std::string> missingSourcePreservingLinesForSection(
        std::string_view section, uint64_t mode, const KeyValueLineIndex& index) const;
    void appendMissingSourcePreservingKeyValuesToString(std::string& text, uint64_t mode,
                                                        const SourceSectionNames& sections,
                                                        const KeyValueLineIndex& index) const;

    // ---- Identity and copies ----
    // The SHA-1 (40 lower-case hex digits) of the UTF-8 mode-0 text; the
    // stored value once `freeLineStrings` has frozen it.
    std::string SHA1Value() const;
    // A new configuration parsed from `lines` (no arguments, no base path),
    // with the same `path`.
    std::shared_ptr<QVConfiguration> copy() const;
    std::shared_ptr<QVConfiguration> mutableCopy() const { return copy(); }
    // Freezes the identity, then drops the stored lines and the texts of the
    // line objects.
    void freeLineStrings();
    // Forgets the source: the next rendering is section by section.
    void rebuildConfigurationStringFromObjects();
    static int64_t logSectionOfClass() { return QVLogSectionConfiguration; }

    // ---- Reporting ------------------------------------------------------------------------------
    // Sets the message on the line, lists the line in `errorLines` and logs
    // "Configuration error: ..." (or "Configuration advisory: ..."). A line
    // object that refused its own text has already logged why at warning
    // level; `reasonLogged` then keeps this line to the developer level, so
    // that each problem is logged once.
    void reportError(const std::shared_ptr<QVLine>& line, const std::string& message,
                     bool reasonLogged = false);
    void reportAdvisory(const std::shared_ptr<QVLine>& line, const std::string& message,
                        int64_t level = QVLogLevelWarning);

private:
    // Splits within the bounds, then initWithLines; a text of too many lines
    // is parsed as an empty one with the reason on an error line.
    void initWithText(std::string_view text, const std::optional<Arguments>& moduleArguments,
                      const std::optional<std::string>& basePath,
                      const std::optional<std::string>& sourcePath);
    void parseLine(size_t index, const std::string& raw);
    void readManagedHeader(const std::string& trimmed, const std::shared_ptr<QVLine>& line);
    void handleSectionHeader(const std::shared_ptr<QVLine>& line, const std::string& fullText,
                             const std::shared_ptr<QVConfigurationLineEntry>& entry, bool included);
    void dispatchItem(const std::shared_ptr<QVLine>& line,
                      const std::shared_ptr<QVConfigurationLineEntry>& entry);
    std::optional<std::vector<std::string>> _parseDNSPoolValue(std::string_view value,
                                                               std::string_view key);
    void _mergeEncryptedDNSEntries(const std::vector<std::string>& entries,
                                   std::string_view logKey);
    void _markAliasSeedForKey(const std::string& key);
    bool _consumeAliasSeedForKey(const std::string& key);
    void processDoTLike(const std::shared_ptr<QVLine>& line, std::string_view value,
                        std::vector<std::string>& list, const std::string& seedKey,
                        const char* label);
    void processRouteList(const std::shared_ptr<QVLine>& line, std::string_view value,
                          std::vector<std::string>& list);
    // "port" and "socks-port": a number outside 0 to 65535 is refused with
    // "Illegal port" and leaves the port as it was.
    void setPortFromItem(const std::shared_ptr<QVLine>& line, std::string_view value,
                         int64_t& port);
    void processListenAddress(const std::shared_ptr<QVLine>& line,
                              const std::shared_ptr<QVConfigurationLineEntry>& entry,
                              const std::string& key, std::string_view value);
    using GroupsByKey = std::unordered_map<std::string, std::shared_ptr<QVPolicyGroup>>;
    void _collectExpandedMembersOfGroup(const std::shared_ptr<QVPolicyGroup>& group,
                                        std::vector<std::string>& members,
                                        std::vector<std::string>& providers,
                                        const std::vector<std::string>& allProxyNames,
                                        const GroupsByKey& groupsByKey,
                                        std::set<std::string>& visited);
    void notify(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // Parser state.
    int currentSection_ = 0;
    bool sawOwnSectionHeader_ = false;
    std::optional<std::string> _currentWireGuardSectionName;
    std::optional<std::string> _currentWireGuardSectionKind;
    std::set<std::string> _wireGuardSectionsWithPeer;
    std::shared_ptr<QVRuleProvider> _currentInlineRuleset;
    std::vector<std::string> _currentInlineRulesetLines;
    std::set<std::string> _aliasSeededDNSKeys;
    std::string unsupportedSectionName_;
    uint64_t expandedBytes_ = 0;  // what module variables added so far
    // Names taken in each named list, for the duplicate checks.
    std::unordered_set<std::string> policyNames_, policyGroupNames_, ruleProviderNames_,
        ruleProviderKeys_, proxyProviderNames_;
};
