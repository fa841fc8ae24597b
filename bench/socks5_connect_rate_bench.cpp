// bench-links: qv_inbound qv_adapters qv_engine
// New SOCKS5 connections per second through the listener to DIRECT: 8
// clients in parallel each connect, ask for 127.0.0.1:<nginx>, send one
// short HTTP/1.0 request, read the answer to its end and close; for
// VEYRA_SOCKS5_RATE_SECONDS (default 3) seconds per case.
//   - TableRead: every connection first reads /proc/net/tcp and tcp6, the
//     old cost of finding a loopback client's process (a lower bound: the
//     walk of process descriptors after it is left out);
//   - RulesReadProcess: a process rule is in force, so every connection
//     asks the kernel's socket diagnostics for its process before matching;
//   - NoProcessRule: nothing reads the process; no lookup runs.
// The ratios to TableRead are printed at the end.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>
#include <vector>

#include "HTTPTestPeers.h"
#include "QVProxyServer.h"
#include "QVProxySocket.h"
#include "QVPolicyManager.h"
#include "QVRule.h"
#include "QVRuleManager.h"
#include "QVUtilsProcess.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Fixture {
    sockettest::TestPKI pki;
    httptest::Nginx nginx{pki};
    std::shared_ptr<QVGCDSocks5ProxyServer> socks;

    Fixture() {
        (void)QVPolicyManager::sharedInstance();  // DIRECT and REJECT are its built-ins
        QVRuleManager::sharedInstance().reloadWithRules(
            {QVRule::create("IP-CIDR,127.0.0.0/8,DIRECT"), QVRule::create("FINAL,REJECT")});
        nginx.put("small.txt", "hello");
        socks = std::make_shared<QVGCDSocks5ProxyServer>("127.0.0.1", 0,
                                                         std::weak_ptr<QVProxyServerDelegate>());
        socks->start();
    }
    ~Fixture() { socks->stop(); }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

std::map<std::string, double>& figures() {
    static std::map<std::string, double> f;
    return f;
}

bool sendAll(int fd, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += size_t(n);
    }
    return true;
}

bool readExactly(int fd, size_t size) {
    char buffer[64];
    while (size > 0) {
        ssize_t n = ::recv(fd, buffer, std::min(size, sizeof buffer), 0);
        if (n <= 0) return false;
        size -= size_t(n);
    }
    return true;
}

// One whole exchange; true when the origin's answer arrived.
bool oneConnection(uint16_t proxyPort, uint16_t originPort) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(proxyPort);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    std::string request{5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1};
    request.push_back(char(originPort >> 8));
    request.push_back(char(originPort & 0xff));
    ok = ok && sendAll(fd, request) && readExactly(fd, 2 + 10) &&
         sendAll(fd, "GET /small.txt HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    if (ok) {
        char buffer[4096];
        size_t total = 0;
        ssize_t n;
        while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) total += size_t(n);
        ok = total > 0;
    }
    ::close(fd);
    return ok;
}

void runCase(benchmark::State& state, const std::string& name,
             std::shared_ptr<QVProcessLookupNeeds> needs) {
    auto& f = fixture();
    if (!f.nginx.ready()) {
        state.SkipWithError("nginx is not available");
        return;
    }
    f.socks->setProcessLookupNeeds(needs);
    const char* env = std::getenv("VEYRA_SOCKS5_RATE_SECONDS");
    const auto length = std::chrono::duration<double>(env ? std::atof(env) : 3.0);
    const auto proxyPort = uint16_t(f.socks->port());
    const auto originPort = uint16_t(f.nginx.port());
    for (auto _ : state) {
        std::atomic<uint64_t> done{0}, failed{0};
        const auto start = Clock::now();
        const auto end = start + std::chrono::duration_cast<Clock::duration>(length);
        std::vector<std::thread> clients;
        for (int i = 0; i < 8; ++i) {
            clients.emplace_back([&] {
                while (Clock::now() < end) {
                    (oneConnection(proxyPort, originPort) ? done : failed)++;
                }
            });
        }
        for (auto& client : clients) client.join();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const double rate = double(done) / seconds;
        state.counters["conn_per_s"] = rate;
        state.counters["failed"] = double(failed);
        figures()[name] = rate;
    }
}

void BM_TableRead(benchmark::State& state) {
    auto needs = std::make_shared<QVProcessLookupNeeds>();
    needs->rulesReadProcess = [] {
        // Any port: the cost is the kernel formatting both tables.
        (void)QVUtils::getBSDProcessOfPort(1);
        return false;
    };
    runCase(state, "TableRead", needs);
}

void BM_RulesReadProcess(benchmark::State& state) {
    auto needs = std::make_shared<QVProcessLookupNeeds>();
    needs->rulesReadProcess = [] { return true; };
    runCase(state, "RulesReadProcess", needs);
}

void BM_NoProcessRule(benchmark::State& state) {
    auto needs = std::make_shared<QVProcessLookupNeeds>();
    needs->rulesReadProcess = [] { return false; };
    runCase(state, "NoProcessRule", needs);
}

void BM_Ratios(benchmark::State& state) {
    for (auto _ : state) {
    }
    const auto& f = figures();
    auto base = f.find("TableRead");
    if (base == f.end() || base->second <= 0) return;
    for (const auto& [name, rate] : f) {
        state.counters[name + "_vs_TableRead"] = rate / base->second;
        std::printf("%-18s %10.1f conn/s  x%.2f\n", name.c_str(), rate, rate / base->second);
    }
}

}  // namespace

BENCHMARK(BM_TableRead)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_RulesReadProcess)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_NoProcessRule)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_Ratios)->Iterations(1);
