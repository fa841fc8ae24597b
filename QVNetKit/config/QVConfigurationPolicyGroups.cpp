// Post-passes over the policy side of a parsed profile: group extensions,
// reference checks and the global client fingerprint.

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "QVConfiguration.h"
#include "QVFingerprintNames.h"
#include "QVLineText.h"
#include "QVPolicy.h"
#include "QVPolicyGroup.h"
#include "QVRule.h"
#include "QVRuleProvider.h"
#include "qv_config.h"
#include "qv_policy.h"

using qv::detail::format;
using qv::detail::toUpperASCII;

namespace {

// A list of names without repeats, in first-added order.
struct NameList {
    std::vector<std::string> names;
    std::unordered_set<std::string> taken;

    explicit NameList(std::vector<std::string> initial) : names(std::move(initial)) {
        taken.insert(names.begin(), names.end());
    }
    void add(const std::string& name) {
        if (!name.empty() && taken.insert(name).second) names.push_back(name);
    }
};

std::string bounded64(const std::string& s) { return QVLogManager::redactedString(s, 64); }

}  // namespace

void QVConfiguration::_materializePolicyGroupExtensions() {
    // 1. Test defaults.
    bool haveURL = proxyTestURL && !proxyTestURL->empty();
    if (haveURL || testTimeout >= 1) {
        for (const auto& group : policyGroups) {
            if (!group) continue;
            if (group->type != QVPolicyGroupTypeURLTest &&
                group->type != QVPolicyGroupTypeFallback &&
                group->type != QVPolicyGroupTypeLoadBalance)
                continue;
            if (group->urlWasDefaulted && haveURL) group->applyDefaultURL(*proxyTestURL);
            if (group->timeout == 0 && testTimeout > 0) group->applyDefaultTimeout(testTimeout);
        }
    }

    // 2. Policy paths become proxy providers.
    std::set<std::string> takenKeys;
    for (const auto& p : proxyProviders)
        if (p) takenKeys.insert(qv_policy_clean_value(p->name));
    for (const auto& group : policyGroups) {
        if (!group || group->policyPath.empty() || group->name.empty()) continue;
        std::string name = group->name;
        if (takenKeys.count(qv_policy_clean_value(name))) {
            name = group->name + "-policy-path";
            for (unsigned long n = 2; takenKeys.count(qv_policy_clean_value(name)); ++n)
                name = format("%s-policy-path-%lu", group->name.c_str(), n);
        }
        auto provider = std::make_shared<QVProxyProvider>();
        provider->name = name;
        provider->type = "http";
        provider->url = group->policyPath;
        provider->interval =
            group->policyPathUpdateInterval > 0 ? group->policyPathUpdateInterval : 86400;
        provider->format = "auto";
        provider->payloadFormat = "auto";
        provider->synthesizedFromGroup = true;
        if (!group->externalPolicyModifier.empty())
            provider->policyModifiers = qv::detail::splitAll(group->externalPolicyModifier, ",");
        proxyProviders.push_back(provider);
        takenKeys.insert(qv_policy_clean_value(name));
        group->policyPathProviderName = name;
        group->policyProviderNames.push_back(name);
        notify("Policy group %s policy-path materialized as proxy provider %s",
               bounded64(group->name).c_str(), bounded64(name).c_str());
    }

    // 3. Member expansion.
    std::vector<std::string> allProxyNames;
    for (const auto& p : policies)
        if (p && !p->name.empty() && p->type != QVPolicyTypeDirect && p->type != QVPolicyTypeReject)
            allProxyNames.push_back(p->name);
    GroupsByKey groupsByKey;
    for (const auto& g : policyGroups)
        if (g) groupsByKey[qv_policy_clean_value(g->name)] = g;
    for (const auto& group : policyGroups) {
        if (!group || (!group->includeAllProxies && group->includeOtherGroupNames.empty()))
            continue;
        group->declaredPolicyNames = group->policyNames;
        group->declaredPolicyProviderNames = group->policyProviderNames;
        std::vector<std::string> members = *group->declaredPolicyNames;
        std::vector<std::string> providers = *group->declaredPolicyProviderNames;
        std::set<std::string> visited = {qv_policy_clean_value(group->name)};
        _collectExpandedMembersOfGroup(group, members, providers, allProxyNames, groupsByKey,
                                       visited);
        group->policyNames = std::move(members);
        group->policyProviderNames = std::move(providers);
    }
}

