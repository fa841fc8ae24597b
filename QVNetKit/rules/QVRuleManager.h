#pragma once
// The rule engine. For any connection or flow (a QVConnectSession) it answers
// which rule of the profile applies, and so which policy carries it; it tells
// whether a destination name must be resolved first; and it holds the rule
// list: the profile's rules, rules injected in front of them at run time and
// rules of modules, expanded (built-in lists, rule sets, the final rule) and
// bound to their policies' adapter factories.
//
// One evaluation reads one immutable match-state snapshot and walks fixed
// stages: pre-matching rules, the result cache, the match plan or the ordered
// rule list (with rule sets and script rules), then the final rule. Rule
// changes run under the manager's monitor and end with a new snapshot and a
// new cache generation; evaluations never take that monitor, and answers
// computed against an older generation are never served from the cache.
//
// Answers are rule objects apart from the list's own, with `matchSource`
// ("pre-match", "cache", "normal", "script", "rule-set", "domain-set",
// "final") and `scriptRuleResult` ("none", "matched") set. Copying a rule
// means reading its text form again, which costs more than the whole
// evaluation, so the answer for one rule and one way of finding it is made
// once per snapshot and shared by every evaluation that gives it: treat
// answers as read-only and take `copyRule()` to change one. Rule-set
// answers are new objects each time.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Dispatch.h"
#include "QVLogManager.h"
#include "QVPublishedState.h"
#include "QVRule.h"
#include "QVRuleResultCache.h"

class QVAdapterFactoryProtocol;
class QVConnectSession;
class QVRuleMatchPlan;
class QVRuleProvider;
class QVRuleSetManager;
class QVTCPSocketProtocol;

namespace qv::detail {
class RuleWalkIndex;
class RuleAnswerTable;
}  // namespace qv::detail

// The snapshot every evaluation reads. Immutable once built.
class QVRuleManagerMatchState {
public:
    using RuleList = std::vector<std::shared_ptr<QVRule>>;

    QVRuleManagerMatchState(RuleList currentRules, RuleList preMatchingRules,
                            std::shared_ptr<QVRule> finalRule,
                            std::shared_ptr<QVAdapterFactoryProtocol> finalFactory,
                            std::shared_ptr<QVRuleSetManager> ruleSetManager,
                            std::shared_ptr<const QVRuleMatchPlan> matchPlan,
                            uint64_t cacheGeneration, bool cacheEnabled,
                            uint64_t cacheKeyFieldMask);
    ~QVRuleManagerMatchState();

    const RuleList& currentRules() const { return currentRules_; }
    const RuleList& preMatchingRules() const { return preMatchingRules_; }
    const std::shared_ptr<QVRule>& finalRule() const { return finalRule_; }
    const std::shared_ptr<QVAdapterFactoryProtocol>& finalFactory() const { return finalFactory_; }
    const std::shared_ptr<QVRuleSetManager>& ruleSetManager() const { return ruleSetManager_; }
    const std::shared_ptr<const QVRuleMatchPlan>& matchPlan() const { return matchPlan_; }
    // A rule of either list surely may test the address that resolving a
    // name gives; otherwise only the rule sets listed below, by what they
    // hold once published, can.
    bool testsResolvedAddress() const { return testsResolvedAddress_; }
    const RuleList& addressRuleSets() const { return addressRuleSets_; }
    // The same for the client's process.
    bool testsProcess() const { return testsProcess_; }
    const RuleList& processRuleSets() const { return processRuleSets_; }
    uint64_t cacheGeneration() const { return cacheGeneration_; }
    bool cacheEnabled() const { return cacheEnabled_; }
    uint64_t cacheKeyFieldMask() const { return cacheKeyFieldMask_; }

    // The index of the ordered walk (absent while a match plan serves).
    const qv::detail::RuleWalkIndex* walkIndex() const { return walkIndex_.get(); }
    // The answers handed out for the rules of this snapshot.
    qv::detail::RuleAnswerTable& answers() const { return *answers_; }
    // The same rules under another generation, cache switch and mask.
    std::shared_ptr<const QVRuleManagerMatchState> withCacheGeneration(
        uint64_t cacheGeneration, bool cacheEnabled, uint64_t cacheKeyFieldMask) const;
    // Bytes held by the snapshot's lists, plan index and walk index (the
    // rule objects themselves are counted by the caller).
    size_t indexBytes() const;

private:
    RuleList currentRules_;
    RuleList preMatchingRules_;
    std::shared_ptr<QVRule> finalRule_;
    std::shared_ptr<QVAdapterFactoryProtocol> finalFactory_;
    std::shared_ptr<QVRuleSetManager> ruleSetManager_;
    std::shared_ptr<const QVRuleMatchPlan> matchPlan_;
    bool testsResolvedAddress_ = false;
    RuleList addressRuleSets_;
    bool testsProcess_ = false;
    RuleList processRuleSets_;
    uint64_t cacheGeneration_;
    bool cacheEnabled_;
    uint64_t cacheKeyFieldMask_;
    std::shared_ptr<const qv::detail::RuleWalkIndex> walkIndex_;
    std::shared_ptr<qv::detail::RuleAnswerTable> answers_;
};

