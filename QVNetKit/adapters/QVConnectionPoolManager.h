#pragma once
// QVConnectionPoolManager: the process-wide pool of shareable upstream
// connections (multiplexed adapter sockets, QUIC-family pooled connections).
//
// Connections are listed by an endpoint key that names the server, the
// policy, its configuration and the upstream route; `acquireStreamForEndpointKey`
// hands out a new stream on the first listed connection of the current
// network generation that still has room. A connection whose last stream
// ends (seed adapters count as streams) is evicted after
// `idleConnectionTimeout`, unless it is used again meanwhile. On a network
// path change idle connections close at once; busy ones are fenced (never
// chosen again) and retired after `staleRetireDeadline` if still there.
// Limits: `maxTotalConnections` in all, `maxConnectionsPerEndpoint` per key,
// `maxStreamsPerConnection` per connection; a connection beyond them stays
// unpooled and its owner keeps using it alone.
//
// All state lives on the serial queue "QVNetKit.pool.manager"; the
// operations that answer run on it synchronously (inline when the caller is
// there already), connection callbacks asynchronously. `networkGeneration`
// is readable from any thread without the queue.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "Dispatch.h"
#include "QVPooledConnection.h"

class QVAdapterFactory;
class QVAdapterSocket;
class QVConnectSession;

