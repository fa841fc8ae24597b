#include "Dispatch.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <pthread.h>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qv::dispatch {

namespace {

using Clock = std::chrono::steady_clock;

thread_local Queue* t_current = nullptr;
thread_local bool t_isWorker = false;

// Restores the calling thread's notion of "current queue" on scope exit.
class CurrentQueueScope {
public:
    explicit CurrentQueueScope(Queue* q) : saved_(t_current) { t_current = q; }
    ~CurrentQueueScope() { t_current = saved_; }

private:
    Queue* saved_;
};

// Short critical sections under heavy contention: spinning beats a futex
// sleep and wake per task.
class SpinLock {
public:
    void lock() {
        for (;;) {
            if (!flag_.exchange(true, std::memory_order_acquire)) return;
            int spins = 0;
            while (flag_.load(std::memory_order_relaxed)) {
                if (++spins < 64) {
#if defined(__x86_64__) || defined(__i386__)
                    __builtin_ia32_pause();
#endif
                } else {
                    std::this_thread::yield();
                }
            }
        }
    }
    void unlock() { flag_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> flag_{false};
};

// The fixed worker pool every queue finally runs on. Core threads live for
// the process; helpers are added only while workers sit blocked, and leave
// again once idle.
class Pool {
public:
    static Pool& instance() {
        // Never destroyed: detached workers may still touch it at exit.
        static Pool* pool = new Pool();
        return *pool;
    }

    void submit(Block task) {
        {
            std::lock_guard lock(taskLock_);
            tasks_.push_back(std::move(task));
            waiting_.store(tasks_.size());
        }
        // A spinning worker will take the task; otherwise wake a sleeper.
        if (spinners_.load() > 0) return;
        if (idle_.load() > 0) {
            wakeOne();
        } else if (runnable() < core_) {
            std::lock_guard lock(sleepMutex_);
            maybeSpawnLocked();
        }
    }

    bool hasWaitingTasks() const { return waiting_.load(std::memory_order_relaxed) > 0; }

    void enterBlocking() {
        blocked_.fetch_add(1);
        if (waiting_.load() > 0 && idle_.load() == 0) {
            std::lock_guard lock(sleepMutex_);
            maybeSpawnLocked();
        }
    }

    void leaveBlocking() { blocked_.fetch_sub(1); }

    size_t threadCount() const { return threads_.load(); }

private:
    Pool() : core_(std::max<size_t>(4, std::thread::hardware_concurrency())) {}

    size_t runnable() const { return threads_.load() - blocked_.load(); }

    void maybeSpawnLocked() {
        if (runnable() < core_ && threads_.load() < core_ + kMaxHelpers) {
            threads_.fetch_add(1);
            std::thread([this] { workerLoop(); }).detach();
        }
    }

    void wakeOne() {
        std::lock_guard lock(sleepMutex_);
        // Only when those already woken cannot cover the queued tasks.
        if (idle_.load() > waking_) {
            ++waking_;
            cv_.notify_one();
        }
    }

    Block tryPop() {
        if (waiting_.load(std::memory_order_relaxed) == 0) return nullptr;
        std::lock_guard lock(taskLock_);
        if (tasks_.empty()) return nullptr;
        Block task = std::move(tasks_.front());
        tasks_.pop_front();
        waiting_.store(tasks_.size());
        return task;
    }

    // A few idle workers (kMaxSpinners) poll for new work before sleeping.
    // Under steady load they take tasks without a sleep and a wake per
    // block; the others sleep until work piles up behind them.
    bool spinForWork() {
        if (spinners_.fetch_add(1) >= kMaxSpinners) {
            spinners_.fetch_sub(1);
            return false;
        }
        bool found = false;
        auto until = Clock::now() + kSpinTime;
        for (int i = 0; !found; ++i) {
            if (waiting_.load(std::memory_order_relaxed) > 0) {
                found = true;
            } else if ((i & 63) == 63) {
                if (Clock::now() > until) break;
                std::this_thread::yield();
            } else {
#if defined(__x86_64__) || defined(__i386__)
                __builtin_ia32_pause();
#endif
            }
        }
        spinners_.fetch_sub(1);
        return found;
    }

