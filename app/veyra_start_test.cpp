// Starting the program, as users do, beside runs already going and with
// profiles that have bad lines: a start never takes a live run's folder, and
// a profile a reload would refuse is refused at start too.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "SocketTestPeers.h"

using namespace std::chrono_literals;
using sockettest::TempDir;
namespace fs = std::filesystem;

namespace {

const char* kProfile =
    "[General]\nloglevel = notify\ninterface = 127.0.0.1\nport = 0\n"
    "socks-interface = 127.0.0.1\nsocks-port = 0\ndns-server = 127.0.0.1\n"
    "\n[Rule]\nFINAL,DIRECT\n";

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The n-th "Listening:" line's HTTP port, 0 when there is none yet.
int listeningPort(const std::string& output, size_t nth = 0) {
    static const std::regex line(R"(Listening: HTTP proxy on 127\.0\.0\.1:(\d+), SOCKS5)");
    size_t seen = 0;
    for (auto it = std::sregex_iterator(output.begin(), output.end(), line);
         it != std::sregex_iterator(); ++it)
        if (seen++ == nth) return std::stoi((*it)[1]);
    return 0;
}

// The program on a profile, its home (run folders) and defaults (the run
// history) in `home`, shared by every run of a test as by a user's runs.
// Only its standard error reaches `output`.
pid_t spawnVeyra(const std::string& home, const std::string& profile, const std::string& output) {
    return sockettest::spawnProgram(
        {"sh", "-c", "exec \"$@\" >/dev/null", "sh", "env", "HOME=" + home,
         "XDG_CONFIG_HOME=" + home + "/config", VEYRA_PROGRAM, "--profile", profile},
        output);
}

bool waitListening(const std::string& output, size_t nth = 0) {
    return sockettest::waitUntil([&] { return listeningPort(readAll(output), nth) != 0; }, 30000ms);
}

// SIGTERM and its exit status; killed (and -1) when it has not ended in 30 s.
int terminateVeyra(pid_t pid) {
    ::kill(pid, SIGTERM);
    int status = 0;
    if (sockettest::waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 30000ms))
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
}

std::vector<fs::path> runFolders(const fs::path& share) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(share, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_directory() && it->path().filename().string().front() != '.')
            out.push_back(it->path());
    return out;
}

std::optional<fs::path> fileEndingWith(const fs::path& folder, const std::string& suffix) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename();
        if (name.size() >= suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            return it->path();
    }
    return std::nullopt;
}

}  // namespace

