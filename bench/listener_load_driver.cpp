// Load for listener_peers_bench.sh: HTTP/1.x clients that reach an origin
// directly, through a SOCKS5 server or through an HTTP forward proxy, as
// plain blocking sockets, so that the client costs the same whichever server
// is measured. Every socket has a 10 s send and receive limit and every mode
// a deadline, so a stuck server ends a run with failures, never a hang.
//
//   listener_load_driver rate --via V --proxy P --origin O --path /1k --clients 8 --seconds 2
//     connect, one HTTP/1.0 GET, read to the close; prints conn_per_s= failed=
//   listener_load_driver ttfb --via V ... --path /4m --count 500 --sources 4
//     all clients start together; time from connect to the first byte of the
//     answer, then the body is read to its end; prints p50_ms= p90_ms= ...
//   listener_load_driver hold --via V ... --path /1b --count 2000
//     opens that many keep-alive connections one after another, each with
//     one answered request, prints opened= seconds=, then holds them until
//     its standard input closes.
//
// V is none, socks5 or http. Origins are IPv4 literals: the origin address
// of client i is 127.0.0.(origin-base + i % origin-count), so that many
// short connections do not all share one address pair.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

#ifndef IP_BIND_ADDRESS_NO_PORT
#define IP_BIND_ADDRESS_NO_PORT 24
#endif

struct Options {
    std::string mode;
    std::string via = "none";
    int proxyPort = 0;
    int originPort = 0;
    int originBase = 1;
    int originCount = 1;
    std::string path = "/";
    int clients = 8;
    double seconds = 2;
    int count = 1;
    int sources = 1;
    size_t minBody = 1;
};

std::string originHost(const Options& o, int i) {
    return "127.0.0." + std::to_string(o.originBase + i % std::max(1, o.originCount));
}

bool sendAll(int fd, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += size_t(n);
    }
    return true;
}

bool readExactly(int fd, char* out, size_t size) {
    while (size > 0) {
        ssize_t n = ::recv(fd, out, size, 0);
        if (n <= 0) return false;
        out += n;
        size -= size_t(n);
    }
    return true;
}

