#include "QVPathBlackholeDetector.h"

#include <cerrno>
#include <chrono>

namespace {

constexpr double kWindowSeconds = 60.0;

double monotonicSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool isBlackholeLike(const QVError& error) {
    if (error.domain != "NSPOSIXErrorDomain") return false;
    switch (error.code) {
        case ENETDOWN:
        case ENETUNREACH:
        case ETIMEDOUT:
        case EHOSTUNREACH:
        case EHOSTDOWN:
            return true;
        default:
            return false;
    }
}

}  // namespace

QVPathBlackholeDetector& QVPathBlackholeDetector::sharedInstance() {
    static QVPathBlackholeDetector* instance = new QVPathBlackholeDetector();
    return *instance;
}

QVPathBlackholeDetector::QVPathBlackholeDetector()
    : queue_(qv::dispatch::Queue::create("QV.PathBlackholeDetector")) {}

void QVPathBlackholeDetector::rollWindowIfNeeded(double now) {
    if (windowStart_ == 0 || now - windowStart_ > kWindowSeconds) {
        windowStart_ = now;
        timeouts_ = 0;
        successes_ = 0;
    }
}

void QVPathBlackholeDetector::noteOutboundConnectFailure(const std::optional<QVError>& error,
                                                         const std::optional<std::string>&) {
    if (!error || !isBlackholeLike(*error)) return;
    queue_->async([this] {
        rollWindowIfNeeded(monotonicSeconds());
        ++timeouts_;
    });
}

void QVPathBlackholeDetector::noteOutboundConnectSuccess() {
    queue_->async([this] {
        rollWindowIfNeeded(monotonicSeconds());
        ++successes_;
    });
}

uint64_t QVPathBlackholeDetector::timeoutCountInWindow() const {
    uint64_t value = 0;
    queue_->sync([&] { value = timeouts_; });
    return value;
}

uint64_t QVPathBlackholeDetector::successCountInWindow() const {
    uint64_t value = 0;
    queue_->sync([&] { value = successes_; });
    return value;
}

void QVPathBlackholeDetector::cleanAll() {
    queue_->sync([&] {
        windowStart_ = 0;
        timeouts_ = 0;
        successes_ = 0;
    });
}
