// bench-links: qv_http
// Rule sets and domain sets at full size: a generated rule set of 300,000
// mixed lines and a domain set of 500,000 names, served by nginx on loopback.
//
// - The differential check: every answer of the indexed path equals that of a
//   plain walk over the same lines, for 100,000 generated sessions (reported
//   as the counter "mismatches"; the benchmark fails when it is not 0).
// - Start-up to the first match with the domain set: cold (download, index
//   build, publication) and warm (a new manager finds the cache file and its
//   index), beside the baseline of reading the names into a hash set.
// - Lookups per second through the domain-set index and the rule-set index,
//   and through the whole rule-set manager path, beside hash-set lookups of
//   the same hosts; and through an index of the set's keyword lines alone.
// - The engine's memory with the domain set loaded and in use (heap: index
//   connection, key filter, records), in MiB per 100,000 names, beside the
//   same names held in a hash set. The index file itself is mapped from the
//   page cache and not counted.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "QVDomainSetIndex.h"
#include "QVGEOIP.h"
#include "QVLogManager.h"
#include "QVRule.h"
#include "QVRuleProvider.h"
#include "QVRuleSetIndex.h"
#include "QVRuleSetManager.h"
#include "QVRuleSetTestSupport.h"
#include "QVUtils.h"
#include "RuleSetTestCorpus.h"

using namespace qv::test;

