#include "WGNoiseHandshake.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "WGAmneziaConfig.h"
#include "WGConstants.h"
#include "WGCoreTestSupport.h"
#include "WGCryptoHelpers.h"

namespace {

using wgtest::Identity;

using Bytes = std::vector<uint8_t>;

std::shared_ptr<const WGSecureBuffer> psk(uint8_t fill) {
    Bytes bytes(32, fill);
    return std::make_shared<const WGSecureBuffer>(bytes.data(), 32);
}

struct Peers {
    Identity a, b;
    std::unique_ptr<WGNoiseHandshake> initiator, responder;
    explicit Peers(std::shared_ptr<const WGSecureBuffer> pskA = nullptr,
                   std::shared_ptr<const WGSecureBuffer> pskB = nullptr) {
        initiator = WGNoiseHandshake::create(a.privateKey, a.publicKey, b.publicKey, pskA);
        responder = WGNoiseHandshake::create(b.privateKey, b.publicKey, a.publicKey, pskB);
    }
};

Bytes initiation(WGNoiseHandshake& h, uint32_t index) {
    Bytes m(148);
    EXPECT_EQ(h.formatHandshakeInitiation(m.data(), m.size(), index), 148);
    return m;
}

// Both directions of transport data work between the two sessions.
void expectSessionsTalk(WGNoiseSession& initiator, WGNoiseSession& responder) {
    EXPECT_EQ(initiator.sendKey().copyData(), responder.receiveKey().copyData());
    EXPECT_EQ(initiator.receiveKey().copyData(), responder.sendKey().copyData());
    EXPECT_NE(initiator.sendKey().copyData(), initiator.receiveKey().copyData());
    EXPECT_EQ(initiator.receiveIndex(), responder.sendIndex());
    EXPECT_EQ(responder.receiveIndex(), initiator.sendIndex());
    const Bytes payload{'p', 'i', 'n', 'g'};
    for (auto [from, to] : {std::pair{&initiator, &responder}, std::pair{&responder, &initiator}}) {
        Bytes m(64), out(64);
        const int64_t n =
            from->formatPacketData(payload.data(), payload.size(), m.data(), m.size());
        ASSERT_EQ(n, 36);
        ASSERT_EQ(to->receivePacketData(m.data(), size_t(n), out.data(), out.size(), nullptr), 4);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), payload);
    }
}

}  // namespace

TEST(NoiseHandshake, RefusesKeysOfTheWrongSize) {
    Identity a;
    EXPECT_FALSE(WGNoiseHandshake::create(a.privateKey, a.publicKey, Bytes(31), nullptr));
    EXPECT_FALSE(WGNoiseHandshake::create(a.privateKey, Bytes(33), a.publicKey, nullptr));
    EXPECT_TRUE(WGNoiseHandshake::create(a.privateKey, a.publicKey, a.publicKey, nullptr));
}

TEST(NoiseHandshake, InitiatorAndResponderDeriveTheSameTransportKeys) {
    for (bool withPsk : {false, true}) {
        SCOPED_TRACE(withPsk);
        Peers p(withPsk ? psk(7) : nullptr, withPsk ? psk(7) : nullptr);
        const Bytes init = initiation(*p.initiator, 0x1234);
        EXPECT_EQ(WGDataUtils::readUInt32LEFromBuffer(init.data(), 0), 1u);
        EXPECT_EQ(WGDataUtils::readUInt32LEFromBuffer(init.data(), 4), 0x1234u);
        EXPECT_TRUE(p.initiator->isInProgress());

        uint32_t peerIndex = 0;
        QVError error;
        ASSERT_TRUE(
            p.responder->receiveHandshakeInitiation(init.data(), init.size(), &peerIndex, &error))
            << error.message;
        EXPECT_EQ(peerIndex, 0x1234u);
        EXPECT_EQ(p.responder->state(), WGNoiseHandshake::StateInitiationReceived);

        Bytes response(92);
        auto responderSession =
            p.responder->formatHandshakeResponse(response.data(), response.size(), 0x55, &error);
        ASSERT_TRUE(responderSession) << error.message;
        EXPECT_FALSE(responderSession->isInitiator());
        EXPECT_EQ(p.responder->state(), WGNoiseHandshake::StateIdle);
        EXPECT_EQ(WGDataUtils::readUInt32LEFromBuffer(response.data(), 0), 2u);
        EXPECT_EQ(WGDataUtils::readUInt32LEFromBuffer(response.data(), 4), 0x55u);
        EXPECT_EQ(WGDataUtils::readUInt32LEFromBuffer(response.data(), 8), 0x1234u);

        auto initiatorSession =
            p.initiator->receiveHandshakeResponse(response.data(), response.size(), &error);
        ASSERT_TRUE(initiatorSession) << error.message;
        EXPECT_TRUE(initiatorSession->isInitiator());
        EXPECT_EQ(p.initiator->state(), WGNoiseHandshake::StateIdle);
        expectSessionsTalk(*initiatorSession, *responderSession);

        // The same response again finds no initiation waiting for it.
        EXPECT_FALSE(
            p.initiator->receiveHandshakeResponse(response.data(), response.size(), &error));
        EXPECT_EQ(error, WGErrorWithCode(17));
    }
}

