// Replacing and unloading a generation; what survives a reload by name: the
// global selection, each select group's chosen member and the outbound mode.

#include <unordered_map>

#include "QVAdapterFactory.h"
#include "QVLatencyTestingFactory.h"
#include "QVPolicy.h"
#include "QVPolicyGroup.h"
#include "QVPolicyManager.h"
#include "QVRuleProvider.h"
#include "QVSelectAdapterFactory.h"
#include "qv_policy.h"

namespace {

// Relay groups nest at most this deep when their hops are flattened.
constexpr int kRelayFlattenDepth = 8;

using RelayGroups = std::unordered_map<std::string, std::shared_ptr<QVPolicyGroup>>;

void flattenRelayHops(const QVPolicyGroup& group, const RelayGroups& relays, int depth,
                      std::vector<std::string>& hops) {
    for (const auto& name : group.policyNames) {
        auto it = relays.find(qv_policy_clean_value(name));
        if (it != relays.end() && it->second.get() != &group && depth < kRelayFlattenDepth) {
            flattenRelayHops(*it->second, relays, depth + 1, hops);
        } else {
            hops.push_back(name);
        }
    }
}

// Keys of the policies reached through a relay: every hop but a chain's entry.
std::unordered_set<std::string> relayReachedKeys(const QVPolicyManager::PolicyGroups& groups) {
    RelayGroups relays;
    for (const auto& group : groups)
        if (group && group->type == QVPolicyGroupTypeRelay && !group->name.empty())
            relays.emplace(qv_policy_clean_value(group->name), group);
    std::unordered_set<std::string> reached;
    for (const auto& [key, group] : relays) {
        std::vector<std::string> hops;
        flattenRelayHops(*group, relays, 0, hops);
        for (size_t i = 1; i < hops.size(); ++i) reached.insert(qv_policy_clean_value(hops[i]));
    }
    return reached;
}

}  // namespace

void QVPolicyManager::cleanAll() {
    // The generation's probing groups stop for good: a connection from
    // before may hold one for a long time, and its probes would go on.
    std::vector<std::shared_ptr<QVAdapterFactory>> replaced;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [key, factory] : policies_)
            if (dynamic_cast<QVLatencyTestingFactory*>(factory.get())) replaced.push_back(factory);
        _cleanAllLocked();
    }
    for (const auto& factory : replaced)
        dynamic_cast<QVLatencyTestingFactory*>(factory.get())->stopTesting();
}

void QVPolicyManager::_cleanAllLocked() {
    ++proxyProviderGeneration_;
    setOutboundMode(QVOutboundModeRule);
    setBlockQUIC(0);
    policies_.clear();
    policyOrder_.clear();
    proxyProviderPolicies_.clear();
    oriPolicies_.clear();
    policyServerHosts_.clear();
    oriPolicyGroups_.clear();
    selectablePolicyFactories_.clear();
    selectablePolicyGroupFactories_.clear();
    selectPolicyFactory_.reset();
    tailscale_.reset();
    if (!danglingReferences_.empty())
        QVLOG_SOURCE(*this, QVLogLevelInfo,
                     "Policy generation unloaded: %lu unique dangling policy reference(s) detected "
                     "this generation (traffic was failing closed with REJECT).",
                     (unsigned long)danglingReferences_.size());
    danglingReferences_.clear();
    pendingUnderlyingProxies_.clear();
    explicitUpstreamFactories_.clear();
    globallyChainedFactories_.clear();
    bulkRegistering_ = false;
}

std::optional<int64_t> QVPolicyManager::_initialSelectedIndexForGroup(const QVPolicyGroup& group,
                                                                      const Factories& members) {
    if (members.empty()) return std::nullopt;
    const std::string& name = group.name;
    auto indexOfName = [&](const std::string& memberName) -> std::optional<int64_t> {
        for (size_t i = 0; i < members.size(); ++i)
            if (members[i]->name == memberName) return int64_t(i);
        return std::nullopt;
    };
    SelectionResolver resolver;
    {
        std::lock_guard lock(mutex_);
        if (!name.empty() && pendingGroupSelections_) {
            auto it = pendingGroupSelections_->find(name);
            if (it != pendingGroupSelections_->end() && !it->second.empty()) {
                if (auto index = indexOfName(it->second)) return index;
                QVLOG_SOURCE(*this, QVLogLevelInfo,
                             "Policy group %s no longer contains \"%s\"; using the configured "
                             "default.",
                             name.c_str(), it->second.c_str());
            }
        }
        resolver = selectionResolver_;
    }
    if (resolver && !name.empty()) {
        std::vector<std::string> names;
        names.reserve(members.size());
        for (const auto& member : members) names.push_back(member->name);
        const int64_t index = resolver(name, names);
        if (index >= 0 && index < int64_t(members.size())) return index;
    }
    if (group.defaultPolicyIndex >= 0) return group.defaultPolicyIndex;
    return std::nullopt;
}

