#include "QVURLTestAdapterFactory.h"

#include <algorithm>
#include <chrono>

#include "QVAdapterSocket.h"
#include "QVConnectSession.h"
#include "QVHTTPHeader.h"
#include "QVLineText.h"
#include "QVQueueManager.h"
#include "QVTimerManager.h"

using qv::detail::integerValue;
using qv::detail::splitAll;
using qv::detail::trimWhitespaceAndNewlines;

namespace {

double engineTime() { return QVTimerManager::sharedInstance().time(); }

std::chrono::nanoseconds secondsToDuration(double seconds) {
    return std::chrono::nanoseconds(int64_t(std::max(seconds, 0.0) * 1e9));
}

}  // namespace

std::shared_ptr<QVURLTestAdapterFactory> QVURLTestAdapterFactory::initWithFactorys(
    Factories factories, const std::string& url, int64_t interval, int64_t tolerance,
    int64_t timeout, bool lazy, int64_t maxFailedTimes,
    const std::optional<std::string>& expectedStatus, int64_t idleTimeout) {
    std::erase(factories, nullptr);
    if (factories.empty() || url.empty()) return nullptr;
    auto group = std::make_shared<QVURLTestAdapterFactory>();
    group->factorys_ = std::move(factories);
    group->url_ = url;
    group->interval_ = double(interval);
    group->tolerance_ = double(float(tolerance) / 1000.0f);
    group->timeout_ = double(timeout);
    group->lazy_ = lazy;
    group->maxFailedTimes_ = maxFailedTimes;
    group->idleTimeout_ = double(idleTimeout);
    group->parseExpectedStatus(expectedStatus);
    group->HTTPHeader_ = latency_probe_header(url);
    group->testQueue_ = QVQueueManager::createQueueWithLabel("QV.URLTest");
    group->selectedFactory_ = group->factorys_.front();
    // The first heartbeat at engine time 0 or later starts a round.
    group->lastTestTime_ = -group->interval_;
    if (!lazy) {
        std::lock_guard lock(group->mutex_);
        group->observeHeartbeatLocked();
    }
    return group;
}

QVURLTestAdapterFactory::~QVURLTestAdapterFactory() {
    if (notificationObserver_)
        qv::NotificationCenter::defaultCenter().removeObserver(notificationObserver_);
    for (const auto& probe : testedAdapters_) {
        probe.adapter->setDelegate(std::weak_ptr<QVSocketDelegate>());
        probe.adapter->forceDisconnect();
    }
}

void QVURLTestAdapterFactory::parseExpectedStatus(const std::optional<std::string>& option) {
    const std::string text(trimWhitespaceAndNewlines(option.value_or(std::string())));
    expectedStatusAcceptsAny_ = true;
    if (text.empty() || text == "*") return;
    std::vector<std::pair<int64_t, int64_t>> ranges;
    bool valid = true;
    for (const auto& rawPart : splitAll(text, "/")) {
        const auto part = trimWhitespaceAndNewlines(rawPart);
        if (part.empty()) continue;
        const auto pieces = splitAll(part, "-");
        if (pieces.size() != 1 && pieces.size() != 2) {
            valid = false;
            break;
        }
        const int64_t low = integerValue(pieces.front());
        const int64_t high = integerValue(pieces.back());
        if (low < 100 || high > 599 || high < low) {
            valid = false;
            break;
        }
        ranges.emplace_back(low, high);
    }
    if (!valid || ranges.empty()) {
        QVLOG_SOURCE(*this, QVLogLevelWarning,
                     "URL-Test expected-status=%s is not a status code, range or list; any reply "
                     "will be accepted",
                     QVLogManager::boundedString(text, 64).c_str());
        return;
    }
    expectedStatusRanges_ = std::move(ranges);
    expectedStatusAcceptsAny_ = false;
}

bool QVURLTestAdapterFactory::responseSatisfiesExpectedStatus(
    const std::vector<uint8_t>& data) const {
    if (expectedStatusAcceptsAny_) return true;
    if (data.empty()) return false;
    // Only ASCII matters below, so the bytes serve for either decoding.
    std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    if (auto end = text.find("\r\n"); end != std::string_view::npos) text = text.substr(0, end);
    const auto fields = splitAll(text, " ");
    if (fields.size() < 2 || fields[0].rfind("HTTP/", 0) != 0) return false;
    const int64_t code = integerValue(fields[1]);
    if (code < 1) return false;
    return std::any_of(expectedStatusRanges_.begin(), expectedStatusRanges_.end(),
                       [code](const auto& r) { return code >= r.first && code <= r.second; });
}

// ---- Members and use ---------------------------------------------------------

std::shared_ptr<QVAdapterFactory> QVURLTestAdapterFactory::selectedFactory() const {
    std::lock_guard lock(mutex_);
    return selectedFactory_;
}