    void workerLoop() {
        t_isWorker = true;
        pthread_setname_np(pthread_self(), "qv.worker");
        for (;;) {
            if (Block task = tryPop()) {
                // More work behind this task and nobody polling: bring in a
                // sleeper so a long task does not hold up the rest.
                if (waiting_.load() > 0 && spinners_.load() == 0 && idle_.load() > 0) wakeOne();
                task();
                continue;
            }
            if (spinForWork()) continue;

            std::unique_lock lock(sleepMutex_);
            idle_.fetch_add(1);
            // Pairs with submit(): it stores waiting_ before reading idle_,
            // we store idle_ before reading waiting_, so one of us sees the other.
            if (waiting_.load() > 0) {
                idle_.fetch_sub(1);
                continue;
            }
            auto status = cv_.wait_for(lock, std::chrono::seconds(2));
            idle_.fetch_sub(1);
            if (waking_ > 0) --waking_;
            if (status == std::cv_status::timeout && waiting_.load() == 0 &&
                runnable() > core_) {
                threads_.fetch_sub(1);
                return;
            }
        }
    }

    static constexpr auto kSpinTime = std::chrono::microseconds(50);
    static constexpr int kMaxSpinners = 4;
    static constexpr size_t kMaxHelpers = 256;
    const size_t core_;

    SpinLock taskLock_;
    std::deque<Block> tasks_;
    std::atomic<size_t> waiting_{0};

    std::mutex sleepMutex_;
    std::condition_variable cv_;
    std::atomic<size_t> idle_{0};
    size_t waking_ = 0;  // guarded by sleepMutex_: notified, not yet awake
    std::atomic<size_t> threads_{0};
    std::atomic<size_t> blocked_{0};
    std::atomic<int> spinners_{0};
};

// One thread keeps every deadline: delayed blocks and timer sources.
class TimerThread {
public:
    using Id = uint64_t;

    static TimerThread& instance() {
        static TimerThread* t = new TimerThread();
        return *t;
    }

    Id schedule(Clock::time_point when, Block fire) {
        std::unique_lock lock(mutex_);
        Id id = ++nextId_;
        auto it = byTime_.emplace(std::make_pair(when, id), std::move(fire)).first;
        byId_.emplace(id, it->first);
        if (byTime_.begin() == it) cv_.notify_one();
        return id;
    }

    void cancel(Id id) {
        std::unique_lock lock(mutex_);
        auto found = byId_.find(id);
        if (found == byId_.end()) return;
        byTime_.erase(found->second);
        byId_.erase(found);
    }

private:
    TimerThread() {
        std::thread([this] {
            pthread_setname_np(pthread_self(), "qv.timer");
            loop();
        }).detach();
    }

    void loop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (byTime_.empty()) {
                cv_.wait(lock);
                continue;
            }
            auto first = byTime_.begin();
            const Clock::time_point due = first->first.first;  // the entry may go while we wait
            if (due > Clock::now()) {
                cv_.wait_until(lock, due);
                continue;
            }
            Block fire = std::move(first->second);
            byId_.erase(first->first.second);
            byTime_.erase(first);
            lock.unlock();
            fire();  // only hands work to a queue; never runs user code here
            fire = nullptr;
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::map<std::pair<Clock::time_point, Id>, Block> byTime_;
    std::unordered_map<Id, std::pair<Clock::time_point, Id>> byId_;
    Id nextId_ = 0;
};

Clock::time_point deadlineAfter(Duration d) {
    auto now = Clock::now();
    if (d <= Duration::zero()) return now;
    if (d > std::chrono::hours(24 * 365 * 100)) return Clock::time_point::max();
    return now + d;
}

// Waits until `state` reaches `target`: a short spin first, since the other
// side usually answers within microseconds and a futex sleep and wake costs
// far more than that; then a real wait.
void awaitState(const std::atomic<int>& state, int target) {
    for (int i = 0; i < 2000; ++i) {
        if (state.load(std::memory_order_acquire) >= target) return;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    BlockingScope blocking;
    for (int seen = state.load(std::memory_order_acquire); seen < target;
         seen = state.load(std::memory_order_acquire)) {
        state.wait(seen, std::memory_order_acquire);
    }
}

// A caller of `sync` waiting for its turn on a queue. The queue's worker
// hands the turn over, then waits until the caller has run its block, so the
// block runs on the caller's thread while the queue (and its target chain)
// stays held.
struct SyncHandoff {
    enum { Waiting = 0, Go = 1, Done = 2 };
    std::atomic<int> state{Waiting};

    void grantAndWait() {
        state.store(Go, std::memory_order_release);
        state.notify_all();
        awaitState(state, Done);
    }
    void awaitTurn() { awaitState(state, Go); }
    void finish() {
        state.store(Done, std::memory_order_release);
        state.notify_all();
    }
};

}  // namespace

struct Queue::Impl {
    struct Item {
        Block block;
        bool barrier = false;
    };

