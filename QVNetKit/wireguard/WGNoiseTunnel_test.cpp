#include "WGNoiseTunnel.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "WGAmneziaConfig.h"
#include "WGConstants.h"
#include "WGCoreTestSupport.h"

namespace {

using wgtest::ManualClock;
using wgtest::LogCapture;
using wgtest::Identity;

using Bytes = std::vector<uint8_t>;

struct Link {
    Identity a, b;
    std::unique_ptr<WGNoiseTunnel> alice, bob;
    Bytes scratch = Bytes(65536);
    // A negative limit leaves Bob to make his own limiter.
    explicit Link(uint16_t keepalive = 0, int64_t bobLimit = -1) {
        auto bobLimiter = bobLimit < 0
                              ? nullptr
                              : std::make_shared<WGRateLimiter>(b.publicKey, bobLimit, bobLimit);
        alice = WGNoiseTunnel::create(a.privateKey, a.publicKey, b.publicKey, nullptr, keepalive, 7,
                                      nullptr);
        bob = WGNoiseTunnel::create(b.privateKey, b.publicKey, a.publicKey, nullptr, 0, 0x123456,
                                    std::move(bobLimiter));
    }
    WGTunnResult seal(WGNoiseTunnel& t, const Bytes& packet) {
        return t.encapsulate(packet.data(), packet.size(), scratch.data(), scratch.size());
    }
    WGTunnResult deliver(WGNoiseTunnel& t, const Bytes& datagram) {
        return t.decapsulate(std::nullopt, datagram.data(), datagram.size(), scratch.data(),
                             scratch.size());
    }
    // Runs the handshake from Alice's first packet; returns what Alice sent
    // after the response.
    WGTunnResult handshake(const Bytes& firstPacket) {
        WGTunnResult init = seal(*alice, firstPacket);
        EXPECT_EQ(init.type(), WGTunnResult::typeWriteToNetwork);
        WGTunnResult response = deliver(*bob, *init.data());
        EXPECT_EQ(response.type(), WGTunnResult::typeWriteToNetwork);
        EXPECT_EQ(response.data()->size(), 92u);
        return deliver(*alice, *response.data());
    }
};

Bytes ipv4(uint8_t tag, size_t payload = 8) {
    Bytes p(20 + payload, tag);
    p[0] = 0x45;
    p[2] = uint8_t(p.size() >> 8);
    p[3] = uint8_t(p.size());
    return p;
}

Bytes ipv6(uint8_t tag, size_t payload = 8) {
    Bytes p(40 + payload, tag);
    p[0] = 0x60;
    p[4] = uint8_t(payload >> 8);
    p[5] = uint8_t(payload);
    return p;
}

}  // namespace

TEST(NoiseTunnel, QueuedPacketsFollowTheHandshakeInOrder) {
    LogCapture log;
    Link link;
    WGTunnResult init = link.seal(*link.alice, ipv4(1));
    ASSERT_EQ(init.type(), WGTunnResult::typeWriteToNetwork);
    EXPECT_EQ(init.data()->size(), 148u);
    EXPECT_TRUE(log.has(3, "peer 7: handshake initiation sent (attempt 1)"));
    for (uint8_t tag = 2; tag <= 4; ++tag)
        EXPECT_EQ(link.seal(*link.alice, ipv4(tag)).type(), WGTunnResult::typeDone);
    EXPECT_EQ(link.alice->queuedPacketCount(), 4);

    WGTunnResult response = link.deliver(*link.bob, *init.data());
    ASSERT_EQ(response.type(), WGTunnResult::typeWriteToNetwork);
    EXPECT_TRUE(log.has(2, "peer 1193046: session established (responder, index 17970262)"));

    WGTunnResult first = link.deliver(*link.alice, *response.data());
    ASSERT_EQ(first.type(), WGTunnResult::typeWriteToNetwork);
    std::vector<Bytes> datagrams{*first.data()};
    for (auto& d : link.alice->drainQueuedPackets(link.scratch.data(), link.scratch.size()))
        datagrams.push_back(d);
    ASSERT_EQ(datagrams.size(), 4u);
    for (uint8_t tag = 1; tag <= 4; ++tag) {
        WGTunnResult got = link.deliver(*link.bob, datagrams[tag - 1u]);
        ASSERT_EQ(got.type(), WGTunnResult::typeWriteToTunnelV4);
        EXPECT_EQ(*got.data(), ipv4(tag));
    }
    EXPECT_EQ(link.alice->txBytes(), 4 * 28u);
    EXPECT_EQ(link.bob->rxBytes(), 4 * 28u);
    EXPECT_GE(link.alice->lastHandshakeRTT(), 0);

    // Bob answers over the session he made; IPv6 comes out as IPv6.
    WGTunnResult back = link.seal(*link.bob, ipv6(9));
    ASSERT_EQ(back.type(), WGTunnResult::typeWriteToNetwork);
    WGTunnResult v6 = link.deliver(*link.alice, *back.data());
    ASSERT_EQ(v6.type(), WGTunnResult::typeWriteToTunnelV6);
    EXPECT_EQ(*v6.data(), ipv6(9));
}

