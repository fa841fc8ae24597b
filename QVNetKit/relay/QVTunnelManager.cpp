#include "QVTunnelManager.h"

#include <malloc.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "GCDStreamSocketReadBuffers.h"
#include "QVConnectSession.h"
#include "QVDBManager.h"
#include "QVEngineHealth.h"
#include "QVEngineState.h"
#include "QVNetworkUtils.h"
#include "QVProxySocketRecord.h"
#include "QVQueueManager.h"
#include "QVReportManager.h"
#include "QVTCPSocketProtocol.h"
#include "QVTimerManager.h"
#include "QVTunnel.h"
#include "QVTunnelRecord.h"
#include "QVUtils.h"

namespace {

using TunnelPtr = std::shared_ptr<QVTunnel>;

// Record-database writes of finished tunnels, in order, off the registry.
const qv::dispatch::QueuePtr& closeRecordQueue() {
    static const auto* queue = new qv::dispatch::QueuePtr(
        QVQueueManager::createQueueWithLabel("QV.Tunnel.CloseRecord.Queue"));
    return *queue;
}

double engineTime() { return QVTimerManager::sharedInstance().time(); }

bool isPending(uint64_t status) {
    return status == QVTunnelStatusInvalid || status == QVTunnelStatusReading ||
           status == QVTunnelStatusConnecting;
}

bool isClosingOrOver(uint64_t status) {
    return status == QVTunnelStatusClosing || status == QVTunnelStatusClosed ||
           status == QVTunnelStatusUDP;
}

#define MANAGER_TRACE(...) QVLOG(QVLogSectionTunnel, QVLogLevelTrace, __VA_ARGS__)

}  // namespace

QVTunnelManager& QVTunnelManager::sharedInstance() {
    static const auto* instance = new std::shared_ptr<QVTunnelManager>(create());
    return **instance;
}

std::shared_ptr<QVTunnelManager> QVTunnelManager::create() {
    std::shared_ptr<QVTunnelManager> manager(new QVTunnelManager());
    manager->start();
    return manager;
}

QVTunnelManager::QVTunnelManager()
    : queue_(QVQueueManager::createQueueWithLabel("QV.Tunnel.Manager.Queue")),
      closeRecordQueue_(closeRecordQueue()) {}

QVTunnelManager::~QVTunnelManager() {
    if (notificationObserver_) {
        qv::NotificationCenter::defaultCenter().removeObserver(notificationObserver_);
    }
    if (memoryPressureSource_) memoryPressureSource_->cancel();
}

void QVTunnelManager::start() {
    std::weak_ptr<QVTunnelManager> weak = weak_from_this();
    notificationObserver_ = qv::NotificationCenter::defaultCenter().addObserver(
        QVTimerNotification, nullptr, [weak](const qv::Notification& n) {
            const auto* object = std::any_cast<nlohmann::json>(&n.object);
            if (!object || !object->is_object()) return;
            auto time = object->find("time");
            if (time == object->end() || !time->is_number()) return;
            if (auto self = weak.lock()) self->activeCheck(time->get<double>());
        });
    memoryPressureSource_ = qv::dispatch::MemoryPressureSource::create(
        qv::dispatch::Queue::global(),
        qv::dispatch::MemoryPressureSource::Warning | qv::dispatch::MemoryPressureSource::Critical);
    memoryPressureSource_->setEventHandler([weak](qv::dispatch::MemoryPressureSource::Level) {
        if (auto self = weak.lock()) self->memoryWarning();
    });
    memoryPressureSource_->resume();
}

void QVTunnelManager::sync(const std::function<void()>& block) {
    QVUtils::runBlockInQueue(queue_, block);
}

std::vector<TunnelPtr> QVTunnelManager::snapshot() const {
    return std::vector<TunnelPtr>(tunnels_.begin(), tunnels_.end());
}

// ---- Open -----------------------------------------------------------------------------

