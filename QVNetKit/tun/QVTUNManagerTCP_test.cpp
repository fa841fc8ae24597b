// The accept path with protocol sniffing, against the kernel's TCP through
// the namespace TUN device. The legs the path would hand to the tunnel
// manager are taken by the test instead, with what the sniff found.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "QVFakeDNSManager.h"
#include "QVLogTestSupport.h"
#include "QVPCBTCPSocket.h"
#include "QVTCPProxySocket.h"
#include "QVTUNAcceptTesting.h"
#include "QVTUNManager.h"
#include "TunNamespaceFixture.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kPatience = 20s;

// A ClientHello for `host` padded to `total` bytes of record.
std::vector<uint8_t> clientHello(const std::string& host, size_t total) {
    std::vector<uint8_t> sni{0x00, 0x00};
    const size_t listLength = host.size() + 3;
    sni.insert(sni.end(),
               {uint8_t((listLength + 2) >> 8), uint8_t(listLength + 2), uint8_t(listLength >> 8),
                uint8_t(listLength), 0x00, uint8_t(host.size() >> 8), uint8_t(host.size())});
    sni.insert(sni.end(), host.begin(), host.end());
    std::vector<uint8_t> body{0x03, 0x03};
    body.insert(body.end(), 32, 0);
    body.insert(body.end(), {0x00, 0x00, 0x02, 0x13, 0x01, 0x01, 0x00});
    // Record header 5 + handshake header 4 + body + extensions length 2 +
    // SNI + padding extension header 4.
    const size_t fixed = 5 + 4 + body.size() + 2 + sni.size() + 4;
    const size_t padding = total - fixed;
    std::vector<uint8_t> extensions = sni;
    extensions.insert(extensions.end(), {0x00, 0x15, uint8_t(padding >> 8), uint8_t(padding)});
    extensions.insert(extensions.end(), padding, 0);
    body.insert(body.end(), {uint8_t(extensions.size() >> 8), uint8_t(extensions.size())});
    body.insert(body.end(), extensions.begin(), extensions.end());
    std::vector<uint8_t> record{0x16,
                                0x03,
                                0x01,
                                uint8_t((body.size() + 4) >> 8),
                                uint8_t(body.size() + 4),
                                0x01,
                                0x00,
                                uint8_t(body.size() >> 8),
                                uint8_t(body.size())};
    record.insert(record.end(), body.begin(), body.end());
    return record;
}

class TUNAcceptTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto& manager = QVTUNManager::sharedInstance();
        savedSniffing_ = manager.sniffingEnabled();
        savedTimeout_ = manager.sniffingTimeout();
        manager.start();
        const std::string why = fixture_.start(manager);
        if (!why.empty()) GTEST_SKIP() << why;
        QVTUNManager::performOnLwipQueueSync([this] {
            QVTUNAcceptTesting::setTunnelOpener([this](std::shared_ptr<QVTCPProxySocket> leg) {
                std::lock_guard lock(mutex_);
                legs_.push_back(std::move(leg));
                changed_.notify_all();
            });
        });
    }

    void TearDown() override {
        QVTUNManager::performOnLwipQueueSync([] { QVTUNAcceptTesting::setTunnelOpener({}); });
        for (auto& leg : legs_) leg->forceDisconnect();
        for (int fd : clients_) ::close(fd);
        fixture_.stop();
        auto& manager = QVTUNManager::sharedInstance();
        manager.stop();
        QVTUNManager::performOnLwipQueueSync([] {});
        manager.setSniffingEnabled(savedSniffing_);
        manager.setSniffingTimeout(savedTimeout_);
        legs_.clear();
    }

    void sniffing(bool on, double timeout) {
        QVTUNManager::sharedInstance().setSniffingEnabled(on);
        QVTUNManager::sharedInstance().setSniffingTimeout(timeout);
    }

    int connectTo(const char* address, uint16_t port) {
        int fd = fixture_.socketInNamespace(AF_INET, SOCK_STREAM);
        EXPECT_GE(fd, 0);
        clients_.push_back(fd);
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        ::inet_pton(AF_INET, address, &to.sin_addr);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0)
            << std::strerror(errno);
        return fd;
    }

    static void sendAll(int fd, std::span<const uint8_t> bytes) {
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    }

    // The next leg handed to the tunnel manager; null when none comes.
    std::shared_ptr<QVTCPProxySocket> nextLeg() {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, kPatience, [&] { return taken_ < legs_.size(); }))
            return nullptr;
        return legs_[taken_++];
    }
    size_t legCount() {
        std::lock_guard lock(mutex_);
        return legs_.size();
    }

    template <class Predicate>
    static bool eventually(Predicate done) {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }

    tuntest::TunNamespaceFixture fixture_;
    std::vector<int> clients_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::shared_ptr<QVTCPProxySocket>> legs_;
    size_t taken_ = 0;
    bool savedSniffing_ = false;
    double savedTimeout_ = 0.1;
};

