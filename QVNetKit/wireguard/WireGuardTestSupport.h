#pragma once
// Helpers of the device-layer tests: wireguard-tools' `wg` and `wg-quick`
// as independent readers and writers of keys and configuration text.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "QVError.h"
#include "SocketTestPeers.h"

// Readable failures of error comparisons.
inline void PrintTo(const QVError& e, std::ostream* os) {
    *os << "{" << e.domain << ", " << e.code << ", \"" << e.message << "\"}";
}

namespace wgtest {

using sockettest::programAvailable;
using sockettest::readFile;
using sockettest::TempDir;

// Runs a program with `input` on its standard input; its standard output
// when it exits 0, else nullopt. Standard error goes to `errorFile` when
// one is named.
inline std::optional<std::string> run(const std::vector<std::string>& args,
                                      const std::string& input = "",
                                      const std::string& errorFile = "/dev/null") {
    TempDir dir;
    const std::string in = dir.file("in");
    const std::string out = dir.file("out");
    {
        std::ofstream f(in, std::ios::binary);
        f << input;
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errorFile.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return std::nullopt;
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return readFile(out);
}

// The program's path in the system folders, empty when it is not there.
inline std::string findProgram(const char* name) {
    for (const char* dir : {"/usr/bin/", "/usr/sbin/", "/bin/", "/sbin/"}) {
        const std::string path = std::string(dir) + name;
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}

// Starts `args[0]` (a path) with the environment plus `extraEnv`; output to
// /dev/null when `quiet`. Its pid, or -1.
inline pid_t spawnProgram(std::vector<std::string> args,
                          const std::vector<std::string>& extraEnv = {}, bool quiet = true) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore(extraEnv);
    for (char** e = environ; *e; ++e) envStore.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// The exit status of the child, -1 when it did not exit normally.
inline int waitForExit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs the command to its end; false, with the command line in `error`
// when one is given, unless it exits 0.
inline bool runCommand(const std::vector<std::string>& args, std::string* error = nullptr,
                       bool quiet = true) {
    const pid_t pid = spawnProgram(args, {}, quiet);
    if (pid > 0 && waitForExit(pid) == 0) return true;
    if (error) {
        error->clear();
        for (const auto& a : args) *error += a + " ";
        *error += "failed";
    }
    return false;
}

inline std::string chomp(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

inline bool wgAvailable() { return programAvailable("wg"); }

// `wg genkey`, `wg pubkey`, `wg genpsk`, without the trailing newline.
inline std::string wgGenkey() { return chomp(run({"wg", "genkey"}).value_or("")); }
inline std::string wgGenpsk() { return chomp(run({"wg", "genpsk"}).value_or("")); }
inline std::optional<std::string> wgPubkey(const std::string& privateBase64) {
    auto out = run({"wg", "pubkey"}, privateBase64 + "\n");
    if (!out) return std::nullopt;
    return chomp(*out);
}

}  // namespace wgtest

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <filesystem>
#include <functional>
#include <thread>

namespace wgtest {

// A configuration socket where `wg` looks for a user-space interface
// (/var/run/wireguard/NAME.sock): every connection's request, up to its
// closing empty line, goes to the handler, whose answer is written back
// before the connection is closed. Serves on its own thread until
// destroyed.
class UAPIServer {
public:
    using Handler = std::function<std::string(const std::string& request)>;

    explicit UAPIServer(Handler handler) : handler_(std::move(handler)) {
        name_ = "qvwg" + std::to_string(getpid() % 100000) + "t" + std::to_string(serial()++);
        std::error_code ec;
        std::filesystem::create_directories(kDir, ec);
        path_ = std::string(kDir) + "/" + name_ + ".sock";
        ::unlink(path_.c_str());
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            listen(fd_, 8) != 0 || pipe(stop_) != 0) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = -1;
            return;
        }
        thread_ = std::thread([this] { serve(); });
    }
    ~UAPIServer() {
        if (thread_.joinable()) {
            (void)!::write(stop_[1], "x", 1);
            thread_.join();
        }
        if (fd_ >= 0) ::close(fd_);
        if (stop_[0] >= 0) ::close(stop_[0]);
        if (stop_[1] >= 0) ::close(stop_[1]);
        ::unlink(path_.c_str());
    }
    UAPIServer(const UAPIServer&) = delete;
    UAPIServer& operator=(const UAPIServer&) = delete;

    bool ready() const { return fd_ >= 0; }
    // The interface name to give `wg`.
    const std::string& name() const { return name_; }

private:
    static constexpr const char* kDir = "/var/run/wireguard";
    static int& serial() {
        static int n = 0;
        return n;
    }

    void serve() {
        for (;;) {
            pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (poll(p, 2, -1) < 0) continue;
            if (p[1].revents) return;
            const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::string request;
            char buf[4096];
            while (request.find("\n\n") == std::string::npos && request.size() < (1u << 20)) {
                const ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                request.append(buf, static_cast<size_t>(n));
            }
            const std::string answer = handler_(request);
            size_t sent = 0;
            while (sent < answer.size()) {
                const ssize_t n =
                    ::send(c, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<size_t>(n);
            }
            ::close(c);
        }
    }

    Handler handler_;
    std::string name_;
    std::string path_;
    int fd_ = -1;
    int stop_[2] = {-1, -1};
    std::thread thread_;
};

}  // namespace wgtest
