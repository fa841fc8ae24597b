// The run manager's lifecycle table: every manager the engine starts, in the
// order a start brings them up.
#include "QVBodyRewrite.h"
#include "QVComServerManager.h"
#include "QVConfiguration.h"
#include "QVControlHTTPServer.h"
#include "QVControlSources.h"
#include "QVDBManager.h"
#include "QVDNSManager.h"
#include "QVDumpManager.h"
#include "QVEngineLifecycle.h"
#include "QVGEOIP.h"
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
#include "QVProxySocket.h"
#include "QVBodyRewriteManager.h"
#include "QVRewriteHitManager.h"
#include "QVRewriteManagers.h"
#include "QVRule.h"
#include "QVRuleManager.h"
#include "QVRuleProvider.h"
#include "QVRunManager.h"
#include "QVSSHAdapterFactory.h"
#include "QVSSIDSuspend.h"
#include "QVSSLCertificateManager.h"
#include "QVSSLManager.h"
#include "QVSystemNetworkManager.h"
#include "QVTailscaleConfig.h"
#include "QVTrafficManager.h"
#include "QVTransportStack.h"
#include "QVURLRewrite.h"

namespace {

constexpr int64_t kDefaultLocalDNSPort = 1277;

std::string listenAddress(bool allowWifiAccess, const std::string& configured) {
    return allowWifiAccess ? std::string("0.0.0.0") : configured;
}

bool sameOptionalText(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    bool aSet = a && !a->empty();
    bool bSet = b && !b->empty();
    if (!aSet && !bSet) return true;
    return aSet && bSet && *a == *b;
}

// The certificate store keeps its leaves under the run's interception folder;
// a run without a folder leaves the store where it was.
void configureInterceptionFolder(const std::shared_ptr<QVPath>& path) {
    if (!path) return;
    if (auto folder = path->MitMFolderPath())
        QVSSLManager::sharedInstance().configWithSSLTempFolder(*folder);
}

// A family of line objects owned by one manager: its lines at a start, and
// rebuilt from the new profile when they differ (or when the control API
// changed the family since the last reload, even if the profile's lines are
// the same).
template <class Line, class Manager>
QVEngineLifecycleRow lineFamilyRow(const char* name,
                                   std::vector<std::shared_ptr<Line>> QVConfiguration::*lines,
                                   Manager& (*manager)(),
                                   void (Manager::*add)(const std::shared_ptr<Line>&),
                                   void (QVModuleManager::*reapply)()) {
    QVEngineLifecycleRow row;
    row.name = name;
    row.start = [=](const QVLifecycleStart& s) {
        for (const auto& line : s.configuration.*lines) (manager().*add)(line);
    };
    row.reload = [=](QVLifecycleReload& r) {
        if (!r.mutated(name) && QVRunManager::_arrayContentEquals(r.old.*lines, r.next.*lines))
            return;
        Manager& m = manager();
        m.cleanAll();
        for (const auto& line : r.next.*lines) (m.*add)(line);
        if (r.modulesEqual) (QVModuleManager::sharedInstance().*reapply)();
    };
    row.clean = [=] { manager().cleanAll(); };
    return row;
}

}  // namespace