namespace {

constexpr size_t kRuleLines = 300000;
constexpr size_t kKeywordLines = 400;
constexpr size_t kDomainNames = 500000;
constexpr size_t kSessions = 100000;

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Fixture {
    TempDir dir;
    RuleSetCorpus corpus;
    std::unique_ptr<RuleSetServer> server;
    std::string rulesURL;
    std::string namesURL;
    std::shared_ptr<QVRule> rulesOuter;
    std::shared_ptr<QVRule> namesOuter;
    std::vector<std::string> hosts;  // the sessions' hosts, for the hash-set baseline
    std::string warmFolder;          // holds the cache files after the cold start
    double coldStartSeconds = 0;
    double baselineLoadSeconds = 0;
    bool ok = false;
};

// Polls the manager until `outer` answers `session` (bounded).
bool waitForFirstMatch(QVRuleSetManager& manager, const QVRule& outer,
                       const QVConnectSession& session) {
    const auto deadline = Clock::now() + std::chrono::minutes(5);
    while (Clock::now() < deadline) {
        if (manager.ruleSet(outer, session, [](const QVRule&) { return true; })) return true;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
}

QVConnectSession listedSession(const RuleSetCorpus& corpus) {
    // The first name of the set that is a plain entry.
    size_t start = 0;
    while (start < corpus.domainSetText.size()) {
        const size_t end = corpus.domainSetText.find('\n', start);
        std::string line = corpus.domainSetText.substr(start, end - start);
        start = end + 1;
        if (line.empty() || line[0] == '#' || line[0] == '.' || line[0] == '+') continue;
        QVConnectSession session;
        session.setHost(line);
        return session;
    }
    return {};
}

// Destroyed at exit, which stops nginx and removes the files.
Fixture& fixture() {
    static const std::unique_ptr<Fixture> made = [] {
        QVLogManager::sharedInstance().setLogLevel(QVLogLevelWarning);
        auto f = std::make_unique<Fixture>();
        f->corpus = makeRuleSetCorpus(kRuleLines, kKeywordLines, kDomainNames, kSessions, 28);
        f->corpus.writeCountryDatabase(f->dir.file("country.mmdb"));
        QVGEOIP::sharedInstance().openDB(f->dir.file("country.mmdb"));
        f->server = std::make_unique<RuleSetServer>();
        if (!f->server->ready()) return f;
        f->rulesURL = f->server->put("rules.list", f->corpus.ruleSetText);
        f->namesURL = f->server->put("names.txt", f->corpus.domainSetText);
        f->rulesOuter = QVRule::create("RULE-SET," + f->rulesURL + ",Proxy");
        f->namesOuter = QVRule::create("DOMAIN-SET," + f->namesURL + ",Proxy");
        // As the rule manager does for the rules it hands over.
        for (auto* outer : {&f->rulesOuter, &f->namesOuter}) {
            (*outer)->setRuleSetMark(QVRuleSetManager::markOfRule(**outer));
        }
        for (const auto& session : f->corpus.sessions) f->hosts.push_back(session.host());

        // Baseline: the names read into a hash set.
        auto start = Clock::now();
        {
            std::unordered_set<std::string> names;
            size_t at = 0;
            const auto& text = f->corpus.domainSetText;
            while (at < text.size()) {
                const size_t end = text.find('\n', at);
                names.emplace(text, at, end - at);
                at = end + 1;
            }
            benchmark::DoNotOptimize(names.size());
        }
        f->baselineLoadSeconds = secondsSince(start);

        // Cold start: download, index build, publication, first match.
        f->warmFolder = f->dir.file("rule_sets");
        const QVConnectSession listed = listedSession(f->corpus);
        start = Clock::now();
        {
            auto manager = QVRuleSetManager::create(f->warmFolder, false);
            manager->addRuleSet(f->namesOuter);
            if (!waitForFirstMatch(*manager, *f->namesOuter, listed)) return f;
            f->coldStartSeconds = secondsSince(start);
            manager->addRuleSet(f->rulesOuter);
            if (!waitForIdle(*manager, std::chrono::minutes(10))) return f;
        }
        f->ok = true;
        return f;
    }();
    return *made;
}

// ---- The differential check --------------------------------------------------------------

void BM_DifferentialIndexedAgainstPlainWalk(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.ok) {
        state.SkipWithError("fixture failed (nginx?)");
        return;
    }
    size_t mismatches = 0;
    size_t lookups = 0;
    for (auto _ : state) {
        auto manager = QVRuleSetManager::create(f.warmFolder, false);
        manager->addRuleSet(f.rulesOuter);
        manager->addRuleSet(f.namesOuter);
        waitForIdle(*manager);
        auto accept = [](const QVRule& rule, const QVConnectSession& session) {
            return rule.canHandleSession(session);
        };
        const auto rules = plainWalkAnswers(f.corpus.ruleSetText, false, f.corpus.sessions, accept);
        const auto names =
            plainWalkAnswers(f.corpus.domainSetText, true, f.corpus.sessions, accept);
        for (size_t i = 0; i < f.corpus.sessions.size(); ++i) {
            const auto& session = f.corpus.sessions[i];
            auto filter = [&](const QVRule& inner) { return inner.canHandleSession(session); };
            auto rule = manager->ruleSet(*f.rulesOuter, session, filter);
            auto name = manager->ruleSet(*f.namesOuter, session, filter);
            lookups += 2;
            const std::string got = rule ? rule->toString() : "none";
            const std::string want = rules[i] ? rules[i]->toString() : "none";
            if (got != want || (name != nullptr) != (names[i] != nullptr)) {
                if (mismatches++ < 5) {
                    std::fprintf(stderr, "mismatch host=%s ip=%s got=%s want=%s\n",
                                 session.host().c_str(), session.ipAddress.c_str(), got.c_str(),
                                 want.c_str());
                }
            }
        }
    }
    state.counters["sessions"] = double(f.corpus.sessions.size());
    state.counters["lookups"] = double(lookups);
    state.counters["mismatches"] = double(mismatches);
    if (mismatches) state.SkipWithError("the indexed path differs from the plain walk");
}
BENCHMARK(BM_DifferentialIndexedAgainstPlainWalk)->Iterations(1)->Unit(benchmark::kSecond);

// ---- Start-up to the first match ------------------------------------------------------------

void BM_DomainSetColdStart(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.ok) {
        state.SkipWithError("fixture failed (nginx?)");
        return;
    }
    for (auto _ : state) state.SetIterationTime(f.coldStartSeconds);
    state.counters["cold_ms"] = f.coldStartSeconds * 1000;
    state.counters["baseline_hashset_load_ms"] = f.baselineLoadSeconds * 1000;
    state.counters["ratio"] = f.coldStartSeconds / f.baselineLoadSeconds;
}
BENCHMARK(BM_DomainSetColdStart)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_DomainSetWarmStart(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.ok) {
        state.SkipWithError("fixture failed (nginx?)");
        return;
    }
    const QVConnectSession listed = listedSession(f.corpus);
    double total = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        auto manager = QVRuleSetManager::create(f.warmFolder, true);
        manager->addRuleSet(f.namesOuter);
        if (!waitForFirstMatch(*manager, *f.namesOuter, listed)) {
            state.SkipWithError("no match");
            return;
        }
        const double seconds = secondsSince(start);
        total += seconds;
        state.SetIterationTime(seconds);
        // The key filter is read in the background after the first match;
        // let it finish so it does not compete with the next start.
        auto info = manager->_ruleSetInfoForMark(f.namesOuter->ruleSetMark());
        sockettest::waitUntil([&] { return info->domainSetIndex->hasKeyFilter(); },
                              std::chrono::seconds(30));
    }
    state.counters["warm_ms"] = total / double(state.iterations()) * 1000;
    state.counters["baseline_hashset_load_ms"] = f.baselineLoadSeconds * 1000;
    state.counters["ratio"] = total / double(state.iterations()) / f.baselineLoadSeconds;
}
BENCHMARK(BM_DomainSetWarmStart)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- Lookups -----------------------------------------------------------------------------------

