#include "QVSocketPairBridge.h"

#include <gtest/gtest.h>

#include "QVRawSocketManager.h"
#include "SocketTestPeers.h"

using sockettest::ByteStream;
using sockettest::TCPServer;
using sockettest::waitUntil;

namespace {

// A transport the test drives: it records what the bridge asks and reports
// what the test tells it to. Thread-safe, since the bridge calls it from its
// queue while the test thread reports.
class ScriptedTransport : public QVTCPSocketProtocol {
public:
    void connectTo(const std::string& host, int64_t port, bool tls, const std::string& peer,
                   bool skipVerify, bool tfo) override {
        std::lock_guard lock(mutex_);
        connectedTo = host + ":" + std::to_string(port);
        plainConnect = !tls && peer.empty() && !skipVerify && !tfo;
    }
    void disconnect() override { forced = true; }
    void forceDisconnect() override { forced = true; }
    void write(std::span<const uint8_t> data) override { write(data, 0); }
    void write(std::span<const uint8_t> data, int64_t) override {
        std::lock_guard lock(mutex_);
        if (writes.size() != acked) ++overlappingWrites;
        writes.emplace_back(data.begin(), data.end());
    }
    void readData() override { ++readRequests; }
    void readDataToLength(int64_t) override { ++readRequests; }
    void readDataToData(std::span<const uint8_t>) override { ++readRequests; }
    void readDataToMaxLength(int64_t) override { ++readRequests; }
    std::shared_ptr<QVTCPSocketDelegate> delegate() const override {
        std::lock_guard lock(mutex_);
        return delegate_.lock();
    }
    void setDelegate(std::weak_ptr<QVTCPSocketDelegate> d) override {
        std::lock_guard lock(mutex_);
        delegate_ = std::move(d);
    }
    bool isConnected() const override { return true; }
    std::optional<std::string> sourceIPAddress() const override { return std::nullopt; }
    int64_t sourcePort() const override { return -1; }
    std::optional<std::string> proxyIPAddress() const override { return std::nullopt; }
    int64_t proxyPort() const override { return -1; }
    std::optional<std::string> destinationIPAddress() const override { return std::nullopt; }
    int64_t destinationPort() const override { return -1; }
    qv::dispatch::QueuePtr _queue() const override { return nullptr; }
    void set_queue(qv::dispatch::QueuePtr) override {}

    void reportConnected() {
        if (auto d = delegate()) d->didConnectWith(this);
    }
    void deliver(std::vector<uint8_t> bytes) {
        if (auto d = delegate()) d->didRead(std::move(bytes), this);
    }
    void reportClosed(std::optional<QVError> error) {
        if (auto d = delegate()) d->didDisconnectWith(this, error);
    }
    // Reports the oldest unreported write as done.
    void ackWrite() {
        {
            std::lock_guard lock(mutex_);
            ++acked;
        }
        if (auto d = delegate()) d->didWrite(nullptr, this);
    }
    size_t writeCount() const {
        std::lock_guard lock(mutex_);
        return writes.size();
    }

