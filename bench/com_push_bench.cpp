// bench-links: qv_inbound qv_adapters qv_engine qv_channel
// What monitoring costs the relay: the HTTP listener under load with no
// control-channel client, then with 20 clients that have tunnel pushes on
// and read every push, in one run:
//   - bulk: curl downloads of VEYRA_COM_PUSH_BENCH_MIB (default 256) MiB
//     from nginx through the HTTP listener; the best of three, MB/s;
//   - connections: wrk through the HTTP listener, one request per
//     connection, so every request is a tunnel that opens and closes and a
//     closed record for each client; connections per second, and the CPU
//     time this process spends per connection.
// The ratios (with clients / without) are printed at the end; the goal is
// at least 0.9.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>
#include <vector>

#include "BenchEngineSetup.h"
#include "HTTPTestPeers.h"
#include "QVComServerManager.h"
#include "QVComServerSession.h"
#include "QVProxyServer.h"
#include "QVRule.h"
#include "QVRuleManager.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr int kPushClients = 20;

struct Fixture : private BenchQuietLog, private BenchBuiltinPolicies {
    sockettest::TestPKI pki;
    httptest::Nginx nginx{pki, "    keepalive_timeout 0;\n"};
    std::shared_ptr<QVGCDHTTPProxyServer> http;
    sockettest::TempDir dir;
    size_t bulkBytes = 0;
    std::vector<std::unique_ptr<sockettest::Process>> clients;

    Fixture() {
        QVRuleManager::sharedInstance().reloadWithRules(
            {QVRule::create("IP-CIDR,127.0.0.0/8,DIRECT"), QVRule::create("FINAL,REJECT")});
        nginx.put("small.txt", "hello");
        const char* env = std::getenv("VEYRA_COM_PUSH_BENCH_MIB");
        bulkBytes = size_t(env ? std::atoi(env) : 256) << 20;
        nginx.put("bulk.bin", std::string(bulkBytes, 'x'));
        http = std::make_shared<QVGCDHTTPProxyServer>("127.0.0.1", 0,
                                                      std::weak_ptr<QVProxyServerDelegate>());
        http->start();
        QVComServerManager::sharedInstance().startLocalWithSocketPath(dir.file("com.sock"));
    }
    ~Fixture() {
        clients.clear();
        QVComServerManager::sharedInstance().terminate();
        http->stop();
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(nginx.port()) + path;
    }

