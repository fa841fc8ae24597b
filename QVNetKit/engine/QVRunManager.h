#pragma once
// The engine's run manager: the one object that starts, stops and reloads the
// whole engine from a QVConfiguration, and keeps what the rest of the engine
// reads back (running flag, run identifier, listener addresses, switches, the
// skip-proxy and TUN route lists).
//
// Start, stop and reload run one at a time on the serial queue
// "QV.RunManager.Lifecycle": a caller already on it runs inline, a caller on
// the shared processing queue enqueues and returns, every other caller waits
// for the operation to finish. Each configuration the engine runs is
// published as a numbered generation (QVEngineContext); after a reload the
// previous generation drains and is retired on a later heartbeat once its
// connections are gone (or after 300 s).
//
// Each run has its own share folder named after its run identifier; run
// identifiers are kept in the user defaults under "history".

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Dispatch.h"
#include "QVEngineLifecycle.h"
#include "QVEngineState.h"

class QVConfiguration;
class QVEngineFacts;
class QVEngineContext;
struct QVEngineContextPreparation;
class QVPath;
class QVRule;

class QVRunManager {
public:
    static QVRunManager& sharedInstance();

    // ---- Lifecycle ------------------------------------------------------
    // A missing configuration or application name is logged and leaves the
    // engine not running. A start while running rebuilds every manager and
    // publishes a new generation without a fresh run.
    void startWithConfiguration(std::shared_ptr<QVConfiguration> configuration);
    // Closes the listeners, drains open connections for at most 3 s and
    // cleans every manager; a second stop does nothing until the next start.
    void stop();
    // Applies a new profile family by family, rebuilding only what changed.
    // A profile with error lines or without an identity is refused as a
    // whole (logged, one engine-health count) and the engine stays as it
    // was. While stopped it only replaces the stored configuration.
    void reloadWithConfiguration(std::shared_ptr<QVConfiguration> configuration);

    bool running() const;
    std::string runId() const;
    void setRunId(std::string runId);
    // The product name: the engine's home folder is named after it.
    std::string appName() const;
    void setAppName(std::string name);
    void setAppVersion(std::string version);
    std::shared_ptr<QVConfiguration> currentConfiguration() const;
    // This run's folder layout; none before the first start and after a stop.
    std::shared_ptr<QVPath> globalPath() const;
    void setGlobalPath(std::shared_ptr<QVPath> path);

    // The listeners as running (bound ports; -1 while a listener is off).
    int64_t httpPort() const;
    int64_t socksPort() const;
    std::string httpInterface() const;
    std::string socksInterface() const;
    // The configuration's external-access port; -1 without external access.
    int64_t externalAccessPort() const;

    bool excludeSimpleHostnames() const { return excludeSimpleHostnames_.load(); }
    bool allowWifiAccess() const { return allowWifiAccess_.load(); }
    bool networkFrameworkEnabled() const { return networkFrameworkEnabled_.load(); }
    bool icmpAutoReply() const { return icmpAutoReply_.load(); }
    int64_t logLevel() const { return logLevel_.load(); }
    int64_t logSection() const { return logSection_.load(); }

    // The engine's answers to the layers below it (TUN mode, the physical
    // egress, connect and UDP-budget reports), installed as the process's
    // QVEngineFacts before main wherever the run manager is linked in.
    static QVEngineFacts& engineFacts();

    // YES while the engine's TUN mode is active. Thread-safe, and answered
    // without making the run manager: the layers below read it through
    // engineFacts() from their own queues, before any engine start too.
    static bool tunActived();
    // Set by the TUN start and stop paths.
    void setTunActived(bool active);

    // The rewrite switch: URL, header and body rewrites and mocks act.
    bool rewriteEnabled() const { return QVEngineState::shared().rewriteEnabled(); }
    void setRewriteEnabled(bool on) { QVEngineState::shared().setRewriteEnabled(on); }
    // The profile switch "show-error-page-for-reject" of the running
    // configuration: REJECT answers HTTP-proxy clients with an error page.
    bool showErrorPageForReject() const { return QVEngineState::shared().showErrorPageForReject(); }
    void setShowErrorPageForReject(bool show) {
        QVEngineState::shared().setShowErrorPageForReject(show);
    }

