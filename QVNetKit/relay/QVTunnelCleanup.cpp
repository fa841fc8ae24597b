#include "QVTunnelCleanup.h"

#include "QVQueueManager.h"
#include "QVTunnelInternal.h"

namespace {

std::mutex& admissionLock() {
    static std::mutex* lock = new std::mutex();
    return *lock;
}

uint64_t admitted = 0;  // guarded by admissionLock()

void* identity(const std::shared_ptr<QVSocketProtocol>& leg) {
    return static_cast<void*>(leg.get());
}

}  // namespace

// ---- Admission -------------------------------------------------------------------------

std::unique_ptr<QVTunnelCleanupReservation> QVTunnelCleanupReservation::take() {
    {
        std::lock_guard lock(admissionLock());
        if (admitted >= kLimit) return nullptr;
        admitted += 1;
    }
    return std::unique_ptr<QVTunnelCleanupReservation>(new QVTunnelCleanupReservation());
}

QVTunnelCleanupReservation::~QVTunnelCleanupReservation() {
    std::lock_guard lock(admissionLock());
    if (admitted > 0) admitted -= 1;
}

uint64_t QVTunnelCleanupReservation::outstanding() {
    std::lock_guard lock(admissionLock());
    return admitted;
}

// ---- Tracking ----------------------------------------------------------------------------

bool QVTunnel::_trackSocket(const LegPtr& leg) {
    auto reservation = QVTunnelCleanupReservation::take();
    if (!reservation) {
        QVLOG_SOURCE(*this, QVLogLevelWarning,
                     "Tunnel cleanup admission reached %lu sockets; rejecting socket=%p",
                     static_cast<unsigned long>(QVTunnelCleanupReservation::kLimit), identity(leg));
        return false;
    }
    return _trackSocket(leg, std::move(reservation));
}

bool QVTunnel::_trackSocket(const LegPtr& leg,
                            std::unique_ptr<QVTunnelCleanupReservation> reservation) {
    if (!leg || !reservation) return false;
    std::lock_guard lock(lock_);
    auto state = _cleanupStateForSocketLocked(leg);
    if (!state->reservation) state->reservation = std::move(reservation);
    state->untracked = false;
    if (!isOpenLocked()) return false;
    const bool known = std::any_of(trackedSockets_.begin(), trackedSockets_.end(),
                                   [&](const LegPtr& each) { return each == leg; });
    if (!known) trackedSockets_.push_back(leg);
    return true;
}

void QVTunnel::_untrackSocket(QVSocketProtocol* leg) {
    std::lock_guard lock(lock_);
    _untrackSocketLocked(leg);
}

void QVTunnel::_untrackSocketLocked(QVSocketProtocol* leg) {
    std::erase_if(trackedSockets_, [leg](const LegPtr& each) { return each.get() == leg; });
    for (auto& entry : socketCleanupStates_) {
        if (entry.key != leg || entry.leg.expired()) continue;
        entry.state->untracked = true;
        if (entry.state->pendingCleanupCount == 0) entry.state->reservation.reset();
        return;
    }
}

std::shared_ptr<QVTunnelSocketCleanupState> QVTunnel::_cleanupStateForSocketLocked(
    const LegPtr& leg) {
    for (const auto& entry : socketCleanupStates_) {
        if (entry.key == leg.get() && !entry.leg.expired()) return entry.state;
    }
    // Entries go away with their legs.
    std::erase_if(socketCleanupStates_, [](const CleanupEntry& e) { return e.leg.expired(); });
    auto state = std::make_shared<QVTunnelSocketCleanupState>();
    socketCleanupStates_.push_back(CleanupEntry{leg.get(), leg, state});
    return state;
}

std::vector<QVTunnel::LegPtr> QVTunnel::_trackedSocketsSnapshotLocked() const {
    return trackedSockets_;
}

std::vector<QVTunnel::LegPtr> QVTunnel::_trackedSocketsSnapshot() const {
    std::lock_guard lock(lock_);
    return trackedSockets_;
}

