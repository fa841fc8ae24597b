#include "QVDNSClock.h"

#include <atomic>

#include "QVTimerManager.h"

namespace {
std::atomic<double> pinnedTime{-1};
}

double qv_dns_now() {
    const double pinned = pinnedTime.load(std::memory_order_relaxed);
    return pinned >= 0 ? pinned : QVTimerManager::sharedInstance().time();
}

void qv_dns_set_time_for_testing(double seconds) { pinnedTime = seconds; }
