// The classic Shadowsocks adapter socket and UDP adapter, driven the way the
// tunnel and the UDP relay drive them (factory, prepared socket, internal
// socket, open, start, then reads and writes), against shadowsocks-libev's
// ss-server for every method it offers, with simple-obfs's obfs-server in
// front of it, and over a transport that only records, where the test plays
// the server byte by byte.

#include "QVSSRAdapterSocket.h"

#include <gtest/gtest.h>

#include <cstring>

#include "QVFailAdapterSocket.h"
#include "QVSS2022AdapterSocket.h"
#include "QVSS2022UDPAdapter.h"
#include "QVSSRAdapterFactory.h"
#include "QVSSRUDPAdapter.h"
#include "QVTransportStack.h"
#include "QVUDPOverTCPAdapter.h"
#include "ss_adapter_test_peers.h"
#include "ss_peer_test_support.h"
#include "ss_test_bytes.h"
#include "ssr_test_server.h"

namespace {

using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;
using upstreamtest::waitUntil;

constexpr const char* kPassword = "adapter-pass";

std::shared_ptr<QVSSRAdapterFactory> policy(
    uint16_t port, const std::string& method, const std::string& password = kPassword,
    const std::string& obfs = "", const std::string& obfsParam = "",
    const QVPolicyTransferOptions& options = QVPolicyTransferOptions()) {
    auto factory = QVSSRAdapterFactory::initHost("127.0.0.1", port, method, password, "", "", obfs,
                                                 obfsParam, options);
    factory->name = "SS";
    return factory;
}

// What the tunnel does before it opens a leg.
std::function<std::shared_ptr<QVAdapterSocket>()> legsOf(
    const std::shared_ptr<QVAdapterFactory>& factory) {
    return [factory] { return factory->prepareAdapterSocket(factory->getAdapterSocket()); };
}

class SSServerThroughAdapter : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        if (!sspeer::programAvailable("ss-server")) GTEST_SKIP() << "ss-server not installed";
    }
};

}  // namespace

TEST_P(SSServerThroughAdapter, HundredTransfersAndFiftyDatagrams) {
    sockettest::TCPServer echo(sockettest::TCPServer::echo);
    upstreamtest::UDPEchoPeer udpEcho;
    sstestpeer::SSServer server(GetParam(), kPassword);
    ASSERT_TRUE(server.ready()) << server.log();
    // Upper case reaches the same method.
    std::string method = GetParam();
    method[0] = char(std::toupper(static_cast<unsigned char>(method[0])));
    auto factory = policy(server.port(), method);

    auto adapter = factory->getUDPAdapter();
    ASSERT_TRUE(adapter);
    auto receiver = std::make_shared<upstreamtest::UDPReceiver>();
    adapter->setDelegate(receiver);
    // rc4 has no IV: ss-server's replay filter passes only its first datagram
    // (before any connection), so datagrams go first.
    const int count = std::string(GetParam()) == "rc4" ? 1 : 50;
    EXPECT_EQ(upstreamtest::exchangeDatagrams(adapter, receiver, "127.0.0.1", 40001, "127.0.0.1",
                                              udpEcho.port(), count),
              count)
        << server.log();
    EXPECT_EQ(upstreamtest::runTransfers(legsOf(factory), "127.0.0.1", echo.port()), 100)
        << server.log();
    EXPECT_FALSE(factory->UDPFail());
}

INSTANTIATE_TEST_SUITE_P(Methods, SSServerThroughAdapter,
                         ::testing::ValuesIn(sspeer::kServerMethods), sspeer::methodTestName);

// An AEAD reply under another key cannot open: the leg closes and hands
// nothing up; the server, for its part, never dials the target.
TEST(SSAdapterFailures, WrongPasswordClosesWithNothingDelivered) {
    if (!sspeer::programAvailable("ss-server")) GTEST_SKIP() << "ss-server not installed";
    sockettest::TCPServer echo(sockettest::TCPServer::echo);
    sstestpeer::SSServer server("aes-256-gcm", kPassword);
    ASSERT_TRUE(server.ready());
    auto factory = policy(server.port(), "aes-256-gcm", "not-the-password");
    auto leg = std::make_shared<upstreamtest::TransferLeg>(upstreamtest::randomBytes(4096, 7));
    leg->start(legsOf(factory)(), adaptertest::sessionTo("127.0.0.1", echo.port()));
    EXPECT_FALSE(leg->waitDone(milliseconds(3000)));
    EXPECT_EQ(echo.accepted(), 0);
}

