#include "QVVLESSAdapterSocket.h"

#include <gtest/gtest.h>

#include "QVDataExtensions.h"
#include "QVFailAdapterSocket.h"
#include "QVPolicyTransferOptions.h"
#include "QVREALITYTLSSocket.h"
#include "QVVLESSAdapterFactory.h"
#include "QVXTLSSocket.h"
#include "RealityTestServer.h"
#include "UpstreamTestPeers.h"
#include "VLESSTestServer.h"

namespace {

using adaptertest::DatagramOwner;
using adaptertest::LegOwner;
using adaptertest::RecordingTransport;
using sockettest::TCPServer;
using std::chrono::milliseconds;
using upstreamtest::runTransfers;
using upstreamtest::V2RayPeer;
using upstreamtest::waitUntil;
using vlesstest::Bytes;

constexpr const char* kUUID = "5d8d2dd5-1664-4893-b39f-a6ee64b642fc";
const Bytes kID = dataWithUUIDString(std::string(kUUID));
const std::string kVision = QVVLESSAdapterSocket::kVisionFlow;

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

QVVLESSSettings settings(const std::string& flow = {}) {
    QVVLESSSettings s;
    s.serverHost = "192.0.2.20";
    s.serverPort = 443;
    s.uuid = kUUID;
    s.flow = flow;
    return s;
}

template <class Owner = LegOwner>
struct Scripted : upstreamtest::ScriptedLeg<QVVLESSAdapterSocket, RecordingTransport> {
    std::shared_ptr<Owner> reader = std::make_shared<Owner>();
    explicit Scripted(QVVLESSSettings s = settings(), const std::string& host = "example.com",
                      int64_t port = 443, bool udp = false)
        : ScriptedLeg(make(std::move(s), udp), host, port) {
        adapter->setDelegate(reader);
        adapter->startAdapter();
    }
    static std::shared_ptr<QVVLESSAdapterSocket> make(QVVLESSSettings s, bool udp) {
        auto socket = QVVLESSAdapterSocket::initWithSettings(std::move(s));
        socket->setUdpMode(udp);
        return socket;
    }
};

// Parses Vision blocks (after the id) into their contents and checks each
// block's bounds.
std::vector<Bytes> visionContents(const Bytes& padded) {
    std::vector<Bytes> contents;
    for (size_t pos = 0; pos + 5 <= padded.size();) {
        EXPECT_EQ(padded[pos], 0);  // continue
        const size_t content = size_t(padded[pos + 1] << 8 | padded[pos + 2]);
        const size_t padding = size_t(padded[pos + 3] << 8 | padded[pos + 4]);
        EXPECT_LE(content, 2027u);
        EXPECT_LE(content + padding + 21, 2048u);
        contents.emplace_back(padded.begin() + ptrdiff_t(pos + 5),
                              padded.begin() + ptrdiff_t(pos + 5 + content));
        pos += 5 + content + padding;
        EXPECT_LE(pos, padded.size());
    }
    return contents;
}

TEST(VLESSAdapterSocketTest, FirstRequestCarriesHeaderAddonsAndVisionBlocks) {
    Scripted<> s(settings(kVision), "example.com", 443);
    EXPECT_EQ(s.reader->readies(), 1);  // ready before anything is sent
    EXPECT_TRUE(s.written().empty());
    s.adapter->write(text("hello"));
    const Bytes wire = s.written();
    const Bytes header = concat({{0x00},
                                 kID,
                                 {0x12, 0x0A, 0x10},
                                 text(kVision),
                                 {0x01, 0x01, 0xBB, 0x02, 0x0B},
                                 text("example.com")});
    ASSERT_GT(wire.size(), header.size() + 16 + 5);
    EXPECT_EQ(Bytes(wire.begin(), wire.begin() + ptrdiff_t(header.size())), header);
    const Bytes id(wire.begin() + ptrdiff_t(header.size()),
                   wire.begin() + ptrdiff_t(header.size() + 16));
    EXPECT_EQ(id, kID);
    auto contents = visionContents(Bytes(wire.begin() + ptrdiff_t(header.size() + 16), wire.end()));
    ASSERT_EQ(contents.size(), 1u);
    EXPECT_EQ(contents[0], text("hello"));
    EXPECT_EQ(s.reader->sentBytes(), 5);

    // Without a flow the addons are the single byte 0; no padding.
    Scripted<> plain(settings(), "198.51.100.7", 80);
    plain.adapter->write(text("x"));
    EXPECT_EQ(plain.written(),
              concat({{0x00}, kID, {0x00, 0x01, 0x00, 0x50, 0x01, 198, 51, 100, 7}, text("x")}));
    plain.adapter->write(text("yz"));
    EXPECT_EQ(plain.written(), text("yz"));
}

TEST(VLESSAdapterSocketTest, VisionCutsWritesIntoBlocksWithTheIDOnlyOnce) {
    Scripted<> s(settings(kVision), "198.51.100.7", 80);
    const Bytes payload = upstreamtest::randomBytes(5000, 3);
    const Bytes first = s.adapter->visionPad(payload);
    EXPECT_EQ(Bytes(first.begin(), first.begin() + 16), kID);
    auto contents = visionContents(Bytes(first.begin() + 16, first.end()));
    ASSERT_EQ(contents.size(), 3u);
    EXPECT_EQ(contents[0].size(), 2027u);
    EXPECT_EQ(contents[1].size(), 2027u);
    EXPECT_EQ(contents[2].size(), 946u);
    EXPECT_EQ(concat({contents[0], contents[1], contents[2]}), payload);
    // Later writes: blocks only.
    auto later = visionContents(s.adapter->visionPad(text("again")));
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0], text("again"));
    EXPECT_TRUE(s.adapter->visionPad({}).empty());
}

