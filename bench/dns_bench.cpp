// bench-links: qv_dns qv_sockets
// The resolver's two throughput figures:
// - cached lookups per second through the resolver front
//   (QVDNSManager::queryIPsForDomain answered from the cache);
// - questions per second through the local DNS server with a warm cache,
//   beside dnsmasq answering the same questions in the same run. The load
//   generator is the same for both: one UDP socket per thread, a window of
//   questions in flight, a fixed time.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "DNSTestPeers.h"
#include "QVDNSManager.h"
#include "QVLogManager.h"
#include "QVSystemNetwork.h"

namespace {

constexpr int kNames = 256;

std::string nameOf(int i) {
    std::string name = "n";
    name += std::to_string(i);
    name += ".bench.veyra.test";
    return name;
}

std::vector<std::string> dnsmasqRecords() {
    std::vector<std::string> lines;
    for (int i = 0; i < kNames; ++i)
        lines.push_back("host-record=" + nameOf(i) + ",127.0.0." + std::to_string(i % 250 + 1));
    return lines;
}

QVDNSManager& quietResolver() {
    QVLogManager::sharedInstance().setLogLevel(QVLogLevelWarning);
    QVSystemNetwork::overrideDNSServersForTesting(std::vector<std::string>{});
    QVSystemNetwork::overrideAddressFamiliesForTesting(true, false);
    auto& m = QVDNSManager::sharedInstance();
    m.cleanAll();
    m.setFakeIPForDNSRequest(false);
    m.setReadSystemHosts(false);
    m.setCacheSize(0);  // every name of the run stays cached
    return m;
}

// Questions answered per second by the server at 127.0.0.1:port, over
// `seconds`, with `threads` clients each keeping `window` questions in flight.
double questionsPerSecond(uint16_t port, int threads, int window, double seconds) {
    std::atomic<uint64_t> answered{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int t = 0; t < threads; ++t) {
        clients.emplace_back([&, t] {
            int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(port);
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
            std::vector<QVDNSBytes> queries;
            for (int i = 0; i < kNames; ++i)
                queries.push_back(dnstest::query(nameOf(i), 1, uint16_t(t * kNames + i)));
            int next = t, inFlight = 0;
            auto send = [&] {
                const auto& q = queries[size_t(next++ % kNames)];
                ::send(fd, q.data(), q.size(), 0);
                ++inFlight;
            };
            QVDNSBytes buffer(4096);
            while (!stop) {
                while (inFlight < window) send();
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 200) <= 0) {
                    inFlight = 0;  // lost to a full buffer: start the window over
                    continue;
                }
                while (::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT) > 0) {
                    --inFlight;
                    answered.fetch_add(1, std::memory_order_relaxed);
                }
            }
            ::close(fd);
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // warm up
    const uint64_t before = answered.load();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const uint64_t count = answered.load() - before;
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    stop = true;
    for (auto& c : clients) c.join();
    return double(count) / elapsed;
}

void BM_CachedLookupsThroughResolverFront(benchmark::State& state) {
    static std::once_flag once;
    std::call_once(once, [] {
        auto& m = quietResolver();
        for (int i = 0; i < kNames; ++i)
            m._cacheRecordWithDomain(nameOf(i), {"192.0.2." + std::to_string(i % 250 + 1)}, 3600,
                                     "bench", false);
        m.recordQueue()->barrierSync([] {});
    });
    auto& m = QVDNSManager::sharedInstance();
    int64_t hits = 0;
    int i = int(state.thread_index());
    QVDNSLookupCompletion complete = [&hits](bool ok, bool local, std::vector<std::string>,
                                             QVDNSUsedAddressReporter) {
        if (ok && local) ++hits;
    };
    for (auto _ : state) m.queryIPsForDomain(nameOf(i++ % kNames), 1, complete);
    state.SetItemsProcessed(state.iterations());
    if (hits != state.iterations()) state.SkipWithError("a lookup missed the cache");
}

// The local DNS server with every answer in its cache, and dnsmasq answering
// the same names itself, measured with the same generator one after the other.
void BM_LocalServerWarmCacheBesideDnsmasq(benchmark::State& state) {
    if (!dnstest::programAvailable("dnsmasq")) {
        state.SkipWithError("dnsmasq missing");
        return;
    }
    dnstest::Dnsmasq peer(dnsmasqRecords(), false);
    if (!peer.ready()) {
        state.SkipWithError("dnsmasq did not start");
        return;
    }
    auto& m = quietResolver();
    m.setDNSServer({peer.entry()});
    const uint16_t port = dnstest::freeDualPort();
    m.startServerWithLocalPort(port);
    // Warm the cache: every name asked once through the server.
    for (int i = 0; i < kNames; ++i) dnstest::ask(port, dnstest::query(nameOf(i), 1, uint16_t(i)));
    m.recordQueue()->barrierSync([] {});
    const int threads = int(state.range(0)), window = 32;
    double engine = 0, reference = 0;
    for (auto _ : state) {
        engine = questionsPerSecond(port, threads, window, 3);
        reference = questionsPerSecond(peer.port(), threads, window, 3);
    }
    m.stopDNSServer();
    state.counters["engine_qps"] = engine;
    state.counters["dnsmasq_qps"] = reference;
    state.counters["ratio"] = reference > 0 ? engine / reference : 0;
}

}  // namespace

BENCHMARK(BM_CachedLookupsThroughResolverFront)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_LocalServerWarmCacheBesideDnsmasq)
    ->Arg(1)
    ->Arg(4)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
