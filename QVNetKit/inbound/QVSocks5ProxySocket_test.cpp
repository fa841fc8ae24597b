#include "QVSocks5ProxySocket.h"

#include <gtest/gtest.h>
#include <poll.h>

#include "InboundTestFixture.h"
#include "QVDNSManager.h"
#include "QVHost.h"
#include "QVTunnelRecord.h"
#include "QVUDPProxyServer.h"

namespace inboundtest {
namespace {

using relaytest::closedByPeer;
using relaytest::connectLoopback;
using relaytest::receive;
using relaytest::sendAll;

using Socks5ProxyTest = InboundTest;

std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

TEST_F(Socks5ProxyTest, CurlFetchesThroughSocks5AndSocks5hIntact) {
    auto open = listen<QVGCDSocks5ProxyServer>();
    auto guarded = listen<QVGCDSocks5ProxyServer>(credentials());
    ASSERT_GT(open->port(), 0);
    const std::string body = randomBody(4 << 20, 5);
    nginx_->put("big.bin", body);
    const std::string saved = dir_.file("body.bin");
    const std::string url = "http://127.0.0.1:" + std::to_string(nginx_->port()) + "/big.bin";
    const std::string openPort = std::to_string(open->port());
    const std::string guardedPort = std::to_string(guarded->port());
    // socks5h hands the name to the proxy: "localhost" must reach the rules
    // as a name (the rules here send only 127.0.0.0/8 direct, so the tunnel
    // resolves it).
    useRules({"DOMAIN,localhost,DIRECT", "IP-CIDR,127.0.0.0/8,DIRECT", "FINAL,REJECT"});
    relaytest::FakeResolver resolver;
    resolver.install();
    resolver.answer("localhost", {"127.0.0.1"});
    const std::string nameUrl = "http://localhost:" + std::to_string(nginx_->port()) + "/big.bin";
    const std::vector<std::vector<std::string>> runs{
        {"-x", "socks5://127.0.0.1:" + openPort, url},
        {"-x", "socks5h://127.0.0.1:" + openPort, nameUrl},
        {"-x", "socks5://user:pa%3Ass@127.0.0.1:" + guardedPort, url},
        {"-x", "socks5h://127.0.0.1:" + guardedPort, "--proxy-user", "user:pa:ss", nameUrl},
        {"-x", "socks5h://127.0.0.1:" + openPort, "--cacert", pki_->caCert,
         "https://localhost:" + std::to_string(nginx_->tlsPort()) + "/big.bin"},
    };
    for (auto args : runs) {
        args.insert(args.end(), {"-o", saved});
        std::filesystem::remove(saved);
        ASSERT_EQ(curl(args), 0) << args[1];
        EXPECT_TRUE(sockettest::readFile(saved) == body) << args[1] << " changed the body";
    }
    auto named = finalRecord(2);
    ASSERT_TRUE(named && named->proxyRecord());
    EXPECT_EQ(named->proxyRecord()->type(), QVProxySocketRecord::TypeSOCKS5);
    EXPECT_EQ(named->proxyRecord()->host(), "localhost");

    // Wrong credentials and none at all are refused by curl's handshake.
    EXPECT_NE(curl({"-x", "socks5://user:wrong@127.0.0.1:" + guardedPort, url}), 0);
    EXPECT_NE(curl({"-x", "socks5://127.0.0.1:" + guardedPort, url}), 0);
}

// The handshake's answers, byte for byte.
TEST_F(Socks5ProxyTest, HandshakeRepliesAndRefusals) {
    auto open = listen<QVGCDSocks5ProxyServer>();
    auto guarded = listen<QVGCDSocks5ProxyServer>(credentials());
    const std::string greetBoth = bytes({5, 2, 0, 2});
    const std::string login = bytes({1, 4}) + "user" + bytes({5}) + "pa:ss";
    // After the method choice every refusal is a whole reply (VER REP RSV
    // ATYP BND.ADDR BND.PORT) with an empty IPv4 address, then the close.
    auto failure = [](int code) { return bytes({5, code, 0, 1, 0, 0, 0, 0, 0, 0}); };
    struct Case {
        const char* name;
        bool guard;
        std::string send, expect;
        bool closes;
    } cases[] = {
        {"no acceptable method", true, bytes({5, 1, 0}), bytes({5, 0xFF}), true},
        {"open listener picks no authentication", false, greetBoth, bytes({5, 0}), false},
        {"guarded listener picks the password", true, greetBoth, bytes({5, 2}), false},
        {"unknown user refused after the password", true,
         greetBoth + bytes({1, 5}) + "nobod" + bytes({5}) + "pa:ss", bytes({5, 2, 1, 0xFF}), true},
        {"user name letter case matters", true,
         greetBoth + bytes({1, 4}) + "USER" + bytes({5}) + "pa:ss", bytes({5, 2, 1, 0xFF}), true},
        {"wrong password", true, greetBoth + bytes({1, 4}) + "user" + bytes({2}) + "no",
         bytes({5, 2, 1, 0xFF}), true},
        {"empty password", true, greetBoth + bytes({1, 4}) + "user" + bytes({0}),
         bytes({5, 2, 1, 0xFF}), true},
        {"BIND is a command not supported", false,
         greetBoth + bytes({5, 2, 0, 1, 10, 0, 0, 1, 0, 80}), bytes({5, 0}) + failure(7), true},
        {"BIND to a name", false, greetBoth + bytes({5, 2, 0, 3, 3}) + "a.b" + bytes({0, 80}),
         bytes({5, 0}) + failure(7), true},
        {"unknown command", false,
         greetBoth + bytes({5, 9, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}),
         bytes({5, 0}) + failure(7), true},
        {"unknown address type", false, greetBoth + bytes({5, 1, 0, 9}), bytes({5, 0}) + failure(8),
         true},
        {"BIND with an unknown address type", false, greetBoth + bytes({5, 2, 0, 2}),
         bytes({5, 0}) + failure(8), true},
        {"empty domain", false, greetBoth + bytes({5, 1, 0, 3, 0, 0, 80}),
         bytes({5, 0}) + failure(1), true},
        {"domain not UTF-8", false, greetBoth + bytes({5, 1, 0, 3, 2, 0xC3, 0x28, 0, 80}),
         bytes({5, 0}) + failure(1), true},
        {"request of another version", false, greetBoth + bytes({4, 1, 0, 1}),
         bytes({5, 0}) + failure(1), true},
        {"wrong version", false, bytes({4, 1, 0}), "", true},
        {"no methods", false, bytes({5, 0}), "", true},
        {"login accepted", true, greetBoth + login, bytes({5, 2, 1, 0}), false},
    };
    for (const auto& c : cases) {
        auto& server = c.guard ? guarded : open;
        int fd = connectLoopback(static_cast<uint16_t>(server->port()));
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendAll(fd, c.send));
        // Nothing follows the expected bytes of a refusal.
        EXPECT_EQ(receive(fd, c.expect.size() + (c.closes ? 1 : 0)), c.expect) << c.name;
        if (c.closes) {
            EXPECT_TRUE(closedByPeer(fd)) << c.name;
        }
        ::close(fd);
    }
}

// Whether a user name exists cannot be learnt from the listener: every
// login waits for its password and then gets the same refusal.
TEST_F(Socks5ProxyTest, UnknownUsersAndWrongPasswordsGetOneAnswerAfterThePassword) {
    auto guarded = listen<QVGCDSocks5ProxyServer>(credentials());
    struct Case {
        const char* name;
        std::string user, password;
        std::string expect;
    } cases[] = {
        {"known user, wrong password", "user", "pa:sx", bytes({1, 0xFF})},
        {"known user, password cut short", "user", "pa:", bytes({1, 0xFF})},
        {"known user, password too long", "user", "pa:ss!", bytes({1, 0xFF})},
        {"unknown user", "nobody", "pa:ss", bytes({1, 0xFF})},
        {"user name a prefix", "use", "pa:ss", bytes({1, 0xFF})},
        {"user name in other case", "USER", "pa:ss", bytes({1, 0xFF})},
        {"user name not UTF-8", bytes({0xC3, 0x28}), "pa:ss", bytes({1, 0xFF})},
        {"empty user name", "", "pa:ss", bytes({1, 0xFF})},
        {"right credentials", "user", "pa:ss", bytes({1, 0})},
    };
    for (const auto& c : cases) {
        int fd = connectLoopback(static_cast<uint16_t>(guarded->port()));
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendAll(fd, bytes({5, 1, 2})));
        ASSERT_EQ(receive(fd, 2), bytes({5, 2})) << c.name;
        ASSERT_TRUE(sendAll(fd, bytes({1, static_cast<int>(c.user.size())}) + c.user +
                                    bytes({static_cast<int>(c.password.size())})));
        // Without the password nothing is answered yet, and the connection
        // stays open.
        pollfd early{fd, POLLIN, 0};
        EXPECT_EQ(::poll(&early, 1, 300), 0) << c.name << ": answered before the password";
        ASSERT_TRUE(sendAll(fd, c.password)) << c.name;
        EXPECT_EQ(receive(fd, 2), c.expect) << c.name;
        if (c.expect[1] != 0) {
            EXPECT_TRUE(closedByPeer(fd)) << c.name;
        }
        ::close(fd);
    }
}

