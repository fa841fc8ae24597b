// bench-links: qv_sockets qv_transports
// The socket layer on loopback beside what it must keep up with, measured in
// one process run so the ratios compare like with like:
//   - raw TCP: the engine's pair (QVGCDTCPSocket writing, an accepted
//     GCDStreamSocket wrapped in QVGCDTCPSocket reading) beside a pair of
//     plain blocking sockets;
//   - TLS: QVOSTLSSocket over QVGCDTCPSocket writing to an accepted
//     GCDStreamSocket with server TLS, beside a pair of blocking OpenSSL
//     sockets;
// each with 16 KiB and with 1 MiB writes. 1 GiB per transfer
// (VEYRA_SOCKET_BENCH_BYTES changes it); baseline and engine run in turn
// VEYRA_SOCKET_BENCH_ROUNDS times (default 5) and the medians are reported.
// Counters: base_MB/s and MB/s (10^6 bytes per second of wall time), ratio
// (engine over baseline throughput) and cpu_ratio (engine over baseline CPU
// seconds of the whole process for the same bytes).
//
// BM_IdleSocketMemory connects 1,000 pairs of QVGCDTCPSocket (client and
// wrapped accepted socket) and reports the heap bytes each idle socket holds.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "GCDStreamSocket.h"
#include "QVGCDTCPSocket.h"
#include "QVOSTLSSocket.h"
#include "SocketTestPeers.h"

namespace {

using Clock = std::chrono::steady_clock;

uint64_t totalBytes() {
    const char* env = std::getenv("VEYRA_SOCKET_BENCH_BYTES");
    return env ? std::strtoull(env, nullptr, 10) : (uint64_t{1} << 30);
}

int rounds() {
    const char* env = std::getenv("VEYRA_SOCKET_BENCH_ROUNDS");
    int n = env ? std::atoi(env) : 5;
    return n > 0 ? n : 1;
}

// Bytes the engine's writer keeps in flight, well under the 32 MiB bound.
constexpr uint64_t kInFlightBytes = 8 << 20;

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec +
           u.ru_stime.tv_usec / 1e6;
}

struct Result {
    double seconds = 0;
    double cpu = 0;
    bool ok = false;
};

using sockettest::connectLoopback;
using sockettest::inMemoryIdentity;
using sockettest::listenLoopback;

SSL_CTX* serverContext() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    BIO* cb = BIO_new_mem_buf(inMemoryIdentity().certPEM.data(),
                              static_cast<int>(inMemoryIdentity().certPEM.size()));
    BIO* kb = BIO_new_mem_buf(inMemoryIdentity().keyPEM.data(),
                              static_cast<int>(inMemoryIdentity().keyPEM.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(cb);
    BIO_free(kb);
    return ctx;
}

// --- baselines

Result blockingPair(uint64_t bytes, size_t chunkSize, bool tls) {
    uint16_t port = 0;
    int listener = listenLoopback(&port);
    std::atomic<uint64_t> received{0};
    Result r;
    double cpu0 = cpuSeconds();
    auto start = Clock::now();
    std::thread reader([&] {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        std::vector<char> buffer(131072);
        SSL_CTX* ctx = nullptr;
        SSL* ssl = nullptr;
        if (tls) {
            ctx = serverContext();
            ssl = SSL_new(ctx);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) != 1) return;
        }
        while (received < bytes) {
            int n = tls ? SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()))
                        : static_cast<int>(::recv(fd, buffer.data(), buffer.size(), 0));
            if (n <= 0) break;
            received += static_cast<uint64_t>(n);
        }
        if (ssl) SSL_free(ssl);
        if (ctx) SSL_CTX_free(ctx);
        ::close(fd);
    });
    int fd = connectLoopback(port);
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    if (tls) {
        ctx = SSL_CTX_new(TLS_client_method());
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        SSL_connect(ssl);
    }
    std::vector<char> chunk(chunkSize, 'b');
    uint64_t sent = 0;
    while (sent < bytes) {
        size_t n = std::min<uint64_t>(chunkSize, bytes - sent);
        int w = tls ? SSL_write(ssl, chunk.data(), static_cast<int>(n))
                    : static_cast<int>(::send(fd, chunk.data(), n, MSG_NOSIGNAL));
        if (w <= 0) break;
        sent += static_cast<uint64_t>(w);
    }
    reader.join();
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    r.cpu = cpuSeconds() - cpu0;
    r.ok = received >= bytes;
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
    ::close(fd);
    ::close(listener);
    return r;
}

