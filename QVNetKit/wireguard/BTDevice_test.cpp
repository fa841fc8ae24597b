#include "BTDevice.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "BTConfigParser.h"
#include "WGConstants.h"
#include "WGCoreTestSupport.h"
#include "WGSecureBuffer.h"
#include "WireGuardTestSupport.h"

namespace {

using wgtest::LogCapture;

using Bytes = std::vector<uint8_t>;

struct Key {
    Bytes priv = Bytes(32), pub = Bytes(32);
    Key() {
        WGX25519::generatePrivateKey()->getBytes(priv.data(), 32);
        WGX25519::publicKeyFrom(priv.data(), pub.data());
    }
    std::string shortHex() const { return WGDataUtils::toHex(pub.data(), 4); }
};

BTPeerConfiguration peerConfig(const Key& key, std::vector<std::string> allowed,
                               std::optional<std::string> endpoint = std::nullopt,
                               std::optional<Bytes> psk = std::nullopt) {
    std::optional<std::span<const uint8_t>> pskSpan;
    if (psk) pskSpan = *psk;
    return BTPeerConfiguration(key.pub, pskSpan, std::move(endpoint), std::move(allowed), 0);
}

std::unique_ptr<BTDevice> makeDevice(const Key& key, std::vector<BTPeerConfiguration> peers,
                                     QVError* error = nullptr) {
    return BTDevice::initWithConfiguration(BTTunnelConfiguration(key.priv, 0, std::move(peers)),
                                           error);
}

Bytes ipv4(std::array<uint8_t, 4> src, std::array<uint8_t, 4> dst, uint8_t tag = 0x5A) {
    Bytes p(60, tag);
    p[0] = 0x45;
    p[1] = 0;
    p[2] = 0;
    p[3] = 60;
    p[9] = 17;
    std::copy(src.begin(), src.end(), p.begin() + 12);
    std::copy(dst.begin(), dst.end(), p.begin() + 16);
    return p;
}

Bytes ipv6(uint8_t srcLast, uint8_t dstLast) {
    Bytes p(80, 0x33);
    p[0] = 0x60;
    p[1] = p[2] = p[3] = 0;
    p[4] = 0;
    p[5] = 40;
    p[6] = 17;
    p[7] = 64;
    for (int i = 8; i < 40; ++i) p[i] = 0;
    p[8] = p[24] = 0xfd;
    p[23] = srcLast;
    p[39] = dstLast;
    return p;
}

Bytes prefix(const Bytes& data, size_t n) {
    return Bytes(data.begin(), data.begin() + std::min(n, data.size()));
}

// Two devices, each the other's only peer: A is 10.9.0.1 and fd00::1, B is
// 10.9.0.2 and fd00::2.
struct DevicePair {
    Key a, b;
    std::unique_ptr<BTDevice> devA, devB;
    const std::string addrA = "127.0.0.1:40001", addrB = "127.0.0.1:40002";
    DevicePair() {
        devA = makeDevice(a, {peerConfig(b, {"10.9.0.2/32", "fd00::2/128"}, addrB)});
        devB = makeDevice(b, {peerConfig(a, {"10.9.0.1/32", "fd00::1/128"})});
    }

    // A's first packet starts the handshake and reaches B once it is done.
    BTInboundBatch connect(const Bytes& first) {
        auto out = devA->encapsulateBatch({first});
        EXPECT_EQ(out.size(), 1u);
        if (out.empty()) return BTInboundBatch({}, {}, {});
        EXPECT_EQ(out[0].data().size(), 148u);
        EXPECT_EQ(out[0].endpoint(), addrB);
        const auto atB = devB->decapsulateBatch({out[0].data()}, addrA);
        EXPECT_EQ(atB.networkReplies().size(), 1u);
        EXPECT_TRUE(atB.tunnelPackets().empty());
        const auto atA = devA->decapsulateBatch(atB.networkReplies(), addrB);
        EXPECT_FALSE(atA.networkReplies().empty());
        return devB->decapsulateBatch(atA.networkReplies(), addrA);
    }
};

}  // namespace

