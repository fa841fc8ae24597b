#include "QVRunManager.h"

#include <any>
#include <nlohmann/json.hpp>

#include "NotificationCenter.h"
#include "QVComServerManager.h"
#include "QVConfiguration.h"
#include "QVCrashMarker.h"
#include "QVDBManager.h"
#include "QVDNSManager.h"
#include "QVEngineContext.h"
#include "QVEngineFacts.h"
#include "QVFakeDNSManager.h"
#include "QVICMPManager.h"
#include "QVLogManager.h"
#include "QVModule.h"
#include "QVNetworkUtils.h"
#include "QVPath.h"
#include "QVPathBlackholeDetector.h"
#include "QVPhysicalEgress.h"
#include "QVPolicyManager.h"
#include "QVProxyServerManager.h"
#include "QVQueueManager.h"
#include "QVRawSocketManager.h"
#include "QVRule.h"
#include "QVRuleManager.h"
#include "QVSystemNetwork.h"
#include "QVTUNManager.h"
#include "QVTimerManager.h"
#include "QVTunnelManager.h"
#include "QVUtils.h"

namespace {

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

// Whether TUN mode is on: the one place it is kept. Read through the engine
// facts by the layers below, from any thread.
std::atomic<bool> tunActive{false};

// The socket layer asks about TUN mode and reports its connects long before
// (or without) an engine start, so the engine's facts are in place before
// main in every program that holds the run manager.
[[maybe_unused]] const bool engineFactsInstalled = [] {
    QVEngineFacts::install(&QVRunManager::engineFacts());
    // The TUN stack pins the physical egress while it runs, so that the
    // engine's own outbound sockets keep off the TUN device's default route.
    QVTUNManager::setPhysicalEgressPinning(&QVPhysicalEgress::capturePhysicalInterface,
                                           &QVPhysicalEgress::clearPhysicalInterface);
    return true;
}();

}  // namespace

QVRunManager& QVRunManager::sharedInstance() {
    static QVRunManager* instance = new QVRunManager();
    return *instance;
}

QVRunManager::QVRunManager()
    : runId_(QVUtils::randomStringWithLength(8)),
      lifecycleQueue_(QVQueueManager::createQueueWithLabel("QV.RunManager.Lifecycle")),
      contextRetireQueue_(QVQueueManager::createQueueWithLabel("QV.RunManager.ContextRetire")),
      historyQueue_(QVQueueManager::createQueueWithLabel("VY.History.Job")) {
    lifecycle_ = _makeLifecycleTable();
}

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
    QVICMPManager::sharedInstance().setICMPAutoReply(configuration->icmpAutoReply);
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

    qvLifecycleStartAll(lifecycle_, QVLifecycleStart{*configuration, path, fresh});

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
    // Last: the drained tunnels' records are still on their way to it.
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
    QVSystemNetwork::monitorNetworkStop();
    qvLifecycleCleanAll(lifecycle_);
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

bool QVRunManager::tunActived() { return tunActive.load(std::memory_order_acquire); }

void QVRunManager::setTunActived(bool active) {
    tunActive.store(active, std::memory_order_release);
}
