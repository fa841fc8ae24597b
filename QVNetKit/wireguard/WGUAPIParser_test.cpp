#include "WGUAPIParser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>

#include "BTConfigParser.h"
#include "BTKeyPair.h"
#include "WGConstants.h"
#include "WGNoiseTunnel.h"
#include "WGSecureBuffer.h"
#include "WireGuardTestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string hex(const Bytes& b) { return WGDataUtils::toHex(b.data(), b.size()); }
std::string b64(const Bytes& b) { return WGDataUtils::toBase64(b.data(), b.size()); }
Bytes filled(uint8_t v) { return Bytes(32, v); }
Bytes fd00_1() {
    Bytes a(16, 0);
    a[0] = 0xfd;
    a[15] = 1;
    return a;
}
std::string reEscape(const std::string& text) {
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\/])"), R"(\$&)");
}
Bytes secret(const std::shared_ptr<const WGSecureBuffer>& s) { return s ? s->copyData() : Bytes{}; }

// ---- set requests -----------------------------------------------------------

TEST(WGUAPIParser, ReadsAFullSetRequest) {
    const std::string request =
        "set=1\n"
        "private_key=" +
        hex(filled(1)) +
        "\n"
        "listen_port=51820\n"
        "fwmark=4660\n"
        "replace_peers=true\n"
        "public_key=" +
        hex(filled(2)) +
        "\n"
        "preshared_key=" +
        hex(filled(3)) +
        "\n"
        "endpoint=[fd00::1]:51820\n"
        "replace_allowed_ips=true\n"
        "allowed_ip=10.0.0.0/8\n"
        "allowed_ip=fd00::/64\n"
        "persistent_keepalive_interval=25\n"
        "protocol_version=1\n"
        "public_key=" +
        hex(filled(4)) +
        "\n"
        "remove=true\n"
        "\n";
    const auto cmd = WGUAPIParser::parseSetCommand(request);
    ASSERT_TRUE(cmd);
    EXPECT_EQ(secret(cmd->privateKey), filled(1));
    EXPECT_EQ(cmd->listenPort, 51820);
    EXPECT_EQ(cmd->fwmark, 4660u);
    EXPECT_TRUE(cmd->replacePeers);
    ASSERT_EQ(cmd->peers.size(), 2u);
    const auto& p = cmd->peers[0];
    EXPECT_EQ(p.publicKey, filled(2));
    EXPECT_EQ(secret(p.presharedKey), filled(3));
    EXPECT_EQ(p.endpoint, "[fd00::1]:51820");
    EXPECT_TRUE(p.replaceAllowedIPs);
    EXPECT_EQ(p.allowedIPs, (std::vector<std::string>{"10.0.0.0/8", "fd00::/64"}));
    EXPECT_EQ(p.persistentKeepalive, 25);
    EXPECT_FALSE(p.remove);
    EXPECT_EQ(cmd->peers[1].publicKey, filled(4));
    EXPECT_TRUE(cmd->peers[1].remove);
    EXPECT_FALSE(cmd->peers[1].presharedKey);
    EXPECT_FALSE(cmd->peers[1].endpoint);
    EXPECT_FALSE(cmd->peers[1].persistentKeepalive);
}

TEST(WGUAPIParser, EmptyRequestChangesNothing) {
    for (const char* request : {"", "\n", "set=1\n\n", "no equals sign\n"}) {
        const auto cmd = WGUAPIParser::parseSetCommand(request);
        ASSERT_TRUE(cmd) << request;
        EXPECT_FALSE(cmd->privateKey);
        EXPECT_FALSE(cmd->listenPort);
        EXPECT_FALSE(cmd->fwmark);
        EXPECT_FALSE(cmd->replacePeers);
        EXPECT_TRUE(cmd->peers.empty());
    }
}

