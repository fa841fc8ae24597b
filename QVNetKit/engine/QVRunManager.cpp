#include "QVRunManager.h"

#include <any>
#include <nlohmann/json.hpp>

#include "NotificationCenter.h"
#include "QVBodyRewrite.h"
#include "QVComServerManager.h"
#include "QVConfiguration.h"
#include "QVControlHTTPServer.h"
#include "QVCrashMarker.h"
#include "QVDBManager.h"
#include "QVDNSManager.h"
#include "QVEngineContext.h"
#include "QVFakeDNSManager.h"
#include "QVGEOIP.h"
#include "QVHeaderRewrite.h"
#include "QVLogManager.h"
#include "QVMock.h"
#include "QVModule.h"
#include "QVNetworkUtils.h"
#include "QVPath.h"
#include "QVPathBlackholeDetector.h"
#include "QVPolicyManager.h"
#include "QVProxyServerManager.h"
#include "QVProxySocket.h"
#include "QVQueueManager.h"
#include "QVRawSocketManager.h"
#include "QVRule.h"
#include "QVRuleManager.h"
#include "QVSSHAdapterFactory.h"
#include "QVSSLManager.h"
#include "QVSystemNetwork.h"
#include "QVSystemNetworkManager.h"
#include "QVTUNManager.h"
#include "QVTimerManager.h"
#include "QVTrafficManager.h"
#include "QVTunnelManager.h"
#include "QVURLRewrite.h"
#include "QVUtils.h"

namespace {

constexpr int64_t kDefaultLocalDNSPort = 1277;
constexpr double kStopDrainSeconds = 3.0;

// Hosts of the operating system's own services that never go through the
// system proxy when the profile asks to bypass them.
const char* const kSystemServiceHosts[] = {"captive.apple.com",
                                           "*.push.apple.com",
                                           "ocsp.apple.com",
                                           "ocsp2.apple.com",
                                           "valid.apple.com",
                                           "crl.apple.com",
                                           "gateway.icloud.com",
                                           "*.gateway.icloud.com",
                                           "weather-data.apple.com",
                                           "health.apple.com",
                                           "time.apple.com",
                                           "gsp*-ssl.ls.apple.com",
                                           "connectivitycheck.gstatic.com",
                                           "detectportal.firefox.com",
                                           "nmcheck.gnome.org",
                                           "network-test.debian.org",
                                           "connectivity-check.ubuntu.com",
                                           "ntp.ubuntu.com"};

std::string listenAddress(bool allowWifiAccess, const std::string& configured) {
    return allowWifiAccess ? std::string("0.0.0.0") : configured;
}

}  // namespace

QVRunManager& QVRunManager::sharedInstance() {
    static QVRunManager* instance = new QVRunManager();
    return *instance;
}

QVRunManager::QVRunManager()
    : runId_(QVUtils::randomStringWithLength(8)),
      lifecycleQueue_(QVQueueManager::createQueueWithLabel("QV.RunManager.Lifecycle")),
      contextRetireQueue_(QVQueueManager::createQueueWithLabel("QV.RunManager.ContextRetire")),
      historyQueue_(QVQueueManager::createQueueWithLabel("VY.History.Job")) {}

// The heartbeat and its retirement scan join at the first start, not at
// construction: the socket layer asks this object about TUN mode long before
// (or without) an engine start, and must not start the engine clock by it.
void QVRunManager::ensureHeartbeatObserver() {
    std::call_once(heartbeatObserverOnce_, [this] {
        QVTimerManager::sharedInstance().startTimer();
        qv::NotificationCenter::defaultCenter().addObserver(QVTimerNotification, nullptr,
                                                            [this](const qv::Notification&) {
                                                                {
                                                                    std::lock_guard lock(lock_);
                                                                    if (retireScanInFlight_) return;
                                                                    retireScanInFlight_ = true;
                                                                }
                                                                contextRetireQueue_->async([this] {
                                                                    _retireDrainedContexts();
                                                                    std::lock_guard lock(lock_);
                                                                    retireScanInFlight_ = false;
                                                                });
                                                            });
    });
}

// ---- Queue rules --------------------------------------------------------

void QVRunManager::_performLifecycleOperation(const std::function<void()>& body) {
    if (!body) return;
    if (lifecycleQueue_->isCurrent()) {
        body();
    } else if (QVQueueManager::onQueue()) {
        // The shared processing queue serves the listeners the start and
        // stop wait for; waiting on it here would deadlock.
        lifecycleQueue_->async(body);
    } else {
        lifecycleQueue_->sync(body);
    }
}

