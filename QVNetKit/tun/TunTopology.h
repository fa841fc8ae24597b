#pragma once
// Test and bench support: the whole path of a connection through the TUN
// device, on one machine with nothing leaving it.
//
//   client namespace C (this process)            server namespace S
//   utun-veyra: 0/1, 128/1, ::/1, 8000::/1  ---> (engine, lwIP)
//   veyra-c0 10.200.0.1, fd99:200::1  <------ veth ------>  veyra-s0
//                                                     10.200.0.2, fd99:200::2
//
// C holds the TUN device as its route to everything, the way the machine
// does in enhanced mode; its veth carries only a fallback default route, so
// a program in C that does not pin itself (curl, a test's socket) reaches S
// through the TUN device and the engine, while the engine's own outbound
// sockets, pinned to the captured physical egress (the veth), leave by the
// veth. Had they not been pinned, they would come back into the TUN device
// and the transfer would never end.
//
// The IPv6 prefix lies outside fd00::/10, the engine's fake-address range,
// where an address with no name handed out for it is refused.
//
// The process must own C: a fresh network namespace in which every thread of
// the engine makes its sockets. A test therefore runs itself again in a child
// under `unshare --net` (runCurrentTestInPrivateNamespace); the bench is
// started the same way by its script.
//
// S runs the peers, each stopped by PID: nginx (plain HTTP on 80, TLS on 443
// with HTTP/2 offered, with a certificate of a test CA for e2e.veyra.test
// and both addresses),
// danted (SOCKS5 on 1080, connections to S only, names from a hosts file of
// its own) and two small servers of this process whose listening sockets live
// in S: an echo (7000, echoes as bytes come; after the client's end of stream
// it sends "END <count>" and closes) and an answer-after-end server (7001,
// reads to the end of stream, then sends kAnswerSize bytes of a seeded stream
// and closes), plus a greeter (7002, says "HELLO\n" first and then echoes).

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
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
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QVTUNManager.h"
#include "SocketTestPeers.h"
#include "TunDevicePump.h"

extern char** environ;

namespace tuntopo {

constexpr const char* kInnerEnv = "VEYRA_TUN_E2E_INNER";
constexpr const char* kSkipFileEnv = "VEYRA_TUN_E2E_SKIP_FILE";

constexpr const char* kDevice = "utun-veyra";
constexpr const char* kDeviceIPv4 = "198.18.0.1";
constexpr const char* kDeviceIPv6 = "fd00:5e::1";
constexpr const char* kVethClient = "veyra-c0";
constexpr const char* kVethServer = "veyra-s0";
constexpr const char* kClientIPv4 = "10.200.0.1";
constexpr const char* kServerIPv4 = "10.200.0.2";
constexpr const char* kClientIPv6 = "fd99:200::1";
constexpr const char* kServerIPv6 = "fd99:200::2";
constexpr const char* kServerName = "e2e.veyra.test";
constexpr uint16_t kHTTPPort = 80;
constexpr uint16_t kHTTPSPort = 443;
constexpr uint16_t kSocksPort = 1080;
constexpr uint16_t kEchoPort = 7000;
constexpr uint16_t kAnswerPort = 7001;
constexpr uint16_t kGreeterPort = 7002;
constexpr size_t kAnswerSize = 4 * 1024 * 1024;

// Whether this process is the child that owns its network namespace.
inline bool insidePrivateNamespace() { return std::getenv(kInnerEnv) != nullptr; }

// The test in the child reports why it skipped.
inline void noteSkipForParent(const std::string& why) {
    if (const char* file = std::getenv(kSkipFileEnv)) std::ofstream(file) << why;
}

struct ChildOutcome {
    int exitCode = -1;    // of the child; -1 when it did not start or died
    std::string skipped;  // why the child skipped, when it did
};

// Runs the test `suite`.`name` again in a child process that owns a fresh
// network namespace, and waits for it. The child's output is this process's.
inline ChildOutcome runTestInPrivateNamespace(const std::string& suite, const std::string& name) {
    ChildOutcome outcome;
    sockettest::TempDir dir;
    const std::string skipFile = dir.file("skip");
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return outcome;
    self[n] = 0;
    std::vector<std::string> args{"unshare", "--net", "--", self,
                                  "--gtest_filter=" + suite + "." + name};
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back(std::string(kInnerEnv) + "=1");
    env.push_back(std::string(kSkipFileEnv) + "=" + skipFile);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, "unshare", nullptr, nullptr, argv.data(), envp.data()) != 0) {
        outcome.skipped = "cannot run unshare (util-linux)";
        return outcome;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) outcome.exitCode = WEXITSTATUS(status);
    outcome.skipped = sockettest::readFile(skipFile);
    return outcome;
}

