// The rule engine's rule list: regions, expansion, policy binding, reloads,
// the rule-set folder, publication of new match states, and the built-in
// lists.

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <span>

#include "QVAdapterFactoryProtocol.h"
#include "QVConnectSession.h"
#include "QVDataExtensions.h"
#include "QVEngineState.h"
#include "QVHost.h"
#include "QVRuleManager.h"
#include "QVRuleMatchPlan.h"
#include "QVRuleProvider.h"
#include "QVRuleSetManager.h"
#include "qv_policy.h"

namespace {

constexpr size_t kPreloadResultCacheCapacity = 2000;
constexpr size_t kPlainResultCacheCapacity = 200;
constexpr int kMaxNestedRuleSetDepth = 8;
constexpr uint64_t kLogContentLimit = 96;

std::atomic<uint64_t> gMaximumProviderPayload{UINT64_MAX};

constexpr std::array<const char*, 10> kLANLines = {
    "DOMAIN-SUFFIX,local,%DIRECTION",    "IP-CIDR,255.0.0.0/8,%DIRECTION",
    "IP-CIDR,192.168.0.0/16,%DIRECTION", "IP-CIDR,10.0.0.0/8,%DIRECTION",
    "IP-CIDR,172.16.0.0/12,%DIRECTION",  "IP-CIDR,127.0.0.0/8,%DIRECTION",
    "IP-CIDR,100.64.0.0/10,%DIRECTION",  "IP-CIDR,fc00::/7,%DIRECTION",
    "IP-CIDR,::1/128,%DIRECTION",        "IP-CIDR,fe80::/10,%DIRECTION",
};

// The platform vendor's own services: location and maps clients, captive
// network checks, device configuration and enrolment, push notifications,
// media streaming, and the certificate trust daemon.
constexpr std::array<const char*, 33> kSystemLines = {
    "USER-AGENT,*com.apple.mobileme.fmip1,%DIRECTION",
    "USER-AGENT,*WeatherFoundation*,%DIRECTION",
    "USER-AGENT,%E5%9C%B0%E5%9B%BE*,%DIRECTION",
    "USER-AGENT,%E8%AE%BE%E7%BD%AE*,%DIRECTION",
    "USER-AGENT,com.apple.geod*,%DIRECTION",
    "USER-AGENT,com.apple.Maps,%DIRECTION",
    "USER-AGENT,FindMyFriends*,%DIRECTION",
    "USER-AGENT,FindMyiPhone*,%DIRECTION",
    "USER-AGENT,FMDClient*,%DIRECTION",
    "USER-AGENT,FMFD*,%DIRECTION",
    "USER-AGENT,fmflocatord*,%DIRECTION",
    "USER-AGENT,geod*,%DIRECTION",
    "USER-AGENT,locationd*,%DIRECTION",
    "USER-AGENT,Maps*,%DIRECTION",
    "DOMAIN,captive.apple.com,%DIRECTION",
    "DOMAIN,mesu.apple.com,%DIRECTION",
    "DOMAIN,gdmf.apple.com,%DIRECTION",
    "DOMAIN,iprofiles.apple.com,%DIRECTION",
    "DOMAIN,mdmenrollment.apple.com,%DIRECTION",
    "DOMAIN,deviceenrollment.apple.com,%DIRECTION",
    "DOMAIN-SUFFIX,push.apple.com,%DIRECTION",
    "DOMAIN-SUFFIX,push-apple.com.akadns.net,%DIRECTION",
    "DOMAIN-SUFFIX,aaplimg.com,%DIRECTION",
    "DOMAIN,gs-loc.apple.com,%DIRECTION",
    "DOMAIN,gsp-ssl.ls.apple.com,%DIRECTION",
    "DOMAIN,gspe1-ssl.ls.apple.com,%DIRECTION",
    "DOMAIN,lcdn-locator.apple.com,%DIRECTION",
    "DOMAIN,play.itunes.apple.com,%DIRECTION",
    "DOMAIN,streamingaudio.itunes.apple.com,%DIRECTION",
    "DOMAIN-SUFFIX,ls.apple.com,%DIRECTION",
    "DOMAIN-SUFFIX,mzstatic.com,%DIRECTION",
    "DOMAIN-SUFFIX,hls.itunes.apple.com,%DIRECTION",
    "PROCESS-NAME,trustd,%DIRECTION",
};

uint64_t nextGeneration(uint64_t generation) {
    ++generation;
    return generation == 0 ? 1 : generation;
}

bool isURLContent(std::string_view content) {
    return content.rfind("http://", 0) == 0 || content.rfind("https://", 0) == 0;
}

bool isRuleSetKind(uint64_t type) {
    return type == QVRuleTypeRuleSet || type == QVRuleTypeDomainSet;
}

bool isLogicalKind(uint64_t type) {
    return type == QVRuleTypeAnd || type == QVRuleTypeOr || type == QVRuleTypeNot;
}

uint64_t cacheKeyBitsOfRule(const QVRule& rule, int depth) {
    uint64_t bits = 0;
    switch (rule.type()) {
        case QVRuleTypeUserAgent:
            bits = QVRuleCacheFieldUserAgent;
            break;
        case QVRuleTypeURLRegex:
            bits = QVRuleCacheFieldMatchURL;
            break;
        case QVRuleTypeDestPort:
            bits = QVRuleCacheFieldPort;
            break;
        case QVRuleTypeSrcIP:
            bits = QVRuleCacheFieldSourceIP;
            break;
        case QVRuleTypeInPort:
            bits = QVRuleCacheFieldProxyPort;
            break;
        case QVRuleTypeSrcPort:
            bits = QVRuleCacheFieldSourcePort;
            break;
        case QVRuleTypeScript:
            bits = QVRuleCacheFieldAll;
            break;
        case QVRuleTypeAnd:
        case QVRuleTypeOr:
        case QVRuleTypeNot:
            // Parsed rules nest at most eight levels; this guards hand-built ones.
            if (depth > 64) break;
            for (const auto& sub : rule.subRules) {
                if (sub) bits |= cacheKeyBitsOfRule(*sub, depth + 1);
            }
            break;
        default:
            break;
    }
    if (rule.extendedMatching()) bits |= QVRuleCacheFieldHostHeader;
    return bits;
}

QVRuleManager::RuleList builtinList(const auto& lines, std::string_view policy) {
    QVRuleManager::RuleList rules;
    rules.reserve(lines.size());
    for (const char* line : lines) {
        std::string text(line);
        const size_t at = text.find("%DIRECTION");
        if (at != std::string::npos) text.replace(at, 10, policy);
        if (auto rule = QVRule::create(text)) rules.push_back(std::move(rule));
    }
    return rules;
}

int compareIgnoringCase(std::string_view a, std::string_view b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y) ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

// [Host] lines keyed by a rule set or domain set are read with the profile,
// before any rule manager exists, and ask the shared one whether its set
// covers a name; the answer is in place from the start of every program that
// has a rule manager at all.
[[maybe_unused]] const bool kHostRuleSetMatcherInstalled = [] {
    QVHost::setRuleSetMatcher([](const QVRule& rule, std::string_view domain) {
        return QVRuleManager::sharedInstance().hostRuleSetRule(&rule, domain);
    });
    return true;
}();

}  // namespace

