// Shadowsocks 2022 over TCP and UDP, through the adapter socket and the UDP
// adapter driven as the tunnel and the UDP relay drive them, against the
// tests' own server (ss2022_test_server.h: no Debian package has one), and
// the response checks and replay protection played by hand.

#include "QVSS2022AdapterSocket.h"

#include <gtest/gtest.h>

#include "QVSS2022UDPAdapter.h"
#include "QVSSRAdapterFactory.h"
#include "QVUtils.h"
#include "ss2022_test_server.h"
#include "ss_adapter_test_peers.h"

namespace {

using ss2022test::Bytes;
using std::chrono::milliseconds;
using upstreamtest::waitUntil;

std::string keyOf(size_t length, uint8_t seed) {
    Bytes k(length);
    for (size_t i = 0; i < length; ++i) k[i] = uint8_t(seed + i * 3);
    return QVUtils::base64EncodeData(k);
}

struct MethodCase {
    const char* method;
    size_t keyLength;
};
const MethodCase kMethods[] = {{"2022-blake3-aes-128-gcm", 16},
                               {"2022-blake3-aes-256-gcm", 32},
                               {"2022-blake3-chacha20-poly1305", 32}};

std::shared_ptr<QVSSRAdapterFactory> policy(uint16_t port, const std::string& method,
                                            const std::string& password) {
    auto f = QVSSRAdapterFactory::initHost("127.0.0.1", port, method, password, "", "", "", "",
                                           QVPolicyTransferOptions());
    f->name = "SS2022";
    return f;
}

std::function<std::shared_ptr<QVAdapterSocket>()> legsOf(
    const std::shared_ptr<QVAdapterFactory>& factory) {
    return [factory] { return factory->prepareAdapterSocket(factory->getAdapterSocket()); };
}

std::string testName(const ::testing::TestParamInfo<MethodCase>& info) {
    std::string n = info.param.method;
    for (auto& c : n)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
    return n;
}

class SS2022ThroughAdapter : public ::testing::TestWithParam<MethodCase> {};

}  // namespace

TEST_P(SS2022ThroughAdapter, HundredTransfersAndFiftyDatagrams) {
    const std::string password = keyOf(GetParam().keyLength, 11);
    ss2022test::Server server(GetParam().method, password);
    ASSERT_TRUE(server.ready());
    sockettest::TCPServer echo(sockettest::TCPServer::echo);
    auto factory = policy(server.port(), GetParam().method, password);
    EXPECT_EQ(upstreamtest::runTransfers(legsOf(factory), "127.0.0.1", echo.port()), 100);

    auto adapter = factory->getUDPAdapter();
    ASSERT_TRUE(adapter);
    auto receiver = std::make_shared<upstreamtest::UDPReceiver>();
    adapter->setDelegate(receiver);
    EXPECT_EQ(
        upstreamtest::exchangeDatagrams(adapter, receiver, "127.0.0.1", 40002, "127.0.0.1", 9999),
        50);
}

INSTANTIATE_TEST_SUITE_P(Methods, SS2022ThroughAdapter, ::testing::ValuesIn(kMethods), testName);

// The response header must answer this request within 30 s of the clock.
TEST(SS2022Responses, SkewedOrReplayedResponsesCloseTheConnection) {
    const std::string password = keyOf(16, 3);
    ss2022test::Server server("2022-blake3-aes-128-gcm", password);
    ASSERT_TRUE(server.ready());
    sockettest::TCPServer echo(sockettest::TCPServer::echo);
    auto factory = policy(server.port(), "2022-blake3-aes-128-gcm", password);
    auto transfer = [&] {
        auto leg = std::make_shared<upstreamtest::TransferLeg>(upstreamtest::randomBytes(3000, 1));
        leg->start(legsOf(factory)(), adaptertest::sessionTo("127.0.0.1", echo.port()));
        const bool done = leg->waitDone(milliseconds(5000));
        leg->adapter()->forceDisconnect();
        return done;
    };
    server.clockSkew = 29;  // within the limit (the server's clock ticks too)
    EXPECT_TRUE(transfer());
    server.clockSkew = -29;
    EXPECT_TRUE(transfer());
    server.clockSkew = 32;
    EXPECT_FALSE(transfer());
    server.clockSkew = -32;
    EXPECT_FALSE(transfer());
    // An earlier session's response, replayed verbatim, echoes another salt.
    server.clockSkew = 0;
    server.replayFirstResponse = true;
    EXPECT_FALSE(transfer());
    EXPECT_GE(server.requests.load(), 5);
}

// ---- Framing, with the test playing the server ------------------------------------

namespace {

using Leg = upstreamtest::ScriptedLeg<QVSS2022AdapterSocket>;

struct Scripted {
    std::string password = keyOf(32, 5);
    ss2022test::Server server{"2022-blake3-aes-256-gcm", password};
    Leg leg{QVSS2022AdapterSocket::initHost("192.0.2.1", 8388, "2022-blake3-aes-256-gcm", password,
                                            false, nullptr),
            "127.0.0.1", 443};
    bool start() {
        leg.adapter->startAdapter();
        return waitUntil([&] { return leg.owner->readies() > 0; }, milliseconds(5000));
    }
};

}  // namespace

