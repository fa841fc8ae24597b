// Applying a new profile to the running engine, family by family.
#include "QVConfiguration.h"
#include "QVControlService.h"
#include "QVDNSManager.h"
#include "QVEngineContext.h"
#include "QVEngineHealth.h"
#include "QVFakeDNSManager.h"
#include "QVICMPManager.h"
#include "QVLogManager.h"
#include "QVModule.h"
#include "QVPolicyManager.h"
#include "QVRawSocketManager.h"
#include "QVReportManager.h"
#include "QVRuleManager.h"
#include "QVRunManager.h"
#include "QVTUNManager.h"
#include "QVTunnelManager.h"

void QVRunManager::_reapplyProxyProvidersOnLifecycleQueue() {
    std::shared_ptr<QVConfiguration> configuration;
    {
        std::lock_guard lock(lock_);
        if (!running_) return;
        configuration = configuration_;
    }
    if (!configuration || configuration->proxyProviders.empty()) return;
    QVLOG(QVLogSectionRUN, QVLogLevelInfo, "Proxy providers refreshed; policies registered again");
    QVPolicyManager::sharedInstance().reloadWithPolicies(
        configuration->policies, configuration->policyGroups, configuration->proxyProviders,
        configuration->tailscaleConfig);
    // Rules hold the factories they route to: the new ones replace them.
    QVRuleManager::sharedInstance().repointDirectionFactories();
}

void QVRunManager::_reloadWithConfigurationOnLifecycleQueue(std::shared_ptr<QVConfiguration> next) {
    std::shared_ptr<QVConfiguration> old;
    bool isRunning;
    uint64_t active;
    {
        std::lock_guard lock(lock_);
        old = configuration_;
        isRunning = running_;
        active = activeContext_ ? activeContext_->generation() : 0;
    }
    if (!old || !next) return;
    if (!isRunning) {
        std::lock_guard lock(lock_);
        configuration_ = next;
        return;
    }

    auto candidate =
        QVEngineContextBuilder::prepareCandidateWithConfiguration(next, active + 1, "reload");
    if (!candidate.isValid()) {
        QVEngineHealth::sharedInstance().recordRejectionOfKind(QVRejectionKindEngineContext,
                                                               QVRejectionReasonInvalidInput);
        QVLOG(QVLogSectionRUN, QVLogLevelWarning,
              "Configuration reload rejected (%s); keeping the running configuration",
              QVEngineContextBuilder::descriptionForRejectReason(candidate.rejectReason));
        for (const auto& problem : candidate.problems)
            QVLOG(QVLogSectionRUN, QVLogLevelWarning, "Configuration reload problem: %s",
                  QVLogManager::redactedString(problem, 192).c_str());
        return;
    }

    const auto mutatedFamilies = QVControlService::takeRuntimeMutatedFamilies();
    auto mutated = [&](const char* family) { return mutatedFamilies.count(family) > 0; };
    auto& modules = QVModuleManager::sharedInstance();
    const bool modulesEqual = old->modules == next->modules;
    if (!modulesEqual) modules.unloadAllModules();

    QVRawSocketManager::sharedInstance().setUseNetworkIfPossible(next->networkFrameworkEnabled);
    networkFrameworkEnabled_ = next->networkFrameworkEnabled;

    QVLifecycleReload changes{*old, *next, next, modulesEqual, mutated};
    qvLifecycleReloadAll(lifecycle_, changes);

    setOptimisticDNS(next->optimisticDNS);
    QVDNSManager::sharedInstance().setOptimisticDNS(next->optimisticDNS);
    auto& tun = QVTUNManager::sharedInstance();
    tun.setIPv6Enabled(next->IPv6Enabled);
    tun.setSniffingEnabled(next->sniffingEnabled);
    icmpAutoReply_ = next->icmpAutoReply;
    QVICMPManager::sharedInstance().setICMPAutoReply(next->icmpAutoReply);
    tun.setSniffingTimeout(next->sniffingTimeout);
    setShowErrorPageForReject(next->showErrorPageForReject);
    allowWifiAccess_ = next->allowWifiAccess;
    excludeSimpleHostnames_ = next->excludeSimpleHostnames;
    setInterruptExistConnections(next->interruptExistConnections);
    QVFakeDNSManager::sharedInstance().setHijackDNS(next->hijackDNS);
    QVFakeDNSManager::sharedInstance().setAlwaysRealIPs(next->alwaysRealIPs);
    modules.reapplyAllModuleGeneral();

    if (next->interruptExistConnections &&
        (!changes.proxyProvidersEqual || !changes.policyGroupsEqual || !changes.policiesEqual ||
         !changes.hostsEqual || changes.dnsChanged || changes.rulesReloaded)) {
        QVLOG(QVLogSectionRUN, QVLogLevelVerbose,
              "Configuration reload interrupts existing connections");
        QVTunnelManager::sharedInstance().closeAllTunnel();
    }

    _publishPreparedContext(candidate, next, "reload");

    const bool oldManaged = !old->configUrl.empty();
    const bool nextManaged = !next->configUrl.empty();
    const bool intervalChanged = old->configInterval != next->configInterval;
    if (oldManaged && (!nextManaged || intervalChanged)) _stopConfigAutoUpdate();
    if (nextManaged && (!oldManaged || intervalChanged)) _startConfigAutoUpdate();

    QVLOG(QVLogSectionRUN, QVLogLevelNotify, "Configuration reloaded");
    QVReportManager::sharedInstance().resetAllAccumulators();
}
