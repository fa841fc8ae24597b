#include "QVLoadBalanceAdapterFactory.h"

#include <algorithm>

#include "QVAdapterSocket.h"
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

std::shared_ptr<QVLoadBalanceAdapterFactory> QVLoadBalanceAdapterFactory::initWithFactorys(
    Factories factories, const std::string& url, int64_t interval, int64_t timeout,
    uint64_t strategy, bool lazy, int64_t maxFailedTimes) {
    auto group = std::make_shared<QVLoadBalanceAdapterFactory>();
    if (!group->configure(std::move(factories), url, interval, timeout, lazy, maxFailedTimes))
        return nullptr;
    group->strategy_ = strategy;
    // Before the first round every member counts as answering, in profile order.
    std::lock_guard lock(group->mutex_);
    for (const auto& member : group->factorys_)
        group->completeAdapterNames_.push_back(member->name);
    group->lastCompleteAdapterNames_ = group->completeAdapterNames_;
    return group;
}

std::vector<std::string> QVLoadBalanceAdapterFactory::completeAdapterNames() const {
    std::lock_guard lock(mutex_);
    return completeAdapterNames_;
}

// ---- Selection ----------------------------------------------------------------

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

// ---- Rounds ---------------------------------------------------------------------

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
        openProbes();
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
    auto probe = findProbe(adapter);
    if (probe == testedAdapters_.end()) return;
    const std::string name = probe->member->name;
    QVLOG_SOURCE(*this, QVLogLevelVerbose, "Load-Balance test complete adapter: %s", name.c_str());
    {
        std::lock_guard lock(mutex_);
        completeAdapterNames_.push_back(name);
        if (currentListPublished_) lastCompleteAdapterNames_.push_back(name);
    }
    recordSuccess(name);
    // The answered probe ends here; its close is not waited for.
    dropProbe(probe);
    handleProbeEnd();
}

void QVLoadBalanceAdapterFactory::handleProbeEnd() {
    std::string from, to;
    bool changed = false;
    bool complete = false;
    {
        std::lock_guard lock(mutex_);
        if (!currentListPublished_) {
            from = lastCompleteAdapterNames_.empty() ? std::string()
                                                     : lastCompleteAdapterNames_.front();
            to = completeAdapterNames_.empty() ? std::string() : completeAdapterNames_.front();
            changed = from != to;
            // From now on the remembered list follows this round's answers.
            lastCompleteAdapterNames_ = completeAdapterNames_;
            currentListPublished_ = true;
        }
        complete = lastCompleteAdapterNames_.size() >= factorys_.size();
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

void QVLoadBalanceAdapterFactory::didRead(std::vector<uint8_t>, QVSocketProtocol* from) {
    onTestQueue([adapter = weakAdapter(from)](QVProbingGroupAdapterFactory& group) {
        if (auto probe = adapter.lock())
            static_cast<QVLoadBalanceAdapterFactory&>(group).handleAnswer(probe);
    });
}

void QVLoadBalanceAdapterFactory::didDisconnectWith(QVSocketProtocol*,
                                                    const std::optional<QVError>&) {
    onTestQueue([](QVProbingGroupAdapterFactory& group) {
        static_cast<QVLoadBalanceAdapterFactory&>(group).handleProbeEnd();
    });
}
