// Underlying-proxy chaining: which factory each policy reaches its server
// through. Every chain that cannot be built gets REJECT as its upstream (or
// REJECT in place of the group member) and a warning naming the policy.

#include "QVAdapterFactory.h"
#include "QVBuiltinProxyAdapterFactory.h"
#include "QVDirectAdapterFactory.h"
#include "QVLineText.h"
#include "QVPolicy.h"
#include "QVPolicyGroup.h"
#include "QVPolicyManager.h"
#include "QVRejectAdapterFactory.h"
#include "QVRelayAdapterFactory.h"
#include "adapter_chain.h"
#include "qv_policy.h"

using qv::detail::equalsIgnoreCase;
using qv::detail::format;
using qv::detail::joined;
using qv::detail::trimWhitespaceAndNewlines;

namespace {

// Factories the reachable-set walk visits at most.
constexpr size_t kReachableWalkLimit = 4096;

bool isPlainProxyType(uint64_t type) {
    return type != QVPolicyTypeDirect && type != QVPolicyTypeReject;
}

bool isBuiltinByClass(const QVAdapterFactory* factory) {
    return QVDirectAdapterFactory::isDirectFactory(factory) ||
           dynamic_cast<const QVRejectAdapterFactory*>(factory) ||
           dynamic_cast<const QVBuiltinProxyAdapterFactory*>(factory);
}

std::string nameOrKey(const std::shared_ptr<QVAdapterFactory>& factory, const std::string& key) {
    return factory->name.empty() ? key : factory->name;
}

}  // namespace

bool QVPolicyManager::_globalUnderlyingProxyConfigured() const {
    const std::string global = globalUnderlyingProxy();
    const auto name = trimWhitespaceAndNewlines(global);
    return !name.empty() && !equalsIgnoreCase(name, "DIRECT");
}

bool QVPolicyManager::_globalFrontMayChainFactory(
    const std::shared_ptr<QVAdapterFactory>& factory) const {
    if (!factory || isBuiltinByClass(factory.get()) ||
        dynamic_cast<QVRelayAdapterFactory*>(factory.get()))
        return false;
    return factory->memberFactoriesForWalk().empty() && factory->proxyChainingSupported;
}

std::unordered_set<const QVAdapterFactory*> QVPolicyManager::_factoriesReachableFrom(
    const std::shared_ptr<QVAdapterFactory>& factory) const {
    std::unordered_set<const QVAdapterFactory*> visited;
    std::vector<std::shared_ptr<QVAdapterFactory>> stack;
    if (factory) stack.push_back(factory);
    while (!stack.empty() && visited.size() < kReachableWalkLimit) {
        auto next = std::move(stack.back());
        stack.pop_back();
        if (!visited.insert(next.get()).second) continue;
        for (auto& member : next->memberFactoriesForWalk())
            if (member) stack.push_back(std::move(member));
        if (auto upstream = next->underlyingProxyFactory()) stack.push_back(std::move(upstream));
    }
    return visited;
}

void QVPolicyManager::_resolveUnderlyingProxyFactories() {
    std::vector<std::pair<std::string, std::string>> pending;
    {
        std::lock_guard lock(mutex_);
        pending = pendingUnderlyingProxies_;
    }
    const auto reject = QVRejectAdapterFactory::sharedInstance();
    for (const auto& [key, text] : pending) {
        std::shared_ptr<QVAdapterFactory> factory;
        bool upstreamRegistered = false;
        const std::string upstreamName(trimWhitespaceAndNewlines(text));
        {
            std::lock_guard lock(mutex_);
            factory = registeredFactoryLocked(key);
            if (!factory) continue;
            explicitUpstreamFactories_.insert(factory);
            globallyChainedFactories_.erase(factory);
            upstreamRegistered = policies_.count(qv_policy_clean_value(upstreamName)) != 0;
        }
        const std::string name = nameOrKey(factory, key);
        if (!upstreamRegistered && upstreamName.find_first_of(",>") != std::string::npos) {
            QVLOG_SOURCE(*this, QVLogLevelWarning,
                         "Policy %s has an invalid multi-value underlying-proxy=%s; use one "
                         "upstream policy per hop",
                         name.c_str(), text.c_str());
            factory->setUnderlyingProxyFactory(reject);
            continue;
        }
        auto upstream =
            getFactoryOfPolicy(upstreamName, format("policy %s underlying-proxy", name.c_str()));
        if (upstream == QVDirectAdapterFactory::sharedInstance()) {
            factory->setUnderlyingProxyFactory(nullptr);
            continue;
        }
        factory->setUnderlyingProxyFactory(upstream);
        bool throughGroup = false;
        if (!adapter_chain_is_acyclic(factory, kAdapterChainWalkLimit, &throughGroup)) {
            if (!throughGroup) {
                QVLOG_SOURCE(*this, QVLogLevelWarning,
                             "Policy %s has a cyclic or too-deep underlying-proxy chain; refusing "
                             "it",
                             name.c_str());
                factory->setUnderlyingProxyFactory(reject);
            } else {
                QVLOG_SOURCE(*this, QVLogLevelWarning,
                             "Policy %s: underlying-proxy=%s leads back to it (or too deep) "
                             "through what a policy group has chosen now; connections through it "
                             "are refused while that holds",
                             name.c_str(), text.c_str());
            }
        } else if (!factory->proxyChainingSupported) {
            QVLOG_SOURCE(*this, QVLogLevelWarning,
                         "Policy %s sets underlying-proxy=%s, but its transport cannot be carried "
                         "by another policy; every connection through it will be refused",
                         name.c_str(), text.c_str());
        } else if (factory->transportNeedsUpstreamUDP && !upstream->effectiveUDPAvailable()) {
            QVLOG_SOURCE(*this, QVLogLevelWarning,
                         "Policy %s reaches its server over UDP, but underlying-proxy=%s carries "
                         "no UDP now; its connections fail until the upstream does",
                         name.c_str(), text.c_str());
        }
    }
    _applyGlobalUnderlyingProxy();
}

