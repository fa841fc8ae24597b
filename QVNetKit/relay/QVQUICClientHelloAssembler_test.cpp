#include "QVQUICClientHelloAssembler.h"

#include <gtest/gtest.h>

#include "QUICTestSupport.h"
#include "QVProtocolSniffer.h"

namespace {

using quictest::clientHello;
using quictest::initial;

TEST(QVQUICInitial, ServerNameFromOneInitialOfEitherVersion) {
    const auto hello = clientHello("one.example.test");
    const auto v1 = initial(hello, 0, hello.size(), 1);
    ASSERT_EQ(v1.size(), 1200u);
    EXPECT_EQ(QVProtocolSniffer::serverNameFromQUICInitial(v1), "one.example.test");
    EXPECT_TRUE(QVProtocolSniffer::isQUICData(v1, 0));

    const auto v2 =
        initial(hello, 0, hello.size(), 1, quictest::defaultSCID(), qv::quic::kVersion2);
    EXPECT_EQ(QVProtocolSniffer::serverNameFromQUICInitial(v2), "one.example.test");
    // A version 2 long header with the version 1 Initial type is a 0-RTT packet.
    std::vector<uint8_t> fragment(hello.begin(), hello.end());
    const auto wrongType = qv::quic::buildClientInitial(quictest::defaultDCID(), {}, 1, 0, fragment,
                                                        1200, qv::quic::kVersion2, 0);
    ASSERT_TRUE(wrongType);
    EXPECT_FALSE(QVProtocolSniffer::serverNameFromQUICInitial(*wrongType));
}

TEST(QVQUICInitial, RefusesWhatIsNoReadableClientInitial) {
    const auto hello = clientHello("edge.example.test");
    const auto good = initial(hello, 0, hello.size(), 3);
    auto otherVersion =
        qv::quic::buildClientInitial(quictest::defaultDCID(), {}, 3, 0, hello, 1200, 0xff00001d);
    auto truncated = good;
    truncated.resize(600);
    auto corrupted = good;
    corrupted[700] ^= 0x01;
    auto tiny = good;
    tiny.resize(63);
    auto shortHeader = good;
    shortHeader[0] = 0x43;
    const std::vector<std::vector<uint8_t>> refused = {
        otherVersion.value_or(std::vector<uint8_t>()), truncated, corrupted, tiny, shortHeader, {}};
    for (size_t i = 0; i < refused.size(); ++i) {
        EXPECT_FALSE(QVProtocolSniffer::serverNameFromQUICInitial(refused[i])) << "case " << i;
        QVQUICClientHelloAssembler assembler;
        EXPECT_FALSE(assembler.serverNameByAddingInitial(refused[i])) << "case " << i;
        EXPECT_FALSE(assembler.awaitingMoreInitials());
        EXPECT_FALSE(assembler.abandoned());
        EXPECT_EQ(assembler.connectionGeneration(), 0u);
    }
    // A complete hello without a server name, and a message that is no
    // ClientHello, give nothing.
    const auto anonymous = clientHello("");
    EXPECT_FALSE(
        QVProtocolSniffer::serverNameFromQUICInitial(initial(anonymous, 0, anonymous.size(), 0)));
    auto notHello = hello;
    notHello[0] = 2;
    EXPECT_FALSE(
        QVProtocolSniffer::serverNameFromQUICInitial(initial(notHello, 0, notHello.size(), 0)));
}

TEST(QVQUICInitial, FrameWalkTakesCryptoBehindOtherFramesAndStopsAtTheLimit) {
    const auto hello = clientHello("walk.example.test");
    // PADDING, PING, an ACK with one extra range and an ACK with ECN counts
    // before the CRYPTO frame.
    std::vector<uint8_t> payload{0x00,
                                 0x01,
                                 0x02,
                                 0x05,
                                 0x00,
                                 0x01,
                                 0x00,
                                 0x00,
                                 0x01,
                                 0x03,
                                 0x05,
                                 0x00,
                                 0x00,
                                 0x00,
                                 0x01,
                                 0x02,
                                 0x03,
                                 0x06,
                                 0x00,
                                 uint8_t(0x40 | hello.size() >> 8),
                                 uint8_t(hello.size())};
    payload.insert(payload.end(), hello.begin(), hello.end());
    qv::quic::CryptoStream stream;
    ASSERT_TRUE(qv::quic::walkFrames(payload, stream));
    EXPECT_EQ(qv::quic::extractServerName(stream).serverName, "walk.example.test");

    // 500 bytes at offset 16000 end past the reassembly limit: not taken.
    std::vector<uint8_t> far{0x06, 0x80, 0x00, 0x3e, 0x80, 0x41, 0xf4};
    far.insert(far.end(), 500, 0xaa);
    qv::quic::CryptoStream untouched;
    EXPECT_FALSE(qv::quic::walkFrames(far, untouched));
    EXPECT_TRUE(untouched.bytes.empty());

    // An unknown frame type ends the walk, keeping what came before it.
    std::vector<uint8_t> mixed{0x06, 0x00, 0x04, 0x01, 0x00, 0x00,
                               0x10, 0x1c, 0x06, 0x04, 0x01, 0x00};
    qv::quic::CryptoStream partial;
    EXPECT_TRUE(qv::quic::walkFrames(mixed, partial));
    EXPECT_EQ(partial.bytes.size(), 4u);
    EXPECT_TRUE(qv::quic::extractServerName(partial).needMore);
}

TEST(QVQUICClientHelloAssembler, ClientHelloSplitOverTwoInitialsInEitherOrder) {
    const auto hello = clientHello("split.example.test", 1500);
    ASSERT_GT(hello.size(), 1100u);
    const auto first = initial(hello, 0, 1100, 0);
    const auto second = initial(hello, 1100, hello.size(), 1);
    EXPECT_FALSE(QVProtocolSniffer::serverNameFromQUICInitial(first));

    QVQUICClientHelloAssembler inOrder;
    EXPECT_FALSE(inOrder.serverNameByAddingInitial(first));
    EXPECT_TRUE(inOrder.awaitingMoreInitials());
    EXPECT_EQ(inOrder.bufferedByteCount(), 1100u);
    EXPECT_EQ(inOrder.serverNameByAddingInitial(second), "split.example.test");
    EXPECT_FALSE(inOrder.awaitingMoreInitials());
    EXPECT_EQ(inOrder.bufferedByteCount(), 0u);
    // Later datagrams of the same connection answer the name again.
    EXPECT_EQ(inOrder.serverNameByAddingInitial(initial(hello, 0, 10, 2)), "split.example.test");
    EXPECT_EQ(inOrder.connectionGeneration(), 0u);

    QVQUICClientHelloAssembler reversed;
    EXPECT_FALSE(reversed.serverNameByAddingInitial(second));
    EXPECT_TRUE(reversed.awaitingMoreInitials());
    EXPECT_EQ(reversed.serverNameByAddingInitial(first), "split.example.test");
}

TEST(QVQUICClientHelloAssembler, GivesUpAfterEightInitialsWithoutTheWholeHello) {
    const auto hello = clientHello("never.example.test", 4000);
    QVQUICClientHelloAssembler assembler;
    for (uint32_t i = 0; i < 8; ++i) {
        const size_t from = 1 + i * 100;  // byte 0 never arrives
        EXPECT_FALSE(assembler.serverNameByAddingInitial(initial(hello, from, from + 100, i + 1)));
        EXPECT_EQ(assembler.awaitingMoreInitials(), i < 7) << i;
    }
    EXPECT_TRUE(assembler.abandoned());
    EXPECT_EQ(assembler.bufferedByteCount(), 0u);
    // The same connection (packet number 5, same source id): nothing more.
    EXPECT_FALSE(assembler.serverNameByAddingInitial(initial(hello, 0, hello.size(), 5)));
    EXPECT_FALSE(assembler.awaitingMoreInitials());
    EXPECT_EQ(assembler.connectionGeneration(), 0u);
}

TEST(QVQUICClientHelloAssembler, NewConnectionOnTheFlowStartsAnotherGeneration) {
    const auto a = clientHello("a.example.test");
    const auto b = clientHello("b.example.test");
    QVQUICClientHelloAssembler assembler;
    EXPECT_EQ(assembler.serverNameByAddingInitial(initial(a, 0, a.size(), 0)), "a.example.test");
    // Packet number 0 after a name: a new connection.
    EXPECT_EQ(assembler.serverNameByAddingInitial(initial(b, 0, b.size(), 0)), "b.example.test");
    EXPECT_EQ(assembler.connectionGeneration(), 1u);
    // Another source id: another connection.
    const std::vector<uint8_t> otherSCID{0x99, 0x98};
    EXPECT_EQ(assembler.serverNameByAddingInitial(initial(a, 0, a.size(), 7, otherSCID)),
              "a.example.test");
    EXPECT_EQ(assembler.connectionGeneration(), 2u);
    // A retransmitted packet 0 while the first hello is still gathered is
    // not a new connection.
    const auto big = clientHello("big.example.test", 1500);
    QVQUICClientHelloAssembler gathering;
    EXPECT_FALSE(gathering.serverNameByAddingInitial(initial(big, 0, 1100, 0)));
    EXPECT_FALSE(gathering.serverNameByAddingInitial(initial(big, 0, 1100, 0)));
    EXPECT_EQ(gathering.connectionGeneration(), 0u);
    EXPECT_EQ(gathering.serverNameByAddingInitial(initial(big, 1100, big.size(), 1)),
              "big.example.test");
    // After `abandon` the connection yields nothing; a new one starts over.
    gathering.abandon();
    EXPECT_TRUE(gathering.abandoned());
    EXPECT_EQ(gathering.serverNameByAddingInitial(initial(big, 0, big.size(), 0, otherSCID)),
              "big.example.test");
    EXPECT_EQ(gathering.connectionGeneration(), 1u);
}

TEST(QVQUICClientHelloAssembler, ReadsTheServerNameOfARealQUICClient) {
    const auto datagrams = quictest::captureGtlsclientDatagrams(2);
    if (datagrams.empty()) GTEST_SKIP() << "gtlsclient (ngtcp2-client) is not installed";
    ASSERT_GE(datagrams.front().size(), 1200u);
    EXPECT_TRUE(QVProtocolSniffer::isQUICData(datagrams.front(), 443));
    EXPECT_EQ(QVProtocolSniffer::serverNameFromQUICInitial(datagrams.front()), "localhost");
    QVQUICClientHelloAssembler assembler;
    for (const auto& datagram : datagrams) {
        EXPECT_EQ(assembler.serverNameByAddingInitial(datagram), "localhost");
    }
    EXPECT_FALSE(assembler.awaitingMoreInitials());
}

}  // namespace