TEST(NoiseTunnel, WithNothingQueuedTheInitiatorSendsAKeepalive) {
    Link link;
    WGTunnResult after = link.handshake({});
    ASSERT_EQ(after.type(), WGTunnResult::typeWriteToNetwork);
    EXPECT_EQ(after.data()->size(), 32u);
    EXPECT_EQ(link.deliver(*link.bob, *after.data()).type(), WGTunnResult::typeDone);
}

TEST(NoiseTunnel, TheQueueHolds256PacketsWhileNoSessionExists) {
    LogCapture log;
    Link link;
    for (int i = 0; i < 256; ++i) link.seal(*link.alice, ipv4(uint8_t(i)));
    EXPECT_FALSE(log.has(3, "peer 7: queue full, packet dropped"));
    link.seal(*link.alice, ipv4(0xEE));
    EXPECT_TRUE(log.has(3, "peer 7: queue full, packet dropped"));
    EXPECT_EQ(link.alice->queuedPacketCount(), 256);
}

TEST(NoiseTunnel, TransportErrorsAndTrimming) {
    Link link;
    link.handshake({});
    // An IPv4 packet with padding behind it arrives trimmed.
    Bytes padded = ipv4(5);
    padded.resize(padded.size() + 13, 0);
    WGTunnResult sealed = link.seal(*link.alice, padded);
    WGTunnResult trimmed = link.deliver(*link.bob, *sealed.data());
    ASSERT_EQ(trimmed.type(), WGTunnResult::typeWriteToTunnelV4);
    EXPECT_EQ(*trimmed.data(), ipv4(5));

    Bytes unknown = *link.seal(*link.alice, ipv4(6)).data();
    unknown[4] ^= 0xFF;
    EXPECT_EQ(link.deliver(*link.bob, unknown).errorCode(), 8);
    const Bytes replay = *sealed.data();
    EXPECT_EQ(link.deliver(*link.bob, replay).errorCode(), 11);

    struct Case {
        const char* name;
        Bytes payload;
    };
    Bytes shortTotal = ipv4(7);
    shortTotal[3] = 19;
    Bytes longTotal = ipv4(7);
    longTotal[3] = 200;
    Bytes v6Long = ipv6(7);
    v6Long[5] = 9;
    for (const auto& c :
         {Case{"not IP", Bytes{0x10, 1, 2}}, Case{"IPv4 total below 20", shortTotal},
          Case{"IPv4 total beyond", longTotal}, Case{"IPv6 beyond", v6Long},
          Case{"short IPv4", Bytes(19, 0x45)}}) {
        SCOPED_TRACE(c.name);
        WGTunnResult m = link.seal(*link.alice, c.payload);
        EXPECT_EQ(link.deliver(*link.bob, *m.data()).errorCode(), 12);
    }
    EXPECT_EQ(link.deliver(*link.bob, Bytes{4, 0, 0}).errorCode(), 12);
    Bytes shortTransport(31, 0);
    shortTransport[0] = 4;
    EXPECT_EQ(link.deliver(*link.bob, shortTransport).errorCode(), 12);
    EXPECT_EQ(link.deliver(*link.bob, Bytes{9, 0, 0, 0, 0, 0, 0, 0}).errorCode(), 7);
}

