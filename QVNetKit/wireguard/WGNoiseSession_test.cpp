#include "WGNoiseSession.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "WGConstants.h"
#include "WGCoreTestSupport.h"
#include "WGNoiseTimers.h"

namespace {

using wgtest::ManualClock;

using Bytes = std::vector<uint8_t>;

// A clock the test moves by hand.

// Two sessions whose keys mirror each other, as a handshake leaves them.
struct Pair {
    std::unique_ptr<WGNoiseSession> initiator;
    std::unique_ptr<WGNoiseSession> responder;
    Pair() {
        Bytes k1(32, 0x11), k2(32, 0x22);
        initiator = std::make_unique<WGNoiseSession>(
            std::make_unique<WGSecureBuffer>(k1.data(), 32),
            std::make_unique<WGSecureBuffer>(k2.data(), 32), 7, 9, true);
        responder = std::make_unique<WGNoiseSession>(
            std::make_unique<WGSecureBuffer>(k2.data(), 32),
            std::make_unique<WGSecureBuffer>(k1.data(), 32), 9, 7, false);
    }
};

Bytes seal(WGNoiseSession& s, const Bytes& payload) {
    Bytes out(payload.size() + 32);
    const int64_t n = s.formatPacketData(payload.data(), payload.size(), out.data(), out.size());
    if (n < 0) return {};
    out.resize(size_t(n));
    return out;
}

int64_t open(WGNoiseSession& s, const Bytes& message, QVError* error = nullptr) {
    Bytes out(65536);
    return s.receivePacketData(message.data(), message.size(), out.data(), out.size(), error);
}

}  // namespace

TEST(NoiseSession, TransportMessageLayoutAndRoundTrip) {
    Pair p;
    const Bytes payload{1, 2, 3, 4, 5};
    const Bytes m = seal(*p.initiator, payload);
    ASSERT_EQ(m.size(), 37u);
    EXPECT_EQ(WGDataUtils::readUInt32LEFromBuffer(m.data(), 0), 4u);
    EXPECT_EQ(WGDataUtils::readUInt32LEFromBuffer(m.data(), 4), 9u);
    EXPECT_EQ(WGDataUtils::readUInt64LEFromBuffer(m.data(), 8), 0u);
    Bytes out(64);
    ASSERT_EQ(p.responder->receivePacketData(m.data(), m.size(), out.data(), out.size(), nullptr),
              5);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), out.begin()));
    EXPECT_EQ(p.initiator->txBytes(), 5u);
    EXPECT_EQ(p.responder->rxBytes(), 5u);
    EXPECT_EQ(p.initiator->currentSendCounter(), 1u);
    EXPECT_EQ(WGDataUtils::readUInt64LEFromBuffer(seal(*p.initiator, payload).data(), 8), 1u);
}

TEST(NoiseSession, KeepaliveIs32BytesAndCountsForTheWindow) {
    Pair p;
    const Bytes keepalive = seal(*p.initiator, {});
    ASSERT_EQ(keepalive.size(), 32u);
    EXPECT_EQ(open(*p.responder, keepalive), 0);
    uint64_t expected = 0, received = 0;
    p.responder->getPacketCounts(&expected, &received);
    EXPECT_EQ(expected, 1u);
    EXPECT_EQ(received, 1u);
}

TEST(NoiseSession, ReplayWindowAndErrors) {
    Pair p;
    std::vector<Bytes> sent;
    for (int i = 0; i < 1030; ++i) sent.push_back(seal(*p.initiator, {uint8_t(i)}));
    ASSERT_EQ(open(*p.responder, sent[1029]), 1);
    QVError error;
    EXPECT_EQ(open(*p.responder, sent[1029], &error), -1);
    EXPECT_EQ(error, WGErrorWithCode(11));
    EXPECT_EQ(open(*p.responder, sent[1029 - 1024], &error), -1);
    EXPECT_EQ(error.code, 11);
    EXPECT_EQ(open(*p.responder, sent[1029 - 1023]), 1);
    EXPECT_EQ(open(*p.responder, sent[1029 - 1023], &error), -1);

    // A forged message does not move the window: the genuine one still opens.
    Bytes forged = sent[1000];
    forged.back() ^= 1;
    EXPECT_EQ(open(*p.responder, forged, &error), -1);
    EXPECT_EQ(error, WGErrorWithCode(5));
    EXPECT_EQ(open(*p.responder, sent[1000]), 1);

    EXPECT_EQ(open(*p.responder, Bytes(31, 0), &error), -1);
    EXPECT_EQ(error, WGErrorWithCode(12));
    Bytes tooSmall(2);
    Bytes big = seal(*p.initiator, Bytes(100, 7));
    EXPECT_EQ(p.responder->receivePacketData(big.data(), big.size(), tooSmall.data(), 2, &error),
              -1);
    EXPECT_EQ(error.code, 13);
}

TEST(NoiseSession, KeysRefuseWorkFrom180SecondsAndOnlyTheInitiatorRekeys) {
    ManualClock clock{1000};
    Pair p;
    const Bytes early = seal(*p.initiator, {1});
    EXPECT_FALSE(p.initiator->shouldRekey());
    clock.now += 120;
    EXPECT_TRUE(p.initiator->shouldRekey());
    EXPECT_FALSE(p.responder->shouldRekey());
    clock.now += 60;
    EXPECT_TRUE(seal(*p.initiator, {1}).empty());
    QVError error;
    EXPECT_EQ(open(*p.responder, early, &error), -1);
    EXPECT_EQ(error, WGErrorWithCode(14));
    EXPECT_FALSE(p.responder->isExpired());
    clock.now += 360;
    EXPECT_TRUE(p.responder->isExpired());
    EXPECT_FALSE(p.responder->shouldRekey());
}

