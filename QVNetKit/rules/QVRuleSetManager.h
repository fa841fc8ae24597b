#pragma once
// The keeper of rule sets (RULE-SET by URL or provider) and domain sets
// (DOMAIN-SET by URL) for one rule-set folder: the rule manager hands it
// every such rule, and asks it whether a session matches one line of a set.
//
// So far sets are only accepted and remembered: nothing is fetched, cached or
// indexed, so no set has lines yet and every lookup answers nothing. Fetching,
// the cache files and their indexes join with the rule sets themselves.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class QVConnectSession;
class QVRule;
class QVRuleProvider;

class QVRuleSetManager {
public:
    // Decides whether an inner line of a set counts for the session.
    using RuleFilter = std::function<bool(const QVRule& inner)>;

    // A manager for the cache folder `folder`.
    static std::shared_ptr<QVRuleSetManager> create(std::string folder, bool preloadRuleSetRules);

    const std::string& folder() const { return folder_; }
    void setPreloadRuleSetRules(bool preload);
    bool preloadRuleSetRules() const;

    // Queue a set by its rule (content: the URL) / by provider (a null
    // provider is ignored). The rule's mark names the set.
    void addRuleSet(const std::shared_ptr<QVRule>& rule);
    void addRuleSet(const std::shared_ptr<QVRule>& rule,
                    const std::shared_ptr<QVRuleProvider>& provider);

    // A new rule for the first line of the set of `outer` that `filter`
    // admits, or nullptr.
    std::shared_ptr<QVRule> ruleSet(const QVRule& outer, const QVConnectSession& session,
                                    const RuleFilter& filter) const;

    // Union of the session-key bits that lines of the loaded sets test.
    uint64_t aggregatedCacheKeyFieldMask() const;

    // Forget pending work; `invalidatePendingOperations` waits for it to stop.
    void cleanAll();
    void invalidatePendingOperations();

    // The sets handed over and not yet fetched, in order, with the provider
    // of each (nullptr for a set given by URL).
    struct PendingRuleSet {
        std::shared_ptr<QVRule> rule;
        std::shared_ptr<QVRuleProvider> provider;
    };
    std::vector<PendingRuleSet> pendingRuleSets() const;

    // Stands in for loaded sets in tests: answers lookups and the key mask.
    using LookupForTesting = std::function<std::shared_ptr<QVRule>(
        const QVRule& outer, const QVConnectSession& session, const RuleFilter& filter)>;
    void setLookupForTesting(LookupForTesting lookup, uint64_t cacheKeyFieldMask);

private:
    QVRuleSetManager(std::string folder, bool preload);

    const std::string folder_;
    mutable std::mutex mutex_;
    bool preloadRuleSetRules_;
    uint64_t generation_ = 1;
    std::vector<PendingRuleSet> pending_;
    std::shared_ptr<const LookupForTesting> lookupForTesting_;
    uint64_t testingMask_ = 0;
};
