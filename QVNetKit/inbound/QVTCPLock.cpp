#include "QVTCPLock.h"

#include <chrono>
#include <cmath>

void QVTCPLock::completeWithResult(int8_t result) {
    std::lock_guard guard(monitor_);
    if (result_ != kPending) return;
    result_ = result;
    semaphore_.signal();
}

bool QVTCPLock::waitWithTimeout(double seconds) {
    using qv::dispatch::Duration;
    Duration timeout = Duration::zero();
    // Beyond a year is for ever; NaN and negatives do not wait.
    if (seconds > 365.0 * 86400.0) {
        timeout = Duration::max();
    } else if (seconds > 0) {
        timeout = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
    }
    if (semaphore_.wait(timeout)) return true;
    std::lock_guard guard(monitor_);
    if (result_ == kPending) result_ = kTimedOut;
    return false;
}

int8_t QVTCPLock::result() const {
    std::lock_guard guard(monitor_);
    return result_;
}

void QVTCPLock::setResult(int8_t result) {
    std::lock_guard guard(monitor_);
    result_ = result;
}
