#include "QVUDPProxyServer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "QVLogTestSupport.h"
#include "QVRawSocketManager.h"
#include "QVTimerManager.h"
#include "QVUDPFlowStore.h"
#include "SocketTestPeers.h"

namespace {

using namespace std::chrono_literals;
using sockettest::waitUntil;

std::vector<uint8_t> bytes(std::initializer_list<int> values) {
    std::vector<uint8_t> out;
    for (int v : values) out.push_back(static_cast<uint8_t>(v));
    return out;
}

std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::string& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(UDPProxyServerHeader, ParsesEveryAddressTypeAndRefusesMalformedHeaders) {
    struct Case {
        const char* name;
        std::vector<uint8_t> datagram;
        std::string host;  // empty: refused
        int port;
        size_t headerLength;
        std::string warning;
    } cases[] = {
        {"IPv4", bytes({0, 0, 0, 1, 127, 0, 0, 1, 0, 53}) + "query", "127.0.0.1", 53, 10, ""},
        {"IPv6",
         bytes({0, 0, 0, 4, 0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0xbb}),
         "2001:db8::1", 443, 22, ""},
        {"domain as sent", bytes({0, 0, 0, 3, 7}) + "Ex.ORG!" + "\x01\xbb" + "x", "Ex.ORG!", 443,
         14, ""},
        {"empty payload", bytes({0, 0, 0, 1, 10, 0, 0, 1, 0, 7}), "10.0.0.1", 7, 10, ""},
        {"three bytes", bytes({0, 0, 0}), "", 0, 0, "SOCKS5 UDP packet too short: 3 bytes"},
        {"RSV", bytes({0, 1, 0, 1, 127, 0, 0, 1, 0, 53}), "", 0, 0,
         "SOCKS5 UDP: non-zero RSV (00 01) from 127.0.0.1:4000, dropped"},
        {"FRAG", bytes({0, 0, 1, 1, 127, 0, 0, 1, 0, 53}), "", 0, 0,
         "SOCKS5 UDP: fragmented datagram (FRAG=1) not supported, dropped"},
        {"four bytes of IPv4", bytes({0, 0, 0, 1}), "", 0, 0,
         "SOCKS5 UDP: truncated IPv4 address, dropped"},
        {"short IPv6", bytes({0, 0, 0, 4, 0, 0, 0, 0}), "", 0, 0,
         "SOCKS5 UDP: truncated IPv6 address, dropped"},
        {"no domain length", bytes({0, 0, 0, 3}), "", 0, 0,
         "SOCKS5 UDP: truncated domain length, dropped"},
        {"zero domain", bytes({0, 0, 0, 3, 0, 0, 53}), "", 0, 0,
         "SOCKS5 UDP: zero-length domain, dropped"},
        {"short domain", bytes({0, 0, 0, 3, 9}) + "abc", "", 0, 0,
         "SOCKS5 UDP: truncated domain, dropped"},
        {"bad UTF-8", bytes({0, 0, 0, 3, 2, 0xC3, 0x28, 0, 53}), "", 0, 0,
         "SOCKS5 UDP: invalid domain encoding or empty host"},
        {"unknown type", bytes({0, 0, 0, 2, 1, 2, 3}), "", 0, 0,
         "Wrong UDP packet from 127.0.0.1:4000 length=7"},
        {"no port", bytes({0, 0, 0, 1, 127, 0, 0, 1, 0}), "", 0, 0,
         "SOCKS5 UDP: truncated port, dropped"},
    };
    for (const auto& c : cases) {
        std::string warning;
        auto request =
            QVUDPProxyServer::parseRequestHeader(c.datagram, "127.0.0.1", 4000, &warning);
        if (c.host.empty()) {
            EXPECT_FALSE(request) << c.name;
            EXPECT_EQ(warning, c.warning) << c.name;
            continue;
        }
        ASSERT_TRUE(request) << c.name << ": " << warning;
        EXPECT_EQ(request->host, c.host) << c.name;
        EXPECT_EQ(request->port, c.port) << c.name;
        EXPECT_EQ(request->headerLength, c.headerLength) << c.name;
    }
}

TEST(UDPProxyServerHeader, RepliesCarryTheSourceInTheClientsAddressForm) {
    EXPECT_EQ(QVUDPProxyServer::_buildDataWithSockHeader(bytes({9}), "127.0.0.1", 53),
              bytes({0, 0, 0, 1, 127, 0, 0, 1, 0, 53, 9}));
    EXPECT_EQ(QVUDPProxyServer::_buildDataWithSockHeader(bytes({}), "::1", 443),
              bytes({0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0xbb}));
    EXPECT_EQ(QVUDPProxyServer::_buildDataWithSockHeader(bytes({7}), "Ex.org", 80),
              bytes({0, 0, 0, 3, 6}) + "Ex.org" + std::string("\x00\x50\x07", 3));
}

using Client = sockettest::LoopbackUDPClient;

struct Handoff {
    std::vector<uint8_t> data;
    std::string fromHost;
    int64_t fromPort;
    std::string toHost;
    int64_t toPort;
    bool toDomain;
};

// A running server on a port of the system's choice, handing payloads to a
// list instead of the relay. Parameter: the network-framework receiver.
class UDPProxyServerTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        QVRawSocketManager::sharedInstance().setUseNetworkIfPossible(GetParam());
        server_ = QVUDPProxyServer::create();
        server_->setRelayWriterForTesting([this](std::vector<uint8_t> data,
                                                 const std::string& fromHost, int64_t fromPort,
                                                 const std::string& toHost, int64_t toPort,
                                                 bool toDomain) {
            std::lock_guard lock(mutex_);
            handoffs_.push_back({std::move(data), fromHost, fromPort, toHost, toPort, toDomain});
        });
        server_->startServerWithLocalPort(0);
        ASSERT_TRUE(server_->isRunning());
        ASSERT_TRUE(waitUntil([&] { return server_->boundPort() > 0; }));
        port_ = static_cast<uint16_t>(server_->boundPort());
        EXPECT_EQ(server_->udpListener() != nullptr, GetParam());
    }
    void TearDown() override {
        server_->stopUDPServer();
        QVRawSocketManager::sharedInstance().setUseNetworkIfPossible(false);
    }

    size_t handoffCount() {
        std::lock_guard lock(mutex_);
        return handoffs_.size();
    }
    Handoff handoff(size_t index) {
        std::lock_guard lock(mutex_);
        return handoffs_.at(index);
    }
    // Sends and waits for the hand-off.
    Handoff relay(const Client& client, const std::vector<uint8_t>& datagram) {
        const size_t before = handoffCount();
        client.send(port_, datagram);
        EXPECT_TRUE(waitUntil([&] { return handoffCount() > before; }));
        return handoffCount() > before ? handoff(before) : Handoff{};
    }
    // Sends and checks that nothing reached the relay.
    void refused(const Client& client, const std::vector<uint8_t>& datagram) {
        const size_t before = handoffCount();
        client.send(port_, datagram);
        std::this_thread::sleep_for(100ms);
        server_->drainForTesting();
        EXPECT_EQ(handoffCount(), before);
    }

    std::shared_ptr<QVUDPProxyServer> server_;
    uint16_t port_ = 0;
    std::mutex mutex_;
    std::vector<Handoff> handoffs_;
};

