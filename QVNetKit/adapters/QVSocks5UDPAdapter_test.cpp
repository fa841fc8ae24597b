#include "QVSocks5UDPAdapter.h"

#include <gtest/gtest.h>

#include <atomic>

#include "QVSocks5AdapterFactory.h"
#include "UpstreamTestPeers.h"

namespace {

using sockettest::TCPServer;
using upstreamtest::DantePeer;
using upstreamtest::exchangeDatagrams;
using upstreamtest::logged;
using upstreamtest::UDPEchoPeer;
using upstreamtest::UDPReceiver;
using upstreamtest::waitUntil;
using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;

// The factory's shared adapter with a receiver attached.
struct UDPPolicy {
    std::shared_ptr<QVSocks5AdapterFactory> factory;
    std::shared_ptr<QVSocks5UDPAdapter> adapter;
    std::shared_ptr<UDPReceiver> receiver = std::make_shared<UDPReceiver>();

    UDPPolicy(const std::string& host, uint16_t port, const std::string& user = {},
              const std::string& password = {}) {
        factory = QVSocks5AdapterFactory::initHost(host, port, user, password);
        adapter = std::static_pointer_cast<QVSocks5UDPAdapter>(factory->getUDPAdapter());
        adapter->setDelegate(receiver);
    }
    bool waitReady() {
        return waitUntil([&] { return adapter->isReady(); }, milliseconds(10000));
    }
};

// ---- Real SOCKS5 servers ------------------------------------------------------

TEST(Socks5UDPInteropTest, DantedRelaysDatagramsOverIPv4) {
    DantePeer dante(false);
    ASSERT_TRUE(dante.ready()) << dante.log();
    UDPEchoPeer echo;
    UDPPolicy policy("127.0.0.1", dante.port());
    ASSERT_TRUE(policy.waitReady()) << dante.log();
    EXPECT_EQ(policy.adapter->sockUDPHost(), "127.0.0.1");
    EXPECT_EQ(exchangeDatagrams(policy.adapter, policy.receiver, "198.18.0.6", 40000, "127.0.0.1",
                                echo.port()),
              50);
    EXPECT_EQ(policy.adapter->flowCount(), 1u);
    // Every datagram was reported sent, none refused.
    EXPECT_GE(policy.receiver->sent().size(), 50u);
    EXPECT_TRUE(policy.receiver->notSent().empty());
}

// danted holds an association to the first client port that uses it and
// drops datagrams from any other: two flows of one policy at once (two QUIC
// connections to one server, say) each need an association of their own.
TEST(Socks5UDPInteropTest, DantedRelaysFlowsFromSeveralSourcesAtOnce) {
    DantePeer dante(false);
    ASSERT_TRUE(dante.ready()) << dante.log();
    UDPEchoPeer echo;
    UDPPolicy policy("127.0.0.1", dante.port());
    ASSERT_TRUE(policy.waitReady()) << dante.log();
    EXPECT_EQ(exchangeDatagrams(policy.adapter, policy.receiver, "198.18.0.7", 41000, "127.0.0.1",
                                echo.port()),
              50);
    // The second and third flows go to the same destination, the third
    // while the first two still live.
    EXPECT_EQ(exchangeDatagrams(policy.adapter, policy.receiver, "198.18.0.7", 41001, "127.0.0.1",
                                echo.port(), 50, 1024, 100),
              50)
        << dante.log();
    EXPECT_EQ(exchangeDatagrams(policy.adapter, policy.receiver, "198.18.0.6", 41002, "127.0.0.1",
                                echo.port(), 50, 1024, 200),
              50);
    EXPECT_EQ(policy.adapter->flowCount(), 3u);
    EXPECT_TRUE(policy.receiver->notSent().empty());
    // The first flow still has its replies.
    EXPECT_EQ(exchangeDatagrams(policy.adapter, policy.receiver, "198.18.0.7", 41000, "127.0.0.1",
                                echo.port(), 10, 512, 300),
              10);
}

TEST(Socks5UDPInteropTest, DantedWithUsernameAuthenticationRelaysOverIPv6) {
    DantePeer dante(true);
    ASSERT_TRUE(dante.ready()) << dante.log();
    UDPEchoPeer echo6(/*ipv6=*/true);
    UDPPolicy policy("::1", dante.port(), DantePeer::kUser, DantePeer::kPassword);
    ASSERT_TRUE(policy.waitReady()) << dante.log();
    EXPECT_EQ(exchangeDatagrams(policy.adapter, policy.receiver, "fd12:1:1:1:898::1:1:e", 40001,
                                "::1", echo6.port()),
              50);
    // A second flow authenticates its own association.
    EXPECT_EQ(exchangeDatagrams(policy.adapter, policy.receiver, "fd12:1:1:1:898::1:1:e", 40002,
                                "::1", echo6.port(), 20, 1024, 100),
              20)
        << dante.log();

    // Wrong credentials never associate; the policy gives its UDP up.
    UDPPolicy wrong("127.0.0.1", dante.port(), DantePeer::kUser, "wrong");
    ASSERT_TRUE(waitUntil([&] { return wrong.factory->UDPFail(); }, milliseconds(15000)));
    EXPECT_FALSE(wrong.adapter->isReady());
}

TEST(Socks5UDPInteropTest, MicrosocksRefusalSwitchesTheFactoryUDPOff) {
    upstreamtest::MicroSocksPeer microsocks;
    ASSERT_TRUE(microsocks.ready());
    UDPPolicy policy("127.0.0.1", microsocks.port());
    // Datagrams written meanwhile wait, and are refused with the adapter.
    for (int64_t tag = 1; tag <= 3; ++tag)
        policy.adapter->writeUDPData(Bytes(8, 1), "198.18.0.6", 40002, "127.0.0.1", 9, tag);
    policy.adapter->writeUDPData(Bytes(8, 1), "198.18.0.6", 40002, "127.0.0.1", 9, -1);
    // The factory marks its UDP failed before it disconnects the adapter,
    // which then refuses what waits: wait for the end of all of it.
    ASSERT_TRUE(waitUntil(
        [&] {
            return policy.factory->UDPFail() && policy.adapter->isTerminated() &&
                   policy.receiver->notSent().size() >= 3;
        },
        milliseconds(15000)));
    EXPECT_EQ(policy.adapter->failCount(), QVSocks5UDPAdapter::kMaximumFailures);
    EXPECT_TRUE(policy.adapter->isTerminated());
    EXPECT_EQ(policy.receiver->notSent(), (std::set<int64_t>{1, 2, 3}));
    EXPECT_FALSE(policy.factory->udpAvailable());
    EXPECT_FALSE(policy.factory->getUDPAdapter());
    EXPECT_TRUE(logged("[UDP]TCP fail to many, stop try restart server=127.0.0.1:" +
                       std::to_string(microsocks.port())));
}

// ---- A scripted SOCKS5 server with a relay of the test's own -------------------

// Answers the handshake on its control connections with `bound` (address
// type, address and port bytes of the association reply) and keeps them
// open; records the greetings it got.
class ScriptedServer {
public:
    explicit ScriptedServer(std::function<Bytes(uint16_t relayPort)> bound, uint8_t method = 0x00)
        : bound_(std::move(bound)), method_(method), server_([this](int fd) { serve(fd); }) {}