// ---- Creation -----------------------------------------------------------------

QVRuleManager& QVRuleManager::sharedInstance() {
    // Never destroyed: connections may still evaluate while the process exits.
    static auto* const instance = new std::shared_ptr<QVRuleManager>(create());
    return **instance;
}

std::shared_ptr<QVRuleManager> QVRuleManager::create() {
    auto manager = std::shared_ptr<QVRuleManager>(new QVRuleManager());
    qv_rule_set_nested_match_resolver(std::weak_ptr<QVRuleNestedMatchResolver>(manager));
    return manager;
}

QVRuleManager::QVRuleManager() {
    ruleCache_ = std::make_shared<QVRuleResultCache>(kPreloadResultCacheCapacity);
    ruleCachePointer_.store(ruleCache_.get());
    std::lock_guard monitor(monitor_);
    resetFinalToDirectLocked();
    _publishMatchStateLocked();
}

QVRuleManager::~QVRuleManager() = default;

void QVRuleManager::resetFinalToDirectLocked() {
    // The registry always serves DIRECT itself; without one there is no factory.
    finalFactory_ = QVEngineState::shared().getFactoryOfPolicy("DIRECT");
    finalRule_ = QVRule::create("FINAL,DIRECT");
    if (finalRule_) finalRule_->setDirectionFactory(finalFactory_);
}

// ---- Publication ----------------------------------------------------------

