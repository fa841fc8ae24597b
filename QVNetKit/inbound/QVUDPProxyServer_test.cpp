#include "QVUDPProxyServer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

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
