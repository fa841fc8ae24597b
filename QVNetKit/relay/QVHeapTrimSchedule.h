#pragma once
// When the registry gives the allocator's free memory back to the system
// after a load peak. A flood's connections are closed first and torn down
// later (legs off the relay queue, records after them), so one trim at the
// first sign of the fall comes before most of their memory is free: after a
// peak of at least `kPeakFloor` tunnels, once the count is down to a quarter
// of it, the heap is trimmed `kRounds` times while the count stays down, no
// two trims closer than `kInterval` seconds; then the peak is forgotten. A
// new peak arms it again. Not thread-safe: the registry's queue owns it.

#include <cstddef>

class QVHeapTrimSchedule {
public:
    static constexpr size_t kPeakFloor = 128;
    static constexpr size_t kPeakDivisor = 4;
    static constexpr double kInterval = 10.0;
    static constexpr int kRounds = 3;

    // A tunnel was listed; `count` is how many are listed now.
    void noteCount(size_t count) {
        if (count > peak_) {
            peak_ = count;
            rounds_ = 0;
        }
    }

    // At a heartbeat with `count` listed: whether to trim now.
    bool shouldTrim(size_t count, double time) {
        if (peak_ < kPeakFloor || count * kPeakDivisor > peak_) return false;
        if (time - lastTrim_ < kInterval) return false;
        lastTrim_ = time;
        if (++rounds_ >= kRounds) {
            peak_ = count;
            rounds_ = 0;
        }
        return true;
    }

    size_t peak() const { return peak_; }

private:
    size_t peak_ = 0;
    int rounds_ = 0;
    double lastTrim_ = -1e9;
};
