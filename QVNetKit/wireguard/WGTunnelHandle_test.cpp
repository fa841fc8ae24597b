#include "WGTunnelHandle.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "WGConstants.h"
#include "WGSecureBuffer.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Keys {
    Bytes aPrivate = Bytes(32), bPrivate = Bytes(32);
    uint8_t aPublic[32], bPublic[32];
    Keys() {
        WGX25519::generatePrivateKey()->getBytes(aPrivate.data(), 32);
        WGX25519::generatePrivateKey()->getBytes(bPrivate.data(), 32);
        WGX25519::publicKeyFrom(aPrivate.data(), aPublic);
        WGX25519::publicKeyFrom(bPrivate.data(), bPublic);
    }
};

struct Handles {
    Keys keys;
    boringtun_tunnel* a;
    boringtun_tunnel* b;
    Bytes buffer = Bytes(65536);
    int32_t op = -1;
    Handles() {
        a = new_tunnel(keys.aPrivate.data(), keys.bPublic, nullptr, 0, 1);
        b = new_tunnel(keys.bPrivate.data(), keys.aPublic, nullptr, 0, 2);
    }
    ~Handles() {
        wgtun_release(a);
        wgtun_release(b);
    }
    // The output of the last call as bytes.
    Bytes out(int32_t n) const {
        return n > 0 ? Bytes(buffer.begin(), buffer.begin() + n) : Bytes();
    }
    Bytes seal(boringtun_tunnel* h, const Bytes& p) {
        return out(wgtun_seal(h, p.data(), p.size(), buffer.data(), buffer.size(), &op));
    }
    int32_t open(boringtun_tunnel* h, const Bytes& d) {
        return wgtun_open(h, d.data(), d.size(), buffer.data(), buffer.size(), &op);
    }
};

Bytes ipv4(uint8_t tag) {
    Bytes p(24, tag);
    p[0] = 0x45;
    p[2] = 0;
    p[3] = 24;
    return p;
}

}  // namespace

TEST(TunnelHandle, CreationNeedsBothKeys) {
    Keys k;
    EXPECT_EQ(new_tunnel(k.aPrivate.data(), nullptr, nullptr, 0, 0), nullptr);
    EXPECT_EQ(new_tunnel(nullptr, k.bPublic, nullptr, 0, 0), nullptr);
    const Bytes psk(32, 9);
    boringtun_tunnel* h = new_tunnel(k.aPrivate.data(), k.bPublic, psk.data(), 25, 0);
    ASSERT_NE(h, nullptr);
    wgtun_release(h);
    wgtun_release(nullptr);
}

TEST(TunnelHandle, StagedPacketsFollowTheResponse) {
    Handles h;
    const Bytes init = h.seal(h.a, ipv4(1));
    ASSERT_EQ(init.size(), 148u);
    EXPECT_EQ(h.op, 1);
    for (uint8_t tag = 2; tag <= 3; ++tag) {
        EXPECT_EQ(h.seal(h.a, ipv4(tag)).size(), 0u);
        EXPECT_EQ(h.op, 0);
    }
    EXPECT_EQ(wgtun_next_staged(h.a, h.buffer.data(), h.buffer.size(), &h.op), 0);
    EXPECT_EQ(h.op, 0);

    const Bytes response = h.out(h.open(h.b, init));
    ASSERT_EQ(response.size(), 92u);
    std::vector<Bytes> datagrams{h.out(h.open(h.a, response))};
    EXPECT_EQ(h.op, 1);
    int32_t n;
    while ((n = wgtun_next_staged(h.a, h.buffer.data(), h.buffer.size(), &h.op)) > 0) {
        EXPECT_EQ(h.op, 1);
        datagrams.push_back(h.out(n));
    }
    EXPECT_EQ(n, 0);
    ASSERT_EQ(datagrams.size(), 3u);
    for (uint8_t tag = 1; tag <= 3; ++tag) {
        const int32_t m = h.open(h.b, datagrams[tag - 1u]);
        ASSERT_EQ(m, 24);
        EXPECT_EQ(h.op, 4);
        EXPECT_EQ(h.out(m), ipv4(tag));
    }
    wgtun_statistics stats{};
    wgtun_stats(h.a, &stats);
    EXPECT_EQ(stats.txBytes, 72u);
    EXPECT_EQ(stats.handshakeAttempts, 1u);
    EXPECT_GE(stats.timeSinceLastHandshake, 0);
    wgtun_stats(h.a, nullptr);
}

