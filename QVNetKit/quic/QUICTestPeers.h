#pragma once
// QUIC peers shared by the QUIC tests: caddy and gtlsserver serving files
// over HTTP/3 on loopback with the test CA's server certificate, gtlsclient
// as an independent client, and a loopback UDP relay that can rewrite, drop
// or swallow datagrams on their way. Every process started is stopped by its
// PID; nothing listens beyond loopback.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "SocketTestPeers.h"

namespace quictest {

// A loopback socket address of either family.
inline sockaddr_storage loopbackAddress(bool ipv6, uint16_t port, socklen_t* length) {
    sockaddr_storage address{};
    if (ipv6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&address);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        a->sin6_port = htons(port);
        *length = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&address);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a->sin_port = htons(port);
        *length = sizeof *a;
    }
    return address;
}

inline uint16_t portOf(const sockaddr_storage& address) {
    return address.ss_family == AF_INET6
               ? ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port)
               : ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

// A UDP socket bound to loopback (port 0: an ephemeral one), or -1.
inline int bindLoopbackUDP(bool ipv6, uint16_t port = 0) {
    const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    socklen_t length = 0;
    const sockaddr_storage address = loopbackAddress(ipv6, port, &length);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline uint16_t boundPort(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return portOf(address);
}

// A free loopback UDP port (bound, read, released).
inline uint16_t freeUDPPort(bool ipv6 = false) {
    const int fd = bindLoopbackUDP(ipv6);
    const uint16_t port = boundPort(fd);
    ::close(fd);
    return port;
}

// A port free for both TCP and UDP on 127.0.0.1, for a server that answers
// HTTP/1.1 and HTTP/2 on TCP and HTTP/3 on UDP under one port number.
inline uint16_t freeTCPAndUDPPort() {
    for (;;) {
        const uint16_t port = sockettest::freePort();
        const int fd = bindLoopbackUDP(false, port);
        if (fd < 0) continue;
        ::close(fd);
        return port;
    }
}

// Whether some process has a UDP socket bound to `port` (read from
// /proc/net/udp or udp6, so the check never takes the port itself).
inline bool udpPortBound(uint16_t port, bool ipv6 = false) {
    std::ifstream table(ipv6 ? "/proc/net/udp6" : "/proc/net/udp");
    std::string line;
    std::getline(table, line);  // the header
    char wanted[8];
    snprintf(wanted, sizeof wanted, ":%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local;
        fields >> slot >> local;
        if (local.size() > 5 && local.compare(local.size() - 5, 5, wanted) == 0) return true;
    }
    return false;
}

// caddy serving `www/` over HTTPS on TCP and HTTP/3 on UDP, both on
// 127.0.0.1:port(), with the test CA's server certificate. With a reverse
// proxy, requests for its path go to a loopback HTTP (or HTTPS, trusting the
// test CA) upstream instead. It makes no outside contact: no ACME, no admin
// endpoint, no OCSP stapling; its state stays in a temp dir.
class Caddy {
public:
    struct ReverseProxy {
        std::string path;      // e.g. "/dns-query"
        std::string upstream;  // host:port on loopback, e.g. "127.0.0.1:8053"
        bool tls = false;
    };

    explicit Caddy(const sockettest::TestPKI& pki, std::optional<ReverseProxy> proxy = {})
        : port_(freeTCPAndUDPPort()) {
        www_ = dir_.file("www");
        std::filesystem::create_directories(www_);
        const std::string conf = dir_.file("Caddyfile");
        std::ofstream out(conf);
        out << "{\n\tadmin off\n\tauto_https off\n\tocsp_stapling off\n"
            << "\tgrace_period 500ms\n"
            << "\tstorage file_system " << dir_.file("storage") << "\n"
            << "\tlog {\n\t\toutput stderr\n\t\tlevel INFO\n\t}\n}\n"
            << "https://:" << port_ << " {\n\tbind 127.0.0.1\n"
            << "\ttls " << pki.serverChain << " " << pki.serverKey << "\n"
            << "\troot * " << www_ << "\n";
        if (proxy) {
            out << "\treverse_proxy " << proxy->path << " " << (proxy->tls ? "https://" : "http://")
                << proxy->upstream;
            if (proxy->tls)
                out << " {\n\t\ttransport http {\n\t\t\ttls_trusted_ca_certs " << pki.caCert
                    << "\n\t\t}\n\t}";
            out << "\n";
        }
        out << "\tfile_server\n}\n";
        out.close();
        // caddy keeps an autosaved config and its data under the user's
        // home; these point it at the temp dir.
        process_ = std::make_unique<sockettest::Process>(
            std::vector<std::string>{"env", "HOME=" + dir_.path(),
                                     "XDG_CONFIG_HOME=" + dir_.file("config"),
                                     "XDG_DATA_HOME=" + dir_.file("data"), "caddy", "run",
                                     "--config", conf, "--adapter", "caddyfile"},
            dir_.file("caddy.log"));
        ready_ = process_->started() && sockettest::waitUntil([this] {
                     return sockettest::canConnect(port_) && udpPortBound(port_);
                 });
    }
    static bool available() { return sockettest::programAvailable("caddy"); }
    bool ready() const { return ready_; }
    uint16_t port() const { return port_; }
    void put(const std::string& name, const std::string& content) const {
        std::ofstream(www_ + "/" + name, std::ios::binary) << content;
    }
    std::string log() const { return sockettest::readFile(dir_.file("caddy.log")); }

private:
    sockettest::TempDir dir_;
    std::string www_;
    const uint16_t port_;
    std::unique_ptr<sockettest::Process> process_;
    bool ready_ = false;
};

// gtlsserver (ngtcp2's example server on GnuTLS) serving `htdocs/` over
// HTTP/3 on 127.0.0.1 or ::1, with the test CA's server certificate and, if
// asked, a share of its outgoing or incoming packets lost on purpose.
class GtlsServer {
public:
    struct Options {
        bool ipv6 = false;
        double txLoss = 0;  // 0.0 ... 1.0
        double rxLoss = 0;
    };

    explicit GtlsServer(const sockettest::TestPKI& pki) : GtlsServer(pki, Options{}) {}
    GtlsServer(const sockettest::TestPKI& pki, Options options)
        : ipv6_(options.ipv6), port_(freeUDPPort(options.ipv6)) {
        htdocs_ = dir_.file("htdocs");
        std::filesystem::create_directories(htdocs_);
        std::vector<std::string> args{"gtlsserver", "-q", "-d", htdocs_};
        if (options.txLoss > 0) args.push_back("--tx-loss=" + std::to_string(options.txLoss));
        if (options.rxLoss > 0) args.push_back("--rx-loss=" + std::to_string(options.rxLoss));
        for (const std::string& a : {host(), std::to_string(port_), pki.serverKey, pki.serverChain})
            args.push_back(a);
        process_ = std::make_unique<sockettest::Process>(args, dir_.file("gtlsserver.log"));
        ready_ = process_->started() &&
                 sockettest::waitUntil([this] { return udpPortBound(port_, ipv6_); });
    }
    static bool available() { return sockettest::programAvailable("gtlsserver"); }
    bool ready() const { return ready_; }
    uint16_t port() const { return port_; }
    std::string host() const { return ipv6_ ? "::1" : "127.0.0.1"; }
    void put(const std::string& name, const std::string& content) const {
        std::ofstream(htdocs_ + "/" + name, std::ios::binary) << content;
    }
    std::string log() const { return sockettest::readFile(dir_.file("gtlsserver.log")); }

private:
    sockettest::TempDir dir_;
    std::string htdocs_;
    const bool ipv6_;
    const uint16_t port_;
    std::unique_ptr<sockettest::Process> process_;
    bool ready_ = false;
};

// One run of gtlsclient (ngtcp2's example client on GnuTLS) fetching `paths`
// over HTTP/3 from host:port, bounded in time. It does not check the
// server's certificate. Bodies land in download(); output() is its log.
class GtlsClient {
public:
    GtlsClient(const std::string& host, uint16_t port, const std::vector<std::string>& paths,
               const std::vector<std::string>& extraArgs = {}) {
        const std::string authority =
            (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
            std::to_string(port);
        std::vector<std::string> args{"timeout",      "20",
                                      "gtlsclient",   "--exit-on-all-streams-close",
                                      "--timeout=5s", "--download=" + dir_.file("")};
        for (auto& a : extraArgs) args.push_back(a);
        args.push_back(host);
        args.push_back(std::to_string(port));
        for (auto& p : paths) args.push_back("https://" + authority + p);
        status_ = sockettest::runProgram(args, dir_.file("gtlsclient.log"));
    }
    static bool available() { return sockettest::programAvailable("gtlsclient"); }
    // Its exit status (124: it ran out of time; -1: it did not start).
    int status() const { return status_; }
    std::string output() const { return sockettest::readFile(dir_.file("gtlsclient.log")); }
    // The body it saved for a request path ("/a.txt" -> "a.txt"), or none.
    std::optional<std::string> download(const std::string& name) const {
        const std::string path = dir_.file(name);
        if (!std::filesystem::exists(path)) return std::nullopt;
        return sockettest::readFile(path);
    }

private:
    sockettest::TempDir dir_;
    int status_ = -1;
};

// A UDP relay on loopback: datagrams from clients go on to a loopback target
// port, the target's answers back to the client they belong to, each
// through the transform of its direction. A transform returns the bytes to
// pass on, or nothing to drop the datagram; with no transform a datagram
// passes unchanged. A target port of 0, or dropAll() towards the server,
// makes a black hole: a bound port that never answers.
class UDPRelay {
public:
    using Transform =
        std::function<std::optional<std::vector<uint8_t>>(std::vector<uint8_t> datagram)>;
    enum Direction { toServer = 0, toClient = 1 };

    static Transform dropAll() {
        return [](std::vector<uint8_t>) { return std::optional<std::vector<uint8_t>>(); };
    }

    // Drops about `percent` of the datagrams, deterministically from `seed`.
    static Transform dropShare(unsigned percent, uint64_t seed = 1) {
        auto stream = std::make_shared<sockettest::ByteStream>(seed);
        return [stream, percent](std::vector<uint8_t> datagram) {
            uint8_t roll = 0;
            stream->fill(&roll, 1);
            if (roll % 100 < percent) return std::optional<std::vector<uint8_t>>();
            return std::optional<std::vector<uint8_t>>(std::move(datagram));
        };
    }

    explicit UDPRelay(uint16_t targetPort, Transform toServerTransform = {},
                      Transform toClientTransform = {}, bool ipv6 = false)
        : ipv6_(ipv6), targetPort_(targetPort) {
        transforms_[toServer] = std::move(toServerTransform);
        transforms_[toClient] = std::move(toClientTransform);
        listenFD_ = bindLoopbackUDP(ipv6);
        port_ = boundPort(listenFD_);
        thread_ = std::thread([this] { run(); });
    }
    ~UDPRelay() {
        stop_ = true;
        thread_.join();
        ::close(listenFD_);
        for (auto& [client, fd] : upstream_) ::close(fd);
    }
    UDPRelay(const UDPRelay&) = delete;
    UDPRelay& operator=(const UDPRelay&) = delete;

    uint16_t port() const { return port_; }
    // Replaces a direction's transform; later datagrams go through it.
    void setTransform(Direction direction, Transform transform) {
        std::lock_guard lock(mutex_);
        transforms_[direction] = std::move(transform);
    }
    uint64_t received(Direction direction) const { return received_[direction].load(); }
    uint64_t forwarded(Direction direction) const { return forwarded_[direction].load(); }
    uint64_t dropped(Direction direction) const {
        return received(direction) - forwarded(direction);
    }

private:
    // One upstream socket per client address, so the target sees each
    // client as a peer of its own; past the bound, new clients are dropped.
    static constexpr size_t kMaxClients = 64;

    void run() {
        std::vector<uint8_t> buffer(65536);
        while (!stop_) {
            std::vector<pollfd> fds{{listenFD_, POLLIN, 0}};
            std::vector<const std::string*> owners{nullptr};
            for (auto& [client, fd] : upstream_) {
                fds.push_back({fd, POLLIN, 0});
                owners.push_back(&client);
            }
            if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
            for (size_t i = 0; i < fds.size(); ++i) {
                if (!(fds[i].revents & POLLIN)) continue;
                sockaddr_storage from{};
                socklen_t fromLength = sizeof from;
                const ssize_t n = ::recvfrom(fds[i].fd, buffer.data(), buffer.size(), 0,
                                             reinterpret_cast<sockaddr*>(&from), &fromLength);
                if (n < 0) continue;
                std::vector<uint8_t> datagram(buffer.begin(), buffer.begin() + n);
                if (i == 0) {
                    fromClient(std::move(datagram), from, fromLength);
                } else {
                    const std::string& client = *owners[i];
                    auto out = pass(toClient, std::move(datagram));
                    if (out)
                        ::sendto(listenFD_, out->data(), out->size(), 0,
                                 reinterpret_cast<const sockaddr*>(client.data()),
                                 static_cast<socklen_t>(client.size()));
                }
            }
        }
    }

    void fromClient(std::vector<uint8_t> datagram, const sockaddr_storage& from,
                    socklen_t fromLength) {
        auto out = pass(toServer, std::move(datagram));
        if (!out || targetPort_ == 0) return;
        const std::string client(reinterpret_cast<const char*>(&from), fromLength);
        auto it = upstream_.find(client);
        if (it == upstream_.end()) {
            if (upstream_.size() >= kMaxClients) return;
            const int fd = bindLoopbackUDP(ipv6_);
            socklen_t length = 0;
            const sockaddr_storage target = loopbackAddress(ipv6_, targetPort_, &length);
            if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&target), length) != 0) {
                if (fd >= 0) ::close(fd);
                return;
            }
            it = upstream_.emplace(client, fd).first;
        }
        ::send(it->second, out->data(), out->size(), 0);
    }

    std::optional<std::vector<uint8_t>> pass(Direction direction, std::vector<uint8_t> datagram) {
        ++received_[direction];
        Transform transform;
        {
            std::lock_guard lock(mutex_);
            transform = transforms_[direction];
        }
        std::optional<std::vector<uint8_t>> out =
            transform ? transform(std::move(datagram)) : std::move(datagram);
        if (out && direction == toServer && targetPort_ == 0) out.reset();
        if (out) ++forwarded_[direction];
        return out;
    }

    const bool ipv6_;
    const uint16_t targetPort_;
    int listenFD_ = -1;
    uint16_t port_ = 0;
    std::mutex mutex_;
    Transform transforms_[2];
    std::atomic<uint64_t> received_[2]{}, forwarded_[2]{};
    std::map<std::string, int> upstream_;  // client address bytes -> socket to the target
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace quictest
