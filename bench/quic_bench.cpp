// bench-links: qv_quic_protocols qv_quic qv_adapters qv_sockets
// The engine's QUIC stack in one run:
//
// BM_HTTP3Download_Engine_vs_Gtlsclient: a 256 MiB download over HTTP/3 from
// caddy (quic-go), through the engine's HTTP/3 client on its QUIC
// connection, beside gtlsclient (ngtcp2's own example client on the same
// library) downloading the same file from the same caddy. Rounds alternate
// which client goes first, and a short untimed download warms caddy before
// each pair. Counters: MiB/s of each (medians of the rounds) and their ratio,
// engine over gtlsclient. gtlsclient writes the body to a file and the engine
// only counts it, so the baseline carries a little more work.
//
// BM_QUICProtocols_vs_HTTP3: 256 MiB echoed through a Hysteria2, a TUIC and a
// MASQUE policy (each over its own QUIC connection to a server of our own,
// in this process, which hands the stream to a loopback TCP echo), beside
// the same engine's HTTP/3 download of 256 MiB from caddy in the same round.
// Counters: MiB/s one way (the echo carries as much back at the same time)
// and each protocol's ratio to the HTTP/3 download. No packaged server
// speaks these protocols, so our test servers are in the path and bound the
// figures with the client.
//
// BM_ConnectUDP_vs_Direct: datagrams per second through a MASQUE policy's
// connect-udp session (HTTP datagrams on one QUIC connection to our own
// proxy, which relays them to a loopback UDP echo), beside a plain UDP socket
// sending to the same echo, in the same round, with the same window of
// datagrams in flight. A window that makes no progress for 200 ms counts as
// lost and the sender goes on. Counters: replies/s of each (medians), their
// ratio, and the share of each that came back.
//
// VEYRA_QUIC_BENCH_MIB sets the size (default 256), VEYRA_QUIC_BENCH_ROUNDS
// the rounds (3), VEYRA_QUIC_BENCH_DATAGRAMS the datagrams of a round
// (20000).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "BenchBulkLeg.h"
#include "Hysteria2TestServer.h"
#include "MASQUETestServer.h"
#include "QUICTestPeers.h"
#include "QVHTTP3Client.h"
#include "QVHysteria2AdapterFactory.h"
#include "QVLogManager.h"
#include "QVMASQUEAdapterFactory.h"
#include "QVMASQUEUDPAdapter.h"
#include "QVPolicyTransferOptions.h"
#include "QVSSLUtils.h"
#include "QVTUICAdapterFactory.h"
#include "SocketTestPeers.h"
#include "TUICTestServer.h"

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
    const uint64_t size = envNumber("VEYRA_QUIC_BENCH_MIB", 256) << 20;
    const size_t rounds = std::max<size_t>(1, envNumber("VEYRA_QUIC_BENCH_ROUNDS", 3));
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

// The UUID and password of the TUIC server and policy, and the Hysteria2
// password: test values of this bench only.
constexpr const char* kTUICUUID = "6f1c1b2e-4a5d-4e8f-9b0a-1c2d3e4f5a6b";
const std::vector<uint8_t> kTUICUUIDBytes{0x6f, 0x1c, 0x1b, 0x2e, 0x4a, 0x5d, 0x4e, 0x8f,
                                          0x9b, 0x0a, 0x1c, 0x2d, 0x3e, 0x4f, 0x5a, 0x6b};
constexpr const char* kPassword = "bench-password";

QVPolicyTransferOptions policyOptions() {
    QVPolicyTransferOptions options;
    options.sni = "localhost";
    return options;
}

// MiB/s one way of a bulk echo of `size` bytes through the adapter; negative
// when it failed. The QUIC stream reports a write once it holds it, so the
// writer keeps at most 4 MiB ahead of the echo.
double echoRate(const std::shared_ptr<QVAdapterSocket>& adapter, uint16_t echoPort, uint64_t size) {
    const double seconds =
        std::make_shared<benchbulk::BulkLeg>(size, 4u << 20)->run(adapter, echoPort);
    return seconds > 0 ? double(size >> 20) / seconds : -1;
}

