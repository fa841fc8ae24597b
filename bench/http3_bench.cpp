// bench-links: qv_quic qv_sockets
// A 256 MiB download over HTTP/3 from caddy (quic-go), through the engine's
// HTTP/3 client on its QUIC connection, beside gtlsclient (ngtcp2's own
// example client on the same library) downloading the same file from the
// same caddy, in one run. Rounds alternate which client goes first, and a
// short untimed download warms caddy before each pair. VEYRA_HTTP3_BENCH_MIB
// sets the size (default 256), VEYRA_HTTP3_BENCH_ROUNDS the rounds (3).
//
// Counters: MiB/s of each (medians of the rounds) and their ratio, engine
// over gtlsclient. gtlsclient writes the body to a file and the engine only
// counts it, so the baseline carries a little more work.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "QUICTestPeers.h"
#include "QVHTTP3Client.h"
#include "QVLogManager.h"
#include "SocketTestPeers.h"

namespace {

using Clock = std::chrono::steady_clock;

size_t envNumber(const char* name, size_t fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Seconds for one streaming GET of `path` through a fresh client and
// connection; negative when it failed or came back short.
double engineDownload(uint16_t port, const std::string& path, uint64_t size) {
    auto client = QVHTTP3Client::create("127.0.0.1", port, "localhost", false);
    std::promise<bool> connected;
    client->connectWithCompletion(
        [&](bool ok, std::optional<QVError>) { connected.set_value(ok); });
    if (!connected.get_future().get()) return -1;
    uint64_t received = 0;
    std::promise<bool> closed;
    const auto start = Clock::now();
    const int64_t id = client->openStreamWithMethod(
        "GET", path, {}, false, [](int64_t, QVHTTP3Client::Headers) {},
        [&](std::vector<uint8_t> b) { received += b.size(); },
        [&](std::optional<QVError> e) { closed.set_value(!e); });
    if (id < 0 || !closed.get_future().get() || received != size) return -1;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    client->disconnect();
    return seconds;
}

// Seconds for gtlsclient's whole run (its handshake included, as the
// engine's connection set-up is not); negative when the file is short.
double gtlsclientDownload(uint16_t port, const std::string& path, uint64_t size) {
    const auto start = Clock::now();
    quictest::GtlsClient client("127.0.0.1", port, {path}, {"-q"});
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const auto body = client.download(path.substr(1));
    return body && body->size() == size ? seconds : -1;
}

void BM_HTTP3Download_Engine_vs_Gtlsclient(benchmark::State& state) {
    QVLogManager::sharedInstance().setLogLevel(QVLogLevelWarning);
    const uint64_t size = envNumber("VEYRA_HTTP3_BENCH_MIB", 256) << 20;
    const size_t rounds = std::max<size_t>(1, envNumber("VEYRA_HTTP3_BENCH_ROUNDS", 3));
    if (!quictest::Caddy::available() || !quictest::GtlsClient::available()) {
        state.SkipWithError("caddy or gtlsclient is not installed");
        return;
    }
    const sockettest::TestPKI& pki = sockettest::sharedPKI();
    // The engine's QUIC connection checks caddy's certificate against the
    // test CA.
    setenv("SSL_CERT_FILE", pki.caCert.c_str(), 1);
    quictest::Caddy caddy(pki);
    if (!caddy.ready()) {
        state.SkipWithError("caddy did not start");
        return;
    }
    caddy.put("big.bin", std::string(size, 'q'));
    caddy.put("warm.bin", std::string(1 << 20, 'w'));
    for (auto _ : state) {
        std::vector<double> engine, gtls;
        for (size_t r = 0; r < rounds; ++r) {
            engineDownload(caddy.port(), "/warm.bin", 1 << 20);
            const bool engineFirst = r % 2 == 0;
            double e = 0, g = 0;
            if (engineFirst) e = engineDownload(caddy.port(), "/big.bin", size);
            g = gtlsclientDownload(caddy.port(), "/big.bin", size);
            if (!engineFirst) e = engineDownload(caddy.port(), "/big.bin", size);
            if (e <= 0 || g <= 0) {
                state.SkipWithError(e <= 0 ? "the engine's download failed"
                                           : "gtlsclient's download failed");
                return;
            }
            engine.push_back(double(size >> 20) / e);
            gtls.push_back(double(size >> 20) / g);
        }
        const double e = median(engine), g = median(gtls);
        state.SetIterationTime(1);
        state.counters["engine_MiB/s"] = e;
        state.counters["gtlsclient_MiB/s"] = g;
        state.counters["ratio"] = e / g;
    }
}

}  // namespace

BENCHMARK(BM_HTTP3Download_Engine_vs_Gtlsclient)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