void QVTunnelManager::openTunnelWith(std::shared_ptr<QVSocketProtocol> inbound,
                                     std::shared_ptr<const QVOwnEndpoints> ownEndpoints) {
    if (!inbound) return;
    auto& log = QVLogManager::sharedInstance();
    if (log.checkLogSection(QVLogSectionTunnel, QVLogLevelTrace)) {
        auto record = inbound->record();
        auto session = inbound->session();
        auto transport = inbound->socket();
        std::string to = session ? session->host() : std::string();
        if (to.empty() && transport) to = transport->destinationIPAddress().value_or("");
        int64_t port = session && session->port > 0 ? session->port
                       : transport                  ? transport->destinationPort()
                                                    : 0;
        log.QVLogFrom(QVLogSectionTunnel, QVLogLevelTrace,
                      "[MANAGER] enqueue open socket=%ld from=%s:%ld to=%s:%ld status=%ld",
                      long(record ? record->id_() : 0), record ? record->fromHost().c_str() : "",
                      long(record ? record->fromPort() : 0), to.c_str(), long(port),
                      long(inbound->status()));
    }
    queue_->async([self = shared_from_this(), inbound = std::move(inbound),
                   ownEndpoints = std::move(ownEndpoints)] { self->open(inbound, ownEndpoints); });
}

void QVTunnelManager::open(const std::shared_ptr<QVSocketProtocol>& inbound,
                           const std::shared_ptr<const QVOwnEndpoints>& ownEndpoints) {
    auto inboundRecord = inbound->record();
    const long socketId = long(inboundRecord ? inboundRecord->id_() : 0);
    MANAGER_TRACE("[MANAGER] begin open socket=%ld count=%lu status=%ld", socketId,
                  static_cast<unsigned long>(tunnels_.size()), long(inbound->status()));
    MANAGER_TRACE("[MANAGER] pre-finalize stale count=%lu socket=%ld",
                  static_cast<unsigned long>(tunnels_.size()), socketId);
    finalizeStaleCloses(engineTime());
    MANAGER_TRACE("[MANAGER] post-finalize stale count=%lu socket=%ld",
                  static_cast<unsigned long>(tunnels_.size()), socketId);
    if (tunnels_.size() >= kAbsoluteLimit) {
        QVLOG_SOURCE(*this, QVLogLevelWarning,
                     "Tunnel count %lu exceeds absolute limit %lu, rejecting new connection",
                     static_cast<unsigned long>(tunnels_.size()),
                     static_cast<unsigned long>(kAbsoluteLimit));
        QVEngineHealth::sharedInstance().recordRejectionOfKind(QVRejectionKindTunnel,
                                                               QVRejectionReasonCountLimit);
        inbound->disconnect();
        return;
    }
    MANAGER_TRACE("[MANAGER] pre-trim count=%lu socket=%ld",
                  static_cast<unsigned long>(tunnels_.size()), socketId);
    trimForNewTunnel(tunnels_.size());
    MANAGER_TRACE("[MANAGER] post-trim count=%lu socket=%ld",
                  static_cast<unsigned long>(tunnels_.size()), socketId);

    const int64_t id = number_++;
    inbound->setTunnel_id(id);
    MANAGER_TRACE("[MANAGER] alloc tunnel id=%ld socket=%ld count=%lu", long(id), socketId,
                  static_cast<unsigned long>(tunnels_.size()));
    auto tunnel = QVTunnel::createWithSocket(inbound);
    if (tunnel->_cleanupAdmissionFailed()) {
        QVLOG_SOURCE(*this, QVLogLevelWarning,
                     "Tunnel cleanup admission exhausted; rejecting new connection");
        QVEngineHealth::sharedInstance().recordRejectionOfKind(QVRejectionKindTunnel,
                                                               QVRejectionReasonAdmissionClosed);
        inbound->disconnect();
        return;
    }
    tunnel->record()->setId_(id);
    tunnel->setOwnEndpoints(ownEndpoints);
    tunnel->setDelegate(std::weak_ptr<QVTunnelDelegate>(shared_from_this()));
    tunnel->setAllowOptimisticDNS(QVEngineState::shared().optimisticDNS() &&
                                  tunnels_.size() < kOptimisticDNSCeiling);
    tunnel->setEngineGeneration(QVEngineState::shared().activeGeneration());
    tunnels_.push_back(tunnel);
    index_[tunnel.get()] = std::prev(tunnels_.end());
    trimSchedule_.noteCount(tunnels_.size());
    MANAGER_TRACE("[MANAGER] push initial record id=%ld socket=%ld", long(id), socketId);
    tunnel->pushTunnelRecord();
    MANAGER_TRACE("[MANAGER] open tunnel id=%ld socket=%ld", long(id), socketId);
    tunnel->openTunnel();
    MANAGER_TRACE("[COUNT]: [+]%ld", long(tunnels_.size()));
    MANAGER_TRACE("[MANAGER] end open id=%ld socket=%ld count=%lu", long(id), socketId,
                  static_cast<unsigned long>(tunnels_.size()));
}

