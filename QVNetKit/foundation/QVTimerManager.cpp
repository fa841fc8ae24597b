#include "QVTimerManager.h"

#include <time.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "NotificationCenter.h"
#include "QVQueueManager.h"

namespace {

double secondsSince1970(QVTimerManager::Date date) {
    return std::chrono::duration<double>(date.time_since_epoch()).count();
}

std::string formatLocal(QVTimerManager::Date date) {
    time_t t = std::chrono::system_clock::to_time_t(date);
    struct tm local {};
    if (!localtime_r(&t, &local)) return {};
    char buf[64];
    size_t n = strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
    return std::string(buf, n);
}

}  // namespace

std::shared_ptr<qv::dispatch::TimerSource> qv_dispatch_timer_create(qv::dispatch::QueuePtr queue,
                                                                    qv::dispatch::Block handler,
                                                                    double interval) {
    // A non-positive or non-finite interval would make a one-shot or a timer
    // that never fires; neither is a repeating timer, so refuse it.
    if (!queue || !handler || !std::isfinite(interval) || interval <= 0) return nullptr;
    // Cap at about a century so the nanosecond count cannot overflow.
    constexpr double kMaxSeconds = 100.0 * 365 * 24 * 3600;
    auto period = std::chrono::duration_cast<qv::dispatch::Duration>(
        std::chrono::duration<double>(std::min(interval, kMaxSeconds)));
    if (period <= qv::dispatch::Duration::zero()) period = qv::dispatch::Duration(1);
    auto timer = qv::dispatch::TimerSource::create(std::move(queue));
    if (!timer) return nullptr;
    timer->setTimer(period, period, std::chrono::milliseconds(100));
    timer->setEventHandler(std::move(handler));
    timer->resume();
    return timer;
}

QVTimerManager& QVTimerManager::sharedInstance() {
    // Never destroyed: heartbeat blocks and loggers may still run while the
    // process exits.
    static QVTimerManager* instance = new QVTimerManager();
    return *instance;
}

QVTimerManager::QVTimerManager() {
    initDate = std::chrono::system_clock::now();
    initAbsoluteTime.store(secondsSince1970(initDate) - kAbsoluteTimeIntervalSince1970);
    _timerQueue = QVQueueManager::createQueueWithLabel("QV.Timer");
    initDataString = formatLocal(initDate);
}

void QVTimerManager::startTimer() {
    auto timer = qv_dispatch_timer_create(
        timerQueue(),
        [this] {
            nlohmann::json object = {{"time", time()}};
            qv::NotificationCenter::defaultCenter().post(QVTimerNotification, std::any(object));
        },
        1.0);
    std::lock_guard lock(timerMutex_);
    _timer = std::move(timer);
}

void QVTimerManager::cancelTimer() {
    std::shared_ptr<qv::dispatch::TimerSource> timer;
    {
        std::lock_guard lock(timerMutex_);
        timer = std::move(_timer);
        _timer.reset();
    }
    if (timer) timer->cancel();
}

void QVTimerManager::stop() { cancelTimer(); }

void QVTimerManager::restart() {
    auto now = std::chrono::system_clock::now();
    {
        std::lock_guard lock(dateMutex_);
        initDate = now;
    }
    initAbsoluteTime.store(secondsSince1970(now) - kAbsoluteTimeIntervalSince1970);
    cancelTimer();
    startTimer();
}

double QVTimerManager::time() const {
    double nowAbsolute =
        secondsSince1970(std::chrono::system_clock::now()) - kAbsoluteTimeIntervalSince1970;
    return nowAbsolute - initAbsoluteTime.load();
}

std::string QVTimerManager::startTimeString() const { return initDataString; }

QVTimerManager::Date QVTimerManager::startTimeDate() const {
    std::lock_guard lock(dateMutex_);
    return initDate;
}

double QVTimerManager::startTimeInterval() const {
    return initAbsoluteTime.load() + kAbsoluteTimeIntervalSince1970;
}

double QVTimerManager::wallTimeForUptime(double uptime) const {
    return startTimeInterval() + uptime;
}

qv::dispatch::QueuePtr QVTimerManager::timerQueue() const {
    std::lock_guard lock(queueMutex_);
    return _timerQueue;
}

void QVTimerManager::setTimerQueue(qv::dispatch::QueuePtr queue) {
    std::lock_guard lock(queueMutex_);
    _timerQueue = std::move(queue);
}

void QVTimerManager::setTime(double time) { _time = time; }
