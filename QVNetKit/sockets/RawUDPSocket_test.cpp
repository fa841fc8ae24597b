// The behaviour table of the raw datagram sockets, run once per family: the
// dispatch-based QVGCDUDPSocket and the network-framework QVNWUDPSocket
// (send and receive by name and by address, tags, time-outs, pinning under
// TUN, close). What the families do differently by design is part of the
// family's row. Also the raw socket manager's family rule.

#include <gtest/gtest.h>
#include <net/if.h>

#include <filesystem>

#include "EngineFactsTestSupport.h"
#include "QVRawSocketManager.h"
#include "RawSocketFamilies.h"
#include "ResolverGuard.h"
#include "SocketTestPeers.h"

using namespace sockettest;

namespace {

class UDPRecorder : public QVUDPSocketDelegate {
public:
    std::mutex mutex;
    std::vector<int64_t> sent;
    std::vector<std::pair<int64_t, std::optional<QVError>>> notSent;
    std::vector<std::tuple<std::string, std::string, int64_t>> received;  // data, host, port
    int closes = 0;
    bool offQueue = false;
    qv::dispatch::QueuePtr queue;

    void qv_udpSocketDidSendDataWithTag(QVUDPSocketProtocol*, int64_t tag) override {
        std::lock_guard lock(mutex);
        offQueue |= !queue->isCurrent();
        sent.push_back(tag);
    }
    void qv_udpSocketDidNotSendDataWithTag(QVUDPSocketProtocol*, int64_t tag,
                                           const std::optional<QVError>& error) override {
        std::lock_guard lock(mutex);
        offQueue |= !queue->isCurrent();
        notSent.emplace_back(tag, error);
    }
    void qv_udpSocketDidReceiveData(QVUDPSocketProtocol*, std::vector<uint8_t> data,
                                    const std::string& host, int64_t port) override {
        std::lock_guard lock(mutex);
        offQueue |= !queue->isCurrent();
        received.emplace_back(text(data), host, port);
    }
    void qv_udpSocketDidClose(QVUDPSocketProtocol*, const std::optional<QVError>&) override {
        std::lock_guard lock(mutex);
        ++closes;
    }
    template <typename F>
    auto locked(F f) {
        std::lock_guard lock(mutex);
        return f();
    }
};

struct UDPClient {
    std::shared_ptr<UDPRecorder> rec = std::make_shared<UDPRecorder>();
    qv::dispatch::QueuePtr queue = qv::dispatch::Queue::create("test.udp");
    std::shared_ptr<QVUDPSocketProtocol> sock;
    explicit UDPClient(const UDPFamily& family) {
        rec->queue = queue;
        sock = family.make(rec, queue);
    }
};

// The device the datagram socket that talks to `port` is bound to.
std::string boundDevice(QVUDPSocketProtocol& sock, uint16_t port) {
    char name[IF_NAMESIZE] = {};
    if (auto* gcd = dynamic_cast<QVGCDUDPSocket*>(&sock)) {
        uint32_t index = gcd->udpSocket() ? gcd->udpSocket()->boundInterfaceIndex4() : 0;
        return index && if_indextoname(index, name) ? name : "";
    }
    // A connected descriptor: the kernel knows its peer.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        int fd = std::atoi(entry.path().filename().c_str());
        int type = 0;
        socklen_t typeLength = sizeof type;
        sockaddr_in peer{};
        socklen_t peerLength = sizeof peer;
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_DGRAM ||
            getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 ||
            peer.sin_family != AF_INET || ntohs(peer.sin_port) != port)
            continue;
        char device[IFNAMSIZ] = {};
        socklen_t length = sizeof device;
        if (getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device, &length) != 0) return "";
        return std::string(device, strnlen(device, length));
    }
    return "";
}

class RawUDPSocketTest : public ::testing::TestWithParam<UDPFamily> {
protected:
    const UDPFamily& family() const { return GetParam(); }
};

}  // namespace

TEST_P(RawUDPSocketTest, SendsAndReceivesThroughALocalEchoByAddressAndByName) {
    UDPEcho echo;
    for (const char* host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        UDPClient c(family());
        EXPECT_TRUE(c.sock->isClosed());  // nothing made yet
        ASSERT_TRUE(c.sock->connectToHost(host, echo.port()));
        EXPECT_FALSE(c.sock->isClosed());
        if (family().reportsLocalPort) {
            EXPECT_GT(c.sock->localPort(), 0);
        } else {
            EXPECT_EQ(c.sock->localHost(), "");
            EXPECT_EQ(c.sock->localPort(), -1);
        }
        EXPECT_EQ(c.sock->connectedHost(), host);
        EXPECT_EQ(c.sock->connectedPort(), echo.port());
        c.sock->setFromHost("10.0.0.7");
        c.sock->setFromPort(5353);
        // Two equal datagrams with one tag are both sent and reported.
        c.sock->writeData(bytes("dgram-0"), 2.0, 0);
        c.sock->writeData(bytes("dgram-1"), -1, 1);
        c.sock->writeData(bytes("dgram-1"), -1, 1);
        // A send is reported on the delegate queue and may come after its echo.
        ASSERT_TRUE(waitUntil([&] {
            return c.rec->locked(
                [&] { return c.rec->received.size() == 3 && c.rec->sent.size() == 3; });
        }));
        c.rec->locked([&] {
            EXPECT_EQ(c.rec->sent, (std::vector<int64_t>{0, 1, 1}));
            for (auto& [data, from, port] : c.rec->received) {
                EXPECT_EQ(from, family().reportsSenderAddress ? "127.0.0.1" : host);
                EXPECT_EQ(port, echo.port());
                EXPECT_EQ(data.rfind("dgram-", 0), 0u);
            }
            EXPECT_FALSE(c.rec->offQueue);
        });
        EXPECT_EQ(c.sock->fromHost(), "10.0.0.7");
        EXPECT_EQ(c.sock->fromPort(), 5353);
    }
}

