#include "BTTunnel.h"

#include <gtest/gtest.h>

#include <vector>

#include "WGConstants.h"
#include "WGNoiseTunnel.h"
#include "WGSecureBuffer.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Pair {
    Bytes aPrivate = Bytes(32), bPrivate = Bytes(32), aPublic = Bytes(32), bPublic = Bytes(32);
    Pair() {
        WGX25519::generatePrivateKey()->getBytes(aPrivate.data(), 32);
        WGX25519::generatePrivateKey()->getBytes(bPrivate.data(), 32);
        WGX25519::publicKeyFrom(aPrivate.data(), aPublic.data());
        WGX25519::publicKeyFrom(bPrivate.data(), bPublic.data());
    }
};

Bytes ipv4(uint8_t tag, size_t size = 40) {
    Bytes p(size, tag);
    p[0] = 0x45;
    p[2] = uint8_t(size >> 8);
    p[3] = uint8_t(size);
    return p;
}

}  // namespace

TEST(BTTunnelResult, FromTunnResult) {
    const Bytes data = {1, 2, 3};
    struct Case {
        WGTunnResult in;
        int64_t type;
        std::string description;
    };
    const std::vector<Case> cases = {
        {WGTunnResult::writeToNetwork(data), 1, "BTTunnelResult(writeToNetwork, 3 bytes)"},
        {WGTunnResult::writeToTunnelV4(data), 4, "BTTunnelResult(writeToTunnelV4, 3 bytes)"},
        {WGTunnResult::writeToTunnelV6(data), 6, "BTTunnelResult(writeToTunnelV6, 3 bytes)"},
        {WGTunnResult::error(5), 2, "BTTunnelResult(error: 5 WireGuardError(5))"},
        {WGTunnResult::done(), 0, "BTTunnelResult(done)"},
    };
    for (const auto& c : cases) {
        const auto r = BTTunnelResult::resultFromTunnResult(c.in);
        EXPECT_EQ(r->type(), c.type);
        EXPECT_EQ(r->description(), c.description);
        if (c.type == 1 || c.type == 4 || c.type == 6) {
            EXPECT_EQ(r->data(), data);
        }
    }
    const auto error = BTTunnelResult::resultFromTunnResult(WGTunnResult::error(5));
    EXPECT_EQ(error->errorCode(), 5);
    EXPECT_EQ(error->errorMessage(), "WireGuardError(5)");
    EXPECT_EQ(BTTunnelResult::resultFromTunnResult(WGTunnResult::done()),
              BTTunnelResult::doneResult());
    EXPECT_EQ(BTTunnelResult(9, std::nullopt, 0, std::nullopt).description(),
              "BTTunnelResult(unknown)");
    EXPECT_EQ(BTTunnelResult(2, std::nullopt, 7, std::nullopt).description(),
              "BTTunnelResult(error: 7 )");
}

TEST(BTStatistics, Description) {
    const BTStatistics s(10, 20, 3, std::nullopt, -1, 0.25f, 0.5);
    EXPECT_EQ(s.description(),
              "BTStatistics(tx: 20, rx: 10, handshakes: 3, loss: 0.250000, rtt: 0.500000)");
}

TEST(BTTunnel, RefusesBadKeys) {
    const Pair keys;
    const Bytes zero(32, 0), shortKey(16, 7);
    struct Case {
        Bytes priv, pub;
        std::optional<Bytes> psk;
    };
    const std::vector<Case> cases = {
        {zero, keys.bPublic, std::nullopt},      {keys.aPrivate, zero, std::nullopt},
        {shortKey, keys.bPublic, std::nullopt},  {keys.aPrivate, shortKey, std::nullopt},
        {keys.aPrivate, keys.bPublic, shortKey},
    };
    for (const auto& c : cases) {
        QVError error;
        std::optional<std::span<const uint8_t>> psk;
        if (c.psk) psk = *c.psk;
        EXPECT_EQ(BTTunnel::initWithPrivateKey(c.priv, c.pub, psk, 0, 1, &error), nullptr);
        EXPECT_EQ(error, (QVError{"com.boringtun.error", 4, "Invalid key"}));
    }
}