std::shared_ptr<QVRuleSetManager> warmManager() {
    static std::shared_ptr<QVRuleSetManager>* const made = [] {
        Fixture& f = fixture();
        auto manager = QVRuleSetManager::create(f.warmFolder, false);
        manager->addRuleSet(f.rulesOuter);
        manager->addRuleSet(f.namesOuter);
        waitForIdle(*manager);
        return new std::shared_ptr<QVRuleSetManager>(manager);
    }();
    return *made;
}

void BM_DomainSetIndexLookup(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.ok) {
        state.SkipWithError("fixture failed (nginx?)");
        return;
    }
    auto info = warmManager()->_ruleSetInfoForMark(QVRuleSetManager::markOfRule(*f.namesOuter));
    if (!info || !info->domainSetIndex) {
        state.SkipWithError("no index");
        return;
    }
    auto& index = *info->domainSetIndex;
    size_t i = 0, hits = 0;
    for (auto _ : state) {
        hits += index.matchedRuleLineForHost(f.hosts[i]).has_value();
        if (++i == f.hosts.size()) i = 0;
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.counters["hit_share"] = double(hits) / double(state.iterations());
}
BENCHMARK(BM_DomainSetIndexLookup);

// Baseline: the same hosts and the same probes (exact name, then each
// suffix) against the names held in memory.
void BM_DomainSetHashSetBaseline(benchmark::State& state) {
    Fixture& f = fixture();
    std::unordered_set<std::string> exact, suffix;
    size_t at = 0;
    const auto& text = f.corpus.domainSetText;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        bool isSuffix = false;
        if (auto name = QVDomainSetIndex::_normalizedDomainSetLine(
                std::string_view(text).substr(at, end - at), &isSuffix)) {
            (isSuffix ? suffix : exact).insert(*name);
        }
        at = end + 1;
    }
    size_t i = 0, hits = 0;
    for (auto _ : state) {
        std::string_view host = f.hosts[i];
        bool hit = exact.count(std::string(host)) > 0;
        while (!hit) {
            if (suffix.count(std::string(host))) {
                hit = true;
                break;
            }
            const size_t dot = host.find('.');
            if (dot == std::string_view::npos || dot + 1 >= host.size()) break;
            host.remove_prefix(dot + 1);
        }
        hits += hit;
        if (++i == f.hosts.size()) i = 0;
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.counters["hit_share"] = double(hits) / double(state.iterations());
}
BENCHMARK(BM_DomainSetHashSetBaseline);

void BM_RuleSetIndexLookup(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.ok) {
        state.SkipWithError("fixture failed (nginx?)");
        return;
    }
    auto info = warmManager()->_ruleSetInfoForMark(QVRuleSetManager::markOfRule(*f.rulesOuter));
    if (!info || !info->ruleSetIndex) {
        state.SkipWithError("no index");
        return;
    }
    auto& index = *info->ruleSetIndex;
    const std::string direction = "Proxy";
    size_t i = 0, hits = 0;
    for (auto _ : state) {
        const auto& session = f.corpus.sessions[i];
        hits += index.matchedRuleForSession(session, direction, [&](const QVRule& rule) {
            return rule.canHandleSession(session);
        }) != nullptr;
        if (++i == f.corpus.sessions.size()) i = 0;
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.counters["hit_share"] = double(hits) / double(state.iterations());
}
BENCHMARK(BM_RuleSetIndexLookup);

