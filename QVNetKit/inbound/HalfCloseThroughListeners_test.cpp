// Half-close through the local listeners and the policies: a client that
// ends its sending side after its request still gets the whole answer, and
// a server that ends its side after its answer still gets what the client
// sends after that. Real peers on loopback: the SOCKS5 and HTTP (CONNECT)
// listeners, DIRECT, danted (SOCKS5), ss-server (Shadowsocks) and v2ray
// (VLESS over TCP and over TLS), and origins of the test's own.
//
// ss-server 3.3.5 and v2ray 4.34 end the whole connection at either side's
// end of stream (with their own clients too), so through them only what
// reaches them can be checked: the end of one side's stream arrives after
// all of its bytes, and the connection then ends rather than hangs. danted
// and DIRECT carry both directions on their own, so there the side that did
// not end is checked to keep sending.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ListenerPeersFixture.h"
#include "QVDirectAdapterFactory.h"
#include "QVSSRAdapterFactory.h"
#include "QVSocks5AdapterFactory.h"
#include "QVVLESSAdapterFactory.h"
#include "UpstreamTestPeers.h"
#include "V2RayTestPeers.h"
#include "ss_adapter_test_peers.h"

namespace {

using namespace std::chrono_literals;
using listenertest::Listener;
using listenertest::pattern;

constexpr size_t kRequestSize = 10000;
constexpr size_t kAnswerSize = 100000;
constexpr size_t kLateSize = 50000;
constexpr const char* kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr const char* kSSMethod = "aes-256-gcm";
constexpr const char* kSSPassword = "half-close-secret";

// Reads until the end of the stream; nothing when a read fails or times out
// (the socket's receive time-out bounds every read).
std::optional<std::string> readToEnd(int fd, size_t limit = 1 << 22) {
    std::string out;
    char chunk[16384];
    while (out.size() <= limit) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n == 0) return out;
        if (n < 0) return std::nullopt;
        out.append(chunk, size_t(n));
    }
    return std::nullopt;
}

