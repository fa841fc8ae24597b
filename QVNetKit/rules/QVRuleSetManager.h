#pragma once
// The keeper of rule sets (RULE-SET by URL or by rule provider) and domain
// sets (DOMAIN-SET by URL) for one rule-set folder. The rule manager makes
// one per folder and rule reload and hands it every such rule; the manager
// fetches each set (downloads, provider files, inline providers), keeps one
// cache file per set named by the set's mark with an SQLite index beside it,
// publishes a small record per set by generation, and answers whether a
// session matches a line of a set.
//
// Locking: the work lists live on the manager's serial queue; the
// generation, the preload switch and the published records live under the
// manager's monitor. Publication calls the cache file registry while holding
// the monitor (monitor first, then the registry's lock); the rule manager's
// caches are invalidated only after the monitor is released.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Dispatch.h"
#include "QVLogManager.h"
#include "QVProviderPayloadConverter.h"

class QVConnectSession;
class QVDomainSetIndex;
class QVRule;
class QVRuleManager;
class QVRuleProvider;
class QVRuleSetIndex;

// The published record of one set. Immutable: the manager replaces it whole.
struct QVRuleSetInfo {
    std::string file;
    bool isDomainSet = false;
    double timestamp = 0;  // seconds since 1970, as in the file's name
    uint64_t generation = 0;
    std::string source;              // the URL or the provider's name; may be empty
    uint64_t cacheKeyFieldMask = 0;  // rule sets: the session fields its lines test
    // Rule sets: some line may test the address that resolving a name gives
    // (the relay looks a name up for such a set only).
    bool testsResolvedAddress = true;
    // Rule sets: some line may test the client's process (the listeners
    // look the process up before matching for such a set only).
    bool testsProcess = true;
    std::string domainSetIndexPath;  // domain sets
    std::shared_ptr<QVDomainSetIndex> domainSetIndex;
    std::string ruleSetIndexPath;  // rule sets
    std::shared_ptr<QVRuleSetIndex> ruleSetIndex;
    // After preloading: the set's rules, in file order.
    std::shared_ptr<const std::vector<std::shared_ptr<QVRule>>> rules;
};
using QVRuleSetInfoPtr = std::shared_ptr<const QVRuleSetInfo>;

