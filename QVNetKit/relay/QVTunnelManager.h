#pragma once
// The registry of live TCP tunnels. Every accepted inbound connection (from
// a local listener or the TUN stack) is handed to `openTunnelWith`: the
// registry enforces the connection limits, gives the connection its id,
// makes and opens its QVTunnel and is that tunnel's delegate. When a tunnel
// has finished closing it gets an end id (the order of finished closes),
// its final record goes to the report manager and, off the registry's queue,
// to the record database. Each heartbeat closes idle tunnels and finalises
// tunnels stuck closing; a network change, memory pressure, a reload and
// the engine's stop close tunnels in bulk.
//
// Every operation is safe from any thread. The list, the counters and the
// drain semaphore live on the serial queue "QV.Tunnel.Manager.Queue";
// record-database writes run in order on "QV.Tunnel.CloseRecord.Queue".
// Synchronous reads called from the registry's own queue run in place.

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "Dispatch.h"
#include "NotificationCenter.h"
#include "QVHeapTrimSchedule.h"
#include "QVLogManager.h"
#include "QVSocketProtocol.h"

class QVOwnEndpoints;
class QVTunnel;

class QVTunnelManager : public QVTunnelDelegate,
                        public QVLogProtocol,
                        public std::enable_shared_from_this<QVTunnelManager> {
public:
    // The engine's registry, made on first use and never destroyed.
    static QVTunnelManager& sharedInstance();
    // A registry of its own (tests and tools); it observes the heartbeat too.
    static std::shared_ptr<QVTunnelManager> create();
    ~QVTunnelManager() override;

    // Opens a tunnel for an accepted inbound leg (asynchronous). A listener
    // passes the program's own listening endpoints, which the tunnel then
    // refuses to dial DIRECT.
    void openTunnelWith(std::shared_ptr<QVSocketProtocol> inbound,
                        std::shared_ptr<const QVOwnEndpoints> ownEndpoints = nullptr);
    // The tunnel's end report: finish it (asynchronous).
    void tunnelDidClose(const std::shared_ptr<QVTunnel>& tunnel) override;
    // Heartbeat pass at `time` seconds since engine start (asynchronous).
    void activeCheck(double time);
    // Closes pending tunnels and tunnels whose source address vanished.
    void networkChanged();
    // Force-closes the 64 least recently active tunnels that are not closing.
    void memoryWarning();
    // Force-closes every listed tunnel (reason manual).
    void closeAllTunnel();
    // Force-closes every tunnel that came from the TUN stack.
    void closeTunnelsFromTUN();
    // Engine stop: closes everything and waits at most `seconds` for the
    // list to drain and for the queued close records to reach the database.
    void closeAllTunnelAndDrainWithTimeout(double seconds);

    size_t count();
    std::vector<std::shared_ptr<QVTunnel>> tunnels();
    // Configuration generation → listed tunnels of it.
    std::map<uint64_t, uint64_t> liveTunnelCountsByGeneration();

    // Runs everything queued on the registry's and the close-record queue so
    // far (tests).
    void waitForQueuesForTesting();

    int64_t logSection() const override { return logSectionOfClass(); }
    static int64_t logSectionOfClass() { return QVLogSectionTunnel; }

    static constexpr size_t kAbsoluteLimit = 8192;
    static constexpr size_t kSoftLimit = 4096;
    static constexpr size_t kHardLimit = 6144;
    static constexpr size_t kOptimisticDNSCeiling = 4096;
    static constexpr double kPendingIdle = 120.0;
    static constexpr double kStaleClose = 2.0;
    static constexpr double kClosePendingWarningInterval = 10.0;
    static constexpr size_t kMemoryPressureCloseCount = 64;
    static constexpr double kIdleFactor = 2.0;

private:
    QVTunnelManager();
    void start();

    // On the registry's queue.
    void open(const std::shared_ptr<QVSocketProtocol>& inbound,
              const std::shared_ptr<const QVOwnEndpoints>& ownEndpoints);
    // A listed tunnel that limits may close: neither closing nor a UDP
    // association. The list keeps it alive while the registry's queue works.
    struct Closable {
        QVTunnel* tunnel;  // none once closed by a pass
        uint64_t status;
        double lastActive;
    };
    std::vector<Closable> closableTunnels() const;
    void trimForNewTunnel(size_t listed);
    size_t reclaim(std::vector<Closable>& closable, size_t limit, const char* reason);
    size_t forceCloseOldest(std::vector<Closable>& closable, size_t limit, const char* reason);
    size_t finalizeStaleCloses(double time);
    bool finish(const std::shared_ptr<QVTunnel>& tunnel);
    void closePendingWarning(const std::shared_ptr<QVTunnel>& tunnel, double time);
    std::vector<std::shared_ptr<QVTunnel>> snapshot() const;
    void sync(const std::function<void()>& block);
    void trimHeapAfterPeak(double time);

    qv::dispatch::QueuePtr queue_;
    qv::dispatch::QueuePtr closeRecordQueue_;
    // Listed tunnels in opening order, and where each sits.
    std::list<std::shared_ptr<QVTunnel>> tunnels_;
    std::unordered_map<const QVTunnel*, std::list<std::shared_ptr<QVTunnel>>::iterator> index_;
    int64_t number_ = 1;
    int64_t endNumber_ = 1;
    // The allocator keeps what a flood freed unless asked to give it back.
    QVHeapTrimSchedule trimSchedule_;
    std::unordered_map<int64_t, double> lastClosePendingLogTimes_;
    std::shared_ptr<qv::dispatch::Semaphore> drainSemaphore_;
    std::shared_ptr<qv::dispatch::MemoryPressureSource> memoryPressureSource_;
    qv::NotificationCenter::Token notificationObserver_ = 0;
};
