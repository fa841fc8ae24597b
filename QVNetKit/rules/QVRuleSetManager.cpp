#include "QVRuleSetManager.h"

#include "QVConnectSession.h"
#include "QVRule.h"
#include "QVRuleProvider.h"

std::shared_ptr<QVRuleSetManager> QVRuleSetManager::create(std::string folder,
                                                           bool preloadRuleSetRules) {
    return std::shared_ptr<QVRuleSetManager>(
        new QVRuleSetManager(std::move(folder), preloadRuleSetRules));
}

QVRuleSetManager::QVRuleSetManager(std::string folder, bool preload)
    : folder_(std::move(folder)), preloadRuleSetRules_(preload) {}

void QVRuleSetManager::setPreloadRuleSetRules(bool preload) {
    std::lock_guard lock(mutex_);
    preloadRuleSetRules_ = preload;
}

bool QVRuleSetManager::preloadRuleSetRules() const {
    std::lock_guard lock(mutex_);
    return preloadRuleSetRules_;
}

void QVRuleSetManager::addRuleSet(const std::shared_ptr<QVRule>& rule) {
    if (!rule) return;
    std::lock_guard lock(mutex_);
    pending_.push_back({rule, nullptr});
}

void QVRuleSetManager::addRuleSet(const std::shared_ptr<QVRule>& rule,
                                  const std::shared_ptr<QVRuleProvider>& provider) {
    if (!rule || !provider) return;
    std::lock_guard lock(mutex_);
    pending_.push_back({rule, provider});
}

std::shared_ptr<QVRule> QVRuleSetManager::ruleSet(const QVRule& outer,
                                                  const QVConnectSession& session,
                                                  const RuleFilter& filter) const {
    std::shared_ptr<const LookupForTesting> lookup;
    {
        std::lock_guard lock(mutex_);
        lookup = lookupForTesting_;
    }
    if (!lookup) return nullptr;
    return (*lookup)(outer, session, filter);
}

uint64_t QVRuleSetManager::aggregatedCacheKeyFieldMask() const {
    std::lock_guard lock(mutex_);
    return testingMask_;
}

void QVRuleSetManager::cleanAll() {
    std::lock_guard lock(mutex_);
    pending_.clear();
    generation_ += generation_ == UINT64_MAX ? 2 : 1;
}

void QVRuleSetManager::invalidatePendingOperations() { cleanAll(); }

std::vector<QVRuleSetManager::PendingRuleSet> QVRuleSetManager::pendingRuleSets() const {
    std::lock_guard lock(mutex_);
    return pending_;
}

void QVRuleSetManager::setLookupForTesting(LookupForTesting lookup, uint64_t cacheKeyFieldMask) {
    std::lock_guard lock(mutex_);
    lookupForTesting_ =
        lookup ? std::make_shared<const LookupForTesting>(std::move(lookup)) : nullptr;
    testingMask_ = cacheKeyFieldMask;
}
