#pragma once
// Test-only helpers of the SSH tests and benchmark.
//
// OpenSSH's sshd as a peer on loopback, unprivileged and without
// touching the machine's users. A private mount namespace bind-mounts copies
// of /etc/passwd and /etc/shadow that add the user "veyra" (uid 4242,
// password "veyra-pass"); sshd runs as that uid with a configuration of its
// own in a temporary folder, listens on a free port, and lets forwarding
// reach loopback only. Stopping it kills the listener and the processes that
// serve its connections, by their ids.
//
// The client keys (ed25519, RSA, ECDSA) are in the folder and authorized.
// libssh2 1.10 signs with RSA only as "ssh-rsa" (SHA-1), which OpenSSH 9
// refuses by default, so the configuration accepts it for user keys.

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "../../sockets/SocketTestPeers.h"
#include "QVAdapterSocket.h"
#include "QVConnectSession.h"
#include "QVDataExtensions.h"

namespace sshtest {

inline constexpr const char* kUser = "veyra";
inline constexpr const char* kPassword = "veyra-pass";
inline constexpr uid_t kUID = 4242;

inline bool peerAvailable() {
    return sockettest::runProgram({"sh", "-c",
                                   "test -x /usr/sbin/sshd && command -v ssh-keygen && "
                                   "command -v unshare && command -v setpriv"}) == 0;
}

class SSHPeer {
public:
    struct Options {
        std::string hostKeyType = "ed25519";  // ed25519 or ecdsa
        std::string extraConfig;              // sshd_config lines that win over the defaults
    };

    SSHPeer() : SSHPeer(Options{}) {}
    explicit SSHPeer(Options options)
        : options_(std::move(options)), port_(sockettest::freePort()) {
        const std::string& t = dir_.path();
        ::chmod(t.c_str(), 0755);
        ::mkdir(dir_.file("client").c_str(), 0755);
        ::mkdir(dir_.file("home").c_str(), 0755);
        bool ok = keygen(options_.hostKeyType, dir_.file("host_key"));
        for (const char* type : {"ed25519", "rsa", "ecdsa"})
            ok = ok && keygen(type, clientKeyPath(type));
        std::string authorized;
        for (const char* type : {"ed25519", "rsa", "ecdsa"})
            authorized += sockettest::readFile(clientKeyPath(type) + ".pub");
        std::ofstream(dir_.file("authorized_keys")) << authorized;

        const std::string hashFile = dir_.file("hash");
        ok = ok && sockettest::runProgram({"openssl", "passwd", "-6", kPassword}, hashFile) == 0;
        std::string hash = sockettest::readFile(hashFile);
        while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
        std::ofstream(dir_.file("passwd"))
            << sockettest::readFile("/etc/passwd") << kUser << ":x:" << kUID << ":" << kUID
            << ":Veyra test user:" << dir_.file("home") << ":/bin/sh\n";
        std::ofstream(dir_.file("shadow")) << sockettest::readFile("/etc/shadow") << kUser << ":"
                                           << hash << ":20000:0:99999:7:::\n";
        writeConfig();
        ok = ok && sockettest::runProgram({"chown", "-R", "4242:4242", t}) == 0;
        ::chmod(dir_.file("shadow").c_str(), 0600);
        ::chmod(dir_.file("host_key").c_str(), 0600);
        ready_ = ok && start();
    }
    ~SSHPeer() { stop(); }
    SSHPeer(const SSHPeer&) = delete;
    SSHPeer& operator=(const SSHPeer&) = delete;

    bool ready() const { return ready_; }
    uint16_t port() const { return port_; }
    std::string clientKeyPath(const std::string& type) const {
        return dir_.file("client/id_" + type);
    }
    std::string clientKey(const std::string& type) const {
        return sockettest::readFile(clientKeyPath(type));
    }
    // "<type> <base64> <comment>" of the host key.
    std::string hostKeyLine() const {
        return trimmed(sockettest::readFile(dir_.file("host_key.pub")));
    }
    // "SHA256:..." as ssh-keygen prints it.
    std::string hostKeyFingerprint() const {
        const std::string out = dir_.file("fp");
        sockettest::runProgram(
            {"ssh-keygen", "-l", "-E", "sha256", "-f", dir_.file("host_key.pub")}, out);
        const std::string line = sockettest::readFile(out);
        const size_t start = line.find("SHA256:");
        if (start == std::string::npos) return {};
        return line.substr(start, line.find(' ', start) - start);
    }
    std::string log() const { return sockettest::readFile(dir_.file("sshd.log")); }
    const std::string& folder() const { return dir_.path(); }

