#include "QVVMessAdapterSocket.h"

#include <gtest/gtest.h>

#include "QVFailAdapterSocket.h"
#include "QVPolicyTransferOptions.h"
#include "QVVMessAdapterFactory.h"
#include "QVVMessUDPAdapter.h"
#include "QVWebSocket.h"
#include "UpstreamTestPeers.h"
#include "VMessTestServer.h"

namespace {

using adaptertest::DatagramOwner;
using adaptertest::FakeTransport;
using adaptertest::LegOwner;
using adaptertest::RecordingTransport;
using adaptertest::sessionTo;
using sockettest::TCPServer;
using std::chrono::milliseconds;
using upstreamtest::openLeg;
using upstreamtest::runTransfers;
using upstreamtest::V2RayPeer;
using upstreamtest::waitUntil;
using vmesstest::Bytes;

constexpr const char* kUUID = "5d8d2dd5-1664-4893-b39f-a6ee64b642fc";

QVVMessSettings settings(const std::string& method = "aes-128-gcm") {
    QVVMessSettings s;
    s.serverHost = "192.0.2.10";
    s.serverPort = 443;
    s.method = method;
    s.uuid = kUUID;
    s.serverName = "192.0.2.10";
    return s;
}

struct Scripted : upstreamtest::ScriptedLeg<QVVMessAdapterSocket, RecordingTransport> {
    explicit Scripted(QVVMessSettings s = settings(), const std::string& host = "example.com",
                      int64_t port = 443, bool udp = false)
        : ScriptedLeg(make(std::move(s), udp), host, port) {}
    static std::shared_ptr<QVVMessAdapterSocket> make(QVVMessSettings s, bool udp) {
        auto socket = QVVMessAdapterSocket::initWithSettings(std::move(s));
        socket->setUdpMode(udp);
        return socket;
    }
    const QVVMessProcessor& processor() const { return *adapter->processor(); }
};

TEST(VMessAdapterSocketTest, ReadyAtOnceAndTheHeaderLeavesWithTheFirstPayload) {
    Scripted s;
    EXPECT_EQ(s.adapter->internalStatus(), QVVMessAdapterSocket::Opening);
    EXPECT_EQ(s.transport->connectedHost, "192.0.2.10");
    s.adapter->startAdapter();
    EXPECT_EQ(s.owner->readies(), 1);
    EXPECT_EQ(s.adapter->internalStatus(), QVVMessAdapterSocket::Ready);
    EXPECT_TRUE(s.written().empty());
    s.adapter->write({});  // nothing on the wire, not even the header
    EXPECT_TRUE(s.written().empty());
    s.adapter->write({'h', 'i'});
    auto request = vmesstest::openRequest(s.written(), kUUID);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->commandType, 1);
    ASSERT_EQ(request->chunks.size(), 1u);
    EXPECT_EQ(request->chunks[0], Bytes({'h', 'i'}));
    EXPECT_EQ(s.owner->sentBytes(), 2);  // the payload, not the wire bytes
    s.adapter->didWrite(nullptr, s.transport.get());
    EXPECT_EQ(s.owner->writes(), 1);
}

TEST(VMessAdapterSocketTest, IllegalSessionsCloseBeforeAnythingIsSent) {
    for (const auto& [host, port] : std::vector<std::pair<std::string, int64_t>>{
             {"", 443}, {"example.com", 0}, {std::string(300, 'a'), 443}}) {
        Scripted s(settings(), host, port);
        s.adapter->startAdapter();
        EXPECT_EQ(s.owner->readies(), 0);
        EXPECT_TRUE(s.closed());
        EXPECT_TRUE(s.written().empty());
    }
    EXPECT_TRUE(upstreamtest::logged("Illegal session server=192.0.2.10:443"));
}

