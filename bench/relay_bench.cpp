// bench-links: qv_relay
// The connection relay on loopback, beside the same endpoints talking
// directly in the same run:
//   - Throughput of one connection: a client and a server (blocking sockets,
//     256 KiB steps) move 1 GiB (VEYRA_RELAY_BENCH_BYTES) directly, then
//     through the engine (listener → tunnel → DIRECT). Upload and download.
//   - Short connections per second: 8 client threads each connect, send 16
//     bytes, read them back from an echo server and close, directly and
//     through the engine.
//   - Memory per idle relayed connection: a Python peer in its own process
//     (testdata/relay_peer.py) opens N connections through the engine to its
//     echo server and leaves them idle after one exchange. The engine's
//     resident memory and malloc'd bytes are read before and after; the
//     kernel's TCP buffer memory (/proc/net/sockstat, all four sockets of
//     each relayed connection) is reported beside them and is not part of
//     the process's resident memory. N is 4000 (VEYRA_RELAY_BENCH_CONNECTIONS),
//     under the relay's own ceiling of 8192 legs in teardown bookkeeping and
//     the process's descriptor limit (two per connection).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchEngineSetup.h"
#include "BenchRelayEngine.h"
#include "QVTunnelCleanup.h"
#include "RelayTestSupport.h"
#include "SocketTestPeers.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

uint64_t envNumber(const char* name, uint64_t fallback) {
    const char* value = std::getenv(name);
    return value ? std::strtoull(value, nullptr, 10) : fallback;
}

using sockettest::connectLoopback;
using sockettest::listenLoopback;

bool sendAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        length -= size_t(n);
    }
    return true;
}

// The engine between a client and `targetPort`: a test listener whose
// connections name 127.0.0.1:targetPort, routed DIRECT by an IP rule.
class Engine : private BenchQuietLog, private BenchBuiltinPolicies, public BenchRelayEngine {
public:
    explicit Engine(uint16_t targetPort)
        : BenchRelayEngine({"IP-CIDR,127.0.0.0/8,DIRECT", "FINAL,REJECT"}, targetPort) {}
};

// ---- Throughput --------------------------------------------------------------------

constexpr size_t kStep = 256 * 1024;

