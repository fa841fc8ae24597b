// bench-links: qv_adapters qv_engine
// VLESS over gRPC beside VLESS over plain TLS, in one run, both ending at
// the same v2ray and the same local echo server. Each connection echoes
// VEYRA_GRPC_BENCH_BYTES (default 256 MiB) each way, writing and reading at
// once, VEYRA_GRPC_BENCH_ROUNDS times (default 3) after a short untimed
// pass through each leg; the counters are medians of the rounds. Every
// engine leg writes at most VEYRA_GRPC_BENCH_WINDOW_MIB (default 8; 0: as
// fast as the writes complete) ahead of the echo. With 0 the writer is
// paced by the transport alone: the gRPC transport reports a write done
// only while its HTTP/2 session holds less than 1 MiB of the call unsent.
//   - gRPC: the engine's VLESS client over its gRPC transport (TLS, ALPN
//     "h2") to grpcio, whose generic handler joins the call to v2ray's VLESS
//     inbound over plain TCP (QVNetKit/transports/grpc_test_server.py);
//   - TLS (the baseline): the engine's VLESS client over TLS straight to
//     v2ray's VLESS inbound with TLS.
// No packaged server speaks the gRPC tunnel, so a python program is in the
// gRPC leg; it holds one interpreter lock, and its cost is shown apart:
// CPU seconds per GiB carried (both directions counted) of this process
// (the engine's client and the echo server), of the bridge and of v2ray,
// and the bridge's busy cores (its CPU seconds per second of wall time;
// near 1 it is the bottleneck).
//
// BM_gRPCBridgeAlone measures the bridge with no VLESS and no v2ray: the
// bridge joined straight to the echo, driven by the engine's gRPC transport
// alone and by h2load (nghttp2's HTTP/2 load client, uploading one call of
// gRPC messages while the echo comes back), once with its own receive
// windows and once with the engine's (h2load_64KiB), which bound what the
// server may send ahead of the client's reading. BM_gRPCOneWay carries the
// same bytes one way at a time through the engine's gRPC transport and the
// bridge: a download from a server that only sends, an upload into one that
// only reads.
//
// Counters: MiB/s of echoed payload (2^20 bytes one way per second of wall
// time) of each leg and their ratio, and the CPU figures above.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "BenchBulkLeg.h"
#include "GRPCTestPeers.h"
#include "QVGCDTCPSocket.h"
#include "QVPolicyTransferOptions.h"
#include "QVTransportStack.h"
#include "QVVLESSAdapterFactory.h"
#include "UpstreamTestPeers.h"