TEST(VLESSAdapterSocketTest, ResponseHeaderIsStrippedAcrossReads) {
    Scripted<> s;
    s.reply({0x00, 0x00, 'o', 'k'});  // header and payload in one read
    EXPECT_EQ(s.reader->received(), "ok");
    EXPECT_EQ(s.reader->receivedBytes(), 2);

    Scripted<> split;
    const int reads = split.transport->readRequests;
    split.reply({0x00});
    split.reply({0x03, 'a', 'b'});  // addons of 3 bytes, one still missing
    EXPECT_EQ(split.transport->readRequests, reads + 2);
    EXPECT_EQ(split.reader->reads(), 0);
    split.reply({'c', 'd', 'a', 't', 'a'});
    EXPECT_EQ(split.reader->received(), "data");
    split.reply(text("more"));
    EXPECT_EQ(split.reader->received(), "datamore");
}

TEST(VLESSAdapterSocketTest, VisionResponsesAreUnpaddedUntilADirectBlock) {
    Scripted<> s(settings(kVision));
    const Bytes stream = concat({{0x00, 0x00},
                                 kID,
                                 vlesstest::visionBlock(0, text("one"), 9),
                                 vlesstest::visionBlock(0, {}, 30),
                                 vlesstest::visionBlock(2, text("two"), 4),
                                 text("raw\x17\x03\x03")});
    // One byte at a time: content is delivered as it completes, padding never.
    for (uint8_t byte : stream) s.reply({byte});
    EXPECT_EQ(s.reader->received(), "onetworaw\x17\x03\x03");
    s.reply(concat({{0x00}, text("tail")}));  // after the direct block: unchanged
    EXPECT_EQ(s.reader->received().substr(12), std::string("\0tail", 5));

    // A peer that does not pad: its bytes pass unchanged from the start.
    Scripted<> plain(settings(kVision));
    const Bytes raw = upstreamtest::randomBytes(40, 9);
    plain.reply(concat({{0x00, 0x00}, raw}));
    EXPECT_EQ(plain.reader->received(), std::string(raw.begin(), raw.end()));
}

TEST(VLESSAdapterSocketTest, UDPModeFramesDatagramsBothWays) {
    Scripted<DatagramOwner> s(settings(), "198.51.100.7", 53, true);
    s.adapter->write({1, 2, 3});
    EXPECT_EQ(
        s.written(),
        concat(
            {{0x00}, kID, {0x00, 0x02, 0x00, 0x35, 0x01, 198, 51, 100, 7, 0x00, 0x03, 1, 2, 3}}));
    s.adapter->write({9});
    EXPECT_EQ(s.written(), Bytes({0x00, 0x01, 9}));
    const int reads = s.transport->readRequests;
    // A datagram and a half, a zero-length record, then the rest.
    s.reply({0x00, 0x00, 0x00, 0x02, 'a', 'b', 0x00, 0x00, 0x00, 0x03, 'c'});
    ASSERT_EQ(s.reader->datagrams().size(), 1u);
    EXPECT_EQ(s.reader->datagrams()[0], text("ab"));
    s.reply({'d', 'e'});
    ASSERT_EQ(s.reader->datagrams().size(), 2u);
    EXPECT_EQ(s.reader->datagrams()[1], text("cde"));
    EXPECT_EQ(s.reader->receivedBytes(), 5);
    EXPECT_EQ(s.transport->readRequests, reads + 2);  // one read per batch
    EXPECT_EQ(s.reader->reads(), 0);                  // never as a stream

    // A datagram the 16-bit prefix cannot carry is dropped; the leg stays.
    s.adapter->write(Bytes(65536));
    EXPECT_TRUE(s.written().empty());
    EXPECT_FALSE(s.closed());
    EXPECT_TRUE(upstreamtest::logged("VLESS UDP datagram of 65536 bytes exceeds"));
}

