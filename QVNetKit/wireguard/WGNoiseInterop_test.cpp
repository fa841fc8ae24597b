// Our handshake and transport sessions against wireguard-go, an independent
// userspace WireGuard, in a network namespace of the test's own: the
// initiation goes out over a plain UDP socket, wireguard-go's response
// completes the handshake, and an ICMP echo sealed with our keys comes back
// from the namespace's kernel as an echo reply that our session opens.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "WGConstants.h"
#include "WGNoiseHandshake.h"
#include "WGTunnelHandle.h"
#include "WireGuardTestSupport.h"

extern char** environ;

namespace {

using Bytes = std::vector<uint8_t>;

using wgtest::findProgram;

pid_t spawn(std::vector<std::string> args, const std::vector<std::string>& extraEnv, bool quiet) {
    return wgtest::spawnProgram(std::move(args), extraEnv, quiet);
}

bool run(const std::vector<std::string>& args, std::string& error) {
    return wgtest::runCommand(args, &error, false);
}

uint16_t checksum(const uint8_t* p, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i]) << 8 | p[i + 1];
    if (n % 2) sum += uint32_t(p[n - 1]) << 8;
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(~sum);
}

// IPv4 ICMP echo request from `src` to `dst`.
Bytes echoRequest(uint32_t src, uint32_t dst, uint16_t id, uint16_t seq, const Bytes& data) {
    Bytes p(28 + data.size(), 0);
    p[0] = 0x45;
    p[2] = uint8_t(p.size() >> 8);
    p[3] = uint8_t(p.size());
    p[8] = 64;
    p[9] = 1;
    for (int i = 0; i < 4; ++i) {
        p[12 + i] = uint8_t(src >> (24 - 8 * i));
        p[16 + i] = uint8_t(dst >> (24 - 8 * i));
    }
    const uint16_t ipSum = checksum(p.data(), 20);
    p[10] = uint8_t(ipSum >> 8);
    p[11] = uint8_t(ipSum);
    p[20] = 8;
    p[24] = uint8_t(id >> 8);
    p[25] = uint8_t(id);
    p[26] = uint8_t(seq >> 8);
    p[27] = uint8_t(seq);
    std::memcpy(p.data() + 28, data.data(), data.size());
    const uint16_t icmpSum = checksum(p.data() + 20, p.size() - 20);
    p[22] = uint8_t(icmpSum >> 8);
    p[23] = uint8_t(icmpSum);
    return p;
}

