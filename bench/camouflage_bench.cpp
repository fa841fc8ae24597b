// bench-links: qv_adapters qv_engine
// The two TLS camouflage policies beside a plain connection of the engine's
// own TLS client, in one run: each echoes VEYRA_CAMOUFLAGE_BENCH_BYTES
// (default 128 MiB) through a local echo server, writing and reading at
// once.
//   - uTLS (the baseline): the engine's TLS client, fingerprint "chrome",
//     straight to nginx, which ends TLS 1.3 and passes the bytes to the echo
//     (its stream module);
//   - ShadowTLS v3: the policy through our ShadowTLS test server, which
//     relays the handshake to the same nginx as the cover site and hands the
//     tunnel to danted, which connects to the echo;
//   - AnyTLS: the policy through our AnyTLS test server inside OpenSSL TLS,
//     which echoes each stream itself.
// No packaged server speaks either protocol, so both servers are the test
// servers of the engine's own tests, running in this process: their cost is
// in the figures. Counters: MB/s (10^6 bytes of echoed payload per second of
// wall time) of the policy and of uTLS in the same iteration, and the ratio.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "AnyTLSAdapterTestSupport.h"
#include "BenchBulkLeg.h"
#include "QVAnyTLSAdapterFactory.h"
#include "QVGCDTCPSocket.h"
#include "QVPolicy.h"
#include "QVPolicyTransferOptions.h"
#include "QVSSLUtils.h"
#include "QVShadowTLSAdapterFactory.h"
#include "QVuTLSSocket.h"
#include "ShadowTLSTestServer.h"
#include "TLS13TestPeers.h"
#include "UpstreamTestPeers.h"

namespace {

using sockettest::TCPServer;

constexpr const char* kPassword = "camouflage-bench";

uint64_t totalBytes() {
    const char* env = std::getenv("VEYRA_CAMOUFLAGE_BENCH_BYTES");
    return env ? std::strtoull(env, nullptr, 10) : (uint64_t{128} << 20);
}

// The baseline: the engine's TLS client over TCP to nginx's stream port.
double uTLSRun(uint16_t port, uint64_t bytes) {
    auto socket =
        QVuTLSSocket::socketWrapping(QVGCDTCPSocket::create(), "localhost", false, "chrome", {});
    if (!socket) return -1;
    return std::make_shared<benchbulk::BulkStream>(bytes)->run(
        socket, [&] { socket->connectTo("127.0.0.1", port, false, "localhost", false, false); });
}

void report(benchmark::State& state, double policy, double baseline, uint64_t bytes) {
    if (policy <= 0 || baseline <= 0) {
        state.SkipWithError("a transfer did not complete");
        return;
    }
    state.SetIterationTime(policy);
    const double policyRate = double(bytes) / 1e6 / policy;
    const double baselineRate = double(bytes) / 1e6 / baseline;
    state.counters["policy_MB/s"] = policyRate;
    state.counters["uTLS_MB/s"] = baselineRate;
    state.counters["ratio"] = policyRate / baselineRate;
}

// The shared test CA trusted by the engine's TLS clients, and nginx with the
// echo behind it; every benchmark needs both.
struct Peers {
    Peers() : nginx(sockettest::sharedPKI(), echo.port()) {
        trusted = anytlsadaptertest::trustTestCA();
    }
    bool ready(benchmark::State& state) const {
        if (!trusted)
            state.SkipWithError("the test CA could not be made");
        else if (!nginx.ready())
            state.SkipWithError("nginx did not start");
        return trusted && nginx.ready();
    }
    TCPServer echo{TCPServer::echo};
    tls13test::Nginx nginx;
    bool trusted = false;
};

void BM_ShadowTLS(benchmark::State& state) {
    const uint64_t bytes = totalBytes();
    Peers peers;
    upstreamtest::DantePeer dante(false);
    for (auto _ : state) {
        if (!peers.ready(state)) return;
        if (!dante.ready()) return state.SkipWithError("danted did not start");
        shadowtlstest::ShadowTLSTestServer server(kPassword, peers.nginx.port(), dante.port());
        QVPolicy policy;
        if (!policy.initWithString("ST = shadowtls, 127.0.0.1, " + std::to_string(server.port()) +
                                   ", password=" + kPassword + ", sni=localhost") ||
            !policy.tranOptions)
            return state.SkipWithError("the policy line was refused");
        auto factory = QVShadowTLSAdapterFactory::initWithHost(
            policy.host, policy.port, policy.password, *policy.tranOptions);
        const double shadow = std::make_shared<benchbulk::BulkLeg>(bytes)->run(
            factory->getAdapterSocket(), peers.echo.port());
        report(state, shadow, uTLSRun(peers.nginx.streamPort(), bytes), bytes);
    }
}

void BM_AnyTLS(benchmark::State& state) {
    const uint64_t bytes = totalBytes();
    Peers peers;
    for (auto _ : state) {
        if (!peers.ready(state)) return;
        auto options = anytlsadaptertest::tlsOptions();
        options.recordData = false;
        anytlstest::AnyTLSTestServer server(kPassword, options);
        if (!server.tlsReady()) return state.SkipWithError("the AnyTLS test server did not start");
        QVPolicy policy;
        if (!policy.initWithString("A = anytls, 127.0.0.1, " + std::to_string(server.port()) +
                                   ", " + kPassword + ", sni=localhost") ||
            !policy.tranOptions)
            return state.SkipWithError("the policy line was refused");
        auto factory = QVAnyTLSAdapterFactory::initWithHost(policy.host, policy.port,
                                                            policy.password, *policy.tranOptions);
        const double any = std::make_shared<benchbulk::BulkLeg>(bytes)->run(
            factory->getAdapterSocket(), peers.echo.port());
        report(state, any, uTLSRun(peers.nginx.streamPort(), bytes), bytes);
    }
}

}  // namespace

#define CAMOUFLAGE_BENCHMARK(f) \
    BENCHMARK(f)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond)
CAMOUFLAGE_BENCHMARK(BM_ShadowTLS);
CAMOUFLAGE_BENCHMARK(BM_AnyTLS);