TEST(TunnelHandle, ShortBufferLeavesItUntouchedWithTheOpOfTheOutput) {
    Handles h;
    Bytes small(100, 0xAA);
    int32_t op = -1;
    const Bytes p = ipv4(1);
    EXPECT_EQ(wgtun_seal(h.a, p.data(), p.size(), small.data(), small.size(), &op), -1);
    EXPECT_EQ(op, 1);
    EXPECT_EQ(small, Bytes(100, 0xAA));
    EXPECT_EQ(wgtun_seal(nullptr, p.data(), p.size(), small.data(), small.size(), &op), -1);
    EXPECT_EQ(wgtun_seal(h.a, p.data(), p.size(), nullptr, 0, &op), -1);
    EXPECT_EQ(wgtun_open(h.a, nullptr, 0, small.data(), small.size(), &op), -1);
    EXPECT_EQ(wgtun_tick(nullptr, small.data(), small.size(), &op), -1);
}

TEST(TunnelHandle, ProtocolErrorsMapToTheirResults) {
    Handles h;
    Keys stranger;
    boringtun_tunnel* other = new_tunnel(stranger.aPrivate.data(), h.keys.bPublic, nullptr, 0, 3);
    const Bytes foreignInit =
        h.out(wgtun_start_handshake(other, h.buffer.data(), h.buffer.size(), &h.op));
    EXPECT_EQ(h.open(h.b, foreignInit), -2);  // Invalid key
    EXPECT_EQ(h.op, 0);
    wgtun_release(other);

    const Bytes init = h.seal(h.a, {});
    const Bytes response = h.out(h.open(h.b, init));
    const Bytes keepalive = h.out(h.open(h.a, response));
    ASSERT_EQ(keepalive.size(), 32u);
    Bytes data = h.seal(h.a, ipv4(1));
    Bytes tampered = data;
    tampered[20] ^= 1;
    EXPECT_EQ(h.open(h.b, tampered), -3);  // Decryption failed
    EXPECT_EQ(h.open(h.b, data), 24);
    EXPECT_EQ(h.open(h.b, data), -5);  // Invalid counter
    Bytes unknown = data;
    unknown[4] ^= 0x55;
    EXPECT_EQ(h.open(h.b, unknown), -5);   // Wrong session index
    EXPECT_EQ(h.open(h.b, response), -5);  // addressed to Alice: Invalid MAC
}

TEST(TunnelHandle, ExpiryIsMinusFourAndObfuscationIsEmptyForPlainTunnels) {
    double now = 1000;
    WGClock::setNowProvider([&] { return now; });
    {
        Handles h;
        const Bytes init = h.seal(h.a, {});
        const Bytes response = h.out(h.open(h.b, init));
        h.open(h.a, response);
        now += 600;
        int32_t n = 0;
        for (int i = 0; i < 3 && n != -4; ++i)
            n = wgtun_tick(h.a, h.buffer.data(), h.buffer.size(), &h.op);
        EXPECT_EQ(n, -4);
        EXPECT_EQ(wgtun_obfuscation_length(h.a), 0u);
        EXPECT_EQ(wgtun_obfuscation_length(nullptr), 0u);
        EXPECT_EQ(wgtun_take_obfuscation(h.a, h.buffer.data(), h.buffer.size()), 0);
        EXPECT_EQ(wgtun_take_obfuscation(h.a, nullptr, 0), -1);
        wgtun_set_keepalive(h.a, 25);
        wgtun_set_keepalive(nullptr, 25);
    }
    WGClock::setNowProvider(nullptr);
}
