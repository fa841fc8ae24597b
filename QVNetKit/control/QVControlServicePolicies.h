#pragma once
// Read-only views of the running engine's policies, policy groups, rule
// providers and rules, for the control API and the diagnostics bundle. Every
// call reads the current state; nothing is cached, and none of them fails.
//
// The policy registry and the running configuration belong to the engine,
// above this layer: the engine installs a QVControlPolicySource that
// describes its factories as QVControlFactoryFacts. The rule engine, the
// rewrite hit counters and the engine state are read directly. Without a
// source (no engine in the program) there are no policies, no groups and no
// configuration rules.

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

class QVPolicyGroup;
class QVRule;

// One adapter factory (a policy or a group) as the views describe it.
struct QVControlFactoryFacts {
    // What the factory is. Every kind but Policy is a group; Relay stands for
    // a relay chain, OtherGroup for any further kind of group.
    enum class Kind {
        Policy,
        Select,
        Random,
        URLTest,
        Fallback,
        SSID,
        LoadBalance,
        Relay,
        OtherGroup
    };

    // The factory object itself: two facts with the same identity describe
    // the same object. Never dereferenced.
    const void* identity = nullptr;
    std::string name;
    std::string endpoint;  // the endpoint it resolves to now
    std::string server;
    int64_t port = 0;
    double ping = -1;  // seconds; -1 when failed or not tested directly
    bool udp = false;  // UDP usable as the factory is applied now
    Kind kind = Kind::Policy;
    // Select groups: the stored selected position (possibly out of range).
    int64_t selectedIndex = 0;
    // Select and random groups: their members, in order.
    std::vector<QVControlFactoryFacts> members;
};

// What one read of the policy registry gives.
struct QVControlPolicySnapshot {
    // The running profile's policy-group lines, in order.
    std::vector<std::shared_ptr<QVPolicyGroup>> groupLines;
    // The policies and groups the global selection may name, in order.
    std::vector<QVControlFactoryFacts> selectablePolicies;
    // The groups that offer a choice (select and random), in order.
    std::vector<QVControlFactoryFacts> selectableGroups;
};

// What the engine installs. Any field may be empty.
struct QVControlPolicySource {
    // Copies the group lines and both selectable lists in one go.
    std::function<QVControlPolicySnapshot()> policies;
    // The running configuration's rules (empty before the first start).
    std::function<std::vector<std::shared_ptr<QVRule>>()> configurationRules;
};

// Replaces the installed source; an empty one removes it. Any thread.
void QVInstallControlPolicySource(QVControlPolicySource source);

namespace QVControlServicePolicies {

// {"outbound_mode", "select_policy_factory", "selectable_policies",
//  "selectable_groups"}.
nlohmann::json policiesInfo();
// {"providers", "count", "failing"}.
nlohmann::json ruleProvidersInfo();
// {"rules", "rule_regions", "rewrite_hits", "rewrite_hit_total"} and
// "rewrite_hit_dropped_rules" when some hit was dropped.
nlohmann::json rulesInfo();

// The pieces, for the views above and their tests.
// {"name", "endpoint", "server", "port", "ping", "udp"}, plus the selection
// description's keys for a select group, and "items", "random",
// "selected_index", "selected" for a random group.
nlohmann::json _factoryDictionary(const QVControlFactoryFacts& factory);
// {"name", "selected_index", "selected", "items"} of a select group.
nlohmann::json _selectFactoryDictionary(const QVControlFactoryFacts& group);
// The policies answer of one registry read.
nlohmann::json _policiesAnswer(const QVControlPolicySnapshot& snapshot, uint64_t outboundMode,
                               const std::string& selectPolicyFactory);
// The rule-providers answer for the rule engine's provider states.
nlohmann::json _ruleProvidersAnswer(const nlohmann::json& states);

}  // namespace QVControlServicePolicies
