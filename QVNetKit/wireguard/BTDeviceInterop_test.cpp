// The multi-peer device against wireguard-go, an independent userspace
// WireGuard: our device serves a TUN interface in one network namespace,
// wireguard-go runs in another, and a veth pair joins them. Ping crosses
// the tunnel both ways and TCP transfers come back intact.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <net/ethernet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "BTConfigParser.h"
#include "BTDevice.h"
#include "WGConstants.h"
#include "WGCoreTestSupport.h"
#include "WGCryptoHelpers.h"
#include "WGSecureBuffer.h"
#include "WGUDPSocket.h"
#include "WireGuardTestSupport.h"

extern char** environ;

namespace {

using Bytes = std::vector<uint8_t>;

using wgtest::findProgram;
using wgtest::waitForExit;

pid_t spawn(std::vector<std::string> args, bool quiet) {
    return wgtest::spawnProgram(std::move(args), {}, quiet);
}

bool run(const std::vector<std::string>& args, std::string* error = nullptr) {
    return wgtest::runCommand(args, error);
}

// Runs `body` on a thread that has entered the named network namespace, so
// that the sockets and devices it makes live there.
template <typename F>
void inNamespace(const std::string& name, F&& body) {
    std::thread t([&] {
        const int fd = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
            if (fd >= 0) ::close(fd);
            return;
        }
        ::close(fd);
        body();
    });
    t.join();
}

bool writeAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 20000) != 1) return false;
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

// Reads until the peer closes; a read that waits 20 s ends it (a guard
// against a hang, not a measurement).
Bytes readToEnd(int fd) {
    Bytes out;
    uint8_t buffer[16384];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20000) != 1) return out;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return out;
        out.insert(out.end(), buffer, buffer + n);
    }
}

sockaddr_storage socketAddress(const std::string& host, uint16_t port, socklen_t* length) {
    sockaddr_storage storage{};
    if (host.find(':') != std::string::npos) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        ::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
        *length = sizeof(sockaddr_in6);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&storage);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        ::inet_pton(AF_INET, host.c_str(), &a->sin_addr);
        *length = sizeof(sockaddr_in);
    }
    return storage;
}

// Waits, within a bound, for `done`; the bound guards against a hang and
// measures nothing.
bool eventually(const std::function<bool()>& done) {
    return sockettest::waitUntil(done, std::chrono::seconds(30));
}

// Every WireGuard message that crosses the veth of namespace A to or from
// the device's port, as a packet socket there sees it.
class WireTap {
public:
    struct Message {
        bool outgoing = false;  // sent by our device
        uint32_t type = 0;
        size_t length = 0;
        uint32_t sender = 0;    // sender index of initiations and responses
        uint32_t receiver = 0;  // receiver index of responses, cookies and data
        bool mac2 = false;      // an initiation with a non-zero MAC2
        std::string remote;     // the far address and port, "a.b.c.d:p" / "[v6]:p"
    };

    ~WireTap() { stop(); }