// Instance A runs while twelve short runs start and stop beside it, each
// trimming the history to its last ten runs. A's folder, log and record
// database stay, nobody calls A unclean, and A still stops cleanly, writing
// its last lines to the log it had all along.
TEST(VeyraStart, ALiveRunKeepsItsFolderThroughTwelveOtherStarts) {
    TempDir home;
    const std::string profile = home.file("test.conf");
    writeFile(profile, kProfile);
    const fs::path share = fs::path(home.path()) / "Veyra" / "Share";

    const std::string outputA = home.file("a.err");
    pid_t a = spawnVeyra(home.path(), profile, outputA);
    ASSERT_GT(a, 0);
    if (!waitListening(outputA)) {
        ::kill(a, SIGKILL);
        ::waitpid(a, nullptr, 0);
        FAIL() << readAll(outputA);
    }
    const int portA = listeningPort(readAll(outputA));
    auto folders = runFolders(share);
    ASSERT_EQ(folders.size(), 1u);
    const fs::path folderA = folders[0];
    ASSERT_TRUE(fs::exists(folderA / "tunnel.db"));

    for (int i = 0; i < 12; ++i) {
        const std::string output = home.file("run" + std::to_string(i) + ".err");
        pid_t pid = spawnVeyra(home.path(), profile, output);
        ASSERT_GT(pid, 0);
        const bool listening = waitListening(output);
        EXPECT_EQ(terminateVeyra(pid), 0) << output;
        ASSERT_TRUE(listening) << readAll(output);
        const std::string text = readAll(output);
        EXPECT_EQ(text.find("ended without a clean stop"), std::string::npos) << i << ": " << text;
    }

    EXPECT_EQ(::waitpid(a, nullptr, WNOHANG), 0) << "A ended early: " << readAll(outputA);
    EXPECT_TRUE(sockettest::canConnect(uint16_t(portA)));
    EXPECT_TRUE(fs::is_directory(folderA));
    // The record database is still an SQLite file where A left it.
    EXPECT_EQ(readAll((folderA / "tunnel.db").string()).substr(0, 15), "SQLite format 3");
    // The short runs' folders were trimmed to the history's ten, A's beside them.
    EXPECT_LE(runFolders(share).size(), 11u);

    ASSERT_EQ(terminateVeyra(a), 0) << readAll(outputA);
    // A's log, written to the end where it was opened at A's start.
    auto logA = fileEndingWith(folderA, ".log");
    ASSERT_TRUE(logA) << folderA;
    const std::string logText = readAll(logA->string());
    EXPECT_NE(logText.find("Runtime initialized"), std::string::npos) << logText;
    EXPECT_NE(logText.find("Stopping"), std::string::npos) << logText;
    EXPECT_EQ(readAll(outputA).find("ended without a clean stop"), std::string::npos);

    // Every run stopped cleanly: the next start finds nothing to report.
    const std::string last = home.file("last.err");
    pid_t pid = spawnVeyra(home.path(), profile, last);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(waitListening(last)) << readAll(last);
    EXPECT_EQ(terminateVeyra(pid), 0);
    EXPECT_EQ(readAll(last).find("ended without a clean stop"), std::string::npos) << readAll(last);
}

// A run killed outright is still told about by the next start: the lock only
// spares runs that are alive.
TEST(VeyraStart, AKilledRunIsReportedByTheNextStart) {
    TempDir home;
    const std::string profile = home.file("test.conf");
    writeFile(profile, kProfile);
    const std::string first = home.file("first.err");
    pid_t pid = spawnVeyra(home.path(), profile, first);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(waitListening(first)) << readAll(first);
    // sh exec'd env, which exec'd the program: the PID is the program's.
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);

    const std::string second = home.file("second.err");
    pid = spawnVeyra(home.path(), profile, second);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(waitListening(second)) << readAll(second);
    EXPECT_EQ(terminateVeyra(pid), 0);
    EXPECT_NE(readAll(second).find("Previous run ended without a clean stop"), std::string::npos)
        << readAll(second);
}