    std::string label;
    QueueKind kind;
    QueuePtr target;  // null: the worker pool itself
    Queue* owner = nullptr;

    mutable std::mutex mutex;
    std::deque<Item> items;
    bool scheduled = false;       // serial: a drain is queued or running
    size_t running = 0;           // concurrent: blocks in flight
    bool barrierRunning = false;  // concurrent

    mutable std::mutex specificsMutex;
    std::unordered_map<const void*, void*> specifics;

    QueuePtr self() { return owner->shared_from_this(); }

    // Hands one unit of work to whatever this queue runs on.
    void submitToTarget(Block task) {
        if (target) {
            target->impl_->enqueue(Item{std::move(task), false});
        } else {
            Pool::instance().submit(std::move(task));
        }
    }

    void enqueue(Item item) {
        if (kind == QueueKind::Serial) {
            bool schedule = false;
            {
                std::lock_guard lock(mutex);
                items.push_back(std::move(item));
                if (!scheduled) scheduled = schedule = true;
            }
            if (schedule) scheduleDrain();
        } else {
            {
                std::lock_guard lock(mutex);
                items.push_back(std::move(item));
            }
            pump();
        }
    }

    void scheduleDrain() {
        submitToTarget([q = self()] { q->impl_->drain(); });
    }

    void drain() {
        CurrentQueueScope scope(owner);
        std::deque<Item> batch;
        for (;;) {
            {
                std::lock_guard lock(mutex);
                if (items.empty()) {
                    scheduled = false;
                    return;
                }
                // Take a run of blocks under one lock: producers contend less.
                if (items.size() <= kDrainBatch) {
                    batch.swap(items);
                } else {
                    auto end = items.begin() + kDrainBatch;
                    std::move(items.begin(), end, std::back_inserter(batch));
                    items.erase(items.begin(), end);
                }
            }
            for (auto& item : batch) item.block();
            batch.clear();
            // Give other queues sharing the pool a turn when they are waiting.
            if (target || Pool::instance().hasWaitingTasks()) break;
        }
        {
            std::lock_guard lock(mutex);
            if (items.empty()) {
                scheduled = false;
                return;
            }
        }
        scheduleDrain();
    }

    // Concurrent queues: start every block allowed to run now.
    void pump() {
        std::vector<Item> start;
        {
            std::lock_guard lock(mutex);
            while (!items.empty() && !barrierRunning) {
                if (items.front().barrier) {
                    if (running > 0) break;
                    barrierRunning = true;
                } else {
                    ++running;
                }
                start.push_back(std::move(items.front()));
                items.pop_front();
                if (barrierRunning) break;
            }
        }
        for (auto& item : start) {
            bool barrier = item.barrier;
            submitToTarget([q = self(), block = std::move(item.block), barrier] {
                {
                    CurrentQueueScope scope(q.get());
                    block();
                }
                q->impl_->finishConcurrent(barrier);
            });
        }
    }

    void finishConcurrent(bool barrier) {
        {
            std::lock_guard lock(mutex);
            if (barrier) {
                barrierRunning = false;
            } else {
                --running;
            }
        }
        pump();
    }

