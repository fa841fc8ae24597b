#include "QVQueueManager.h"

#include <algorithm>
#include <chrono>
#include <random>

using qv::dispatch::Queue;
using qv::dispatch::QueueKind;

namespace {

// The one process-wide marker. A queue is tagged when it stores the marker's
// address under a key that is the queue itself.
char gQueueMarker;

void tagQueue(const QVQueueManager::QueuePtr& q) {
    if (q->specific(q.get()) != &gQueueMarker) q->setSpecific(q.get(), &gQueueMarker);
}

std::string randomSuffix() {
    static constexpr char kAlphabet[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::uniform_int_distribution<int> pick(0, sizeof(kAlphabet) - 2);
    std::string s(8, '\0');
    for (auto& c : s) c = kAlphabet[pick(rng)];
    return s;
}

const QVQueueManager::QueuePtr& orShared(const QVQueueManager::QueuePtr& q) {
    if (q) return q;
    // Never destroyed, like the queues that fall back on it.
    static const auto& shared = *new QVQueueManager::QueuePtr(QVQueueManager::queue());
    return shared;
}

}  // namespace

QVQueueManager::QueuePtr QVQueueManager::createQueueWithLabel(const std::string& label,
                                                              QueueKind attr) {
    return createQueueWithLabel(label, attr, nullptr);
}

QVQueueManager::QueuePtr QVQueueManager::createQueueWithLabel(const std::string& label,
                                                              QueueKind attr, QueuePtr target) {
    auto q = Queue::create(label, attr, std::move(target));
    tagQueue(q);
    return q;
}

QVQueueManager::QueuePtr QVQueueManager::queue() {
    // Never destroyed: pool threads may still submit to it while the process exits.
    static const QueuePtr* const shared =
        new QueuePtr(createQueueWithLabel("QVQM.ProcessQueue", QueueKind::Serial));
    return *shared;
}

QVQueueManager::QueuePtr QVQueueManager::getQueue() { return queue(); }

QVQueueManager::QueuePtr QVQueueManager::getNewSerialQueue() {
    return createQueueWithLabel("QVQM.SerialQueue." + randomSuffix(), QueueKind::Serial);
}

bool QVQueueManager::isCurrentQueue(const QueuePtr& q) {
    const QueuePtr& target = orShared(q);
    tagQueue(target);
    return Queue::currentSpecific(target.get()) == &gQueueMarker;
}

bool QVQueueManager::onQueue() { return isCurrentQueue(nullptr); }

void QVQueueManager::executeOnQueueSynchronizedly(const Block& block) {
    executeOnInstanceQueueSynchronizedly(nullptr, block);
}

void QVQueueManager::executeOnInstanceQueueSynchronizedly(const QueuePtr& q, const Block& block) {
    if (!block) return;
    const QueuePtr& target = orShared(q);
    if (isCurrentQueue(target)) {
        block();
    } else {
        target->sync(block);
    }
}

void QVQueueManager::executeOnQueueAsynchronizedly(Block block) {
    executeOnInstanceQueueAsynchronizedly(nullptr, std::move(block));
}

void QVQueueManager::releaseLater(std::shared_ptr<const void> object) {
    if (object) executeOnQueueAsynchronizedly([object = std::move(object)] {});
}

void QVQueueManager::executeOnInstanceQueueAsynchronizedly(const QueuePtr& q, Block block) {
    if (!block) return;
    orShared(q)->async(std::move(block));
}

void QVQueueManager::executeOnInstanceQueueAfter(const QueuePtr& q, int64_t seconds, Block block) {
    if (!block) return;
    // Far-future delays are capped (about a century) so the deadline arithmetic
    // cannot overflow; such a block is as good as never run.
    constexpr int64_t kMaxSeconds = int64_t{100} * 365 * 24 * 3600;
    auto delay = std::chrono::seconds(std::clamp<int64_t>(seconds, 0, kMaxSeconds));
    orShared(q)->after(std::chrono::duration_cast<qv::dispatch::Duration>(delay), std::move(block));
}
