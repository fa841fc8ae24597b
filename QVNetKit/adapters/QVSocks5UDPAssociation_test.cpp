#include "QVSocks5UDPAssociation.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using Bytes = std::vector<uint8_t>;
using Next = QVSocks5UDPAssociation::Next;

Bytes joined(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// What a handshake came to when the server answered with `server` as one
// stream, read in the pieces the handshake asks for.
struct Outcome {
    Next last;
    std::vector<Bytes> written;
    QVSocks5UDPAssociation::Step step;
};

Outcome run(const std::string& serverHost, const QVProxyLegSettings& leg, const Bytes& server) {
    QVSocks5UDPAssociation handshake(serverHost, leg);
    Outcome outcome;
    size_t offset = 0;
    Next next = handshake.start();
    for (int turns = 0; turns < 16; ++turns) {
        if (next.kind == Next::Write) {
            outcome.written.push_back(next.bytes);
            next = handshake.didWriteTag(next.tag);
        } else if (next.kind == Next::Read && offset < server.size()) {
            const size_t length = std::min(size_t(next.length), server.size() - offset);
            next = handshake.didRead(std::span(server).subspan(offset, length));
            offset += length;
        } else {
            break;
        }
    }
    outcome.last = std::move(next);
    outcome.step = handshake.step();
    return outcome;
}

QVProxyLegSettings credentials(std::string username, std::string password) {
    QVProxyLegSettings leg;
    leg.username = std::move(username);
    leg.password = std::move(password);
    return leg;
}

const Bytes kNoAuth{0x05, 0x00};
const Bytes kAssociate{0x05, 0x03, 0x00, 0x01, 0, 0, 0, 0, 0, 0};

TEST(Socks5UDPAssociationTest, GrantedRelayOfEveryAddressTypeAndTheRelayHostChoice) {
    struct Case {
        const char* name;
        std::string server;
        Bytes reply;
        std::string relayHost;
        int64_t relayPort;
    };
    const Case cases[] = {
        {"IPv4",
         "192.0.2.1",
         {0x05, 0x00, 0x00, 0x01, 198, 51, 100, 7, 0x0F, 0xA0},
         "198.51.100.7",
         4000},
        {"wildcard IPv4 is the server",
         "192.0.2.1",
         {0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 53},
         "192.0.2.1",
         53},
        {"IPv6", "192.0.2.1",
         joined(
             {{0x05, 0x00, 0x00, 0x04, 0x20, 0x01, 0x0D, 0xB8}, Bytes(11, 0), {0x01, 0xFF, 0xFF}}),
         "2001:db8::1", 65535},
        {"wildcard IPv6 is the server", "192.0.2.1",
         joined({{0x05, 0x00, 0x00, 0x04}, Bytes(16, 0), {0x04, 0x38}}), "192.0.2.1", 1080},
        {"name", "192.0.2.1",
         joined({{0x05, 0x00, 0x00, 0x03, 10},
                 Bytes{'r', 'e', 'l', 'a', 'y', '.', 't', 'e', 's', 't'},
                 {0x00, 0x35}}),
         "relay.test", 53},
        {"empty name is the server",
         "192.0.2.1",
         {0x05, 0x00, 0x00, 0x03, 0, 0x00, 0x35},
         "192.0.2.1",
         53},
        {"loopback server keeps its own address",
         "127.0.0.1",
         {0x05, 0x00, 0x00, 0x01, 198, 51, 100, 7, 0x0F, 0xA0},
         "127.0.0.1",
         4000},
        {"loopback server with a loopback relay",
         "localhost",
         {0x05, 0x00, 0x00, 0x01, 127, 0, 0, 1, 0x0F, 0xA0},
         "127.0.0.1",
         4000},
    };
    for (const auto& c : cases) {
        const auto outcome = run(c.server, {}, joined({kNoAuth, c.reply}));
        ASSERT_EQ(outcome.last.kind, Next::Grant) << c.name << ": " << outcome.last.failure;
        EXPECT_EQ(outcome.last.relayHost, c.relayHost) << c.name;
        EXPECT_EQ(outcome.last.relayPort, c.relayPort) << c.name;
        EXPECT_EQ(outcome.step, QVSocks5UDPAssociation::Step::Granted) << c.name;
        EXPECT_EQ(outcome.written, (std::vector<Bytes>{{0x05, 0x01, 0x00}, kAssociate})) << c.name;
    }
}

TEST(Socks5UDPAssociationTest, CredentialsAreSentOnlyWhenTheServerAsks) {
    const QVProxyLegSettings leg = credentials("ann", "pw");
    const Bytes granted{0x05, 0x00, 0x00, 0x01, 198, 51, 100, 7, 0x0F, 0xA0};
    auto outcome = run("192.0.2.1", leg, joined({{0x05, 0x02}, {0x01, 0x00}, granted}));
    ASSERT_EQ(outcome.last.kind, Next::Grant) << outcome.last.failure;
    EXPECT_EQ(outcome.written,
              (std::vector<Bytes>{
                  {0x05, 0x02, 0x00, 0x02}, {0x01, 3, 'a', 'n', 'n', 2, 'p', 'w'}, kAssociate}));
    outcome = run("192.0.2.1", leg, joined({kNoAuth, granted}));
    ASSERT_EQ(outcome.last.kind, Next::Grant) << outcome.last.failure;
    EXPECT_EQ(outcome.written, (std::vector<Bytes>{{0x05, 0x02, 0x00, 0x02}, kAssociate}));
}

TEST(Socks5UDPAssociationTest, RefusalsAndMalformedAnswersFailWithTheirReason) {
    const QVProxyLegSettings none;
    const QVProxyLegSettings userOnly = credentials("ann", "");
    const QVProxyLegSettings both = credentials("ann", "pw");
    const QVProxyLegSettings tooLong = credentials(std::string(256, 'a'), "pw");
    struct Case {
        const QVProxyLegSettings* leg;
        Bytes server;
        const char* failure;
    };
    const Case cases[] = {
        {&none, {0x04, 0x00}, "not a SOCKS5 server"},
        {&none, {0x05, 0xFF}, "SOCKS5 server wants a method the policy cannot offer"},
        {&none, {0x05, 0x02}, "SOCKS5 server wants a method the policy cannot offer"},
        {&userOnly, {0x05, 0x02}, "SOCKS5 server wants a method the policy cannot offer"},
        {&tooLong, {0x05, 0x02}, "SOCKS5 server wants a method the policy cannot offer"},
        {&both, {0x05, 0x02, 0x01, 0x01}, "SOCKS5 authentication refused"},
        {&none, {0x05, 0x00, 0x05, 0x01, 0x00, 0x01}, "SOCKS5 UDP association refused"},
        {&none, {0x05, 0x00, 0x04, 0x00, 0x00, 0x01}, "SOCKS5 UDP association refused"},
        {&none,
         {0x05, 0x00, 0x05, 0x00, 0x00, 0x02},
         "SOCKS5 UDP association with an unknown address type"},
    };
    for (const auto& c : cases) {
        const auto outcome = run("192.0.2.1", *c.leg, c.server);
        ASSERT_EQ(outcome.last.kind, Next::Fail) << c.failure;
        EXPECT_STREQ(outcome.last.failure, c.failure);
        EXPECT_EQ(outcome.step, QVSocks5UDPAssociation::Step::Failed) << c.failure;
    }
}

TEST(Socks5UDPAssociationTest, ShortReadsFailAndNothingFollowsAFailure) {
    QVSocks5UDPAssociation handshake("192.0.2.1", {});
    handshake.start();
    handshake.didWriteTag(QVSocks5UDPAssociation::kTagHello);
    EXPECT_EQ(handshake.didRead(Bytes{0x05}).kind, Next::Fail);
    // A late write completion of a failed handshake asks for nothing more.
    EXPECT_EQ(handshake.didWriteTag(QVSocks5UDPAssociation::kTagAssociate).kind, Next::Nothing);
    EXPECT_EQ(handshake.didRead(Bytes{0x05, 0x00}).kind, Next::Nothing);

    for (const Bytes& head : {Bytes{0x05, 0x00, 0x00, 0x01}, Bytes{0x05, 0x00, 0x00, 0x03}}) {
        QVSocks5UDPAssociation cut("192.0.2.1", {});
        cut.start();
        cut.didWriteTag(QVSocks5UDPAssociation::kTagHello);
        cut.didRead(kNoAuth);
        cut.didWriteTag(QVSocks5UDPAssociation::kTagAssociate);
        cut.didRead(head);
        const auto next = cut.didRead(Bytes{});
        ASSERT_EQ(next.kind, Next::Fail);
        EXPECT_STREQ(next.failure, "SOCKS5 UDP association reply cut short");
    }
}

TEST(Socks5UDPAssociationTest, ReadLengthsFollowTheReplyAddressType) {
    for (auto [type, length] : {std::pair<uint8_t, int64_t>{0x01, 6}, {0x04, 18}, {0x03, 1}}) {
        QVSocks5UDPAssociation handshake("192.0.2.1", {});
        handshake.start();
        EXPECT_EQ(handshake.didWriteTag(QVSocks5UDPAssociation::kTagHello).length, 2);
        EXPECT_EQ(handshake.didRead(kNoAuth).kind, Next::Write);
        EXPECT_EQ(handshake.didWriteTag(QVSocks5UDPAssociation::kTagAssociate).length, 4);
        const auto next = handshake.didRead(Bytes{0x05, 0x00, 0x00, type});
        ASSERT_EQ(next.kind, Next::Read);
        EXPECT_EQ(next.length, length);
        if (type == 0x03) {
            EXPECT_EQ(handshake.didRead(Bytes{255}).length, 257);
        }
    }
}

}  // namespace