TEST(BTDevice, RefusesBadKeys) {
    const Key peer;
    QVError error;
    EXPECT_EQ(BTDevice::initWithConfiguration(BTTunnelConfiguration(Bytes(32, 0), 0, {}), &error),
              nullptr);
    EXPECT_EQ(error, (QVError{"com.boringtun.error", 4, "Invalid key"}));

    const Key own;
    auto device = makeDevice(own, {});
    ASSERT_TRUE(device);
    error = {};
    EXPECT_FALSE(device->addPeer(peerConfig(peer, {}, std::nullopt, Bytes(16, 1)), &error));
    EXPECT_EQ(error.code, 4);
    error = {};
    Key zero;
    zero.pub.assign(32, 0);
    EXPECT_FALSE(device->addPeer(peerConfig(zero, {}), &error));
    EXPECT_EQ(error.code, 4);
    EXPECT_EQ(device->peerCount(), 0);

    // One refused peer fails the whole creation with its error.
    error = {};
    EXPECT_EQ(makeDevice(own, {peerConfig(peer, {}), peerConfig(zero, {})}, &error), nullptr);
    EXPECT_EQ(error.code, 4);
}

TEST(BTDevice, SameKeyAgainReplacesThePeerWithANewIndex) {
    LogCapture log;
    const Key own, peer;
    auto device = makeDevice(own, {});
    ASSERT_TRUE(device);
    ASSERT_TRUE(device->addPeer(peerConfig(peer, {"10.1.0.0/16", "bogus", "fd00::/8"}), nullptr));
    ASSERT_TRUE(device->addPeer(peerConfig(peer, {"10.2.0.0/16"}), nullptr));
    EXPECT_EQ(device->peerCount(), 1);
    const auto added = log.starting("peer " + peer.shortHex() + " added (index ");
    ASSERT_EQ(added.size(), 2u);
    EXPECT_NE(added[0], added[1]);
    EXPECT_NE(added[0].find(", 2 allowed IPs)"), std::string::npos) << added[0];
    EXPECT_NE(added[1].find(", 1 allowed IPs)"), std::string::npos) << added[1];
    // The old prefixes went with the old peer.
    EXPECT_EQ(device->handleTunnelPacket(ipv4({10, 9, 0, 1}, {10, 1, 0, 5})), nullptr);
    EXPECT_NE(device->handleTunnelPacket(ipv4({10, 9, 0, 1}, {10, 2, 0, 5})), nullptr);

    device->removePeerWithPublicKey(peer.pub);
    EXPECT_EQ(device->peerCount(), 0);
    EXPECT_TRUE(log.has(2, "peer " + peer.shortHex() + " removed"));
    EXPECT_EQ(device->statisticsForPeer(peer.pub), nullptr);
}

TEST(BTDevice, BatchesCarryTheQueuedPacketAfterTheHandshake) {
    DevicePair pair;
    ASSERT_TRUE(pair.devA && pair.devB);
    const Bytes first = ipv4({10, 9, 0, 1}, {10, 9, 0, 2}, 0x61);
    const auto delivered = pair.connect(first);
    ASSERT_EQ(delivered.tunnelPackets().size(), 1u);
    EXPECT_EQ(prefix(delivered.tunnelPackets()[0], first.size()), first);
    EXPECT_EQ(delivered.tunnelProtocols(), std::vector<int64_t>{2});
    EXPECT_EQ(pair.devB->endpointForPeer(pair.a.pub), pair.addrA);

    // IPv6 back from B; B learnt A's endpoint from the handshake.
    const Bytes back = ipv6(2, 1);
    const auto out = pair.devB->encapsulateBatch({back, Bytes(19, 0x45)});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].endpoint(), pair.addrA);
    const auto atA = pair.devA->decapsulateBatch({out[0].data(), Bytes(3, 4)}, pair.addrB);
    ASSERT_EQ(atA.tunnelPackets().size(), 1u);
    EXPECT_EQ(prefix(atA.tunnelPackets()[0], back.size()), back);
    EXPECT_EQ(atA.tunnelProtocols(), std::vector<int64_t>{30});

    const auto stats = pair.devA->statisticsForPeer(pair.b.pub);
    ASSERT_TRUE(stats);
    EXPECT_TRUE(stats->lastHandshakeTimestamp());
    EXPECT_GT(stats->txBytes(), 0u);
    EXPECT_GT(stats->rxBytes(), 0u);
    // Packets to nobody's prefix go nowhere.
    EXPECT_TRUE(pair.devA->encapsulateBatch({ipv4({10, 9, 0, 1}, {10, 7, 7, 7})}).empty());
}

