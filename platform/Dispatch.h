#pragma once
// Our stand-in for the dispatch library the engine was designed around:
// labelled serial and concurrent queues multiplexed over one small worker
// pool, target queues, queue-specific values looked up along the target
// chain, sync/async/after, barriers, groups, semaphores, once, timer sources
// and a memory-pressure source.
//
// Semantics worth knowing:
// - A serial queue runs one block at a time, in submission order.
// - A queue that targets another runs its blocks inside the target's turn:
//   a serial target never overlaps with any queue that targets it.
// - `sync` runs the block on the calling thread once the queue (and its
//   target chain) is free, as the original does. The caller takes each
//   queue's turn itself: a queue reaching the caller hands its turn straight
//   over, and a free queue with blocks still queued ahead of the caller has
//   the caller run them on its own thread, so a sync never waits for a pool
//   thread.
// - `sync` onto a queue the caller already holds, or whose target chain
//   meets a serial queue the caller holds (it runs on it, or on a queue
//   sharing that serial target), would deadlock in the original; here it
//   runs inline, since nothing else can run there meanwhile.
// - `barrierSync` from a block running on that concurrent queue (or on a
//   queue targeting it) can never run alone: debug builds abort with a
//   message, release builds run it inline.
// - A queue whose last QueuePtr goes while it still has work runs that work
//   and ends once idle.
// - Worker threads are a core pool (one per CPU, at least four). A worker
//   that blocks inside a BlockingScope (sync wait, semaphore, group wait)
//   lets the pool add a temporary helper thread at once; for blocks that
//   block without one, a watchdog looks every few milliseconds while work is
//   queued and adds threads for workers stuck in a block without using the
//   CPU. Thread count stays bounded (the core pool plus 256 helpers)
//   whatever the number of queues.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace qv::dispatch {

using Block = std::function<void()>;
using Duration = std::chrono::nanoseconds;

class Queue;
using QueuePtr = std::shared_ptr<Queue>;

enum class QueueKind { Serial, Concurrent };

class Queue : public std::enable_shared_from_this<Queue> {
public:
    // A queue without a target runs on the worker pool directly.
    static QueuePtr create(std::string label, QueueKind kind = QueueKind::Serial,
                           QueuePtr target = nullptr);
    // The pool's own concurrent queue, the default target of every queue.
    static QueuePtr global();
    // The stand-in for the dispatch main queue: one process-wide serial
    // queue, for the few callbacks whose contract is to arrive there rather
    // than on their socket's own queue.
    static QueuePtr main();

    ~Queue();
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    const std::string& label() const;
    QueueKind kind() const;
    QueuePtr target() const;

    void async(Block block);
    void sync(const Block& block);
    void after(Duration delay, Block block);
    // On a concurrent queue: waits for earlier blocks, runs alone, then lets
    // later ones start. On a serial queue: the same as async/sync. See above
    // for barrierSync from inside the queue itself.
    void barrierAsync(Block block);
    void barrierSync(const Block& block);

    // Queue-specific values. `key` is an identity; the value is not owned.
    void setSpecific(const void* key, void* value);
    void* specific(const void* key) const;
    // Looks `key` up on the queue the caller runs on and then along its
    // target chain; nullptr off any queue or when no queue in the chain has it.
    static void* currentSpecific(const void* key);
    // The queue the caller runs on now, or nullptr.
    static Queue* current();
    // True when the caller runs on this queue or a queue that targets it.
    bool isCurrent() const;

    // Blocks submitted so far and not yet started. For tests and diagnostics.
    size_t pendingCount() const;

    struct Impl;

private:
    explicit Queue(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
    friend struct Impl;
};

// Counts outstanding work; notify runs once the count drops to zero.
class Group {
public:
    Group();
    ~Group();
    void enter();
    void leave();
    void async(const QueuePtr& queue, Block block);
    // Runs block on queue when all work entered so far has left.
    void notify(const QueuePtr& queue, Block block);
    // Returns false on timeout.
    bool wait(Duration timeout = Duration::max());

private:
    struct State;
    static void leaveState(State& state);
    std::shared_ptr<State> state_;
};

class Semaphore {
public:
    explicit Semaphore(long value = 0);
    ~Semaphore();
    void signal();
    // Returns false on timeout.
    bool wait(Duration timeout = Duration::max());

private:
    struct State;
    std::unique_ptr<State> state_;
};

// A repeating or one-shot timer firing on a queue. Starts suspended: set the
// schedule and handler, then resume(). After cancel() the handler never runs
// again, and the cancel handler (if any) runs once on the queue.
class TimerSource : public std::enable_shared_from_this<TimerSource> {
public:
    static std::shared_ptr<TimerSource> create(QueuePtr queue);
    ~TimerSource();

    // interval <= 0 makes a one-shot timer.
    void setTimer(Duration start, Duration interval, Duration leeway);
    void setEventHandler(Block handler);
    void setCancelHandler(Block handler);
    void resume();
    void suspend();
    void cancel();
    bool isCancelled() const;

    struct Impl;

private:
    TimerSource();
    std::shared_ptr<Impl> impl_;
};

// Linux gives no memory-pressure events comparable to the original's; the
// source exists so owners can register, and `simulate` lets tests fire it.
class MemoryPressureSource {
public:
    enum Level { Normal = 1, Warning = 2, Critical = 4 };
    static std::shared_ptr<MemoryPressureSource> create(QueuePtr queue, unsigned levelMask);
    void setEventHandler(std::function<void(Level)> handler);
    void resume();
    void cancel();
    void simulate(Level level);

private:
    MemoryPressureSource() = default;
    QueuePtr queue_;
    unsigned mask_ = 0;
    std::shared_ptr<std::function<void(Level)>> handler_;
    bool active_ = false;
    bool cancelled_ = false;
};

// Number of worker threads alive now (core pool plus temporary helpers).
size_t workerThreadCount();

// Marks the calling thread as blocked for the scope, so the pool may start a
// temporary helper while a worker waits. Semaphore, Group::wait and sync use it.
class BlockingScope {
public:
    BlockingScope();
    ~BlockingScope();
    BlockingScope(const BlockingScope&) = delete;
    BlockingScope& operator=(const BlockingScope&) = delete;

private:
    bool onWorker_;
};

}  // namespace qv::dispatch
