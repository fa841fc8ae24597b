// The WebSocket and Mux.Cool transport of Shadowsocks policies: the Mux.Cool
// framing byte for byte (no Debian server speaks it alone), the stack and
// connect call each Shadowsocks leg gets from the transport builder, and
// whole connections through the adapter socket over WebSocket, with and
// without TLS and Mux.Cool, to ss-server behind the WebSocket plug-in's
// server and to v2ray's Shadowsocks inbound over WebSocket under TLS.

#include "QVShadowsocksMuxCoolSocket.h"

#include <gtest/gtest.h>

#include "QVOSTLSSocket.h"
#include "QVSS2022AdapterSocket.h"
#include "QVSSRAdapterFactory.h"
#include "QVSSRAdapterSocket.h"
#include "QVTransportStack.h"
#include "QVWebSocket.h"
#include "QVuTLSSocket.h"
#include "ss_adapter_test_peers.h"

namespace {

using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;
using upstreamtest::waitUntil;

// Records what the Mux.Cool socket hands up.
class Upper : public QVTCPSocketDelegate {
public:
    void didConnectWith(QVTCPSocketProtocol*) override {}
    void didRead(std::vector<uint8_t> data, QVTCPSocketProtocol*) override {
        reads.push_back(std::move(data));
    }
    void didWrite(const std::vector<uint8_t>*, QVTCPSocketProtocol*) override {}
    void didDisconnectWith(QVTCPSocketProtocol*, const std::optional<QVError>&) override {}
    std::vector<Bytes> reads;
};

struct MuxFixture {
    std::shared_ptr<adaptertest::FakeTransport> below =
        std::make_shared<adaptertest::FakeTransport>();
    std::shared_ptr<QVShadowsocksMuxCoolSocket> mux =
        QVShadowsocksMuxCoolSocket::initWithSocket(below);
    std::shared_ptr<Upper> upper = std::make_shared<Upper>();
    MuxFixture() { mux->setDelegate(upper); }
    void arrive(Bytes bytes) { mux->didRead(std::move(bytes), below.get()); }
    bool closed() const {
        return std::count(below->calls.begin(), below->calls.end(), "disconnect") > 0;
    }
};

Bytes keep(const Bytes& data, uint16_t metadata = 4) {
    Bytes f = {uint8_t(metadata >> 8), uint8_t(metadata), 0, 0, 2, 1};
    f.resize(2 + metadata, 0xEE);  // extra metadata, skipped by the reader
    f.insert(f.end(), {uint8_t(data.size() >> 8), uint8_t(data.size())});
    f.insert(f.end(), data.begin(), data.end());
    return f;
}

}  // namespace

TEST(MuxCool, WritesNewOnceThenKeepFramesOfAtMost65535Bytes) {
    MuxFixture f;
    f.mux->write(Bytes(10, 0x61), 7);
    const Bytes expectedHead = {0x00, 0x0C, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x01, 0x7F,
                                0x00, 0x00, 0x01, 0x00, 0x04, 0x00, 0x00, 0x02, 0x01, 0x00, 0x0A};
    ASSERT_EQ(f.below->written.size(), 32u);
    EXPECT_EQ(Bytes(f.below->written.begin(), f.below->written.begin() + 22), expectedHead);
    f.below->written.clear();
    f.mux->write(Bytes(70000, 0x62), 7);
    ASSERT_EQ(f.below->written.size(), 70000u + 2 * 8);
    EXPECT_EQ(Bytes(f.below->written.begin(), f.below->written.begin() + 8),
              (Bytes{0, 4, 0, 0, 2, 1, 0xFF, 0xFF}));
    EXPECT_EQ(Bytes(f.below->written.begin() + 8 + 65535, f.below->written.begin() + 16 + 65535),
              (Bytes{0, 4, 0, 0, 2, 1, 0x11, 0x71}));
    // An orderly close after New sends End.
    f.below->written.clear();
    f.mux->disconnect();
    EXPECT_EQ(f.below->written, (Bytes{0, 4, 0, 0, 3, 0}));
    EXPECT_TRUE(f.closed());
}

TEST(MuxCool, ReadsFramesSplitWithExtraMetadataAndKeepAlive) {
    MuxFixture f;
    Bytes stream = keep({'a', 'b'}, 6);                     // 2 extra bytes skipped
    Bytes alive = {0, 4, 0, 0, 4, 1, 0, 3, 'x', 'y', 'z'};  // KeepAlive data is dropped
    stream.insert(stream.end(), alive.begin(), alive.end());
    Bytes split = keep({'c', 'd', 'e'});
    stream.insert(stream.end(), split.begin(), split.begin() + 5);
    f.arrive(stream);
    f.arrive(Bytes(split.begin() + 5, split.end()));
    ASSERT_EQ(f.upper->reads.size(), 2u);
    EXPECT_EQ(f.upper->reads[0], (Bytes{'a', 'b'}));
    EXPECT_EQ(f.upper->reads[1], (Bytes{'c', 'd', 'e'}));
    // A frame still incomplete hands up empty data.
    f.arrive(Bytes{0, 4, 0});
    ASSERT_EQ(f.upper->reads.size(), 3u);
    EXPECT_TRUE(f.upper->reads[2].empty());
    EXPECT_FALSE(f.closed());
}

