#include "QVTunnel.h"

#include <time.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "NotificationCenter.h"
#include "QVAdapterFactory.h"
#include "QVAdapterSocket.h"
#include "QVConnectSession.h"
#include "QVEngineState.h"
#include "QVProxySocketRecord.h"
#include "QVQueueManager.h"
#include "QVTimerManager.h"
#include "QVTunnelCleanup.h"
#include "QVTunnelInternal.h"
#include "QVTunnelRecord.h"
#include "QVTunnelRecordPushQueue.h"

namespace qv::detail {

namespace {

struct TunnelHooks {
    std::mutex lock;
    double adapterSelectTimeout = 0;
    QVTunnel::Resolver resolver;
};

TunnelHooks& hooks() {
    static TunnelHooks* instance = new TunnelHooks();
    return *instance;
}

}  // namespace

double tunnelEngineTime() { return QVTimerManager::sharedInstance().time(); }

uint64_t tunnelUptimeNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1000000000u + uint64_t(now.tv_nsec);
}

double tunnelAdapterSelectTimeout() {
    auto& h = hooks();
    std::lock_guard lock(h.lock);
    return h.adapterSelectTimeout > 0 ? h.adapterSelectTimeout : QVTunnel::kAdapterSelectTimeout;
}

void tunnelLookup(const std::string& host, uint64_t recordType, int64_t role,
                  QVDNSLookupCompletion complete) {
    QVTunnel::Resolver resolver;
    {
        auto& h = hooks();
        std::lock_guard lock(h.lock);
        resolver = h.resolver;
    }
    if (resolver) {
        resolver(host, recordType, role, std::move(complete));
    } else {
        QVDNSManager::sharedInstance().queryIPsForDomain(host, recordType, role,
                                                         std::move(complete));
    }
}

bool tunnelSignpostsEnabled() {
    static const bool enabled = [] {
        const char* value = std::getenv("QV_SIGNPOST");
        if (!value) return false;
        switch (value[0]) {
            case 'Y':
            case 'y':
            case 'T':
            case 't':
            case '1':
                return true;
            default:
                return false;
        }
    }();
    return enabled;
}

}  // namespace qv::detail

using namespace qv::detail;

void QVTunnel::setAdapterSelectTimeoutForTesting(double seconds) {
    auto& h = hooks();
    std::lock_guard lock(h.lock);
    h.adapterSelectTimeout = seconds;
}

void QVTunnel::setResolverForTesting(Resolver resolver) {
    auto& h = hooks();
    std::lock_guard lock(h.lock);
    h.resolver = std::move(resolver);
}

// ---- Heartbeat and group switches ---------------------------------------------
//
// Every live tunnel follows the engine heartbeat and the groups' member
// changes. One pair of process-wide observers fans the notifications out to
// the tunnels registered here, so ten thousand tunnels cost ten thousand
// slots instead of twenty thousand observers in the notification centre.

namespace {

class TunnelHub {
public:
    static TunnelHub& shared() {
        static TunnelHub* instance = new TunnelHub();
        return *instance;
    }

    uint64_t add(std::weak_ptr<QVTunnel> tunnel) {
        std::lock_guard lock(lock_);
        if (!free_.empty()) {
            uint64_t slot = free_.back();
            free_.pop_back();
            slots_[slot - 1] = std::move(tunnel);
            return slot;
        }
        slots_.push_back(std::move(tunnel));
        return slots_.size();
    }

