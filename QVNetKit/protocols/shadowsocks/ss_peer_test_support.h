#pragma once
// Test-only helpers for the Shadowsocks wire tests against the real peers
// from Debian (shadowsocks-libev's ss-server, simple-obfs's obfs-server): a
// process started and stopped by PID on loopback, and a blocking TCP client
// socket. Every peer gets `-d 127.0.0.1` so it never resolves anything off
// the machine; tests only ever send IP literals.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../../sockets/SocketTestPeers.h"

namespace sspeer {

using Bytes = std::vector<uint8_t>;

using sockettest::programAvailable;

// A peer process; its output goes to `log`. Stopped by PID.
class PeerProcess {
public:
    PeerProcess(const std::vector<std::string>& args, const std::string& log) : log_(log) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~PeerProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    bool running() const { return pid_ > 0 && ::kill(pid_, 0) == 0; }
    std::string log() const { return sockettest::readFile(log_); }

private:
    pid_t pid_ = -1;
    std::string log_;
};

// Waits (bounded) until something listens on the loopback TCP port.
inline bool waitForPort(uint16_t port) {
    return sockettest::waitUntil([port] { return sockettest::canConnect(port); },
                                 std::chrono::milliseconds(10000));
}

// A blocking loopback TCP connection with bounded waits.
class Connection {
public:
    explicit Connection(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~Connection() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

    bool send(const uint8_t* data, size_t n) {
        size_t off = 0;
        while (off < n) {
            ssize_t w = ::send(fd_, data + off, n - off, MSG_NOSIGNAL);
            if (w <= 0) return false;
            off += static_cast<size_t>(w);
        }
        return true;
    }
    bool send(const Bytes& b) { return send(b.data(), b.size()); }

    // Up to `max` bytes; empty at end of stream, on error or after `ms`.
    Bytes receive(size_t max = 65536, int ms = 10000) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return {};
        Bytes b(max);
        ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
        b.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return b;
    }

private:
    int fd_ = -1;
};

// A connected loopback UDP socket.
class Datagram {
public:
    explicit Datagram(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ~Datagram() { ::close(fd_); }
    bool send(const uint8_t* d, size_t n) {
        return ::send(fd_, d, n, 0) == static_cast<ssize_t>(n);
    }
    Bytes receive(int ms) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return {};
        Bytes b(65536);
        ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
        b.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return b;
    }

private:
    int fd_ = -1;
};

// The address header of 127.0.0.1:port in SOCKS5 form.
inline Bytes loopbackTarget(uint16_t port) {
    return {1, 127, 0, 0, 1, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
}

inline uint32_t checksum(const Bytes& b) {
    uint32_t h = 2166136261u;
    for (uint8_t x : b) h = (h ^ x) * 16777619u;
    return h;
}

// Every method ss-server 3.3.5 offers (its help text, plus "rc4", which it
// also accepts).
inline const char* const kServerMethods[] = {
    "rc4-md5",
    "rc4",
    "aes-128-gcm",
    "aes-192-gcm",
    "aes-256-gcm",
    "aes-128-cfb",
    "aes-192-cfb",
    "aes-256-cfb",
    "aes-128-ctr",
    "aes-192-ctr",
    "aes-256-ctr",
    "camellia-128-cfb",
    "camellia-192-cfb",
    "camellia-256-cfb",
    "bf-cfb",
    "chacha20-ietf-poly1305",
    "xchacha20-ietf-poly1305",
    "salsa20",
    "chacha20",
    "chacha20-ietf",
};

// A test name from a method name.
inline std::string methodTestName(const ::testing::TestParamInfo<const char*>& info) {
    std::string n = info.param;
    for (auto& c : n)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
    return n;
}

}  // namespace sspeer