TEST(NoiseSession, ShortDestinationIsRefusedWithoutUsingACounter) {
    Pair p;
    Bytes out(35);
    const Bytes payload(4, 1);
    EXPECT_EQ(p.initiator->formatPacketData(payload.data(), 4, out.data(), out.size()), -1);
    EXPECT_EQ(p.initiator->currentSendCounter(), 0u);
    EXPECT_EQ(p.initiator->formatPacketData(payload.data(), 4, out.data(), 36), 36);
}

TEST(NoiseSession, FastPathInteroperatesAndItsWindowMatchesTheOrdinaryOne) {
    Pair p;
    const double now = WGClock::now();
    std::vector<Bytes> sent;
    for (int i = 0; i < 3000; ++i) {
        Bytes m(33);
        const uint8_t b = uint8_t(i);
        ASSERT_EQ(p.initiator->formatPacketFast(&b, 1, m.data(), m.size(), now), 33);
        sent.push_back(m);
    }
    // The same scrambled delivery order through both windows.
    WGNoiseSession& fast = *p.responder;
    Pair q;
    WGNoiseSession& ordinary = *q.responder;
    uint64_t x = 99;
    Bytes out(64);
    for (int i = 0; i < 6000; ++i) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        const size_t idx = std::min<size_t>(2999, (x >> 33) % 1500 + size_t(i) / 2);
        int64_t code = 0;
        const int64_t a =
            fast.receivePacketFast(sent[idx].data(), 33, out.data(), out.size(), now, &code);
        const int64_t b =
            ordinary.receivePacketData(sent[idx].data(), 33, out.data(), out.size(), nullptr);
        ASSERT_EQ(a, b) << idx;
        if (a < 0) {
            ASSERT_EQ(code, 11);
        }
    }
    uint64_t e1, r1, e2, r2;
    fast.getPacketCounts(&e1, &r1);
    ordinary.getPacketCounts(&e2, &r2);
    EXPECT_EQ(e1, e2);
    EXPECT_EQ(r1, r2);
}

TEST(NoiseTimers, PersistentKeepaliveAtOnceThenEveryInterval) {
    ManualClock clock{1000};
    WGNoiseTimers timers(25);
    EXPECT_EQ(timers.evaluateTimers(true, true, false, false),
              std::vector<int>{actionPersistentKeepalive});
    clock.now += 24;
    EXPECT_TRUE(timers.evaluateTimers(true, true, false, false).empty());
    clock.now += 1;
    EXPECT_EQ(timers.evaluateTimers(true, true, false, false),
              std::vector<int>{actionPersistentKeepalive});
    EXPECT_TRUE(timers.evaluateTimers(false, false, false, false).empty());
    WGNoiseTimers off(0);
    EXPECT_TRUE(off.evaluateTimers(true, true, false, false).empty());
}

TEST(NoiseTimers, RekeyAndMissingReplyBothAskForAHandshake) {
    ManualClock clock{1000};
    WGNoiseTimers timers(0);
    timers.setTimer(timerSessionEstablished);
    clock.now += 1;
    timers.setTimer(timerAnySent);
    timers.setTimer(timerDataSent);
    clock.now += 120;
    EXPECT_EQ(timers.evaluateTimers(true, true, false, false),
              (std::vector<int>{actionInitiate, actionInitiate}));
}

TEST(NoiseTimers, StaleCookieAndExpiryComeTogether) {
    ManualClock clock{1000};
    WGNoiseTimers timers(25);
    timers.setTimer(timerSessionEstablished);
    timers.setTimer(timerCookieReceived);
    clock.now += 540;
    EXPECT_EQ(timers.evaluateTimers(true, true, false, true),
              (std::vector<int>{actionClearCookie, actionExpire}));
}

TEST(NoiseTimers, RetransmitsAfterFiveSecondsAndGivesUpAfterNinety) {
    ManualClock clock{1000};
    WGNoiseTimers timers(0);
    EXPECT_TRUE(timers.evaluateTimers(false, false, true, false).empty());
    timers.setTimer(timerInitiationSent);
    clock.now += 4.99;
    EXPECT_TRUE(timers.evaluateTimers(false, false, true, false).empty());
    clock.now += 0.35;  // past the largest jitter
    EXPECT_EQ(timers.evaluateTimers(false, false, true, false), std::vector<int>{actionInitiate});
    clock.now += 90;
    EXPECT_EQ(timers.evaluateTimers(false, false, true, false), std::vector<int>{actionExpire});
}

TEST(NoiseTimers, KeepaliveOwedTenSecondsAfterDataWithNoReply) {
    ManualClock clock{1000};
    WGNoiseTimers timers(0);
    timers.setTimer(timerAnyReceived);
    timers.setTimer(timerDataReceived);
    clock.now += 9;
    EXPECT_TRUE(timers.evaluateTimers(true, false, false, false).empty());
    clock.now += 1;
    EXPECT_EQ(timers.evaluateTimers(true, false, false, false), std::vector<int>{actionKeepalive});
    EXPECT_TRUE(timers.evaluateTimers(true, false, false, false).empty());
    EXPECT_EQ(timers.elapsedSinceTimer(timerDataReceived), 10);
    EXPECT_EQ(timers.elapsedSinceTimer(timerKeepaliveSent), -1);
}
