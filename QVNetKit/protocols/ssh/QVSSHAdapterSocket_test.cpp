// The SSH adapter socket as a relay leg, against sshd on loopback: what
// arrives while the owner is not reading, writes larger than the SSH window,
// the bound on unread data, and closing twice or after the end.

#include "QVSSHAdapterSocket.h"

#include <gtest/gtest.h>

#include <thread>

#include "QVPolicyTransferOptions.h"
#include "QVSSHAdapterFactory.h"
#include "SSHTestSupport.h"

namespace {

using namespace std::chrono_literals;
using sockettest::TCPServer;
using sockettest::waitUntil;

// An owner that reads only when the test says so.
class ManualOwner : public QVSocketDelegate, public std::enable_shared_from_this<ManualOwner> {
public:
    void open(const std::shared_ptr<QVAdapterSocket>& adapter, uint16_t port) {
        adapter_ = adapter;
        sshtest::openLikeTheTunnel(adapter, weak_from_this(), "127.0.0.1", port);
    }
    void didConnectWith(QVSocketProtocol* socket) override { socket->startAdapter(); }
    void didBecomeReadyToForwardWith(QVSocketProtocol*) override { ready = true; }
    void didWrite(const std::vector<uint8_t>*, QVSocketProtocol*) override { ++writes; }
    void didRead(std::vector<uint8_t> data, QVSocketProtocol*) override {
        std::lock_guard lock(mutex);
        deliveries.push_back(std::move(data));
    }
    void didDisconnectWith(QVSocketProtocol*, const std::optional<QVError>&) override {
        ++disconnects;
    }
    void didReceive(std::shared_ptr<QVConnectSession>, QVSocketProtocol*) override {}
    void recordDataLength(int64_t, bool) override {}

    size_t deliveredBytes() {
        std::lock_guard lock(mutex);
        size_t total = 0;
        for (auto& d : deliveries) total += d.size();
        return total;
    }
    size_t deliveryCount() {
        std::lock_guard lock(mutex);
        return deliveries.size();
    }

    std::shared_ptr<QVAdapterSocket> adapter_;
    std::atomic<bool> ready{false};
    std::atomic<int> writes{0};
    std::atomic<int> disconnects{0};
    std::mutex mutex;
    std::vector<std::vector<uint8_t>> deliveries;
};

class SSHAdapterSocketTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (sshtest::peerAvailable()) peer_ = new sshtest::SSHPeer();
    }
    static void TearDownTestSuite() {
        delete peer_;
        peer_ = nullptr;
    }
    void SetUp() override {
        if (!peer_ || !peer_->ready()) GTEST_SKIP() << "sshd could not be started";
        factory_ = QVSSHAdapterFactory::initWithHost("127.0.0.1", peer_->port(), sshtest::kUser,
                                                     sshtest::kPassword, QVPolicyTransferOptions());
    }

    std::shared_ptr<QVSSHAdapterSocket> openTo(const std::shared_ptr<ManualOwner>& owner,
                                               uint16_t port) {
        auto socket = std::dynamic_pointer_cast<QVSSHAdapterSocket>(factory_->getAdapterSocket());
        owner->open(socket, port);
        EXPECT_TRUE(waitUntil([&] { return owner->ready.load(); }, 20s));
        return socket;
    }

    static sshtest::SSHPeer* peer_;
    std::shared_ptr<QVSSHAdapterFactory> factory_;
};

sshtest::SSHPeer* SSHAdapterSocketTest::peer_ = nullptr;

TEST_F(SSHAdapterSocketTest, ChunksArrivingWhileTheOwnerIsNotReadingComeInOneDelivery) {
    TCPServer chunks([](int fd) {
        for (const char* piece : {"one,", "two,", "three"}) {
            ::send(fd, piece, std::strlen(piece), MSG_NOSIGNAL);
            std::this_thread::sleep_for(50ms);
        }
        char buffer[1];
        ::recv(fd, buffer, 1, 0);
    });
    auto owner = std::make_shared<ManualOwner>();
    auto socket = openTo(owner, chunks.port());
    ASSERT_TRUE(waitUntil([&] { return socket->storedBytes() == 13; }, 10s));
    EXPECT_EQ(owner->deliveryCount(), 0u);
    socket->readData();
    ASSERT_TRUE(waitUntil([&] { return owner->deliveryCount() == 1; }, 10s));
    std::lock_guard lock(owner->mutex);
    EXPECT_EQ(std::string(owner->deliveries[0].begin(), owner->deliveries[0].end()),
              "one,two,three");
}

