#include "Dispatch.h"

#include <fcntl.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qv::dispatch {

namespace detail {

// What the pool and a serial queue's turn run as one unit: a serial queue's
// turn, or one block of a concurrent queue. Linked intrusively, so handing
// one over allocates nothing.
struct Runnable {
    Runnable* next = nullptr;
    virtual void run() = 0;

protected:
    ~Runnable() = default;
};

}  // namespace detail

using detail::Runnable;

namespace {

using Clock = std::chrono::steady_clock;

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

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
                    cpuRelax();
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

// A FIFO that grows by doubling. It halves again each time it runs empty
// after a fill that used under a quarter of it: a queue that keeps taking
// bursts keeps its buffer, one that took a single burst gives it back over
// its next quiet turns.
template <class T>
class Ring {
public:
    bool empty() const { return head_ == tail_; }
    size_t size() const { return tail_ - head_; }
    T& front() { return at(0); }
    T& at(size_t i) { return buffer_[(head_ + uint32_t(i)) & (capacity_ - 1)]; }

    void push_back(T&& value) {
        if (size() == capacity_) grow();
        buffer_[tail_++ & (capacity_ - 1)] = std::move(value);
        peak_ = std::max(peak_, tail_ - head_);
    }

    T pop_front() {
        T value = std::exchange(front(), T{});
        if (++head_ == tail_) {
            head_ = tail_ = 0;
            if (capacity_ > kMinCapacity && peak_ < capacity_ / 4) {
                capacity_ /= 2;
                buffer_ = std::make_unique<T[]>(capacity_);
            }
            peak_ = 0;
        }
        return value;
    }

private:
    void grow() {
        const uint32_t count = tail_ - head_;
        const uint32_t capacity = capacity_ ? capacity_ * 2 : kMinCapacity;
        auto bigger = std::make_unique<T[]>(capacity);
        for (uint32_t i = 0; i < count; ++i) bigger[i] = std::move(at(i));
        buffer_ = std::move(bigger);
        capacity_ = capacity;
        head_ = 0;
        tail_ = count;
    }