void BM_QUICProtocols_vs_HTTP3(benchmark::State& state) {
    QVLogManager::sharedInstance().setLogLevel(QVLogLevelWarning);
    const uint64_t size = envNumber("VEYRA_QUIC_BENCH_MIB", 256) << 20;
    const size_t rounds = std::max<size_t>(1, envNumber("VEYRA_QUIC_BENCH_ROUNDS", 3));
    if (!quictest::Caddy::available()) {
        state.SkipWithError("caddy is not installed");
        return;
    }
    const sockettest::TestPKI& pki = sockettest::sharedPKI();
    setenv("SSL_CERT_FILE", pki.caCert.c_str(), 1);
    QVSSLUtils::reloadTrustStore();
    quictest::Caddy caddy(pki);
    sockettest::TCPServer echo(sockettest::TCPServer::echo);
    hy2test::Hysteria2TestServer hysteria2(pki, {.password = kPassword});
    tuictest::TUICTestServer::Options tuicOptions;
    tuicOptions.uuid = kTUICUUIDBytes;
    tuicOptions.password = kPassword;
    tuictest::TUICTestServer tuic(pki, tuicOptions);
    masquetest::MASQUETestServer masque(pki);
    if (!caddy.ready() || !hysteria2.ready() || !tuic.ready() || !masque.ready()) {
        state.SkipWithError("a server did not start");
        return;
    }
    caddy.put("big.bin", std::string(size, 'q'));
    auto hy2 = QVHysteria2AdapterFactory::initWithHost("127.0.0.1", hysteria2.port(), kPassword,
                                                       policyOptions());
    auto tuicPolicy = QVTUICAdapterFactory::initWithHost("127.0.0.1", tuic.port(), kTUICUUID,
                                                         kPassword, policyOptions());
    auto masquePolicy =
        QVMASQUEAdapterFactory::initWithHost("127.0.0.1", masque.port(), "", 1, policyOptions());
    for (auto _ : state) {
        std::vector<double> h3, rates[3];
        for (size_t r = 0; r < rounds; ++r) {
            const double d = engineDownload(caddy.port(), "/big.bin", size);
            const double rate[3] = {echoRate(hy2->getAdapterSocket(), echo.port(), size),
                                    echoRate(tuicPolicy->getAdapterSocket(), echo.port(), size),
                                    echoRate(masquePolicy->getAdapterSocket(), echo.port(), size)};
            if (d <= 0 || rate[0] <= 0 || rate[1] <= 0 || rate[2] <= 0) {
                state.SkipWithError(d <= 0         ? "the HTTP/3 download failed"
                                    : rate[0] <= 0 ? "the Hysteria2 echo failed"
                                    : rate[1] <= 0 ? "the TUIC echo failed"
                                                   : "the MASQUE echo failed");
                return;
            }
            h3.push_back(double(size >> 20) / d);
            for (int i = 0; i < 3; ++i) rates[i].push_back(rate[i]);
        }
        const double download = median(h3);
        state.SetIterationTime(1);
        state.counters["http3_download_MiB/s"] = download;
        const char* names[3] = {"hysteria2", "tuic", "masque"};
        for (int i = 0; i < 3; ++i) {
            const double m = median(rates[i]);
            state.counters[std::string(names[i]) + "_MiB/s"] = m;
            state.counters[std::string(names[i]) + "_ratio"] = m / download;
        }
    }
}

