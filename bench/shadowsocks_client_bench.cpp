// bench-links: qv_sockets
// One bulk connection through the engine's Shadowsocks client beside
// ss-tunnel (shadowsocks-libev's own client) to the same ss-server, for
// aes-128-gcm, aes-256-gcm and chacha20-ietf-poly1305, in one run. The
// engine's client is ss_client_driver, a process of its own built beside
// this benchmark (a loopback port in front of the engine's adapter socket,
// as ss-tunnel is), so both clients are measured the same way: each carries
// VEYRA_SS_BENCH_BYTES (default 512 MiB) to a local echo and back, written
// and read at once by this process.
//
// Counters per method: MB/s of echoed payload per second of wall time for
// each client, and CPU seconds (user + system, from /proc) of each client
// process per GiB it carried (both directions counted), with the ratios
// engine / ss-tunnel. Goal: throughput ratio at least 1, CPU ratio at most
// 0.5.
//
// Shadowsocks over WebSocket (aes-128-gcm): ss-server behind the WebSocket
// plug-in's server, the engine speaking WebSocket to it beside ss-tunnel in
// front of the plug-in's client (started here, not by ss-tunnel, so that
// its CPU is counted with ss-tunnel's). Both clients put Mux.Cool inside
// the WebSocket, as the plug-in's server expects.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "SocketTestPeers.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kPassword = "bench-pass";

uint64_t totalBytes() {
    const char* env = std::getenv("VEYRA_SS_BENCH_BYTES");
    return env ? std::strtoull(env, nullptr, 10) : (uint64_t{512} << 20);
}

// A process stopped by PID when the object goes.
class Child {
public:
    explicit Child(std::vector<std::string> args) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    // User + system CPU seconds so far.
    double cpuSeconds() const {
        std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const size_t close = text.rfind(')');
        if (close == std::string::npos) return -1;
        std::istringstream fields(text.substr(close + 2));
        std::string field;
        double utime = 0, stime = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14) utime = std::stod(field);
            if (i == 15) stime = std::stod(field);
        }
        return (utime + stime) / double(sysconf(_SC_CLK_TCK));
    }
    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

bool waitForPort(uint16_t port) {
    return sockettest::waitUntil([port] { return sockettest::canConnect(port); },
                                 std::chrono::milliseconds(15000));
}

// Writes `total` bytes and reads as many back at once; seconds, or -1.
double pumpEcho(uint16_t port, uint64_t total) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::vector<uint8_t> out(256 * 1024, 0x5a), in(256 * 1024);
    uint64_t written = 0, received = 0;
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::seconds(300);
    while (received < total && Clock::now() < deadline) {
        pollfd p{fd, short(POLLIN | (written < total ? POLLOUT : 0)), 0};
        ::poll(&p, 1, 100);
        if (written < total && (p.revents & POLLOUT)) {
            const size_t n = size_t(std::min<uint64_t>(out.size(), total - written));
            const ssize_t w = ::send(fd, out.data(), n, MSG_NOSIGNAL);
            if (w > 0) written += uint64_t(w);
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t r = ::recv(fd, in.data(), in.size(), 0);
            if (r == 0 || (r < 0 && errno != EAGAIN)) break;
            if (r > 0) received += uint64_t(r);
        }
    }
    ::close(fd);
    return received == total ? std::chrono::duration<double>(Clock::now() - start).count() : -1;
}