// Seconds to move `bytes` from client to server (upload) or back
// (download) over one connection that the client opens to `connectPort`;
// `listenFD` is the server's listening socket. Negative on failure.
double transfer(int listenFD, uint16_t connectPort, bool upload, uint64_t bytes) {
    std::atomic<bool> ok{false};
    std::vector<char> serverBuffer(kStep, 's');
    auto moveBytes = [bytes](int fd, bool send, std::vector<char>& buffer) {
        uint64_t done = 0;
        while (done < bytes) {
            const size_t step = size_t(std::min<uint64_t>(buffer.size(), bytes - done));
            ssize_t n = send ? ::send(fd, buffer.data(), step, MSG_NOSIGNAL)
                             : ::recv(fd, buffer.data(), step, 0);
            if (n <= 0) return false;
            done += uint64_t(n);
        }
        return true;
    };
    const auto start = Clock::now();
    std::thread server([&] {
        int fd = ::accept4(listenFD, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        ok = moveBytes(fd, !upload, serverBuffer);
        if (upload) {
            char end;
            ::recv(fd, &end, 1, 0);  // the client's close
        }
        ::close(fd);
    });
    int fd = connectLoopback(connectPort);
    std::vector<char> clientBuffer(kStep, 'c');
    bool clientOK = fd >= 0 && moveBytes(fd, upload, clientBuffer);
    if (fd >= 0) ::shutdown(fd, SHUT_WR);
    server.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (fd >= 0) ::close(fd);
    return clientOK && ok ? seconds : -1;
}

void BM_RelayThroughput(benchmark::State& state) {
    const bool upload = state.range(0) == 1;
    const uint64_t bytes = envNumber("VEYRA_RELAY_BENCH_BYTES", uint64_t(1) << 30);
    uint16_t serverPort = 0;
    int listenFD = listenLoopback(&serverPort, 1024);
    Engine engine(serverPort);
    for (auto _ : state) {
        const double direct = transfer(listenFD, serverPort, upload, bytes);
        const double relayed = transfer(listenFD, engine.port(), upload, bytes);
        if (direct <= 0 || relayed <= 0) {
            state.SkipWithError("transfer did not complete");
            break;
        }
        state.SetIterationTime(relayed);
        state.counters["direct_MB/s"] = bytes / 1e6 / direct;
        state.counters["relayed_MB/s"] = bytes / 1e6 / relayed;
        state.counters["ratio"] = direct / relayed;
    }
    ::close(listenFD);
}
BENCHMARK(BM_RelayThroughput)
    ->Arg(1)
    ->Arg(0)
    ->ArgName("upload")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// ---- Short connections ------------------------------------------------------------

constexpr int kClientThreads = 8;
constexpr int kServerThreads = 8;

// An echo server for short exchanges: each thread takes one connection at a
// time, echoes 16 bytes and closes.
class ShortEcho {
public:
    ShortEcho() {
        listenFD_ = listenLoopback(&port_, 4096);
        for (int i = 0; i < kServerThreads; ++i) {
            threads_.emplace_back([this] {
                for (;;) {
                    int fd = ::accept4(listenFD_, nullptr, nullptr, SOCK_CLOEXEC);
                    if (fd < 0) return;
                    char buffer[16];
                    size_t got = 0;
                    while (got < sizeof buffer) {
                        ssize_t n = ::recv(fd, buffer + got, sizeof buffer - got, 0);
                        if (n <= 0) break;
                        got += size_t(n);
                    }
                    if (got == sizeof buffer) sendAll(fd, buffer, got);
                    ::close(fd);
                }
            });
        }
    }
    ~ShortEcho() {
        ::shutdown(listenFD_, SHUT_RDWR);
        for (auto& thread : threads_) thread.join();
        ::close(listenFD_);
    }
    uint16_t port() const { return port_; }

private:
    int listenFD_ = -1;
    uint16_t port_ = 0;
    std::vector<std::thread> threads_;
};

// Connections per second of `count` exchanges over `port`; negative when
// one failed.
double shortConnections(uint16_t port, int count) {
    std::atomic<int> next{0}, failed{0};
    const auto start = Clock::now();
    std::vector<std::thread> clients;
    for (int t = 0; t < kClientThreads; ++t) {
        clients.emplace_back([&] {
            const char request[16] = "0123456789abcde";
            while (next.fetch_add(1) < count) {
                int fd = connectLoopback(port);
                char reply[16];
                size_t got = 0;
                if (fd >= 0 && sendAll(fd, request, sizeof request)) {
                    while (got < sizeof reply) {
                        ssize_t n = ::recv(fd, reply + got, sizeof reply - got, 0);
                        if (n <= 0) break;
                        got += size_t(n);
                    }
                }
                if (got != sizeof reply) failed += 1;
                if (fd >= 0) ::close(fd);
            }
        });
    }
    for (auto& client : clients) client.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return failed ? -1 : count / seconds;
}

void BM_RelayShortConnections(benchmark::State& state) {
    const int count = int(envNumber("VEYRA_RELAY_BENCH_SHORT", 5000));
    ShortEcho echo;
    Engine engine(echo.port());
    for (auto _ : state) {
        const double direct = shortConnections(echo.port(), count);
        const double relayed = shortConnections(engine.port(), count);
        if (direct <= 0 || relayed <= 0) {
            state.SkipWithError("an exchange failed");
            break;
        }
        state.SetIterationTime(count / relayed);
        state.counters["direct_conn/s"] = direct;
        state.counters["relayed_conn/s"] = relayed;
        state.counters["ratio"] = relayed / direct;
    }
}
BENCHMARK(BM_RelayShortConnections)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- Memory per idle connection -----------------------------------------------------

double residentBytes() {
    std::ifstream statm("/proc/self/statm");
    uint64_t size = 0, resident = 0;
    statm >> size >> resident;
    return double(resident) * double(sysconf(_SC_PAGESIZE));
}

double mallocBytes() {
    const auto info = mallinfo2();
    return double(info.uordblks) + double(info.hblkhd);
}

// The kernel's TCP buffer memory, all sockets of the machine.
double kernelTCPBytes() {
    std::ifstream sockstat("/proc/net/sockstat");
    std::string line;
    while (std::getline(sockstat, line)) {
        if (line.rfind("TCP:", 0) != 0) continue;
        std::istringstream words(line);
        std::string word;
        while (words >> word) {
            if (word == "mem") {
                double pages = 0;
                words >> pages;
                return pages * double(sysconf(_SC_PAGESIZE));
            }
        }
    }
    return 0;
}

bool peerCommand(relaytest::PeerProcess& peer, const std::string& command,
                 const std::string& expected) {
    peer.send(command);
    auto answer = peer.readLine(600s);
    return answer && *answer == expected;
}

void BM_RelayIdleConnectionMemory(benchmark::State& state) {
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    const uint64_t byDescriptors = files.rlim_cur > 256 ? (files.rlim_cur - 256) / 2 : 0;
    const uint64_t count = std::min<uint64_t>(
        envNumber("VEYRA_RELAY_BENCH_CONNECTIONS", 4000),
        std::min<uint64_t>(byDescriptors, QVTunnelCleanupReservation::kLimit / 2 - 64));
    relaytest::PeerProcess peer(std::string(VEYRA_SOURCE_DIR) +
                                "/QVNetKit/relay/testdata/relay_peer.py");
    auto greeting = peer.readLine(30s);
    if (!greeting || greeting->rfind("echo ", 0) != 0) {
        state.SkipWithError("the peer did not start");
        return;
    }
    Engine engine(uint16_t(std::stoi(greeting->substr(5))));
    const std::string port = std::to_string(engine.port());
    auto drained = [&] {
        for (int i = 0; i < 6000 && engine.manager().count() > 0; ++i)
            std::this_thread::sleep_for(10ms);
        return engine.manager().count() == 0;
    };
    for (auto _ : state) {
        // A first round makes the pool threads, caches and arenas that stay.
        if (!peerCommand(peer, "connect " + port + " 500", "ready 500") ||
            !peerCommand(peer, "close", "closed") || !drained()) {
            state.SkipWithError("warm-up failed");
            break;
        }
        std::this_thread::sleep_for(500ms);
        malloc_trim(0);
        const double rss0 = residentBytes(), heap0 = mallocBytes(), kernel0 = kernelTCPBytes();
        const auto start = Clock::now();
        if (!peerCommand(peer, "connect " + port + " " + std::to_string(count),
                         "ready " + std::to_string(count))) {
            state.SkipWithError("not every connection was relayed");
            break;
        }
        const double opening = std::chrono::duration<double>(Clock::now() - start).count();
        std::this_thread::sleep_for(1s);
        const double rss1 = residentBytes(), heap1 = mallocBytes(), kernel1 = kernelTCPBytes();
        const size_t listed = engine.manager().count();
        if (!peerCommand(peer, "close", "closed") || !drained()) {
            state.SkipWithError("connections did not close");
            break;
        }
        std::this_thread::sleep_for(500ms);
        malloc_trim(0);
        state.SetIterationTime(opening);
        state.counters["connections"] = double(listed);
        state.counters["rss_B/conn"] = (rss1 - rss0) / double(count);
        state.counters["heap_B/conn"] = (heap1 - heap0) / double(count);
        state.counters["kernel_tcp_B/conn"] = (kernel1 - kernel0) / double(count);
        state.counters["heap_left_B/conn"] = (mallocBytes() - heap0) / double(count);
        state.counters["opened/s"] = double(count) / opening;
    }
}
BENCHMARK(BM_RelayIdleConnectionMemory)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