TEST(BTDevice, SourceOutsideThePeersPrefixesIsDropped) {
    LogCapture log;
    DevicePair pair;
    ASSERT_EQ(pair.connect(ipv4({10, 9, 0, 1}, {10, 9, 0, 2})).tunnelPackets().size(), 1u);
    const auto spoofed = pair.devA->handleTunnelPacket(ipv4({10, 9, 0, 77}, {10, 9, 0, 2}));
    ASSERT_TRUE(spoofed);
    ASSERT_EQ(spoofed->type(), BTTunnelResult::typeWriteToNetwork);
    EXPECT_TRUE(pair.devB->handleNetworkPacket(*spoofed->data(), pair.addrA).empty());
    EXPECT_TRUE(log.has(
        1, "peer " + pair.a.shortHex() + ": dropped packet with disallowed source address"));

    const auto good = pair.devA->handleTunnelPacket(ipv4({10, 9, 0, 1}, {10, 9, 0, 2}, 0x77));
    ASSERT_TRUE(good && good->data());
    const auto results = pair.devB->handleNetworkPacket(*good->data(), pair.addrA);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]->type(), BTTunnelResult::typeWriteToTunnelV4);
    const auto batch = pair.devB->decapsulateBatch({*spoofed->data()}, pair.addrA);
    EXPECT_TRUE(batch.tunnelPackets().empty());
}

TEST(BTDevice, DatagramsNoPeerTakes) {
    DevicePair pair;
    EXPECT_TRUE(pair.devB->handleNetworkPacket(Bytes(7, 1), pair.addrA).empty());
    // An initiation from a stranger: its MAC1 is right (it is addressed to
    // B) but no peer's handshake accepts it.
    const Key stranger;
    auto other = makeDevice(stranger, {peerConfig(pair.b, {"10.9.0.2/32"}, pair.addrB)});
    ASSERT_TRUE(other);
    const auto init = other->encapsulateBatch({ipv4({10, 9, 0, 5}, {10, 9, 0, 2})});
    ASSERT_EQ(init.size(), 1u);
    EXPECT_TRUE(pair.devB->handleNetworkPacket(init[0].data(), "127.0.0.1:40005").empty());
    const auto batch = pair.devB->decapsulateBatch({init[0].data()}, "127.0.0.1:40005");
    EXPECT_TRUE(batch.networkReplies().empty());
    EXPECT_TRUE(batch.tunnelPackets().empty());
    // Garbage of every message type.
    for (uint8_t type = 0; type < 6; ++type) {
        Bytes junk(64, 0xEE);
        junk[0] = type;
        junk[1] = junk[2] = junk[3] = 0;
        EXPECT_TRUE(pair.devB->handleNetworkPacket(junk, pair.addrA).empty()) << int(type);
    }
}

TEST(BTDevice, LastPeerAddedOwnsASharedPrefix) {
    const Key own, first, second;
    auto device = makeDevice(own, {peerConfig(first, {"0.0.0.0/0"}, "127.0.0.1:1"),
                                   peerConfig(second, {"0.0.0.0/0"}, "127.0.0.1:2")});
    ASSERT_TRUE(device);
    const Bytes packet = ipv4({10, 0, 0, 1}, {192, 0, 2, 9});
    auto out = device->encapsulateBatch({packet});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].endpoint(), "127.0.0.1:2");
    // The prefix stays with its new owner when the earlier one leaves.
    device->removePeerWithPublicKey(first.pub);
    EXPECT_NE(device->handleTunnelPacket(packet), nullptr);
    device->removePeerWithPublicKey(second.pub);
    EXPECT_EQ(device->handleTunnelPacket(packet), nullptr);
}

TEST(BTDevice, TickStartsNothingWithoutTraffic) {
    DevicePair pair;
    EXPECT_TRUE(pair.devA->tick().empty());
    EXPECT_TRUE(pair.devA->tickBatch().empty());
}

