#include "BTConfigParser.h"

#include <gtest/gtest.h>

#include "BTKeyPair.h"
#include "WGConstants.h"
#include "WireGuardTestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string b64(const Bytes& b) { return WGDataUtils::toBase64(b.data(), b.size()); }
Bytes filled(uint8_t v) { return Bytes(32, v); }
Bytes span(std::span<const uint8_t> s) { return {s.begin(), s.end()}; }

// Whether wg-quick itself takes the text (its `strip` reads the whole file).
bool wgQuickAccepts(const std::string& text) {
    wgtest::TempDir dir;
    const std::string path = dir.file("wgq0.conf");
    {
        std::ofstream f(path);
        f << text;
    }
    chmod(path.c_str(), 0600);
    return wgtest::run({"wg-quick", "strip", path}).has_value();
}

TEST(BTConfigParser, ReadsATypicalWgQuickFile) {
    const std::string text =
        "# a comment line\n"
        "[Interface]\n"
        "PrivateKey = " +
        b64(filled(1)) +
        "\n"
        "ListenPort = 51820\n"
        "Address = 10.0.0.2/32, fd00::2/128\n"
        "DNS = 1.1.1.1\n"
        "MTU = 1420\n"
        "\n"
        "[Peer]\n"
        "PublicKey = " +
        b64(filled(2)) +
        "  # trailing comment\n"
        "PresharedKey = " +
        b64(filled(3)) +
        "\n"
        "Endpoint = [fd00::1]:51820\n"
        "AllowedIPs = 0.0.0.0/0, ::/0\n"
        "AllowedIPs = 10.9.0.0/16,\n"
        "PersistentKeepalive = 25\n"
        "\n"
        "[Peer]\r\n"
        "PublicKey = " +
        b64(filled(4)) +
        "\r\n"
        "Endpoint = vpn.example.com:443\r\n";
    auto config = BTConfigParser::parseWGQuickConfig(text);
    ASSERT_TRUE(config);
    EXPECT_EQ(span(config->privateKey()), filled(1));
    EXPECT_EQ(config->listenPort(), 51820);
    ASSERT_EQ(config->peers().size(), 2u);
    const auto& p1 = config->peers()[0];
    EXPECT_EQ(p1.publicKey(), filled(2));
    ASSERT_TRUE(p1.hasPresharedKey());
    EXPECT_EQ(span(p1.presharedKey()), filled(3));
    EXPECT_EQ(p1.endpoint(), "[fd00::1]:51820");
    EXPECT_EQ(p1.allowedIPs(), (std::vector<std::string>{"0.0.0.0/0", "::/0", "10.9.0.0/16"}));
    EXPECT_EQ(p1.persistentKeepalive(), 25);
    const auto& p2 = config->peers()[1];
    EXPECT_EQ(p2.publicKey(), filled(4));
    EXPECT_FALSE(p2.hasPresharedKey());
    EXPECT_TRUE(p2.presharedKey().empty());
    EXPECT_EQ(p2.endpoint(), "vpn.example.com:443");
    EXPECT_TRUE(p2.allowedIPs().empty());
    EXPECT_EQ(p2.persistentKeepalive(), 0);
    if (wgtest::wgAvailable()) {
        EXPECT_TRUE(wgQuickAccepts(text));
    }
}

TEST(BTConfigParser, KeysFromWgRoundTrip) {
    if (!wgtest::wgAvailable()) GTEST_SKIP() << "wireguard-tools not installed";
    const std::string priv = wgtest::wgGenkey();
    const std::string peerPub = *wgtest::wgPubkey(wgtest::wgGenkey());
    const std::string psk = wgtest::wgGenpsk();
    const std::string text = "[Interface]\nPrivateKey=" + priv + "\n[Peer]\nPublicKey=" + peerPub +
                             "\nPresharedKey=" + psk + "\nAllowedIPs=10.0.0.0/8\n";
    ASSERT_TRUE(wgQuickAccepts(text));
    auto config = BTConfigParser::parseWGQuickConfig(text);
    ASSERT_TRUE(config);
    EXPECT_EQ(WGDataUtils::toBase64(config->privateKey().data(), 32), priv);
    ASSERT_EQ(config->peers().size(), 1u);
    EXPECT_EQ(b64(config->peers()[0].publicKey()), peerPub);
    EXPECT_EQ(WGDataUtils::toBase64(config->peers()[0].presharedKey().data(), 32), psk);
    auto pair = BTKeyPair::initWithPrivateKeyData(config->privateKey(), nullptr);
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->publicKeyBase64(), wgtest::wgPubkey(priv));
}

