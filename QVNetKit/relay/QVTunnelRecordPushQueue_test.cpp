#include "QVTunnelRecordPushQueue.h"

#include <gtest/gtest.h>

#include <any>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "NotificationCenter.h"
#include "QVTunnelRecord.h"
#include "SocketTestPeers.h"

namespace {

using namespace std::chrono_literals;

std::shared_ptr<QVTunnelRecord> snapshot(int64_t id, uint64_t status, int64_t rx = 0) {
    auto record = std::make_shared<QVTunnelRecord>();
    record->setId_(id);
    record->setStatus(status);
    record->setRx(rx);
    return record;
}

// Collects what the queue posts; the first post can be held, which holds
// the queue's drain, so pushes pile up behind it.
class Posts {
public:
    Posts() {
        auto& center = qv::NotificationCenter::defaultCenter();
        update_ = center.addObserver(
            QVTunnelRecordUpdateNotification, nullptr, [this](const qv::Notification& n) {
                const auto* record = std::any_cast<std::shared_ptr<QVTunnelRecord>>(&n.object);
                std::unique_lock lock(lock_);
                if (record && *record) posted_.push_back(*record);
                changed_.notify_all();
                changed_.wait(lock, [&] { return !holding_; });
            });
        dropped_ = center.addObserver(QVTunnelRecordSnapshotDroppedNotification, nullptr,
                                      [this](const qv::Notification&) { droppedPosts_ += 1; });
    }
    ~Posts() {
        release();
        QVTunnelRecordPushQueue::sharedInstance().drainForTesting();
        qv::NotificationCenter::defaultCenter().removeObserver(update_);
        qv::NotificationCenter::defaultCenter().removeObserver(dropped_);
    }

    // The next post waits in the observer until `release`.
    void hold() {
        std::lock_guard lock(lock_);
        holding_ = true;
    }
    bool waitForPosts(size_t count) {
        std::unique_lock lock(lock_);
        return changed_.wait_for(lock, 10s, [&] { return posted_.size() >= count; });
    }
    void release() {
        std::lock_guard lock(lock_);
        holding_ = false;
        changed_.notify_all();
    }
    std::vector<std::shared_ptr<QVTunnelRecord>> posted() {
        std::lock_guard lock(lock_);
        return posted_;
    }
    int droppedPosts() const { return droppedPosts_.load(); }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool holding_ = false;
    std::vector<std::shared_ptr<QVTunnelRecord>> posted_;
    std::atomic<int> droppedPosts_{0};
    qv::NotificationCenter::Token update_ = 0, dropped_ = 0;
};

TEST(QVTunnelRecordPushQueueTest, PushesOfOneConnectionCollapseIntoTheLatest) {
    auto& queue = QVTunnelRecordPushQueue::sharedInstance();
    Posts posts;
    posts.hold();
    queue.enqueue(snapshot(901, QVTunnelStatusForwarding), nullptr);
    ASSERT_TRUE(posts.waitForPosts(1));  // the drain now waits in the observer
    for (int64_t rx = 1; rx <= 10; ++rx) queue.enqueue(snapshot(902, 3, rx), nullptr);
    EXPECT_EQ(queue.pendingCount(), 1u);
    posts.release();
    queue.drainForTesting();
    auto posted = posts.posted();
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_EQ(posted[1]->id_(), 902);
    EXPECT_EQ(posted[1]->rx(), 10);
}

TEST(QVTunnelRecordPushQueueTest, RecordsWithoutAnIdAreKeyedByTheirPusher) {
    auto& queue = QVTunnelRecordPushQueue::sharedInstance();
    Posts posts;
    posts.hold();
    queue.enqueue(snapshot(903, 3), nullptr);
    ASSERT_TRUE(posts.waitForPosts(1));
    int first = 0, second = 0;
    queue.enqueue(snapshot(0, 1, 1), &first);
    queue.enqueue(snapshot(0, 1, 2), &first);
    queue.enqueue(snapshot(0, 1, 3), &second);
    queue.enqueue(snapshot(904, 2, 4), &first);  // now with an id: a key of its own
    EXPECT_EQ(queue.pendingCount(), 3u);
    posts.release();
    queue.drainForTesting();
    auto posted = posts.posted();
    ASSERT_EQ(posted.size(), 4u);
    EXPECT_EQ(posted[1]->rx(), 2);
    EXPECT_EQ(posted[2]->rx(), 3);
    EXPECT_EQ(posted[3]->rx(), 4);
}

TEST(QVTunnelRecordPushQueueTest, AFullBacklogEvictsLiveSnapshotsBeforeFinalOnes) {
    auto& queue = QVTunnelRecordPushQueue::sharedInstance();
    constexpr int64_t kLimit = int64_t(QVTunnelRecordPushQueue::kBacklogLimit);
    Posts posts;
    posts.hold();
    queue.enqueue(snapshot(1, 3), nullptr);
    ASSERT_TRUE(posts.waitForPosts(1));
    const uint64_t dropsBefore = queue.dropCount();

    // Full of final snapshots, and one live one the oldest of all.
    queue.enqueue(snapshot(10, QVTunnelStatusForwarding), nullptr);
    for (int64_t id = 11; id < 10 + kLimit; ++id) queue.enqueue(snapshot(id, 5), nullptr);
    ASSERT_EQ(queue.pendingCount(), size_t(kLimit));

    // A new final snapshot evicts the live one.
    queue.enqueue(snapshot(20000, 5), nullptr);
    EXPECT_EQ(queue.dropCount(), dropsBefore + 1);
    // A new live snapshot finds only final ones: it is the one dropped.
    queue.enqueue(snapshot(20001, QVTunnelStatusForwarding), nullptr);
    EXPECT_EQ(queue.dropCount(), dropsBefore + 2);
    EXPECT_EQ(posts.droppedPosts(), 0);
    // A new final snapshot evicts the oldest final one and says so.
    queue.enqueue(snapshot(20002, 5), nullptr);
    EXPECT_EQ(queue.dropCount(), dropsBefore + 3);
    EXPECT_EQ(posts.droppedPosts(), 1);
    EXPECT_EQ(queue.pendingCount(), size_t(kLimit));

    posts.release();
    queue.drainForTesting();
    std::vector<int64_t> ids;
    for (const auto& record : posts.posted()) ids.push_back(record->id_());
    ASSERT_EQ(ids.size(), size_t(kLimit) + 1);
    EXPECT_EQ(ids[1], 12);  // 10 evicted, 11 evicted
    EXPECT_EQ(ids[ids.size() - 2], 20000);
    EXPECT_EQ(ids.back(), 20002);
}

}  // namespace
