// Lines per second of the rule file reader over a generated 1,000,000-line
// rule file, scanned in parallel parts (and, for comparison, in one part).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "QVRuleFileReader.h"

namespace {

constexpr int kLines = 1000000;

// One file for the whole run, removed at exit.
const std::string& ruleFile() {
    static const std::string path = [] {
        char dir[] = "/tmp/qv-rule-bench-XXXXXX";
        if (!mkdtemp(dir)) std::abort();
        std::string p = std::string(dir) + "/rules.list";
        FILE* f = std::fopen(p.c_str(), "w");
        if (!f) std::abort();
        const char* kinds[] = {"DOMAIN-SUFFIX", "DOMAIN", "DOMAIN-KEYWORD", "IP-CIDR"};
        for (int i = 0; i < kLines; ++i) {
            if (i % 4 == 3)
                std::fprintf(f, "IP-CIDR,10.%d.%d.0/24,no-resolve\n", (i >> 8) & 255, i & 255);
            else
                std::fprintf(f, "%s,host%d.example%d.com\n", kinds[i % 4], i, i % 97);
        }
        std::fclose(f);
        std::atexit([] {
            std::string file = ruleFile();
            ::unlink(file.c_str());
            ::rmdir(file.substr(0, file.rfind('/')).c_str());
        });
        return p;
    }();
    return path;
}

// Per-thread line counters on their own cache lines, so that counting does
// not become the thing measured.
struct alignas(64) Slot {
    std::atomic<int64_t> lines{0};
};
constexpr size_t kSlots = 256;
Slot gSlots[kSlots];
std::atomic<size_t> gNextSlot{0};

Slot& mySlot() {
    thread_local size_t index = gNextSlot.fetch_add(1) % kSlots;
    return gSlots[index];
}

int64_t collectLines() {
    int64_t total = 0;
    for (auto& slot : gSlots) total += slot.lines.exchange(0);
    return total;
}

void scan(benchmark::State& state, unsigned processors) {
    QVRuleFileReader::setActiveProcessorCountForTesting(processors);
    auto reader = QVRuleFileReader::initWithFilePath(ruleFile());
    if (!reader) {
        state.SkipWithError("cannot open the generated rule file");
        return;
    }
    int64_t total = 0;
    for (auto _ : state) {
        reader->readLineWithBlock([](std::string_view line) {
            benchmark::DoNotOptimize(line.data());
            mySlot().lines.fetch_add(1, std::memory_order_relaxed);
            return false;
        });
        int64_t lines = collectLines();
        if (lines != kLines) state.SkipWithError("wrong line count");
        total += lines;
    }
    state.SetItemsProcessed(total);
    state.counters["lines/s"] = benchmark::Counter(double(total), benchmark::Counter::kIsRate);
    QVRuleFileReader::setActiveProcessorCountForTesting(0);
}

void BM_RuleFileReaderParallel(benchmark::State& state) { scan(state, 0); }
void BM_RuleFileReaderOnePart(benchmark::State& state) { scan(state, 1); }

BENCHMARK(BM_RuleFileReaderParallel)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RuleFileReaderOnePart)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