std::vector<QVTunnelManager::Closable> QVTunnelManager::closableTunnels() const {
    std::vector<Closable> closable;
    closable.reserve(tunnels_.size());
    for (const auto& listed : tunnels_) {
        QVTunnel* tunnel = listed.get();
        const uint64_t status = tunnel->status();
        if (tunnel->isCancelled() || isClosingOrOver(status)) continue;
        closable.push_back({tunnel, status, tunnel->lastActiveTime()});
    }
    return closable;
}

void QVTunnelManager::trimForNewTunnel(size_t listed) {
    if (listed <= kSoftLimit) return;
    auto closable = closableTunnels();
    if (listed <= kHardLimit) {
        reclaim(closable, 1, "soft-limit");
        return;
    }
    const size_t need = listed - (kHardLimit - 1);
    const size_t reclaimed = reclaim(closable, need, "hard-limit");
    if (reclaimed < need) forceCloseOldest(closable, need - reclaimed, "hard-limit-force");
}

size_t QVTunnelManager::reclaim(std::vector<Closable>& closable, size_t limit, const char* reason) {
    if (limit == 0) return 0;
    // Only idle tunnels qualify, so they are picked out before ordering:
    // pending ones first, each group oldest first.
    const double now = engineTime();
    std::vector<Closable*> idle;
    for (auto& entry : closable) {
        const double allowed =
            isPending(entry.status) ? kPendingIdle : entry.tunnel->activeTimeout();
        if (now - entry.lastActive > allowed) idle.push_back(&entry);
    }
    std::stable_sort(idle.begin(), idle.end(), [](const Closable* a, const Closable* b) {
        const bool pa = isPending(a->status), pb = isPending(b->status);
        if (pa != pb) return pa;
        return a->lastActive < b->lastActive;
    });
    size_t reclaimed = 0;
    for (Closable* entry : idle) {
        QVTunnel* tunnel = std::exchange(entry->tunnel, nullptr);
        QVLOG_SOURCE(*this, QVLogLevelWarning,
                     "Reclaim tunnel id=%ld status=%ld age=%0.3f count=%lu reason=%s",
                     long(tunnel->record()->id_()), long(entry->status), now - entry->lastActive,
                     static_cast<unsigned long>(tunnels_.size()), reason);
        tunnel->record()->appendNotice(std::string("Tunnel reclaimed by manager: ") + reason);
        tunnel->forceClose(QVTunnelCloseReasonMemory);
        if (++reclaimed == limit) break;
    }
    return reclaimed;
}