TEST(VLESSAdapterSocketTest, IllegalSessionsCloseBeforeAnythingIsSent) {
    for (const auto& [host, port] : std::vector<std::pair<std::string, int64_t>>{
             {"", 443}, {"example.com", 0}, {std::string(256, 'a'), 443}}) {
        Scripted<> s(settings(), host, port);
        EXPECT_EQ(s.reader->readies(), 0);
        EXPECT_TRUE(s.closed());
    }
    EXPECT_TRUE(upstreamtest::logged("Illegal session server=192.0.2.20:443"));
}

TEST(VLESSAdapterFactoryTest, Transports) {
    QVPolicyTransferOptions xtls;
    xtls.tls = true;
    xtls.xtls = true;
    xtls.flow = "xtls-rprx-direct";
    xtls.sni = "front.example";
    auto factory = QVVLESSAdapterFactory::initHost("192.0.2.20", 443, kUUID, xtls);
    auto socket = std::dynamic_pointer_cast<QVVLESSAdapterSocket>(factory->getAdapterSocket());
    ASSERT_TRUE(socket);
    upstreamtest::ScriptedLeg<QVVLESSAdapterSocket, RecordingTransport> leg(socket, "a.example",
                                                                            443);
    // The XTLS socket on top does the TLS; the base socket is connected without it.
    auto* layer = dynamic_cast<QVXTLSSocket*>(socket->socket().get());
    ASSERT_TRUE(layer);
    EXPECT_EQ(layer->socket(), leg.transport);
    EXPECT_FALSE(leg.transport->enableTLS);
    EXPECT_EQ(leg.transport->peerName, "front.example");

    for (const char* refused : {"xhttp"}) {
        QVPolicyTransferOptions options;
        options.xhttpEnable = true;
        auto f = QVVLESSAdapterFactory::initHost("192.0.2.20", 443, kUUID, options);
        EXPECT_TRUE(dynamic_cast<QVFailAdapterSocket*>(f->getAdapterSocket().get())) << refused;
        EXPECT_FALSE(f->newUDPStreamSocket());
    }

    // REALITY is the TLS of the leg: the base socket is dialled without TLS,
    // whatever `tls` says, and UDP streams take the same stack.
    QVPolicyTransferOptions reality;
    reality.tls = true;
    reality.reality = true;
    reality.publicKey = realitytest::RealityServer(true, "").publicKeyBase64URL();
    reality.shortId = "0123abcd";
    reality.serverName = "camouflage.example";
    reality.fingerprint = "chrome";
    auto realityFactory = QVVLESSAdapterFactory::initHost("192.0.2.20", 443, kUUID, reality);
    EXPECT_TRUE(realityFactory->unavailableTransport().empty());
    for (auto realitySocket :
         {std::dynamic_pointer_cast<QVVLESSAdapterSocket>(realityFactory->getAdapterSocket()),
          realityFactory->newUDPStreamSocket()}) {
        ASSERT_TRUE(realitySocket);
        upstreamtest::ScriptedLeg<QVVLESSAdapterSocket, RecordingTransport> realityLeg(
            realitySocket, "a.example", 443);
        auto* top = dynamic_cast<QVREALITYTLSSocket*>(realitySocket->socket().get());
        ASSERT_TRUE(top);
        EXPECT_EQ(top->socket(), realityLeg.transport);
        EXPECT_FALSE(realityLeg.transport->enableTLS);
        EXPECT_EQ(realityLeg.transport->connectedHost, "192.0.2.20");
    }
}

// ---- Real VLESS servers ----------------------------------------------------------

class VLESSInteropTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(upstreamtest::sharedPKI().ok);
        ASSERT_TRUE(peer_->ready()) << peer_->log();
    }
    static void SetUpTestSuite() {
        peer_ = std::make_unique<V2RayPeer>(upstreamtest::sharedPKI(), "vless", kUUID);
    }
    static void TearDownTestSuite() { peer_.reset(); }
    static inline std::unique_ptr<V2RayPeer> peer_;

    static std::shared_ptr<QVVLESSAdapterFactory> vless(V2RayPeer::Transport transport,
                                                        const std::string& uuid = kUUID,
                                                        const std::string& fingerprint = {}) {
        const auto options = V2RayPeer::optionsFor(transport, fingerprint);
        return QVVLESSAdapterFactory::initHost("127.0.0.1", peer_->portOf(transport), uuid,
                                               options);
    }
    int transfers(const std::shared_ptr<QVVLESSAdapterFactory>& factory, int count = 100) {
        return runTransfers([&] { return factory->getAdapterSocket(); }, "127.0.0.1", echo.port(),
                            count);
    }

    TCPServer echo{TCPServer::echo};
};

TEST_F(VLESSInteropTest, OverTCPAndTLS) {
    EXPECT_EQ(transfers(vless(V2RayPeer::TCP)), 100);
    EXPECT_EQ(transfers(vless(V2RayPeer::TLS, kUUID, "chrome")), 100);
}

TEST_F(VLESSInteropTest, OverWebSocketAndWebSocketUnderTLS) {
    EXPECT_EQ(transfers(vless(V2RayPeer::WebSocket)), 100);
    EXPECT_EQ(transfers(vless(V2RayPeer::WebSocketTLS)), 100);
}

TEST_F(VLESSInteropTest, WrongUserIDIsRefused) {
    auto owner = std::make_shared<LegOwner>();
    auto adapter =
        vless(V2RayPeer::TCP, "00000000-0000-0000-0000-000000000001")->getAdapterSocket();
    owner->open(adapter, adaptertest::sessionTo("127.0.0.1", echo.port()));
    ASSERT_TRUE(owner->waitReady());
    adapter->write(text("never echoed"));
    adapter->readData();
    EXPECT_TRUE(waitUntil([&] { return owner->disconnects() > 0; }, milliseconds(15000)));
    EXPECT_EQ(owner->received(), "");
}

TEST_F(VLESSInteropTest, UDPOverVLESSEveryTransport) {
    upstreamtest::UDPEchoPeer udpEcho;
    int source = 41000;
    for (auto transport : {V2RayPeer::TCP, V2RayPeer::TLS, V2RayPeer::WebSocketTLS}) {
        SCOPED_TRACE(transport);
        auto factory = vless(transport);  // the adapter holds its factory weakly
        auto adapter = factory->getUDPAdapter();
        auto receiver = std::make_shared<upstreamtest::UDPReceiver>();
        adapter->setDelegate(receiver);
        EXPECT_EQ(upstreamtest::exchangeDatagrams(adapter, receiver, "198.18.0.6", ++source,
                                                  "127.0.0.1", udpEcho.port()),
                  50);
        adapter->disconnect();
    }
}

// ---- REALITY against the REALITY test server -------------------------------------

// A VLESS server behind REALITY: it takes the request header, answers the
// response header and echoes the rest; the requests it took are kept.
class RealityVLESSServer {
public:
    explicit RealityVLESSServer(const std::string& shortId)
        : server_(true, shortId, "", false, [this](SSL* ssl) { serve(ssl); }) {}
    uint16_t port() const { return server_.port(); }
    std::string publicKey() const { return server_.publicKeyBase64URL(); }
    std::vector<vlesstest::Request> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void serve(SSL* ssl) {
        vlesstest::Reader in([ssl](uint8_t* out, size_t n) -> ssize_t {
            return SSL_read(ssl, out, int(std::min<size_t>(n, 16384)));
        });
        auto request = vlesstest::readRequest(in);
        if (!request) return;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(*request);
        }
        Bytes out{0x00, 0x00};
        while (auto some = in.some()) {
            out.insert(out.end(), some->begin(), some->end());
            if (SSL_write(ssl, out.data(), int(out.size())) <= 0) return;
            out.clear();
        }
    }

    std::mutex mutex_;
    std::vector<vlesstest::Request> requests_;
    realitytest::RealityServer server_;  // last: its thread uses the fields above
};

