#pragma once
// Watches outbound connects for a path that swallows new connections: when
// at least five connects in a window time out or find no route, at least
// 30 s have passed since the window began, and not one byte has been
// received engine-wide since then, it logs a warning and reports a
// "path_blackhole" event. Received traffic, a network change or a reset
// clears the suspicion. Windows last 300 s.
//
// The raw TCP sockets report every first-connect failure and success; the
// run manager resets it and tells it about network changes. All public
// operations return at once; the work runs on the detector's serial queue.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "Dispatch.h"
#include "QVError.h"

class QVPathBlackholeDetector {
public:
    static QVPathBlackholeDetector& sharedInstance();

    // A connect that timed out (the stream socket's code 3) or ended with
    // network down, network unreachable, timed out or host unreachable.
    static bool isBlackholeLikeConnectError(const std::optional<QVError>& error);

    // A connection attempt ended before it was established. Errors that are
    // not blackhole-like are ignored on the caller's thread.
    void noteOutboundConnectFailure(const std::optional<QVError>& error,
                                    const std::optional<std::string>& host);
    // A connection was established.
    void noteOutboundConnectSuccess();
    void networkPathChanged();
    void reset();

    // Read on the queue.
    bool suspected() const;
    void setSuspected(bool suspected);

    // Test seams: the received-byte count and the clock (seconds).
    void setRxProviderForTesting(std::function<int64_t()> provider);
    void setTimeProviderForTesting(std::function<double()> provider);
    // Runs the block on the queue after everything queued before it.
    void flushForTesting(const std::function<void()>& block);

private:
    QVPathBlackholeDetector();
    double _now() const;
    int64_t _rx() const;
    void _startWindowAt(double t, int64_t rx);
    int64_t _observeAt(double t);
    void countFailure(const std::string& host);

    qv::dispatch::QueuePtr queue_;
    double windowStart_ = -1.0;
    int64_t rxAtWindowStart_ = 0;
    uint64_t timeoutCount_ = 0;
    std::set<std::string> hosts_;
    std::string lastHost_;
    int64_t rxAtFire_ = 0;
    bool suspected_ = false;
    std::function<int64_t()> rxProvider_;
    std::function<double()> timeProvider_;
};