TEST(NoiseHandshake, Mac1IsAddressedToTheReceiverAndMac2NeedsAFreshCookie) {
    Peers p;
    const Bytes init = initiation(*p.initiator, 1);
    uint8_t mac1Key[32], mac1[16];
    Bytes label(WGConstants::labelMac1().begin(), WGConstants::labelMac1().end());
    auto key = WGCryptoHelpers::hashA(label.data(), 8, p.b.publicKey.data(), 32);
    std::memcpy(mac1Key, key.data(), 32);
    WGCryptoHelpers::mac(mac1Key, 32, init.data(), 116, mac1);
    EXPECT_EQ(Bytes(init.begin() + 116, init.begin() + 132), Bytes(mac1, mac1 + 16));
    EXPECT_EQ(Bytes(init.begin() + 132, init.end()), Bytes(16, 0));
}

TEST(NoiseHandshake, RefusalsCarryTheirCodesAndLeaveTheStateAlone) {
    Peers p;
    Identity stranger;
    auto wrongPeer =
        WGNoiseHandshake::create(p.b.privateKey, p.b.publicKey, stranger.publicKey, nullptr);
    const Bytes init = initiation(*p.initiator, 9);
    struct Case {
        const char* name;
        Bytes message;
        WGNoiseHandshake* receiver;
        int64_t code;
    };
    auto flipped = [&](size_t at) {
        Bytes m = init;
        m[at] ^= 0x01;
        return m;
    };
    Bytes wrongType = init;
    wrongType[0] = 2;
    Bytes lowOrder = init;
    std::memset(lowOrder.data() + 8, 0, 32);
    const Case cases[] = {
        {"short", Bytes(init.begin(), init.end() - 1), p.responder.get(), 12},
        {"long",
         [&] {
             Bytes m = init;
             m.push_back(0);
             return m;
         }(),
         p.responder.get(), 12},
        {"wrong type", wrongType, p.responder.get(), 7},
        {"unexpected initiator", init, wrongPeer.get(), 4},
        {"sealed static tampered", flipped(50), p.responder.get(), 5},
        {"ephemeral tampered", flipped(8), p.responder.get(), 5},
        {"timestamp tampered", flipped(100), p.responder.get(), 5},
        {"low-order ephemeral", lowOrder, p.responder.get(), 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QVError error;
        uint32_t index = 77;
        EXPECT_FALSE(c.receiver->receiveHandshakeInitiation(c.message.data(), c.message.size(),
                                                            &index, &error));
        EXPECT_EQ(error, WGErrorWithCode(c.code));
        EXPECT_EQ(index, 77u);
        EXPECT_EQ(c.receiver->state(), WGNoiseHandshake::StateIdle);
    }
    // The genuine message is still accepted afterwards, and never twice.
    QVError error;
    uint32_t index = 0;
    ASSERT_TRUE(p.responder->receiveHandshakeInitiation(init.data(), init.size(), &index, &error));
    Bytes response(92);
    ASSERT_TRUE(p.responder->formatHandshakeResponse(response.data(), 92, 3, &error));
    EXPECT_FALSE(p.responder->receiveHandshakeInitiation(init.data(), init.size(), &index, &error));
    EXPECT_EQ(error, WGErrorWithCode(6));
    EXPECT_EQ(p.responder->state(), WGNoiseHandshake::StateIdle);
    // A newer initiation from the same peer is taken.
    const Bytes later = initiation(*p.initiator, 10);
    EXPECT_TRUE(
        p.responder->receiveHandshakeInitiation(later.data(), later.size(), &index, &error));
}

TEST(NoiseHandshake, ResponseErrors) {
    Peers p;
    QVError error;
    Bytes response(92);
    EXPECT_FALSE(p.responder->formatHandshakeResponse(response.data(), 92, 1, &error));
    EXPECT_EQ(error, WGErrorWithCode(17));
    const Bytes init = initiation(*p.initiator, 40);
    uint32_t index = 0;
    ASSERT_TRUE(p.responder->receiveHandshakeInitiation(init.data(), init.size(), &index, &error));
    EXPECT_FALSE(p.responder->formatHandshakeResponse(response.data(), 91, 1, &error));
    EXPECT_EQ(error, WGErrorWithCode(13));
    ASSERT_TRUE(p.responder->formatHandshakeResponse(response.data(), 92, 1, &error));

    struct Case {
        const char* name;
        size_t at;
        int64_t code;
    };
    for (auto c :
         {Case{"receiver index", 8, 8}, Case{"ephemeral", 20, 5}, Case{"sealed empty", 50, 5}}) {
        SCOPED_TRACE(c.name);
        Bytes m = response;
        m[c.at] ^= 0x80;
        EXPECT_FALSE(p.initiator->receiveHandshakeResponse(m.data(), m.size(), &error));
        EXPECT_EQ(error, WGErrorWithCode(c.code));
        EXPECT_TRUE(p.initiator->isInProgress());
    }
    EXPECT_FALSE(p.initiator->receiveHandshakeResponse(response.data(), 91, &error));
    EXPECT_EQ(error, WGErrorWithCode(12));
    Bytes wrongType = response;
    wrongType[0] = 1;
    EXPECT_FALSE(p.initiator->receiveHandshakeResponse(wrongType.data(), 92, &error));
    EXPECT_EQ(error, WGErrorWithCode(7));
    EXPECT_TRUE(p.initiator->receiveHandshakeResponse(response.data(), 92, &error));
}

TEST(NoiseHandshake, MismatchedPresharedKeysFailAtTheInitiator) {
    Peers p(psk(1), psk(2));
    const Bytes init = initiation(*p.initiator, 5);
    QVError error;
    uint32_t index = 0;
    ASSERT_TRUE(p.responder->receiveHandshakeInitiation(init.data(), init.size(), &index, &error));
    Bytes response(92);
    ASSERT_TRUE(p.responder->formatHandshakeResponse(response.data(), 92, 6, &error));
    EXPECT_FALSE(p.initiator->receiveHandshakeResponse(response.data(), 92, &error));
    EXPECT_EQ(error, WGErrorWithCode(5));
}

TEST(NoiseHandshake, AResponseToTheRetransmittedInitiationBeforeTheLastStillCompletes) {
    Peers p;
    const Bytes first = initiation(*p.initiator, 100);
    const Bytes second = initiation(*p.initiator, 101);
    (void)second;
    QVError error;
    uint32_t index = 0;
    ASSERT_TRUE(
        p.responder->receiveHandshakeInitiation(first.data(), first.size(), &index, &error));
    Bytes response(92);
    auto responderSession = p.responder->formatHandshakeResponse(response.data(), 92, 8, &error);
    ASSERT_TRUE(responderSession);
    auto initiatorSession = p.initiator->receiveHandshakeResponse(response.data(), 92, &error);
    ASSERT_TRUE(initiatorSession) << error.message;
    EXPECT_EQ(initiatorSession->sendIndex(), 100u);
    expectSessionsTalk(*initiatorSession, *responderSession);

    // Two initiations back is too old.
    Peers q;
    const Bytes oldest = initiation(*q.initiator, 1);
    initiation(*q.initiator, 2);
    initiation(*q.initiator, 3);
    ASSERT_TRUE(
        q.responder->receiveHandshakeInitiation(oldest.data(), oldest.size(), &index, &error));
    ASSERT_TRUE(q.responder->formatHandshakeResponse(response.data(), 92, 8, &error));
    EXPECT_FALSE(q.initiator->receiveHandshakeResponse(response.data(), 92, &error));
    EXPECT_EQ(error, WGErrorWithCode(8));
}

TEST(NoiseHandshake, CrossedInitiationsLeaveTheLocalOneUnanswerable) {
    Peers p;
    const Bytes fromA = initiation(*p.initiator, 1);
    const Bytes fromB = initiation(*p.responder, 2);
    QVError error;
    uint32_t index = 0;
    ASSERT_TRUE(
        p.initiator->receiveHandshakeInitiation(fromB.data(), fromB.size(), &index, &error));
    EXPECT_EQ(p.initiator->state(), WGNoiseHandshake::StateInitiationReceived);
    Bytes response(92);
    ASSERT_TRUE(p.initiator->formatHandshakeResponse(response.data(), 92, 3, &error));
    ASSERT_TRUE(
        p.responder->receiveHandshakeInitiation(fromA.data(), fromA.size(), &index, &error));
    Bytes late(92);
    ASSERT_TRUE(p.responder->formatHandshakeResponse(late.data(), 92, 4, &error));
    EXPECT_FALSE(p.initiator->receiveHandshakeResponse(late.data(), 92, &error));
    EXPECT_EQ(error, WGErrorWithCode(17));
    // The responder's own initiation was answered before it gave a response.
    EXPECT_FALSE(p.responder->receiveHandshakeResponse(response.data(), 92, &error));
    EXPECT_EQ(error, WGErrorWithCode(17));
}

TEST(NoiseHandshake, CookieReplySetsMac2UntilItGoesStale) {
    double now = 5000;
    WGClock::setNowProvider([&] { return now; });
    Peers p;
    const Bytes init = initiation(*p.initiator, 1);

    // The cookie reply as the responder's limiter seals it.
    Bytes cookie(16);
    for (int i = 0; i < 16; ++i) cookie[size_t(i)] = uint8_t(0xC0 + i);
    Bytes reply(64, 0);
    reply[0] = 3;
    std::memcpy(reply.data() + 4, init.data() + 4, 4);
    WGXChaCha20Poly1305::generateNonce(reply.data() + 8);
    Bytes label(WGConstants::labelCookie().begin(), WGConstants::labelCookie().end());
    auto key = WGCryptoHelpers::hashA(label.data(), 8, p.b.publicKey.data(), 32);
    ASSERT_EQ(WGXChaCha20Poly1305::sealPlaintext(cookie.data(), 16, reply.data() + 8, key.data(),
                                                 init.data() + 116, 16, reply.data() + 32),
              32);

    QVError error;
    Bytes otherMac1(16, 0);
    EXPECT_FALSE(p.initiator->receiveCookieReply(reply.data(), 64, otherMac1.data(), &error));
    EXPECT_EQ(error, WGErrorWithCode(5));
    EXPECT_FALSE(p.initiator->receiveCookieReply(reply.data(), 63, init.data() + 116, &error));
    EXPECT_EQ(error, WGErrorWithCode(12));
    EXPECT_FALSE(p.initiator->hasCookie());
    ASSERT_TRUE(p.initiator->receiveCookieReply(reply.data(), 64, init.data() + 116, &error));
    EXPECT_TRUE(p.initiator->hasFreshCookie());

    const Bytes withCookie = initiation(*p.initiator, 2);
    uint8_t mac2[16];
    WGCryptoHelpers::mac(cookie.data(), 16, withCookie.data(), 132, mac2);
    EXPECT_EQ(Bytes(withCookie.begin() + 132, withCookie.end()), Bytes(mac2, mac2 + 16));
    // The responder still accepts it: MAC2 is outside the handshake proper.
    uint32_t index = 0;
    ASSERT_TRUE(p.responder->receiveHandshakeInitiation(withCookie.data(), 148, &index, &error));

    now += 119.9;
    EXPECT_TRUE(p.initiator->hasFreshCookie());
    now += 0.1;
    EXPECT_FALSE(p.initiator->hasFreshCookie());
    EXPECT_TRUE(p.initiator->hasCookie());
    const Bytes stale = initiation(*p.initiator, 3);
    EXPECT_EQ(Bytes(stale.begin() + 132, stale.end()), Bytes(16, 0));
    p.initiator->clearCookie();
    EXPECT_FALSE(p.initiator->hasCookie());
    WGClock::setNowProvider(nullptr);
}

TEST(NoiseHandshake, AnonymousParseFindsTheSender) {
    Peers p;
    const Bytes init = initiation(*p.initiator, 1);
    auto found = WGNoiseHandshake::parseHandshakeAnon(*p.b.privateKey, p.b.publicKey, init.data(),
                                                      init.size());
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, p.a.publicKey);
    EXPECT_FALSE(WGNoiseHandshake::parseHandshakeAnon(*p.a.privateKey, p.a.publicKey, init.data(),
                                                      init.size()));
    EXPECT_FALSE(
        WGNoiseHandshake::parseHandshakeAnon(*p.b.privateKey, p.b.publicKey, init.data(), 147));
}

