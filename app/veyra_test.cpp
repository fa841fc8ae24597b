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

// The program on a profile of the test's folder, its run folders under $HOME
// and its defaults under $XDG_CONFIG_HOME, both inside that folder too.
pid_t spawnVeyra(const TempDir& dir, const std::string& profile, const std::string& log) {
    return sockettest::spawnProgram(
        {"env", "HOME=" + dir.path(), "XDG_CONFIG_HOME=" + dir.file("config"), VEYRA_PROGRAM,
         "--profile", dir.file(profile)},
        log);
}

// SIGTERM, then its exit within 30 s (killed past that); false when it had to be killed.
bool terminateVeyra(pid_t pid, int* status) {
    ::kill(pid, SIGTERM);
    if (sockettest::waitUntil([&] { return ::waitpid(pid, status, WNOHANG) == pid; },
                              std::chrono::seconds(30)))
        return true;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, status, 0);
    return false;
}

}  // namespace

TEST(VeyraProgram, ServesCurlThroughBothListenersReloadsOnHangupAndStopsOnTerm) {
    TempDir dir;
    auto web = httptest::scriptedServer(
        "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
        std::to_string(strlen(kPage)) + "\r\nConnection: close\r\n\r\n" + kPage);
    {
        std::ofstream profile(dir.file("test.conf"));
        profile << "[General]\nloglevel = notify\ninterface = 127.0.0.1\nport = 0\n"
                   "socks-interface = 127.0.0.1\nsocks-port = 0\ndns-server = 127.0.0.1\n"
                   "\n[Rule]\nFINAL,DIRECT\n";
    }
    std::string log = dir.file("veyra.log");
    pid_t pid = spawnVeyra(dir, "test.conf", log);
    ASSERT_GT(pid, 0);
    int http = 0, socks = 0;
    bool listening = sockettest::waitUntil(
        [&] { return listeningPorts(readAll(log), 0, &http, &socks); }, 30000ms);
    if (!listening) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        FAIL() << readAll(log);
    }
    std::string url = "http://127.0.0.1:" + std::to_string(web->port()) + "/index.html";
    EXPECT_EQ(curl(dir, {"-x", "http://127.0.0.1:" + std::to_string(http)}, url), kPage);
    EXPECT_EQ(curl(dir, {"--socks5-hostname", "127.0.0.1:" + std::to_string(socks)}, url), kPage);

    // SIGHUP reads the profile again; the listeners stay where they were.
    ::kill(pid, SIGHUP);
    int httpAfter = 0, socksAfter = 0;
    EXPECT_TRUE(sockettest::waitUntil(
        [&] { return listeningPorts(readAll(log), 1, &httpAfter, &socksAfter); }, 30000ms));
    EXPECT_EQ(httpAfter, http);
    EXPECT_EQ(socksAfter, socks);
    EXPECT_EQ(curl(dir, {"-x", "http://127.0.0.1:" + std::to_string(http)}, url), kPage);

    int status = -1;
    ASSERT_TRUE(terminateVeyra(pid, &status)) << readAll(log);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(readAll(log).find("Veyra stopped"), std::string::npos);
    EXPECT_FALSE(sockettest::canConnect(uint16_t(http)));
}

// A request for the program's own listener is answered at once instead of
// going round through the listener until the client leaves.
TEST(VeyraProgram, RequestsForItsOwnListenersAreRefusedAsLoops) {
    TempDir dir;
    auto web = httptest::scriptedServer(
        "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
        std::to_string(strlen(kPage)) + "\r\nConnection: close\r\n\r\n" + kPage);
    {
        std::ofstream profile(dir.file("test.conf"));
        profile << "[General]\nloglevel = notify\ninterface = 127.0.0.1\nport = 0\n"
                   "socks-interface = 127.0.0.1\nsocks-port = 0\ndns-server = 127.0.0.1\n"
                   "\n[Rule]\nFINAL,DIRECT\n";
    }
    std::string log = dir.file("veyra.log");
    pid_t pid = spawnVeyra(dir, "test.conf", log);
    ASSERT_GT(pid, 0);
    int http = 0, socks = 0;
    if (!sockettest::waitUntil([&] { return listeningPorts(readAll(log), 0, &http, &socks); },
                               30000ms)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        FAIL() << readAll(log);
    }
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
    ASSERT_TRUE(terminateVeyra(pid, &status)) << readAll(log);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(readAll(log).find("own listeners"), std::string::npos) << readAll(log);
}

