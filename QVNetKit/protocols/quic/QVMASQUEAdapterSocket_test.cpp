// The MASQUE policy's TCP leg end to end against our own MASQUE proxy on
// loopback: transfers through CONNECT streams checked byte for byte, the
// order of the owner's callbacks, and the proxy's refusals with their log
// lines.

#include "QVMASQUEAdapterSocket.h"

#include <gtest/gtest.h>

#include <random>

#include "AdapterTestSupport.h"
#include "MASQUETestServer.h"
#include "QVConnectionPoolManager.h"
#include "QVLogTestSupport.h"
#include "QVMASQUEAdapterFactory.h"
#include "QVPolicyTransferOptions.h"
#include "TestCATrust.h"

using adaptertest::LegOwner;
using adaptertest::sessionTo;
using masquetest::MASQUETestServer;
using sockettest::waitUntil;

namespace {

using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;

constexpr milliseconds kWait{30000};

Bytes randomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out(n);
    for (auto& b : out) b = uint8_t(rng());
    return out;
}

class MASQUEAdapterTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pki().ok);
        trust_.emplace();
        QVConnectionPoolManager::sharedInstance().cleanAll();
        server_ = std::make_unique<MASQUETestServer>(pki());
        ASSERT_TRUE(server_->ready());
    }
    void TearDown() override {
        server_.reset();
        QVConnectionPoolManager::sharedInstance().cleanAll();
        trust_.reset();
    }
    static const sockettest::TestPKI& pki() { return sockettest::sharedPKI(); }

    std::shared_ptr<QVMASQUEAdapterFactory> makeFactory(const std::string& token,
                                                        const std::string& mode = "") {
        QVPolicyTransferOptions options;
        options.sni = "localhost";
        auto factory = QVMASQUEAdapterFactory::initWithHost("127.0.0.1", server_->port(), token,
                                                            mode == "tcp" ? 1 : 0, options);
        factory->name = "MASQUE";
        return factory;
    }

    // One proxied connection: ready, `size` bytes echoed and checked.
    static bool transfer(const std::shared_ptr<QVAdapterSocket>& adapter, uint16_t echoPort,
                         size_t size, uint32_t seed) {
        auto owner = std::make_shared<LegOwner>();
        owner->open(adapter, sessionTo("127.0.0.1", echoPort));
        if (!waitUntil([&] { return owner->readies() > 0 || owner->disconnects() > 0; }, kWait) ||
            owner->readies() != 1) {
            ADD_FAILURE() << "not ready: readies " << owner->readies() << ", disconnects "
                          << owner->disconnects();
            return false;
        }
        const Bytes payload = randomBytes(size, seed);
        // Paced the way a relay paces: no more than 4 MiB ahead of the echo.
        constexpr size_t kChunk = 1 << 20;
        for (size_t off = 0; off < size; off += kChunk) {
            if (!waitUntil([&] { return owner->received().size() + (4u << 20) >= off; }, kWait))
                return false;
            const size_t n = std::min(kChunk, size - off);
            adapter->write(Bytes(payload.begin() + static_cast<std::ptrdiff_t>(off),
                                 payload.begin() + static_cast<std::ptrdiff_t>(off + n)));
        }
        if (!waitUntil([&] { return owner->received().size() >= size; }, milliseconds(120000))) {
            ADD_FAILURE() << "received " << owner->received().size() << " of " << size
                          << ", disconnects " << owner->disconnects();
            return false;
        }
        const std::string got = owner->received();
        const bool same =
            got.size() == size && std::equal(got.begin(), got.end(), payload.begin(),
                                             [](char a, uint8_t b) { return uint8_t(a) == b; });
        adapter->disconnect();
        return same && owner->waitClosed() && owner->sentBytes() == int64_t(size) &&
               owner->receivedBytes() == int64_t(size);
    }

    std::optional<quictest::TestCATrust> trust_;
    std::unique_ptr<MASQUETestServer> server_;
};