TEST(MuxCool, EndDeliversItsDataDropsTheRestAndCloses) {
    MuxFixture f;
    Bytes stream = keep({'o', 'k'});
    Bytes end = {0, 4, 0, 0, 3, 1, 0, 1, '!'};
    stream.insert(stream.end(), end.begin(), end.end());
    Bytes after = keep({'n', 'o'});
    stream.insert(stream.end(), after.begin(), after.end());
    f.arrive(stream);
    ASSERT_EQ(f.upper->reads.size(), 1u);
    EXPECT_EQ(f.upper->reads[0], (Bytes{'o', 'k', '!'}));
    EXPECT_TRUE(f.closed());
}

TEST(MuxCool, FramingViolationsCloseWithoutDelivering) {
    for (const Bytes& bad : {Bytes{0, 3, 0, 0, 2, 0, 0}, Bytes{0x02, 0x01, 0, 0, 2, 0},
                             Bytes{0, 4, 0, 0, 5, 0}, Bytes{0, 4, 0, 0, 0, 0}}) {
        MuxFixture f;
        f.arrive(bad);
        EXPECT_TRUE(f.upper->reads.empty());
        EXPECT_TRUE(f.closed());
    }
}

namespace {

// Remembers every argument of the connect call that reaches the dialled
// socket.
class DialRecorder : public adaptertest::FakeTransport {
public:
    void connectTo(const std::string& host, int64_t port, bool tls, const std::string& peer,
                   bool skip, bool fastOpen) override {
        enableTLS = tls;
        peerName = peer;
        skipVerify = skip;
        tfo = fastOpen;
        FakeTransport::connectTo(host, port, tls, peer, skip, fastOpen);
    }
    bool enableTLS = false;
    std::string peerName;
    bool skipVerify = false;
    bool tfo = false;
};

struct StackCase {
    const char* name;
    const char* method;  // the classic adapter, or the 2022 one
    bool tls;
    bool mux;
    const char* fingerprint;
    bool realityAndALPN;  // options no Shadowsocks transport takes
    // Expected, top first: Mux.Cool, WebSocket, an engine TLS layer, then
    // the dialled socket, running TLS itself or not.
    bool tlsLayer;
    bool socketTLS;
};

}  // namespace

