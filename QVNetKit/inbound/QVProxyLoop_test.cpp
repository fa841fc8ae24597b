// Requests whose destination is one of the program's own listeners: through
// the listener manager's listeners (on every address, sharing what they
// listen on), to loopback in both families, another local address, the
// unspecified address and a name that resolves to them.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>

#include "InboundTestFixture.h"
#include "QVProxyServerManager.h"
#include "QVTunnelRecord.h"

namespace inboundtest {
namespace {

using relaytest::connectLoopback;
using relaytest::receive;
using relaytest::sendAll;

// A non-loopback IPv4 address of this machine, or "".
std::string otherLocalAddress() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return {};
    std::string found;
    for (ifaddrs* it = list; it && found.empty(); it = it->ifa_next) {
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
        const auto* address = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
        if ((ntohl(address->sin_addr.s_addr) >> 24) == 127) continue;
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &address->sin_addr, text, sizeof text);
        found = text;
    }
    freeifaddrs(list);
    return found;
}

class ProxyLoopTest : public InboundTest {
protected:
    void SetUp() override {
        InboundTest::SetUp();
        if (IsSkipped()) return;
        // Everything goes DIRECT, names after the stand-in resolver.
        useRules({"FINAL,DIRECT"});
        resolver_.install();
        resolver_.answer("loop.test", {"127.0.0.1"});
        resolver_.answer("loop6.test", {"::1"});
        listeners_ = QVProxyServerManager::create();
        listeners_->setTunnelManagerForTesting(manager_);
        listeners_->tryStartHTTPProxyServerWithInterface("*", 0, {});
        listeners_->tryStartSOCKS5ProxyServerWithInterface("*", 0, {});
        http_ = listeners_->httpPort();
        socks_ = listeners_->socksPort();
    }
    void TearDown() override {
        if (listeners_) listeners_->stop();
        InboundTest::TearDown();
    }

    // Waits for the final records of the first `count` connections, then
    // checks that there were no others: no refused request was dialled.
    void expectOnlyConnections(int64_t count) {
        for (int64_t id = 1; id <= count; ++id) {
            auto record = finalRecord(id);
            ASSERT_TRUE(record) << id;
            EXPECT_NE(record->notice().find("own listeners"), std::string::npos)
                << id << ": " << record->notice();
        }
        manager_->waitForQueuesForTesting();
        EXPECT_EQ(manager_->count(), 0u);
        std::lock_guard lock(recordsLock_);
        EXPECT_EQ(finals_.size(), size_t(count));
    }

    relaytest::FakeResolver resolver_;
    std::shared_ptr<QVProxyServerManager> listeners_;
    int64_t http_ = -1;
    int64_t socks_ = -1;
};

