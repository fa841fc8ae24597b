// The TUN stack's stream socket against the Linux kernel's TCP: a client in a
// network namespace whose routes lead into a TUN device joined to the
// engine's stack, so every connection it opens is accepted by lwIP and
// handed to the test as a QVPCBTCPSocket.

#include "QVPCBTCPSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "QVLogTestSupport.h"
#include "QVTUNAcceptTesting.h"
#include "QVTUNManager.h"
#include "QVTUNTCPDictionary.h"
#include "TunNamespaceFixture.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kPatience = 20s;

// Records what the socket tells its owner, in order.
class Owner : public QVTCPSocketDelegate {
public:
    void didConnectWith(QVTCPSocketProtocol*) override {}
    void didRead(std::vector<uint8_t> data, QVTCPSocketProtocol*) override {
        if (onRead) onRead();
        std::lock_guard lock(mutex_);
        reads.push_back(data.size());
        bytes.insert(bytes.end(), data.begin(), data.end());
        changed_.notify_all();
    }
    void didWrite(const std::vector<uint8_t>*, QVTCPSocketProtocol*) override {
        std::lock_guard lock(mutex_);
        ++didWrites;
    }
    // Hooks run before the event is recorded: a test that waits for the
    // record may end (and free what its hook uses) right after it.
    void didWriteTag(int64_t tag, QVTCPSocketProtocol*) override {
        if (onTag) onTag(tag);
        std::lock_guard lock(mutex_);
        tags.push_back(tag);
        changed_.notify_all();
    }
    void didCloseReadStreamWith(QVTCPSocketProtocol*) override {
        std::lock_guard lock(mutex_);
        readClosed = true;
        readClosedAfterBytes = bytes.size();
        changed_.notify_all();
    }
    void didDisconnectWith(QVTCPSocketProtocol*, const std::optional<QVError>& e) override {
        if (onDisconnect) onDisconnect();
        std::lock_guard lock(mutex_);
        ++disconnects;
        error = e;
        changed_.notify_all();
    }

    // Waits (bounded) until `done` holds under the owner's lock.
    template <class Predicate>
    bool waitUntil(Predicate done) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kPatience, [&] { return done(*this); });
    }
    template <class Read>
    auto read(Read read) {
        std::lock_guard lock(mutex_);
        return read(*this);
    }

    std::vector<size_t> reads;
    std::vector<uint8_t> bytes;
    std::vector<int64_t> tags;
    int didWrites = 0;
    bool readClosed = false;
    size_t readClosedAfterBytes = 0;
    int disconnects = 0;
    std::optional<QVError> error;
    std::function<void()> onRead;
    std::function<void(int64_t)> onTag;
    std::function<void()> onDisconnect;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
};

std::vector<uint8_t> pattern(size_t length, size_t seed = 0) {
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i) bytes[i] = uint8_t((i + seed) * 131 + (i >> 8));
    return bytes;
}

// Waits (bounded) for a condition that other threads make true.
template <class Predicate>
bool eventually(Predicate done) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

class PCBSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto& manager = QVTUNManager::sharedInstance();
        manager.start();
        const std::string why = fixture_.start(manager);
        if (!why.empty()) GTEST_SKIP() << why;
        QVTUNManager::performOnLwipQueueSync([this] {
            QVTUNAcceptTesting::setSocketHandler([this](std::shared_ptr<QVPCBTCPSocket> socket) {
                // On the lwIP queue, before the socket can tell anything.
                std::lock_guard lock(mutex_);
                if (!owners_.empty()) {
                    socket->setDelegate(owners_.front());
                    if (halfClose_) socket->enableHalfClose();
                    owners_.pop_front();
                }
                accepted_.push_back(std::move(socket));
                changed_.notify_all();
            });
        });
    }

    void TearDown() override {
        QVTUNManager::performOnLwipQueueSync([] { QVTUNAcceptTesting::setSocketHandler({}); });
        for (int fd : clients_) ::close(fd);
        fixture_.stop();
        QVTUNManager::sharedInstance().stop();
        QVTUNManager::performOnLwipQueueSync([] {});
        accepted_.clear();
    }

    // A connected client socket inside the namespace and the stream socket
    // the stack made for it, with `owner` as its delegate.
    std::pair<int, std::shared_ptr<QVPCBTCPSocket>> connect(const std::shared_ptr<Owner>& owner,
                                                            int receiveBuffer = 0,
                                                            uint16_t port = 8080) {
        {
            std::lock_guard lock(mutex_);
            owners_.push_back(owner);
        }
        int fd = fixture_.socketInNamespace(AF_INET, SOCK_STREAM);
        EXPECT_GE(fd, 0);
        clients_.push_back(fd);
        if (receiveBuffer > 0) {
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        ::inet_pton(AF_INET, "10.20.30.40", &to.sin_addr);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0)
            << std::strerror(errno);
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, kPatience, [&] { return !accepted_.empty(); });
        if (accepted_.empty()) return {fd, nullptr};
        auto socket = accepted_.front();
        accepted_.pop_front();
        return {fd, socket};
    }

    static void sendAll(int fd, std::span<const uint8_t> bytes) {
        size_t at = 0;
        while (at < bytes.size()) {
            ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            ASSERT_GT(n, 0) << std::strerror(errno);
            at += size_t(n);
        }
    }

    // Reads until the peer's end (or an error); the bytes, and how it ended
    // (0 for an orderly end, else errno).
    static std::pair<std::vector<uint8_t>, int> readToEnd(int fd,
                                                          std::atomic<size_t>* progress = nullptr) {
        std::vector<uint8_t> all;
        uint8_t buffer[16384];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, int(std::chrono::milliseconds(kPatience).count())) <= 0)
                return {all, ETIMEDOUT};
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n == 0) return {all, 0};
            if (n < 0) return {all, errno};
            all.insert(all.end(), buffer, buffer + n);
            if (progress) *progress = all.size();
        }
    }

    static size_t buffered(const std::shared_ptr<QVPCBTCPSocket>& socket) {
        size_t n = 0;
        QVTUNManager::performOnLwipQueueSync([&] { n = socket->bufferedReadBytesForTesting(); });
        return n;
    }

    bool halfClose_ = false;
    tuntest::TunNamespaceFixture fixture_;
    std::vector<int> clients_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::shared_ptr<Owner>> owners_;
    std::deque<std::shared_ptr<QVPCBTCPSocket>> accepted_;
};

TEST_F(PCBSocketTest, AddressesAreTheApplicationsEndAndTheDestinationItAskedFor) {
    auto owner = std::make_shared<Owner>();
    auto [fd, socket] = connect(owner, 0, 4433);
    ASSERT_TRUE(socket);
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    EXPECT_EQ(socket->destinationIPAddress(), "10.20.30.40");
    EXPECT_EQ(socket->destinationPort(), 4433);
    EXPECT_EQ(socket->sourcePort(), ntohs(local.sin_port));
    EXPECT_EQ(socket->sourceIPAddress(), tuntest::TunNamespaceFixture::kDeviceIPv4);
    EXPECT_EQ(socket->proxyIPAddress(), std::nullopt);
    EXPECT_EQ(socket->proxyPort(), -1);
    EXPECT_TRUE(socket->isConnected());
}

TEST_F(PCBSocketTest, ZeroLengthWriteCompletesAtOnceAndSendsNothing) {
    auto owner = std::make_shared<Owner>();
    auto [fd, socket] = connect(owner);
    ASSERT_TRUE(socket);
    socket->write(std::span<const uint8_t>(), 7);
    ASSERT_TRUE(owner->waitUntil([](Owner& o) { return o.tags.size() == 1; }));
    EXPECT_EQ(owner->read([](Owner& o) { return o.tags; }), std::vector<int64_t>{7});
    const uint8_t x = 'x';
    socket->write(std::span<const uint8_t>(&x, 1), 8);
    socket->disconnect();
    auto [bytes, end] = readToEnd(fd);
    EXPECT_EQ(end, 0);
    EXPECT_EQ(bytes, std::vector<uint8_t>{'x'});
}

