// The TUN UDP path under load, for tun_udp_bench.sh, which starts this
// program under `unshare --net` so that it owns the client namespace of
// TunTopology (see QVNetKit/tun/TunTopology.h).
//
// Prints one line per measure:
//   fake_dns_qps <n>       A queries to 198.18.0.2 answered by the fake DNS
//   dnsmasq_qps <n>        the same queries to dnsmasq in S over the veth
//   tun_udp_dps <n>        512-byte datagrams echoed through the TUN (DIRECT)
//   veth_udp_dps <n>       the same datagrams to the echo over the veth
// Each client keeps a window of 64 requests in flight for `seconds`.
//
//   tun_udp_driver SECONDS

#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "EngineFactsTestSupport.h"
#include "QVPolicyManager.h"
#include "QVRule.h"
#include "QVRuleManager.h"
#include "QVTUNManager.h"
#include "TunTopology.h"

namespace {

constexpr uint16_t kEchoPort = 7100;
constexpr int kWindow = 64;

std::vector<uint8_t> dnsQuery(uint16_t id, const std::string& name) {
    std::vector<uint8_t> q{uint8_t(id >> 8), uint8_t(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    size_t start = 0;
    while (start <= name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        q.push_back(uint8_t(dot - start));
        q.insert(q.end(), name.begin() + long(start), name.begin() + long(dot));
        start = dot + 1;
    }
    q.insert(q.end(), {0, 0, 1, 0, 1});
    return q;
}

// Requests per second answered within `seconds`, `window` in flight; a
// request unanswered for a second is replaced by a new one.
double rate(const std::string& address, uint16_t port, bool overVeth, double seconds,
            const std::function<std::vector<uint8_t>(uint64_t)>& request) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (overVeth)
        ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, tuntopo::kVethClient,
                     socklen_t(std::strlen(tuntopo::kVethClient)));
    socklen_t length = 0;
    const auto target = tuntopo::socketAddress(address, port, &length);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), length) != 0) {
        ::close(fd);
        return -1;
    }
    uint64_t sent = 0, answered = 0;
    for (; sent < kWindow; ++sent) {
        const auto r = request(sent);
        ::send(fd, r.data(), r.size(), 0);
    }
    std::vector<uint8_t> buffer(65536);
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) {
            const auto r = request(sent++);  // one lost: keep the window full
            ::send(fd, r.data(), r.size(), 0);
            continue;
        }
        if (::recv(fd, buffer.data(), buffer.size(), 0) <= 0) continue;
        ++answered;
        const auto r = request(sent++);
        ::send(fd, r.data(), r.size(), 0);
    }
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::close(fd);
    return double(answered) / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 5;
    ::setenv(tuntopo::kInnerEnv, "1", 1);
    ScopedEngineFacts facts;
    QVRuleManager::sharedInstance().reloadWithRules({QVRule::create("FINAL,DIRECT")});
    (void)QVPolicyManager::sharedInstance();  // DIRECT and REJECT are its built-ins
    auto& tun = QVTUNManager::sharedInstance();
    tun.setIPv6Enabled(true);
    tun.start();
    tuntopo::TunTopology topology;
    const std::string why = topology.start(tun, /*withPeers=*/false);
    if (!why.empty()) {
        std::printf("skipped: %s\n", why.c_str());
        return 0;
    }
    facts->setTunActive(true);
    facts->setEgress(topology.egressIndex(), topology.egressIndex());

    // The echo in S.
    int echo = -1;
    topology.inServer([&] {
        echo = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        socklen_t length = 0;
        const auto address = tuntopo::socketAddress("0.0.0.0", kEchoPort, &length);
        ::bind(echo, reinterpret_cast<const sockaddr*>(&address), length);
    });
    std::atomic<bool> stopping{false};
    std::thread echoer([&] {
        std::vector<uint8_t> buffer(65536);
        while (!stopping) {
            pollfd p{echo, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            sockaddr_storage peer{};
            socklen_t length = sizeof peer;
            const ssize_t n = ::recvfrom(echo, buffer.data(), buffer.size(), 0,
                                         reinterpret_cast<sockaddr*>(&peer), &length);
            if (n > 0)
                ::sendto(echo, buffer.data(), size_t(n), 0, reinterpret_cast<sockaddr*>(&peer),
                         length);
        }
    });

    // dnsmasq in S with the names the fake DNS is asked for.
    const std::string conf = topology.file("dnsmasq.conf");
    {
        std::ofstream out(conf);
        out << "port=53\nlisten-address=" << tuntopo::kServerIPv4
            << "\nbind-interfaces\nno-resolv\nno-hosts\nno-poll\n";
        for (int i = 0; i < 1000; ++i)
            out << "host-record=n" << i << ".bench.test,192.0.2." << (i % 250 + 1) << "\n";
    }
    topology.spawnInServer({"dnsmasq", "--keep-in-foreground", "--pid-file=",
                            "--conf-file=" + conf, "--user=root"},
                           topology.file("dnsmasq.out"));
    topology.waitListening(tuntopo::kServerIPv4, 53);

    auto query = [](uint64_t i) {
        return dnsQuery(uint16_t(i), "n" + std::to_string(i % 1000) + ".bench.test");
    };
    const std::vector<uint8_t> datagram(512, 0x42);
    auto echoRequest = [&](uint64_t) { return datagram; };
    std::printf("fake_dns_qps %.0f\n", rate("198.18.0.2", 53, false, seconds, query));
    std::printf("dnsmasq_qps %.0f\n", rate(tuntopo::kServerIPv4, 53, true, seconds, query));
    std::printf("tun_udp_dps %.0f\n",
                rate(tuntopo::kServerIPv4, kEchoPort, false, seconds, echoRequest));
    std::printf("veth_udp_dps %.0f\n",
                rate(tuntopo::kServerIPv4, kEchoPort, true, seconds, echoRequest));
    std::fflush(stdout);

    stopping = true;
    echoer.join();
    ::close(echo);
    topology.stop();
    tun.stop();
    std::_Exit(0);  // the engine's queues outlive main; nothing to flush
}