TEST(BTDevice, UapiSetAndGet) {
    LogCapture log;
    const Key own, peer, rotated;
    auto device = makeDevice(own, {});
    ASSERT_TRUE(device);
    const std::string before = device->uapiGet();
    EXPECT_EQ(before, "private_key=" + WGDataUtils::toHex(own.priv.data(), 32) + "\nerrno=0\n");

    // An all-zero key is refused before anything changes.
    EXPECT_FALSE(device->uapiSet(
        "set=1\nprivate_key=" + std::string(64, '0') +
        "\nlisten_port=9\npublic_key=" + WGDataUtils::toHex(peer.pub.data(), 32) + "\n\n"));
    EXPECT_EQ(device->uapiGet(), before);
    EXPECT_FALSE(device->uapiSet("set=1\nlisten_port=70000\n\n"));
    // An all-zero peer key is refused after the commands before it.
    EXPECT_FALSE(
        device->uapiSet("set=1\nlisten_port=4\npublic_key=" + std::string(64, '0') + "\n\n"));
    EXPECT_NE(device->uapiGet().find("listen_port=4\n"), std::string::npos);

    const std::string peerHex = WGDataUtils::toHex(peer.pub.data(), 32);
    ASSERT_TRUE(device->uapiSet("set=1\nlisten_port=51999\npublic_key=" + peerHex +
                                "\nendpoint=127.0.0.1:7\nallowed_ip=10.5.0.0/16\n"
                                "persistent_keepalive_interval=25\n\n"));
    EXPECT_EQ(device->peerCount(), 1);
    std::string got = device->uapiGet();
    EXPECT_NE(got.find("listen_port=51999\npublic_key=" + peerHex +
                       "\nendpoint=127.0.0.1:7\nallowed_ip=10.5.0.0/16\n"
                       "persistent_keepalive_interval=25\n"),
              std::string::npos)
        << got;

    // Updating keeps the peer; replace_allowed_ips drops the old prefixes.
    ASSERT_TRUE(device->uapiSet("set=1\npublic_key=" + peerHex +
                                "\nreplace_allowed_ips=true\nallowed_ip=10.6.0.0/16\n\n"));
    EXPECT_EQ(device->handleTunnelPacket(ipv4({1, 1, 1, 1}, {10, 5, 0, 1})), nullptr);
    const auto sent = device->handleTunnelPacket(ipv4({1, 1, 1, 1}, {10, 6, 0, 1}));
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->type(), BTTunnelResult::typeWriteToNetwork);

    ASSERT_TRUE(device->uapiSet(
        "set=1\nprivate_key=" + WGDataUtils::toHex(rotated.priv.data(), 32) + "\n\n"));
    EXPECT_TRUE(log.has(2, "device private key rotated"));
    EXPECT_EQ(device->uapiGet().rfind(
                  "private_key=" + WGDataUtils::toHex(rotated.priv.data(), 32) + "\n", 0),
              0u);

    ASSERT_TRUE(device->uapiSet("set=1\npublic_key=" + peerHex + "\nremove=true\n\n"));
    EXPECT_EQ(device->peerCount(), 0);
    ASSERT_TRUE(device->uapiSet("set=1\npublic_key=" + peerHex + "\n\n"));
    ASSERT_TRUE(device->uapiSet("set=1\nreplace_peers=true\n\n"));
    EXPECT_EQ(device->peerCount(), 0);
}