size_t QVTunnelManager::forceCloseOldest(std::vector<Closable>& closable, size_t limit,
                                         const char* reason) {
    if (limit == 0) return 0;
    std::erase_if(closable, [](const Closable& entry) { return entry.tunnel == nullptr; });
    // The `limit` least recently active, in that order.
    const size_t count = std::min(limit, closable.size());
    std::partial_sort(
        closable.begin(), closable.begin() + ptrdiff_t(count), closable.end(),
        [](const Closable& a, const Closable& b) { return a.lastActive < b.lastActive; });
    for (size_t i = 0; i < count; ++i) {
        QVTunnel* tunnel = std::exchange(closable[i].tunnel, nullptr);
        QVLOG_SOURCE(*this, QVLogLevelWarning,
                     "Force reclaim tunnel id=%ld status=%ld count=%lu reason=%s",
                     long(tunnel->record()->id_()), long(closable[i].status),
                     static_cast<unsigned long>(tunnels_.size()), reason);
        tunnel->record()->appendNotice(std::string("Tunnel force-reclaimed: ") + reason);
        tunnel->forceClose(QVTunnelCloseReasonMemory);
    }
    return count;
}

// ---- Heartbeat and finishing ---------------------------------------------------------

void QVTunnelManager::activeCheck(double time) {
    queue_->async([self = shared_from_this(), time] {
        for (const auto& tunnel : self->snapshot()) {
            const uint64_t status = tunnel->status();
            if (!tunnel->isCancelled() && status != QVTunnelStatusClosing &&
                status != QVTunnelStatusClosed) {
                if (time > tunnel->lastActiveTime() + kIdleFactor * tunnel->activeTimeout() &&
                    status != QVTunnelStatusUDP) {
                    tunnel->forceClose(QVTunnelCloseReasonTimeout);
                }
                continue;
            }
            if (tunnel->forceFinalizeIfClosingLongerThan(kStaleClose, time)) {
                self->finish(tunnel);
            } else {
                self->closePendingWarning(tunnel, time);
            }
        }
        self->trimHeapAfterPeak(time);
    });
}

void QVTunnelManager::trimHeapAfterPeak(double time) {
    const size_t peak = trimSchedule_.peak();
    if (!trimSchedule_.shouldTrim(tunnels_.size(), time)) return;
    QVLOG_SOURCE(*this, QVLogLevelVerbose,
                 "Tunnel count fell from %lu to %lu; returning free heap memory",
                 static_cast<unsigned long>(peak), static_cast<unsigned long>(tunnels_.size()));
    // It walks the whole heap: off the registry's queue. The read buffers the
    // peak's readers left waiting go first, so their room is trimmed too.
    qv::dispatch::Queue::global()->async([] {
        GCDStreamSocketReleaseIdleReadBuffers();
        malloc_trim(0);
    });
}

void QVTunnelManager::closePendingWarning(const TunnelPtr& tunnel, double time) {
    const auto& record = tunnel->record();
    const uint64_t status = tunnel->status();
    if (status == QVTunnelStatusClosed) return;
    const int64_t id = record->id_();
    auto last = lastClosePendingLogTimes_.find(id);
    if (last != lastClosePendingLogTimes_.end() &&
        time - last->second < kClosePendingWarningInterval)
        return;
    lastClosePendingLogTimes_[id] = time;
    const double closedAt = record->t_close();
    QVLOG_SOURCE(*this, QVLogLevelWarning,
                 "Tunnel close pending id=%ld status=%ld reason=%ld wait=%0.3f cancelled=%d",
                 long(id), long(status), long(record->closeReason()),
                 closedAt > 0 ? time - closedAt : 0.0, int(tunnel->isCancelled()));
}

size_t QVTunnelManager::finalizeStaleCloses(double time) {
    size_t finished = 0;
    // Every closing tunnel is cancelled, so a live one costs one load here
    // (this runs for every new connection).
    std::vector<TunnelPtr> closing;
    for (const auto& tunnel : tunnels_) {
        if (tunnel->isCancelled()) closing.push_back(tunnel);
    }
    for (const auto& tunnel : closing) {
        if (tunnel->closeFinalized() ||
            tunnel->forceFinalizeIfClosingLongerThan(kStaleClose, time)) {
            if (finish(tunnel)) ++finished;
        }
    }
    return finished;
}