TEST(NoiseHandshake, Tai64nOrderAndLayout) {
    uint8_t out[12];
    WGNoiseHandshake::writeTai64n({0x400000000000000Aull + 1, 2}, out);
    EXPECT_EQ(WGDataUtils::toHex(out, 12), "400000000000000b00000002");
    EXPECT_EQ(WGNoiseHandshake::readTai64n(out, 12), (WGTai64n{0x400000000000000Bull, 2}));
    EXPECT_FALSE(WGNoiseHandshake::readTai64n(out, 11));
    EXPECT_LT((WGTai64n{5, 999999999}), (WGTai64n{6, 0}));
    EXPECT_LT((WGTai64n{6, 0}), (WGTai64n{6, 1}));
    EXPECT_GT(WGNoiseHandshake::currentTai64n().seconds, 0x400000000000000Aull + 1700000000);
}

TEST(NoiseHandshake, AmneziaHeaderValuesAreWrittenAndTheirRangesRequired) {
    QVError error;
    std::shared_ptr<const WGAmneziaConfig> config = WGAmneziaConfig::initWithJunkCount(
        0, 0, 0, {0, 0, 0, 0}, {"10-19", "20-29", "30-39", "40-49"}, {}, &error);
    ASSERT_TRUE(config) << error.message;
    Identity a, b;
    auto initiator =
        WGNoiseHandshake::create(a.privateKey, a.publicKey, b.publicKey, nullptr, config);
    auto responder =
        WGNoiseHandshake::create(b.privateKey, b.publicKey, a.publicKey, nullptr, config);
    auto plain = WGNoiseHandshake::create(b.privateKey, b.publicKey, a.publicKey, nullptr);

    // Messages read here are bare: the type field is at offset 0.
    const Bytes init = initiation(*initiator, 5);
    const uint32_t h1 = WGDataUtils::readUInt32LEFromBuffer(init.data(), 0);
    EXPECT_GE(h1, 10u);
    EXPECT_LE(h1, 19u);
    // The plain type number is outside every configured range, and a
    // configured value is not the plain number.
    Bytes typeOne = init;
    WGDataUtils::writeUInt32LE(1, typeOne.data(), 0);
    uint32_t peer = 0;
    for (const auto& [handshake, message] :
         {std::pair{responder.get(), &std::as_const(typeOne)}, std::pair{plain.get(), &init}}) {
        error = {};
        EXPECT_FALSE(
            handshake->receiveHandshakeInitiation(message->data(), message->size(), &peer, &error));
        EXPECT_EQ(error.code, WGErrorWrongPacketType);
    }
    EXPECT_FALSE(
        WGNoiseHandshake::parseHandshakeAnon(*b.privateKey, b.publicKey, init.data(), init.size()));
    EXPECT_EQ(WGNoiseHandshake::parseHandshakeAnon(*b.privateKey, b.publicKey, init.data(),
                                                   init.size(), config.get()),
              a.publicKey);

    ASSERT_TRUE(responder->receiveHandshakeInitiation(init.data(), init.size(), &peer, &error))
        << error.message;
    Bytes response(92);
    auto responderSession =
        responder->formatHandshakeResponse(response.data(), response.size(), 6, &error);
    ASSERT_TRUE(responderSession);
    const uint32_t h2 = WGDataUtils::readUInt32LEFromBuffer(response.data(), 0);
    EXPECT_GE(h2, 20u);
    EXPECT_LE(h2, 29u);
    auto initiatorSession =
        initiator->receiveHandshakeResponse(response.data(), response.size(), &error);
    ASSERT_TRUE(initiatorSession) << error.message;

    // Sessions take the configuration from their owner; a transport message
    // then carries an H4 value.
    initiatorSession->setAmnezia(config);
    Bytes m(64);
    ASSERT_EQ(initiatorSession->formatPacketData(nullptr, 0, m.data(), m.size()), 32);
    const uint32_t h4 = WGDataUtils::readUInt32LEFromBuffer(m.data(), 0);
    EXPECT_GE(h4, 40u);
    EXPECT_LE(h4, 49u);
}