void QVRuleManager::_publishMatchStateLocked() {
    std::lock_guard lock(cacheLock_);
    const uint64_t generation = nextGeneration(cacheGeneration_.load());
    cacheGeneration_.store(generation, std::memory_order_release);
    ruleCache_->removeAllObjects();
    dnsResolveCache_.removeAll();
    std::shared_ptr<const QVRuleMatchPlan> plan;
    if (!currentRules_.empty() && QVRuleMatchPlan::tableIsPureDomain(currentRules_)) {
        plan = std::make_shared<const QVRuleMatchPlan>(currentRules_);
    }
    uint64_t mask = cacheKeyRuleFieldMask_;
    if (ruleSetManager_) mask |= ruleSetManager_->aggregatedCacheKeyFieldMask();
    matchState_.publish(std::make_shared<const QVRuleManagerMatchState>(
        currentRules_, preMatchingRules_, finalRule_, finalFactory_, ruleSetManager_,
        std::move(plan), generation, enableRuleResultCache_.load(), mask));
}

void QVRuleManager::_invalidateRuleCachesLocked() {
    const uint64_t generation = nextGeneration(cacheGeneration_.load());
    cacheGeneration_.store(generation, std::memory_order_release);
    ruleCache_->removeAllObjects();
    dnsResolveCache_.removeAll();
    auto old = matchState_.current();
    if (!old) return;
    uint64_t mask = old->cacheKeyFieldMask();
    if (old->ruleSetManager()) mask |= old->ruleSetManager()->aggregatedCacheKeyFieldMask();
    matchState_.publish(old->withCacheGeneration(generation, enableRuleResultCache_.load(), mask));
}

void QVRuleManager::_invalidateRuleCaches() {
    std::lock_guard lock(cacheLock_);
    _invalidateRuleCachesLocked();
}

// ---- Switches and folder --------------------------------------------------

bool QVRuleManager::preloadRuleSetRules() const { return preloadRuleSetRules_.load(); }

void QVRuleManager::setPreloadRuleSetRules(bool preload) {
    std::shared_ptr<QVRuleSetManager> manager;
    {
        std::lock_guard monitor(monitor_);
        if (preloadRuleSetRules_.load() == preload) return;
        preloadRuleSetRules_.store(preload);
        {
            std::lock_guard lock(cacheLock_);
            // Evaluations may still hold the old cache; it stays allocated
            // (emptied) for the life of the manager.
            ruleCache_->removeAllObjects();
            retiredRuleCaches_.push_back(ruleCache_);
            ruleCache_ = std::make_shared<QVRuleResultCache>(preload ? kPreloadResultCacheCapacity
                                                                     : kPlainResultCacheCapacity);
            ruleCachePointer_.store(ruleCache_.get(), std::memory_order_release);
            _invalidateRuleCachesLocked();
        }
        manager = ruleSetManager_;
    }
    if (manager) manager->setPreloadRuleSetRules(preload);
}

void QVRuleManager::setDownloadSocketsFactory(DownloadSocketsFactory factory) {
    std::lock_guard lock(downloadSocketsMutex_);
    downloadSocketsFactory_ = std::move(factory);
}

QVRuleManager::DownloadSockets QVRuleManager::downloadSocketsForPolicy(
    std::string_view policy) const {
    DownloadSocketsFactory factory;
    {
        std::lock_guard lock(downloadSocketsMutex_);
        factory = downloadSocketsFactory_;
    }
    if (factory) return factory(policy);
    return [](bool) { return std::shared_ptr<QVTCPSocketProtocol>(); };
}

void QVRuleManager::setRuleSetTmp(std::string_view path) {
    std::lock_guard monitor(monitor_);
    if (ruleSetManager_) ruleSetManager_->invalidatePendingOperations();
    ruleSetTmpPath_ = std::string(path);
    ruleSetManager_ = ruleSetTmpPath_.empty()
                          ? nullptr
                          : QVRuleSetManager::create(ruleSetTmpPath_, preloadRuleSetRules_.load(),
                                                     weak_from_this());
    _publishMatchStateLocked();
}

std::string QVRuleManager::ruleSetTmpPath() const {
    std::lock_guard monitor(monitor_);
    return ruleSetTmpPath_;
}

std::shared_ptr<QVRuleSetManager> QVRuleManager::ruleSetManager() const {
    std::lock_guard monitor(monitor_);
    return ruleSetManager_;
}

// ---- Expansion ------------------------------------------------------------

void QVRuleManager::setMarkIfNeeded(QVRule& rule) const {
    if (rule.ruleSetMark().empty())
        rule.setRuleSetMark(QVRuleSetManager::markForText(rule.content()));
}