// The client's small receive buffer stays unread: what does not fit stays
// unacknowledged, and its write must not complete.
TEST_F(PCBSocketTest, WritesCompleteInOrderOnlyOnceTheApplicationAcknowledgedThem) {
    auto owner = std::make_shared<Owner>();
    auto [fd, socket] = connect(owner, 4096);
    ASSERT_TRUE(socket);
    std::atomic<size_t> clientRead{0};
    std::atomic<size_t> readWhenLastCompleted{SIZE_MAX};
    owner->onTag = [&](int64_t tag) {
        if (tag == 4) readWhenLastCompleted = clientRead.load();
    };
    const auto a = pattern(100, 1), b = pattern(200, 2), c = pattern(300, 3);
    const auto big = pattern(200000, 4);
    socket->write(a, 1);
    socket->write(b, 2);
    socket->write(c, 3);
    socket->write(big, 4);
    ASSERT_TRUE(owner->waitUntil([](Owner& o) { return o.tags.size() >= 3; }));
    std::vector<uint8_t> received;
    uint8_t buffer[4096];
    while (received.size() < 600 + big.size()) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        ASSERT_GT(n, 0);
        received.insert(received.end(), buffer, buffer + n);
        clientRead = received.size();
    }
    ASSERT_TRUE(owner->waitUntil([](Owner& o) { return o.tags.size() == 4; }));
    EXPECT_EQ(owner->read([](Owner& o) { return o.tags; }), (std::vector<int64_t>{1, 2, 3, 4}));
    EXPECT_EQ(owner->read([](Owner& o) { return o.didWrites; }), 4);
    // The last bytes of the big write can only have been acknowledged once
    // the client made room for them by reading.
    EXPECT_GE(readWhenLastCompleted.load(), 600 + big.size() - 65536);
    std::vector<uint8_t> expected = a;
    for (const auto* part : {&b, &c, &big})
        expected.insert(expected.end(), part->begin(), part->end());
    EXPECT_EQ(received, expected);
}

// Many writes, each sent once the one before has completed: the send buffer
// is compacted many times over and every byte arrives once, in order.
TEST_F(PCBSocketTest, AStreamOfWritesArrivesWholeThroughCompaction) {
    auto owner = std::make_shared<Owner>();
    auto [fd, socket] = connect(owner);
    ASSERT_TRUE(socket);
    constexpr int kWrites = 60;
    constexpr size_t kSize = 20000;
    std::vector<uint8_t> expected;
    std::vector<std::vector<uint8_t>> parts;
    for (int i = 0; i < kWrites; ++i) {
        parts.push_back(pattern(kSize, size_t(i) * 7));
        expected.insert(expected.end(), parts.back().begin(), parts.back().end());
    }
    std::weak_ptr<QVPCBTCPSocket> weak = socket;
    owner->onTag = [&, weak](int64_t tag) {
        // Keeps four writes outstanding.
        if (tag + 4 < kWrites)
            if (auto s = weak.lock()) s->write(parts[size_t(tag + 4)], tag + 4);
        if (tag == kWrites - 1)
            if (auto s = weak.lock()) s->disconnect();
    };
    for (int i = 0; i < 4; ++i) socket->write(parts[size_t(i)], i);
    auto [bytes, end] = readToEnd(fd);
    EXPECT_EQ(end, 0);
    EXPECT_EQ(bytes.size(), expected.size());
    EXPECT_TRUE(bytes == expected);
    ASSERT_TRUE(owner->waitUntil([](Owner& o) { return o.disconnects == 1; }));
    std::vector<int64_t> order(kWrites);
    for (int i = 0; i < kWrites; ++i) order[size_t(i)] = i;
    EXPECT_EQ(owner->read([](Owner& o) { return o.tags; }), order);
    EXPECT_EQ(owner->read([](Owner& o) { return o.error; }), std::nullopt);
}

