#include "WGRateLimiter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "WGConstants.h"
#include "WGCoreTestSupport.h"
#include "WGNoiseHandshake.h"

namespace {

using wgtest::ManualClock;
using wgtest::Identity;

using Bytes = std::vector<uint8_t>;

struct Pair {
    Identity a, b;
    std::unique_ptr<WGNoiseHandshake> initiator =
        WGNoiseHandshake::create(a.privateKey, a.publicKey, b.publicKey, nullptr);
    std::unique_ptr<WGNoiseHandshake> responder =
        WGNoiseHandshake::create(b.privateKey, b.publicKey, a.publicKey, nullptr);
    Bytes initiation(uint32_t index = 1) {
        Bytes m(148);
        EXPECT_EQ(initiator->formatHandshakeInitiation(m.data(), m.size(), index), 148);
        return m;
    }
};

WGRateLimiter::Verdict verify(WGRateLimiter& limiter, std::optional<std::string_view> source,
                              const Bytes& m, std::optional<Bytes>* reply = nullptr) {
    std::optional<Bytes> ignored;
    return limiter.verifyPacket(source, m.data(), m.size(), {}, reply ? reply : &ignored);
}

}  // namespace

TEST(RateLimiter, Mac1IsCheckedWithTheReceiversKey) {
    Pair p;
    WGRateLimiter atResponder(p.b.publicKey);
    WGRateLimiter atInitiator(p.a.publicKey);
    const Bytes init = p.initiation();
    EXPECT_EQ(verify(atResponder, std::nullopt, init), WGRateLimiter::verdictAccept);
    EXPECT_EQ(verify(atInitiator, std::nullopt, init), WGRateLimiter::verdictBadMac1);
    Bytes tampered = init;
    tampered[120] ^= 1;
    EXPECT_EQ(verify(atResponder, std::nullopt, tampered), WGRateLimiter::verdictBadMac1);
    Bytes body = init;
    body[20] ^= 1;  // MAC1 covers the body
    EXPECT_EQ(verify(atResponder, std::nullopt, body), WGRateLimiter::verdictBadMac1);
    EXPECT_EQ(verify(atResponder, std::nullopt, Bytes(init.begin(), init.begin() + 91)),
              WGRateLimiter::verdictBadMac1);
    EXPECT_EQ(atResponder.deviceCount(), 1);

    // A response is checked over its own 60 bytes, at the initiator.
    QVError error;
    uint32_t index = 0;
    ASSERT_TRUE(p.responder->receiveHandshakeInitiation(init.data(), 148, &index, &error));
    Bytes response(92);
    ASSERT_TRUE(p.responder->formatHandshakeResponse(response.data(), 92, 2, &error));
    EXPECT_EQ(verify(atInitiator, std::nullopt, response), WGRateLimiter::verdictAccept);
    EXPECT_EQ(verify(atResponder, std::nullopt, response), WGRateLimiter::verdictBadMac1);
}

TEST(RateLimiter, WithoutASourceTheDeviceLimitHoldsUntilASecondHasPassed) {
    ManualClock clock{100};
    Pair p;
    WGRateLimiter limiter(p.b.publicKey);
    const Bytes init = p.initiation();
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(verify(limiter, std::nullopt, init), WGRateLimiter::verdictAccept) << i;
    EXPECT_EQ(verify(limiter, std::nullopt, init), WGRateLimiter::verdictUnderLoad);
    clock.now += 0.99;
    limiter.resetCounts();
    EXPECT_EQ(verify(limiter, std::nullopt, init), WGRateLimiter::verdictUnderLoad);
    clock.now += 0.01;
    limiter.resetCounts();
    EXPECT_EQ(verify(limiter, std::nullopt, init), WGRateLimiter::verdictAccept);
    EXPECT_EQ(limiter.deviceCount(), 1);
}

TEST(RateLimiter, UnderLoadTheCookieLoopLetsTheInitiatorThrough) {
    ManualClock clock{100};
    Pair p;
    WGRateLimiter limiter(p.b.publicKey, 100, 10);
    const std::string source = "127.0.0.1:40000";
    const Bytes init = p.initiation();
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(verify(limiter, source, init), WGRateLimiter::verdictAccept);
    // Another source is not yet limited.
    EXPECT_EQ(verify(limiter, std::string_view("127.0.0.1:40001"), init),
              WGRateLimiter::verdictAccept);

    std::optional<Bytes> reply;
    ASSERT_EQ(verify(limiter, source, init, &reply), WGRateLimiter::verdictCookieReply);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->size(), 64u);
    EXPECT_EQ(WGDataUtils::readUInt32LEFromBuffer(reply->data(), 0), 3u);
    EXPECT_EQ(Bytes(reply->begin() + 4, reply->begin() + 8),
              Bytes(init.begin() + 4, init.begin() + 8));

    QVError error;
    ASSERT_TRUE(
        p.initiator->receiveCookieReply(reply->data(), reply->size(), init.data() + 116, &error))
        << error.message;
    const Bytes withMac2 = p.initiation(2);
    EXPECT_EQ(verify(limiter, source, withMac2), WGRateLimiter::verdictAccept);
    EXPECT_EQ(verify(limiter, std::nullopt, withMac2), WGRateLimiter::verdictAccept);

    // The cookie is bound to the source text.
    EXPECT_EQ(verify(limiter, std::string_view("127.0.0.1:40001"), withMac2),
              WGRateLimiter::verdictAccept);
    for (int i = 0; i < 8; ++i) verify(limiter, std::string_view("127.0.0.1:40001"), init);
    EXPECT_EQ(verify(limiter, std::string_view("127.0.0.1:40001"), withMac2, &reply),
              WGRateLimiter::verdictCookieReply);
}

TEST(RateLimiter, CookiesFollowTheSecretAndTheDeviceLimitNeedsASource) {
    ManualClock clock{100};
    Pair p;
    WGRateLimiter limiter(p.b.publicKey, 2, 10);
    const Bytes a = limiter.currentCookieForSource("10.0.0.1:1");
    EXPECT_EQ(a.size(), 16u);
    EXPECT_EQ(limiter.currentCookieForSource("10.0.0.1:1"), a);
    EXPECT_NE(limiter.currentCookieForSource("10.0.0.1:2"), a);
    clock.now += 127.9;
    EXPECT_EQ(limiter.currentCookieForSource("10.0.0.1:1"), a);
    clock.now += 0.1;
    EXPECT_NE(limiter.currentCookieForSource("10.0.0.1:1"), a);

    const Bytes init = p.initiation();
    verify(limiter, std::nullopt, init);
    verify(limiter, std::nullopt, init);
    std::optional<Bytes> reply;
    EXPECT_EQ(verify(limiter, std::nullopt, init, &reply), WGRateLimiter::verdictUnderLoad);
    EXPECT_FALSE(reply);
    EXPECT_EQ(verify(limiter, std::string_view("x"), init, &reply),
              WGRateLimiter::verdictCookieReply);
    EXPECT_FALSE(limiter.formatCookieReply(init.data(), 7, "x", a));
    // Too short to hold a MAC1 to bind the reply to.
    EXPECT_FALSE(limiter.formatCookieReply(init.data(), 31, "x", a));
    EXPECT_TRUE(limiter.formatCookieReply(init.data(), 32, "x", a));
}