    mutable std::mutex mutex_;
    std::string connectedTo;
    bool plainConnect = false;
    std::vector<std::vector<uint8_t>> writes;
    size_t acked = 0;
    int overlappingWrites = 0;
    std::atomic<int> readRequests{0};
    std::atomic<bool> forced{false};

private:
    std::weak_ptr<QVTCPSocketDelegate> delegate_;
};

bool writeAll(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Reads until end of file or error; answers the bytes read.
std::vector<uint8_t> readToEnd(int fd) {
    std::vector<uint8_t> all;
    uint8_t buffer[65536];
    for (;;) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return all;
        all.insert(all.end(), buffer, buffer + n);
    }
}

struct Started {
    std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
    std::shared_ptr<QVSocketPairBridge> bridge =
        QVSocketPairBridge::initWithTransport(transport, "server.example", 22);
    int fd = -1;
    Started() {
        QVError error;
        fd = bridge->startWithError(&error);
        // Reads by the test never hang a run.
        timeval limit{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~Started() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

TEST(QVSocketPairBridge, Carries64MiBBothWaysThroughARealTransport) {
    TCPServer server(TCPServer::echo);
    auto transport = QVRawSocketManager::sharedInstance().getRawTCPSocket();
    auto bridge = QVSocketPairBridge::initWithTransport(transport, "127.0.0.1", server.port());
    QVError error;
    int fd = bridge->startWithError(&error);
    ASSERT_GE(fd, 0) << error.message;
    timeval limit{60, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

    constexpr size_t kTotal = 64u << 20;
    std::thread writer([fd] {
        ByteStream source(0x9e3779b97f4a7c15ull);
        std::vector<uint8_t> block(1 << 20);
        for (size_t sent = 0; sent < kTotal; sent += block.size()) {
            source.fill(block.data(), block.size());
            if (!writeAll(fd, block.data(), block.size())) return;
        }
    });
    ByteStream expected(0x9e3779b97f4a7c15ull);
    std::vector<uint8_t> buffer(1 << 20), want(1 << 20);
    size_t received = 0, firstMismatch = SIZE_MAX;
    while (received < kTotal) {
        ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        expected.fill(want.data(), static_cast<size_t>(n));
        if (firstMismatch == SIZE_MAX &&
            std::memcmp(buffer.data(), want.data(), static_cast<size_t>(n)) != 0)
            firstMismatch = received;
        received += static_cast<size_t>(n);
    }
    writer.join();
    EXPECT_EQ(received, kTotal);
    EXPECT_EQ(firstMismatch, SIZE_MAX);
    // The library hanging up ends the bridge and its transport.
    ::close(fd);
    EXPECT_TRUE(waitUntil([&] { return bridge->isClosed(); }));
    EXPECT_TRUE(waitUntil([&] { return !transport->isConnected(); }));
}

TEST(QVSocketPairBridge, HandsTheTransportOneChunkAtATime) {
    Started s;
    ASSERT_GE(s.fd, 0);
    {
        std::lock_guard lock(s.transport->mutex_);
        EXPECT_EQ(s.transport->connectedTo, "server.example:22");
        EXPECT_TRUE(s.transport->plainConnect);
    }
    // Bytes written before the transport is up wait in the pair.
    constexpr size_t kTotal = 1u << 20;
    std::vector<uint8_t> payload(kTotal);
    ByteStream(7).fill(payload.data(), kTotal);
    std::thread writer([&] { writeAll(s.fd, payload.data(), kTotal); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(s.transport->writeCount(), 0u);
    s.transport->reportConnected();
    EXPECT_TRUE(waitUntil([&] { return s.transport->readRequests == 1; }));

    // Each chunk comes only after the previous one was reported written.
    std::vector<uint8_t> carried;
    for (size_t seen = 0; carried.size() < kTotal; ++seen) {
        ASSERT_TRUE(waitUntil([&] { return s.transport->writeCount() > seen; }));
        std::vector<uint8_t> chunk;
        {
            std::lock_guard lock(s.transport->mutex_);
            chunk = s.transport->writes[seen];
        }
        ASSERT_LE(chunk.size(), QVSocketPairBridge::kChunkSize);
        carried.insert(carried.end(), chunk.begin(), chunk.end());
        s.transport->ackWrite();
    }
    writer.join();
    EXPECT_EQ(carried, payload);
    std::lock_guard lock(s.transport->mutex_);
    EXPECT_EQ(s.transport->overlappingWrites, 0);
}

TEST(QVSocketPairBridge, DeliversWhatTheTransportSentBeforeItClosed) {
    Started s;
    ASSERT_GE(s.fd, 0);
    s.transport->reportConnected();
    ASSERT_TRUE(waitUntil([&] { return s.transport->readRequests == 1; }));
    // The next chunk is asked for only once the previous one is in the pair.
    s.transport->deliver(sockettest::bytes("hello"));
    ASSERT_TRUE(waitUntil([&] { return s.transport->readRequests == 2; }));
    // More than the pair holds, then a close, while the library reads nothing.
    std::vector<uint8_t> big(4u << 20);
    ByteStream(11).fill(big.data(), big.size());
    s.transport->deliver(big);
    s.transport->reportClosed(QVError{"test", 1, "reset by the far end"});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(s.bridge->isClosed());
    EXPECT_FALSE(s.transport->forced);
    EXPECT_EQ(s.transport->readRequests, 2);
    // The library reads it all, then the end.
    std::vector<uint8_t> got = readToEnd(s.fd);
    std::vector<uint8_t> want = sockettest::bytes("hello");
    want.insert(want.end(), big.begin(), big.end());
    EXPECT_EQ(got, want);
    EXPECT_TRUE(s.bridge->isClosed());
}

TEST(QVSocketPairBridge, EndsOnceWhicheverSideEndsIt) {
    // The library closes its descriptor: the transport is force-closed.
    {
        Started s;
        ASSERT_GE(s.fd, 0);
        s.transport->reportConnected();
        ::close(s.fd);
        s.fd = -1;
        EXPECT_TRUE(waitUntil([&] { return s.bridge->isClosed(); }));
        EXPECT_TRUE(s.transport->forced);
        EXPECT_EQ(s.transport->delegate(), nullptr);
    }
    // The transport fails to connect: the library reads the end at once.
    {
        Started s;
        s.transport->reportClosed(QVError{"test", 61, "refused"});
        EXPECT_TRUE(readToEnd(s.fd).empty());
        EXPECT_TRUE(s.bridge->isClosed());
    }
    // close twice, and reports that come after it, change nothing.
    {
        Started s;
        s.transport->reportConnected();
        ASSERT_TRUE(waitUntil([&] { return s.transport->readRequests == 1; }));
        auto delegate = std::static_pointer_cast<QVTCPSocketDelegate>(s.bridge);
        s.bridge->close();
        s.bridge->close();
        EXPECT_TRUE(waitUntil([&] { return s.bridge->isClosed(); }));
        delegate->didRead(sockettest::bytes("late"), s.transport.get());
        delegate->didConnectWith(s.transport.get());
        delegate->didWrite(nullptr, s.transport.get());
        delegate->didDisconnectWith(s.transport.get(), std::nullopt);
        EXPECT_TRUE(s.bridge->isClosed());
        EXPECT_EQ(s.transport->readRequests, 1);
        EXPECT_TRUE(readToEnd(s.fd).empty());
    }
}