    // Serial queue straight on the pool with nothing queued: the caller may
    // take the queue itself instead of handing off through a worker.
    bool tryAcquireIdleSerial() {
        if (kind != QueueKind::Serial || target) return false;
        std::lock_guard lock(mutex);
        if (scheduled || !items.empty()) return false;
        scheduled = true;
        return true;
    }

    void releaseAcquiredSerial() {
        {
            std::lock_guard lock(mutex);
            if (items.empty()) {
                scheduled = false;
                return;
            }
        }
        scheduleDrain();
    }

    bool tryEnterIdleConcurrent(bool barrier) {
        if (kind != QueueKind::Concurrent || target) return false;
        std::lock_guard lock(mutex);
        if (barrierRunning || !items.empty()) return false;
        if (barrier) {
            if (running > 0) return false;
            barrierRunning = true;
        } else {
            ++running;
        }
        return true;
    }

    void runSync(const Block& block, bool barrier) {
        if (!block) return;
        // Waiting on a queue we already hold can never finish.
        if (owner->isCurrent()) {
            block();
            return;
        }
        if (tryEnterIdleConcurrent(barrier)) {
            {
                CurrentQueueScope scope(owner);
                block();
            }
            finishConcurrent(barrier);
            return;
        }
        if (tryAcquireIdleSerial()) {
            {
                CurrentQueueScope scope(owner);
                block();
            }
            releaseAcquiredSerial();
            return;
        }
        auto handoff = std::make_shared<SyncHandoff>();
        enqueue(Item{[handoff] { handoff->grantAndWait(); }, barrier});
        handoff->awaitTurn();
        {
            CurrentQueueScope scope(owner);
            block();
        }
        handoff->finish();
    }

    static constexpr size_t kDrainBatch = 64;
};

Queue::Queue(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->owner = this; }

Queue::~Queue() = default;

QueuePtr Queue::create(std::string label, QueueKind kind, QueuePtr target) {
    auto impl = std::make_unique<Impl>();
    impl->label = std::move(label);
    impl->kind = kind;
    impl->target = std::move(target);
    return QueuePtr(new Queue(std::move(impl)));
}

QueuePtr Queue::global() {
    static QueuePtr* q = new QueuePtr(create("qv.dispatch.global", QueueKind::Concurrent));
    return *q;
}

const std::string& Queue::label() const { return impl_->label; }
QueueKind Queue::kind() const { return impl_->kind; }
QueuePtr Queue::target() const { return impl_->target; }

void Queue::async(Block block) {
    if (!block) return;
    impl_->enqueue(Impl::Item{std::move(block), false});
}

void Queue::barrierAsync(Block block) {
    if (!block) return;
    impl_->enqueue(Impl::Item{std::move(block), impl_->kind == QueueKind::Concurrent});
}

void Queue::sync(const Block& block) { impl_->runSync(block, false); }

void Queue::barrierSync(const Block& block) {
    impl_->runSync(block, impl_->kind == QueueKind::Concurrent);
}

void Queue::after(Duration delay, Block block) {
    if (!block) return;
    if (delay <= Duration::zero()) {
        async(std::move(block));
        return;
    }
    TimerThread::instance().schedule(deadlineAfter(delay),
                                     [q = shared_from_this(), b = std::move(block)]() mutable {
                                         q->async(std::move(b));
                                     });
}

void Queue::setSpecific(const void* key, void* value) {
    std::lock_guard lock(impl_->specificsMutex);
    if (value) {
        impl_->specifics[key] = value;
    } else {
        impl_->specifics.erase(key);
    }
}

void* Queue::specific(const void* key) const {
    std::lock_guard lock(impl_->specificsMutex);
    auto it = impl_->specifics.find(key);
    return it == impl_->specifics.end() ? nullptr : it->second;
}

void* Queue::currentSpecific(const void* key) {
    for (const Queue* q = t_current; q; q = q->impl_->target.get()) {
        if (void* v = q->specific(key)) return v;
    }
    return nullptr;
}

Queue* Queue::current() { return t_current; }

bool Queue::isCurrent() const {
    for (const Queue* q = t_current; q; q = q->impl_->target.get()) {
        if (q == this) return true;
    }
    return false;
}

size_t Queue::pendingCount() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->items.size();
}

// ---- Group ----------------------------------------------------------------

struct Group::State {
    std::atomic<long> count{0};
    std::mutex mutex;  // guards notifications and the wait
    std::condition_variable cv;
    std::vector<std::pair<QueuePtr, Block>> notifications;
};

Group::Group() : state_(std::make_shared<State>()) {}
Group::~Group() = default;

void Group::enter() { state_->count.fetch_add(1, std::memory_order_relaxed); }

void Group::leaveState(State& state) {
    long n = state.count.load(std::memory_order_relaxed);
    do {
        if (n == 0) return;  // unbalanced leave: ignore rather than go negative
    } while (!state.count.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel));
    if (n != 1) return;
    std::vector<std::pair<QueuePtr, Block>> ready;
    {
        std::lock_guard lock(state.mutex);
        ready.swap(state.notifications);
        state.cv.notify_all();
    }
    for (auto& [queue, block] : ready) queue->async(std::move(block));
}