    // The profile asks that existing connections close when a policy group
    // switches its member.
    bool interruptExistConnections() const {
        return QVEngineState::shared().interruptExistConnections();
    }
    void setInterruptExistConnections(bool on) {
        QVEngineState::shared().setInterruptExistConnections(on);
    }
    // Optimistic DNS is configured: new connections race the first resolved
    // addresses.
    bool optimisticDNS() const { return QVEngineState::shared().optimisticDNS(); }
    void setOptimisticDNS(bool on) { QVEngineState::shared().setOptimisticDNS(on); }
    // The number of the active configuration generation, stamped on every
    // new connection; 0 when none is active. The setter is for relay tests
    // that stamp without a running engine.
    uint64_t activeGeneration() const { return QVEngineState::shared().activeGeneration(); }
    void setActiveGeneration(uint64_t generation) {
        QVEngineState::shared().setActiveGeneration(generation);
    }

    // ---- Configuration generations ---------------------------------------
    std::shared_ptr<QVEngineContext> activeContext() const;
    std::shared_ptr<QVEngineContext> drainingContext() const;
    // The active generation's SHA-1; the empty text when none is active.
    std::string activeConfigurationSHA1() const;
    // How many network changes were handled.
    uint64_t networkGeneration() const { return networkGeneration_.load(); }
    static constexpr double kMaxDrainSeconds = 300.0;

    // Lists that may be absent; each setter replaces its list as a whole, so
    // a caller changes a list in place by reading, editing and setting it.
    using OptionalList = std::optional<std::vector<std::string>>;
    OptionalList skipProxy() const;
    void setSkipProxy(const OptionalList& list);
    OptionalList tunExcludedRoutesV4() const;
    void setTunExcludedRoutesV4(const OptionalList& list);
    OptionalList tunExcludedRoutesV6() const;
    void setTunExcludedRoutesV6(const OptionalList& list);
    OptionalList tunIncludedRoutesV4() const;
    void setTunIncludedRoutesV4(const OptionalList& list);
    OptionalList tunIncludedRoutesV6() const;
    void setTunIncludedRoutesV6(const OptionalList& list);

    // ---- Run folders and history --------------------------------------------
    // <home>/<appName>; its "Content", "Tmp" and "Share" folders are the
    // defaults of the three roots until set.
    std::filesystem::path homeFolder() const;
    std::string getContentFolderPath();
    std::string getTmpFolderPath();
    std::string getShareFolderPath();
    void setContentFolderPath(std::string path);
    void setTmpFolderPath(std::string path);
    void setShareFolderPath(std::string path);
    // Records the current run identifier in the history (once), off the
    // caller's thread on "VY.History.Job".
    void _addHisotry();
    // Keeps the newest `limit` runs in the history and deletes every other
    // directory of the share folder; plain files, the Tailscale credential
    // folder and the folders of live runs (any process's, told by their
    // lock) stay. Queued like the above.
    void cleanHistoryLimit(size_t limit);
    // Waits until the history jobs queued so far have run.
    void waitForHistoryJobs();
    static constexpr size_t kDefaultHistoryLimit = 10;

    // ---- Managed-profile auto-update -----------------------------------------
    // Starts a check at once when the engine runs a managed profile; false
    // (logged) otherwise.
    bool requestManagedConfigurationUpdate();
    bool configAutoUpdateScheduled() const;
    // What a subscription serves: 0 our own format (also the empty text), 1
    // a Clash/mihomo YAML profile (its top-level keys at the start of a line
    // and no section header of ours), 2 a sing-box JSON profile (one object).
    static int detectProfileFormat(std::string_view text);

