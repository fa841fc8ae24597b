// The self-dialling pooled connection against our own Hysteria2 server:
// authentication, stream ids and limits, streams opened, refused and
// closed, and the one report of its end.

#include "QVHysteria2PooledConnection.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "AdapterTestSupport.h"
#include "Hysteria2TestServer.h"
#include "QVQUICSocket.h"
#include "TestCATrust.h"

using adaptertest::LegOwner;
using adaptertest::sessionTo;
using sockettest::waitUntil;
using std::chrono::milliseconds;

namespace {

class PoolRecorder : public QVPooledConnectionDelegate {
public:
    void pooledConnectionDidClose(QVPooledConnection*) override { ++closed; }
    void pooledConnection(QVPooledConnection*, QVMuxStream*) override { ++streamsClosed; }
    std::atomic<int> closed{0}, streamsClosed{0};
};

class EchoServer {
public:
    EchoServer()
        : server_([](int fd) {
              char buffer[4096];
              for (;;) {
                  const ssize_t n = ::read(fd, buffer, sizeof buffer);
                  if (n <= 0 || ::write(fd, buffer, size_t(n)) != n) break;
              }
          }) {}
    uint16_t port() const { return server_.port(); }

private:
    sockettest::TCPServer server_;
};

class Hysteria2PooledConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto& pki = sockettest::sharedPKI();
        ASSERT_TRUE(pki.ok);
        trust_.emplace();
    }
    void TearDown() override { trust_.reset(); }
    std::optional<quictest::TestCATrust> trust_;

    std::shared_ptr<QVHysteria2PooledConnection> dial(const std::string& password,
                                                      uint64_t maxStreams, uint8_t tcpStatus = 0) {
        hy2test::Hysteria2TestServer::Options options;
        options.tcpStatus = tcpStatus;
        server_ = std::make_unique<hy2test::Hysteria2TestServer>(sockettest::sharedPKI(), options);
        auto c = QVHysteria2PooledConnection::initWithHost(
            "127.0.0.1", server_->port(), password, "localhost", false, {}, {}, "key", maxStreams);
        c->setPoolDelegate(pool_);
        EXPECT_EQ(c->poolStatus(), QVHysteria2PooledConnection::StatusIdle);
        EXPECT_FALSE(c->openStream());
        c->connect();
        waitUntil([&] { return c->poolStatus() >= QVHysteria2PooledConnection::StatusReady; },
                  milliseconds(20000));
        return c;
    }

    std::shared_ptr<PoolRecorder> pool_ = std::make_shared<PoolRecorder>();
    std::unique_ptr<hy2test::Hysteria2TestServer> server_;
    EchoServer echo_;
};

}  // namespace

TEST_F(Hysteria2PooledConnectionTest, StreamsLimitsAndTheEnd) {
    auto c = dial("secret", 3);
    ASSERT_EQ(c->poolStatus(), QVHysteria2PooledConnection::StatusReady);
    EXPECT_EQ(server_->authAccepted(), 1);

    auto s1 = c->openStream(), s2 = c->openStream(), s3 = c->openStream();
    ASSERT_TRUE(s1 && s2 && s3);
    EXPECT_EQ(s1->streamID(), 1);
    EXPECT_EQ(s2->streamID(), 2);
    EXPECT_EQ(s3->streamID(), 3);
    EXPECT_FALSE(c->openStream());
    EXPECT_FALSE(c->canAcceptMoreStreams());

    // A stream to the echo server: ready after the TCP response, then bytes
    // both ways.
    auto owner1 = std::make_shared<LegOwner>();
    s1->setDelegate(owner1);
    s1->setSession(sessionTo("127.0.0.1", echo_.port()));
    s1->open();
    ASSERT_TRUE(owner1->waitReady());
    const std::string text = "ping over a pooled stream";
    s1->write(std::vector<uint8_t>(text.begin(), text.end()));
    ASSERT_TRUE(waitUntil([&] { return owner1->received() == text; }, milliseconds(10000)));

    // A stream without a destination closes locally.
    auto owner2 = std::make_shared<LegOwner>();
    s2->setDelegate(owner2);
    s2->setSession(sessionTo("", 0));
    s2->open();
    EXPECT_EQ(owner2->disconnects(), 1);
    EXPECT_EQ(pool_->streamsClosed.load(), 1);
    EXPECT_EQ(c->activeStreamCount(), 2u);

    // Closing from the stream's side tells the pool; the id search goes on
    // from where it stopped instead of reusing 1.
    s1->disconnect();
    EXPECT_EQ(pool_->streamsClosed.load(), 2);
    auto s4 = c->openStream();
    ASSERT_TRUE(s4);
    EXPECT_EQ(s4->streamID(), 4);
    auto s5 = c->openStream();
    ASSERT_TRUE(s5);
    EXPECT_EQ(s5->streamID(), 5);

    // The end: every stream hears it, the pool once.
    auto owner3 = std::make_shared<LegOwner>();
    s3->setDelegate(owner3);
    c->forceDisconnect();
    c->forceDisconnect();
    EXPECT_EQ(pool_->closed.load(), 1);
    EXPECT_TRUE(c->isClosed());
    EXPECT_EQ(c->activeStreamCount(), 0u);
    EXPECT_EQ(owner3->disconnects(), 1);
    EXPECT_FALSE(c->openStream());
    c->restorePreviousQUICSocketDelegate();
    EXPECT_EQ(c->quicSocket()->delegate().get(), static_cast<QVTCPSocketDelegate*>(c.get()));
}

TEST_F(Hysteria2PooledConnectionTest, WrongPasswordClosesTheConnection) {
    auto c = dial("wrong", 4);
    EXPECT_TRUE(waitUntil([&] { return c->isClosed(); }, milliseconds(10000)));
    EXPECT_EQ(server_->authRefused(), 1);
    EXPECT_EQ(pool_->closed.load(), 1);
    EXPECT_FALSE(c->openStream());
}

TEST_F(Hysteria2PooledConnectionTest, RefusedTCPRequestClosesThatStreamAlone) {
    auto c = dial("secret", 4, 1);
    ASSERT_EQ(c->poolStatus(), QVHysteria2PooledConnection::StatusReady);
    auto s = c->openStream();
    auto owner = std::make_shared<LegOwner>();
    s->setDelegate(owner);
    s->setSession(sessionTo("127.0.0.1", echo_.port()));
    s->open();
    ASSERT_TRUE(owner->waitClosed());
    EXPECT_EQ(owner->readies(), 0);
    EXPECT_EQ(pool_->streamsClosed.load(), 1);
    EXPECT_FALSE(c->isClosed());
    EXPECT_EQ(c->bufferedReceiveBytes(), 0u);
    EXPECT_TRUE(c->openStream());
}