TEST(NoiseTunnel, HandshakeRefusalsReachTheCallerWithTheirCodes) {
    LogCapture log;
    Link link;
    WGTunnResult init = link.seal(*link.alice, {});
    ASSERT_EQ(link.deliver(*link.bob, *init.data()).type(), WGTunnResult::typeWriteToNetwork);
    WGTunnResult replayed = link.deliver(*link.bob, *init.data());
    EXPECT_EQ(replayed.type(), WGTunnResult::typeError);
    EXPECT_EQ(replayed.errorCode(), 6);
    EXPECT_TRUE(
        log.has(3, "peer 1193046: handshake initiation rejected: Invalid TAI64N timestamp"));

    Bytes badMac = *init.data();
    badMac[120] ^= 1;
    EXPECT_EQ(link.deliver(*link.bob, badMac).errorCode(), 18);

    // A limiter with no room answers without a source as under load.
    Link loaded(0, 0);
    WGTunnResult again = loaded.seal(*loaded.alice, {});
    EXPECT_EQ(loaded.deliver(*loaded.bob, *again.data()).errorCode(), 15);
    // With a source the answer is a cookie reply, which Alice takes.
    WGTunnResult reply =
        loaded.bob->decapsulate(std::string_view("127.0.0.1:5"), again.data()->data(),
                                again.data()->size(), loaded.scratch.data(), loaded.scratch.size());
    ASSERT_EQ(reply.type(), WGTunnResult::typeWriteToNetwork);
    ASSERT_EQ(reply.data()->size(), 64u);
    Bytes wrongIndex = *reply.data();
    wrongIndex[5] ^= 1;
    EXPECT_EQ(loaded.deliver(*loaded.alice, wrongIndex).errorCode(), 8);
    EXPECT_FALSE(loaded.alice->handshake().hasCookie());
    EXPECT_EQ(loaded.deliver(*loaded.alice, *reply.data()).type(), WGTunnResult::typeDone);
    EXPECT_TRUE(loaded.alice->handshake().hasCookie());
    EXPECT_TRUE(log.has(3, "peer 7: cookie received"));
    // The retry carries MAC2 and gets through the loaded limiter.
    WGTunnResult retry = loaded.alice->forceHandshake(loaded.scratch.data(), loaded.scratch.size());
    WGTunnResult response =
        loaded.bob->decapsulate(std::string_view("127.0.0.1:5"), retry.data()->data(),
                                retry.data()->size(), loaded.scratch.data(), loaded.scratch.size());
    ASSERT_EQ(response.type(), WGTunnResult::typeWriteToNetwork);
    EXPECT_EQ(response.data()->size(), 92u);
}

TEST(NoiseTunnel, LocalIndicesKeepThePeerBitsAndCountInTheTopByte) {
    Link link;
    for (uint32_t i = 1; i <= 256 + 2; ++i) {
        const uint32_t index = link.alice->nextSessionIndex();
        EXPECT_EQ(index & 0xFFFFFF, 7u);
        EXPECT_EQ(index >> 24, i % 256);
    }
}

TEST(NoiseTunnel, TimersRetransmitKeepAliveAndExpire) {
    ManualClock clock{10000};
    LogCapture log;
    Link link(25);
    WGTunnResult init = link.seal(*link.alice, ipv4(1));
    EXPECT_EQ(link.alice->updateTimers(link.scratch.data(), link.scratch.size()).type(),
              WGTunnResult::typeDone);
    clock.now += 5.4;
    WGTunnResult retry = link.alice->updateTimers(link.scratch.data(), link.scratch.size());
    ASSERT_EQ(retry.type(), WGTunnResult::typeWriteToNetwork);
    EXPECT_EQ(retry.data()->size(), 148u);
    EXPECT_EQ(link.alice->handshakeAttempts(), 2u);

    // The first initiation is still answerable after the retransmission.
    WGTunnResult response = link.deliver(*link.bob, *init.data());
    WGTunnResult data = link.deliver(*link.alice, *response.data());
    ASSERT_EQ(data.type(), WGTunnResult::typeWriteToNetwork);
    EXPECT_EQ(data.data()->size(), 28u + 32u);
    EXPECT_NEAR(link.alice->lastHandshakeRTT(), 0, 1e-9);  // since the retransmission

    // The persistent keepalive is due at once with a session.
    WGTunnResult keepalive = link.alice->updateTimers(link.scratch.data(), link.scratch.size());
    ASSERT_EQ(keepalive.type(), WGTunnResult::typeWriteToNetwork);
    EXPECT_EQ(keepalive.data()->size(), 32u);

    clock.now += 600;
    WGTunnResult expired = WGTunnResult::done();
    for (int i = 0; i < 3; ++i) {
        expired = link.alice->updateTimers(link.scratch.data(), link.scratch.size());
        if (expired.type() == WGTunnResult::typeError) break;
    }
    EXPECT_EQ(expired.type(), WGTunnResult::typeError);
    EXPECT_EQ(expired.errorCode(), 14);
    EXPECT_TRUE(log.has(2, "peer 7: connection expired"));
    // The next packet starts afresh.
    EXPECT_EQ(link.seal(*link.alice, ipv4(2)).data()->size(), 148u);
}

