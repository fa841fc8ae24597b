#include "QVTimerManager.h"

#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>
#include <vector>

#include "NotificationCenter.h"
#include "QVQueueManager.h"

using namespace std::chrono_literals;
using qv::dispatch::Semaphore;

namespace {

double wallNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

struct Beat {
    double time;
    std::string queueLabel;
    bool hasUserInfo;
    std::chrono::steady_clock::time_point at;
};

// Records heartbeats while alive.
class BeatRecorder {
public:
    BeatRecorder() {
        token_ = qv::NotificationCenter::defaultCenter().addObserver(
            QVTimerNotification, nullptr, [this](const qv::Notification& n) {
                Beat beat{};
                beat.at = std::chrono::steady_clock::now();
                if (auto* object = std::any_cast<nlohmann::json>(&n.object)) {
                    if (object->size() == 1 && object->contains("time") &&
                        (*object)["time"].is_number_float())
                        beat.time = (*object)["time"].get<double>();
                    else
                        beat.time = NAN;
                } else {
                    beat.time = NAN;
                }
                auto* q = qv::dispatch::Queue::current();
                beat.queueLabel = q ? q->label() : "";
                beat.hasUserInfo = n.userInfo.has_value();
                {
                    std::lock_guard lock(mutex_);
                    beats_.push_back(beat);
                }
                arrived_.signal();
            });
    }
    ~BeatRecorder() { qv::NotificationCenter::defaultCenter().removeObserver(token_); }
    bool waitForBeat(std::chrono::milliseconds timeout) { return arrived_.wait(timeout); }
    std::vector<Beat> beats() {
        std::lock_guard lock(mutex_);
        return beats_;
    }

private:
    qv::NotificationCenter::Token token_;
    Semaphore arrived_;
    std::mutex mutex_;
    std::vector<Beat> beats_;
};

}  // namespace

TEST(QVTimerManager, ClockStartsAtConstructionAndConvertsToWallTime) {
    auto& clock = QVTimerManager::sharedInstance();
    EXPECT_EQ(&clock, &QVTimerManager::sharedInstance());
    double t = clock.time();
    EXPECT_GE(t, 0);
    EXPECT_NEAR(clock.startTimeInterval() + t, wallNow(), 0.5);
    EXPECT_DOUBLE_EQ(clock.wallTimeForUptime(0), clock.startTimeInterval());
    EXPECT_DOUBLE_EQ(clock.wallTimeForUptime(12.5), clock.startTimeInterval() + 12.5);
    EXPECT_NEAR(std::chrono::duration<double>(clock.startTimeDate().time_since_epoch()).count(),
                clock.startTimeInterval(), 1e-3);
    ASSERT_TRUE(clock.timerQueue());
    EXPECT_EQ(clock.timerQueue()->label(), "QV.Timer");
}

TEST(QVTimerManager, StartTimeStringIsLocalTimeWithoutFractions) {
    auto& clock = QVTimerManager::sharedInstance();
    std::string text = clock.startTimeString();
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})")))
        << text;
    // It names the construction moment in local time (a restart in an
    // earlier test of this process does not change it).
    struct tm parsed {};
    ASSERT_TRUE(strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &parsed));
    parsed.tm_isdst = -1;
    time_t constructed = mktime(&parsed);
    EXPECT_LE(constructed, std::chrono::system_clock::to_time_t(clock.startTimeDate()));
    EXPECT_LT(std::abs(wallNow() - static_cast<double>(constructed)), 600.0);
}