class QVRuleSetManager : public QVLogProtocol,
                         public std::enable_shared_from_this<QVRuleSetManager> {
public:
    // Decides whether an inner line of a set counts for the session.
    using RuleFilter = std::function<bool(const QVRule& inner)>;
    using ProviderRegistry = std::map<std::string, std::shared_ptr<QVRuleProvider>>;

    // A manager for the cache folder `folder`. `owner` is the rule manager
    // whose caches are invalidated when a set changes and whose providers
    // serve nested sets; without one, the process-wide rule manager.
    static std::shared_ptr<QVRuleSetManager> create(std::string folder, bool preloadRuleSetRules,
                                                    std::weak_ptr<QVRuleManager> owner = {});
    ~QVRuleSetManager() override;
    QVRuleSetManager(const QVRuleSetManager&) = delete;
    QVRuleSetManager& operator=(const QVRuleSetManager&) = delete;

    const std::string& folder() const { return _localCachePath; }
    void setPreloadRuleSetRules(bool preload);
    bool preloadRuleSetRules() const { return _shouldPreloadRuleSetRules(); }

    // ---- Fetching ----
    // Queue a set given by URL (the rule's content) for its first fetch.
    void addRuleSet(const std::shared_ptr<QVRule>& rule);
    // Queue a provider-backed set; a null provider is ignored. Waits for the
    // bookkeeping on the manager's queue.
    void addRuleSet(const std::shared_ptr<QVRule>& rule,
                    const std::shared_ptr<QVRuleProvider>& provider);

    // ---- Matching ----
    // A new rule for the line of the set of `outer` that `filter` admits, or
    // nullptr. Safe from any thread.
    std::shared_ptr<QVRule> ruleSet(const QVRule& outer, const QVConnectSession& session,
                                    const RuleFilter& filter);
    // Union of the session-key bits that lines of the published sets test.
    uint64_t aggregatedCacheKeyFieldMask() const;
    // Whether a line of the set of `outer`, as published now, may test the
    // address that resolving a name gives. A set not published yet answers
    // nothing, with or without an address.
    bool ruleSetTestsResolvedAddress(const QVRule& outer) const;
    // The same for the client's process (PROCESS-NAME, PROCESS-NAME-REGEX,
    // PROCESS-PATH, a script, or a logical or nested set that may hold one).
    bool ruleSetTestsProcess(const QVRule& outer) const;

    // Forget pending work and start a new generation; the second form waits
    // until the work lists are empty.
    void cleanAll();
    void invalidatePendingOperations();

    // ---- Names and values shared with the rule manager ----
    // The mark of a set: the lower-case SHA-1 of the text.
    static std::string markForText(std::string_view text);
    // The mark of a RULE-SET or DOMAIN-SET rule.
    static std::string markOfRule(const QVRule& rule);
    // The cache-key field bits of a rule-set file (stops once all are seen).
    static uint64_t cacheKeyFieldMaskOfFile(const std::string& path);
    // The same, and whether a line of the file may test a resolved address:
    // an IP-CIDR, GEOIP or IP-ASN line without no-resolve, or a line whose
    // kind can hold one (logical, HOSTNAME-TYPE, SCRIPT, RULE-SET).
    // `testsProcess`, when given, receives whether a line may test the
    // client's process.
    static uint64_t cacheKeyFieldMaskOfFile(const std::string& path, bool* testsResolvedAddress,
                                            bool* testsProcess = nullptr);
    // "%luMB" for whole MiB above 1 MiB, else "%luKB".
    static std::string sizeText(uint64_t bytes);
    // Guards the load state written into provider objects, for readers of
    // the provider report.
    static std::mutex& providerStateMutex();

    static int64_t logSectionOfClass() { return QVLogSectionNone; }
    int64_t logSection() const override { return logSectionOfClass(); }

    // ---- Steps (used across the manager's files and by tests) ----
    uint64_t _currentGeneration() const;
    bool _isGenerationCurrent(uint64_t generation) const;
    bool _shouldPreloadRuleSetRules() const;
    QVRuleSetInfoPtr _ruleSetInfoForMark(std::string_view mark) const;
    // On success the caller holds a transient reference on the info's file
    // and gives it back with the registry's releaseTransientPath.
    QVRuleSetInfoPtr _acquireRuleSetInfoForMark(std::string_view mark,
                                                std::string_view expectedFile, uint64_t generation,
                                                bool requireCurrentGeneration,
                                                std::string* leasedPath);
    bool _publishRuleSetInfo(const QVRuleSetInfoPtr& info, std::string_view mark,
                             uint64_t generation, std::string_view expectedFile,
                             std::string* previousFile);
    QVRuleSetInfoPtr _ruleSetInfoWithFilePath(const std::string& path, bool isDomainSet,
                                              const std::string& source, double timestamp,
                                              uint64_t generation) const;
    static std::string _domainSetIndexPathForRuleFile(const std::string& path);
    static double _timestampForCacheFileName(std::string_view name, std::string_view mark);
    bool _loadLocalCacheOfMark(const std::string& mark, const std::string& source, bool isDomainSet,
                               int64_t updateInterval, uint64_t generation);
    bool _writeRulesOfMark(const std::string& mark, bool isDomainSet, const std::string& filePath,
                           const std::string& source, uint64_t generation);
    static void _removeRuleCacheAtPath(const std::string& path);
    void _schedulePreloadForMark(const std::string& mark, const std::string& filePath,
                                 bool isDomainSet, uint64_t generation);
    static std::vector<std::shared_ptr<QVRule>> _readRulesOfFile(const std::string& path,
                                                                 bool isDomainSet,
                                                                 size_t limit = SIZE_MAX,
                                                                 bool* complete = nullptr);

    // Payloads (a provider's content as native rule lines).
    QVProviderPayloadResult _ruleProviderPayloadResultForContent(
        std::string_view content, std::string_view format, std::string_view behavior,
        std::string_view providerName) const;
    std::vector<std::string> _expandNestedRuleSetLines(const std::vector<std::string>& lines,
                                                       std::string_view provider, bool isDomainSet,
                                                       const ProviderRegistry& registry,
                                                       std::vector<std::string>& warnings) const;

    // Fetching steps.
    void _updateRuleSet(const std::shared_ptr<QVRule>& rule, uint64_t generation);
    bool _writeRuleProviderLines(const std::vector<std::string>& lines, const std::string& mark,
                                 bool isDomainSet, const std::string& source, uint64_t generation);
    bool _commitProvider(QVRuleProvider& provider, uint64_t generation,
                         const std::vector<std::string>* warnings,
                         const std::vector<std::string>* errors, std::optional<double> lastUpdated,
                         const std::string& lastError);

    // The rules waiting for their first fetch and for a refresh, read on
    // the manager's queue (for tests and diagnostics).
    std::vector<std::shared_ptr<QVRule>> processRulesForTesting() const;
    std::vector<std::shared_ptr<QVRule>> updatingRulesForTesting() const;

private:
    QVRuleSetManager(std::string folder, bool preload, std::weak_ptr<QVRuleManager> owner);

    using DownloadComplete = std::function<void()>;

    void advanceGeneration();
    void clearWorkLists();
    // The owner, or the process-wide rule manager.
    void invalidateRuleCaches() const;
    ProviderRegistry ruleProviders() const;

    void _processRuleSet(const std::shared_ptr<QVRule>& rule, bool isUpdate, uint64_t generation);
    void _fetchRuelsOfUrl(const std::string& url, bool isDomainSet, const std::string& direction,
                          int64_t updateInterval, bool isUpdate, uint64_t generation,
                          DownloadComplete downloadComplete);
    void _fetchRulesOfProvider(const std::shared_ptr<QVRuleProvider>& provider,
                               const std::string& mark, bool isDomainSet, int64_t updateInterval,
                               bool isUpdate, uint64_t generation,
                               DownloadComplete downloadComplete);
    // Converts, expands, writes and commits a payload read from the profile
    // or a file.
    void convertAndWriteLocalPayload(QVRuleProvider& provider, const std::string& payload,
                                     const std::string& mark, bool isDomainSet, uint64_t generation,
                                     const char* noRulesError, bool logInactive);
    std::vector<std::string> expandNestedStep(const std::vector<std::string>& lines,
                                              std::string_view provider,
                                              const ProviderRegistry& registry, unsigned depth,
                                              std::set<std::string>& visited,
                                              std::vector<std::string>& warnings) const;

    // A stale set asks for its refresh once per generation until the
    // refresh ends, so busy lookups do not copy the rule and queue work on
    // every call.
    bool askRefreshOnce(const std::string& mark);
    void refreshEnded(const std::string& mark);

    // Matching steps.
    std::shared_ptr<QVRule> _domainSetRule(const QVRule& outer, const QVConnectSession& session,
                                           const QVRuleSetInfo& info, const RuleFilter& filter,
                                           bool* usedIndex);
    std::shared_ptr<QVRule> _indexedRuleSetRule(const QVRule& outer,
                                                const QVConnectSession& session,
                                                const QVRuleSetInfo& info, const RuleFilter& filter,
                                                bool* usedIndex);
    void publishOpenedIndexLater(const std::string& mark, const QVRuleSetInfo& info,
                                 std::shared_ptr<QVDomainSetIndex> domainIndex,
                                 std::shared_ptr<QVRuleSetIndex> ruleIndex);
    std::shared_ptr<QVRule> scanFile(const QVRule& outer, const QVRuleSetInfo& info,
                                     bool isDomainSet, bool parallel, const RuleFilter& filter);

    const std::string _localCachePath;
    const std::weak_ptr<QVRuleManager> _owner;
    const bool _hasOwner;  // made by a rule manager (which may be gone now)
    // On _ruleSetQueue only.
    std::vector<std::shared_ptr<QVRule>> _processRules;
    std::vector<std::shared_ptr<QVRule>> _updatingRules;
    std::map<std::string, std::shared_ptr<QVRuleProvider>> _pendingProviders;
    qv::dispatch::QueuePtr _ruleSetQueue;
    // The manager's monitor and what it guards.
    mutable std::mutex _monitor;
    std::unordered_map<std::string, QVRuleSetInfoPtr> _ruleSetInfos;
    bool _preloadRuleSetRules;
    uint64_t _generation = 1;
    std::unordered_map<std::string, uint64_t> _refreshesAsked;  // mark → generation
};