void QVRunManager::_enqueueLifecycleOperation(std::function<void()> body) {
    if (body) lifecycleQueue_->async(std::move(body));
}

void QVRunManager::waitForLifecycleQueueForTesting() {
    lifecycleQueue_->sync([] {});
}

void QVRunManager::startWithConfiguration(std::shared_ptr<QVConfiguration> configuration) {
    _performLifecycleOperation(
        [this, configuration] { _startWithConfigurationOnLifecycleQueue(configuration); });
}

void QVRunManager::stop() {
    _performLifecycleOperation([this] { _stopOnLifecycleQueue(); });
}

void QVRunManager::reloadWithConfiguration(std::shared_ptr<QVConfiguration> configuration) {
    _performLifecycleOperation(
        [this, configuration] { _reloadWithConfigurationOnLifecycleQueue(configuration); });
}

// ---- State --------------------------------------------------------------

bool QVRunManager::running() const {
    std::lock_guard lock(lock_);
    return running_;
}

std::string QVRunManager::runId() const {
    std::lock_guard lock(lock_);
    return runId_;
}

void QVRunManager::setRunId(std::string runId) {
    std::lock_guard lock(lock_);
    runId_ = std::move(runId);
}

std::string QVRunManager::appName() const {
    std::lock_guard lock(lock_);
    return appName_;
}

void QVRunManager::setAppName(std::string name) {
    QVUtils::setAppName(name);
    std::lock_guard lock(lock_);
    appName_ = std::move(name);
}

void QVRunManager::setAppVersion(std::string version) {
    QVUtils::setAppVersion(std::move(version));
}

std::shared_ptr<QVConfiguration> QVRunManager::currentConfiguration() const {
    std::lock_guard lock(lock_);
    return configuration_;
}

std::shared_ptr<QVPath> QVRunManager::globalPath() const {
    std::lock_guard lock(lock_);
    return globalPath_;
}

void QVRunManager::setGlobalPath(std::shared_ptr<QVPath> path) {
    std::lock_guard lock(lock_);
    globalPath_ = std::move(path);
}

int64_t QVRunManager::httpPort() const { return QVProxyServerManager::sharedInstance().httpPort(); }
int64_t QVRunManager::socksPort() const {
    return QVProxyServerManager::sharedInstance().socksPort();
}
std::string QVRunManager::httpInterface() const {
    return QVProxyServerManager::sharedInstance().httpInterface();
}
std::string QVRunManager::socksInterface() const {
    return QVProxyServerManager::sharedInstance().socksInterface();
}

int64_t QVRunManager::externalAccessPort() const {
    auto configuration = currentConfiguration();
    if (!configuration || !configuration->externalAccess) return -1;
    const std::string& entry = *configuration->externalAccess;
    auto colon = entry.rfind(':');
    if (colon == std::string::npos) return -1;
    return std::strtoll(entry.c_str() + colon + 1, nullptr, 10);
}

// ---- Start --------------------------------------------------------------

