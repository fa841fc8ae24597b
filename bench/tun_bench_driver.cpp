// The engine's TUN path for bench/tun_iperf_bench.sh, which starts this
// program as the owner of a fresh network namespace (see
// QVNetKit/tun/TunTopology.h for the namespaces, devices and routes).
//
// The TUN stack, the tunnel manager and DIRECT run here; iperf3 -s runs in
// the server namespace. It prints, one "key value" line each:
//   - single-stream iperf3 throughput in Gbit/s, client to server and back,
//     through the TUN device, the engine and DIRECT, and straight over the
//     same veth (the client pinned to it), and the ratios;
//   - resident memory per idle connection, from this process's RSS before
//     and after IDLE relayed connections were opened and primed with a few
//     bytes each way (measured first, in a heap no transfer has grown).
//
//   tun_bench_driver [SECONDS] [IDLE_CONNECTIONS]

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "BenchEngineSetup.h"
#include "EngineFactsTestSupport.h"
#include "QVPCBTCPSocket.h"
#include "QVRule.h"
#include "QVRuleManager.h"
#include "QVTCPProxySocket.h"
#include "QVTUNAcceptTesting.h"
#include "QVTUNManager.h"
#include "QVTunnelManager.h"
#include "TunTopology.h"

namespace {

constexpr uint16_t kIperfPort = 5201;
constexpr uint16_t kIdleEchoPort = 7100;

// An echo of its own process in S, so that its memory is not counted in this
// process's.
constexpr const char* kEcho = R"(
import selectors, socket
s = socket.socket(socket.AF_INET6)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
s.bind(("::", 7100)); s.listen(4096); s.setblocking(False)
sel = selectors.DefaultSelector(); sel.register(s, selectors.EVENT_READ)
while True:
    for key, _ in sel.select():
        if key.fileobj is s:
            try: c, _ = s.accept()
            except BlockingIOError: continue
            c.setblocking(True); sel.register(c, selectors.EVENT_READ)
        else:
            c = key.fileobj
            try: data = c.recv(65536)
            except OSError: data = b""
            if not data:
                sel.unregister(c); c.close(); continue
            c.sendall(data)
)";

// The receiver's bits per second from iperf3's JSON report; -1 when absent.
double receivedBitsPerSecond(const std::string& json) {
    const size_t sum = json.find("\"sum_received\"");
    if (sum == std::string::npos) return -1;
    const std::string key = "\"bits_per_second\":";
    const size_t at = json.find(key, sum);
    if (at == std::string::npos) return -1;
    return std::strtod(json.c_str() + at + key.size(), nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string seconds = argc > 1 ? argv[1] : "10";
    const int idle = argc > 2 ? std::atoi(argv[2]) : 1000;

    // DIRECT for everything.
    BenchBuiltinPolicies policies;
    auto final = QVRule::create("FINAL,DIRECT");
    if (!final) {
        std::fprintf(stderr, "cannot make the rule\n");
        return 1;
    }
    QVRuleManager::sharedInstance().reloadWithRules({final});

    auto relay = QVTunnelManager::create();
    auto& tun = QVTUNManager::sharedInstance();
    tun.setIPv6Enabled(true);
    tun.setSniffingEnabled(false);
    tun.start();
    QVTUNManager::performOnLwipQueueSync([relay] {
        QVTUNAcceptTesting::setTunnelOpener([relay](std::shared_ptr<QVTCPProxySocket> leg) {
            relay->openTunnelWith(std::move(leg));
        });
    });

    tuntopo::TunTopology topology;
    const std::string why = topology.start(tun, false);
    if (!why.empty()) {
        std::fprintf(stderr, "cannot run: %s\n", why.c_str());
        return 2;
    }
    ScopedEngineFacts facts;
    facts->setTunActive(true);
    facts->setEgress(topology.egressIndex(), topology.egressIndex());

    if (topology.spawnInServer(
            {"iperf3", "-s", "-B", tuntopo::kServerIPv4, "-p", std::to_string(kIperfPort)},
            topology.file("iperf3-server.log")) <= 0 ||
        !topology.waitListening(tuntopo::kServerIPv4, kIperfPort)) {
        std::fprintf(stderr, "cannot start iperf3 -s in the server namespace\n");
        return 2;
    }

    // Idle connections first, in a heap that has not yet held transfers.
    // Idle connections: opened, primed, then left open.
    if (topology.spawnInServer({"python3", "-c", kEcho}, topology.file("echo.log")) <= 0 ||
        !topology.waitListening(tuntopo::kServerIPv4, kIdleEchoPort)) {
        std::fprintf(stderr, "cannot start the echo in the server namespace\n");
        return 2;
    }
    const long before = tuntopo::residentKiB();
    std::vector<int> held;
    int failed = 0;
    for (int i = 0; i < idle; ++i) {
        const int fd = tuntopo::connectTo(tuntopo::kServerIPv4, kIdleEchoPort);
        if (fd < 0) {
            ++failed;
            continue;
        }
        char echo[16];
        if (::send(fd, "0123456789abcdef", 16, MSG_NOSIGNAL) != 16 ||
            ::recv(fd, echo, sizeof echo, MSG_WAITALL) != 16)
            ++failed;
        held.push_back(fd);
    }
    sockettest::waitUntil([&] { return QVPCBTCPSocket::activeSocketCount() >= held.size(); },
                          std::chrono::milliseconds(10000));
    const long after = tuntopo::residentKiB();
    std::printf("idle_connections %zu\nidle_failed %d\n", held.size(), failed);
    std::printf("rss_kib_before %ld\nrss_kib_after %ld\n", before, after);
    if (!held.empty())
        std::printf("kib_per_idle_connection %.1f\n", double(after - before) / double(held.size()));
    std::fflush(stdout);
    for (int fd : held) ::close(fd);
    // The idle tunnels end before the transfers start.
    sockettest::waitUntil([&] { return relay->tunnels().empty(); },
                          std::chrono::milliseconds(20000));

    auto iperf = [&](bool reverse, bool straight) {
        std::vector<std::string> args{
            "iperf3", "-c", tuntopo::kServerIPv4, "-p", std::to_string(kIperfPort), "-t",
            seconds,  "-J"};
        if (reverse) args.push_back("-R");
        if (straight) args.insert(args.end(), {"--bind-dev", tuntopo::kVethClient});
        const std::string out = topology.file("iperf3-client.json");
        tuntopo::run(args, out);
        return receivedBitsPerSecond(sockettest::readFile(out)) / 1e9;
    };
    const double tunUp = iperf(false, false);
    const double tunDown = iperf(true, false);
    const double vethUp = iperf(false, true);
    const double vethDown = iperf(true, true);
    std::printf("tun_client_to_server_gbps %.3f\n", tunUp);
    std::printf("tun_server_to_client_gbps %.3f\n", tunDown);
    std::printf("veth_client_to_server_gbps %.3f\n", vethUp);
    std::printf("veth_server_to_client_gbps %.3f\n", vethDown);
    if (vethUp > 0) std::printf("ratio_client_to_server %.3f\n", tunUp / vethUp);
    if (vethDown > 0) std::printf("ratio_server_to_client %.3f\n", tunDown / vethDown);
    std::fflush(stdout);

    relay->closeAllTunnelAndDrainWithTimeout(5.0);
    tun.stop();
    QVTUNManager::performOnLwipQueueSync([] { QVTUNAcceptTesting::setTunnelOpener({}); });
    topology.stop();
    return 0;
}