// A namespace holding a wireguard-go device, stopped by its pid.
class WireGuardGoPeer {
public:
    ~WireGuardGoPeer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
        if (udp_ >= 0) ::close(udp_);
        if (namespaceFd_ >= 0) ::close(namespaceFd_);
        if (!keyFile_.empty()) ::unlink(keyFile_.c_str());
        if (!pskFile_.empty()) ::unlink(pskFile_.c_str());
    }

    // Empty on success, else why the peer could not be made.
    // A non-empty `presharedBase64` is configured for our peer.
    std::string start(const std::string& privateKeyBase64, const std::string& ourPublicBase64,
                      const std::string& presharedBase64 = {}) {
        if (::geteuid() != 0) return "needs root for a network namespace";
        const std::string wgGo = findProgram("wireguard-go");
        const std::string wg = findProgram("wg");
        const std::string ip = findProgram("ip");
        if (wgGo.empty() || wg.empty() || ip.empty()) return "wireguard-go, wg or ip missing";
        if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "no /dev/net/tun";
        static int started = 0;
        name_ = "wgc" + std::to_string(::getpid() % 100000) + "n" + std::to_string(++started);
        keyFile_ = "/tmp/" + name_ + ".key";
        {
            std::ofstream key(keyFile_);
            key << privateKeyBase64 << "\n";
        }
        ::chmod(keyFile_.c_str(), 0600);
        pskFile_ = "/tmp/" + name_ + ".psk";
        {
            std::ofstream psk(pskFile_);
            psk << presharedBase64 << "\n";
        }
        ::chmod(pskFile_.c_str(), 0600);
        std::string error;
        std::thread maker([&] {
            if (::unshare(CLONE_NEWNET) != 0) {
                error = std::string("network namespaces unavailable: ") + std::strerror(errno);
                return;
            }
            namespaceFd_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
            if (!run({ip, "link", "set", "lo", "up"}, error)) return;
            pid_ =
                spawn({wgGo, "-f", name_},
                      {"WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1", "LOG_LEVEL=error"}, true);
            if (pid_ <= 0) {
                error = "cannot start wireguard-go";
                return;
            }
            // Its control socket shows up once the device exists; a bounded
            // wait for a process starting, not a measurement.
            const std::string sock = "/var/run/wireguard/" + name_ + ".sock";
            for (int i = 0; i < 500 && ::access(sock.c_str(), F_OK) != 0; ++i) ::usleep(10000);
            if (::access(sock.c_str(), F_OK) != 0) {
                error = "wireguard-go made no control socket";
                return;
            }
            // Our socket is bound first so that wireguard-go knows where we
            // are and can start a handshake itself.
            udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t localLength = sizeof(local);
            if (udp_ < 0 || ::bind(udp_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) ||
                ::getsockname(udp_, reinterpret_cast<sockaddr*>(&local), &localLength)) {
                error = "cannot bind the UDP socket in the namespace";
                return;
            }
            const std::string endpoint = "127.0.0.1:" + std::to_string(ntohs(local.sin_port));
            std::vector<std::string> set = {wg,
                                            "set",
                                            name_,
                                            "private-key",
                                            keyFile_,
                                            "listen-port",
                                            "51820",
                                            "peer",
                                            ourPublicBase64,
                                            "endpoint",
                                            endpoint,
                                            "allowed-ips",
                                            "10.77.0.1/32"};
            if (!presharedBase64.empty()) {
                set.push_back("preshared-key");
                set.push_back(pskFile_);
            }
            if (!run(set, error) ||
                !run({ip, "addr", "add", "10.77.0.2/24", "dev", name_}, error) ||
                !run({ip, "link", "set", name_, "up"}, error))
                return;
            sockaddr_in peer{};
            peer.sin_family = AF_INET;
            peer.sin_port = htons(51820);
            peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(udp_, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)))
                error = "cannot make the UDP socket in the namespace";
        });
        maker.join();
        return error;
    }

    // A UDP datagram sent by a program inside the namespace to our side of
    // the tunnel, which makes wireguard-go start the handshake.
    bool sendThroughTunnel(uint16_t port, const Bytes& payload) {
        bool sent = false;
        std::thread sender([&] {
            if (::setns(namespaceFd_, CLONE_NEWNET) != 0) return;
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(port);
            to.sin_addr.s_addr = htonl(0x0A4D0001);
            sent = fd >= 0 &&
                   ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to),
                            sizeof(to)) == ssize_t(payload.size());
            if (fd >= 0) ::close(fd);
        });
        sender.join();
        return sent;
    }

    bool send(const Bytes& datagram) {
        return ::send(udp_, datagram.data(), datagram.size(), 0) == ssize_t(datagram.size());
    }

    // The next datagram, or empty when none comes (a guard against a hang).
    Bytes receive() {
        pollfd p{udp_, POLLIN, 0};
        if (::poll(&p, 1, 20000) != 1) return {};
        Bytes buffer(65536);
        const ssize_t n = ::recv(udp_, buffer.data(), buffer.size(), 0);
        if (n < 0) return {};
        buffer.resize(size_t(n));
        return buffer;
    }

private:
    std::string name_;
    std::string keyFile_;
    std::string pskFile_;
    int namespaceFd_ = -1;
    pid_t pid_ = -1;
    int udp_ = -1;
};

}  // namespace