    // ---- Queue-side steps (on the lifecycle queue unless said otherwise) ------
    void _startWithConfigurationOnLifecycleQueue(std::shared_ptr<QVConfiguration> configuration);
    void _stopOnLifecycleQueue();
    void _reloadWithConfigurationOnLifecycleQueue(std::shared_ptr<QVConfiguration> configuration);
    // A proxy provider's download came in: the running profile's policies
    // are registered again, reading it.
    void _reapplyProxyProvidersOnLifecycleQueue();
    std::shared_ptr<QVEngineContext> _publishContextForConfiguration(
        const std::shared_ptr<QVConfiguration>& configuration, const std::string& reason);
    std::shared_ptr<QVEngineContext> _publishPreparedContext(
        const QVEngineContextPreparation& preparation,
        const std::shared_ptr<QVConfiguration>& configuration, const std::string& reason);
    void _retireActiveContextWithReason(const std::string& reason);
    // The heartbeat's scan, on "QV.RunManager.ContextRetire".
    void _retireDrainedContexts();
    void _startConfigAutoUpdate();
    void _stopConfigAutoUpdate();
    // One managed-profile check; asynchronous, from any queue.
    void _checkAndUpdateConfig();
    // The content rule of a reload: lists of line objects are equal when
    // pairwise equal in order by their text (the same object is equal). The
    // element type must be complete where this is used.
    template <class T>
    static bool _arrayContentEquals(const std::vector<std::shared_ptr<T>>& a,
                                    const std::vector<std::shared_ptr<T>>& b) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i) {
            if (a[i] == b[i]) continue;
            if (!a[i] || !b[i] || a[i]->toString() != b[i]->toString()) return false;
        }
        return true;
    }
    // Runs `body` as a lifecycle operation (see the queue rules above).
    void _performLifecycleOperation(const std::function<void()>& body);
    // Enqueues `body` on the lifecycle queue and returns at once.
    void _enqueueLifecycleOperation(std::function<void()> body);
    // Runs everything queued on the lifecycle queue so far (tests).
    void waitForLifecycleQueueForTesting();

    // ---- Network changes (QVRunManagerNetworkChange.cpp) ---------------------
    // A change of the machine's network: one reclaim pass over pooled
    // connections, DNS, SSID settings, open connections and detectors, on
    // the lifecycle queue, counted in networkGeneration. Returns at once;
    // nothing happens while the engine is stopped.
    void networkChanged();
    // A change of the physical path identity; dropped when it comes within
    // 3 s of the last reclaim pass.
    void networkChangedFromPathMonitor();
    void _networkChangedOnLifecycleQueue();
    // At the end of a start: the network-type monitor, the path identity
    // monitor and the primary-interface watcher (which calls networkChanged
    // 1.5 s after the default route's interface or gateway last changed).
    void _startNetworkMonitoring();
    // First step of a stop.
    void _stopNetworkMonitoring();
    // The configuration's [SSID Setting] entries into the system network
    // manager, and a check of the network.
    void _applySSIDSettings(const QVConfiguration& configuration);
    void setPrimaryInterfaceSettleSecondsForTesting(double seconds);
    // ---- End of network changes -----------------------------------------------

private:
    QVRunManager();
    void _startWithAllConfiguration();
    // The rules the engine adds after the profile's own.
    static std::vector<std::shared_ptr<QVRule>> _engineRulesForConfiguration(
        const QVConfiguration& configuration);
    void _cleanInit();
    QVEngineLifecycleTable _makeLifecycleTable();
    void _startExternalAccess();
    void ensureHeartbeatObserver();

    // Guards the fields below marked (lock), never held across a call into
    // another manager.
    mutable std::mutex lock_;
    bool running_ = false;                                          // (lock)
    std::shared_ptr<QVConfiguration> configuration_;                // (lock)
    std::shared_ptr<QVEngineContext> activeContext_;                // (lock)
    std::shared_ptr<QVEngineContext> drainingContext_;              // (lock)
    uint64_t generationCounter_ = 0;                                // (lock)
    bool retireScanInFlight_ = false;                               // (lock)
    std::string runId_;                                             // (lock)
    std::string appName_;                                           // (lock)
    std::shared_ptr<QVPath> globalPath_;                            // (lock)
    std::optional<std::string> contentPath_, tmpPath_, sharePath_;  // (lock)
    std::atomic<uint64_t> networkGeneration_{0};
    // Network changes: uptime (ns) at the last reclaim pass, 0 before the
    // first; the primary-interface watcher's state lives in
    // QVRunManagerNetworkChange.cpp.
    std::atomic<uint64_t> lastNetworkReclaimNs_{0};

    // Lifecycle-queue state.
    bool firstStart_ = true;
    bool stopping_ = false;
    qv::dispatch::QueuePtr lifecycleQueue_;
    qv::dispatch::QueuePtr contextRetireQueue_;
    qv::dispatch::QueuePtr historyQueue_;
    std::once_flag heartbeatObserverOnce_;

    // Managed-profile timer (lock).
    std::shared_ptr<qv::dispatch::TimerSource> configUpdateTimer_;
    qv::dispatch::QueuePtr configUpdateQueue_;

    std::atomic<bool> excludeSimpleHostnames_{false};
    std::atomic<bool> allowWifiAccess_{false};
    std::atomic<bool> networkFrameworkEnabled_{false};
    std::atomic<bool> icmpAutoReply_{true};
    std::atomic<int64_t> logLevel_{0};
    std::atomic<int64_t> logSection_{0};

    mutable std::mutex listLock_;
    // Built at construction; read on the lifecycle queue.
    QVEngineLifecycleTable lifecycle_;
    OptionalList skipProxy_, tunExcludedRoutesV4_, tunExcludedRoutesV6_, tunIncludedRoutesV4_,
        tunIncludedRoutesV6_;
};