int64_t QVURLTestAdapterFactory::failureCount(const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto it = failureCounts_.find(name);
    return it == failureCounts_.end() ? 0 : it->second;
}

QVURLTestAdapterFactory::Factories QVURLTestAdapterFactory::healthyFactories() const {
    if (maxFailedTimes_ <= 0) return factorys_;
    Factories healthy;
    {
        std::lock_guard lock(mutex_);
        for (const auto& member : factorys_) {
            auto it = failureCounts_.find(member->name);
            if (it == failureCounts_.end() || it->second < maxFailedTimes_)
                healthy.push_back(member);
        }
    }
    return healthy.empty() ? factorys_ : healthy;
}

void QVURLTestAdapterFactory::observeHeartbeatLocked() {
    if (notificationObserver_) return;
    std::weak_ptr<QVAdapterFactory> weak = weak_from_this();
    notificationObserver_ = latency_probe_observe_heartbeat([weak](double time) {
        if (auto self = std::static_pointer_cast<QVURLTestAdapterFactory>(weak.lock()))
            self->testFactorysWithURL(time);
    });
}

void QVURLTestAdapterFactory::ensureTestStarted() {
    if (!lazy_) return;
    std::lock_guard lock(mutex_);
    observeHeartbeatLocked();
}

void QVURLTestAdapterFactory::noteActivity() { lastActivityTime_ = engineTime(); }

std::shared_ptr<QVAdapterFactory> QVURLTestAdapterFactory::memberForRequest() {
    ensureTestStarted();
    noteActivity();
    return selectedFactory();
}

std::shared_ptr<QVAdapterFactory> QVURLTestAdapterFactory::applyFactoryForSessionHost(
    const std::string&) {
    return memberForRequest();
}

std::vector<std::shared_ptr<QVAdapterFactory>> QVURLTestAdapterFactory::memberFactoriesForWalk() {
    return factorys_;
}

std::string QVURLTestAdapterFactory::probeURLForFactory(
    const std::shared_ptr<QVAdapterFactory>& member) const {
    return member && !member->latencyTestURL.empty() ? member->latencyTestURL : url_;
}

void QVURLTestAdapterFactory::recordSuccess(const std::string& name) {
    std::lock_guard lock(mutex_);
    failureCounts_[name] = 0;
}

void QVURLTestAdapterFactory::recordFailureForFactory(const std::string& name) {
    int64_t count = 0;
    {
        std::lock_guard lock(mutex_);
        count = ++failureCounts_[name];
    }
    if (maxFailedTimes_ > 0 && count >= maxFailedTimes_)
        QVLOG_SOURCE(*this, QVLogLevelWarning,
                     "URL-Test factory %s marked unhealthy after %ld failures", name.c_str(),
                     long(count));
}

// ---- Rounds ---------------------------------------------------------------------

void QVURLTestAdapterFactory::testFactorysWithURL(double now) {
    std::weak_ptr<QVAdapterFactory> weak = weak_from_this();
    testQueue_->async([weak, now] {
        if (auto self = std::static_pointer_cast<QVURLTestAdapterFactory>(weak.lock()))
            self->roundStep(now);
    });
}

void QVURLTestAdapterFactory::triggerLatencyTest() {
    std::weak_ptr<QVAdapterFactory> weak = weak_from_this();
    testQueue_->async([weak] {
        auto self = std::static_pointer_cast<QVURLTestAdapterFactory>(weak.lock());
        if (!self) return;
        const double now = engineTime();
        self->lastActivityTime_ = now;
        self->lastTestTime_ = now - self->interval_;
        self->roundStep(now);
    });
}

void QVURLTestAdapterFactory::dropProbes() {
    for (const auto& probe : testedAdapters_) {
        probe.adapter->setDelegate(std::weak_ptr<QVSocketDelegate>());
        probe.adapter->forceDisconnect();
    }
    testedAdapters_.clear();
}

void QVURLTestAdapterFactory::startRound(double now) {
    testCompleted_ = false;
    lastTestTime_ = now;
    ++round_;
    challenger_.reset();
    respondedNames_.clear();
    dropProbes();
    QVLOG_SOURCE(*this, QVLogLevelVerbose, "URL-Test start");
    std::weak_ptr<QVSocketDelegate> delegate = std::static_pointer_cast<QVSocketDelegate>(
        std::static_pointer_cast<QVURLTestAdapterFactory>(shared_from_this()));
    for (const auto& member : factorys_) {
        const std::string probeURL = probeURLForFactory(member);
        auto session = latency_probe_session(
            probeURL, probeURL == url_ ? HTTPHeader_ : latency_probe_header(probeURL));
        if (auto adapter = latency_probe_open(member, std::move(session), delegate))
            testedAdapters_.push_back({std::move(adapter), member});
    }
}

