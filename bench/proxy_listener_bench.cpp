// bench-links: qv_inbound qv_adapters qv_engine
// The local listeners under load, beside nginx straight and tinyproxy, in one
// run:
//   - short requests: wrk (absolute-form requests from a Lua script, one
//     request per connection) through the HTTP listener and through
//     tinyproxy, and wrk straight to nginx with "Connection: close";
//     requests per second;
//   - bulk: one curl download of VEYRA_LISTENER_BENCH_MIB (default 256) MiB
//     from nginx through the HTTP listener, through the SOCKS5 listener and
//     straight; MB/s.
// Each case reports its figure; the ratios to direct are printed at the end.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <regex>

#include "HTTPTestPeers.h"
#include "QVProxyServer.h"
#include "QVPolicyManager.h"
#include "QVRule.h"
#include "QVRuleManager.h"
#include "UpstreamTestPeers.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Fixture {
    sockettest::TestPKI pki;
    httptest::Nginx nginx{pki};
    std::shared_ptr<QVGCDHTTPProxyServer> http;
    std::shared_ptr<QVGCDSocks5ProxyServer> socks;
    sockettest::TempDir dir;
    size_t bulkBytes = 0;

    Fixture() {
        (void)QVPolicyManager::sharedInstance();  // DIRECT and REJECT are its built-ins
        QVRuleManager::sharedInstance().reloadWithRules(
            {QVRule::create("IP-CIDR,127.0.0.0/8,DIRECT"), QVRule::create("FINAL,REJECT")});
        nginx.put("small.txt", "hello");
        const char* env = std::getenv("VEYRA_LISTENER_BENCH_MIB");
        bulkBytes = size_t(env ? std::atoi(env) : 256) << 20;
        nginx.put("bulk.bin", std::string(bulkBytes, 'x'));
        http = std::make_shared<QVGCDHTTPProxyServer>("127.0.0.1", 0,
                                                      std::weak_ptr<QVProxyServerDelegate>());
        http->start();
        socks = std::make_shared<QVGCDSocks5ProxyServer>("127.0.0.1", 0,
                                                         std::weak_ptr<QVProxyServerDelegate>());
        socks->start();
    }
    ~Fixture() {
        http->stop();
        socks->stop();
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(nginx.port()) + path;
    }
};

Fixture& fixture() {
    static Fixture* shared = new Fixture();
    return *shared;
}

std::map<std::string, double>& figures() {
    static std::map<std::string, double> all;
    return all;
}

// wrk's Requests/sec, or -1. With `proxyPort`, wrk connects to the proxy and
// sends absolute-form requests for `target`.
double runWrk(const std::string& target, int proxyPort) {
    auto& f = fixture();
    std::vector<std::string> args{"wrk",       "-t2", "-c32", "-d4s",
                                  "--timeout", "5s",  "-H",   "Connection: close"};
    std::string url = target;
    if (proxyPort > 0) {
        const std::string script = f.dir.file("proxy.lua");
        std::ofstream(script) << "request = function() return wrk.format(\"GET\", \"" << target
                              << "\") end\n";
        args.insert(args.end(), {"-s", script});
        url = "http://127.0.0.1:" + std::to_string(proxyPort) + "/";
    }
    args.push_back(url);
    const std::string out = f.dir.file("wrk.txt");
    if (sockettest::runProgram(args, out) != 0) return -1;
    std::smatch m;
    const std::string text = sockettest::readFile(out);
    if (!std::regex_search(text, m, std::regex("Requests/sec:\\s+([0-9.]+)"))) return -1;
    return std::stod(m[1]);
}

void shortRequests(benchmark::State& state, const std::string& name) {
    auto& f = fixture();
    if (!f.nginx.ready()) return state.SkipWithError("nginx did not start");
    std::unique_ptr<upstreamtest::TinyProxyPeer> tinyproxy;
    int proxyPort = 0;
    if (name == "listener") proxyPort = int(f.http->port());
    if (name == "tinyproxy") {
        tinyproxy = std::make_unique<upstreamtest::TinyProxyPeer>(false);
        if (!tinyproxy->ready()) return state.SkipWithError("tinyproxy did not start");
        proxyPort = tinyproxy->port();
    }
    double rps = -1;
    for (auto _ : state) rps = runWrk(f.url("/small.txt"), proxyPort);
    if (rps < 0) return state.SkipWithError("wrk failed");
    state.counters["requests_per_second"] = rps;
    figures()["short " + name] = rps;
}

void bulk(benchmark::State& state, const std::string& name) {
    auto& f = fixture();
    if (!f.nginx.ready()) return state.SkipWithError("nginx did not start");
    std::vector<std::string> args{"curl", "-sS", "--noproxy", "", "-o", "/dev/null"};
    if (name == "http") {
        args.insert(args.end(), {"-x", "http://127.0.0.1:" + std::to_string(f.http->port())});
    } else if (name == "socks5") {
        args.insert(args.end(), {"-x", "socks5://127.0.0.1:" + std::to_string(f.socks->port())});
    }
    args.push_back(f.url("/bulk.bin"));
    double mbps = -1;
    for (auto _ : state) {
        const auto start = Clock::now();
        if (sockettest::runProgram(args) != 0) return state.SkipWithError("curl failed");
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        mbps = double(f.bulkBytes) / 1e6 / seconds;
    }
    state.counters["MB_per_second"] = mbps;
    figures()["bulk " + name] = mbps;
}

void BM_ShortDirect(benchmark::State& s) { shortRequests(s, "direct"); }
void BM_ShortHTTPListener(benchmark::State& s) { shortRequests(s, "listener"); }
void BM_ShortTinyproxy(benchmark::State& s) { shortRequests(s, "tinyproxy"); }
void BM_BulkDirect(benchmark::State& s) { bulk(s, "direct"); }
void BM_BulkHTTPListener(benchmark::State& s) { bulk(s, "http"); }
void BM_BulkSOCKS5Listener(benchmark::State& s) { bulk(s, "socks5"); }

// Runs last: the ratios of this run.
void BM_Ratios(benchmark::State& state) {
    for (auto _ : state) {
    }
    auto& all = figures();
    const auto ratio = [&](const char* a, const char* b) {
        return all.count(a) && all.count(b) && all[b] > 0 ? all[a] / all[b] : -1;
    };
    state.counters["short_listener_vs_direct"] = ratio("short listener", "short direct");
    state.counters["short_listener_vs_tinyproxy"] = ratio("short listener", "short tinyproxy");
    state.counters["bulk_http_vs_direct"] = ratio("bulk http", "bulk direct");
    state.counters["bulk_socks5_vs_direct"] = ratio("bulk socks5", "bulk direct");
}

}  // namespace

BENCHMARK(BM_ShortDirect)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_ShortHTTPListener)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_ShortTinyproxy)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_BulkDirect)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_BulkHTTPListener)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_BulkSOCKS5Listener)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_Ratios)->Iterations(1);