class QVConnectionPoolManager : public QVPooledConnectionDelegate,
                                public QVMultiplexConnectionDelegate,
                                public std::enable_shared_from_this<QVConnectionPoolManager> {
public:
    using ConnectionPtr = std::shared_ptr<QVPooledConnection>;

    static QVConnectionPoolManager& sharedInstance();

    // "<server host>:<port>:<policy name>:<config digest or g<pool
    // generation>>", then "|via:<route signature>" for a chained policy. The
    // session is not used.
    static std::string endpointKeyForSession(const std::shared_ptr<QVConnectSession>& session,
                                             const QVAdapterFactory& factory);
    // The key streams of a multiplexed adapter are shared under: `endpointKey`
    // followed by "|to:<host>:<port>" of the session's destination. A stream's
    // open frame names no destination; the policy's handshake named the
    // destination of the tunnel that dialled, so only tunnels to that same
    // destination may ride the connection.
    static std::string muxStreamKey(const std::string& endpointKey,
                                    const QVConnectSession* session);
    // `muxStreamKey` over `endpointKeyForSession`; the relay acquires under it.
    static std::string muxStreamKeyForSession(const std::shared_ptr<QVConnectSession>& session,
                                              const QVAdapterFactory& factory);

    // Lists the connection under its key (with `seedAdapter`, whose own dial
    // made it and which keeps using it). NO when pooling is off, the key is
    // empty, it is listed already, the pool or the key is full, or it takes
    // no more streams.
    bool registerPooledConnection(const ConnectionPtr& connection,
                                  const std::shared_ptr<QVAdapterSocket>& seedAdapter = nullptr);
    // Registers an adapter that is a pooled connection, under its own key;
    // any other adapter is ignored (the key argument is not used).
    void registerEstablishedAdapter(const std::shared_ptr<QVAdapterSocket>& adapter,
                                    const std::string& endpointKey);
    // The seed adapter ended: forgets it, and schedules the idle eviction of
    // its connection when that is idle now.
    void seedAdapterDidClose(const std::shared_ptr<QVAdapterSocket>& adapter);

    // A new stream of a pooled connection for the key, or null.
    std::shared_ptr<QVMuxStream> acquireStreamForEndpointKey(const std::string& endpointKey);
    // Streams end through their connection's callbacks.
    void releaseStream(const std::shared_ptr<QVMuxStream>&) {}

    // QVPooledConnectionDelegate, QVMultiplexConnectionDelegate.
    void pooledConnectionDidClose(QVPooledConnection* connection) override;
    void pooledConnection(QVPooledConnection* connection, QVMuxStream* streamDidClose) override;
    void multiplexConnectionDidClose(QVPooledConnection* connection) override;
    void multiplexConnection(QVPooledConnection* connection, QVMuxStream* streamDidClose) override;

    // The network path changed: a new generation; idle connections close,
    // busy ones are fenced and retired after the deadline. Changes within
    // `pathChangeCoalesceWindow` of the previous one count once.
    void networkPathChanged();
    uint64_t networkGeneration() const { return networkGenerationMirror_.load(); }

    void evictAllIdleConnections();
    uint64_t activeConnectionCount();
    uint64_t idleConnectionCount();
    uint64_t staleAcquiresPrevented();
    uint64_t staleConnectionsForceRetired();

    // Nothing in the engine reports memory pressure to the pool yet.
    void handleMemoryWarning() {}
    // The reaction to memory pressure, for whatever reports it: idle
    // connections go, the limits are lowered for good, and nothing is pooled
    // or handed out until `recoveryDelay` seconds have passed without another
    // warning.
    void handleMemoryWarningWithRecoveryDelay(double recoveryDelay);

    // Limits and times; plain values, read when used.
    bool poolingEnabled() const { return poolingEnabled_; }
    void setPoolingEnabled(bool enabled) { poolingEnabled_ = enabled; }
    uint64_t maxTotalConnections() const { return maxTotalConnections_; }
    void setMaxTotalConnections(uint64_t n) { maxTotalConnections_ = n; }
    uint64_t maxConnectionsPerEndpoint() const { return maxConnectionsPerEndpoint_; }
    void setMaxConnectionsPerEndpoint(uint64_t n) { maxConnectionsPerEndpoint_ = n; }
    uint64_t maxStreamsPerConnection() const { return maxStreamsPerConnection_; }
    void setMaxStreamsPerConnection(uint64_t n) { maxStreamsPerConnection_ = n; }
    double idleConnectionTimeout() const { return idleConnectionTimeout_; }
    void setIdleConnectionTimeout(double seconds) { idleConnectionTimeout_ = seconds; }
    double pathChangeCoalesceWindow() const { return pathChangeCoalesceWindow_; }
    void setPathChangeCoalesceWindow(double seconds) { pathChangeCoalesceWindow_ = seconds; }
    double staleRetireDeadline() const { return staleRetireDeadline_; }
    void setStaleRetireDeadline(double seconds) { staleRetireDeadline_ = seconds; }

    // Tests: every connection forgotten (and force-disconnected), counters
    // and limits back to their start; the generations go on.
    void cleanAll();

private:
    QVConnectionPoolManager();
    using Key = const QVPooledConnection*;
    using Clock = std::chrono::steady_clock;

    template <typename F>
    auto onQueue(F&& block) -> decltype(block());
    uint64_t activeStreams(Key connection) const;
    bool isIdle(Key connection) const { return activeStreams(connection) == 0; }
    bool isListed(const ConnectionPtr& connection) const;
    ConnectionPtr listed(Key connection, const std::string& key) const;
    bool canCreateConnectionForEndpoint(const std::string& key) const;
    void advanceIdleGeneration(Key connection);
    void removeConnection(Key connection, const std::string& key);
    void scheduleIdleEviction(Key connection);
    void connectionBecameIdle(QVPooledConnection* connection);
    void connectionClosed(QVPooledConnection* connection);
    void evictAllIdleConnectionsLocked();
    void retireStaleConnectionsOlderThan(uint64_t generation);

    const qv::dispatch::QueuePtr queue_;

    // Queue state.
    std::unordered_map<std::string, std::vector<ConnectionPtr>> pools_;
    std::unordered_map<Key, uint64_t> idleGenerations_;
    std::unordered_map<Key, std::set<std::shared_ptr<QVAdapterSocket>>> seedAdaptersByConnection_;
    std::map<const QVAdapterSocket*, std::pair<std::shared_ptr<QVAdapterSocket>, ConnectionPtr>>
        seedConnectionsByAdapter_;
    std::unordered_map<Key, uint64_t> networkGenerations_;
    uint64_t nextIdleGeneration_ = 0;
    uint64_t memoryPressureGeneration_ = 0;
    uint64_t networkGeneration_ = 1;
    std::optional<Clock::time_point> lastPathChangeAt_;
    uint64_t staleAcquiresPrevented_ = 0;
    uint64_t staleConnectionsForceRetired_ = 0;
    bool poolingDisabledByMemoryPressure_ = false;

    std::atomic<uint64_t> networkGenerationMirror_{1};
    std::atomic<bool> poolingEnabled_{true};
    std::atomic<uint64_t> maxTotalConnections_{64};
    std::atomic<uint64_t> maxConnectionsPerEndpoint_{4};
    std::atomic<uint64_t> maxStreamsPerConnection_{128};
    std::atomic<double> idleConnectionTimeout_{300};
    std::atomic<double> pathChangeCoalesceWindow_{0};
    std::atomic<double> staleRetireDeadline_{120};
};
