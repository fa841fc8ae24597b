#include "QVPathBlackholeDetector.h"

#include <time.h>

#include <cerrno>

#include "GCDStreamSocket.h"
#include "QVLogManager.h"
#include "QVReportManager.h"
#include "QVTrafficManager.h"

namespace {

constexpr double kWindowSeconds = 300;
constexpr double kMinimumWindowSeconds = 30;
constexpr uint64_t kTimeoutThreshold = 5;
constexpr size_t kHostLimit = 16;

}  // namespace

QVPathBlackholeDetector& QVPathBlackholeDetector::sharedInstance() {
    // Never destroyed: sockets report until the process ends.
    static QVPathBlackholeDetector* instance = new QVPathBlackholeDetector();
    return *instance;
}

QVPathBlackholeDetector::QVPathBlackholeDetector()
    : queue_(qv::dispatch::Queue::create("com.Quavex.QVNetKit.pathBlackhole")) {}

bool QVPathBlackholeDetector::isBlackholeLikeConnectError(const std::optional<QVError>& error) {
    if (!error) return false;
    if (error->domain == GCDStreamSocketErrorDomain)
        return error->code == GCDStreamSocketConnectTimeoutError;
    if (error->domain != QVPOSIXErrorDomain) return false;
    switch (error->code) {
        case ENETDOWN:
        case ENETUNREACH:
        case ETIMEDOUT:
        case EHOSTUNREACH:
            return true;
        default:
            return false;
    }
}

double QVPathBlackholeDetector::_now() const {
    if (timeProvider_) return timeProvider_();
    // Does not advance while the machine sleeps.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

int64_t QVPathBlackholeDetector::_rx() const {
    if (rxProvider_) return rxProvider_();
    return QVTrafficManager::sharedInstance().globalRX();
}

void QVPathBlackholeDetector::_startWindowAt(double t, int64_t rx) {
    windowStart_ = t;
    rxAtWindowStart_ = rx;
    timeoutCount_ = 0;
    hosts_.clear();
    lastHost_.clear();
}

int64_t QVPathBlackholeDetector::_observeAt(double t) {
    int64_t rx = _rx();
    if (windowStart_ < 0 || t - windowStart_ >= kWindowSeconds) _startWindowAt(t, rx);
    if (suspected_ && rx != rxAtFire_) {
        suspected_ = false;
        _startWindowAt(t, rx);
        QVLOG(QVLogSectionNone, QVLogLevelInfo,
              "Path blackhole recovered: downstream traffic resumed");
    }
    return rx;
}

void QVPathBlackholeDetector::noteOutboundConnectFailure(const std::optional<QVError>& error,
                                                         const std::optional<std::string>& host) {
    if (!isBlackholeLikeConnectError(error)) return;
    queue_->async([this, host = host.value_or("")] { countFailure(host); });
}

void QVPathBlackholeDetector::countFailure(const std::string& host) {
    double t = _now();
    int64_t rx = _observeAt(t);
    ++timeoutCount_;
    if (!host.empty()) {
        if (hosts_.size() < kHostLimit) hosts_.insert(host);
        lastHost_ = host;
    }
    if (suspected_) return;
    double window = t - windowStart_;
    if (timeoutCount_ < kTimeoutThreshold || window < kMinimumWindowSeconds ||
        rx != rxAtWindowStart_)
        return;
    suspected_ = true;
    rxAtFire_ = rx;
    QVLOG(QVLogSectionNone, QVLogLevelWarning,
          "Path blackhole suspected: %llu outbound connect timeouts across %zu hosts in %0.0fs "
          "with zero downstream traffic (last host %s)",
          (unsigned long long)timeoutCount_, hosts_.size(), window,
          lastHost_.empty() ? "-" : lastHost_.c_str());
    QVReportManager::sharedInstance().recordPathBlackholeWithTimeoutCount(
        timeoutCount_, hosts_.size(), window, lastHost_);
}

void QVPathBlackholeDetector::noteOutboundConnectSuccess() {
    queue_->async([this] { _observeAt(_now()); });
}

void QVPathBlackholeDetector::networkPathChanged() {
    queue_->async([this] {
        bool wasSuspected = suspected_;
        suspected_ = false;
        _startWindowAt(_now(), _rx());
        if (wasSuspected)
            QVLOG(QVLogSectionNone, QVLogLevelInfo, "Path blackhole re-armed after network change");
    });
}

void QVPathBlackholeDetector::reset() {
    queue_->async([this] {
        suspected_ = false;
        windowStart_ = -1.0;
        rxAtWindowStart_ = 0;
        rxAtFire_ = 0;
        timeoutCount_ = 0;
        hosts_.clear();
        lastHost_.clear();
    });
}

bool QVPathBlackholeDetector::suspected() const {
    bool value = false;
    queue_->sync([&] { value = suspected_; });
    return value;
}

void QVPathBlackholeDetector::setSuspected(bool suspected) {
    queue_->async([this, suspected] { suspected_ = suspected; });
}

void QVPathBlackholeDetector::setRxProviderForTesting(std::function<int64_t()> provider) {
    queue_->async([this, provider = std::move(provider)] { rxProvider_ = provider; });
}

void QVPathBlackholeDetector::setTimeProviderForTesting(std::function<double()> provider) {
    queue_->async([this, provider = std::move(provider)] { timeProvider_ = provider; });
}

void QVPathBlackholeDetector::flushForTesting(const std::function<void()>& block) {
    queue_->sync([&] {
        if (block) block();
    });
}
