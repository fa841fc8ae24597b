// Rule matching at profile scale: 100,000 generated DOMAIN-SUFFIX rules and
// 1,000,000 host names (about half of them under a rule's domain). The match
// plan answers through its domain index; the baseline walks the rule list in
// order as evaluation would without a plan. A walk costs a full pass over the
// list per miss, so the baseline times a 1,000-host sample of the same names.
//
// Counters: hosts/s (items_per_second), hit share, resident memory of the
// rules and of the plan built over them, and the plan's speed-up over the walk.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "BenchMemory.h"
#include "QVConnectSession.h"
#include "QVRule.h"
#include "QVRuleMatchPlan.h"

namespace {

constexpr size_t kRuleCount = 100000;
constexpr size_t kHostCount = 1000000;
constexpr size_t kWalkSample = 1000;

// printf-style text; keeps GCC 12's string-concatenation false positives out
// of release builds.
template <class... Args>
std::string format(const char* fmt, Args... args) {
    char buf[256];
    int n = std::snprintf(buf, sizeof(buf), fmt, args...);
    return std::string(buf, n > 0 ? size_t(n) : 0);
}

struct Fixture {
    std::vector<std::shared_ptr<QVRule>> rules;
    std::unique_ptr<QVRuleMatchPlan> plan;
    std::vector<std::string> hosts;
    double rulesMiB = 0;
    double planMiB = 0;
    double walkHostsPerSecond = 0;

    Fixture() {
        static const char* tlds[] = {"com", "net", "org", "io", "example"};
        std::mt19937_64 rng(20240601);
        double before = benchResidentMiB();
        rules.reserve(kRuleCount);
        std::vector<std::string> domains;
        domains.reserve(kRuleCount);
        for (size_t i = 0; i < kRuleCount; ++i) {
            unsigned long salt = static_cast<unsigned long>(rng() % 100000);
            std::string domain = format("d%zu-%lu.%s", i, salt, tlds[rng() % 5]);
            rules.push_back(QVRule::create(format("DOMAIN-SUFFIX,%s,PROXY", domain.c_str())));
            domains.push_back(std::move(domain));
        }
        double afterRules = benchResidentMiB();
        plan = std::make_unique<QVRuleMatchPlan>(rules);
        double afterPlan = benchResidentMiB();
        rulesMiB = afterRules - before;
        planMiB = afterPlan - afterRules;

        hosts.reserve(kHostCount);
        for (size_t i = 0; i < kHostCount; ++i) {
            if (rng() % 2) {
                // Under a rule's domain: one to three more labels.
                std::string host = domains[rng() % kRuleCount];
                for (int n = 1 + int(rng() % 3); n > 0; --n) {
                    unsigned long label = static_cast<unsigned long>(rng() % 1000);
                    host = format("h%lu.%s", label, host.c_str());
                }
                hosts.push_back(std::move(host));
            } else {
                unsigned long long label = static_cast<unsigned long long>(rng());
                hosts.push_back(format("www.m%llu.%s", label, tlds[rng() % 5]));
            }
        }
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_WalkDomainSuffixRules(benchmark::State& state) {
    Fixture& f = fixture();
    QVConnectSession session;
    size_t hits = 0;
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (size_t i = 0; i < kWalkSample; ++i) {
            session.setHost(f.hosts[i]);
            std::shared_ptr<QVRule> found;
            for (const auto& rule : f.rules) {
                if (rule->canHandleSession(session)) {
                    found = rule;
                    break;
                }
            }
            hits += found != nullptr;
            benchmark::DoNotOptimize(found);
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations() * kWalkSample));
    state.counters["hosts"] = double(kWalkSample);
    state.counters["hit_share"] = double(hits) / double(state.iterations() * kWalkSample);
    state.counters["rules_MiB"] = f.rulesMiB;
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    f.walkHostsPerSecond = double(state.iterations() * kWalkSample) / elapsed.count();
}
BENCHMARK(BM_WalkDomainSuffixRules)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MatchPlanDomainSuffixRules(benchmark::State& state) {
    Fixture& f = fixture();
    QVConnectSession session;
    size_t hits = 0;
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (const auto& host : f.hosts) {
            session.setHost(host);
            auto found = f.plan->matchedRuleForSession(session);
            hits += found != nullptr;
            benchmark::DoNotOptimize(found);
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations() * f.hosts.size()));
    state.counters["hosts"] = double(f.hosts.size());
    state.counters["hit_share"] = double(hits) / double(state.iterations() * f.hosts.size());
    state.counters["rules_MiB"] = f.rulesMiB;
    state.counters["plan_MiB"] = f.planMiB;
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    double rate = double(state.iterations() * f.hosts.size()) / elapsed.count();
    if (f.walkHostsPerSecond > 0) state.counters["speedup_vs_walk"] = rate / f.walkHostsPerSecond;
}
BENCHMARK(BM_MatchPlanDomainSuffixRules)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
