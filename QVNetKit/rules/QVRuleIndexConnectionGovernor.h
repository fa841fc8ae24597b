#pragma once
// What the domain-set and rule-set indexes share: the connection protocol
// both implement, the process-wide use tick that orders them by last use, and
// the governor that keeps the number of open index connections within a
// limit (closing the least recently used first) and sheds memory under
// memory pressure.
//
// The governor never closes a connection on its own thread and never waits
// for an index: closing and cache dropping are tasks on each index's own
// queue, so a lookup in progress finishes first.

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "Dispatch.h"

class QVRuleIndexConnection {
public:
    virtual ~QVRuleIndexConnection() = default;
    // The index's own serial queue; every use of its connection runs there.
    virtual qv::dispatch::QueuePtr indexConnectionQueue() const = 0;
    virtual uint64_t indexConnectionLastUseTick() const = 0;
    virtual bool isIndexConnectionOpen() = 0;
    // On the index's queue: closes an open connection and reports the close.
    virtual void closeIndexConnectionOnQueue() = 0;
    // On the index's queue: releases memory caches.
    virtual void dropResidentIndexCachesOnQueue(bool critical) = 0;
    virtual bool holdsResidentIndexCache() const = 0;
};

// A new process-wide use tick: unique and increasing, the first is 1.
uint64_t qv_rule_index_next_use_tick();

class QVRuleIndexConnectionGovernor {
public:
    static QVRuleIndexConnectionGovernor& sharedInstance();
    static uint64_t defaultOpenConnectionLimit() { return 128; }

    void registerConnection(const std::shared_ptr<QVRuleIndexConnection>& index);
    void noteConnectionOpened(const std::shared_ptr<QVRuleIndexConnection>& index);
    void noteConnectionClosed(const QVRuleIndexConnection* index);
    // The memory-pressure step, run synchronously on the governor's queue.
    void handleMemoryPressure(bool critical);

    uint64_t openConnectionLimit() const;
    // 0 restores the default; the open set is trimmed to the new limit.
    void setOpenConnectionLimit(uint64_t limit);
    uint64_t registeredConnectionCount() const;
    uint64_t openConnectionCount() const;
    uint64_t residentCacheConnectionCount() const;

    QVRuleIndexConnectionGovernor(const QVRuleIndexConnectionGovernor&) = delete;
    QVRuleIndexConnectionGovernor& operator=(const QVRuleIndexConnectionGovernor&) = delete;

private:
    QVRuleIndexConnectionGovernor();

    using WeakSet =
        std::unordered_map<const QVRuleIndexConnection*, std::weak_ptr<QVRuleIndexConnection>>;
    static std::vector<std::shared_ptr<QVRuleIndexConnection>> liveMembers(WeakSet& set);
    void _trimOpenSetOnQueueToLimit(uint64_t limit);
    void _handleMemoryPressureOnQueue(bool critical);

    qv::dispatch::QueuePtr _queue;
    // Touched only on _queue (expired members are dropped on the way).
    mutable WeakSet _all;
    mutable WeakSet _open;
    uint64_t _limit;
    std::shared_ptr<qv::dispatch::MemoryPressureSource> _pressureSource;
};
