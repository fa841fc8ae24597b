#include "QVControlServicePolicies.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "QVAdapterFactoryProtocol.h"
#include "QVEngineState.h"
#include "QVPolicyGroup.h"
#include "QVRewriteHitManager.h"
#include "QVRule.h"
#include "QVRuleManager.h"

using nlohmann::json;
using Kind = QVControlFactoryFacts::Kind;

namespace {

std::mutex gSourceLock;
QVControlPolicySource gSource;

QVControlPolicySource installedSource() {
    std::lock_guard lock(gSourceLock);
    return gSource;
}

json describeAll(const std::vector<QVControlFactoryFacts>& factories) {
    json items = json::array();
    for (const auto& factory : factories)
        items.push_back(QVControlServicePolicies::_factoryDictionary(factory));
    return items;
}

// Whether a group line of this type makes factories of this kind. A relay
// line counts for any factory, as the chain a relay builds is one.
bool lineMakesKind(const QVPolicyGroup& line, Kind kind) {
    switch (line.type) {
        case QVPolicyGroupTypeSelect:
            return kind == (line.randomSelection ? Kind::Random : Kind::Select);
        case QVPolicyGroupTypeURLTest:
            return kind == Kind::URLTest;
        case QVPolicyGroupTypeFallback:
            return kind == Kind::Fallback;
        case QVPolicyGroupTypeSSID:
            return kind == Kind::SSID;
        case QVPolicyGroupTypeLoadBalance:
            return kind == Kind::LoadBalance;
        case QVPolicyGroupTypeRelay:
            return true;
        default:
            return false;
    }
}

// The first group line that made this factory decides whether it is hidden.
bool isHidden(const QVControlFactoryFacts& factory,
              const std::vector<std::shared_ptr<QVPolicyGroup>>& lines) {
    for (const auto& line : lines) {
        if (!line || !lineMakesKind(*line, factory.kind) || line->name != factory.name) continue;
        return line->hidden;
    }
    return false;
}

std::string regionName(uint64_t region) {
    if (region == 1) return "front";
    if (region == 2) return "module";
    return "configuration";
}

}  // namespace

void QVInstallControlPolicySource(QVControlPolicySource source) {
    std::lock_guard lock(gSourceLock);
    gSource = std::move(source);
}

namespace QVControlServicePolicies {

json _selectFactoryDictionary(const QVControlFactoryFacts& group) {
    const int64_t index = group.selectedIndex;
    const bool inside = index >= 0 && uint64_t(index) < group.members.size();
    return json{{"name", group.name},
                {"selected_index", index},
                {"selected", inside ? group.members[size_t(index)].name : std::string()},
                {"items", describeAll(group.members)}};
}

json _factoryDictionary(const QVControlFactoryFacts& factory) {
    json out = {{"name", factory.name}, {"endpoint", factory.endpoint}, {"server", factory.server},
                {"port", factory.port}, {"ping", factory.ping},         {"udp", factory.udp}};
    if (factory.kind == Kind::Select) {
        out.update(_selectFactoryDictionary(factory));
    } else if (factory.kind == Kind::Random) {
        out["items"] = describeAll(factory.members);
        out["random"] = true;
        out["selected_index"] = -1;
        out["selected"] = "";
    }
    return out;
}

json _policiesAnswer(const QVControlPolicySnapshot& snapshot, uint64_t outboundMode,
                     const std::string& selectPolicyFactory) {
    // The hidden flag belongs to the object: two factories of one name (a
    // policy and a relay group, say) are told apart by what made them.
    std::vector<const void*> hidden;
    for (const auto* list : {&snapshot.selectablePolicies, &snapshot.selectableGroups})
        for (const auto& factory : *list)
            if (isHidden(factory, snapshot.groupLines)) hidden.push_back(factory.identity);
    auto hiddenObject = [&](const QVControlFactoryFacts& factory) {
        return factory.identity &&
               std::find(hidden.begin(), hidden.end(), factory.identity) != hidden.end();
    };

    json policies = json::array();
    for (const auto& factory : snapshot.selectablePolicies) {
        json entry = _factoryDictionary(factory);
        entry["hidden"] = hiddenObject(factory);
        policies.push_back(std::move(entry));
    }
    json groups = json::array();
    for (const auto& factory : snapshot.selectableGroups) {
        json entry = factory.kind == Kind::Select ? _selectFactoryDictionary(factory)
                                                  : _factoryDictionary(factory);
        entry["hidden"] = hiddenObject(factory);
        groups.push_back(std::move(entry));
    }
    return json{{"outbound_mode", outboundMode},
                {"select_policy_factory", selectPolicyFactory},
                {"selectable_policies", std::move(policies)},
                {"selectable_groups", std::move(groups)}};
}

json policiesInfo() {
    const auto source = installedSource();
    QVControlPolicySnapshot snapshot;
    if (source.policies) snapshot = source.policies();
    std::string selected;
    if (auto factory = QVEngineState::shared().selectPolicyFactory())
        selected = factory->policyName();
    return _policiesAnswer(snapshot, QVEngineState::shared().outboundMode(), selected);
}

json _ruleProvidersAnswer(const json& states) {
    json providers = states.is_array() ? states : json::array();
    uint64_t failing = 0;
    for (const auto& state : providers) {
        if (!state.is_object()) continue;
        auto error = state.find("last_error");
        if (error != state.end() && error->is_string() &&
            !error->get_ref<const std::string&>().empty())
            ++failing;
    }
    const uint64_t count = providers.size();
    return json{{"providers", std::move(providers)}, {"count", count}, {"failing", failing}};
}

json ruleProvidersInfo() {
    return _ruleProvidersAnswer(QVRuleManager::sharedInstance().ruleProviderStates());
}

json rulesInfo() {
    auto& engine = QVRuleManager::sharedInstance();
    auto rules = engine.currentRules();
    const bool published = !rules.empty();
    if (!published) {
        const auto source = installedSource();
        if (source.configurationRules) rules = source.configurationRules();
    }
    json texts = json::array();
    json regions = json::array();
    for (const auto& rule : rules) {
        if (!rule) continue;
        std::string text = rule->toString();
        if (text.empty()) continue;
        texts.push_back(std::move(text));
        regions.push_back(regionName(rule->runtimeRegion));
    }
    if (published) {
        if (auto final = engine.publishedFinalRule()) {
            std::string text = final->toString();
            if (!text.empty()) {
                texts.push_back(std::move(text));
                regions.push_back("configuration");
            }
        }
    }

    auto& hits = QVRewriteHitManager::sharedInstance();
    json hitList = json::array();
    for (const auto& entry : hits.hitCounts())
        hitList.push_back(json{{"kind", entry.kind},
                               {"rule", entry.rule},
                               {"count", entry.count},
                               {"last_time", entry.lastTime}});
    json out = {{"rules", std::move(texts)},
                {"rule_regions", std::move(regions)},
                {"rewrite_hits", std::move(hitList)},
                {"rewrite_hit_total", hits.totalHitCount()}};
    if (const uint64_t dropped = hits.droppedRuleCount(); dropped > 0)
        out["rewrite_hit_dropped_rules"] = dropped;
    return out;
}

}  // namespace QVControlServicePolicies