TEST_F(Socks5ProxyTest, AConnectSessionCarriesTheRequestAsSent) {
    auto server = listen<QVGCDSocks5ProxyServer>(credentials());
    useRules({"FINAL,REJECT"});
    // The relay looks the name up: a host line answers, never the machine's
    // resolver.
    auto& dns = QVDNSManager::sharedInstance();
    dns.setReadSystemHosts(false);
    auto line = QVLine::createWithString<QVHost>("example.org = 192.0.2.9");
    ASSERT_TRUE(line);
    dns.addHosts({line});
    struct Case {
        std::string address, host, path, recordType;
    } cases[] = {
        {bytes({3, 11}) + "Example.ORG", "Example.ORG", "Example.ORG:443", ""},
        {bytes({4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), "2001:db8::1",
         "[2001:db8::1]:443", "AAAA"},
        {bytes({1, 192, 0, 2, 7}), "192.0.2.7", "192.0.2.7:443", "A"},
    };
    int64_t id = 0;
    for (const auto& c : cases) {
        int fd = connectLoopback(static_cast<uint16_t>(server->port()));
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendAll(fd, bytes({5, 1, 2}) + bytes({1, 4}) + "user" + bytes({5}) + "pa:ss" +
                                    bytes({5, 1, 0}) + c.address + bytes({1, 0xBB})));
        EXPECT_EQ(receive(fd, 4), bytes({5, 2, 1, 0}));
        // REJECT closes without a SOCKS5 failure reply.
        EXPECT_TRUE(closedByPeer(fd));
        ::close(fd);
        auto record = finalRecord(++id);
        ASSERT_TRUE(record && record->proxyRecord());
        EXPECT_EQ(record->proxyRecord()->host(), c.host);
        EXPECT_EQ(record->proxyRecord()->path(), c.path);
        EXPECT_EQ(record->proxyRecord()->type(), QVProxySocketRecord::TypeSOCKS5);
    }
    dns.removeHosts({line});
}