TEST(SS2022Framing, RequestHeaderAndChunksOpenAsTheServerReadsThem) {
    Scripted s;
    ASSERT_TRUE(s.start());
    s.leg.adapter->write({});
    Bytes wire = s.leg.written();
    const auto& method = *s.server.method();
    const Bytes salt(wire.begin(), wire.begin() + 32);
    EXPECT_EQ(s.leg.adapter->requestSalt(), salt);
    ss2022test::Direction in(method, s.server.method(), s.server.keys().userKey(), salt, false);
    auto fixed = in.open(Bytes(wire.begin() + 32, wire.begin() + 32 + 27));
    ASSERT_TRUE(fixed);
    EXPECT_EQ((*fixed)[0], 0);
    const size_t variableLength = QVSS2022Crypto::readUInt16BE(&(*fixed)[9]);
    ASSERT_EQ(wire.size(), 32 + 27 + variableLength + 16);
    auto variable = in.open(Bytes(wire.begin() + 59, wire.end()));
    ASSERT_TRUE(variable);
    EXPECT_EQ(Bytes(variable->begin(), variable->begin() + 7), (Bytes{1, 127, 0, 0, 1, 1, 0xBB}));
    const size_t padding = QVSS2022Crypto::readUInt16BE(&(*variable)[7]);
    EXPECT_GE(padding, 1u) << "an empty first payload is padded";
    EXPECT_LE(padding, 900u);
    EXPECT_EQ(variable->size(), 9 + padding);

    s.leg.adapter->write(Bytes(70000, 0x33));
    wire = s.leg.written();
    ASSERT_EQ(wire.size(), 70000 + 2 * (18 + 16u));
    auto first = in.open(Bytes(wire.begin(), wire.begin() + 18));
    ASSERT_TRUE(first);
    EXPECT_EQ(QVSS2022Crypto::readUInt16BE(first->data()), 65535);
    ASSERT_TRUE(in.open(Bytes(wire.begin() + 18, wire.begin() + 18 + 65535 + 16)));
    auto second = in.open(Bytes(wire.begin() + 18 + 65551, wire.begin() + 36 + 65551));
    ASSERT_TRUE(second);
    EXPECT_EQ(QVSS2022Crypto::readUInt16BE(second->data()), 4465);
}

TEST(SS2022Framing, RepliesReassembleFromFragmentsOfAnySize) {
    Scripted s;
    ASSERT_TRUE(s.start());
    s.leg.adapter->write({'h', 'i'});
    const Bytes requestSalt = s.leg.adapter->requestSalt();
    const auto& method = *s.server.method();
    const Bytes serverSalt = ss2022test::random(32);
    ss2022test::Direction out(method, s.server.method(), s.server.keys().userKey(), serverSalt,
                              true);
    Bytes reply = serverSalt;
    for (const Bytes& piece : {out.seal(s.server.responseHeader(requestSalt, 0)), out.seal({0, 3}),
                               out.seal({'a', 'b', 'c'}), out.seal({0, 2}), out.seal({'d', 'e'})})
        reply.insert(reply.end(), piece.begin(), piece.end());
    // The salt split in two, then the header, then a read ending between a
    // length chunk and its data chunk.
    const size_t cuts[] = {10, 32, 32 + 60, 32 + 60 + 18 + 19 + 18, reply.size()};
    size_t at = 0;
    for (size_t cut : cuts) {
        s.leg.reply(Bytes(reply.begin() + ptrdiff_t(at), reply.begin() + ptrdiff_t(cut)));
        at = cut;
    }
    ASSERT_TRUE(waitUntil([&] { return s.leg.owner->received() == "abcde"; }, milliseconds(5000)))
        << s.leg.owner->received();
    EXPECT_EQ(s.leg.adapter->readState(), 2u);
    EXPECT_FALSE(s.leg.closed());
}

TEST(SS2022Framing, InvalidKeyFailsTheFirstWrite) {
    Leg leg(QVSS2022AdapterSocket::initHost("192.0.2.1", 8388, "2022-blake3-aes-128-gcm",
                                            "not base64 of 16 bytes", false, nullptr),
            "127.0.0.1", 443);
    EXPECT_FALSE(leg.adapter->keySet());
    leg.adapter->write({'x'});
    EXPECT_TRUE(leg.written().empty());
    EXPECT_TRUE(std::count(leg.transport->calls.begin(), leg.transport->calls.end(),
                           "forceDisconnect") > 0);
}

// ---- UDP sessions and replay protection -----------------------------------------