void QVConfiguration::_collectExpandedMembersOfGroup(const std::shared_ptr<QVPolicyGroup>& group,
                                                     std::vector<std::string>& members,
                                                     std::vector<std::string>& providers,
                                                     const std::vector<std::string>& allProxyNames,
                                                     const GroupsByKey& groupsByKey,
                                                     std::set<std::string>& visited) {
    NameList memberList(std::move(members)), providerList(std::move(providers));
    // Depth first, in the order a recursive walk would take, with the walk
    // held here rather than on the stack: chains of groups can be long.
    struct Step {
        const QVPolicyGroup* group;
        size_t next = 0;
    };
    std::vector<Step> walk;
    auto enter = [&](const QVPolicyGroup& g) {
        if (g.includeAllProxies)
            for (const auto& n : allProxyNames) memberList.add(n);
        walk.push_back({&g});
    };
    enter(*group);
    while (!walk.empty()) {
        Step& step = walk.back();
        if (step.next >= step.group->includeOtherGroupNames.size()) {
            walk.pop_back();
            continue;
        }
        const QVPolicyGroup& current = *step.group;
        const std::string& includedName = current.includeOtherGroupNames[step.next++];
        auto it = groupsByKey.find(qv_policy_clean_value(includedName));
        if (it == groupsByKey.end()) continue;
        const auto& found = it->second;
        if (!visited.insert(qv_policy_clean_value(found->name)).second) {
            QVLOG(QVLogSectionConfiguration, QVLogLevelWarning,
                  "Policy group %s include-other-group=%s forms a cycle; skipped",
                  bounded64(current.name).c_str(), bounded64(includedName).c_str());
            continue;
        }
        for (const auto& n : found->declaredPolicyNames.value_or(found->policyNames))
            memberList.add(n);
        for (const auto& n :
             found->declaredPolicyProviderNames.value_or(found->policyProviderNames))
            providerList.add(n);
        enter(*found);
    }
    members = std::move(memberList.names);
    providers = std::move(providerList.names);
}