void QVURLTestAdapterFactory::roundStep(double now) {
    if (idleTimeout_ > 0 && now - lastActivityTime_.load() > idleTimeout_) return;
    if (now >= lastTestTime_ + interval_) startRound(now);
    if (now < lastTestTime_ + timeout_ || testCompleted_) return;
    if (challenger_) {
        settleRound(challenger_, challengerLatency_);
        return;
    }
    testCompleted_ = true;
    QVLOG_SOURCE(*this, QVLogLevelVerbose, "URL-Test timeout");
    for (const auto& member : factorys_)
        if (!respondedNames_.count(member->name)) recordFailureForFactory(member->name);
    dropProbes();
}

void QVURLTestAdapterFactory::handleAnswer(const std::shared_ptr<QVAdapterSocket>& adapter,
                                           std::vector<uint8_t> data, double time) {
    if (testCompleted_) return;
    auto probe = std::find_if(testedAdapters_.begin(), testedAdapters_.end(),
                              [&](const Probe& p) { return p.adapter == adapter; });
    if (probe == testedAdapters_.end()) return;
    if (!responseSatisfiesExpectedStatus(data)) {
        QVLOG_SOURCE(*this, QVLogLevelVerbose, "URL-Test %s answered with an unexpected status",
                     adapter->name().c_str());
        adapter->setDelegate(std::weak_ptr<QVSocketDelegate>());
        adapter->forceDisconnect();
        testedAdapters_.erase(probe);
        return;
    }
    const auto member = probe->member;
    respondedNames_.insert(member->name);
    recordSuccess(member->name);
    const double latency = time - lastTestTime_;
    const auto winner = selectedFactory();
    if (challenger_) {
        if (member != winner) return;
        if (latency <= challengerLatency_ + tolerance_) {
            QVLOG_SOURCE(*this, QVLogLevelVerbose, "URL-Test no winner due to tolerance");
            settleRound(winner, latency);
        } else {
            settleRound(challenger_, challengerLatency_);
        }
        return;
    }
    QVLOG_SOURCE(*this, QVLogLevelVerbose, "URL-Test complete");
    if (member == winner || winnerLatency_ < 0) {
        settleRound(member, latency);
        return;
    }
    challenger_ = member;
    challengerLatency_ = latency;
    const double deadline = lastTestTime_ + std::min(latency + tolerance_, timeout_);
    std::weak_ptr<QVAdapterFactory> weak = weak_from_this();
    testQueue_->after(secondsToDuration(deadline - engineTime()), [weak, round = round_] {
        auto self = std::static_pointer_cast<QVURLTestAdapterFactory>(weak.lock());
        if (!self || self->round_ != round || self->testCompleted_ || !self->challenger_) return;
        self->settleRound(self->challenger_, self->challengerLatency_);
    });
}

void QVURLTestAdapterFactory::settleRound(const std::shared_ptr<QVAdapterFactory>& winner,
                                          double latency) {
    const auto newWinner = winner;  // `winner` may be the challenger cleared below
    testCompleted_ = true;
    challenger_.reset();
    winnerLatency_ = latency;
    std::shared_ptr<QVAdapterFactory> previous;
    {
        std::lock_guard lock(mutex_);
        previous = selectedFactory_;
        if (previous->name != newWinner->name) selectedFactory_ = newWinner;
    }
    if (previous->name != newWinner->name) {
        postPrimaryAdapterChange("url-test", previous, newWinner);
        QVLOG_SOURCE(*this, QVLogLevelVerbose, "URL-Test winner: %s", newWinner->name.c_str());
    }
    dropProbes();
}

// ---- Probe callbacks --------------------------------------------------------------

void QVURLTestAdapterFactory::didConnectWith(QVSocketProtocol* socket) {
    if (socket) socket->startAdapter();
}

void QVURLTestAdapterFactory::didBecomeReadyToForwardWith(QVSocketProtocol* socket) {
    if (!socket) return;
    auto session = socket->session();
    const auto& header = session && session->HTTPheader ? session->HTTPheader : HTTPHeader_;
    socket->write(header->toData());
}

void QVURLTestAdapterFactory::didWrite(const std::vector<uint8_t>*, QVSocketProtocol* by) {
    if (by) by->readData();
}

void QVURLTestAdapterFactory::didRead(std::vector<uint8_t> data, QVSocketProtocol* from) {
    const double time = engineTime();
    auto* adapter = dynamic_cast<QVAdapterSocket*>(from);
    if (!adapter) return;
    std::weak_ptr<QVAdapterSocket> weakAdapter = adapter->weak_from_this();
    std::weak_ptr<QVAdapterFactory> weak = weak_from_this();
    testQueue_->async([weak, weakAdapter, data = std::move(data), time]() mutable {
        auto self = std::static_pointer_cast<QVURLTestAdapterFactory>(weak.lock());
        auto adapter = weakAdapter.lock();
        if (self && adapter) self->handleAnswer(adapter, std::move(data), time);
    });
}