// Writes pile up past the admission bound while the lwIP queue is held.
TEST_F(PCBSocketTest, AdmissionOverflowClosesOnceAndLaterWritesNeverComplete) {
    auto owner = std::make_shared<Owner>();
    auto [fd, socket] = connect(owner);
    ASSERT_TRUE(socket);
    qv::test::LogCapture log;
    qv::dispatch::Semaphore held, release;
    QVTUNManager::performOnLwipQueueAsync([&] {
        held.signal();
        release.wait();
    });
    held.wait();
    const auto admitted = pattern(QVPCBTCPSocket::kMaxQueuedBytes);
    socket->write(admitted, 1);
    const uint8_t more[1] = {1};
    socket->write(more, 2);  // over the bound: the connection closes
    socket->write(more, 3);  // dropped
    release.signal();
    auto [bytes, end] = readToEnd(fd);
    EXPECT_EQ(end, 0);
    ASSERT_TRUE(owner->waitUntil([](Owner& o) { return o.disconnects == 1; }));
    socket->write(more, 4);
    socket->write(std::span<const uint8_t>(), 5);
    QVTUNManager::performOnLwipQueueSync([] {});
    EXPECT_EQ(owner->read([](Owner& o) { return o.error; }), std::nullopt);
    EXPECT_TRUE(owner->read([](Owner& o) { return o.tags; }).empty());
    EXPECT_EQ(log.count("TUN write submission backlog over limit"), 1u);
    EXPECT_TRUE(log.contains("TUN TCP Disconnect: -112"));
    EXPECT_FALSE(socket->isConnected());
}

TEST_F(PCBSocketTest, GracefulDisconnectWaitsForTheAcknowledgementOfPendingWrites) {
    auto owner = std::make_shared<Owner>();
    auto [fd, socket] = connect(owner, 4096);
    ASSERT_TRUE(socket);
    std::atomic<size_t> clientRead{0};
    std::atomic<size_t> readAtDisconnect{SIZE_MAX};
    owner->onDisconnect = [&] { readAtDisconnect = clientRead.load(); };
    const auto data = pattern(200000);
    socket->write(data, 1);
    socket->disconnect();
    auto [bytes, end] = readToEnd(fd, &clientRead);
    EXPECT_EQ(end, 0);
    EXPECT_TRUE(bytes == data);
    ASSERT_TRUE(owner->waitUntil([](Owner& o) { return o.disconnects == 1; }));
    EXPECT_EQ(owner->read([](Owner& o) { return o.tags; }), std::vector<int64_t>{1});
    EXPECT_GE(readAtDisconnect.load(), data.size() - 65536);
}

TEST_F(PCBSocketTest, ForceDisconnectDropsPendingWritesAndClosesAtOnce) {
    auto owner = std::make_shared<Owner>();
    auto [fd, socket] = connect(owner, 4096);
    ASSERT_TRUE(socket);
    const auto data = pattern(200000);
    socket->write(data, 1);
    socket->forceDisconnect();
    // Told before the client has read a byte.
    ASSERT_TRUE(owner->waitUntil([](Owner& o) { return o.disconnects == 1; }));
    auto [bytes, end] = readToEnd(fd);
    EXPECT_EQ(end, 0);  // an orderly end, not a reset
    EXPECT_LT(bytes.size(), data.size());
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), data.begin()));
    EXPECT_TRUE(owner->read([](Owner& o) { return o.tags; }).empty());
    EXPECT_EQ(owner->read([](Owner& o) { return o.error; }), std::nullopt);
}

// lwIP answers a close with unread bytes by a reset; the application must
// still see an orderly end.
TEST_F(PCBSocketTest, ClosingWithUnreadBytesStillEndsWithAFin) {
    for (bool force : {false, true}) {
        SCOPED_TRACE(force);
        auto owner = std::make_shared<Owner>();
        auto [fd, socket] = connect(owner);
        ASSERT_TRUE(socket);
        sendAll(fd, pattern(3000));
        ASSERT_TRUE(eventually([&] { return buffered(socket) == 3000; }));
        if (force)
            socket->forceDisconnect();
        else
            socket->disconnect();
        auto [bytes, end] = readToEnd(fd);
        EXPECT_EQ(end, 0) << std::strerror(end);
        ASSERT_TRUE(owner->waitUntil([](Owner& o) { return o.disconnects == 1; }));
        EXPECT_TRUE(owner->read([](Owner& o) { return o.reads; }).empty());
    }
}

