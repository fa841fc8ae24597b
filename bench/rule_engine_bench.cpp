// bench-links: qv_engine qv_adapters
// Rule engine throughput over a 10,000-rule profile of mixed kinds: one
// evaluation per iteration, with the result cache off and on, from one and
// from eight threads; and the memory the published rule state takes.
//
// The list resembles large real profiles: mostly domain and address rules,
// some process, port, source and logical rules, and a few dozen rules that
// no index can serve (regular expressions, wildcards, user agents, country
// lookups, negations, rule sets). Sessions hit rules at every depth of the
// list, miss all of them (final rule), or arrive as bare addresses.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "QVAdapterFactory.h"
#include "QVConnectSession.h"
#include "QVLogManager.h"
#include "QVPolicyManager.h"
#include "QVRule.h"
#include "QVRuleManager.h"

namespace {

constexpr size_t kRuleCount = 10000;

struct Fixture {
    std::vector<std::shared_ptr<QVRule>> rules;
    std::vector<QVConnectSession> sessions;
    std::shared_ptr<QVRuleManager> manager;
    size_t stateHeapBytes = 0;
    size_t indexBytes = 0;
};

std::string domainName(std::mt19937_64& random, size_t n) {
    static const char* const words[] = {"cloud", "media", "shop", "news",  "cdn",    "static",
                                        "api",   "games", "mail", "video", "stream", "photo"};
    static const char* const tlds[] = {"com", "net", "org", "io", "test", "co.uk"};
    char buffer[96];
    std::snprintf(buffer, sizeof(buffer), "%s%zu.%s", words[random() % 12], n, tlds[random() % 6]);
    return buffer;
}

std::string ipv4Block(std::mt19937_64& random, int prefix) {
    const uint32_t address = uint32_t(random()) & (prefix == 0 ? 0 : ~uint32_t(0) << (32 - prefix));
    char buffer[32];
    std::snprintf(buffer, sizeof(buffer), "%u.%u.%u.%u/%d", address >> 24, (address >> 16) & 255,
                  (address >> 8) & 255, address & 255, prefix);
    return buffer;
}

size_t heapInUse() { return mallinfo2().uordblks; }

Fixture& fixture() {
    static Fixture* const built = [] {
        auto* f = new Fixture();
        QVLogManager::sharedInstance().setLogLevel(QVLogLevelFatal);
        for (const char* name : {"Proxy", "Media", "Work", "Backup"}) {
            QVPolicyManager::sharedInstance().registerFactory(name,
                                                              std::make_shared<QVAdapterFactory>());
        }
        const char* const policies[] = {"Proxy", "Media", "Work", "Backup", "DIRECT", "REJECT"};
        std::mt19937_64 random(20261214);
        std::vector<std::string> domains;
        std::vector<std::string> lines;
        // Rules no index can serve, spread over the list.
        const std::vector<std::string> residual = {
            "DOMAIN-WILDCARD,*.ads??.example.test",
            "DOMAIN-REGEX,^tracker[0-9]+\\.example\\.test$",
            "USER-AGENT,*Podcasts*",
            "USER-AGENT,com.apple.Maps*",
            "GEOIP,CN",
            "NOT,((DEST-PORT,80/443/8080))",
            "URL-REGEX,^http://ad\\.",
            "PROCESS-PATH,/Applications/*Helper*",
            "RULE-SET,https://lists.example.test/set.list",
            "DOMAIN-SET,https://lists.example.test/hosts.txt",
            "PROTOCOL,QUIC",
            "HOSTNAME-TYPE,SIMPLE",
            "IN-TYPE,SOCKS5",
            "SUBNET,SSID:Office"};
        for (size_t i = 0; lines.size() < kRuleCount - 1; ++i) {
            const std::string policy = policies[random() % 6];
            const unsigned roll = unsigned(random() % 1000);
            std::string line;
            if (i % 200 == 199) {
                line = residual[(i / 200) % residual.size()] + "," + policy;
            } else if (roll < 500) {
                domains.push_back(domainName(random, i));
                line = "DOMAIN-SUFFIX," + domains.back() + "," + policy;
            } else if (roll < 650) {
                domains.push_back("www." + domainName(random, i));
                line = "DOMAIN," + domains.back() + "," + policy;
            } else if (roll < 700) {
                char keyword[32];
                std::snprintf(keyword, sizeof(keyword), "kw%zu", i);
                line = std::string("DOMAIN-KEYWORD,") + keyword + "," + policy;
            } else if (roll < 870) {
                line = "IP-CIDR," + ipv4Block(random, 8 + int(random() % 25)) + "," + policy +
                       (random() % 2 ? ",no-resolve" : "");
            } else if (roll < 900) {
                char block[64];
                std::snprintf(block, sizeof(block), "2001:db8:%x::/48", unsigned(random() % 65536));
                line = std::string("IP-CIDR6,") + block + "," + policy;
            } else if (roll < 930) {
                line = "PROCESS-NAME,app" + std::to_string(i) + "," + policy;
            } else if (roll < 950) {
                line = "DEST-PORT," + std::to_string(1000 + random() % 60000) + "," + policy;
            } else if (roll < 965) {
                line = "SRC-IP," + ipv4Block(random, 24 + int(random() % 9)) + "," + policy;
            } else if (roll < 985) {
                line =
                    "AND,((DOMAIN-SUFFIX," + domainName(random, i) + "),(DEST-PORT,443))," + policy;
            } else {
                line = "OR,((DOMAIN," + domainName(random, i) + "),(DOMAIN-SUFFIX," +
                       domainName(random, i + 1) + "))," + policy;
            }
            lines.push_back(std::move(line));
        }
        lines.push_back("FINAL,Proxy");
        for (const auto& line : lines) {
            if (auto rule = QVRule::create(line)) f->rules.push_back(std::move(rule));
        }

        // Sessions: hits at every depth, misses, and bare addresses.
        for (size_t i = 0; i < 4096; ++i) {
            QVConnectSession session;
            const unsigned roll = unsigned(random() % 100);
            if (roll < 45 && !domains.empty()) {
                session.setHost("edge." + domains[random() % domains.size()]);
            } else if (roll < 70) {
                session.setHost(domainName(random, 100000 + i));
                char address[32];
                std::snprintf(address, sizeof(address), "%u.%u.%u.%u", unsigned(random() % 223 + 1),
                              unsigned(random() % 256), unsigned(random() % 256),
                              unsigned(random() % 256));
                session.ipAddress = address;
            } else {
                char address[32];
                std::snprintf(address, sizeof(address), "%u.%u.%u.%u", unsigned(random() % 223 + 1),
                              unsigned(random() % 256), unsigned(random() % 256),
                              unsigned(random() % 256));
                session.setHost(address);
                session.ipAddress = address;
                session.oriIsIP = true;
                session.ipAddressFromDestination = true;
            }
            session.port = random() % 4 ? 443 : 80;
            session.src_ip = "192.168.1.23";
            session.src_port = int64_t(40000 + random() % 20000);
            session.proxy_port = 6152;
            session.transport = 1;
            session.inboundType = "HTTP";
            if (random() % 5 == 0)
                session.processName = "app" + std::to_string(random() % kRuleCount);
            f->sessions.push_back(std::move(session));
        }

        const size_t before = heapInUse();
        f->manager = QVRuleManager::create();
        f->manager->reloadWithRules(f->rules);
        f->stateHeapBytes = heapInUse() - before;
        f->indexBytes = f->manager->matchState()->indexBytes();
        return f;
    }();
    return *built;
}

// Each thread evaluates its own copies of the sessions.
void evaluate(benchmark::State& state, bool cache, size_t distinctSessions) {
    Fixture& f = fixture();
    static std::mutex setupMutex;
    {
        std::lock_guard lock(setupMutex);
        if (f.manager->enableRuleResultCache() != cache) f.manager->setEnableRuleResultCache(cache);
    }
    std::vector<QVConnectSession> sessions(f.sessions.begin(),
                                           f.sessions.begin() + long(distinctSessions));
    size_t i = size_t(state.thread_index()) * 7919;
    size_t finals = 0;
    for (auto _ : state) {
        auto answer = f.manager->ruleOfSession(sessions[i++ % sessions.size()]);
        if (answer->matchSource == "final") ++finals;
        benchmark::DoNotOptimize(answer);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.counters["final_share"] =
        benchmark::Counter(double(finals) / double(std::max<int64_t>(1, state.iterations())),
                           benchmark::Counter::kAvgThreads);
}

void BM_RuleEngine_CacheOff(benchmark::State& state) { evaluate(state, false, 4096); }
void BM_RuleEngine_CacheOn_Hot1024(benchmark::State& state) { evaluate(state, true, 1024); }
void BM_RuleEngine_CacheOn_4096(benchmark::State& state) { evaluate(state, true, 4096); }

BENCHMARK(BM_RuleEngine_CacheOff)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_RuleEngine_CacheOn_Hot1024)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_RuleEngine_CacheOn_4096)->Threads(1)->Threads(8)->UseRealTime();

// The heap the rule manager's published state takes for the 10,000 rules
// (rules as given and expanded, the snapshot and its walk index), measured
// once around the reload; `index_bytes` is the walk index alone.
void BM_RuleEngine_PublishedStateMemory(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) benchmark::DoNotOptimize(f.manager->matchGeneration());
    state.counters["rules"] = double(f.manager->currentRules().size());
    state.counters["state_heap_bytes"] = double(f.stateHeapBytes);
    state.counters["index_bytes"] = double(f.indexBytes);
}
BENCHMARK(BM_RuleEngine_PublishedStateMemory)->Iterations(1);

// One reload of the whole list (copies, expansion, binding, publication).
void BM_RuleEngine_Reload(benchmark::State& state) {
    Fixture& f = fixture();
    auto manager = QVRuleManager::create();
    for (auto _ : state) manager->reloadWithRules(f.rules);
    state.SetItemsProcessed(int64_t(state.iterations() * f.rules.size()));
}
BENCHMARK(BM_RuleEngine_Reload)->Unit(benchmark::kMillisecond);

}  // namespace