TEST(BTConfigParser, SectionsAndKeysAreCaseInsensitive) {
    const std::string text = "[INTERFACE]\nprivatekey=" + b64(filled(1)) + "\nLISTENPORT=7\n" +
                             "[PEER]\nPublicKey=" + b64(filled(2)) + "\nallowedIPS=1.2.3.4/32\n";
    auto config = BTConfigParser::parseWGQuickConfig(text);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->listenPort(), 7);
    ASSERT_EQ(config->peers().size(), 1u);
    EXPECT_EQ(config->peers()[0].allowedIPs(), std::vector<std::string>{"1.2.3.4/32"});
}

TEST(BTConfigParser, NumbersAndRefusals) {
    const std::string iface = "[Interface]\nPrivateKey=" + b64(filled(1)) + "\n";
    const std::string peer = "[Peer]\nPublicKey=" + b64(filled(2)) + "\n";
    struct Case {
        std::string extraInterface;
        std::string extraPeer;
        bool ok;
        uint16_t port;
        uint16_t keepalive;
    };
    const Case cases[] = {
        {"ListenPort=70000\n", "", false, 0, 0},
        {"ListenPort=65535\n", "", true, 65535, 0},
        {"ListenPort=65536\n", "", false, 0, 0},
        {"ListenPort=-1\n", "", false, 0, 0},
        {"ListenPort=abc\n", "", true, 0, 0},
        {"ListenPort=99999999999999999999999999\n", "", false, 0, 0},
        {"ListenPort=51820 # comment\n", "", true, 51820, 0},
        {"ListenPort=1\nListenPort=2\n", "", true, 2, 0},  // later replaces
        {"", "PersistentKeepalive=25s\n", true, 0, 25},
        {"", "PersistentKeepalive=off\n", true, 0, 0},
        {"", "PersistentKeepalive=65536\n", false, 0, 0},
        {"", "PersistentKeepalive=-5\n", false, 0, 0},
        {"", "PersistentKeepalive=+9\n", true, 0, 9},
    };
    for (const auto& c : cases) {
        auto config =
            BTConfigParser::parseWGQuickConfig(iface + c.extraInterface + peer + c.extraPeer);
        EXPECT_EQ(static_cast<bool>(config), c.ok) << c.extraInterface << c.extraPeer;
        if (!config) continue;
        EXPECT_EQ(config->listenPort(), c.port) << c.extraInterface;
        ASSERT_EQ(config->peers().size(), 1u);
        EXPECT_EQ(config->peers()[0].persistentKeepalive(), c.keepalive) << c.extraPeer;
    }
}

TEST(BTConfigParser, PrivateKeyMustBe32DecodableBytes) {
    const std::string peer = "[Peer]\nPublicKey=" + b64(filled(2)) + "\n";
    const std::string bad[] = {
        peer,  // none at all, though a peer is there
        "[Interface]\nPrivateKey=" + b64(Bytes(31, 1)) + "\n" + peer,
        "[Interface]\nPrivateKey=not*base64\n",
        "[Interface]\nPrivateKey=\n",
        // A later bad value replaces an earlier good one.
        "[Interface]\nPrivateKey=" + b64(filled(1)) + "\nPrivateKey=zz\n",
        // Only the interface section sets it.
        "PrivateKey=" + b64(filled(1)) + "\n[Peer]\nPrivateKey=" + b64(filled(1)) + "\n",
        "[Other]\nPrivateKey=" + b64(filled(1)) + "\n",
        "",
    };
    for (const auto& text : bad) EXPECT_FALSE(BTConfigParser::parseWGQuickConfig(text)) << text;
}

