#include "QVConnectionPoolManager.h"

#include "QVAdapterFactory.h"
#include "QVAdapterSocket.h"
#include "QVConnectSession.h"
#include "QVEngineHealth.h"
#include "QVLogManager.h"
#include "QVQueueManager.h"

namespace {

using Seconds = std::chrono::duration<double>;

qv::dispatch::Duration delayOf(double seconds) {
    return std::chrono::duration_cast<qv::dispatch::Duration>(Seconds(std::max(0.0, seconds)));
}

}  // namespace

QVConnectionPoolManager& QVConnectionPoolManager::sharedInstance() {
    // Held for the whole process: connections report to it weakly.
    static auto* instance =
        new std::shared_ptr<QVConnectionPoolManager>(new QVConnectionPoolManager());
    return **instance;
}

QVConnectionPoolManager::QVConnectionPoolManager()
    : queue_(QVQueueManager::createQueueWithLabel("QVNetKit.pool.manager")) {}

template <typename F>
auto QVConnectionPoolManager::onQueue(F&& block) -> decltype(block()) {
    using Result = decltype(block());
    if constexpr (std::is_void_v<Result>) {
        QVQueueManager::executeOnInstanceQueueSynchronizedly(queue_, [&] { block(); });
    } else {
        Result result{};
        QVQueueManager::executeOnInstanceQueueSynchronizedly(queue_, [&] { result = block(); });
        return result;
    }
}

std::string QVConnectionPoolManager::endpointKeyForSession(const std::shared_ptr<QVConnectSession>&,
                                                           const QVAdapterFactory& factory) {
    const std::string& digest = factory.connectionPoolConfigDigest;
    std::string key =
        factory.serverHost() + ":" + std::to_string(factory.serverPort) + ":" +
        (factory.name.empty() ? std::string("unknown") : factory.name) + ":" +
        (digest.empty() ? "g" + std::to_string(factory.connectionPoolGeneration()) : digest);
    auto route = const_cast<QVAdapterFactory&>(factory).upstreamRouteSignature();
    if (route && !route->empty()) key += "|via:" + *route;
    return key;
}

std::string QVConnectionPoolManager::muxStreamKey(const std::string& endpointKey,
                                                  const QVConnectSession* session) {
    if (!session) return endpointKey;
    return endpointKey + "|to:" + session->host() + ":" + std::to_string(session->port);
}

std::string QVConnectionPoolManager::muxStreamKeyForSession(
    const std::shared_ptr<QVConnectSession>& session, const QVAdapterFactory& factory) {
    return muxStreamKey(endpointKeyForSession(session, factory), session.get());
}

// --- bookkeeping (on the queue)

uint64_t QVConnectionPoolManager::activeStreams(Key connection) const {
    uint64_t streams = connection->activeStreamCount();
    auto seeds = seedAdaptersByConnection_.find(connection);
    uint64_t seedCount = seeds == seedAdaptersByConnection_.end() ? 0 : seeds->second.size();
    return streams > UINT64_MAX - seedCount ? UINT64_MAX : streams + seedCount;
}

bool QVConnectionPoolManager::isListed(const ConnectionPtr& connection) const {
    return listed(connection.get(), connection->endpointKey()) != nullptr;
}

QVConnectionPoolManager::ConnectionPtr QVConnectionPoolManager::listed(
    Key connection, const std::string& key) const {
    auto pool = pools_.find(key);
    if (pool == pools_.end()) return nullptr;
    for (const auto& c : pool->second)
        if (c.get() == connection) return c;
    return nullptr;
}

bool QVConnectionPoolManager::canCreateConnectionForEndpoint(const std::string& key) const {
    uint64_t total = 0;
    for (const auto& [_, list] : pools_) total += list.size();
    auto pool = pools_.find(key);
    uint64_t forKey = pool == pools_.end() ? 0 : pool->second.size();
    return total < maxTotalConnections_ && forKey < maxConnectionsPerEndpoint_;
}

void QVConnectionPoolManager::advanceIdleGeneration(Key connection) {
    nextIdleGeneration_ = nextIdleGeneration_ == UINT64_MAX ? 1 : nextIdleGeneration_ + 1;
    idleGenerations_[connection] = nextIdleGeneration_;
}