TEST(VMessAdapterSocketTest, SplitRepliesWaitForTheWholeChunk) {
    Scripted s;
    s.adapter->startAdapter();
    const Bytes reply = vmesstest::responseHeader(s.processor());
    const Bytes chunk = vmesstest::responseChunks(s.processor(), {{'o', 'k'}});
    const int reads = s.transport->readRequests;
    s.reply(Bytes(reply.begin(), reply.begin() + 10));
    s.reply(Bytes(reply.begin() + 10, reply.end()));
    s.reply(Bytes(chunk.begin(), chunk.begin() + 5));
    EXPECT_EQ(s.transport->readRequests, reads + 3);  // asked for more each time
    EXPECT_EQ(s.owner->reads(), 0);
    s.reply(Bytes(chunk.begin() + 5, chunk.end()));
    EXPECT_EQ(s.owner->received(), "ok");
    EXPECT_EQ(s.owner->receivedBytes(), 2);
    // A tampered chunk closes the leg.
    Bytes bad = vmesstest::responseChunks(s.processor(), {{'x'}}, 1);
    bad.back() ^= 1;
    s.reply(bad);
    EXPECT_TRUE(s.closed());
    EXPECT_TRUE(upstreamtest::logged("VMess decrypt fatal error, disconnecting"));
}

// An AEAD chunk's nonce holds its counter in 16 bits: the 65,537th chunk of
// one direction would reuse the first one's nonce under the same key. The
// leg ends before that happens, whichever side gets there.
TEST(VMessAdapterSocketTest, TheRequestEndsBeforeItsChunkNonceRepeats) {
    for (const char* method : {"aes-128-gcm", "chacha20-poly1305"}) {
        SCOPED_TRACE(method);
        Scripted s(settings(method));
        s.adapter->startAdapter();
        s.adapter->processorForTesting()->_setChunkCountersForTesting(65534, 0);
        s.adapter->write({'a'});
        s.adapter->write({'b'});  // the last counter value, 65535
        EXPECT_FALSE(s.closed());
        auto request = vmesstest::openRequest(s.written(), kUUID, 65534);
        ASSERT_TRUE(request);
        EXPECT_EQ(request->chunks, std::vector<Bytes>({{'a'}, {'b'}}));
        s.adapter->write({'c'});
        EXPECT_TRUE(s.written().empty());  // nothing sealed under a used nonce
        EXPECT_TRUE(s.closed());
        EXPECT_TRUE(upstreamtest::logged("VMess request used all 65536 chunk nonces"));
        EXPECT_EQ(s.owner->sentBytes(), 2);
    }
}

TEST(VMessAdapterSocketTest, TheResponseEndsBeforeItsChunkNonceRepeats) {
    for (const char* method : {"aes-128-gcm", "chacha20-poly1305"}) {
        for (bool oneRead : {false, true}) {
            SCOPED_TRACE(std::string(method) + (oneRead ? ", one read" : ", two reads"));
            Scripted s(settings(method));
            s.adapter->startAdapter();
            s.adapter->processorForTesting()->_setChunkCountersForTesting(0, 65535);
            s.reply(vmesstest::responseHeader(s.processor()));
            // Chunks 65535 and 65536, the second sealed under counter 0 again:
            // a server whose counter wrapped.
            const Bytes last = vmesstest::responseChunks(s.processor(), {{'o', 'k'}}, 65535);
            const Bytes wrapped = vmesstest::responseChunks(s.processor(), {{'x'}}, 0);
            if (oneRead) {
                Bytes both = last;
                both.insert(both.end(), wrapped.begin(), wrapped.end());
                s.reply(both);
            } else {
                s.reply(last);
                EXPECT_EQ(s.owner->received(), "ok");
                EXPECT_FALSE(s.closed());
                s.reply(wrapped);
            }
            EXPECT_EQ(s.owner->received(), "ok");  // the chunk before the limit arrives
            EXPECT_TRUE(s.closed());
            EXPECT_TRUE(upstreamtest::logged("VMess response used all 65536 chunk nonces"));
        }
    }
}

TEST(VMessAdapterSocketTest, UDPModeHandsOnEachChunkAsADatagram) {
    struct UDPScripted : upstreamtest::ScriptedLeg<QVVMessAdapterSocket, RecordingTransport> {
        std::shared_ptr<DatagramOwner> datagrams = std::make_shared<DatagramOwner>();
        UDPScripted() : ScriptedLeg(Scripted::make(settings(), true), "198.51.100.7", 53) {
            adapter->setDelegate(datagrams);
        }
    } s;
    s.adapter->startAdapter();
    s.adapter->write({1, 2, 3});
    auto request = vmesstest::openRequest(s.written(), kUUID);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->commandType, 2);
    const auto& p = *s.adapter->processor();
    const int reads = s.transport->readRequests;
    s.reply(vmesstest::responseHeader(p));
    s.reply(vmesstest::responseChunks(p, {{'a'}, {'b', 'b'}, {'c', 'c', 'c'}}));
    ASSERT_EQ(s.datagrams->datagrams().size(), 3u);
    EXPECT_EQ(s.datagrams->datagrams()[2], Bytes({'c', 'c', 'c'}));
    EXPECT_EQ(s.datagrams->receivedBytes(), 6);  // one report for the batch
    EXPECT_EQ(s.transport->readRequests, reads + 2);
}