void Group::leave() { leaveState(*state_); }

void Group::async(const QueuePtr& queue, Block block) {
    enter();
    queue->async([state = state_, block = std::move(block)] {
        if (block) block();
        leaveState(*state);
    });
}

void Group::notify(const QueuePtr& queue, Block block) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->count.load(std::memory_order_acquire) > 0) {
            state_->notifications.emplace_back(queue, std::move(block));
            return;
        }
    }
    queue->async(std::move(block));
}

bool Group::wait(Duration timeout) {
    std::unique_lock lock(state_->mutex);
    auto done = [this] { return state_->count.load(std::memory_order_acquire) == 0; };
    if (done()) return true;
    BlockingScope blocking;
    if (timeout == Duration::max()) {
        state_->cv.wait(lock, done);
        return true;
    }
    return state_->cv.wait_until(lock, deadlineAfter(timeout), done);
}

// ---- Semaphore ------------------------------------------------------------

struct Semaphore::State {
    std::mutex mutex;
    std::condition_variable cv;
    long value;
};

Semaphore::Semaphore(long value) : state_(std::make_unique<State>()) { state_->value = value; }
Semaphore::~Semaphore() = default;

void Semaphore::signal() {
    std::lock_guard lock(state_->mutex);
    ++state_->value;
    state_->cv.notify_one();
}

bool Semaphore::wait(Duration timeout) {
    std::unique_lock lock(state_->mutex);
    auto ready = [this] { return state_->value > 0; };
    if (!ready()) {
        BlockingScope blocking;
        if (timeout == Duration::max()) {
            state_->cv.wait(lock, ready);
        } else if (!state_->cv.wait_until(lock, deadlineAfter(timeout), ready)) {
            return false;
        }
    }
    --state_->value;
    return true;
}

// ---- TimerSource ----------------------------------------------------------

struct TimerSource::Impl : std::enable_shared_from_this<TimerSource::Impl> {
    QueuePtr queue;
    std::mutex mutex;
    Duration start{0};
    Duration interval{0};
    int suspendCount = 1;
    bool cancelled = false;
    bool firePending = false;  // a fire is queued and its handler not yet run
    TimerThread::Id armed = 0;
    uint64_t generation = 0;   // bumps on every re-arm so stale fires are dropped
    Clock::time_point next;
    std::shared_ptr<Block> handler;
    Block cancelHandler;

    void armLocked(Clock::time_point when) {
        disarmLocked();
        next = when;
        uint64_t gen = ++generation;
        armed = TimerThread::instance().schedule(
            when, [weak = weak_from_this(), gen] {
                if (auto self = weak.lock()) self->fired(gen);
            });
    }

    void disarmLocked() {
        if (armed) TimerThread::instance().cancel(armed);
        armed = 0;
    }

