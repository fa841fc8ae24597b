#pragma once
// The engine clock and its one-second heartbeat.
//
// The clock measures seconds since the current engine run started (every log
// line is stamped with it; records convert it back to wall time). Once a
// second, while the heartbeat runs, "QVTimerNotification" is posted from the
// serial queue "QV.Timer" with the object nlohmann::json {"time": seconds}
// (held in the notification's std::any) and no user information.
//
// qv_dispatch_timer_create is the engine's one factory of repeating timers.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "Dispatch.h"

// Name of the heartbeat notification.
inline constexpr const char* QVTimerNotification = "QVTimerNotification";

// A repeating timer on `queue` that fires first `interval` seconds from now
// and then every `interval` seconds (leeway 0.1 s), already started. The
// caller keeps it and cancels it to stop. Null when no timer can be made (no
// queue, no handler, or an interval that is not a positive finite number).
std::shared_ptr<qv::dispatch::TimerSource> qv_dispatch_timer_create(qv::dispatch::QueuePtr queue,
                                                                    qv::dispatch::Block handler,
                                                                    double interval);

class QVTimerManager {
public:
    using Date = std::chrono::system_clock::time_point;

    // Made on first use; the clock starts at that moment, the heartbeat is off.
    static QVTimerManager& sharedInstance();

    // Starts the heartbeat. A running heartbeat is replaced without being
    // cancelled, so callers cancel first.
    void startTimer();
    void cancelTimer();
    void stop();
    // Starts a new clock run and (re)starts the heartbeat.
    void restart();

    // Seconds since the clock's start (wall-clock readings on both ends).
    double time() const;
    // The construction moment as "yyyy-MM-dd HH:mm:ss" in local time; restart
    // does not change it.
    std::string startTimeString() const;
    Date startTimeDate() const;
    // The clock's start in seconds since 1970.
    double startTimeInterval() const;
    // Seconds since start -> wall time in seconds since 1970.
    double wallTimeForUptime(double uptime) const;

    qv::dispatch::QueuePtr timerQueue() const;
    void setTimerQueue(qv::dispatch::QueuePtr queue);
    void setTime(double time);

    // Seconds between 1970 and 2001, the epoch of absolute time.
    static constexpr double kAbsoluteTimeIntervalSince1970 = 978307200.0;

private:
    QVTimerManager();
    ~QVTimerManager() = delete;

    std::mutex timerMutex_;  // guards _timer
    std::shared_ptr<qv::dispatch::TimerSource> _timer;
    mutable std::mutex dateMutex_;  // guards initDate
    Date initDate;
    // Seconds since 1 January 2001 UTC.
    std::atomic<double> initAbsoluteTime{0};
    std::string initDataString;
    double _time = 0;
    mutable std::mutex queueMutex_;  // guards _timerQueue
    qv::dispatch::QueuePtr _timerQueue;
};
