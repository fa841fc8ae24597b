#include "QVSocks5AdapterSocket.h"

#include <gtest/gtest.h>

#include "AdapterTestSupport.h"
#include "QVPolicyTransferOptions.h"
#include "QVSocks5AdapterFactory.h"
#include "UpstreamTestPeers.h"

namespace {

using sockettest::TCPServer;
using upstreamtest::DantePeer;
using upstreamtest::MicroSocksPeer;
using upstreamtest::runTransfers;
using Bytes = std::vector<uint8_t>;

// A SOCKS5 leg whose greeting has gone out.
struct Scripted : upstreamtest::ScriptedLeg<QVSocks5AdapterSocket> {
    Scripted(const std::string& user, const std::string& password,
             const std::string& host = "example.com", int64_t port = 443)
        : ScriptedLeg(QVSocks5AdapterSocket::initHost("192.0.2.1", 1080, user, password, false, "",
                                                      false, false),
                      host, port) {
        adapter->startAdapter();
    }
};

Bytes connectRequest(Bytes address) {
    Bytes request{0x05, 0x01, 0x00};
    request.insert(request.end(), address.begin(), address.end());
    return request;
}

TEST(Socks5AdapterSocketTest, GreetingAndCredentialsFollowWhatIsConfigured) {
    const std::string name255(255, 'u');
    struct Case {
        const char* label;
        std::string user, password;
        Bytes greeting;
        uint8_t method;
        bool authenticates;  // else the server's choice closes the connection
    } cases[] = {
        {"no credentials", "", "", {5, 1, 0}, 0x00, false},
        {"no credentials, server wants auth", "", "", {5, 1, 0}, 0x02, false},
        {"password only", "", "secret", {5, 2, 0, 2}, 0x02, false},
        {"user and password", "u", "p", {5, 2, 0, 2}, 0x02, true},
        {"user without password", "u", "", {5, 2, 0, 2}, 0x02, true},
        {"255-octet credentials", name255, name255, {5, 2, 0, 2}, 0x02, true},
        {"256-octet user", name255 + "u", "p", {5, 2, 0, 2}, 0x02, false},
        {"256-octet password", "u", name255 + "p", {5, 2, 0, 2}, 0x02, false},
        {"no acceptable method", "u", "p", {5, 2, 0, 2}, 0xFF, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Scripted s(c.user, c.password);
        EXPECT_EQ(s.written(), c.greeting);
        s.reply({0x05, c.method});
        if (c.method == 0x00) {
            EXPECT_FALSE(s.closed());
            continue;
        }
        EXPECT_EQ(s.closed(), !c.authenticates);
        if (!c.authenticates) continue;
        Bytes auth{0x01, uint8_t(c.user.size())};
        auth.insert(auth.end(), c.user.begin(), c.user.end());
        auth.push_back(uint8_t(c.password.size()));
        auth.insert(auth.end(), c.password.begin(), c.password.end());
        EXPECT_EQ(s.written(), auth);
        s.reply({0x01, 0x01});  // rejected
        EXPECT_TRUE(s.closed());
    }
}

TEST(Socks5AdapterSocketTest, ConnectRequestNamesTheDestinationByItsKind) {
    struct Case {
        std::string host;
        int64_t port;
        Bytes address;
    } cases[] = {
        {"example.com",
         443,
         {0x03, 11, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o', 'm', 0x01, 0xBB}},
        {"198.51.100.7", 80, {0x01, 198, 51, 100, 7, 0x00, 0x50}},
        {"2001:db8::1",
         8080,
         {0x04, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x1F, 0x90}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        Scripted s("", "", c.host, c.port);
        s.written();
        s.reply({0x05, 0x00});
        EXPECT_EQ(s.written(), connectRequest(c.address));
    }
    // A name longer than the request can carry is refused before anything is sent.
    Scripted tooLong("", "", std::string(256, 'a') + ".example", 443);
    tooLong.written();
    tooLong.reply({0x05, 0x00});
    EXPECT_TRUE(tooLong.written().empty());
    EXPECT_TRUE(tooLong.closed());
}

TEST(Socks5AdapterSocketTest, RepliesOfEveryAddressTypeLeadToReadyAndFailuresClose) {
    struct Case {
        const char* label;
        Bytes head;
        std::vector<Bytes> rest;  // the exact reads that follow
        bool ready;
    } cases[] = {
        {"IPv4", {5, 0, 0, 1}, {{127, 0, 0, 1, 0x04, 0x38}}, true},
        {"IPv6", {5, 0, 0, 4}, {Bytes(18, 0)}, true},
        {"name", {5, 0, 0, 3}, {{4}, {'h', 'o', 's', 't', 0, 80}}, true},
        {"empty name", {5, 0, 0, 3}, {{0}, {0, 80}}, true},
        {"connection refused", {5, 5, 0, 1}, {}, false},
        {"wrong version", {4, 0, 0, 1}, {}, false},
        {"unknown address type", {5, 0, 0, 9}, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Scripted s("", "");
        s.reply({0x05, 0x00});
        s.reply(c.head);
        for (const auto& bytes : c.rest) s.reply(bytes);
        EXPECT_EQ(s.owner->readies(), c.ready ? 1 : 0);
        EXPECT_EQ(s.closed(), !c.ready);
        if (!c.ready) continue;
        // From now on bytes pass unchanged, and only through the owner's reads.
        s.reply({'h', 'i'});
        EXPECT_EQ(s.owner->received(), "hi");
    }
}

TEST(Socks5AdapterSocketTest, ServerThatClosesMidHandshakeFailsTheConnection) {
    // Reads the greeting, answers "no authentication", then hangs up.
    TCPServer server([](int fd) {
        uint8_t greeting[3];
        if (::recv(fd, greeting, sizeof greeting, MSG_WAITALL) != 3) return;
        const uint8_t choice[] = {0x05, 0x00};
        ::send(fd, choice, sizeof choice, MSG_NOSIGNAL);
    });
    auto factory = QVSocks5AdapterFactory::initHost("127.0.0.1", server.port());
    auto leg = upstreamtest::openLeg(factory->getAdapterSocket(), "127.0.0.1", 9);
    ASSERT_TRUE(leg->waitClosed());
    EXPECT_EQ(leg->readies(), 0);
}

// ---- Real SOCKS5 servers ------------------------------------------------------

class Socks5InteropTest : public ::testing::Test {
protected:
    TCPServer echo{TCPServer::echo};
};

TEST_F(Socks5InteropTest, DantedWithoutAuthenticationCarriesTransfersIntact) {
    DantePeer dante(false);
    ASSERT_TRUE(dante.ready()) << dante.log();
    auto factory = QVSocks5AdapterFactory::initHost("127.0.0.1", dante.port());
    EXPECT_EQ(
        runTransfers([&] { return factory->prepareAdapterSocket(factory->getAdapterSocket()); },
                     "127.0.0.1", echo.port()),
        100);
}

TEST_F(Socks5InteropTest, DantedWithUsernameAuthenticationOverIPv6) {
    DantePeer dante(true);
    ASSERT_TRUE(dante.ready()) << dante.log();
    TCPServer echo6(TCPServer::echo, /*ipv6=*/true);
    auto factory = QVSocks5AdapterFactory::initHost("::1", dante.port(), DantePeer::kUser,
                                                    DantePeer::kPassword);
    EXPECT_EQ(runTransfers([&] { return factory->getAdapterSocket(); }, "::1", echo6.port()), 100);

    // Wrong credentials end the connection before it is ever ready.
    auto wrong =
        QVSocks5AdapterFactory::initHost("127.0.0.1", dante.port(), DantePeer::kUser, "wrong");
    auto leg = upstreamtest::openLeg(wrong->getAdapterSocket(), "127.0.0.1", echo.port());
    ASSERT_TRUE(leg->waitClosed());
    EXPECT_EQ(leg->readies(), 0);
}

TEST_F(Socks5InteropTest, MicrosocksWithCredentialsCarriesTransfersIntact) {
    MicroSocksPeer microsocks("veyra", "pass");
    ASSERT_TRUE(microsocks.ready());
    auto factory =
        QVSocks5AdapterFactory::initHost("127.0.0.1", microsocks.port(), "veyra", "pass");
    EXPECT_EQ(runTransfers([&] { return factory->getAdapterSocket(); }, "127.0.0.1", echo.port()),
              100);
}

TEST(Socks5AdapterFactoryTest, OptionsChooseTLSAndTheServerName) {
    QVPolicyTransferOptions options;
    options.tls = true;
    // Without a port no ping goes out: the server name is never looked up.
    auto plain = QVSocks5AdapterFactory::initHost("proxy.example", 0, "u", "p", options);
    EXPECT_TRUE(plain->enableTLS());
    EXPECT_EQ(plain->peerName(), "proxy.example");
    options.sni = "front.example";
    auto named = QVSocks5AdapterFactory::initHost("proxy.example", 0, "u", "p", options);
    EXPECT_EQ(named->peerName(), "front.example");
    EXPECT_TRUE(named->udpAvailable());
}

}  // namespace