const std::vector<uint8_t> kToDNS = bytes({0, 0, 0, 1, 127, 0, 0, 1, 0, 0x35});

TEST_P(UDPProxyServerTest, AssociatedClientsReachTheRelayAndGetFramedReplies) {
    Client client;
    refused(client, kToDNS + "before");  // no association yet
    auto association = server_->openAssociation("127.0.0.1");

    Handoff first = relay(client, kToDNS + "query");
    EXPECT_EQ(first.data, bytes({}) + "query");
    EXPECT_EQ(first.fromHost, "198.18.0.6");
    EXPECT_EQ(first.fromPort, 1);
    EXPECT_EQ(first.toHost, "127.0.0.1");
    EXPECT_EQ(first.toPort, 53);
    EXPECT_FALSE(first.toDomain);
    EXPECT_EQ(relay(client, kToDNS + "again").fromPort, 1) << "one flow per endpoint pair";

    const auto toIPv6 = bytes({0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 7});
    Handoff six = relay(client, toIPv6 + "six");
    EXPECT_EQ(six.fromHost, "fd12:1:1:1:898::1:1:e");
    EXPECT_EQ(six.fromPort, 2);
    EXPECT_EQ(six.toHost, "::1");

    // A reply names the flow's destination as its source, whoever answered.
    server_->didReceiveData(bytes({}) + "answer", "192.0.2.9", 9999, "198.18.0.6", 1);
    auto reply = client.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, kToDNS + "answer");
    server_->didReceiveData(bytes({}) + "v6", "::1", 7, "fd12:1:1:1:898::1:1:e", 2);
    reply = client.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, toIPv6 + "v6");
    server_->didReceiveData(bytes({}) + "nobody", "::1", 7, "198.18.0.6", 77);
    EXPECT_FALSE(client.receive(200ms)) << "a reply for no flow is dropped";

    // Once the association ends, neither direction passes.
    association.reset();
    server_->drainForTesting();
    refused(client, kToDNS + "after");
    server_->didReceiveData(bytes({}) + "late", "127.0.0.1", 53, "198.18.0.6", 1);
    EXPECT_FALSE(client.receive(200ms));
}