    // Starts the push clients: each logs in, turns tunnel pushes on and
    // reads (and prints) every push until it is stopped. Answers once every
    // session has its switch on and its first snapshot written.
    bool attachPushClients() {
        const std::string client =
            std::string(VEYRA_SOURCE_DIR) + "/QVNetKit/channel/com_test_client.py";
        auto frame = [](const json& packet) { return "send:" + packet.dump(); };
        for (int i = 0; i < kPushClients; ++i) {
            clients.push_back(std::make_unique<sockettest::Process>(
                std::vector<std::string>{
                    "python3", client, "unix:" + dir.file("com.sock"), "recv",
                    frame({{"v", 1.0}, {"i", 1}}), "recv",
                    frame({{"i", 2}, {"d", {{"password", QV_COM_DEFAULT_PASSWORD}}}}), "recv",
                    "recv", frame({{"i", 3}, {"t", 14}, {"d", {{"switch", true}}}}),
                    "recvto:never.sent.invalid"},
                "/dev/null"));
        }
        for (int wait = 0; wait < 3000; ++wait) {
            int ready = 0;
            for (const auto& s : QVComServerManager::sharedInstance().sessions())
                if (s->autoPushTunnel() && s->pushDrainScheduleCount() >= 1 &&
                    !s->pushDrainScheduled() && s->pendingPushWriteCount() == 0)
                    ++ready;
            if (ready == kPushClients) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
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

// CPU seconds this process (the relay and the control channel) has used.
double processCPUSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct WrkRun {
    double requestsPerSecond = -1;
    double requests = 0;
};

// wrk through the HTTP listener (absolute-form requests for `target`,
// "Connection: close"); requestsPerSecond is -1 when it failed.
WrkRun runWrk(const std::string& target) {
    auto& f = fixture();
    const std::string script = f.dir.file("proxy.lua");
    std::ofstream(script) << "request = function() return wrk.format(\"GET\", \"" << target
                          << "\") end\n";
    const std::string out = f.dir.file("wrk.txt");
    WrkRun run;
    if (sockettest::runProgram(
            {"wrk", "-t2", "-c32", "-d5s", "--timeout", "5s", "-H", "Connection: close", "-s",
             script, "http://127.0.0.1:" + std::to_string(f.http->port()) + "/"},
            out) != 0)
        return run;
    std::smatch m;
    const std::string text = sockettest::readFile(out);
    if (!std::regex_search(text, m, std::regex("Requests/sec:\\s+([0-9.]+)"))) return run;
    run.requestsPerSecond = std::stod(m[1]);
    if (std::regex_search(text, m, std::regex("([0-9]+) requests in")))
        run.requests = std::stod(m[1]);
    return run;
}

bool ready(benchmark::State& state, bool withClients) {
    auto& f = fixture();
    if (!f.nginx.ready()) {
        state.SkipWithError("nginx did not start");
        return false;
    }
    if (withClients && f.clients.empty() && !f.attachPushClients()) {
        state.SkipWithError("the push clients did not attach");
        return false;
    }
    return true;
}

std::string label(bool withClients) { return withClients ? "20 clients" : "no client"; }

void connections(benchmark::State& state, bool withClients) {
    if (!ready(state, withClients)) return;
    WrkRun run;
    double cpu = 0;
    for (auto _ : state) {
        const double before = processCPUSeconds();
        run = runWrk(fixture().url("/small.txt"));
        cpu = processCPUSeconds() - before;
    }
    if (run.requestsPerSecond < 0) return state.SkipWithError("wrk failed");
    state.counters["connections_per_second"] = run.requestsPerSecond;
    // The relay's own cost, apart from the CPU the clients take from it.
    if (run.requests > 0) state.counters["relay_cpu_us_per_connection"] = cpu / run.requests * 1e6;
    figures()["connections " + label(withClients)] = run.requestsPerSecond;
}

void bulk(benchmark::State& state, bool withClients) {
    if (!ready(state, withClients)) return;
    auto& f = fixture();
    double mbps = -1;
    for (auto _ : state) {
        // The best of three: one download is short enough for a neighbour's
        // burst to decide it.
        for (int round = 0; round < 3; ++round) {
            const auto start = Clock::now();
            if (sockettest::runProgram({"curl", "-sS", "--noproxy", "", "-o", "/dev/null", "-x",
                                        "http://127.0.0.1:" + std::to_string(f.http->port()),
                                        f.url("/bulk.bin")}) != 0)
                return state.SkipWithError("curl failed");
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            mbps = std::max(mbps, double(f.bulkBytes) / 1e6 / seconds);
        }
    }
    state.counters["MB_per_second"] = mbps;
    figures()["bulk " + label(withClients)] = mbps;
}

void BM_BulkNoClient(benchmark::State& s) { bulk(s, false); }
void BM_ConnectionsNoClient(benchmark::State& s) { connections(s, false); }
void BM_BulkTwentyPushClients(benchmark::State& s) { bulk(s, true); }
void BM_ConnectionsTwentyPushClients(benchmark::State& s) { connections(s, true); }

// Runs last: the ratios of this run.
void BM_Ratios(benchmark::State& state) {
    for (auto _ : state) {
    }
    auto& all = figures();
    const auto ratio = [&](const std::string& what) {
        const std::string with = what + " 20 clients", without = what + " no client";
        return all.count(with) && all.count(without) && all[without] > 0 ? all[with] / all[without]
                                                                         : -1;
    };
    state.counters["bulk_20_clients_vs_none"] = ratio("bulk");
    state.counters["connections_20_clients_vs_none"] = ratio("connections");
    fixture().clients.clear();
}

}  // namespace

BENCHMARK(BM_BulkNoClient)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_ConnectionsNoClient)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_BulkTwentyPushClients)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_ConnectionsTwentyPushClients)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_Ratios)->Iterations(1);
