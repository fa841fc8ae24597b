#pragma once
// Watches outbound connects for signs that the path is a black hole: connects
// that fail with network-unreachable or time-out errors before they were ever
// established. The socket layer reports every first-connect failure and
// success; the detector counts them per observation window on its own queue.

#include <cstdint>
#include <optional>
#include <string>

#include "Dispatch.h"
#include "QVError.h"

class QVPathBlackholeDetector {
public:
    static QVPathBlackholeDetector& sharedInstance();

    // A connection failed before it was ever established. Only blackhole-like
    // POSIX errors are counted; others and none are ignored. Returns at once.
    void noteOutboundConnectFailure(const std::optional<QVError>& error,
                                    const std::optional<std::string>& host);
    // A connection was established. Returns at once.
    void noteOutboundConnectSuccess();

    // Counters of the current window (read on the detector's queue).
    uint64_t timeoutCountInWindow() const;
    uint64_t successCountInWindow() const;
    void cleanAll();

private:
    QVPathBlackholeDetector();
    void rollWindowIfNeeded(double now);

    qv::dispatch::QueuePtr queue_;
    double windowStart_ = 0;
    uint64_t timeouts_ = 0;
    uint64_t successes_ = 0;
};