TEST(VMessAdapterSocketTest, UDPModeEndsBeforeAResponseChunkNonceRepeats) {
    struct UDPScripted : upstreamtest::ScriptedLeg<QVVMessAdapterSocket, RecordingTransport> {
        std::shared_ptr<DatagramOwner> datagrams = std::make_shared<DatagramOwner>();
        UDPScripted() : ScriptedLeg(Scripted::make(settings(), true), "198.51.100.7", 53) {
            adapter->setDelegate(datagrams);
        }
    } s;
    s.adapter->startAdapter();
    s.adapter->processorForTesting()->_setChunkCountersForTesting(0, 65534);
    s.adapter->write({1, 2, 3});
    const auto& p = *s.adapter->processor();
    s.reply(vmesstest::responseHeader(p));
    s.reply(vmesstest::responseChunks(p, {{'a'}, {'b'}, {'c'}}, 65534));
    ASSERT_EQ(s.datagrams->datagrams().size(), 2u);
    EXPECT_EQ(s.datagrams->datagrams()[1], Bytes({'b'}));
    EXPECT_TRUE(s.closed());
}

TEST(VMessAdapterSocketTest, FactoryTakesThePolicyOptions) {
    QVPolicyTransferOptions options;
    options.tls = true;
    options.wsEnable = true;
    options.wsPath = "/v";
    options.fingerprint = "none";
    auto factory = QVVMessAdapterFactory::initHost("192.0.2.10", 443, "auto", kUUID, options);
    factory->name = "V";
    EXPECT_EQ(factory->settings().serverName, "192.0.2.10");  // no sni: the host
    auto socket = std::dynamic_pointer_cast<QVVMessAdapterSocket>(factory->getAdapterSocket());
    ASSERT_TRUE(socket);
    EXPECT_EQ(socket->name(), "V");
    EXPECT_EQ(socket->method(), -1);
    EXPECT_EQ(socket->processor()->method(), 3);
    // WebSocket over the base socket, which does the TLS itself.
    upstreamtest::ScriptedLeg<QVVMessAdapterSocket, RecordingTransport> leg(socket, "a.example",
                                                                            80);
    auto* ws = dynamic_cast<QVWebSocket*>(socket->socket().get());
    ASSERT_TRUE(ws);
    EXPECT_EQ(ws->socket(), leg.transport);
    EXPECT_TRUE(leg.transport->enableTLS);
    EXPECT_EQ(leg.transport->peerName, "192.0.2.10");

    // REALITY options are VLESS's alone: VMess ignores them.
    QVPolicyTransferOptions reality = options;
    reality.reality = true;
    reality.publicKey = "key";
    EXPECT_FALSE(QVVMessAdapterFactory::initHost("192.0.2.10", 443, "auto", kUUID, reality)
                     ->settings()
                     .reality);

    QVPolicyTransferOptions xhttp;
    xhttp.xhttpEnable = true;
    auto refused = QVVMessAdapterFactory::initHost("192.0.2.10", 443, "", kUUID, xhttp);
    EXPECT_TRUE(dynamic_cast<QVFailAdapterSocket*>(refused->getAdapterSocket().get()));
    EXPECT_FALSE(refused->newUDPStreamSocket());
    // One UDP adapter per policy.
    EXPECT_EQ(factory->getUDPAdapter(), factory->getUDPAdapter());
}

// ---- Real VMess servers ------------------------------------------------------

class VMessInteropTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(upstreamtest::sharedPKI().ok);
        ASSERT_TRUE(server().ready()) << server().log();
    }
    // One server for the suite, stopped after its last test.
    static void SetUpTestSuite() {
        peer_ = std::make_unique<V2RayPeer>(upstreamtest::sharedPKI(), "vmess", kUUID, "info");
    }
    static void TearDownTestSuite() { peer_.reset(); }
    static V2RayPeer& server() { return *peer_; }
    static inline std::unique_ptr<V2RayPeer> peer_;

    static std::shared_ptr<QVVMessAdapterFactory> vmess(V2RayPeer::Transport transport,
                                                        const std::string& method,
                                                        const std::string& uuid = kUUID,
                                                        const std::string& fingerprint = {}) {
        const auto options = V2RayPeer::optionsFor(transport, fingerprint);
        return QVVMessAdapterFactory::initHost("127.0.0.1", server().portOf(transport), method,
                                               uuid, options);
    }
    // Transfers that came back intact, refused replays run again.
    int transfers(const std::shared_ptr<QVVMessAdapterFactory>& factory, int count = 100) {
        return upstreamtest::runVMessTransfers([&] { return factory->getAdapterSocket(); },
                                               server(), "127.0.0.1", echo.port(), count);
    }
    void everyCipher(V2RayPeer::Transport transport, const std::string& fingerprint = {}) {
        for (const char* method : {"aes-128-gcm", "chacha20-poly1305", "none"}) {
            SCOPED_TRACE(method);
            EXPECT_EQ(transfers(vmess(transport, method, kUUID, fingerprint)), 100);
        }
    }

    TCPServer echo{TCPServer::echo};
};

TEST_F(VMessInteropTest, OverTCPWithEveryCipher) { everyCipher(V2RayPeer::TCP); }
TEST_F(VMessInteropTest, OverTLSWithEveryCipher) { everyCipher(V2RayPeer::TLS, "chrome"); }
TEST_F(VMessInteropTest, OverWebSocketWithEveryCipher) { everyCipher(V2RayPeer::WebSocket); }
TEST_F(VMessInteropTest, OverWebSocketUnderTLSWithEveryCipher) {
    everyCipher(V2RayPeer::WebSocketTLS);
}

TEST_F(VMessInteropTest, LegacyCFBBodyAndTheDefaultMethod) {
    EXPECT_EQ(transfers(vmess(V2RayPeer::TCP, "aes-128-cfb"), 25), 25);
    EXPECT_EQ(transfers(vmess(V2RayPeer::TLS, "auto"), 25), 25);
}

TEST_F(VMessInteropTest, WrongUserIDGetsNoAnswer) {
    auto factory = vmess(V2RayPeer::TCP, "aes-128-gcm", "00000000-0000-0000-0000-000000000001");
    auto owner = std::make_shared<LegOwner>();
    auto adapter = factory->getAdapterSocket();
    owner->open(adapter, sessionTo("127.0.0.1", echo.port()));
    ASSERT_TRUE(owner->waitReady());
    adapter->write(upstreamtest::randomBytes(65536, 7));
    adapter->readData();
    // The server drains what it cannot authenticate; nothing ever comes back.
    waitUntil([&] { return owner->disconnects() > 0; }, milliseconds(3000));
    EXPECT_EQ(owner->received(), "");
    EXPECT_EQ(echo.accepted(), 0);
    adapter->forceDisconnect();
}

// The server keeps every auth id it has seen: the same request sent twice
// is served once.
TEST_F(VMessInteropTest, ReplayedRequestHeaderIsRefusedByTheServer) {
    auto processor = QVVMessProcessor::initWithUUID(kUUID, 3);
    const Bytes request =
        *processor->encryptData(Bytes{'p', 'i', 'n', 'g'}, "127.0.0.1", echo.port(), true);
    auto send = [&](bool expectEcho) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(server().portOf(V2RayPeer::TCP));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                  ssize_t(request.size()));
        timeval timeout{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        uint8_t buffer[256];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        ::close(fd);
        if (expectEcho)
            EXPECT_GT(n, 0);
        else
            EXPECT_LE(n, 0);
    };
    send(true);
    send(false);
}

TEST_F(VMessInteropTest, UDPOverVMessEveryTransport) {
    upstreamtest::UDPEchoPeer udpEcho;
    int source = 40000;
    for (auto transport : {V2RayPeer::TCP, V2RayPeer::TLS, V2RayPeer::WebSocket}) {
        SCOPED_TRACE(transport);
        auto factory = vmess(transport, "aes-128-gcm");
        auto adapter = factory->getUDPAdapter();
        auto receiver = std::make_shared<upstreamtest::UDPReceiver>();
        adapter->setDelegate(receiver);
        EXPECT_EQ(upstreamtest::exchangeDatagrams(adapter, receiver, "198.18.0.6", ++source,
                                                  "127.0.0.1", udpEcho.port()),
                  50);
        adapter->disconnect();
    }
}

}  // namespace
