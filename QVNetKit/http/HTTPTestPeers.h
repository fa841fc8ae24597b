#pragma once
// Test-only peers for the HTTP tests: nginx on loopback (plain and TLS, from
// its own temporary prefix, stopped by its PID), scripted HTTP/1 answers over
// the socket tests' small TCP server, and a blocking task runner.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <future>
#include <mutex>
#include <string>

#include "QVURLSession.h"
#include "SocketTestPeers.h"

namespace httptest {

using Bytes = std::vector<uint8_t>;
using sockettest::bytes;
using sockettest::text;

// Reads one request: the head, then a Content-Length body. Answers the bytes
// read, empty when the peer closed first.
inline std::string readRequest(int fd) {
    std::string in;
    char buffer[16384];
    while (in.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return {};
        in.append(buffer, size_t(n));
    }
    size_t headEnd = in.find("\r\n\r\n") + 4;
    std::string lower = in.substr(0, headEnd);
    for (auto& c : lower) c = char(tolower(c));
    size_t length = 0;
    if (auto p = lower.find("content-length:"); p != std::string::npos)
        length = std::stoul(lower.substr(p + 15));
    while (in.size() < headEnd + length) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        in.append(buffer, size_t(n));
    }
    return in;
}

inline void sendAll(int fd, std::string_view data) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += size_t(n);
    }
}

// Waits (bounded) until the peer closes.
inline void waitForClose(int fd, int milliseconds = 3000) {
    char buffer[4096];
    auto end = sockettest::Clock::now() + std::chrono::milliseconds(milliseconds);
    while (sockettest::Clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        if (::recv(fd, buffer, sizeof buffer, 0) <= 0) return;
    }
}

// A server that answers every connection's request with `answer` and then
// closes (or, with `hold`, waits for the client to close).
inline std::unique_ptr<sockettest::TCPServer> scriptedServer(
    std::string answer, bool hold = false, std::shared_ptr<std::string> lastRequest = nullptr) {
    // Connections are served on threads of their own, possibly at once.
    auto guard = std::make_shared<std::mutex>();
    return std::make_unique<sockettest::TCPServer>([answer, hold, lastRequest, guard](int fd) {
        std::string request = readRequest(fd);
        if (lastRequest) {
            std::lock_guard lock(*guard);
            *lastRequest = request;
        }
        sendAll(fd, answer);
        if (hold) waitForClose(fd);
    });
}

struct Result {
    std::optional<Bytes> data;
    std::shared_ptr<QVHTTPURLResponse> response;
    std::optional<QVError> error;
    bool finished = false;
    int calls = 0;
};

// Runs the task to its completion (bounded) and answers what it reported.
inline Result run(const std::shared_ptr<QVURLSessionDataTask>& task,
                  const std::shared_ptr<std::promise<Result>>& promise,
                  std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    auto future = promise->get_future();
    task->resume();
    if (future.wait_for(limit) != std::future_status::ready) return Result{};
    return future.get();
}

inline Result fetch(QVURLRequest request, double timeout = 5, uint64_t cap = 0,
                    QVURLSessionSocketProvider provider = nullptr,
                    std::function<void(QVURLSessionDataTask&)> configure = nullptr) {
    auto promise = std::make_shared<std::promise<Result>>();
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto task = QVURLSession::dataTaskWithRequest(
        std::move(request), timeout, cap, std::move(provider),
        [promise, calls](std::optional<Bytes> data, std::shared_ptr<QVHTTPURLResponse> response,
                         std::optional<QVError> error) {
            if (calls->fetch_add(1) > 0) return;
            promise->set_value(
                Result{std::move(data), std::move(response), std::move(error), true, 1});
        });
    if (configure) configure(*task);
    return run(task, promise);
}

inline QVURLRequest get(const std::string& url) {
    return QVURLRequest(QVURL::URLWithString(url).value());
}

inline std::string local(uint16_t port, const std::string& path = "/") {
    return "http://127.0.0.1:" + std::to_string(port) + path;
}