    void fired(uint64_t gen) {
        std::shared_ptr<Block> h;
        {
            std::lock_guard lock(mutex);
            if (gen != generation || cancelled || suspendCount > 0) return;
            armed = 0;
            if (interval > Duration::zero()) {
                // Missed beats are not made up: the next one is one interval
                // after the later of the planned time and now.
                auto planned = next + interval;
                auto now = Clock::now();
                armLocked(planned > now ? planned : now + interval);
            }
            if (firePending) return;
            firePending = true;
            h = handler;
        }
        queue->async([self = shared_from_this(), h] {
            {
                std::lock_guard lock(self->mutex);
                self->firePending = false;
                if (self->cancelled) return;
            }
            if (h && *h) (*h)();
        });
    }
};

TimerSource::TimerSource() : impl_(std::make_shared<Impl>()) {}
TimerSource::~TimerSource() {
    // A fire already in flight keeps the state alive; marking it cancelled
    // stops that fire from running the handler or arming the next one.
    std::lock_guard lock(impl_->mutex);
    impl_->cancelled = true;
    ++impl_->generation;
    impl_->disarmLocked();
}

std::shared_ptr<TimerSource> TimerSource::create(QueuePtr queue) {
    if (!queue) return nullptr;
    auto t = std::shared_ptr<TimerSource>(new TimerSource());
    t->impl_->queue = std::move(queue);
    return t;
}

void TimerSource::setTimer(Duration start, Duration interval, Duration /*leeway*/) {
    std::lock_guard lock(impl_->mutex);
    impl_->start = start;
    impl_->interval = interval;
    if (!impl_->cancelled && impl_->suspendCount == 0) impl_->armLocked(deadlineAfter(start));
}

void TimerSource::setEventHandler(Block handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->handler = std::make_shared<Block>(std::move(handler));
}

void TimerSource::setCancelHandler(Block handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->cancelHandler = std::move(handler);
}

void TimerSource::resume() {
    std::lock_guard lock(impl_->mutex);
    if (impl_->cancelled || impl_->suspendCount == 0) return;
    if (--impl_->suspendCount == 0) impl_->armLocked(deadlineAfter(impl_->start));
}

void TimerSource::suspend() {
    std::lock_guard lock(impl_->mutex);
    if (impl_->cancelled) return;
    if (impl_->suspendCount++ == 0) {
        impl_->disarmLocked();
        ++impl_->generation;
    }
}

void TimerSource::cancel() {
    Block onCancel;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->cancelled) return;
        impl_->cancelled = true;
        impl_->disarmLocked();
        ++impl_->generation;
        onCancel = std::move(impl_->cancelHandler);
    }
    if (onCancel) impl_->queue->async(std::move(onCancel));
}

bool TimerSource::isCancelled() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->cancelled;
}

// ---- MemoryPressureSource -------------------------------------------------

std::shared_ptr<MemoryPressureSource> MemoryPressureSource::create(QueuePtr queue,
                                                                   unsigned levelMask) {
    if (!queue) return nullptr;
    auto s = std::shared_ptr<MemoryPressureSource>(new MemoryPressureSource());
    s->queue_ = std::move(queue);
    s->mask_ = levelMask;
    return s;
}

void MemoryPressureSource::setEventHandler(std::function<void(Level)> handler) {
    handler_ = std::make_shared<std::function<void(Level)>>(std::move(handler));
}

void MemoryPressureSource::resume() { active_ = !cancelled_; }
void MemoryPressureSource::cancel() {
    cancelled_ = true;
    active_ = false;
}

void MemoryPressureSource::simulate(Level level) {
    if (!active_ || !(mask_ & level) || !handler_) return;
    queue_->async([h = handler_, level] {
        if (*h) (*h)(level);
    });
}

// ---- misc -----------------------------------------------------------------

size_t workerThreadCount() { return Pool::instance().threadCount(); }

BlockingScope::BlockingScope() : onWorker_(t_isWorker) {
    if (onWorker_) Pool::instance().enterBlocking();
}

BlockingScope::~BlockingScope() {
    if (onWorker_) Pool::instance().leaveBlocking();
}

}  // namespace qv::dispatch
