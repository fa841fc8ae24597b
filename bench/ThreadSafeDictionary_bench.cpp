// Cost of the container lock kinds: one write plus one read per iteration,
// and reads only from several threads (the pattern kind 6 is meant for).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "LRUArray.h"
#include "ThreadSafeArray.h"
#include "ThreadSafeDictionary.h"

namespace {

void BM_DictionaryWriteRead(benchmark::State& state) {
    ThreadSafeDictionary<int, int> map(static_cast<uint64_t>(state.range(0)));
    int i = 0;
    for (auto _ : state) {
        map.setObject(i, i & 1023);
        benchmark::DoNotOptimize(map.objectForKey((i * 7) & 1023));
        ++i;
    }
}
BENCHMARK(BM_DictionaryWriteRead)->DenseRange(0, 6)->ArgName("kind");

ThreadSafeDictionary<int, int>* gShared = nullptr;

void BM_DictionaryConcurrentReads(benchmark::State& state) {
    if (state.thread_index() == 0) {
        gShared = new ThreadSafeDictionary<int, int>(static_cast<uint64_t>(state.range(0)));
        for (int k = 0; k < 1024; ++k) gShared->setObject(k, k);
        (void)gShared->count();
    }
    int i = state.thread_index();
    for (auto _ : state) {
        benchmark::DoNotOptimize(gShared->objectForKey(i & 1023));
        i += 13;
    }
    if (state.thread_index() == 0) {
        delete gShared;
        gShared = nullptr;
    }
}
BENCHMARK(BM_DictionaryConcurrentReads)->DenseRange(0, 6)->ArgName("kind")->Threads(4);

void BM_ArrayAddRemove(benchmark::State& state) {
    ThreadSafeArray<int> list(static_cast<uint64_t>(state.range(0)));
    for (auto _ : state) {
        list.addObject(1);
        list.removeObjectAtIndex(0);
    }
}
BENCHMARK(BM_ArrayAddRemove)->DenseRange(0, 5)->ArgName("kind");

void BM_LRUArrayTouch(benchmark::State& state) {
    auto lru = LRUArray<std::string>::create(256);
    std::vector<std::string> keys;
    for (int k = 0; k < 512; ++k) keys.push_back("10.0.0." + std::to_string(k) + ":443");
    size_t i = 0;
    for (auto _ : state) {
        lru->addObject(keys[i++ & 511]);
    }
    benchmark::DoNotOptimize(lru->count());
}
BENCHMARK(BM_LRUArrayTouch);

}  // namespace