TEST(WGUAPIParser, RefusedRequests) {
    const std::string pk = "public_key=" + hex(filled(2)) + "\n";
    const std::string refused[] = {
        "endpoint=1.2.3.4:51820\n" + pk,  // a peer key before any peer
        "preshared_key=" + hex(filled(3)) + "\n",
        "allowed_ip=10.0.0.0/8\n",
        "persistent_keepalive_interval=5\n",
        "remove=true\n",
        "replace_allowed_ips=true\n",
        "listen_port=70000\n",
        "listen_port=-1\n",
        "listen_port=99999999999999999999999\n",
        pk + "persistent_keepalive_interval=65536\n",
        pk + "persistent_keepalive_interval=-1\n",
        "protocol_version=2\n",
        "protocol_version=1 \n",
        "private_key=" + hex(filled(1)).substr(2) + "\n",  // 31 bytes
        "private_key=" + hex(filled(1)) + "00\n",          // 33 bytes
        "private_key=" + std::string(64, 'g') + "\n",
        "private_key=\n",
        "public_key=" + hex(filled(2)).substr(1) + "\n",  // odd length
        "public_key=" + b64(filled(2)) + "\n",            // base64 is not this format's
        pk + "preshared_key=xyz\n",
        pk + "preshared_key=" + hex(filled(3)) + " \n",
    };
    for (const auto& r : refused) EXPECT_FALSE(WGUAPIParser::parseSetCommand(r)) << r;
    std::string huge(WGUAPIParser::kMaxRequestBytes + 1, '\n');
    EXPECT_FALSE(WGUAPIParser::parseSetCommand(huge));
}

TEST(WGUAPIParser, ValuesAreReadAsWritten) {
    struct Case {
        std::string line;
        std::optional<uint16_t> port;
        std::optional<uint32_t> fwmark;
        bool replacePeers;
    };
    const Case cases[] = {
        {"listen_port=abc", 0, std::nullopt, false},
        {"listen_port= 42x", 42, std::nullopt, false},
        {"listen_port=+7", 7, std::nullopt, false},
        {"listen_port=65535", 65535, std::nullopt, false},
        {"fwmark=0", std::nullopt, 0u, false},
        {"fwmark=4294967295", std::nullopt, 4294967295u, false},
        {"fwmark=99999999999999999999", std::nullopt, 4294967295u, false},
        {"replace_peers=TRUE", std::nullopt, std::nullopt, false},
        {"replace_peers=true ", std::nullopt, std::nullopt, false},
        {"replace_peers=true", std::nullopt, std::nullopt, true},
        {"unknown_key=whatever", std::nullopt, std::nullopt, false},
        {" listen_port=5", std::nullopt, std::nullopt, false},  // keys are not trimmed
    };
    for (const auto& c : cases) {
        const auto cmd = WGUAPIParser::parseSetCommand(c.line + "\n\n");
        ASSERT_TRUE(cmd) << c.line;
        EXPECT_EQ(cmd->listenPort, c.port) << c.line;
        EXPECT_EQ(cmd->fwmark, c.fwmark) << c.line;
        EXPECT_EQ(cmd->replacePeers, c.replacePeers) << c.line;
    }
}

TEST(WGUAPIParser, PeerLinesGoToTheLatestPublicKey) {
    const std::string request = "public_key=" + hex(filled(2)) + "\nallowed_ip=1.0.0.0/8\n" +
                                "public_key=" + hex(filled(3)) + "\nallowed_ip=2.0.0.0/8\n" +
                                "allowed_ip=3.0.0.0/8\nendpoint=1.2.3.4:51820\n" +
                                "public_key=" + hex(filled(2)) + "\n\n";
    const auto cmd = WGUAPIParser::parseSetCommand(request);
    ASSERT_TRUE(cmd);
    ASSERT_EQ(cmd->peers.size(), 3u);
    EXPECT_EQ(cmd->peers[0].allowedIPs, std::vector<std::string>{"1.0.0.0/8"});
    EXPECT_EQ(cmd->peers[1].allowedIPs, (std::vector<std::string>{"2.0.0.0/8", "3.0.0.0/8"}));
    EXPECT_EQ(cmd->peers[1].endpoint, "1.2.3.4:51820");
    EXPECT_EQ(cmd->peers[2].publicKey, filled(2));
    EXPECT_TRUE(cmd->peers[2].allowedIPs.empty());
}

// ---- get answers ----------------------------------------------------------

struct TunnelPair {
    std::shared_ptr<const WGSecureBuffer> privA, privB;
    Bytes pubA, pubB;
    std::unique_ptr<WGNoiseTunnel> a, b;

    TunnelPair() {
        privA = WGX25519::generatePrivateKey();
        privB = WGX25519::generatePrivateKey();
        pubA = WGX25519::publicKeyFromSecureBuffer(*privA);
        pubB = WGX25519::publicKeyFromSecureBuffer(*privB);
        a = WGNoiseTunnel::create(privA, pubA, pubB, nullptr, 0, 1, nullptr);
        b = WGNoiseTunnel::create(privB, pubB, pubA, nullptr, 0, 2, nullptr);
    }