std::shared_ptr<QVRuleProvider> QVRuleManager::providerNamed(std::string_view name) const {
    auto it = ruleProviders_.find(qv_policy_clean_value(name));
    return it == ruleProviders_.end() ? nullptr : it->second;
}

void QVRuleManager::_expandRule(const std::shared_ptr<QVRule>& rule, RuleList& current,
                                RuleList& preMatching) {
    if (!rule) return;
    auto& log = QVLogManager::sharedInstance();
    switch (rule->type()) {
        case QVRuleTypeRuleSet: {
            const std::string& content = rule->content();
            if (content == "SYSTEM" || content == "LAN") {
                auto builtins = content == "SYSTEM" ? getSystemRuleSet(rule->direction)
                                                    : getLANRuleSet(rule->direction);
                for (const auto& builtin : builtins)
                    _expandExpandedRule(builtin, current, preMatching);
                return;
            }
            if (isURLContent(content)) {
                setMarkIfNeeded(*rule);
                if (ruleSetManager_) ruleSetManager_->addRuleSet(rule);
                _expandExpandedRule(rule, current, preMatching);
                return;
            }
            if (auto provider = providerNamed(content)) {
                setMarkIfNeeded(*rule);
                if (ruleSetManager_) ruleSetManager_->addRuleSet(rule, provider);
                _expandExpandedRule(rule, current, preMatching);
                return;
            }
            if (log.checkLogSection(logSection(), QVLogLevelWarning)) {
                const std::string name = QVLogManager::boundedString(content, kLogContentLimit);
                log.QVLogFromSource(*this, QVLogLevelWarning,
                                    "Rule provider is not configured name=%s", name.c_str());
            }
            if (log.checkLogSection(logSection(), QVLogLevelTrace)) {
                log.QVLogFromSource(*this, QVLogLevelTrace,
                                    "Rule provider is not configured name=%s", content.c_str());
            }
            return;
        }
        case QVRuleTypeDomainSet:
            if (!isURLContent(rule->content())) return;
            setMarkIfNeeded(*rule);
            if (ruleSetManager_) ruleSetManager_->addRuleSet(rule);
            _expandExpandedRule(rule, current, preMatching);
            return;
        case QVRuleTypeFinal: {
            finalRule_ = rule;
            auto factory =
                QVEngineState::shared().getFactoryOfPolicy(rule->direction, "FINAL rule");
            if (factory) {
                finalFactory_ = factory;
                rule->setDirectionFactory(std::move(factory));
            }
            return;
        }
        case QVRuleTypeAnd:
        case QVRuleTypeOr:
        case QVRuleTypeNot:
            _registerNestedRuleSetsOfRule(*rule, 0);
            _expandExpandedRule(rule, current, preMatching);
            return;
        default:
            _expandExpandedRule(rule, current, preMatching);
            return;
    }
}

void QVRuleManager::_expandExpandedRule(const std::shared_ptr<QVRule>& rule, RuleList& current,
                                        RuleList& preMatching) {
    if (!rule) return;
    _bindDirectionFactoryOfRule(*rule);
    _registerCacheKeyFieldsForRule(*rule);
    current.push_back(rule);
    if (rule->preMatching()) preMatching.push_back(rule);
}

void QVRuleManager::_registerCacheKeyFieldsForRule(const QVRule& rule) {
    cacheKeyRuleFieldMask_ |= cacheKeyBitsOfRule(rule, 0);
}

void QVRuleManager::_registerNestedRuleSetsOfRule(const QVRule& rule, int depth) {
    if (depth > kMaxNestedRuleSetDepth) return;
    auto& log = QVLogManager::sharedInstance();
    for (const auto& sub : rule.subRules) {
        if (!sub) continue;
        const uint64_t type = sub->type();
        if (isLogicalKind(type)) {
            _registerNestedRuleSetsOfRule(*sub, depth + 1);
            continue;
        }
        if (!isRuleSetKind(type)) continue;
        const std::string& content = sub->content();
        if (content == "SYSTEM" || content == "LAN") continue;
        if (isURLContent(content)) {
            setMarkIfNeeded(*sub);
            if (ruleSetManager_) ruleSetManager_->addRuleSet(sub);
            continue;
        }
        if (type == QVRuleTypeDomainSet) {
            if (log.checkLogSection(logSection(), QVLogLevelWarning)) {
                const std::string text = QVLogManager::boundedString(content, kLogContentLimit);
                log.QVLogFromSource(*this, QVLogLevelWarning,
                                    "DOMAIN-SET inside a logical rule must be a URL: %s",
                                    text.c_str());
            }
            continue;
        }
        if (auto provider = providerNamed(content)) {
            setMarkIfNeeded(*sub);
            if (ruleSetManager_) ruleSetManager_->addRuleSet(sub, provider);
        } else if (log.checkLogSection(logSection(), QVLogLevelWarning)) {
            const std::string text = QVLogManager::boundedString(content, kLogContentLimit);
            log.QVLogFromSource(
                *this, QVLogLevelWarning,
                "Rule provider named inside a logical rule is not configured name=%s",
                text.c_str());
        }
    }
}