    void remove(uint64_t slot) {
        if (slot == 0) return;
        std::lock_guard lock(lock_);
        if (slot > slots_.size()) return;
        slots_[slot - 1].reset();
        free_.push_back(slot);
    }

private:
    TunnelHub() {
        auto& center = qv::NotificationCenter::defaultCenter();
        center.addObserver(QVTimerNotification, nullptr, [this](const qv::Notification& n) {
            const auto* object = std::any_cast<nlohmann::json>(&n.object);
            if (!object || !object->is_object()) return;
            auto time = object->find("time");
            if (time == object->end() || !time->is_number()) return;
            const double now = time->get<double>();
            for (const auto& tunnel : live()) tunnel->activeCheck(now);
        });
        center.addObserver(QVFactoryPrimaryAdapterChange, nullptr,
                           [this](const qv::Notification& n) {
                               // Nothing to check while switches leave connections alone.
                               if (!QVEngineState::shared().interruptExistConnections()) return;
                               const auto* object = std::any_cast<nlohmann::json>(&n.object);
                               if (!object || !object->is_object()) return;
                               const std::string group = object->value("name", std::string());
                               const std::string from = object->value("from", std::string());
                               for (const auto& tunnel : live())
                                   tunnel->policySwitchCheck(group, from);
                           });
    }

    std::vector<std::shared_ptr<QVTunnel>> live() {
        std::vector<std::shared_ptr<QVTunnel>> tunnels;
        std::lock_guard lock(lock_);
        tunnels.reserve(slots_.size() - free_.size());
        for (const auto& slot : slots_) {
            if (auto tunnel = slot.lock()) tunnels.push_back(std::move(tunnel));
        }
        return tunnels;
    }

    std::mutex lock_;
    std::vector<std::weak_ptr<QVTunnel>> slots_;
    std::vector<uint64_t> free_;  // slot numbers (index + 1) to reuse
};

}  // namespace

// ---- Construction ---------------------------------------------------------------

QVTunnel::QVTunnel()
    : record_(std::make_shared<QVTunnelRecord>()),
      tunnelQueue_(QVQueueManager::createQueueWithLabel("QVQM.TunnelQueue")) {}

std::shared_ptr<QVTunnel> QVTunnel::create() { return std::shared_ptr<QVTunnel>(new QVTunnel()); }

std::shared_ptr<QVTunnel> QVTunnel::createWithSocket(LegPtr inbound) {
    auto tunnel = create();
    if (!inbound) return tunnel;
    tunnel->proxySocket_ = inbound;
    inbound->setDelegate(std::weak_ptr<QVSocketDelegate>(tunnel));
    if (!tunnel->_trackSocket(inbound)) {
        inbound->setDelegate(std::weak_ptr<QVSocketDelegate>());
        tunnel->cleanupAdmissionFailed_ = true;
        return tunnel;
    }
    // Before the leg reads its client, so the client's end is never taken
    // for the end of the connection.
    inbound->enableHalfClose();
    tunnel->lastActiveTime_ = tunnelEngineTime();
    tunnel->record_->setProxyRecord(inbound->record());
    if (tunnelSignpostsEnabled()) {
        QVLOG_SOURCE(*tunnel, QVLogLevelInfo, "[SIGNPOST] begin tunnel id=%ld",
                     long(tunnel->recordId()));
    }
    tunnel->hubSlot_ = TunnelHub::shared().add(tunnel);
    return tunnel;
}

QVTunnel::~QVTunnel() {
    TunnelHub::shared().remove(hubSlot_.load());
    if (adapterSelectTimeoutBlock_) adapterSelectTimeoutBlock_->cancel();
}

void QVTunnel::leaveHub() { TunnelHub::shared().remove(hubSlot_.exchange(0)); }

// ---- Lifecycle ----------------------------------------------------------------------

bool QVTunnel::isOpenLocked() const { return !isCancelled() && !closeFinalized(); }

bool QVTunnel::isClosingOrFinalLocked() const {
    const uint64_t current = status();
    return current == QVTunnelStatusClosing || current == QVTunnelStatusClosed;
}

void QVTunnel::setStatusLocked(uint64_t status) {
    record_->setStatus(status);
    status_.store(status, std::memory_order_release);
}

