// Applying a new profile to the running engine, family by family.
#include "QVBodyRewrite.h"
#include "QVComServerManager.h"
#include "QVConfiguration.h"
#include "QVControlHTTPServer.h"
#include "QVDNSManager.h"
#include "QVEngineContext.h"
#include "QVEngineHealth.h"
#include "QVFakeDNSManager.h"
#include "QVHeaderRewrite.h"
#include "QVHost.h"
#include "QVLine.h"
#include "QVLogManager.h"
#include "QVMock.h"
#include "QVModule.h"
#include "QVPath.h"
#include "QVPolicy.h"
#include "QVPolicyGroup.h"
#include "QVPolicyManager.h"
#include "QVProxyServerManager.h"
#include "QVRawSocketManager.h"
#include "QVReportManager.h"
#include "QVRewriteManagers.h"
#include "QVRule.h"
#include "QVRuleManager.h"
#include "QVRuleProvider.h"
#include "QVRunManager.h"
#include "QVSSIDSuspend.h"
#include "QVSSLManager.h"
#include "QVTUNManager.h"
#include "QVTailscaleConfig.h"
#include "QVTunnelManager.h"
#include "QVURLRewrite.h"

namespace {

// A family of line objects owned by one manager: rebuilt from the new
// profile when its lines differ.
// A family changed through the control API since the last reload is rebuilt
// even when the profile's lines are the same.
template <class Line, class Manager, class Add>
bool reloadFamily(const std::vector<std::shared_ptr<Line>>& before,
                  const std::vector<std::shared_ptr<Line>>& after, bool mutated, Manager& manager,
                  Add add, bool modulesEqual, void (QVModuleManager::*reapply)()) {
    if (!mutated && QVRunManager::_arrayContentEquals(before, after)) return false;
    manager.cleanAll();
    for (const auto& line : after) (manager.*add)(line);
    if (modulesEqual) (QVModuleManager::sharedInstance().*reapply)();
    return true;
}

bool sameOptionalText(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    bool aSet = a && !a->empty();
    bool bSet = b && !b->empty();
    if (!aSet && !bSet) return true;
    return aSet && bSet && *a == *b;
}

}  // namespace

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

    auto& dns = QVDNSManager::sharedInstance();
    bool dnsChanged =
        old->dnsServers != next->dnsServers || old->dohServices != next->dohServices ||
        old->dotServices != next->dotServices || old->doqServers != next->doqServers ||
        old->doh3Services != next->doh3Services || old->alwaysRealIPs != next->alwaysRealIPs ||
        old->IPv6Enabled != next->IPv6Enabled;
    if (old->dnsServers != next->dnsServers) {
        dns.setDNSServer(next->dnsServers);
        if (modulesEqual) modules.reapplyAllModuleGeneral();
    }
    if (old->dohServices != next->dohServices) dns.setDoHService(next->dohServices);
    if (old->dotServices != next->dotServices) dns.setDoTService(next->dotServices);
    if (old->doqServers != next->doqServers) dns.setDoQService(next->doqServers);
    if (old->doh3Services != next->doh3Services) dns.setDoH3Service(next->doh3Services);
    if (old->directDNSServers != next->directDNSServers) {
        dns.setDirectDNSServers(next->directDNSServers);
        dnsChanged = true;
    }
    if (old->proxyDNSServers != next->proxyDNSServers) {
        dns.setProxyDNSServers(next->proxyDNSServers);
        dnsChanged = true;
    }
    if (old->fallbackDNSServers != next->fallbackDNSServers) {
        dns.setFallbackDNSServers(next->fallbackDNSServers);
        dnsChanged = true;
    }
    if (old->encryptedDNSSkipCertVerification != next->encryptedDNSSkipCertVerification)
        dns.setEncryptedDNSSkipCertVerification(next->encryptedDNSSkipCertVerification);
    if (old->readSystemHosts != next->readSystemHosts)
        dns.setReadSystemHosts(next->readSystemHosts);
    if (old->allowDNSSVCB != next->allowDNSSVCB) dns.setAllowDNSSVCB(next->allowDNSSVCB);
    if (old->encryptedDNSFollowOutboundMode != next->encryptedDNSFollowOutboundMode)
        dns.setEncryptedDNSFollowOutboundMode(next->encryptedDNSFollowOutboundMode);
    if (old->alwaysRealIPs != next->alwaysRealIPs) dns.setAlwaysRealIPs(next->alwaysRealIPs);
    if (old->IPv6Enabled != next->IPv6Enabled) dns.setIPv6Enabled(next->IPv6Enabled);

    const bool hostsEqual = _arrayContentEquals(old->hosts, next->hosts);
    if (!hostsEqual) {
        dns.removeAllHost();
        dns.addHosts(next->hosts);
        if (modulesEqual) modules.reapplyAllModuleHosts();
    }

    const bool policiesEqual = _arrayContentEquals(old->policies, next->policies);
    const bool policyGroupsEqual = _arrayContentEquals(old->policyGroups, next->policyGroups);
    const bool proxyProvidersEqual = _arrayContentEquals(old->proxyProviders, next->proxyProviders);
    const bool tailscaleChanged = old->tailscaleConfig != next->tailscaleConfig &&
                                  (!old->tailscaleConfig || !next->tailscaleConfig ||
                                   !(*old->tailscaleConfig == *next->tailscaleConfig));
    const bool underlyingProxyChanged =
        !sameOptionalText(old->globalUnderlyingProxy, next->globalUnderlyingProxy);
    const bool policyChanged = !policiesEqual || tailscaleChanged || !policyGroupsEqual ||
                               !proxyProvidersEqual || underlyingProxyChanged;
    auto& policies = QVPolicyManager::sharedInstance();
    if (policyChanged) {
        policies.setGlobalUnderlyingProxy(next->globalUnderlyingProxy.value_or(""));
        policies.reloadWithPolicies(next->policies, next->policyGroups, next->proxyProviders,
                                    next->tailscaleConfig);
    }
    policies.setBlockQUIC(next->blockQUIC);
    policies.setUdpUnsupportedPolicyFallsBackToDirect(
        next->udpPolicyNotSupportedBehaviour.value_or("") == "DIRECT");

    auto& rules = QVRuleManager::sharedInstance();
    bool rulesReloaded = false;
    if (_arrayContentEquals(old->rules, next->rules) &&
        _arrayContentEquals(old->ruleProviders, next->ruleProviders) &&
        old->bypassSystem == next->bypassSystem && !tailscaleChanged) {
        if (policyChanged) rules.repointDirectionFactories();
    } else {
        if (auto path = globalPath()) {
            if (auto folder = path->ruleSetFolder()) rules.setRuleSetTmp(*folder);
        }
        rules.reloadWithRules(next->rules, next->ruleProviders,
                              _engineRulesForConfiguration(*next));
        // The modules' own rules went with the reload.
        modules.reapplyAllModuleRules();
        rulesReloaded = true;
    }

    reloadFamily(old->URLRewrites, next->URLRewrites, mutated("url-rewrite"),
                 QVURLRewriteManager::sharedInstance(), &QVURLRewriteManager::addURLRewrite,
                 modulesEqual, &QVModuleManager::reapplyAllModuleURLRewrites);
    reloadFamily(old->headerRewrites, next->headerRewrites, mutated("header-rewrite"),
                 QVHeaderRewriteManager::sharedInstance(),
                 &QVHeaderRewriteManager::addHeaderRewrite, modulesEqual,
                 &QVModuleManager::reapplyAllModuleHeaderRewrites);
    reloadFamily(old->mocks, next->mocks, mutated("mock"), QVMockManager::sharedInstance(),
                 &QVMockManager::addMock, modulesEqual, &QVModuleManager::reapplyAllModuleMocks);
    reloadFamily(old->bodyRewrites, next->bodyRewrites, mutated("body-rewrite"),
                 QVBodyRewriteManager::sharedInstance(), &QVBodyRewriteManager::addBodyRewrite,
                 modulesEqual, &QVModuleManager::reapplyAllModuleBodyRewrites);

    if (!_arrayContentEquals(old->suspends, next->suspends)) _applySSIDSettings(*next);
    // Only the host list of the interception settings has a manager so far.
    if (old->mitm_Hosts != next->mitm_Hosts || mutated("mitm")) {
        auto& ssl = QVSSLManager::sharedInstance();
        ssl.cleanAll();
        ssl.setMitMHosts(next->mitm_Hosts);
        if (modulesEqual) modules.reapplyAllModuleMitMHosts();
    }
    if (!modulesEqual) {
        for (const auto& module : next->modules) modules.loadModuleFromURL(module);
    }

    auto& log = QVLogManager::sharedInstance();
    log.setLogLevel(next->logLevel);
    log.setLogSection(next->logSection);
    logLevel_ = next->logLevel;
    logSection_ = next->logSection;

    auto& listeners = QVProxyServerManager::sharedInstance();
    const bool listenerSettingsEqual =
        old->allowWifiAccess == next->allowWifiAccess &&
        old->networkFrameworkEnabled == next->networkFrameworkEnabled &&
        old->authArray == next->authArray;
    if (!listenerSettingsEqual || old->httpInterface != next->httpInterface ||
        old->httpPort != next->httpPort) {
        listeners.reloadHTTPProxyWithInterface(
            next->allowWifiAccess ? "0.0.0.0" : next->httpInterface, next->httpPort,
            next->authArray);
    }
    if (!listenerSettingsEqual || old->socksInterface != next->socksInterface ||
        old->socksPort != next->socksPort) {
        listeners.reloadSOCKS5ProxyWithInterface(
            next->allowWifiAccess ? "0.0.0.0" : next->socksInterface, next->socksPort,
            next->authArray);
    }

    if (old->externalAccess != next->externalAccess) {
        auto path = globalPath();
        QVComServerManager::sharedInstance().reloadExternalAccess(
            next->externalAccess, path ? path->communicationPath() : std::nullopt);
    }
    QVControlHTTPServer::sharedInstance().reloadWithConfiguration(next);

    setOptimisticDNS(next->optimisticDNS);
    dns.setOptimisticDNS(next->optimisticDNS);
    auto& tun = QVTUNManager::sharedInstance();
    tun.setIPv6Enabled(next->IPv6Enabled);
    tun.setSniffingEnabled(next->sniffingEnabled);
    icmpAutoReply_ = next->icmpAutoReply;
    tun.setSniffingTimeout(next->sniffingTimeout);
    setShowErrorPageForReject(next->showErrorPageForReject);
    allowWifiAccess_ = next->allowWifiAccess;
    excludeSimpleHostnames_ = next->excludeSimpleHostnames;
    setInterruptExistConnections(next->interruptExistConnections);
    QVFakeDNSManager::sharedInstance().setHijackDNS(next->hijackDNS);
    QVFakeDNSManager::sharedInstance().setAlwaysRealIPs(next->alwaysRealIPs);
    modules.reapplyAllModuleGeneral();

    if (next->interruptExistConnections &&
        (!proxyProvidersEqual || !policyGroupsEqual || !policiesEqual || !hostsEqual ||
         dnsChanged || rulesReloaded)) {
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