TEST_F(PCBSocketTest, ReadWithNothingBufferedTakesTheNextSegment) {
    auto owner = std::make_shared<Owner>();
    auto [fd, socket] = connect(owner);
    ASSERT_TRUE(socket);
    socket->readData();
    QVTUNManager::performOnLwipQueueSync([] {});
    const std::string hello = "hello";
    sendAll(fd, std::span(reinterpret_cast<const uint8_t*>(hello.data()), hello.size()));
    ASSERT_TRUE(owner->waitUntil([](Owner& o) { return o.reads.size() == 1; }));
    EXPECT_EQ(owner->read([](Owner& o) { return std::string(o.bytes.begin(), o.bytes.end()); }),
              "hello");
}

TEST_F(PCBSocketTest, ReadWithBytesBufferedTakesAllOfThemAtOnce) {
    auto owner = std::make_shared<Owner>();
    auto [fd, socket] = connect(owner);
    ASSERT_TRUE(socket);
    const auto first = pattern(1000, 1), second = pattern(3000, 2), third = pattern(500, 3);
    for (const auto* part : {&first, &second, &third}) {
        sendAll(fd, *part);
        std::this_thread::yield();
    }
    ASSERT_TRUE(eventually([&] { return buffered(socket) == 4500; }));
    socket->readData();
    ASSERT_TRUE(owner->waitUntil([](Owner& o) { return o.reads.size() == 1; }));
    EXPECT_EQ(owner->read([](Owner& o) { return o.reads; }), std::vector<size_t>{4500});
    EXPECT_EQ(buffered(socket), 0u);
}

// An owner that does not read closes the application's window: its sends
// stop, and the socket never holds more than its receive bound.
TEST_F(PCBSocketTest, ASlowOwnerClosesTheWindowInsteadOfBuffering) {
    auto owner = std::make_shared<Owner>();
    auto [fd, socket] = connect(owner);
    ASSERT_TRUE(socket);
    const auto data = pattern(1000000);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    size_t sent = 0;
    // Until the kernel's own send buffer is full: nothing more is taken.
    ASSERT_TRUE(eventually([&] {
        ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n > 0) sent += size_t(n);
        int unsent = 0;
        ::ioctl(fd, SIOCOUTQNSD, &unsent);
        return n < 0 && errno == EAGAIN && unsent > 0 && buffered(socket) >= 60000;
    }));
    EXPECT_LT(sent, data.size());
    EXPECT_LE(buffered(socket), QVPCBTCPSocket::kMaxReceiveBuffer);
    EXPECT_TRUE(socket->isConnected());
    // Reading drains it all, in order.
    owner->onRead = [weak = std::weak_ptr<QVPCBTCPSocket>(socket)] {
        if (auto s = weak.lock()) s->readData();
    };
    socket->readData();
    ASSERT_TRUE(eventually([&] {
        if (sent < data.size()) {
            ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n > 0) sent += size_t(n);
        }
        return owner->read([](Owner& o) { return o.bytes.size(); }) == data.size();
    }));
    EXPECT_TRUE(owner->read([&](Owner& o) { return o.bytes == data; }));
}

// Sees every byte and never decides: the socket keeps the window open for
// it, so only the receive bound stops an application that keeps sending.
class EndlessSniffer : public QVPCBSniffDelegate {
public:
    void didReceiveFirstData(const std::vector<uint8_t>& data, QVPCBTCPSocket* from) override {
        largest = std::max(largest.load(), data.size());
        from->resetSniffState();
    }
    void didDisconnectWith(QVPCBTCPSocket*, const std::optional<QVError>& error) override {
        told = true;
        toldError = error.has_value();
    }
    std::atomic<size_t> largest{0};
    std::atomic<bool> told{false};
    std::atomic<bool> toldError{false};
};