// ---- Changes of the list ----------------------------------------------------

void QVRuleManager::addRule(const std::shared_ptr<QVRule>& rule) {
    if (!rule) return;
    std::lock_guard monitor(monitor_);
    const ListChange change(*this);
    oriRules_.push_back(rule);
    RuleList current = currentRules_;
    RuleList preMatching = preMatchingRules_;
    _expandRule(rule, current, preMatching);
    currentRules_ = std::move(current);
    preMatchingRules_ = std::move(preMatching);
    _publishMatchStateLocked();
}

void QVRuleManager::insertRulesAtFront(const RuleList& rules) {
    if (rules.empty()) return;
    std::lock_guard monitor(monitor_);
    const ListChange change(*this);
    RuleList freshCurrent;
    RuleList freshPreMatching;
    uint64_t k = 0;
    for (const auto& rule : rules) {
        if (!rule) continue;
        rule->runtimeRegion = 1;
        oriRules_.insert(oriRules_.begin() + std::min<size_t>(k, oriRules_.size()), rule);
        _expandRule(rule, freshCurrent, freshPreMatching);
        ++k;
    }
    regions_.frontGiven += k;
    regions_.frontCurrent += freshCurrent.size();
    regions_.frontPreMatching += freshPreMatching.size();
    freshCurrent.insert(freshCurrent.end(), currentRules_.begin(), currentRules_.end());
    freshPreMatching.insert(freshPreMatching.end(), preMatchingRules_.begin(),
                            preMatchingRules_.end());
    currentRules_ = std::move(freshCurrent);
    preMatchingRules_ = std::move(freshPreMatching);
    _publishMatchStateLocked();
}

void QVRuleManager::insertRulesBeforeConfiguration(const RuleList& rules) {
    if (rules.empty()) return;
    std::lock_guard monitor(monitor_);
    const ListChange change(*this);
    RuleList freshCurrent;
    RuleList freshPreMatching;
    uint64_t k = 0;
    for (const auto& rule : rules) {
        if (!rule) continue;
        rule->runtimeRegion = 2;
        const size_t at =
            std::min<uint64_t>(regions_.frontGiven + regions_.moduleGiven + k, oriRules_.size());
        oriRules_.insert(oriRules_.begin() + at, rule);
        _expandRule(rule, freshCurrent, freshPreMatching);
        ++k;
    }
    const size_t currentAt =
        std::min<uint64_t>(regions_.frontCurrent + regions_.moduleCurrent, currentRules_.size());
    currentRules_.insert(currentRules_.begin() + currentAt, freshCurrent.begin(),
                         freshCurrent.end());
    const size_t preAt = std::min<uint64_t>(regions_.frontPreMatching + regions_.modulePreMatching,
                                            preMatchingRules_.size());
    preMatchingRules_.insert(preMatchingRules_.begin() + preAt, freshPreMatching.begin(),
                             freshPreMatching.end());
    regions_.moduleGiven += k;
    regions_.moduleCurrent += freshCurrent.size();
    regions_.modulePreMatching += freshPreMatching.size();
    _publishMatchStateLocked();
}

void QVRuleManager::removeRule(const std::shared_ptr<QVRule>& rule) {
    if (!rule) return;
    std::lock_guard monitor(monitor_);
    const ListChange change(*this);
    RuleList kept;
    kept.reserve(oriRules_.size());
    bool removed = false;
    for (const auto& given : oriRules_) {
        if (given && given->isEqual(*rule)) {
            removed = true;
        } else {
            kept.push_back(given);
        }
    }
    if (!removed) return;
    std::vector<std::shared_ptr<QVRuleProvider>> providers;
    {
        std::lock_guard lock(providersMutex_);
        for (const auto& [name, provider] : ruleProviders_) providers.push_back(provider);
    }
    _reloadWithRulesLocked(kept, providers, rule->type() != QVRuleTypeFinal);
}

