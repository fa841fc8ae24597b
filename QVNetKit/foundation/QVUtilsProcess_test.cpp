#include "QVUtilsProcess.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "QVImage.h"

namespace {

namespace fs = std::filesystem;

class Socket {
public:
    Socket(int family, int type) : fd_(socket(family, type | SOCK_CLOEXEC, 0)) {}
    ~Socket() {
        if (fd_ >= 0) close(fd_);
    }
    int fd() const { return fd_; }
    // Binds to the loopback address of the family on an ephemeral port.
    int bindLoopback(int family) {
        sockaddr_storage ss{};
        socklen_t len;
        if (family == AF_INET) {
            auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
            sin->sin_family = AF_INET;
            sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof *sin;
        } else {
            auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
            sin6->sin6_family = AF_INET6;
            sin6->sin6_addr = in6addr_loopback;
            len = sizeof *sin6;
        }
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&ss), len), 0);
        return localPort();
    }
    int localPort() const {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
        return ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                       : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    }

private:
    int fd_;
};

std::string selfExe() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

std::string selfComm() {
    std::ifstream in("/proc/self/comm");
    std::string comm;
    std::getline(in, comm);
    return comm;
}

std::string baseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Keeps a desktop entry for this executable out of the way (empty private
// XDG folders) unless a test writes one.
class QVUtilsProcessTest : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qvproc-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        root_ = tmpl;
        for (const char* name : {"XDG_DATA_HOME", "XDG_DATA_DIRS", "HOME", "LANG", "LC_ALL"}) {
            const char* v = getenv(name);
            saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
        }
        setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
        setenv("XDG_DATA_DIRS", (root_ / "sys").c_str(), 1);
        setenv("HOME", root_.c_str(), 1);
        setenv("LANG", "C", 1);
        unsetenv("LC_ALL");
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    fs::path root_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(QVUtilsProcessTest, FindsThisProcessAsCommandLineProgram) {
    Socket listener(AF_INET, SOCK_STREAM);
    int port = listener.bindLoopback(AF_INET);
    ASSERT_EQ(listen(listener.fd(), 4), 0);

    auto info = QVUtils::localApplicationOfPort(port);
    ASSERT_FALSE(info.empty());
    EXPECT_EQ(info.processIdentifier, getpid());
    EXPECT_EQ(info.processPath, selfExe());
    EXPECT_EQ(info.processName, baseName(selfExe()));
    EXPECT_EQ(info.bundleIdentifier, selfComm());
    EXPECT_FALSE(info.processIcon);
    EXPECT_NE(info.description().find("process_identifier = " + std::to_string(getpid())),
              std::string::npos);

    auto bsd = QVUtils::getBSDProcessOfPort(port);
    ASSERT_TRUE(bsd);
    EXPECT_EQ(bsd->processIdentifier, getpid());
    EXPECT_EQ(bsd->processName, selfComm());
    EXPECT_EQ(bsd->bundleIdentifier, selfComm());
    EXPECT_FALSE(bsd->processPath);
}

TEST_F(QVUtilsProcessTest, AnyTCPSocketCounts) {
    Socket listener6(AF_INET6, SOCK_STREAM);
    int port6 = listener6.bindLoopback(AF_INET6);
    ASSERT_EQ(listen(listener6.fd(), 4), 0);
    EXPECT_EQ(QVUtils::localApplicationOfPort(port6).processIdentifier, getpid());

    // The client end of a loopback connection, by its own local port.
    Socket client(AF_INET6, SOCK_STREAM);
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_addr = in6addr_loopback;
    to.sin6_port = htons(static_cast<uint16_t>(port6));
    ASSERT_EQ(connect(client.fd(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    EXPECT_TRUE(QVUtils::processWithPID(getpid(), client.localPort()));
    EXPECT_EQ(QVUtils::getBSDProcessOfPort(client.localPort())->processIdentifier, getpid());
}

TEST_F(QVUtilsProcessTest, PortsNobodyHolds) {
    for (int64_t port : {int64_t{0}, int64_t{-1}, int64_t{65536}, int64_t{1} << 40}) {
        SCOPED_TRACE(port);
        EXPECT_TRUE(QVUtils::localApplicationOfPort(port).empty());
        EXPECT_FALSE(QVUtils::getBSDProcessOfPort(port));
    }

    // A port this process held a moment ago and let go of, and a UDP port:
    // either nobody holds them or another process does, never this one.
    int closedPort;
    {
        Socket gone(AF_INET, SOCK_STREAM);
        closedPort = gone.bindLoopback(AF_INET);
    }
    Socket udp(AF_INET, SOCK_DGRAM);
    int udpPort = udp.bindLoopback(AF_INET);
    for (int port : {closedPort, udpPort}) {
        auto info = QVUtils::localApplicationOfPort(port);
        EXPECT_NE(info.processIdentifier, std::optional<int64_t>(getpid()));
        EXPECT_FALSE(QVUtils::processWithPID(getpid(), port));
    }
}

TEST_F(QVUtilsProcessTest, ProcessWithPIDAndPaths) {
    Socket listener(AF_INET, SOCK_STREAM);
    int port = listener.bindLoopback(AF_INET);
    ASSERT_EQ(listen(listener.fd(), 1), 0);
    EXPECT_TRUE(QVUtils::processWithPID(getpid(), port));
    EXPECT_FALSE(QVUtils::processWithPID(0, port));
    EXPECT_FALSE(QVUtils::processWithPID(-1, port));
    EXPECT_FALSE(QVUtils::processWithPID(getppid(), port));

    EXPECT_EQ(QVUtils::getPathofPid(getpid()), selfExe());
    EXPECT_FALSE(QVUtils::getPathofPid(0));
    EXPECT_FALSE(QVUtils::getPathofPid(-3));
    EXPECT_FALSE(QVUtils::getPathofPid(int64_t{1} << 40));
}

TEST_F(QVUtilsProcessTest, RunningApplicationGivesItsIdentity) {
    fs::path apps = root_ / "data" / "applications";
    fs::create_directories(apps);
    std::ofstream(apps / "org.veyra.PortTester.desktop")
        << "[Desktop Entry]\nType=Application\nName=Port Tester\nExec=" << selfExe()
        << "\nIcon=port-tester\n";
    fs::path iconPath = root_ / "data" / "icons" / "hicolor" / "32x32" / "apps" / "port-tester.png";
    fs::create_directories(iconPath.parent_path());
    auto png =
        QVImage::imageWithRGBA(32, 32, std::vector<uint8_t>(32 * 32 * 4, 200))->PNGRepresentation();
    std::ofstream(iconPath, std::ios::binary)
        .write(reinterpret_cast<const char*>(png->data()),
               static_cast<std::streamsize>(png->size()));

    Socket listener(AF_INET, SOCK_STREAM);
    int port = listener.bindLoopback(AF_INET);
    ASSERT_EQ(listen(listener.fd(), 1), 0);
    auto info = QVUtils::localApplicationOfPort(port);
    EXPECT_EQ(info.processIdentifier, getpid());
    EXPECT_EQ(info.processName, "Port Tester");
    EXPECT_EQ(info.bundleIdentifier, "org.veyra.PortTester");
    EXPECT_EQ(info.processPath, (apps / "org.veyra.PortTester.desktop").string());
    ASSERT_TRUE(info.processIcon);
    EXPECT_EQ(info.processIcon->width(), 32u);
    EXPECT_NE(info.description().find("process_icon = <QVImage 32x32>"), std::string::npos);
}

// A connected loopback pair: the client's end is what a listener sees.
struct LoopbackPair {
    std::unique_ptr<Socket> listener, client;
    int serverPort = 0, clientPort = 0;
};

// `clientFamily` AF_INET6 with an IPv4 server gives a dual-stack socket
// talking to an IPv4-mapped address.
LoopbackPair connectedPair(int serverFamily, int clientFamily) {
    LoopbackPair pair;
    pair.listener = std::make_unique<Socket>(serverFamily, SOCK_STREAM);
    pair.serverPort = pair.listener->bindLoopback(serverFamily);
    EXPECT_EQ(listen(pair.listener->fd(), 4), 0);
    pair.client = std::make_unique<Socket>(clientFamily, SOCK_STREAM);
    sockaddr_storage to{};
    socklen_t len;
    if (clientFamily == AF_INET) {
        auto* sin = reinterpret_cast<sockaddr_in*>(&to);
        sin->sin_family = AF_INET;
        sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sin->sin_port = htons(static_cast<uint16_t>(pair.serverPort));
        len = sizeof *sin;
    } else {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&to);
        sin6->sin6_family = AF_INET6;
        if (serverFamily == AF_INET6) {
            sin6->sin6_addr = in6addr_loopback;
        } else {
            inet_pton(AF_INET6, "::ffff:127.0.0.1", &sin6->sin6_addr);
        }
        sin6->sin6_port = htons(static_cast<uint16_t>(pair.serverPort));
        len = sizeof *sin6;
    }
    EXPECT_EQ(connect(pair.client->fd(), reinterpret_cast<sockaddr*>(&to), len), 0);
    pair.clientPort = pair.client->localPort();
    return pair;
}

TEST_F(QVUtilsProcessTest, ConnectionLookupFindsTheClientsProcess) {
    struct Case {
        const char* name;
        int serverFamily, clientFamily;
        const char *clientIP, *serverIP;
    };
    const Case cases[] = {
        {"IPv4", AF_INET, AF_INET, "127.0.0.1", "127.0.0.1"},
        {"IPv6", AF_INET6, AF_INET6, "::1", "::1"},
        {"IPv6 bracketed", AF_INET6, AF_INET6, "[::1]", "[::1]"},
        {"dual-stack client to IPv4", AF_INET, AF_INET6, "::ffff:127.0.0.1", "127.0.0.1"},
        {"localhost", AF_INET, AF_INET, "localhost", "127.0.0.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto pair = connectedPair(c.serverFamily, c.clientFamily);
        const uint64_t before = QVConnectionProcess::lookupCount();
        auto found =
            QVConnectionProcess::process(c.clientIP, pair.clientPort, c.serverIP, pair.serverPort);
        EXPECT_EQ(QVConnectionProcess::lookupCount(), before + 1);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->processIdentifier, getpid());
        EXPECT_EQ(found->processName, selfComm());

        auto info = QVConnectionProcess::localApplication(c.clientIP, pair.clientPort, c.serverIP,
                                                          pair.serverPort);
        EXPECT_EQ(info.processIdentifier, getpid());
        EXPECT_EQ(info.processPath, selfExe());
        EXPECT_EQ(info.processName, baseName(selfExe()));

        // The same ports the other way round name the server's end, still
        // in the accept queue and so held by no descriptor; the wrong
        // protocol and a neighbouring port name no socket at all.
        EXPECT_FALSE(
            QVConnectionProcess::process(c.serverIP, pair.serverPort, c.clientIP, pair.clientPort));
        EXPECT_FALSE(QVConnectionProcess::process(c.clientIP, pair.clientPort, c.serverIP,
                                                  pair.serverPort, /*udp=*/true));
        EXPECT_FALSE(QVConnectionProcess::process(c.clientIP, pair.clientPort, c.serverIP,
                                                  pair.serverPort == 65535 ? 1 : pair.serverPort + 1));
    }
}

TEST_F(QVUtilsProcessTest, ConnectionLookupNamesTheOwnerNotTheCaller) {
    auto pair = connectedPair(AF_INET, AF_INET);
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child keeps the client socket; the parent drops its copy.
        char byte = 0;
        (void)!write(ready[1], &byte, 1);
        (void)!read(release[0], &byte, 1);
        _exit(0);
    }
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    pair.client.reset();
    auto found = QVConnectionProcess::process("127.0.0.1", pair.clientPort, "127.0.0.1",
                                              pair.serverPort);
    ASSERT_EQ(write(release[1], &byte, 1), 1);
    int status = 0;
    waitpid(child, &status, 0);
    for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->processIdentifier, child);
}

TEST_F(QVUtilsProcessTest, ConnectionLookupRejectsBadAddresses) {
    auto pair = connectedPair(AF_INET, AF_INET);
    struct Case {
        const char *clientIP, *serverIP;
        int64_t clientPort, serverPort;
    };
    const Case cases[] = {
        {"", "127.0.0.1", pair.clientPort, pair.serverPort},
        {"127.0.0.1", "not-an-address", pair.clientPort, pair.serverPort},
        {"127.0.0.1", "::1", pair.clientPort, pair.serverPort},
        {"127.0.0.1", "127.0.0.1", 0, pair.serverPort},
        {"127.0.0.1", "127.0.0.1", pair.clientPort, 65536},
        {"127.0.0.1", "127.0.0.1", -1, int64_t{1} << 40},
        {"127.0.0.1\n", "127.0.0.1", pair.clientPort, pair.serverPort},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.clientIP) + " " + c.serverIP);
        EXPECT_FALSE(
            QVConnectionProcess::process(c.clientIP, c.clientPort, c.serverIP, c.serverPort));
        EXPECT_TRUE(QVConnectionProcess::localApplication(c.clientIP, c.clientPort, c.serverIP,
                                                          c.serverPort)
                        .empty());
    }
}

}  // namespace