// A query to the engine's own DNS server is the resolver's to answer, never
// the relay's; the answer comes back from that server's address.
TEST_P(UDPProxyServerTest, QueriesToTheEnginesDNSServerAreAnsweredByTheResolver) {
    Client client;
    auto association = server_->openAssociation("127.0.0.1");
    // "localhost", which the resolver answers from its host rules.
    const auto query = bytes({0x12, 0x34, 1,   0,   0,   1,   0,   0,   0, 0, 0, 0, 9, 'l',
                              'o',  'c',  'a', 'l', 'h', 'o', 's', 't', 0, 0, 1, 0, 1});
    const auto toEngine = bytes({0, 0, 0, 1, 198, 18, 0, 2, 0, 53});
    client.send(port_, toEngine + std::string(query.begin(), query.end()));
    auto reply = client.receive(15000ms);
    ASSERT_TRUE(reply);
    ASSERT_GT(reply->size(), toEngine.size() + 2);
    EXPECT_TRUE(std::equal(toEngine.begin(), toEngine.end(), reply->begin()));
    EXPECT_EQ((*reply)[toEngine.size()], 0x12) << "the answer carries the query's ID";
    EXPECT_EQ((*reply)[toEngine.size() + 1], 0x34);
    EXPECT_EQ(handoffCount(), 0u);
}

TEST_P(UDPProxyServerTest, AnIPv6ClientIsServedToo) {
    Client client(true);
    auto association = server_->openAssociation("::1");
    Handoff h = relay(client, kToDNS + "q6");
    EXPECT_EQ(h.fromHost, "198.18.0.6");
    server_->didReceiveData(bytes({}) + "r6", "127.0.0.1", 53, "198.18.0.6", h.fromPort);
    auto reply = client.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, kToDNS + "r6");
}

TEST_P(UDPProxyServerTest, ANameInAnyCaseIsOneFlowAndRepliesCarryItAsLastWritten) {
    Client client;
    auto association = server_->openAssociation("127.0.0.1");
    auto toName = [](const std::string& name) {
        return bytes({0, 0, 0, 3, static_cast<int>(name.size())}) + name +
               std::string("\x01\xbb", 2);
    };
    Handoff upper = relay(client, toName("WWW.Example.ORG") + "a");
    EXPECT_TRUE(upper.toDomain);
    EXPECT_EQ(upper.toHost, "WWW.Example.ORG");
    Handoff lower = relay(client, toName("www.example.org") + "b");
    EXPECT_EQ(lower.fromPort, upper.fromPort);
    server_->didReceiveData(bytes({}) + "r", "93.184.216.34", 443, "198.18.0.6", upper.fromPort);
    auto reply = client.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, toName("www.example.org") + "r");
}

TEST_P(UDPProxyServerTest, MalformedDatagramsNeverReachTheRelay) {
    Client client;
    auto association = server_->openAssociation("127.0.0.1");
    for (const auto& datagram : {bytes({0, 0, 1, 1, 127, 0, 0, 1, 0, 53}), bytes({0, 0, 0, 1}),
                                 bytes({0, 1, 0, 1, 127, 0, 0, 1, 0, 53}), bytes({0, 0, 0, 3, 0})})
        refused(client, datagram);
    EXPECT_EQ(relay(client, kToDNS + "ok").data, bytes({}) + "ok");
}

TEST_P(UDPProxyServerTest, LocalPortsWrapToTheUnprivilegedRangeAndSkipLiveFlows) {
    Client client;
    auto association = server_->openAssociation("127.0.0.1");
    auto to = [](int port) { return bytes({0, 0, 0, 1, 10, 0, 0, 1, port >> 8, port & 0xFF}); };
    EXPECT_EQ(relay(client, to(1) + "x").fromPort, 1);
    server_->setLocalPortCountForTesting(65535);
    EXPECT_EQ(relay(client, to(2) + "x").fromPort, 1024);
    server_->setLocalPortCountForTesting(0);
    EXPECT_EQ(relay(client, to(3) + "x").fromPort, 2) << "port 1 is still held";
}