TEST(QVTimerManager, HeartbeatPostsOnceASecondFromTheTimerQueue) {
    auto& clock = QVTimerManager::sharedInstance();
    BeatRecorder recorder;
    auto started = std::chrono::steady_clock::now();
    double startedAt = clock.time();
    clock.startTimer();
    ASSERT_TRUE(recorder.waitForBeat(2500ms));
    ASSERT_TRUE(recorder.waitForBeat(2500ms));
    clock.stop();
    clock.stop();  // nothing runs any more: no effect
    clock.timerQueue()->sync([] {});  // a beat in flight ends before the recorder goes

    auto beats = recorder.beats();
    ASSERT_GE(beats.size(), 2u);
    // Not at once: the first beat comes one interval after the start.
    EXPECT_GE(beats[0].at - started, 800ms);
    EXPECT_GE(beats[1].at - beats[0].at, 500ms);
    for (const auto& beat : beats) {
        EXPECT_FALSE(std::isnan(beat.time)) << "object must be {\"time\": seconds}";
        EXPECT_EQ(beat.queueLabel, "QV.Timer");
        EXPECT_FALSE(beat.hasUserInfo);
    }
    EXPECT_GE(beats[0].time, startedAt + 0.8);
    EXPECT_GT(beats[1].time, beats[0].time + 0.5);
}

TEST(QVTimerManager, RestartBeginsANewRunAndStartsTheHeartbeat) {
    auto& clock = QVTimerManager::sharedInstance();
    std::string constructedAt = clock.startTimeString();
    double firstStart = clock.startTimeInterval();
    std::this_thread::sleep_for(20ms);

    BeatRecorder recorder;
    clock.stop();
    clock.restart();  // no heartbeat ran: restart simply starts one
    EXPECT_LT(clock.time(), 0.5);
    EXPECT_GT(clock.startTimeInterval(), firstStart);
    EXPECT_NEAR(std::chrono::duration<double>(clock.startTimeDate().time_since_epoch()).count(),
                clock.startTimeInterval(), 1e-3);
    EXPECT_EQ(clock.startTimeString(), constructedAt);
    EXPECT_DOUBLE_EQ(clock.wallTimeForUptime(0), clock.startTimeInterval());

    ASSERT_TRUE(recorder.waitForBeat(2500ms));
    clock.cancelTimer();
    clock.timerQueue()->sync([] {});
    auto beats = recorder.beats();
    ASSERT_FALSE(beats.empty());
    // The beat counts from the restart, about one second in.
    EXPECT_GT(beats[0].time, 0.5);
    EXPECT_LT(beats[0].time, 2.5);
}

TEST(QVTimerManager, TimerFactoryRepeatsAtTheIntervalAfterOneInterval) {
    auto queue = QVQueueManager::getNewSerialQueue();
    Semaphore fired;
    std::atomic<int> count{0};
    std::atomic<bool> onQueue{true};
    auto created = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point first{};
    auto timer = qv_dispatch_timer_create(
        queue,
        [&] {
            if (count++ == 0) first = std::chrono::steady_clock::now();
            if (!QVQueueManager::isCurrentQueue(queue)) onQueue = false;
            fired.signal();
        },
        0.05);
    ASSERT_TRUE(timer);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(fired.wait(2s));
    timer->cancel();
    queue->sync([] {});
    int seen = count.load();
    EXPECT_GE(seen, 3);
    EXPECT_TRUE(onQueue);
    EXPECT_GE(first - created, 40ms);
    // Cancelled: the handler never runs again.
    std::this_thread::sleep_for(120ms);
    queue->sync([] {});
    EXPECT_EQ(count.load(), seen);
}

TEST(QVTimerManager, TimerFactoryRefusesWhatCannotRepeat) {
    auto queue = QVQueueManager::getNewSerialQueue();
    auto handler = [] {};
    EXPECT_FALSE(qv_dispatch_timer_create(nullptr, handler, 1.0));
    EXPECT_FALSE(qv_dispatch_timer_create(queue, nullptr, 1.0));
    constexpr double kInf = std::numeric_limits<double>::infinity();
    for (double bad : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(), kInf, -kInf})
        EXPECT_FALSE(qv_dispatch_timer_create(queue, handler, bad)) << bad;
    auto far = qv_dispatch_timer_create(queue, handler, 1e30);
    ASSERT_TRUE(far);
    far->cancel();
}
