#include "QVNWUDPListener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include "QVQueueManager.h"
#include "QVTimerManager.h"
#include "SocketTestPeers.h"

namespace {

using namespace std::chrono_literals;
using sockettest::waitUntil;

class Recorder : public QVNWUDPListenerDelegate {
public:
    void udpListenerDidClose(QVNWUDPListener*, int64_t code) override {
        std::lock_guard lock(mutex);
        closes.push_back(code);
    }
    void udpListener(QVNWUDPListener*, std::vector<uint8_t> data,
                     const std::shared_ptr<QVNWUDPSocket>& socket) override {
        std::lock_guard lock(mutex);
        received.push_back({std::string(data.begin(), data.end()), socket});
    }
    void udpListener(QVNWUDPListener*, uint16_t port) override { readyPort = port; }

    size_t count() {
        std::lock_guard lock(mutex);
        return received.size();
    }

    std::mutex mutex;
    std::vector<std::pair<std::string, std::shared_ptr<QVNWUDPSocket>>> received;
    std::vector<int64_t> closes;
    std::atomic<int> readyPort{0};
};

// Text in and out of the shared loopback client.
class Client : public sockettest::LoopbackUDPClient {
public:
    using LoopbackUDPClient::LoopbackUDPClient;
    void send(uint16_t port, const std::string& text) const {
        LoopbackUDPClient::send(port, sockettest::bytes(text));
    }
    std::optional<std::string> receive(std::chrono::milliseconds limit = 5000ms) const {
        auto got = LoopbackUDPClient::receive(limit);
        return got ? std::optional<std::string>(sockettest::text(*got)) : std::nullopt;
    }
};

class NWUDPListenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        recorder_ = std::make_shared<Recorder>();
        listener_ = QVNWUDPListener::create(recorder_, QVQueueManager::getNewSerialQueue());
        EXPECT_EQ(listener_->port(), -1);
        EXPECT_TRUE(listener_->isClosed());
        ASSERT_TRUE(listener_->bindToRandomPort());
        ASSERT_TRUE(waitUntil([&] { return recorder_->readyPort > 0; }));
        port_ = static_cast<uint16_t>(listener_->port());
        EXPECT_EQ(port_, recorder_->readyPort.load());
        EXPECT_FALSE(listener_->isClosed());
        EXPECT_EQ(listener_->host(), "::");
    }
    void TearDown() override { listener_->close(); }

    std::shared_ptr<Recorder> recorder_;
    std::shared_ptr<QVNWUDPListener> listener_;
    uint16_t port_ = 0;
};

TEST_F(NWUDPListenerTest, ClientsOfBothFamiliesGetOneSocketEachAndEveryReply) {
    for (bool ipv6 : {false, true}) {
        SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
        Client client(ipv6);
        const size_t before = recorder_->count();
        client.send(port_, "one");
        client.send(port_, "two");
        ASSERT_TRUE(waitUntil([&] { return recorder_->count() == before + 2; }));
        auto first = recorder_->received[before];
        auto second = recorder_->received[before + 1];
        EXPECT_EQ(first.first, "one");
        EXPECT_EQ(second.first, "two");
        EXPECT_EQ(first.second, second.second) << "one per-client socket for one endpoint";
        const std::string host = ipv6 ? "::1" : "127.0.0.1";
        EXPECT_EQ(first.second->connectedHost(), host);
        EXPECT_EQ(first.second->connectedPort(), client.port());
        // Every reply of a burst arrives, not only the first.
        for (const char* text : {"r1", "r2", "r3"})
            listener_->sendData(std::span(reinterpret_cast<const uint8_t*>(text), 2), host,
                                client.port());
        for (const char* text : {"r1", "r2", "r3"}) EXPECT_EQ(client.receive(), text);
    }
    EXPECT_EQ(listener_->connectionCount(), 2u);
    // Nobody sent from there: dropped.
    const uint8_t stray[] = {'x'};
    listener_->sendData(stray, "127.0.0.1", 9);
}

TEST_F(NWUDPListenerTest, EntriesExpireSixtySecondsAfterTheirLastSendEvenWhileTheClientSends) {
    Client client(false);
    client.send(port_, "a");
    ASSERT_TRUE(waitUntil([&] { return recorder_->count() == 1; }));
    auto old = recorder_->received[0].second;
    const double now = QVTimerManager::sharedInstance().time();
    listener_->_connectionsCheck(now + 30);
    EXPECT_EQ(listener_->connectionCount(), 1u);
    listener_->_connectionsCheck(now + 61);
    EXPECT_EQ(listener_->connectionCount(), 0u);
    const uint8_t reply[] = {'r'};
    listener_->sendData(reply, "127.0.0.1", client.port());
    EXPECT_FALSE(client.receive(200ms)) << "no entry, no reply";
    client.send(port_, "b");
    ASSERT_TRUE(waitUntil([&] { return recorder_->count() == 2; }));
    EXPECT_NE(recorder_->received[1].second, old) << "a new connection for the endpoint";
    listener_->sendData(reply, "127.0.0.1", client.port());
    EXPECT_EQ(client.receive(), "r");
}

TEST_F(NWUDPListenerTest, CloseEndsEverythingAndABusyPortReportsTheFailure) {
    Client client(false);
    client.send(port_, "a");
    ASSERT_TRUE(waitUntil([&] { return recorder_->count() == 1; }));
    listener_->close();
    EXPECT_TRUE(listener_->isClosed());
    EXPECT_EQ(listener_->port(), -1);
    EXPECT_EQ(listener_->connectionCount(), 0u);
    client.send(port_, "after");
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(recorder_->count(), 1u);

    auto other = std::make_shared<Recorder>();
    sockettest::UDPEcho busy(true);
    auto second = QVNWUDPListener::create(other, QVQueueManager::getNewSerialQueue());
    ASSERT_TRUE(second->bindToPort(busy.port()));
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(other->mutex);
        return !other->closes.empty();
    }));
    EXPECT_EQ(other->closes[0], EADDRINUSE);
    EXPECT_TRUE(second->isClosed());
}

}  // namespace
