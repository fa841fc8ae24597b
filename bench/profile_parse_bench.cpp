// Parsing a large profile: 500 proxies, 20 groups and 10,000 rules of the
// common kinds. Items processed are profile lines, so the rate reads as lines
// per second.

#include <benchmark/benchmark.h>

#include <string>

#include "BenchProfile.h"
#include "QVConfiguration.h"
#include "QVLogManager.h"

namespace {

void BM_ProfileParse(benchmark::State& state) {
    QVLogManager::sharedInstance().setLogLevel(QVLogLevelFatal);
    size_t lines = 0;
    const std::string text = generatedProfile(&lines);
    for (auto _ : state) {
        auto config = QVConfiguration::createWithContent(text);
        benchmark::DoNotOptimize(config->rules.size());
        if (!config->errorLines.empty()) state.SkipWithError("the generated profile has errors");
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(lines));
    state.counters["lines"] = double(lines);
}
BENCHMARK(BM_ProfileParse)->Unit(benchmark::kMillisecond);

}  // namespace
