#include "QVPolicyTCPSocket.h"

#include <gtest/gtest.h>

#include <mutex>

#include "QVAdapterFactory.h"
#include "QVDirectAdapterFactory.h"
#include "QVPolicyManager.h"
#include "QVRejectAdapterFactory.h"
#include "SocketTestPeers.h"

namespace {

using sockettest::TCPServer;
using sockettest::waitUntil;

// Records what a policy socket reports to its owner.
class Owner : public QVTCPSocketDelegate {
public:
    void didConnectWith(QVTCPSocketProtocol*) override { ++connects; }
    void didRead(std::vector<uint8_t> data, QVTCPSocketProtocol*) override {
        std::lock_guard lock(mutex);
        reads.emplace_back(data.begin(), data.end());
    }
    void didWrite(const std::vector<uint8_t>*, QVTCPSocketProtocol*) override { ++writes; }
    void didWriteTag(int64_t tag, QVTCPSocketProtocol*) override { lastTag = tag; }
    void didDisconnectWith(QVTCPSocketProtocol*, const std::optional<QVError>& e) override {
        std::lock_guard lock(mutex);
        error = e;
        ++disconnects;
    }
    std::vector<std::string> readsSoFar() {
        std::lock_guard lock(mutex);
        return reads;
    }
    std::optional<QVError> errorSoFar() {
        std::lock_guard lock(mutex);
        return error;
    }

    std::atomic<int> connects{0}, writes{0}, disconnects{0};
    std::atomic<int64_t> lastTag{0};
    std::mutex mutex;
    std::vector<std::string> reads;
    std::optional<QVError> error;
};

TEST(PolicyTCPSocketTest, RelaysThroughThePolicysAdapterWithEveryReadKind) {
    TCPServer server(TCPServer::echo);
    auto socket = QVPolicyTCPSocket::create(QVDirectAdapterFactory::sharedInstance());
    auto owner = std::make_shared<Owner>();
    socket->setDelegate(owner);
    socket->connectTo("127.0.0.1", server.port(), false, "", false, false);
    ASSERT_TRUE(waitUntil([&] { return owner->connects == 1; }));
    EXPECT_TRUE(socket->isConnected());
    EXPECT_EQ(socket->destinationIPAddress(), "127.0.0.1");
    const std::string text = "hello|world\r\n\r\nrest";
    socket->write(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()), 42);
    ASSERT_TRUE(waitUntil([&] { return owner->writes == 1; }));
    EXPECT_EQ(owner->lastTag, 42);
    const uint8_t bar = '|';
    socket->readDataToLength(3);
    ASSERT_TRUE(waitUntil([&] { return owner->readsSoFar().size() == 1; }));
    socket->readDataToData(std::span<const uint8_t>(&bar, 1));
    ASSERT_TRUE(waitUntil([&] { return owner->readsSoFar().size() == 2; }));
    socket->readDataToMaxLength(4);
    ASSERT_TRUE(waitUntil([&] { return owner->readsSoFar().size() == 3; }));
    socket->readData();
    ASSERT_TRUE(waitUntil([&] { return owner->readsSoFar().size() == 4; }));
    EXPECT_EQ(owner->readsSoFar(),
              (std::vector<std::string>{"hel", "lo|", "worl", "d\r\n\r\nrest"}));
    socket->disconnect();
    ASSERT_TRUE(waitUntil([&] { return owner->disconnects == 1; }));
    EXPECT_FALSE(socket->isConnected());
}

TEST(PolicyTCPSocketTest, RefusalsFailClosedWithTheirErrors) {
    TCPServer server(TCPServer::echo);
    auto loopA = std::make_shared<QVAdapterFactory>();
    auto loopB = std::make_shared<QVAdapterFactory>();
    loopA->setUnderlyingProxyFactory(loopB);
    loopB->setUnderlyingProxyFactory(loopA);
    QVPolicyManager::sharedInstance().cleanAll();
    struct Case {
        const char* name;
        std::shared_ptr<QVAdapterFactory> factory;
        uint64_t depth;
        bool tls;
        int64_t code;
    } cases[] = {
        {"nested too deep", QVDirectAdapterFactory::sharedInstance(), 17, false,
         QVPolicyTCPSocketErrorRefused},
        {"chain loops", loopA, 1, false, QVPolicyTCPSocketErrorRefused},
        {"TLS asked of it", QVDirectAdapterFactory::sharedInstance(), 1, true,
         QVPolicyTCPSocketErrorRefused},
        {"REJECT policy", QVRejectAdapterFactory::sharedInstance(), 1, false,
         QVPolicyTCPSocketErrorRejected},
        {"unknown policy", QVPolicyManager::sharedInstance().getFactoryOfPolicy("Missing"), 1,
         false, QVPolicyTCPSocketErrorRejected},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto socket = QVPolicyTCPSocket::create(c.factory, c.depth);
        auto owner = std::make_shared<Owner>();
        socket->setDelegate(owner);
        socket->connectTo("127.0.0.1", server.port(), c.tls, "", false, false);
        ASSERT_TRUE(waitUntil([&] { return owner->disconnects == 1; }));
        auto error = owner->errorSoFar();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain, QVPolicyTCPSocketErrorDomain);
        EXPECT_EQ(error->code, c.code);
        EXPECT_EQ(owner->connects, 0);
    }
    // Depth 16 still dials.
    auto deepest = QVPolicyTCPSocket::create(QVDirectAdapterFactory::sharedInstance(), 16);
    auto owner = std::make_shared<Owner>();
    deepest->setDelegate(owner);
    deepest->connectTo("127.0.0.1", server.port(), false, "", false, false);
    EXPECT_TRUE(waitUntil([&] { return owner->connects == 1; }));
    // Only the last dial reached the server: nothing fell back to going direct.
    EXPECT_TRUE(waitUntil([&] { return server.accepted() == 1; }));
    loopB->setUnderlyingProxyFactory(nullptr);
    EXPECT_FALSE(QVPolicyTCPSocket::create(nullptr));
}

TEST(PolicyTCPSocketTest, ClosingBeforeConnectReportsIt) {
    auto socket = QVPolicyTCPSocket::create(QVDirectAdapterFactory::sharedInstance());
    auto owner = std::make_shared<Owner>();
    socket->setDelegate(owner);
    socket->disconnect();
    ASSERT_TRUE(waitUntil([&] { return owner->disconnects == 1; }));
    EXPECT_EQ(owner->errorSoFar()->code, QVPolicyTCPSocketErrorClosedBeforeConnect);
    socket->forceDisconnect();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(owner->disconnects, 1);
}

}  // namespace