// wireguard-tools configure and read the device through its control socket.
TEST(BTDevice, WgDrivesTheDeviceThroughItsControlSocket) {
    if (!wgtest::wgAvailable()) GTEST_SKIP() << "wireguard-tools not installed";
    DevicePair pair;
    std::mutex served;
    wgtest::UAPIServer server([&](const std::string& request) -> std::string {
        std::lock_guard hold(served);
        if (request.rfind("get=1\n", 0) == 0) return pair.devA->uapiGet() + "\n";
        if (request.rfind("set=1\n", 0) == 0) {
            return pair.devA->uapiSet(request) ? "errno=0\n\n" : "errno=22\n\n";
        }
        return "errno=22\n\n";
    });
    if (!server.ready()) GTEST_SKIP() << "no configuration socket directory";
    wgtest::TempDir dir;
    const auto wg = [&](std::vector<std::string> args) {
        args.insert(args.begin(), "wg");
        return wgtest::run(args, "", dir.file("wg.err"));
    };
    const Key third;
    const std::string thirdB64 = WGDataUtils::toBase64(third.pub.data(), 32);
    ASSERT_TRUE(wg({"set", server.name(), "listen-port", "51888", "peer", thirdB64, "endpoint",
                    "[fd00::9]:51821", "allowed-ips", "10.44.0.0/16,fd00:44::/64",
                    "persistent-keepalive", "25"}))
        << wgtest::readFile(dir.file("wg.err"));
    EXPECT_EQ(pair.devA->peerCount(), 2);
    const Bytes toThird = ipv4({10, 9, 0, 1}, {10, 44, 1, 1});
    const auto viaThird = pair.devA->encapsulateBatch({toThird});
    ASSERT_EQ(viaThird.size(), 1u);
    EXPECT_EQ(viaThird[0].endpoint(), "[fd00::9]:51821");

    ASSERT_EQ(pair.connect(ipv4({10, 9, 0, 1}, {10, 9, 0, 2})).tunnelPackets().size(), 1u);
    const auto statsB = pair.devA->statisticsForPeer(pair.b.pub);
    ASSERT_TRUE(statsB);

    const auto dump = wg({"show", server.name(), "dump"});
    ASSERT_TRUE(dump) << wgtest::readFile(dir.file("wg.err"));
    std::map<std::string, std::vector<std::string>> rows;
    std::vector<std::string> iface;
    std::stringstream in(*dump);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> fields;
        std::stringstream cells(line);
        for (std::string f; std::getline(cells, f, '\t');) fields.push_back(f);
        if (iface.empty()) {
            iface = fields;
        } else {
            rows[fields[0]] = fields;
        }
    }
    ASSERT_EQ(iface.size(), 4u) << *dump;
    EXPECT_EQ(iface[0], WGDataUtils::toBase64(pair.a.priv.data(), 32));
    EXPECT_EQ(iface[1], WGDataUtils::toBase64(pair.a.pub.data(), 32));
    EXPECT_EQ(iface[2], "51888");
    ASSERT_EQ(rows.size(), 2u) << *dump;
    const auto& b = rows[WGDataUtils::toBase64(pair.b.pub.data(), 32)];
    ASSERT_EQ(b.size(), 8u) << *dump;
    EXPECT_EQ(b[2], pair.addrB);
    EXPECT_EQ(b[3], "10.9.0.2/32,fd00::2/128");
    const auto handshake =
        std::chrono::system_clock::time_point(std::chrono::seconds(std::stoll(b[4])));
    EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(*statsB->lastHandshakeTimestamp()),
              handshake);
    EXPECT_EQ(std::stoull(b[5]), statsB->rxBytes());
    EXPECT_EQ(std::stoull(b[6]), statsB->txBytes());
    const auto& t = rows[thirdB64];
    ASSERT_EQ(t.size(), 8u) << *dump;
    EXPECT_EQ(t[2], "[fd00::9]:51821");
    EXPECT_EQ(t[3], "10.44.0.0/16,fd00:44::/64");
    EXPECT_EQ(t[4], "0");
    EXPECT_EQ(t[7], "25");
}

// Packets of two peers, configuration changes and reads all at once: the
// lock order (device, then one peer) holds and nothing is lost between
// the established peers.
TEST(BTDevice, ConcurrentTrafficAndConfiguration) {
    DevicePair pair;
    ASSERT_EQ(pair.connect(ipv4({10, 9, 0, 1}, {10, 9, 0, 2})).tunnelPackets().size(), 1u);
    const Key other;
    const std::string otherHex = WGDataUtils::toHex(other.pub.data(), 32);
    std::atomic<int> delivered{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
            const auto out = pair.devA->encapsulateBatch({ipv4({10, 9, 0, 1}, {10, 9, 0, 2})});
            if (out.size() != 1) continue;
            const auto in = pair.devB->decapsulateBatch({out[0].data()}, pair.addrA);
            delivered += int(in.tunnelPackets().size());
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
            const auto r = pair.devB->handleTunnelPacket(ipv6(2, 1));
            if (!r || !r->data()) continue;
            delivered += int(pair.devA->handleNetworkPacket(*r->data(), pair.addrB).size());
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 100; ++i) {
            pair.devA->uapiSet("set=1\npublic_key=" + otherHex + "\nallowed_ip=10.50.0.0/16\n\n");
            pair.devA->uapiGet();
            pair.devA->tick();
            pair.devA->uapiSet("set=1\npublic_key=" + otherHex + "\nremove=true\n\n");
        }
    });
    for (auto& t : threads) t.join();
    EXPECT_EQ(delivered.load(), 400);
    EXPECT_EQ(pair.devA->peerCount(), 1);
}
