// What the network-framework stream socket does beyond the behaviour table
// it shares with the dispatch-based socket (RawTCPSocket_test.cpp): the
// close report of a socket that never connected, a graceful close that
// waits for its sends, and reads of bytes buffered when the close began.

#include "QVNWTCPSocket.h"

#include <gtest/gtest.h>

#include "QVQueueManager.h"
#include "SocketTestPeers.h"

using namespace sockettest;

namespace {

class Recorder : public QVTCPSocketDelegate {
public:
    std::mutex mutex;
    int connects = 0, disconnects = 0, writes = 0;
    std::optional<QVError> error;
    std::vector<std::string> reads;

    void didConnectWith(QVTCPSocketProtocol*) override {
        std::lock_guard lock(mutex);
        ++connects;
    }
    void didRead(std::vector<uint8_t> data, QVTCPSocketProtocol*) override {
        std::lock_guard lock(mutex);
        reads.push_back(text(data));
    }
    void didWrite(const std::vector<uint8_t>*, QVTCPSocketProtocol*) override {
        std::lock_guard lock(mutex);
        ++writes;
    }
    void didDisconnectWith(QVTCPSocketProtocol*, const std::optional<QVError>& e) override {
        std::lock_guard lock(mutex);
        ++disconnects;
        error = e;
    }
    template <typename F>
    auto locked(F f) {
        std::lock_guard lock(mutex);
        return f();
    }
};

}  // namespace

TEST(QVNWTCPSocket, ForceDisconnectWithoutAConnectionReportsOnce) {
    auto sock = QVNWTCPSocket::create();
    auto rec = std::make_shared<Recorder>();
    sock->setDelegate(rec);
    sock->forceDisconnect();
    EXPECT_EQ(rec->locked([&] { return rec->disconnects; }), 1);
    // The report detached the delegate: nothing more reaches it.
    sock->forceDisconnect();
    sock->disconnect();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    rec->locked([&] {
        EXPECT_EQ(rec->disconnects, 1);
        EXPECT_FALSE(rec->error.has_value());
    });
}

TEST(QVNWTCPSocket, GracefulCloseWaitsForItsSends) {
    // A peer that starts reading only once the close was asked for: the
    // close must wait for every send.
    std::atomic<uint64_t> got{0};
    std::atomic<bool> startReading{false};
    TCPServer server([&](int fd) {
        waitUntil([&] { return startReading.load(); }, std::chrono::milliseconds(20000));
        TCPServer::sink(fd, &got);
    });
    auto sock = QVNWTCPSocket::create();
    auto rec = std::make_shared<Recorder>();
    sock->setDelegate(rec);
    sock->connectTo("127.0.0.1", server.port(), false, "", false, false);
    ASSERT_TRUE(waitUntil([&] { return rec->locked([&] { return rec->connects; }) == 1; }));
    const size_t chunk = 1 << 20;
    std::vector<uint8_t> block(chunk, 'w');
    for (int i = 0; i < 8; ++i) sock->write(block, i);
    sock->disconnect();
    EXPECT_GT(sock->writePendingCount(), 0u);
    startReading = true;
    ASSERT_TRUE(waitUntil([&] { return rec->locked([&] { return rec->disconnects; }) == 1; },
                          std::chrono::milliseconds(20000)));
    rec->locked([&] {
        EXPECT_EQ(rec->writes, 8);
        EXPECT_FALSE(rec->error.has_value());
    });
    EXPECT_TRUE(waitUntil([&] { return got.load() == 8 * chunk; }));
    // Writes after the close are dropped.
    sock->write(block, 9);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(rec->locked([&] { return rec->writes; }), 8);
}

TEST(QVNWTCPSocket, BytesBufferedWhenTheCloseBeginsStayReadableByReadData) {
    TCPServer server([](int fd) {
        ::send(fd, "ab\ncdef", 7, MSG_NOSIGNAL);
        char b[16];
        while (::recv(fd, b, sizeof b, 0) > 0) {
        }
    });
    auto sock = QVNWTCPSocket::create();
    auto rec = std::make_shared<Recorder>();
    sock->setDelegate(rec);
    sock->connectTo("127.0.0.1", server.port(), false, "", false, false);
    sock->readDataToData(bytes("\n"));
    ASSERT_TRUE(waitUntil([&] { return rec->locked([&] { return rec->reads.size(); }) == 1; }));
    // One turn of the socket's queue, before the close completes.
    QVQueueManager::executeOnInstanceQueueSynchronizedly(sock->_queue(), [&] {
        sock->disconnect();
        sock->readDataToMaxLength(10);  // nothing once closing
        sock->readData();               // still hands out what is buffered
    });
    ASSERT_TRUE(waitUntil([&] { return rec->locked([&] { return rec->disconnects; }) == 1; }));
    rec->locked([&] { EXPECT_EQ(rec->reads, (std::vector<std::string>{"ab\n", "cdef"})); });
}