// A connected socket to address:port, from 127.0.0.(2 + source) when
// source >= 0; -1 on failure.
int dial(in_addr address, int port, int source) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (source >= 0) {
        ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(0x7f000002u + uint32_t(source));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
            ::close(fd);
            return -1;
        }
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    to.sin_addr = address;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Opens the path to the origin of client i and sends one GET; -1 on failure.
int openAndRequest(const Options& o, int i, int source, bool keepAlive) {
    const std::string host = originHost(o, i);
    const std::string authority = host + ":" + std::to_string(o.originPort);
    int fd = -1;
    std::string target = o.path;
    in_addr origin{};
    ::inet_pton(AF_INET, host.c_str(), &origin);
    if (o.via == "none") {
        fd = dial(origin, o.originPort, source);
        if (fd < 0) return -1;
    } else {
        in_addr loopback{};
        loopback.s_addr = htonl(INADDR_LOOPBACK);
        fd = dial(loopback, o.proxyPort, source);
        if (fd < 0) return -1;
        if (o.via == "socks5") {
            std::string request{5, 1, 0, 1};
            request.append(reinterpret_cast<const char*>(&origin), 4);
            request.push_back(char(o.originPort >> 8));
            request.push_back(char(o.originPort & 0xff));
            char reply[12];
            // The request waits for the greeting's answer, as curl's does:
            // some servers (microsocks) drop what follows the greeting.
            if (!sendAll(fd, std::string{5, 1, 0}) || !readExactly(fd, reply, 2) || reply[1] != 0 ||
                !sendAll(fd, request) || !readExactly(fd, reply + 2, 10) || reply[3] != 0) {
                ::close(fd);
                return -1;
            }
        } else {
            target = "http://" + authority + o.path;
        }
    }
    const std::string head = "GET " + target + (keepAlive ? " HTTP/1.1" : " HTTP/1.0") +
                             "\r\nHost: " + authority +
                             (keepAlive ? "\r\n" : "\r\nConnection: close\r\n") + "\r\n";
    if (!sendAll(fd, head)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads an answer to the close; true when it was a 200 with enough bytes.
bool readToClose(int fd, size_t minBody, Clock::time_point* firstByte) {
    static thread_local std::vector<char> buffer(256 * 1024);
    size_t total = 0;
    bool ok200 = false;
    ssize_t n;
    while ((n = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0) {
        if (total == 0) {
            if (firstByte) *firstByte = Clock::now();
            ok200 = n >= 12 && std::memcmp(buffer.data() + 9, "200", 3) == 0;
        }
        total += size_t(n);
    }
    return n == 0 && ok200 && total >= minBody;
}

// Reads one keep-alive answer (head and Content-Length body).
bool readOneAnswer(int fd) {
    std::string got;
    char buffer[4096];
    size_t headEnd = std::string::npos;
    while (got.size() < 65536) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        got.append(buffer, size_t(n));
        headEnd = got.find("\r\n\r\n");
        if (headEnd == std::string::npos) continue;
        std::string lower = got.substr(0, headEnd);
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        auto at = lower.find("content-length:");
        if (at == std::string::npos) return false;
        size_t length = std::strtoul(lower.c_str() + at + 15, nullptr, 10);
        if (got.size() >= headEnd + 4 + length) return got.compare(9, 3, "200") == 0;
    }
    return false;
}

int runRate(const Options& o) {
    std::atomic<uint64_t> done{0}, failed{0};
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(o.seconds));
    std::vector<std::thread> clients;
    for (int i = 0; i < o.clients; ++i) {
        clients.emplace_back([&, i] {
            while (Clock::now() < end) {
                int fd = openAndRequest(o, i, o.sources > 1 ? i % o.sources : -1, false);
                bool ok = fd >= 0 && readToClose(fd, o.minBody, nullptr);
                if (fd >= 0) ::close(fd);
                (ok ? done : failed)++;
            }
        });
    }
    for (auto& c : clients) c.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("conn_per_s=%.1f done=%llu failed=%llu\n", double(done) / seconds,
                (unsigned long long)done.load(), (unsigned long long)failed.load());
    return 0;
}

int runTtfb(const Options& o) {
    std::vector<double> ttfb(size_t(o.count), -1);
    std::atomic<uint64_t> failed{0};
    std::barrier sync(o.count);
    std::vector<std::thread> clients;
    const auto begin = Clock::now();
    for (int i = 0; i < o.count; ++i) {
        clients.emplace_back([&, i] {
            sync.arrive_and_wait();
            const auto t0 = Clock::now();
            int fd = openAndRequest(o, i, o.sources > 1 ? i % o.sources : -1, false);
            Clock::time_point first{};
            bool ok = fd >= 0 && readToClose(fd, o.minBody, &first);
            if (fd >= 0) ::close(fd);
            if (ok) {
                ttfb[size_t(i)] = std::chrono::duration<double, std::milli>(first - t0).count();
            } else {
                failed++;
            }
        });
    }
    for (auto& c : clients) c.join();
    const double total = std::chrono::duration<double>(Clock::now() - begin).count();
    std::vector<double> good;
    for (double t : ttfb)
        if (t >= 0) good.push_back(t);
    std::sort(good.begin(), good.end());
    auto pct = [&](double p) {
        return good.empty() ? -1.0
                            : good[std::min(good.size() - 1, size_t(p * double(good.size())))];
    };
    std::printf("p50_ms=%.2f p90_ms=%.2f max_ms=%.2f total_s=%.3f failed=%llu\n", pct(0.5),
                pct(0.9), good.empty() ? -1.0 : good.back(), total,
                (unsigned long long)failed.load());
    return 0;
}

int runHold(const Options& o) {
    std::vector<int> held;
    uint64_t failed = 0;
    const auto start = Clock::now();
    for (int i = 0; i < o.count; ++i) {
        int fd = openAndRequest(o, i, o.sources > 1 ? i % o.sources : -1, true);
        if (fd >= 0 && readOneAnswer(fd)) {
            held.push_back(fd);
        } else {
            if (fd >= 0) ::close(fd);
            ++failed;
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("opened=%zu seconds=%.3f failed=%llu\n", held.size(), seconds,
                (unsigned long long)failed);
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    for (int fd : held) ::close(fd);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s rate|ttfb|hold [--option value]...\n", argv[0]);
        return 2;
    }
    Options o;
    o.mode = argv[1];
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string k = argv[i];
        const char* v = argv[i + 1];
        if (k == "--via")
            o.via = v;
        else if (k == "--proxy")
            o.proxyPort = std::atoi(v);
        else if (k == "--origin")
            o.originPort = std::atoi(v);
        else if (k == "--origin-base")
            o.originBase = std::atoi(v);
        else if (k == "--origin-count")
            o.originCount = std::atoi(v);
        else if (k == "--path")
            o.path = v;
        else if (k == "--clients")
            o.clients = std::max(1, std::atoi(v));
        else if (k == "--seconds")
            o.seconds = std::atof(v);
        else if (k == "--count")
            o.count = std::max(1, std::atoi(v));
        else if (k == "--sources")
            o.sources = std::max(1, std::min(200, std::atoi(v)));
        else if (k == "--min-body")
            o.minBody = std::strtoull(v, nullptr, 10);
        else {
            std::fprintf(stderr, "unknown option %s\n", k.c_str());
            return 2;
        }
    }
    if (o.via != "none" && o.via != "socks5" && o.via != "http") {
        std::fprintf(stderr, "--via is none, socks5 or http\n");
        return 2;
    }
    if (o.mode == "rate") return runRate(o);
    if (o.mode == "ttfb") return runTtfb(o);
    if (o.mode == "hold") return runHold(o);
    std::fprintf(stderr, "unknown mode %s\n", o.mode.c_str());
    return 2;
}