TEST(VeyraProgram, AnUnreadableProfileEndsTheProgramWithAnError) {
    TempDir dir;
    std::string log = dir.file("veyra.log");
    int status = sockettest::runProgram(
        {"env", "HOME=" + dir.path(), VEYRA_PROGRAM, "--profile", dir.file("missing.conf")}, log);
    EXPECT_EQ(status, 1);
    EXPECT_NE(readAll(log).find("Cannot read profile"), std::string::npos);
}

TEST(VeyraProgram, ErrorLinesOfTheProfileAreListedWithTheirLineNumbers) {
    TempDir dir;
    {
        std::ofstream profile(dir.file("bad.conf"));
        profile << "[General]\ninterface = 127.0.0.1\nport = 0\nsocks-interface = 127.0.0.1\n"
                   "socks-port = 0\ndns-server = 127.0.0.1\n\n[Rule]\nDOMAIN-FOO,x,DIRECT\n"
                   "FINAL,DIRECT\n";
    }
    std::string log = dir.file("veyra.log");
    pid_t pid = spawnVeyra(dir, "bad.conf", log);
    ASSERT_GT(pid, 0);
    int http = 0, socks = 0;
    EXPECT_TRUE(sockettest::waitUntil(
        [&] { return listeningPorts(readAll(log), 0, &http, &socks); }, 30000ms));
    int status = -1;
    EXPECT_TRUE(terminateVeyra(pid, &status));
    const std::string text = readAll(log);
    EXPECT_NE(text.find("1 error lines"), std::string::npos) << text;
    EXPECT_NE(text.find("line 9: "), std::string::npos) << text;
}

// A listener whose port is taken moves to a free one; the user asked for a
// port, so the move is said on the console (stderr), naming both ports.
TEST(VeyraProgram, ATakenHTTPPortIsReportedOnTheConsole) {
    TempDir dir;
    uint16_t taken = 0;
    int holder = sockettest::listenLoopback(&taken);
    ASSERT_GE(holder, 0);
    {
        std::ofstream profile(dir.file("test.conf"));
        profile << "[General]\nloglevel = notify\ninterface = 127.0.0.1\nport = " << taken
                << "\nsocks-interface = 127.0.0.1\nsocks-port = 0\ndns-server = 127.0.0.1\n"
                   "\n[Rule]\nFINAL,DIRECT\n";
    }
    // Only the program's stderr reaches the file.
    std::string err = dir.file("veyra.err");
    pid_t pid = sockettest::spawnProgram(
        {"sh", "-c", "exec \"$@\" >/dev/null", "sh", "env", "HOME=" + dir.path(),
         "XDG_CONFIG_HOME=" + dir.file("config"), VEYRA_PROGRAM, "--profile",
         dir.file("test.conf")},
        err);
    ASSERT_GT(pid, 0);
    int http = 0, socks = 0;
    const bool listening = sockettest::waitUntil(
        [&] { return listeningPorts(readAll(err), 0, &http, &socks); }, 30000ms);
    int status = -1;
    terminateVeyra(pid, &status);
    ::close(holder);
    ASSERT_TRUE(listening) << readAll(err);
    EXPECT_NE(http, int(taken));
    const std::string text = readAll(err);
    EXPECT_NE(text.find("HTTP proxy port " + std::to_string(taken) + " is taken; listening on " +
                        std::to_string(http) + " instead"),
              std::string::npos)
        << text;
}
