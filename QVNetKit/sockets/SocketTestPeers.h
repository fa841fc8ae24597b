#pragma once
// Test-only peers for the socket tests: a small TCP server of our own, a UDP
// echo, a temporary test CA made with the openssl command, `openssl s_server`
// started and stopped by PID, and a waiting helper. Everything binds to
// loopback; every process started is stopped by its PID; temp dirs are made
// with mkdtemp and removed.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "GCDStreamSocket.h"

extern char** environ;

namespace sockettest {

using Clock = std::chrono::steady_clock;

// Waits (bounded) until `done` holds; answers whether it did.
inline bool waitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
}

inline std::vector<uint8_t> bytes(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

inline std::string text(const std::vector<uint8_t>& data) {
    return std::string(data.begin(), data.end());
}

// Deterministic pseudo-random bytes (xorshift), so both ends of a bulk
// transfer can check every byte without keeping the stream.
struct ByteStream {
    uint64_t state;
    explicit ByteStream(uint64_t seed) : state(seed) {}
    void fill(uint8_t* p, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            p[i] = static_cast<uint8_t>(state >> 24);
        }
    }
};

// A TCP server on 127.0.0.1 (or ::1) with one thread; each accepted
// connection is handed to `handler` on a thread of its own (bounded by the
// test). The handler owns the descriptor only for the call.
class TCPServer {
public:
    using Handler = std::function<void(int fd)>;

    explicit TCPServer(Handler handler, bool ipv6 = false, bool fastOpen = false)
        : handler_(std::move(handler)) {
        // Handlers write with plain write() and OpenSSL on the accepted
        // descriptor: a client that has gone must fail the write, not end
        // the test process with SIGPIPE.
        ::signal(SIGPIPE, SIG_IGN);
        int family = ipv6 ? AF_INET6 : AF_INET;
        listenFD_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(listenFD_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (fastOpen) {
            int queueLength = 16;
            setsockopt(listenFD_, IPPROTO_TCP, TCP_FASTOPEN, &queueLength, sizeof queueLength);
        }
        if (ipv6) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            ::bind(listenFD_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::bind(listenFD_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
        ::listen(listenFD_, 64);
        sockaddr_storage bound{};
        socklen_t len = sizeof bound;
        getsockname(listenFD_, reinterpret_cast<sockaddr*>(&bound), &len);
        port_ = ipv6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                     : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
        thread_ = std::thread([this] { run(); });
    }

    ~TCPServer() {
        stop_ = true;
        thread_.join();
        {
            // Unblocks handlers still waiting on their peers.
            std::lock_guard lock(mutex_);
            for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& t : workers_) t.join();
        ::close(listenFD_);
    }

    uint16_t port() const { return port_; }
    int accepted() const { return accepted_.load(); }

    // Echoes everything back until the peer closes.
    static void echo(int fd) {
        std::vector<uint8_t> buffer(65536);
        for (;;) {
            ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0) return;
            size_t off = 0;
            while (off < static_cast<size_t>(n)) {
                ssize_t w = ::send(fd, buffer.data() + off, n - off, MSG_NOSIGNAL);
                if (w <= 0) return;
                off += static_cast<size_t>(w);
            }
        }
    }

    // Reads and discards until the peer closes; counts the bytes.
    static void sink(int fd, std::atomic<uint64_t>* counter) {
        std::vector<uint8_t> buffer(1 << 20);
        for (;;) {
            ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0) return;
            if (counter) *counter += static_cast<uint64_t>(n);
        }
    }

private:
    void run() {
        while (!stop_) {
            pollfd p{listenFD_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            int fd = ::accept4(listenFD_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ++accepted_;
            {
                std::lock_guard lock(mutex_);
                open_.push_back(fd);
            }
            workers_.emplace_back([this, fd] {
                handler_(fd);
                std::lock_guard lock(mutex_);
                open_.erase(std::find(open_.begin(), open_.end(), fd));
                ::close(fd);
            });
        }
    }

    Handler handler_;
    int listenFD_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::vector<int> open_;
};

// A UDP echo on 127.0.0.1: answers each datagram with the same bytes.
class UDPEcho {
public:
    explicit UDPEcho(bool ipv6 = false) {
        fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_storage address{};
        socklen_t length = 0;
        if (ipv6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&address);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            length = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&address);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof *a;
        }
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ipv6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
                     : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
        thread_ = std::thread([this] {
            std::vector<uint8_t> buffer(65536);
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 20) <= 0) continue;
                sockaddr_storage from{};
                socklen_t fromLen = sizeof from;
                ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0,
                                       reinterpret_cast<sockaddr*>(&from), &fromLen);
                if (n < 0) continue;
                ++received_;
                ::sendto(fd_, buffer.data(), n, 0, reinterpret_cast<sockaddr*>(&from), fromLen);
            }
        });
    }
    ~UDPEcho() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    uint16_t port() const { return port_; }
    int received() const { return received_.load(); }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> received_{0};
    std::thread thread_;
};