TEST(SS2022UDP, ReplayWindow) {
    QVSS2022ReplayWindow w;
    EXPECT_TRUE(w.validatePacketID(100));
    EXPECT_TRUE(w.validatePacketID(99));
    EXPECT_TRUE(w.validatePacketID(37));
    EXPECT_FALSE(w.validatePacketID(100));
    EXPECT_FALSE(w.validatePacketID(36));
    EXPECT_FALSE(w.validatePacketID(99));
    EXPECT_TRUE(w.validatePacketID(200));
    EXPECT_FALSE(w.validatePacketID(199 - 63)) << "only 200 is held after the jump";
    EXPECT_TRUE(w.validatePacketID(199));
}

TEST(SS2022UDP, SessionsRepliesAndReplays) {
    for (const auto& c : kMethods) {
        const std::string password = keyOf(c.keyLength, 21);
        ss2022test::Server server(c.method, password);
        auto adapter =
            QVSS2022UDPAdapter::initHost("127.0.0.1", 9, c.method, password, nullptr, {}, nullptr);
        auto receiver = std::make_shared<upstreamtest::UDPReceiver>();
        adapter->setDelegate(receiver);
        auto a = adapter->sessionForSource("127.0.0.1", 5000);
        auto b = adapter->sessionForSource("127.0.0.1", 5001);
        ASSERT_TRUE(a && b);
        EXPECT_NE(a->clientSessionID, b->clientSessionID);
        EXPECT_EQ(adapter->sessionForSource("127.0.0.1", 5000), a) << "one session per source";
        // Packet ids count from 0, and the server reads them back.
        for (uint64_t expected : {0u, 1u}) {
            auto packet = adapter->buildPacket(*a, Bytes{'q'}, "127.0.0.1", 53);
            ASSERT_TRUE(packet);
            auto request = server.openRequest(*packet);
            ASSERT_TRUE(request) << c.method;
            EXPECT_EQ(request->packetID, expected);
            EXPECT_EQ(request->clientID,
                      Bytes(a->clientSessionID.begin(), a->clientSessionID.end()));
        }
        const Bytes clientID(a->clientSessionID.begin(), a->clientSessionID.end());
        const Bytes address = {1, 8, 8, 4, 4, 0, 53};
        const Bytes serverID = ss2022test::random(8), otherServer = ss2022test::random(8);
        const Bytes reply = server.udpReply(serverID, 7, clientID, address, {'o', 'k'});
        EXPECT_TRUE(adapter->processReadPacket(reply)) << c.method;
        EXPECT_FALSE(adapter->processReadPacket(reply)) << "a replayed reply";
        EXPECT_FALSE(adapter->processReadPacket(
            server.udpReply(otherServer, 8, clientID, address, {'n', 'o'})))
            << "a second server session";
        EXPECT_FALSE(adapter->processReadPacket(
            server.udpReply(serverID, 9, clientID, address, {'o', 'l', 'd'}, -31)))
            << "31 seconds off";
        EXPECT_TRUE(adapter->processReadPacket(
            server.udpReply(serverID, 6, clientID, address, {'l', 'a', 't', 'e'})))
            << "behind, but inside the window";
        EXPECT_FALSE(adapter->processReadPacket(
            server.udpReply(serverID, 10, ss2022test::random(8), address, {'?'})))
            << "no such client session";
        auto replies = receiver->replies();
        ASSERT_EQ(replies.size(), 2u);
        EXPECT_EQ(replies[0].data, (Bytes{'o', 'k'}));
        EXPECT_EQ(replies[0].fromHost, "8.8.4.4");
        EXPECT_EQ(replies[0].fromPort, 53);
        EXPECT_EQ(replies[0].toPort, 5000);
        adapter->disconnect();
    }
}

TEST(SS2022UDP, ThreeKeyAESPoliciesSendIdentityHeaders) {
    const std::string password = keyOf(16, 1) + ":" + keyOf(16, 2) + ":" + keyOf(16, 3);
    auto adapter = QVSS2022UDPAdapter::initHost("127.0.0.1", 9, "2022-blake3-aes-128-gcm", password,
                                                nullptr, {}, nullptr);
    auto single = QVSS2022UDPAdapter::initHost("127.0.0.1", 9, "2022-blake3-aes-128-gcm",
                                               keyOf(16, 3), nullptr, {}, nullptr);
    auto s = adapter->sessionForSource("127.0.0.1", 1);
    auto t = single->sessionForSource("127.0.0.1", 1);
    auto three = adapter->buildPacket(*s, Bytes(10, 1), "127.0.0.1", 53);
    auto one = single->buildPacket(*t, Bytes(10, 1), "127.0.0.1", 53);
    ASSERT_TRUE(three && one);
    EXPECT_EQ(three->size(), one->size() + 32);
    // The identity headers are those of the crypto layer for this header.
    Bytes header(s->clientSessionID.begin(), s->clientSessionID.end());
    header.resize(16);  // packet id 0
    auto identity = QVSS2022Crypto::udpIdentityHeadersWithKeySet(*adapter->keySet(), header);
    ASSERT_TRUE(identity);
    EXPECT_EQ(Bytes(three->begin() + 16, three->begin() + 48), *identity);
    adapter->disconnect();
    single->disconnect();
}