    // A completes a handshake with B, then sends one packet of `length`
    // bytes that B decrypts.
    void handshakeAndSend(size_t length) {
        Bytes buf(2048), out(2048);
        auto init = a->startHandshake(buf.data(), buf.size());
        ASSERT_EQ(init.type(), WGTunnResult::typeWriteToNetwork);
        auto resp = b->decapsulate(std::nullopt, init.data()->data(), init.data()->size(),
                                   out.data(), out.size());
        ASSERT_EQ(resp.type(), WGTunnResult::typeWriteToNetwork);
        (void)a->decapsulate(std::nullopt, resp.data()->data(), resp.data()->size(), buf.data(),
                             buf.size());
        ASSERT_GE(a->timeSinceLastHandshake(), 0);
        // An IPv4 header with the right total length, then zeros.
        Bytes packet(length, 0);
        packet[0] = 0x45;
        packet[2] = static_cast<uint8_t>(length >> 8);
        packet[3] = static_cast<uint8_t>(length);
        auto sealed = a->encapsulate(packet.data(), packet.size(), buf.data(), buf.size());
        ASSERT_EQ(sealed.type(), WGTunnResult::typeWriteToNetwork);
        auto opened = b->decapsulate(std::nullopt, sealed.data()->data(), sealed.data()->size(),
                                     out.data(), out.size());
        ASSERT_EQ(opened.type(), WGTunnResult::typeWriteToTunnelV4);
    }
};

TEST(WGUAPIParser, GetAnswerOfAnEmptyInterface) {
    EXPECT_EQ(WGUAPIParser::formatGetResponseWithPrivateKey(nullptr, nullptr, 0, 0, {}),
              "errno=0\n");
}

TEST(WGUAPIParser, GetAnswerListsInterfaceAndPeers) {
    TunnelPair pair;
    const auto psk = std::make_shared<const WGSecureBuffer>(filled(9).data(), 32);
    auto fresh =
        WGPeerState::initWithTunnel(std::move(pair.b), pair.pubA, std::nullopt, 0, nullptr);
    auto quiet =
        WGPeerState::initWithTunnel(std::move(pair.a), pair.pubB, "10.1.1.1:51820", 25, psk);
    ASSERT_TRUE(fresh && quiet);
    quiet->allowedIPs().push_back({{10, 0, 0, 0}, 8});
    quiet->allowedIPs().push_back({fd00_1(), 128});
    const std::string text = WGUAPIParser::formatGetResponseWithPrivateKey(
        pair.privA.get(), &pair.pubA, 51820, 7, {quiet, fresh});
    const std::string expected = "private_key=" + hex(pair.privA->copyData()) + "\n" +
                                 "listen_port=51820\n"
                                 "fwmark=7\n"
                                 "public_key=" +
                                 hex(pair.pubB) + "\n" + "preshared_key=" + hex(filled(9)) + "\n" +
                                 "endpoint=10.1.1.1:51820\n"
                                 "allowed_ip=10.0.0.0/8\n"
                                 "allowed_ip=fd00:0:0:0:0:0:0:1/128\n"
                                 "persistent_keepalive_interval=25\n"
                                 "tx_bytes=0\n"
                                 "rx_bytes=0\n"
                                 "protocol_version=1\n"
                                 "public_key=" +
                                 hex(pair.pubA) + "\n" +
                                 "persistent_keepalive_interval=0\n"
                                 "tx_bytes=0\n"
                                 "rx_bytes=0\n"
                                 "protocol_version=1\n"
                                 "errno=0\n";
    EXPECT_EQ(text, expected);
}