void QVTunnelManager::tunnelDidClose(const std::shared_ptr<QVTunnel>& tunnel) {
    if (!tunnel) return;
    queue_->async([self = shared_from_this(), tunnel] {
        if (!self->finish(tunnel) && tunnel->status() != QVTunnelStatusClosed) {
            QVLOG_SOURCE(*self, QVLogLevelFatal, "Tunnel is illegal id=%ld status=%ld",
                         long(tunnel->record()->id_()), long(tunnel->status()));
        }
    });
}

bool QVTunnelManager::finish(const TunnelPtr& tunnel) {
    const auto& record = tunnel->record();
    const int64_t id = record->id_();
    MANAGER_TRACE("[MANAGER] finish close begin id=%ld status=%ld count=%lu", long(id),
                  long(record->status()), static_cast<unsigned long>(tunnels_.size()));
    auto position = index_.find(tunnel.get());
    if (position == index_.end()) {
        MANAGER_TRACE("[MANAGER] finish close missing id=%ld status=%ld count=%lu", long(id),
                      long(record->status()), static_cast<unsigned long>(tunnels_.size()));
        return false;
    }
    const int64_t endId = endNumber_++;
    auto final = tunnel->_finalRecordWithEndIdAndPush(endId);
    QVReportManager::sharedInstance().recordConnectionResult(*final);
    lastClosePendingLogTimes_.erase(id);
    QVLOG_SOURCE(*this, QVLogLevelVerbose, "Tunnel closed: id=%ld reason=%ld policy=%s", long(id),
                 long(final->closeReason()), final->policyName().c_str());
    auto& log = QVLogManager::sharedInstance();
    if (log.checkLogSection(QVLogSectionTunnel, QVLogLevelTrace)) {
        log.QVLogFrom(QVLogSectionTunnel, QVLogLevelTrace, "Tunnel closed: %s",
                      final->toDescription().c_str());
    }
    tunnels_.erase(position->second);
    index_.erase(position);
    MANAGER_TRACE("[COUNT]: [-]%ld", long(tunnels_.size()));
    MANAGER_TRACE("[MANAGER] finish close end id=%ld count=%lu", long(id),
                  static_cast<unsigned long>(tunnels_.size()));
    // The JSON text is made off the registry's queue, and only for a database
    // that takes it.
    closeRecordQueue_->async([final, id, endId] {
        MANAGER_TRACE("[MANAGER] write close record begin id=%ld end=%ld", long(id), long(endId));
        auto& database = QVDBManager::sharedInstance();
        if (database.isEnabled()) {
            if (auto json = final->toJSON()) {
                auto inbound = final->proxyRecord();
                database.writeCloseTunnelInfo(*json, endId,
                                              inbound ? inbound->processName() : std::string());
            }
        }
        MANAGER_TRACE("[MANAGER] write close record end id=%ld end=%ld", long(id), long(endId));
    });
    MANAGER_TRACE("[MANAGER] write close record enqueue id=%ld end=%ld", long(id), long(endId));
    if (tunnels_.empty() && drainSemaphore_) drainSemaphore_->signal();
    return true;
}

// ---- Bulk closes ------------------------------------------------------------------------

