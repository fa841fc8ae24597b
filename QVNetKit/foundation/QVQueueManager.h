#pragma once
// The engine's queue factory. Every queue made (or asked about) here carries a
// tag that lets code find out whether it runs on that queue right now, so a
// synchronous call for the caller's own queue (or a queue its queue targets)
// runs inline instead of waiting on itself forever.
//
// Also owns "QVQM.ProcessQueue", the shared serial queue for components that
// have no queue of their own. Wherever a queue argument may be null, null
// means that shared queue.

#include <cstdint>
#include <memory>
#include <string>

#include "Dispatch.h"

class QVQueueManager {
public:
    using QueuePtr = qv::dispatch::QueuePtr;
    using Block = qv::dispatch::Block;

    QVQueueManager() = delete;

    // A new tagged queue (serial unless `attr` says otherwise).
    static QueuePtr createQueueWithLabel(
        const std::string& label, qv::dispatch::QueueKind attr = qv::dispatch::QueueKind::Serial);
    // A new tagged queue that runs its blocks inside `target`'s turn.
    static QueuePtr createQueueWithLabel(const std::string& label, qv::dispatch::QueueKind attr,
                                         QueuePtr target);

    // The shared processing queue "QVQM.ProcessQueue", made on first use.
    static QueuePtr queue();
    static QueuePtr getQueue();
    // A new tagged serial queue labelled "QVQM.SerialQueue." plus 8 random
    // letters and digits.
    static QueuePtr getNewSerialQueue();

    // True when the caller runs on `q` (null: the shared queue) or on a queue
    // that targets it. A queue made elsewhere is tagged (adopted) on the way.
    static bool isCurrentQueue(const QueuePtr& q);
    static bool onQueue();

    // Runs `block` on the shared queue and waits; inline when already there.
    static void executeOnQueueSynchronizedly(const Block& block);
    // Runs `block` on `q` (null: the shared queue) and waits; inline when the
    // caller already runs there.
    static void executeOnInstanceQueueSynchronizedly(const QueuePtr& q, const Block& block);
    // Queues `block` on the shared queue and returns at once.
    static void executeOnQueueAsynchronizedly(Block block);
    // Drops this reference on the shared queue, for objects let go from
    // inside one of their own callbacks.
    static void releaseLater(std::shared_ptr<const void> object);
    // Queues `block` on `q` (null: the shared queue) and returns at once,
    // also when the caller runs on `q`: the block starts after the current one.
    static void executeOnInstanceQueueAsynchronizedly(const QueuePtr& q, Block block);
    // Queues `block` on `q` (null: the shared queue) to run `seconds` from
    // now; 0 or less runs as soon as possible.
    static void executeOnInstanceQueueAfter(const QueuePtr& q, int64_t seconds, Block block);
};