    uint16_t port() const { return server_.port(); }
    int greetings() const {
        std::lock_guard lock(mutex_);
        return greetings_;
    }
    Bytes greeting() const {
        std::lock_guard lock(mutex_);
        return greeting_;
    }
    // The relay the association names.
    int relayFD() const { return relay_.fd; }
    uint16_t relayPort() const { return relay_.port; }

    // One datagram the relay got: its bytes and source port.
    std::optional<std::pair<Bytes, uint16_t>> receive(int milliseconds = 5000) {
        pollfd p{relay_.fd, POLLIN, 0};
        if (::poll(&p, 1, milliseconds) <= 0) return std::nullopt;
        Bytes buffer(65536);
        sockaddr_in from{};
        socklen_t length = sizeof from;
        ssize_t n = ::recvfrom(relay_.fd, buffer.data(), buffer.size(), 0,
                               reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 0) return std::nullopt;
        buffer.resize(size_t(n));
        return std::make_pair(buffer, ntohs(from.sin_port));
    }
    void send(const Bytes& datagram, uint16_t toPort) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(toPort);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::sendto(relay_.fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to),
                 sizeof to);
    }

private:
    struct Relay {
        int fd = -1;
        uint16_t port = 0;
        Relay() {
            fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
            socklen_t length = sizeof a;
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
            port = ntohs(a.sin_port);
        }
        ~Relay() { ::close(fd); }
    };

    void serve(int fd) {
        uint8_t head[2];
        if (::recv(fd, head, 2, MSG_WAITALL) != 2) return;
        Bytes greeting(head, head + 2);
        greeting.resize(2 + head[1]);
        if (::recv(fd, greeting.data() + 2, head[1], MSG_WAITALL) != head[1]) return;
        {
            std::lock_guard lock(mutex_);
            greeting_ = greeting;
            ++greetings_;
        }
        const uint8_t choice[] = {0x05, method_};
        ::send(fd, choice, 2, MSG_NOSIGNAL);
        uint8_t request[10];
        if (::recv(fd, request, sizeof request, MSG_WAITALL) != 10) return;
        Bytes reply{0x05, 0x00, 0x00};
        const Bytes bound = bound_(relay_.port);
        reply.insert(reply.end(), bound.begin(), bound.end());
        ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        char byte;
        while (::recv(fd, &byte, 1, 0) > 0) {
        }
    }

    std::function<Bytes(uint16_t)> bound_;
    uint8_t method_;
    Relay relay_;
    mutable std::mutex mutex_;
    Bytes greeting_;
    int greetings_ = 0;
    TCPServer server_;
};

