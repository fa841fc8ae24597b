// The program as a user runs it: the built binary on a profile, curl through
// its HTTP and SOCKS5 listeners to a page served on loopback, a reload by
// SIGHUP, and a clean stop by SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <regex>
#include <string>

#include "HTTPTestPeers.h"

using namespace std::chrono_literals;
using sockettest::TempDir;

namespace {

const char* kPage = "<html><body>served through veyra</body></html>";

std::string readAll(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The listeners' ports from the program's "Listening:" line, the n-th one.
bool listeningPorts(const std::string& log, size_t nth, int* http, int* socks) {
    static const std::regex line(
        R"(Listening: HTTP proxy on 127\.0\.0\.1:(\d+), SOCKS5 proxy on 127\.0\.0\.1:(\d+))");
    size_t seen = 0;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
         ++it) {
        if (seen++ == nth) {
            *http = std::stoi((*it)[1]);
            *socks = std::stoi((*it)[2]);
            return true;
        }
    }
    return false;
}

std::string curl(const TempDir& dir, const std::vector<std::string>& proxyArgs,
                 const std::string& url) {
    std::vector<std::string> args{"curl", "-s", "--max-time", "20"};
    args.insert(args.end(), proxyArgs.begin(), proxyArgs.end());
    args.push_back(url);
    std::string out = dir.file("curl.out");
    if (sockettest::runProgram(args, out) != 0) return "";
    return readAll(out);
}

// A profile with both listeners on loopback, their ports chosen by the
// system unless `httpPort` names one, and everything else DIRECT.
std::string profileText(int httpPort = 0) {
    return "[General]\nloglevel = notify\ninterface = 127.0.0.1\nport = " +
           std::to_string(httpPort) +
           "\nsocks-interface = 127.0.0.1\nsocks-port = 0\ndns-server = 127.0.0.1\n"
           "\n[Rule]\nFINAL,DIRECT\n";
}

// A page on loopback, for what the listeners carry.
std::unique_ptr<sockettest::TCPServer> servePage() {
    return httptest::scriptedServer(
        "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
        std::to_string(strlen(kPage)) + "\r\nConnection: close\r\n\r\n" + kPage);
}

// The program on `profile`, written to the test's folder, with its run
// folders under $HOME and its defaults under $XDG_CONFIG_HOME, both inside
// that folder too. Killed when the test ends without stopping it.
class RunningVeyra {
public:
    // With `stderrOnly`, only the program's standard error reaches its
    // output file.
    RunningVeyra(const TempDir& dir, const std::string& profile, bool stderrOnly = false,
                 const std::string& fileName = "test.conf")
        : output_(dir.file(stderrOnly ? "veyra.err" : "veyra.log")) {
        std::ofstream(dir.file(fileName)) << profile;
        std::vector<std::string> command{
            "env",         "HOME=" + dir.path(), "XDG_CONFIG_HOME=" + dir.file("config"),
            VEYRA_PROGRAM, "--profile",          dir.file(fileName)};
        if (stderrOnly)
            command.insert(command.begin(), {"sh", "-c", "exec \"$@\" >/dev/null", "sh"});
        pid_ = sockettest::spawnProgram(command, output_);
    }
    ~RunningVeyra() {
        if (pid_ <= 0 || stopped_) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    RunningVeyra(const RunningVeyra&) = delete;
    RunningVeyra& operator=(const RunningVeyra&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    std::string output() const { return readAll(output_); }

    // Waits up to 30 s for the `nth` "Listening:" line and takes its ports;
    // false at once when the program could not be started.
    bool waitListening(size_t nth = 0) {
        return started() &&
               sockettest::waitUntil([&] { return listeningPorts(output(), nth, &http, &socks); },
                                     30000ms);
    }

    // SIGTERM, then its exit within 30 s (killed past that); false when it
    // had to be killed.
    bool terminate(int* status) {
        ::kill(pid_, SIGTERM);
        return waitExit(status);
    }

    // Its own exit within 30 s; false (and killed) when it keeps running.
    bool waitExit(int* status) {
        stopped_ = true;
        if (sockettest::waitUntil([&] { return ::waitpid(pid_, status, WNOHANG) == pid_; },
                                  std::chrono::seconds(30)))
            return true;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, status, 0);
        return false;
    }

    int http = 0, socks = 0;

private:
    std::string output_;
    pid_t pid_ = -1;
    bool stopped_ = false;
};

}  // namespace

TEST(VeyraProgram, ServesCurlThroughBothListenersReloadsOnHangupAndStopsOnTerm) {
    TempDir dir;
    auto web = servePage();
    RunningVeyra veyra(dir, profileText());
    ASSERT_TRUE(veyra.waitListening()) << veyra.output();
    const int http = veyra.http, socks = veyra.socks;
    std::string url = "http://127.0.0.1:" + std::to_string(web->port()) + "/index.html";
    EXPECT_EQ(curl(dir, {"-x", "http://127.0.0.1:" + std::to_string(http)}, url), kPage);
    EXPECT_EQ(curl(dir, {"--socks5-hostname", "127.0.0.1:" + std::to_string(socks)}, url), kPage);

    // SIGHUP reads the profile again; the listeners stay where they were.
    ::kill(veyra.pid(), SIGHUP);
    EXPECT_TRUE(veyra.waitListening(1)) << veyra.output();
    EXPECT_EQ(veyra.http, http);
    EXPECT_EQ(veyra.socks, socks);
    EXPECT_EQ(curl(dir, {"-x", "http://127.0.0.1:" + std::to_string(http)}, url), kPage);

    int status = -1;
    ASSERT_TRUE(veyra.terminate(&status)) << veyra.output();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(veyra.output().find("Veyra stopped"), std::string::npos);
    EXPECT_FALSE(sockettest::canConnect(uint16_t(http)));
}

// A request for the program's own listener is answered at once instead of
// going round through the listener until the client leaves.
TEST(VeyraProgram, RequestsForItsOwnListenersAreRefusedAsLoops) {
    TempDir dir;
    auto web = servePage();
    RunningVeyra veyra(dir, profileText());
    ASSERT_TRUE(veyra.waitListening()) << veyra.output();
    const int http = veyra.http, socks = veyra.socks;
    const std::string viaHTTP = "http://127.0.0.1:" + std::to_string(http);
    const std::string viaSOCKS = "127.0.0.1:" + std::to_string(socks);
    for (int port : {http, socks}) {
        const std::string own = "http://127.0.0.1:" + std::to_string(port) + "/";
        EXPECT_EQ(curl(dir, {"-o", "/dev/null", "-w", "%{http_code}", "-x", viaHTTP}, own), "508")
            << own;
        // curl reports the SOCKS5 refusal as a proxy failure (97), not a time-out (28).
        EXPECT_EQ(
            sockettest::runProgram({"curl", "-s", "--max-time", "20", "--socks5", viaSOCKS, own},
                                   dir.file("curl.out")),
            97)
            << own;
    }
    // The listeners still serve everything else.
    const std::string url = "http://127.0.0.1:" + std::to_string(web->port()) + "/index.html";
    EXPECT_EQ(curl(dir, {"-x", viaHTTP}, url), kPage);
    EXPECT_EQ(curl(dir, {"--socks5", viaSOCKS}, url), kPage);

    int status = -1;
    ASSERT_TRUE(veyra.terminate(&status)) << veyra.output();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(veyra.output().find("own listeners"), std::string::npos) << veyra.output();
}

TEST(VeyraProgram, AnUnreadableProfileEndsTheProgramWithAnError) {
    TempDir dir;
    std::string log = dir.file("veyra.log");
    int status = sockettest::runProgram(
        {"env", "HOME=" + dir.path(), VEYRA_PROGRAM, "--profile", dir.file("missing.conf")}, log);
    EXPECT_EQ(status, 1);
    EXPECT_NE(readAll(log).find("Cannot read profile"), std::string::npos);
}

TEST(VeyraProgram, AForeignProfileThatCannotBeConvertedEndsTheProgramWithTheReason) {
    TempDir dir;
    const struct {
        const char* file;
        const char* text;
        const char* reason;
    } cases[] = {
        {"clash.yaml", "port: 7890\nmode: rule\n",
         "this does not look like a Clash/mihomo profile"},
        {"box.json", "{\"log\": {}}\n", "this does not look like a sing-box profile"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string profile = dir.file(c.file);
        std::ofstream(profile) << c.text;
        const std::string log = dir.file(std::string(c.file) + ".log");
        const int status = sockettest::runProgram(
            {"env", "HOME=" + dir.path(), VEYRA_PROGRAM, "--profile", profile}, log);
        EXPECT_EQ(status, 1);
        const std::string text = readAll(log);
        EXPECT_NE(text.find("Cannot convert profile " + profile + ": "), std::string::npos) << text;
        EXPECT_NE(text.find(c.reason), std::string::npos) << text;
    }
}

TEST(VeyraProgram, AConvertedProfileLogsItsWarningsWithoutTheSecretsOfRefusedLines) {
    TempDir dir;
    // The second "Twin" repeats a policy name, so the re-read refuses its line.
    RunningVeyra veyra(dir,
                       "bind-address: 127.0.0.1\nport: 0\nsocks-port: 0\n"
                       "dns: {nameserver: [127.0.0.1]}\n"
                       "proxies:\n"
                       "  - {name: Twin, type: socks5, server: 127.0.0.1, port: 1}\n"
                       "  - {name: Twin, type: ss, server: 127.0.0.1, port: 2,\n"
                       "     cipher: aes-128-gcm, password: s3cret-Pass-4242}\n"
                       "rules: [MATCH,DIRECT]\n",
                       false, "clash.yaml");
    ASSERT_TRUE(veyra.waitListening()) << veyra.output();
    int status = -1;
    ASSERT_TRUE(veyra.terminate(&status)) << veyra.output();
    const std::string text = veyra.output();
    EXPECT_NE(text.find("converted: dropped unusable line 'Twin = ss, …'"), std::string::npos)
        << text;
    EXPECT_EQ(text.find("s3cret-Pass-4242"), std::string::npos) << text;
}

TEST(VeyraProgram, ErrorLinesOfTheProfileAreListedWithTheirLineNumbers) {
    TempDir dir;
    RunningVeyra veyra(dir,
                       "[General]\ninterface = 127.0.0.1\nport = 0\nsocks-interface = 127.0.0.1\n"
                       "socks-port = 0\ndns-server = 127.0.0.1\n\n[Rule]\nDOMAIN-FOO,x,DIRECT\n"
                       "FINAL,DIRECT\n");
    ASSERT_TRUE(veyra.started());
    // A profile with an error line is refused at start, as a reload refuses it.
    int status = -1;
    ASSERT_TRUE(veyra.waitExit(&status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    const std::string text = veyra.output();
    EXPECT_NE(text.find("1 error lines"), std::string::npos) << text;
    EXPECT_NE(text.find("line 9: Rule entry has an unknown type: 'DOMAIN-FOO'"), std::string::npos)
        << text;
}

// A listener whose port is taken moves to a free one; the user asked for a
// port, so the move is said on the console (stderr), naming both ports.
TEST(VeyraProgram, ATakenHTTPPortIsReportedOnTheConsole) {
    TempDir dir;
    uint16_t taken = 0;
    int holder = sockettest::listenLoopback(&taken);
    ASSERT_GE(holder, 0);
    RunningVeyra veyra(dir, profileText(taken), true);
    ASSERT_TRUE(veyra.started());
    const bool listening = veyra.waitListening();
    int status = -1;
    veyra.terminate(&status);
    ::close(holder);
    ASSERT_TRUE(listening) << veyra.output();
    EXPECT_NE(veyra.http, int(taken));
    const std::string text = veyra.output();
    EXPECT_NE(text.find("HTTP proxy port " + std::to_string(taken) + " is taken; listening on " +
                        std::to_string(veyra.http) + " instead"),
              std::string::npos)
        << text;
}
