#include "QVWebSocket.h"

#include <gtest/gtest.h>

#include "AdapterTestSupport.h"
#include "QVNetworkUtils.h"
#include "websocket_mask.h"

namespace {

using adaptertest::FakeTransport;
using Bytes = std::vector<uint8_t>;

// Records what the transport reports upwards.
class Above : public QVTCPSocketDelegate {
public:
    int connects = 0, writes = 0, disconnects = 0;
    std::vector<int64_t> tags;
    std::vector<Bytes> reads;
    void didConnectWith(QVTCPSocketProtocol*) override { ++connects; }
    void didRead(Bytes data, QVTCPSocketProtocol*) override { reads.push_back(std::move(data)); }
    void didWrite(const Bytes*, QVTCPSocketProtocol*) override { ++writes; }
    void didWriteTag(int64_t tag, QVTCPSocketProtocol*) override { tags.push_back(tag); }
    void didDisconnectWith(QVTCPSocketProtocol*, const std::optional<QVError>&) override {
        ++disconnects;
    }
};

Bytes bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// An unmasked server frame with FIN set.
Bytes serverFrame(uint8_t opcode, const Bytes& payload, bool fin = true) {
    Bytes frame{uint8_t((fin ? 0x80 : 0) | opcode)};
    const uint64_t n = payload.size();
    if (n <= 125) {
        frame.push_back(uint8_t(n));
    } else if (n <= 65535) {
        frame.insert(frame.end(), {126, uint8_t(n >> 8), uint8_t(n)});
    } else {
        frame.push_back(127);
        for (int i = 7; i >= 0; --i) frame.push_back(uint8_t(n >> (8 * i)));
    }
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

// Payload of a client frame, unmasked; checks the header on the way.
Bytes clientPayload(const Bytes& frame, uint8_t* opcode = nullptr) {
    EXPECT_GE(frame.size(), 6u);
    if (opcode) *opcode = frame[0] & 0x0F;
    EXPECT_TRUE(frame[0] & 0x80);
    EXPECT_TRUE(frame[1] & 0x80);  // always masked
    size_t header = 2;
    uint64_t n = frame[1] & 0x7F;
    if (n == 126) {
        n = (uint64_t(frame[2]) << 8) | frame[3];
        header = 4;
    } else if (n == 127) {
        n = 0;
        for (int i = 0; i < 8; ++i) n = (n << 8) | frame[2 + size_t(i)];
        header = 10;
    }
    Bytes payload(frame.begin() + ptrdiff_t(header + 4), frame.end());
    EXPECT_EQ(payload.size(), n);
    websocket_mask_bytes(payload.data(), payload.size(), frame.data() + header);
    return payload;
}

struct Stack {
    std::shared_ptr<FakeTransport> below = std::make_shared<FakeTransport>();
    std::shared_ptr<Above> above = std::make_shared<Above>();
    std::shared_ptr<QVWebSocket> ws;

    explicit Stack(QVWebSocket::Header header = {}) {
        ws = QVWebSocket::initWithSocket(below, "/trojan", std::move(header));
        ws->setDelegate(above);
        ws->connectTo("203.0.113.5", 443, true, "ws.example", false, false);
    }
    std::string request() {
        ws->didConnectWith(below.get());
        return std::string(std::exchange(below->written, {}).begin(), below->written.end());
    }
    // Completes the upgrade with a correct answer.
    void upgrade() {
        request();
        ws->didWrite(nullptr, below.get());
        ws->didRead(bytes("HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: " +
                          QVWebSocket::acceptValueForKey(ws->key()) + "\r\n\r\n"),
                    below.get());
        ASSERT_TRUE(ws->isReady());
        below->written.clear();
    }
    bool closed() const {
        return std::count(below->calls.begin(), below->calls.end(), "disconnect") > 0;
    }
};

TEST(QVWebSocketTest, UpgradeRequestCarriesTheKeyAndConfiguredHeaders) {
    Stack plain;
    EXPECT_EQ(plain.below->connectedHost, "203.0.113.5");
    const std::string request = plain.request();
    EXPECT_EQ(request,
              "GET /trojan HTTP/1.1\r\nHost: ws.example:443\r\nUpgrade: websocket\r\n"
              "Connection: Upgrade\r\nSec-Websocket-Key: " +
                  plain.ws->key() +
                  "\r\nSec-Websocket-Version: 13\r\nOrigin: https://ws.example:443\r\n\r\n");
    EXPECT_EQ(plain.ws->key().size(), 24u);  // base64 of 16 bytes
    EXPECT_NE(plain.ws->key(), Stack().ws->key());

    // A configured Host replaces the default one.
    const std::string custom = Stack({{"Host", "cdn.example"}, {"X-Token", "t"}}).request();
    EXPECT_NE(custom.find("Host: cdn.example\r\n"), std::string::npos);
    EXPECT_EQ(custom.find("ws.example:443\r\nUpgrade"), std::string::npos);
    EXPECT_NE(custom.find("X-Token: t\r\n"), std::string::npos);
}

TEST(QVWebSocketTest, OnlyAnHTTP11AnswerWithTheRightAcceptValueUpgrades) {
    Stack probe;
    const std::string accept = QVWebSocket::acceptValueForKey(probe.ws->key());
    EXPECT_EQ(QVWebSocket::acceptValueForKey("dGhlIHNhbXBsZSBub25jZQ=="),
              "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");  // RFC 6455's example
    struct Case {
        std::string response;
        bool upgrades;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nSec-WebSocket-Accept: " + accept + "\r\n\r\n", true},
        {"HTTP/1.0 101 Switching Protocols\r\nSec-WebSocket-Accept: " + accept + "\r\n\r\n", false},
        {"HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: x" + accept + "\r\n\r\n",
         false},
        {"HTTP/1.1 101 Switching Protocols\r\n\r\n", false},
        {"HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: " + accept + "\r\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.response);
        EXPECT_EQ(probe.ws->_wsRspHeaderData(bytes(c.response)), c.upgrades);
        probe.ws->setIsReady(false);
    }
    // An answer made for another key never upgrades.
    EXPECT_FALSE(Stack().ws->_wsRspHeaderData(bytes(cases[0].response)));
}

TEST(QVWebSocketTest, UpgradeReadsTheAnswerAndThenReportsTheConnection) {
    Stack s;
    s.request();
    EXPECT_EQ(s.above->connects, 0);
    s.ws->didWrite(nullptr, s.below.get());  // the request went out
    EXPECT_EQ(s.below->readRequests, 1);
    EXPECT_TRUE(s.above->tags.empty());
    s.ws->didRead(bytes("HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: " +
                        QVWebSocket::acceptValueForKey(s.ws->key()) + "\r\n\r\n"),
                  s.below.get());
    EXPECT_EQ(s.above->connects, 1);

    Stack refused;
    refused.request();
    refused.ws->didRead(bytes("HTTP/1.1 403 Forbidden\r\n\r\n"), refused.below.get());
    EXPECT_EQ(refused.above->connects, 0);
    EXPECT_TRUE(refused.closed());
}

TEST(QVWebSocketTest, WritesBecomeOneMaskedBinaryFrameWithTheShortestLength) {
    struct Case {
        size_t length;
        size_t header;
    } cases[] = {{0, 6}, {125, 6}, {126, 8}, {65535, 8}, {65536, 14}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        Stack s;
        s.upgrade();
        Bytes payload(c.length);
        for (size_t i = 0; i < c.length; ++i) payload[i] = uint8_t(i);
        s.ws->write(std::span<const uint8_t>(payload), 7);
        ASSERT_EQ(s.below->written.size(), c.header + c.length);
        uint8_t opcode = 0;
        EXPECT_EQ(clientPayload(s.below->written, &opcode), payload);
        EXPECT_EQ(opcode, 2);
    }
    // No data at all: no frame, completed at once.
    Stack s;
    s.upgrade();
    s.ws->write(std::shared_ptr<const Bytes>(), 9);
    EXPECT_TRUE(s.below->written.empty());
    EXPECT_EQ(s.above->writes, 1);
    EXPECT_EQ(s.above->tags, std::vector<int64_t>{9});
}

TEST(QVWebSocketTest, ReadsDeliverThePayloadOfCompleteFrames) {
    Stack s;
    s.upgrade();
    Bytes three = serverFrame(2, bytes("ab"));
    for (const auto& f : {serverFrame(1, bytes("cd")), serverFrame(0, bytes("ef"), false)})
        three.insert(three.end(), f.begin(), f.end());
    EXPECT_EQ(s.ws->_decodeData(three), bytes("abcdef"));

    // A frame split across reads arrives with its last byte.
    const Bytes big = serverFrame(2, Bytes(70000, 0x5a));
    EXPECT_EQ(s.ws->_decodeData(std::span(big).first(1)), Bytes());
    EXPECT_EQ(s.ws->_decodeData(std::span(big).subspan(1, 9)), Bytes());
    EXPECT_EQ(s.ws->_decodeData(std::span(big).subspan(10, 60000)), Bytes());
    EXPECT_EQ(s.ws->_decodeData(std::span(big).subspan(60010)), Bytes(70000, 0x5a));

    // The largest data frame is accepted.
    const Bytes largest = serverFrame(2, Bytes(QVWebSocket::kMaximumDataFrameLength, 1));
    EXPECT_EQ(s.ws->_decodeData(largest)->size(), QVWebSocket::kMaximumDataFrameLength);
    EXPECT_FALSE(s.closed());
}

TEST(QVWebSocketTest, PingsAreAnsweredAndTheirCompletionsStayInside) {
    Stack s;
    s.upgrade();
    s.ws->write(std::span<const uint8_t>(bytes("data")), 5);
    EXPECT_EQ(s.ws->_decodeData(serverFrame(9, bytes("ping!"))), Bytes());
    s.ws->write(std::span<const uint8_t>(bytes("more")), 6);
    // Completions in order: data, pong (swallowed), data.
    for (int64_t tag : {int64_t(5), QVWebSocket::kControlFrameTag, int64_t(6)}) {
        s.ws->didWrite(nullptr, s.below.get());
        s.ws->didWriteTag(tag, s.below.get());
    }
    EXPECT_EQ(s.above->writes, 2);
    EXPECT_EQ(s.above->tags, (std::vector<int64_t>{5, 6}));
    // The pong echoes the ping's payload.
    const Bytes pong(s.below->written.begin() + 10, s.below->written.begin() + 21);
    uint8_t opcode = 0;
    EXPECT_EQ(clientPayload(pong, &opcode), bytes("ping!"));
    EXPECT_EQ(opcode, 10);
}

TEST(QVWebSocketTest, CloseIsEchoedWithItsCodeAfterThePayloadBeforeIt) {
    struct Case {
        Bytes closePayload;
        Bytes echoed;
    } cases[] = {{{0x03, 0xE8, 'b', 'y', 'e'}, {0x03, 0xE8}}, {{0x03}, {}}, {{}, {}}};
    for (const auto& c : cases) {
        Stack s;
        s.upgrade();
        Bytes input = serverFrame(2, bytes("last"));
        const Bytes close = serverFrame(8, c.closePayload);
        input.insert(input.end(), close.begin(), close.end());
        EXPECT_EQ(s.ws->_decodeData(input), bytes("last"));
        uint8_t opcode = 0;
        EXPECT_EQ(clientPayload(s.below->written, &opcode), c.echoed);
        EXPECT_EQ(opcode, 8);
        EXPECT_TRUE(s.closed());
        EXPECT_EQ(s.ws->_decodeData(serverFrame(2, bytes("after"))), Bytes());
    }
}

TEST(QVWebSocketTest, FramingViolationsCloseTheConnection) {
    const Bytes control126 = serverFrame(9, Bytes(126, 0));
    Bytes tooLarge = serverFrame(2, {});
    tooLarge[1] = 127;
    const uint64_t n = QVWebSocket::kMaximumDataFrameLength + 1;
    tooLarge.resize(2);
    for (int i = 7; i >= 0; --i) tooLarge.push_back(uint8_t(n >> (8 * i)));
    struct Case {
        const char* label;
        Bytes frame;
    } cases[] = {
        {"RSV bits", {0xC2, 0x00}},
        {"masked by the server", {0x82, 0x81, 1, 2, 3, 4, 5}},
        {"reserved opcode", {0x83, 0x00}},
        {"fragmented control frame", {0x09, 0x00}},
        {"non-canonical 16-bit length", {0x82, 126, 0x00, 0x7D}},
        {"non-canonical 64-bit length", {0x82, 127, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}},
        {"control frame over 125 bytes", control126},
        {"data frame over 16 MiB", tooLarge},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Stack s;
        s.upgrade();
        EXPECT_FALSE(s.ws->_decodeData(c.frame));
        EXPECT_TRUE(s.closed());
        s.ws->didRead(serverFrame(2, bytes("x")), s.below.get());
        EXPECT_TRUE(s.above->reads.empty());
    }
}

}  // namespace