TEST_F(MASQUEAdapterTest, HundredTransfersOfSixtyFourKiBOnOwnConnections) {
    sockettest::TCPServer echo(sockettest::TCPServer::echo);
    auto factory = makeFactory("s3cret");
    for (uint32_t i = 0; i < 100; ++i)
        ASSERT_TRUE(transfer(factory->getAdapterSocket(), echo.port(), 65536, i)) << i;
    EXPECT_EQ(server_->connections(), 100);
    EXPECT_EQ(server_->requestStreams(), 100);
    const auto heads = server_->requests();
    ASSERT_FALSE(heads.empty());
    EXPECT_EQ(heads[0].at("authorization"), "Bearer s3cret");
    EXPECT_EQ(heads[0].at(":authority"), "127.0.0.1:" + std::to_string(echo.port()));
    EXPECT_EQ(heads[0].at("user-agent"), "QVNetKit-MASQUE/0.1");
}

TEST_F(MASQUEAdapterTest, OneLargeTransfer) {
    // 256 MiB takes minutes under AddressSanitizer (64 MiB over a minute);
    // 16 MiB still crosses every flow-control window many times over.
    sockettest::TCPServer echo(sockettest::TCPServer::echo);
    auto factory = makeFactory("");
    ASSERT_TRUE(transfer(factory->getAdapterSocket(), echo.port(), 16u << 20, 256));
    EXPECT_EQ(server_->requests().at(0).count("authorization"), 0u);
}

TEST_F(MASQUEAdapterTest, TCPModeAndConnectUDPModeBothSendThePlainConnect) {
    sockettest::TCPServer echo(sockettest::TCPServer::echo);
    for (const char* mode : {"tcp", "connect-udp"}) {
        auto factory = makeFactory("t", mode);
        EXPECT_EQ(factory->mode(), std::string(mode) == "tcp" ? 1u : 0u);
        ASSERT_TRUE(transfer(factory->getAdapterSocket(), echo.port(), 1000, 7)) << mode;
    }
    for (const auto& head : server_->requests()) {
        EXPECT_EQ(head.count(":protocol"), 0u);
        EXPECT_EQ(head.at(":method"), "CONNECT");
    }
}

TEST_F(MASQUEAdapterTest, RefusalsEndTheLegWithTheirLogLine) {
    sockettest::TCPServer echo(sockettest::TCPServer::echo);
    const uint16_t closedPort = sockettest::freePort();
    struct Case {
        const char* name;
        int status;
        MASQUETestServer::Head head;
        uint16_t port;
    };
    const std::vector<Case> cases = {
        {"403", 403, MASQUETestServer::Head::normal, echo.port()},
        {"407", 407, MASQUETestServer::Head::normal, echo.port()},
        {"502", 502, MASQUETestServer::Head::normal, echo.port()},
        {"closed target port", 200, MASQUETestServer::Head::normal, closedPort},
        {"forbidden field", 200, MASQUETestServer::Head::forbiddenField, echo.port()},
        {"malformed varint", 200, MASQUETestServer::Head::malformedVarint, echo.port()},
    };
    auto factory = makeFactory("t");
    for (const Case& c : cases) {
        server_->setStatus(c.status);
        server_->setHead(c.head);
        qv::test::LogCapture log;
        auto owner = std::make_shared<LegOwner>();
        auto adapter = factory->getAdapterSocket();
        owner->open(adapter, sessionTo("127.0.0.1", c.port));
        ASSERT_TRUE(owner->waitClosed()) << c.name;
        EXPECT_EQ(owner->readies(), 0) << c.name;
        EXPECT_EQ(owner->connects(), 0) << c.name;
        EXPECT_TRUE(log.contains("MASQUE CONNECT rejected destination=127.0.0.1:" +
                                 std::to_string(c.port) + " stream=0"))
            << c.name;
    }
}

