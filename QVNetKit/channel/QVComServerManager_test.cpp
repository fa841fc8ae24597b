#include "QVComServerManager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "QVComServerSession.h"
#include "QVLogTestSupport.h"
#include "SocketTestPeers.h"

using namespace sockettest;

namespace {

ino_t inodeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

}  // namespace

TEST(QVComServerManager, LoopbackHosts) {
    struct Case {
        const char* host;
        bool loopback;
    };
    const Case cases[] = {
        {"", true},          {"127.0.0.1", true},   {"127.255.255.254", true},
        {"::1", true},       {"[::1]", true},       {"localhost", true},
        {"LocalHost", true}, {"127.1", false},      {"127.0.0.256", false},
        {"0.0.0.0", false},  {"::", false},         {"10.0.0.1", false},
        {"[]", false},       {"localhost.", false}, {"127.0.0.1 ", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(QVComServerManager::isLoopbackHost(c.host), c.loopback) << c.host;
}

TEST(QVComServerManager, RemoteCheck) {
    struct Case {
        const char* host;
        int64_t port;
        const char* password;
        bool allowed;
        const char* reason;
    };
    const Case cases[] = {
        {"127.0.0.1", 0, "x", false,
         "COM remote listener 127.0.0.1:0 is invalid; set a valid external-access port."},
        {"", -1, "x", false, "COM remote listener 127.0.0.1:-1 is invalid"},
        {"0.0.0.0", 6170, "", false,
         "COM remote listener 0.0.0.0:6170 requires an explicit non-default external-access "
         "password"},
        {"0.0.0.0", 6170, QV_COM_DEFAULT_PASSWORD, false,
         "must not rely on the compiled default password."},
        {"0.0.0.0", 6170, "other", true, ""},
        {"127.0.0.1", 6170, "", true, ""},
        {"localhost", 6170, QV_COM_DEFAULT_PASSWORD, true, ""},
        {"127.0.0.1", 65536, "", false, "is invalid"},
    };
    for (const auto& c : cases) {
        std::string reason;
        EXPECT_EQ(
            QVComServerManager::canStartRemoteWithAddress(c.host, c.port, c.password, &reason),
            c.allowed)
            << c.host << ":" << c.port;
        EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    }
}

TEST(QVComServerManager, ReloadWithoutAPortStartsNothing) {
    auto& manager = QVComServerManager::sharedInstance();
    qv::test::LogCapture log;
    manager.reloadExternalAccess(std::string("http://username:pw@127.0.0.1"), std::nullopt);
    EXPECT_FALSE(manager.remoteEnabled());
    EXPECT_TRUE(log.contains("COM remote listener configuration rejected"));
    EXPECT_TRUE(log.contains("COM remote listener 127.0.0.1:0 is invalid"));
    EXPECT_FALSE(log.contains("pw@"));
}

TEST(QVComServerManager, ReloadStartsAndStopsTheRemoteListener) {
    auto& manager = QVComServerManager::sharedInstance();
    manager.reloadExternalAccess(std::string("http://username:pw-xyz@127.0.0.1:0"), std::nullopt);
    EXPECT_FALSE(manager.remoteEnabled());
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(fd);
    const int port = ntohs(a.sin_port);
    manager.reloadExternalAccess("http://username:pw-xyz@127.0.0.1:" + std::to_string(port),
                                 std::nullopt);
    EXPECT_TRUE(manager.remoteEnabled());
    EXPECT_EQ(manager.remoteListenPort(), port);
    manager.reloadExternalAccess(std::nullopt, std::nullopt);
    EXPECT_FALSE(manager.remoteEnabled());
}

TEST(QVComServerManager, LocalListenerPaths) {
    auto& manager = QVComServerManager::sharedInstance();
    TempDir dir;
    const std::string first = dir.file("db.connect");
    manager.startLocalWithSocketPath(first);
    ASSERT_EQ(manager.localUrlString(), first);
    const ino_t inode = inodeOf(first);
    ASSERT_NE(inode, 0u);
    // Same path: the listener is kept and the path is not unlinked again.
    manager.startLocalWithSocketPath(first);
    EXPECT_EQ(inodeOf(first), inode);

    // A new path moves the listener.
    const std::string second = dir.file("other.connect");
    manager.startLocalWithSocketPath(second);
    EXPECT_EQ(manager.localUrlString(), second);
    struct stat st {};
    ASSERT_EQ(::lstat(second.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));

    // A stale regular file is replaced; a directory is refused.
    manager.terminate();
    const std::string stale = dir.file("stale.connect");
    { std::ofstream(stale) << "x"; }
    manager.startLocalWithSocketPath(stale);
    ASSERT_EQ(::lstat(stale.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    manager.terminate();
    const std::string folder = dir.file("folder");
    std::filesystem::create_directory(folder);
    qv::test::LogCapture log;
    manager.startLocalWithSocketPath(folder);
    EXPECT_TRUE(log.contains("Refusing to unlink non-socket path"));
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    manager.terminate();
}

TEST(QVComServerManager, AFailedListenIsNotReportedOpenAndIsRetried) {
    auto& manager = QVComServerManager::sharedInstance();
    // A port that is taken.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    {
        qv::test::LogCapture log;
        manager.startWithAddress("127.0.0.1", ntohs(a.sin_port), "pw-taken");
        EXPECT_TRUE(log.contains("COM socket listener failed"));
        EXPECT_FALSE(log.contains("pw-taken"));
    }
    EXPECT_FALSE(manager.remoteEnabled());
    ::close(fd);

    // A local path in a folder that does not exist fails; once the folder
    // is there, the same path listens.
    TempDir dir;
    const std::string path = dir.file("later/db.connect");
    {
        qv::test::LogCapture log;
        manager.startLocalWithSocketPath(path);
        EXPECT_TRUE(log.contains("Local communication listener failed"));
    }
    std::filesystem::create_directory(dir.file("later"));
    manager.startLocalWithSocketPath(path);
    EXPECT_EQ(manager.localUrlString(), path);
    manager.terminate();
}
