#include "QVTrojanAdapterSocket.h"

#include <gtest/gtest.h>

#include "AdapterTestSupport.h"
#include "QVPolicyTransferOptions.h"
#include "QVTrojanAdapterFactory.h"
#include "QVWebSocket.h"
#include "QVuTLSSocket.h"
#include "UpstreamTestPeers.h"

namespace {

using adaptertest::FakeTransport;
using adaptertest::LegOwner;
using adaptertest::RecordingTransport;
using adaptertest::sessionTo;
using sockettest::TCPServer;
using upstreamtest::openLeg;
using upstreamtest::runTransfers;
using upstreamtest::waitUntil;
using Bytes = std::vector<uint8_t>;

constexpr const char* kPassword = "trojan-pass";
constexpr const char* kCredential = "91b75cfd587767890daedf3574a60a2f0ba6853a9b8b1820bf471f57";

QVTrojanSettings settings(bool tls, bool ws, const std::string& fingerprint) {
    QVTrojanSettings s;
    s.serverHost = "192.0.2.10";
    s.serverPort = 443;
    s.password = kCredential;
    s.tls = tls;
    s.serverName = "trojan.example";
    s.webSocket = ws;
    s.webSocketPath = "/trojan";
    s.fingerprint = fingerprint;
    return s;
}

struct Scripted : upstreamtest::ScriptedLeg<QVTrojanAdapterSocket, RecordingTransport> {
    explicit Scripted(QVTrojanSettings s, const std::string& host = "example.com",
                      int64_t port = 443)
        : ScriptedLeg(QVTrojanAdapterSocket::initWithSettings(std::move(s)), host, port) {}
    std::shared_ptr<RecordingTransport>& base = transport;
};

Bytes request(const Bytes& address) {
    Bytes out(kCredential, kCredential + 56);
    out.insert(out.end(), {'\r', '\n', 0x01});
    out.insert(out.end(), address.begin(), address.end());
    out.insert(out.end(), {'\r', '\n'});
    return out;
}

TEST(TrojanAdapterSocketTest, RequestCarriesTheCredentialAndTheDestination) {
    EXPECT_EQ(QVTrojanAdapterFactory::credentialForPassword(kPassword), kCredential);
    struct Case {
        std::string host;
        int64_t port;
        Bytes address;
    } cases[] = {
        {"2001:db8::1",
         443,
         {0x04, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0xBB}},
        {"example.com",
         80,
         {0x03, 11, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o', 'm', 0, 80}},
        {"198.51.100.7", 8443, {0x01, 198, 51, 100, 7, 0x20, 0xFB}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        Scripted s(settings(false, false, ""), c.host, c.port);
        EXPECT_EQ(s.adapter->_handShakeData(), request(c.address));
    }
    // A destination the request cannot carry is refused before anything is sent.
    Scripted tooLong(settings(false, false, ""), std::string(300, 'a'), 443);
    tooLong.adapter->startAdapter();
    EXPECT_TRUE(tooLong.base->written.empty());
    EXPECT_EQ(tooLong.base->calls, std::vector<std::string>{"disconnect"});
}

TEST(TrojanAdapterSocketTest, TransportStackFollowsTLSWebSocketAndFingerprint) {
    enum Top { Base, TLS, WebSocketOverTLS, WebSocketOverBase };
    struct Case {
        bool tls, ws;
        const char* fingerprint;
        Top top;
        bool tlsAtConnect;
    } cases[] = {
        {true, false, "chrome", TLS, false},
        {true, false, "", Base, true},
        {true, false, "none", Base, true},
        {true, true, "chrome", WebSocketOverTLS, false},
        {true, true, "none", WebSocketOverBase, true},
        {false, true, "chrome", WebSocketOverBase, false},
        {false, false, "chrome", Base, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tls ? "tls " : "") + (c.ws ? "ws " : "") + c.fingerprint);
        Scripted s(settings(c.tls, c.ws, c.fingerprint));
        auto top = s.adapter->socket();
        auto* ws = dynamic_cast<QVWebSocket*>(top.get());
        switch (c.top) {
            case Base:
                EXPECT_EQ(top, s.base);
                break;
            case TLS:
                EXPECT_TRUE(dynamic_cast<QVuTLSSocket*>(top.get()));
                break;
            case WebSocketOverTLS:
                ASSERT_TRUE(ws);
                EXPECT_TRUE(dynamic_cast<QVuTLSSocket*>(ws->socket().get()));
                break;
            case WebSocketOverBase:
                ASSERT_TRUE(ws);
                EXPECT_EQ(ws->socket(), s.base);
                break;
        }
        EXPECT_EQ(s.base->connectedHost, "192.0.2.10");
        EXPECT_EQ(s.base->enableTLS, c.tlsAtConnect);
    }
}

TEST(TrojanAdapterSocketTest, ReadyOnlyOnceTheRequestIsWritten) {
    Scripted s(settings(true, false, ""));
    s.adapter->didRead({'e', 'a', 'r', 'l', 'y'}, s.base.get());
    s.adapter->startAdapter();
    EXPECT_EQ(s.base->written, request({0x03, 11, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o',
                                        'm', 0x01, 0xBB}));
    EXPECT_EQ(s.owner->readies(), 0);
    s.adapter->didWrite(nullptr, s.base.get());  // the request's completion
    EXPECT_EQ(s.owner->readies(), 1);
    EXPECT_EQ(s.owner->writes(), 0);
    s.adapter->didWrite(nullptr, s.base.get());  // a payload write's completion
    EXPECT_EQ(s.owner->writes(), 1);
    // Bytes before readiness are counted, never delivered.
    EXPECT_EQ(s.owner->received(), "");
    EXPECT_EQ(s.owner->receivedBytes(), 5);
    s.adapter->didRead({'o', 'k'}, s.base.get());
    EXPECT_EQ(s.owner->received(), "ok");
    // An empty read (a WebSocket frame still incomplete) asks for more instead.
    const int requests = s.base->readRequests;
    s.adapter->didRead({}, s.base.get());
    EXPECT_EQ(s.owner->reads(), 1);
    EXPECT_EQ(s.base->readRequests, requests + 1);
}

TEST(TrojanAdapterSocketTest, UnknownFingerprintFailsTheConnectionClosed) {
    auto socket = QVTrojanAdapterSocket::initWithSettings(settings(true, false, "netscape4"));
    auto leg = openLeg(socket, "127.0.0.1", 9);
    ASSERT_TRUE(leg->waitClosed());
    EXPECT_EQ(leg->readies(), 0);
    ASSERT_TRUE(leg->error());
    EXPECT_EQ(leg->error()->domain, "QVuTLS");
    EXPECT_EQ(leg->error()->code, 105);
}

// ---- Real Trojan servers -------------------------------------------------------

class TrojanInteropTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(pki.ok); }

    static std::shared_ptr<QVTrojanAdapterFactory> trojan(uint16_t port, bool ws = false,
                                                          const std::string& fingerprint = {},
                                                          const std::string& password = kPassword,
                                                          const std::string& sni = "localhost") {
        QVPolicyTransferOptions options;
        options.tls = true;
        options.sni = sni;
        options.wsEnable = ws;
        options.wsPath = upstreamtest::V2RayTrojanPeer::kPath;
        options.fingerprint = fingerprint;
        return QVTrojanAdapterFactory::initHost("127.0.0.1", port, password, options);
    }
    int transfers(const std::shared_ptr<QVTrojanAdapterFactory>& factory, int count = 100) {
        return runTransfers([&] { return factory->getAdapterSocket(); }, "127.0.0.1", echo.port(),
                            count);
    }
    // A leg refused by the server: whatever was written never comes back, and
    // the connection ends.
    void expectEnds(const std::shared_ptr<QVTrojanAdapterFactory>& factory) {
        auto owner = std::make_shared<LegOwner>();
        auto adapter = factory->getAdapterSocket();
        owner->open(adapter, sessionTo("127.0.0.1", echo.port()));
        ASSERT_TRUE(waitUntil([&] { return owner->readies() > 0 || owner->disconnects() > 0; }));
        const std::string probe = "never echoed";
        adapter->write(Bytes(probe.begin(), probe.end()));
        adapter->readData();
        EXPECT_TRUE(owner->waitClosed());
        EXPECT_EQ(owner->received(), "");
    }
    // A leg that ends before it is ever ready, with an error.
    void expectFailsBeforeReady(const std::shared_ptr<QVTrojanAdapterFactory>& factory) {
        auto leg = openLeg(factory->getAdapterSocket(), "127.0.0.1", echo.port());
        EXPECT_TRUE(leg->waitClosed());
        EXPECT_EQ(leg->readies(), 0);
    }

    const sockettest::TestPKI& pki = upstreamtest::sharedPKI();
    TCPServer echo{TCPServer::echo};
};

TEST_F(TrojanInteropTest, TrojanServerOverTLS) {
    upstreamtest::TrojanPeer server(pki, kPassword);
    ASSERT_TRUE(server.ready()) << server.log();
    EXPECT_EQ(transfers(trojan(server.port())), 100);
    EXPECT_EQ(transfers(trojan(server.port(), false, "chrome"), 25), 25);
    expectEnds(trojan(server.port(), false, "", "wrong-password"));
    expectFailsBeforeReady(trojan(server.port(), false, "", kPassword, "wrong.veyra.test"));
}

TEST_F(TrojanInteropTest, V2RayOverTLSAndOverWebSocket) {
    upstreamtest::V2RayTrojanPeer server(pki, kPassword);
    ASSERT_TRUE(server.ready()) << server.log();
    EXPECT_EQ(transfers(trojan(server.port(), false, "chrome")), 100);
    EXPECT_EQ(transfers(trojan(server.wsPort(), true)), 100);
    EXPECT_EQ(transfers(trojan(server.wsPort(), true, "chrome"), 25), 25);
    expectEnds(trojan(server.port(), false, "", "wrong-password"));
    expectEnds(trojan(server.wsPort(), true, "", "wrong-password"));
    expectFailsBeforeReady(trojan(server.wsPort(), true, "chrome", kPassword, "wrong.veyra.test"));
}

TEST_F(TrojanInteropTest, ServerThatClosesMidHandshakeFailsTheConnection) {
    // Takes the TLS ClientHello, or the WebSocket upgrade request, and hangs up.
    TCPServer server([](int fd) {
        char buffer[512];
        (void)::recv(fd, buffer, sizeof buffer, 0);
    });
    expectFailsBeforeReady(trojan(server.port()));
    expectFailsBeforeReady(trojan(server.port(), false, "chrome"));
    QVPolicyTransferOptions plainWebSocket;
    plainWebSocket.wsEnable = true;
    plainWebSocket.wsPath = "/";
    auto leg = openLeg(
        QVTrojanAdapterFactory::initHost("127.0.0.1", server.port(), kPassword, plainWebSocket)
            ->getAdapterSocket(),
        "127.0.0.1", echo.port());
    EXPECT_TRUE(leg->waitClosed());
    EXPECT_EQ(leg->readies(), 0);
}

}  // namespace
