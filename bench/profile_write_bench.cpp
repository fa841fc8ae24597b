// Writing a large profile back: 500 proxies, 20 groups and 10,000 rules, from
// its source lines (the path of every save and of the identity) in the full
// and the redacted mode, section by section, and the identity itself. Items
// processed are profile lines.

#include <benchmark/benchmark.h>

#include <string>

#include "QVConfiguration.h"
#include "QVLogManager.h"

namespace {

std::string generatedProfile(size_t* lineCount) {
    std::string p;
    size_t lines = 0;
    auto add = [&](const std::string& l) {
        p += l;
        p += '\n';
        ++lines;
    };
    add("# generated");
    add("[General]");
    add("loglevel = warning");
    add("dns-server = 192.0.2.53, 198.51.100.53");
    add("skip-proxy = 127.0.0.1, 192.168.0.0/16, localhost");
    add("http-auth = user:secret");
    add("");
    add("[Proxy]");
    for (int i = 0; i < 500; ++i) {
        if (i % 2 == 0)
            add("SS " + std::to_string(i) + " = ss, ss" + std::to_string(i) +
                ".bench.example.test, 8388, aes-128-gcm, password" + std::to_string(i));
        else
            add("TR " + std::to_string(i) + " = trojan, tr" + std::to_string(i) +
                ".bench.example.test, 443, password=pw" + std::to_string(i) +
                ", sni=tr.bench.example.test");
    }
    add("");
    add("[Proxy Group]");
    add("Proxy = select, Auto, DIRECT");
    add("Auto = url-test, include-all-proxies=true, interval=600");
    for (int g = 0; g < 18; ++g) {
        std::string line = "Group " + std::to_string(g) + " = select";
        for (int m = 0; m < 20; ++m) {
            int i = (g * 20 + m) % 500;
            line += std::string(i % 2 == 0 ? ", SS " : ", TR ") + std::to_string(i);
        }
        add(line);
    }
    add("");
    add("[Rule]");
    static const char* const kPolicies[] = {"Proxy", "DIRECT", "REJECT", "Auto", "Group 3"};
    for (int r = 0; r < 10000; ++r) {
        const char* policy = kPolicies[r % 5];
        if (r % 500 == 0) add("# block " + std::to_string(r / 500));
        switch (r % 3) {
            case 0:
                add("DOMAIN-SUFFIX,site" + std::to_string(r) + ".bench.example.test," + policy);
                break;
            case 1:
                add("DOMAIN-KEYWORD,kw" + std::to_string(r) + "," + policy);
                break;
            default:
                add("IP-CIDR,10." + std::to_string(r / 256 % 256) + "." + std::to_string(r % 256) +
                    ".0/24," + policy + ",no-resolve");
        }
    }
    add("FINAL,Proxy");
    *lineCount = lines;
    return p;
}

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