TEST(WGUAPIParser, GetAnswerCarriesHandshakeTimeAndCounters) {
    TunnelPair pair;
    ASSERT_NO_FATAL_FAILURE(pair.handshakeAndSend(100));
    auto peer = WGPeerState::initWithTunnel(std::move(pair.a), pair.pubB, std::nullopt, 0, nullptr);
    const auto before = std::chrono::system_clock::now();
    const std::string text =
        WGUAPIParser::formatGetResponseWithPrivateKey(nullptr, nullptr, 0, 0, {peer});
    const auto after = std::chrono::system_clock::now();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        text, m,
        std::regex("persistent_keepalive_interval=0\nlast_handshake_time_sec=(\\d+)\n"
                   "last_handshake_time_nsec=(\\d+)\ntx_bytes=100\nrx_bytes=(\\d+)\n"
                   "protocol_version=1\nerrno=0\n$")))
        << text;
    const long long sec = std::stoll(m[1]);
    const long long nsec = std::stoll(m[2]);
    EXPECT_LT(nsec, 1000000000LL);
    EXPECT_EQ(std::stoull(m[3]), peer->rxBytes());
    // The handshake happened before the answer was written, and not long
    // before the test began.
    const auto when = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(sec) + std::chrono::nanoseconds(nsec)));
    EXPECT_LE(when, after);
    EXPECT_GE(when, before - std::chrono::hours(1));
}