    bool start(const std::string& ns, const std::string& interface, uint16_t port) {
        port_ = port;
        inNamespace(ns, [&] {
            fd_ = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL));
            if (fd_ < 0) return;
            struct ifreq request {};
            std::strncpy(request.ifr_name, interface.c_str(), IFNAMSIZ - 1);
            sockaddr_ll address{};
            address.sll_family = AF_PACKET;
            address.sll_protocol = htons(ETH_P_ALL);
            if (::ioctl(fd_, SIOCGIFINDEX, &request) == 0)
                address.sll_ifindex = request.ifr_ifindex;
            if (address.sll_ifindex == 0 ||
                ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                ::close(fd_);
                fd_ = -1;
            }
        });
        if (fd_ < 0 || ::pipe2(stop_, O_CLOEXEC) != 0) return false;
        thread_ = std::thread([this] { read(); });
        return true;
    }

    void stop() {
        if (thread_.joinable()) {
            (void)!::write(stop_[1], "x", 1);
            thread_.join();
        }
        for (int* fd : {&fd_, &stop_[0], &stop_[1]}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
    }

    template <typename P>
    size_t count(P matches) const {
        std::lock_guard guard(lock_);
        size_t n = 0;
        for (const auto& m : messages_) n += matches(m) ? 1 : 0;
        return n;
    }

    std::vector<Message> messages() const {
        std::lock_guard guard(lock_);
        return messages_;
    }

private:
    void read() {
        uint8_t buffer[65536];
        for (;;) {
            pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
            if (p[1].revents) return;
            if (!(p[0].revents & POLLIN)) continue;
            sockaddr_ll from{};
            socklen_t length = sizeof from;
            const ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0,
                                         reinterpret_cast<sockaddr*>(&from), &length);
            if (n > 0) parse(buffer, size_t(n), from.sll_pkttype == PACKET_OUTGOING);
        }
    }

    void parse(const uint8_t* p, size_t n, bool outgoing) {
        size_t offset = 0;
        char source[INET6_ADDRSTRLEN] = {}, destination[INET6_ADDRSTRLEN] = {};
        bool v6 = false;
        if (n >= 20 && p[0] >> 4 == 4 && p[9] == IPPROTO_UDP) {
            offset = size_t(p[0] & 15) * 4;
            ::inet_ntop(AF_INET, p + 12, source, sizeof source);
            ::inet_ntop(AF_INET, p + 16, destination, sizeof destination);
        } else if (n >= 40 && p[0] >> 4 == 6 && p[6] == IPPROTO_UDP) {
            offset = 40;
            v6 = true;
            ::inet_ntop(AF_INET6, p + 8, source, sizeof source);
            ::inet_ntop(AF_INET6, p + 24, destination, sizeof destination);
        } else {
            return;
        }
        if (n < offset + 8 + 4) return;
        const uint8_t* udp = p + offset;
        if ((udp[4] << 8 | udp[5]) < 8 + 4) return;
        const uint16_t sourcePort = uint16_t(udp[0] << 8 | udp[1]);
        const uint16_t destinationPort = uint16_t(udp[2] << 8 | udp[3]);
        if ((outgoing ? sourcePort : destinationPort) != port_) return;
        const uint8_t* wg = udp + 8;
        Message m;
        m.outgoing = outgoing;
        // The UDP length, not the frame's: short frames may carry padding.
        m.length = std::min(n - offset, size_t(udp[4] << 8 | udp[5])) - 8;
        m.type = WGDataUtils::readUInt32LEFromBuffer(wg, 0);
        if ((m.type == 3 || m.type == 4) && m.length >= 8)
            m.receiver = WGDataUtils::readUInt32LEFromBuffer(wg, 4);
        if ((m.type == 1 || m.type == 2) && m.length >= 8)
            m.sender = WGDataUtils::readUInt32LEFromBuffer(wg, 4);
        if (m.type == 2 && m.length >= 12) m.receiver = WGDataUtils::readUInt32LEFromBuffer(wg, 8);
        if (m.type == 1 && m.length == 148) {
            for (size_t i = 132; i < 148; ++i) m.mac2 = m.mac2 || wg[i] != 0;
        }
        const std::string host = outgoing ? destination : source;
        m.remote = (v6 ? "[" + host + "]" : host) + ":" +
                   std::to_string(outgoing ? destinationPort : sourcePort);
        std::lock_guard guard(lock_);
        if (messages_.size() < 200000) messages_.push_back(std::move(m));
    }

    uint16_t port_ = 0;
    int fd_ = -1;
    int stop_[2] = {-1, -1};
    std::thread thread_;
    mutable std::mutex lock_;
    std::vector<Message> messages_;
};

bool isKeepalive(const WireTap::Message& m) { return m.type == 4 && m.length == 32; }

struct Key {
    Bytes priv = Bytes(32), pub = Bytes(32);
    Key() {
        WGX25519::generatePrivateKey()->getBytes(priv.data(), 32);
        WGX25519::publicKeyFrom(priv.data(), pub.data());
    }
    std::string pubB64() const { return WGDataUtils::toBase64(pub.data(), 32); }
    std::string privB64() const { return WGDataUtils::toBase64(priv.data(), 32); }
};