    // Stops sshd, gives it a fresh host key of the same type and starts it
    // again: the same server (address and port) with another identity, as a
    // man in the middle or a reinstalled machine would show.
    bool replaceHostKey() {
        stop();
        ::unlink(dir_.file("host_key").c_str());
        ::unlink(dir_.file("host_key.pub").c_str());
        if (!keygen(options_.hostKeyType, dir_.file("host_key"))) return false;
        sockettest::runProgram(
            {"chown", "4242:4242", dir_.file("host_key"), dir_.file("host_key.pub")});
        ::chmod(dir_.file("host_key").c_str(), 0600);
        return start();
    }

    // Starts sshd (again) on the same port; answers whether it listens.
    // The port was free when picked, but another test may take it before sshd
    // binds it: sshd then exits, and a fresh port is tried.
    bool start() {
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (attempt > 0) {
                port_ = sockettest::freePort();
                writeConfig();
            }
            if (startOnce()) return true;
        }
        return false;
    }

    bool startOnce() {
        if (pid_ > 0) return true;
        const std::string& t = dir_.path();
        const std::string script = "mount --bind " + t + "/passwd /etc/passwd && mount --bind " +
                                   t + "/shadow /etc/shadow && exec setpriv --reuid=4242 " +
                                   "--regid=4242 --clear-groups /usr/sbin/sshd -D -e -f " + t +
                                   "/sshd_config";
        std::vector<std::string> args{"unshare", "-m", "--propagation", "private",
                                      "sh",      "-c", script};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string logFile = dir_.file("sshd.log");
        posix_spawn_file_actions_addopen(&actions, 1, logFile.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        if (posix_spawnp(&pid_, "unshare", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        if (pid_ <= 0) return false;
        bool exited = false;
        const bool listening = sockettest::waitUntil(
            [&] {
                int status = 0;
                exited = waitpid(pid_, &status, WNOHANG) == pid_;
                return exited || sockettest::canConnect(port_);
            },
            std::chrono::seconds(60));
        if (listening && !exited) return true;
        if (exited) pid_ = -1;
        else stop();
        return false;
    }

    // Stops sshd and every connection it serves at once. sshd gives each
    // connection a session of its own, so those processes are found by
    // parentage before the listener goes.
    void stop() {
        if (pid_ <= 0) return;
        const std::vector<pid_t> serving = descendantsOf(pid_);
        ::kill(pid_, SIGKILL);
        for (pid_t child : serving) ::kill(child, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        sockettest::waitUntil([this] { return !sockettest::canConnect(port_); },
                              std::chrono::milliseconds(5000));
    }

private:
    // Every process below `root`, from the process table.
    static std::vector<pid_t> descendantsOf(pid_t root) {
        std::vector<std::pair<pid_t, pid_t>> table;  // (pid, parent)
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const std::string name = entry.path().filename();
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
            const std::string stat = sockettest::readFile(entry.path() / "stat");
            const size_t close = stat.rfind(')');
            if (close == std::string::npos) continue;
            int parent = 0;
            char state = 0;
            if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2) continue;
            table.emplace_back(static_cast<pid_t>(std::stol(name)), static_cast<pid_t>(parent));
        }
        std::vector<pid_t> found{root};
        for (size_t i = 0; i < found.size(); ++i)
            for (const auto& [pid, parent] : table)
                if (parent == found[i]) found.push_back(pid);
        found.erase(found.begin());
        return found;
    }

    static std::string trimmed(std::string text) {
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        return text;
    }

    bool keygen(const std::string& type, const std::string& path) {
        std::vector<std::string> args{"ssh-keygen", "-q", "-t", type, "-N", "", "-f", path};
        if (type == "rsa") {
            args.push_back("-b");
            args.push_back("2048");
        }
        return sockettest::runProgram(args) == 0;
    }

    void writeConfig() {
        const std::string& t = dir_.path();
        // sshd takes the first value of a keyword: the extra lines go first.
        std::ofstream(dir_.file("sshd_config"))
            << options_.extraConfig << "\n"
            << "Port " << port_ << "\nListenAddress 127.0.0.1\nHostKey " << t
            << "/host_key\nPidFile " << t << "/sshd.pid\nAuthorizedKeysFile " << t
            << "/authorized_keys\nStrictModes no\nUsePAM no\nPubkeyAuthentication yes\n"
            << "PasswordAuthentication yes\nKbdInteractiveAuthentication no\n"
            << "PermitRootLogin no\nAllowUsers " << kUser << "\nAllowTcpForwarding yes\n"
            << "PermitOpen 127.0.0.1:* localhost:*\nX11Forwarding no\nPrintMotd no\n"
            << "LogLevel VERBOSE\nPubkeyAcceptedAlgorithms +ssh-rsa\n";
    }

    Options options_;
    sockettest::TempDir dir_;
    uint16_t port_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

// Prepares `adapter` and opens it towards host:port the way the tunnel does.
inline void openLikeTheTunnel(const std::shared_ptr<QVAdapterSocket>& adapter,
                              std::weak_ptr<QVSocketDelegate> owner, const std::string& host,
                              int64_t port) {
    auto session = std::make_shared<QVConnectSession>();
    session->transport = 1;
    session->setHost(host);
    session->port = port;
    adapter->initInternalSocket();
    adapter->setDelegate(std::move(owner));
    adapter->openSocketWith(session);
}

// Drives one adapter socket the way the tunnel does and pumps a payload
// through it: writes it in chunks (the next after each completed write),
// keeps one read outstanding until `expected` bytes came back, and records
// the end. Callbacks come from several queues; state is locked.
class ChannelDriver : public QVSocketDelegate, public std::enable_shared_from_this<ChannelDriver> {
public:
    ChannelDriver(std::vector<uint8_t> payload, size_t expected, size_t chunk = 16384)
        : payload_(std::move(payload)), expected_(expected), chunk_(chunk) {}

    void open(const std::shared_ptr<QVAdapterSocket>& adapter, const std::string& host,
              int64_t port) {
        adapter_ = adapter;
        openLikeTheTunnel(adapter, weak_from_this(), host, port);
    }

    template <class F>
    auto locked(F f) const {
        std::lock_guard lock(mutex_);
        return f();
    }

    void didConnectWith(QVSocketProtocol* socket) override { socket->startAdapter(); }
    void didBecomeReadyToForwardWith(QVSocketProtocol*) override {
        {
            std::lock_guard lock(mutex_);
            ready_ = true;
        }
        if (expected_ > 0) adapter_->readData();
        writeNext();
    }
    void didWrite(const std::vector<uint8_t>*, QVSocketProtocol*) override {
        {
            std::lock_guard lock(mutex_);
            ++writesDone_;
        }
        writeNext();
    }
    void didRead(std::vector<uint8_t> data, QVSocketProtocol*) override {
        bool more;
        {
            std::lock_guard lock(mutex_);
            received_.insert(received_.end(), data.begin(), data.end());
            ++reads_;
            more = received_.size() < expected_;
        }
        if (more) adapter_->readData();
    }
    void didDisconnectWith(QVSocketProtocol*, const std::optional<QVError>& error) override {
        std::lock_guard lock(mutex_);
        ++disconnects_;
        error_ = error;
    }
    void didReceive(std::shared_ptr<QVConnectSession>, QVSocketProtocol*) override {}
    void recordDataLength(int64_t length, bool isSend) override {
        std::lock_guard lock(mutex_);
        (isSend ? recordedSent_ : recordedReceived_) += length;
    }

    bool ready() const {
        return locked([&] { return ready_; });
    }
    bool done() const {
        return locked([&] { return received_.size() >= expected_; });
    }
    bool closed() const {
        return locked([&] { return disconnects_ > 0; });
    }
    int disconnects() const {
        return locked([&] { return disconnects_; });
    }
    std::optional<QVError> error() const {
        return locked([&] { return error_; });
    }
    size_t receivedSize() const {
        return locked([&] { return received_.size(); });
    }
    size_t sentSize() const {
        return locked([&] { return offset_; });
    }
    int64_t recordedSent() const {
        return locked([&] { return recordedSent_; });
    }
    int64_t recordedReceived() const {
        return locked([&] { return recordedReceived_; });
    }
    std::vector<uint8_t> received() const {
        return locked([&] { return received_; });
    }
    const std::vector<uint8_t>& payload() const { return payload_; }
    const std::shared_ptr<QVAdapterSocket>& adapter() const { return adapter_; }

private:
    void writeNext() {
        std::vector<uint8_t> piece;
        {
            std::lock_guard lock(mutex_);
            if (offset_ >= payload_.size() || disconnects_ > 0) return;
            const size_t n = std::min(chunk_, payload_.size() - offset_);
            piece.assign(payload_.begin() + static_cast<ptrdiff_t>(offset_),
                         payload_.begin() + static_cast<ptrdiff_t>(offset_ + n));
            offset_ += n;
        }
        adapter_->write(std::move(piece));
    }

    const std::vector<uint8_t> payload_;
    const size_t expected_;
    const size_t chunk_;
    std::shared_ptr<QVAdapterSocket> adapter_;
    mutable std::mutex mutex_;
    bool ready_ = false;
    size_t offset_ = 0;
    int writesDone_ = 0;
    int reads_ = 0;
    int disconnects_ = 0;
    int64_t recordedSent_ = 0, recordedReceived_ = 0;
    std::vector<uint8_t> received_;
    std::optional<QVError> error_;
};

// Deterministic pseudo-random bytes.
inline std::vector<uint8_t> patternBytes(size_t size, uint32_t seed) {
    std::vector<uint8_t> out(size);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    return out;
}

}  // namespace sshtest
