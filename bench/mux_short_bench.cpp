// bench-links: qv_relay qv_adapters
// Short connections through one VLESS policy over TCP, multiplexed beside
// the same policy unmultiplexed, in one run. Each connection goes client →
// test listener → tunnel → policy → v2ray, sends 1 KiB, reads the 1 KiB
// answer and closes; 8 client threads (VEYRA_MUX_BENCH_CLIENTS) make
// VEYRA_MUX_BENCH_CONNECTIONS (default 1000) of them.
//   - plain: every connection dials the policy's server and runs the VLESS
//     handshake; v2ray's freedom outbound connects to a loopback echo.
//   - muxed: the connections ride streams of one pooled connection (one
//     warm-up connection dials it first, uncounted, as it does for plain);
//     v2ray carries the framed stream to our demultiplexer, which gives each
//     stream its own connection to the same echo.
// Counters: connections per second of each and their ratio (muxed over
// plain), and the TCP connections the demultiplexer was given.

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "BenchRelayEngine.h"
#include "MuxTestDemultiplexer.h"
#include "PolicyDirectoryTestSupport.h"
#include "QVConnectionPoolManager.h"
#include "QVLogManager.h"
#include "QVVLESSAdapterFactory.h"
#include "RelayTestSupport.h"
#include "UpstreamTestPeers.h"

namespace {

using Clock = std::chrono::steady_clock;
using sockettest::TCPServer;
using upstreamtest::V2RayPeer;

constexpr const char* kUUID = "3c2b1a09-8f7e-4d6c-9b5a-4f3e2d1c0b0a";
constexpr size_t kMessage = 1024;

// Client threads: VEYRA_MUX_BENCH_CLIENTS, 8 unless set.
int clientCount() {
    const char* value = std::getenv("VEYRA_MUX_BENCH_CLIENTS");
    const long parsed = value ? std::strtol(value, nullptr, 10) : 0;
    return parsed > 0 && parsed <= 256 ? int(parsed) : 8;
}

uint64_t connectionCount() {
    const char* value = std::getenv("VEYRA_MUX_BENCH_CONNECTIONS");
    const uint64_t parsed = value ? std::strtoull(value, nullptr, 10) : 0;
    return parsed > 0 ? parsed : 1000;
}

// Connect, 1 KiB out, the same 1 KiB back, close.
bool shortConnection(uint16_t port) {
    const int fd = sockettest::connectLoopback(port);
    if (fd < 0) return false;
    timeval limit{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::vector<uint8_t> request(kMessage, 0x42), answer(kMessage);
    bool ok = muxtest::sendAll(fd, request);
    size_t got = 0;
    while (ok && got < kMessage) {
        const ssize_t n = ::recv(fd, answer.data() + got, kMessage - got, 0);
        if (n <= 0) ok = false;
        got += n > 0 ? size_t(n) : 0;
    }
    ::close(fd);
    return ok && answer == request;
}

// Seconds for `count` short connections shared among the client threads;
// -1 when any failed.
double shortConnections(uint16_t port, uint64_t count) {
    std::atomic<uint64_t> next{0};
    std::atomic<bool> failed{false};
    const auto start = Clock::now();
    std::vector<std::thread> clients;
    for (int i = 0, n = clientCount(); i < n; ++i) {
        clients.emplace_back([&] {
            while (next.fetch_add(1) < count) {
                if (!shortConnection(port)) failed = true;
            }
        });
    }
    for (auto& client : clients) client.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return failed ? -1 : seconds;
}

// Seconds for `count` connections through `policy` after one warm-up
// connection; -1 on failure.
double runPhase(const std::string& policy, uint16_t targetPort, uint64_t count) {
    BenchRelayEngine engine({"FINAL," + policy}, targetPort);
    if (!engine.port() || !shortConnection(engine.port())) return -1;
    return shortConnections(engine.port(), count);
}

void BM_MuxShortConnections(benchmark::State& state) {
    // A warning line per connection end would be measured otherwise.
    QVLogManager::sharedInstance().setLogLevel(QVLogLevelWarning);
    const uint64_t count = connectionCount();
    V2RayPeer vless(sockettest::sharedPKI(), "vless", kUUID);
    TCPServer echo(TCPServer::echo);
    policytest::ScopedPolicyDirectory directory;
    for (auto _ : state) {
        if (!vless.ready()) return state.SkipWithError("v2ray did not start");
        muxtest::Demultiplexer demux(muxtest::Framing::XTLS, echo.port());
        auto options = V2RayPeer::optionsFor(V2RayPeer::TCP);
        auto plain = QVVLESSAdapterFactory::initHost("127.0.0.1", vless.portOf(V2RayPeer::TCP),
                                                     kUUID, options);
        options.mux = true;
        auto muxed = QVVLESSAdapterFactory::initHost("127.0.0.1", vless.portOf(V2RayPeer::TCP),
                                                     kUUID, options);
        if (!muxed->usesConnectionPool)
            return state.SkipWithError("the policy does not use the connection pool");
        directory->registerFactory("Plain", plain);
        directory->registerFactory("Muxed", muxed);

        const double plainSeconds = runPhase("Plain", echo.port(), count);
        const double muxedSeconds = runPhase("Muxed", demux.port(), count);
        QVConnectionPoolManager::sharedInstance().cleanAll();
        if (plainSeconds <= 0 || muxedSeconds <= 0)
            return state.SkipWithError("a connection did not complete");
        state.SetIterationTime(muxedSeconds);
        const double plainRate = double(count) / plainSeconds;
        const double muxedRate = double(count) / muxedSeconds;
        state.counters["muxed_conn/s"] = muxedRate;
        state.counters["plain_conn/s"] = plainRate;
        state.counters["ratio"] = muxedRate / plainRate;
        state.counters["demux_tcp"] = demux.connections();
    }
}

}  // namespace

BENCHMARK(BM_MuxShortConnections)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