// Namespace A: our device on TUN "wgaN" (10.200.0.1, fd20::1) and its UDP
// port 51820 on veth 10.99.0.1 / fd99::1. Namespace B: wireguard-go on
// "wgbN" (10.200.0.2, fd20::2), port 51820 on veth 10.99.0.2 / fd99::2.
class DeviceAgainstWireGuardGo : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
        ip_ = findProgram("ip");
        wgGo_ = findProgram("wireguard-go");
        wg_ = findProgram("wg");
        ping_ = findProgram("ping");
        if (ip_.empty() || wgGo_.empty() || wg_.empty() || ping_.empty()) {
            GTEST_SKIP() << "ip, wireguard-go, wg or ping missing";
        }
        if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
        static int serial = 0;
        const std::string tag =
            std::to_string(::getpid() % 100000) + "x" + std::to_string(++serial);
        nsA_ = "qvwga" + tag;
        nsB_ = "qvwgb" + tag;
        tunA_ = "wga" + tag;
        wgB_ = "wgb" + tag;
        if (!run({ip_, "netns", "add", nsA_})) GTEST_SKIP() << "network namespaces unavailable";
        madeA_ = true;
        ASSERT_TRUE(run({ip_, "netns", "add", nsB_}));
        madeB_ = true;
        std::string error;
        const auto inA = [&](std::vector<std::string> args) {
            args.insert(args.begin(), {ip_, "-n", nsA_});
            return run(args, &error);
        };
        const auto inB = [&](std::vector<std::string> args) {
            args.insert(args.begin(), {ip_, "-n", nsB_});
            return run(args, &error);
        };
        ASSERT_TRUE(inA({"link", "add", "vA", "type", "veth", "peer", "name", "vB", "netns", nsB_}))
            << error;
        ASSERT_TRUE(inA({"link", "set", "lo", "up"})) << error;
        ASSERT_TRUE(inB({"link", "set", "lo", "up"})) << error;
        ASSERT_TRUE(inA({"addr", "add", "10.99.0.1/24", "dev", "vA"})) << error;
        ASSERT_TRUE(inA({"addr", "add", "fd99::1/64", "dev", "vA", "nodad"})) << error;
        ASSERT_TRUE(inA({"link", "set", "vA", "up"})) << error;
        ASSERT_TRUE(inB({"addr", "add", "10.99.0.2/24", "dev", "vB"})) << error;
        ASSERT_TRUE(inB({"addr", "add", "fd99::2/64", "dev", "vB", "nodad"})) << error;
        ASSERT_TRUE(inB({"link", "set", "vB", "up"})) << error;

        // wireguard-go in B.
        wgGoPid_ = spawn(
            {ip_, "netns", "exec", nsB_, "env", "WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1",
             "LOG_LEVEL=error", wgGo_, "-f", wgB_},
            true);
        ASSERT_GT(wgGoPid_, 0);
        const std::string sock = "/var/run/wireguard/" + wgB_ + ".sock";
        // A bounded wait for a process starting, not a measurement.
        for (int i = 0; i < 500 && ::access(sock.c_str(), F_OK) != 0; ++i) ::usleep(10000);
        ASSERT_EQ(::access(sock.c_str(), F_OK), 0) << "wireguard-go made no control socket";
        keyFile_ = "/tmp/" + wgB_ + ".key";
        {
            std::ofstream f(keyFile_);
            f << keyB_.privB64() << "\n";
        }
        ::chmod(keyFile_.c_str(), 0600);
        const bool v6 = GetParam();
        const std::string endpointA = v6 ? "[fd99::1]:51820" : "10.99.0.1:51820";
        endpointB_ = v6 ? "[fd99::2]:51820" : "10.99.0.2:51820";
        ASSERT_TRUE(run({ip_, "netns", "exec", nsB_, wg_, "set", wgB_, "private-key", keyFile_,
                         "listen-port", "51820", "peer", keyA_.pubB64(), "endpoint", endpointA,
                         "allowed-ips", "10.200.0.1/32,fd20::1/128"},
                        &error))
            << error;
        ASSERT_TRUE(inB({"addr", "add", "10.200.0.2/24", "dev", wgB_})) << error;
        ASSERT_TRUE(inB({"addr", "add", "fd20::2/64", "dev", wgB_, "nodad"})) << error;
        ASSERT_TRUE(inB({"link", "set", wgB_, "up"})) << error;

        // Our device in A.
        BTPeerConfiguration peer(keyB_.pub, std::nullopt, endpointB_,
                                 {"10.200.0.2/32", "fd20::2/128"}, 0);
        QVError deviceError;
        device_ = BTDevice::initWithConfiguration(BTTunnelConfiguration(keyA_.priv, 51820, {peer}),
                                                  &deviceError);
        ASSERT_TRUE(device_) << deviceError.message;
        inNamespace(nsA_, [&] {
            tunFd_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
            if (tunFd_ < 0) return;
            struct ifreq request {};
            request.ifr_flags = IFF_TUN | IFF_NO_PI;
            std::strncpy(request.ifr_name, tunA_.c_str(), IFNAMSIZ - 1);
            if (::ioctl(tunFd_, TUNSETIFF, &request) != 0) {
                ::close(tunFd_);
                tunFd_ = -1;
                return;
            }
            udp_ = WGUDPSocket::initWithPort(51820);
        });
        ASSERT_GE(tunFd_, 0) << "cannot create the TUN device";
        ASSERT_TRUE(udp_) << "cannot bind the device's UDP port";
        ASSERT_TRUE(inA({"addr", "add", "10.200.0.1/24", "dev", tunA_})) << error;
        ASSERT_TRUE(inA({"addr", "add", "fd20::1/64", "dev", tunA_, "nodad"})) << error;
        ASSERT_TRUE(inA({"link", "set", tunA_, "mtu", "1420", "up"})) << error;
        ASSERT_EQ(::pipe2(stop_, O_CLOEXEC), 0);
        pump_ = std::thread([this] { pump(); });
    }

    void stopPump() {
        if (pump_.joinable()) {
            (void)!::write(stop_[1], "x", 1);
            pump_.join();
        }
    }

    void TearDown() override {
        tap_.stop();
        stopPump();
        clock_.reset();
        for (int fd : {stop_[0], stop_[1], tunFd_}) {
            if (fd >= 0) ::close(fd);
        }
        udp_.reset();
        if (wgGoPid_ > 0) {
            ::kill(wgGoPid_, SIGTERM);
            waitForExit(wgGoPid_);
        }
        if (!keyFile_.empty()) ::unlink(keyFile_.c_str());
        if (madeA_) run({ip_, "netns", "del", nsA_});
        if (madeB_) run({ip_, "netns", "del", nsB_});
    }

    // Moves packets between the TUN device, the device and the UDP socket
    // until stopped; the timers run on every wake-up.
    void pump() {
        Bytes buffer(65536);
        for (;;) {
            pollfd p[4] = {{tunFd_, POLLIN, 0},
                           {udp_->fd4(), POLLIN, 0},
                           {udp_->fd6(), POLLIN, 0},
                           {stop_[0], POLLIN, 0}};
            if (::poll(p, 4, 100) < 0 && errno != EINTR) return;
            if (p[3].revents) return;
            std::vector<Bytes> packets;
            for (int i = 0; i < 64; ++i) {
                const ssize_t n = ::read(tunFd_, buffer.data(), buffer.size());
                if (n <= 0) break;
                packets.emplace_back(buffer.begin(), buffer.begin() + n);
            }
            if (!packets.empty()) send(device_->encapsulateBatch(packets));
            for (int i = 0; i < 64; ++i) {
                std::string from;
                const int64_t n = udp_->receiveIntoBuffer(buffer.data(), buffer.size(), &from);
                if (n < 0) break;
                const auto batch =
                    device_->decapsulateBatch({Bytes(buffer.begin(), buffer.begin() + n)}, from);
                for (const auto& packet : batch.tunnelPackets()) {
                    (void)!::write(tunFd_, packet.data(), packet.size());
                }
                for (const auto& reply : batch.networkReplies()) {
                    udp_->sendData(reply.data(), reply.size(), from);
                }
            }
            send(device_->tickBatch());
            ++pumpRounds_;
        }
    }

    // Returns once the pump has run its timers at least `rounds` more times.
    bool pumpTurns(uint64_t rounds) {
        const uint64_t target = pumpRounds_.load() + rounds;
        return eventually([&] { return pumpRounds_.load() >= target; });
    }

    // Our device's configuration socket for `wg`: get and set.
    std::unique_ptr<wgtest::UAPIServer> controlSocket() {
        return std::make_unique<wgtest::UAPIServer>([this](const std::string& request) {
            if (request.rfind("get=1\n", 0) == 0) return device_->uapiGet() + "\n";
            if (request.rfind("set=1\n", 0) == 0)
                return std::string(device_->uapiSet(request) ? "errno=0\n\n" : "errno=22\n\n");
            return std::string("errno=22\n\n");
        });
    }

    // Stops the device's clock where it is; from then on it moves only by
    // hand. It outlives the pump, which reads it.
    wgtest::ManualClock& holdClock() {
        clock_ = std::make_unique<wgtest::ManualClock>(WGClock::now());
        return *clock_;
    }

    bool startTap() { return tap_.start(nsA_, "vA", 51820); }

    // A UDP socket in namespace B on wireguard-go's veth address, any port,
    // connected to our device.
    int socketInB() {
        const bool v6 = GetParam();
        socklen_t length = 0;
        const sockaddr_storage local = socketAddress(v6 ? "fd99::2" : "10.99.0.2", 0, &length);
        socklen_t remoteLength = 0;
        const sockaddr_storage remote =
            socketAddress(v6 ? "fd99::1" : "10.99.0.1", 51820, &remoteLength);
        int fd = -1;
        inNamespace(nsB_, [&] {
            fd = ::socket(local.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (fd < 0) return;
            if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), length) != 0 ||
                ::connect(fd, reinterpret_cast<const sockaddr*>(&remote), remoteLength) != 0) {
                ::close(fd);
                fd = -1;
            }
        });
        return fd;
    }

    // A handshake initiation from nobody our device knows, but with a MAC1
    // that passes, so the rate limiter counts it.
    Bytes strangerInitiation(std::mt19937& random) const {
        Bytes message(148);
        for (auto& b : message) b = uint8_t(random());
        WGDataUtils::writeUInt32LE(1, message.data(), 0);
        static const char label[] = "mac1----";
        const Bytes key = WGCryptoHelpers::hashA(reinterpret_cast<const uint8_t*>(label), 8,
                                                 keyA_.pub.data(), 32);
        WGCryptoHelpers::mac(key.data(), 32, message.data(), 116, message.data() + 116);
        std::fill(message.begin() + 132, message.end(), 0);
        return message;
    }

    void send(const std::vector<BTOutboundDatagram>& datagrams) {
        for (const auto& d : datagrams) {
            if (d.endpoint()) udp_->sendData(d.data().data(), d.data().size(), *d.endpoint());
        }
    }

    bool ping(const std::string& ns, const std::string& address, int deadline = 30) {
        // ping's own deadline bounds the wait.
        return run({ip_, "netns", "exec", ns, ping_, "-c", "3", "-i", "0.2", "-w",
                    std::to_string(deadline), address});
    }

    // `count` connections from A to an echo server in B, each sending
    // `size` random bytes and expecting them back; how many came back
    // whole.
    int echoTransfers(const std::string& serverHost, int count, size_t size) {
        int listener = -1;
        socklen_t length = 0;
        const sockaddr_storage address = socketAddress(serverHost, 7000, &length);
        inNamespace(nsB_, [&] {
            listener = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const int on = 1;
            ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
                ::listen(listener, 16) != 0) {
                ::close(listener);
                listener = -1;
            }
        });
        if (listener < 0) return -1;
        std::thread server([&] {
            for (int i = 0; i < count; ++i) {
                pollfd p{listener, POLLIN, 0};
                if (::poll(&p, 1, 30000) != 1) return;
                const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) return;
                uint8_t buffer[16384];
                for (;;) {
                    pollfd q{c, POLLIN, 0};
                    if (::poll(&q, 1, 20000) != 1) break;
                    const ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
                    if (n <= 0 || !writeAll(c, buffer, size_t(n))) break;
                }
                ::close(c);
            }
        });
        std::mt19937 random(1234);
        int whole = 0;
        for (int i = 0; i < count; ++i) {
            Bytes payload(size);
            for (auto& b : payload) b = uint8_t(random());
            int fd = -1;
            inNamespace(nsA_,
                        [&] { fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0); });
            if (fd < 0) break;
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
                ::close(fd);
                break;
            }
            std::thread writer([&] {
                writeAll(fd, payload.data(), payload.size());
                ::shutdown(fd, SHUT_WR);
            });
            const Bytes echoed = readToEnd(fd);
            writer.join();
            ::close(fd);
            if (echoed == payload) ++whole;
        }
        ::shutdown(listener, SHUT_RDWR);
        server.join();
        ::close(listener);
        return whole;
    }

    Key keyA_, keyB_;
    std::string ip_, wgGo_, wg_, ping_;
    std::string nsA_, nsB_, tunA_, wgB_, keyFile_, endpointB_;
    bool madeA_ = false, madeB_ = false;
    pid_t wgGoPid_ = -1;
    std::unique_ptr<BTDevice> device_;
    std::unique_ptr<WGUDPSocket> udp_;
    int tunFd_ = -1;
    int stop_[2] = {-1, -1};
    std::thread pump_;
    std::atomic<uint64_t> pumpRounds_{0};
    WireTap tap_;
    std::unique_ptr<wgtest::ManualClock> clock_;
};