// --- engine pairs

// Waits for a count to reach a target.
// Counts bytes; the waiting thread is woken only once, at the target, so
// the measurement does not pay for a wake-up per read.
struct Progress {
    std::mutex m;
    std::condition_variable cv;
    std::atomic<uint64_t> value{0};
    std::atomic<uint64_t> target{UINT64_MAX};
    bool failed = false;
    void add(uint64_t n) {
        if (value.fetch_add(n) + n >= target.load()) {
            std::lock_guard lock(m);
            cv.notify_all();
        }
    }
    void fail() {
        std::lock_guard lock(m);
        failed = true;
        cv.notify_all();
    }
    bool waitFor(uint64_t goal) {
        std::unique_lock lock(m);
        target = goal;
        return cv.wait_for(lock, std::chrono::seconds(300), [&] {
            return value.load() >= goal || failed;
        }) && !failed;
    }
};

// Reads everything that arrives on an accepted socket (plain or TLS).
class Sink : public GCDStreamSocketDelegate, public QVTCPSocketDelegate {
public:
    Progress progress;
    std::optional<GCDStreamSocketTLSSettings> tls;
    std::mutex m;
    std::shared_ptr<GCDStreamSocket> rawPeer;
    std::shared_ptr<QVGCDTCPSocket> peer;
    qv::dispatch::QueuePtr peerQueue;

    // Each accepted socket gets a queue of its own, which the stream-socket
    // wrapper then shares, as a listener does.
    qv::dispatch::QueuePtr newSocketQueueForConnectionFromAddress(std::span<const uint8_t>,
                                                                  GCDStreamSocket*) override {
        std::lock_guard lock(m);
        peerQueue = qv::dispatch::Queue::create("bench.accepted");
        return peerQueue;
    }
    void socketDidAcceptNewSocket(GCDStreamSocket*, std::shared_ptr<GCDStreamSocket> s) override {
        std::lock_guard lock(m);
        if (tls) {
            s->setDelegate(std::static_pointer_cast<GCDStreamSocketDelegate>(shared()), peerQueue);
            s->startTLS(*tls);
            s->readDataWithTimeout(-1, 131072, 0);
            rawPeer = std::move(s);
        } else {
            peer = QVGCDTCPSocket::createWithSocket(std::move(s), peerQueue);
            peer->setDelegate(std::static_pointer_cast<QVTCPSocketDelegate>(shared()));
            peer->readData();
        }
    }
    // Plain: the engine's stream-socket interface.
    void didConnectWith(QVTCPSocketProtocol*) override {}
    void didRead(std::vector<uint8_t> data, QVTCPSocketProtocol* from) override {
        progress.add(data.size());
        from->readData();
    }
    void didWrite(const std::vector<uint8_t>*, QVTCPSocketProtocol*) override {}
    void didDisconnectWith(QVTCPSocketProtocol*, const std::optional<QVError>&) override {}
    // TLS: the asynchronous socket directly.
    void socketDidReadData(GCDStreamSocket* s, std::vector<uint8_t> data, int64_t) override {
        progress.add(data.size());
        s->readDataWithTimeout(-1, 131072, 0);
    }
    void socketDidDisconnect(GCDStreamSocket*, const std::optional<QVError>&) override {}

    std::function<std::shared_ptr<Sink>()> shared;
};

// Writes `bytes` in chunks, keeping up to kInFlightBytes in flight.
class Source : public QVTCPSocketDelegate {
public:
    std::shared_ptr<QVTCPSocketProtocol> socket;
    // One immutable buffer written again and again, as the baseline does.
    std::shared_ptr<const std::vector<uint8_t>> chunk;
    std::shared_ptr<const std::vector<uint8_t>> tail;
    uint64_t toSend = 0;
    uint64_t issued = 0;
    Progress connected;

