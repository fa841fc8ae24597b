#include "QVPolicyTCPSocket.h"

#include <gtest/gtest.h>

#include <mutex>

#include "QVAdapterFactory.h"
#include "QVDirectAdapterFactory.h"
#include "QVDirectAdapterSocket.h"
#include "QVRejectAdapterFactory.h"
#include "QVTrafficManager.h"
#include "SocketTestPeers.h"

namespace {

using sockettest::TCPServer;
using sockettest::waitUntil;

// Records what a policy socket reports to its owner.
class Owner : public QVTCPSocketDelegate {
public:
    void didConnectWith(QVTCPSocketProtocol*) override {
        std::lock_guard lock(mutex);
        events.push_back("connect");
        ++connects;
    }
    void didRead(std::vector<uint8_t> data, QVTCPSocketProtocol*) override {
        std::lock_guard lock(mutex);
        reads.emplace_back(data.begin(), data.end());
    }
    void didWrite(const std::vector<uint8_t>*, QVTCPSocketProtocol*) override {
        std::lock_guard lock(mutex);
        events.push_back("write");
        ++writes;
    }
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
    std::vector<std::string> events;
    std::optional<QVError> error;
};

// A DIRECT hop that records the size of every write handed to it, and says
// whether it multiplexes.
class RecordingHop : public QVDirectAdapterSocket {
public:
    void write(std::vector<uint8_t> data) override {
        {
            std::lock_guard lock(mutex);
            sizes.push_back(data.size());
        }
        QVDirectAdapterSocket::write(std::move(data));
    }
    std::vector<size_t> writeSizes() {
        std::lock_guard lock(mutex);
        return sizes;
    }
    std::mutex mutex;
    std::vector<size_t> sizes;
};

class HopFactory : public QVAdapterFactory {
public:
    HopFactory(std::string hopName, bool multiplexed) : multiplexed_(multiplexed) {
        name = std::move(hopName);
    }
    std::shared_ptr<QVAdapterSocket> getAdapterSocket() override {
        auto hop = std::make_shared<RecordingHop>();
        hop->setName(name);
        hop->setIsMultiplexed(multiplexed_);
        std::lock_guard lock(mutex_);
        hops_.push_back(hop);
        return hop;
    }
    std::shared_ptr<RecordingHop> lastHop() {
        std::lock_guard lock(mutex_);
        return hops_.empty() ? nullptr : hops_.back();
    }

private:
    bool multiplexed_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<RecordingHop>> hops_;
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

TEST(PolicyTCPSocketTest, AMultiplexedHopTakesAWriteInPiecesReportedOnce) {
    TCPServer server(TCPServer::echo);
    const std::vector<uint8_t> payload = [] {
        std::vector<uint8_t> bytes(200000);
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
        return bytes;
    }();
    struct Case {
        const char* hop;
        bool multiplexed;
        std::vector<size_t> pieces;
    } cases[] = {
        {"policy-test-mux-hop", true, {65532, 65532, 65532, 3404}},
        {"policy-test-plain-hop", false, {200000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hop);
        auto factory = std::make_shared<HopFactory>(c.hop, c.multiplexed);
        auto socket = QVPolicyTCPSocket::create(factory);
        auto owner = std::make_shared<Owner>();
        socket->setDelegate(owner);
        socket->connectTo("127.0.0.1", server.port(), false, "", false, false);
        socket->write(payload, 7);
        ASSERT_TRUE(waitUntil([&] { return owner->writes == 1; }));
        EXPECT_EQ(owner->lastTag, 7);
        ASSERT_TRUE(factory->lastHop());
        EXPECT_EQ(factory->lastHop()->writeSizes(), c.pieces);
        socket->readDataToLength(static_cast<int64_t>(payload.size()));
        ASSERT_TRUE(waitUntil([&] { return owner->readsSoFar().size() == 1; }));
        EXPECT_EQ(owner->readsSoFar()[0], std::string(payload.begin(), payload.end()));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(owner->writes, 1);
        // The hop's traffic is counted under its name, both ways.
        EXPECT_EQ(QVTrafficManager::sharedInstance().policyTXFor(c.hop), 200000);
        EXPECT_EQ(QVTrafficManager::sharedInstance().policyRXFor(c.hop), 200000);
    }
}

TEST(PolicyTCPSocketTest, WritesAndAReadBeforeReadinessWaitForIt) {
    TCPServer server(TCPServer::echo);
    auto socket = QVPolicyTCPSocket::create(QVDirectAdapterFactory::sharedInstance());
    auto owner = std::make_shared<Owner>();
    socket->setDelegate(owner);
    socket->connectTo("127.0.0.1", server.port(), false, "", false, false);
    const std::string first = "first|", second = "second";
    socket->write(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(first.data()), first.size()));
    socket->write(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(second.data()), second.size()));
    socket->readDataToLength(12);
    // A second read while one is pending is ignored.
    socket->readDataToLength(1);
    ASSERT_TRUE(waitUntil([&] { return owner->readsSoFar().size() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(owner->readsSoFar(), (std::vector<std::string>{"first|second"}));
    std::lock_guard lock(owner->mutex);
    EXPECT_EQ(owner->events, (std::vector<std::string>{"connect", "write", "write"}));
}

TEST(PolicyTCPSocketTest, BytesLeftWhenTheHopClosesAreStillReadable) {
    // The server sends 100 bytes and closes.
    TCPServer server([](int fd) {
        std::string hundred(100, 'h');
        ::send(fd, hundred.data(), hundred.size(), MSG_NOSIGNAL);
    });
    struct Case {
        const char* name;
        int64_t exact;  // 0: readData
        std::vector<std::string> reads;
    } cases[] = {
        {"what is there", 0, {"hhhhhhhhhh", std::string(90, 'h')}},
        {"more than there is", 200, {"hhhhhhhhhh"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto socket = QVPolicyTCPSocket::create(QVDirectAdapterFactory::sharedInstance());
        auto owner = std::make_shared<Owner>();
        socket->setDelegate(owner);
        socket->connectTo("127.0.0.1", server.port(), false, "", false, false);
        socket->readDataToLength(10);
        ASSERT_TRUE(waitUntil([&] { return owner->readsSoFar().size() == 1; }));
        // The hop has closed; 90 bytes wait for a read.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(owner->disconnects, 0);
        if (c.exact)
            socket->readDataToLength(c.exact);
        else
            socket->readData();
        ASSERT_TRUE(waitUntil([&] { return owner->disconnects == 1; }));
        EXPECT_EQ(owner->readsSoFar(), c.reads);
    }
}

}  // namespace