TEST(NoiseTunnel, EmptyDatagramSendsOneQueuedPacketAndAddressesAreRead) {
    Link link;
    EXPECT_EQ(link.deliver(*link.alice, {}).type(), WGTunnResult::typeDone);
    uint8_t address[16];
    size_t length = 0;
    bool v4 = false;
    Bytes p = ipv4(0);
    p[12] = 10;
    p[16] = 192;
    ASSERT_TRUE(WGNoiseTunnel::srcAddressFromPacket(p.data(), p.size(), &v4, address, &length));
    EXPECT_TRUE(v4);
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(address[0], 10);
    ASSERT_TRUE(WGNoiseTunnel::dstAddressFromPacket(p.data(), p.size(), &v4, address, &length));
    EXPECT_EQ(address[0], 192);
    Bytes q = ipv6(0);
    q[8] = 0xFE;
    ASSERT_TRUE(WGNoiseTunnel::srcAddressFromPacket(q.data(), q.size(), &v4, address, &length));
    EXPECT_FALSE(v4);
    EXPECT_EQ(length, 16u);
    EXPECT_EQ(address[0], 0xFE);
    EXPECT_FALSE(WGNoiseTunnel::srcAddressFromPacket(q.data(), 39, &v4, address, &length));
    EXPECT_FALSE(WGNoiseTunnel::srcAddressFromPacket(p.data(), 0, &v4, address, &length));
    EXPECT_TRUE(
        WGNoiseTunnel::parseIncomingPacket(Bytes{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}.data(), 12));
    EXPECT_FALSE(
        WGNoiseTunnel::parseIncomingPacket(Bytes{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}.data(), 11));
    EXPECT_FALSE(WGNoiseTunnel::parseIncomingPacket(Bytes{5, 0, 0, 0, 0, 0, 0, 0}.data(), 8));
}

TEST(NoiseTunnel, LossEstimateAndKeyChange) {
    Link link;
    EXPECT_EQ(link.bob->estimateLoss(), 0.0f);
    link.handshake({});  // the keepalive is not delivered: counter 0 is lost
    std::vector<Bytes> sent;
    for (uint8_t tag = 1; tag <= 3; ++tag)
        sent.push_back(*link.seal(*link.alice, ipv4(tag)).data());
    link.deliver(*link.bob, sent[2]);
    // Counters 0 to 3 expected, one received.
    EXPECT_FLOAT_EQ(link.bob->estimateLoss(), 0.75f);

    std::shared_ptr<WGSecureBuffer> fresh = WGX25519::generatePrivateKey();
    link.alice->setStaticPrivate(fresh, nullptr, nullptr);
    WGTunnResult init = link.seal(*link.alice, ipv4(4));
    ASSERT_EQ(init.data()->size(), 148u);  // sessions were dropped
    EXPECT_EQ(link.deliver(*link.bob, *init.data()).errorCode(), 4);
}

TEST(NoiseTunnel, APacketTooLargeToSealIsRefusedNotQueued) {
    Link link;
    link.handshake({});
    const Bytes huge(link.scratch.size() - 31, 0x45);
    WGTunnResult r = link.seal(*link.alice, huge);
    EXPECT_EQ(r.type(), WGTunnResult::typeError);
    EXPECT_EQ(r.errorCode(), 13);
    EXPECT_EQ(link.alice->queuedPacketCount(), 0);
    EXPECT_EQ(link.alice->handshakeAttempts(), 1u);
    const Bytes largest(link.scratch.size() - 32, 0x45);
    r = link.seal(*link.alice, largest);
    ASSERT_EQ(r.type(), WGTunnResult::typeWriteToNetwork);
    EXPECT_EQ(r.data()->size(), link.scratch.size());
}

namespace {

std::shared_ptr<const WGAmneziaConfig> amneziaConfig(std::array<uint16_t, 4> paddings,
                                                     std::vector<std::optional<std::string>> h) {
    QVError error;
    auto config = WGAmneziaConfig::initWithJunkCount(0, 0, 0, paddings, h, {}, &error);
    EXPECT_TRUE(config) << error.message;
    return config;
}

}  // namespace