void QVConnectionPoolManager::removeConnection(Key connection, const std::string& key) {
    auto pool = pools_.find(key);
    if (pool != pools_.end()) {
        std::erase_if(pool->second, [&](const ConnectionPtr& c) { return c.get() == connection; });
        if (pool->second.empty()) pools_.erase(pool);
    }
    idleGenerations_.erase(connection);
    networkGenerations_.erase(connection);
    auto seeds = seedAdaptersByConnection_.find(connection);
    if (seeds != seedAdaptersByConnection_.end()) {
        for (const auto& adapter : seeds->second) seedConnectionsByAdapter_.erase(adapter.get());
        seedAdaptersByConnection_.erase(seeds);
    }
}

// --- registration

bool QVConnectionPoolManager::registerPooledConnection(
    const ConnectionPtr& connection, const std::shared_ptr<QVAdapterSocket>& seedAdapter) {
    if (!connection) return false;
    return onQueue([&] {
        const std::string key = connection->endpointKey();
        if (!poolingEnabled_ || poolingDisabledByMemoryPressure_ || key.empty() ||
            isListed(connection) || !canCreateConnectionForEndpoint(key))
            return false;
        std::weak_ptr<QVPooledConnectionDelegate> self =
            std::static_pointer_cast<QVPooledConnectionDelegate>(shared_from_this());
        connection->setPoolDelegate(self);
        if (!connection->canAcceptMoreStreams()) {
            connection->setPoolDelegate(std::weak_ptr<QVPooledConnectionDelegate>());
            return false;
        }
        pools_[key].push_back(connection);
        uint64_t generation = networkGeneration_;
        uint64_t atDial = connection->networkGenerationAtDial();
        if (atDial != 0 && atDial < generation) generation = atDial;
        networkGenerations_[connection.get()] = generation;
        if (seedAdapter) {
            auto previous = seedConnectionsByAdapter_.find(seedAdapter.get());
            if (previous != seedConnectionsByAdapter_.end()) {
                auto seeds = seedAdaptersByConnection_.find(previous->second.second.get());
                if (seeds != seedAdaptersByConnection_.end()) seeds->second.erase(seedAdapter);
            }
            seedAdaptersByConnection_[connection.get()].insert(seedAdapter);
            seedConnectionsByAdapter_[seedAdapter.get()] = {seedAdapter, connection};
        }
        // Cancels any pending idle eviction.
        advanceIdleGeneration(connection.get());
        return true;
    });
}

void QVConnectionPoolManager::registerEstablishedAdapter(
    const std::shared_ptr<QVAdapterSocket>& adapter, const std::string&) {
    if (auto pooled = std::dynamic_pointer_cast<QVPooledConnection>(adapter))
        registerPooledConnection(pooled);
}

void QVConnectionPoolManager::seedAdapterDidClose(const std::shared_ptr<QVAdapterSocket>& adapter) {
    if (!adapter) return;
    queue_->async([this, adapter] {
        auto entry = seedConnectionsByAdapter_.find(adapter.get());
        if (entry == seedConnectionsByAdapter_.end()) return;
        ConnectionPtr connection = entry->second.second;
        seedConnectionsByAdapter_.erase(entry);
        auto seeds = seedAdaptersByConnection_.find(connection.get());
        if (seeds != seedAdaptersByConnection_.end()) {
            seeds->second.erase(adapter);
            if (seeds->second.empty()) seedAdaptersByConnection_.erase(seeds);
        }
        if (isListed(connection) && isIdle(connection.get()))
            scheduleIdleEviction(connection.get());
    });
}

// --- acquisition

std::shared_ptr<QVMuxStream> QVConnectionPoolManager::acquireStreamForEndpointKey(
    const std::string& endpointKey) {
    return onQueue([&]() -> std::shared_ptr<QVMuxStream> {
        if (!poolingEnabled_ || poolingDisabledByMemoryPressure_) return nullptr;
        auto pool = pools_.find(endpointKey);
        if (pool == pools_.end()) return nullptr;
        bool skippedStale = false;
        ConnectionPtr candidate;
        const uint64_t cap = maxStreamsPerConnection_;
        for (const auto& c : pool->second) {
            auto recorded = networkGenerations_.find(c.get());
            if (recorded != networkGenerations_.end() && recorded->second != networkGeneration_) {
                skippedStale = true;
                continue;
            }
            auto seeds = seedAdaptersByConnection_.find(c.get());
            uint64_t seedCount =
                seeds == seedAdaptersByConnection_.end() ? 0 : seeds->second.size();
            if (seedCount >= cap || c->activeStreamCount() >= cap - seedCount) continue;
            if (!c->canAcceptMoreStreams()) continue;
            candidate = c;
            break;
        }
        if (!candidate) {
            if (skippedStale) {
                ++staleAcquiresPrevented_;
                QVEngineHealth::sharedInstance().recordRejectionOfKind(
                    QVRejectionKindPooledConnection, QVRejectionReasonStaleGeneration);
            }
            return nullptr;
        }
        auto stream = candidate->openStream();
        if (stream) advanceIdleGeneration(candidate.get());
        return stream;
    });
}