TEST_P(DeviceAgainstWireGuardGo, PingBothWaysAndEchoTransfers) {
    EXPECT_TRUE(ping(nsA_, "10.200.0.2"));
    EXPECT_TRUE(ping(nsB_, "10.200.0.1"));
    EXPECT_TRUE(ping(nsA_, "fd20::2"));
    EXPECT_TRUE(ping(nsB_, "fd20::1"));
    EXPECT_EQ(echoTransfers("10.200.0.2", 100, 64 * 1024), 100);
    EXPECT_EQ(echoTransfers("fd20::2", 100, 64 * 1024), 100);

    // With the pump stopped the counters hold still, and `wg show` reads
    // the same ones through the device's control socket.
    stopPump();
    const auto stats = device_->statisticsForPeer(keyB_.pub);
    ASSERT_TRUE(stats);
    ASSERT_TRUE(stats->lastHandshakeTimestamp());
    EXPECT_GT(stats->txBytes(), 200u * 64 * 1024);
    EXPECT_GT(stats->rxBytes(), 200u * 64 * 1024);
    EXPECT_EQ(device_->endpointForPeer(keyB_.pub), endpointB_);

    wgtest::UAPIServer control([this](const std::string& request) -> std::string {
        if (request.rfind("get=1\n", 0) == 0) return device_->uapiGet() + "\n";
        return "errno=22\n\n";
    });
    ASSERT_TRUE(control.ready());
    const auto dump = wgtest::run({wg_, "show", control.name(), "dump"});
    ASSERT_TRUE(dump);
    const std::string expected =
        keyB_.pubB64() + "\t(none)\t" + endpointB_ + "\t10.200.0.2/32,fd20::2/128\t" +
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                           stats->lastHandshakeTimestamp()->time_since_epoch())
                           .count()) +
        "\t" + std::to_string(stats->rxBytes()) + "\t" + std::to_string(stats->txBytes()) +
        "\toff\n";
    EXPECT_NE(dump->find("\t51820\toff\n" + expected), std::string::npos) << *dump;
}