TEST(BTConfigParser, PeersNeedAPublicKeyAndKeepTheirOwnSettings) {
    const std::string text = "[Interface]\nPrivateKey=" + b64(filled(1)) + "\n" +
                             "[Peer]\nEndpoint=1.1.1.1:1\nAllowedIPs=10.0.0.0/8\n"
                             "PersistentKeepalive=5\nPresharedKey=" +
                             b64(filled(9)) + "\n" + "[Peer]\nPublicKey=" + b64(filled(2)) + "\n" +
                             "[Peer]\nPublicKey=" + b64(filled(3)) + "\nEndpoint=2.2.2.2:2\n" +
                             "[Interface]\nListenPort=9\n"
                             "Endpoint=3.3.3.3:3\n";  // not a peer setting here
    auto config = BTConfigParser::parseWGQuickConfig(text);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->listenPort(), 9);
    ASSERT_EQ(config->peers().size(), 2u);
    const auto& p = config->peers()[0];
    EXPECT_EQ(p.publicKey(), filled(2));
    EXPECT_FALSE(p.endpoint());
    EXPECT_TRUE(p.allowedIPs().empty());
    EXPECT_EQ(p.persistentKeepalive(), 0);
    EXPECT_FALSE(p.hasPresharedKey());
    EXPECT_EQ(config->peers()[1].endpoint(), "2.2.2.2:2");
}

TEST(BTConfigParser, LineShapes) {
    const std::string key = b64(filled(1));
    ASSERT_EQ(key.back(), '=');
    const std::string text =
        "ListenPort=5\n"  // before any section: ignored
        "[Interface]\n"
        "  PrivateKey   =   " +
        key +
        "   \n"
        "ListenPort\n"  // no '=': ignored
        "#ListenPort=6\n"
        "[Peer]\n"
        "PublicKey=" +
        b64(filled(2)) +
        "#x\n"
        "AllowedIPs = , ,10.0.0.1/32 ,  , \n"
        "Endpoint = a=b:1\n"
        "[Peer ]\n"  // an unknown section
        "PublicKey=" +
        b64(filled(3)) + "\n";
    auto config = BTConfigParser::parseWGQuickConfig(text);
    ASSERT_TRUE(config);
    EXPECT_EQ(span(config->privateKey()), filled(1));
    EXPECT_EQ(config->listenPort(), 0);
    ASSERT_EQ(config->peers().size(), 1u);
    EXPECT_EQ(config->peers()[0].allowedIPs(), std::vector<std::string>{"10.0.0.1/32"});
    EXPECT_EQ(config->peers()[0].endpoint(), "a=b:1");
}

TEST(BTConfigParser, RefusesOversizedText) {
    std::string text = "[Interface]\nPrivateKey=" + b64(filled(1)) + "\n";
    text.resize(BTConfigParser::kMaxConfigBytes + 1, '\n');
    EXPECT_FALSE(BTConfigParser::parseWGQuickConfig(text));
    text.resize(BTConfigParser::kMaxConfigBytes);
    EXPECT_TRUE(BTConfigParser::parseWGQuickConfig(text));
}

TEST(BTConfigParser, RecordsCopyTheirKeys) {
    Bytes psk = filled(5);
    BTPeerConfiguration peer(filled(2), std::span<const uint8_t>(psk), "1.2.3.4:5", {"::/0"}, 3);
    psk.assign(32, 0);
    EXPECT_EQ(span(peer.presharedKey()), filled(5));
    BTPeerConfiguration copy = peer;
    peer.setPresharedKey(std::nullopt);
    EXPECT_FALSE(peer.hasPresharedKey());
    EXPECT_EQ(span(copy.presharedKey()), filled(5));
    auto tunnel = BTTunnelConfiguration::initWithPrivateKey(filled(1), 0, {copy});
    EXPECT_EQ(span(tunnel->privateKey()), filled(1));
    EXPECT_EQ(tunnel->peers()[0].endpoint(), "1.2.3.4:5");
}

}  // namespace