TEST_F(SSHAdapterSocketTest, AWriteLargerThanTheWindowCompletesOnceWhenAllIsTaken) {
    std::atomic<uint64_t> sunk{0};
    TCPServer sink([&](int fd) { TCPServer::sink(fd, &sunk); });
    auto owner = std::make_shared<ManualOwner>();
    auto socket = openTo(owner, sink.port());
    constexpr size_t kBytes = 8 << 20;  // four times the SSH window
    socket->write(sshtest::patternBytes(kBytes, 4));
    ASSERT_TRUE(waitUntil([&] { return sunk.load() == kBytes; }, 30s));
    EXPECT_TRUE(waitUntil([&] { return owner->writes.load() == 1; }, 10s));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(owner->writes.load(), 1);
}

TEST_F(SSHAdapterSocketTest, UnreadDataIsBoundedAndNothingIsLost) {
    constexpr size_t kBytes = 32 << 20;
    TCPServer source([](int fd) {
        auto data = sshtest::patternBytes(kBytes, 6);
        size_t sent = 0;
        while (sent < data.size()) {
            const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<size_t>(n);
        }
    });
    auto owner = std::make_shared<ManualOwner>();
    auto socket = openTo(owner, source.port());
    // The owner does not read: the adapter keeps at most its bound and a
    // channel pass worth, the SSH window holds the rest back at the server.
    ASSERT_TRUE(
        waitUntil([&] { return socket->storedBytes() >= QVSSHAdapterSocket::kStoreLimit; }, 20s));
    std::this_thread::sleep_for(500ms);
    EXPECT_LE(socket->storedBytes(),
              QVSSHAdapterSocket::kStoreLimit + QVSSHChannel::kReadLimitPerPass);
    // Reading takes everything, in order, and the source's close comes last.
    bool complete = waitUntil(
        [&] {
            if (owner->deliveredBytes() >= kBytes) return true;
            socket->readData();
            return false;
        },
        60s);
    ASSERT_TRUE(complete);
    std::vector<uint8_t> all;
    {
        std::lock_guard lock(owner->mutex);
        for (auto& d : owner->deliveries) all.insert(all.end(), d.begin(), d.end());
    }
    EXPECT_EQ(all, sshtest::patternBytes(kBytes, 6));
    EXPECT_TRUE(waitUntil([&] { return owner->disconnects.load() == 1; }, 10s));
}

TEST_F(SSHAdapterSocketTest, ClosingTwiceOrWritingAfterTheEndDoesNothing) {
    TCPServer echo(TCPServer::echo);
    auto owner = std::make_shared<ManualOwner>();
    auto socket = openTo(owner, echo.port());
    socket->disconnect();
    socket->disconnect();
    socket->forceDisconnect();
    ASSERT_TRUE(waitUntil([&] { return owner->disconnects.load() == 1; }, 10s));
    EXPECT_TRUE(socket->isCancelled());
    EXPECT_EQ(socket->status(), QVAdapterSocketStatusDisconnected);
    socket->write({'l', 'a', 't', 'e'});
    socket->readData();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(owner->writes.load(), 0);
    EXPECT_EQ(owner->disconnects.load(), 1);
    EXPECT_TRUE(waitUntil([&] { return factory_->channels().empty(); }, 10s));

    // A socket whose session object is gone still ends cleanly.
    auto orphan = QVSSHAdapterSocket::initWithSession(nullptr, {});
    auto lonely = std::make_shared<ManualOwner>();
    lonely->open(orphan, echo.port());
    EXPECT_TRUE(waitUntil([&] { return lonely->disconnects.load() == 1; }, 10s));
    orphan->disconnect();
    EXPECT_EQ(lonely->disconnects.load(), 1);
}

}  // namespace
