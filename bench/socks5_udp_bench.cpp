// bench-links: qv_inbound qv_adapters qv_engine
// The SOCKS5 UDP relay under load beside the same load straight to a loopback
// UDP echo and through v2ray's SOCKS5 inbound (UDP on, loopback targets sent
// out directly), in one run. One client keeps at most kWindow datagrams in flight
// and sends VEYRA_UDP_BENCH_DATAGRAMS (default 100000) datagrams of mixed
// payload sizes (64, 512 and 1200 bytes in turn): through the engine's SOCKS5
// UDP relay (UDP ASSOCIATE on the listener, each datagram with its request
// header, out through DIRECT to the echo and back), and straight to the echo.
// Each case reports datagrams per second and payload megabytes per second
// (both directions counted once) and how many datagrams never came back; the
// ratios relay/straight and relay/v2ray are printed at the end. Without
// v2ray installed its case is skipped and its ratio reads -1.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>

#include "QVProxyServer.h"
#include "QVPolicyManager.h"
#include "QVRule.h"
#include "QVRuleManager.h"
#include "QVUDPProxyServer.h"
#include "SocketTestPeers.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kWindow = 64;
constexpr size_t kSizes[] = {64, 512, 1200};

// v2ray with one SOCKS5 inbound (no authentication, UDP on) whose loopback
// targets leave through "freedom"; stopped by PID.
class V2RaySocks {
public:
    V2RaySocks() : port_(sockettest::freePort()) {
        if (sockettest::runProgram({"sh", "-c", "command -v v2ray"}) != 0) return;
        const std::string config = dir_.file("server.json");
        std::ofstream(config)
            << R"({"log":{"loglevel":"warning"},"inbounds":[{"listen":"127.0.0.1","port":)" << port_
            << R"(,"protocol":"socks","settings":{"auth":"noauth","udp":true,"ip":"127.0.0.1"}}],)"
            << R"("outbounds":[{"tag":"block","protocol":"blackhole"},)"
            << R"({"tag":"direct","protocol":"freedom"}],"routing":{"rules":[{"type":"field",)"
            << R"("ip":["127.0.0.0/8"],"outboundTag":"direct"}]}})";
        process_ = std::make_unique<sockettest::Process>(
            std::vector<std::string>{"v2ray", "-config", config}, dir_.file("v2ray.log"));
        ready_ = process_->started() && sockettest::waitUntil([&] {
                     int fd = sockettest::connectLoopback(port_);
                     if (fd >= 0) ::close(fd);
                     return fd >= 0;
                 });
    }
    bool ready() const { return ready_; }
    uint16_t port() const { return port_; }

private:
    sockettest::TempDir dir_;
    uint16_t port_;
    std::unique_ptr<sockettest::Process> process_;
    bool ready_ = false;
};

struct Fixture {
    sockettest::UDPEcho echo;
    std::shared_ptr<QVGCDSocks5ProxyServer> socks;
    V2RaySocks v2ray;
    size_t datagrams = 100000;

    Fixture() {
        (void)QVPolicyManager::sharedInstance();  // DIRECT and REJECT are its built-ins
        QVRuleManager::sharedInstance().reloadWithRules(
            {QVRule::create("IP-CIDR,127.0.0.0/8,DIRECT"), QVRule::create("FINAL,REJECT")});
        if (const char* env = std::getenv("VEYRA_UDP_BENCH_DATAGRAMS")) datagrams = std::atoi(env);
        socks = std::make_shared<QVGCDSocks5ProxyServer>("127.0.0.1", 0,
                                                         std::weak_ptr<QVProxyServerDelegate>());
        socks->start();
    }
    ~Fixture() { socks->stop(); }
};

Fixture& fixture() {
    static Fixture* shared = new Fixture();
    return *shared;
}

std::map<std::string, double>& figures() {
    static std::map<std::string, double> all;
    return all;
}

bool exchange(int fd, const std::vector<uint8_t>& out, size_t in) {
    if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != ssize_t(out.size())) return false;
    std::vector<uint8_t> buffer(in);
    size_t got = 0;
    while (got < in) {
        ssize_t n = ::recv(fd, buffer.data() + got, in - got, 0);
        if (n <= 0) return false;
        got += size_t(n);
    }
    return buffer[1] == 0;
}

