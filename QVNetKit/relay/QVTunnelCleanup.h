#pragma once
// Leg teardown bookkeeping of the tunnel.
//
// Closing a leg can block or call back into the tunnel, so the tunnel never
// disconnects a leg on its relay queue or under its lock: every graceful
// disconnect, forced disconnect or discard is queued on the tunnel's
// concurrent cleanup queue. Per leg each kind of request runs at most once
// and the runs keep request order; a leg's runs go one after another through
// its own run list, so no worker ever waits for another's run.
//
// A process-wide admission bounds the legs that may hold teardown work:
// 8192 reservations at most. A tunnel or an outbound leg that cannot get
// one is refused instead of opened.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "QVTunnel.h"

// A token for one admitted leg; destroying it gives the admission back.
class QVTunnelCleanupReservation {
public:
    // None when 8192 reservations are outstanding.
    static std::unique_ptr<QVTunnelCleanupReservation> take();
    ~QVTunnelCleanupReservation();
    QVTunnelCleanupReservation(const QVTunnelCleanupReservation&) = delete;
    QVTunnelCleanupReservation& operator=(const QVTunnelCleanupReservation&) = delete;

    static uint64_t outstanding();
    static constexpr uint64_t kLimit = 8192;

private:
    QVTunnelCleanupReservation() = default;
};

// One queued run: a disconnect (graceful or forced) and/or a discard.
struct QVTunnel::CleanupRun {
    std::shared_ptr<QVSocketProtocol> leg;
    bool disconnect = false;
    bool force = false;
    bool discard = false;
    const char* reason = "";
    uint64_t sequence = 0;
    int64_t recordId = 0;
    std::weak_ptr<QVTunnel> tunnel;
};

// Per leg and tunnel. Request flags and counters are guarded by the tunnel
// lock; the run list by `runLock`, which is never held while a run executes
// and never taken before the tunnel lock.
struct QVTunnelSocketCleanupState {
    bool gracefulRequested = false;
    bool forceRequested = false;
    bool discardRequested = false;
    bool untracked = false;
    uint64_t nextSequence = 0;
    uint64_t completedSequence = 0;
    uint64_t pendingCleanupCount = 0;
    std::unique_ptr<QVTunnelCleanupReservation> reservation;

    std::mutex runLock;
    std::vector<QVTunnel::CleanupRun> runs;  // queued, in sequence order (a few at most)
    bool running = false;                    // a worker is draining `runs`
};
