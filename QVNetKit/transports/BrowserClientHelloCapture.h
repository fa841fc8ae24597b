#pragma once
// Test support: the ClientHello a real browser sends, read on a loopback
// listener of our own. Headless Chromium or firefox-esr is pointed at
// https://localhost:<port>/; the first connection's first handshake message
// is reassembled from its TLS records, and the browser is killed with its
// whole process group. Nothing answers the browser, so no handshake follows.
//
// Nothing may leave the machine: Chromium's resolver maps every name but
// loopback to NOTFOUND, and the Firefox profile turns DNS off (localhost
// stays local), together with every background service that would connect
// somewhere (captive portal, telemetry, safe browsing, Normandy, remote
// settings, updates). Everything is bounded in time and size; a browser that
// does not connect within the limit is a clear failure, not a hang.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

extern char** environ;

namespace browsercapture {

// RFC 8446 caps a plaintext record at 2^14 bytes; a ClientHello larger than
// 64 KiB is not one a browser sends, so reading stops there.
inline constexpr size_t kMaxRecordLength = 16384;
inline constexpr size_t kMaxClientHelloLength = 65536;

enum class ReassemblyState { NeedMore, Complete, Invalid };

struct Reassembly {
    ReassemblyState state = ReassemblyState::NeedMore;
    // The handshake message's body, after its 4-byte header.
    std::vector<uint8_t> body;
    // Records the message spanned.
    size_t records = 0;
    std::string error;
};

// The first handshake message of a client's byte stream, which must be a
// ClientHello carried in handshake records (content type 22); it may span
// several records. NeedMore while the stream is too short to tell.
inline Reassembly reassembleClientHello(std::span<const uint8_t> stream) {
    Reassembly result;
    std::vector<uint8_t> message;
    size_t offset = 0;
    auto invalid = [&result](std::string error) {
        result.state = ReassemblyState::Invalid;
        result.body.clear();
        result.error = std::move(error);
        return result;
    };
    while (stream.size() - offset >= 5) {
        const uint8_t* header = stream.data() + offset;
        if (header[0] != 22)
            return invalid("record type " + std::to_string(header[0]) +
                           " is not a handshake record");
        if (header[1] != 3) return invalid("record version is not TLS");
        const size_t length = (size_t(header[3]) << 8) | header[4];
        if (length == 0) return invalid("empty handshake record");
        if (length > kMaxRecordLength) return invalid("record longer than 16384 bytes");
        if (stream.size() - offset - 5 < length) break;
        message.insert(message.end(), header + 5, header + 5 + length);
        offset += 5 + length;
        ++result.records;
        if (message.size() < 4) continue;
        if (message[0] != 1) return invalid("first handshake message is not a ClientHello");
        const size_t bodyLength =
            (size_t(message[1]) << 16) | (size_t(message[2]) << 8) | message[3];
        if (bodyLength > kMaxClientHelloLength) return invalid("ClientHello longer than 64 KiB");
        if (message.size() - 4 >= bodyLength) {
            result.state = ReassemblyState::Complete;
            result.body.assign(message.begin() + 4, message.begin() + 4 + long(bodyLength));
            return result;
        }
    }
    return result;
}

enum class Browser { Chromium, Firefox };

inline const char* browserName(Browser browser) {
    return browser == Browser::Chromium ? "chromium" : "firefox-esr";
}

// Whether the browser's program is installed, for tests that skip without it.
inline bool browserAvailable(Browser browser) {
    return ::access(browser == Browser::Chromium ? "/usr/bin/chromium" : "/usr/bin/firefox-esr",
                    X_OK) == 0;
}

struct Capture {
    std::optional<std::vector<uint8_t>> body;  // the ClientHello body; none on failure
    size_t records = 0;
    std::string error;
    std::string browserLog;  // the browser's output, for failure messages
};

namespace detail {

class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/veyra-browser-XXXXXX";
        if (::mkdtemp(pattern)) path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Preferences that keep firefox-esr off the network apart from the page it
// is sent to. DNS is off; localhost is resolved without it.
inline constexpr const char* kFirefoxUserJS = R"(
user_pref("network.dns.disabled", true);
user_pref("network.dns.localDomains", "localhost");
user_pref("network.dns.disablePrefetch", true);
user_pref("network.trr.mode", 5);
user_pref("network.prefetch-next", false);
user_pref("network.http.speculative-parallel-limit", 0);
user_pref("network.captive-portal-service.enabled", false);
user_pref("network.connectivity-service.enabled", false);
user_pref("toolkit.telemetry.enabled", false);
user_pref("toolkit.telemetry.unified", false);
user_pref("toolkit.telemetry.archive.enabled", false);
user_pref("toolkit.telemetry.server", "");
user_pref("datareporting.healthreport.uploadEnabled", false);
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("browser.ping-centre.telemetry", false);
user_pref("browser.safebrowsing.malware.enabled", false);
user_pref("browser.safebrowsing.phishing.enabled", false);
user_pref("browser.safebrowsing.downloads.enabled", false);
user_pref("browser.safebrowsing.downloads.remote.enabled", false);
user_pref("browser.safebrowsing.blockedURIs.enabled", false);
user_pref("browser.safebrowsing.update.enabled", false);
user_pref("app.normandy.enabled", false);
user_pref("app.normandy.api_url", "");
user_pref("app.shield.optoutstudies.enabled", false);
user_pref("messaging-system.rsexperimentloader.enabled", false);
user_pref("services.settings.server", "http://127.0.0.1:9/v1");
user_pref("app.update.auto", false);
user_pref("app.update.enabled", false);
user_pref("app.update.disabledForTesting", true);
user_pref("extensions.update.enabled", false);
user_pref("extensions.systemAddon.update.enabled", false);
user_pref("extensions.getAddons.cache.enabled", false);
user_pref("extensions.blocklist.enabled", false);
user_pref("media.gmp-manager.url", "");
user_pref("browser.region.update.enabled", false);
user_pref("browser.region.network.url", "");
user_pref("geo.provider.network.url", "");
user_pref("browser.startup.page", 0);
user_pref("browser.startup.homepage_override.mstone", "ignore");
user_pref("security.OCSP.enabled", 0);
)";

inline std::vector<std::string> browserCommand(Browser browser, const std::string& home,
                                               uint16_t port) {
    const std::string url = "https://localhost:" + std::to_string(port) + "/";
    if (browser == Browser::Chromium) {
        return {"/usr/bin/chromium",
                "--headless",
                "--no-sandbox",
                "--disable-gpu",
                "--user-data-dir=" + home + "/chromium",
                "--no-first-run",
                "--disable-background-networking",
                "--disable-component-update",
                "--disable-sync",
                "--disable-default-apps",
                "--disable-extensions",
                "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1 , EXCLUDE localhost",
                url};
    }
    return {"/usr/bin/firefox-esr", "--headless", "--no-remote", "--profile",
            home + "/firefox",      url};
}

inline bool writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    return bool(out);
}

