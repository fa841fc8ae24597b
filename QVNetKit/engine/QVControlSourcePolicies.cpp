// The policy registry and the running configuration as the control views
// read them: each factory is described once per read, members included.

#include "QVConfiguration.h"
#include "QVControlServicePolicies.h"
#include "QVControlSources.h"
#include "QVFallbackAdapterFactory.h"
#include "QVGroupAdapterFactory.h"
#include "QVLoadBalanceAdapterFactory.h"
#include "QVPolicyManager.h"
#include "QVRandomAdapterFactory.h"
#include "QVRelayAdapterFactory.h"
#include "QVRunManager.h"
#include "QVSSIDAdapterFactory.h"
#include "QVSelectAdapterFactory.h"
#include "QVURLTestAdapterFactory.h"

namespace {

using Kind = QVControlFactoryFacts::Kind;

// Groups are registered in dependency order, so members never lead back to
// their group; the bound only keeps a description finite whatever happens.
constexpr int kMaximumNesting = 32;

QVControlFactoryFacts describe(const std::shared_ptr<QVAdapterFactory>& factory, int depth) {
    QVControlFactoryFacts facts;
    if (!factory) return facts;
    facts.identity = factory.get();
    facts.name = factory->name;
    facts.endpoint = factory->endpointName();
    facts.server = factory->serverHost();
    facts.port = factory->serverPort;
    facts.ping = factory->ping();
    facts.udp = factory->effectiveUDPAvailable();
    const QVPolicyManager::Factories* members = nullptr;
    if (auto select = std::dynamic_pointer_cast<QVSelectAdapterFactory>(factory)) {
        facts.kind = Kind::Select;
        facts.selectedIndex = select->selectedIndex();
        members = &select->selectableFactories();
    } else if (auto random = std::dynamic_pointer_cast<QVRandomAdapterFactory>(factory)) {
        facts.kind = Kind::Random;
        members = &random->selectableFactories();
    } else if (std::dynamic_pointer_cast<QVURLTestAdapterFactory>(factory)) {
        facts.kind = Kind::URLTest;
    } else if (std::dynamic_pointer_cast<QVFallbackAdapterFactory>(factory)) {
        facts.kind = Kind::Fallback;
    } else if (std::dynamic_pointer_cast<QVSSIDAdapterFactory>(factory)) {
        facts.kind = Kind::SSID;
    } else if (std::dynamic_pointer_cast<QVLoadBalanceAdapterFactory>(factory)) {
        facts.kind = Kind::LoadBalance;
    } else if (std::dynamic_pointer_cast<QVRelayAdapterFactory>(factory)) {
        facts.kind = Kind::Relay;
    } else if (std::dynamic_pointer_cast<QVGroupAdapterFactory>(factory)) {
        facts.kind = Kind::OtherGroup;
    }
    if (members && depth < kMaximumNesting)
        for (const auto& member : *members) facts.members.push_back(describe(member, depth + 1));
    return facts;
}

std::vector<QVControlFactoryFacts> describeAll(const QVPolicyManager::Factories& factories) {
    std::vector<QVControlFactoryFacts> out;
    out.reserve(factories.size());
    for (const auto& factory : factories) out.push_back(describe(factory, 0));
    return out;
}

}  // namespace

void QVInstallEngineControlPolicies(QVRunManager& run) {
    QVControlPolicySource source;
    source.policies = [] {
        auto& registry = QVPolicyManager::sharedInstance();
        QVControlPolicySnapshot snapshot;
        snapshot.groupLines = registry.oriPolicyGroups();
        snapshot.selectablePolicies = describeAll(registry.selectablePolicyFactories());
        snapshot.selectableGroups = describeAll(registry.selectablePolicyGroupFactories());
        return snapshot;
    };
    source.configurationRules = [&run]() -> std::vector<std::shared_ptr<QVRule>> {
        auto configuration = run.currentConfiguration();
        return configuration ? configuration->rules : std::vector<std::shared_ptr<QVRule>>();
    };
    QVInstallControlPolicySource(std::move(source));
}