void QVRuleManager::reloadWithRules(const RuleList& rules) { reloadWithRules(rules, {}); }

void QVRuleManager::reloadWithRules(
    const RuleList& rules, const std::vector<std::shared_ptr<QVRuleProvider>>& ruleProviders) {
    std::lock_guard monitor(monitor_);
    const ListChange change(*this);
    _reloadWithRulesLocked(rules, ruleProviders, false);
}

void QVRuleManager::reloadWithRules(
    const RuleList& rules, const std::vector<std::shared_ptr<QVRuleProvider>>& ruleProviders,
    const RuleList& appended) {
    std::lock_guard monitor(monitor_);
    const ListChange change(*this);
    _reloadWithRulesLocked(rules, ruleProviders, false, appended);
}

void QVRuleManager::_reloadWithRulesLocked(
    const RuleList& rules, const std::vector<std::shared_ptr<QVRuleProvider>>& providers,
    bool preserveCurrentFinal, const RuleList& appended) {
    std::shared_ptr<QVRule> keptFinalRule;
    std::shared_ptr<QVAdapterFactoryProtocol> keptFinalFactory;
    if (preserveCurrentFinal) {
        keptFinalRule = finalRule_;
        keptFinalFactory = finalFactory_;
    }

    if (ruleSetManager_) ruleSetManager_->invalidatePendingOperations();
    ruleSetManager_ = ruleSetTmpPath_.empty()
                          ? nullptr
                          : QVRuleSetManager::create(ruleSetTmpPath_, preloadRuleSetRules_.load(),
                                                     weak_from_this());

    oriRules_.clear();
    {
        std::lock_guard lock(providersMutex_);
        ruleProviders_.clear();
    }
    cacheKeyRuleFieldMask_ = 0;

    std::shared_ptr<QVRule> keptCopy;
    if (keptFinalRule) {
        keptCopy = keptFinalRule->copyRule();
        if (!keptCopy) keptCopy = keptFinalRule;  // a text form that does not read back
    }
    if (keptCopy && keptFinalFactory) {
        finalFactory_ = keptFinalFactory;
        finalRule_ = std::move(keptCopy);
        finalRule_->setDirectionFactory(finalFactory_);
    } else {
        resetFinalToDirectLocked();
    }

    {
        std::lock_guard lock(providersMutex_);
        for (const auto& provider : providers) {
            if (!provider || provider->name.empty()) continue;
            const std::string key = qv_policy_clean_value(provider->name);
            if (key.empty()) continue;
            ruleProviders_[key] = provider;
        }
    }

    regions_ = RegionCounters{};
    RuleList current;
    RuleList preMatching;
    current.reserve(rules.size());
    oriRules_.reserve(rules.size());
    for (const auto& rule : rules) {
        if (!rule) continue;
        // The given rule objects are published as they are: a reload of a
        // large profile holds one copy of its rules, shared with the profile.
        oriRules_.push_back(rule);
        const size_t currentBefore = current.size();
        const size_t preBefore = preMatching.size();
        _expandRule(rule, current, preMatching);
        if (rule->runtimeRegion == 1) {
            regions_.frontGiven += 1;
            regions_.frontCurrent += current.size() - currentBefore;
            regions_.frontPreMatching += preMatching.size() - preBefore;
        } else if (rule->runtimeRegion == 2) {
            regions_.moduleGiven += 1;
            regions_.moduleCurrent += current.size() - currentBefore;
            regions_.modulePreMatching += preMatching.size() - preBefore;
        }
    }

    _registerHostRuleSetRulesLocked();
    for (const auto& rule : appended) {
        if (!rule) continue;
        oriRules_.push_back(rule);
        _expandRule(rule, current, preMatching);
    }
    currentRules_ = std::move(current);
    preMatchingRules_ = std::move(preMatching);
    _publishMatchStateLocked();
}

void QVRuleManager::setFinalAdapterFacotry(
    const std::shared_ptr<QVAdapterFactoryProtocol>& factory) {
    if (!factory) return;
    std::lock_guard monitor(monitor_);
    finalFactory_ = factory;
    auto rule = QVRule::create(factory->policyName().empty() ? std::string("FINAL")
                                                             : "FINAL," + factory->policyName());
    if (!rule) rule = QVRule::create("FINAL");
    if (rule) {
        rule->setDirectionFactory(factory);
        finalRule_ = std::move(rule);
    }
    _publishMatchStateLocked();
}