TEST(ShadowsocksTransport, LegsStackAndDialAsTheLineSays) {
    const StackCase cases[] = {
        {"plain", "aes-128-gcm", false, false, "", false, false, false},
        {"plain Mux.Cool", "aes-128-gcm", false, true, "", false, false, false},
        // Without a fingerprint the dialled socket runs TLS under the
        // WebSocket, here inside Mux.Cool.
        {"TLS Mux.Cool", "aes-128-gcm", true, true, "", false, false, true},
        {"TLS, 2022", "2022-blake3-aes-128-gcm", true, false, "", false, false, true},
        {"TLS fingerprinted", "chacha20-ietf-poly1305", true, true, "chrome", false, true, false},
        {"ALPN and REALITY ignored", "aes-256-gcm", true, false, "", true, false, true},
        {"no TLS, fingerprint unused", "2022-blake3-aes-128-gcm", false, true, "chrome", false,
         false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QVPolicyTransferOptions options = sstestpeer::webSocketOptions("ws", c.tls, c.mux);
        options.sni = "";
        options.fingerprint = c.fingerprint;
        options.skipVerify = true;
        options.fastOpen = true;
        if (c.realityAndALPN) {
            options.alpn = {"h2"};
            options.reality = true;
            options.publicKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
        }
        // Without a port no ping goes out: the server name is never looked up.
        auto factory = QVSSRAdapterFactory::initHost(
            "server.example", 0, c.method, "AAAAAAAAAAAAAAAAAAAAAA==", "", "", "", "", options);
        ASSERT_TRUE(factory->transportSettings());
        EXPECT_EQ(factory->transportSettings()->webSocketPath, "/ws");
        // The lookup before a connection replaces the name with an address;
        // the leg dials that, while TLS and the WebSocket keep the name.
        factory->setServerHost("192.0.2.7");
        factory->serverPort = 8443;
        upstreamtest::ScriptedLeg<QVAdapterSocket, DialRecorder> leg(factory->_newStreamSocket(),
                                                                     "example.com", 443);
        const bool is2022 = std::string(c.method).starts_with("2022");
        EXPECT_EQ(bool(std::dynamic_pointer_cast<QVSS2022AdapterSocket>(leg.adapter)), is2022);

        auto layer = leg.adapter->socket();
        if (c.mux) {
            auto mux = std::dynamic_pointer_cast<QVShadowsocksMuxCoolSocket>(layer);
            ASSERT_TRUE(mux);
            layer = mux->socket();
        }
        auto ws = std::dynamic_pointer_cast<QVWebSocket>(layer);
        ASSERT_TRUE(ws);
        layer = ws->socket();
        if (c.tlsLayer) {
            // A fingerprint asks for the engine's own TLS client.
            std::shared_ptr<QVLayeredSocket> tls;
            if (*c.fingerprint)
                tls = std::dynamic_pointer_cast<QVuTLSSocket>(layer);
            else
                tls = std::dynamic_pointer_cast<QVOSTLSSocket>(layer);
            ASSERT_TRUE(tls);
            layer = tls->socket();
        }
        EXPECT_EQ(layer, leg.transport);

        EXPECT_EQ(leg.transport->connects, 1);
        EXPECT_EQ(leg.transport->connectedHost, "192.0.2.7");
        EXPECT_EQ(leg.transport->connectedPort, 8443);
        EXPECT_EQ(leg.transport->enableTLS, c.socketTLS);
        EXPECT_EQ(leg.transport->peerName, "server.example");
        EXPECT_TRUE(leg.transport->skipVerify);
        EXPECT_TRUE(leg.transport->tfo);
    }
}

// ---- Through real servers --------------------------------------------------------

namespace {

using sockettest::programAvailable;

std::function<std::shared_ptr<QVAdapterSocket>()> legsOf(
    const std::shared_ptr<QVAdapterFactory>& factory) {
    return [factory] { return factory->prepareAdapterSocket(factory->getAdapterSocket()); };
}

struct PluginCase {
    bool tls;
    bool mux;
};

class WebSocketPlugin : public ::testing::TestWithParam<PluginCase> {
protected:
    void SetUp() override {
        if (!programAvailable("ss-server") || !programAvailable("ss-v2ray-plugin"))
            GTEST_SKIP() << "ss-server or ss-v2ray-plugin not installed";
        ASSERT_TRUE(upstreamtest::sharedPKI().ok);
    }
};

}  // namespace

TEST_P(WebSocketPlugin, HundredTransfers) {
    sockettest::TCPServer echo(sockettest::TCPServer::echo);
    sstestpeer::SSServer server("aes-256-gcm", "ws-pass");
    ASSERT_TRUE(server.ready()) << server.log();
    sstestpeer::V2RayPluginServer plugin(server.port(), GetParam().tls);
    ASSERT_TRUE(plugin.ready()) << plugin.log();
    auto factory = QVSSRAdapterFactory::initHost(
        "127.0.0.1", plugin.port(), "aes-256-gcm", "ws-pass", "", "", "", "",
        sstestpeer::webSocketOptions(sstestpeer::V2RayPluginServer::kPath, GetParam().tls,
                                     GetParam().mux));
    EXPECT_EQ(upstreamtest::runTransfers(legsOf(factory), "127.0.0.1", echo.port()), 100)
        << plugin.log() << server.log();
}

INSTANTIATE_TEST_SUITE_P(Stacks, WebSocketPlugin,
                         // The plug-in's server always speaks Mux.Cool; a WebSocket
                         // without it is v2ray's inbound below.
                         ::testing::Values(PluginCase{false, true}, PluginCase{true, true}),
                         [](const auto& info) {
                             return std::string(info.param.tls ? "TLS" : "Plain") +
                                    (info.param.mux ? "MuxCool" : "NoMux");
                         });

TEST(V2RayShadowsocksInbound, WebSocketUnderTLS) {
    if (!programAvailable("v2ray")) GTEST_SKIP() << "v2ray not installed";
    ASSERT_TRUE(upstreamtest::sharedPKI().ok);
    sockettest::TCPServer echo(sockettest::TCPServer::echo);
    for (const char* method : {"aes-128-gcm", "chacha20-ietf-poly1305"}) {
        sstestpeer::V2RayShadowsocksServer server(method, "v2-pass");
        ASSERT_TRUE(server.ready()) << server.log();
        auto factory = QVSSRAdapterFactory::initHost(
            "127.0.0.1", server.port(), method, "v2-pass", "", "", "", "",
            sstestpeer::webSocketOptions(sstestpeer::V2RayShadowsocksServer::kPath, true, false));
        EXPECT_EQ(upstreamtest::runTransfers(legsOf(factory), "127.0.0.1", echo.port()), 100)
            << method << "\n"
            << server.log();
    }
}