void QVRunManager::_startWithConfigurationOnLifecycleQueue(
    std::shared_ptr<QVConfiguration> configuration) {
    {
        std::lock_guard lock(lock_);
        running_ = false;
    }
    if (!configuration) {
        QVLOG(QVLogSectionRUN, QVLogLevelWarning,
              "Configuration Error: configuration is nil; runtime cannot start");
        return;
    }
    std::string name;
    std::string runId;
    {
        std::lock_guard lock(lock_);
        configuration_ = configuration;
        name = appName_;
        runId = runId_;
    }
    if (name.empty()) {
        QVLOG(QVLogSectionRUN, QVLogLevelWarning, "App Name is not configured");
        return;
    }
    ensureHeartbeatObserver();

    if (firstStart_) {
        auto path = std::make_shared<QVPath>(runId);
        std::string content = getContentFolderPath();
        std::error_code ec;
        std::filesystem::create_directories(content, ec);
        path->configContentPath(content);
        path->configTmpPath(getTmpFolderPath());
        path->configShareParentPath(getShareFolderPath());
        setGlobalPath(path);
    }
    auto path = globalPath();
    if (path) {
        if (auto marker = path->runMarkerPath())
            QVCrashMarker::sharedInstance().beginRunWithMarkerPath(*marker, runId,
                                                                   QVUtils::appVersion());
    }

    logLevel_ = configuration->logLevel;
    logSection_ = configuration->logSection;
    auto& tun = QVTUNManager::sharedInstance();
    tun.setIPv6Enabled(configuration->IPv6Enabled);
    tun.setSniffingEnabled(configuration->sniffingEnabled);
    icmpAutoReply_ = configuration->icmpAutoReply;
    tun.setSniffingTimeout(configuration->sniffingTimeout);
    QVRawSocketManager::sharedInstance().setUseNetworkIfPossible(
        configuration->networkFrameworkEnabled);
    networkFrameworkEnabled_ = configuration->networkFrameworkEnabled;
    setOptimisticDNS(configuration->optimisticDNS);
    QVDNSManager::sharedInstance().setOptimisticDNS(configuration->optimisticDNS);
    setInterruptExistConnections(configuration->interruptExistConnections);

    std::vector<std::string> skip = configuration->skipProxy;
    if (configuration->bypassSystem)
        skip.insert(skip.end(), std::begin(kSystemServiceHosts), std::end(kSystemServiceHosts));
    setSkipProxy(skip);

    std::vector<std::string> excludedV4, excludedV6, includedV4, includedV6;
    auto sortRoutes = [](const std::vector<std::string>& entries, std::vector<std::string>& v4,
                         std::vector<std::string>& v6) {
        for (const auto& entry : entries) {
            int version = QVNetworkUtils::LIBCIDR_isIPCIDRVersion(entry);
            if (version == 4) v4.push_back(entry);
            if (version == 6) v6.push_back(entry);
        }
    };
    sortRoutes(configuration->tunExcludedRoutes, excludedV4, excludedV6);
    sortRoutes(configuration->bypassTUN, excludedV4, excludedV6);
    sortRoutes(configuration->skipProxy, excludedV4, excludedV6);
    sortRoutes(configuration->tunIncludedRoutes, includedV4, includedV6);
    setTunExcludedRoutesV4(excludedV4);
    setTunExcludedRoutesV6(excludedV6);
    setTunIncludedRoutesV4(includedV4);
    setTunIncludedRoutesV6(includedV6);

    excludeSimpleHostnames_ = configuration->excludeSimpleHostnames;
    QVFakeDNSManager::sharedInstance().setHijackDNS(configuration->hijackDNS);
    QVFakeDNSManager::sharedInstance().setAlwaysRealIPs(configuration->alwaysRealIPs);
    setShowErrorPageForReject(configuration->showErrorPageForReject);
    allowWifiAccess_ = configuration->allowWifiAccess;

    _publishContextForConfiguration(configuration, "start");
    _startWithAllConfiguration();
    _startConfigAutoUpdate();
    _startNetworkMonitoring();
}

std::vector<std::shared_ptr<QVRule>> QVRunManager::_engineRulesForConfiguration(
    const QVConfiguration& configuration) {
    std::vector<std::shared_ptr<QVRule>> rules;
    if (configuration.bypassSystem) {
        if (auto rule = QVRule::create("IP-CIDR, 17.0.0.0/8, DIRECT, no-resolve"))
            rules.push_back(std::move(rule));
    }
    return rules;
}