void QVRuleManager::_repointDirectionFactoryOfRule(const std::shared_ptr<QVRule>& rule) {
    if (!rule || rule->direction.empty()) return;
    _bindDirectionFactoryOfRule(*rule);
}

void QVRuleManager::_bindDirectionFactoryOfRule(QVRule& rule) {
    // A large list names a handful of policies: during a change of the list
    // their factories are looked up once. A name that nothing serves is
    // asked again for every rule, so that each rule is named in the report
    // of dangling references.
    if (directionFactoriesKept_) {
        if (auto it = directionFactories_.find(rule.direction); it != directionFactories_.end()) {
            rule.setDirectionFactory(it->second);
            return;
        }
    }
    const std::string referrer = "rule '" + rule.toString() + "'";
    auto factory = QVEngineState::shared().getFactoryOfPolicy(rule.direction, referrer);
    if (!factory) return;
    if (directionFactoriesKept_ &&
        (!factory->isRejectPolicy() || qv_rule_is_reject_policy(rule.direction))) {
        directionFactories_.emplace(rule.direction, factory);
    }
    rule.setDirectionFactory(std::move(factory));
}

QVRuleManager::ListChange::ListChange(QVRuleManager& manager)
    : manager_(manager), outer_(manager.directionFactoriesKept_) {
    manager_.directionFactoriesKept_ = true;
}

QVRuleManager::ListChange::~ListChange() {
    if (outer_) return;
    manager_.directionFactoriesKept_ = false;
    manager_.directionFactories_.clear();
}

void QVRuleManager::repointDirectionFactories() {
    std::lock_guard monitor(monitor_);
    const ListChange change(*this);
    for (const auto& rule : currentRules_) _repointDirectionFactoryOfRule(rule);
    for (const auto& rule : preMatchingRules_) _repointDirectionFactoryOfRule(rule);
    if (finalRule_ && !finalRule_->direction.empty()) {
        _repointDirectionFactoryOfRule(finalRule_);
        if (auto factory = finalRule_->directionFactory()) finalFactory_ = std::move(factory);
    } else if (finalFactory_ && !finalFactory_->policyName().empty()) {
        if (auto factory =
                QVEngineState::shared().getFactoryOfPolicy(finalFactory_->policyName())) {
            finalFactory_ = std::move(factory);
        }
    }
    _publishMatchStateLocked();
}

void QVRuleManager::cleanAll() {
    std::lock_guard monitor(monitor_);
    currentRules_.clear();
    preMatchingRules_.clear();
    oriRules_.clear();
    {
        std::lock_guard lock(providersMutex_);
        ruleProviders_.clear();
    }
    regions_ = RegionCounters{};
    if (ruleSetManager_) ruleSetManager_->cleanAll();
    hostRuleSetRegistrations_.clear();
    cacheKeyRuleFieldMask_ = 0;
    resetFinalToDirectLocked();
    _publishMatchStateLocked();
}

// ---- Host rule sets -----------------------------------------------------------

void QVRuleManager::setHostRuleSetRules(const RuleList& rules) {
    std::lock_guard monitor(monitor_);
    hostRuleSetRegistrations_ = rules;
    _registerHostRuleSetRulesLocked();
}

void QVRuleManager::_registerHostRuleSetRulesLocked() {
    if (!ruleSetManager_ || hostRuleSetRegistrations_.empty()) return;
    auto& log = QVLogManager::sharedInstance();
    const bool warn = log.checkLogSection(logSection(), QVLogLevelWarning);
    for (const auto& rule : hostRuleSetRegistrations_) {
        if (!rule || !isRuleSetKind(rule->type())) continue;
        const std::string& content = rule->content();
        if (rule->type() == QVRuleTypeRuleSet && (content == "SYSTEM" || content == "LAN")) {
            if (warn) {
                log.QVLogFromSource(*this, QVLogLevelWarning,
                                    "[Host] RULE-SET:%s cannot key a DNS mapping (built-in set); "
                                    "entry ignored",
                                    content.c_str());
            }
            continue;
        }
        if (isURLContent(content)) {
            setMarkIfNeeded(*rule);
            ruleSetManager_->addRuleSet(rule);
            continue;
        }
        if (rule->type() == QVRuleTypeRuleSet) {
            if (auto provider = providerNamed(content)) {
                setMarkIfNeeded(*rule);
                ruleSetManager_->addRuleSet(rule, provider);
            } else if (warn) {
                const std::string text = QVLogManager::boundedString(content, kLogContentLimit);
                log.QVLogFromSource(*this, QVLogLevelWarning,
                                    "[Host] RULE-SET key names an unconfigured rule provider: %s",
                                    text.c_str());
            }
            continue;
        }
        if (warn) {
            const std::string text = QVLogManager::boundedString(content, kLogContentLimit);
            log.QVLogFromSource(*this, QVLogLevelWarning, "[Host] DOMAIN-SET key must be a URL: %s",
                                text.c_str());
        }
    }
}

