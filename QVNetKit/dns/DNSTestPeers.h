#pragma once
// Test-only DNS peers: dnsmasq on loopback (no upstream of its own: it
// answers only the records the test gives it), dnsdist in front of it for
// DNS over TLS and HTTPS, a scripted UDP DNS server of
// our own that counts queries and answers with a handler (or not at all),
// a small DNS client, and dig/kdig runs. Every process is stopped by its
// PID; nothing binds beyond loopback.

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "DNSRefuseSystemResolver.h"
#include "QVDNSObject.h"
#include "SocketTestPeers.h"

namespace dnstest {


using sockettest::waitUntil;

using sockettest::programAvailable;

// A loopback port free for both UDP and TCP right now.
inline uint16_t freeDualPort() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        const uint16_t port = sockettest::freePort();
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (ok) return port;
    }
    return 0;
}

// A UDP socket bound to 127.0.0.1 on a free port; `port` receives the port.
inline int boundLoopbackUDP(uint16_t* port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    *port = ntohs(a.sin_port);
    return fd;
}

// An IPv4 address of this machine other than loopback, if it has one.
inline std::optional<in_addr> nonLoopbackIPv4() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::nullopt;
    std::optional<in_addr> found;
    for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        const in_addr a = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr;
        if ((ntohl(a.s_addr) >> 24) != 127) found = a;
    }
    freeifaddrs(list);
    return found;
}

// A query for `name` of type `qtype` with the given ID, RD set.
inline QVDNSBytes query(const std::string& name, int64_t qtype, uint16_t id) {
    QVDNSBytes q{uint8_t(id >> 8), uint8_t(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    qv_dns_encode_name(name, QVDNSNameEncoding::Plain, q);
    q.insert(q.end(), {uint8_t(qtype >> 8), uint8_t(qtype), 0, 1});
    return q;
}

// A reply to `request` with the given RCODE and A/AAAA answers (TTL `ttl`),
// optionally with an SOA in the authority section.
inline QVDNSBytes reply(std::span<const uint8_t> request, uint8_t rcode,
                        const std::vector<std::string>& addresses, uint32_t ttl = 300,
                        const QVDNSBytes& soaRData = {}, uint32_t soaTTL = 900) {
    QVDNSBytes r{request[0], request[1],
                 0x81,       uint8_t(0x80 | rcode),
                 0,          1,
                 0,          uint8_t(addresses.size()),
                 0,          uint8_t(soaRData.empty() ? 0 : 1),
                 0,          0};
    // The question as asked (its letter case included).
    int64_t cursor = 12;
    qv_dns_read_question(request, &cursor, nullptr);
    r.insert(r.end(), request.begin() + 12, request.begin() + cursor);
    for (const auto& a : addresses) {
        const bool v6 = a.find(':') != std::string::npos;
        uint8_t bytes[16];
        inet_pton(v6 ? AF_INET6 : AF_INET, a.c_str(), bytes);
        r.insert(r.end(),
                 {0xC0, 0x0C, 0, uint8_t(v6 ? 28 : 1), 0, 1, uint8_t(ttl >> 24), uint8_t(ttl >> 16),
                  uint8_t(ttl >> 8), uint8_t(ttl), 0, uint8_t(v6 ? 16 : 4)});
        r.insert(r.end(), bytes, bytes + (v6 ? 16 : 4));
    }
    if (!soaRData.empty()) {
        r.insert(r.end(), {0xC0, 0x0C, 0, 6, 0, 1, uint8_t(soaTTL >> 24), uint8_t(soaTTL >> 16),
                           uint8_t(soaTTL >> 8), uint8_t(soaTTL), 0, uint8_t(soaRData.size())});
        r.insert(r.end(), soaRData.begin(), soaRData.end());
    }
    return r;
}

// A UDP DNS server on 127.0.0.1 that hands each query to `handler` and sends
// what it answers (nothing for nullopt: a dead upstream). Counts queries.
class ScriptedUpstream {
public:
    using Handler = std::function<std::optional<QVDNSBytes>(const QVDNSBytes& query)>;

    explicit ScriptedUpstream(Handler handler)
        : handler_(std::move(handler)), fd_(boundLoopbackUDP(&port_)) {
        thread_ = std::thread([this] { run(); });
    }
    ~ScriptedUpstream() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    uint16_t port() const { return port_; }
    std::string entry() const { return "127.0.0.1:" + std::to_string(port_); }
    int queries() const { return queries_.load(); }

private:
    void run() {
        std::vector<uint8_t> buffer(65536);
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            sockaddr_storage from{};
            socklen_t fromLen = sizeof from;
            ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &fromLen);
            if (n <= 0) continue;
            ++queries_;
            auto answer = handler_(QVDNSBytes(buffer.begin(), buffer.begin() + n));
            if (answer)
                ::sendto(fd_, answer->data(), answer->size(), 0, reinterpret_cast<sockaddr*>(&from),
                         fromLen);
        }
    }

    Handler handler_;
    uint16_t port_ = 0;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> queries_{0};
    std::thread thread_;
};