// nginx from its own prefix on loopback, plain and TLS, serving `www/`.
// `extraServer` goes into its server block, with "@PORT@" standing for the
// plain port and "@DIR@" for its folder; the log format "bodies" writes
// "request URI|request body" for locations that read bodies, "bodyfiles"
// "request URI|file the body was kept in". With `http2`
// the TLS port speaks HTTP/2 as well (ALPN); "connections.log" holds
// "connection serial|protocol|request URI" per request either way.
class Nginx {
public:
    explicit Nginx(const sockettest::TestPKI& pki, std::string extraServer = {},
                   bool http2 = false)
        : port_(sockettest::freePort()) {
        do {
            tlsPort_ = sockettest::freePort();
        } while (tlsPort_ == port_);
        www_ = dir_.file("www");
        std::filesystem::create_directories(www_);
        for (const auto& [token, value] :
             {std::pair<std::string, std::string>{"@PORT@", std::to_string(port_)},
              {"@DIR@", dir_.path()}}) {
            for (size_t at = extraServer.find(token); at != std::string::npos;
                 at = extraServer.find(token, at + value.size()))
                extraServer.replace(at, token.size(), value);
        }
        std::string conf = dir_.file("nginx.conf");
        std::ofstream(conf) << "daemon off;\nmaster_process on;\nuser root;\nworker_processes 1;\n"
                            << "pid " << dir_.file("nginx.pid") << ";\n"
                            << "error_log " << dir_.file("error.log") << " warn;\n"
                            << "events { worker_connections 512; }\n"
                            << "http {\n"
                            // What reached the origin, for tests of what a proxy forwards.
                            << "  log_format probe '$request_uri|$host|$http_host';\n"
                            << "  access_log " << dir_.file("access.log") << " probe;\n"
                            << "  log_format connections '$connection|$server_protocol|$request_uri';\n"
                            << "  access_log " << dir_.file("connections.log") << " connections;\n"
                            << "  log_format bodies escape=none '$request_uri|$request_body';\n"
                            << "  log_format bodyfiles '$request_uri|$request_body_file';\n"
                            << "  client_body_temp_path " << dir_.file("body") << ";\n"
                            << "  proxy_temp_path " << dir_.file("proxy") << ";\n"
                            << "  fastcgi_temp_path " << dir_.file("fcgi") << ";\n"
                            << "  uwsgi_temp_path " << dir_.file("uwsgi") << ";\n"
                            << "  scgi_temp_path " << dir_.file("scgi") << ";\n"
                            << "  types { text/plain txt; text/html html; application/octet-stream bin; }\n"
                            << "  server {\n"
                            << "    listen 127.0.0.1:" << port_ << ";\n"
                            << "    listen 127.0.0.1:" << tlsPort_ << (http2 ? " ssl http2;\n" : " ssl;\n")
                            << "    ssl_certificate " << pki.serverChain << ";\n"
                            << "    ssl_certificate_key " << pki.serverKey << ";\n"
                            << "    root " << www_ << ";\n"
                            << "    gzip on; gzip_types text/plain; gzip_min_length 0;\n"
                            << extraServer << "  }\n}\n";
        std::vector<std::string> args{"nginx", "-p", dir_.path(),           "-c",
                                      conf,    "-e", dir_.file("error.log")};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, dir_.file("stdout.log").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        if (posix_spawnp(&pid_, "nginx", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ready_ = pid_ > 0 && sockettest::waitUntil([this] {
                     return sockettest::canConnect(port_) && sockettest::canConnect(tlsPort_);
                 });
    }
    ~Nginx() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }
    static bool available() { return sockettest::runProgram({"nginx", "-v"}) == 0; }
    bool ready() const { return ready_; }
    uint16_t port() const { return port_; }
    uint16_t tlsPort() const { return tlsPort_; }
    std::string put(const std::string& name, const std::string& content) const {
        std::string path = www_ + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    std::string errorLog() const { return sockettest::readFile(dir_.file("error.log")); }
    std::string file(const std::string& name) const { return dir_.file(name); }
    // One line per request: "request URI|$host|$http_host".
    std::string accessLog() const { return sockettest::readFile(dir_.file("access.log")); }
    // One line per request: "connection serial|protocol|request URI".
    std::string connectionLog() const {
        return sockettest::readFile(dir_.file("connections.log"));
    }

private:
    sockettest::TempDir dir_;
    std::string www_;
    uint16_t port_;
    uint16_t tlsPort_ = 0;
    pid_t pid_ = -1;
    bool ready_ = false;
};

}  // namespace httptest
