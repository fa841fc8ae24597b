// Network changes: the watchers that notice the machine's network moving,
// and the one reclaim pass over the engine that each change gets.
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <chrono>

#include "QVConfiguration.h"
#include "QVConnectionPoolManager.h"
#include "QVDNSManager.h"
#include "QVEgressIPDetector.h"
#include "QVLogManager.h"
#include "QVPathBlackholeDetector.h"
#include "QVPathIdentityMonitor.h"
#include "QVPhysicalEgress.h"
#include "QVReportManager.h"
#include "QVRunManager.h"
#include "QVSSIDSuspend.h"
#include "QVSystemNetwork.h"
#include "QVSystemNetworkManager.h"
#include "QVTunnelManager.h"
#include "qv_netlink.h"

namespace {

constexpr uint64_t kCoalesceNs = 3'000'000'000;

// Uptime without sleep, in nanoseconds.
uint64_t uptimeNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1'000'000'000 + uint64_t(ts.tv_nsec);
}

// The interface and gateway of the best default route of each family:
// what makes one interface the primary one.
std::string primaryInterfaceKey() {
    auto routes = qv_netlink_routes(AF_UNSPEC);
    if (!routes) return "<unreadable>";
    std::string key;
    for (int family : {AF_INET, AF_INET6}) {
        const QVNetlinkRoute* best = nullptr;
        for (const auto& r : *routes) {
            if (r.family != family || !r.isDefault()) continue;
            if (!best || r.priority < best->priority) best = &r;
        }
        key += best ? std::to_string(best->oif) + "/" + best->gateway : "-";
        key += ';';
    }
    return key;
}

// The primary-interface watcher: a change reaches the run manager once the
// default routes have been quiet for the settle delay.
struct PrimaryInterfaceWatcher {
    std::mutex lock;
    qv::dispatch::QueuePtr queue = qv::dispatch::Queue::create("QV.RunManager.PrimaryInterface");
    std::shared_ptr<QVNetworkPathMonitor> monitor;
    std::string lastKey;
    uint64_t pending = 0;  // raised by every event and every start and stop
    double settleSeconds = 1.5;
};

PrimaryInterfaceWatcher& watcher() {
    static auto* w = new PrimaryInterfaceWatcher();
    return *w;
}

void primaryInterfaceSettled(uint64_t token) {
    auto& w = watcher();
    std::string key = primaryInterfaceKey();
    {
        std::lock_guard lock(w.lock);
        if (token != w.pending || !w.monitor || key == w.lastKey) return;
        w.lastKey = std::move(key);
    }
    QVRunManager::sharedInstance().networkChanged();
}

void primaryInterfaceEvent() {
    auto& w = watcher();
    uint64_t token;
    double delay;
    {
        std::lock_guard lock(w.lock);
        if (!w.monitor) return;
        token = ++w.pending;
        delay = w.settleSeconds;
    }
    w.queue->after(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(delay)),
        [token] { primaryInterfaceSettled(token); });
}

}  // namespace

void QVRunManager::networkChanged() {
    _enqueueLifecycleOperation([this] { _networkChangedOnLifecycleQueue(); });
}

void QVRunManager::networkChangedFromPathMonitor() {
    _enqueueLifecycleOperation([this] {
        if (!running()) return;
        const uint64_t now = uptimeNs();
        const uint64_t last = lastNetworkReclaimNs_.load();
        if (last == 0 || now - last >= kCoalesceNs) {
            _networkChangedOnLifecycleQueue();
            return;
        }
        QVLOG(QVLogSectionRUN, QVLogLevelTrace,
              "Path identity change coalesced with a reclaim %0.1fs ago", double(now - last) / 1e9);
    });
}

void QVRunManager::_networkChangedOnLifecycleQueue() {
    if (!running()) return;
    QVLOG(QVLogSectionRUN, QVLogLevelInfo, "Network changed: reclaiming path-bound state");
    lastNetworkReclaimNs_ = uptimeNs();
    QVLogManager::sharedInstance().flushFileBuffer();
    if (tunActived()) QVPhysicalEgress::refreshPhysicalEgress();
    {
        std::lock_guard lock(lock_);
        ++networkGeneration_;
    }
    QVConnectionPoolManager::sharedInstance().networkPathChanged();
    QVDNSManager::sharedInstance().networkChanged();
    QVSystemNetworkManager::sharedInstance().refreshNetworkState();
    QVTunnelManager::sharedInstance().networkChanged();
    // No Tailscale engines run in this build.
    QVReportManager::sharedInstance().resetAllAccumulators();
    QVPathBlackholeDetector::sharedInstance().networkPathChanged();
    QVEgressIPDetector::sharedInstance().probeAndReportIfChanged();
}

void QVRunManager::_startNetworkMonitoring() {
    QVSystemNetwork::monitorNetwork();
    QVPathIdentityMonitor::sharedInstance()->startWithHandler(
        [] { QVRunManager::sharedInstance().networkChangedFromPathMonitor(); });
    auto& w = watcher();
    auto monitor = QVNetworkPathMonitor::create(w.queue, primaryInterfaceEvent);
    std::shared_ptr<QVNetworkPathMonitor> previous;
    {
        std::lock_guard lock(w.lock);
        previous = std::move(w.monitor);
        w.monitor = monitor;
        w.lastKey = primaryInterfaceKey();
        ++w.pending;
    }
    if (previous) previous->cancel();
    // The monitor's first update reports the state just read: no change.
    if (monitor) monitor->start();
}

void QVRunManager::_stopNetworkMonitoring() {
    QVPathIdentityMonitor::sharedInstance()->stop();
    QVSystemNetwork::monitorNetworkStop();
    auto& w = watcher();
    std::shared_ptr<QVNetworkPathMonitor> monitor;
    {
        std::lock_guard lock(w.lock);
        monitor = std::move(w.monitor);
        w.monitor.reset();
        ++w.pending;
    }
    if (monitor) monitor->cancel();
}

void QVRunManager::_applySSIDSettings(const QVConfiguration& configuration) {
    auto& manager = QVSystemNetworkManager::sharedInstance();
    manager.cleanAll();
    for (const auto& entry : configuration.suspends) manager.addSSIDSuspend(entry);
    manager.refreshNetworkState();
}

void QVRunManager::setPrimaryInterfaceSettleSecondsForTesting(double seconds) {
    auto& w = watcher();
    std::lock_guard lock(w.lock);
    w.settleSeconds = seconds;
}