// Runs `args` to completion with output in `outputFile` (none: discarded);
// the exit status, -1 when it could not run or was killed.
inline int run(const std::vector<std::string>& args, const std::string& outputFile = "") {
    return sockettest::runProgram(args, outputFile);
}

// Resident memory of this process, in KiB.
inline long residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

inline bool programAvailable(const std::string& name) {
    for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"})
        if (::access((std::string(dir) + name).c_str(), X_OK) == 0) return true;
    return false;
}

inline sockaddr_storage socketAddress(const std::string& address, uint16_t port,
                                      socklen_t* length) {
    sockaddr_storage storage{};
    if (address.find(':') == std::string::npos) {
        auto* sin = reinterpret_cast<sockaddr_in*>(&storage);
        sin->sin_family = AF_INET;
        sin->sin_port = htons(port);
        ::inet_pton(AF_INET, address.c_str(), &sin->sin_addr);
        *length = sizeof *sin;
    } else {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&storage);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(port);
        ::inet_pton(AF_INET6, address.c_str(), &sin6->sin6_addr);
        *length = sizeof *sin6;
    }
    return storage;
}

// A blocking client socket of C connected to `address`:`port` (so through
// the TUN device), with time-outs bounding every wait; -1 on failure.
inline int connectTo(const std::string& address, uint16_t port, int timeoutSeconds = 20) {
    socklen_t length = 0;
    const auto storage = socketAddress(address, port, &length);
    const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const timeval bound{timeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

class TunTopology {
public:
    TunTopology() = default;
    ~TunTopology() { stop(); }
    TunTopology(const TunTopology&) = delete;
    TunTopology& operator=(const TunTopology&) = delete;

    // Builds the namespaces, the devices and the routes, joins the TUN device
    // to `manager` (made its delegate) and starts the peers in S. Empty on
    // success, else why it cannot run here.
    std::string start(QVTUNManager& manager, bool withPeers = true) {
        if (!insidePrivateNamespace())
            return "the topology needs a process that owns its network namespace";
        if (::geteuid() != 0) return "needs root for network namespaces and a TUN device";
        if (!programAvailable("ip")) return "no ip program (iproute2)";
        std::string error;
        std::thread maker([&] {
            if (::unshare(CLONE_NEWNET) != 0) {
                error = std::string("network namespaces unavailable: ") + std::strerror(errno);
                return;
            }
            serverNs_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
            if (serverNs_ < 0) error = std::string("cannot hold S: ") + std::strerror(errno);
        });
        maker.join();
        if (!error.empty()) return error;

        tunFd_ = tuntest::openTunDevice(kDevice, error);
        if (tunFd_ < 0) return error;

        const std::string serverNsPath =
            "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(serverNs_);
        const std::string v4 = std::string(kClientIPv4) + "/24";
        const std::string v6 = std::string(kClientIPv6) + "/64";
        const std::vector<std::vector<std::string>> client = {
            {"link", "set", "lo", "up"},
            {"link", "set", kDevice, "mtu", "1500", "up"},
            {"addr", "add", std::string(kDeviceIPv4) + "/16", "dev", kDevice},
            {"-6", "addr", "add", std::string(kDeviceIPv6) + "/64", "dev", kDevice, "nodad"},
            {"route", "add", "0.0.0.0/1", "dev", kDevice},
            {"route", "add", "128.0.0.0/1", "dev", kDevice},
            {"-6", "route", "add", "::/1", "dev", kDevice},
            {"-6", "route", "add", "8000::/1", "dev", kDevice},
            {"link", "add", kVethClient, "type", "veth", "peer", "name", kVethServer, "netns",
             serverNsPath},
            {"addr", "add", v4, "dev", kVethClient, "noprefixroute"},
            {"-6", "addr", "add", v6, "dev", kVethClient, "nodad", "noprefixroute"},
            {"link", "set", kVethClient, "up"},
            {"route", "add", "default", "dev", kVethClient, "metric", "500"},
            {"-6", "route", "add", "default", "dev", kVethClient, "metric", "500"},
        };
        for (const auto& step : client)
            if (!ip(step, error)) return error;
        const std::vector<std::vector<std::string>> server = {
            {"link", "set", "lo", "up"},
            {"addr", "add", std::string(kServerIPv4) + "/24", "dev", kVethServer},
            {"-6", "addr", "add", std::string(kServerIPv6) + "/64", "dev", kVethServer, "nodad"},
            {"link", "set", kVethServer, "up"},
        };
        inServer([&] {
            for (const auto& step : server)
                if (!ip(step, error)) return;
        });
        if (!error.empty()) return error;
        egressIndex_ = ::if_nametoindex(kVethClient);

        pump_.start(tunFd_, manager);

        for (auto [port, kind] : {std::pair{kEchoPort, Echo}, std::pair{kAnswerPort, Answer},
                                  std::pair{kGreeterPort, Greeter}}) {
            if (!startServer(port, kind)) return "cannot listen in S";
        }
        return withPeers ? startPeers() : std::string();
    }

    void stop() {
        for (auto& server : servers_) server->stop();
        servers_.clear();
        for (pid_t pid : pids_) {
            ::kill(pid, SIGTERM);
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
        pids_.clear();
        pump_.stop();
        if (tunFd_ >= 0) ::close(tunFd_);
        tunFd_ = -1;
        // The veth pair goes with S.
        if (serverNs_ >= 0) ::close(serverNs_);
        serverNs_ = -1;
    }

    // The veth's index in C: the physical egress the engine pins to.
    uint32_t egressIndex() const { return egressIndex_; }
    uint64_t packetsRead() const { return pump_.packetsRead(); }
    const std::string& www() const { return www_; }
    const std::string& caCert() const { return caCert_; }
    std::string file(const std::string& name) const { return dir_.file(name); }
    std::string danteLog() const { return sockettest::readFile(dir_.file("danted.log")); }
    std::string nginxAccessLog() const { return sockettest::readFile(dir_.file("access.log")); }

    // Runs `body` on a thread inside S and waits for it.
    void inServer(const std::function<void()>& body) {
        std::thread runner([&] {
            if (::setns(serverNs_, CLONE_NEWNET) != 0) return;
            body();
        });
        runner.join();
    }

    // Starts `args` inside S with its output in `logFile`; stopped at stop().
    pid_t spawnInServer(const std::vector<std::string>& args, const std::string& logFile) {
        pid_t pid = -1;
        inServer([&] { pid = sockettest::spawnProgram(args, logFile); });
        if (pid > 0) pids_.push_back(pid);
        return pid;
    }

    // Whether something in S accepts connections on `address`:`port`, waited
    // for (bounded).
    bool waitListening(const std::string& address, uint16_t port) {
        bool up = false;
        inServer([&] {
            up = sockettest::waitUntil(
                [&] {
                    const int fd = connectTo(address, port, 1);
                    if (fd < 0) return false;
                    ::close(fd);
                    return true;
                },
                std::chrono::milliseconds(15000));
        });
        return up;
    }

private:
    enum ServerKind { Echo, Answer, Greeter };

    // A listening socket in S served on a thread of this process, one
    // detached thread per connection; stop waits (bounded) for them to end.
    class Server {
    public:
        Server(int listenFd, ServerKind kind) : fd_(listenFd), state_(std::make_shared<State>()) {
            state_->kind = kind;
            thread_ = std::thread([this] { acceptLoop(); });
        }
        ~Server() { stop(); }
        void stop() {
            stopping_ = true;
            if (thread_.joinable()) thread_.join();
            if (fd_ >= 0) ::close(fd_);
            fd_ = -1;
            sockettest::waitUntil([this] { return state_->active.load() == 0; },
                                  std::chrono::milliseconds(40000));
        }

    private:
        struct State {
            ServerKind kind = Echo;
            std::atomic<int64_t> active{0};
        };
        void acceptLoop() {
            while (!stopping_) {
                pollfd pfd{fd_, POLLIN, 0};
                if (::poll(&pfd, 1, 50) <= 0) continue;
                const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0) continue;
                const timeval bound{30, 0};
                ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
                ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
                ++state_->active;
                std::thread([state = state_, client] {
                    serve(*state, client);
                    ::close(client);
                    --state->active;
                }).detach();
            }
        }
        static bool sendAll(int fd, const void* data, size_t size) {
            const auto* p = static_cast<const uint8_t*>(data);
            while (size > 0) {
                const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
                if (n <= 0) return false;
                p += n;
                size -= size_t(n);
            }
            return true;
        }
        static void serve(const State& state, int fd) {
            std::vector<uint8_t> buffer(65536);
            if (state.kind == Greeter && !sendAll(fd, "HELLO\n", 6)) return;
            uint64_t count = 0;
            for (;;) {
                const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
                if (n < 0) return;
                if (n == 0) break;
                count += uint64_t(n);
                if (state.kind != Answer && !sendAll(fd, buffer.data(), size_t(n))) return;
            }
            if (state.kind == Answer) {
                sockettest::ByteStream stream(count);
                for (size_t done = 0; done < kAnswerSize; done += buffer.size()) {
                    stream.fill(buffer.data(), buffer.size());
                    if (!sendAll(fd, buffer.data(), buffer.size())) return;
                }
            } else {
                const std::string end = "END " + std::to_string(count);
                sendAll(fd, end.data(), end.size());
            }
        }

        int fd_;
        std::atomic<bool> stopping_{false};
        std::shared_ptr<State> state_;
        std::thread thread_;
    };

    static bool ip(std::vector<std::string> args, std::string& error) {
        args.insert(args.begin(), "ip");
        if (sockettest::runProgram(args) == 0) return true;
        error = "failed:";
        for (const auto& a : args) error += " " + a;
        return false;
    }

    bool startServer(uint16_t port, ServerKind kind) {
        int fd = -1;
        inServer([&] {
            fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) return;
            const int off = 0, on = 1;
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            sockaddr_in6 any{};
            any.sin6_family = AF_INET6;
            any.sin6_port = htons(port);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
                ::listen(fd, 1024) != 0) {
                ::close(fd);
                fd = -1;
            }
        });
        if (fd < 0) return false;
        servers_.push_back(std::make_unique<Server>(fd, kind));
        return true;
    }

    std::string startPeers() {
        if (!programAvailable("nginx")) return "no nginx";
        if (!programAvailable("danted")) return "no danted";
        if (!programAvailable("openssl")) return "no openssl";
        ::chmod(dir_.path().c_str(), 0755);
        // A CA of the test's own and a server certificate for the name and
        // both addresses.
        caCert_ = dir_.file("ca.crt");
        const std::string caKey = dir_.file("ca.key"), key = dir_.file("srv.key"),
                          csr = dir_.file("srv.csr"), cert = dir_.file("srv.crt"),
                          ext = dir_.file("srv.ext");
        std::ofstream(ext) << "subjectAltName=DNS:" << kServerName << ",IP:" << kServerIPv4
                           << ",IP:" << kServerIPv6
                           << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
        const std::vector<std::string> ec{"-newkey", "ec", "-pkeyopt",
                                          "ec_paramgen_curve:prime256v1", "-nodes"};
        auto with = [&](std::vector<std::string> head, std::vector<std::string> tail) {
            head.insert(head.end(), ec.begin(), ec.end());
            head.insert(head.end(), tail.begin(), tail.end());
            return head;
        };
        if (run(with({"openssl", "req", "-x509"}, {"-keyout", caKey, "-out", caCert_, "-days", "2",
                                                   "-subj", "/CN=E2E Test CA"})) != 0 ||
            run(with({"openssl", "req"}, {"-keyout", key, "-out", csr, "-subj",
                                          std::string("/CN=") + kServerName})) != 0 ||
            run({"openssl", "x509", "-req", "-in", csr, "-CA", caCert_, "-CAkey", caKey,
                 "-CAcreateserial", "-out", cert, "-days", "2", "-extfile", ext}) != 0)
            return "cannot make the test certificates";

        www_ = dir_.file("www");
        std::filesystem::create_directories(www_);
        ::chmod(www_.c_str(), 0755);
        std::ofstream(www_ + "/index.html") << "e2e\n";
        std::ofstream(dir_.file("nginx.conf"))
            << "daemon off;\nmaster_process on;\nuser root;\nworker_processes 2;\n"
            << "pid " << dir_.file("nginx.pid") << ";\n"
            << "error_log " << dir_.file("error.log") << " warn;\n"
            << "events { worker_connections 4096; }\n"
            << "http {\n"
            << "  log_format probe '$remote_addr|$request_uri|$host|$ssl_server_name';\n"
            << "  access_log " << dir_.file("access.log") << " probe;\n"
            << "  client_body_temp_path " << dir_.file("body") << ";\n"
            << "  proxy_temp_path " << dir_.file("proxy") << ";\n"
            << "  fastcgi_temp_path " << dir_.file("fcgi") << ";\n"
            << "  uwsgi_temp_path " << dir_.file("uwsgi") << ";\n"
            << "  scgi_temp_path " << dir_.file("scgi") << ";\n"
            << "  types { application/octet-stream bin; text/html html; }\n"
            << "  keepalive_requests 1000;\n"
            << "  server {\n"
            << "    listen " << kServerIPv4 << ":" << kHTTPPort << ";\n"
            << "    listen [" << kServerIPv6 << "]:" << kHTTPPort << ";\n"
            << "    listen " << kServerIPv4 << ":" << kHTTPSPort << " ssl http2;\n"
            << "    listen [" << kServerIPv6 << "]:" << kHTTPSPort << " ssl http2;\n"
            << "    ssl_certificate " << cert << ";\n"
            << "    ssl_certificate_key " << key << ";\n"
            << "    root " << www_ << ";\n"
            << "  }\n}\n";
        if (spawnInServer({"nginx", "-p", dir_.path(), "-c", dir_.file("nginx.conf"), "-e",
                           dir_.file("error.log")},
                          dir_.file("nginx.out")) <= 0)
            return "cannot start nginx";

        // danted resolves names the engine hands it (a sniffed host) from a
        // hosts file of its own, bind-mounted in a private mount namespace.
        std::ofstream(dir_.file("hosts")) << "127.0.0.1 localhost\n"
                                          << kServerIPv4 << " " << kServerName << "\n";
        const std::string port = std::to_string(kSocksPort);
        std::ofstream(dir_.file("danted.conf"))
            << "logoutput: " << dir_.file("danted.log") << "\n"
            << "internal: " << kServerIPv4 << " port = " << port << "\n"
            << "internal: " << kServerIPv6 << " port = " << port << "\n"
            << "external: " << kServerIPv4 << "\nexternal: " << kServerIPv6 << "\n"
            << "clientmethod: none\nsocksmethod: none\n"
            << "user.privileged: root\nuser.unprivileged: nobody\n"
            << "client pass {\n  from: 0/0 to: 0/0\n  log: error\n}\n"
            << "socks pass {\n  from: 0/0 to: 10.200.0.0/24\n  command: connect\n"
            << "  log: connect error\n}\n"
            << "socks pass {\n  from: 0/0 to: fd99:200::/64\n  command: connect\n"
            << "  log: connect error\n}\n"
            << "socks block {\n  from: 0/0 to: 0/0\n  log: connect error\n}\n";
        if (spawnInServer({"unshare", "--mount", "--propagation", "private", "sh", "-c",
                           "mount --bind " + dir_.file("hosts") + " /etc/hosts && exec danted -f " +
                               dir_.file("danted.conf") + " -N 2"},
                          dir_.file("danted.out")) <= 0)
            return "cannot start danted";

        for (const auto& [address, port] :
             {std::pair{kServerIPv4, kHTTPPort}, std::pair{kServerIPv6, kHTTPPort},
              std::pair{kServerIPv4, kHTTPSPort}, std::pair{kServerIPv4, kSocksPort},
              std::pair{kServerIPv6, kSocksPort}}) {
            if (!waitListening(address, port))
                return std::string("a peer in S did not come up on ") + address + ":" +
                       std::to_string(port) +
                       "; nginx: " + sockettest::readFile(dir_.file("error.log")) +
                       " danted: " + sockettest::readFile(dir_.file("danted.out"));
        }
        return {};
    }

    sockettest::TempDir dir_;
    std::string www_;
    std::string caCert_;
    int serverNs_ = -1;
    int tunFd_ = -1;
    uint32_t egressIndex_ = 0;
    tuntest::TunDevicePump pump_;
    std::vector<std::unique_ptr<Server>> servers_;
    std::vector<pid_t> pids_;
};

}  // namespace tuntopo
