#include "QVProxyServerManager.h"

#include <gtest/gtest.h>

#include <thread>

#include "RelayTestFixture.h"

namespace {

using relaytest::connectLoopback;
using relaytest::receive;
using relaytest::sendAll;

TEST(QVProxyServerManager, CredentialTextsBecomeTheListenersList) {
    EXPECT_FALSE(QVProxyServerManager::authArrayFromCredentials({}));
    EXPECT_FALSE(QVProxyServerManager::authArrayFromCredentials({":nobody", ""}));
    auto auths = QVProxyServerManager::authArrayFromCredentials(
        {"alice:one", "bob", "carol:a:b:", ":x", "alice:two"});
    ASSERT_TRUE(auths);
    const auto list = auths->auths();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].username, "bob");
    EXPECT_EQ(list[0].password, std::nullopt);
    EXPECT_EQ(list[1].password, "a:b:");
    EXPECT_EQ(list[2].username, "alice");
    EXPECT_EQ(list[2].password, "two");
}

// Whether the listener on `port` asks a plain request for credentials.
bool asksForCredentials(int64_t port) {
    int fd = connectLoopback(static_cast<uint16_t>(port));
    if (fd < 0) return false;
    sendAll(fd, "GET http://127.0.0.1:9/ HTTP/1.1\r\nHost: 127.0.0.1:9\r\n\r\n");
    const std::string reply = receive(fd, 12);
    ::close(fd);
    return reply == "HTTP/1.1 407";
}

TEST(QVProxyServerManager, ReloadKeepsAMatchingListenerAndReplacesAChangedOne) {
    auto manager = QVProxyServerManager::create();
    auto registry = QVTunnelManager::create();
    manager->setTunnelManagerForTesting(registry);
    manager->tryStartHTTPProxyServerWithInterface("127.0.0.1", 0, {"user:pass"});
    const int64_t first = manager->httpPort();
    ASSERT_GT(first, 0);
    EXPECT_EQ(manager->httpInterface(), "127.0.0.1");
    EXPECT_TRUE(asksForCredentials(first));

    // Same address and bound port: the same listener, new credentials.
    manager->reloadHTTPProxyWithInterface("127.0.0.1", first, {});
    EXPECT_EQ(manager->httpPort(), first);
    EXPECT_FALSE(asksForCredentials(first));

    // Another port: the socket-package listener's stop notice arrives during
    // the stop, so the new listener exists when the reload returns.
    const uint16_t next = sockettest::freePort();
    manager->reloadHTTPProxyWithInterface("127.0.0.1", next, {"user:pass"});
    EXPECT_EQ(manager->httpPort(), next);
    EXPECT_TRUE(asksForCredentials(next));
    EXPECT_FALSE(sockettest::canConnect(static_cast<uint16_t>(first)));

    manager->tryStartSOCKS5ProxyServerWithInterface("*", 0, {});
    EXPECT_EQ(manager->socksInterface(), "0.0.0.0");
    EXPECT_GT(manager->socksPort(), 0);

    manager->stop();
    EXPECT_EQ(manager->httpPort(), -1);
    EXPECT_EQ(manager->socksPort(), -1);
    EXPECT_FALSE(sockettest::canConnect(next));
    registry->closeAllTunnelAndDrainWithTimeout(5.0);
}

TEST(QVProxyServerManager, AListenerThatCannotStartIsRetriedFiveTimesThenGivenUp) {
    auto manager = QVProxyServerManager::create();
    // Not an address of this machine: every start fails at once.
    manager->tryStartHTTPProxyServerWithInterface("192.0.2.1", 0, {});
    // 0.25 + 0.5 + 0.75 + 1.0 + 1.25 s of back-off, then the sixth stop gives up.
    ASSERT_TRUE(sockettest::waitUntil([&] { return manager->restartAttempts(false) == 6; },
                                      std::chrono::seconds(30)));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(manager->restartAttempts(false), 6u);
    EXPECT_EQ(manager->httpPort(), -1);
    // A new configuration starts over.
    manager->tryStartHTTPProxyServerWithInterface("127.0.0.1", 0, {});
    EXPECT_EQ(manager->restartAttempts(false), 0u);
    EXPECT_GT(manager->httpPort(), 0);
    manager->stop();
}

}  // namespace