// Past the rekey-after time on our clock the device, as initiator, starts a
// new handshake that wireguard-go answers, and traffic moves to the new
// session: the data we send carries the index wireguard-go gave in its new
// response.
TEST_P(DeviceAgainstWireGuardGo, RekeyAfterTimeMovesTrafficToANewSession) {
    ASSERT_TRUE(startTap());
    auto& clock = holdClock();
    ASSERT_TRUE(ping(nsA_, "10.200.0.2"));
    // Time passes within the session, as it would: the rekey rule wants data
    // sent after the handshake.
    clock.now += 1;
    ASSERT_TRUE(ping(nsA_, "10.200.0.2"));
    const auto outInitiation = [](const WireTap::Message& m) { return m.outgoing && m.type == 1; };
    const auto inResponse = [](const WireTap::Message& m) { return !m.outgoing && m.type == 2; };
    const size_t initiations = tap_.count(outInitiation);
    const size_t responses = tap_.count(inResponse);
    ASSERT_GE(initiations, 1u);
    ASSERT_GE(responses, 1u);
    std::set<uint32_t> oldReceivers;
    for (const auto& m : tap_.messages())
        if (m.outgoing && m.type == 4) oldReceivers.insert(m.receiver);
    ASSERT_FALSE(oldReceivers.empty());

    clock.now += WGConstants::rekeyAfterTime();
    ASSERT_TRUE(eventually([&] {
        return tap_.count(outInitiation) > initiations && tap_.count(inResponse) > responses;
    })) << "no new handshake after the rekey time";

    EXPECT_TRUE(ping(nsA_, "10.200.0.2"));
    EXPECT_TRUE(ping(nsB_, "fd20::1"));
    uint32_t newIndex = 0, lastReceiver = 0;
    for (const auto& m : tap_.messages()) {
        if (inResponse(m)) newIndex = m.sender;
        if (m.outgoing && m.type == 4) lastReceiver = m.receiver;
    }
    EXPECT_EQ(oldReceivers.count(newIndex), 0u);
    EXPECT_EQ(lastReceiver, newIndex) << "data not sent in the new session";
}

