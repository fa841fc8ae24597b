#include "WGTunnelHandle.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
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
    Handles(const wgtun_amnezia_params* forA, const wgtun_amnezia_params* forB) {
        a = new_tunnel_amnezia(keys.aPrivate.data(), keys.bPublic, nullptr, 0, 1, forA);
        b = new_tunnel_amnezia(keys.bPrivate.data(), keys.aPublic, nullptr, 0, 2, forB);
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

namespace {

// Every padding differs, so each message type shows its own; H4 is wide so
// that fresh header values show. I2 is empty and skipped.
const wgtun_amnezia_params kAmnezia{3,
                                    40,
                                    70,
                                    {15, 20, 7, 9},
                                    {"100-200", "300", "400-500", "1000-2000000"},
                                    {"<b 0xc0ffee><r 4><t>", "", "<rc 5><rd 3>", nullptr, nullptr}};

uint32_t le32(const Bytes& d, size_t offset) {
    return uint32_t(d[offset]) | uint32_t(d[offset + 1]) << 8 | uint32_t(d[offset + 2]) << 16 |
           uint32_t(d[offset + 3]) << 24;
}

uint32_t be32(const Bytes& d, size_t offset) {
    return uint32_t(d[offset]) << 24 | uint32_t(d[offset + 1]) << 16 |
           uint32_t(d[offset + 2]) << 8 | uint32_t(d[offset + 3]);
}

// Takes the pending obfuscation datagrams as the outbound tunnel does.
std::vector<Bytes> takeObfuscation(boringtun_tunnel* h) {
    std::vector<Bytes> out;
    for (uint64_t length; (length = wgtun_obfuscation_length(h)) != 0;) {
        Bytes datagram(length);
        EXPECT_EQ(wgtun_take_obfuscation(h, datagram.data(), datagram.size()), int32_t(length));
        out.push_back(std::move(datagram));
    }
    return out;
}

void expectInRange(uint32_t value, uint32_t start, uint32_t end) {
    EXPECT_GE(value, start);
    EXPECT_LE(value, end);
}

// I1, I3, then the three junk packets, as the configuration above makes
// them.
void expectObfuscation(const std::vector<Bytes>& obf, uint32_t before, uint32_t after) {
    ASSERT_EQ(obf.size(), 5u);
    ASSERT_EQ(obf[0].size(), 11u);
    EXPECT_EQ(Bytes(obf[0].begin(), obf[0].begin() + 3), (Bytes{0xc0, 0xff, 0xee}));
    expectInRange(be32(obf[0], 7), before, after);
    ASSERT_EQ(obf[1].size(), 8u);
    for (size_t i = 0; i < 5; ++i) EXPECT_TRUE(std::isalpha(obf[1][i])) << i;
    for (size_t i = 5; i < 8; ++i) EXPECT_TRUE(std::isdigit(obf[1][i])) << i;
    for (size_t i = 2; i < 5; ++i) expectInRange(uint32_t(obf[i].size()), 40, 70);
}

}  // namespace

TEST(TunnelHandle, AmneziaTunnelsShapeEveryDatagramAndCarryDataBothWays) {
    Handles h(&kAmnezia, &kAmnezia);
    ASSERT_NE(h.a, nullptr);
    ASSERT_NE(h.b, nullptr);
    const auto before = uint32_t(std::time(nullptr));
    const Bytes init = h.seal(h.a, ipv4(1));
    const auto after = uint32_t(std::time(nullptr));
    ASSERT_EQ(init.size(), 15u + 148);
    EXPECT_EQ(h.op, 1);
    expectInRange(le32(init, 15), 100, 200);
    expectObfuscation(takeObfuscation(h.a), before, after);
    EXPECT_EQ(wgtun_take_obfuscation(h.a, h.buffer.data(), h.buffer.size()), 0);

    const Bytes response = h.out(h.open(h.b, init));
    ASSERT_EQ(response.size(), 20u + 92);
    EXPECT_EQ(h.op, 1);
    EXPECT_EQ(le32(response, 20), 300u);
    EXPECT_EQ(wgtun_obfuscation_length(h.b), 0u);  // only initiations get them

    const Bytes first = h.out(h.open(h.a, response));
    ASSERT_EQ(first.size(), 9u + 32 + 24);
    expectInRange(le32(first, 9), 1000, 2000000);
    ASSERT_EQ(h.open(h.b, first), 24);
    EXPECT_EQ(h.op, 4);
    EXPECT_EQ(h.out(24), ipv4(1));

    std::set<uint32_t> headers;
    for (uint8_t tag = 2; tag < 22; ++tag) {
        for (auto [from, to] : {std::pair{h.b, h.a}, std::pair{h.a, h.b}}) {
            const Bytes d = h.seal(from, ipv4(tag));
            ASSERT_EQ(d.size(), 9u + 32 + 24);
            expectInRange(le32(d, 9), 1000, 2000000);
            headers.insert(le32(d, 9));
            ASSERT_EQ(h.open(to, d), 24);
            EXPECT_EQ(h.out(24), ipv4(tag));
        }
    }
    // Each message draws its own value.
    EXPECT_GT(headers.size(), 1u);
    EXPECT_EQ(wgtun_obfuscation_length(h.a), 0u);
}

TEST(TunnelHandle, EveryHandshakeStartRebuildsTheObfuscationDatagrams) {
    Handles h(&kAmnezia, &kAmnezia);
    const auto before = uint32_t(std::time(nullptr));
    const Bytes first = h.out(wgtun_start_handshake(h.a, h.buffer.data(), h.buffer.size(), &h.op));
    ASSERT_EQ(first.size(), 163u);
    // A buffer too small leaves the datagram pending.
    Bytes small(10);
    EXPECT_EQ(wgtun_take_obfuscation(h.a, small.data(), small.size()), -1);
    EXPECT_EQ(wgtun_obfuscation_length(h.a), 11u);
    Bytes i1(11);
    ASSERT_EQ(wgtun_take_obfuscation(h.a, i1.data(), i1.size()), 11);

    // The retransmission replaces what is left with a fresh list.
    const Bytes again = h.out(wgtun_start_handshake(h.a, h.buffer.data(), h.buffer.size(), &h.op));
    ASSERT_EQ(again.size(), 163u);
    const auto obf = takeObfuscation(h.a);
    expectObfuscation(obf, before, uint32_t(std::time(nullptr)));
    ASSERT_EQ(obf.size(), 5u);
    EXPECT_NE(Bytes(obf[0].begin() + 3, obf[0].begin() + 7), Bytes(i1.begin() + 3, i1.begin() + 7));
    // The later initiation completes the handshake.
    const Bytes response = h.out(h.open(h.b, again));
    ASSERT_EQ(response.size(), 112u);
    EXPECT_EQ(h.open(h.a, response), 9 + 32);  // keepalive
}

TEST(TunnelHandle, MismatchedAmneziaParametersFailTheHandshake) {
    wgtun_amnezia_params otherH1 = kAmnezia;
    otherH1.headerSpecs[0] = "201-250";
    wgtun_amnezia_params otherS1 = kAmnezia;
    otherS1.paddings[0] = 16;
    const wgtun_amnezia_params zero{};
    struct Case {
        const char* name;
        const wgtun_amnezia_params* a;
        const wgtun_amnezia_params* b;
    };
    for (const Case& c :
         {Case{"H1", &kAmnezia, &otherH1}, Case{"S1", &kAmnezia, &otherS1},
          Case{"plain responder", &kAmnezia, nullptr}, Case{"plain initiator", &zero, &kAmnezia}}) {
        SCOPED_TRACE(c.name);
        Handles h(c.a, c.b);
        const Bytes init =
            h.out(wgtun_start_handshake(h.a, h.buffer.data(), h.buffer.size(), &h.op));
        ASSERT_FALSE(init.empty());
        EXPECT_EQ(h.open(h.b, init), -5);
        EXPECT_EQ(h.op, 0);
    }
}

TEST(TunnelHandle, RefusedAmneziaParametersAreLoggedAndGiveNoHandle) {
    std::vector<std::pair<int64_t, std::string>> lines;
    WGLog::setHandler([&](int64_t level, const std::string& m) { lines.emplace_back(level, m); });
    wgtun_amnezia_params bigS4 = kAmnezia;
    bigS4.paddings[3] = 33;
    wgtun_amnezia_params badI2 = kAmnezia;
    badI2.ipacketSpecs[1] = "<x 1>";
    wgtun_amnezia_params overlap = kAmnezia;
    overlap.headerSpecs[1] = "150";
    Keys k;
    for (const auto* params : {&bigS4, &badI2, &overlap})
        EXPECT_EQ(new_tunnel_amnezia(k.aPrivate.data(), k.bPublic, nullptr, 0, 0, params), nullptr);
    WGLog::setHandler(nullptr);
    const std::vector<std::pair<int64_t, std::string>> expected{
        {0, "AmneziaWG parameters rejected: S4 must not exceed 32"},
        {0, "AmneziaWG parameters rejected: I2 is invalid: unknown template tag <x>"},
        {0, "AmneziaWG parameters rejected: H1 and H2 overlap"},
    };
    EXPECT_EQ(lines, expected);
}

TEST(TunnelHandle, PlainAmneziaParametersFrameLikePlainWireGuard) {
    const wgtun_amnezia_params zero{};
    Handles h(&zero, nullptr);  // a plain peer on the other side
    ASSERT_NE(h.a, nullptr);
    ASSERT_NE(h.b, nullptr);
    const Bytes init = h.seal(h.a, ipv4(1));
    ASSERT_EQ(init.size(), 148u);
    EXPECT_EQ(le32(init, 0), 1u);
    EXPECT_EQ(wgtun_obfuscation_length(h.a), 0u);
    const Bytes response = h.out(h.open(h.b, init));
    ASSERT_EQ(response.size(), 92u);
    const Bytes data = h.out(h.open(h.a, response));
    ASSERT_EQ(data.size(), 32u + 24);
    EXPECT_EQ(le32(data, 0), 4u);
    EXPECT_EQ(h.open(h.b, data), 24);
    const Bytes back = h.seal(h.b, ipv4(2));
    ASSERT_EQ(back.size(), 56u);
    EXPECT_EQ(h.open(h.a, back), 24);
    EXPECT_EQ(h.out(24), ipv4(2));
}
