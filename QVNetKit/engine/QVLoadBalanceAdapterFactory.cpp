#include "QVLoadBalanceAdapterFactory.h"

#include <algorithm>

#include "QVAdapterSocket.h"
#include "QVConnectSession.h"
#include "QVHTTPHeader.h"
#include "QVQueueManager.h"
#include "QVTimerManager.h"

namespace {

double engineTime() { return QVTimerManager::sharedInstance().time(); }

// splitmix64's finaliser: spreads FNV's weak low bits over the whole word.
uint64_t mix(uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

uint64_t fnv1a(std::string_view text, uint64_t hash = 0xcbf29ce484222325ULL) {
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

}  // namespace

uint64_t QVLoadBalanceAdapterFactory::hashOfText(std::string_view text) { return mix(fnv1a(text)); }

std::shared_ptr<QVLoadBalanceAdapterFactory> QVLoadBalanceAdapterFactory::initWithFactorys(
    Factories factories, const std::string& url, int64_t interval, int64_t timeout,
    uint64_t strategy, bool lazy, int64_t maxFailedTimes) {
    std::erase(factories, nullptr);
    if (factories.empty() || url.empty()) return nullptr;
    auto group = std::make_shared<QVLoadBalanceAdapterFactory>();
    group->factorys_ = std::move(factories);
    group->url_ = url;
    group->interval_ = double(interval);
    group->timeout_ = double(timeout);
    group->strategy_ = strategy;
    group->lazy_ = lazy;
    group->maxFailedTimes_ = maxFailedTimes;
    group->HTTPHeader_ = latency_probe_header(url);
    group->testQueue_ = QVQueueManager::createQueueWithLabel("QV.LoadBalance");
    // Before the first round every member counts as answering, in profile order.
    for (const auto& member : group->factorys_)
        group->completeAdapterNames_.push_back(member->name);
    group->lastCompleteAdapterNames_ =
        std::make_shared<std::vector<std::string>>(group->completeAdapterNames_);
    group->lastTestTime_ = -group->interval_;
    if (!lazy) {
        std::lock_guard lock(group->mutex_);
        group->observeHeartbeatLocked();
    }
    return group;
}

QVLoadBalanceAdapterFactory::~QVLoadBalanceAdapterFactory() {
    if (notificationObserver_)
        qv::NotificationCenter::defaultCenter().removeObserver(notificationObserver_);
    for (const auto& probe : testedAdapters_) {
        probe.adapter->setDelegate(std::weak_ptr<QVSocketDelegate>());
        probe.adapter->forceDisconnect();
    }
}

int64_t QVLoadBalanceAdapterFactory::failureCount(const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto it = failureCounts_.find(name);
    return it == failureCounts_.end() ? 0 : it->second;
}

std::vector<std::string> QVLoadBalanceAdapterFactory::completeAdapterNames() const {
    std::lock_guard lock(mutex_);
    return completeAdapterNames_;
}

// ---- Selection ----------------------------------------------------------------

QVLoadBalanceAdapterFactory::Factories QVLoadBalanceAdapterFactory::healthyFactories() const {
    if (maxFailedTimes_ <= 0) return factorys_;
    Factories healthy;
    healthy.reserve(factorys_.size());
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

std::shared_ptr<QVAdapterFactory> QVLoadBalanceAdapterFactory::selectRoundRobin(
    const Factories& list) {
    if (list.empty()) return factorys_.front();
    uint64_t index = 0;
    {
        std::lock_guard lock(roundRobinLock_);
        index = roundRobinIndex_++;
    }
    return list[index % list.size()];
}

std::shared_ptr<QVAdapterFactory> QVLoadBalanceAdapterFactory::selectConsistentHashing(
    const Factories& list, const std::optional<std::string>& host) const {
    if (list.empty()) return factorys_.front();
    // Rendezvous hashing: each member scores the host with its own name; a
    // member that leaves takes only the hosts it won, every other host stays.
    const uint64_t hostHash = fnv1a(host.value_or(std::string()));
    std::shared_ptr<QVAdapterFactory> best;
    uint64_t bestScore = 0;
    for (const auto& member : list) {
        const uint64_t score = mix(fnv1a(member->name, hostHash ^ 0x9e3779b97f4a7c15ULL));
        if (!best || score > bestScore) {
            best = member;
            bestScore = score;
        }
    }
    return best;
}

std::shared_ptr<QVAdapterFactory> QVLoadBalanceAdapterFactory::liveStickyMember(
    const Factories& list, double now) const {
    if (!stickyLastSelected_ || now - stickyLastSelectedTime_ >= kStickySessionWindow)
        return nullptr;
    for (const auto& member : list)
        if (member->name == *stickyLastSelected_) return member;
    return nullptr;
}

std::shared_ptr<QVAdapterFactory> QVLoadBalanceAdapterFactory::selectStickySessions(
    const Factories& list) {
    return selectStickySessions(list, engineTime());
}

std::shared_ptr<QVAdapterFactory> QVLoadBalanceAdapterFactory::selectStickySessions(
    const Factories& list, double now) {
    {
        std::lock_guard lock(mutex_);
        if (auto member = liveStickyMember(list, now)) return member;
    }
    auto member = selectRoundRobin(list);
    std::lock_guard lock(mutex_);
    stickyLastSelected_ = member->name;
    stickyLastSelectedTime_ = now;
    return member;
}

std::shared_ptr<QVAdapterFactory> QVLoadBalanceAdapterFactory::selectFactoryForHost(
    const std::optional<std::string>& host) {
    const auto healthy = healthyFactories();
    switch (strategy_) {
        case QVLoadBalanceStrategyConsistentHashing:
            return selectConsistentHashing(healthy, host);
        case QVLoadBalanceStrategyStickySessions:
            return selectStickySessions(healthy);
        default:
            return selectRoundRobin(healthy);
    }
}

std::shared_ptr<QVAdapterFactory> QVLoadBalanceAdapterFactory::selectFactory() {
    return selectFactoryForHost(currentTargetHost());
}

std::shared_ptr<QVAdapterFactory> QVLoadBalanceAdapterFactory::peekFactory() {
    const auto healthy = healthyFactories();
    if (strategy_ == QVLoadBalanceStrategyStickySessions) {
        std::lock_guard lock(mutex_);
        if (auto member = liveStickyMember(healthy, engineTime())) return member;
    } else if (strategy_ == QVLoadBalanceStrategyConsistentHashing) {
        return selectConsistentHashing(healthy, currentTargetHost());
    }
    std::lock_guard lock(roundRobinLock_);
    return healthy[roundRobinIndex_ % healthy.size()];
}

std::optional<std::string> QVLoadBalanceAdapterFactory::currentTargetHost() const {
    std::lock_guard lock(mutex_);
    return currentTargetHost_;
}

void QVLoadBalanceAdapterFactory::setCurrentTargetHost(std::optional<std::string> host) {
    std::lock_guard lock(mutex_);
    currentTargetHost_ = std::move(host);
}

std::shared_ptr<QVAdapterFactory> QVLoadBalanceAdapterFactory::applyFactoryForSessionHost(
    const std::string& host) {
    ensureTestStarted();
    return selectFactoryForHost(host);
}

std::vector<std::shared_ptr<QVAdapterFactory>>
QVLoadBalanceAdapterFactory::memberFactoriesForWalk() {
    return factorys_;
}

// ---- Health -----------------------------------------------------------------------

void QVLoadBalanceAdapterFactory::recordSuccess(const std::string& name) {
    std::lock_guard lock(mutex_);
    failureCounts_[name] = 0;
}

void QVLoadBalanceAdapterFactory::recordFailure(const std::string& name) {
    int64_t count = 0;
    {
        std::lock_guard lock(mutex_);
        count = ++failureCounts_[name];
    }
    if (maxFailedTimes_ > 0 && count >= maxFailedTimes_)
        QVLOG_SOURCE(*this, QVLogLevelWarning,
                     "Load-Balance factory %s marked unhealthy after %ld failures", name.c_str(),
                     long(count));
}

// ---- Rounds ---------------------------------------------------------------------

void QVLoadBalanceAdapterFactory::observeHeartbeatLocked() {
    if (notificationObserver_) return;
    std::weak_ptr<QVAdapterFactory> weak = weak_from_this();
    notificationObserver_ = latency_probe_observe_heartbeat([weak](double time) {
        if (auto self = std::static_pointer_cast<QVLoadBalanceAdapterFactory>(weak.lock()))
            self->testFactorysWithURL(time);
    });
}

void QVLoadBalanceAdapterFactory::ensureTestStarted() {
    if (!lazy_) return;
    std::lock_guard lock(mutex_);
    observeHeartbeatLocked();
}

void QVLoadBalanceAdapterFactory::testFactorysWithURL(double now) {
    std::weak_ptr<QVAdapterFactory> weak = weak_from_this();
    testQueue_->async([weak, now] {
        if (auto self = std::static_pointer_cast<QVLoadBalanceAdapterFactory>(weak.lock()))
            self->roundStep(now);
    });
}

void QVLoadBalanceAdapterFactory::triggerLatencyTest() {
    std::weak_ptr<QVAdapterFactory> weak = weak_from_this();
    testQueue_->async([weak] {
        auto self = std::static_pointer_cast<QVLoadBalanceAdapterFactory>(weak.lock());
        if (!self) return;
        const double now = engineTime();
        self->lastTestTime_ = now - self->interval_;
        self->roundStep(now);
    });
}

void QVLoadBalanceAdapterFactory::dropProbes() {
    for (const auto& probe : testedAdapters_) {
        probe.adapter->setDelegate(std::weak_ptr<QVSocketDelegate>());
        probe.adapter->forceDisconnect();
    }
    testedAdapters_.clear();
}

void QVLoadBalanceAdapterFactory::roundStep(double now) {
    if (now >= lastTestTime_ + interval_) {
        testCompleted_ = false;
        lastTestTime_ = now;
        {
            std::lock_guard lock(mutex_);
            completeAdapterNames_.clear();
            currentListPublished_ = false;
        }
        dropProbes();
        QVLOG_SOURCE(*this, QVLogLevelVerbose, "Load-Balance test start");
        std::weak_ptr<QVSocketDelegate> delegate = std::static_pointer_cast<QVSocketDelegate>(
            std::static_pointer_cast<QVLoadBalanceAdapterFactory>(shared_from_this()));
        for (const auto& member : factorys_) {
            if (auto adapter =
                    latency_probe_open(member, latency_probe_session(url_, HTTPHeader_), delegate))
                testedAdapters_.push_back({std::move(adapter), member});
        }
    }
    if (now < lastTestTime_ + timeout_ || testCompleted_) return;
    testCompleted_ = true;
    QVLOG_SOURCE(*this, QVLogLevelVerbose, "Load-Balance test timeout");
    const auto answered = completeAdapterNames();
    for (const auto& member : factorys_)
        if (std::find(answered.begin(), answered.end(), member->name) == answered.end())
            recordFailure(member->name);
    dropProbes();
}

void QVLoadBalanceAdapterFactory::handleAnswer(const std::shared_ptr<QVAdapterSocket>& adapter) {
    if (testCompleted_) return;
    auto probe = std::find_if(testedAdapters_.begin(), testedAdapters_.end(),
                              [&](const Probe& p) { return p.adapter == adapter; });
    if (probe == testedAdapters_.end()) return;
    const std::string name = probe->member->name;
    QVLOG_SOURCE(*this, QVLogLevelVerbose, "Load-Balance test complete adapter: %s", name.c_str());
    {
        std::lock_guard lock(mutex_);
        completeAdapterNames_.push_back(name);
        if (currentListPublished_) lastCompleteAdapterNames_->push_back(name);
    }
    recordSuccess(name);
    // The answered probe ends here; its close is not waited for.
    testedAdapters_.erase(probe);
    adapter->setDelegate(std::weak_ptr<QVSocketDelegate>());
    adapter->forceDisconnect();
    handleProbeEnd();
}

void QVLoadBalanceAdapterFactory::handleProbeEnd() {
    std::string from, to;
    bool changed = false;
    bool complete = false;
    {
        std::lock_guard lock(mutex_);
        if (!currentListPublished_) {
            from = lastCompleteAdapterNames_->empty() ? std::string()
                                                      : lastCompleteAdapterNames_->front();
            to = completeAdapterNames_.empty() ? std::string() : completeAdapterNames_.front();
            changed = from != to;
            // From now on the remembered list follows this round's answers.
            lastCompleteAdapterNames_ =
                std::make_shared<std::vector<std::string>>(completeAdapterNames_);
            currentListPublished_ = true;
        }
        complete = lastCompleteAdapterNames_->size() >= factorys_.size();
    }
    if (changed) {
        auto byName = [this](const std::string& name) -> std::shared_ptr<QVAdapterFactory> {
            for (const auto& member : factorys_)
                if (member->name == name) return member;
            return nullptr;
        };
        postPrimaryAdapterChange("load-balance", byName(from), byName(to));
    }
    if (complete && !testCompleted_) {
        QVLOG_SOURCE(*this, QVLogLevelVerbose, "Load-Balance test complete");
        testCompleted_ = true;
    }
}

// ---- Probe callbacks --------------------------------------------------------------

void QVLoadBalanceAdapterFactory::didConnectWith(QVSocketProtocol* socket) {
    if (socket) socket->startAdapter();
}

void QVLoadBalanceAdapterFactory::didBecomeReadyToForwardWith(QVSocketProtocol* socket) {
    if (socket) socket->write(HTTPHeader_->toData());
}

void QVLoadBalanceAdapterFactory::didWrite(const std::vector<uint8_t>*, QVSocketProtocol* by) {
    if (by) by->readData();
}

void QVLoadBalanceAdapterFactory::didRead(std::vector<uint8_t>, QVSocketProtocol* from) {
    auto* adapter = dynamic_cast<QVAdapterSocket*>(from);
    if (!adapter) return;
    std::weak_ptr<QVAdapterSocket> weakAdapter = adapter->weak_from_this();
    std::weak_ptr<QVAdapterFactory> weak = weak_from_this();
    testQueue_->async([weak, weakAdapter] {
        auto self = std::static_pointer_cast<QVLoadBalanceAdapterFactory>(weak.lock());
        auto adapter = weakAdapter.lock();
        if (self && adapter) self->handleAnswer(adapter);
    });
}

void QVLoadBalanceAdapterFactory::didDisconnectWith(QVSocketProtocol*,
                                                    const std::optional<QVError>&) {
    std::weak_ptr<QVAdapterFactory> weak = weak_from_this();
    testQueue_->async([weak] {
        if (auto self = std::static_pointer_cast<QVLoadBalanceAdapterFactory>(weak.lock()))
            self->handleProbeEnd();
    });
}