void QVTunnelManager::networkChanged() {
    QVReportManager::sharedInstance().resetAllAccumulators();
    queue_->async([self = shared_from_this()] {
        const double now = engineTime();
        const auto localAddresses = QVNetworkUtils::currentLocalIPAddresses();
        size_t closed = 0, skipped = 0;
        for (const auto& tunnel : self->snapshot()) {
            const auto& record = tunnel->record();
            const uint64_t status = tunnel->status();
            const bool open = !tunnel->isCancelled() && !isClosingOrOver(status);
            if (open && isPending(status)) {
                MANAGER_TRACE("Network changed reclaim tunnel id=%ld status=%ld age=%0.3f host=%s",
                              long(record->id_()), long(status), now - tunnel->lastActiveTime(),
                              record->host().c_str());
                record->appendNotice("Tunnel closed because network changed.");
                tunnel->forceClose(QVTunnelCloseReasonNetworkChanged);
                ++closed;
                continue;
            }
            bool orphan = false;
            if (!localAddresses.empty() && !tunnel->isCancelled() &&
                status == QVTunnelStatusForwarding) {
                auto outbound = tunnel->adapterSocket();
                auto transport = outbound ? outbound->socket() : nullptr;
                if (transport && !transport->sourceAddressIsInsideTunnel()) {
                    auto source = QVNetworkUtils::normalizedLocalIPAddress(
                        transport->sourceIPAddress().value_or(""));
                    orphan = source && !source->empty() && !localAddresses.count(*source);
                }
            }
            if (orphan) {
                MANAGER_TRACE("Network changed reclaim orphan id=%ld status=%ld age=%0.3f host=%s",
                              long(record->id_()), long(status), now - tunnel->lastActiveTime(),
                              record->host().c_str());
                record->appendNotice(
                    "Tunnel closed because its source interface vanished after a network "
                    "change.");
                tunnel->forceClose(QVTunnelCloseReasonNetworkChanged);
                ++closed;
            } else {
                ++skipped;
            }
        }
        if (closed > 0) {
            QVLOG_SOURCE(*self, QVLogLevelVerbose,
                         "Network changed closed %lu pending tunnels, skipped %lu tunnels",
                         static_cast<unsigned long>(closed), static_cast<unsigned long>(skipped));
        } else {
            MANAGER_TRACE("Network changed found no pending tunnels to close, skipped=%lu",
                          static_cast<unsigned long>(skipped));
        }
    });
}

void QVTunnelManager::memoryWarning() {
    queue_->async([self = shared_from_this()] {
        auto closable = self->closableTunnels();
        self->forceCloseOldest(closable, kMemoryPressureCloseCount, "memory-pressure");
    });
}

void QVTunnelManager::closeAllTunnel() {
    queue_->async([self = shared_from_this()] {
        for (const auto& tunnel : self->tunnels_) tunnel->forceClose(QVTunnelCloseReasonManual);
    });
}

void QVTunnelManager::closeTunnelsFromTUN() {
    queue_->async([self = shared_from_this()] {
        for (const auto& tunnel : self->snapshot()) {
            auto inbound = tunnel->record()->proxyRecord();
            const uint64_t type = inbound ? inbound->type() : 0;
            if (type == QVProxySocketRecord::TypeTCP || type == QVProxySocketRecord::TypeUDP)
                tunnel->forceClose(QVTunnelCloseReasonManual);
        }
    });
}

void QVTunnelManager::closeAllTunnelAndDrainWithTimeout(double seconds) {
    auto semaphore = std::make_shared<qv::dispatch::Semaphore>(0);
    sync([&] {
        drainSemaphore_ = semaphore;
        for (const auto& tunnel : tunnels_) tunnel->forceClose(QVTunnelCloseReasonManual);
        if (tunnels_.empty()) semaphore->signal();
    });
    semaphore->wait(std::chrono::duration_cast<qv::dispatch::Duration>(
        std::chrono::duration<double>(std::max(seconds, 0.0))));
    sync([&] {
        drainSemaphore_.reset();
        finalizeStaleCloses(engineTime());
    });
    waitForQueuesForTesting();
}

void QVTunnelManager::waitForQueuesForTesting() {
    sync([] {});
    QVUtils::runBlockInQueue(closeRecordQueue_, [] {});
}

// ---- Reads ------------------------------------------------------------------------------

size_t QVTunnelManager::count() {
    size_t result = 0;
    sync([&] { result = tunnels_.size(); });
    return result;
}

std::vector<TunnelPtr> QVTunnelManager::tunnels() {
    std::vector<TunnelPtr> result;
    sync([&] { result = snapshot(); });
    return result;
}

std::map<uint64_t, uint64_t> QVTunnelManager::liveTunnelCountsByGeneration() {
    std::map<uint64_t, uint64_t> result;
    sync([&] {
        for (const auto& tunnel : tunnels_) result[tunnel->engineGeneration()] += 1;
    });
    return result;
}
