// The policy registry, the running configuration and the egress detector as
// the control facade's diagnostics reach them.

#include "QVConfiguration.h"
#include "QVControlServiceDiagnostics.h"
#include "QVControlSources.h"
#include "QVEgressIPDetector.h"
#include "QVPolicyManager.h"
#include "QVRunManager.h"

void QVInstallEngineControlDiagnostics(QVRunManager& run) {
    QVControlDiagnosticsSource source;
    source.factoryOfPolicy = [](const std::string& name) {
        return QVPolicyManager::sharedInstance().getFactoryOfPolicy(name);
    };
    source.tailscaleRegistered = [] {
        return QVPolicyManager::sharedInstance().tailscaleRegistered();
    };
    source.selectablePolicies = [] {
        return QVPolicyManager::sharedInstance().selectablePolicyFactories();
    };
    source.selectableGroups = [] {
        return QVPolicyManager::sharedInstance().selectablePolicyGroupFactories();
    };
    source.currentConfiguration = [&run] { return run.currentConfiguration(); };
    source.lastEgressIP = [] { return QVEgressIPDetector::sharedInstance().lastEgressIP(); };
    source.probeEgress = [](QVControlDiagnosticsSource::EgressCompletion complete) {
        QVEgressIPDetector::sharedInstance().probeWithCompletion(std::move(complete));
    };
    QVControlServiceDiagnostics::installSource(std::move(source));
}