TEST_F(ProxyLoopTest, TheHTTPListenerRefusesRequestsForAnyOfTheProgramsListeners) {
    ASSERT_GT(http_, 0);
    ASSERT_GT(socks_, 0);
    const std::string h = std::to_string(http_), s = std::to_string(socks_);
    std::vector<std::string> requests = {
        "GET http://127.0.0.1:" + h + "/ HTTP/1.1\r\nHost: 127.0.0.1:" + h + "\r\n\r\n",
        "GET http://[::1]:" + h + "/ HTTP/1.1\r\nHost: [::1]:" + h + "\r\n\r\n",
        "GET http://127.0.0.2:" + s + "/ HTTP/1.1\r\nHost: 127.0.0.2:" + s + "\r\n\r\n",
        "GET http://0.0.0.0:" + h + "/ HTTP/1.1\r\nHost: 0.0.0.0:" + h + "\r\n\r\n",
        "GET http://loop.test:" + h + "/ HTTP/1.1\r\nHost: loop.test:" + h + "\r\n\r\n",
        "POST http://loop6.test:" + s + "/ HTTP/1.1\r\nHost: loop6.test:" + s +
            "\r\nContent-Length: 3\r\n\r\nabc",
        "CONNECT 127.0.0.1:" + s + " HTTP/1.1\r\nHost: 127.0.0.1:" + s + "\r\n\r\n",
        "CONNECT [::ffff:127.0.0.1]:" + h + " HTTP/1.1\r\nHost: x\r\n\r\n",
    };
    if (const std::string other = otherLocalAddress(); !other.empty()) {
        requests.push_back("GET http://" + other + ":" + h + "/ HTTP/1.1\r\nHost: " + other + ":" +
                           h + "\r\n\r\n");
    }
    for (const auto& request : requests) {
        int fd = connectLoopback(static_cast<uint16_t>(http_));
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendAll(fd, request));
        const std::string reply = receive(fd, 1 << 16);
        ::close(fd);
        EXPECT_EQ(reply.rfind("HTTP/1.1 508 Loop Detected\r\n", 0), 0u) << request << reply;
        EXPECT_NE(reply.find("loop"), std::string::npos) << reply;
    }
    // A bodiless answer to HEAD.
    int fd = connectLoopback(static_cast<uint16_t>(http_));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(
        fd, "HEAD http://127.0.0.1:" + h + "/ HTTP/1.1\r\nHost: 127.0.0.1:" + h + "\r\n\r\n"));
    const std::string head = receive(fd, 1 << 16);
    ::close(fd);
    EXPECT_EQ(head.rfind("HTTP/1.1 508 Loop Detected\r\n", 0), 0u) << head;
    EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n") << head;
    expectOnlyConnections(int64_t(requests.size()) + 1);
}

TEST_F(ProxyLoopTest, TheSOCKS5ListenerRefusesConnectionsToAnyOfTheProgramsListeners) {
    ASSERT_GT(socks_, 0);
    auto port = [](int64_t value) {
        return std::string{char(uint8_t(value >> 8)), char(uint8_t(value & 0xFF))};
    };
    const std::string v4{'\x01', '\x7f', '\x00', '\x00', '\x01'};
    const std::string v6 = std::string{'\x04'} + std::string(15, '\0') + '\x01';
    const std::string name = std::string{'\x03', '\x09'} + "loop.test";
    const std::string requests[] = {v4 + port(http_), v4 + port(socks_), v6 + port(http_),
                                    name + port(socks_)};
    for (const auto& address : requests) {
        int fd = connectLoopback(static_cast<uint16_t>(socks_));
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendAll(fd, std::string{'\x05', '\x01', '\x00'}));
        ASSERT_EQ(receive(fd, 2), (std::string{'\x05', '\x00'}));
        ASSERT_TRUE(sendAll(fd, std::string{'\x05', '\x01', '\x00'} + address));
        const std::string reply = receive(fd, 64);
        ::close(fd);
        ASSERT_EQ(reply.size(), 10u);
        EXPECT_EQ(reply[0], '\x05');
        EXPECT_EQ(reply[1], '\x02') << "connection not allowed";
    }
    expectOnlyConnections(int64_t(std::size(requests)));
}

TEST_F(ProxyLoopTest, OtherPortsOfTheSameAddressesStillGoThrough) {
    ASSERT_GT(http_, 0);
    nginx_->put("other.txt", "other");
    std::string out;
    for (const std::string host : {"127.0.0.1", "loop.test"}) {
        ASSERT_EQ(curl({"-x", "http://127.0.0.1:" + std::to_string(http_),
                        "http://" + host + ":" + std::to_string(nginx_->port()) + "/other.txt"},
                       &out),
                  0);
        EXPECT_EQ(out, "other");
    }
    // The listeners forget what they no longer listen on.
    const int64_t old = http_;
    listeners_->stopHTTPProxyServer();
    EXPECT_FALSE(listeners_->ownEndpoints()->contains("127.0.0.1", old));
    EXPECT_TRUE(listeners_->ownEndpoints()->contains("127.0.0.1", socks_));
}

}  // namespace
}  // namespace inboundtest