    explicit Source(size_t chunkSize)
        : chunk(std::make_shared<const std::vector<uint8_t>>(chunkSize, 'e')),
          maxInFlight_(std::max<uint64_t>(1, kInFlightBytes / chunkSize)) {}

    void issue() {
        while (issued < toSend && inFlight < maxInFlight_) {
            size_t n = std::min<uint64_t>(chunk->size(), toSend - issued);
            issued += n;
            ++inFlight;
            if (n == chunk->size()) {
                socket->write(chunk, 1);
            } else {
                tail = std::make_shared<const std::vector<uint8_t>>(n, 'e');
                socket->write(tail, 1);
            }
        }
    }
    void didConnectWith(QVTCPSocketProtocol*) override {
        connected.add(1);
        issue();
    }
    void didRead(std::vector<uint8_t>, QVTCPSocketProtocol*) override {}
    void didWrite(const std::vector<uint8_t>*, QVTCPSocketProtocol*) override {
        --inFlight;
        issue();
    }
    void didDisconnectWith(QVTCPSocketProtocol*, const std::optional<QVError>&) override {
        connected.fail();
    }

private:
    uint64_t maxInFlight_;
    uint64_t inFlight = 0;
};

Result enginePair(uint64_t bytes, size_t chunkSize, bool tls) {
    auto sink = std::make_shared<Sink>();
    sink->shared = [weak = std::weak_ptr<Sink>(sink)] { return weak.lock(); };
    if (tls) {
        GCDStreamSocketTLSSettings settings;
        settings.isServer = true;
        settings.certificateChainPEM = inMemoryIdentity().certPEM;
        settings.privateKeyPEM = inMemoryIdentity().keyPEM;
        sink->tls = settings;
    }
    auto listenQueue = qv::dispatch::Queue::create("bench.listener");
    auto listener = GCDStreamSocket::create(sink, listenQueue, listenQueue);
    listener->acceptOnInterface(std::string("127.0.0.1"), 0);
    uint16_t port = listener->localPort();

    auto source = std::make_shared<Source>(chunkSize);
    auto raw = QVGCDTCPSocket::create();
    source->socket = raw;
    if (tls) source->socket = QVOSTLSSocket::create(raw);
    source->socket->setDelegate(source);
    source->toSend = bytes;

    Result r;
    sink->progress.target = bytes;
    double cpu0 = cpuSeconds();
    auto start = Clock::now();
    source->socket->connectTo("127.0.0.1", port, false, "localhost", /*skipVerify=*/true, false);
    r.ok = sink->progress.waitFor(bytes);
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    r.cpu = cpuSeconds() - cpu0;
    source->socket->forceDisconnect();
    listener->disconnect();
    return r;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Baseline and engine in turn, `rounds()` times each; medians of both.
void compare(benchmark::State& state, bool tls) {
    const size_t chunkSize = static_cast<size_t>(state.range(0));
    const uint64_t bytes = totalBytes();
    std::vector<double> baseRate, engineRate, baseCPU, engineCPU;
    double seconds = 0;
    bool ok = true;
    for (auto _ : state) {
        for (int i = 0; i < rounds(); ++i) {
            Result base = blockingPair(bytes, chunkSize, tls);
            Result engine = enginePair(bytes, chunkSize, tls);
            ok = ok && base.ok && engine.ok;
            baseRate.push_back(bytes / 1e6 / base.seconds);
            engineRate.push_back(bytes / 1e6 / engine.seconds);
            baseCPU.push_back(base.cpu);
            engineCPU.push_back(engine.cpu);
            seconds += engine.seconds;
        }
        state.SetIterationTime(seconds / rounds());
    }
    if (!ok) state.SkipWithError("a transfer did not complete");
    state.counters["base_MB/s"] = median(baseRate);
    state.counters["MB/s"] = median(engineRate);
    state.counters["ratio"] = median(engineRate) / median(baseRate);
    state.counters["cpu_ratio"] = median(engineCPU) / median(baseCPU);
}

void BM_RawTCP(benchmark::State& state) { compare(state, false); }
void BM_TLS(benchmark::State& state) { compare(state, true); }

// --- memory of idle sockets

size_t heapInUse() {
    struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// Keeps every accepted socket, wrapped as a listener does.
class Keeper : public GCDStreamSocketDelegate, public QVTCPSocketDelegate {
public:
    std::mutex m;
    std::vector<std::shared_ptr<QVGCDTCPSocket>> accepted;
    std::atomic<int> connected{0};
    std::function<std::shared_ptr<Keeper>()> shared;

    void socketDidAcceptNewSocket(GCDStreamSocket*, std::shared_ptr<GCDStreamSocket> s) override {
        auto wrapped = QVGCDTCPSocket::createWithSocket(std::move(s));
        wrapped->setDelegate(std::static_pointer_cast<QVTCPSocketDelegate>(shared()));
        std::lock_guard lock(m);
        accepted.push_back(std::move(wrapped));
    }
    void didConnectWith(QVTCPSocketProtocol*) override { ++connected; }
    void didRead(std::vector<uint8_t>, QVTCPSocketProtocol*) override {}
    void didWrite(const std::vector<uint8_t>*, QVTCPSocketProtocol*) override {}
    void didDisconnectWith(QVTCPSocketProtocol*, const std::optional<QVError>&) override {}
    size_t acceptedCount() {
        std::lock_guard lock(m);
        return accepted.size();
    }
};

void BM_IdleSocketMemory(benchmark::State& state) {
    const int pairs = static_cast<int>(state.range(0));
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < static_cast<rlim_t>(2 * pairs + 64)) {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 2 * pairs + 64);
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    for (auto _ : state) {
        auto keeper = std::make_shared<Keeper>();
        keeper->shared = [weak = std::weak_ptr<Keeper>(keeper)] { return weak.lock(); };
        auto listenQueue = qv::dispatch::Queue::create("bench.listener");
        auto listener = GCDStreamSocket::create(keeper, listenQueue, listenQueue);
        listener->acceptOnInterface(std::string("127.0.0.1"), 0);
        uint16_t port = listener->localPort();
        // One socket first, so lazily made process-wide state is not counted.
        auto warm = QVGCDTCPSocket::create();
        warm->setDelegate(keeper);
        warm->connectTo("127.0.0.1", port, false, "", false, false);
        auto settle = [&](int clients) {
            auto end = Clock::now() + std::chrono::seconds(60);
            while (Clock::now() < end && (keeper->connected.load() < clients ||
                                          keeper->acceptedCount() < static_cast<size_t>(clients)))
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        };
        settle(1);
        size_t before = heapInUse();
        std::vector<std::shared_ptr<QVGCDTCPSocket>> clients;
        for (int i = 0; i < pairs; ++i) {
            auto c = QVGCDTCPSocket::create();
            c->setDelegate(keeper);
            c->connectTo("127.0.0.1", port, false, "", false, false);
            clients.push_back(std::move(c));
        }
        settle(pairs + 1);
        size_t after = heapInUse();
        bool ok = keeper->connected.load() == pairs + 1;
        state.counters["bytes/socket"] =
            static_cast<double>(after - before) / (2.0 * static_cast<double>(pairs));
        if (!ok) state.SkipWithError("not every socket connected");
        for (auto& c : clients) c->forceDisconnect();
        warm->forceDisconnect();
        listener->disconnect();
        std::lock_guard lock(keeper->m);
        for (auto& a : keeper->accepted) a->forceDisconnect();
    }
}

}  // namespace

BENCHMARK(BM_RawTCP)->Arg(16384)->Arg(1 << 20)->Iterations(1)->UseManualTime()->Unit(
    benchmark::kMillisecond);
BENCHMARK(BM_TLS)->Arg(16384)->Arg(1 << 20)->Iterations(1)->UseManualTime()->Unit(
    benchmark::kMillisecond);
BENCHMARK(BM_IdleSocketMemory)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);