size_t QVTunnel::_trackedSocketCount() const {
    std::lock_guard lock(lock_);
    return trackedSockets_.size();
}

QVTunnel::LegPtr QVTunnel::trackedLegFor(QVSocketProtocol* leg) const {
    if (!leg) return nullptr;
    std::lock_guard lock(lock_);
    for (const auto& each : trackedSockets_) {
        if (each.get() == leg) return each;
    }
    return nullptr;
}

bool QVTunnel::_retireSocketIfLifecycleEnded(const LegPtr& leg) {
    if (!leg) return true;
    {
        std::lock_guard lock(lock_);
        if (isOpenLocked()) return false;
        std::erase(adapterSockets_, leg);
    }
    _discardSocketAsync(leg, "lifecycle-ended");
    return true;
}

// ---- Teardown requests ----------------------------------------------------------------

void QVTunnel::_disconnectSocketsAsync(const std::vector<LegPtr>& legs, const char* reason) {
    for (const auto& leg : legs) _enqueueSocketCleanup(leg, false, false, reason);
}

void QVTunnel::_forceDisconnectSocketsAsync(const std::vector<LegPtr>& legs, const char* reason) {
    if (legs.empty()) return;
    QVLOG_SOURCE(*this, QVLogLevelTrace,
                 "[FINALIZE] enqueue async socket cleanup id=%ld count=%lu reason=%s",
                 long(recordId()), static_cast<unsigned long>(legs.size()), reason);
    for (const auto& leg : legs) _enqueueSocketCleanup(leg, true, false, reason);
}

void QVTunnel::_discardSocketAsync(const LegPtr& leg, const char* reason) {
    _enqueueSocketCleanup(leg, true, true, reason);
}

qv::dispatch::QueuePtr QVTunnel::cleanupQueue() {
    // Made on the first teardown: an idle connection does not carry one.
    std::lock_guard lock(lock_);
    if (!cleanupQueue_) {
        cleanupQueue_ = QVQueueManager::createQueueWithLabel("QVQM.TunnelCleanupQueue",
                                                             qv::dispatch::QueueKind::Concurrent);
    }
    return cleanupQueue_;
}

namespace {

void forceDisconnectStep(QVSocketProtocol& leg, int64_t id) {
    auto& log = QVLogManager::sharedInstance();
    const bool trace = log.checkLogSection(QVLogSectionTunnel, QVLogLevelTrace);
    void* socket = static_cast<void*>(&leg);
    if (trace) {
        const bool multiplexed =
            leg.respondsTo(QVSocketCapabilityIsMultiplexed) && leg.isMultiplexed();
        log.QVLogFrom(QVLogSectionTunnel, QVLogLevelTrace,
                      "[FINALIZE] force disconnect sockets begin id=%ld count=%lu", long(id), 1ul);
        log.QVLogFrom(QVLogSectionTunnel, QVLogLevelTrace,
                      "[FINALIZE] socket check id=%ld socket=%p name=%s status=%ld "
                      "disconnected=%d multiplexed=%d",
                      long(id), socket, leg.name().c_str(), long(leg.status()),
                      int(leg.isDisconnected()), int(multiplexed));
    }
    // Other connections share a multiplexed leg's transport.
    if (leg.respondsTo(QVSocketCapabilityIsMultiplexed) && leg.isMultiplexed()) {
        if (trace)
            log.QVLogFrom(QVLogSectionTunnel, QVLogLevelTrace,
                          "[FINALIZE] socket disconnect id=%ld socket=%p name=%s", long(id), socket,
                          leg.name().c_str());
        leg.disconnect();
    } else {
        if (trace)
            log.QVLogFrom(QVLogSectionTunnel, QVLogLevelTrace,
                          "[FINALIZE] socket forceDisconnect id=%ld socket=%p name=%s", long(id),
                          socket, leg.name().c_str());
        leg.forceDisconnect();
    }
    if (trace) {
        log.QVLogFrom(QVLogSectionTunnel, QVLogLevelTrace,
                      "[FINALIZE] socket disconnect returned id=%ld socket=%p name=%s", long(id),
                      socket, leg.name().c_str());
        log.QVLogFrom(QVLogSectionTunnel, QVLogLevelTrace,
                      "[FINALIZE] force disconnect sockets end id=%ld count=%lu", long(id), 1ul);
    }
}

void runCleanup(const QVTunnel::CleanupRun& run) {
    QVSocketProtocol& leg = *run.leg;
    void* socket = static_cast<void*>(&leg);
    if (run.discard) leg.setDelegate(std::weak_ptr<QVSocketDelegate>());
    if (run.disconnect) {
        QVLOG(QVLogSectionTunnel, QVLogLevelTrace,
              "[FINALIZE] async socket cleanup begin id=%ld socket=%p force=%d reason=%s",
              long(run.recordId), socket, int(run.force), run.reason);
        if (run.force) {
            forceDisconnectStep(leg, run.recordId);
        } else {
            QVLOG(QVLogSectionTunnel, QVLogLevelTrace,
                  "[FINALIZE] graceful disconnect id=%ld socket=%p name=%s", long(run.recordId),
                  socket, leg.name().c_str());
            leg.disconnect();
        }
        QVLOG(QVLogSectionTunnel, QVLogLevelTrace,
              "[FINALIZE] async socket cleanup end id=%ld socket=%p force=%d reason=%s",
              long(run.recordId), socket, int(run.force), run.reason);
    }
}

}  // namespace