// A UDP association: answered with the address the client reached and the
// relay's port, held while the control connection lasts, ended with it.
TEST_F(Socks5ProxyTest, UDPAssociateNamesTheRelayAndLivesWithItsConnection) {
    auto server = listen<QVGCDSocks5ProxyServer>();
    auto relay = server->udpServer();
    ASSERT_TRUE(relay->isRunning());
    const int64_t udpPort = relay->boundPort();
    ASSERT_GT(udpPort, 0);
    std::atomic<int> handed{0};
    relay->setRelayWriterForTesting([&](std::vector<uint8_t>, const std::string&, int64_t,
                                        const std::string&, int64_t, bool) { ++handed; });
    const std::string associate = bytes({5, 1, 0}) + bytes({5, 3, 0, 1, 0, 0, 0, 0, 0, 0});
    int fd = connectLoopback(static_cast<uint16_t>(server->port()));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, associate));
    EXPECT_EQ(receive(fd, 12),
              bytes({5, 0, 5, 0, 0, 1, 127, 0, 0, 1, static_cast<int>(udpPort >> 8),
                     static_cast<int>(udpPort & 0xFF)}));
    // The control connection carries nothing more: bytes on it are ignored.
    ASSERT_TRUE(sendAll(fd, "ignored"));

    int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(udpPort));
    const std::string datagram = bytes({0, 0, 0, 1, 127, 0, 0, 1, 0, 7}) + "x";
    auto sendDatagram = [&] {
        ::sendto(udp, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to),
                 sizeof to);
    };
    sendDatagram();
    EXPECT_TRUE(sockettest::waitUntil([&] { return handed == 1; }));

    ::close(fd);  // the association ends with its connection
    EXPECT_TRUE(sockettest::waitUntil([&] {
        sendDatagram();
        relay->drainForTesting();
        std::this_thread::sleep_for(20ms);
        const int before = handed;
        sendDatagram();
        std::this_thread::sleep_for(50ms);
        relay->drainForTesting();
        return handed == before;
    }));
    ::close(udp);

    // A relay that is not running: a general failure.
    relay->stopUDPServer();
    fd = connectLoopback(static_cast<uint16_t>(server->port()));
    ASSERT_TRUE(sendAll(fd, associate));
    EXPECT_EQ(receive(fd, 12), bytes({5, 0, 5, 1, 0, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(closedByPeer(fd));
    ::close(fd);
}

// Over a dual-stack listener an IPv4 client is answered with IPv4, an IPv6
// client with IPv6.
TEST_F(Socks5ProxyTest, UDPAssociateAnswersInTheFamilyTheClientUsed) {
    auto server = std::make_shared<QVGCDSocks5ProxyServer>("0.0.0.0", 0, stops_);
    server->setTunnelManagerForTesting(manager_);
    server->start();
    servers_.push_back(server);
    ASSERT_GT(server->port(), 0);
    const int64_t udpPort = server->udpServer()->boundPort();
    const std::string portBytes =
        bytes({static_cast<int>(udpPort >> 8), static_cast<int>(udpPort & 0xFF)});
    const std::string associate = bytes({5, 1, 0}) + bytes({5, 3, 0, 1, 0, 0, 0, 0, 0, 0});

    int fd = connectLoopback(static_cast<uint16_t>(server->port()));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, associate));
    EXPECT_EQ(receive(fd, 12), bytes({5, 0, 5, 0, 0, 1, 127, 0, 0, 1}) + portBytes);
    ::close(fd);

    fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_addr = in6addr_loopback;
    to.sin6_port = htons(static_cast<uint16_t>(server->port()));
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    ASSERT_TRUE(sendAll(fd, associate));
    EXPECT_EQ(
        receive(fd, 24),
        bytes({5, 0, 5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}) + portBytes);
    ::close(fd);
}