TEST_P(UDPProxyServerTest, IdleFlowsExpireAndStopRetiresTheRest) {
    Client client;
    auto association = server_->openAssociation("127.0.0.1");
    const int64_t first = relay(client, kToDNS + "x").fromPort;
    server_->_idleCheck(QVTimerManager::sharedInstance().time() + 30);
    EXPECT_EQ(server_->flowStore()->count(), 1u) << "30 s idle is not yet expired";
    server_->_idleCheck(QVTimerManager::sharedInstance().time() + 61);
    EXPECT_EQ(server_->flowStore()->count(), 0u);
    server_->didReceiveData(bytes({}) + "late", "127.0.0.1", 53, "198.18.0.6", first);
    EXPECT_FALSE(client.receive(200ms));
    EXPECT_NE(relay(client, kToDNS + "y").fromPort, first) << "a new flow, a new local port";

    server_->stopUDPServer();
    server_->drainForTesting();
    EXPECT_FALSE(server_->isRunning());
    EXPECT_EQ(server_->flowStore()->count(), 0u);
    EXPECT_EQ(server_->boundPort(), -1);
}

// A UDP socket of the family of `local`, bound to it and connected to
// `remote`:`port`; -1 when either is not an address this machine has.
int connectedUDP(const std::string& local, const std::string& remote, uint16_t port) {
    const bool ipv6 = remote.find(':') != std::string::npos;
    int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_storage from{}, to{};
    socklen_t length;
    if (ipv6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&from);
        auto* b = reinterpret_cast<sockaddr_in6*>(&to);
        a->sin6_family = b->sin6_family = AF_INET6;
        inet_pton(AF_INET6, local.c_str(), &a->sin6_addr);
        inet_pton(AF_INET6, remote.c_str(), &b->sin6_addr);
        b->sin6_port = htons(port);
        length = sizeof(sockaddr_in6);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&from);
        auto* b = reinterpret_cast<sockaddr_in*>(&to);
        a->sin_family = b->sin_family = AF_INET;
        inet_pton(AF_INET, local.c_str(), &a->sin_addr);
        inet_pton(AF_INET, remote.c_str(), &b->sin_addr);
        b->sin_port = htons(port);
        length = sizeof(sockaddr_in);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), length) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), length) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The relay listens where its listener does and nowhere else: a datagram to
// another local address of the machine meets a closed port.
TEST_P(UDPProxyServerTest, TheRelayIsReachableOnlyOnItsListenersAddresses) {
    struct Case {
        std::optional<std::string> interface;
        std::string boundHost;  // what the receiver reports; empty: not checked
        std::vector<std::string> reachable, closed;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1", {"127.0.0.1"}, {"127.0.0.2", "::1"}},
        {"::1", "::1", {"::1"}, {"127.0.0.1"}},
        {std::nullopt, "", {"127.0.0.1", "127.0.0.2", "::1"}, {}},
        {"localhost", "", {"127.0.0.1"}, {"127.0.0.2"}},
    };
    for (const auto& c : cases) {
        const std::string name = c.interface.value_or("every address");
        std::atomic<int> handed{0};
        auto server = QVUDPProxyServer::create();
        server->setRelayWriterForTesting([&](std::vector<uint8_t>, const std::string&, int64_t,
                                             const std::string&, int64_t, bool) { ++handed; });
        server->startServerWithLocalPort(0, c.interface);
        ASSERT_TRUE(server->isRunning()) << name;
        ASSERT_TRUE(waitUntil([&] { return server->boundPort() > 0; })) << name;
        const auto port = static_cast<uint16_t>(server->boundPort());
        if (!c.boundHost.empty()) {
            EXPECT_EQ(GetParam() ? server->udpListener()->host() : server->udpSocket()->localHost(),
                      c.boundHost)
                << name;
        }
        std::vector<QVUDPProxyServer::Association> associations;
        for (const char* client : {"127.0.0.1", "127.0.0.2", "::1"})
            associations.push_back(server->openAssociation(client));
        const auto datagram = kToDNS + "probe";
        for (const auto& host : c.reachable) {
            int fd = connectedUDP(host, host, port);
            ASSERT_GE(fd, 0) << host;
            const int before = handed;
            ::send(fd, datagram.data(), datagram.size(), 0);
            EXPECT_TRUE(waitUntil([&] { return handed > before; })) << name << ": " << host;
            ::close(fd);
        }
        for (const auto& host : c.closed) {
            int fd = connectedUDP(host, host, port);
            ASSERT_GE(fd, 0) << host;
            ::send(fd, datagram.data(), datagram.size(), 0);
            char answer;
            errno = 0;
            EXPECT_EQ(::recv(fd, &answer, 1, 0), -1) << name << ": " << host;
            EXPECT_EQ(errno, ECONNREFUSED) << name << ": " << host << " reached the relay";
            ::close(fd);
        }
        server->stopUDPServer();
    }
    // An interface this machine does not have: no relay anywhere.
    auto nowhere = QVUDPProxyServer::create();
    nowhere->startServerWithLocalPort(0, "veyra-none0");
    EXPECT_FALSE(nowhere->isRunning());
    EXPECT_EQ(nowhere->boundPort(), -1);
}

