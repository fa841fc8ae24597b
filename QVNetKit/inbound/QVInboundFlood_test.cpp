// One source address holding thousands of connections against the local
// listeners must not lock out a client from another address.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "InboundTestFixture.h"
#include "QVInboundAdmission.h"
#include "QVTunnelManager.h"

namespace {

using namespace inboundtest;

// Client sockets from one loopback address, connected and then held open
// until destroyed.
class Flood {
public:
    Flood(const std::string& from, int port, size_t count) {
        sockaddr_in source{};
        source.sin_family = AF_INET;
        inet_pton(AF_INET, from.c_str(), &source.sin_addr);
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, "127.0.0.1", &target.sin_addr);
        // Batches small enough for the listen backlog, so no SYN waits for
        // a retransmission.
        constexpr size_t kBatch = 128;
        while (fds_.size() < count) {
            std::vector<pollfd> batch;
            for (size_t i = 0; i < kBatch && fds_.size() + batch.size() < count; ++i) {
                const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
                if (fd < 0) return;
                if (bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
                    (connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0 &&
                     errno != EINPROGRESS)) {
                    close(fd);
                    return;
                }
                batch.push_back({fd, POLLOUT, 0});
            }
            // A bound for a broken run, not a timing expectation.
            size_t pending = batch.size();
            for (int round = 0; pending > 0 && round < 600; ++round) {
                if (poll(batch.data(), batch.size(), 100) < 0) break;
                pending = 0;
                for (auto& p : batch) {
                    if (p.fd < 0) continue;
                    if (p.revents == 0) {
                        ++pending;
                        continue;
                    }
                    int error = 0;
                    socklen_t length = sizeof error;
                    getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &length);
                    if (error == 0) {
                        fds_.push_back(p.fd);
                    } else {
                        close(p.fd);
                        ++failed_;
                    }
                    p.fd = -1;
                }
            }
            for (auto& p : batch)
                if (p.fd >= 0) close(p.fd), ++failed_;
            if (failed_ > count / 10) return;
        }
    }
    ~Flood() {
        for (int fd : fds_) close(fd);
    }
    size_t connected() const { return fds_.size(); }

private:
    std::vector<int> fds_;
    size_t failed_ = 0;
};

size_t raiseDescriptorLimit() { return QVInboundAdmission::raiseDescriptorLimit(); }

using FloodTest = InboundTest;

TEST_F(FloodTest, HeldConnectionsFromOneSourceDoNotLockOutAnother) {
    // Both ends of every flood connection live in this process: the client
    // socket here and, until the listener refuses it, the accepted one. So
    // 20,000 held connections need a limit above 40,000; below that the
    // flood takes what the limit allows, less a margin for the listeners'
    // own descriptors.
    const size_t limit = raiseDescriptorLimit();
    constexpr size_t kWanted = 20000;
    constexpr size_t kMargin = 4096;
    ASSERT_GT(limit, kMargin + 1000) << "descriptor limit too low for a flood";
    const size_t floodSize = std::min(kWanted, limit - kMargin);
    std::printf("descriptor limit %zu: flooding with %zu connections\n", limit, floodSize);

    auto http = listen<QVGCDHTTPProxyServer>();
    auto socks = listen<QVGCDSocks5ProxyServer>();
    ASSERT_GT(http->port(), 0);
    ASSERT_GT(socks->port(), 0);
    nginx_->put("flood.txt", "still served\n");
    const std::string url = "http://127.0.0.1:" + std::to_string(nginx_->port()) + "/flood.txt";
    const auto& admission = QVInboundAdmission::shared();

    const auto begin = std::chrono::steady_clock::now();
    {
        // Most on one listener from 127.0.0.2, a smaller second source on the
        // other from 127.0.0.4.
        Flood heavy("127.0.0.2", static_cast<int>(http->port()), floodSize * 3 / 4);
        Flood second("127.0.0.4", static_cast<int>(socks->port()), floodSize / 4);
        std::printf("held %zu + %zu connections\n", heavy.connected(), second.connected());
        EXPECT_GE(heavy.connected() + second.connected(), floodSize * 9 / 10);

        std::string body;
        ASSERT_EQ(curl({"--interface", "127.0.0.3", "-x",
                        "http://127.0.0.1:" + std::to_string(http->port()), url},
                       &body),
                  0);
        EXPECT_EQ(body, "still served\n");
        body.clear();
        ASSERT_EQ(curl({"--interface", "127.0.0.3", "-x",
                        "socks5://127.0.0.1:" + std::to_string(socks->port()), url},
                       &body),
                  0);
        EXPECT_EQ(body, "still served\n");

        // The flooding sources kept no more than their handshake share.
        EXPECT_LE(admission->countFrom("127.0.0.2"), admission->limits().handshakesPerSource);
        EXPECT_LE(admission->countFrom("127.0.0.4"), admission->limits().handshakesPerSource);
    }
    // Released: everything the flood held goes away.
    EXPECT_TRUE(sockettest::waitUntil(
        [&] {
            return admission->countFrom("127.0.0.2") == 0 &&
                   admission->countFrom("127.0.0.4") == 0;
        },
        60s));
    EXPECT_TRUE(sockettest::waitUntil([&] { return manager_->count() == 0; }, 60s));
    std::printf("flood, both clients and release took %.2f s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());

    // And the listeners still serve the flooding source itself.
    ASSERT_EQ(curl({"--interface", "127.0.0.2", "-x",
                    "http://127.0.0.1:" + std::to_string(http->port()), url}),
              0);
}

}  // namespace