// dnsmasq on 127.0.0.1 with the records of `lines` (dnsmasq.conf syntax), no
// upstream, queries logged to a file unless `logQueries` is off (a benchmark
// would otherwise time dnsmasq's logging).
class Dnsmasq {
public:
    explicit Dnsmasq(const std::vector<std::string>& lines, bool logQueries = true,
                     uint16_t port = 0)
        : port_(port ? port : freeDualPort()) {
        conf_ = dir_.file("dnsmasq.conf");
        log_ = dir_.file("dnsmasq.log");
        std::ofstream conf(conf_);
        conf << "port=" << port_ << "\nlisten-address=127.0.0.1\nbind-interfaces\nno-resolv\n"
             << "no-hosts\nno-poll\nlog-facility=" << log_ << "\n";
        if (logQueries) conf << "log-queries\n";
        for (const auto& line : lines) conf << line << "\n";
        conf.close();
        process_ = std::make_unique<sockettest::Process>(
            std::vector<std::string>{"dnsmasq", "--keep-in-foreground",
                                     "--pid-file=", "--conf-file=" + conf_, "--user=root"},
            dir_.file("dnsmasq.out"));
        ready_ = process_->started() && port_ > 0 &&
                 waitUntil([this] { return sockettest::canConnect(port_); });
    }
    bool ready() const { return ready_; }
    uint16_t port() const { return port_; }
    std::string entry() const { return "127.0.0.1:" + std::to_string(port_); }
    // Queries of that name (in any letter case) dnsmasq has logged so far.
    int queriesFor(const std::string& name) const {
        std::ifstream in(log_);
        std::string line;
        int count = 0;
        const std::string needle = "] " + lower(name) + " from";
        while (std::getline(in, line))
            if (line.find("query[") != std::string::npos &&
                lower(line).find(needle) != std::string::npos)
                ++count;
        return count;
    }

private:
    static std::string lower(std::string text) {
        for (auto& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
        return text;
    }

    sockettest::TempDir dir_;
    uint16_t port_;
    std::string conf_, log_;
    std::unique_ptr<sockettest::Process> process_;  // stopped before dir_ goes
    bool ready_ = false;
};

// dnsdist on 127.0.0.1 in front of `backendPort` (a dnsmasq), serving DNS
// over TLS and DNS over HTTPS (HTTP/2 and HTTP/1.1, path "/dns-query") with
// the given certificate. It asks nothing off the machine: no security poll,
// and its health check asks the backend for `checkName`.
class Dnsdist {
public:
    Dnsdist(uint16_t backendPort, const std::string& certificate, const std::string& key,
            const std::string& checkName)
        : plainPort_(freeDualPort()),
          tlsPort_(sockettest::freePort()),
          dohPort_(sockettest::freePort()) {
        const std::string conf = dir_.file("dnsdist.conf");
        auto address = [](uint16_t port) { return "\"127.0.0.1:" + std::to_string(port) + "\""; };
        std::ofstream(conf) << "setSecurityPollSuffix(\"\")\n"
                            << "setLocal(" << address(plainPort_) << ")\n"
                            << "newServer({address=" << address(backendPort)
                            << ", name=\"backend\", checkName=\"" << checkName << ".\"})\n"
                            << "addTLSLocal(" << address(tlsPort_) << ", \"" << certificate
                            << "\", \"" << key << "\")\n"
                            << "addDOHLocal(" << address(dohPort_) << ", \"" << certificate
                            << "\", \"" << key << "\", \"/dns-query\")\n"
                            << "addDOHLocal(\"127.0.0.2:" << dohPort_ << "\", \"" << certificate
                            << "\", \"" << key << "\", \"/dns-query\")\n";
        log_ = dir_.file("dnsdist.log");
        process_ = std::make_unique<sockettest::Process>(
            std::vector<std::string>{"dnsdist", "--supervised", "--disable-syslog", "-C", conf},
            log_);
        ready_ = process_->started() && tlsPort_ && dohPort_ && waitUntil([this] {
                     return sockettest::canConnect(tlsPort_) && sockettest::canConnect(dohPort_) &&
                            sockettest::readFile(log_).find("as 'up'") != std::string::npos;
                 });
    }
    bool ready() const { return ready_; }
    uint16_t tlsPort() const { return tlsPort_; }
    uint16_t dohPort() const { return dohPort_; }
    std::string dohURL(const std::string& host = "127.0.0.1") const {
        return "https://" + host + ":" + std::to_string(dohPort_) + "/dns-query";
    }

private:
    sockettest::TempDir dir_;
    uint16_t plainPort_, tlsPort_, dohPort_;
    std::string log_;
    std::unique_ptr<sockettest::Process> process_;  // stopped before dir_ goes
    bool ready_ = false;
};

// Sends `message` to 127.0.0.1:port and waits (bounded) for one reply.
inline std::optional<QVDNSBytes> ask(uint16_t port, const QVDNSBytes& message,
                                     int timeoutMs = 5000) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    pollfd p{fd, POLLIN, 0};
    std::optional<QVDNSBytes> result;
    if (::poll(&p, 1, timeoutMs) > 0) {
        QVDNSBytes buffer(65536);
        ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n > 0) result = QVDNSBytes(buffer.begin(), buffer.begin() + n);
    }
    ::close(fd);
    return result;
}

// Runs a program and answers its standard output (and error), or nullopt.
inline std::optional<std::string> output(const std::vector<std::string>& args) {
    sockettest::TempDir dir;
    const std::string file = dir.file("out.txt");
    if (sockettest::runProgram(args, file) != 0) return std::nullopt;
    return sockettest::readFile(file);
}

}  // namespace dnstest