Bytes ipv4Bound(std::initializer_list<uint8_t> address, uint16_t port) {
    Bytes bound{0x01};
    bound.insert(bound.end(), address);
    bound.push_back(uint8_t(port >> 8));
    bound.push_back(uint8_t(port));
    return bound;
}

TEST(Socks5UDPAdapterTest, RelayAddressFollowsTheAnnouncementAndTheServer) {
    struct Case {
        const char* label;
        std::function<Bytes(uint16_t)> bound;
    } cases[] = {
        {"wildcard",
         [](uint16_t p) {
             return ipv4Bound({0, 0, 0, 0}, p);
         }},
        {"elsewhere, loopback server",
         [](uint16_t p) {
             return ipv4Bound({192, 0, 2, 7}, p);
         }},
        {"IPv6 wildcard",
         [](uint16_t p) {
             Bytes b{0x04};
             b.resize(17, 0);
             b.push_back(uint8_t(p >> 8));
             b.push_back(uint8_t(p));
             return b;
         }},
        {"empty name",
         [](uint16_t p) {
             return Bytes{0x03, 0x00, uint8_t(p >> 8), uint8_t(p)};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ScriptedServer server(c.bound);
        UDPPolicy policy("127.0.0.1", server.port(), "", "secret");
        ASSERT_TRUE(policy.waitReady());
        EXPECT_EQ(server.greeting(), (Bytes{0x05, 0x01, 0x00}));  // no user name: no auth
        EXPECT_EQ(policy.adapter->sockUDPHost(), "127.0.0.1");
        EXPECT_EQ(policy.adapter->sockUDPPort(), server.relayPort());
        policy.adapter->writeUDPData({'h', 'i'}, "198.18.0.6", 5000, "203.0.113.9", 53, 1);
        auto got = server.receive();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->first, (Bytes{0, 0, 0, 0x01, 203, 0, 113, 9, 0, 53, 'h', 'i'}));
    }
}

TEST(Socks5UDPAdapterTest, RepliesReachTheFlowOfTheirSocketAndBadOnesAreDropped) {
    ScriptedServer server([](uint16_t p) { return ipv4Bound({127, 0, 0, 1}, p); });
    UDPPolicy policy("127.0.0.1", server.port());
    ASSERT_TRUE(policy.waitReady());

    // Two datagrams of one flow share a socket; another source port opens a second.
    policy.adapter->writeUDPData({'a'}, "198.18.0.6", 5000, "203.0.113.9", 53, 1);
    policy.adapter->writeUDPData({'b'}, "198.18.0.6", 5000, "203.0.113.9", 53, 2);
    policy.adapter->writeUDPData({'c'}, "198.18.0.6", 5001, "example.com", 53, 3);
    std::map<char, uint16_t> sourceOf;
    for (int i = 0; i < 3; ++i) {
        auto got = server.receive();
        ASSERT_TRUE(got);
        sourceOf[char(got->first.back())] = got->second;
    }
    EXPECT_EQ(sourceOf['a'], sourceOf['b']);
    EXPECT_NE(sourceOf['a'], sourceOf['c']);
    EXPECT_EQ(policy.adapter->flowCount(), 2u);

    // Malformed replies are dropped; the association and the flows stay.
    server.send({0, 0, 0}, sourceOf['a']);
    server.send({0, 0, 0, 0x09, 1, 2}, sourceOf['a']);
    server.send({0, 0, 0, 0x01, 203, 0}, sourceOf['a']);
    // A reply names the remote it came from; it goes to the flow of its socket.
    server.send({0, 0, 0, 0x01, 203, 0, 113, 9, 0, 53, 'o', 'k'}, sourceOf['a']);
    server.send(
        {0, 0, 0, 0x03, 11, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o', 'm', 0, 53, '!'},
        sourceOf['c']);
    ASSERT_TRUE(waitUntil([&] { return policy.receiver->replies().size() == 2; }));
    auto replies = policy.receiver->replies();
    std::sort(replies.begin(), replies.end(), [](auto& x, auto& y) { return x.toPort < y.toPort; });
    EXPECT_EQ(replies[0].data, (Bytes{'o', 'k'}));
    EXPECT_EQ(replies[0].fromHost, "203.0.113.9");
    EXPECT_EQ(replies[0].fromPort, 53);
    EXPECT_EQ(replies[0].toHost, "198.18.0.6");
    EXPECT_EQ(replies[0].toPort, 5000);
    EXPECT_EQ(replies[1].fromHost, "example.com");
    EXPECT_EQ(replies[1].toPort, 5001);
    EXPECT_TRUE(logged("[UDP]SOCKS5 UDP response too short: 3 bytes"));
    EXPECT_TRUE(logged("Wrong UDP packet server=127.0.0.1:"));
    EXPECT_TRUE(policy.adapter->isReady());
    EXPECT_EQ(policy.adapter->flowCount(), 2u);
}

TEST(Socks5UDPAdapterTest, AFlowWhoseOwnAssociationFailsEndsAndOthersGoOn) {
    // The adapter's association is granted; every later one is answered
    // with an address type no relay has.
    std::atomic<int> associations{0};
    ScriptedServer server([&](uint16_t p) {
        return associations++ == 0 ? ipv4Bound({127, 0, 0, 1}, p) : Bytes{0x09, 0, 0};
    });
    UDPPolicy policy("127.0.0.1", server.port());
    ASSERT_TRUE(policy.waitReady());
    policy.adapter->writeUDPData({'a'}, "198.18.0.6", 5000, "203.0.113.9", 53, 1);
    ASSERT_TRUE(server.receive());

    // The second flow waits for its own association, which fails: what
    // waited is reported not sent and the flow ends.
    policy.adapter->writeUDPData({'b'}, "198.18.0.6", 5001, "203.0.113.9", 53, 2);
    policy.adapter->writeUDPData({'c'}, "198.18.0.6", 5001, "203.0.113.9", 53, 3);
    ASSERT_TRUE(waitUntil([&] { return policy.receiver->notSent().size() == 2; }));
    EXPECT_EQ(policy.receiver->notSent(), (std::set<int64_t>{2, 3}));
    ASSERT_TRUE(waitUntil([&] { return policy.adapter->flowCount() == 1; }));
    EXPECT_EQ(server.greetings(), 2);

    // The next datagram of that flow asks again; the first flow still sends.
    policy.adapter->writeUDPData({'d'}, "198.18.0.6", 5001, "203.0.113.9", 53, 4);
    ASSERT_TRUE(waitUntil([&] { return policy.receiver->notSent().count(4) == 1; }));
    EXPECT_EQ(server.greetings(), 3);
    policy.adapter->writeUDPData({'e'}, "198.18.0.6", 5000, "203.0.113.9", 53, 5);
    auto got = server.receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first.back(), 'e');
    EXPECT_TRUE(policy.adapter->isReady());
}

TEST(Socks5UDPAdapterTest, AFlowWhoseAssociationReplyStopsShortEndsAtTheHandshakeLimit) {
    // Later associations get a reply that announces a 255-byte name and
    // sends one byte of it, then nothing while the connection stays open.
    std::atomic<int> associations{0};
    ScriptedServer server([&](uint16_t p) {
        return associations++ == 0 ? ipv4Bound({127, 0, 0, 1}, p) : Bytes{0x03, 0xff, 'x'};
    });
    UDPPolicy policy("127.0.0.1", server.port());
    ASSERT_TRUE(policy.waitReady());
    policy.adapter->writeUDPData({'a'}, "198.18.0.6", 5000, "203.0.113.9", 53, 1);
    ASSERT_TRUE(server.receive());
    policy.adapter->writeUDPData({'b'}, "198.18.0.6", 5001, "203.0.113.9", 53, 2);
    ASSERT_TRUE(waitUntil([&] { return policy.receiver->notSent().count(2) == 1; },
                          std::chrono::seconds(30)));
    ASSERT_TRUE(waitUntil([&] { return policy.adapter->flowCount() == 1; }));
    EXPECT_TRUE(policy.adapter->isReady());
}

TEST(Socks5UDPAdapterTest, ServerDemandingAuthWithoutCredentialsIsRetriedThenGivenUp) {
    // Method 02 while the policy has no credentials: each handshake fails.
    ScriptedServer server([](uint16_t p) { return ipv4Bound({127, 0, 0, 1}, p); }, 0x02);
    UDPPolicy policy("127.0.0.1", server.port());
    ASSERT_TRUE(waitUntil([&] { return policy.factory->UDPFail(); }, milliseconds(15000)));
    EXPECT_EQ(server.greetings(), int(QVSocks5UDPAdapter::kMaximumFailures));
    EXPECT_FALSE(policy.adapter->isReady());
}

TEST(Socks5UDPAdapterTest, OnlyTheStoredAdapterSwitchesUDPOff) {
    auto factory = QVSocks5AdapterFactory::initHost("127.0.0.1", sockettest::freePort());
    auto first = factory->getUDPAdapter();
    EXPECT_EQ(factory->getUDPAdapter(), first);  // one shared adapter
    auto other = factory->newUDPAdapterThroughUpstream(nullptr, {});
    factory->didDisconnect(other.get());
    EXPECT_TRUE(factory->udpAvailable());
    other->disconnect();
    factory->didDisconnect(first.get());
    EXPECT_FALSE(factory->udpAvailable());
    EXPECT_FALSE(factory->getUDPAdapter());
    EXPECT_TRUE(first->isTerminated());
}

}  // namespace
