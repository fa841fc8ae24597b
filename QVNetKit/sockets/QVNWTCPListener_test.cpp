#include "QVNWTCPListener.h"

#include <gtest/gtest.h>

#include "EngineFactsTestSupport.h"
#include "QVGCDTCPSocket.h"
#include "RawSocketFamilies.h"
#include "SocketTestPeers.h"

using namespace sockettest;

namespace {

class ListenerRecorder : public QVNWTCPListenerDelegate {
public:
    std::mutex mutex;
    std::vector<int64_t> ports;
    std::vector<std::shared_ptr<QVNWTCPSocket>> sockets;
    int disconnects = 0;
    bool keepSockets = true;
    bool offQueue = false;
    qv::dispatch::QueuePtr queue;

    void listener(QVNWTCPListener*, int64_t port) override {
        std::lock_guard lock(mutex);
        offQueue |= !queue->isCurrent();
        ports.push_back(port);
    }
    void listener(QVNWTCPListener*, std::shared_ptr<QVNWTCPSocket> socket) override {
        std::lock_guard lock(mutex);
        offQueue |= !queue->isCurrent();
        if (keepSockets) sockets.push_back(std::move(socket));
    }
    void listenerDidDisconnnect(QVNWTCPListener*) override {
        std::lock_guard lock(mutex);
        ++disconnects;
    }
    template <typename F>
    auto locked(F f) {
        std::lock_guard lock(mutex);
        return f();
    }
};

class StreamRecorder : public QVTCPSocketDelegate {
public:
    std::mutex mutex;
    int connects = 0, disconnects = 0;
    std::string received;
    void didConnectWith(QVTCPSocketProtocol*) override {
        std::lock_guard lock(mutex);
        ++connects;
    }
    void didRead(std::vector<uint8_t> data, QVTCPSocketProtocol* from) override {
        {
            std::lock_guard lock(mutex);
            received += text(data);
        }
        from->readData();
    }
    void didWrite(const std::vector<uint8_t>*, QVTCPSocketProtocol*) override {}
    void didDisconnectWith(QVTCPSocketProtocol*, const std::optional<QVError>&) override {
        std::lock_guard lock(mutex);
        ++disconnects;
    }
    template <typename F>
    auto locked(F f) {
        std::lock_guard lock(mutex);
        return f();
    }
};

struct ListenerFixture {
    std::shared_ptr<ListenerRecorder> rec = std::make_shared<ListenerRecorder>();
    qv::dispatch::QueuePtr queue = qv::dispatch::Queue::create("test.listener");
    std::shared_ptr<QVNWTCPListener> listener;
    ListenerFixture() {
        rec->queue = queue;
        listener = QVNWTCPListener::create(rec, queue);
    }
    int64_t readyPort() {
        if (!waitUntil([&] { return rec->locked([&] { return !rec->ports.empty(); }); })) return -1;
        return rec->locked([&] { return rec->ports.back(); });
    }
    size_t accepted() {
        return rec->locked([&] { return rec->sockets.size(); });
    }
};

// A plain client that reads until the peer ends the stream.
bool seesEndOfStream(int fd) {
    timeval limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char b[64];
    for (;;) {
        ssize_t n = ::recv(fd, b, sizeof b, 0);
        if (n == 0) return true;
        if (n < 0) return false;
    }
}

int connectTo(const char* address, int64_t port) {
    bool v6 = std::string(address).find(':') != std::string::npos;
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage a{};
    socklen_t len;
    if (v6) {
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET6, address, &a6->sin6_addr);
        len = sizeof *a6;
    } else {
        auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
        a4->sin_family = AF_INET;
        a4->sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, address, &a4->sin_addr);
        len = sizeof *a4;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

TEST(QVNWTCPListener, AcceptsClientsOfBothFamiliesAsStartedSockets) {
    ListenerFixture f;
    ASSERT_TRUE(f.listener->acceptOnRandomPort());
    int64_t port = f.readyPort();
    ASSERT_GT(port, 0);
    EXPECT_EQ(f.listener->port(), port);
    EXPECT_EQ(f.listener->host(), "::");  // what was asked for, not what was bound
    // One client per raw stream family, by IPv4 and by IPv6.
    struct Case {
        const TCPFamily& family;
        const char* address;
    } cases[] = {{kTCPFamilies[0], "127.0.0.1"}, {kTCPFamilies[1], "::1"}};
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].address);
        auto clientRec = std::make_shared<StreamRecorder>();
        auto client = cases[i].family.make();
        client->setDelegate(clientRec);
        client->connectTo(cases[i].address, port, false, "", false, false);
        ASSERT_TRUE(waitUntil([&] { return f.accepted() == i + 1; }));
        ASSERT_TRUE(
            waitUntil([&] { return clientRec->locked([&] { return clientRec->connects; }); }));
        auto accepted = f.rec->locked([&] { return f.rec->sockets.back(); });
        EXPECT_EQ(accepted->delegate(), nullptr);
        EXPECT_EQ(accepted->sourceIPAddress(), cases[i].address);
        EXPECT_EQ(accepted->sourcePort(), client->sourcePort());
        EXPECT_EQ(accepted->proxyIPAddress(), cases[i].address);
        EXPECT_EQ(accepted->proxyPort(), port);
        EXPECT_EQ(accepted->destinationIPAddress(), std::nullopt);
        EXPECT_TRUE(waitUntil([&] { return accepted->isConnected(); }));
        // Both ways.
        auto serverRec = std::make_shared<StreamRecorder>();
        accepted->setDelegate(serverRec);
        accepted->readData();
        client->readData();
        client->write(bytes("up"), 1);
        accepted->write(bytes("down"), 2);
        EXPECT_TRUE(waitUntil(
            [&] { return serverRec->locked([&] { return serverRec->received; }) == "up"; }));
        EXPECT_TRUE(waitUntil(
            [&] { return clientRec->locked([&] { return clientRec->received; }) == "down"; }));
        client->forceDisconnect();
    }
    EXPECT_FALSE(f.rec->locked([&] { return f.rec->offQueue; }));
}