// A listener on loopback keeps its relay there: the relay's port is closed
// on another local address, while the association still names the address
// the client reached.
TEST_F(Socks5ProxyTest, TheUDPRelayListensOnlyWhereItsListenerDoes) {
    auto server = listen<QVGCDSocks5ProxyServer>();
    auto relay = server->udpServer();
    ASSERT_TRUE(relay->isRunning());
    const int64_t udpPort = relay->boundPort();
    EXPECT_EQ(relay->udpSocket()->localHost(), "127.0.0.1");

    int fd = connectLoopback(static_cast<uint16_t>(server->port()));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, bytes({5, 1, 0}) + bytes({5, 3, 0, 1, 0, 0, 0, 0, 0, 0})));
    EXPECT_EQ(receive(fd, 12),
              bytes({5, 0, 5, 0, 0, 1, 127, 0, 0, 1, static_cast<int>(udpPort >> 8),
                     static_cast<int>(udpPort & 0xFF)}));

    int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    timeval limit{10, 0};
    setsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in elsewhere{};
    elsewhere.sin_family = AF_INET;
    elsewhere.sin_addr.s_addr = htonl(0x7F000002);  // 127.0.0.2, also this machine
    elsewhere.sin_port = htons(static_cast<uint16_t>(udpPort));
    ASSERT_EQ(::connect(udp, reinterpret_cast<sockaddr*>(&elsewhere), sizeof elsewhere), 0);
    const std::string datagram = bytes({0, 0, 0, 1, 127, 0, 0, 1, 0, 7}) + "x";
    ::send(udp, datagram.data(), datagram.size(), 0);
    char answer;
    errno = 0;
    EXPECT_EQ(::recv(udp, &answer, 1, 0), -1);
    EXPECT_EQ(errno, ECONNREFUSED) << "the relay answered on 127.0.0.2";
    ::close(udp);
    ::close(fd);
}