// A mistyped policy type and a mistyped rule type: a reload refuses such a
// profile, and so does a start. Each bad line is listed with its number and
// reason; the program ends with status 1 and nothing listens.
TEST(VeyraStart, AProfileAReloadWouldRefuseIsRefusedAtStart) {
    TempDir home;
    const uint16_t http = sockettest::freePort();
    const uint16_t socks = sockettest::freePort();
    ASSERT_NE(http, socks);
    const std::string general =
        "[General]\nloglevel = notify\ninterface = 127.0.0.1\nport = " + std::to_string(http) +
        "\nsocks-interface = 127.0.0.1\nsocks-port = " + std::to_string(socks) +
        "\ndns-server = 127.0.0.1\n\n";
    // Lines 10 and 13 are bad; the password must not reach the console.
    const std::string bad = general +
                            "[Proxy]\nP = vmes, 127.0.0.1, 443, username=u, password=hunter2pw\n\n"
                            "[Rule]\nDOMAN-SUFFIX,example.test,DIRECT\nFINAL,DIRECT\n";
    const std::string profile = home.file("bad.conf");
    writeFile(profile, bad);

    const std::string output = home.file("veyra.err");
    EXPECT_EQ(sockettest::runProgram(
                  {"sh", "-c", "exec \"$@\" >/dev/null", "sh", "env", "HOME=" + home.path(),
                   "XDG_CONFIG_HOME=" + home.file("config"), VEYRA_PROGRAM, "--profile", profile},
                  output),
              1);
    const std::string text = readAll(output);
    EXPECT_NE(text.find("line 10: Unsupported policy type: 'vmes'"), std::string::npos) << text;
    EXPECT_NE(text.find("line 13: Rule entry has an unknown type: 'DOMAN-SUFFIX'"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("refused"), std::string::npos) << text;
    EXPECT_EQ(text.find("hunter2pw"), std::string::npos) << text;
    EXPECT_EQ(text.find("Listening:"), std::string::npos) << text;
    EXPECT_FALSE(sockettest::canConnect(http));
    EXPECT_FALSE(sockettest::canConnect(socks));
    // No run was made.
    EXPECT_TRUE(runFolders(fs::path(home.path()) / "Veyra" / "Share").empty());

    // The same profile given to a running program by SIGHUP is refused the
    // same way, and the program goes on with what it ran.
    const std::string good = home.file("good.conf");
    writeFile(good, general + "[Rule]\nFINAL,DIRECT\n");
    const std::string running = home.file("running.err");
    pid_t pid = spawnVeyra(home.path(), good, running);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(waitListening(running)) << readAll(running);
    writeFile(good, bad);
    ::kill(pid, SIGHUP);
    EXPECT_TRUE(sockettest::waitUntil(
        [&] { return readAll(running).find("reload rejected") != std::string::npos; }, 30000ms))
        << readAll(running);
    EXPECT_TRUE(sockettest::canConnect(uint16_t(listeningPort(readAll(running)))));
    EXPECT_EQ(terminateVeyra(pid), 0);
    EXPECT_NE(readAll(running).find("line 10: Unsupported policy type: 'vmes'"), std::string::npos);
}

// Notices are not errors: a profile whose only problem is a key the program
// does not know starts, and the notice names the line.
TEST(VeyraStart, AProfileWithOnlyNoticesStartsAndNamesTheirLines) {
    TempDir home;
    const std::string profile = home.file("notices.conf");
    writeFile(profile,
              "[General]\nloglevel = notify\ninterface = 127.0.0.1\nport = 0\n"
              "socks-interface = 127.0.0.1\nsocks-port = 0\ndns-server = 127.0.0.1\n"
              "fancy-unknown-key = 1\n\n[Rule]\nFINAL,DIRECT\n");
    const std::string output = home.file("veyra.err");
    pid_t pid = spawnVeyra(home.path(), profile, output);
    ASSERT_GT(pid, 0);
    const bool listening = waitListening(output);
    EXPECT_EQ(terminateVeyra(pid), 0);
    const std::string text = readAll(output);
    EXPECT_TRUE(listening) << text;
    EXPECT_NE(text.find("line 8: General ignored unsupported key: fancy-unknown-key"),
              std::string::npos)
        << text;
}

// The profiles the project ships and its benches use still start.
TEST(VeyraStart, ShippedProfilesStart) {
    TempDir home;
    // The shipped default as written, but for its listeners (free ports, so
    // it runs beside anything else on the machine) and its resolver (no test
    // asks the system's).
    std::string text = readAll(std::string(VEYRA_SOURCE_DIR) + "/profiles/default.conf");
    ASSERT_FALSE(text.empty());
    std::istringstream in(text);
    text.clear();
    for (std::string line; std::getline(in, line);) {
        for (const char* key : {"port", "socks-port", "dns-server"}) {
            std::string k(key);
            if (line.rfind(k + " ", 0) == 0 || line.rfind(k + "=", 0) == 0)
                line = k + (k == "dns-server" ? " = 127.0.0.1" : " = 0");
        }
        text += line + "\n";
    }
    const std::string profile = home.file("default.conf");
    writeFile(profile, text);
    const std::string output = home.file("veyra.err");
    pid_t pid = spawnVeyra(home.path(), profile, output);
    ASSERT_GT(pid, 0);
    const bool listening = waitListening(output);
    EXPECT_EQ(terminateVeyra(pid), 0);
    EXPECT_TRUE(listening) << readAll(output);
}