std::string driverPath() {
    char self[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path(self, n > 0 ? size_t(n) : 0);
    return path.substr(0, path.rfind('/') + 1) + "ss_client_driver";
}

struct Run {
    double seconds = -1;
    double cpu = -1;
};

Run measure(const std::vector<const Child*>& client, uint16_t port, uint64_t bytes) {
    const auto cpu = [&client] {
        double total = 0;
        for (const Child* c : client) total += c->cpuSeconds();
        return total;
    };
    Run r;
    const double before = cpu();
    r.seconds = pumpEcho(port, bytes);
    r.cpu = cpu() - before;
    return r;
}

constexpr const char* kWebSocketPath = "/ssws";

// `transport` is "" (plain TCP) or "ws-mux".
void shadowsocksClient(benchmark::State& state, const char* method, const std::string& transport) {
    const uint64_t bytes = totalBytes();
    sockettest::TCPServer echo(sockettest::TCPServer::echo);
    const uint16_t serverPort = sockettest::freePort();
    Child server({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(serverPort), "-k", kPassword,
                  "-m", method, "-d", "127.0.0.1"});
    // Where the clients dial: ss-server itself, or the plug-in's server in
    // front of it; the peer's client dials the plug-in's client, if any.
    uint16_t dialPort = serverPort, peerDialPort = serverPort;
    std::unique_ptr<Child> pluginServer, pluginClient;
    std::vector<uint16_t> ports = {serverPort};
    if (!transport.empty()) {
        dialPort = sockettest::freePort();
        pluginServer = std::make_unique<Child>(std::vector<std::string>{
            "ss-v2ray-plugin", "-server", "-localAddr", "127.0.0.1", "-localPort",
            std::to_string(dialPort), "-remoteAddr", "127.0.0.1", "-remotePort",
            std::to_string(serverPort), "-path", kWebSocketPath, "-loglevel", "none"});
        peerDialPort = sockettest::freePort();
        pluginClient = std::make_unique<Child>(std::vector<std::string>{
            "ss-v2ray-plugin", "-localAddr", "127.0.0.1", "-localPort",
            std::to_string(peerDialPort), "-remoteAddr", "127.0.0.1", "-remotePort",
            std::to_string(dialPort), "-path", kWebSocketPath, "-mux", "1", "-loglevel",
            "none"});
        ports.insert(ports.end(), {dialPort, peerDialPort});
    }
    const uint16_t tunnelPort = sockettest::freePort();
    Child tunnel({"ss-tunnel", "-s", "127.0.0.1", "-p", std::to_string(peerDialPort), "-b",
                  "127.0.0.1", "-l", std::to_string(tunnelPort), "-k", kPassword, "-m", method,
                  "-L", "127.0.0.1:" + std::to_string(echo.port())});
    const uint16_t enginePort = sockettest::freePort();
    std::vector<std::string> engineArgs = {driverPath(), std::to_string(enginePort),
                                           std::to_string(dialPort), method, kPassword,
                                           std::to_string(echo.port())};
    if (!transport.empty()) engineArgs.insert(engineArgs.end(), {transport, kWebSocketPath});
    Child engine(engineArgs);
    ports.insert(ports.end(), {tunnelPort, enginePort});
    std::vector<const Child*> peer = {&tunnel};
    if (pluginClient) peer.push_back(pluginClient.get());
    for (auto _ : state) {
        for (const uint16_t port : ports)
            if (!waitForPort(port))
                return state.SkipWithError("a client or the server did not start");
        // A short warm-up of each, then the measured runs.
        measure({&engine}, enginePort, bytes / 16);
        measure(peer, tunnelPort, bytes / 16);
        const Run ours = measure({&engine}, enginePort, bytes);
        const Run theirs = measure(peer, tunnelPort, bytes);
        if (ours.seconds <= 0 || theirs.seconds <= 0)
            return state.SkipWithError("a transfer did not complete");
        state.SetIterationTime(ours.seconds);
        const double gib = 2.0 * double(bytes) / double(uint64_t{1} << 30);
        const double oursRate = double(bytes) / 1e6 / ours.seconds;
        const double theirsRate = double(bytes) / 1e6 / theirs.seconds;
        state.counters["veyra_MB/s"] = oursRate;
        state.counters["sstunnel_MB/s"] = theirsRate;
        state.counters["rate_ratio"] = oursRate / theirsRate;
        state.counters["veyra_cpu_s/GiB"] = ours.cpu / gib;
        state.counters["sstunnel_cpu_s/GiB"] = theirs.cpu / gib;
        state.counters["cpu_ratio"] = ours.cpu / theirs.cpu;
    }
}

void BM_ShadowsocksClient(benchmark::State& state, const char* method) {
    shadowsocksClient(state, method, "");
}

void BM_ShadowsocksClientWebSocket(benchmark::State& state, const char* method) {
    shadowsocksClient(state, method, "ws-mux");
}

}  // namespace

#define SS_CLIENT_BENCHMARK(name, method)                 \
    BENCHMARK_CAPTURE(BM_ShadowsocksClient, name, method) \
        ->Iterations(1)                                   \
        ->UseManualTime()                                 \
        ->Unit(benchmark::kMillisecond)
SS_CLIENT_BENCHMARK(aes_128_gcm, "aes-128-gcm");
SS_CLIENT_BENCHMARK(aes_256_gcm, "aes-256-gcm");
SS_CLIENT_BENCHMARK(chacha20_ietf_poly1305, "chacha20-ietf-poly1305");
BENCHMARK_CAPTURE(BM_ShadowsocksClientWebSocket, aes_128_gcm, "aes-128-gcm")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