TEST_F(PCBSocketTest, BytesPastTheReceiveBoundResetTheConnection) {
    auto owner = std::make_shared<Owner>();
    auto [fd, socket] = connect(owner);
    ASSERT_TRUE(socket);
    auto sniffer = std::make_shared<EndlessSniffer>();
    QVTUNManager::performOnLwipQueueSync([&] { socket->setSniffDelegate(sniffer); });
    const auto data = pattern(200000);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    size_t sent = 0;
    int failure = 0;
    ASSERT_TRUE(eventually([&] {
        ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n > 0) sent += size_t(n);
        if (n < 0 && errno != EAGAIN) failure = errno;
        if (sent == data.size()) {
            uint8_t byte;
            if (::recv(fd, &byte, 1, 0) < 0 && errno != EAGAIN) failure = errno;
        }
        return failure != 0;
    }));
    EXPECT_TRUE(failure == ECONNRESET || failure == EPIPE) << std::strerror(failure);
    ASSERT_TRUE(owner->waitUntil([](Owner& o) { return o.disconnects == 1; }));
    EXPECT_EQ(owner->read([](Owner& o) { return o.error; }), std::nullopt);
    EXPECT_TRUE(sniffer->told.load());
    EXPECT_FALSE(sniffer->toldError.load());
    EXPECT_LE(sniffer->largest.load(), QVPCBTCPSocket::kMaxReceiveBuffer);
    EXPECT_GT(sniffer->largest.load(), QVPCBTCPSocket::kMaxReceiveBuffer - 65536);
    EXPECT_FALSE(socket->isConnected());
}

TEST_F(PCBSocketTest, AResetFromTheApplicationIsAnErrorWithLwipsCode) {
    auto owner = std::make_shared<Owner>();
    auto [fd, socket] = connect(owner, 4096);
    ASSERT_TRUE(socket);
    qv::test::LogCapture log;
    // A write is pending when the reset comes: it never completes.
    socket->write(pattern(150000), 1);
    linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);
    clients_.pop_back();
    ASSERT_TRUE(owner->waitUntil([](Owner& o) { return o.disconnects == 1; }));
    auto error = owner->read([](Owner& o) { return o.error; });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, "NSPOSIXErrorDomain");
    EXPECT_EQ(error->code, -14);
    EXPECT_TRUE(log.contains("SSX: Reset"));
    EXPECT_FALSE(socket->isConnected());
    // Requests after the end change nothing.
    socket->write(pattern(10), 2);
    socket->readData();
    socket->disconnect();
    QVTUNManager::performOnLwipQueueSync([] {});
    EXPECT_TRUE(owner->read([](Owner& o) { return o.tags; }).empty());
    EXPECT_EQ(owner->read([](Owner& o) { return o.disconnects; }), 1);
}

// lwIP still calls back for a connection whose socket is no longer
// registered: the callback finds nothing and resets the connection.
TEST_F(PCBSocketTest, ACallbackForAGoneSocketResetsTheConnection) {
    auto owner = std::make_shared<Owner>();
    auto [fd, socket] = connect(owner);
    ASSERT_TRUE(socket);
    QVTUNManager::performOnLwipQueueSync([&] {
        QVTUNTCPDictionary::sharedInstance().removeSocketKey(uint32_t(socket->identification()));
    });
    const uint8_t byte[1] = {1};
    sendAll(fd, byte);
    auto [bytes, end] = readToEnd(fd);
    EXPECT_EQ(end, ECONNRESET);
    EXPECT_TRUE(owner->read([](Owner& o) { return o.reads; }).empty());
    // The socket's pcb is lwIP's to free: the socket is only let go.
    socket->setDelegate({});
}

TEST_F(PCBSocketTest, HalfCloseKeepsTheAnswerFlowingAfterTheApplicationsEnd) {
    halfClose_ = true;
    auto owner = std::make_shared<Owner>();
    auto [fd, socket] = connect(owner);
    ASSERT_TRUE(socket);
    const std::string request = "GET / HTTP/1.0\r\n\r\n";
    sendAll(fd, std::span(reinterpret_cast<const uint8_t*>(request.data()), request.size()));
    ::shutdown(fd, SHUT_WR);
    owner->onRead = [weak = std::weak_ptr<QVPCBTCPSocket>(socket)] {
        if (auto s = weak.lock()) s->readData();
    };
    socket->readData();
    ASSERT_TRUE(owner->waitUntil([](Owner& o) { return o.readClosed; }));
    EXPECT_EQ(owner->read([](Owner& o) { return o.readClosedAfterBytes; }), request.size());
    EXPECT_TRUE(socket->isConnected());
    const auto answer = pattern(300000);
    std::weak_ptr<QVPCBTCPSocket> weak = socket;
    owner->onTag = [&, weak](int64_t tag) {
        if (tag < 5)
            if (auto s = weak.lock())
                s->write(std::span(answer).subspan(size_t(tag) * 60000, 60000), tag + 1);
    };
    socket->write(std::span(answer).subspan(0, 60000), 1);
    auto reader = std::async(std::launch::async, [&] { return readToEnd(fd); });
    ASSERT_TRUE(owner->waitUntil([](Owner& o) { return o.tags.size() == 5; }));
    socket->shutdownWrite();
    auto [bytes, end] = reader.get();
    EXPECT_EQ(end, 0);
    EXPECT_TRUE(bytes == answer);
    ASSERT_TRUE(owner->waitUntil([](Owner& o) { return o.disconnects == 1; }));
    EXPECT_EQ(owner->read([](Owner& o) { return o.error; }), std::nullopt);
}

