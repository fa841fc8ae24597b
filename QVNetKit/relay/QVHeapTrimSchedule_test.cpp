// When the registry trims the heap after a load peak: only after a peak
// worth it, only once the count is down to a quarter, and more than once
// while the count stays down, since a flood's memory is freed well after its
// connections are closed.

#include "QVHeapTrimSchedule.h"

#include <gtest/gtest.h>

namespace {

// Heartbeats one second apart from `from` to `to`, with `count` listed:
// the times at which a trim was due.
std::vector<double> trimsBetween(QVHeapTrimSchedule& schedule, size_t count, double from,
                                 double to) {
    std::vector<double> at;
    for (double t = from; t <= to; t += 1.0)
        if (schedule.shouldTrim(count, t)) at.push_back(t);
    return at;
}

}  // namespace

TEST(QVHeapTrimSchedule, AFallAfterAPeakTrimsSeveralTimesApartThenStops) {
    QVHeapTrimSchedule schedule;
    for (size_t n = 1; n <= 8000; ++n) schedule.noteCount(n);
    // Still above a quarter: nothing yet.
    EXPECT_TRUE(trimsBetween(schedule, 2001, 100, 110).empty());
    // Down to a quarter and below, and staying there.
    EXPECT_EQ(trimsBetween(schedule, 2000, 111, 111), (std::vector<double>{111}));
    EXPECT_EQ(trimsBetween(schedule, 0, 112, 200), (std::vector<double>{121, 131}));
    EXPECT_EQ(schedule.peak(), 0u) << "the peak is forgotten after the last round";
}

TEST(QVHeapTrimSchedule, SmallPeaksAndShallowFallsDoNotTrim) {
    QVHeapTrimSchedule small;
    for (size_t n = 1; n < QVHeapTrimSchedule::kPeakFloor; ++n) small.noteCount(n);
    EXPECT_TRUE(trimsBetween(small, 0, 0, 60).empty());

    QVHeapTrimSchedule shallow;
    shallow.noteCount(1000);
    EXPECT_TRUE(trimsBetween(shallow, 251, 0, 60).empty());
    EXPECT_EQ(shallow.peak(), 1000u);
}

TEST(QVHeapTrimSchedule, ANewPeakArmsItAgainButTrimsStaySpacedOut) {
    QVHeapTrimSchedule schedule;
    schedule.noteCount(1000);
    EXPECT_EQ(trimsBetween(schedule, 10, 0, 30), (std::vector<double>{0, 10, 20}));
    EXPECT_TRUE(trimsBetween(schedule, 10, 31, 60).empty());
    // A second flood: the next fall trims again, never sooner than the
    // interval after the last trim.
    schedule.noteCount(600);
    EXPECT_EQ(trimsBetween(schedule, 100, 61, 61), (std::vector<double>{61}));
    schedule.noteCount(900);  // a new peak in the middle of the rounds
    EXPECT_EQ(trimsBetween(schedule, 100, 62, 95), (std::vector<double>{71, 81, 91}));
}
