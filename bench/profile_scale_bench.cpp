// Reading profiles with many proxies or many policy groups: the time per
// line must not grow with their number (duplicate names are found by hash,
// group references are walked once). Each size runs at half, and at the
// full count the issue names (50,000 proxies, 100,000 groups); a profile of
// as many rules, read the same way, is the baseline of the same run.
// Google Benchmark's complexity fit reports the growth ("BigO" rows).

#include <benchmark/benchmark.h>

#include <string>

#include "QVConfiguration.h"
#include "QVLogManager.h"

namespace {

std::string proxiesProfile(int64_t count) {
    std::string p = "[Proxy]\n";
    for (int64_t i = 0; i < count; ++i)
        p += "P" + std::to_string(i) + " = ss, p" + std::to_string(i % 997) +
             ".bench.example.test, 8388, aes-128-gcm, pw\n";
    p += "[Rule]\nFINAL,P0\n";
    return p;
}

// Each group names the next one and a proxy: a chain as deep as the count.
std::string groupsProfile(int64_t count) {
    std::string p = "[Proxy]\np = http, h.bench.example.test, 8080\n[Proxy Group]\n";
    for (int64_t i = 0; i < count; ++i) {
        p += "G" + std::to_string(i) + " = select, ";
        p += i + 1 < count ? "G" + std::to_string(i + 1) + ", p\n" : std::string("p\n");
    }
    p += "[Rule]\nFINAL,G0\n";
    return p;
}

std::string rulesProfile(int64_t count) {
    std::string p = "[Rule]\n";
    for (int64_t i = 0; i < count; ++i)
        p += "DOMAIN-SUFFIX,s" + std::to_string(i) + ".bench.example.test,DIRECT\n";
    p += "FINAL,DIRECT\n";
    return p;
}

template <std::string (*Make)(int64_t)>
void BM_Read(benchmark::State& state) {
    QVLogManager::sharedInstance().setLogLevel(QVLogLevelFatal);
    const std::string text = Make(state.range(0));
    for (auto _ : state) {
        auto config = QVConfiguration::createWithContent(text);
        if (!config->errorLines.empty()) state.SkipWithError("the generated profile has errors");
        benchmark::DoNotOptimize(config->policies.size());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
    state.SetComplexityN(state.range(0));
}

BENCHMARK(BM_Read<proxiesProfile>)
    ->Name("BM_ReadProxies")
    ->Arg(25000)
    ->Arg(50000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();
BENCHMARK(BM_Read<groupsProfile>)
    ->Name("BM_ReadGroups")
    ->Arg(50000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();
BENCHMARK(BM_Read<rulesProfile>)
    ->Name("BM_ReadRules")
    ->Arg(50000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

}  // namespace
