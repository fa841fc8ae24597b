// The WebSocket and Mux.Cool transport of Shadowsocks policies: the Mux.Cool
// framing byte for byte (no Debian server speaks it alone), and whole
// connections through the adapter socket over WebSocket, with and without
// TLS and Mux.Cool, to ss-server behind the WebSocket plug-in's server and
// to v2ray's Shadowsocks inbound over WebSocket under TLS.

#include "QVShadowsocksMuxCoolSocket.h"

#include <gtest/gtest.h>

#include "QVSSRAdapterFactory.h"
#include "QVShadowsocksWebSocketTransport.h"
#include "QVWebSocket.h"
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

TEST(ShadowsocksWebSocketTransport, PathsAndStacking) {
    auto t = QVShadowsocksWebSocketTransport::initWithPath("ws", {}, false, false, "h", false, "",
                                                           false, "", "");
    EXPECT_EQ(t->path(), "/ws");
    EXPECT_EQ(QVShadowsocksWebSocketTransport::initWithPath("", {}, true, true, "h", false, "",
                                                            false, "", "")
                  ->path(),
              "/");
    auto raw = std::make_shared<adaptertest::FakeTransport>();
    bool platformTLS = true;
    EXPECT_TRUE(std::dynamic_pointer_cast<QVWebSocket>(t->socketWrapping(raw, &platformTLS)));
    EXPECT_FALSE(platformTLS);
    // TLS without an engine TLS layer for the fingerprint: the raw socket
    // does TLS under the WebSocket, here inside Mux.Cool.
    auto tls = QVShadowsocksWebSocketTransport::initWithPath("/", {}, true, true, "h", false, "",
                                                             false, "", "");
    auto top = tls->socketWrapping(raw, &platformTLS);
    auto mux = std::dynamic_pointer_cast<QVShadowsocksMuxCoolSocket>(top);
    ASSERT_TRUE(mux);
    EXPECT_TRUE(std::dynamic_pointer_cast<QVWebSocket>(mux->socket()));
    EXPECT_TRUE(platformTLS);
}

// ---- Through real servers --------------------------------------------------------

namespace {

bool programAvailable(const char* name) {
    return sockettest::runProgram({"sh", "-c", std::string("command -v ") + name}) == 0;
}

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