// A UDP client on the loopback address of either family.
class LoopbackUDPClient {
public:
    explicit LoopbackUDPClient(bool ipv6 = false)
        : ipv6_(ipv6), fd_(::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
    ~LoopbackUDPClient() { ::close(fd_); }
    LoopbackUDPClient(const LoopbackUDPClient&) = delete;
    LoopbackUDPClient& operator=(const LoopbackUDPClient&) = delete;

    void send(uint16_t port, const std::vector<uint8_t>& datagram) const {
        sockaddr_storage to{};
        socklen_t length;
        if (ipv6_) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&to);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            a->sin6_port = htons(port);
            length = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&to);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a->sin_port = htons(port);
            length = sizeof *a;
        }
        ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to),
                 length);
    }
    // The next datagram within `limit`, or none.
    std::optional<std::vector<uint8_t>> receive(
        std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
        std::vector<uint8_t> buffer(65536);
        ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
        if (n < 0) return std::nullopt;
        buffer.resize(static_cast<size_t>(n));
        return buffer;
    }
    uint16_t port() const {
        sockaddr_storage a{};
        socklen_t length = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
        return ntohs(ipv6_ ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                           : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    }

private:
    bool ipv6_;
    int fd_;
};

// A temporary directory, removed with everything in it.
class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/veyra-sock-XXXXXX";
        path_ = ::mkdtemp(pattern) ? pattern : "";
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Starts a program (argv[0] looked up in PATH) with standard output and
// error in `outputFile` (none: discarded) and no input; its PID, or -1.
inline pid_t spawnProgram(const std::vector<std::string>& args,
                          const std::string& outputFile = "") {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::string out = outputFile.empty() ? "/dev/null" : outputFile;
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Runs a program to completion; answers its exit status, -1 when it could
// not start.
inline int runProgram(const std::vector<std::string>& args, const std::string& outputFile = "") {
    const pid_t pid = spawnProgram(args, outputFile);
    if (pid <= 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Whether a program of that name is on the PATH, for tests that skip
// without their peer.
inline bool programAvailable(const std::string& name) {
    return runProgram({"sh", "-c", "command -v " + name}) == 0;
}

// A program started in the background with its output in a file, stopped
// by PID.
class Process {
public:
    Process(const std::vector<std::string>& args, const std::string& logFile)
        : pid_(spawnProgram(args, logFile)) {}
    ~Process() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

inline std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline bool opensslAvailable() { return runProgram({"openssl", "version"}) == 0; }

// A test CA and a server certificate for localhost / 127.0.0.1 / ::1 signed
// by it, plus a second, unrelated CA. Files live in a temp dir.
// A test CA and a server certificate it signed for "localhost", 127.0.0.1 and
// ::1 (serverCert, serverKey, serverChain with the CA), plus certificates that
// must be refused: one for the same names that has expired (expiredChain,
// with serverKey) and a self-signed one (selfSignedCert, selfSignedKey), and a
// second CA that signed nothing here (otherCACert).
struct TestPKI {
    TempDir dir;
    std::string caCert, caKey, serverCert, serverKey, serverChain, otherCACert;
    std::string expiredCert, expiredChain, selfSignedCert, selfSignedKey;
    bool ok = false;

    TestPKI() {
        caCert = dir.file("ca.crt");
        caKey = dir.file("ca.key");
        serverCert = dir.file("srv.crt");
        serverKey = dir.file("srv.key");
        serverChain = dir.file("chain.pem");
        otherCACert = dir.file("other.crt");
        std::string ext = dir.file("ext.cnf");
        std::ofstream(ext)
            << "subjectAltName=DNS:localhost,DNS:www.test.local,DNS:*.test.local,IP:127.0.0.1,IP:::1\n"
               "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
        auto ec = [](const std::string& keyOut) {
            return std::vector<std::string>{
                "-newkey", "ec",      "-pkeyopt", "ec_paramgen_curve:prime256v1",
                "-nodes",  "-keyout", keyOut};
        };
        std::vector<std::string> ca{"openssl", "req", "-x509"};
        for (auto& a : ec(caKey)) ca.push_back(a);
        for (auto& a : {"-out", caCert.c_str(), "-days", "2", "-subj", "/CN=Veyra Test CA"})
            ca.push_back(a);
        std::vector<std::string> other{"openssl", "req", "-x509"};
        for (auto& a : ec(dir.file("other.key"))) other.push_back(a);
        for (auto& a : {"-out", otherCACert.c_str(), "-days", "2", "-subj", "/CN=Other CA"})
            other.push_back(a);
        std::vector<std::string> csr{"openssl", "req"};
        for (auto& a : ec(serverKey)) csr.push_back(a);
        std::string csrFile = dir.file("srv.csr");
        for (auto& a : {"-out", csrFile.c_str(), "-subj", "/CN=localhost"}) csr.push_back(a);
        std::vector<std::string> sign{"openssl", "x509",     "-req",   "-in", csrFile,
                                      "-CA",     caCert,     "-CAkey", caKey, "-CAcreateserial",
                                      "-out",    serverCert, "-days",  "2",   "-extfile",
                                      ext};
        // Valid until a day before it became valid: expired from the start.
        expiredCert = dir.file("expired.crt");
        std::vector<std::string> expire{"openssl", "x509",      "-req",   "-in", csrFile,
                                        "-CA",     caCert,      "-CAkey", caKey, "-CAcreateserial",
                                        "-out",    expiredCert, "-days",  "-1",  "-extfile",
                                        ext};
        selfSignedCert = dir.file("self.crt");
        selfSignedKey = dir.file("self.key");
        std::vector<std::string> self{"openssl", "req", "-x509"};
        for (auto& a : ec(selfSignedKey)) self.push_back(a);
        for (auto& a : {"-out", selfSignedCert.c_str(), "-days", "2", "-subj", "/CN=localhost",
                        "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"})
            self.push_back(a);
        ok = runProgram(ca) == 0 && runProgram(other) == 0 && runProgram(csr) == 0 &&
             runProgram(sign) == 0 && runProgram(expire) == 0 && runProgram(self) == 0;
        if (ok) {
            std::ofstream(serverChain) << readFile(serverCert) << readFile(caCert);
            expiredChain = dir.file("expired-chain.pem");
            std::ofstream(expiredChain) << readFile(expiredCert) << readFile(caCert);
        }
    }
};

// The test CA and server certificate every TLS peer of this process uses,
// trusted through SSL_CERT_FILE. One for the whole process: the TLS layers
// load the trust store once.
inline const TestPKI& sharedPKI() {
    static const auto* const pki = [] {
        auto* made = new TestPKI();
        if (made->ok) setenv("SSL_CERT_FILE", made->caCert.c_str(), 1);
        return made;
    }();
    return *pki;
}

// Certificates a verifying TLS client must refuse, with the peer name it
// asks for, the status it reports and the reason its error text carries.
struct RefusedCertificate {
    std::string peerName;
    std::string chain, key;
    int64_t code;
    std::string reason;
};

inline std::vector<RefusedCertificate> refusedCertificates(const TestPKI& pki) {
    return {
        {"localhost", pki.expiredChain, pki.serverKey, GCDStreamSocketSSLCertExpired,
         "certificate has expired"},
        {"localhost", pki.selfSignedCert, pki.selfSignedKey, GCDStreamSocketSSLUnknownRootCert,
         "self-signed certificate"},
        {"wrong.example", pki.serverChain, pki.serverKey, GCDStreamSocketSSLHostNameMismatch,
         "hostname mismatch"},
    };
}

// A free loopback TCP port (bound, read, released).
inline uint16_t freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// A port free on both 127.0.0.1 and ::1, for a server that listens on both:
// a port free on one may be held on the other by another test's socket.
inline uint16_t freeDualLoopbackPort() {
    for (;;) {
        const uint16_t port = freePort();
        int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        a.sin6_port = htons(port);
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (free) return port;
    }
}

// `count` free loopback TCP ports, all different. Each is free when asked,
// and the kernel may hand out the same one twice in a row: a server given
// one port for two listeners would answer both protocols on it.
inline std::vector<uint16_t> distinctFreePorts(size_t count) {
    std::vector<uint16_t> ports;
    while (ports.size() < count) {
        const uint16_t port = freePort();
        if (std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
    }
    return ports;
}

// A blocking socket connected to 127.0.0.1:port, or -1.
inline int connectLoopback(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline bool canConnect(uint16_t port) {
    int fd = connectLoopback(port);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// A blocking socket listening on 127.0.0.1 (an ephemeral port, written to
// `port`).
inline int listenLoopback(uint16_t* port, int backlog = 8) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, backlog);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

// A self-signed certificate for "localhost" and its EC key, made in memory
// once (for peers that need no CA: benchmarks, fuzzing).
struct InMemoryIdentity {
    std::string certPEM;
    std::string keyPEM;
};

inline const InMemoryIdentity& inMemoryIdentity() {
    static InMemoryIdentity id = [] {
        auto pem = [](BIO* bio) {
            char* p = nullptr;
            long n = BIO_get_mem_data(bio, &p);
            std::string text(p, static_cast<size_t>(n));
            BIO_free(bio);
            return text;
        };
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* cert = X509_new();
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
        X509_set_issuer_name(cert, name);
        X509_sign(cert, key, EVP_sha256());
        BIO* c = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(c, cert);
        BIO* k = BIO_new(BIO_s_mem());
        PEM_write_bio_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr);
        InMemoryIdentity out{pem(c), pem(k)};
        X509_free(cert);
        EVP_PKEY_free(key);
        return out;
    }();
    return id;
}

// A TLS server of one connection on 127.0.0.1, with blocking OpenSSL on a
// thread of its own: it completes the handshake, writes `payload`, then ends
// the TCP stream without close_notify (the peer sees a cut, not a close).
class TLSCutServer {
public:
    TLSCutServer(const std::string& chainFile, const std::string& keyFile, std::string payload)
        : payload_(std::move(payload)) {
        ::signal(SIGPIPE, SIG_IGN);  // as TCPServer
        listenFD_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listenFD_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listenFD_, 4);
        socklen_t len = sizeof a;
        getsockname(listenFD_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        ctx_ = SSL_CTX_new(TLS_server_method());
        ok_ = ctx_ && SSL_CTX_use_certificate_chain_file(ctx_, chainFile.c_str()) == 1 &&
              SSL_CTX_use_PrivateKey_file(ctx_, keyFile.c_str(), SSL_FILETYPE_PEM) == 1;
        thread_ = std::thread([this] { run(); });
    }
    ~TLSCutServer() {
        ::shutdown(listenFD_, SHUT_RDWR);
        thread_.join();
        ::close(listenFD_);
        if (ctx_) SSL_CTX_free(ctx_);
    }
    bool ok() const { return ok_; }
    uint16_t port() const { return port_; }

private:
    void run() {
        pollfd p{listenFD_, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0 || !(p.revents & POLLIN)) return;
        int fd = ::accept4(listenFD_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        timeval limit{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            SSL_write(ssl, payload_.data(), static_cast<int>(payload_.size()));
            // FIN without close_notify, then wait for the peer to go.
            ::shutdown(fd, SHUT_WR);
            char sink[4096];
            while (::recv(fd, sink, sizeof sink, 0) > 0) {
            }
        }
        SSL_free(ssl);
        ::close(fd);
    }

    std::string payload_;
    int listenFD_ = -1;
    uint16_t port_ = 0;
    SSL_CTX* ctx_ = nullptr;
    bool ok_ = false;
    std::thread thread_;
};

// `openssl s_server` on 127.0.0.1 in reverse-echo mode (-rev: each line comes
// back reversed). With `requireSNI` it refuses any server name but
// "localhost"; otherwise it offers the given ALPN list (s_server drops ALPN
// once it has switched contexts for a server name, so the two do not mix).
class OpenSSLServer {
public:
    OpenSSLServer(const TestPKI& pki, const std::string& alpn, const std::string& logFile,
                  bool requireSNI = false)
        : port_(freePort()), logFile_(logFile) {
        std::vector<std::string> args{
            "openssl", "s_server",     "-accept", "127.0.0.1:" + std::to_string(port_),
            "-cert",   pki.serverCert, "-key",    pki.serverKey,
            "-rev"};
        if (requireSNI) {
            for (const char* a : {"-servername", "localhost", "-servername_fatal", "-cert2"})
                args.push_back(a);
            args.push_back(pki.serverCert);
            args.push_back("-key2");
            args.push_back(pki.serverKey);
        }
        if (!alpn.empty()) {
            args.push_back("-alpn");
            args.push_back(alpn);
        }
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        if (posix_spawnp(&pid_, "openssl", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ready_ = pid_ > 0 && waitUntil([this] { return canConnect(port_); });
    }
    ~OpenSSLServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }
    bool ready() const { return ready_; }
    uint16_t port() const { return port_; }
    std::string log() const { return readFile(logFile_); }

private:
    uint16_t port_;
    std::string logFile_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

}  // namespace sockettest
