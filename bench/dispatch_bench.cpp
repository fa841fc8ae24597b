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

void BM_Baseline_AsyncOneQueue(benchmark::State& state) {
    BaselineQueue q;
    std::atomic<int> counter{0};
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) q.async([&] { counter.fetch_add(1, std::memory_order_relaxed); });
        q.sync([] {});
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_Dispatch_AsyncOneSerialQueue(benchmark::State& state) {
    auto q = Queue::create("bench.serial");
    std::atomic<int> counter{0};
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) q->async([&] { counter.fetch_add(1, std::memory_order_relaxed); });
        q->sync([] {});
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_Dispatch_AsyncOver1000Queues(benchmark::State& state) {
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
BENCHMARK(BM_Baseline_SyncRoundTrip)->UseRealTime();
BENCHMARK(BM_Dispatch_SyncRoundTripIdleQueue)->UseRealTime();
BENCHMARK(BM_Baseline_SyncRoundTripBusyQueue)->UseRealTime();
BENCHMARK(BM_Dispatch_SyncRoundTripBusyQueue)->UseRealTime();