// simple-obfs in front of ss-server: the adapter's obfuscation must be
// accepted by obfs-server, and its answers stripped, in both modes.
class SimpleObfsThroughAdapter : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        if (!sspeer::programAvailable("ss-server") || !sspeer::programAvailable("obfs-server"))
            GTEST_SKIP() << "ss-server or obfs-server not installed";
    }
};

TEST_P(SimpleObfsThroughAdapter, HundredTransfers) {
    sockettest::TCPServer echo(sockettest::TCPServer::echo);
    sstestpeer::SSServer server("chacha20-ietf-poly1305", kPassword);
    ASSERT_TRUE(server.ready()) << server.log();
    sstestpeer::ObfsServer obfs(GetParam(), server.port());
    ASSERT_TRUE(obfs.ready()) << obfs.log();
    for (const char* method : {"chacha20-ietf-poly1305"}) {
        auto factory = policy(obfs.port(), method, kPassword, GetParam(), "www.example.test");
        EXPECT_EQ(upstreamtest::runTransfers(legsOf(factory), "127.0.0.1", echo.port()), 100)
            << obfs.log() << server.log();
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, SimpleObfsThroughAdapter, ::testing::Values("http", "tls"),
                         sspeer::methodTestName);

// ---- Over a transport that only records -----------------------------------------

namespace {

using Leg = upstreamtest::ScriptedLeg<QVSSRAdapterSocket>;

std::shared_ptr<QVSSRAdapterSocket> classic(const std::string& method,
                                            const std::string& protocol = "",
                                            const std::string& obfs = "",
                                            const std::string& obfsParam = "") {
    return QVSSRAdapterSocket::initHost("192.0.2.1", 8388, method, kPassword, protocol, "", obfs,
                                        obfsParam, false, nullptr);
}

bool started(Leg& leg) {
    leg.adapter->startAdapter();
    return waitUntil([&] { return leg.owner->readies() > 0; }, milliseconds(5000));
}

// The server's side of one AEAD direction, by the cipher layer itself.
struct AeadPeer {
    std::unique_ptr<aead_cipher> cipher;
    aead_ctx open, seal;
    explicit AeadPeer(const char* method) : cipher(aead_cipher_for_name(kPassword, method)) {
        aead_ctx_init(cipher.get(), &open, 0);
        aead_ctx_init(cipher.get(), &seal, 1);
    }
    // The opened payload and its chunk sizes, one whole chunk at a time.
    bool read(const Bytes& wire, Bytes* plain, std::vector<size_t>* chunks) {
        buffer out;
        size_t at = 0;
        while (at < wire.size()) {
            const size_t before = out.len;
            size_t take = std::min<size_t>(wire.size() - at,
                                           (at == 0 ? cipher->key_len : 0) + 18 + 16383 + 16);
            int rc = aead_decrypt_stream_into(&open, wire.data() + at, take, &out, 0);
            if (rc != 0) return false;
            at += take;
            chunks->push_back(out.len - before);
        }
        plain->assign(out.data, out.data + out.len);
        return true;
    }
    Bytes sealed(const Bytes& plain) {
        Bytes wire;
        for (size_t off = 0; off < plain.size(); off += 16383) {
            size_t n = std::min<size_t>(16383, plain.size() - off), len = 0;
            size_t at = wire.size();
            wire.resize(at + aead_chunk_sealed_size(&seal, n));
            aead_chunk_seal(&seal, plain.data() + off, n, wire.data() + at, &len);
            wire.resize(at + len);
        }
        return wire;
    }
};

}  // namespace

TEST(SSAdapterFraming, MethodNoneSendsTheTargetAndPayloadUnchanged) {
    Leg leg(classic("none"), "example.com", 443);  // an 11-character name
    ASSERT_TRUE(started(leg));
    leg.adapter->write({'h', 'i'});
    const Bytes expected = {0x03, 0x0B, 'e', 'x', 'a',  'm',  'p', 'l', 'e',
                            '.',  'c',  'o', 'm', 0x01, 0xBB, 'h', 'i'};
    EXPECT_EQ(leg.written(), expected);
    // The target goes only in front of the first write.
    leg.adapter->write({'!'});
    EXPECT_EQ(leg.written(), Bytes{'!'});
}

TEST(SSAdapterFraming, FirstWriteOfTwentyThousandBytesIsTwoChunksWithOneSalt) {
    Leg leg(classic("AES-128-GCM"), "127.0.0.1", 80);
    ASSERT_TRUE(leg.adapter->isAEAD());
    ASSERT_TRUE(started(leg));
    const Bytes payload = sstest::pattern(20000, 5);
    leg.adapter->write(payload);
    Bytes wire = leg.written();
    EXPECT_EQ(wire.size(), 16 + 2 * 34 + 7 + 20000u);
    AeadPeer server("aes-128-gcm");
    Bytes plain;
    std::vector<size_t> chunks;
    ASSERT_TRUE(server.read(wire, &plain, &chunks));
    EXPECT_EQ(chunks, (std::vector<size_t>{16383, 3624}));
    EXPECT_EQ(Bytes(plain.begin(), plain.begin() + 7), (Bytes{1, 127, 0, 0, 1, 0, 80}));
    EXPECT_EQ(Bytes(plain.begin() + 7, plain.end()), payload);
    // A first write with no payload still carries the target.
    Leg empty(classic("aes-128-gcm"), "127.0.0.1", 80);
    ASSERT_TRUE(started(empty));
    empty.adapter->write({});
    EXPECT_EQ(empty.written().size(), 16 + 34 + 7u);
}

TEST(SSAdapterFraming, RepliesOpenAcrossReadsAndFailOnATamperedTag) {
    Leg leg(classic("chacha20-ietf-poly1305"), "127.0.0.1", 80);
    ASSERT_TRUE(started(leg));
    AeadPeer server("chacha20-ietf-poly1305");
    const Bytes reply = sstest::pattern(40000, 9);
    // The salt goes in front of the first chunk.
    const Bytes salted = server.sealed(reply);
    // Salt and the first length block only: nothing yet, nothing closed.
    leg.reply(Bytes(salted.begin(), salted.begin() + 32 + 10));
    // The rest but the last 5 bytes (a truncated last chunk): the complete
    // chunks arrive in one read.
    leg.reply(Bytes(salted.begin() + 42, salted.end() - 5));
    ASSERT_TRUE(waitUntil([&] { return leg.owner->reads() == 1; }, milliseconds(5000)));
    EXPECT_EQ(leg.owner->received().size(), 2 * 16383u);
    EXPECT_FALSE(leg.closed());
    leg.reply(Bytes(salted.end() - 5, salted.end()));
    ASSERT_TRUE(waitUntil([&] { return leg.owner->reads() == 2; }, milliseconds(5000)));
    EXPECT_EQ(leg.owner->received(), std::string(reply.begin(), reply.end()));

    // A tampered tag closes the leg and hands nothing up.
    Bytes bad = server.sealed(Bytes(100, 0x41));
    bad.back() ^= 1;
    leg.reply(bad);
    ASSERT_TRUE(waitUntil([&] { return leg.closed(); }, milliseconds(5000)));
    EXPECT_EQ(leg.owner->reads(), 2);
}

TEST(SSAdapterFraming, PayloadWriteCompletionsReachTheOwnerAndSendBacksDoNot) {
    Leg leg(classic("aes-256-gcm"), "127.0.0.1", 80);
    ASSERT_TRUE(started(leg));
    leg.adapter->didWriteTag(QVSSRAdapterSocket::kSendBackTag, leg.transport.get());
    leg.adapter->didWriteTag(QVSSRAdapterSocket::kPayloadTag, leg.transport.get());
    EXPECT_TRUE(waitUntil([&] { return leg.owner->writes() == 1; }, milliseconds(5000)));
    EXPECT_EQ(leg.owner->writes(), 1);
}

TEST(SSAdapterFraming, MembersAreSetUpOnlyWhereTheyApply) {
    struct Case {
        const char* method;
        const char* protocol;
        const char* obfs;
        bool protocolMember, obfsMember, simpleObfs;
    };
    const Case cases[] = {
        {"aes-128-cfb", "origin", "plain", false, false, false},
        {"aes-128-cfb", "AUTH_CHAIN_A", "http_simple", true, true, false},
        {"aes-128-gcm", "auth_chain_a", "tls1.2_ticket_auth", false, false, false},
        {"aes-128-gcm", "", "HTTP", false, false, true},
        {"none", "auth_aes128_md5", "tls", true, false, true},
        {"aes-128-cfb", "auth_unknown", "obfs_unknown", false, false, false},
    };
    for (const auto& c : cases) {
        auto s = classic(c.method, c.protocol, c.obfs);
        EXPECT_EQ(s->hasProtocolMember(), c.protocolMember) << c.method << " " << c.protocol;
        EXPECT_EQ(s->hasObfsMember(), c.obfsMember) << c.method << " " << c.obfs;
        EXPECT_EQ(s->hasSimpleObfs(), c.simpleObfs) << c.method << " " << c.obfs;
    }
}

// simple-obfs "http" around an AEAD stream: the request head in front of the
// first piece, and a reply head split across reads held until complete.
TEST(SSAdapterFraming, SimpleObfsHttpWrapsTheFirstPieceAndStripsTheReplyHeader) {
    Leg leg(classic("aes-128-gcm", "", "http", ""), "127.0.0.1", 80);
    ASSERT_TRUE(started(leg));
    leg.adapter->write({'x'});
    const Bytes wire = leg.written();
    const std::string text(wire.begin(), wire.end());
    EXPECT_EQ(text.rfind("GET / HTTP/1.1\r\nHost: ", 0), 0u) << text.substr(0, 40);
    EXPECT_NE(text.find(std::string("Host: ") + kSimpleObfsDefaultHost), std::string::npos);
    // The reply's header split across reads is held, then stripped.
    AeadPeer server("aes-128-gcm");
    const Bytes body = server.sealed({'o', 'k'});
    const std::string head = "HTTP/1.1 101 Switching Protocols\r\nServer: nginx\r\n\r\n";
    leg.replyText(head.substr(0, 20));
    leg.reply(Bytes(head.begin() + 20, head.end()));
    leg.reply(body);
    ASSERT_TRUE(waitUntil([&] { return leg.owner->received() == "ok"; }, milliseconds(5000)));
    EXPECT_FALSE(leg.closed());
}

// A ShadowsocksR policy (auth_chain_a over aes-128-cfb) through the adapter's
// pipeline: the server, built from the member's framing, reads the target
// and payload back out of what the adapter sent, and its reply, cut in two,
// comes out whole.
TEST(SSAdapterFraming, AuthChainAOverAStreamCipherAgainstAServerBuiltFromTheFraming) {
    Leg leg(
        QVSSRAdapterSocket::initHost("192.0.2.1", 8388, "aes-128-cfb", kPassword, "auth_chain_a",
                                     "77:user-secret", "plain", "", false, nullptr),
        "127.0.0.1", 80);
    ASSERT_TRUE(leg.adapter->hasProtocolMember());
    ASSERT_TRUE(started(leg));
    const Bytes payload = sstest::pattern(5000, 3);
    leg.adapter->write(payload);
    const Bytes wire = leg.written();

    enc_env env;
    enc_env_init(&env, kPassword, "aes-128-cfb");
    enc_ctx in, out;
    enc_ctx_setup(&env, &in, 0, nullptr);
    enc_ctx_setup(&env, &out, 1, nullptr);
    Bytes plain(wire.size());
    size_t n = 0;
    ASSERT_EQ(stream_decrypt_bytes(&env, &in, wire.data(), wire.size(), plain.data(), &n), 0);
    plain.resize(n);
    ssrtest::ChainServer server;
    server.key.assign(enc_env_key(&env), enc_env_key(&env) + enc_env_key_len(&env));
    server.userKey = {'u', 's', 'e', 'r', '-', 's', 'e', 'c', 'r', 'e', 't'};
    server.macKey = ssrtest::cat(Bytes(wire.begin(), wire.begin() + 16), server.key);
    uint32_t uid = 0;
    ASSERT_TRUE(server.readHeader(plain, &uid));
    EXPECT_EQ(uid, 77u);
    Bytes got;
    for (size_t off = 36; off < plain.size();) {
        ASSERT_TRUE(server.packetComplete(plain, off));
        Bytes piece;
        ASSERT_TRUE(server.readPacket(plain, &off, &piece));
        got = ssrtest::cat(got, piece);
    }
    EXPECT_EQ(got, ssrtest::cat(Bytes{1, 127, 0, 0, 1, 0, 80}, payload));

    // The first reply packet carries the server's segment size in front.
    const Bytes reply = sstest::pattern(3000, 4);
    Bytes packets = server.writePacket(
        ssrtest::cat(Bytes{0x05, 0x00}, Bytes(reply.begin(), reply.begin() + 1000)));
    packets = ssrtest::cat(packets, server.writePacket(Bytes(reply.begin() + 1000, reply.end())));
    Bytes sealed(packets.size() + 16);
    ASSERT_EQ(stream_encrypt_bytes(&env, &out, packets.data(), packets.size(), sealed.data(), &n),
              0);
    sealed.resize(n);
    leg.reply(Bytes(sealed.begin(), sealed.begin() + 700));
    leg.reply(Bytes(sealed.begin() + 700, sealed.end()));
    EXPECT_TRUE(waitUntil([&] { return leg.owner->received().size() == reply.size(); },
                          milliseconds(5000)));
    EXPECT_EQ(leg.owner->received(), std::string(reply.begin(), reply.end()));
    EXPECT_FALSE(leg.closed());
    enc_ctx_release(&env, &in);
    enc_ctx_release(&env, &out);
    enc_env_release(&env);
}

// ---- The factory -------------------------------------------------------------------

TEST(SSFactory, ChoosesAdaptersTransportAndUDPByPolicy) {
    QVPolicyTransferOptions ws = sstestpeer::webSocketOptions("path", true, true);
    ws.sni = "";
    // Without a port no ping goes out: the server name is never looked up.
    auto f = QVSSRAdapterFactory::initHost("server.example", 0, "aes-128-gcm", "p", "", "",
                                           "HTTP", "h", ws);
    ASSERT_TRUE(f->transportSettings());
    EXPECT_EQ(f->transportSettings()->webSocketPath, "/path");
    EXPECT_EQ(f->transportSettings()->serverName, "server.example");
    EXPECT_TRUE(f->transportSettings()->muxCool);
    EXPECT_TRUE(f->obfs().empty()) << "simple-obfs never runs inside a WebSocket";
    auto ssr = QVSSRAdapterFactory::initHost("server.example", 0, "aes-128-cfb", "p", "", "",
                                             "http_simple", "h", ws);
    EXPECT_EQ(ssr->obfs(), "http_simple");
    auto socket = std::dynamic_pointer_cast<QVSSRAdapterSocket>(ssr->_newStreamSocket());
    ASSERT_TRUE(socket);
    EXPECT_TRUE(socket->transportSettings());
    EXPECT_TRUE(socket->noNETCP());

    auto ss2022 = QVSSRAdapterFactory::initHost("127.0.0.1", 8388, "2022-blake3-aes-128-gcm",
                                                "AAAAAAAAAAAAAAAAAAAAAA==", "", "", "", "",
                                                QVPolicyTransferOptions());
    EXPECT_TRUE(std::dynamic_pointer_cast<QVSS2022AdapterSocket>(ss2022->getAdapterSocket()));
    auto udp = ss2022->getUDPAdapter();
    EXPECT_TRUE(std::dynamic_pointer_cast<QVSS2022UDPAdapter>(udp));
    EXPECT_EQ(ss2022->getUDPAdapter(), udp) << "one shared adapter";

    // The shared adapter giving up switches UDP off; another adapter does not.
    auto classicPolicy = policy(8388, "aes-256-gcm");
    auto shared = classicPolicy->getUDPAdapter();
    ASSERT_TRUE(std::dynamic_pointer_cast<QVSSRUDPAdapter>(shared));
    auto other = classicPolicy->newUDPAdapterThroughUpstream(nullptr, {});
    classicPolicy->didDisconnect(other.get());
    EXPECT_TRUE(classicPolicy->udpAvailable());
    classicPolicy->didDisconnect(shared.get());
    EXPECT_FALSE(classicPolicy->udpAvailable());
    EXPECT_FALSE(classicPolicy->getUDPAdapter());
    EXPECT_TRUE(classicPolicy->getAdapterSocket()) << "TCP keeps working";

    QVPolicyTransferOptions uot;
    uot.udpOverTCP = true;
    auto overTCP =
        QVSSRAdapterFactory::initHost("127.0.0.1", 8388, "aes-128-gcm", "p", "", "", "", "", uot);
    EXPECT_FALSE(overTCP->udpRelayNeedsUpstreamUDP);
    auto uotAdapter = std::dynamic_pointer_cast<QVUDPOverTCPAdapter>(overTCP->getUDPAdapter());
    ASSERT_TRUE(uotAdapter) << "UDP rides the policy's own streams";
    EXPECT_EQ(uotAdapter->version(), 2);
    EXPECT_EQ(uotAdapter, overTCP->getUDPAdapter()) << "one adapter for all flows";
    uot.udpOverTCPVersion = 1;
    auto overTCPv1 =
        QVSSRAdapterFactory::initHost("127.0.0.1", 8388, "aes-128-gcm", "p", "", "", "", "", uot);
    auto v1 = std::dynamic_pointer_cast<QVUDPOverTCPAdapter>(overTCPv1->getUDPAdapter());
    ASSERT_TRUE(v1);
    EXPECT_EQ(v1->version(), 1);

    // A method no adapter knows never leaves unencrypted.
    auto unknown = policy(8388, "table");
    EXPECT_TRUE(std::dynamic_pointer_cast<QVFailAdapterSocket>(unknown->getAdapterSocket()));
    EXPECT_FALSE(unknown->getUDPAdapter());
}