// Either end may finish first; the connection ends once both have, and each
// side gets all the other sent.
TEST_F(PCBSocketTest, HalfCloseEndsOnceBothDirectionsHaveInEitherOrder) {
    halfClose_ = true;
    enum Order { OursFirst, TheirsFirstStillUnread };
    for (Order order : {OursFirst, TheirsFirstStillUnread}) {
        SCOPED_TRACE(int(order));
        auto owner = std::make_shared<Owner>();
        auto [fd, socket] = connect(owner);
        ASSERT_TRUE(socket);
        const auto request = pattern(5000, 9);
        const auto answer = pattern(70000, 5);
        if (order == TheirsFirstStillUnread) {
            sendAll(fd, request);
            ::shutdown(fd, SHUT_WR);
            ASSERT_TRUE(eventually([&] { return buffered(socket) == request.size(); }));
        }
        socket->write(answer, 1);
        socket->shutdownWrite();
        auto [bytes, end] = readToEnd(fd);
        EXPECT_EQ(end, 0);
        EXPECT_TRUE(bytes == answer);
        if (order == OursFirst) {
            // Still readable after our end.
            sendAll(fd, request);
            ::shutdown(fd, SHUT_WR);
        }
        owner->onRead = [weak = std::weak_ptr<QVPCBTCPSocket>(socket)] {
            if (auto s = weak.lock()) s->readData();
        };
        socket->readData();
        ASSERT_TRUE(owner->waitUntil([](Owner& o) { return o.disconnects == 1; }));
        EXPECT_TRUE(owner->read([&](Owner& o) { return o.bytes == request; }));
        EXPECT_TRUE(owner->read([](Owner& o) { return o.readClosed; }));
        EXPECT_EQ(owner->read([](Owner& o) { return o.readClosedAfterBytes; }), request.size());
        EXPECT_EQ(owner->read([](Owner& o) { return o.error; }), std::nullopt);
        EXPECT_EQ(owner->read([](Owner& o) { return o.tags; }), std::vector<int64_t>{1});
        EXPECT_FALSE(socket->isConnected());
    }
}

// Every accepted connection is counted by the manager until its socket goes.
TEST_F(PCBSocketTest, ReleasingTheSocketReleasesTheConnectionsCount) {
    auto count = [] {
        uint64_t n = 0;
        QVTUNManager::performOnLwipQueueSync(
            [&] { n = QVTUNManager::sharedInstance().activePCBCount(); });
        return n;
    };
    const uint64_t before = count();
    auto owner = std::make_shared<Owner>();
    auto [fd, socket] = connect(owner);
    ASSERT_TRUE(socket);
    EXPECT_EQ(count(), before + 1);
    socket->forceDisconnect();
    ASSERT_TRUE(owner->waitUntil([](Owner& o) { return o.disconnects == 1; }));
    socket.reset();
    EXPECT_TRUE(eventually([&] { return count() == before; }));
}

TEST_F(PCBSocketTest, WithoutHalfCloseTheApplicationsEndClosesAfterTheLastRead) {
    auto owner = std::make_shared<Owner>();
    auto [fd, socket] = connect(owner);
    ASSERT_TRUE(socket);
    const std::string request = "request";
    sendAll(fd, std::span(reinterpret_cast<const uint8_t*>(request.data()), request.size()));
    ::shutdown(fd, SHUT_WR);
    ASSERT_TRUE(eventually([&] { return buffered(socket) == request.size(); }));
    QVTUNManager::performOnLwipQueueSync([] {});
    socket->readData();
    ASSERT_TRUE(owner->waitUntil([](Owner& o) { return o.disconnects == 1; }));
    EXPECT_EQ(owner->read([](Owner& o) { return o.bytes.size(); }), request.size());
    EXPECT_FALSE(owner->read([](Owner& o) { return o.readClosed; }));
    auto [bytes, end] = readToEnd(fd);
    EXPECT_EQ(end, 0);
}