TEST(QVNWTCPListener, APortInUseIsReportedOnceAfterAYes) {
    TCPServer taken(TCPServer::echo);
    ListenerFixture f;
    ASSERT_TRUE(f.listener->acceptOnInterface("127.0.0.1", taken.port()));
    ASSERT_TRUE(waitUntil([&] { return f.rec->locked([&] { return f.rec->disconnects; }) == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    f.rec->locked([&] {
        EXPECT_EQ(f.rec->disconnects, 1);
        EXPECT_TRUE(f.rec->ports.empty());
    });
    EXPECT_EQ(f.listener->port(), -1);
    // A port no endpoint carries: no listener at all, nothing reported.
    EXPECT_FALSE(f.listener->acceptOnInterface("127.0.0.1", 70000));
}

TEST(QVNWTCPListener, StoppingClosesTheAcceptedSocketsWithoutTellingTheirUsers) {
    ListenerFixture f;
    ASSERT_TRUE(f.listener->acceptOnInterface("127.0.0.1", 0));
    int64_t port = f.readyPort();
    std::vector<int> clients;
    for (int i = 0; i < 3; ++i) clients.push_back(connectTo("127.0.0.1", port));
    ASSERT_TRUE(waitUntil([&] { return f.accepted() == 3; }));
    auto users = std::make_shared<StreamRecorder>();
    f.rec->locked([&] {
        for (auto& s : f.rec->sockets) s->setDelegate(users);
    });
    f.listener->disconnect();
    for (int fd : clients) {
        EXPECT_TRUE(seesEndOfStream(fd));
        ::close(fd);
    }
    ASSERT_TRUE(waitUntil([&] { return f.rec->locked([&] { return f.rec->disconnects; }) == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(users->locked([&] { return users->disconnects; }), 0);
    EXPECT_EQ(f.rec->locked([&] { return f.rec->disconnects; }), 1);
    EXPECT_EQ(f.listener->port(), -1);
}

TEST(QVNWTCPListener, ASecondListenerReplacesTheFirstSilently) {
    ListenerFixture f;
    ASSERT_TRUE(f.listener->acceptOnInterface("127.0.0.1", 0));
    int64_t first = f.readyPort();
    int early = connectTo("127.0.0.1", first);
    ASSERT_TRUE(waitUntil([&] { return f.accepted() == 1; }));
    ASSERT_TRUE(f.listener->acceptOnInterface("127.0.0.1", 0));
    ASSERT_TRUE(waitUntil([&] { return f.rec->locked([&] { return f.rec->ports.size(); }) == 2; }));
    int64_t second = f.readyPort();
    EXPECT_NE(second, first);
    EXPECT_EQ(connectTo("127.0.0.1", first), -1);  // the first no longer listens
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(f.rec->locked([&] { return f.rec->disconnects; }), 0);
    // What the first accepted stays open until the next stop.
    auto survivor = f.rec->locked([&] { return f.rec->sockets[0]; });
    EXPECT_TRUE(survivor->isConnected());
    f.listener->disconnect();
    EXPECT_TRUE(seesEndOfStream(early));
    ::close(early);
}

TEST(QVNWTCPListener, AnAcceptedSocketNobodyHoldsClosesAtOnce) {
    ListenerFixture f;
    f.rec->keepSockets = false;
    ASSERT_TRUE(f.listener->acceptOnInterface("127.0.0.1", 0));
    int fd = connectTo("127.0.0.1", f.readyPort());
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(seesEndOfStream(fd));
    ::close(fd);
}

TEST(QVNWTCPListener, NothingIsReportedAfterDestruction) {
    ListenerFixture f;
    ASSERT_TRUE(f.listener->acceptOnInterface("127.0.0.1", 0));
    ASSERT_GT(f.readyPort(), 0);
    f.listener.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(f.rec->locked([&] { return f.rec->disconnects; }), 0);
}

TEST(QVNWTCPListener, UnderTUNModeRefusesConnectionsThatCameThroughATunnel) {
    if (!std::getenv("VEYRA_LISTENER_TUN_CHILD")) {
        // A TUN device needs a network namespace of our own.
        auto rc = rerunCurrentTestInNetworkNamespace("VEYRA_LISTENER_TUN_CHILD");
        if (!rc) GTEST_SKIP() << "no private network namespace can be made here";
        EXPECT_EQ(rc->first, 0) << rc->second;
        return;
    }
    ASSERT_TRUE(bringLoopbackUp());
    ASSERT_EQ(runProgram({"ip", "tuntap", "add", "dev", "veyratun0", "mode", "tun"}), 0);
    ASSERT_EQ(runProgram({"ip", "addr", "add", "10.99.0.1/24", "dev", "veyratun0"}), 0);
    ASSERT_EQ(runProgram({"ip", "link", "set", "veyratun0", "up"}), 0);
    ScopedEngineFacts engine;
    engine->setTunActive(true);
    ListenerFixture f;
    ASSERT_TRUE(f.listener->acceptOnRandomPort());
    int64_t port = f.readyPort();
    // Reaching the tunnel's own address: the kernel completes the handshake,
    // the listener drops the connection.
    int tunneled = connectTo("10.99.0.1", port);
    ASSERT_GE(tunneled, 0);
    EXPECT_TRUE(seesEndOfStream(tunneled));
    ::close(tunneled);
    int direct = connectTo("127.0.0.1", port);
    ASSERT_TRUE(waitUntil([&] { return f.accepted() == 1; }));
    EXPECT_EQ(f.rec->locked([&] { return f.rec->sockets[0]->sourceIPAddress(); }), "127.0.0.1");
    ::close(direct);
}
