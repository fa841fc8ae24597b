// bench-links: qv_ssh
// One bulk SSH channel through the engine beside OpenSSH's `ssh -W` through
// the same sshd on loopback, in the same run. 512 MiB (VEYRA_SSH_BENCH_BYTES
// to change it) go one way per benchmark:
//   - upload: into a local sink that counts what arrives,
//   - download: from a local source that sends the bytes and closes.
// The engine leg is the SSH policy's adapter socket driven as the tunnel
// drives it (one 64 KiB write in flight, one read outstanding), over a fresh
// session authenticated with an Ed25519 key. `ssh -W` runs with the key and
// the cipher and MAC libssh2 negotiates (aes128-ctr, hmac-sha2-256), and once
// more with OpenSSH's own default (chacha20-poly1305), whose speed libssh2
// 1.10 cannot offer. Both times include connecting and authenticating.
//
// Counters: MB/s (10^6 bytes per second of wall time) and cpu_s (CPU seconds
// of the engine process, or of the ssh client for the baselines). The ratios
// engine / ssh -W close the output.

#include <benchmark/benchmark.h>
#include <libssh2.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "QVPolicyTransferOptions.h"
#include "QVSSHAdapterFactory.h"
#include "QVSSHSession.h"
#include "QVUtils.h"
#include "SSHTestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using sockettest::TCPServer;

constexpr size_t kChunk = 64 * 1024;

uint64_t totalBytes() {
    const char* env = std::getenv("VEYRA_SSH_BENCH_BYTES");
    return env ? std::strtoull(env, nullptr, 10) : (uint64_t{512} << 20);
}

