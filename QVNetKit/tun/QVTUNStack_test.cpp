#include "QVTUNStack.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "QVLogTestSupport.h"
#include "QVPCBTCPSocket.h"
#include "QVTUNAcceptTesting.h"
#include "QVTUNManager.h"
#include "TunNamespaceFixture.h"

namespace {

using tuntest::TunNamespaceFixture;

QVTUNManager& manager() { return QVTUNManager::sharedInstance(); }

// Stops the stack and starts it again with `ipv6`, once the teardown ran.
void restartStack(bool ipv6) {
    manager().stop();
    manager().setIPv6Enabled(ipv6);
    manager().start();
}

struct ClientResult {
    int connectError = -1;  // 0: connect() returned success
    int readError = 0;      // errno of the first failed read or write after it
    uint16_t localPort = 0;
    // The stack answered the handshake and then reset the connection. The
    // reset may beat connect() back to the client thread, which then reports
    // it in place of success.
    bool reset() const {
        if (connectError == ECONNRESET) return true;
        return connectError == 0 && (readError == ECONNRESET || readError == EPIPE);
    }
    std::string describe() const {
        return std::string("connect: ") + std::strerror(connectError) +
               ", then: " + std::strerror(readError);
    }
};

sockaddr_storage socketAddress(int family, const char* address, uint16_t port, socklen_t& length) {
    sockaddr_storage storage{};
    if (family == AF_INET) {
        auto* sin = reinterpret_cast<sockaddr_in*>(&storage);
        sin->sin_family = AF_INET;
        sin->sin_port = htons(port);
        ::inet_pton(AF_INET, address, &sin->sin_addr);
        length = sizeof *sin;
    } else {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&storage);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(port);
        ::inet_pton(AF_INET6, address, &sin6->sin6_addr);
        length = sizeof *sin6;
    }
    return storage;
}

// A kernel TCP client inside the namespace connects from the device's own
// address to `address`:`port` through the TUN device, then reads until the
// connection ends. Socket time-outs bound every wait, so a broken stack
// fails the test instead of hanging it.
ClientResult connectThroughTUN(TunNamespaceFixture& tun, int family, const char* address,
                               uint16_t port) {
    ClientResult result;
    const int fd = tun.socketInNamespace(family, SOCK_STREAM);
    if (fd < 0) {
        result.connectError = errno;
        return result;
    }
    const timeval bound{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    socklen_t length = 0;
    // Bound first, so that the port is known even when the reset comes
    // before connect() returns.
    auto local = socketAddress(
        family,
        family == AF_INET ? TunNamespaceFixture::kDeviceIPv4 : TunNamespaceFixture::kDeviceIPv6, 0,
        length);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), length) != 0) {
        result.connectError = errno;
        ::close(fd);
        return result;
    }
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    result.localPort =
        ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&local)->sin_port
                                : reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
    auto remote = socketAddress(family, address, port, length);
    result.connectError =
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), length) == 0 ? 0 : errno;
    if (result.connectError == 0) {
        char byte = 0;
        const ssize_t n = ::recv(fd, &byte, 1, 0);
        if (n < 0) {
            result.readError = errno;
        } else if (::send(fd, "x", 1, MSG_NOSIGNAL) < 0 || ::send(fd, "x", 1, MSG_NOSIGNAL) < 0) {
            result.readError = errno;
        }
    }
    ::close(fd);
    return result;
}

class TUNStackTest : public ::testing::Test {
protected:
    // Accepted connections come to the test, which resets each at once, while
    // it is handed over: none becomes an engine connection that would dial
    // out of the machine.
    void SetUp() override {
        restartStack(true);
        const std::string why = tun_.start(manager());
        if (!why.empty()) GTEST_SKIP() << why;
        QVTUNManager::performOnLwipQueueSync([] {
            QVTUNAcceptTesting::setSocketHandler(
                [](std::shared_ptr<QVPCBTCPSocket> socket) { socket->abortWithReset(); });
        });
    }
    void TearDown() override {
        tun_.stop();
        QVTUNManager::performOnLwipQueueSync([] {
            QVTUNAcceptTesting::setSocketHandler(nullptr);
            manager().setActivePCBCountForTesting(0);
        });
    }
    TunNamespaceFixture tun_;
};

}  // namespace