// One handshake and echo, with or without a preshared key on both sides.
static void handshakeAndEcho(bool withPsk) {
    std::shared_ptr<WGSecureBuffer> ours = WGX25519::generatePrivateKey();
    const Bytes ourPublic = WGX25519::publicKeyFromSecureBuffer(*ours);
    auto theirs = WGX25519::generatePrivateKey();
    const Bytes theirPublic = WGX25519::publicKeyFromSecureBuffer(*theirs);

    WireGuardGoPeer peer;
    Bytes psk(32);
    for (size_t i = 0; i < psk.size(); ++i) psk[i] = uint8_t(0x70 + i);
    const std::string why = peer.start(
        WGDataUtils::toBase64(theirs->bytes(), 32), WGDataUtils::toBase64(ourPublic.data(), 32),
        withPsk ? WGDataUtils::toBase64(psk.data(), psk.size()) : std::string());
    if (!why.empty()) GTEST_SKIP() << why;

    auto handshake = WGNoiseHandshake::create(
        ours, ourPublic, theirPublic,
        withPsk ? std::make_shared<const WGSecureBuffer>(psk.data(), psk.size()) : nullptr);
    ASSERT_TRUE(handshake);
    Bytes init(148);
    ASSERT_EQ(handshake->formatHandshakeInitiation(init.data(), init.size(), 0x00ABCDEF), 148);
    ASSERT_TRUE(peer.send(init));
    const Bytes response = peer.receive();
    ASSERT_EQ(response.size(), 92u);
    QVError error;
    auto session = handshake->receiveHandshakeResponse(response.data(), response.size(), &error);
    ASSERT_TRUE(session) << error.message;

    const Bytes payload{'w', 'g', 'c', 'o', 'r', 'e', '-', 'e', 'c', 'h', 'o'};
    const Bytes request = echoRequest(0x0A4D0001, 0x0A4D0002, 0x4242, 7, payload);
    Bytes sealed(request.size() + 32);
    const int64_t n =
        session->formatPacketData(request.data(), request.size(), sealed.data(), sealed.size());
    ASSERT_EQ(n, int64_t(request.size() + 32));
    ASSERT_TRUE(peer.send(sealed));

    // The kernel behind wireguard-go answers; keepalives may come first.
    Bytes reply;
    for (int i = 0; i < 10 && reply.empty(); ++i) {
        const Bytes datagram = peer.receive();
        ASSERT_GE(datagram.size(), 32u);
        ASSERT_EQ(WGDataUtils::readUInt32LEFromBuffer(datagram.data(), 0), 4u);
        EXPECT_EQ(WGDataUtils::readUInt32LEFromBuffer(datagram.data(), 4), 0x00ABCDEFu);
        Bytes opened(65536);
        const int64_t m = session->receivePacketData(datagram.data(), datagram.size(),
                                                     opened.data(), opened.size(), &error);
        ASSERT_GE(m, 0) << error.message;
        opened.resize(size_t(m));
        reply = opened;
    }
    // wireguard-go pads what it seals to a multiple of 16; the IP header
    // says where the packet ends.
    EXPECT_EQ(reply.size() % 16, 0u);
    ASSERT_GE(reply.size(), request.size());
    ASSERT_EQ(size_t(reply[2]) << 8 | reply[3], request.size());
    reply.resize(request.size());
    EXPECT_EQ(reply[9], 1);  // ICMP
    EXPECT_EQ(Bytes(reply.begin() + 12, reply.begin() + 16), (Bytes{10, 77, 0, 2}));
    EXPECT_EQ(Bytes(reply.begin() + 16, reply.begin() + 20), (Bytes{10, 77, 0, 1}));
    EXPECT_EQ(reply[20], 0);  // echo reply
    EXPECT_EQ(Bytes(reply.begin() + 24, reply.begin() + 28), (Bytes{0x42, 0x42, 0, 7}));
    EXPECT_EQ(Bytes(reply.begin() + 28, reply.end()), payload);
}

TEST(NoiseInterop, HandshakeAndEchoWithWireGuardGo) {
    for (bool withPsk : {false, true}) {
        SCOPED_TRACE(withPsk);
        handshakeAndEcho(withPsk);
        if (HasFatalFailure() || IsSkipped()) return;
    }
}

namespace {

// An AmneziaWG record of plain values must leave the wire untouched, so
// wireguard-go answers the handle either way.
void carryEchoThroughWireGuardGo(const wgtun_amnezia_params* amnezia) {
    std::vector<uint8_t> ours(32), theirs(32);
    {
        auto a = WGX25519::generatePrivateKey();
        auto b = WGX25519::generatePrivateKey();
        a->getBytes(ours.data(), 32);
        b->getBytes(theirs.data(), 32);
    }
    uint8_t ourPublic[32], theirPublic[32];
    WGX25519::publicKeyFrom(ours.data(), ourPublic);
    WGX25519::publicKeyFrom(theirs.data(), theirPublic);

    WireGuardGoPeer peer;
    const std::string why =
        peer.start(WGDataUtils::toBase64(theirs.data(), 32), WGDataUtils::toBase64(ourPublic, 32));
    if (!why.empty()) GTEST_SKIP() << why;

    boringtun_tunnel* handle =
        amnezia ? new_tunnel_amnezia(ours.data(), theirPublic, nullptr, 0, 0, amnezia)
                : new_tunnel(ours.data(), theirPublic, nullptr, 0, 0);
    ASSERT_NE(handle, nullptr);
    Bytes buffer(65536);
    int32_t op = -1;
    // The echo is queued until the handshake completes, then staged.
    const Bytes payload{'h', 'a', 'n', 'd', 'l', 'e'};
    const Bytes request = echoRequest(0x0A4D0001, 0x0A4D0002, 0x5151, 1, payload);
    int32_t n =
        wgtun_seal(handle, request.data(), request.size(), buffer.data(), buffer.size(), &op);
    ASSERT_EQ(n, 148);
    ASSERT_EQ(op, 1);
    ASSERT_TRUE(peer.send(Bytes(buffer.begin(), buffer.begin() + n)));
    const Bytes response = peer.receive();
    ASSERT_EQ(response.size(), 92u);
    n = wgtun_open(handle, response.data(), response.size(), buffer.data(), buffer.size(), &op);
    ASSERT_GT(n, 0);
    ASSERT_EQ(op, 1);  // the queued echo, sealed
    ASSERT_TRUE(peer.send(Bytes(buffer.begin(), buffer.begin() + n)));
    EXPECT_EQ(wgtun_next_staged(handle, buffer.data(), buffer.size(), &op), 0);

    Bytes reply;
    for (int i = 0; i < 10 && reply.empty(); ++i) {
        const Bytes datagram = peer.receive();
        ASSERT_FALSE(datagram.empty());
        n = wgtun_open(handle, datagram.data(), datagram.size(), buffer.data(), buffer.size(), &op);
        ASSERT_GE(n, 0);
        if (n > 0 && op == 4) reply.assign(buffer.begin(), buffer.begin() + n);
    }
    // The handle trims wireguard-go's padding to the IP length.
    ASSERT_EQ(reply.size(), request.size());
    EXPECT_EQ(reply[20], 0);
    EXPECT_EQ(Bytes(reply.begin() + 28, reply.end()), payload);
    wgtun_statistics stats{};
    wgtun_stats(handle, &stats);
    EXPECT_EQ(stats.txBytes, request.size());
    EXPECT_EQ(stats.rxBytes, 48u);
    EXPECT_EQ(stats.handshakeAttempts, 1u);
    EXPECT_EQ(wgtun_obfuscation_length(handle), 0u);
    wgtun_release(handle);
}

}  // namespace