void boundReads(int fd) {
    timeval limit{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// The origin: one connection at a time, in one of three manners. What it
// read, and whether the client's end came as an end of stream, is kept for
// the test.
class Origin {
public:
    enum Manner {
        // Reads until the end of the stream, then answers and closes.
        ReadsToEndThenAnswers,
        // Answers and ends its sending side, then reads until the end.
        AnswersThenHalfCloses,
        // Reads until the end of the stream, then waits for the close.
        ReadsToEndThenWaits,
    };

    explicit Origin(Manner manner) : server_([this, manner](int fd) { serve(fd, manner); }) {}

    uint16_t port() const { return server_.port(); }
    // What the origin read before the client's end, once that came.
    std::optional<std::string> received(std::chrono::milliseconds limit = 30s) {
        std::unique_lock lock(lock_);
        if (!changed_.wait_for(lock, limit, [this] { return done_; })) return std::nullopt;
        return received_;
    }
    // Whether the connection has been closed under the origin
    // (ReadsToEndThenWaits); asked once the relay is done with it.
    bool closedUnder(std::chrono::milliseconds limit = 30s) {
        std::unique_lock lock(lock_);
        probe_ = true;
        changed_.notify_all();
        return changed_.wait_for(lock, limit, [this] { return probed_; }) && closedUnder_;
    }
    ~Origin() {
        {
            std::lock_guard lock(lock_);
            ending_ = true;
        }
        changed_.notify_all();
    }

private:
    void serve(int fd, Manner manner) {
        boundReads(fd);
        const std::string answer = pattern(kAnswerSize, 2);
        if (manner == AnswersThenHalfCloses) {
            if (!relaytest::sendAll(fd, answer)) return;
            ::shutdown(fd, SHUT_WR);
        }
        auto read = readToEnd(fd);
        {
            std::lock_guard lock(lock_);
            done_ = true;
            received_ = read;
        }
        changed_.notify_all();
        if (manner == ReadsToEndThenAnswers && read) relaytest::sendAll(fd, answer);
        if (manner == ReadsToEndThenWaits) {
            // Keeps its side open until the test asks (or ends), so that the
            // relay never sees the connection end on its own. A read would
            // not tell a close under it (after the end of stream it returns
            // at once); a byte sent to a closed socket is answered with a
            // reset.
            {
                std::unique_lock lock(lock_);
                changed_.wait_for(lock, 60s, [this] { return ending_ || probe_; });
            }
            bool closed = ::send(fd, "x", 1, MSG_NOSIGNAL) != 1;
            if (!closed) {
                pollfd p{fd, 0, 0};
                closed = ::poll(&p, 1, 10000) == 1 && (p.revents & (POLLHUP | POLLERR));
            }
            std::lock_guard lock(lock_);
            closedUnder_ = closed;
            probed_ = true;
        }
        changed_.notify_all();
    }

    std::mutex lock_;
    std::condition_variable changed_;
    bool done_ = false;
    std::optional<std::string> received_;
    bool ending_ = false, probe_ = false, probed_ = false, closedUnder_ = false;
    sockettest::TCPServer server_;
};

// VLESS over TLS: the socket layer's TLS, and the engine's TLS layer (a
// client fingerprint) stacked over the raw socket.
enum class Policy { Direct, Socks5, Shadowsocks, VLESS, VLESSOverTLS, VLESSOverEngineTLS };

// The peers behind the policies, one set for the whole suite.
struct Peers {
    std::unique_ptr<upstreamtest::DantePeer> dante;
    std::unique_ptr<sstestpeer::SSServer> ss;
    std::unique_ptr<upstreamtest::V2RayPeer> v2ray;
};

class HalfCloseTest : public listenertest::ListenerTest,
                      public ::testing::WithParamInterface<std::tuple<Listener, Policy>> {
protected:
    static void SetUpTestSuite() {
        peers_ = new Peers();
        const auto& pki = upstreamtest::sharedPKI();
        if (v2raytest::programAvailable("danted"))
            peers_->dante = std::make_unique<upstreamtest::DantePeer>(false);
        if (v2raytest::programAvailable("ss-server"))
            peers_->ss = std::make_unique<sstestpeer::SSServer>(kSSMethod, kSSPassword);
        if (v2raytest::programAvailable("v2ray") && pki.ok)
            peers_->v2ray = std::make_unique<upstreamtest::V2RayPeer>(pki, "vless", kUUID);
    }
    static void TearDownTestSuite() {
        delete peers_;
        peers_ = nullptr;
    }

    void SetUp() override {
        listenertest::ListenerTest::SetUp();
        const auto [listener, policy] = GetParam();
        std::shared_ptr<QVAdapterFactory> factory;
        switch (policy) {
            case Policy::Direct:
                break;
            case Policy::Socks5:
                if (!peers_->dante || !peers_->dante->ready()) GTEST_SKIP() << "no danted";
                factory = QVSocks5AdapterFactory::initHost("127.0.0.1", peers_->dante->port());
                break;
            case Policy::Shadowsocks:
                if (!peers_->ss || !peers_->ss->ready()) GTEST_SKIP() << "no ss-server";
                factory = QVSSRAdapterFactory::initHost("127.0.0.1", peers_->ss->port(), kSSMethod,
                                                        kSSPassword, "", "", "", "", {});
                break;
            case Policy::VLESS:
            case Policy::VLESSOverTLS:
            case Policy::VLESSOverEngineTLS: {
                if (!peers_->v2ray || !peers_->v2ray->ready()) GTEST_SKIP() << "no v2ray";
                const auto transport = policy == Policy::VLESS ? upstreamtest::V2RayPeer::TCP
                                                               : upstreamtest::V2RayPeer::TLS;
                factory = QVVLESSAdapterFactory::initHost(
                    "127.0.0.1", peers_->v2ray->portOf(transport), kUUID,
                    upstreamtest::V2RayPeer::optionsFor(
                        transport, policy == Policy::VLESSOverEngineTLS ? "chrome" : ""));
                break;
            }
        }
        startListener(listener, factory);
    }

    // Whether the server behind the policy keeps one direction open after
    // the other ended.
    bool peerCarriesHalfClose() const {
        const Policy policy = std::get<1>(GetParam());
        return policy == Policy::Direct || policy == Policy::Socks5;
    }

    // Both legs of the only tunnel carry half-close: the end of a stream is
    // passed on as such, not as the end of the connection. The engine's
    // fingerprinted TLS client carries none, so its leg ends as a whole.
    void expectLegsCarryHalfClose() {
        auto tunnel = onlyTunnel();
        ASSERT_TRUE(tunnel);
        auto outbound = tunnel->adapterSocket();
        ASSERT_TRUE(outbound);
        EXPECT_TRUE(tunnel->proxySocket()->respondsTo(QVSocketCapabilityHalfClose));
        EXPECT_EQ(outbound->respondsTo(QVSocketCapabilityHalfClose),
                  std::get<1>(GetParam()) != Policy::VLESSOverEngineTLS);
    }

    static inline Peers* peers_ = nullptr;
};

// The client sends its request and ends its sending side; the origin reads
// to the end, then answers: every answer byte reaches the client, then the
// end of the stream.
TEST_P(HalfCloseTest, ClientEndsItsSideAndGetsTheWholeAnswer) {
    Origin origin(Origin::ReadsToEndThenAnswers);
    const int fd = openThrough(origin.port());
    ASSERT_GE(fd, 0);
    expectLegsCarryHalfClose();
    const std::string request = pattern(kRequestSize, 1);
    ASSERT_TRUE(relaytest::sendAll(fd, request));
    ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);

    const auto received = origin.received();
    ASSERT_TRUE(received) << "the origin never saw the client's end";
    EXPECT_TRUE(*received == request) << "the origin read " << received->size() << " bytes";
    const auto answer = readToEnd(fd);
    ::close(fd);
    ASSERT_TRUE(answer) << "the connection neither answered nor ended";
    if (!peerCarriesHalfClose()) return;
    EXPECT_EQ(answer->size(), kAnswerSize);
    EXPECT_TRUE(*answer == pattern(kAnswerSize, 2));
}

// The origin answers and ends its sending side first; the client reads the
// answer to its end and only then sends the rest, and the origin still gets
// it all. (The client speaks first: Shadowsocks and VLESS send the
// destination with the first payload, so the origin is dialled only then.)
TEST_P(HalfCloseTest, ServerEndsItsSideAndStillGetsTheClientsBytes) {
    Origin origin(Origin::AnswersThenHalfCloses);
    const int fd = openThrough(origin.port());
    ASSERT_GE(fd, 0);
    const std::string first = "hello";
    ASSERT_TRUE(relaytest::sendAll(fd, first));
    expectLegsCarryHalfClose();
    const auto answer = readToEnd(fd);
    ASSERT_TRUE(answer) << "the answer did not end in an end of stream";
    EXPECT_EQ(answer->size(), kAnswerSize);
    EXPECT_TRUE(*answer == pattern(kAnswerSize, 2));
    if (!peerCarriesHalfClose()) {
        ::close(fd);
        return;
    }

    const std::string late = pattern(kLateSize, 3);
    ASSERT_TRUE(relaytest::sendAll(fd, late));
    ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
    const auto received = origin.received();
    ::close(fd);
    ASSERT_TRUE(received) << "the origin never saw the client's end";
    EXPECT_EQ(received->size(), first.size() + kLateSize);
    EXPECT_TRUE(*received == first + late);
}

std::string caseName(const ::testing::TestParamInfo<HalfCloseTest::ParamType>& info) {
    static const char* const listeners[] = {"SOCKS5", "HTTP"};
    static const char* const policies[] = {"Direct", "Socks5",       "Shadowsocks",
                                           "VLESS",  "VLESSOverTLS", "VLESSOverEngineTLS"};
    return std::string(listeners[int(std::get<0>(info.param))]) + "_" +
           policies[int(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(ListenersAndPolicies, HalfCloseTest,
                         ::testing::Combine(::testing::Values(Listener::SOCKS5, Listener::HTTP),
                                            ::testing::Values(Policy::Direct, Policy::Socks5,
                                                              Policy::Shadowsocks, Policy::VLESS,
                                                              Policy::VLESSOverTLS,
                                                              Policy::VLESSOverEngineTLS)),
                         caseName);

// Bulk through each listener to DIRECT: 64 MiB each way at once, every
// byte intact and in order (a checksum of each stream), and the record
// counts each byte once.
class BulkThroughListenersTest : public HalfCloseTest {
protected:
    // DIRECT only: none of the upstream peers.
    static void SetUpTestSuite() { peers_ = new Peers(); }
};

TEST_P(BulkThroughListenersTest, Carries64MiBBothWaysIntact) {
    sockettest::TCPServer echo(sockettest::TCPServer::echo);
    const int fd = openThrough(echo.port());
    ASSERT_GE(fd, 0);
    boundReads(fd);
    constexpr size_t kTotal = size_t(64) << 20;
    relaytest::StreamChecksum sent, received;
    std::thread writer([&] { relaytest::sendStream(fd, kTotal, 7, sent); });
    relaytest::receiveStream(fd, kTotal, received);
    writer.join();
    EXPECT_EQ(received.bytes(), uint64_t(kTotal));
    EXPECT_EQ(received.hash(), sent.hash());
    EXPECT_EQ(sent.bytes(), uint64_t(kTotal));
    ::close(fd);
    auto record = finalRecord();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->tx(), int64_t(kTotal));
    EXPECT_EQ(record->rx(), int64_t(kTotal));
}

INSTANTIATE_TEST_SUITE_P(Listeners, BulkThroughListenersTest,
                         ::testing::Combine(::testing::Values(Listener::SOCKS5, Listener::HTTP),
                                            ::testing::Values(Policy::Direct)),
                         caseName);

class HalfClosedIdleTest : public listenertest::ListenerTest {
protected:
    void SetUp() override {
        listenertest::ListenerTest::SetUp();
        startListener(Listener::SOCKS5, nullptr);
    }
};

// A half-closed connection whose other side never finishes is closed, with
// a reset, at the shorter idle limit, not kept for the forwarding one.
TEST_F(HalfClosedIdleTest, AHalfClosedConnectionEndsAtTheShorterIdleLimit) {
    Origin origin(Origin::ReadsToEndThenWaits);
    const int fd = openThrough(origin.port());
    ASSERT_GE(fd, 0);
    auto tunnel = onlyTunnel();
    ASSERT_TRUE(tunnel);
    ASSERT_TRUE(
        sockettest::waitUntil([&] { return tunnel->status() == QVTunnelStatusForwarding; }, 10s));
    EXPECT_EQ(tunnel->activeTimeout(), QVTunnel::kForwardingIdleTimeout);

    ASSERT_TRUE(relaytest::sendAll(fd, "request"));
    ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
    const auto received = origin.received();
    ASSERT_TRUE(received);
    EXPECT_EQ(*received, "request");
    ASSERT_TRUE(sockettest::waitUntil([&] { return tunnel->uploadEnded(); }, 10s));
    EXPECT_EQ(tunnel->activeTimeout(), QVTunnel::kHalfClosedIdleTimeout);

    // Still open just inside the limit, closed past it.
    const double last = tunnel->lastActiveTime();
    tunnel->activeCheck(last + QVTunnel::kHalfClosedIdleTimeout - 1);
    EXPECT_FALSE(tunnel->isCancelled());
    tunnel->activeCheck(last + QVTunnel::kHalfClosedIdleTimeout + 1);
    // A time-out is no clean end: the client is reset.
    char byte;
    errno = 0;
    EXPECT_EQ(::recv(fd, &byte, 1, 0), -1);
    EXPECT_EQ(errno, ECONNRESET);
    ::close(fd);
    auto record = finalRecord();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->closeReason(), uint64_t(QVTunnelCloseReasonTimeout));
    // The relay's side towards the origin is closed too.
    EXPECT_TRUE(origin.closedUnder()) << "the origin's connection stayed open";
}

}  // namespace
