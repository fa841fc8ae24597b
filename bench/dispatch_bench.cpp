// Dispatch throughput and latency beside a plain mutex-and-condition-variable
// work queue with one consumer thread, the baseline the queues must not trail.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "Dispatch.h"

using namespace qv::dispatch;

namespace {

class BaselineQueue {
public:
    BaselineQueue() : thread_([this] { run(); }) {}
    ~BaselineQueue() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        cv_.notify_one();
        thread_.join();
    }
    void async(std::function<void()> f) {
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(f));
        }
        cv_.notify_one();
    }
    void sync(const std::function<void()>& f) {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        async([&] {
            f();
            std::lock_guard lock(m);
            done = true;
            cv.notify_one();
        });
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return done; });
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            cv_.wait(lock, [this] { return stop_ || !tasks_.empty(); });
            if (tasks_.empty()) return;
            auto f = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            f();
            lock.lock();
        }
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;
    bool stop_ = false;
    std::thread thread_;
};

constexpr int kBatch = 10000;

// The block every async benchmark runs: counts, and the last one of a batch
// lets the producer go on. The same block on one queue and on many keeps the
// ratio about the queues, not about the block.
struct BatchBlock {
    std::atomic<int> done{0};
    Semaphore finished;

    void run() {
        if (done.fetch_add(1, std::memory_order_relaxed) + 1 == kBatch) finished.signal();
    }
    void wait() {
        finished.wait();
        done.store(0);
    }
};

void BM_Baseline_AsyncOneQueue(benchmark::State& state) {
    BaselineQueue q;
    BatchBlock batch;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) q.async([&] { batch.run(); });
        batch.wait();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_Dispatch_AsyncOneSerialQueue(benchmark::State& state) {
    auto q = Queue::create("bench.serial");
    BatchBlock batch;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) q->async([&] { batch.run(); });
        batch.wait();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

// Each queue gets one block in turn, so nearly every block finds its queue
// idle and has to schedule it on the pool: the worst case for submission.
void BM_Dispatch_AsyncOver1000Queues(benchmark::State& state) {
    std::vector<QueuePtr> queues;
    for (int i = 0; i < 1000; ++i) queues.push_back(Queue::create("bench.many"));
    BatchBlock batch;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) queues[i % queues.size()]->async([&] { batch.run(); });
        batch.wait();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

// The same spread, each block tracked by a group as callers often do (a
// wrapper allocation and two shared counter updates more per block).
void BM_Dispatch_AsyncOver1000QueuesInGroup(benchmark::State& state) {
    std::vector<QueuePtr> queues;
    for (int i = 0; i < 1000; ++i) queues.push_back(Queue::create("bench.many"));
    std::atomic<int> counter{0};
    for (auto _ : state) {
        Group group;
        for (int i = 0; i < kBatch; ++i)
            group.async(queues[i % queues.size()], [&] { counter.fetch_add(1, std::memory_order_relaxed); });
        group.wait();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_Baseline_SyncRoundTrip(benchmark::State& state) {
    BaselineQueue q;
    int x = 0;
    for (auto _ : state) q.sync([&] { benchmark::DoNotOptimize(++x); });
    state.SetItemsProcessed(state.iterations());
}

void BM_Dispatch_SyncRoundTripIdleQueue(benchmark::State& state) {
    auto q = Queue::create("bench.sync");
    int x = 0;
    for (auto _ : state) q->sync([&] { benchmark::DoNotOptimize(++x); });
    state.SetItemsProcessed(state.iterations());
}

// A sync that has to wait behind queued work and take the hand-off path.
void BM_Dispatch_SyncRoundTripBusyQueue(benchmark::State& state) {
    auto q = Queue::create("bench.sync.busy");
    int x = 0;
    for (auto _ : state) {
        q->async([] {});
        q->sync([&] { benchmark::DoNotOptimize(++x); });
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Baseline_SyncRoundTripBusyQueue(benchmark::State& state) {
    BaselineQueue q;
    int x = 0;
    for (auto _ : state) {
        q.async([] {});
        q.sync([&] { benchmark::DoNotOptimize(++x); });
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_Baseline_AsyncOneQueue)->UseRealTime();
BENCHMARK(BM_Dispatch_AsyncOneSerialQueue)->UseRealTime();
BENCHMARK(BM_Dispatch_AsyncOver1000Queues)->UseRealTime();
BENCHMARK(BM_Dispatch_AsyncOver1000QueuesInGroup)->UseRealTime();
BENCHMARK(BM_Baseline_SyncRoundTrip)->UseRealTime();
BENCHMARK(BM_Dispatch_SyncRoundTripIdleQueue)->UseRealTime();
BENCHMARK(BM_Baseline_SyncRoundTripBusyQueue)->UseRealTime();
BENCHMARK(BM_Dispatch_SyncRoundTripBusyQueue)->UseRealTime();