TEST(NoiseInterop, TunnelHandleCarriesAnEchoThroughWireGuardGo) {
    carryEchoThroughWireGuardGo(nullptr);
}

TEST(NoiseInterop, PlainAmneziaParametersCarryAnEchoThroughWireGuardGo) {
    const wgtun_amnezia_params zero{};
    carryEchoThroughWireGuardGo(&zero);
    const wgtun_amnezia_params plainHeaders{
        0, 0, 0, {0, 0, 0, 0}, {nullptr, "", " ", "\n"}, {nullptr, "", " ", nullptr, nullptr}};
    carryEchoThroughWireGuardGo(&plainHeaders);
}

TEST(NoiseInterop, WireGuardGoInitiatesAndOurResponderAnswers) {
    std::vector<uint8_t> ours(32), theirs(32);
    {
        auto a = WGX25519::generatePrivateKey();
        auto b = WGX25519::generatePrivateKey();
        a->getBytes(ours.data(), 32);
        b->getBytes(theirs.data(), 32);
    }
    uint8_t ourPublic[32], theirPublic[32];
    WGX25519::publicKeyFrom(ours.data(), ourPublic);
    WGX25519::publicKeyFrom(theirs.data(), theirPublic);

    WireGuardGoPeer peer;
    const std::string why =
        peer.start(WGDataUtils::toBase64(theirs.data(), 32), WGDataUtils::toBase64(ourPublic, 32));
    if (!why.empty()) GTEST_SKIP() << why;
    boringtun_tunnel* handle = new_tunnel(ours.data(), theirPublic, nullptr, 0, 0);
    ASSERT_NE(handle, nullptr);

    const Bytes payload{'f', 'r', 'o', 'm', ' ', 'g', 'o'};
    ASSERT_TRUE(peer.sendThroughTunnel(4242, payload));
    // The initiation passes our MAC1 check (wireguard-go computed it) and
    // our response completes wireguard-go's handshake: the queued datagram
    // then arrives sealed.
    const Bytes init = peer.receive();
    ASSERT_EQ(init.size(), 148u);
    Bytes buffer(65536);
    int32_t op = -1;
    int32_t n = wgtun_open(handle, init.data(), init.size(), buffer.data(), buffer.size(), &op);
    ASSERT_EQ(n, 92);
    ASSERT_EQ(op, 1);
    ASSERT_TRUE(peer.send(Bytes(buffer.begin(), buffer.begin() + n)));

    Bytes packet;
    for (int i = 0; i < 10 && packet.empty(); ++i) {
        const Bytes datagram = peer.receive();
        ASSERT_FALSE(datagram.empty());
        if (datagram.size() == 148) continue;  // a retransmission crossing our response
        n = wgtun_open(handle, datagram.data(), datagram.size(), buffer.data(), buffer.size(), &op);
        ASSERT_GE(n, 0);
        if (n > 0 && op == 4) packet.assign(buffer.begin(), buffer.begin() + n);
    }
    ASSERT_EQ(packet.size(), 28 + payload.size());
    EXPECT_EQ(packet[9], 17);  // UDP
    EXPECT_EQ(Bytes(packet.begin() + 12, packet.begin() + 16), (Bytes{10, 77, 0, 2}));
    EXPECT_EQ(Bytes(packet.begin() + 16, packet.begin() + 20), (Bytes{10, 77, 0, 1}));
    EXPECT_EQ(size_t(packet[22]) << 8 | packet[23], 4242u);
    EXPECT_EQ(Bytes(packet.begin() + 28, packet.end()), payload);
    wgtun_release(handle);
}
