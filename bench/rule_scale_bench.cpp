// bench-links: qv_engine qv_adapters
// The rule engine at profile scale: a generated profile of 100,000 inline
// rules of mixed kinds (DOMAIN-SUFFIX, DOMAIN, DOMAIN-KEYWORD, IP-CIDR) read
// and published to a rule manager, its memory, reloads, and evaluation.
//
// - BM_ScaleReadAndPublish: profile text to a published rule list; the
//   baseline of the same run is reading the same profile alone.
//   `rules_MiB` is the resident-memory growth of the profile and the engine
//   holding its rules (after the allocator gave back what it freed), of
//   which `profile_MiB` is the profile as read and `engine_MiB` what the
//   rule manager adds to publish them.
// - BM_ScaleReloadMemory: the profile read and published again and again,
//   each new generation replacing the old one; `growth_ratio` is resident
//   memory after the last reload over memory after the first (flat: 1.0).
// - BM_ScaleEvaluate*: evaluations with the result cache off, over the
//   100,000 mixed rules (half the sessions miss every rule) and over a
//   10,000-rule profile of the same mix; the baseline is a plain walk of
//   the list, timed on a sample.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "BenchMemory.h"
#include "QVAdapterFactory.h"
#include "QVConfiguration.h"
#include "QVConnectSession.h"
#include "QVLogManager.h"
#include "QVPolicyManager.h"
#include "QVRule.h"
#include "QVRuleManager.h"