QVEngineLifecycleTable QVRunManager::_makeLifecycleTable() {
    QVEngineLifecycleTable table;

    table.push_back({"log",
                     [](const QVLifecycleStart& s) {
                         auto& log = QVLogManager::sharedInstance();
                         if (s.fresh && s.path) log.setLogPath(s.path->logPath());
                         log.setLogLevel(s.configuration.logLevel);
                         log.setLogSection(s.configuration.logSection);
                         QVLOG(QVLogSectionRUN, QVLogLevelNotify, "Runtime initialized");
                     },
                     [this](QVLifecycleReload& r) {
                         auto& log = QVLogManager::sharedInstance();
                         log.setLogLevel(r.next.logLevel);
                         log.setLogSection(r.next.logSection);
                         logLevel_ = r.next.logLevel;
                         logSection_ = r.next.logSection;
                     },
                     nullptr});

    // The record database stays open across restarts of one run; a stop
    // closes it last (see the stop path).
    table.push_back({"databases",
                     [](const QVLifecycleStart& s) {
                         if (!s.fresh || !s.path) return;
                         if (auto geo = s.path->GEOIPPath()) QVGEOIP::sharedInstance().openDB(*geo);
                         if (auto asn = s.path->IPASNPath()) QVASN::sharedInstance().openDB(*asn);
                         if (!s.configuration.disableDB) {
                             if (auto db = s.path->tunnelDBPath())
                                 QVDBManager::sharedInstance().createDBWithPath(*db);
                         }
                         // Captured bytes go to the run's own folder; without one,
                         // capture stays off.
                         QVDumpManager::sharedInstance().setDumpFolderPath(
                             s.path->dumpDataFolder().value_or(""));
                     },
                     nullptr, [] { QVTrafficManager::sharedInstance().cleanAll(); }});

    table.push_back({"dns", [](const QVLifecycleStart& s) {
                         const auto& c = s.configuration;
                         auto& dns = QVDNSManager::sharedInstance();
                         if (c.dnsServers.empty() && c.dotServices.empty() &&
                             c.dohServices.empty() && c.doqServers.empty() &&
                             c.doh3Services.empty()) {
                             dns.setDNSServer({"system"});
                         } else {
                             dns.setDNSServer(c.dnsServers);
                             dns.setDoTService(c.dotServices);
                             dns.setDoHService(c.dohServices);
                             dns.setDoQService(c.doqServers);
                             dns.setDoH3Service(c.doh3Services);
                         }
                         dns.setDirectDNSServers(c.directDNSServers);
                         dns.setProxyDNSServers(c.proxyDNSServers);
                         dns.setFallbackDNSServers(c.fallbackDNSServers);
                         dns.setAllowDNSSVCB(c.allowDNSSVCB);
                         dns.setReadSystemHosts(c.readSystemHosts);
                         dns.setEncryptedDNSFollowOutboundMode(c.encryptedDNSFollowOutboundMode);
                         dns.setEncryptedDNSSkipCertVerification(
                             c.encryptedDNSSkipCertVerification);
                         if (!c.alwaysRealIPs.empty()) dns.setAlwaysRealIPs(c.alwaysRealIPs);
                         dns.setIPv6Enabled(c.IPv6Enabled);
                         if (s.fresh)
                             dns.startServerWithLocalPort(c.dnsPort ? c.dnsPort
                                                                    : kDefaultLocalDNSPort);
                         dns.addHosts(c.hosts);
                         // The engine's TLS client asks the resolver for the ECH
                         // configurations policies leave out.
                         QVTransportStack::setECHConfigLookup(
                             [](const std::string& domain,
                                std::function<void(std::string)> complete) {
                                 QVDNSManager::sharedInstance().queryECHConfigForDomain(
                                     domain, [complete = std::move(complete)](
                                                 std::optional<std::string> ech) {
                                         complete(ech.value_or(std::string()));
                                     });
                             });
                     },
                     [](QVLifecycleReload& r) {
                         const auto& old = r.old;
                         const auto& next = r.next;
                         auto& dns = QVDNSManager::sharedInstance();
                         auto& modules = QVModuleManager::sharedInstance();
                         r.dnsChanged = old.dnsServers != next.dnsServers ||
                                        old.dohServices != next.dohServices ||
                                        old.dotServices != next.dotServices ||
                                        old.doqServers != next.doqServers ||
                                        old.doh3Services != next.doh3Services ||
                                        old.alwaysRealIPs != next.alwaysRealIPs ||
                                        old.IPv6Enabled != next.IPv6Enabled;
                         if (old.dnsServers != next.dnsServers) {
                             dns.setDNSServer(next.dnsServers);
                             if (r.modulesEqual) modules.reapplyAllModuleGeneral();
                         }
                         if (old.dohServices != next.dohServices)
                             dns.setDoHService(next.dohServices);
                         if (old.dotServices != next.dotServices)
                             dns.setDoTService(next.dotServices);
                         if (old.doqServers != next.doqServers) dns.setDoQService(next.doqServers);
                         if (old.doh3Services != next.doh3Services)
                             dns.setDoH3Service(next.doh3Services);
                         if (old.directDNSServers != next.directDNSServers) {
                             dns.setDirectDNSServers(next.directDNSServers);
                             r.dnsChanged = true;
                         }
                         if (old.proxyDNSServers != next.proxyDNSServers) {
                             dns.setProxyDNSServers(next.proxyDNSServers);
                             r.dnsChanged = true;
                         }
                         if (old.fallbackDNSServers != next.fallbackDNSServers) {
                             dns.setFallbackDNSServers(next.fallbackDNSServers);
                             r.dnsChanged = true;
                         }
                         if (old.encryptedDNSSkipCertVerification !=
                             next.encryptedDNSSkipCertVerification)
                             dns.setEncryptedDNSSkipCertVerification(
                                 next.encryptedDNSSkipCertVerification);
                         if (old.readSystemHosts != next.readSystemHosts)
                             dns.setReadSystemHosts(next.readSystemHosts);
                         if (old.allowDNSSVCB != next.allowDNSSVCB)
                             dns.setAllowDNSSVCB(next.allowDNSSVCB);
                         if (old.encryptedDNSFollowOutboundMode !=
                             next.encryptedDNSFollowOutboundMode)
                             dns.setEncryptedDNSFollowOutboundMode(
                                 next.encryptedDNSFollowOutboundMode);
                         if (old.alwaysRealIPs != next.alwaysRealIPs)
                             dns.setAlwaysRealIPs(next.alwaysRealIPs);
                         if (old.IPv6Enabled != next.IPv6Enabled)
                             dns.setIPv6Enabled(next.IPv6Enabled);

                         r.hostsEqual = _arrayContentEquals(old.hosts, next.hosts);
                         if (!r.hostsEqual) {
                             dns.removeAllHost();
                             dns.addHosts(next.hosts);
                             if (r.modulesEqual) modules.reapplyAllModuleHosts();
                         }
                     },
                     [] { QVDNSManager::sharedInstance().cleanAll(); }});

    table.push_back({"policies",
                     [this](const QVLifecycleStart& s) {
                         const auto& c = s.configuration;
                         // SSH policies without pinned host keys remember the first key of
                         // each server across runs; their factories take the file when made.
                         QVSSHAdapterFactory::setKnownHostsPath(
                             s.path ? s.path->sshKnownHostsPath() : std::nullopt);
                         auto& policies = QVPolicyManager::sharedInstance();
                         policies.setGlobalUnderlyingProxy(c.globalUnderlyingProxy.value_or(""));
                         // A download of a provider without a fresh cache comes in after
                         // this registration; it is applied when it does.
                         policies.setProxyProvidersDidRefresh([this] {
                             _enqueueLifecycleOperation(
                                 [this] { _reapplyProxyProvidersOnLifecycleQueue(); });
                         });
                         policies.reloadWithPolicies(c.policies, c.policyGroups, c.proxyProviders,
                                                     c.tailscaleConfig);
                         policies.setBlockQUIC(c.blockQUIC);
                         policies.setUdpUnsupportedPolicyFallsBackToDirect(
                             c.udpPolicyNotSupportedBehaviour.value_or("") == "DIRECT");
                     },
                     [](QVLifecycleReload& r) {
                         const auto& old = r.old;
                         const auto& next = r.next;
                         r.policiesEqual = _arrayContentEquals(old.policies, next.policies);
                         r.policyGroupsEqual =
                             _arrayContentEquals(old.policyGroups, next.policyGroups);
                         r.proxyProvidersEqual =
                             _arrayContentEquals(old.proxyProviders, next.proxyProviders);
                         r.tailscaleChanged =
                             old.tailscaleConfig != next.tailscaleConfig &&
                             (!old.tailscaleConfig || !next.tailscaleConfig ||
                              !(*old.tailscaleConfig == *next.tailscaleConfig));
                         const bool underlyingProxyChanged =
                             !sameOptionalText(old.globalUnderlyingProxy, next.globalUnderlyingProxy);
                         r.policyChanged = !r.policiesEqual || r.tailscaleChanged ||
                                           !r.policyGroupsEqual || !r.proxyProvidersEqual ||
                                           underlyingProxyChanged;
                         auto& policies = QVPolicyManager::sharedInstance();
                         if (r.policyChanged) {
                             policies.setGlobalUnderlyingProxy(
                                 next.globalUnderlyingProxy.value_or(""));
                             policies.reloadWithPolicies(next.policies, next.policyGroups,
                                                         next.proxyProviders, next.tailscaleConfig);
                         }
                         policies.setBlockQUIC(next.blockQUIC);
                         policies.setUdpUnsupportedPolicyFallsBackToDirect(
                             next.udpPolicyNotSupportedBehaviour.value_or("") == "DIRECT");
                     },
                     [] { QVPolicyManager::sharedInstance().cleanAll(); }});

    table.push_back({"rules",
                     [](const QVLifecycleStart& s) {
                         auto& rules = QVRuleManager::sharedInstance();
                         // Rule providers download through the policies
                         // their lines name, as proxy providers do.
                         rules.setDownloadSocketsFactory([](std::string_view policy) {
                             return QVPolicyManager::sharedInstance()
                                 .socketProviderForDownloadPolicy(policy);
                         });
                         if (s.path) {
                             if (auto folder = s.path->ruleSetFolder()) rules.setRuleSetTmp(*folder);
                         }
                         rules.reloadWithRules(s.configuration.rules,
                                               s.configuration.ruleProviders,
                                               _engineRulesForConfiguration(s.configuration));
                     },
                     [this](QVLifecycleReload& r) {
                         auto& rules = QVRuleManager::sharedInstance();
                         if (_arrayContentEquals(r.old.rules, r.next.rules) &&
                             _arrayContentEquals(r.old.ruleProviders, r.next.ruleProviders) &&
                             r.old.bypassSystem == r.next.bypassSystem && !r.tailscaleChanged) {
                             // Rules hold the factories they route to: the new ones replace them.
                             if (r.policyChanged) rules.repointDirectionFactories();
                             return;
                         }
                         if (auto path = globalPath()) {
                             if (auto folder = path->ruleSetFolder()) rules.setRuleSetTmp(*folder);
                         }
                         rules.reloadWithRules(r.next.rules, r.next.ruleProviders,
                                               _engineRulesForConfiguration(r.next));
                         // The modules' own rules went with the reload.
                         QVModuleManager::sharedInstance().reapplyAllModuleRules();
                         r.rulesReloaded = true;
                     },
                     [] { QVRuleManager::sharedInstance().cleanAll(); }});

    // The hit counters cover one engine run: emptied at a start and a stop,
    // kept through a reload. Cleaning walks the table backwards, so they go
    // after the lines that count into them.
    table.push_back({"rewrite-hits", nullptr, nullptr,
                     [] { QVRewriteHitManager::sharedInstance().cleanAll(); }});
    table.push_back(lineFamilyRow("url-rewrite", &QVConfiguration::URLRewrites,
                                  &QVURLRewriteManager::sharedInstance,
                                  &QVURLRewriteManager::addURLRewrite,
                                  &QVModuleManager::reapplyAllModuleURLRewrites));
    table.push_back(lineFamilyRow("header-rewrite", &QVConfiguration::headerRewrites,
                                  &QVHeaderRewriteManager::sharedInstance,
                                  &QVHeaderRewriteManager::addHeaderRewrite,
                                  &QVModuleManager::reapplyAllModuleHeaderRewrites));
    table.push_back(lineFamilyRow("mock", &QVConfiguration::mocks, &QVMockManager::sharedInstance,
                                  &QVMockManager::addMock,
                                  &QVModuleManager::reapplyAllModuleMocks));
    table.push_back(lineFamilyRow("body-rewrite", &QVConfiguration::bodyRewrites,
                                  &QVBodyRewriteManager::sharedInstance,
                                  &QVBodyRewriteManager::addBodyRewrite,
                                  &QVModuleManager::reapplyAllModuleBodyRewrites));

    table.push_back({"ssid",
                     [this](const QVLifecycleStart& s) { _applySSIDSettings(s.configuration); },
                     [this](QVLifecycleReload& r) {
                         if (!_arrayContentEquals(r.old.suspends, r.next.suspends))
                             _applySSIDSettings(r.next);
                     },
                     [] { QVSystemNetworkManager::sharedInstance().cleanAll(); }});

    // The interception switchboard takes the [MITM] section whole: on a
    // reload that changed any of it, it is emptied and filled again, so the
    // certificate store sees the new CA before any host can be decided.
    table.push_back({"mitm",
                     [](const QVLifecycleStart& s) {
                         auto& ssl = QVSSLManager::sharedInstance();
                         const auto& c = s.configuration;
                         // The process's certificate store, unless one was
                         // installed before (tests).
                         if (!ssl.certificateStore())
                             ssl.setCertificateStore(
                                 QVSSLCertificateManager::sharedInstance().shared_from_this());
                         configureInterceptionFolder(s.path);
                         ssl.setEnable(c.mitm_Enabled);
                         ssl.setSkipCertVerify(c.mitm_SkipCertVerify);
                         ssl.setH2Enabled(c.mitm_H2Enabled);
                         ssl.setAutoQUICBlock(c.mitm_AutoQUICBlock);
                         ssl.setDisabledHosts(c.mitm_HostnameDisabled);
                         ssl.setP12String(c.mitm_P12, c.mitm_Pass);
                         ssl.setMitMHosts(c.mitm_Hosts);
                     },
                     [this](QVLifecycleReload& r) {
                         const auto& o = r.old;
                         const auto& n = r.next;
                         if (o.mitm_Hosts == n.mitm_Hosts && o.mitm_Enabled == n.mitm_Enabled &&
                             o.mitm_SkipCertVerify == n.mitm_SkipCertVerify &&
                             o.mitm_H2Enabled == n.mitm_H2Enabled &&
                             o.mitm_AutoQUICBlock == n.mitm_AutoQUICBlock &&
                             o.mitm_HostnameDisabled == n.mitm_HostnameDisabled &&
                             o.mitm_P12 == n.mitm_P12 && o.mitm_Pass == n.mitm_Pass &&
                             !r.mutated("mitm"))
                             return;
                         auto& ssl = QVSSLManager::sharedInstance();
                         ssl.cleanAll();
                         configureInterceptionFolder(globalPath());
                         ssl.setP12String(n.mitm_P12, n.mitm_Pass);
                         ssl.setMitMHosts(n.mitm_Hosts);
                         ssl.setEnable(n.mitm_Enabled);
                         ssl.setSkipCertVerify(n.mitm_SkipCertVerify);
                         ssl.setH2Enabled(n.mitm_H2Enabled);
                         ssl.setAutoQUICBlock(n.mitm_AutoQUICBlock);
                         ssl.setDisabledHosts(n.mitm_HostnameDisabled);
                         if (r.modulesEqual)
                             QVModuleManager::sharedInstance().reapplyAllModuleMitMHosts();
                     },
                     [] { QVSSLManager::sharedInstance().cleanAll(); }});

    // A reload whose module list changed unloads the old modules before any
    // row runs (see the reload path); the new ones load here, after the
    // families they add lines to.
    table.push_back({"modules",
                     [](const QVLifecycleStart& s) {
                         for (const auto& module : s.configuration.modules)
                             QVModuleManager::sharedInstance().loadModuleFromURL(module);
                     },
                     [](QVLifecycleReload& r) {
                         if (r.modulesEqual) return;
                         for (const auto& module : r.next.modules)
                             QVModuleManager::sharedInstance().loadModuleFromURL(module);
                     },
                     [] { QVModuleManager::sharedInstance().unloadAllModules(); }});

    table.push_back({"control",
                     [this](const QVLifecycleStart& s) {
                         if (s.configuration.externalAccess) _startExternalAccess();
                         QVInstallControlSources(*this);
                         QVControlHTTPServer::sharedInstance().startWithConfiguration(
                             currentConfiguration());
                         if (s.path) {
                             if (auto socket = s.path->communicationPath())
                                 QVComServerManager::sharedInstance().startLocalWithSocketPath(
                                     *socket);
                         }
                     },
                     [this](QVLifecycleReload& r) {
                         if (r.old.externalAccess != r.next.externalAccess) {
                             auto path = globalPath();
                             QVComServerManager::sharedInstance().reloadExternalAccess(
                                 r.next.externalAccess,
                                 path ? path->communicationPath() : std::nullopt);
                         }
                         QVControlHTTPServer::sharedInstance().reloadWithConfiguration(
                             r.nextProfile);
                     },
                     [] {
                         QVComServerManager::sharedInstance().stop();
                         QVControlHTTPServer::sharedInstance().stop();
                     }});

    table.push_back({"listeners",
                     [](const QVLifecycleStart& s) {
                         const auto& c = s.configuration;
                         auto& listeners = QVProxyServerManager::sharedInstance();
                         // A loopback client's process is looked up before matching only
                         // while a rule reads it; the records show it too, filled in off
                         // the connection's path.
                         auto processNeeds = std::make_shared<QVProcessLookupNeeds>();
                         processNeeds->rulesReadProcess = [] {
                             return QVRuleManager::sharedInstance().rulesTestProcess();
                         };
                         processNeeds->recordsShowProcess = true;
                         listeners.setProcessLookupNeeds(std::move(processNeeds));
                         std::string httpAddress = listenAddress(c.allowWifiAccess, c.httpInterface);
                         QVLOG(QVLogSectionRUN, QVLogLevelNotify, "HTTP proxy configured on %s:%ld",
                               QVLogManager::redactedString(httpAddress, 120).c_str(),
                               long(c.httpPort));
                         listeners.tryStartHTTPProxyServerWithInterface(httpAddress, c.httpPort,
                                                                        c.authArray);
                         std::string socksAddress =
                             listenAddress(c.allowWifiAccess, c.socksInterface);
                         QVLOG(QVLogSectionRUN, QVLogLevelNotify,
                               "SOCKS5 proxy configured on %s:%ld",
                               QVLogManager::redactedString(socksAddress, 120).c_str(),
                               long(c.socksPort));
                         listeners.tryStartSOCKS5ProxyServerWithInterface(
                             socksAddress, c.socksPort, c.authArray);
                     },
                     [](QVLifecycleReload& r) {
                         const auto& old = r.old;
                         const auto& next = r.next;
                         auto& listeners = QVProxyServerManager::sharedInstance();
                         const bool settingsEqual =
                             old.allowWifiAccess == next.allowWifiAccess &&
                             old.networkFrameworkEnabled == next.networkFrameworkEnabled &&
                             old.authArray == next.authArray;
                         if (!settingsEqual || old.httpInterface != next.httpInterface ||
                             old.httpPort != next.httpPort) {
                             listeners.reloadHTTPProxyWithInterface(
                                 listenAddress(next.allowWifiAccess, next.httpInterface),
                                 next.httpPort, next.authArray);
                         }
                         if (!settingsEqual || old.socksInterface != next.socksInterface ||
                             old.socksPort != next.socksPort) {
                             listeners.reloadSOCKS5ProxyWithInterface(
                                 listenAddress(next.allowWifiAccess, next.socksInterface),
                                 next.socksPort, next.authArray);
                         }
                     },
                     nullptr});
    return table;
}