void QVTunnel::_enqueueSocketCleanup(const LegPtr& leg, bool force, bool discard,
                                     const char* reason) {
    if (!leg) return;
    std::shared_ptr<QVTunnelSocketCleanupState> state;
    bool schedule = false;
    {
        std::lock_guard lock(lock_);
        state = _cleanupStateForSocketLocked(leg);
        bool run = false, discardRun = false;
        if (force) {
            if (!state->forceRequested) state->forceRequested = run = true;
        } else if (!state->gracefulRequested && !state->forceRequested) {
            state->gracefulRequested = run = true;
        }
        if (discard && !state->discardRequested) state->discardRequested = discardRun = true;
        if (!run && !discardRun) return;
        state->pendingCleanupCount += 1;
        CleanupRun request{leg,        run,
                           force,      discardRun,
                           reason,     state->nextSequence++,
                           recordId(), weak_from_this()};
        // Queued under the tunnel lock, so runs keep their sequence order.
        std::lock_guard runs(state->runLock);
        state->runs.push_back(std::move(request));
        if (!state->running) state->running = schedule = true;
    }
    if (!schedule) return;
    cleanupQueue()->async([state] {
        for (;;) {
            CleanupRun run;
            {
                std::lock_guard lock(state->runLock);
                if (state->runs.empty()) {
                    state->running = false;
                    return;
                }
                run = std::move(state->runs.front());
                state->runs.erase(state->runs.begin());
            }
            runCleanup(run);
            auto tunnel = run.tunnel.lock();
            if (run.discard) {
                if (tunnel) tunnel->_untrackSocket(run.leg.get());
                QVLOG(QVLogSectionTunnel, QVLogLevelTrace,
                      "[FINALIZE] discarded socket id=%ld socket=%p reason=%s", long(run.recordId),
                      static_cast<void*>(run.leg.get()), run.reason);
            }
            {
                std::lock_guard lock(state->runLock);
                state->completedSequence = run.sequence + 1;
            }
            if (tunnel) tunnel->finishCleanupRun(state, run.leg.get());
        }
    });
}

void QVTunnel::finishCleanupRun(const std::shared_ptr<QVTunnelSocketCleanupState>& state,
                                QVSocketProtocol*) {
    std::lock_guard lock(lock_);
    if (state->pendingCleanupCount > 0) state->pendingCleanupCount -= 1;
    if (state->untracked && state->pendingCleanupCount == 0) state->reservation.reset();
}