// ---- Readers ------------------------------------------------------------------

QVRuleManager::RuleList QVRuleManager::oriRules() const {
    std::lock_guard monitor(monitor_);
    return oriRules_;
}

std::map<std::string, std::shared_ptr<QVRuleProvider>> QVRuleManager::ruleProviders() const {
    std::lock_guard lock(providersMutex_);
    return ruleProviders_;
}

uint64_t QVRuleManager::cacheKeyRuleFieldMask() const {
    std::lock_guard monitor(monitor_);
    return cacheKeyRuleFieldMask_;
}

bool QVRuleManager::cacheKeyIncludeSrcIP() const {
    return (cacheKeyRuleFieldMask() & QVRuleCacheFieldSourceIP) != 0;
}

bool QVRuleManager::cacheKeyIncludeSrcPort() const {
    return (cacheKeyRuleFieldMask() & QVRuleCacheFieldSourcePort) != 0;
}

bool QVRuleManager::cacheKeyIncludeInPort() const {
    return (cacheKeyRuleFieldMask() & QVRuleCacheFieldProxyPort) != 0;
}

nlohmann::json QVRuleManager::ruleProviderStates() const {
    std::vector<std::shared_ptr<QVRuleProvider>> providers;
    {
        std::lock_guard lock(providersMutex_);
        for (const auto& [name, provider] : ruleProviders_) {
            if (provider) providers.push_back(provider);
        }
    }
    std::stable_sort(providers.begin(), providers.end(), [](const auto& a, const auto& b) {
        return compareIgnoringCase(a->name, b->name) < 0;
    });
    nlohmann::json states = nlohmann::json::array();
    // The rule-set manager writes each fetch's outcome into the providers.
    std::lock_guard state(QVRuleSetManager::providerStateMutex());
    for (const auto& provider : providers) {
        states.push_back({
            {"name", provider->name},
            {"type", provider->type},
            {"behavior", provider->behavior},
            {"url", provider->url},
            {"format", provider->format},
            {"inline", provider->isInlineSection},
            {"rule_count", uint64_t(provider->rules.size())},
            {"last_updated", provider->lastUpdated},
            {"last_error", provider->lastError},
            {"warnings", provider->conversionWarnings},
        });
    }
    return states;
}

// ---- Built-in lists and payload ceilings ----------------------------------------

QVRuleManager::RuleList QVRuleManager::getSystemRuleSet(std::string_view policy) {
    return builtinList(kSystemLines, policy);
}

QVRuleManager::RuleList QVRuleManager::getLANRuleSet(std::string_view policy) {
    return builtinList(kLANLines, policy);
}

std::vector<std::string> QVRuleManager::builtinRuleSetLines(std::string_view name) {
    if (name == "SYSTEM") return {kSystemLines.begin(), kSystemLines.end()};
    if (name == "LAN") return {kLANLines.begin(), kLANLines.end()};
    return {};
}

QVRuleManager::RuleList QVRuleManager::_builtinRuleSetNamed(std::string_view name) {
    std::lock_guard lock(cacheLock_);
    auto it = builtinRuleSets_.find(std::string(name));
    if (it != builtinRuleSets_.end()) return it->second;
    RuleList rules = name == "SYSTEM" ? getSystemRuleSet("DIRECT") : getLANRuleSet("DIRECT");
    builtinRuleSets_.emplace(std::string(name), rules);
    return rules;
}

uint64_t QVRuleManager::constrainedRuleProviderPayloadCeilingForFormat(std::string_view format) {
    std::string lower(format);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    if (lower == "sing-box-source" || lower == "sing-box" || lower == "source") return 409600;
    return 1048576;
}

void QVRuleManager::setRuleProviderMaximumPayloadSizeForTesting(uint64_t bytes) {
    gMaximumProviderPayload.store(bytes);
}

uint64_t QVRuleManager::ruleProviderMaximumPayloadSize() { return gMaximumProviderPayload.load(); }