TEST_F(TUNStackTest, AcceptsTCPToAnyDestinationOfEitherFamily) {
    struct Case {
        int family;
        const char* address;
        const char* acceptLine;
        const char* remote;
    };
    const Case cases[] = {
        {AF_INET, "203.0.113.9", "[ACCEPT] ipv4 err=0", TunNamespaceFixture::kDeviceIPv4},
        // lwIP writes IPv6 addresses in capitals.
        {AF_INET6, "2001:DB8::9", "[ACCEPT] ipv6 err=0", "FD00:5E::1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        qv::test::LogCapture log;
        const auto result = connectThroughTUN(tun_, c.family, c.address, 8080);
        EXPECT_TRUE(result.reset()) << result.describe();
        // The accepted connection's local end is where the client connected.
        const std::string local = std::string(" local=") + c.address + ":8080";
        const std::string remote =
            std::string(" remote=") + c.remote + ":" + std::to_string(result.localPort);
        EXPECT_TRUE(log.contains(c.acceptLine));
        EXPECT_TRUE(log.contains(remote + local)) << remote + local;
    }
    EXPECT_GT(tun_.packetsRead(), 0u);
}

TEST_F(TUNStackTest, ConnectionBeyondTheLimitIsReset) {
    QVTUNManager::performOnLwipQueueSync(
        [] { manager().setActivePCBCountForTesting(QVTUNManager::kActivePCBLimit); });
    struct Case {
        int family;
        const char* address;
        const char* line;
    };
    const Case cases[] = {
        {AF_INET, "203.0.113.10", "PCB count limit reached, rejecting new connection"},
        {AF_INET6, "2001:DB8::10", "PCB count limit reached (IPv6), rejecting new connection"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        qv::test::LogCapture log;
        const auto result = connectThroughTUN(tun_, c.family, c.address, 443);
        EXPECT_TRUE(result.reset()) << result.describe();
        EXPECT_TRUE(log.contains(c.line));
        EXPECT_FALSE(log.contains(std::string("local=") + c.address));
        uint64_t count = 0;
        QVTUNManager::performOnLwipQueueSync([&] { count = manager().activePCBCount(); });
        EXPECT_EQ(count, QVTUNManager::kActivePCBLimit);
    }
    // One below the limit, a connection is taken again.
    QVTUNManager::performOnLwipQueueSync(
        [] { manager().setActivePCBCountForTesting(QVTUNManager::kActivePCBLimit - 1); });
    qv::test::LogCapture log;
    const auto result = connectThroughTUN(tun_, AF_INET, "203.0.113.11", 443);
    EXPECT_TRUE(result.reset()) << result.describe();
    EXPECT_TRUE(log.contains("local=203.0.113.11:443"));
}

TEST_F(TUNStackTest, WithoutIPv6ThereIsNoIPv6Listener) {
    tun_.stop();
    restartStack(false);
    bool ipv4 = false;
    bool ipv6 = true;
    QVTUNManager::performOnLwipQueueSync([&] {
        ipv4 = QVTUNStack::ipv4ListenerPresent();
        ipv6 = QVTUNStack::ipv6ListenerPresent();
    });
    EXPECT_TRUE(ipv4);
    EXPECT_FALSE(ipv6);
    EXPECT_EQ(manager().debugResourceStats().at("pcbListen"), 1);
    // IPv4 still works.
    ASSERT_TRUE(tun_.start(manager()).empty());
    qv::test::LogCapture log;
    const auto result = connectThroughTUN(tun_, AF_INET, "203.0.113.12", 80);
    EXPECT_TRUE(result.reset()) << result.describe();
    EXPECT_TRUE(log.contains("local=203.0.113.12:80"));
}

TEST_F(TUNStackTest, SecondStartUpWarnsAndChangesNothing) {
    qv::test::LogCapture log;
    const auto before = manager().debugResourceStats().at("pcbListen");
    QVTUNManager::performOnLwipQueueSync([] { QVTUNStack::startLwip(true); });
    EXPECT_TRUE(
        log.contains("TUN lwIP netif is already initialized, skipping duplicate initialization"));
    EXPECT_EQ(manager().debugResourceStats().at("pcbListen"), before);
    bool initialized = false;
    QVTUNManager::performOnLwipQueueSync([&] { initialized = QVTUNStack::interfaceInitialized(); });
    EXPECT_TRUE(initialized);
}

TEST_F(TUNStackTest, TeardownRemovesTheInterfaceAndListeners) {
    manager().stop();
    bool initialized = true;
    int64_t listening = -1;
    QVTUNManager::performOnLwipQueueSync([&] {
        initialized = QVTUNStack::interfaceInitialized();
        listening = QVTUNStack::connectionCounts().listen;
    });
    EXPECT_FALSE(initialized);
    EXPECT_EQ(listening, 0);
    // And it comes up again whole.
    qv::test::LogCapture log;
    manager().start();
    EXPECT_TRUE(log.contains("TUN lwIP netif initialized successfully"));
    const auto result = connectThroughTUN(tun_, AF_INET6, "2001:DB8::13", 22);
    EXPECT_TRUE(result.reset()) << result.describe();
    EXPECT_TRUE(log.contains("local=2001:DB8::13:22"));
}

// The owner resets the connection the moment it is handed over, still inside
// lwIP's accept callback (the fixture's handler); lwIP must learn that the
// connection is gone, and go on serving.
TEST_F(TUNStackTest, ConnectionResetWhileItIsHandedOver) {
    for (int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
        qv::test::LogCapture log;
        const auto result =
            connectThroughTUN(tun_, family, family == AF_INET ? "203.0.113.14" : "2001:DB8::14", 9);
        EXPECT_TRUE(result.reset()) << result.describe();
        EXPECT_TRUE(
            log.contains(family == AF_INET ? "local=203.0.113.14:9" : "local=2001:DB8::14:9"));
    }
    // The stack goes on serving.
    const auto again = connectThroughTUN(tun_, AF_INET, "203.0.113.15", 9);
    EXPECT_TRUE(again.reset()) << again.describe();
}
