#include "QVRuleIndexConnectionGovernor.h"

#include <algorithm>
#include <atomic>

#include "QVLogManager.h"
#include "QVQueueManager.h"

uint64_t qv_rule_index_next_use_tick() {
    static std::atomic<uint64_t> tick{0};
    return tick.fetch_add(1, std::memory_order_relaxed) + 1;
}

QVRuleIndexConnectionGovernor& QVRuleIndexConnectionGovernor::sharedInstance() {
    // Indexes report to it until the process ends.
    static auto* const governor = new QVRuleIndexConnectionGovernor();
    return *governor;
}

QVRuleIndexConnectionGovernor::QVRuleIndexConnectionGovernor()
    : _queue(QVQueueManager::createQueueWithLabel("QV.RuleIndex.Governor")),
      _limit(defaultOpenConnectionLimit()) {
    using Source = qv::dispatch::MemoryPressureSource;
    _pressureSource = Source::create(_queue, Source::Warning | Source::Critical);
    if (_pressureSource) {
        // The governor lives for the whole process.
        _pressureSource->setEventHandler([this](Source::Level level) {
            _handleMemoryPressureOnQueue((level & Source::Critical) != 0);
        });
        _pressureSource->resume();
    }
}

std::vector<std::shared_ptr<QVRuleIndexConnection>> QVRuleIndexConnectionGovernor::liveMembers(
    WeakSet& set) {
    std::vector<std::shared_ptr<QVRuleIndexConnection>> out;
    out.reserve(set.size());
    for (auto it = set.begin(); it != set.end();) {
        if (auto index = it->second.lock()) {
            out.push_back(std::move(index));
            ++it;
        } else {
            it = set.erase(it);
        }
    }
    return out;
}

void QVRuleIndexConnectionGovernor::registerConnection(
    const std::shared_ptr<QVRuleIndexConnection>& index) {
    if (!index) return;
    _queue->async([this, weak = std::weak_ptr<QVRuleIndexConnection>(index), key = index.get()] {
        _all[key] = weak;
    });
}

void QVRuleIndexConnectionGovernor::noteConnectionOpened(
    const std::shared_ptr<QVRuleIndexConnection>& index) {
    if (!index) return;
    _queue->async([this, weak = std::weak_ptr<QVRuleIndexConnection>(index), key = index.get()] {
        if (weak.expired()) return;
        _all[key] = weak;
        _open[key] = weak;
        _trimOpenSetOnQueueToLimit(_limit);
    });
}

void QVRuleIndexConnectionGovernor::noteConnectionClosed(const QVRuleIndexConnection* index) {
    if (!index) return;
    _queue->async([this, index] { _open.erase(index); });
}

void QVRuleIndexConnectionGovernor::_trimOpenSetOnQueueToLimit(uint64_t limit) {
    auto members = liveMembers(_open);
    if (members.size() <= limit) return;
    std::vector<std::pair<uint64_t, std::shared_ptr<QVRuleIndexConnection>>> byUse;
    byUse.reserve(members.size());
    for (auto& member : members) {
        byUse.emplace_back(member->indexConnectionLastUseTick(), std::move(member));
    }
    std::sort(byUse.begin(), byUse.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    const size_t closing = byUse.size() - size_t(limit);
    for (size_t i = 0; i < closing; ++i) {
        const auto& index = byUse[i].second;
        _open.erase(index.get());
        index->indexConnectionQueue()->async([weak = std::weak_ptr<QVRuleIndexConnection>(index)] {
            if (auto alive = weak.lock()) alive->closeIndexConnectionOnQueue();
        });
    }
    QVLOG(QVLogSectionTunnel, QVLogLevelTrace, "Rule index LRU closed %lu connection(s), limit=%lu",
          static_cast<unsigned long>(closing), static_cast<unsigned long>(limit));
}

void QVRuleIndexConnectionGovernor::_handleMemoryPressureOnQueue(bool critical) {
    auto members = liveMembers(_all);
    for (const auto& index : members) {
        index->indexConnectionQueue()->async(
            [weak = std::weak_ptr<QVRuleIndexConnection>(index), critical] {
                if (auto alive = weak.lock()) alive->dropResidentIndexCachesOnQueue(critical);
            });
    }
    uint64_t target;
    if (critical) {
        target = _limit / 8 >= 3 ? _limit / 8 : 2;
    } else {
        target = _limit / 2 >= 5 ? _limit / 2 : 4;
    }
    _trimOpenSetOnQueueToLimit(target);
    if (!members.empty()) {
        QVLOG(QVLogSectionTunnel, QVLogLevelWarning,
              "Rule index memory pressure (%s): dropped resident caches on %lu index(es)",
              critical ? "critical" : "warn", static_cast<unsigned long>(members.size()));
    }
}

void QVRuleIndexConnectionGovernor::handleMemoryPressure(bool critical) {
    _queue->sync([this, critical] { _handleMemoryPressureOnQueue(critical); });
}

uint64_t QVRuleIndexConnectionGovernor::openConnectionLimit() const {
    uint64_t limit = 0;
    _queue->sync([&] { limit = _limit; });
    return limit;
}

void QVRuleIndexConnectionGovernor::setOpenConnectionLimit(uint64_t limit) {
    _queue->sync([this, limit] {
        _limit = limit == 0 ? defaultOpenConnectionLimit() : limit;
        _trimOpenSetOnQueueToLimit(_limit);
    });
}

uint64_t QVRuleIndexConnectionGovernor::registeredConnectionCount() const {
    uint64_t count = 0;
    _queue->sync([&] { count = liveMembers(_all).size(); });
    return count;
}

uint64_t QVRuleIndexConnectionGovernor::openConnectionCount() const {
    std::vector<std::shared_ptr<QVRuleIndexConnection>> members;
    _queue->sync([&] { members = liveMembers(_all); });
    return uint64_t(std::count_if(members.begin(), members.end(), [](const auto& index) {
        return index->isIndexConnectionOpen();
    }));
}

uint64_t QVRuleIndexConnectionGovernor::residentCacheConnectionCount() const {
    std::vector<std::shared_ptr<QVRuleIndexConnection>> members;
    _queue->sync([&] { members = liveMembers(_all); });
    return uint64_t(std::count_if(members.begin(), members.end(), [](const auto& index) {
        return index->holdsResidentIndexCache();
    }));
}
