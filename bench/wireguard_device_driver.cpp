// Runs the multi-peer WireGuard device on a TUN interface of the current
// network namespace with one peer, moving packets until SIGTERM or SIGINT;
// the WireGuard benchmark (wireguard_iperf_bench.sh) puts it where wireguard-go
// would otherwise be.
//
//   wireguard_device_driver TUN PRIVATE_KEY_FILE LISTEN_PORT
//                           PEER_PUBLIC_KEY_BASE64 PEER_ENDPOINT ALLOWED_IPS
//
// The key file holds the private key in base64, as `wg genkey` writes it
// (kept off the command line, which other users can read). ALLOWED_IPS is
// a comma-separated list. Prints "ready" once the TUN
// interface and the UDP port exist.

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "BTConfigParser.h"
#include "BTDevice.h"
#include "WGConstants.h"
#include "WGUDPSocket.h"

namespace {

volatile sig_atomic_t gStop = 0;

void onSignal(int) { gStop = 1; }

std::vector<std::string> splitCommas(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t comma = text.find(',', start);
        const size_t end = comma == std::string::npos ? text.size() : comma;
        if (end > start) out.push_back(text.substr(start, end - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

int openTun(const std::string& name) {
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    struct ifreq request {};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &request) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr,
                     "usage: %s TUN PRIVATE_KEY_FILE LISTEN_PORT PEER_PUBLIC_KEY PEER_ENDPOINT "
                     "ALLOWED_IPS\n",
                     argv[0]);
        return 2;
    }
    std::string keyText;
    {
        std::ifstream file(argv[2]);
        std::getline(file, keyText);
    }
    const auto privateKey = WGDataUtils::fromBase64(keyText);
    std::fill(keyText.begin(), keyText.end(), '\0');
    const auto peerKey = WGDataUtils::fromBase64(argv[4]);
    const long port = std::strtol(argv[3], nullptr, 10);
    if (!privateKey || !peerKey || port <= 0 || port > 65535) {
        std::fprintf(stderr, "bad key or port\n");
        return 2;
    }
    QVError error;
    BTPeerConfiguration peer(*peerKey, std::nullopt, std::string(argv[5]), splitCommas(argv[6]), 0);
    auto device = BTDevice::initWithConfiguration(
        BTTunnelConfiguration(*privateKey, uint16_t(port), {peer}), &error);
    if (!device) {
        std::fprintf(stderr, "device: %s\n", error.message.c_str());
        return 1;
    }
    const int tun = openTun(argv[1]);
    if (tun < 0) {
        std::perror("TUN");
        return 1;
    }
    auto udp = WGUDPSocket::initWithPort(uint16_t(port));
    if (!udp) {
        std::fprintf(stderr, "cannot bind UDP port %ld\n", port);
        return 1;
    }
    struct sigaction action {};
    action.sa_handler = onSignal;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    std::printf("ready\n");
    std::fflush(stdout);

    const auto send = [&](const std::vector<BTOutboundDatagram>& datagrams) {
        for (const auto& d : datagrams)
            if (d.endpoint()) udp->sendData(d.data().data(), d.data().size(), *d.endpoint());
    };
    std::vector<uint8_t> buffer(65536);
    while (!gStop) {
        pollfd p[3] = {{tun, POLLIN, 0}, {udp->fd4(), POLLIN, 0}, {udp->fd6(), POLLIN, 0}};
        if (::poll(p, 3, 100) < 0 && errno != EINTR) break;
        std::vector<std::vector<uint8_t>> packets;
        for (int i = 0; i < 64; ++i) {
            const ssize_t n = ::read(tun, buffer.data(), buffer.size());
            if (n <= 0) break;
            packets.emplace_back(buffer.begin(), buffer.begin() + n);
        }
        if (!packets.empty()) send(device->encapsulateBatch(packets));
        for (int i = 0; i < 64; ++i) {
            std::string from;
            const int64_t n = udp->receiveIntoBuffer(buffer.data(), buffer.size(), &from);
            if (n < 0) break;
            const auto batch = device->decapsulateBatch(
                {std::vector<uint8_t>(buffer.begin(), buffer.begin() + n)}, from);
            for (const auto& packet : batch.tunnelPackets())
                (void)!::write(tun, packet.data(), packet.size());
            for (const auto& reply : batch.networkReplies())
                udp->sendData(reply.data(), reply.size(), from);
        }
        send(device->tickBatch());
    }
    ::close(tun);
    return 0;
}