    static constexpr uint32_t kMinCapacity = 8;
    std::unique_ptr<T[]> buffer_;
    uint32_t head_ = 0, tail_ = 0, capacity_ = 0;  // wrap around consistently
    uint32_t peak_ = 0;                            // most held since last empty
};

// The queues a thread holds now. Each frame is a queue whose block runs on
// this thread, which holds that queue's whole target chain with it; frames
// nest when a block calls sync.
struct Frame {
    const Queue::Impl* queue;
    bool barrier;  // a concurrent queue held for a barrier block: held alone
    const Frame* prev;
};

thread_local const Frame* t_frame = nullptr;

class FrameScope {
public:
    FrameScope(const Queue::Impl* queue, bool barrier) : frame_{queue, barrier, t_frame} {
        t_frame = &frame_;
    }
    ~FrameScope() { t_frame = frame_.prev; }
    FrameScope(const FrameScope&) = delete;
    FrameScope& operator=(const FrameScope&) = delete;

private:
    Frame frame_;
};

// One pool thread's slot. The counters are the watchdog's view of it.
struct alignas(64) PoolWorker {
    std::atomic<uint64_t> started{0};  // tasks begun
    std::atomic<bool> busy{false};     // inside a task now
    std::atomic<int> blocking{0};      // inside a BlockingScope now
    std::atomic<pid_t> tid{0};
    size_t home = 0;  // its own run queue
    // Guarded by the pool's spawn mutex.
    bool used = false;
    pthread_t thread{};
    uint64_t seenStarted = 0;
    int64_t seenCpu = 0;
    uint32_t idleWaits = 0;  // waits in a row that found no work
    // Guarded by the pool's sleep mutex.
    bool woken = false;
    std::condition_variable wake;
};

thread_local PoolWorker* t_worker = nullptr;

// CPU time the thread has used, or -1 when the system cannot tell.
int64_t threadCpuNanos(pthread_t thread) {
    clockid_t clock;
    timespec ts{};
    if (pthread_getcpuclockid(thread, &clock) != 0 || clock_gettime(clock, &ts) != 0) return -1;
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Whether the thread sleeps in the kernel now (on a lock, a timer, I/O), as
// opposed to running or waiting for a CPU on a loaded machine.
bool threadSleeps(pid_t tid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", int(tid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char line[256];
    const ssize_t n = ::read(fd, line, sizeof line - 1);
    ::close(fd);
    if (n <= 0) return false;
    line[n] = 0;
    // "tid (name) S ...": the name may hold anything, the state follows its last ')'.
    const char* name = std::strrchr(line, ')');
    return name && name[1] == ' ' && (name[2] == 'S' || name[2] == 'D');
}

// The worker pool every queue finally runs on: a core of threads (one per
// CPU, at least four) plus helpers lent while workers sit blocked, at most
// kMaxHelpers of them; helpers leave again after a while idle, core workers
// after a longer while, and the next burst brings them back.
//
// Each worker has its own run queue and takes from the others when its own
// is empty, so submitters and workers rarely meet on one lock. Threads
// outside the pool spread what they submit over the run queues in turn.
class Pool {
public:
    static Pool& instance() {
        // Never destroyed: detached workers may still touch it at exit.
        static Pool* pool = new Pool();
        return *pool;
    }

    void submit(Runnable* task) {
        queues_[pickQueue()].push(task);
        // The run queue's size is stored and the counts read in one total
        // order; a worker giving up (searching_, sleeping_) updates its count
        // and then reads the sizes. So either it sees the task or we see it.
        if (searching_.load() == 0) bringHelp();
    }

    bool hasQueuedWork() const {
        for (const auto& q : queues_) {
            if (q.size.load() > 0) return true;
        }
        return false;
    }

    void enterBlocking(PoolWorker& worker) {
        worker.blocking.fetch_add(1, std::memory_order_relaxed);
        blocked_.fetch_add(1);
        // Lend a thread now rather than at the watchdog's next look.
        if (searching_.load() == 0 && hasQueuedWork()) bringHelp();
    }

    void leaveBlocking(PoolWorker& worker) {
        blocked_.fetch_sub(1);
        worker.blocking.fetch_sub(1, std::memory_order_relaxed);
    }

    size_t threadCount() const { return threads_.load(); }

private:
    struct alignas(64) RunQueue {
        SpinLock lock;
        Runnable* head = nullptr;
        Runnable* tail = nullptr;
        alignas(64) std::atomic<size_t> size{0};  // read without the lock as a hint

        void push(Runnable* task) {
            task->next = nullptr;
            std::lock_guard guard(lock);
            if (tail) {
                tail->next = task;
            } else {
                head = task;
            }
            tail = task;
            size.store(size.load(std::memory_order_relaxed) + 1);  // see submit()
        }

        Runnable* pop() {
            std::lock_guard guard(lock);
            Runnable* task = head;
            if (!task) return nullptr;
            head = task->next;
            if (!head) tail = nullptr;
            size.store(size.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
            return task;
        }
    };

    Pool()
        : core_(std::max<size_t>(4, std::thread::hardware_concurrency())),
          maxThreads_(core_ + kMaxHelpers),
          maxSearchers_(std::clamp<int>(int(core_ / 2), 1, 4)),
          queues_(core_),
          workers_(std::make_unique<PoolWorker[]>(maxThreads_)) {
        sleepers_.reserve(maxThreads_);
        std::thread([this] { watchdogLoop(); }).detach();
    }

    // Work is queued and nobody is looking for it: wake a sleeper; with none,
    // start a thread while fewer than the core pool can run, and have the
    // watchdog look after work that stops moving.
    void bringHelp() {
        if (sleeping_.load() > 0) {
            wakeOne();
            return;
        }
        if (runnable() < core_) {
            std::lock_guard lock(spawnMutex_);
            if (runnable() < core_) spawnLocked();
        }
        armWatchdog();
    }

    size_t runnable() const {
        const size_t threads = threads_.load(), blocked = blocked_.load();
        return threads > blocked ? threads - blocked : 0;
    }

    size_t pickQueue() const {
        if (const PoolWorker* worker = t_worker) return worker->home;
        thread_local size_t next = std::hash<std::thread::id>{}(std::this_thread::get_id());
        return next++ % queues_.size();
    }

    // The worker's own run queue first; every kLookAroundEvery rounds
    // another one first, so work there never waits long behind a worker
    // stuck in a block while the others are busy with their own queues.
    Runnable* take(size_t home, uint32_t round) {
        const size_t n = queues_.size();
        size_t first = home;
        if (round % kLookAroundEvery == 0 && n > 1) {
            first = (home + 1 + (round / kLookAroundEvery) % (n - 1)) % n;
        }
        for (size_t i = 0; i < n; ++i) {
            RunQueue& q = queues_[(first + i) % n];
            if (q.size.load(std::memory_order_relaxed) == 0) continue;
            if (Runnable* task = q.pop()) return task;
        }
        return nullptr;
    }

    // A few idle workers poll before sleeping: under steady load they take
    // new work without a sleep and a wake per block.
    Runnable* search(size_t home) {
        if (searching_.fetch_add(1) >= maxSearchers_) {
            searching_.fetch_sub(1);
            return take(home, 1);
        }
        Runnable* task = nullptr;
        const auto until = Clock::now() + kSearchTime;
        for (int i = 1; !(task = take(home, 1)); ++i) {
            if (i % 32 == 0) {
                if (Clock::now() > until) break;
                std::this_thread::yield();
            } else {
                cpuRelax();
            }
        }
        // The last searcher to find work brings in another while work piles
        // up: submitters saw it searching and left the rest to it.
        if (searching_.fetch_sub(1) == 1 && task) bringHelpIfQueued();
        return task;
    }

    void bringHelpIfQueued() {
        if (hasQueuedWork()) bringHelp();
    }

    void wakeOne() {
        // Those already woken and not yet up cover the queued work.
        if (sleeping_.load() <= wakesPending_.load()) return;
        std::lock_guard lock(sleepMutex_);
        if (sleepers_.empty()) return;
        // The latest sleeper: the others stay asleep while a lighter load
        // does not need them, and in time leave.
        PoolWorker* worker = sleepers_.back();
        sleepers_.pop_back();
        worker->woken = true;
        wakesPending_.fetch_add(1);
        worker->wake.notify_one();
    }

    // Returns false when the worker leaves: a helper after one wait that
    // found no work, any worker after kCoreIdleWaits of them in a row.
    bool sleep(PoolWorker& self) {
        std::unique_lock lock(sleepMutex_);
        sleeping_.fetch_add(1);
        if (hasQueuedWork()) {  // see submit()
            sleeping_.fetch_sub(1);
            return true;
        }
        self.woken = false;
        // One back from an idle wait goes under the others, so it stays idle.
        sleepers_.insert(self.idleWaits > 0 ? sleepers_.begin() : sleepers_.end(), &self);
        const bool woken = self.wake.wait_for(lock, kRetireAfter, [&self] { return self.woken; });
        sleeping_.fetch_sub(1);
        if (woken) {
            wakesPending_.fetch_sub(1);
        } else {
            std::erase(sleepers_, &self);
        }
        if (woken || hasQueuedWork()) {
            self.idleWaits = 0;
            return true;
        }
        lock.unlock();
        std::lock_guard spawn(spawnMutex_);
        if (runnable() <= core_ && ++self.idleWaits < kCoreIdleWaits) return true;
        self.used = false;
        threads_.fetch_sub(1);
        if (hasQueuedWork() && runnable() < core_) {
            // Work came while this one was leaving and saw no room for a new thread.
            self.used = true;
            threads_.fetch_add(1);
            self.idleWaits = 0;
            return true;
        }
        return false;
    }

    void workerLoop(PoolWorker& self) {
        t_worker = &self;
        self.tid.store(gettid());
        pthread_setname_np(pthread_self(), "qv.worker");
        bool woken = false;
        for (uint32_t round = 1;; ++round) {
            Runnable* task = take(self.home, round);
            if (!task) task = search(self.home);
            if (!task) {
                if (!sleep(self)) return;
                woken = true;
                continue;
            }
            // Woken for work that piled up: wake the next one in turn, so
            // the pool grows to the load one wake at a time.
            if (woken && searching_.load() == 0) bringHelpIfQueued();
            woken = false;
            self.started.store(self.started.load(std::memory_order_relaxed) + 1,
                               std::memory_order_relaxed);
            self.busy.store(true, std::memory_order_relaxed);
            task->run();
            self.busy.store(false, std::memory_order_relaxed);
        }
    }

    bool spawnLocked() {
        if (threads_.load() >= maxThreads_) return false;
        size_t slot = 0;
        while (workers_[slot].used) ++slot;
        PoolWorker& worker = workers_[slot];
        worker.used = true;
        worker.home = slot % queues_.size();
        worker.seenStarted = worker.started.load();
        worker.idleWaits = 0;
        worker.seenCpu = 0;
        worker.tid.store(0);
        threads_.fetch_add(1);
        try {
            std::thread thread([this, &worker] { workerLoop(worker); });
            worker.thread = thread.native_handle();
            thread.detach();
        } catch (const std::system_error&) {
            // Out of threads: the pool goes on with those it has.
            worker.used = false;
            threads_.fetch_sub(1);
            return false;
        }
        return true;
    }

    void armWatchdog() {
        if (watchArmed_.load() || watchArmed_.exchange(true)) return;
        std::lock_guard lock(watchMutex_);
        watchCv_.notify_one();
    }

    // Looks at the pool every kStallTime while work is queued with every
    // worker busy, and lends threads for workers stuck in a block.
    void watchdogLoop() {
        pthread_setname_np(pthread_self(), "qv.watchdog");
        for (;;) {
            {
                std::unique_lock lock(watchMutex_);
                watchCv_.wait(lock, [this] { return watchArmed_.load(); });
            }
            std::this_thread::sleep_for(kStallTime);
            if (!hasQueuedWork()) {
                watchArmed_.store(false);
                // Work submitted meanwhile either sees the flag down and
                // arms again, or is seen here.
                if (!hasQueuedWork()) continue;
                watchArmed_.store(true);
            }
            lendForStuckWorkers();
        }
    }

    // A worker that stayed in one block since the last look, used next to no
    // CPU and sleeps in the kernel now is blocked in it (a lock, a sleep, a
    // call that waits) outside any BlockingScope; one merely starved of CPU
    // is not. While work is queued and nobody is idle, threads are added
    // until as many run as the core pool has.
    void lendForStuckWorkers() {
        std::lock_guard lock(spawnMutex_);
        size_t stuck = 0;
        for (size_t i = 0; i < maxThreads_; ++i) {
            PoolWorker& w = workers_[i];
            if (!w.used) continue;
            const uint64_t started = w.started.load(std::memory_order_relaxed);
            const bool busy = w.busy.load(std::memory_order_relaxed);
            const int64_t cpu = busy ? threadCpuNanos(w.thread) : 0;
            if (busy && started == w.seenStarted && w.blocking.load() == 0 && cpu >= 0 &&
                cpu - w.seenCpu < kStuckCpu.count() && threadSleeps(w.tid.load())) {
                ++stuck;
            }
            w.seenStarted = started;
            w.seenCpu = cpu;
        }
        if (searching_.load() > 0 || sleeping_.load() > 0) return;
        for (size_t running = runnable() - std::min(stuck, runnable()); running < core_;
             ++running) {
            if (!spawnLocked()) break;
        }
    }

    static constexpr auto kSearchTime = std::chrono::microseconds(50);
    static constexpr auto kRetireAfter = std::chrono::seconds(2);
    static constexpr uint32_t kCoreIdleWaits = 5;
    static constexpr auto kStallTime = std::chrono::milliseconds(2);
    static constexpr auto kStuckCpu = std::chrono::nanoseconds(kStallTime) / 8;
    static constexpr uint32_t kLookAroundEvery = 32;
    static constexpr size_t kMaxHelpers = 256;

    const size_t core_;
    const size_t maxThreads_;
    const int maxSearchers_;
    std::vector<RunQueue> queues_;
    std::unique_ptr<PoolWorker[]> workers_;

    std::atomic<int> searching_{0};
    std::atomic<size_t> sleeping_{0};
    std::atomic<size_t> wakesPending_{0};  // taken off sleepers_, not yet awake
    std::mutex sleepMutex_;
    std::vector<PoolWorker*> sleepers_;  // waiting on their own wake, latest last

    std::mutex spawnMutex_;  // guards starting and retiring threads
    std::atomic<size_t> threads_{0};
    std::atomic<size_t> blocked_{0};

    std::atomic<bool> watchArmed_{false};
    std::mutex watchMutex_;
    std::condition_variable watchCv_;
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

// A caller of `sync` waiting for its turn on one queue after another of the
// target chain. Whoever gives a turn up hands it over here; the caller then
// runs on its own thread, so getting a turn never takes a pool thread.
struct SyncWaiter {
    std::atomic<uint32_t> grants{0};
    uint32_t awaited = 0;     // the caller's own count of turns asked for
    bool drainAhead = false;  // set before each grant: blocks ahead are the caller's to run

    void grant(bool ahead) {
        drainAhead = ahead;
        grants.fetch_add(1, std::memory_order_release);
        grants.notify_all();
    }

    // Returns whether blocks queued ahead of the caller are left to it.
    bool awaitGrant() {
        const uint32_t want = ++awaited;
        // The turn usually comes within microseconds, far less than a futex
        // sleep and wake cost: spin a little first.
        for (int i = 0; i < 2000; ++i) {
            if (grants.load(std::memory_order_acquire) >= want) return drainAhead;
            cpuRelax();
        }
        BlockingScope blocking;
        for (uint32_t seen = grants.load(std::memory_order_acquire); seen < want;
             seen = grants.load(std::memory_order_acquire)) {
            grants.wait(seen, std::memory_order_acquire);
        }
        return drainAhead;
    }
};

using WaiterPtr = std::shared_ptr<SyncWaiter>;

}  // namespace

struct alignas(64) Queue::Impl final : Runnable {
    // One entry of a queue: a block, a turn or block handed in by a queue
    // that targets this one, or the mark of a sync caller.
    struct Item {
        Block block;
        Runnable* runnable = nullptr;
        WaiterPtr waiter;
        bool barrier = false;

        void run() {
            if (runnable) {
                runnable->run();
            } else {
                block();
            }
        }
    };

    // One block of a concurrent queue on its way through the target.
    struct Task final : Runnable {
        Task(Impl* q, Item i) : queue(q), item(std::move(i)) {}
        void run() override;

        Impl* queue;
        Item item;
    };

    // How the calling thread holds a queue.
    enum class Hold { None, Shared, Alone };

    // First, in one cache line with the intrusive link, what every block
    // submitted and every turn touches.
    mutable SpinLock lock;
    bool owned = false;           // serial: a drain or a sync caller holds the turn
    bool queued = false;          // serial: the turn waits in the target's run queue
    bool barrierRunning = false;  // concurrent
    // Every QueuePtr is gone while work was left: the queue ends once idle,
    // so queued work keeps it alive without a reference count per block.
    bool orphaned = false;
    QueueKind kind = QueueKind::Serial;
    Ring<Item> items;
    Impl* up = nullptr;  // the target's, null for the worker pool

    size_t waiters = 0;  // sync callers' marks among the items
    size_t running = 0;  // concurrent
    size_t pumping = 0;  // concurrent: threads inside pump(); the queue must not end under them
    size_t delayed = 0;  // blocks from after() not yet due
    std::string label;
    QueuePtr target;  // keeps `up` alive
    Queue* owner = nullptr;

    mutable std::mutex specificsMutex;
    std::unordered_map<const void*, void*> specifics;

    bool idleLocked() const {
        if (delayed > 0 || !items.empty()) return false;
        return kind == QueueKind::Serial ? !owned && !queued
                                         : running == 0 && !barrierRunning && pumping == 0;
    }

    // The deleter of every QueuePtr.
    static void release(Queue* queue) {
        Impl& impl = *queue->impl_;
        {
            std::lock_guard guard(impl.lock);
            if (!impl.idleLocked()) {
                impl.orphaned = true;
                return;
            }
        }
        delete queue;
    }

    // Hands one unit of work to whatever this queue runs on.
    void submitToTarget(Runnable* work) {
        if (up) {
            up->enqueue(Item{nullptr, work, nullptr, false});
        } else {
            Pool::instance().submit(work);
        }
    }

    // `due`: a block from after() whose time came.
    void enqueue(Item item, bool due = false) {
        if (kind == QueueKind::Concurrent) {
            {
                std::lock_guard guard(lock);
                items.push_back(std::move(item));
                if (due) --delayed;
                ++pumping;
            }
            pump();
            return;
        }
        {
            std::lock_guard guard(lock);
            items.push_back(std::move(item));
            if (due) --delayed;
            if (owned || queued) return;
            queued = true;
        }
        submitToTarget(this);
    }

    void after(Clock::time_point when, Block block) {
        {
            std::lock_guard guard(lock);
            ++delayed;
        }
        TimerThread::instance().schedule(when, [this, b = std::move(block)]() mutable {
            enqueue(Item{std::move(b), nullptr, nullptr, false}, true);
        });
    }

    // ---- serial queues

    // The serial queue's turn, from the pool or from the target's turn.
    void run() override {
        {
            std::unique_lock guard(lock);
            queued = false;
            // Taken meanwhile by a sync caller, which runs what is queued.
            if (owned || items.empty()) {
                const bool end = orphaned && idleLocked();
                guard.unlock();
                if (end) delete owner;
                return;
            }
            owned = true;
        }
        FrameScope frame(this, false);
        Item batch[kBatch];
        for (size_t ran = 0;;) {
            const size_t n = takeBatch(batch);
            if (n == 0) break;
            runBatch(batch, n);
            ran += n;
            // Give the other queues of the target, or of the pool, a turn.
            if (ran >= kTurnBudget && (target || Pool::instance().hasQueuedWork())) break;
        }
        handOver();
    }

    // Takes the blocks up to the next sync caller's mark, at most kBatch.
    size_t takeBatch(Item* batch) {
        std::lock_guard guard(lock);
        size_t n = 0;
        while (n < kBatch && !items.empty() && !items.front().waiter)
            batch[n++] = items.pop_front();
        return n;
    }

    static void runBatch(Item* batch, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            batch[i].run();
            batch[i] = Item{};
        }
    }

    // Gives up the turn this thread holds: to the sync caller next in line;
    // to the first sync caller in line when blocks come before it, which it
    // then runs on its own thread; else back to the target when blocks wait.
    void handOver() {
        WaiterPtr next;
        bool ahead = false;
        {
            std::unique_lock guard(lock);
            if (items.empty()) {
                owned = false;
                const bool end = orphaned && idleLocked();
                guard.unlock();
                if (end) delete owner;
                return;
            }
            if (items.front().waiter) {
                next = items.pop_front().waiter;
                --waiters;
            } else if (waiters > 0) {
                for (size_t i = 0; !next; ++i) next = items.at(i).waiter;
                ahead = true;
            } else {
                owned = false;
                if (queued) return;
                queued = true;
            }
        }
        if (next) {
            next->grant(ahead);
        } else {
            submitToTarget(this);
        }
    }

    // Makes a sync caller the holder of the turn. Returns true when blocks
    // queued ahead of it are left for it to run.
    bool acquireSerial(WaiterPtr& waiter) {
        if (tryAcquireIdleSerial()) return false;
        if (!waiter) waiter = std::make_shared<SyncWaiter>();
        {
            std::lock_guard guard(lock);
            if (!owned && items.empty()) {
                owned = true;
                return false;
            }
            items.push_back(Item{nullptr, nullptr, waiter, false});
            ++waiters;
            // The turn is free (its drain still waits in the target): the
            // caller takes it and runs what is ahead on its own thread.
            if (!owned) {
                owned = true;
                return true;
            }
        }
        return waiter->awaitGrant();
    }

    bool tryAcquireIdleSerial() {
        std::lock_guard guard(lock);
        if (owned || !items.empty()) return false;
        owned = true;
        return true;
    }

    // The sync caller holding the turn runs the blocks ahead of its mark.
    void drainAhead() {
        FrameScope frame(this, false);
        Item batch[kBatch];
        for (size_t n; (n = takeBatch(batch)) > 0;) runBatch(batch, n);
        std::lock_guard guard(lock);
        assert(!items.empty() && items.front().waiter);
        items.pop_front();
        --waiters;
    }

    // ---- concurrent queues

    // Starts every block allowed to run now, and grants waiting sync callers
    // their place the same way. The caller counted itself in `pumping` under
    // the lock it last held; pump() counts it out.
    void pump() {
        for (;;) {
            Item item;
            {
                std::unique_lock guard(lock);
                if (items.empty() || barrierRunning || (items.front().barrier && running > 0)) {
                    --pumping;
                    const bool end = orphaned && idleLocked();
                    guard.unlock();
                    if (end) delete owner;
                    return;
                }
                if (items.front().barrier) {
                    barrierRunning = true;
                } else {
                    ++running;
                }
                item = items.pop_front();
                if (item.waiter) --waiters;
            }
            if (item.waiter) {
                item.waiter->grant(false);
            } else {
                submitToTarget(new Task(this, std::move(item)));
            }
        }
    }

    void finishConcurrent(bool barrier) {
        {
            std::unique_lock guard(lock);
            if (barrier) {
                barrierRunning = false;
            } else {
                --running;
            }
            if (orphaned && idleLocked()) {
                guard.unlock();
                delete owner;
                return;
            }
            ++pumping;
        }
        pump();
    }

    void acquireConcurrent(WaiterPtr& waiter, bool barrier) {
        {
            std::lock_guard guard(lock);
            if (!barrierRunning && items.empty() && (!barrier || running == 0)) {
                if (barrier) {
                    barrierRunning = true;
                } else {
                    ++running;
                }
                return;
            }
        }
        if (!waiter) waiter = std::make_shared<SyncWaiter>();
        {
            std::lock_guard guard(lock);
            items.push_back(Item{nullptr, nullptr, waiter, barrier});
            ++waiters;
            ++pumping;
        }
        pump();
        waiter->awaitGrant();
    }

    // ---- sync

    Hold holdOfCaller() const {
        Hold hold = Hold::None;
        for (const Frame* f = t_frame; f; f = f->prev) {
            for (const Impl* q = f->queue; q; q = q->up) {
                if (q != this) continue;
                if (kind == QueueKind::Serial || (q == f->queue && f->barrier)) return Hold::Alone;
                hold = Hold::Shared;
            }
        }
        return hold;
    }

    // Takes the turn on `level` and on every queue above it below `held`,
    // then runs what was queued ahead of the caller, the top queue first.
    static void acquireChain(Impl* level, const Impl* held, WaiterPtr& waiter, bool barrier) {
        const bool ahead = level->kind == QueueKind::Serial
                               ? level->acquireSerial(waiter)
                               : (level->acquireConcurrent(waiter, barrier), false);
        if (level->up && level->up != held) acquireChain(level->up, held, waiter, false);
        if (ahead) level->drainAhead();
    }

    void releaseChain(const Impl* held, bool barrier) {
        for (Impl *q = this, *next; q && q != held; q = next, barrier = false) {
            next = q->up;  // a queue whose last reference went ends on release
            if (q->kind == QueueKind::Serial) {
                q->handOver();
            } else {
                q->finishConcurrent(barrier);
            }
        }
    }

    void runSync(const Block& block, bool barrier) {
        if (!block) return;
        barrier = barrier && kind == QueueKind::Concurrent;
        // The first queue of the chain this thread holds already, and
        // whether it holds one of them alone: then nothing below it can run
        // anywhere else meanwhile, and waiting for a turn would wait for this
        // very thread.
        const Impl* held = nullptr;
        bool alone = false;
        const Hold own = holdOfCaller();
        for (const Impl* q = this; q && !alone; q = q->up) {
            const Hold hold = q == this ? own : q->holdOfCaller();
            if (hold == Hold::None) continue;
            if (!held) held = q;
            alone = hold == Hold::Alone;
        }
        if (barrier && own == Hold::Shared) {
#ifndef NDEBUG
            std::fprintf(stderr,
                         "qv.dispatch: barrierSync on \"%s\" from a block running on that queue "
                         "can never run alone\n",
                         label.c_str());
            std::abort();
#endif
        }
        if (held == this || alone) {
            FrameScope frame(this, barrier);
            block();
            return;
        }
        WaiterPtr waiter;
        acquireChain(this, held, waiter, barrier);
        struct Release {
            Impl* queue;
            const Impl* held;
            bool barrier;
            ~Release() { queue->releaseChain(held, barrier); }
        } release{this, held, barrier};
        FrameScope frame(this, barrier);
        block();
    }

    static constexpr size_t kBatch = 16;
    static constexpr size_t kTurnBudget = 64;
};

void Queue::Impl::Task::run() {
    const bool barrier = item.barrier;
    {
        FrameScope frame(queue, barrier);
        item.run();
        item = Item{};
    }
    queue->finishConcurrent(barrier);
    delete this;
}

Queue::Queue(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->owner = this; }

Queue::~Queue() = default;

QueuePtr Queue::create(std::string label, QueueKind kind, QueuePtr target) {
    auto impl = std::make_unique<Impl>();
    impl->label = std::move(label);
    impl->kind = kind;
    impl->target = std::move(target);
    if (impl->target) impl->up = impl->target->impl_.get();
    return QueuePtr(new Queue(std::move(impl)), &Impl::release);
}

QueuePtr Queue::global() {
    static QueuePtr* q = new QueuePtr(create("qv.dispatch.global", QueueKind::Concurrent));
    return *q;
}

QueuePtr Queue::main() {
    static QueuePtr* q = new QueuePtr(create("qv.dispatch.main"));
    return *q;
}

const std::string& Queue::label() const { return impl_->label; }
QueueKind Queue::kind() const { return impl_->kind; }
QueuePtr Queue::target() const { return impl_->target; }

void Queue::async(Block block) {
    if (!block) return;
    impl_->enqueue(Impl::Item{std::move(block), nullptr, nullptr, false});
}

void Queue::barrierAsync(Block block) {
    if (!block) return;
    impl_->enqueue(
        Impl::Item{std::move(block), nullptr, nullptr, impl_->kind == QueueKind::Concurrent});
}

void Queue::sync(const Block& block) { impl_->runSync(block, false); }

void Queue::barrierSync(const Block& block) { impl_->runSync(block, true); }

void Queue::after(Duration delay, Block block) {
    if (!block) return;
    if (delay <= Duration::zero()) {
        async(std::move(block));
        return;
    }
    impl_->after(deadlineAfter(delay), std::move(block));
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
    if (!t_frame) return nullptr;
    for (const Impl* q = t_frame->queue; q; q = q->up) {
        if (void* v = q->owner->specific(key)) return v;
    }
    return nullptr;
}

Queue* Queue::current() { return t_frame ? t_frame->queue->owner : nullptr; }

bool Queue::isCurrent() const {
    if (!t_frame) return false;
    for (const Impl* q = t_frame->queue; q; q = q->up) {
        if (q == impl_.get()) return true;
    }
    return false;
}

size_t Queue::pendingCount() const {
    std::lock_guard lock(impl_->lock);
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

BlockingScope::BlockingScope() : onWorker_(t_worker != nullptr) {
    if (onWorker_) Pool::instance().enterBlocking(*t_worker);
}

BlockingScope::~BlockingScope() {
    if (onWorker_) Pool::instance().leaveBlocking(*t_worker);
}

}  // namespace qv::dispatch