// A TCP port conflict moves the listener on; its relay keeps the configured
// port, and the association's answer names that port, not the listener's.
TEST_F(Socks5ProxyTest, TheUDPRelayKeepsTheConfiguredPortWhenTheListenerMoves) {
    uint16_t taken = 0;
    const int holder = sockettest::listenLoopback(&taken);
    ASSERT_GE(holder, 0);
    auto server = std::make_shared<QVGCDSocks5ProxyServer>("127.0.0.1", taken, stops_);
    server->setTunnelManagerForTesting(manager_);
    server->start();
    servers_.push_back(server);
    ASSERT_GT(server->port(), 0);
    EXPECT_NE(server->port(), taken);
    auto relay = server->udpServer();
    if (!relay->isRunning()) {
        ::close(holder);
        GTEST_SKIP() << "UDP port " << taken << " is in use on this machine";
    }
    EXPECT_EQ(relay->boundPort(), taken);
    int fd = connectLoopback(static_cast<uint16_t>(server->port()));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, bytes({5, 1, 0}) + bytes({5, 3, 0, 1, 0, 0, 0, 0, 0, 0})));
    EXPECT_EQ(receive(fd, 12), bytes({5, 0, 5, 0, 0, 1, 127, 0, 0, 1, taken >> 8, taken & 0xFF}));
    ::close(fd);
    ::close(holder);
}

// The listener's relay starts with it and stops before it; every leg gets it.
TEST_F(Socks5ProxyTest, TheUDPRelayStartsAndStopsWithItsListener) {
    auto server = listen<QVGCDSocks5ProxyServer>();
    auto relay = server->udpServer();
    EXPECT_TRUE(relay->isRunning());
    EXPECT_EQ(server->udpServer(), relay);
    server->stop();
    EXPECT_FALSE(relay->isRunning());
    EXPECT_EQ(stops_->stops, 1);

    // A listener that never started still stops its relay.
    auto idle = std::make_shared<QVGCDSocks5ProxyServer>("127.0.0.1", 0, stops_);
    auto idleRelay = idle->udpServer();
    idleRelay->startServerWithLocalPort(0);
    ASSERT_TRUE(idleRelay->isRunning());
    idle->stop();
    EXPECT_FALSE(idleRelay->isRunning());
}

}  // namespace
}  // namespace inboundtest