QVPolicyManager::Factories QVPolicyManager::_membersOfGroup(const QVPolicyGroup& group,
                                                            const Factories& members) {
    std::lock_guard lock(mutex_);
    const std::string& upstream = group.underlyingProxy;
    std::unordered_map<std::string, std::shared_ptr<QVPolicy>> policiesByKey;
    for (const auto& policy : oriPolicies_)
        policiesByKey.emplace(qv_policy_clean_value(policy->name), policy);  // the first counts
    Factories chained;
    chained.reserve(members.size());
    for (const auto& member : members) {
        auto it = member->name.empty() ? policiesByKey.end()
                                       : policiesByKey.find(qv_policy_clean_value(member->name));
        if (it == policiesByKey.end() || !isPlainProxyType(it->second->type) ||
            registeredFactoryLocked(it->first) != member) {
            chained.push_back(member);
            continue;
        }
        const auto& policy = it->second;
        const std::string derivedName =
            format("%s (via %s)", policy->name.c_str(), upstream.c_str());
        const std::string derivedKey = qv_policy_clean_value(derivedName);
        auto derived = registeredFactoryLocked(derivedKey);
        if (!derived) {
            auto copy = std::make_shared<QVPolicy>();
            if (copy->initWithString(policy->toStringRedactingSensitive(false, false))) {
                copy->name = derivedName;
                copy->tranOptions->underlyingProxy = upstream;
                copy->tranOptions->reachedThroughRelay = policy->tranOptions->reachedThroughRelay;
                registeringDerived_ = true;
                registerPolicy(copy);
                registeringDerived_ = false;
                derived = registeredFactoryLocked(derivedKey);
            }
        }
        if (!derived) {
            QVLOG_SOURCE(*this, QVLogLevelWarning,
                         "Policy group %s: member %s could not be chained through %s; it is "
                         "refused rather than dialled directly",
                         group.name.c_str(), policy->name.c_str(), upstream.c_str());
            derived = QVRejectAdapterFactory::sharedInstance();
        }
        chained.push_back(std::move(derived));
    }
    return chained;
}

void QVPolicyManager::_applyGlobalUnderlyingProxy() {
    WeakFactorySet previous;
    std::vector<std::pair<std::string, std::shared_ptr<QVAdapterFactory>>> registered;
    {
        std::lock_guard lock(mutex_);
        previous.swap(globallyChainedFactories_);
        for (const auto& key : policyOrder_) registered.emplace_back(key, policies_[key]);
    }
    if (_globalUnderlyingProxyConfigured()) {
        const std::string globalName(trimWhitespaceAndNewlines(globalUnderlyingProxy()));
        const auto reject = QVRejectAdapterFactory::sharedInstance();
        auto upstream = getFactoryOfPolicy(globalName, "global-underlying-proxy");
        if (upstream == reject)
            QVLOG_SOURCE(*this, QVLogLevelWarning,
                         "global-underlying-proxy=%s names no policy; every proxy node is refused "
                         "rather than dialled directly",
                         globalName.c_str());
        const auto reachable = _factoriesReachableFrom(upstream);
        std::vector<std::string> unchainable;
        for (const auto& [key, factory] : registered) {
            if (!factory || isBuiltinByClass(factory.get()) ||
                dynamic_cast<QVRelayAdapterFactory*>(factory.get()) ||
                !factory->memberFactoriesForWalk().empty() || reachable.count(factory.get()))
                continue;
            bool explicitUpstream = false;
            {
                std::lock_guard lock(mutex_);
                explicitUpstream = explicitUpstreamFactories_.count(factory) != 0;
            }
            if (explicitUpstream || (factory->underlyingProxyFactory() && !previous.count(factory)))
                continue;
            if (!factory->proxyChainingSupported) {
                unchainable.push_back(factory->name);
                continue;
            }
            if (factory->underlyingProxyFactory() != upstream)
                factory->setUnderlyingProxyFactory(upstream);
            {
                std::lock_guard lock(mutex_);
                globallyChainedFactories_.insert(factory);
            }
            bool throughGroup = false;
            if (!adapter_chain_is_acyclic(factory, kAdapterChainWalkLimit, &throughGroup) &&
                !throughGroup) {
                QVLOG_SOURCE(*this, QVLogLevelWarning,
                             "Policy %s: global-underlying-proxy=%s leads back to it; refusing it",
                             factory->name.c_str(), globalName.c_str());
                factory->setUnderlyingProxyFactory(reject);
            }
        }
        if (!unchainable.empty())
            QVLOG_SOURCE(*this, QVLogLevelWarning,
                         "global-underlying-proxy=%s does not apply to %s: its transport cannot "
                         "be carried by another policy",
                         globalName.c_str(), joined(unchainable, ", ").c_str());
    }
    for (const auto& weak : previous) {
        auto factory = weak.lock();
        if (!factory) continue;
        {
            std::lock_guard lock(mutex_);
            if (globallyChainedFactories_.count(factory) ||
                explicitUpstreamFactories_.count(factory))
                continue;
        }
        if (factory->underlyingProxyFactory()) factory->setUnderlyingProxyFactory(nullptr);
        factory->resumeDeferredPing();
    }
}