// Persistent keepalives, empty transport messages of 32 bytes, cross the
// veth both ways: wireguard-go's by its own clock, ours one per interval of
// the device's clock, with the interval set by `wg set` through our
// configuration socket.
TEST_P(DeviceAgainstWireGuardGo, PersistentKeepalivesCrossTheWireBothWays) {
    ASSERT_TRUE(startTap());
    auto& clock = holdClock();
    ASSERT_TRUE(ping(nsA_, "10.200.0.2"));
    const auto fromGo = [](const WireTap::Message& m) { return !m.outgoing && isKeepalive(m); };
    const auto fromUs = [](const WireTap::Message& m) { return m.outgoing && isKeepalive(m); };

    std::string error;
    ASSERT_TRUE(run({ip_, "netns", "exec", nsB_, wg_, "set", wgB_, "peer", keyA_.pubB64(),
                     "persistent-keepalive", "1"},
                    &error))
        << error;
    const size_t seenFromGo = tap_.count(fromGo);
    EXPECT_TRUE(eventually([&] { return tap_.count(fromGo) >= seenFromGo + 3; }))
        << "wireguard-go's keepalives never reached the device's veth";

    const auto control = controlSocket();
    ASSERT_TRUE(control->ready());
    ASSERT_TRUE(
        run({wg_, "set", control->name(), "peer", keyB_.pubB64(), "persistent-keepalive", "25"},
            &error))
        << error;
    EXPECT_NE(device_->uapiGet().find("persistent_keepalive_interval=25\n"), std::string::npos);
    // The first falls due at once, then one per interval.
    size_t expected = tap_.count(fromUs) + 1;
    ASSERT_TRUE(eventually([&] { return tap_.count(fromUs) >= expected; }));
    for (int i = 0; i < 3; ++i) {
        clock.now += 25;
        ++expected;
        ASSERT_TRUE(eventually([&] { return tap_.count(fromUs) >= expected; })) << "interval " << i;
    }
    EXPECT_TRUE(ping(nsB_, "10.200.0.1"));
}