// The control connection of a UDP association and the relay's port, or -1.
int associate(uint16_t listenerPort, uint16_t* relayPort) {
    int fd = sockettest::connectLoopback(listenerPort);
    if (fd < 0) return -1;
    if (!exchange(fd, {5, 1, 0}, 2) || ::send(fd, "\x05\x03\x00\x01\0\0\0\0\0\0", 10, 0) != 10) {
        ::close(fd);
        return -1;
    }
    uint8_t reply[10];
    size_t got = 0;
    while (got < sizeof reply) {
        ssize_t n = ::recv(fd, reply + got, sizeof reply - got, 0);
        if (n <= 0) break;
        got += size_t(n);
    }
    if (got != sizeof reply || reply[1] != 0) {
        ::close(fd);
        return -1;
    }
    *relayPort = uint16_t(reply[8] << 8 | reply[9]);
    return fd;
}

struct Outcome {
    size_t received = 0;
    size_t bytes = 0;
    double seconds = 0;
};

// Windowed send and receive of `count` datagrams to 127.0.0.1:`port`, each
// behind `header` (the SOCKS5 request header, or nothing).
Outcome run(uint16_t port, const std::vector<uint8_t>& header, size_t count) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int buffer = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    std::vector<std::vector<uint8_t>> datagrams;
    for (size_t size : kSizes) {
        std::vector<uint8_t> d(header);
        d.resize(header.size() + size, 0x5A);
        datagrams.push_back(std::move(d));
    }
    std::vector<uint8_t> in(65536);
    Outcome outcome;
    size_t sent = 0, inFlight = 0;
    const auto start = Clock::now();
    while (sent < count || inFlight > 0) {
        while (sent < count && inFlight < kWindow) {
            const auto& d = datagrams[sent % std::size(kSizes)];
            if (::send(fd, d.data(), d.size(), 0) < 0) break;
            ++sent;
            ++inFlight;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) {
            inFlight = 0;  // lost
            continue;
        }
        ssize_t n = ::recv(fd, in.data(), in.size(), 0);
        if (n <= ssize_t(header.size())) continue;
        ++outcome.received;
        outcome.bytes += size_t(n) - header.size();
        --inFlight;
    }
    outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(fd);
    return outcome;
}

void load(benchmark::State& state, const std::string& name) {
    auto& f = fixture();
    uint16_t port = f.echo.port();
    std::vector<uint8_t> header;
    int control = -1;
    if (name == "relay" || name == "v2ray") {
        if (name == "v2ray" && !f.v2ray.ready()) return state.SkipWithError("v2ray not available");
        control = associate(name == "v2ray" ? f.v2ray.port() : uint16_t(f.socks->port()), &port);
        if (control < 0) return state.SkipWithError("UDP ASSOCIATE failed");
        header = {
            0, 0, 0, 1, 127, 0, 0, 1, uint8_t(f.echo.port() >> 8), uint8_t(f.echo.port() & 0xFF)};
    }
    Outcome outcome;
    for (auto _ : state) outcome = run(port, header, f.datagrams);
    if (control >= 0) ::close(control);
    const double dps = outcome.received / outcome.seconds;
    const double mbps = double(outcome.bytes) / 1e6 / outcome.seconds;
    state.counters["datagrams_per_second"] = dps;
    state.counters["MB_per_second"] = mbps;
    state.counters["lost"] = double(f.datagrams - outcome.received);
    figures()[name + " dps"] = dps;
    figures()[name + " mbps"] = mbps;
}

void BM_UDPStraightToEcho(benchmark::State& s) { load(s, "straight"); }
void BM_UDPThroughSOCKS5Relay(benchmark::State& s) { load(s, "relay"); }
void BM_UDPThroughV2RaySOCKS5Inbound(benchmark::State& s) { load(s, "v2ray"); }

// Runs last: the ratios of this run.
void BM_Ratios(benchmark::State& state) {
    for (auto _ : state) {
    }
    auto& all = figures();
    const auto ratio = [&](const std::string& a, const std::string& b) {
        return all.count(a) && all.count(b) && all[b] > 0 ? all[a] / all[b] : -1;
    };
    state.counters["relay_vs_straight_datagrams"] = ratio("relay dps", "straight dps");
    state.counters["relay_vs_straight_bytes"] = ratio("relay mbps", "straight mbps");
    state.counters["relay_vs_v2ray_datagrams"] = ratio("relay dps", "v2ray dps");
    state.counters["v2ray_vs_straight_datagrams"] = ratio("v2ray dps", "straight dps");
}

}  // namespace

BENCHMARK(BM_UDPStraightToEcho)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_UDPThroughSOCKS5Relay)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_UDPThroughV2RaySOCKS5Inbound)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_Ratios)->Iterations(1);