TEST_F(TUNAcceptTest, WithoutSniffingEveryConnectionGoesToTheTunnelAtOnce) {
    sniffing(false, 60);
    connectTo("10.20.30.40", 443);
    auto leg = nextLeg();
    ASSERT_TRUE(leg);
    EXPECT_EQ(leg->sniffResult(), std::nullopt);
    auto socket = leg->socket();
    ASSERT_TRUE(socket);
    EXPECT_EQ(socket->destinationIPAddress(), "10.20.30.40");
    EXPECT_EQ(socket->destinationPort(), 443);
    EXPECT_EQ(QVTUNManager::sharedInstance().pendingSniffCount(), 0u);
}

TEST_F(TUNAcceptTest, TheStacksOwnDNSAddressIsNeverSniffed) {
    sniffing(true, 60);
    connectTo("198.18.0.2", 443);
    ASSERT_TRUE(nextLeg());
    EXPECT_EQ(QVTUNManager::sharedInstance().pendingSniffCount(), 0u);
}

// A fake address the engine handed out stands for its name already; one it
// never handed out is as bare as any other address.
TEST_F(TUNAcceptTest, AFakeAddressIsSniffedOnlyWhenItStandsForNoName) {
    sniffing(true, 60);
    // An A query for "named.example" from the machine.
    std::vector<uint8_t> query{0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
    for (std::string label : {"named", "example"}) {
        query.push_back(uint8_t(label.size()));
        query.insert(query.end(), label.begin(), label.end());
    }
    query.insert(query.end(), {0x00, 0x00, 0x01, 0x00, 0x01});
    std::vector<uint8_t> answer;
    ASSERT_TRUE(QVFakeDNSManager::sharedInstance().fakeDNSQueryData(
        query, [&](std::vector<uint8_t> reply) { answer = std::move(reply); }));
    ASSERT_GE(answer.size(), 4u);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, answer.data() + answer.size() - 4, text, sizeof text);
    ASSERT_EQ(QVFakeDNSManager::sharedInstance().domainOfFakeIP(text), "named.example") << text;

    connectTo(text, 443);
    auto leg = nextLeg();
    ASSERT_TRUE(leg);
    EXPECT_EQ(leg->socket()->destinationIPAddress(), text);

    ASSERT_FALSE(QVFakeDNSManager::sharedInstance().domainOfFakeIP("198.18.200.7"));
    connectTo("198.18.200.7", 443);
    EXPECT_TRUE(eventually([] { return QVTUNManager::sharedInstance().pendingSniffCount() == 1; }));
    EXPECT_EQ(legCount(), 1u);
    QVFakeDNSManager::sharedInstance().cleanAll();
}