TEST(WGUAPIParser, FormatAddress) {
    struct Case {
        Bytes address;
        const char* text;
    };
    Bytes fd00(16, 0);
    fd00[0] = 0xfd;
    fd00[15] = 1;
    Bytes all(16, 0xff);
    Bytes mixed{0x20, 0x01, 0x0d, 0xb8, 0, 0x0a, 0, 0, 0, 0, 0xab, 0xcd, 0x12, 0x34, 0, 0};
    const Case cases[] = {
        {{1, 2, 3, 4}, "1.2.3.4"},
        {{0, 0, 0, 0}, "0.0.0.0"},
        {{255, 255, 255, 255}, "255.255.255.255"},
        {fd00, "fd00:0:0:0:0:0:0:1"},
        {Bytes(16, 0), "0:0:0:0:0:0:0:0"},
        {all, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
        {mixed, "2001:db8:a:0:0:abcd:1234:0"},
        {{}, ""},
        {{1, 2, 3}, ""},
        {Bytes(15, 1), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(WGUAPIParser::formatAddress(c.address), c.text);
    EXPECT_EQ(WGUAPIParser::formatIPv6(Bytes{1, 2, 3, 4}), "");
}

TEST(WGPeerState, RecordBasics) {
    TunnelPair pair;
    auto peer = WGPeerState::initWithTunnel(std::move(pair.a), pair.pubB, "1.2.3.4:5", 9, nullptr);
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->publicKey(), pair.pubB);
    EXPECT_EQ(peer->endpoint(), "1.2.3.4:5");
    EXPECT_EQ(peer->persistentKeepalive(), 9);
    EXPECT_TRUE(peer->allowedIPs().empty());
    EXPECT_FALSE(peer->lastHandshakeTime());
    EXPECT_EQ(peer->txBytes(), 0u);
    ASSERT_NE(peer->scratchBuffer(), nullptr);
    const Bytes zeros(WGPeerState::kScratchBufferSize, 0);
    EXPECT_EQ(0, std::memcmp(peer->scratchBuffer(), zeros.data(), zeros.size()));
    std::lock_guard<std::mutex> hold(peer->lock());
}

// ---- against wireguard-tools' wg over a configuration socket ---------------

// Records every set request; answers get with `getAnswer`.
struct FakeInterface {
    std::mutex m;
    std::vector<std::string> sets;
    std::string getAnswer = "errno=0\n";

    std::string handle(const std::string& request) {
        std::lock_guard<std::mutex> hold(m);
        if (request.rfind("get=1\n", 0) == 0) return getAnswer + "\n";
        if (request.rfind("set=1\n", 0) == 0) {
            sets.push_back(request);
            return WGUAPIParser::parseSetCommand(request) ? "errno=0\n\n" : "errno=22\n\n";
        }
        return "errno=22\n\n";
    }
    std::string lastSet() {
        std::lock_guard<std::mutex> hold(m);
        return sets.empty() ? "" : sets.back();
    }
};

class WGUAPIWithWg : public ::testing::Test {
protected:
    void SetUp() override {
        if (!wgtest::wgAvailable()) GTEST_SKIP() << "wireguard-tools not installed";
        server_ = std::make_unique<wgtest::UAPIServer>(
            [this](const std::string& r) { return iface_.handle(r); });
        if (!server_->ready()) GTEST_SKIP() << "no configuration socket directory";
    }
    std::optional<std::string> wg(std::vector<std::string> args) {
        args.insert(args.begin(), "wg");
        return wgtest::run(args, "", errors_.file("wg.err"));
    }
    std::string wgErrors() { return wgtest::readFile(errors_.file("wg.err")); }

    FakeInterface iface_;
    std::unique_ptr<wgtest::UAPIServer> server_;
    wgtest::TempDir errors_;
};

TEST_F(WGUAPIWithWg, WgShowReadsTheGetAnswer) {
    TunnelPair pair;
    ASSERT_NO_FATAL_FAILURE(pair.handshakeAndSend(200));
    const auto psk = std::make_shared<const WGSecureBuffer>(filled(9).data(), 32);
    auto active =
        WGPeerState::initWithTunnel(std::move(pair.a), pair.pubB, "[fd00::9]:51821", 25, psk);
    active->allowedIPs().push_back({{10, 0, 0, 0}, 8});
    active->allowedIPs().push_back({fd00_1(), 128});
    TunnelPair unused;
    auto idle =
        WGPeerState::initWithTunnel(std::move(unused.b), filled(0x42), "192.0.2.1:1", 0, nullptr);
    const auto privKey = std::make_shared<const WGSecureBuffer>(filled(0x11).data(), 32);
    const Bytes pubKey = WGX25519::publicKeyFromSecureBuffer(*privKey);
    iface_.getAnswer = WGUAPIParser::formatGetResponseWithPrivateKey(privKey.get(), &pubKey, 51820,
                                                                     0x1234, {active, idle});

    const auto dump = wg({"show", server_->name(), "dump"});
    ASSERT_TRUE(dump) << wgErrors();
    std::vector<std::string> lines;
    std::stringstream in(*dump);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 3u) << *dump;
    EXPECT_EQ(lines[0], b64(filled(0x11)) + "\t" + b64(pubKey) + "\t51820\t0x1234");
    std::smatch m;
    const std::string peer1 = reEscape(b64(pair.pubB)) + "\t" + reEscape(b64(filled(9))) +
                              "\t\\[fd00::9\\]:51821\t10.0.0.0/8,fd00::1/128\t(\\d+)\t" +
                              std::to_string(active->rxBytes()) + "\t200\t25";
    ASSERT_TRUE(std::regex_match(lines[1], m, std::regex(peer1))) << lines[1];
    const auto handshake =
        std::chrono::system_clock::time_point(std::chrono::seconds(std::stoll(m[1])));
    EXPECT_LE(handshake, std::chrono::system_clock::now());
    EXPECT_EQ(lines[2], b64(filled(0x42)) + "\t(none)\t192.0.2.1:1\t(none)\t0\t0\t0\toff");

    // showconf gives the same interface back in configuration form, which
    // the wg-quick reader takes.
    const auto conf = wg({"showconf", server_->name()});
    ASSERT_TRUE(conf) << wgErrors();
    auto config = BTConfigParser::parseWGQuickConfig(*conf);
    ASSERT_TRUE(config) << *conf;
    EXPECT_EQ(Bytes(config->privateKey().begin(), config->privateKey().end()), filled(0x11));
    EXPECT_EQ(config->listenPort(), 51820);
    ASSERT_EQ(config->peers().size(), 2u);
    EXPECT_EQ(config->peers()[0].publicKey(), pair.pubB);
    EXPECT_EQ(config->peers()[0].endpoint(), "[fd00::9]:51821");
    EXPECT_EQ(config->peers()[0].allowedIPs(),
              (std::vector<std::string>{"10.0.0.0/8", "fd00::1/128"}));
    EXPECT_EQ(config->peers()[0].persistentKeepalive(), 25);
    EXPECT_FALSE(config->peers()[1].hasPresharedKey());
}

TEST_F(WGUAPIWithWg, WgSetRequestsParse) {
    wgtest::TempDir dir;
    const std::string keyFile = dir.file("key");
    const std::string pskFile = dir.file("psk");
    {
        std::ofstream(keyFile) << b64(filled(0x11)) << "\n";
        std::ofstream(pskFile) << b64(filled(0x33)) << "\n";
    }
    ASSERT_TRUE(wg({"set",
                    server_->name(),
                    "private-key",
                    keyFile,
                    "listen-port",
                    "51820",
                    "fwmark",
                    "0x10",
                    "peer",
                    b64(filled(0x22)),
                    "preshared-key",
                    pskFile,
                    "endpoint",
                    "[fd00::1]:51820",
                    "allowed-ips",
                    "10.0.0.0/8,fd00::/64",
                    "persistent-keepalive",
                    "25",
                    "peer",
                    b64(filled(0x44)),
                    "remove"}))
        << wgErrors();
    auto cmd = WGUAPIParser::parseSetCommand(iface_.lastSet());
    ASSERT_TRUE(cmd) << iface_.lastSet();
    EXPECT_EQ(secret(cmd->privateKey), filled(0x11));
    EXPECT_EQ(cmd->listenPort, 51820);
    EXPECT_EQ(cmd->fwmark, 16u);
    EXPECT_FALSE(cmd->replacePeers);
    ASSERT_EQ(cmd->peers.size(), 2u);
    const auto& p = cmd->peers[0];
    EXPECT_EQ(p.publicKey, filled(0x22));
    EXPECT_EQ(secret(p.presharedKey), filled(0x33));
    EXPECT_EQ(p.endpoint, "[fd00::1]:51820");
    EXPECT_TRUE(p.replaceAllowedIPs);
    EXPECT_EQ(p.allowedIPs, (std::vector<std::string>{"10.0.0.0/8", "fd00::/64"}));
    EXPECT_EQ(p.persistentKeepalive, 25);
    EXPECT_FALSE(p.remove);
    EXPECT_EQ(cmd->peers[1].publicKey, filled(0x44));
    EXPECT_TRUE(cmd->peers[1].remove);

    // wg's "off" arrives as interval 0.
    ASSERT_TRUE(
        wg({"set", server_->name(), "peer", b64(filled(0x22)), "persistent-keepalive", "off"}))
        << wgErrors();
    cmd = WGUAPIParser::parseSetCommand(iface_.lastSet());
    ASSERT_TRUE(cmd);
    EXPECT_EQ(cmd->peers.at(0).persistentKeepalive, 0);
}

// wg's own configuration reader and the wg-quick reader agree on a text.
TEST_F(WGUAPIWithWg, SetconfAgreesWithTheWgQuickReader) {
    const std::string priv = wgtest::wgGenkey();
    const std::string pub1 = *wgtest::wgPubkey(wgtest::wgGenkey());
    const std::string pub2 = *wgtest::wgPubkey(wgtest::wgGenkey());
    const std::string psk = wgtest::wgGenpsk();
    const std::string text =
        "[Interface]\n"
        "PrivateKey = " +
        priv +
        "\n"
        "ListenPort = 41414\n"
        "\n"
        "[Peer]\n"
        "PublicKey = " +
        pub1 +
        "\n"
        "PresharedKey = " +
        psk +
        "\n"
        "Endpoint = 198.51.100.7:51820\n"
        "AllowedIPs = 10.1.0.0/16, fd01::/48\n"
        "AllowedIPs = 10.2.0.0/16\n"
        "PersistentKeepalive = 15\n"
        "\n"
        "[Peer]\n"
        "PublicKey = " +
        pub2 +
        "\n"
        "AllowedIPs = 0.0.0.0/0\n";
    wgtest::TempDir dir;
    const std::string path = dir.file("wg.conf");
    std::ofstream(path) << text;
    ASSERT_TRUE(wg({"setconf", server_->name(), path})) << wgErrors();
    const auto cmd = WGUAPIParser::parseSetCommand(iface_.lastSet());
    ASSERT_TRUE(cmd) << iface_.lastSet();
    const auto config = BTConfigParser::parseWGQuickConfig(text);
    ASSERT_TRUE(config);

    EXPECT_TRUE(cmd->replacePeers);
    EXPECT_EQ(secret(cmd->privateKey),
              Bytes(config->privateKey().begin(), config->privateKey().end()));
    EXPECT_EQ(cmd->listenPort, config->listenPort());
    ASSERT_EQ(cmd->peers.size(), config->peers().size());
    for (size_t i = 0; i < cmd->peers.size(); ++i) {
        const auto& fromWg = cmd->peers[i];
        const auto& ours = config->peers()[i];
        EXPECT_EQ(fromWg.publicKey, ours.publicKey());
        EXPECT_EQ(secret(fromWg.presharedKey),
                  Bytes(ours.presharedKey().begin(), ours.presharedKey().end()));
        EXPECT_EQ(fromWg.endpoint, ours.endpoint());
        EXPECT_EQ(fromWg.allowedIPs, ours.allowedIPs());
        EXPECT_EQ(fromWg.persistentKeepalive.value_or(0), ours.persistentKeepalive());
    }
}

}  // namespace