void QVConfiguration::_reportPolicyGroupCycles() {
    // The groups each group names among its members, by position.
    const size_t count = policyGroups.size();
    std::unordered_map<std::string, size_t> indexByKey;
    for (size_t i = 0; i < count; ++i)
        if (policyGroups[i]) indexByKey[qv_policy_clean_value(policyGroups[i]->name)] = i;
    std::vector<std::vector<size_t>> edges(count);
    std::vector<bool> namesItself(count, false);
    for (size_t i = 0; i < count; ++i) {
        if (!policyGroups[i]) continue;
        const QVPolicyGroup& g = *policyGroups[i];
        auto follow = [&](const std::string& name) {
            auto it = indexByKey.find(qv_policy_clean_value(name));
            if (it == indexByKey.end()) return;
            if (it->second == i) namesItself[i] = true;
            edges[i].push_back(it->second);
        };
        for (const auto& n : g.policyNames) follow(n);
        if (g.type == QVPolicyGroupTypeSSID) {
            for (const auto& [selector, policy] : g.SSIDPolicy) follow(policy);
            follow(g.defaultPolicyName);
            if (!g.cellularPolicyName.empty()) follow(g.cellularPolicyName);
        }
    }

    // Strongly connected components (Tarjan), walked without recursion: every
    // group of a component of two or more, or that names itself, can reach
    // itself again and never resolves to a proxy.
    constexpr size_t kNone = SIZE_MAX;
    std::vector<size_t> order(count, kNone), low(count, 0);
    std::vector<bool> onStack(count, false);
    std::vector<size_t> stack;
    size_t counter = 0;
    struct Step {
        size_t group;
        size_t next = 0;
    };
    auto report = [&](const std::vector<size_t>& component) {
        std::string names;
        for (size_t k = 0; k < component.size() && k < 8; ++k)
            names += (k ? ", " : "") + policyGroups[component[k]]->name;
        if (component.size() > 8) names += ", \xE2\x80\xA6";
        for (size_t i : component) {
            const QVPolicyGroup& g = *policyGroups[i];
            auto line = QVLine::createWithString(g.oriString, g.lineNum);
            reportError(line, format("Policy group '%s' is part of a cycle of policy groups (%s) "
                                     "\xE2\x80\x94 it will fail closed with REJECT",
                                     g.name.c_str(), names.c_str()));
        }
    };
    for (size_t root = 0; root < count; ++root) {
        if (!policyGroups[root] || order[root] != kNone) continue;
        std::vector<Step> walk;
        auto enter = [&](size_t i) {
            order[i] = low[i] = counter++;
            stack.push_back(i);
            onStack[i] = true;
            walk.push_back({i});
        };
        enter(root);
        while (!walk.empty()) {
            Step& step = walk.back();
            const size_t v = step.group;
            if (step.next < edges[v].size()) {
                size_t w = edges[v][step.next++];
                if (order[w] == kNone)
                    enter(w);
                else if (onStack[w])
                    low[v] = std::min(low[v], order[w]);
                continue;
            }
            walk.pop_back();
            if (!walk.empty()) low[walk.back().group] = std::min(low[walk.back().group], low[v]);
            if (low[v] != order[v]) continue;
            std::vector<size_t> component;
            size_t w;
            do {
                w = stack.back();
                stack.pop_back();
                onStack[w] = false;
                component.push_back(w);
            } while (w != v);
            if (component.size() > 1 || namesItself[v]) {
                std::sort(component.begin(), component.end());
                report(component);
            }
        }
    }
}