// --- connection callbacks

void QVConnectionPoolManager::connectionClosed(QVPooledConnection* connection) {
    if (!connection) return;
    std::string key = connection->endpointKey();
    // The connection may be gone by the time the queue runs: only its
    // identity and key travel.
    queue_->async([this, connection, key] { removeConnection(connection, key); });
}

void QVConnectionPoolManager::connectionBecameIdle(QVPooledConnection* connection) {
    if (!connection) return;
    std::string key = connection->endpointKey();
    queue_->async([this, connection, key] {
        if (auto c = listed(connection, key); c && isIdle(c.get())) scheduleIdleEviction(c.get());
    });
}

void QVConnectionPoolManager::pooledConnectionDidClose(QVPooledConnection* connection) {
    connectionClosed(connection);
}

void QVConnectionPoolManager::pooledConnection(QVPooledConnection* connection, QVMuxStream*) {
    connectionBecameIdle(connection);
}

void QVConnectionPoolManager::multiplexConnectionDidClose(QVPooledConnection* connection) {
    connectionClosed(connection);
}

void QVConnectionPoolManager::multiplexConnection(QVPooledConnection* connection, QVMuxStream*) {
    connectionBecameIdle(connection);
}

// --- eviction

void QVConnectionPoolManager::scheduleIdleEviction(Key connection) {
    const std::string key = connection->endpointKey();
    ConnectionPtr current = listed(connection, key);
    if (!current || !isIdle(connection)) return;
    advanceIdleGeneration(connection);
    const uint64_t generation = idleGenerations_[connection];
    std::weak_ptr<QVPooledConnection> weak = current;
    queue_->after(delayOf(idleConnectionTimeout_), [this, weak, generation, key] {
        auto c = weak.lock();
        if (!c) return;
        auto idle = idleGenerations_.find(c.get());
        if (idle == idleGenerations_.end() || idle->second != generation || !listed(c.get(), key) ||
            !isIdle(c.get()))
            return;
        removeConnection(c.get(), key);
        c->forceDisconnect();
    });
}

void QVConnectionPoolManager::evictAllIdleConnectionsLocked() {
    auto keys = pools_;
    for (const auto& [key, list] : keys) {
        for (const auto& c : list) {
            if (!isIdle(c.get())) continue;
            removeConnection(c.get(), key);
            c->forceDisconnect();
        }
    }
}

void QVConnectionPoolManager::evictAllIdleConnections() {
    if (QVQueueManager::isCurrentQueue(queue_)) {
        evictAllIdleConnectionsLocked();
        return;
    }
    queue_->async([this] { evictAllIdleConnectionsLocked(); });
}

// --- network path

void QVConnectionPoolManager::networkPathChanged() {
    onQueue([&] {
        const auto now = Clock::now();
        const double window = pathChangeCoalesceWindow_;
        if (window > 0 && lastPathChangeAt_) {
            double since = Seconds(now - *lastPathChangeAt_).count();
            if (since < window) {
                QVLOG(QVLogSectionNone, QVLogLevelTrace,
                      "Connection pool path change coalesced (%.2fs since last)", since);
                return;
            }
        }
        lastPathChangeAt_ = now;
        networkGeneration_ += 1;
        networkGenerationMirror_ = networkGeneration_;
        unsigned long closed = 0, fenced = 0;
        auto keys = pools_;
        for (const auto& [key, list] : keys) {
            for (const auto& c : list) {
                if (!isIdle(c.get())) {
                    ++fenced;
                    continue;
                }
                removeConnection(c.get(), key);
                c->forceDisconnect();
                ++closed;
            }
        }
        QVLOG(QVLogSectionNone, QVLogLevelTrace,
              "Connection pool network generation %llu: closed %lu idle, fenced %lu busy",
              static_cast<unsigned long long>(networkGeneration_), closed, fenced);
        const double deadline = staleRetireDeadline_;
        if (fenced > 0 && deadline > 0) {
            uint64_t generation = networkGeneration_;
            queue_->after(delayOf(deadline),
                          [this, generation] { retireStaleConnectionsOlderThan(generation); });
        }
    });
}

