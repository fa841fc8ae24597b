#include "QVTunnelRecordPushQueue.h"

#include <cinttypes>
#include <cstdio>
#include <vector>

#include "NotificationCenter.h"
#include "QVLogManager.h"
#include "QVQueueManager.h"
#include "QVTunnelRecord.h"

namespace {

std::string keyFor(const QVTunnelRecord& snapshot, const void* pusher) {
    char key[40];
    const int64_t id = snapshot.id_();
    if (id != 0) {
        std::snprintf(key, sizeof key, "id:%" PRId64, id);
    } else {
        std::snprintf(key, sizeof key, "ptr:%p", pusher);
    }
    return key;
}

void logPost(const char* format, const QVTunnelRecord& record) {
    QVLOG(QVLogSectionTunnel, QVLogLevelTrace, format, long(record.id_()), long(record.status()),
          long(record.closeReason()));
}

}  // namespace

QVTunnelRecordPushQueue& QVTunnelRecordPushQueue::sharedInstance() {
    static QVTunnelRecordPushQueue* instance = new QVTunnelRecordPushQueue();
    return *instance;
}

QVTunnelRecordPushQueue::QVTunnelRecordPushQueue()
    : queue_(QVQueueManager::createQueueWithLabel("QVQM.TunnelRecordPushQueue")) {}

void QVTunnelRecordPushQueue::enqueue(std::shared_ptr<QVTunnelRecord> snapshot,
                                      const void* pusher) {
    if (!snapshot) return;
    std::string key = keyFor(*snapshot, pusher);
    const bool final = snapshot->status() == QVTunnelStatusClosed;
    bool dropped = false, postDropped = false, schedule = false;
    uint64_t drops = 0;
    {
        std::lock_guard lock(lock_);
        auto found = pending_.find(key);
        if (found != pending_.end()) {
            found->second.snapshot = std::move(snapshot);
            order_.splice(order_.end(), order_, found->second.position);
        } else {
            bool admit = pending_.size() < kBacklogLimit;
            if (!admit) {
                // Evict the oldest live snapshot; a later push of that
                // connection brings it back.
                auto victim = order_.end();
                for (auto it = order_.begin(); it != order_.end(); ++it) {
                    if (pending_.at(*it).snapshot->status() != QVTunnelStatusClosed) {
                        victim = it;
                        break;
                    }
                }
                if (victim == order_.end() && final) {
                    victim = order_.begin();
                    postDropped = true;
                }
                dropped = true;
                ++dropCount_;
                if (victim != order_.end()) {
                    pending_.erase(*victim);
                    order_.erase(victim);
                    admit = true;
                }
            }
            if (admit) {
                order_.push_back(key);
                pending_.emplace(std::move(key), Pending{std::move(snapshot), --order_.end()});
            }
        }
        if (!drainScheduled_ && !pending_.empty()) drainScheduled_ = schedule = true;
        drops = dropCount_;
    }
    if (schedule) queue_->async([this] { drain(); });
    if (postDropped) {
        qv::NotificationCenter::defaultCenter().post(QVTunnelRecordSnapshotDroppedNotification);
    }
    if (dropped && (drops == 1 || drops % 100 == 0)) {
        QVLOG(QVLogSectionTunnel, QVLogLevelWarning,
              "Tunnel record notification backlog reached %lu; dropped/coalesced %lu "
              "snapshot(s).",
              static_cast<unsigned long>(kBacklogLimit), static_cast<unsigned long>(drops));
    }
}

void QVTunnelRecordPushQueue::drain() {
    for (;;) {
        std::vector<std::shared_ptr<QVTunnelRecord>> batch;
        {
            std::lock_guard lock(lock_);
            if (pending_.empty()) {
                drainScheduled_ = false;
                return;
            }
            batch.reserve(order_.size());
            for (const auto& key : order_) batch.push_back(std::move(pending_[key].snapshot));
            pending_.clear();
            order_.clear();
        }
        auto& center = qv::NotificationCenter::defaultCenter();
        for (auto& snapshot : batch) {
            logPost("[PUSH] tunnel record async post begin id=%ld status=%ld reason=%ld",
                    *snapshot);
            center.post(QVTunnelRecordUpdateNotification, std::any(snapshot));
            logPost("[PUSH] tunnel record async post end id=%ld status=%ld reason=%ld", *snapshot);
        }
    }
}

uint64_t QVTunnelRecordPushQueue::dropCount() const {
    std::lock_guard lock(lock_);
    return dropCount_;
}

size_t QVTunnelRecordPushQueue::pendingCount() const {
    std::lock_guard lock(lock_);
    return pending_.size();
}

void QVTunnelRecordPushQueue::drainForTesting() {
    // A drain run queued before this block has finished when it runs; one
    // scheduled meanwhile is waited for in the next round.
    for (;;) {
        queue_->sync([] {});
        std::lock_guard lock(lock_);
        if (pending_.empty() && !drainScheduled_) return;
    }
}