// Roaming: wireguard-go's veth trades its address for a second one, so what
// wireguard-go sends next leaves from the new address; the device takes that
// as the peer's endpoint and its own traffic follows.
TEST_P(DeviceAgainstWireGuardGo, DeviceFollowsWireGuardGoToItsNewAddress) {
    ASSERT_TRUE(startTap());
    ASSERT_TRUE(ping(nsA_, "10.200.0.2"));
    EXPECT_EQ(device_->endpointForPeer(keyB_.pub), endpointB_);

    const bool v6 = GetParam();
    std::string error;
    // Else removing the first IPv4 address of the subnet takes the second
    // with it.
    bool promoted = false;
    inNamespace(nsB_, [&] {
        std::ofstream f("/proc/sys/net/ipv4/conf/vB/promote_secondaries");
        promoted = bool(f << "1\n" << std::flush);
    });
    ASSERT_TRUE(promoted);
    ASSERT_TRUE(run(
        {ip_, "-n", nsB_, "addr", "add", v6 ? "fd99::3/64" : "10.99.0.3/24", "dev", "vB", "nodad"},
        &error))
        << error;
    ASSERT_TRUE(run(
        {ip_, "-n", nsB_, "addr", "del", v6 ? "fd99::2/64" : "10.99.0.2/24", "dev", "vB"}, &error))
        << error;
    const std::string moved = v6 ? "[fd99::3]:51820" : "10.99.0.3:51820";

    // wireguard-go may keep its old source address until its next handshake
    // initiation, 15 s after its data went unanswered.
    ASSERT_TRUE(ping(nsB_, "10.200.0.1", 60));
    EXPECT_EQ(device_->endpointForPeer(keyB_.pub), moved);
    EXPECT_TRUE(ping(nsA_, "fd20::2"));
    std::string lastDestination;
    for (const auto& m : tap_.messages())
        if (m.outgoing) lastDestination = m.remote;
    EXPECT_EQ(lastDestination, moved);
}