void QVConnectionPoolManager::retireStaleConnectionsOlderThan(uint64_t generation) {
    unsigned long retired = 0;
    auto keys = pools_;
    for (const auto& [key, list] : keys) {
        for (const auto& c : list) {
            auto recorded = networkGenerations_.find(c.get());
            if (recorded == networkGenerations_.end() || recorded->second >= generation) continue;
            removeConnection(c.get(), key);
            c->forceDisconnect();
            ++retired;
        }
    }
    if (retired == 0) return;
    staleConnectionsForceRetired_ += retired;
    QVLOG(QVLogSectionNone, QVLogLevelWarning,
          "Connection pool retired %lu connection(s) still on a superseded path after %.0fs",
          retired, staleRetireDeadline_.load());
}

// --- memory pressure

void QVConnectionPoolManager::handleMemoryWarningWithRecoveryDelay(double recoveryDelay) {
    queue_->async([this, recoveryDelay] {
        evictAllIdleConnectionsLocked();
        uint64_t streams = maxStreamsPerConnection_;
        maxStreamsPerConnection_ = streams < 10 ? 4 : streams / 2;
        uint64_t perEndpoint = maxConnectionsPerEndpoint_;
        maxConnectionsPerEndpoint_ = perEndpoint < 2 ? 1 : perEndpoint / 2;
        uint64_t total = maxTotalConnections_;
        maxTotalConnections_ = total > 9 ? total / 2 : 4;
        poolingDisabledByMemoryPressure_ = true;
        memoryPressureGeneration_ =
            memoryPressureGeneration_ == UINT64_MAX ? 1 : memoryPressureGeneration_ + 1;
        uint64_t generation = memoryPressureGeneration_;
        queue_->after(delayOf(recoveryDelay), [this, generation] {
            if (memoryPressureGeneration_ == generation) poolingDisabledByMemoryPressure_ = false;
        });
    });
}

// --- counters

uint64_t QVConnectionPoolManager::activeConnectionCount() {
    return onQueue([&] {
        uint64_t n = 0;
        for (const auto& [_, list] : pools_)
            for (const auto& c : list) n += isIdle(c.get()) ? 0 : 1;
        return n;
    });
}

uint64_t QVConnectionPoolManager::idleConnectionCount() {
    return onQueue([&] {
        uint64_t n = 0;
        for (const auto& [_, list] : pools_)
            for (const auto& c : list) n += isIdle(c.get()) ? 1 : 0;
        return n;
    });
}

uint64_t QVConnectionPoolManager::staleAcquiresPrevented() {
    return onQueue([&] { return staleAcquiresPrevented_; });
}

uint64_t QVConnectionPoolManager::staleConnectionsForceRetired() {
    return onQueue([&] { return staleConnectionsForceRetired_; });
}

void QVConnectionPoolManager::cleanAll() {
    onQueue([&] {
        auto keys = pools_;
        for (const auto& [key, list] : keys) {
            for (const auto& c : list) {
                removeConnection(c.get(), key);
                c->forceDisconnect();
            }
        }
        seedConnectionsByAdapter_.clear();
        seedAdaptersByConnection_.clear();
        // Generations go on counting: timers still pending find nothing of theirs.
        memoryPressureGeneration_ += 1;
        lastPathChangeAt_.reset();
        staleAcquiresPrevented_ = staleConnectionsForceRetired_ = 0;
        poolingDisabledByMemoryPressure_ = false;
    });
    poolingEnabled_ = true;
    maxTotalConnections_ = 64;
    maxConnectionsPerEndpoint_ = 4;
    maxStreamsPerConnection_ = 128;
    idleConnectionTimeout_ = 300;
    pathChangeCoalesceWindow_ = 0;
    staleRetireDeadline_ = 120;
}
