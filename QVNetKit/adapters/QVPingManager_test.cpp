#include "QVPingManager.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <future>

#include "QVICMPPinger.h"
#include "SocketTestPeers.h"

namespace {

using sockettest::waitUntil;

struct Result {
    int64_t code = -1;
    double latency = -1;
    int calls = 0;
    std::chrono::steady_clock::duration after{};
};

// Collects the single result of one probe.
class Probe {
public:
    QVPingCompletion completion() {
        start_ = std::chrono::steady_clock::now();
        return [this](int64_t code, double latency) {
            std::lock_guard lock(mutex_);
            if (++result_.calls == 1) {
                result_.code = code;
                result_.latency = latency;
                result_.after = std::chrono::steady_clock::now() - start_;
            }
        };
    }
    Result wait() {
        waitUntil([this] { return result().calls > 0; }, std::chrono::milliseconds(15000));
        // Later events must not report again.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return result();
    }
    Result result() {
        std::lock_guard lock(mutex_);
        return result_;
    }

private:
    std::mutex mutex_;
    Result result_;
    std::chrono::steady_clock::time_point start_;
};

// A listener whose accept queue is full: further connection attempts get no
// answer (their SYNs are dropped), like a host that drops packets.
class BlackHole {
public:
    BlackHole() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener_, 0);
        socklen_t length = sizeof a;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length);
        port_ = ntohs(a.sin_port);
        // Fill the queue without accepting.
        for (int i = 0; i < 4; ++i) {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
            fillers_.push_back(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ~BlackHole() {
        for (int fd : fillers_) ::close(fd);
        ::close(listener_);
    }
    uint16_t port() const { return port_; }

private:
    int listener_ = -1;
    uint16_t port_ = 0;
    std::vector<int> fillers_;
};

TEST(PingManagerTest, TCPPingOfAnOpenAClosedAndASilentPort) {
    sockettest::TCPServer open(sockettest::TCPServer::echo);
    Probe toOpen, toClosed, again;
    QVPingManager::sharedInstance().TCPPing("127.0.0.1", open.port(), toOpen.completion());
    QVPingManager::sharedInstance().TCPPing("127.0.0.1", open.port(), again.completion());
    QVPingManager::sharedInstance().TCPPing("127.0.0.1", sockettest::freePort(),
                                            toClosed.completion());
    auto opened = toOpen.wait();
    EXPECT_EQ(opened.code, 0);
    EXPECT_GT(opened.latency, 0);
    EXPECT_LT(opened.latency, 2);
    EXPECT_EQ(opened.calls, 1);
    EXPECT_EQ(again.wait().code, 0);  // two pings at once are independent
    auto closed = toClosed.wait();
    EXPECT_EQ(closed.code, 2);
    EXPECT_EQ(closed.latency, 0);
    EXPECT_EQ(closed.calls, 1);

    BlackHole hole;
    Probe silent;
    auto ping = std::make_shared<QVTCPPing>();
    EXPECT_EQ(ping->timeout(), 2.0);
    ping->setTimeout(0.5);
    ping->ping("127.0.0.1", hole.port(), silent.completion());
    auto timedOut = silent.wait();
    EXPECT_EQ(timedOut.code, 1);
    EXPECT_EQ(timedOut.calls, 1);
    EXPECT_GE(timedOut.after, std::chrono::milliseconds(450));
    EXPECT_TRUE(waitUntil([] { return QVPingManager::sharedInstance().pendingCount() == 0; }));
}

TEST(PingManagerTest, APingWithoutCallbackStillClosesItsSocket) {
    std::atomic<int> closed{0};
    sockettest::TCPServer server([&closed](int fd) {
        char buffer[16];
        while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
        }
        ++closed;
    });
    std::make_shared<QVTCPPing>()->ping("127.0.0.1", server.port());
    EXPECT_TRUE(waitUntil([&] { return closed == 1; }, std::chrono::milliseconds(5000)));
}

TEST(PingManagerTest, ICMPEchoOfTheLoopback) {
    // Unprivileged ICMP sockets where the kernel allows them, raw ones as root.
    int probe = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
    if (probe < 0) probe = ::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (probe < 0) GTEST_SKIP() << "no ICMP socket of either kind on this machine";
    ::close(probe);
    for (const char* host : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(host);
        Probe echo;
        QVPingManager::sharedInstance().ping(host, echo.completion());
        auto result = echo.wait();
        EXPECT_EQ(result.code, 0);
        EXPECT_GT(result.latency, 0);
        EXPECT_LT(result.latency, 1);
        EXPECT_EQ(result.calls, 1);
    }
    Probe notAnAddress;
    QVPingManager::sharedInstance().ping("", notAnAddress.completion());
    EXPECT_EQ(notAnAddress.wait().code, 3);
    EXPECT_TRUE(waitUntil([] { return QVPingManager::sharedInstance().pendingCount() == 0; }));
}

// Records what one echo client reports.
class EchoRecorder : public QVICMPPingerDelegate {
public:
    void pingDidStart(QVICMPPinger* pinger) override { pinger->startPinging(); }
    void pingDidReceiveReply(QVICMPPinger* pinger, const QVICMPPingSummary& summary) override {
        pinger->stop();
        rtt = summary.roundTripTime;
        replies++;
    }
    void pingDidFailWithError(QVICMPPinger*, const QVError&) override { failures++; }
    std::atomic<int> replies{0}, failures{0};
    std::atomic<double> rtt{0};
};

constexpr const char* kInNamespace = "VEYRA_ICMP_TEST_IN_NAMESPACE";

// Run twice: here (raw sockets, as this machine only lets root ping), and in
// a network namespace of its own whose kernel setting allows unprivileged
// ICMP sockets, where the datagram kind is taken.
TEST(PingManagerTest, ICMPEchoClientTakesTheSocketKindTheKernelAllows) {
    const bool inNamespace = std::getenv(kInNamespace) != nullptr;
    int dgram = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
    const bool unprivileged = dgram >= 0;
    if (dgram >= 0) ::close(dgram);
    int raw = ::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (raw >= 0) ::close(raw);
    if (!unprivileged && raw < 0) GTEST_SKIP() << "no ICMP socket of either kind";

    auto recorder = std::make_shared<EchoRecorder>();
    auto pinger = QVICMPPinger::create("127.0.0.1");
    pinger->setDelegate(recorder);
    pinger->setup();
    ASSERT_TRUE(waitUntil([&] { return recorder->replies > 0; }, std::chrono::milliseconds(5000)));
    EXPECT_EQ(pinger->usesRawSocket(), !unprivileged);
    EXPECT_GT(recorder->rtt.load(), 0);
    if (inNamespace) {
        EXPECT_TRUE(unprivileged);
        return;
    }
    if (unprivileged) return;
    // Root alone is not enough: a container may refuse new namespaces.
    if (::geteuid() != 0 || sockettest::runProgram({"unshare", "-n", "true"}) != 0)
        GTEST_SKIP() << "network namespaces are not available here (root and unshare): "
                        "the unprivileged ICMP socket kind is left untried";
    char self[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    setenv(kInNamespace, "1", 1);
    const int status = sockettest::runProgram(
        {"unshare", "-n", "sh", "-c",
         "ip link set lo up && echo '0 2147483647' > /proc/sys/net/ipv4/ping_group_range && "
         "exec \"$0\" "
         "--gtest_filter=PingManagerTest.ICMPEchoClientTakesTheSocketKindTheKernelAllows",
         self});
    unsetenv(kInNamespace);
    EXPECT_EQ(status, 0);
}

}  // namespace