class QVRuleManager : public QVRuleNestedMatchResolver,
                      public QVLogProtocol,
                      public std::enable_shared_from_this<QVRuleManager> {
public:
    using RuleList = std::vector<std::shared_ptr<QVRule>>;

    // The process-wide rule engine, made on first use.
    static QVRuleManager& sharedInstance();
    // A separate manager (tests, tools). Each new manager becomes the
    // process-wide resolver of nested rule sets and scripts.
    static std::shared_ptr<QVRuleManager> create();
    ~QVRuleManager() override;

    // ---- Evaluation ----
    // The matching rule, or a copy of the final rule.
    std::shared_ptr<QVRule> ruleOfSession(QVConnectSession& session);
    // The same, but nullptr where the final rule would be the answer.
    std::shared_ptr<QVRule> ruleNoFinalOfSession(QVConnectSession& session);
    // The same evaluation without reading or writing the result cache.
    std::shared_ptr<QVRule> dryRunRuleOfSession(QVConnectSession& session, bool returnFinal);
    std::shared_ptr<QVAdapterFactoryProtocol> factoryOfSession(QVConnectSession& session);
    // Whether some rule may test the address that resolving a name gives:
    // an IP-CIDR, GEOIP or IP-ASN rule without no-resolve, a HOSTNAME-TYPE
    // rule on the record type, a script, a logical rule over one of these,
    // or a rule set holding one. When no rule before the final one matches
    // a name, every rule was reached, and a look-up can change the answer
    // only if this holds.
    bool rulesTestResolvedAddress() const;
    // Whether some rule may test the client's process: PROCESS-NAME,
    // PROCESS-NAME-REGEX, PROCESS-PATH, a script, a logical rule over one of
    // these, or a rule set holding one. Looking the process up costs a
    // kernel query and a walk of process descriptors, so the listeners ask
    // before matching only when this holds.
    bool rulesTestProcess() const;

    uint64_t matchGeneration() const;
    std::shared_ptr<QVRule> publishedFinalRule() const;
    std::shared_ptr<QVAdapterFactoryProtocol> finalAdapterFactory() const;
    RuleList currentRules() const;
    RuleList preMatchingRules() const;
    std::shared_ptr<const QVRuleManagerMatchState> matchState() const;

    bool enableRuleResultCache() const;
    void setEnableRuleResultCache(bool enable);
    bool enableRuleProcessSemaphore() const;
    void setEnableRuleProcessSemaphore(bool enable);

    bool nestedRuleSetRule(const QVRule& rule, const QVConnectSession& session) override;
    bool nestedScriptRule(const QVRule& rule, const QVConnectSession& session) override;

    // ---- Resolution decisions ----
    bool sessionNeedResolve(QVConnectSession& session);
    bool dryRunSessionNeedResolve(QVConnectSession& session);
    bool domainNeedResolve(std::string_view domain);
    bool sessionGoFinalAndProxy(QVConnectSession& session);
    void setHostRuleSetRules(const RuleList& rules);
    bool hostRuleSetRule(const QVRule* rule, std::string_view domain);

    // ---- Rule list ----
    // Sockets for a rule provider's download through the named policy (none
    // for a direct download). The engine, which owns the policies, installs
    // the factory; until it does, a download through a policy gets no socket
    // and fails by its time-out rather than leaving outside the policy the
    // user chose.
    using DownloadSockets = std::function<std::shared_ptr<QVTCPSocketProtocol>(bool tls)>;
    using DownloadSocketsFactory = std::function<DownloadSockets(std::string_view policy)>;
    void setDownloadSocketsFactory(DownloadSocketsFactory factory);
    DownloadSockets downloadSocketsForPolicy(std::string_view policy) const;
    void setRuleSetTmp(std::string_view path);
    bool preloadRuleSetRules() const;
    void setPreloadRuleSetRules(bool preload);
    void addRule(const std::shared_ptr<QVRule>& rule);
    void insertRulesAtFront(const RuleList& rules);
    void insertRulesBeforeConfiguration(const RuleList& rules);
    void removeRule(const std::shared_ptr<QVRule>& rule);
    void reloadWithRules(const RuleList& rules,
                         const std::vector<std::shared_ptr<QVRuleProvider>>& ruleProviders);
    // The same, then `appended` added after them as addRule would, with one
    // publication of the match state: its index over a large profile is
    // built once instead of once per call.
    void reloadWithRules(const RuleList& rules,
                         const std::vector<std::shared_ptr<QVRuleProvider>>& ruleProviders,
                         const RuleList& appended);
    void reloadWithRules(const RuleList& rules);
    void setFinalAdapterFacotry(const std::shared_ptr<QVAdapterFactoryProtocol>& factory);
    void repointDirectionFactories();
    void cleanAll();

    // The rules as given, in region order (front, module, profile).
    RuleList oriRules() const;
    std::map<std::string, std::shared_ptr<QVRuleProvider>> ruleProviders() const;
    std::shared_ptr<QVRuleSetManager> ruleSetManager() const;
    std::string ruleSetTmpPath() const;
    uint64_t cacheKeyRuleFieldMask() const;
    bool cacheKeyIncludeSrcIP() const;
    bool cacheKeyIncludeSrcPort() const;
    bool cacheKeyIncludeInPort() const;
    // One dictionary per provider, sorted by name without regard to case.
    nlohmann::json ruleProviderStates() const;

    // The built-in lists with "%DIRECTION" replaced by the policy name.
    static RuleList getSystemRuleSet(std::string_view policy);
    static RuleList getLANRuleSet(std::string_view policy);
    // The lines of the built-in list "SYSTEM" or "LAN" as written, with the
    // "%DIRECTION" placeholder; empty for another name.
    static std::vector<std::string> builtinRuleSetLines(std::string_view name);
    // The built-in list "SYSTEM" or "LAN" bound to "DIRECT", kept per manager.
    RuleList _builtinRuleSetNamed(std::string_view name);

    static uint64_t constrainedRuleProviderPayloadCeilingForFormat(std::string_view format);
    static void setRuleProviderMaximumPayloadSizeForTesting(uint64_t bytes);
    // Every bit set (or 0) means no ceiling.
    static uint64_t ruleProviderMaximumPayloadSize();

    // ---- Steps shared with other parts of the engine ----
    std::shared_ptr<QVRule> _gateRuleOfSession(QVConnectSession& session, bool returnFinal,
                                               const QVRuleManagerMatchState& state,
                                               uint64_t cacheGeneration, bool cacheEnabled);
    std::shared_ptr<QVRule> _ruleOfSession(QVConnectSession& session, bool returnFinal,
                                           bool readRuleFile, const QVRuleManagerMatchState& state,
                                           uint64_t cacheGeneration, bool cacheEnabled);
    bool _needResolveForSession(QVConnectSession& session, bool useCache);
    bool _isCacheGenerationCurrent(uint64_t generation) const;
    void _cacheRule(std::shared_ptr<const QVRule> rule, std::string_view key, uint64_t generation);
    void _cacheDNSResolveResult(bool resolve, std::string_view domain, uint64_t generation);
    // Empties the caches and starts a new generation (rule sets call this
    // after a set's content changed).
    void _invalidateRuleCaches();

    // The result cache's capacity (2000 while preloading rule sets, else 200).
    size_t resultCacheCapacity() const;
    // How long an evaluation waits for a permit of the concurrency gate.
    void setRuleSemaphoreTimeoutForTesting(qv::dispatch::Duration timeout);

    static int64_t logSectionOfClass() { return QVLogSectionNone; }
    int64_t logSection() const override { return logSectionOfClass(); }

private:
    QVRuleManager();

    struct RegionCounters {
        uint64_t frontGiven = 0;
        uint64_t frontCurrent = 0;
        uint64_t frontPreMatching = 0;
        uint64_t moduleGiven = 0;
        uint64_t moduleCurrent = 0;
        uint64_t modulePreMatching = 0;
    };

    // Evaluation helpers.
    std::shared_ptr<QVRule> walkRules(QVConnectSession& session, bool readRuleFile,
                                      const QVRuleManagerMatchState& state,
                                      const std::vector<const QVRule*>& scriptsRun,
                                      const char** foundTag);
    std::shared_ptr<QVRule> ruleSetMatch(const QVRule& outer, const QVConnectSession& session,
                                         const QVRuleManagerMatchState& state);
    bool runRuleScript(const QVRule& rule, const QVConnectSession& session);
    bool goesDirect(const std::shared_ptr<QVAdapterFactoryProtocol>& factory) const;
    void storeCacheEntry(std::string_view key, QVRuleResultCache::Entry entry);
    std::shared_ptr<QVRuleSetManager> ruleSetManagerForLookup(const QVRuleManagerMatchState* state);

    // Rule list helpers (monitor held).
    void _expandRule(const std::shared_ptr<QVRule>& rule, RuleList& current, RuleList& preMatching);
    void _expandExpandedRule(const std::shared_ptr<QVRule>& rule, RuleList& current,
                             RuleList& preMatching);
    void _registerNestedRuleSetsOfRule(const QVRule& rule, int depth);
    void _registerCacheKeyFieldsForRule(const QVRule& rule);
    void _reloadWithRulesLocked(const RuleList& rules,
                                const std::vector<std::shared_ptr<QVRuleProvider>>& providers,
                                bool preserveCurrentFinal, const RuleList& appended = {});
    void _repointDirectionFactoryOfRule(const std::shared_ptr<QVRule>& rule);
    void _bindDirectionFactoryOfRule(QVRule& rule);
    // One change of the list (monitor held): policy factories found for
    // rules are kept by name until it ends.
    class ListChange {
    public:
        explicit ListChange(QVRuleManager& manager);
        ~ListChange();
        ListChange(const ListChange&) = delete;
        ListChange& operator=(const ListChange&) = delete;

    private:
        QVRuleManager& manager_;
        bool outer_;
    };
    void _registerHostRuleSetRulesLocked();
    void _publishMatchStateLocked();
    void _invalidateRuleCachesLocked();
    void setMarkIfNeeded(QVRule& rule) const;
    std::shared_ptr<QVRuleProvider> providerNamed(std::string_view name) const;
    void resetFinalToDirectLocked();

    // The manager's monitor: every change of the lists runs under it.
    mutable std::recursive_mutex monitor_;
    // Guards the generation, cache writes' decisions and publication.
    mutable std::recursive_mutex cacheLock_;
    // Guards the provider dictionary for readers of the provider states.
    mutable std::mutex providersMutex_;

    RuleList oriRules_;
    RuleList currentRules_;
    RuleList preMatchingRules_;
    std::shared_ptr<QVRule> finalRule_;
    std::shared_ptr<QVAdapterFactoryProtocol> finalFactory_;
    RegionCounters regions_;
    std::map<std::string, std::shared_ptr<QVRuleProvider>> ruleProviders_;
    std::string ruleSetTmpPath_;
    std::shared_ptr<QVRuleSetManager> ruleSetManager_;
    mutable std::mutex downloadSocketsMutex_;
    DownloadSocketsFactory downloadSocketsFactory_;  // under downloadSocketsMutex_
    uint64_t cacheKeyRuleFieldMask_ = 0;
    RuleList hostRuleSetRegistrations_;
    std::map<std::string, std::shared_ptr<QVAdapterFactoryProtocol>, std::less<>>
        directionFactories_;
    bool directionFactoriesKept_ = false;
    std::map<std::string, RuleList> builtinRuleSets_;  // under the cache lock

    std::atomic<uint64_t> cacheGeneration_{1};
    qv::detail::PublishedState<QVRuleManagerMatchState> matchState_;
    std::shared_ptr<QVRuleResultCache> ruleCache_;  // replaced under the cache lock
    std::atomic<QVRuleResultCache*> ruleCachePointer_{nullptr};
    std::vector<std::shared_ptr<QVRuleResultCache>> retiredRuleCaches_;
    struct DNSDecision {
        bool resolve = true;
        uint64_t generation = 0;
    };
    qv::detail::ShardedBoundedCache<DNSDecision> dnsResolveCache_{2000};

    std::atomic<bool> enableRuleResultCache_{true};
    std::atomic<bool> preloadRuleSetRules_{true};
    std::atomic<bool> enableRuleProcessSemaphore_{false};
    qv::dispatch::Semaphore ruleSemaphore_{10};
    std::atomic<int64_t> ruleSemaphoreTimeoutNanos_{5'000'000'000};
};