TEST(NoiseTunnel, AmneziaCookieReplyCarriesAType3HeaderBehindItsPadding) {
    Identity a, b;
    const auto config = amneziaConfig({10, 20, 30, 5}, {"100-199", "200-299", "300-399", "400"});
    auto alice = WGNoiseTunnel::create(a.privateKey, a.publicKey, b.publicKey, nullptr, 0, 7,
                                       nullptr, config);
    auto bob = WGNoiseTunnel::create(b.privateKey, b.publicKey, a.publicKey, nullptr, 0, 9,
                                     std::make_shared<WGRateLimiter>(b.publicKey, 0, 0), config);
    ASSERT_TRUE(alice && bob);
    EXPECT_EQ(alice->amnezia(), config);
    Bytes scratch(65536);
    WGTunnResult init = alice->startHandshake(scratch.data(), scratch.size());
    ASSERT_EQ(init.data()->size(), 158u);

    // Bob is under load: the reply is a cookie reply, padded with S3.
    WGTunnResult reply = bob->decapsulate(std::string_view("192.0.2.1:51820"), init.data()->data(),
                                          init.data()->size(), scratch.data(), scratch.size());
    ASSERT_EQ(reply.type(), WGTunnResult::typeWriteToNetwork);
    const Bytes& cookie = *reply.data();
    ASSERT_EQ(cookie.size(), 30u + 64);
    const uint32_t header = WGDataUtils::readUInt32LEFromBuffer(cookie.data(), 30);
    EXPECT_GE(header, 300u);
    EXPECT_LE(header, 399u);
    WGTunnResult taken = alice->decapsulate(std::nullopt, cookie.data(), cookie.size(),
                                            scratch.data(), scratch.size());
    EXPECT_EQ(taken.type(), WGTunnResult::typeDone);
    EXPECT_TRUE(alice->handshake().hasCookie());

    // A datagram of no configured shape is refused as of a wrong type, even
    // one of an initiation's plain length and type.
    Bytes plain(148, 0);
    plain[0] = 1;
    for (const Bytes& d : {plain, Bytes(5, 0), Bytes(158, 0)}) {
        WGTunnResult r =
            bob->decapsulate(std::nullopt, d.data(), d.size(), scratch.data(), scratch.size());
        EXPECT_EQ(r.type(), WGTunnResult::typeError);
        EXPECT_EQ(r.errorCode(), WGErrorWrongPacketType);
    }
}

TEST(NoiseTunnel, AmneziaInitiationIsReadBehindItsPaddingAndOutOfRangeHeadersAreRefused) {
    Identity a, b;
    const auto config = amneziaConfig({10, 0, 0, 0}, {"1000-1999", "", "", ""});
    auto alice = WGNoiseTunnel::create(a.privateKey, a.publicKey, b.publicKey, nullptr, 0, 7,
                                       nullptr, config);
    auto bob = WGNoiseTunnel::create(b.privateKey, b.publicKey, a.publicKey, nullptr, 0, 9, nullptr,
                                     config);
    Bytes scratch(65536);
    Bytes init = *alice->startHandshake(scratch.data(), scratch.size()).data();
    ASSERT_EQ(init.size(), 158u);
    // H2 to H4 left empty keep their plain numbers.
    WGTunnResult response =
        bob->decapsulate(std::nullopt, init.data(), init.size(), scratch.data(), scratch.size());
    ASSERT_EQ(response.type(), WGTunnResult::typeWriteToNetwork);
    ASSERT_EQ(response.data()->size(), 92u);
    EXPECT_EQ(WGDataUtils::readUInt32LEFromBuffer(response.data()->data(), 0), 2u);

    // The same message with a type field outside H1 matches no type.
    Bytes other = *alice->startHandshake(scratch.data(), scratch.size()).data();
    WGDataUtils::writeUInt32LE(2000, other.data(), 10);
    WGTunnResult r =
        bob->decapsulate(std::nullopt, other.data(), other.size(), scratch.data(), scratch.size());
    EXPECT_EQ(r.errorCode(), WGErrorWrongPacketType);
}

TEST(NoiseTunnel, AnAmneziaConfigurationOfPlainValuesIsNotKept) {
    Identity a, b;
    const auto config = amneziaConfig({0, 0, 0, 0}, {});
    ASSERT_FALSE(config->enabled());
    auto alice = WGNoiseTunnel::create(a.privateKey, a.publicKey, b.publicKey, nullptr, 0, 7,
                                       nullptr, config);
    ASSERT_TRUE(alice);
    EXPECT_EQ(alice->amnezia(), nullptr);
    Bytes scratch(65536);
    const Bytes init = *alice->startHandshake(scratch.data(), scratch.size()).data();
    ASSERT_EQ(init.size(), 148u);
    EXPECT_EQ(WGDataUtils::readUInt32LEFromBuffer(init.data(), 0), 1u);
    EXPECT_EQ(alice->peekPendingObfuscationDatagramLength(), 0u);
}