namespace {

using benchbulk::Clock;
using sockettest::TCPServer;
using upstreamtest::V2RayPeer;

constexpr const char* kUUID = "3f6b2c1e-8d4a-4e7b-b5c9-1a2d3e4f5a6b";
constexpr const char* kService = "SERVICE";
constexpr double kMiB = 1 << 20;
constexpr double kGiB = 1 << 30;

uint64_t envNumber(const char* name, uint64_t fallback, uint64_t low, uint64_t high) {
    const char* env = std::getenv(name);
    if (!env || !*env) return fallback;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(env, &end, 10);
    if (*end) return fallback;
    return std::clamp<uint64_t>(value, low, high);
}

uint64_t totalBytes() {
    return envNumber("VEYRA_GRPC_BENCH_BYTES", uint64_t{256} << 20, benchbulk::kChunk,
                     uint64_t{16} << 30);
}
int rounds() { return int(envNumber("VEYRA_GRPC_BENCH_ROUNDS", 3, 1, 50)); }
uint64_t window() { return envNumber("VEYRA_GRPC_BENCH_WINDOW_MIB", 8, 0, 1024) << 20; }

// ---- CPU of this process and of the peers ------------------------------------

double selfCPUSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// utime + stime of a process from /proc, or -1.
double processCPUSeconds(pid_t pid) {
    if (pid <= 0) return -1;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may hold spaces; the fields after it are plain.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::vector<std::string> fields;
    std::string field;
    for (size_t i = close + 2; i <= stat.size(); ++i) {
        if (i == stat.size() || stat[i] == ' ') {
            fields.push_back(std::move(field));
            field.clear();
        } else {
            field += stat[i];
        }
    }
    // Fields 14 and 15 of the line; the first after the name is field 3.
    if (fields.size() < 13) return -1;
    const double ticks = double(sysconf(_SC_CLK_TCK));
    return (std::strtod(fields[11].c_str(), nullptr) + std::strtod(fields[12].c_str(), nullptr)) /
           ticks;
}

// One timed transfer and the CPU each party spent in it.
struct Sample {
    double seconds = -1;
    double self = 0, bridge = 0, v2ray = 0;
};

Sample measure(pid_t bridge, pid_t v2ray, const std::function<double()>& transfer) {
    const double self0 = selfCPUSeconds(), bridge0 = processCPUSeconds(bridge),
                 v2ray0 = processCPUSeconds(v2ray);
    Sample s;
    s.seconds = transfer();
    s.self = selfCPUSeconds() - self0;
    s.bridge = bridge0 < 0 ? 0 : processCPUSeconds(bridge) - bridge0;
    s.v2ray = v2ray0 < 0 ? 0 : processCPUSeconds(v2ray) - v2ray0;
    return s;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Medians of one leg's rounds, as counters named `<leg>_...`.
struct Leg {
    std::string name;
    std::vector<Sample> samples;
    int directions = 2;  // an echo carries its bytes both ways

    bool complete() const {
        return !samples.empty() && std::all_of(samples.begin(), samples.end(),
                                               [](const Sample& s) { return s.seconds > 0; });
    }
    double of(const std::function<double(const Sample&)>& f) const {
        std::vector<double> values;
        for (const auto& s : samples) values.push_back(f(s));
        return median(values);
    }
    double rate(uint64_t bytes) const {
        return of([&](const Sample& s) { return double(bytes) / kMiB / s.seconds; });
    }
    // CPU seconds per GiB carried, each direction counted.
    double perGiB(uint64_t bytes, double Sample::*cpu) const {
        return of([&](const Sample& s) { return s.*cpu / (directions * double(bytes) / kGiB); });
    }
    void report(benchmark::State& state, uint64_t bytes, bool bridge, bool v2ray) const {
        state.counters[name + "_MiB/s"] = rate(bytes);
        state.counters[name + "_client_cpu_s/GiB"] = perGiB(bytes, &Sample::self);
        if (bridge) {
            state.counters[name + "_bridge_cpu_s/GiB"] = perGiB(bytes, &Sample::bridge);
            state.counters[name + "_bridge_cores"] =
                of([](const Sample& s) { return s.bridge / s.seconds; });
        }
        if (v2ray) state.counters[name + "_v2ray_cpu_s/GiB"] = perGiB(bytes, &Sample::v2ray);
    }
};

// ---- The legs -----------------------------------------------------------------

QVPolicyTransferOptions grpcOptions(bool multi) {
    QVPolicyTransferOptions o;
    o.tls = true;
    o.sni = "localhost";
    o.grpcEnable = true;
    o.grpcServiceName = kService;
    o.grpcMultiMode = multi;
    return o;
}

double adapterRun(const std::shared_ptr<QVAdapterFactory>& factory, uint16_t echoPort,
                  uint64_t bytes) {
    return std::make_shared<benchbulk::BulkLeg>(bytes, window())
        ->run(factory->getAdapterSocket(), echoPort);
}

// The engine's gRPC transport alone, its call joined by the bridge to the
// echo.
double transportRun(uint16_t bridgePort, bool multi, uint64_t bytes) {
    const auto settings =
        QVTransportSettings::fromOptions("127.0.0.1", bridgePort, grpcOptions(multi));
    const auto stack = QVTransportStack::build(QVGCDTCPSocket::create(), settings);
    if (!stack.top) return -1;
    return std::make_shared<benchbulk::BulkStream>(bytes, window())->run(stack.top, [&] {
        stack.connect(settings);
    });
}

// One direction through the engine's gRPC transport alone: a download of
// what the server sends, or an upload into a server that counts what it
// read (`sunk`), written at most the window ahead of that count. Seconds
// until the last byte arrived, else -1.
class OneWay : public QVTCPSocketDelegate, public std::enable_shared_from_this<OneWay> {
public:
    OneWay(uint64_t bytes, const std::atomic<uint64_t>* sunk)
        : bytes_(bytes), sunk_(sunk), tally_(bytes, window()) {}

    double run(uint16_t bridgePort) {
        const auto settings =
            QVTransportSettings::fromOptions("127.0.0.1", bridgePort, grpcOptions(false));
        const auto stack = QVTransportStack::build(QVGCDTCPSocket::create(), settings);
        if (!stack.top) return -1;
        socket_ = stack.top;
        socket_->setDelegate(std::weak_ptr<QVTCPSocketDelegate>(shared_from_this()));
        const uint64_t sunkBefore = sunk_ ? sunk_->load() : 0;
        const auto start = Clock::now();
        stack.connect(settings);
        // The sink's count is polled: the upload's window moves with it.
        uint64_t counted = 0;
        bool finished = false;
        while (!failed_ && Clock::now() - start < std::chrono::seconds(120)) {
            const uint64_t arrived = sunk_ ? sunk_->load() - sunkBefore : downloaded_.load();
            if (sunk_ && arrived > counted) {
                tally_.received(arrived - counted);
                counted = arrived;
                for (int i = tally_.resumable(); i > 0; --i) writeNext(socket_.get());
            }
            if ((finished = arrived >= bytes_)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        socket_->forceDisconnect();
        return finished ? seconds : -1;
    }

    void didConnectWith(QVTCPSocketProtocol* socket) override {
        if (sunk_)
            for (int i = 0; i < benchbulk::kInFlight; ++i) writeNext(socket);
        socket->readData();
    }
    void didWrite(const std::vector<uint8_t>*, QVTCPSocketProtocol* socket) override {
        if (sunk_) writeNext(socket);
    }
    void didRead(std::vector<uint8_t> data, QVTCPSocketProtocol* socket) override {
        downloaded_ += data.size();
        socket->readData();
    }
    void didDisconnectWith(QVTCPSocketProtocol*, const std::optional<QVError>&) override {
        failed_ = true;
    }

private:
    void writeNext(QVTCPSocketProtocol* socket) {
        auto chunk = tally_.nextChunk();
        if (!chunk.empty()) socket->write(chunk);
    }

    const uint64_t bytes_;
    const std::atomic<uint64_t>* const sunk_;
    benchbulk::EchoTally tally_;
    std::shared_ptr<QVTCPSocketProtocol> socket_;
    std::atomic<uint64_t> downloaded_{0};
    std::atomic<bool> failed_{false};
};

// One call of `bytes` in 256 KiB gRPC messages (protobuf field 1 each), as
// h2load uploads it.
bool writeCallBody(const std::string& path, uint64_t bytes) {
    std::ofstream out(path, std::ios::binary);
    const std::vector<char> chunk(benchbulk::kChunk, 0x5a);
    for (uint64_t left = bytes; left > 0 && out;) {
        const uint32_t n = uint32_t(std::min<uint64_t>(left, chunk.size()));
        std::string head(1, '\x0a');
        for (uint32_t v = n; true; v >>= 7) {
            if (v < 0x80) {
                head += char(v);
                break;
            }
            head += char((v & 0x7f) | 0x80);
        }
        const uint32_t message = uint32_t(head.size()) + n;
        const char prefix[5] = {0, char(message >> 24), char(message >> 16), char(message >> 8),
                                char(message)};
        out.write(prefix, 5);
        out.write(head.data(), std::streamsize(head.size()));
        out.write(chunk.data(), n);
        left -= n;
    }
    return bool(out);
}

// h2load's one call through the bridge: seconds until it ended with the
// whole echo back, else -1. `engineWindows`: h2load announces the receive
// windows the engine's HTTP/2 session announces (1 MiB per stream, the
// protocol's default 64 KiB for the connection) instead of its own 1 GiB.
double h2loadRun(const sockettest::TempDir& dir, uint16_t bridgePort, uint64_t bytes,
                 bool engineWindows) {
    const std::string log = dir.file("h2load.log");
    std::vector<std::string> argv{"h2load", "-n1", "-c1", "-m1", "-d", dir.file("call.bin")};
    argv.insert(argv.end(), {"-H", "content-type: application/grpc", "-H", "te: trailers"});
    if (engineWindows) argv.insert(argv.end(), {"-w", "20", "-W", "16"});
    argv.push_back("https://127.0.0.1:" + std::to_string(bridgePort) + "/" + kService + "/Tun");
    const auto start = Clock::now();
    const int status = sockettest::runProgram(argv, log);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // "traffic: ... total, ... headers (...), N(n) data": the response's
    // message bytes, payload and framing.
    const std::string text = sockettest::readFile(log);
    const size_t data = text.find(") data");
    const size_t open = data == std::string::npos ? data : text.rfind('(', data);
    const uint64_t received =
        open == std::string::npos ? 0 : std::strtoull(text.c_str() + open + 1, nullptr, 10);
    const bool ok =
        status == 0 && text.find("1 succeeded") != std::string::npos && received >= bytes;
    return ok ? seconds : -1;
}

// ---- Benchmarks -----------------------------------------------------------------

void BM_VLESS_gRPC_vs_TLS(benchmark::State& state) {
    const bool multi = state.range(0) != 0;
    const uint64_t bytes = totalBytes();
    TCPServer echo(TCPServer::echo);
    if (!upstreamtest::sharedPKI().ok) return state.SkipWithError("the test CA could not be made");
    if (!grpctest::pythonModuleAvailable("grpc"))
        return state.SkipWithError("python3-grpcio missing");
    V2RayPeer v2ray(upstreamtest::sharedPKI(), "vless", kUUID);
    auto bridge = grpctest::grpcBridge(v2ray.portOf(V2RayPeer::TCP));
    for (auto _ : state) {
        if (!v2ray.ready()) return state.SkipWithError("v2ray did not start");
        if (!bridge->ready()) return state.SkipWithError("the gRPC bridge did not start");
        auto grpcFactory =
            QVVLESSAdapterFactory::initHost("127.0.0.1", bridge->port(), kUUID, grpcOptions(multi));
        auto tlsFactory =
            QVVLESSAdapterFactory::initHost("127.0.0.1", v2ray.portOf(V2RayPeer::TLS), kUUID,
                                            V2RayPeer::optionsFor(V2RayPeer::TLS));
        // Both servers grow their buffers in their first transfers.
        const uint64_t warmUp = std::max<uint64_t>(bytes / 8, benchbulk::kChunk);
        adapterRun(grpcFactory, echo.port(), warmUp);
        adapterRun(tlsFactory, echo.port(), warmUp);
        Leg grpc{"gRPC", {}}, tls{"TLS", {}};
        for (int i = 0; i < rounds(); ++i) {
            grpc.samples.push_back(measure(bridge->pid(), v2ray.pid(), [&] {
                return adapterRun(grpcFactory, echo.port(), bytes);
            }));
            tls.samples.push_back(measure(
                -1, v2ray.pid(), [&] { return adapterRun(tlsFactory, echo.port(), bytes); }));
        }
        if (!grpc.complete() || !tls.complete())
            return state.SkipWithError("a transfer did not complete");
        state.SetIterationTime(grpc.of([](const Sample& s) { return s.seconds; }));
        grpc.report(state, bytes, true, true);
        tls.report(state, bytes, false, true);
        state.counters["ratio"] = grpc.rate(bytes) / tls.rate(bytes);
    }
}

void BM_gRPCBridgeAlone(benchmark::State& state) {
    constexpr bool multi = false;
    const uint64_t bytes = totalBytes();
    TCPServer echo(TCPServer::echo);
    if (!upstreamtest::sharedPKI().ok) return state.SkipWithError("the test CA could not be made");
    if (!grpctest::pythonModuleAvailable("grpc"))
        return state.SkipWithError("python3-grpcio missing");
    const bool haveH2load = sockettest::programAvailable("h2load");
    sockettest::TempDir dir;
    auto bridge = grpctest::grpcBridge(echo.port());
    for (auto _ : state) {
        if (!bridge->ready()) return state.SkipWithError("the gRPC bridge did not start");
        if (haveH2load && !writeCallBody(dir.file("call.bin"), bytes))
            return state.SkipWithError("the call body could not be written");
        transportRun(bridge->port(), multi, std::max<uint64_t>(bytes / 8, benchbulk::kChunk));
        Leg engine{"engine", {}}, h2load{"h2load", {}}, h2loadSmall{"h2load_64KiB", {}};
        for (int i = 0; i < rounds(); ++i) {
            engine.samples.push_back(measure(
                bridge->pid(), -1, [&] { return transportRun(bridge->port(), multi, bytes); }));
            if (!haveH2load) continue;
            h2load.samples.push_back(measure(
                bridge->pid(), -1, [&] { return h2loadRun(dir, bridge->port(), bytes, false); }));
            h2loadSmall.samples.push_back(measure(
                bridge->pid(), -1, [&] { return h2loadRun(dir, bridge->port(), bytes, true); }));
        }
        if (!engine.complete() || (haveH2load && (!h2load.complete() || !h2loadSmall.complete())))
            return state.SkipWithError("a transfer did not complete");
        state.SetIterationTime(engine.of([](const Sample& s) { return s.seconds; }));
        engine.report(state, bytes, true, false);
        if (haveH2load) {
            // h2load is a process of its own: this process only echoes.
            h2load.report(state, bytes, true, false);
            h2loadSmall.report(state, bytes, true, false);
            state.counters.erase("h2load_client_cpu_s/GiB");
            state.counters.erase("h2load_64KiB_client_cpu_s/GiB");
            state.counters["ratio"] = engine.rate(bytes) / h2load.rate(bytes);
        }
    }
}

// Each direction alone through the engine's gRPC transport and the bridge:
// what the echo above carries both ways at once.
void BM_gRPCOneWay(benchmark::State& state) {
    const uint64_t bytes = totalBytes();
    std::atomic<uint64_t> sunk{0};
    TCPServer sink([&sunk](int fd) { TCPServer::sink(fd, &sunk); });
    // Sends `bytes`, then waits for the client to close.
    TCPServer source([bytes](int fd) {
        const std::vector<uint8_t> block(1 << 20, 0x5a);
        for (uint64_t sent = 0; sent < bytes;) {
            const ssize_t n =
                ::send(fd, block.data(), size_t(std::min<uint64_t>(block.size(), bytes - sent)),
                       MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += uint64_t(n);
        }
        TCPServer::sink(fd, nullptr);
    });
    if (!upstreamtest::sharedPKI().ok) return state.SkipWithError("the test CA could not be made");
    if (!grpctest::pythonModuleAvailable("grpc"))
        return state.SkipWithError("python3-grpcio missing");
    auto toSink = grpctest::grpcBridge(sink.port());
    auto fromSource = grpctest::grpcBridge(source.port());
    for (auto _ : state) {
        if (!toSink->ready() || !fromSource->ready())
            return state.SkipWithError("the gRPC bridge did not start");
        Leg down{"download", {}, 1}, up{"upload", {}, 1};
        for (int i = 0; i < rounds(); ++i) {
            down.samples.push_back(measure(fromSource->pid(), -1, [&] {
                return std::make_shared<OneWay>(bytes, nullptr)->run(fromSource->port());
            }));
            up.samples.push_back(measure(toSink->pid(), -1, [&] {
                return std::make_shared<OneWay>(bytes, &sunk)->run(toSink->port());
            }));
        }
        if (!down.complete() || !up.complete())
            return state.SkipWithError("a transfer did not complete");
        state.SetIterationTime(down.of([](const Sample& s) { return s.seconds; }));
        down.report(state, bytes, true, false);
        up.report(state, bytes, true, false);
    }
}

}  // namespace

// Argument: multi mode ("TunMulti") off or on.
BENCHMARK(BM_VLESS_gRPC_vs_TLS)
    ->ArgName("multi")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_gRPCBridgeAlone)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_gRPCOneWay)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