inline std::string readLog(const std::string& path) {
    std::ifstream in(path);
    std::string text(8192, '\0');
    in.read(text.data(), std::streamsize(text.size()));
    text.resize(size_t(in.gcount()));
    return text;
}

// Starts the browser as the leader of a new session, so that it and every
// process it forks can be killed together; its output goes to `logFile`.
inline pid_t spawnBrowser(const std::vector<std::string>& args, const std::string& home,
                          const std::string& logFile) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The browsers write their profile, caches and crash reports under HOME;
    // a throw-away one keeps the real home untouched.
    std::vector<std::string> env{"HOME=" + home, "MOZ_CRASHREPORTER_DISABLE=1"};
    for (char** e = environ; *e; ++e) {
        if (std::string_view(*e).starts_with("HOME=")) continue;
        env.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Kills the browser's process group and reaps the browser.
inline void stopBrowser(pid_t pid) {
    if (pid <= 0) return;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

class FD {
public:
    explicit FD(int fd = -1) : fd_(fd) {}
    ~FD() {
        if (fd_ >= 0) ::close(fd_);
    }
    FD(const FD&) = delete;
    FD& operator=(const FD&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

using Clock = std::chrono::steady_clock;

inline int remainingMillis(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : int(std::min<long long>(left, 1000));
}

}  // namespace detail

// Launches `browser` against a listener on 127.0.0.1 and answers the
// ClientHello of its first connection. Gives up after `limit`.
inline Capture captureClientHello(Browser browser,
                                  std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    using namespace detail;
    Capture capture;
    TempDir home;
    if (home.path().empty()) {
        capture.error = "no temporary folder";
        return capture;
    }
    if (browser == Browser::Firefox) {
        std::filesystem::create_directories(home.path() + "/firefox");
        if (!writeFile(home.path() + "/firefox/user.js", kFirefoxUserJS)) {
            capture.error = "cannot write the Firefox profile";
            return capture;
        }
    }

    FD listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener.get() < 0 ||
        ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), 16) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        capture.error = "cannot listen on 127.0.0.1";
        return capture;
    }
    const uint16_t port = ntohs(address.sin_port);

    const std::string logFile = home.path() + "/browser.log";
    const pid_t pid =
        spawnBrowser(browserCommand(browser, home.path(), port), home.path(), logFile);
    if (pid <= 0) {
        capture.error = std::string("cannot start ") + browserName(browser);
        return capture;
    }
    const auto deadline = Clock::now() + limit;
    auto fail = [&](std::string error) {
        stopBrowser(pid);
        capture.error = std::move(error);
        capture.browserLog = readLog(logFile);
        return capture;
    };

    int connection = -1;
    while (connection < 0) {
        if (Clock::now() >= deadline)
            return fail(std::string(browserName(browser)) + " did not connect within the limit");
        pollfd p{listener.get(), POLLIN, 0};
        if (::poll(&p, 1, remainingMillis(deadline)) <= 0) {
            // A browser that died will never connect.
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                capture.error = std::string(browserName(browser)) + " exited before it connected";
                capture.browserLog = readLog(logFile);
                ::kill(-pid, SIGKILL);
                return capture;
            }
            continue;
        }
        connection = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    }
    FD client(connection);

    std::vector<uint8_t> stream;
    uint8_t buffer[16384];
    for (;;) {
        const Reassembly r = reassembleClientHello(stream);
        if (r.state == ReassemblyState::Complete) {
            stopBrowser(pid);
            capture.body = r.body;
            capture.records = r.records;
            return capture;
        }
        if (r.state == ReassemblyState::Invalid) return fail("bad ClientHello: " + r.error);
        // Even split into one-byte records, a ClientHello fits in this.
        if (stream.size() > 6 * (kMaxClientHelloLength + 4))
            return fail("ClientHello does not end");
        if (Clock::now() >= deadline) return fail("ClientHello incomplete within the limit");
        pollfd p{client.get(), POLLIN, 0};
        if (::poll(&p, 1, remainingMillis(deadline)) <= 0) continue;
        const ssize_t n = ::recv(client.get(), buffer, sizeof buffer, 0);
        if (n == 0) return fail("connection closed before the ClientHello ended");
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return fail("read failed");
        }
        stream.insert(stream.end(), buffer, buffer + n);
    }
}

}  // namespace browsercapture