void QVTunnel::openTunnel() {
    auto inboundRecord = proxySocket_ ? proxySocket_->record() : nullptr;
    QVLOG_SOURCE(*this, QVLogLevelNotify, "Tunnel init with socket %ld",
                 long(inboundRecord ? inboundRecord->id_() : 0));
    async([](QVTunnel& self) {
        {
            std::lock_guard lock(self.lock_);
            if (!self.isOpenLocked() || self.isClosingOrFinalLocked()) return;
            self.setStatusLocked(QVTunnelStatusReading);
        }
        if (!self.proxySocket_ || self._retireSocketIfLifecycleEnded(self.proxySocket_)) return;
        self.proxySocket_->openSocket();
        self._retireSocketIfLifecycleEnded(self.proxySocket_);
    });
}

double QVTunnel::activeTimeout() const {
    if (status() != QVTunnelStatusForwarding) return kPendingIdleTimeout;
    // One side has finished: what is left is an answer on its way, which
    // does not idle for half an hour.
    if (ulEnded_ || dlEnded_) return kHalfClosedIdleTimeout;
    return kForwardingIdleTimeout;
}

void QVTunnel::activeCheck(double now) {
    bool idle = false;
    {
        std::lock_guard lock(lock_);
        if (!isOpenLocked() || isClosingOrFinalLocked()) return;
        if (proxySocket_) {
            if (auto inbound = proxySocket_->record()) record_->setProxyRecord(std::move(inbound));
        }
        const int64_t rx = record_->rx(), tx = record_->tx();
        const int64_t rxSpeed = rx - record_->last_rx(), txSpeed = tx - record_->last_tx();
        record_->setRx_speed(rxSpeed);
        record_->setTx_speed(txSpeed);
        if (rxSpeed > record_->rx_max_speed()) record_->setRx_max_speed(rxSpeed);
        if (txSpeed > record_->tx_max_speed()) record_->setTx_max_speed(txSpeed);
        record_->setLast_rx(rx);
        record_->setLast_tx(tx);
        if (now > lastActiveTime_.load() + activeTimeout()) {
            record_->setCloseReason(QVTunnelCloseReasonTimeout);
            idle = true;
        }
        if (++recordSentCount_ >= kRecordPushTicks) pushRecordLocked();
    }
    if (!idle) return;
    leaveHub();
    // A time-out is no orderly end either: the client of a listener or of a
    // TUN flow is reset, as a proxy resets at its server time-out, so it does
    // not take what it got for the whole.
    if (proxySocket_) {
        const auto kind = proxySocket_->proxySocketKind();
        if (kind == QVProxySocketKind::HTTP || kind == QVProxySocketKind::SOCKS5 ||
            kind == QVProxySocketKind::TUN)
            proxySocket_->abortWithReset();
    }
    forceClose(QVTunnelCloseReasonTimeout);
}

void QVTunnel::policySwitchCheck(const std::string& group, const std::string& from) {
    async([group, from](QVTunnel& self) {
        if (!QVEngineState::shared().interruptExistConnections()) return;
        {
            std::lock_guard lock(self.lock_);
            if (!self.isOpenLocked() || self.isClosingOrFinalLocked()) return;
            bool affected =
                self.selectedPolicyFactoryName_ == group && self.record_->policyName() == from;
            if (!affected && !from.empty()) {
                auto choice = self.routeGroupChoices_.find(group);
                affected = choice != self.routeGroupChoices_.end() && choice->second == from;
            }
            if (!affected) return;
            QVLOG_SOURCE(self, QVLogLevelVerbose,
                         "Tunnel self-close due to factory %s adapter switch from %s",
                         group.c_str(), from.c_str());
            self.record_->appendNotice("Closing: policy group " + group + " switched from " + from);
            self.record_->setCloseReason(QVTunnelCloseReasonManual);
        }
        self.closeOnQueue();
        std::weak_ptr<QVTunnel> weak = self.weak_from_this();
        qv::dispatch::Queue::global()->after(
            std::chrono::duration_cast<qv::dispatch::Duration>(
                std::chrono::duration<double>(kPolicySwitchForceCloseDelay)),
            [weak] {
                auto tunnel = weak.lock();
                if (tunnel && !tunnel->closeFinalized())
                    tunnel->forceClose(QVTunnelCloseReasonManual);
            });
    });
}