TEST_F(TUNAcceptTest, ASplitClientHelloIsReadUntilItsServerName) {
    sniffing(true, 60);
    qv::test::LogCapture log;
    int fd = connectTo("10.20.30.40", 443);
    ASSERT_TRUE(eventually([] { return QVTUNManager::sharedInstance().pendingSniffCount() == 1; }));
    const auto hello = clientHello("sniffed.example", 400);
    sendAll(fd, std::span(hello).subspan(0, 100));
    ASSERT_TRUE(eventually([&] { return log.contains("[SNIFF] need more len=100"); }));
    EXPECT_EQ(legCount(), 0u);
    sendAll(fd, std::span(hello).subspan(100));
    auto leg = nextLeg();
    ASSERT_TRUE(leg);
    auto result = leg->sniffResult();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->protocol, "tls");
    EXPECT_EQ(result->hostname, "sniffed.example");
    EXPECT_TRUE(log.contains("len=400"));
    EXPECT_EQ(QVTUNManager::sharedInstance().pendingSniffCount(), 0u);
    // The held bytes are still the leg's to read, all of them.
    auto pcb = std::dynamic_pointer_cast<QVPCBTCPSocket>(leg->socket());
    ASSERT_TRUE(pcb);
    size_t held = 0;
    QVTUNManager::performOnLwipQueueSync([&] { held = pcb->bufferedReadBytesForTesting(); });
    EXPECT_EQ(held, hello.size());
}

TEST_F(TUNAcceptTest, UndecidableBytesOpenTheTunnelAt8192WithoutAResult) {
    sniffing(true, 60);
    qv::test::LogCapture log;
    int fd = connectTo("10.20.30.40", 80);
    ASSERT_TRUE(eventually([] { return QVTUNManager::sharedInstance().pendingSniffCount() == 1; }));
    // A request line that never ends: the sniffer keeps asking for more.
    std::vector<uint8_t> endless(9000, 'a');
    const std::string start = "GET /";
    std::copy(start.begin(), start.end(), endless.begin());
    for (size_t at = 0; at < endless.size(); at += 1000) {
        sendAll(fd, std::span(endless).subspan(at, 1000));
        std::this_thread::sleep_for(1ms);
    }
    auto leg = nextLeg();
    ASSERT_TRUE(leg);
    EXPECT_EQ(leg->sniffResult(), std::nullopt);
    EXPECT_TRUE(log.contains("[SNIFF] max buffered len="));
}

TEST_F(TUNAcceptTest, SilenceOpensTheTunnelAtTheTimeOut) {
    for (double timeout : {0.0, 0.2}) {
        SCOPED_TRACE(timeout);
        sniffing(true, timeout);
        qv::test::LogCapture log;
        connectTo("10.20.30.40", 443);
        auto leg = nextLeg();
        ASSERT_TRUE(leg);
        EXPECT_EQ(leg->sniffResult(), std::nullopt);
        EXPECT_TRUE(log.contains("TUN traffic sniff timed out destination=10.20.30.40:443"));
        EXPECT_EQ(QVTUNManager::sharedInstance().pendingSniffCount(), 0u);
    }
}

TEST_F(TUNAcceptTest, AResetWhilePendingOpensNoTunnel) {
    sniffing(true, 0.3);
    qv::test::LogCapture log;
    int fd = connectTo("10.20.30.50", 443);
    ASSERT_TRUE(eventually([] { return QVTUNManager::sharedInstance().pendingSniffCount() == 1; }));
    linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);
    clients_.pop_back();
    ASSERT_TRUE(eventually([] { return QVTUNManager::sharedInstance().pendingSniffCount() == 0; }));
    EXPECT_TRUE(log.contains("[SNIFF] cancel dst=10.20.30.50:443"));
    // Past the time-out (the log capture also sees the lines of the last
    // second before it began, hence addresses of this test's own): the
    // time-out finds nothing to do.
    int later = connectTo("10.20.30.51", 443);
    (void)later;
    auto leg = nextLeg();
    ASSERT_TRUE(leg);
    EXPECT_EQ(leg->socket()->destinationIPAddress(), "10.20.30.51");
    EXPECT_FALSE(log.contains("timed out destination=10.20.30.50"));
    EXPECT_FALSE(log.contains("[SNIFF] timeout cancel"));
    EXPECT_EQ(legCount(), 1u);
}

}  // namespace
