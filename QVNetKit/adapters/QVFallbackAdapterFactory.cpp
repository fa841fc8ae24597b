#include "QVFallbackAdapterFactory.h"

#include <algorithm>
#include <unordered_set>

#include "QVAdapterSocket.h"
#include "QVConnectSession.h"
#include "QVHTTPHeader.h"
#include "QVTimerManager.h"

namespace {

bool contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

std::shared_ptr<QVFallbackAdapterFactory> QVFallbackAdapterFactory::initWithFactorys(
    Factories factories, const std::string& url, int64_t interval, int64_t timeout, bool lazy,
    int64_t maxFailedTimes) {
    std::erase(factories, nullptr);
    if (factories.empty() || url.empty()) return nullptr;
    auto group = std::make_shared<QVFallbackAdapterFactory>();
    group->factorys_ = std::move(factories);
    group->url_ = url;
    group->interval_ = double(interval);
    group->timeout_ = double(timeout);
    group->lazy_ = lazy;
    group->maxFailedTimes_ = maxFailedTimes;
    std::unordered_set<std::string> distinct;
    for (const auto& member : group->factorys_) {
        group->completeAdapterNames_.push_back(member->name);
        distinct.insert(member->name);
    }
    // Before the first round every member counts as answering.
    group->lastCompleteAdapterNames_ = group->completeAdapterNames_;
    group->memberNameCount_ = distinct.size();
    // The first tick at engine time 0 or later starts a round.
    group->lastTestTime_ = -group->interval_;
    group->HTTPHeader_ = latency_probe_header(url);
    if (!lazy) {
        std::lock_guard lock(group->mutex_);
        group->observeHeartbeatLocked();
    }
    return group;
}

QVFallbackAdapterFactory::~QVFallbackAdapterFactory() {
    if (notificationObserver_)
        qv::NotificationCenter::defaultCenter().removeObserver(notificationObserver_);
}

void QVFallbackAdapterFactory::observeHeartbeatLocked() {
    if (notificationObserver_ || stopped_) return;
    std::weak_ptr<QVAdapterFactory> weak = weak_from_this();
    notificationObserver_ = latency_probe_observe_heartbeat([weak](double time) {
        if (auto self = std::static_pointer_cast<QVFallbackAdapterFactory>(weak.lock()))
            self->testFactorysWithURL(time);
    });
}

void QVFallbackAdapterFactory::ensureTestStarted() {
    if (!lazy_) return;
    std::lock_guard lock(mutex_);
    observeHeartbeatLocked();
}

std::vector<std::string> QVFallbackAdapterFactory::lastCompleteAdapterNames() const {
    std::lock_guard lock(mutex_);
    return lastCompleteAdapterNames_;
}

std::vector<std::string> QVFallbackAdapterFactory::completeAdapterNames() const {
    std::lock_guard lock(mutex_);
    return completeAdapterNames_;
}

int64_t QVFallbackAdapterFactory::failureCount(const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto it = failureCounts_.find(name);
    return it == failureCounts_.end() ? 0 : it->second;
}

std::shared_ptr<QVAdapterFactory> QVFallbackAdapterFactory::firstAvailableAmongLocked(
    const std::vector<std::string>& names) const {
    for (const auto& member : factorys_)
        if (contains(names, member->name)) return member;
    return factorys_.front();
}

std::shared_ptr<QVAdapterFactory> QVFallbackAdapterFactory::_firstAvailableAmong(
    const std::vector<std::string>& names) {
    return firstAvailableAmongLocked(names);
}

std::shared_ptr<QVAdapterFactory> QVFallbackAdapterFactory::availableFactory() {
    std::lock_guard lock(mutex_);
    return firstAvailableAmongLocked(lastCompleteAdapterNames_);
}

// ---- Rounds ---------------------------------------------------------------------

void QVFallbackAdapterFactory::forceDisconnectTestedAdapters() {
    for (const auto& adapter : testedAdapters_) {
        adapter->setDelegate(std::weak_ptr<QVSocketDelegate>());
        adapter->forceDisconnect();
    }
    testedAdapters_.clear();
}

void QVFallbackAdapterFactory::startRound(double now) {
    lastTestTime_ = now;
    forceDisconnectTestedAdapters();
    {
        std::lock_guard lock(mutex_);
        testCompleted_ = false;
        completeAdapterNames_.clear();
    }
    QVLOG_SOURCE(*this, QVLogLevelVerbose, "Fallback-Test start");
    auto self = std::static_pointer_cast<QVFallbackAdapterFactory>(shared_from_this());
    std::weak_ptr<QVSocketDelegate> delegate = std::static_pointer_cast<QVSocketDelegate>(self);
    for (const auto& member : factorys_) {
        const std::string& probeURL =
            member->latencyTestURL.empty() ? url_ : member->latencyTestURL;
        auto session = latency_probe_session(
            probeURL, probeURL == url_ ? HTTPHeader_ : latency_probe_header(probeURL));
        // Answers are matched by member name, also for members that are
        // groups: the probe is named after the member.
        if (auto socket = latency_probe_open(member, std::move(session), delegate))
            testedAdapters_.push_back(std::move(socket));
    }
}

void QVFallbackAdapterFactory::testFactorysWithURL(double now) {
    std::lock_guard tick(tickMutex_);
    if (stopped_) return;
    if (now >= lastTestTime_ + interval_) startRound(now);
    std::optional<std::vector<std::string>> answers;
    {
        std::lock_guard lock(mutex_);
        if (now >= lastTestTime_ + timeout_ && !testCompleted_) {
            testCompleted_ = true;
            answers = completeAdapterNames_;
        }
    }
    if (!answers) return;
    QVLOG_SOURCE(*this, QVLogLevelVerbose, "Fallback-Test timeout");
    for (const auto& member : factorys_)
        if (!contains(*answers, member->name)) recordFailureForFactory(member->name);
    forceDisconnectTestedAdapters();
    _publishRoundAnswers(std::move(*answers));
}

void QVFallbackAdapterFactory::triggerLatencyTest() {
    const double now = QVTimerManager::sharedInstance().time();
    {
        std::lock_guard tick(tickMutex_);
        lastTestTime_ = now - interval_;
    }
    testFactorysWithURL(now);
}

void QVFallbackAdapterFactory::stopTesting() {
    {
        std::lock_guard lock(mutex_);
        if (stopped_.exchange(true)) return;
        if (notificationObserver_)
            qv::NotificationCenter::defaultCenter().removeObserver(notificationObserver_);
        notificationObserver_ = 0;
    }
    // A beat already in its step ends before the probes go.
    std::lock_guard tick(tickMutex_);
    forceDisconnectTestedAdapters();
}

void QVFallbackAdapterFactory::_publishRoundAnswers(std::vector<std::string> answers) {
    std::shared_ptr<QVAdapterFactory> from, to;
    {
        std::lock_guard lock(mutex_);
        from = firstAvailableAmongLocked(lastCompleteAdapterNames_);
        lastCompleteAdapterNames_ = std::move(answers);
        to = firstAvailableAmongLocked(lastCompleteAdapterNames_);
    }
    if (from != to) postPrimaryAdapterChange("fallback", from, to);
}

void QVFallbackAdapterFactory::recordSuccess(const std::string& name) {
    std::lock_guard lock(mutex_);
    failureCounts_[name] = 0;
}

void QVFallbackAdapterFactory::recordFailureForFactory(const std::string& name) {
    int64_t count = 0;
    {
        std::lock_guard lock(mutex_);
        count = ++failureCounts_[name];
    }
    if (maxFailedTimes_ > 0 && count >= maxFailedTimes_)
        QVLOG_SOURCE(*this, QVLogLevelWarning,
                     "Fallback factory %s marked unhealthy after %ld failures", name.c_str(),
                     long(count));
}

// ---- Probe callbacks --------------------------------------------------------------

void QVFallbackAdapterFactory::didConnectWith(QVSocketProtocol* socket) {
    if (socket) socket->startAdapter();
}

void QVFallbackAdapterFactory::didBecomeReadyToForwardWith(QVSocketProtocol* socket) {
    if (!socket) return;
    auto session = socket->session();
    const auto& header = session && session->HTTPheader ? session->HTTPheader : HTTPHeader_;
    socket->write(header->toData());
}

void QVFallbackAdapterFactory::didWrite(const std::vector<uint8_t>*, QVSocketProtocol* by) {
    if (by) by->readData();
}

void QVFallbackAdapterFactory::didRead(std::vector<uint8_t>, QVSocketProtocol* from) {
    if (!from) return;
    // Any bytes count as an answer; the status and content are not examined.
    const std::string name = from->name();
    if (std::none_of(factorys_.begin(), factorys_.end(),
                     [&](const auto& member) { return member->name == name; }))
        return;
    std::optional<std::vector<std::string>> answers;
    {
        std::lock_guard lock(mutex_);
        // An answer after the round closed is ignored entirely.
        if (testCompleted_) return;
        if (!contains(completeAdapterNames_, name)) completeAdapterNames_.push_back(name);
        if (completeAdapterNames_.size() >= memberNameCount_) {
            testCompleted_ = true;
            answers = completeAdapterNames_;
        }
    }
    QVLOG_SOURCE(*this, QVLogLevelVerbose, "Fallback-Test complete adapter: %s", name.c_str());
    recordSuccess(name);
    from->forceDisconnect();
    if (!answers) return;
    QVLOG_SOURCE(*this, QVLogLevelVerbose, "Fallback-Test complete");
    _publishRoundAnswers(std::move(*answers));
}

// ---- Making -------------------------------------------------------------------------

std::shared_ptr<QVAdapterFactory> QVFallbackAdapterFactory::applyFactory() {
    return availableFactory();
}

std::shared_ptr<QVAdapterFactory> QVFallbackAdapterFactory::applyFactoryForSessionHost(
    const std::string&) {
    ensureTestStarted();
    return availableFactory();
}

std::vector<std::shared_ptr<QVAdapterFactory>> QVFallbackAdapterFactory::memberFactoriesForWalk() {
    return factorys_;
}
