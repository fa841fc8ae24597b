#include "QVBatchedDatagramReceiver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "SocketTestPeers.h"

namespace {

using sockettest::waitUntil;

int boundLoopbackSocket() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
}

sockaddr_in localAddress(int fd) {
    sockaddr_in a{};
    socklen_t length = sizeof a;
    EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length), 0);
    return a;
}

void sendTo(int from, int to, const std::string& text) {
    const sockaddr_in a = localAddress(to);
    ASSERT_EQ(::sendto(from, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&a),
                       sizeof a),
              ssize_t(text.size()));
}

bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Every batch a receiver handed over, as text, with the thread's socket and
// the sender's port.
struct Delivered {
    struct Batch {
        int fd;
        std::vector<std::string> datagrams;
        std::vector<uint16_t> senderPorts;
    };
    std::mutex lock;
    std::vector<Batch> batches;
    std::vector<int> threadsMade;

    QVBatchedDatagramReceiver::HandlerFactory factory() {
        return [this](int fd) {
            {
                std::lock_guard guard(lock);
                threadsMade.push_back(fd);
            }
            return [this, fd](std::span<const QVReceivedDatagram> batch) {
                Batch seen{fd, {}, {}};
                for (const auto& d : batch) {
                    seen.datagrams.emplace_back(d.data.begin(), d.data.end());
                    EXPECT_EQ(d.fromLength, sizeof(sockaddr_in));
                    seen.senderPorts.push_back(
                        ntohs(reinterpret_cast<const sockaddr_in*>(d.from)->sin_port));
                }
                std::lock_guard guard(lock);
                batches.push_back(std::move(seen));
            };
        };
    }
    size_t datagramCount() {
        std::lock_guard guard(lock);
        size_t n = 0;
        for (const auto& b : batches) n += b.datagrams.size();
        return n;
    }
};

TEST(QVBatchedDatagramReceiver, DeliversWhatWaitedInOneBatchWithItsSender) {
    const int a = boundLoopbackSocket();
    const int b = boundLoopbackSocket();
    const int client = boundLoopbackSocket();
    const uint16_t clientPort = ntohs(localAddress(client).sin_port);
    // Queued before the threads start, so the first receive takes them all.
    for (const char* text : {"one", "two", "three", "four", "five"}) sendTo(client, a, text);

    Delivered delivered;
    QVBatchedDatagramReceiver receiver({a, -1, b});
    receiver.start(delivered.factory());
    ASSERT_TRUE(waitUntil([&] { return delivered.datagramCount() == 5; }));
    sendTo(client, b, "to b");
    ASSERT_TRUE(waitUntil([&] { return delivered.datagramCount() == 6; }));
    EXPECT_TRUE(receiver.stop());

    std::lock_guard guard(delivered.lock);
    std::sort(delivered.threadsMade.begin(), delivered.threadsMade.end());
    EXPECT_EQ(delivered.threadsMade, (std::vector<int>{std::min(a, b), std::max(a, b)}));
    ASSERT_EQ(delivered.batches.size(), 2u);
    const auto& first = delivered.batches[0];
    EXPECT_EQ(first.fd, a);
    EXPECT_EQ(first.datagrams,
              (std::vector<std::string>{"one", "two", "three", "four", "five"}));
    EXPECT_EQ(first.senderPorts, std::vector<uint16_t>(5, clientPort));
    EXPECT_EQ(delivered.batches[1].fd, b);
    EXPECT_EQ(delivered.batches[1].datagrams, std::vector<std::string>{"to b"});
    ::close(client);
}

TEST(QVBatchedDatagramReceiver, StopWakesBlockedThreadsAndLeavesDescriptorsOpenUntilClosed) {
    const int a = boundLoopbackSocket();
    const int b = boundLoopbackSocket();
    Delivered delivered;
    auto receiver = std::make_unique<QVBatchedDatagramReceiver>(std::vector<int>{a, b});
    receiver->start(delivered.factory());
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard guard(delivered.lock);
        return delivered.threadsMade.size() == 2;
    }));
    // No datagram arrives and the sockets have no receive time-out: only the
    // shutdown can end the receives, or this never returns.
    EXPECT_TRUE(receiver->stop());
    EXPECT_TRUE(receiver->isStopped());
    EXPECT_FALSE(receiver->stop());
    // Senders on other threads may still hold the numbers.
    EXPECT_TRUE(isOpen(a));
    EXPECT_TRUE(isOpen(b));
    receiver->closeDescriptors();
    EXPECT_FALSE(isOpen(a));
    EXPECT_FALSE(isOpen(b));
    receiver.reset();
    EXPECT_TRUE(delivered.batches.empty());
}

TEST(QVBatchedDatagramReceiver, DestructorStopsAndClosesDescriptors) {
    const int a = boundLoopbackSocket();
    Delivered delivered;
    {
        QVBatchedDatagramReceiver receiver({a});
        receiver.start(delivered.factory());
        ASSERT_TRUE(waitUntil([&] {
            std::lock_guard guard(delivered.lock);
            return delivered.threadsMade.size() == 1;
        }));
    }
    EXPECT_FALSE(isOpen(a));
}

TEST(QVBatchedDatagramReceiver, NeverStartsOnceStopped) {
    const int a = boundLoopbackSocket();
    Delivered delivered;
    QVBatchedDatagramReceiver receiver({a});
    EXPECT_TRUE(receiver.stop());
    receiver.start(delivered.factory());
    receiver.closeDescriptors();
    EXPECT_TRUE(delivered.threadsMade.empty());
    EXPECT_FALSE(isOpen(a));
}

TEST(QVBatchedDatagramReceiver, StopFromItsOwnHandlerLetsThatThreadGoAndJoinsTheOther) {
    const int a = boundLoopbackSocket();
    const int b = boundLoopbackSocket();
    const int client = boundLoopbackSocket();
    auto receiver = std::make_unique<QVBatchedDatagramReceiver>(std::vector<int>{a, b});
    std::atomic<int> threadsEnded{0};
    std::atomic<int> stopAnswer{-1};
    std::atomic<bool> otherStoppedFirst{false};
    // Destroyed with the last copy of a thread's handler, when its loop has
    // returned and the thread no longer touches the receiver.
    struct EndSignal {
        std::atomic<int>* ended;
        ~EndSignal() { ++*ended; }
    };
    receiver->start([&](int fd) {
        std::shared_ptr<EndSignal> end(new EndSignal{&threadsEnded});
        return [&, end, fd](std::span<const QVReceivedDatagram>) {
            if (fd != a) return;
            stopAnswer = receiver->stop() ? 1 : 0;
            // The other thread was joined, not merely told.
            otherStoppedFirst = threadsEnded.load() == 1;
        };
    });
    sendTo(client, a, "stop");
    ASSERT_TRUE(waitUntil([&] { return threadsEnded.load() == 2; }));
    EXPECT_EQ(stopAnswer.load(), 1);
    EXPECT_TRUE(otherStoppedFirst.load());
    EXPECT_TRUE(receiver->isStopped());
    EXPECT_FALSE(receiver->stop());
    receiver.reset();
    EXPECT_FALSE(isOpen(a));
    EXPECT_FALSE(isOpen(b));
    ::close(client);
}

}  // namespace