namespace {

void quietAndRegisterPolicies() {
    static const bool done = [] {
        QVLogManager::sharedInstance().setLogLevel(QVLogLevelFatal);
        QVPolicyManager::sharedInstance().registerFactory("Proxy",
                                                          std::make_shared<QVAdapterFactory>());
        return true;
    }();
    (void)done;
}

struct Profile {
    std::string text;
    std::vector<std::string> domains;  // every DOMAIN-SUFFIX value
    std::vector<std::string> names;    // every DOMAIN value
};

// 55% DOMAIN-SUFFIX, 20% DOMAIN, 5% DOMAIN-KEYWORD, 20% IP-CIDR.
Profile mixedProfile(size_t count) {
    static const char* const tlds[] = {"com", "net", "org", "io", "test"};
    static const char* const policies[] = {"Proxy", "DIRECT", "REJECT"};
    std::mt19937_64 random(20261214 + count);
    Profile p;
    p.text = "[Proxy]\nProxy = http, proxy.bench.example.test, 3128\n[Rule]\n";
    p.text.reserve(count * 48);
    char line[128];
    for (size_t i = 0; i < count; ++i) {
        const char* policy = policies[random() % 3];
        const unsigned roll = unsigned(random() % 100);
        if (roll < 55) {
            std::snprintf(line, sizeof(line), "s%zu-%u.%s", i, unsigned(random() % 100000),
                          tlds[random() % 5]);
            p.domains.push_back(line);
            p.text += "DOMAIN-SUFFIX," + p.domains.back() + "," + policy + "\n";
        } else if (roll < 75) {
            std::snprintf(line, sizeof(line), "www.n%zu.%s", i, tlds[random() % 5]);
            p.names.push_back(line);
            p.text += "DOMAIN," + p.names.back() + "," + policy + "\n";
        } else if (roll < 80) {
            std::snprintf(line, sizeof(line), "DOMAIN-KEYWORD,kw%zux,%s\n", i, policy);
            p.text += line;
        } else {
            const int prefix = 16 + int(random() % 17);
            const uint32_t address = uint32_t(random()) & (~uint32_t(0) << (32 - prefix));
            std::snprintf(line, sizeof(line), "IP-CIDR,%u.%u.%u.%u/%d,%s%s\n", address >> 24,
                          (address >> 16) & 255, (address >> 8) & 255, address & 255, prefix,
                          policy, random() % 2 ? ",no-resolve" : "");
            p.text += line;
        }
    }
    p.text += "FINAL,Proxy\n";
    return p;
}

const Profile& profile100k() {
    static const Profile p = mixedProfile(100000);
    return p;
}

const Profile& profile10k() {
    static const Profile p = mixedProfile(10000);
    return p;
}

void BM_ScaleReadProfileOnly(benchmark::State& state) {
    quietAndRegisterPolicies();
    const Profile& p = profile100k();
    for (auto _ : state) {
        auto config = QVConfiguration::createWithContent(p.text);
        state.PauseTiming();
        if (config->rules.size() != 100001) state.SkipWithError("the profile lost rules");
        config.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 100000);
}
BENCHMARK(BM_ScaleReadProfileOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ScaleReadAndPublish(benchmark::State& state) {
    quietAndRegisterPolicies();
    const Profile& p = profile100k();
    double grown = 0;
    double profileOnly = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const double before = benchResidentMiB(true);
        state.ResumeTiming();
        auto manager = QVRuleManager::create();
        auto config = QVConfiguration::createWithContent(p.text);
        state.PauseTiming();
        profileOnly = benchResidentMiB(true) - before;
        state.ResumeTiming();
        manager->reloadWithRules(config->rules);
        state.PauseTiming();
        grown = benchResidentMiB(true) - before;
        if (manager->currentRules().size() != 100000) state.SkipWithError("rules were lost");
        config.reset();
        manager.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 100000);
    state.counters["rules_MiB"] = grown;
    state.counters["profile_MiB"] = profileOnly;
    state.counters["engine_MiB"] = grown - profileOnly;
}
BENCHMARK(BM_ScaleReadAndPublish)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_ScaleReloadMemory(benchmark::State& state) {
    quietAndRegisterPolicies();
    const Profile& p = profile100k();
    for (auto _ : state) {
        const double before = benchResidentMiB(true);
        auto manager = QVRuleManager::create();
        auto config = QVConfiguration::createWithContent(p.text);
        manager->reloadWithRules(config->rules);
        const double first = benchResidentMiB(true) - before;
        for (int reload = 0; reload < 4; ++reload) {
            auto next = QVConfiguration::createWithContent(p.text);
            manager->reloadWithRules(next->rules);
            config = std::move(next);
        }
        const double last = benchResidentMiB(true) - before;
        state.counters["first_MiB"] = first;
        state.counters["after_4_reloads_MiB"] = last;
        state.counters["growth_ratio"] = last / first;
    }
}
BENCHMARK(BM_ScaleReloadMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

// Sessions: half under a rule's domain or name, the rest miss every rule
// (some of them as bare addresses).
std::vector<QVConnectSession> sessionsFor(const Profile& p) {
    std::mt19937_64 random(7);
    std::vector<QVConnectSession> sessions;
    for (size_t i = 0; i < 4096; ++i) {
        QVConnectSession session;
        const unsigned roll = unsigned(random() % 100);
        char host[160];
        if (roll < 35) {
            std::snprintf(host, sizeof(host), "h%u.%s", unsigned(random() % 100),
                          p.domains[random() % p.domains.size()].c_str());
            session.setHost(host);
        } else if (roll < 50) {
            session.setHost(p.names[random() % p.names.size()]);
        } else if (roll < 85) {
            std::snprintf(host, sizeof(host), "www.miss%llu.example",
                          static_cast<unsigned long long>(random()));
            session.setHost(host);
        } else {
            char address[32];
            std::snprintf(address, sizeof(address), "198.51.%u.%u", unsigned(random() % 256),
                          unsigned(random() % 256));
            session.setHost(address);
            session.ipAddress = address;
            session.oriIsIP = true;
            session.ipAddressFromDestination = true;
        }
        session.port = 443;
        session.src_ip = "192.168.1.23";
        session.src_port = int64_t(40000 + random() % 20000);
        session.proxy_port = 6152;
        session.transport = 1;
        session.inboundType = "HTTP";
        sessions.push_back(std::move(session));
    }
    return sessions;
}

struct Engine {
    std::shared_ptr<QVConfiguration> config;
    std::shared_ptr<QVRuleManager> manager;
    std::vector<QVConnectSession> sessions;
    double walkPerSecond = 0;
};

Engine& engine(const Profile& p) {
    static std::map<const Profile*, std::unique_ptr<Engine>> engines;
    auto& slot = engines[&p];
    if (!slot) {
        slot = std::make_unique<Engine>();
        slot->config = QVConfiguration::createWithContent(p.text);
        slot->manager = QVRuleManager::create();
        slot->manager->reloadWithRules(slot->config->rules);
        slot->manager->setEnableRuleResultCache(false);
        slot->sessions = sessionsFor(p);
    }
    return *slot;
}

// The plain walk: every rule in order, as evaluation without an index.
void walkBaseline(benchmark::State& state, const Profile& p) {
    quietAndRegisterPolicies();
    Engine& e = engine(p);
    const auto rules = e.manager->currentRules();
    size_t i = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const QVConnectSession& session = e.sessions[i++ % 256];
        const QVRule* found = nullptr;
        for (const auto& rule : rules) {
            if (rule->canHandleSession(session)) {
                found = rule.get();
                break;
            }
        }
        benchmark::DoNotOptimize(found);
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    e.walkPerSecond = double(state.iterations()) / elapsed.count();
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void evaluate(benchmark::State& state, const Profile& p) {
    quietAndRegisterPolicies();
    Engine& e = engine(p);
    size_t i = 0;
    size_t finals = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        auto answer = e.manager->ruleOfSession(e.sessions[i++ % e.sessions.size()]);
        finals += answer->type() == QVRuleTypeFinal;
        benchmark::DoNotOptimize(answer);
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.counters["final_share"] =
        double(finals) / double(std::max<int64_t>(1, state.iterations()));
    if (e.walkPerSecond > 0) {
        state.counters["speedup_vs_walk"] =
            double(state.iterations()) / elapsed.count() / e.walkPerSecond;
    }
}

void BM_ScaleWalkBaseline10k(benchmark::State& state) { walkBaseline(state, profile10k()); }
void BM_ScaleEvaluate10k(benchmark::State& state) { evaluate(state, profile10k()); }
void BM_ScaleWalkBaseline100k(benchmark::State& state) { walkBaseline(state, profile100k()); }
void BM_ScaleEvaluate100k(benchmark::State& state) { evaluate(state, profile100k()); }
BENCHMARK(BM_ScaleWalkBaseline10k)->UseRealTime();
BENCHMARK(BM_ScaleEvaluate10k)->UseRealTime();
BENCHMARK(BM_ScaleWalkBaseline100k)->UseRealTime();
BENCHMARK(BM_ScaleEvaluate100k)->UseRealTime();

}  // namespace