void QVPolicyManager::registerGroupsInDependencyOrder(const PolicyGroups& groups) {
    std::unordered_set<std::string> waiting;
    std::vector<std::shared_ptr<QVPolicyGroup>> remaining;
    for (const auto& group : groups) {
        if (!group) continue;
        if (!group->name.empty()) waiting.insert(group->name);
        remaining.push_back(group);
    }
    bool progressed = true;
    while (progressed && !remaining.empty()) {
        progressed = false;
        for (const auto& group : std::vector(remaining)) {
            const bool waits = std::any_of(group->policyNames.begin(), group->policyNames.end(),
                                           [&](const std::string& name) {
                                               return name != group->name && waiting.count(name);
                                           });
            if (waits) continue;
            registerPolicyGroup(group);
            waiting.erase(group->name);
            std::erase(remaining, group);
            progressed = true;
        }
    }
    // Reference cycles: their references to groups not yet registered fail closed.
    for (const auto& group : remaining) registerPolicyGroup(group);
}

void QVPolicyManager::reloadWithPolicies(
    const Policies& policies, const PolicyGroups& policyGroups,
    const ProxyProviders& proxyProviders,
    const std::shared_ptr<QVTailscaleConfig>& tailscaleConfig) {
    std::string globalSelection;
    uint64_t mode = QVOutboundModeRule;
    std::map<std::string, std::string> groupSelections;
    {
        std::lock_guard lock(mutex_);
        if (selectPolicyFactory_) globalSelection = selectPolicyFactory_->name;
        mode = outboundMode();
        for (const auto& factory : selectablePolicyGroupFactories_) {
            auto* select = dynamic_cast<QVSelectAdapterFactory*>(factory.get());
            if (!select || select->name.empty()) continue;
            const int64_t index = select->selectedIndex();
            const auto& members = select->selectableFactories();
            if (index < 0 || index >= int64_t(members.size()) ||
                members[size_t(index)]->name.empty())
                continue;
            groupSelections[select->name] = members[size_t(index)]->name;
        }
    }
    cleanAll();
    {
        std::lock_guard lock(mutex_);
        pendingGroupSelections_ = std::move(groupSelections);
    }
    registerTailscaleConfig(tailscaleConfig);

    const auto reachedThroughRelay = relayReachedKeys(policyGroups);
    auto registerMarked = [&](const std::shared_ptr<QVPolicy>& policy) {
        if (policy && policy->tranOptions)
            policy->tranOptions->reachedThroughRelay =
                reachedThroughRelay.count(qv_policy_clean_value(policy->name)) != 0;
        registerPolicy(policy);
    };
    {
        std::lock_guard lock(mutex_);
        bulkRegistering_ = true;
    }
    for (const auto& policy : policies) registerMarked(policy);
    std::unordered_set<std::string> providerPaths;
    for (const auto& provider : proxyProviders)
        if (provider) providerPaths.insert(cachePathForProxyProvider(provider));
    {
        // Downloads kept in memory live as long as their provider.
        std::lock_guard lock(mutex_);
        std::erase_if(downloadedProviderTexts_,
                      [&](const auto& entry) { return !providerPaths.count(entry.first); });
    }
    for (const auto& provider : proxyProviders) {
        if (!provider) continue;
        auto list = policiesForProxyProvider(provider);
        if (!provider->name.empty()) {
            std::lock_guard lock(mutex_);
            proxyProviderPolicies_[qv_policy_clean_value(provider->name)] = list;
        }
        for (const auto& policy : list) registerMarked(policy);
    }
    registerGroupsInDependencyOrder(policyGroups);
    {
        std::lock_guard lock(mutex_);
        bulkRegistering_ = false;
    }
    _resolveUnderlyingProxyFactories();

    std::lock_guard lock(mutex_);
    // Select groups in profile order.
    Factories ordered;
    for (const auto& group : policyGroups) {
        if (!group) continue;
        for (const auto& factory : selectablePolicyGroupFactories_) {
            if (factory->name == group->name) {
                ordered.push_back(factory);
                break;
            }
        }
    }
    if (ordered.size() == selectablePolicyGroupFactories_.size())
        selectablePolicyGroupFactories_ = std::move(ordered);
    if (!globalSelection.empty()) {
        std::shared_ptr<QVAdapterFactory> found;
        for (const auto* list : {&selectablePolicyFactories_, &selectablePolicyGroupFactories_}) {
            for (const auto& factory : *list) {
                if (factory->name == globalSelection) {
                    found = factory;
                    break;
                }
            }
            if (found) break;
        }
        if (found) {
            selectPolicyFactory_ = found;
        } else {
            QVLOG_SOURCE(*this, QVLogLevelInfo,
                         "Global policy selection \"%s\" no longer exists after reload; using the "
                         "registered default.",
                         globalSelection.c_str());
        }
    }
    setOutboundMode(mode);
    pendingGroupSelections_.reset();
}