void QVRunManager::_startWithAllConfiguration() {
    auto configuration = currentConfiguration();
    auto path = globalPath();
    const bool fresh = firstStart_;
    _cleanInit();

    auto& log = QVLogManager::sharedInstance();
    if (fresh && path) log.setLogPath(path->logPath());
    log.setLogLevel(configuration->logLevel);
    log.setLogSection(configuration->logSection);
    QVLOG(QVLogSectionRUN, QVLogLevelNotify, "Runtime initialized");

    if (fresh && path) {
        if (auto geo = path->GEOIPPath()) QVGEOIP::sharedInstance().openDB(*geo);
        if (auto asn = path->IPASNPath()) QVASN::sharedInstance().openDB(*asn);
        if (!configuration->disableDB) {
            if (auto db = path->tunnelDBPath()) QVDBManager::sharedInstance().createDBWithPath(*db);
        }
    }

    auto& dns = QVDNSManager::sharedInstance();
    if (configuration->dnsServers.empty() && configuration->dotServices.empty() &&
        configuration->dohServices.empty() && configuration->doqServers.empty() &&
        configuration->doh3Services.empty()) {
        dns.setDNSServer({"system"});
    } else {
        dns.setDNSServer(configuration->dnsServers);
        dns.setDoTService(configuration->dotServices);
        dns.setDoHService(configuration->dohServices);
        dns.setDoQService(configuration->doqServers);
        dns.setDoH3Service(configuration->doh3Services);
    }
    dns.setDirectDNSServers(configuration->directDNSServers);
    dns.setProxyDNSServers(configuration->proxyDNSServers);
    dns.setFallbackDNSServers(configuration->fallbackDNSServers);
    dns.setAllowDNSSVCB(configuration->allowDNSSVCB);
    dns.setReadSystemHosts(configuration->readSystemHosts);
    dns.setEncryptedDNSFollowOutboundMode(configuration->encryptedDNSFollowOutboundMode);
    dns.setEncryptedDNSSkipCertVerification(configuration->encryptedDNSSkipCertVerification);
    if (!configuration->alwaysRealIPs.empty()) dns.setAlwaysRealIPs(configuration->alwaysRealIPs);
    dns.setIPv6Enabled(configuration->IPv6Enabled);
    if (fresh)
        dns.startServerWithLocalPort(configuration->dnsPort ? configuration->dnsPort
                                                            : kDefaultLocalDNSPort);
    dns.addHosts(configuration->hosts);

    // SSH policies without pinned host keys remember the first key of each
    // server across runs; their factories take the file when made.
    QVSSHAdapterFactory::setKnownHostsPath(path ? path->sshKnownHostsPath() : std::nullopt);
    auto& policies = QVPolicyManager::sharedInstance();
    policies.setGlobalUnderlyingProxy(configuration->globalUnderlyingProxy.value_or(""));
    // A download of a provider without a fresh cache comes in after this
    // registration; it is applied when it does.
    policies.setProxyProvidersDidRefresh([this] {
        _enqueueLifecycleOperation([this] { _reapplyProxyProvidersOnLifecycleQueue(); });
    });
    policies.reloadWithPolicies(configuration->policies, configuration->policyGroups,
                                configuration->proxyProviders, configuration->tailscaleConfig);
    policies.setBlockQUIC(configuration->blockQUIC);
    policies.setUdpUnsupportedPolicyFallsBackToDirect(
        configuration->udpPolicyNotSupportedBehaviour.value_or("") == "DIRECT");

    auto& rules = QVRuleManager::sharedInstance();
    if (path) {
        if (auto folder = path->ruleSetFolder()) rules.setRuleSetTmp(*folder);
    }
    rules.reloadWithRules(configuration->rules, configuration->ruleProviders,
                          _engineRulesForConfiguration(*configuration));

    for (const auto& line : configuration->URLRewrites)
        QVURLRewriteManager::sharedInstance().addURLRewrite(line);
    for (const auto& line : configuration->headerRewrites)
        QVHeaderRewriteManager::sharedInstance().addHeaderRewrite(line);
    for (const auto& line : configuration->mocks) QVMockManager::sharedInstance().addMock(line);
    for (const auto& line : configuration->bodyRewrites)
        QVBodyRewriteManager::sharedInstance().addBodyRewrite(line);

    _applySSIDSettings(*configuration);
    QVSSLManager::sharedInstance().setMitMHosts(configuration->mitm_Hosts);
    for (const auto& module : configuration->modules)
        QVModuleManager::sharedInstance().loadModuleFromURL(module);

    if (configuration->externalAccess) _startExternalAccess();
    QVControlHTTPServer::sharedInstance().startWithConfiguration(configuration);
    if (path) {
        if (auto socket = path->communicationPath())
            QVComServerManager::sharedInstance().startLocalWithSocketPath(*socket);
    }

    auto& listeners = QVProxyServerManager::sharedInstance();
    // A loopback client's process is looked up before matching only while a
    // rule reads it; the records show it too, filled in off the
    // connection's path.
    auto processNeeds = std::make_shared<QVProcessLookupNeeds>();
    processNeeds->rulesReadProcess = [] {
        return QVRuleManager::sharedInstance().rulesTestProcess();
    };
    processNeeds->recordsShowProcess = true;
    listeners.setProcessLookupNeeds(std::move(processNeeds));
    std::string httpAddress =
        listenAddress(configuration->allowWifiAccess, configuration->httpInterface);
    QVLOG(QVLogSectionRUN, QVLogLevelNotify, "HTTP proxy configured on %s:%ld",
          QVLogManager::redactedString(httpAddress, 120).c_str(), long(configuration->httpPort));
    listeners.tryStartHTTPProxyServerWithInterface(httpAddress, configuration->httpPort,
                                                   configuration->authArray);
    std::string socksAddress =
        listenAddress(configuration->allowWifiAccess, configuration->socksInterface);
    QVLOG(QVLogSectionRUN, QVLogLevelNotify, "SOCKS5 proxy configured on %s:%ld",
          QVLogManager::redactedString(socksAddress, 120).c_str(), long(configuration->socksPort));
    listeners.tryStartSOCKS5ProxyServerWithInterface(socksAddress, configuration->socksPort,
                                                     configuration->authArray);

    {
        std::lock_guard lock(lock_);
        running_ = true;
    }
    stopping_ = false;
    firstStart_ = false;
    QVPathBlackholeDetector::sharedInstance().reset();
    _addHisotry();
}