// An owner may reset the connection while lwIP is still accepting it.
TEST_F(PCBSocketTest, AResetAskedDuringTheAcceptReachesTheApplication) {
    QVTUNManager::performOnLwipQueueSync([] {
        QVTUNAcceptTesting::setSocketHandler(
            [](std::shared_ptr<QVPCBTCPSocket> socket) { socket->abortWithReset(); });
    });
    int fd = fixture_.socketInNamespace(AF_INET, SOCK_STREAM);
    ASSERT_GE(fd, 0);
    clients_.push_back(fd);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(8080);
    ::inet_pton(AF_INET, "10.20.30.40", &to.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        // The reset beat connect() back.
        EXPECT_TRUE(errno == ECONNREFUSED || errno == ECONNRESET) << std::strerror(errno);
        return;
    }
    auto [bytes, end] = readToEnd(fd);
    EXPECT_EQ(end, ECONNRESET) << std::strerror(end) << " after " << bytes.size() << " bytes";
}

TEST_F(PCBSocketTest, AFullRegistryRefusesTheConnection) {
    auto& registry = QVTUNTCPDictionary::sharedInstance();
    // Stand-ins for 60,000 live sockets, gone again whatever the outcome.
    struct Fillers {
        std::vector<uint32_t> keys;
        ~Fillers() {
            for (uint32_t key : keys) QVTUNTCPDictionary::sharedInstance().removeSocketKey(key);
        }
    } fillers;
    while (registry.count() < QVTUNTCPDictionary::kMaxSockets) {
        auto key = registry.storeSocket(nullptr);
        if (key) fillers.keys.push_back(*key);
    }
    qv::test::LogCapture log;
    int fd = fixture_.socketInNamespace(AF_INET, SOCK_STREAM);
    ASSERT_GE(fd, 0);
    clients_.push_back(fd);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(8080);
    ::inet_pton(AF_INET, "10.20.30.40", &to.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        // The reset beat connect() back.
        EXPECT_TRUE(errno == ECONNREFUSED || errno == ECONNRESET) << std::strerror(errno);
    } else {
        auto [bytes, end] = readToEnd(fd);
        EXPECT_EQ(end, ECONNRESET);
    }
    EXPECT_TRUE(log.contains("[TUN] PCB key pool exhausted, aborting connection"));
    EXPECT_TRUE(log.contains("[TUN] Failed to create PCB socket, aborting remote="));
    std::lock_guard lock(mutex_);
    EXPECT_TRUE(accepted_.empty());
}

TEST(QVTUNTCPDictionary, HoldsAtMost60000SocketsUnderDistinctKeys) {
    QVTUNTCPDictionary registry;
    std::set<uint32_t> keys;
    while (registry.count() < QVTUNTCPDictionary::kMaxSockets) {
        auto key = registry.storeSocket(nullptr);
        if (!key) continue;  // 100 draws may all hit stored keys near the top
        EXPECT_LT(*key, QVTUNTCPDictionary::kKeyCount);
        EXPECT_TRUE(keys.insert(*key).second) << "key handed out twice: " << *key;
    }
    EXPECT_EQ(keys.size(), QVTUNTCPDictionary::kMaxSockets);
    EXPECT_EQ(registry.storeSocket(nullptr), std::nullopt);
    EXPECT_EQ(registry.count(), QVTUNTCPDictionary::kMaxSockets);
    const uint32_t freed = *keys.begin();
    registry.removeSocketKey(freed);
    EXPECT_FALSE(registry.containsKey(freed));
    auto again = registry.storeSocket(nullptr);
    ASSERT_TRUE(again);
    EXPECT_TRUE(*again == freed || !keys.contains(*again));
}

}  // namespace