// Anyone who can reach the port decides how many datagrams arrive: drops
// from one address are logged once per interval, not once per datagram.
TEST_P(UDPProxyServerTest, DropsWithoutAnAssociationAreLoggedOncePerSender) {
    qv::test::LogCapture capture;
    // Only warnings, so that trace lines cannot push them out of the ring.
    QVLogManager::sharedInstance().setNSLogLevel(QVLogLevelWarning);
    // An address of its own per receiver: the interval outlives one run.
    const std::string flooder = GetParam() ? "127.0.0.3" : "127.0.0.2";
    auto association = server_->openAssociation("127.0.0.1");
    int flood = connectedUDP(flooder, "127.0.0.1", port_);
    ASSERT_GE(flood, 0);
    Client marker;
    const auto start = std::chrono::steady_clock::now();
    const auto datagram = kToDNS + "unasked";
    constexpr int kBatches = 50, kBatch = 100;  // a batch fits the receive buffer
    for (int batch = 0; batch < kBatches; ++batch) {
        for (int i = 0; i < kBatch; ++i) ::send(flood, datagram.data(), datagram.size(), 0);
        // Each batch has been read once a later datagram of an associated
        // client reaches the relay.
        const size_t before = handoffCount();
        ASSERT_TRUE(waitUntil([&] {
            marker.send(port_, kToDNS + "marker");
            server_->drainForTesting();
            return handoffCount() > before;
        }));
    }
    ::close(flood);
    server_->drainForTesting();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::string line = "datagram from " + flooder + ":";
    const size_t lines = capture.count(line);
    EXPECT_GE(lines, 1u) << "the first drop is still said";
    EXPECT_LE(lines, 2 + static_cast<size_t>(seconds / QVUDPProxyServer::kDropWarningInterval))
        << kBatches * kBatch << " datagrams gave " << lines << " lines in " << seconds << " s";
    for (size_t i = 0; i < handoffCount(); ++i)
        EXPECT_EQ(handoff(i).data, bytes({}) + "marker") << "only the associated client passes";
}

// A window of datagrams sent at once (more than one receive batch, to flows
// old and new) reaches the relay whole and in order, each flow keeping its
// local port.
TEST_P(UDPProxyServerTest, ABurstReachesTheRelayWholeAndInOrder) {
    Client client;
    auto association = server_->openAssociation("127.0.0.1");
    auto to = [](int port) { return bytes({0, 0, 0, 1, 10, 0, 0, 1, port >> 8, port & 0xFF}); };
    constexpr int kCount = 100;  // three receive batches; fits the receive buffer
    for (int i = 0; i < kCount; ++i) client.send(port_, to(1000 + i % 3) + std::to_string(i));
    ASSERT_TRUE(waitUntil([&] { return handoffCount() >= size_t(kCount); }));
    std::map<int64_t, int64_t> portOfDestination;
    for (int i = 0; i < kCount; ++i) {
        const Handoff h = handoff(size_t(i));
        EXPECT_EQ(h.data, bytes({}) + std::to_string(i));
        EXPECT_EQ(h.toPort, 1000 + i % 3);
        auto [it, added] = portOfDestination.emplace(h.toPort, h.fromPort);
        EXPECT_EQ(it->second, h.fromPort) << "one local port per flow";
    }
    EXPECT_EQ(portOfDestination.size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Receivers, UDPProxyServerTest, ::testing::Bool(), [](const auto& info) {
    return info.param ? "NetworkFramework" : "Socket";
});

TEST(UDPProxyServerStart, ABusyPortLeavesTheServerStopped) {
    sockettest::UDPEcho busy;
    auto server = QVUDPProxyServer::create();
    // The echo holds 127.0.0.1 only; the server binds every address.
    server->startServerWithLocalPort(busy.port());
    EXPECT_FALSE(server->isRunning());
    EXPECT_EQ(server->boundPort(), -1);
    server->startServerWithLocalPort(70000);
    EXPECT_FALSE(server->isRunning());
}

}  // namespace