void QVConfiguration::_validatePolicyReferences() {
    std::set<std::string> declared, providerNames, groupKeys;
    std::unordered_set<std::string> declaredUpper;
    for (const auto& p : policies)
        if (p && !p->name.empty()) declared.insert(qv_policy_clean_value(p->name));
    for (const auto& g : policyGroups) {
        if (!g || g->name.empty()) continue;
        declared.insert(qv_policy_clean_value(g->name));
    }
    for (const auto& g : policyGroups)
        if (g) groupKeys.insert(qv_policy_clean_value(g->name));
    for (const auto& p : proxyProviders)
        if (p) providerNames.insert(qv_policy_clean_value(p->name));
    for (const auto& d : declared) declaredUpper.insert(toUpperASCII(d));

    for (const auto& g : policyGroups) {
        if (!g) continue;
        for (auto& n : g->policyNames) n = qv_config_canonical_policy_name(n);
        g->defaultPolicyName = qv_config_canonical_policy_name(g->defaultPolicyName);
        if (!g->cellularPolicyName.empty())
            g->cellularPolicyName = qv_config_canonical_policy_name(g->cellularPolicyName);
        for (auto& [selector, policy] : g->SSIDPolicy)
            policy = qv_config_canonical_policy_name(policy);
    }
    for (const auto& r : rules)
        if (r) r->direction = qv_config_canonical_policy_name(r->direction);

    const bool tailscale = tailscaleConfigured();
    const bool anyOutbound =
        !policies.empty() || !policyGroups.empty() || !proxyProviders.empty() || tailscale;
    bool proxyCanResolve = !policyGroups.empty() || !proxyProviders.empty() || tailscale;
    for (const auto& p : policies)
        if (p && p->type != QVPolicyTypeDirect && p->type != QVPolicyTypeReject)
            proxyCanResolve = true;

    auto known = [&](const std::string& name) {
        if (name.empty()) return true;
        std::string upper = toUpperASCII(qv_config_trim(name));
        if (upper == "DIRECT" || qv_rule_is_reject_policy(name)) return true;
        if (upper == "TAILSCALE" && tailscale) return true;
        if (declared.count(qv_policy_clean_value(name))) return true;
        if (upper == "PROXY") {
            std::string proxyKey = qv_policy_clean_value("PROXY");
            if (declaredUpper.count(proxyKey)) return true;
            return proxyCanResolve || !anyOutbound;
        }
        return false;
    };
    auto report = [&](const QVLine& object, const std::string& message) {
        auto line = QVLine::createWithString(object.oriString, object.lineNum);
        line->error = message;
        line->errorIsAdvisory = true;
        QVLOG(QVLogSectionConfiguration, QVLogLevelWarning, "Configuration advisory: %s",
              QVLogManager::redactedString(message, 192).c_str());
        errorLines.push_back(line);
    };
    auto undefinedPolicy = [&](const QVPolicyGroup& g, const std::string& name) {
        report(g, format("Policy group '%s' references undefined policy '%s' \xE2\x80\x94 it will "
                         "fail closed with REJECT",
                         g.name.c_str(), name.c_str()));
    };
    for (const auto& g : policyGroups) {
        if (!g) continue;
        for (const auto& n : g->policyNames)
            if (!known(n)) undefinedPolicy(*g, n);
        for (const auto& n : g->policyProviderNames)
            if (!n.empty() && !providerNames.count(qv_policy_clean_value(n)))
                report(*g, format("Policy group '%s' references undefined proxy provider '%s'",
                                  g->name.c_str(), n.c_str()));
        for (const auto& n : g->includeOtherGroupNames)
            if (!groupKeys.count(qv_policy_clean_value(n)))
                report(*g, format("Policy group '%s' include-other-group references undefined "
                                  "policy group '%s'",
                                  g->name.c_str(), n.c_str()));
        if (g->type == QVPolicyGroupTypeSSID) {
            for (const auto& [selector, policy] : g->SSIDPolicy)
                if (!known(policy)) undefinedPolicy(*g, policy);
            if (!known(g->defaultPolicyName)) undefinedPolicy(*g, g->defaultPolicyName);
            if (!g->cellularPolicyName.empty() && !known(g->cellularPolicyName))
                undefinedPolicy(*g, g->cellularPolicyName);
        }
    }
    for (const auto& r : rules) {
        if (!r || r->synthetic || known(r->direction)) continue;
        report(*r, format("Rule references undefined policy '%s' \xE2\x80\x94 it will fail closed "
                          "with REJECT",
                          r->direction.c_str()));
    }
}

void QVConfiguration::applyClientFingerprint(const std::optional<std::string>& fingerprint,
                                             const std::vector<std::shared_ptr<QVPolicy>>& list) {
    if (!fingerprint || fingerprint->empty() || list.empty()) return;
    if (qv_fingerprint_choice_for_name(*fingerprint) != QVuTLSFingerprintChoicePreset) {
        QVLOG(QVLogSectionConfiguration, QVLogLevelWarning,
              "Ignoring unsupported global-client-fingerprint '%s'",
              QVLogManager::boundedString(*fingerprint, 64).c_str());
        return;
    }
    for (const auto& p : list) {
        if (!p || !p->tranOptions || !p->tranOptions->fingerprint.empty()) continue;
        const auto& o = *p->tranOptions;
        bool qualifies = false;
        switch (p->type) {
            case QVPolicyTypeSS:
                qualifies = o.tls && o.wsEnable;
                break;
            case QVPolicyTypeTrojan:
            case QVPolicyTypeVMess:
                qualifies = o.tls;
                break;
            case QVPolicyTypeVLESS:
                qualifies = o.tls || o.reality;
                break;
            case QVPolicyTypeShadowTLS:
                qualifies = true;
                break;
            default:
                break;
        }
        if (qualifies) p->tranOptions->inheritedFingerprint = *fingerprint;
    }
}