double cpuSeconds(int who) {
    rusage u{};
    getrusage(who, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec +
           u.ru_stime.tv_usec / 1e6;
}

struct Result {
    double seconds = 0;
    double cpu = 0;
    bool ok = false;
};

std::map<std::string, double>& rates() {
    static std::map<std::string, double> r;
    return r;
}

void report(benchmark::State& state, const std::string& name, const Result& r, uint64_t bytes) {
    state.SetIterationTime(r.ok ? r.seconds : 1);
    const double rate = r.ok ? bytes / 1e6 / r.seconds : 0;
    state.counters["MB/s"] = rate;
    state.counters["cpu_s"] = r.cpu;
    rates()[name] = rate;
    if (!r.ok) state.SkipWithError("transfer did not complete");
}

// The peer and the local ends, made once for the whole run.
struct Fixture {
    sshtest::SSHPeer peer;
    std::atomic<uint64_t> sunk{0};
    TCPServer sink{[this](int fd) { TCPServer::sink(fd, &sunk); }};
    TCPServer source{[](int fd) {
        std::vector<uint8_t> chunk(1 << 20, 'd');
        uint64_t left = totalBytes();
        while (left > 0) {
            const size_t n = std::min<uint64_t>(left, chunk.size());
            const ssize_t w = ::send(fd, chunk.data(), n, MSG_NOSIGNAL);
            if (w <= 0) return;
            left -= static_cast<uint64_t>(w);
        }
    }};
    std::string inputFile;

    Fixture() {
        inputFile = peer.folder() + "/input.bin";
        FILE* f = std::fopen(inputFile.c_str(), "wb");
        std::vector<uint8_t> chunk(1 << 20, 'u');
        for (uint64_t left = totalBytes(); left > 0;) {
            const size_t n = std::min<uint64_t>(left, chunk.size());
            std::fwrite(chunk.data(), 1, n, f);
            left -= n;
        }
        std::fclose(f);
    }
};

Fixture* gFixture = nullptr;

Fixture& fixture() {
    if (!gFixture) gFixture = new Fixture();
    return *gFixture;
}

// The engine's side: drives one adapter socket like the tunnel does.
class BulkDriver : public QVSocketDelegate, public std::enable_shared_from_this<BulkDriver> {
public:
    BulkDriver(bool upload, uint64_t bytes) : upload_(upload), bytes_(bytes), chunk_(kChunk, 'e') {}

    void open(const std::shared_ptr<QVAdapterSocket>& adapter, uint16_t port) {
        adapter_ = adapter;
        sshtest::openLikeTheTunnel(adapter, weak_from_this(), "127.0.0.1", port);
    }
    void didConnectWith(QVSocketProtocol* socket) override { socket->startAdapter(); }
    void didBecomeReadyToForwardWith(QVSocketProtocol*) override {
        if (upload_)
            writeNext();
        else
            adapter_->readData();
    }
    void didWrite(const std::vector<uint8_t>*, QVSocketProtocol*) override { writeNext(); }
    void didRead(std::vector<uint8_t> data, QVSocketProtocol*) override {
        received_ += data.size();
        if (received_ < bytes_) adapter_->readData();
    }
    void didDisconnectWith(QVSocketProtocol*, const std::optional<QVError>&) override {
        closed_ = true;
    }
    void didReceive(std::shared_ptr<QVConnectSession>, QVSocketProtocol*) override {}
    void recordDataLength(int64_t, bool) override {}

    uint64_t received() const { return received_.load(); }
    bool closed() const { return closed_.load(); }

private:
    void writeNext() {
        if (written_ >= bytes_) return;
        const size_t n = std::min<uint64_t>(kChunk, bytes_ - written_);
        written_ += n;
        // A fresh buffer per write, as the tunnel hands over what it read.
        adapter_->write(std::vector<uint8_t>(chunk_.begin(), chunk_.begin() + n));
    }

    const bool upload_;
    const uint64_t bytes_;
    const std::vector<uint8_t> chunk_;
    std::shared_ptr<QVAdapterSocket> adapter_;
    uint64_t written_ = 0;  // only on the writing callbacks, one at a time
    std::atomic<uint64_t> received_{0};
    std::atomic<bool> closed_{false};
};

std::string negotiated;

Result engineRun(bool upload) {
    auto& f = fixture();
    const uint64_t bytes = totalBytes();
    QVPolicyTransferOptions options;
    options.privateKey = QVUtils::base64Encode(f.peer.clientKey("ed25519"));
    auto factory =
        QVSSHAdapterFactory::initWithHost("127.0.0.1", f.peer.port(), sshtest::kUser, "", options);
    factory->name = "bench";
    const uint64_t sunkBefore = f.sunk.load();
    Result r;
    const double cpu0 = cpuSeconds(RUSAGE_SELF);
    const auto start = Clock::now();
    std::mutex mutex;
    std::shared_ptr<QVAdapterSocket> socket;
    factory->getAdapterSocketAsync([&](std::shared_ptr<QVAdapterSocket> s) {
        std::lock_guard lock(mutex);
        socket = std::move(s);
    });
    sockettest::waitUntil(
        [&] {
            std::lock_guard lock(mutex);
            return socket != nullptr;
        },
        30s);
    auto driver = std::make_shared<BulkDriver>(upload, bytes);
    if (socket) driver->open(socket, upload ? f.sink.port() : f.source.port());
    r.ok = sockettest::waitUntil(
        [&] { return upload ? f.sunk.load() - sunkBefore >= bytes : driver->received() >= bytes; },
        600s);
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    r.cpu = cpuSeconds(RUSAGE_SELF) - cpu0;
    if (auto session = factory->session()) {
        session->dispatchSyncOnSessionQueue([&] {
            if (!session->rawSession()) return;
            const char* cipher =
                libssh2_session_methods(session->rawSession(), LIBSSH2_METHOD_CRYPT_CS);
            const char* mac = libssh2_session_methods(session->rawSession(), LIBSSH2_METHOD_MAC_CS);
            const char* kex = libssh2_session_methods(session->rawSession(), LIBSSH2_METHOD_KEX);
            negotiated = std::string(kex ? kex : "?") + ", " + (cipher ? cipher : "?") + ", " +
                         (mac ? mac : "?");
        });
    }
    if (socket) socket->disconnect();
    sockettest::waitUntil([&] { return driver->closed(); }, 10s);
    return r;
}

Result sshRun(bool upload, bool libssh2Cipher) {
    auto& f = fixture();
    const uint64_t bytes = totalBytes();
    const std::string target =
        "127.0.0.1:" + std::to_string(upload ? f.sink.port() : f.source.port());
    std::vector<std::string> args{"ssh",
                                  "-F",
                                  "/dev/null",
                                  "-p",
                                  std::to_string(f.peer.port()),
                                  "-o",
                                  "StrictHostKeyChecking=no",
                                  "-o",
                                  "UserKnownHostsFile=/dev/null",
                                  "-o",
                                  "BatchMode=yes",
                                  "-o",
                                  "IdentitiesOnly=yes",
                                  "-o",
                                  "LogLevel=ERROR",
                                  "-i",
                                  f.peer.clientKeyPath("ed25519")};
    if (libssh2Cipher) args.insert(args.end(), {"-c", "aes128-ctr", "-m", "hmac-sha2-256"});
    args.insert(args.end(), {"-W", target, std::string(sshtest::kUser) + "@127.0.0.1"});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, upload ? f.inputFile.c_str() : "/dev/null",
                                     O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const uint64_t sunkBefore = f.sunk.load();
    Result r;
    const double cpu0 = cpuSeconds(RUSAGE_CHILDREN);
    const auto start = Clock::now();
    pid_t pid = -1;
    const bool spawned = posix_spawnp(&pid, "ssh", &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    if (!spawned) return r;
    int status = 0;
    if (upload) {
        r.ok = sockettest::waitUntil([&] { return f.sunk.load() - sunkBefore >= bytes; }, 600s);
        r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        ::kill(pid, SIGTERM);
        waitpid(pid, &status, 0);
    } else {
        // All bytes are on stdout when ssh ends after the source closed.
        waitpid(pid, &status, 0);
        r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    r.cpu = cpuSeconds(RUSAGE_CHILDREN) - cpu0;
    return r;
}

void BM_SSHUpload_Engine(benchmark::State& state) {
    for (auto _ : state) report(state, "upload engine", engineRun(true), totalBytes());
    state.SetLabel(negotiated);
}
void BM_SSHUpload_SSH_W_SameCipher(benchmark::State& state) {
    for (auto _ : state) report(state, "upload ssh", sshRun(true, true), totalBytes());
}
void BM_SSHUpload_SSH_W_Default(benchmark::State& state) {
    for (auto _ : state) report(state, "upload ssh default", sshRun(true, false), totalBytes());
}
void BM_SSHDownload_Engine(benchmark::State& state) {
    for (auto _ : state) report(state, "download engine", engineRun(false), totalBytes());
    state.SetLabel(negotiated);
}
void BM_SSHDownload_SSH_W_SameCipher(benchmark::State& state) {
    for (auto _ : state) report(state, "download ssh", sshRun(false, true), totalBytes());
}
void BM_SSHDownload_SSH_W_Default(benchmark::State& state) {
    for (auto _ : state) report(state, "download ssh default", sshRun(false, false), totalBytes());
}

BENCHMARK(BM_SSHUpload_Engine)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SSHUpload_SSH_W_SameCipher)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SSHUpload_SSH_W_Default)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SSHDownload_Engine)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SSHDownload_SSH_W_SameCipher)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SSHDownload_SSH_W_Default)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (!sshtest::peerAvailable() || !fixture().peer.ready()) {
        std::fprintf(stderr, "ssh_bench: sshd could not be started; skipped\n");
        delete gFixture;
        return 0;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Stops sshd and removes the input file.
    delete gFixture;
    gFixture = nullptr;
    auto& r = rates();
    for (const char* way : {"upload", "download"}) {
        const std::string w = way;
        if (r.count(w + " engine") && r[w + " ssh"] > 0)
            std::printf(
                "%s: engine / ssh -W (same cipher) = %.2f, engine / ssh -W (default) = %.2f\n", way,
                r[w + " engine"] / r[w + " ssh"],
                r[w + " ssh default"] > 0 ? r[w + " engine"] / r[w + " ssh default"] : 0.0);
    }
    return 0;
}