// ---- Stop ---------------------------------------------------------------

void QVRunManager::_stopOnLifecycleQueue() {
    if (stopping_) return;
    auto& log = QVLogManager::sharedInstance();
    QVLOG(QVLogSectionRUN, QVLogLevelNotify, "Stop begin");
    log.flushFileBuffer();
    stopping_ = true;
    {
        std::lock_guard lock(lock_);
        running_ = false;
    }
    _stopNetworkMonitoring();
    QVPathBlackholeDetector::sharedInstance().reset();
    _retireActiveContextWithReason("stop");
    _stopConfigAutoUpdate();
    QVProxyServerManager::sharedInstance().stop();
    QVTunnelManager::sharedInstance().closeAllTunnelAndDrainWithTimeout(kStopDrainSeconds);
    QVDNSManager::sharedInstance().stopDNSServer();
    _cleanInit();
    QVDBManager::sharedInstance().cleanAll();
    firstStart_ = true;
    {
        std::lock_guard lock(lock_);
        runId_ = QVUtils::randomStringWithLength(8);
        globalPath_.reset();
    }
    QVTimerManager::sharedInstance().restart();
    QVCrashMarker::sharedInstance().endRunCleanly();
    log.flushFileBuffer();
}

void QVRunManager::_cleanInit() {
    QVModuleManager::sharedInstance().unloadAllModules();
    QVSystemNetwork::monitorNetworkStop();
    QVSSLManager::sharedInstance().cleanAll();
    QVSystemNetworkManager::sharedInstance().cleanAll();
    QVMockManager::sharedInstance().cleanAll();
    QVHeaderRewriteManager::sharedInstance().cleanAll();
    QVURLRewriteManager::sharedInstance().cleanAll();
    QVBodyRewriteManager::sharedInstance().cleanAll();
    QVDNSManager::sharedInstance().cleanAll();
    QVPolicyManager::sharedInstance().cleanAll();
    QVRuleManager::sharedInstance().cleanAll();
    QVTrafficManager::sharedInstance().cleanAll();
    QVComServerManager::sharedInstance().stop();
    QVControlHTTPServer::sharedInstance().stop();
}

void QVRunManager::_startExternalAccess() {
    auto configuration = currentConfiguration();
    if (!configuration || !configuration->externalAccess) return;
    auto path = globalPath();
    QVComServerManager::sharedInstance().reloadExternalAccess(
        configuration->externalAccess, path ? path->communicationPath() : std::nullopt);
}

#define QV_RUN_MANAGER_LIST(getter, setter, field)            \
    QVRunManager::OptionalList QVRunManager::getter() const { \
        std::lock_guard<std::mutex> lock(listLock_);          \
        return field;                                         \
    }                                                         \
    void QVRunManager::setter(const OptionalList& list) {     \
        std::lock_guard<std::mutex> lock(listLock_);          \
        field = list;                                         \
    }

QV_RUN_MANAGER_LIST(skipProxy, setSkipProxy, skipProxy_)
QV_RUN_MANAGER_LIST(tunExcludedRoutesV4, setTunExcludedRoutesV4, tunExcludedRoutesV4_)
QV_RUN_MANAGER_LIST(tunExcludedRoutesV6, setTunExcludedRoutesV6, tunExcludedRoutesV6_)
QV_RUN_MANAGER_LIST(tunIncludedRoutesV4, setTunIncludedRoutesV4, tunIncludedRoutesV4_)
QV_RUN_MANAGER_LIST(tunIncludedRoutesV6, setTunIncludedRoutesV6, tunIncludedRoutesV6_)

#undef QV_RUN_MANAGER_LIST

bool QVRunManager::tunActived() const { return QVEngineState::shared().tunActive(); }

void QVRunManager::setTunActived(bool active) { QVEngineState::shared().setTunActive(active); }
