// Writing a large profile back: 500 proxies, 20 groups and 10,000 rules, from
// its source lines (the path of every save and of the identity) in the full
// and the redacted mode, section by section, and the identity itself. Items
// processed are profile lines.

#include <benchmark/benchmark.h>

#include <string>

#include "BenchProfile.h"
#include "QVConfiguration.h"
#include "QVLogManager.h"

namespace {

struct Fixture {
    size_t lines = 0;
    std::shared_ptr<QVConfiguration> config;
    Fixture() {
        QVLogManager::sharedInstance().setLogLevel(QVLogLevelFatal);
        config = QVConfiguration::createWithContent(generatedProfile(&lines));
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_WriteSourcePreserving(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state)
        benchmark::DoNotOptimize(
            f.config->generateConfigurationStringWithExportMode(state.range(0)));
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(f.lines));
}
BENCHMARK(BM_WriteSourcePreserving)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_WriteSectionBySection(benchmark::State& state) {
    auto& f = fixture();
    auto copy = f.config->copy();
    copy->rebuildConfigurationStringFromObjects();
    for (auto _ : state) benchmark::DoNotOptimize(copy->generateConfigurationString());
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(f.lines));
}
BENCHMARK(BM_WriteSectionBySection)->Unit(benchmark::kMillisecond);

void BM_SHA1Value(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) benchmark::DoNotOptimize(f.config->SHA1Value());
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(f.lines));
}
BENCHMARK(BM_SHA1Value)->Unit(benchmark::kMillisecond);

}  // namespace