TEST_F(MASQUEAdapterTest, ResponseBeyondSixtyFourKiBWithoutAHeadEndsTheLeg) {
    sockettest::TCPServer echo(sockettest::TCPServer::echo);
    server_->setEndlessPrelude(65537);
    qv::test::LogCapture log;
    auto owner = std::make_shared<LegOwner>();
    owner->open(makeFactory("")->getAdapterSocket(), sessionTo("127.0.0.1", echo.port()));
    ASSERT_TRUE(owner->waitClosed());
    EXPECT_EQ(owner->readies(), 0);
    EXPECT_TRUE(log.contains("MASQUE CONNECT response exceeded 64KB destination=127.0.0.1:" +
                             std::to_string(echo.port()) + " stream=0, disconnecting"));
}

TEST_F(MASQUEAdapterTest, DataBehindTheHeadFollowsTheReadiness) {
    sockettest::TCPServer echo(sockettest::TCPServer::echo);
    server_->setGreeting("hello");
    auto owner = std::make_shared<LegOwner>();
    auto adapter = makeFactory("")->getAdapterSocket();
    owner->open(adapter, sessionTo("127.0.0.1", echo.port()));
    ASSERT_TRUE(waitUntil([&] { return owner->received() == "hello"; }, kWait));
    // The owner chose the adapter inside `didConnectWith`: readiness once.
    EXPECT_EQ(owner->connects(), 1);
    EXPECT_EQ(owner->readies(), 1);
    EXPECT_TRUE(owner->exchange(" world", 11));
    EXPECT_EQ(owner->received(), "hello world");
    EXPECT_EQ(owner->receivedBytes(), 11);
    adapter->disconnect();
    ASSERT_TRUE(owner->waitClosed());
    EXPECT_EQ(owner->disconnects(), 1);
}

TEST_F(MASQUEAdapterTest, ClosedControlStreamEndsTheLeg) {
    sockettest::TCPServer echo(sockettest::TCPServer::echo);
    server_->closeControlStream(true);
    auto owner = std::make_shared<LegOwner>();
    owner->open(makeFactory("")->getAdapterSocket(), sessionTo("127.0.0.1", echo.port()));
    ASSERT_TRUE(owner->waitClosed());
    EXPECT_EQ(owner->readies(), 0);
}

TEST_F(MASQUEAdapterTest, ForceDisconnectWhileDiallingReportsTheEnd) {
    auto owner = std::make_shared<LegOwner>();
    auto adapter = makeFactory("")->getAdapterSocket();
    server_.reset();  // nobody answers: the dial stays in its handshake
    owner->open(adapter, sessionTo("127.0.0.1", 9));
    adapter->forceDisconnect();
    ASSERT_TRUE(owner->waitClosed());
    EXPECT_EQ(owner->disconnects(), 1);
}

TEST(QVMASQUEAdapterFactory, OptionsAndDefaults) {
    QVPolicyTransferOptions options;
    options.skipVerify = true;
    options.certFingerprint = "ab:cd";
    auto plain = QVMASQUEAdapterFactory::initWithHost("192.0.2.1", 443, "tok", 1, options);
    EXPECT_EQ(plain->peerName(), "192.0.2.1");
    EXPECT_EQ(plain->alpn(), std::vector<std::string>{"h3"});
    EXPECT_TRUE(plain->skipVerify());
    EXPECT_EQ(plain->certFingerprint(), "ab:cd");
    EXPECT_EQ(plain->token(), "tok");
    EXPECT_FALSE(plain->usesConnectionPool);
    options.sni = "front.test";
    options.alpn = {"h3", "h3-29"};
    options.mux = true;
    auto tuned = QVMASQUEAdapterFactory::initWithHost("192.0.2.1", 443, "", 0, options);
    EXPECT_EQ(tuned->peerName(), "front.test");
    EXPECT_EQ(tuned->alpn(), (std::vector<std::string>{"h3", "h3-29"}));
    EXPECT_TRUE(tuned->usesConnectionPool);
    auto adapter = std::dynamic_pointer_cast<QVMASQUEAdapterSocket>(tuned->getAdapterSocket());
    ASSERT_TRUE(adapter);
    EXPECT_EQ(adapter->mode(), 1u);
    EXPECT_EQ(adapter->peerName(), "front.test");
    EXPECT_EQ(adapter->internalStatus(), 0u);
    EXPECT_EQ(adapter->connectStreamID(), -1);
}

}  // namespace