constexpr const char* kShortId = "0123abcd";

std::shared_ptr<QVVLESSAdapterFactory> realityPolicy(uint16_t port, const std::string& publicKey,
                                                     const std::string& shortId = kShortId) {
    QVPolicyTransferOptions options;
    options.reality = true;
    options.publicKey = publicKey;
    options.shortId = shortId;
    options.serverName = "camouflage.example";
    options.spiderX = "/";
    options.fingerprint = "chrome";
    auto factory = QVVLESSAdapterFactory::initHost("127.0.0.1", port, kUUID, options);
    factory->name = "Reality-Edge";
    return factory;
}

TEST(VLESSRealityTest, CarriesTheVLESSStreamThroughTheREALITYHandshake) {
    RealityVLESSServer server(kShortId);
    auto factory = realityPolicy(server.port(), server.publicKey());
    // The server echoes whatever destination the request names.
    EXPECT_EQ(runTransfers([&] { return factory->getAdapterSocket(); }, "127.0.0.1", 9, 10), 10);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 10u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.uuid, kID);
        EXPECT_EQ(request.command, 1);
        EXPECT_EQ(request.host, "127.0.0.1");
        EXPECT_EQ(request.port, 9);
    }
}

TEST(VLESSRealityTest, AWrongKeyOrShortIdFailsWithAnErrorNamingThePolicy) {
    RealityVLESSServer server(kShortId);
    const std::string otherKey = realitytest::RealityServer(true, "").publicKeyBase64URL();
    struct Case {
        const char* what;
        std::string publicKey;
        std::string shortId;
        const char* cause;
    } cases[] = {
        {"another server's key", otherKey, kShortId, "did not prove"},
        {"a wrong short id", server.publicKey(), "ffff0000", "did not prove"},
        {"a key that is no key", "not-a-key", kShortId, "public key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto leg = upstreamtest::openLeg(
            realityPolicy(server.port(), c.publicKey, c.shortId)->getAdapterSocket(), "127.0.0.1",
            9);
        ASSERT_TRUE(leg->waitClosed());
        EXPECT_EQ(leg->readies(), 0);
        ASSERT_TRUE(leg->error());
        const std::string message = leg->error()->message;
        EXPECT_EQ(message.rfind("VLESS policy Reality-Edge: REALITY handshake with "
                                "camouflage.example failed: ",
                                0),
                  0u)
            << message;
        EXPECT_NE(message.find(c.cause), std::string::npos) << message;
    }
    EXPECT_TRUE(server.requests().empty());
}

// ---- Vision against a server of our own --------------------------------------------

// Answers the VLESS request, unpads what the client sends and echoes it
// back padded; after `directAfter` blocks it sends a direct block and echoes
// the rest unpadded. With `directAfter` 0 it never pads at all.
void visionEcho(int fd, int directAfter) {
    auto in = vlesstest::Reader::ofDescriptor(fd);
    auto request = vlesstest::readRequest(in);
    if (!request || request->uuid != kID || request->command != 1) return;
    vlesstest::VisionReader vision(in, kID);
    bool first = true, direct = directAfter == 0;
    int blocks = 0;
    while (auto content = vision.next()) {
        Bytes out;
        if (first) {
            out = {0x00, 0x00};
            if (!direct) out.insert(out.end(), kID.begin(), kID.end());
            first = false;
        }
        if (direct) {
            out.insert(out.end(), content->begin(), content->end());
        } else {
            direct = ++blocks == directAfter;
            const Bytes block =
                vlesstest::visionBlock(direct ? 2 : 0, *content, size_t(content->size() % 97));
            out.insert(out.end(), block.begin(), block.end());
        }
        if (!vlesstest::sendAll(fd, out)) return;
    }
}

TEST(VLESSVisionTest, TransfersThroughAVisionServer) {
    for (int directAfter : {1000000, 40, 0}) {
        SCOPED_TRACE(directAfter);
        TCPServer server([directAfter](int fd) { visionEcho(fd, directAfter); });
        QVPolicyTransferOptions options;
        options.flow = kVision;
        auto factory = QVVLESSAdapterFactory::initHost("127.0.0.1", server.port(), kUUID, options);
        // The server echoes whatever destination the request names.
        EXPECT_EQ(runTransfers([&] { return factory->getAdapterSocket(); }, "127.0.0.1", 9, 100),
                  100);
    }
}

}  // namespace