TEST(BTTunnel, HandshakeThenTransportBothWays) {
    const Pair keys;
    const Bytes psk(32, 9);
    QVError error;
    auto a = BTTunnel::initWithPrivateKey(keys.aPrivate, keys.bPublic, psk, 0, 1, &error);
    auto b = BTTunnel::initWithPrivateKey(keys.bPrivate, keys.aPublic, psk, 0, 2, &error);
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(a->statistics()->lastHandshakeTimestamp());
    EXPECT_LT(a->statistics()->timeSinceLastHandshake(), 0);

    // The first packet waits behind the initiation it starts.
    const Bytes packet = ipv4(0x11);
    const auto init = a->encapsulate(packet);
    ASSERT_EQ(init->type(), BTTunnelResult::typeWriteToNetwork);
    ASSERT_EQ(init->data()->size(), 148u);
    const auto response = b->decapsulate(*init->data(), "127.0.0.1:1000");
    ASSERT_EQ(response->type(), BTTunnelResult::typeWriteToNetwork);
    const auto done = a->decapsulate(*response->data());
    ASSERT_NE(done->type(), BTTunnelResult::typeError);
    std::vector<BTTunnelResultRef> sent = a->drainQueuedPackets();
    if (done->type() == BTTunnelResult::typeWriteToNetwork) sent.insert(sent.begin(), done);
    bool delivered = false;
    for (const auto& d : sent) {
        ASSERT_EQ(d->type(), BTTunnelResult::typeWriteToNetwork);
        const auto opened = b->decapsulate(*d->data());
        if (opened->type() == BTTunnelResult::typeWriteToTunnelV4) {
            EXPECT_EQ(Bytes(opened->data()->begin(), opened->data()->begin() + 40), packet);
            delivered = true;
        }
    }
    EXPECT_TRUE(delivered);

    const auto back = b->encapsulate(ipv4(0x22));
    ASSERT_EQ(back->type(), BTTunnelResult::typeWriteToNetwork);
    EXPECT_EQ(a->decapsulate(*back->data())->type(), BTTunnelResult::typeWriteToTunnelV4);

    const auto stats = a->statistics();
    EXPECT_TRUE(stats->lastHandshakeTimestamp());
    EXPECT_GE(stats->timeSinceLastHandshake(), 0);
    EXPECT_GT(stats->txBytes(), 0u);
    EXPECT_GT(stats->rxBytes(), 0u);
    EXPECT_GE(stats->handshakeAttempts(), 1u);
}

TEST(BTTunnel, InvalidatedTunnelRefusesWork) {
    const Pair keys;
    auto a =
        BTTunnel::initWithPrivateKey(keys.aPrivate, keys.bPublic, std::nullopt, 25, 1, nullptr);
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->isInvalidated());
    a->invalidate();
    EXPECT_TRUE(a->isInvalidated());
    for (const auto& r :
         {a->encapsulate(ipv4(1)), a->decapsulate(Bytes(32, 4)), a->forceHandshake()}) {
        EXPECT_EQ(r->type(), BTTunnelResult::typeError);
        EXPECT_EQ(r->errorCode(), 14);
        EXPECT_EQ(r->errorMessage(), "Connection expired");
    }
    EXPECT_EQ(a->updateTimers(), BTTunnelResult::doneResult());
    EXPECT_TRUE(a->drainQueuedPackets().empty());
    EXPECT_FALSE(a->setStaticPrivateKey(keys.aPrivate, std::nullopt));
}

TEST(BTTunnel, NewStaticKeyIsTakenOnlyWhole) {
    const Pair keys;
    auto a = BTTunnel::initWithPrivateKey(keys.aPrivate, keys.bPublic, std::nullopt, 0, 1, nullptr);
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->setStaticPrivateKey(Bytes(16, 1), std::nullopt));
    EXPECT_FALSE(a->setStaticPrivateKey(keys.bPrivate, Bytes(16, 1)));
    EXPECT_TRUE(a->setStaticPrivateKey(keys.bPrivate, Bytes(32, 1)));
    EXPECT_EQ(a->forceHandshake()->type(), BTTunnelResult::typeWriteToNetwork);
}