TEST_P(RawUDPSocketTest, DisconnectClosesWithoutFurtherCallbacks) {
    UDPEcho echo;
    UDPClient c(family());
    ASSERT_TRUE(c.sock->connectToHost("127.0.0.1", echo.port()));
    c.sock->disconnect();
    EXPECT_TRUE(c.sock->isClosed());
    c.sock->writeData(bytes("ignored"), -1, 9);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    c.rec->locked([&] {
        EXPECT_TRUE(c.rec->sent.empty());
        EXPECT_TRUE(c.rec->notSent.empty());
        EXPECT_EQ(c.rec->closes, 0);
    });
    EXPECT_EQ(echo.received(), 0);
    // Destroying a socket closes it without a callback either.
    {
        UDPClient d(family());
        ASSERT_TRUE(d.sock->connectToHost("127.0.0.1", echo.port()));
        auto rec = d.rec;
        d.sock.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(rec->locked([&] { return rec->closes; }), 0);
    }
}

TEST_P(RawUDPSocketTest, UnresolvableDestination) {
    // The library answers that the name has no address (from a hosts line,
    // not from the machine's resolver).
    veyra::test::ResolverHosts hosts{{"no-such-host.invalid", {}}};
    UDPClient c(family());
    ASSERT_TRUE(c.sock->connectToHost("no-such-host.invalid", 53));
    c.sock->writeData(bytes("q"), 2.0, 4);
    if (family().resolvesPerDatagram) {
        ASSERT_TRUE(
            waitUntil([&] { return c.rec->locked([&] { return c.rec->notSent.size() == 1; }); }));
        c.rec->locked([&] {
            EXPECT_EQ(c.rec->notSent[0].first, 4);
            EXPECT_TRUE(c.rec->notSent[0].second.has_value());
        });
        return;
    }
    ASSERT_TRUE(waitUntil([&] { return c.rec->locked([&] { return c.rec->closes == 1; }); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_TRUE(c.sock->isClosed());
    c.rec->locked([&] {
        EXPECT_EQ(c.rec->closes, 1);
        EXPECT_TRUE(c.rec->sent.empty());
        EXPECT_TRUE(c.rec->notSent.empty());  // queued datagrams go without a report
    });
}

TEST_P(RawUDPSocketTest, DeadlinesOfQueuedDatagrams) {
    UDPEcho echo;
    UDPClient c(family());
    ASSERT_TRUE(c.sock->connectToHost("127.0.0.1", echo.port()));
    c.sock->writeData(bytes("late"), 0, 7);
    c.sock->writeData(bytes("fine"), -1, 8);
    ASSERT_TRUE(waitUntil([&] { return c.rec->locked([&] { return c.rec->sent.size() >= 1; }); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    c.rec->locked([&] {
        if (family().deadlineCoversTheWait) {
            EXPECT_EQ(c.rec->sent, (std::vector<int64_t>{8}));
            ASSERT_EQ(c.rec->notSent.size(), 1u);
            EXPECT_EQ(c.rec->notSent[0].first, 7);
            EXPECT_FALSE(c.rec->notSent[0].second.has_value());
        } else {
            EXPECT_EQ(c.rec->sent, (std::vector<int64_t>{7, 8}));
        }
    });
}

TEST_P(RawUDPSocketTest, TUNModePinsOrRefuses) {
    UDPEcho echo;
    uint32_t lo = if_nametoindex("lo");
    ScopedEngineFacts engine;
    engine->setTunActive(true);

    // Egress known for IPv6 only: both families pin to it, and traffic flows.
    engine->setEgress(0, lo);
    UDPClient pinned(family());
    ASSERT_TRUE(pinned.sock->connectToHost("127.0.0.1", echo.port()));
    pinned.sock->writeData(bytes("pinned"), 2.0, 1);
    ASSERT_TRUE(waitUntil(
        [&] { return pinned.rec->locked([&] { return pinned.rec->received.size() == 1; }); }));
    EXPECT_EQ(boundDevice(*pinned.sock, echo.port()), "lo");

    // No physical egress: nothing is sent.
    engine->setEgress(0, 0);
    UDPClient refused(family());
    if (family().refusesWithoutEgress) {
        EXPECT_FALSE(refused.sock->connectToHost("127.0.0.1", echo.port()));
    } else {
        EXPECT_TRUE(refused.sock->connectToHost("127.0.0.1", echo.port()));
        refused.sock->writeData(bytes("never"), -1, 2);
        EXPECT_TRUE(waitUntil(
            [&] { return refused.rec->locked([&] { return refused.rec->closes == 1; }); }));
    }
    EXPECT_TRUE(waitUntil([&] { return refused.sock->isClosed(); }));
    EXPECT_EQ(echo.received(), 1);
}

INSTANTIATE_TEST_SUITE_P(Families, RawUDPSocketTest, ::testing::ValuesIn(kUDPFamilies),
                         udpFamilyName);

TEST(QVGCDUDPSocket, DatagramsFromAnotherSenderCarryItsAddress) {
    UDPClient c(kUDPFamilies[0]);
    UDPEcho unused;
    ASSERT_TRUE(c.sock->connectToHost("127.0.0.1", unused.port()));
    int other = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(c.sock->localPort()));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(other, "from-elsewhere", 14, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    sockaddr_in self{};
    socklen_t len = sizeof self;
    getsockname(other, reinterpret_cast<sockaddr*>(&self), &len);
    ASSERT_TRUE(
        waitUntil([&] { return c.rec->locked([&] { return c.rec->received.size() == 1; }); }));
    c.rec->locked([&] {
        EXPECT_EQ(std::get<0>(c.rec->received[0]), "from-elsewhere");
        EXPECT_EQ(std::get<2>(c.rec->received[0]), ntohs(self.sin_port));
    });
    ::close(other);
}

TEST(QVGCDUDPSocket, StaysClosedAfterDisconnect) {
    UDPEcho echo;
    UDPClient c(kUDPFamilies[0]);
    ASSERT_TRUE(c.sock->connectToHost("127.0.0.1", echo.port()));
    c.sock->disconnect();
    EXPECT_FALSE(c.sock->connectToHost("127.0.0.1", echo.port()));
}

TEST(QVNWUDPSocket, AFailedConnectionReportsItsCloseOnceAndACallerMayConnectAgain) {
    UDPEcho echo;
    UDPClient c(kUDPFamilies[1]);
    EXPECT_FALSE(c.sock->connectToHost("127.0.0.1", 70000));  // no endpoint carries it
    EXPECT_TRUE(c.sock->isClosed());
    veyra::test::ResolverHosts hosts{{"no-such-host.invalid", {}}};
    ASSERT_TRUE(c.sock->connectToHost("no-such-host.invalid", 53));
    ASSERT_TRUE(waitUntil([&] { return c.rec->locked([&] { return c.rec->closes == 1; }); }));
    // The report detached the delegate; a new delegate and connect work again.
    auto again = std::make_shared<UDPRecorder>();
    again->queue = c.queue;
    c.sock->setDelegate(again);
    ASSERT_TRUE(c.sock->connectToHost("127.0.0.1", echo.port()));
    c.sock->writeData(bytes("again"), -1, 3);
    ASSERT_TRUE(waitUntil([&] { return again->locked([&] { return again->received.size(); }); }));
    EXPECT_EQ(c.rec->locked([&] { return c.rec->closes; }), 1);
}

TEST(QVRawSocketManager, HandsOutNewUnconnectedSocketsOfTheChosenFamily) {
    auto& manager = QVRawSocketManager::sharedInstance();
    bool saved = manager.useNetworkIfPossible();
    struct Restore {
        bool saved;
        ~Restore() { QVRawSocketManager::sharedInstance().setUseNetworkIfPossible(saved); }
    } restore{saved};
    auto queue = qv::dispatch::Queue::create("test.shared");
    auto delegate = std::make_shared<UDPRecorder>();
    for (bool network : {false, true}) {
        SCOPED_TRACE(network ? "network-framework" : "dispatch-based");
        manager.setUseNetworkIfPossible(network);
        EXPECT_EQ(manager.useNetworkIfPossible(), network);
        auto a = manager.getRawTCPSocketWithoutNETCP(true);
        auto b = manager.getRawTCPSocketWithoutNETCP(false);
        ASSERT_TRUE(a && b);
        EXPECT_NE(a, b);
        EXPECT_NE(a->_queue(), b->_queue());
        EXPECT_FALSE(a->isConnected());
        EXPECT_EQ(dynamic_cast<QVNWTCPSocket*>(a.get()) != nullptr, network);
        EXPECT_EQ(dynamic_cast<QVNWTCPSocket*>(manager.getRawTCPSocket().get()) != nullptr,
                  network);
        auto udp = manager.getRawUDPSocketDelegate(delegate, queue);
        EXPECT_EQ(dynamic_cast<QVNWUDPSocket*>(udp.get()) != nullptr, network);
        EXPECT_TRUE(udp->isClosed());
        // Whatever the setting: the dispatch-based socket when asked for it.
        EXPECT_NE(manager.getGCDTCPSocket(), nullptr);
        EXPECT_EQ(manager.getGCDTCPSocketWithQueue(queue)->_queue(), queue);
    }
}