// The keyword lines of the generated set alone (about 400 DOMAIN-KEYWORD
// lines, all held in memory), through the rule-set index: what the keyword
// matching costs without the keyed lines' database probes.
void BM_RuleSetKeywordLinesLookup(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.ok) {
        state.SkipWithError("fixture failed (nginx?)");
        return;
    }
    std::string keywordLines;
    size_t count = 0;
    for (size_t at = 0; at < f.corpus.ruleSetText.size();) {
        const size_t end = f.corpus.ruleSetText.find('\n', at);
        const std::string_view line(f.corpus.ruleSetText.data() + at, end - at);
        if (line.starts_with("DOMAIN-KEYWORD,")) {
            keywordLines.append(line).push_back('\n');
            ++count;
        }
        at = end + 1;
    }
    const std::string file = f.dir.file("keywords.list");
    writeTextFile(file, keywordLines);
    const std::string path = QVRuleSetIndex::indexPathForRuleFile(file);
    std::shared_ptr<QVRuleSetIndex> index;
    if (QVRuleSetIndex::buildIndexForRuleFile(file, path))
        index = QVRuleSetIndex::initWithPath(path);
    if (!index) {
        state.SkipWithError("no index");
        return;
    }
    const std::string direction = "Proxy";
    size_t i = 0, hits = 0;
    for (auto _ : state) {
        const auto& session = f.corpus.sessions[i];
        hits += index->matchedRuleForSession(session, direction, [&](const QVRule& rule) {
            return rule.canHandleSession(session);
        }) != nullptr;
        if (++i == f.corpus.sessions.size()) i = 0;
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.counters["keyword_lines"] = double(count);
    state.counters["hit_share"] = double(hits) / double(state.iterations());
}
BENCHMARK(BM_RuleSetKeywordLinesLookup);

// The whole path a rule evaluation takes: record, lease, index, answer.
void BM_ManagerDomainSetLookup(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.ok) {
        state.SkipWithError("fixture failed (nginx?)");
        return;
    }
    auto manager = warmManager();
    size_t i = 0;
    for (auto _ : state) {
        const auto& session = f.corpus.sessions[i];
        benchmark::DoNotOptimize(manager->ruleSet(*f.namesOuter, session, [&](const QVRule& rule) {
            return rule.canHandleSession(session);
        }));
        if (++i == f.corpus.sessions.size()) i = 0;
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_ManagerDomainSetLookup);

// ---- Memory --------------------------------------------------------------------------------

// Heap in use, including large blocks the allocator maps on its own.
size_t heapInUse() {
    const auto info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

void BM_DomainSetMemory(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.ok) {
        state.SkipWithError("fixture failed (nginx?)");
        return;
    }
    const QVConnectSession listed = listedSession(f.corpus);
    double managerMiB = 0, baselineMiB = 0;
    for (auto _ : state) {
        const size_t before = heapInUse();
        {
            auto manager = QVRuleSetManager::create(f.warmFolder, true);  // the engine's default
            manager->addRuleSet(f.namesOuter);
            waitForFirstMatch(*manager, *f.namesOuter, listed);
            waitForIdle(*manager);
            auto info = manager->_ruleSetInfoForMark(f.namesOuter->ruleSetMark());
            sockettest::waitUntil([&] { return info->domainSetIndex->hasKeyFilter(); });
            for (size_t i = 0; i < 20000; ++i) {
                manager->ruleSet(*f.namesOuter, f.corpus.sessions[i],
                                 [](const QVRule&) { return true; });
            }
            managerMiB = double(heapInUse() - before) / 1048576.0;
        }
        const size_t baselineBefore = heapInUse();
        {
            std::unordered_set<std::string> names;
            size_t at = 0;
            const auto& text = f.corpus.domainSetText;
            while (at < text.size()) {
                const size_t end = text.find('\n', at);
                names.emplace(text, at, end - at);
                at = end + 1;
            }
            baselineMiB = double(heapInUse() - baselineBefore) / 1048576.0;
        }
    }
    const double per100k = double(kDomainNames) / 100000.0;
    state.counters["engine_MiB_per_100k"] = managerMiB / per100k;
    state.counters["baseline_hashset_MiB_per_100k"] = baselineMiB / per100k;
    state.counters["ratio"] = managerMiB / baselineMiB;
}
BENCHMARK(BM_DomainSetMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