// ---- Record pushes --------------------------------------------------------------------

void QVTunnel::pushRecordLocked() {
    recordSentCount_ = 0;
    auto snapshot = record_->copy();
    QVLOG_SOURCE(*this, QVLogLevelTrace,
                 "[PUSH] tunnel record post begin id=%ld status=%ld reason=%ld",
                 long(snapshot->id_()), long(snapshot->status()), long(snapshot->closeReason()));
    const int64_t id = snapshot->id_();
    const uint64_t status = snapshot->status(), reason = snapshot->closeReason();
    QVTunnelRecordPushQueue::sharedInstance().enqueue(std::move(snapshot), this);
    QVLOG_SOURCE(*this, QVLogLevelTrace,
                 "[PUSH] tunnel record post enqueued id=%ld status=%ld reason=%ld", long(id),
                 long(status), long(reason));
}

void QVTunnel::pushTunnelRecord() {
    std::lock_guard lock(lock_);
    if (closeFinalized()) return;
    pushRecordLocked();
}

std::shared_ptr<QVTunnelRecord> QVTunnel::_finalRecordWithEndIdAndPush(int64_t endId) {
    std::lock_guard lock(lock_);
    record_->setEndId_(endId);
    auto final = (finalRecordSnapshot_ ? finalRecordSnapshot_ : record_)->copy();
    final->setEndId_(endId);
    finalRecordSnapshot_ = final->copy();
    QVTunnelRecordPushQueue::sharedInstance().enqueue(final, this);
    return final;
}

// ---- Properties ------------------------------------------------------------------------

std::shared_ptr<QVTunnelDelegate> QVTunnel::delegate() const {
    std::lock_guard lock(lock_);
    return delegate_.lock();
}

void QVTunnel::setDelegate(std::weak_ptr<QVTunnelDelegate> delegate) {
    std::lock_guard lock(lock_);
    delegate_ = std::move(delegate);
}

QVTunnel::SessionPtr QVTunnel::session() const {
    std::lock_guard lock(lock_);
    return session_;
}

QVTunnel::LegPtr QVTunnel::adapterSocket() const {
    std::lock_guard lock(lock_);
    return adapterSocket_;
}

int64_t QVTunnel::readySignal() const {
    std::lock_guard lock(lock_);
    return readySignal_;
}

bool QVTunnel::stopForwarding() const {
    std::lock_guard lock(lock_);
    return stopForwarding_;
}

bool QVTunnel::proxyReady() const {
    std::lock_guard lock(lock_);
    return proxyReady_;
}

bool QVTunnel::hasForwardedClientData() const {
    std::lock_guard lock(lock_);
    return hasForwardedClientData_;
}

std::string QVTunnel::selectedPolicyFactoryName() const {
    std::lock_guard lock(lock_);
    return selectedPolicyFactoryName_;
}

std::map<std::string, std::string> QVTunnel::routeGroupChoices() const {
    std::lock_guard lock(lock_);
    return routeGroupChoices_;
}

int64_t QVTunnel::recordSentCount() const {
    std::lock_guard lock(lock_);
    return recordSentCount_;
}

std::vector<QVTunnel::SessionPtr> QVTunnel::sessions() const {
    std::lock_guard lock(lock_);
    return sessions_;
}

std::vector<QVTunnel::LegPtr> QVTunnel::adapterSockets() const {
    std::lock_guard lock(lock_);
    return adapterSockets_;
}

std::string QVTunnel::logId() const { return std::to_string(record_->id_()); }

int64_t QVTunnel::recordId() const { return record_->id_(); }

std::string QVTunnel::hostForLog() const { return boundedHost(record_->host()); }

bool QVTunnel::isOutboundLeg(const QVSocketProtocol* leg) {
    return leg && (leg->isMuxStream() || dynamic_cast<const QVAdapterSocket*>(leg));
}