// Counts replies as they arrive, from whichever path the round drives.
class ReplyCounter : public QVUDPAdapterDelegate {
public:
    void didSendUDPTag(int64_t) override {}
    void didNotSendUDPTag(int64_t) override {}
    void didReceiveData(std::vector<uint8_t>, const std::string&, int64_t, const std::string&,
                        int64_t, QVBaseUDPAdapter*) override {
        arrived();
    }
    void arrived() {
        std::lock_guard lock(mutex_);
        ++replies_;
        changed_.notify_all();
    }
    // Waits until the replies reach `count`, or `patience` passes without one.
    uint64_t waitFor(uint64_t count, std::chrono::milliseconds patience) {
        std::unique_lock lock(mutex_);
        for (;;) {
            const uint64_t before = replies_;
            if (before >= count ||
                !changed_.wait_for(lock, patience, [&] { return replies_ != before; }))
                return replies_;
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t replies_ = 0;
};

struct WindowRun {
    double perSecond = 0;
    double delivered = 0;  // replies over datagrams sent
};

// `count` datagrams of 512 bytes through `send`, never more than `window`
// unanswered; a window that stalls is written off as lost.
WindowRun runWindow(size_t count, size_t window, ReplyCounter& counter,
                    const std::function<void(const std::vector<uint8_t>&)>& send) {
    const std::vector<uint8_t> payload(512, 0x5a);
    uint64_t lost = 0, replies = 0;
    const auto start = Clock::now();
    for (size_t i = 0; i < count; ++i) {
        if (i >= window + lost + replies) {
            replies = counter.waitFor(i - window - lost + 1, std::chrono::milliseconds(200));
            if (i >= window + lost + replies) lost = i - replies;
        }
        send(payload);
    }
    replies = counter.waitFor(count - lost, std::chrono::milliseconds(200));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return {double(replies) / seconds, double(replies) / double(count)};
}

void BM_ConnectUDP_vs_Direct(benchmark::State& state) {
    QVLogManager::sharedInstance().setLogLevel(QVLogLevelWarning);
    const size_t count = std::max<size_t>(1000, envNumber("VEYRA_QUIC_BENCH_DATAGRAMS", 20000));
    const size_t rounds = std::max<size_t>(1, envNumber("VEYRA_QUIC_BENCH_ROUNDS", 3));
    constexpr size_t kWindow = 32;
    const sockettest::TestPKI& pki = sockettest::sharedPKI();
    setenv("SSL_CERT_FILE", pki.caCert.c_str(), 1);
    QVSSLUtils::reloadTrustStore();
    sockettest::UDPEcho echo;
    masquetest::MASQUETestServer masque(pki);
    if (!masque.ready()) {
        state.SkipWithError("the MASQUE server did not start");
        return;
    }
    auto policy =
        QVMASQUEAdapterFactory::initWithHost("127.0.0.1", masque.port(), "", 1, policyOptions());
    auto adapter = policy->getUDPAdapter();
    if (!adapter) {
        state.SkipWithError("the MASQUE policy gave no UDP adapter");
        return;
    }
    // A plain socket to the same echo, with a thread counting its replies.
    const int direct = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(echo.port());
    ::connect(direct, reinterpret_cast<sockaddr*>(&to), sizeof to);
    timeval tick{0, 100000};
    ::setsockopt(direct, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
    for (auto _ : state) {
        std::vector<double> viaMasque, viaDirect, masqueShare, directShare;
        for (size_t r = 0; r < rounds; ++r) {
            auto counter = std::make_shared<ReplyCounter>();
            adapter->setDelegate(counter);
            int64_t tag = 0;
            const WindowRun m = runWindow(count, kWindow, *counter, [&](const auto& payload) {
                adapter->writeUDPData(payload, "127.0.0.1", 40000, "127.0.0.1", echo.port(), tag++);
            });
            ReplyCounter directCounter;
            std::atomic<bool> stop{false};
            std::thread reader([&] {
                std::vector<uint8_t> buffer(2048);
                while (!stop)
                    if (::recv(direct, buffer.data(), buffer.size(), 0) > 0)
                        directCounter.arrived();
            });
            const WindowRun d = runWindow(count, kWindow, directCounter, [&](const auto& payload) {
                (void)::send(direct, payload.data(), payload.size(), 0);
            });
            stop = true;
            reader.join();
            viaMasque.push_back(m.perSecond);
            masqueShare.push_back(m.delivered);
            viaDirect.push_back(d.perSecond);
            directShare.push_back(d.delivered);
        }
        state.SetIterationTime(1);
        state.counters["connect_udp_datagrams/s"] = median(viaMasque);
        state.counters["direct_datagrams/s"] = median(viaDirect);
        state.counters["connect_udp_ratio"] = median(viaMasque) / median(viaDirect);
        state.counters["connect_udp_delivered"] = median(masqueShare);
        state.counters["direct_delivered"] = median(directShare);
    }
    ::close(direct);
    adapter->disconnect();
}

}  // namespace

BENCHMARK(BM_ConnectUDP_vs_Direct)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QUICProtocols_vs_HTTP3)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HTTP3Download_Engine_vs_Gtlsclient)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
