#include <gtest/gtest.h>
#include <net/if.h>

#include "QVGCDUDPSocket.h"
#include "QVPhysicalEgress.h"
#include "QVRawSocketManager.h"
#include "QVRunManager.h"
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
    UDPClient() {
        rec->queue = queue;
        sock = QVRawSocketManager::sharedInstance().getRawUDPSocketDelegate(rec, queue);
    }
};

// The device a datagram socket's IPv4 descriptor is bound to.
std::string boundDevice(QVUDPSocketProtocol& sock) {
    auto* gcd = dynamic_cast<QVGCDUDPSocket*>(&sock);
    if (!gcd || !gcd->udpSocket()) return "";
    uint32_t index = gcd->udpSocket()->boundInterfaceIndex4();
    char name[IF_NAMESIZE] = {};
    return index && if_indextoname(index, name) ? name : "";
}

}  // namespace

TEST(QVGCDUDPSocket, SendsAndReceivesThroughALocalEcho) {
    UDPEcho echo;
    UDPClient c;
    EXPECT_TRUE(c.sock->isClosed());  // nothing bound yet
    ASSERT_TRUE(c.sock->connectToHost("127.0.0.1", echo.port()));
    EXPECT_FALSE(c.sock->isClosed());
    EXPECT_GT(c.sock->localPort(), 0);
    EXPECT_EQ(c.sock->connectedHost(), "127.0.0.1");
    EXPECT_EQ(c.sock->connectedPort(), echo.port());
    c.sock->setFromHost("10.0.0.7");
    c.sock->setFromPort(5353);
    for (int i = 0; i < 3; ++i) c.sock->writeData(bytes("dgram-" + std::to_string(i)), 2.0, i);
    ASSERT_TRUE(
        waitUntil([&] { return c.rec->locked([&] { return c.rec->received.size() == 3; }); }));
    c.rec->locked([&] {
        EXPECT_EQ(c.rec->sent, (std::vector<int64_t>{0, 1, 2}));
        for (auto& [data, host, port] : c.rec->received) {
            EXPECT_EQ(host, "127.0.0.1");
            EXPECT_EQ(port, echo.port());
            EXPECT_EQ(data.rfind("dgram-", 0), 0u);
        }
        EXPECT_FALSE(c.rec->offQueue);
    });
    EXPECT_EQ(c.sock->fromHost(), "10.0.0.7");
    EXPECT_EQ(c.sock->fromPort(), 5353);
}

TEST(QVGCDUDPSocket, DatagramsFromAnotherSenderCarryItsAddress) {
    UDPClient c;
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

TEST(QVGCDUDPSocket, DisconnectClosesWithoutFurtherCallbacks) {
    UDPEcho echo;
    UDPClient c;
    ASSERT_TRUE(c.sock->connectToHost("127.0.0.1", echo.port()));
    c.sock->disconnect();
    EXPECT_TRUE(c.sock->isClosed());
    EXPECT_FALSE(c.sock->connectToHost("127.0.0.1", echo.port()));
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
        UDPClient d;
        ASSERT_TRUE(d.sock->connectToHost("127.0.0.1", echo.port()));
        auto rec = d.rec;
        d.sock.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(rec->locked([&] { return rec->closes; }), 0);
    }
}

TEST(QVGCDUDPSocket, UnresolvableDestinationIsNotSent) {
    UDPClient c;
    ASSERT_TRUE(c.sock->connectToHost("no-such-host.invalid", 53));
    c.sock->writeData(bytes("q"), 2.0, 4);
    ASSERT_TRUE(
        waitUntil([&] { return c.rec->locked([&] { return c.rec->notSent.size() == 1; }); }));
    c.rec->locked([&] {
        EXPECT_EQ(c.rec->notSent[0].first, 4);
        EXPECT_TRUE(c.rec->notSent[0].second.has_value());
    });
}

TEST(QVGCDUDPSocket, TUNModePinsOrRefuses) {
    UDPEcho echo;
    uint32_t lo = if_nametoindex("lo");
    QVRunManager::sharedInstance().setTunActived(true);
    struct Restore {
        ~Restore() {
            QVRunManager::sharedInstance().setTunActived(false);
            QVPhysicalEgress::setResolverForTesting(nullptr);
        }
    } restore;

    // Egress known for IPv6 only: both families pin to it, and traffic flows.
    QVPhysicalEgress::setResolverForTesting([lo] { return std::make_pair(0u, lo); });
    UDPClient pinned;
    ASSERT_TRUE(pinned.sock->connectToHost("127.0.0.1", echo.port()));
    EXPECT_EQ(boundDevice(*pinned.sock), "lo");
    pinned.sock->writeData(bytes("pinned"), 2.0, 1);
    ASSERT_TRUE(waitUntil(
        [&] { return pinned.rec->locked([&] { return pinned.rec->received.size() == 1; }); }));

    // No physical egress: the socket refuses and stays closed.
    QVPhysicalEgress::setResolverForTesting([] { return std::make_pair(0u, 0u); });
    UDPClient refused;
    EXPECT_FALSE(refused.sock->connectToHost("127.0.0.1", echo.port()));
    EXPECT_TRUE(refused.sock->isClosed());
}

TEST(QVRawSocketManager, HandsOutNewUnconnectedSockets) {
    auto& manager = QVRawSocketManager::sharedInstance();
    auto a = manager.getRawTCPSocketWithoutNETCP(true);
    auto b = manager.getRawTCPSocketWithoutNETCP(false);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a, b);
    EXPECT_NE(a->_queue(), b->_queue());
    EXPECT_FALSE(a->isConnected());
    EXPECT_NE(dynamic_cast<QVGCDTCPSocket*>(a.get()), nullptr);
    auto queue = qv::dispatch::Queue::create("test.shared");
    EXPECT_EQ(manager.getGCDTCPSocketWithQueue(queue)->_queue(), queue);
    manager.setUseNetworkIfPossible(true);
    EXPECT_TRUE(manager.useNetworkIfPossible());
    EXPECT_NE(dynamic_cast<QVGCDTCPSocket*>(manager.getRawTCPSocket().get()), nullptr);
    manager.setUseNetworkIfPossible(false);
}