// Under load, our device answers wireguard-go's initiation with a cookie
// reply; wireguard-go's next initiation carries MAC2 made from that cookie,
// and the handshake completes while the device is still under load.
TEST_P(DeviceAgainstWireGuardGo, UnderLoadWireGuardGoCompletesTheHandshakeWithOurCookie) {
    ASSERT_TRUE(startTap());
    // The counts reset at a timer update a second or more after the last
    // reset. Held still, the clock allows at most the one reset that the
    // switch to it may bring, and that is over after two pump rounds.
    holdClock();
    ASSERT_TRUE(pumpTurns(2));

    std::mt19937 random(7);
    std::vector<int> flood;
    // The device's limit is 100 accepted handshake messages a period, a
    // source's is 10: ten sources of ten each reach the first.
    for (int i = 0; i < 10; ++i) {
        const int fd = socketInB();
        ASSERT_GE(fd, 0);
        flood.push_back(fd);
        for (int j = 0; j < 10; ++j) {
            const Bytes message = strangerInitiation(random);
            ASSERT_EQ(::send(fd, message.data(), message.size(), 0), ssize_t(message.size()));
        }
    }
    // Under load for everyone: a source new to the device, sending once, is
    // answered with a cookie reply. A few tries, in case the first overtook
    // the flood.
    const auto freshSourceGetsCookie = [&] {
        for (int attempt = 0; attempt < 5; ++attempt) {
            const int fd = socketInB();
            if (fd < 0) return false;
            const Bytes message = strangerInitiation(random);
            uint8_t reply[256];
            ssize_t n = -1;
            if (::send(fd, message.data(), message.size(), 0) == ssize_t(message.size())) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 5000) == 1) n = ::recv(fd, reply, sizeof reply, 0);
            }
            ::close(fd);
            if (n == 64 && WGDataUtils::readUInt32LEFromBuffer(reply, 0) == 3 &&
                std::equal(reply + 4, reply + 8, message.begin() + 4))
                return true;
        }
        return false;
    };
    EXPECT_TRUE(freshSourceGetsCookie()) << "the flood did not put the device under load";
    for (int fd : flood) ::close(fd);

    // wireguard-go initiates; its retransmission, 5 s later, has MAC2.
    ASSERT_TRUE(ping(nsB_, "10.200.0.1"));
    const auto messages = tap_.messages();
    std::vector<WireTap::Message> initiations;
    size_t cookies = 0;
    std::optional<uint32_t> answered;
    for (const auto& m : messages) {
        if (m.remote != endpointB_) continue;
        if (!m.outgoing && m.type == 1) initiations.push_back(m);
        if (m.outgoing && m.type == 3 && m.length == 64) ++cookies;
        if (m.outgoing && m.type == 2 && !answered) answered = m.receiver;
    }
    ASSERT_GE(initiations.size(), 2u);
    EXPECT_FALSE(initiations.front().mac2);
    EXPECT_GE(cookies, 1u);
    ASSERT_TRUE(answered) << "no handshake response to wireguard-go";
    bool answeredHadMac2 = false;
    for (const auto& m : initiations)
        if (m.sender == *answered) answeredHadMac2 = m.mac2;
    EXPECT_TRUE(answeredHadMac2) << "the initiation answered carried no MAC2";
    // Still under load: it was the cookie that let wireguard-go in.
    EXPECT_TRUE(freshSourceGetsCookie());
    EXPECT_TRUE(ping(nsA_, "fd20::2"));
}

// Bulk TCP through the tunnel, 30 s each way with iperf3: the transfers end
// cleanly and carry data both ways, sessions and timers running meanwhile. The inner address family
// follows the parameter too.
TEST_P(DeviceAgainstWireGuardGo, Iperf3ThirtySecondsEachWay) {
    const std::string iperf = findProgram("iperf3");
    if (iperf.empty()) GTEST_SKIP() << "iperf3 missing";
    const bool v6 = GetParam();
    const std::string server = v6 ? "fd20::2" : "10.200.0.2";
    const pid_t serverPid =
        spawn({ip_, "netns", "exec", nsB_, iperf, "-s", "-B", server, "-p", "5201"}, true);
    ASSERT_GT(serverPid, 0);
    struct Stop {
        pid_t pid;
        ~Stop() {
            ::kill(pid, SIGTERM);
            waitForExit(pid);
        }
    } stop{serverPid};
    // Waits for the server's listening socket in B (port 5201 is 1451 in
    // the kernel's hex).
    const auto listening = [&] {
        bool found = false;
        inNamespace(nsB_, [&] {
            for (const char* table : {"/proc/thread-self/net/tcp", "/proc/thread-self/net/tcp6"}) {
                std::ifstream f(table);
                std::string line;
                while (std::getline(f, line))
                    if (line.find(":1451 ") != std::string::npos &&
                        line.find(" 0A ") != std::string::npos)
                        found = true;
            }
        });
        return found;
    };
    ASSERT_TRUE(eventually(listening)) << "iperf3 server did not start";

    const auto receivedBytes = [](const std::string& json) -> uint64_t {
        const size_t sum = json.find("\"sum_received\"");
        if (sum == std::string::npos) return 0;
        const size_t bytes = json.find("\"bytes\":", sum);
        if (bytes == std::string::npos) return 0;
        return std::strtoull(json.c_str() + bytes + 8, nullptr, 10);
    };
    for (const bool reverse : {false, true}) {
        std::vector<std::string> client = {ip_,    "netns", "exec", nsA_, iperf, "-c",
                                           server, "-p",    "5201", "-t", "30",  "-J"};
        if (reverse) client.push_back("-R");
        const auto report = wgtest::run(client);
        ASSERT_TRUE(report) << (reverse ? "B to A" : "A to B") << " transfer failed";
        // How much is a measure of speed, which a test does not judge.
        EXPECT_GT(receivedBytes(*report), 0u) << *report;
        EXPECT_EQ(report->find("\"error\""), std::string::npos) << *report;
    }
}

INSTANTIATE_TEST_SUITE_P(Outside, DeviceAgainstWireGuardGo, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "IPv6" : "IPv4"; });

}  // namespace
