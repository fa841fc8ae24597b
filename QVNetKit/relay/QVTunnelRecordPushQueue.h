#pragma once
// Publishes connection-record snapshots. Tunnels hand a copy of their record
// here instead of posting themselves; the queue keeps at most one pending
// snapshot per connection (a newer one replaces it), at most 1024
// connections in its backlog, and posts the snapshots one by one from its
// own serial queue ("QVQM.TunnelRecordPushQueue"):
//   "qvTunnelRecordUpdate", object std::shared_ptr<QVTunnelRecord>, per snapshot;
//   "qvTunnelRecordSnapshotDropped", no object, when a final snapshot had to
//   evict another final one.
// A full backlog evicts the oldest live snapshot first, so final records
// survive; a live snapshot that finds only final ones is dropped.
//
// Any thread may push; tunnels push under their own lock, so this queue's
// lock is always taken inside a tunnel lock, never the other way round.

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "Dispatch.h"

class QVTunnelRecord;

inline constexpr const char* QVTunnelRecordUpdateNotification = "qvTunnelRecordUpdate";
inline constexpr const char* QVTunnelRecordSnapshotDroppedNotification =
    "qvTunnelRecordSnapshotDropped";

class QVTunnelRecordPushQueue {
public:
    static QVTunnelRecordPushQueue& sharedInstance();

    // Queues `snapshot` (never changed afterwards) under "id:<record id>",
    // or "ptr:<pusher>" while the record has no id.
    void enqueue(std::shared_ptr<QVTunnelRecord> snapshot, const void* pusher);

    // Snapshots dropped or evicted since the process started.
    uint64_t dropCount() const;
    size_t pendingCount() const;
    // Waits until everything queued so far has been posted (tests).
    void drainForTesting();

    static constexpr size_t kBacklogLimit = 1024;

private:
    QVTunnelRecordPushQueue();
    void drain();

    struct Pending {
        std::shared_ptr<QVTunnelRecord> snapshot;
        std::list<std::string>::iterator position;  // in `order_`
    };

    mutable std::mutex lock_;
    std::unordered_map<std::string, Pending> pending_;
    std::list<std::string> order_;  // pending keys, oldest first
    uint64_t dropCount_ = 0;
    bool drainScheduled_ = false;
    qv::dispatch::QueuePtr queue_;
};
